// Mains or battery, connected standby and power-off, as the scan server's monitors and
// its end-of-scan power-off use them.
//
// The power source is read from the kernel's power supplies (/sys/class/power_supply):
// mains while a supply that is not a battery (Mains, USB...) is online, or while no
// system battery discharges (a desktop has none); battery otherwise. Batteries of devices
// (scope "Device": a mouse) do not count. Changes are learnt from the kernel's uevents
// (a netlink socket: no udev needed) and a look every 10 s.
//
// Connected standby is the machine suspended to idle: logind announced the sleep
// (PrepareForSleep, host/os/power.h's PBT_APMSUSPEND) while s2idle is the selected sleep
// state (/sys/power/mem_sleep, "[s2idle]"); it ends with the resume.
//
// ExitWindowsEx and InitiateSystemShutdownW power the machine off (or restart it)
// through logind (PowerOff / Reboot, not interactive); where logind does not answer:
// ERROR_NOT_SUPPORTED. The caller needs SeShutdownPrivilege enabled in its process token
// (host/process: held with CAP_SYS_BOOT), else ERROR_PRIVILEGE_NOT_HELD.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "host/win/types.h"

inline constexpr UINT EWX_LOGOFF = 0x0;
inline constexpr UINT EWX_SHUTDOWN = 0x1;
inline constexpr UINT EWX_REBOOT = 0x2;
inline constexpr UINT EWX_FORCE = 0x4;
inline constexpr UINT EWX_POWEROFF = 0x8;
inline constexpr UINT EWX_FORCEIFHUNG = 0x10;
inline constexpr DWORD SHTDN_REASON_MAJOR_APPLICATION = 0x00040000;
inline constexpr DWORD SHTDN_REASON_MINOR_MAINTENANCE = 0x00000001;

// EWX_POWEROFF or EWX_SHUTDOWN: power off; EWX_REBOOT: restart; logging off:
// ERROR_NOT_SUPPORTED. The reason is not kept.
BOOL ExitWindowsEx(UINT flags, DWORD reason);
// The local machine only (a machine name: ERROR_NOT_SUPPORTED), at once (a time-out:
// ERROR_NOT_SUPPORTED); the message is not shown.
BOOL InitiateSystemShutdownW(LPWSTR machine, LPWSTR message, DWORD timeout, BOOL force, BOOL reboot);

namespace host::os {

enum class PowerSource { mains, battery };

// The supplies' folder (default /sys/class/power_supply; tests inject one); empty: the
// system's again.
void set_power_supply_dir(std::filesystem::path dir);
PowerSource read_power_source();

// Keeps two events (host/sync handles, copied) up to date: `on_mains` set while on mains
// and `on_battery` while on battery, the other reset, from the start on, on a thread of
// its own until it goes.
class PowerSourceEvents {
public:
    // Null when a handle is bad or the thread's descriptors cannot be made.
    static std::unique_ptr<PowerSourceEvents> start(HANDLE on_mains, HANDLE on_battery);
    ~PowerSourceEvents();
    PowerSourceEvents(const PowerSourceEvents&) = delete;
    PowerSourceEvents& operator=(const PowerSourceEvents&) = delete;
    struct State;

private:
    PowerSourceEvents() = default;
    std::unique_ptr<State> state_;
};
// Every PowerSourceEvents looks again now (tests, after changing the injected folder).
void recheck_power_source();

// The selected sleep state file (default /sys/power/mem_sleep; tests inject one).
void set_mem_sleep_file(std::filesystem::path file);
bool suspend_to_idle_selected();

// Follows connected standby: `on_change` (true: it began, false: it ended) runs on
// host/os's power notification thread.
class StandbyWatch {
public:
    static std::unique_ptr<StandbyWatch> start(std::function<void(bool)> on_change);
    ~StandbyWatch();
    StandbyWatch(const StandbyWatch&) = delete;
    StandbyWatch& operator=(const StandbyWatch&) = delete;
    bool active() const;
    struct State;

private:
    StandbyWatch() = default;
    std::shared_ptr<State> state_;
    void* registration_ = nullptr;
};

// How the machine is powered off (false) or restarted (true): a Win32 code. The default
// asks logind; tests replace it (null: logind's again). Returns the previous one.
using PowerOffCall = std::function<DWORD(bool reboot)>;
PowerOffCall set_power_off_call(PowerOffCall call);

}  // namespace host::os
