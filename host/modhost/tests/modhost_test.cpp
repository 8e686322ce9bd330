#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "host/bus/tests/bus_fixture.h"

namespace {

using namespace bus_fixture;
using halvo::testing::ChildProcess;

// The host runs modules from its install folder; the test module is no part of the
// installed tree, so each host gets a folder of its own: the bus module as shipped, the
// test module signed as built.
class ModHostIntegration : public BusFixture {
protected:
    void SetUp() override {
        BusFixture::SetUp();
        for (const char* f : {"libMessageBus.so", "libMessageBus.so.sig"}) fs::copy_file(stage(f), install_.path() / f);
        const fs::path module = MODHOST_TEST_MODULE;
        fs::copy_file(module, install_.path() / module.filename());
        fs::copy_file(module.string() + ".sig", install_.path() / (module.filename().string() + ".sig"));
    }

    std::unique_ptr<ChildProcess> modhost(std::vector<std::string> modules, std::map<std::string, std::string> env = {}) {
        modules.insert(modules.begin(), stage("halvo-modhost").string());
        ChildProcess::Options o;
        o.env = std::move(env);
        o.env.emplace("HALVO_INSTALL", install_.path().string());
        return std::make_unique<ChildProcess>(modules, o);
    }

    halvo::testing::TempDir install_;
};

std::size_t position(const std::string& text, const std::string& what) {
    auto at = text.find(what);
    EXPECT_NE(at, std::string::npos) << what << " in:\n" << text;
    return at;
}

TEST_F(ModHostIntegration, RunsAModuleOnItsOwnBusHandleAndStopsItOnSigterm) {
    start_broker();
    auto host = modhost({"ModHostTestModule"});
    ASSERT_TRUE(host->wait_for_output("test-module: StartModule", 20s)) << host->stderr_so_far();

    auto client = open();
    ASSERT_TRUE(client);
    Inbox pongs;
    ASSERT_NE(client->subscribe(u"modhost.test.pong", pongs.handler()), 0u);
    auto ping = Message::make(u"modhost.test.ping", u"p-1");
    ASSERT_EQ(client->publish(ping), host::bus::abi::MODULE_STATUS_SUCCESS);
    ASSERT_TRUE(pongs.wait_for(1));
    const Message pong = pongs.all()[0];
    EXPECT_EQ(pong.data, u"p-1");
    auto who = pong.identity();
    ASSERT_TRUE(who);
    EXPECT_EQ(who->pid, static_cast<std::uint32_t>(host->pid()));
    // Root claims the module's reserved name; anyone else is on the bus unnamed.
    EXPECT_EQ(who->service(), ::geteuid() == 0 ? "OrqMod" : "");

    host->signal(SIGTERM);
    auto r = host->wait(20s);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The life cycle in its order, and the module manager's call logged.
    std::size_t steps[] = {position(r.err, "NewModule ModHostTestModule"),
                           position(r.err, "InitializeModuleV2 subscribed ModHostTestModule"),
                           position(r.err, "StartModule"),
                           position(r.err, "StopModule"),
                           position(r.err, "UninitializeModule"),
                           position(r.err, "DestroyModule")};
    for (std::size_t i = 1; i < std::size(steps); ++i) EXPECT_LT(steps[i - 1], steps[i]);
    EXPECT_NE(r.err.find("ModHostTestModule: module manager called (7)"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("InitializeModule (the host"), std::string::npos);
    // The module read its token through the host's own host layer: root is an administrator.
    EXPECT_NE(r.err.find(::geteuid() == 0 ? "StartModule user-type 1" : "StartModule user-type 0"), std::string::npos)
        << r.err;
}

TEST_F(ModHostIntegration, AModuleThatNeverStopsDoesNotHoldTheHostPastFiveSeconds) {
    auto host = modhost({"ModHostTestModule"}, {{"HALVO_TEST_MODULE_HANG_STOP", "1"}});
    ASSERT_TRUE(host->wait_for_output("test-module: StartModule", 20s)) << host->stderr_so_far();
    host->signal(SIGTERM);
    auto r = host->wait(30s);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 3) << r.err;
    EXPECT_NE(r.err.find("did not stop within 5 s"), std::string::npos) << r.err;
}

TEST_F(ModHostIntegration, ModulesItCannotLoadAreRefused) {
    // The test module again, unsigned.
    fs::copy_file(MODHOST_TEST_MODULE, install_.path() / "libUnsigned.so");
    auto r = modhost({"NoSuchModule", "Unsigned"})->wait(20s);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("NoSuchModule: cannot load"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Unsigned: cannot load"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("trust"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("no module started"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("test-module:"), std::string::npos) << r.err;
}

}  // namespace
