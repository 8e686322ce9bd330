// The protection service end to end, shared by the tests that drive it through the
// module: the staging service (with the engine and its test signatures) on a private
// root, the broker and the platform service; the module runs in the test or in
// halvo-modhost, as scripts/run starts it.
#pragma once

#include <algorithm>

#include "host/trust/system_path.h"
#include "platform/messaging/json_parser.h"
#include "platform/messaging/settings_manager.h"
#include "service/Installer/tests/service_env.h"
#include "vscan_module/tests/orqmod_fixture.h"

namespace orqmod_service_fixture {

using namespace orqmod_fixture;
using namespace Orvik;

inline std::u16string member(const Message::Ptr_t& m, const char16_t* name) {
    JSONParser p;
    p.parse(m->getUserData());
    std::u16string v;
    p.getValueAsString(name, v);
    return v;
}

// The protection service of the staging tree on a private root, with the broker and the
// platform service; the test watches the module's scan records.
class RootOrqModComScan : public ::testing::Test {
protected:
    void SetUp() override {
        HALVO_REQUIRE_ROOT();
        env_.start_bus();
        service_env::enable_text_log(env_.root);
        platform_ = std::make_unique<ChildProcess>(std::vector<std::string>{stage("halvo-platformd").string()});
        probe_ = MessageBusClient::getInstance();
        ASSERT_TRUE(probe_);
        ASSERT_TRUE(halvo::testing::eventually(
            [&] {
                std::shared_ptr<Reply> reply;
                auto m = Message::create(u"SETTINGS_MANAGER_GET_PROPERTY", u"", uR"({"name":"probe"})");
                return probe_->request(m, reply, 2000ms) == MODULE_STATUS_SUCCESS && reply->getStatus() == Reply::READY;
            },
            20s, 20ms));
        const std::string program = service_env::program();
        ASSERT_EQ(halvo::testing::run({program, "-i", program}).exit_code, 0);
        service_ = std::make_unique<ChildProcess>(std::vector<std::string>{program});
        ASSERT_TRUE(service_env::wait_running()) << service_->stderr_so_far();
        ASSERT_TRUE(halvo::testing::eventually(
            [&] { return service_env::all_logs(env_.root.logs()).find("Started ODS component") != std::string::npos; },
            120s));
        ASSERT_EQ(probe_->subscribeFilter(u"^Core\\.Antivirus\\.(ScanProgress|ODSThreat)$", inbox_.callback()),
                  MODULE_STATUS_SUCCESS);
    }
    void TearDown() override {
        if (service_) {
            service_->signal(SIGTERM);
            service_->wait(60s);
        }
        if (platform_) {
            platform_->signal(SIGTERM);
            platform_->wait(20s);
        }
    }

    // A folder of the root with EICAR in it and a clean file below.
    fs::path scan_folder() {
        const fs::path folder = env_.root.root() / "scan";
        fs::create_directories(folder / "sub");
        halvo::testing::write_file(folder / "eicar.com", service_env::kEicar);
        halvo::testing::write_file(folder / "sub" / "clean.txt", "nothing to see here");
        return folder;
    }
    // halvo-modhost, started after the service as scripts/run starts it; up once it answers
    // (as root it publishes under the module's reserved name).
    std::unique_ptr<ChildProcess> start_module_host() {
        auto modhost = std::make_unique<ChildProcess>(std::vector<std::string>{stage("halvo-modhost").string()});
        Inbox states;
        EXPECT_EQ(probe_->subscribe(u"Core.Antivirus.RTSState", states.callback()), MODULE_STATUS_SUCCESS);
        EXPECT_TRUE(halvo::testing::eventually(
            [&] {
                halvo::testing::run({sender_program().string(), "Core.Antivirus.RefreshRTSState", "{}"}, {}, 30s);
                return states.wait_for(1, 1s);
            },
            60s))
            << modhost->stderr_so_far();
        probe_->unsubscribe(u"Core.Antivirus.RTSState");
        auto who = states.all().empty() ? std::nullopt : host::bus::sender_of(states.all()[0]->getHeader());
        EXPECT_TRUE(who && who->service() == "OrqMod");
        return modhost;
    }
    // Asks for a right-click scan of the folder as root.
    static void right_click(const fs::path& folder) {
        const std::string path = host::text::to_utf8(*host::trust::system_path_from_linux(folder));
        std::string escaped;
        for (char c : path) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
        auto r = halvo::testing::run({sender_program().string(), "Core.Antivirus.RunScan",
                                      R"({"scan_type":"right_click","paths":[")" + escaped + R"("]})"},
                                     {}, 30s);
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    }
    // The first final progress record from message number `from` on (waits for it).
    Message::Ptr_t final_record(std::size_t from = 0) {
        Message::Ptr_t out;
        halvo::testing::eventually(
            [&] {
                auto all = inbox_.all();
                for (std::size_t i = from; i < all.size(); ++i) {
                    const auto s = member(all[i], u"status");
                    if (all[i]->getName() == u"Core.Antivirus.ScanProgress" && (s == u"completed" || s == u"error"))
                        return (out = all[i]) != nullptr;
                }
                return false;
            },
            180s);
        EXPECT_TRUE(out) << service_env::all_logs(env_.root.logs());
        return out;
    }
    // The threat records' locations.
    std::vector<std::u16string> threats() {
        std::vector<std::u16string> out;
        for (auto& msg : inbox_.all())
            if (msg->getName() == u"Core.Antivirus.ODSThreat") out.push_back(member(msg, u"location"));
        return out;
    }

    service_env::Installed env_{halvo::testing::staging_install_dir()};
    std::unique_ptr<ChildProcess> platform_, service_;
    std::unique_ptr<MessageBus> probe_;
    Inbox inbox_;
};

}  // namespace orqmod_service_fixture
