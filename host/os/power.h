// Suspend and resume notifications (PowerRegisterSuspendResumeNotification of
// "Powrprof.dll"; here plain functions of host/os). Registered callbacks are called in
// registration order on one notification thread, one event after the other.
//
// Where the notices come from: where logind runs, its PrepareForSleep signal on the
// system bus (host/os/logind_bus.h): true gives PBT_APMSUSPEND, false
// PBT_APMRESUMEAUTOMATIC then PBT_APMRESUMESUSPEND. Without the bus nothing tells us
// before the machine sleeps; the notification thread notices a resume by itself: every
// couple of seconds it compares the boot-time clock (which counts suspend) with the
// monotonic clock (which does not), and when they drift apart by more than a second the
// machine slept, and it gives PBT_APMRESUMEAUTOMATIC then PBT_APMRESUMESUSPEND.
// `post_power_event` delivers any event as if the system had sent it (tests).
#pragma once

#include <string>

#include "host/win/types.h"

using HPOWERNOTIFY = PVOID;
using PHPOWERNOTIFY = HPOWERNOTIFY*;
using PDEVICE_NOTIFY_CALLBACK_ROUTINE = ULONG (*)(PVOID context, ULONG type, PVOID setting);

struct DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS {
    PDEVICE_NOTIFY_CALLBACK_ROUTINE Callback;
    PVOID Context;
};
using PDEVICE_NOTIFY_SUBSCRIBE_PARAMETERS = DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS*;

inline constexpr DWORD DEVICE_NOTIFY_WINDOW_HANDLE = 0;
inline constexpr DWORD DEVICE_NOTIFY_SERVICE_HANDLE = 1;
inline constexpr DWORD DEVICE_NOTIFY_CALLBACK = 2;

inline constexpr ULONG PBT_APMSUSPEND = 0x0004;
inline constexpr ULONG PBT_APMRESUMESUSPEND = 0x0007;
inline constexpr ULONG PBT_APMPOWERSTATUSCHANGE = 0x000A;
inline constexpr ULONG PBT_APMRESUMEAUTOMATIC = 0x0012;
inline constexpr ULONG PBT_POWERSETTINGCHANGE = 0x8013;

// `flags` must be DEVICE_NOTIFY_CALLBACK and `recipient` a DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS
// with a callback (else ERROR_INVALID_PARAMETER). Answers a Win32 code.
DWORD PowerRegisterSuspendResumeNotification(DWORD flags, HANDLE recipient, PHPOWERNOTIFY registration);
// Removes a registration; once it returns, its callback is not running and never runs
// again (called from inside a callback, the running call is the last). An unknown
// handle: ERROR_INVALID_HANDLE.
DWORD PowerUnregisterSuspendResumeNotification(HPOWERNOTIFY registration);

namespace host::os {
// Hands an event to every registration on the notification thread, after the events
// posted before it.
void post_power_event(ULONG type);
// How often the thread looks for a sleep it missed (default 2000 ms).
void set_power_check_interval_ms(int ms);
// The system bus socket the next notification thread connects to (tests); empty: the
// system's.
void set_power_bus_path(std::string path);
}  // namespace host::os
