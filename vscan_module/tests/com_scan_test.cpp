// Scans over the on-demand scan COM server, end to end: the staging protection service
// (with the engine and its test signatures) on a private root, the broker, the platform
// service and the module in its default transport.
#include "host/trust/system_path.h"
#include "platform/messaging/json_parser.h"
#include "platform/messaging/settings_manager.h"
#include "service/Installer/tests/service_env.h"
#include "vscan_module/tests/orqmod_fixture.h"

namespace orqmod_com_scan_test {

using namespace orqmod_fixture;
using namespace Orvik;

std::u16string member(const Message::Ptr_t& m, const char16_t* name) {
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

TEST_F(RootOrqModComScan, ARightClickScanIsFollowedToItsResults) {
    LoadedModule m;
    ASSERT_TRUE(m.run());
    const fs::path folder = scan_folder();
    right_click(folder);
    auto last = final_record();
    ASSERT_TRUE(last);
    auto all = inbox_.all();
    EXPECT_EQ(member(all.front(), u"status"), u"starting");
    EXPECT_EQ(member(last, u"status"), u"completed");
    EXPECT_EQ(member(last, u"scan_type"), u"custom_scan");
    auto found = threats();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_NE(found[0].find(u"eicar.com"), std::u16string::npos) << host::text::to_utf8(found[0]);

    auto settings = SettingsManagerClient::getInstance();
    ASSERT_TRUE(settings);
    std::u16string results;
    ASSERT_TRUE(settings->getProperty(u"Core.Antivirus.ScanResults", results, 5000ms));
    EXPECT_NE(results.find(uR"("status":"completed")"), std::u16string::npos) << host::text::to_utf8(results);
    EXPECT_NE(results.find(uR"("issues_found":1)"), std::u16string::npos) << host::text::to_utf8(results);

    // The retained session of the ended scan does not keep the next scan out.
    const std::size_t before = inbox_.size();
    right_click(folder);
    last = final_record(before);
    ASSERT_TRUE(last);
    EXPECT_EQ(member(last, u"status"), u"completed");
}

// The module as the platform runs it: halvo-modhost started after the service, as
// scripts/run starts it, with its own bus handle and the name "OrqMod".
TEST_F(RootOrqModComScan, ThroughTheModuleHostEachDetectionIsReported) {
    ChildProcess modhost({stage("halvo-modhost").string()});
    // Up once it answers; as root it publishes under the module's reserved name.
    Inbox states;
    ASSERT_EQ(probe_->subscribe(u"Core.Antivirus.RTSState", states.callback()), MODULE_STATUS_SUCCESS);
    ASSERT_TRUE(halvo::testing::eventually(
        [&] {
            halvo::testing::run({sender_program().string(), "Core.Antivirus.RefreshRTSState", "{}"}, {}, 30s);
            return states.wait_for(1, 1s);
        },
        60s))
        << modhost.stderr_so_far();
    auto who = host::bus::sender_of(states.all()[0]->getHeader());
    ASSERT_TRUE(who);
    EXPECT_EQ(who->service(), "OrqMod");
    const fs::path folder = scan_folder();
    halvo::testing::write_file(folder / "eicar.zip", service_env::stored_zip("eicar.com", service_env::kEicar));
    right_click(folder);
    auto last = final_record();
    ASSERT_TRUE(last);
    EXPECT_EQ(member(last, u"status"), u"completed");
    std::vector<std::u16string> statuses;
    for (auto& msg : inbox_.all())
        if (msg->getName() == u"Core.Antivirus.ScanProgress") statuses.push_back(member(msg, u"status"));
    ASSERT_GE(statuses.size(), 3u);
    EXPECT_EQ(statuses.front(), u"starting");
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), u"running"), statuses.end());
    auto found = threats();
    std::sort(found.begin(), found.end());
    ASSERT_EQ(found.size(), 2u);
    EXPECT_NE(found[0].find(u"eicar.com"), std::u16string::npos) << host::text::to_utf8(found[0]);
    EXPECT_NE(found[1].find(u"eicar.zip"), std::u16string::npos) << host::text::to_utf8(found[1]);

    // SIGTERM: the module is stopped and the host ends cleanly (its watchdog would end it
    // with 3 after five seconds).
    modhost.signal(SIGTERM);
    auto r = modhost.wait(30s);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.err;
}

}  // namespace orqmod_com_scan_test
