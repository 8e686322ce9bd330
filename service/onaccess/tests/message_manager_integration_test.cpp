// "kol.scan_file" end to end: the bus tool asks through the real broker, the message
// manager's handler hands the file to a scan queue whose scanners are doubles, and the
// answer comes back on "core_response".
#include <gtest/gtest.h>

#include <fstream>

#include "host/bus/socket.h"
#include "host/registry/registry.h"
#include "host/trust/system_path.h"
#include "service/ComponentManager/settings_manager.h"
#include "service/ComponentManager/tests/kol_test_support.h"
#include "service/Utils/orq_config.h"
#include "service/onaccess/message_manager.h"
#include "service/onaccess/tests/scan_queue_doubles.h"
#include "testing/testing.h"

namespace message_manager_integration_test {

using namespace std::chrono_literals;
using scan_queue_doubles::Answer;
using scan_queue_doubles::Mode;

std::u16string windows_path(const std::filesystem::path& p) {
    std::u16string out = u"C:";
    for (char c : p.string()) out += c == '/' ? u'\\' : static_cast<char16_t>(static_cast<unsigned char>(c));
    return out;
}

// Turns each slash into two backslashes, the JSON escape for one, because the result is pasted
// inside a JSON string: /tmp/a.exe becomes C:\\tmp\\a.exe in the text and parses to C:\tmp\a.exe.
// Other characters are copied unescaped, so a test file name must not contain a quote or a control
// character.
std::string json_path(const std::filesystem::path& p) {
    std::string out = "C:";
    for (char c : p.string()) out += c == '/' ? std::string("\\\\") : std::string(1, c);
    return out;
}

// Members are destroyed in reverse order, so the manager goes before the rig its handler points
// into, and the broker ends before the temporary directories are removed.
struct MessageManagerIntegration : ::testing::Test {
    halvo::testing::PrivateRoot root;
    halvo::testing::TempDir dir;
    std::unique_ptr<halvo::testing::ChildProcess> broker;
    scan_queue_doubles::Rig rig;
    halvo::MessageHandler::Factory saved;
    std::unique_ptr<halvo::MessageManager> manager;

    void SetUp() override {
        halvo::testing::set_env("HALVO_BUS_RECONNECT_MS", "50");
        broker = std::make_unique<halvo::testing::ChildProcess>(
            std::vector<std::string>{(halvo::testing::staging_install_dir() / "halvo-busd").string()});
        // Spawning the broker returns before it is listening, so its socket path is polled for up
        // to 10 s; on a timeout its stderr goes into the failure message.
        ASSERT_TRUE(halvo::testing::eventually([] { return std::filesystem::exists(host::bus::socket_path()); }, 10s))
            << broker->stderr_so_far();
        auto folder = *host::trust::system_path_from_linux(halvo::testing::staging_install_dir());
        HKEY k = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, halvo::kOrbeltInstallSettingsKey, 0, nullptr, 0, KEY_WRITE,
                                  nullptr, &k, nullptr),
                  ERROR_SUCCESS);
        // The size is in bytes and includes the terminating null, at two bytes per UTF-16 unit: a
        // folder of 10 characters is stored as 22 bytes.
        RegSetValueExW(k, u"Install Dir", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                       static_cast<DWORD>((folder.size() + 1) * 2));
        RegCloseKey(k);
        ASSERT_TRUE(kol_test_support::set_bus_module_folder(halvo::testing::staging_install_dir()));
        halvo::IMessageBus::ForceInitialize();

        // The scan queue: clean unless the path says otherwise.
        rig.ztk->answer(Answer{Mode::Fast, 99});
        rig.engine->answer(Answer{Mode::Fast, 0});
        // The second argument ties an answer to paths containing that word. The engine's 1 for
        // eicar reaches the asker as scanfile_result 3, so the two numbers are on different
        // scales.
        rig.engine->answer(Answer{Mode::Fast, 1}, u"eicar");
        rig.engine->answer(Answer{Mode::Never}, u"stuck");
        rig.kestrin->answer(Answer{Mode::Fast, 50});
        ASSERT_TRUE(rig.start());
        auto settings = halvo::get_settings_manager();
        ASSERT_TRUE(settings);
        ASSERT_TRUE(settings->SetValue(u"OASEnabled", halvo::setting_value::of_bool(true)));

        // The manager's scan-file handler, pointed at this queue.
        auto& registry = halvo::message_handler_registry();
        saved = registry[halvo::kScanFileTopic];
        // Replaced before the manager is constructed, so that its scan handler is built by this
        // factory. The lambda captures the fixture, so it must not stay in the process-wide
        // registry after the test; TearDown puts the saved factory back.
        registry[halvo::kScanFileTopic] = [this](const std::u16string& topic, halvo::MessageHandler::Subscriber s,
                                                 halvo::MessageHandler::Publisher p)
            -> std::unique_ptr<halvo::MessageHandler> {
            halvo::scan_file_deps d;
            d.scan_queue = [this] { return &rig.queue; };
            // Long enough for the fast doubles, yet far below the bus tool's 20000 ms limits, so a
            // stuck scan is answered by the handler before the tools give up.
            d.wait_ms = 1500;
            return std::make_unique<halvo::ScanFileHandler>(topic, std::move(s), std::move(p), std::move(d));
        };
        manager = std::make_unique<halvo::MessageManager>();
        ASSERT_TRUE(manager->Initialise());
        // The count is exact: registering another topic's handler means updating this line.
        ASSERT_EQ(manager->handlers().size(), 2u);
    }
    // Also runs when an ASSERT in SetUp stopped it early, hence the null check. The manager is
    // shut down and destroyed while the queue and the bus it uses still exist.
    void TearDown() override {
        if (manager) manager->Shutdown();
        manager.reset();
        halvo::message_handler_registry()[halvo::kScanFileTopic] = saved;
        // Opens the engine double's gate before the rig is destroyed, so that a scan held by the
        // "stuck" answer is not left waiting.
        rig.engine->gate().release();
        halvo::IMessageBus::ForceShutdown();
        halvo::testing::set_env("HALVO_BUS_RECONNECT_MS", std::nullopt);
    }
    // The program path is put in front as the first argument. The caller owns the process and must
    // hold the pointer for as long as the tool has to run.
    std::unique_ptr<halvo::testing::ChildProcess> bus_tool(std::vector<std::string> args) {
        args.insert(args.begin(), (halvo::testing::staging_install_dir() / "halvo-bus").string());
        return std::make_unique<halvo::testing::ChildProcess>(args);
    }
    // The temporary stream closes at the end of its statement, so the content is written before
    // the path is handed out. All files have the same content; only the name selects the verdict.
    std::filesystem::path file(const std::string& name) {
        std::ofstream(dir / name) << "MZ sample";
        return dir / name;
    }
    // Asks with the bus tool as a request, so the asking process stays until it has been
    // answered (the handler takes the asker's rights from its live process), and returns
    // the "core_response" line the broker delivered.
    std::string ask(const std::string& payload, const std::string& sender_id) {
        // The subscriber starts first and must report "ready" before the request is sent,
        // otherwise the answer could be published with nobody listening.
        auto answers = bus_tool({"subscribe", "core_response", "--count", "1", "--for-ms", "20000"});
        EXPECT_TRUE(answers->wait_for_output("ready", 20s)) << answers->stderr_so_far();
        // The payload is spliced in as raw JSON, so callers pass a complete object, while
        // sender_id is wrapped in quotes here.
        auto asker = bus_tool({"request", "kol.scan_file",
                               "{\"sender_id\":\"" + sender_id + "\",\"payload\":" + payload + "}", "--timeout-ms",
                               "20000"});
        // The 30 s wait outlasts the subscriber's own 20 s limit, so a missing answer ends the
        // tool by itself first.
        auto got = answers->wait(30s);  // the asker, still waiting for a reply, is ended here
        EXPECT_EQ(got.exit_code, 0) << got.err;
        return got.out;
    }
};

TEST_F(MessageManagerIntegration, TheBusToolGetsTheVerdictOnCoreResponse) {
    const auto clean = file("clean.exe"), eicar = file("eicar.com");
    std::string out = ask("{\"filepath\":\"" + json_path(clean) + "\"}", "tool-1");
    // The tool prints data as a quoted string with its inner quotes escaped, hence the tripled
    // backslashes. Matching sender_id together with the result shows that the answer belongs to
    // this request.
    EXPECT_NE(out.find("data=\"{\\\"sender_id\\\":\\\"tool-1\\\",\\\"payload\\\":{\\\"scanfile_result\\\":0}}\""),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("name=\"core_response\""), std::string::npos) << out;

    out = ask("{\"filepath\":\"" + json_path(eicar) + "\"}", "tool-2");
    EXPECT_NE(out.find("\\\"sender_id\\\":\\\"tool-2\\\",\\\"payload\\\":{\\\"scanfile_result\\\":3}"),
              std::string::npos)
        << out;
}

TEST_F(MessageManagerIntegration, RefusalsAndTimeOutsAnswerNotScanned) {
    const auto clean = file("clean.exe"), stuck = file("stuck.exe");
    // Another process's pid: the tool is not the service, so it may name only its own.
    std::string out = ask("{\"filepath\":\"" + json_path(clean) + "\",\"callingpid\":1}", "tool-3");
    EXPECT_NE(out.find("\\\"payload\\\":{\\\"scanfile_result\\\":4}"), std::string::npos) << out;
    // A scan that does not finish in time.
    out = ask("{\"filepath\":\"" + json_path(stuck) + "\"}", "tool-4");
    // The handler gives up after its 1500 ms wait and reports 4, the same value as for the refused
    // pid above.
    EXPECT_NE(out.find("\\\"sender_id\\\":\\\"tool-4\\\",\\\"payload\\\":{\\\"scanfile_result\\\":4}"),
              std::string::npos)
        << out;
    // No such file.
    out = ask("{\"filepath\":\"" + json_path(dir / "missing.exe") + "\"}", "tool-5");
    EXPECT_NE(out.find("\\\"scanfile_result\\\":4"), std::string::npos) << out;
}

// SetUp left OASEnabled true, so writing false is a real change. That single write must produce
// two broadcasts, which is why the watcher counts to 2.
TEST_F(MessageManagerIntegration, ASettingsUpdateIsBroadcast) {
    auto watcher = bus_tool({"subscribe", "core_broadcast", "--count", "2", "--for-ms", "20000"});
    ASSERT_TRUE(watcher->wait_for_output("ready", 20s)) << watcher->stderr_so_far();
    auto settings = halvo::get_settings_manager();
    ASSERT_TRUE(settings->SetValue(u"OASEnabled", halvo::setting_value::of_bool(false)));
    auto got = watcher->wait(30s);
    ASSERT_EQ(got.exit_code, 0) << got.err;
    // The false setting shows up as rts 0 in both messages. Each is searched for separately in the
    // whole output, so their order does not matter.
    EXPECT_NE(got.out.find("settings_update\\\",\\\"payload\\\":{\\\"rts\\\":0,\\\"alerts\\\":1}"), std::string::npos)
        << got.out;
    EXPECT_NE(got.out.find("device_status_update\\\",\\\"payload\\\":{\\\"rts\\\":0}"), std::string::npos) << got.out;
}

}  // namespace message_manager_integration_test
