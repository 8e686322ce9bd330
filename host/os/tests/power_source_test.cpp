/*
 * Drives the power-source reader, the connected-standby watch and the root power-off calls against
 * temporary files, replaced hooks and a bus path with nothing behind it. The fixtures point
 * process-wide settings of host::os at their own files on construction and hand back empty values
 * on destruction, so two of these tests must not overlap in one process. Notices are handled on
 * another thread: a test changes a file, posts or requests a check, then waits on an event before
 * it looks at the result.
 */
#include "host/os/power_source.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#include "host/os/power.h"
#include "host/process/token.h"
#include "host/sync/sync.h"
#include "testing/testing.h"

namespace power_source_test {

namespace fs = std::filesystem;
using host::os::PowerSource;
using host::sync::UniqueHandle;

// A supply folder as the kernel shows it: name -> attribute -> value.
using Supplies = std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>>;

// Starts from an empty directory, so a supply of the previous case can't leak into the next. An
// empty list still leaves the directory itself in place, which is the desktop case.
void write_supplies(const fs::path& dir, const Supplies& supplies) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (auto& [name, attributes] : supplies)
        for (auto& [attribute, value] : attributes) halvo::testing::write_file(dir / name / attribute, value + "\n");
}

// dir is built from temp, so temp must be declared first. The destructor body runs before the
// members are destroyed, so host::os has let go of the path by the time temp ends.
struct SupplyDir {
    halvo::testing::TempDir temp{"power-supply"};
    fs::path dir = temp / "power_supply";
    SupplyDir() { host::os::set_power_supply_dir(dir); }
    ~SupplyDir() { host::os::set_power_supply_dir({}); }
};

TEST(PowerSource, MainsUnlessASystemBatteryDischargesWithNothingElseOnline) {
    // Scope is what separates draining from mouse: both are discharging batteries, but only the
    // one with scope System may turn the answer to battery. charging gives no scope at all.
    const std::pair<std::string, std::vector<std::pair<std::string, std::string>>> ac_on{
        "AC", {{"type", "Mains"}, {"online", "1"}}},
        ac_off{"AC", {{"type", "Mains"}, {"online", "0"}}}, usb_on{"usb", {{"type", "USB"}, {"online", "1"}}},
        draining{"BAT0", {{"type", "Battery"}, {"status", "Discharging"}, {"scope", "System"}}},
        charging{"BAT0", {{"type", "Battery"}, {"status", "Charging"}}},
        mouse{"hid-mouse", {{"type", "Battery"}, {"status", "Discharging"}, {"scope", "Device"}}};
    struct Case {
        const char* what;
        Supplies supplies;
        PowerSource want;
    } cases[] = {
        {"desktop", {}, PowerSource::mains},
        {"laptop plugged in", {ac_on, charging}, PowerSource::mains},
        {"laptop unplugged", {ac_off, draining}, PowerSource::battery},
        {"battery without an adapter listed", {draining}, PowerSource::battery},
        {"USB power", {usb_on, draining}, PowerSource::mains},
        {"only a device's battery", {mouse}, PowerSource::mains},
    };
    // One directory serves all cases and is rewritten for each, so the reader has to look at the
    // files on every call. A remembered first answer would fail at the third case, the first to
    // want battery.
    SupplyDir s;
    for (auto& c : cases) {
        write_supplies(s.dir, c.supplies);
        EXPECT_EQ(host::os::read_power_source(), c.want) << c.what;
    }
}

TEST(PowerSource, EventsFollowTheSource) {
    SupplyDir s;
    write_supplies(s.dir, {{"AC", {{"type", "Mains"}, {"online", "1"}}}, {"BAT0", {{"type", "Battery"}, {"status", "Charging"}}}});
    // Each event starts in the state opposite to the one expected for the supplies just written:
    // mains clear, battery set. start therefore has to set one and reset the other. Manual reset
    // keeps a wait from consuming the state.
    UniqueHandle mains(CreateEventW(nullptr, TRUE, FALSE, nullptr)), battery(CreateEventW(nullptr, TRUE, TRUE, nullptr));
    auto events = host::os::PowerSourceEvents::start(mains.get(), battery.get());
    ASSERT_TRUE(events);
    ASSERT_EQ(WaitForSingleObject(mains.get(), 10000), WAIT_OBJECT_0);
    // Tested without waiting as soon as mains is seen set, so the old event has to be reset before
    // the new one is set.
    EXPECT_EQ(WaitForSingleObject(battery.get(), 0), WAIT_TIMEOUT);

    write_supplies(s.dir, {{"AC", {{"type", "Mains"}, {"online", "0"}}}, {"BAT0", {{"type", "Battery"}, {"status", "Discharging"}}}});
    // Asks for the new reading explicitly; the test does not count on the rewritten files being
    // noticed by themselves.
    host::os::recheck_power_source();
    ASSERT_EQ(WaitForSingleObject(battery.get(), 10000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(mains.get(), 0), WAIT_TIMEOUT);
}

// Connected standby: notices go through host/os's notification thread, which never
// reaches a bus here.
struct Standby : ::testing::Test {
    halvo::testing::TempDir temp{"mem-sleep"};
    fs::path file = temp / "mem_sleep";
    std::mutex m;
    std::vector<bool> seen;
    // Auto-reset: one wait consumes the signal, and several SetEvent calls before a wait merge
    // into one. next() makes up for that.
    UniqueHandle changed{CreateEventW(nullptr, FALSE, FALSE, nullptr)};
    Standby() {
        host::os::set_power_bus_path((temp / "no-bus").string());
        host::os::set_mem_sleep_file(file);
    }
    ~Standby() override {
        host::os::set_mem_sleep_file({});
        host::os::set_power_bus_path("");
    }
    // Takes the oldest change not yet read, or nullopt when none comes within 10 seconds. The
    // signal is set with m held, so a woken reader finds at least one entry.
    std::optional<bool> next() {
        if (WaitForSingleObject(changed.get(), 10000) != WAIT_OBJECT_0) return std::nullopt;
        std::lock_guard l(m);
        bool v = seen.front();
        seen.erase(seen.begin());
        // Signals again for entries left over. If true and false are both pushed before the first
        // wait, the event is set just once; without this line the second next() would time out.
        if (!seen.empty()) SetEvent(changed.get());
        return v;
    }
};

TEST_F(Standby, OnlyASleepToIdleIsConnectedStandbyAndTheResumeEndsIt) {
    // Runs on the notification thread while the test reads seen, hence the lock.
    auto watch = host::os::StandbyWatch::start([this](bool on) {
        std::lock_guard l(m);
        seen.push_back(on);
        SetEvent(changed.get());
    });
    ASSERT_TRUE(watch);
    // A marker notice: once it came, the notices posted before it were handled.
    UniqueHandle handled(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS marker{[](PVOID ctx, ULONG type, PVOID) -> ULONG {
                                                  // The marker ignores the suspend and resume it also
                                                  // receives; signalling on those would end the wait
                                                  // too early.
                                                  if (type == PBT_APMPOWERSTATUSCHANGE) SetEvent(ctx);
                                                  return 0;
                                              },
                                              handled.get()};
    HPOWERNOTIFY reg = nullptr;
    ASSERT_EQ(PowerRegisterSuspendResumeNotification(DEVICE_NOTIFY_CALLBACK, &marker, &reg), ERROR_SUCCESS);
    // Deep sleep selected: a suspend is not connected standby.
    halvo::testing::write_file(file, "s2idle [deep]\n");
    host::os::post_power_event(PBT_APMSUSPEND);
    host::os::post_power_event(PBT_APMRESUMEAUTOMATIC);
    host::os::post_power_event(PBT_APMPOWERSTATUSCHANGE);
    // The file may be rewritten only after this wait. Until the posted suspend is handled, a
    // switch to [s2idle] could make it count as connected standby.
    ASSERT_EQ(WaitForSingleObject(handled.get(), 10000), WAIT_OBJECT_0);
    PowerUnregisterSuspendResumeNotification(reg);
    // Sleep to idle: it is, until the resume. The first change seen shows the deep sleep
    // made none.
    halvo::testing::write_file(file, "[s2idle] deep\n");
    host::os::post_power_event(PBT_APMSUSPEND);
    EXPECT_EQ(next(), std::optional<bool>(true));
    EXPECT_TRUE(watch->active());
    host::os::post_power_event(PBT_APMRESUMEAUTOMATIC);
    host::os::post_power_event(PBT_APMRESUMESUSPEND);
    EXPECT_EQ(next(), std::optional<bool>(false));
    EXPECT_FALSE(watch->active());
}

TEST(RootPowerOff, NeedsTheEnabledPrivilegeAndGoesThroughLogindOrIsNotSupported) {
    HALVO_REQUIRE_ROOT();
    std::vector<bool> calls;
    auto previous = host::os::set_power_off_call([&](bool reboot) {
        calls.push_back(reboot);
        return DWORD{ERROR_SUCCESS};
    });
    // The shutdown privilege is not enabled yet: the call has to fail before it reaches the hook,
    // so calls stays empty.
    EXPECT_FALSE(ExitWindowsEx(EWX_POWEROFF, SHTDN_REASON_MAJOR_APPLICATION | SHTDN_REASON_MINOR_MAINTENANCE));
    EXPECT_EQ(GetLastError(), ERROR_PRIVILEGE_NOT_HELD);
    EXPECT_TRUE(calls.empty());

    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token));
    UniqueHandle own(token);
    LUID shutdown{};
    ASSERT_TRUE(LookupPrivilegeValueW(nullptr, SE_SHUTDOWN_NAME, &shutdown));
    TOKEN_PRIVILEGES tp{1, {{shutdown, SE_PRIVILEGE_ENABLED}}};
    ASSERT_TRUE(AdjustTokenPrivileges(token, FALSE, &tp, 0, nullptr, nullptr));
    // AdjustTokenPrivileges also returns TRUE when it could not assign the privilege; only the
    // last error tells the two apart.
    ASSERT_EQ(GetLastError(), ERROR_SUCCESS);

    EXPECT_TRUE(ExitWindowsEx(EWX_POWEROFF, 0));
    EXPECT_TRUE(InitiateSystemShutdownW(nullptr, nullptr, 0, FALSE, FALSE));
    EXPECT_TRUE(InitiateSystemShutdownW(nullptr, nullptr, 0, FALSE, TRUE));
    // In call order: power off, shutdown without reboot, shutdown with reboot.
    EXPECT_EQ(calls, (std::vector<bool>{false, false, true}));
    // A logoff and a shutdown delayed by 30 seconds are refused even with the privilege enabled,
    // and neither adds to the three recorded calls.
    EXPECT_FALSE(ExitWindowsEx(EWX_LOGOFF, 0));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    EXPECT_FALSE(InitiateSystemShutdownW(nullptr, nullptr, 30, FALSE, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    EXPECT_EQ(calls.size(), 3u);

    // Where logind does not answer (no bus here), not supported.
    host::os::set_power_off_call(nullptr);
    const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    // Copied because changing the environment can invalidate the pointer from getenv. old is then
    // used only to tell an unset variable from an empty one.
    std::string saved = old ? old : "";
    halvo::testing::set_env("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/halvo-test-bus");
    EXPECT_FALSE(ExitWindowsEx(EWX_POWEROFF, 0));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    if (old)
        halvo::testing::set_env("DBUS_SYSTEM_BUS_ADDRESS", saved.c_str());
    else
        halvo::testing::set_env("DBUS_SYSTEM_BUS_ADDRESS", std::nullopt);

    host::os::set_power_off_call(previous);
    // Disables all privileges of the process token, so a later test in this process doesn't
    // inherit the enabled shutdown privilege.
    ASSERT_TRUE(AdjustTokenPrivileges(token, TRUE, nullptr, 0, nullptr, nullptr));
}

}  // namespace power_source_test
