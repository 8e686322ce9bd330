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

TEST(RootOrqModComScan, ARightClickScanIsFollowedToItsResults) {
    HALVO_REQUIRE_ROOT();
    service_env::Installed env{halvo::testing::staging_install_dir()};
    env.start_bus();
    service_env::enable_text_log(env.root);
    ChildProcess platform({stage("halvo-platformd").string()});
    auto probe = MessageBusClient::getInstance();
    ASSERT_TRUE(probe);
    ASSERT_TRUE(halvo::testing::eventually(
        [&] {
            std::shared_ptr<Reply> reply;
            auto m = Message::create(u"SETTINGS_MANAGER_GET_PROPERTY", u"", uR"({"name":"probe"})");
            return probe->request(m, reply, 2000ms) == MODULE_STATUS_SUCCESS && reply->getStatus() == Reply::READY;
        },
        20s, 20ms));
    const std::string program = service_env::program();
    ASSERT_EQ(halvo::testing::run({program, "-i", program}).exit_code, 0);
    ChildProcess service({program});
    ASSERT_TRUE(service_env::wait_running()) << service.stderr_so_far();
    ASSERT_TRUE(halvo::testing::eventually(
        [&] { return service_env::all_logs(env.root.logs()).find("Started ODS component") != std::string::npos; },
        120s));

    Inbox inbox;
    ASSERT_EQ(probe->subscribeFilter(u"^Core\\.Antivirus\\.(ScanProgress|ODSThreat)$", inbox.callback()),
              MODULE_STATUS_SUCCESS);
    LoadedModule m;
    ASSERT_TRUE(m.run());

    const fs::path folder = env.root.root() / "scan";
    fs::create_directories(folder / "sub");
    halvo::testing::write_file(folder / "eicar.com", service_env::kEicar);
    halvo::testing::write_file(folder / "sub" / "clean.txt", "nothing to see here");
    const std::string path = host::text::to_utf8(*host::trust::system_path_from_linux(folder));
    std::string escaped;
    for (char c : path) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
    auto r = halvo::testing::run({sender_program().string(), "Core.Antivirus.RunScan",
                                  R"({"scan_type":"right_click","paths":[")" + escaped + R"("]})"},
                                 {}, 30s);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

    auto final_record = [&] {
        for (auto& msg : inbox.all()) {
            const auto s = member(msg, u"status");
            if (msg->getName() == u"Core.Antivirus.ScanProgress" && (s == u"completed" || s == u"error")) return msg;
        }
        return Message::Ptr_t();
    };
    ASSERT_TRUE(halvo::testing::eventually([&] { return final_record() != nullptr; }, 180s))
        << service_env::all_logs(env.root.logs());
    auto all = inbox.all();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(member(all.front(), u"status"), u"starting");
    EXPECT_EQ(member(final_record(), u"status"), u"completed");
    EXPECT_EQ(member(final_record(), u"scan_type"), u"custom_scan");
    int threats = 0;
    for (auto& msg : all)
        if (msg->getName() == u"Core.Antivirus.ODSThreat") {
            ++threats;
            EXPECT_NE(member(msg, u"location").find(u"eicar.com"), std::u16string::npos)
                << host::text::to_utf8(msg->getUserData());
        }
    EXPECT_EQ(threats, 1);

    auto settings = SettingsManagerClient::getInstance();
    ASSERT_TRUE(settings);
    std::u16string results;
    ASSERT_TRUE(settings->getProperty(u"Core.Antivirus.ScanResults", results, 5000ms));
    EXPECT_NE(results.find(uR"("status":"completed")"), std::u16string::npos) << host::text::to_utf8(results);
    EXPECT_NE(results.find(uR"("issues_found":1)"), std::u16string::npos) << host::text::to_utf8(results);

    // The retained session of the ended scan does not keep the next scan out.
    const std::size_t before = inbox.size();
    r = halvo::testing::run({sender_program().string(), "Core.Antivirus.RunScan",
                             R"({"scan_type":"right_click","paths":[")" + escaped + R"("]})"},
                            {}, 30s);
    ASSERT_EQ(r.exit_code, 0);
    EXPECT_TRUE(halvo::testing::eventually(
        [&] {
            auto now = inbox.all();
            for (std::size_t i = before; i < now.size(); ++i)
                if (member(now[i], u"status") == u"completed") return true;
            return false;
        },
        60s))
        << service_env::all_logs(env.root.logs());

    service.signal(SIGTERM);
    service.wait(60s);
    platform.signal(SIGTERM);
    platform.wait(20s);
}

}  // namespace orqmod_com_scan_test
