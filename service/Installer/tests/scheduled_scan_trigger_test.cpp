// The scheduled-scan trigger end to end: the platform's task scheduler (halvo-platformd)
// runs "VyrAVSvc -startscheduledscan" for a task due in seconds, and the running service's
// scan server takes the request: its scheduler asks for the scheduled scan's session.
#include <gtest/gtest.h>
#include <signal.h>

#include <ctime>

#include "host/crypto/scrambler.h"
#include "host/sync/sync.h"
#include "service/Installer/tests/service_env.h"

namespace scheduled_scan_trigger_test {

using namespace std::chrono_literals;

// A task value in the platform's protected form.
void set_protected(HKEY key, const char16_t* name, DWORD type, std::string_view payload) {
    std::string block;
    ASSERT_EQ(host::crypto::encode_protected_value(host::crypto::platform_value_key(), type, payload, block),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, name, 0, REG_BINARY, reinterpret_cast<const BYTE*>(block.data()),
                             static_cast<DWORD>(block.size())),
              ERROR_SUCCESS);
}
void set_number(HKEY key, const char16_t* name, std::uint32_t n) {
    set_protected(key, name, REG_DWORD, std::string_view(reinterpret_cast<const char*>(&n), 4));
}
void set_text(HKEY key, const char16_t* name, const std::string& s) {
    set_protected(key, name, REG_SZ, std::string_view(s.c_str(), s.size() + 1));
}

TEST(RootScheduledScanTrigger, APlatformTaskDueInSecondsStartsTheScheduledScanInTheService) {
    HALVO_REQUIRE_ROOT();  // the platform runs tasks as root only: a root test, under the machine lock
    service_env::Installed env{halvo::testing::staging_install_dir()};
    env.start_bus();
    service_env::enable_text_log(env.root, 1);
    const std::string program = service_env::program();
    // The install loads the engine content: slow on a loaded machine.
    ASSERT_EQ(halvo::testing::run({program, "-i", program}, {}, std::chrono::seconds(120)).exit_code, 0);
    halvo::testing::ChildProcess svc({program});
    ASSERT_TRUE(service_env::wait_running()) << svc.stderr_so_far();
    // The scan server runs once its global event exists.
    ASSERT_TRUE(halvo::testing::eventually(
        [] {
            HANDLE h = OpenEventW(SYNCHRONIZE, FALSE, u"Global\\QVODS_A10F95AF-65B7-48d9-A73F-14E9F9B26769");
            if (h) CloseHandle(h);
            return h != nullptr;
        },
        120s))
        << svc.stderr_so_far();

    HKEY task = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tarvex\\Platform\\Scheduler\\odsm_scheduled_scan", 0,
                              nullptr, 0, KEY_ALL_ACCESS, nullptr, &task, nullptr),
              ERROR_SUCCESS);
    set_number(task, u"TaskType", 3);
    set_text(task, u"TaskTrigger",
             host::text::to_utf8(*host::trust::system_path_from_linux(halvo::testing::staging_install_dir() / "VyrAVSvc")));
    set_text(task, u"TaskParams", "-startscheduledscan");
    set_number(task, u"NextRun", static_cast<std::uint32_t>(std::time(nullptr) + 2));
    set_number(task, u"DefaultFreq", 0);
    RegCloseKey(task);
    halvo::testing::ChildProcess platform({(halvo::testing::staging_install_dir() / "halvo-platformd").string()});

    auto log = [&] { return service_env::all_logs(env.root.logs()); };
    EXPECT_TRUE(halvo::testing::eventually(
        [&] { return log().find("lScanType=4; lConfigId=0") != std::string::npos; }, 120s, 100ms))
        << platform.stderr_so_far() << log();
    const std::string text = log();
    service_env::expect_in_order(text, {"CQvScanRequest::WaitForScanReqeust: bRestartScan=0; bScheduleScan=1",
                                        "CQvScheduler::StartScan: hRC="});
    // Stopped once it has started all of itself (on a loaded machine its start outlasts the scan's).
    EXPECT_TRUE(halvo::testing::eventually([&] { return log().find("Started ODS component") != std::string::npos; }, 120s));
    platform.signal(SIGTERM);
    platform.wait(30s);
    svc.signal(SIGTERM);
    const auto ended = svc.wait(60s);
    EXPECT_EQ(ended.exit_code, 0) << ended.err << log();
}

}  // namespace scheduled_scan_trigger_test
