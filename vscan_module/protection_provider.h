// The protection state of the machine as the module reads and changes it: real-time
// scanning through the protection service's state and administration objects, e-mail
// scanning. Made per request on a handler's thread, inside its apartment; every COM
// object is created through the verified creation and released before the call returns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace Orvik {

// A record of the platform's task scheduler, read from its protected registry values:
// HKLM "SOFTWARE\Tarvex\Platform\Scheduler\<name>", or the same under
// "...\SchedulerDisabled" when only that exists.
class CQvTask {
public:
    // The name is cut to 127 characters and lower-cased.
    explicit CQvTask(const std::u16string& name);
    virtual ~CQvTask() = default;
    // True when the required values were read.
    bool Load();

    bool disabled() const { return disabled_; }
    const std::u16string& enabledKey() const { return enabled_key_; }

    std::uint32_t TaskType = 0;
    std::uint32_t TaskTrigType = 0;
    std::optional<std::u16string> TaskTrigger, TaskParams, TaskEventName, User, Domain, PresetCategory;
    std::uint32_t NextRun = 0;
    std::uint32_t DefaultFreq = 0;
    std::uint32_t TaskBatteryWise = 0, TaskMeteredAccessWise = 0, DayOfWeekMask = 0, Interval = 0,
                  RunInUserContext = 0, Hour = 0, Minute = 0, RepeatTask = 0, RunWhenIdle = 0, PresetId = 0;
    std::int32_t Priority = -1;

private:
    bool number(const char16_t* value, std::uint32_t& out) const;
    bool text(const char16_t* value, std::optional<std::u16string>& out) const;

    bool disabled_ = false;
    std::u16string name_;
    std::u16string enabled_key_, disabled_key_;
};

class ProtectionProvider {
public:
    virtual ~ProtectionProvider() = default;

    // Whether a call of the state or administration objects succeeded: a non-negative
    // HRESULT and none of the low 17 bits of the result word set.
    static bool succeeded(std::int32_t hr, std::int32_t result_word) {
        return hr >= 0 && (static_cast<std::uint32_t>(result_word) & 0x1FFFFu) == 0;
    }

    // How many status objects (VyrObAnnState) this process asked the service for: each
    // costs the service a connection and the server's trust check.
    static std::uint64_t statusObjectsRequested();

    bool isOASAppEnabled(bool& enabled);
    bool isRealTimeScanningEnabled(bool& enabled, bool& starting, bool& attention);
    bool enableOASApp(bool enable);
    bool enableRealTimeScanning(bool enable);
    bool email_scan_enable(bool enable);
    bool is_email_scan_enabled(bool& enabled);
    // Whether the scheduled on-demand scan's task is enabled; always true.
    bool isScheduledScanEnabled(bool& enabled);

    // The latest "Previous_scan_date" of the five on-demand scan sections (an OLE
    // Automation date, local time); false when there is none.
    bool getLastScanDateTime(double& date);
    // The same in seconds since 1970 (UTC); 0 for a date before 1970.
    bool getLastScanTime(std::int64_t& seconds);
    // "InstallTime" of the product's install settings (8 bytes, an OLE Automation date).
    bool getInstallDateTime(double& date);
    // The last scan (or, without one, the install) lies 30 days or more back and no
    // scheduled, quick or full scan runs now.
    bool isScanOutOfDate();
    bool isODSServiceRunning();
    // The content facts the updater left (version, install time in seconds since 1970, 0
    // when unknown) and whether the definitions are out of date: installed 7 days or more
    // ago while the update manager does not check by itself. Missing facts do not fail.
    bool getDATsStatus(std::uint32_t& major, std::uint32_t& minor, std::int64_t& install_seconds, bool& out_of_date);
    bool isODSSystemScanRunning();

    // Whole days from `earlier` to `later` (OLE Automation dates), rounded as the
    // date arithmetic of the platform does.
    static std::int64_t wholeDays(double earlier, double later);
    // The current local time as an OLE Automation date.
    static double now();
    // A local OLE Automation date as seconds since 1970 (UTC); 0 before 1970 or when it
    // cannot be converted.
    static std::int64_t toUnixSeconds(double date);
};

}  // namespace Orvik
