// The suite's utility library QvUtil ("QvUtil.dll", the file libQvUtil.so): the exports
// the scan server uses. Connected standby follows host/os (standby while suspended to
// idle); there is no display, so no full-screen period ever begins unless a test starts
// one (HalvoQvUtilSetFullScreen); a class's module path comes from HKCR; tasks are the
// platform task scheduler's records (host/platform/scheduler.h), every value written in
// the protected form. Other exports of the maker's library are not offered: a binder
// finds them missing.
//
// The library runs on the loading program's host layer: the binder passes the program's
// registry, event and standby functions once with "QvUtilAttach" before any other call
// (the exports answer failure until then), as the mapped-file helper vyrhida does.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/registry/registry.h"
#include "host/win/types.h"

namespace host::qvutil {

// What the library uses of the program.
struct Services {
    LSTATUS (*reg_open)(HKEY, LPCWSTR, DWORD, REGSAM, HKEY*);
    LSTATUS (*reg_create)(HKEY, LPCWSTR, DWORD, LPWSTR, DWORD, REGSAM, const SECURITY_ATTRIBUTES*, HKEY*, DWORD*);
    LSTATUS (*reg_query)(HKEY, LPCWSTR, DWORD*, DWORD*, BYTE*, DWORD*);
    LSTATUS (*reg_set)(HKEY, LPCWSTR, DWORD, DWORD, const BYTE*, DWORD);
    LSTATUS (*reg_delete_tree)(HKEY, LPCWSTR);
    LSTATUS (*reg_close)(HKEY);
    HANDLE (*create_event)(SECURITY_ATTRIBUTES*, BOOL, BOOL, LPCWSTR);
    BOOL (*set_event)(HANDLE);
    BOOL (*reset_event)(HANDLE);
    BOOL (*close_handle)(HANDLE);
    // Connected standby: a watch calling `on_change` (true: it began) until stopped.
    void* (*standby_start)(void (*on_change)(void* context, bool standby), void* context);
    bool (*standby_active)(void* watch);
    void (*standby_stop)(void* watch);
    // The process token's Administrators group: 0 absent, 1 enabled (root), 2 present but
    // not enabled (a "halvo-admin" member's filtered token).
    int (*token_admin_state)();
};

// The task record the callers hand to QvCreateTask (the platform's task information,
// 152 bytes); texts are the caller's, zero-terminated.
struct QVTASKINFO {
    std::uint32_t size;  // 152
    std::uint32_t TaskType;
    std::uint32_t TaskTrigType;
    std::uint32_t reserved0;
    const WCHAR* TaskTrigger;
    const WCHAR* TaskParams;
    const WCHAR* TaskEventName;
    std::uint32_t NextRun;
    std::uint32_t DefaultFreq;
    std::uint32_t TaskBatteryWise;
    std::uint32_t TaskMeteredAccessWise;
    std::uint32_t DayOfWeekMask;
    std::uint32_t Interval;
    std::uint32_t RunInUserContext;
    std::uint32_t Hour;
    std::uint32_t Minute;
    std::int32_t Priority;
    std::uint32_t RepeatTask;
    std::uint32_t RunWhenIdle;
    std::uint32_t reserved1[2];
    const WCHAR* PresetCategory;
    std::uint32_t PresetId;
    std::uint32_t reserved2;
    const WCHAR* User;
    const WCHAR* Domain;
    std::uint8_t reserved3[24];
};
static_assert(sizeof(QVTASKINFO) == 152);
static_assert(offsetof(QVTASKINFO, TaskTrigger) == 16 && offsetof(QVTASKINFO, TaskEventName) == 32);
static_assert(offsetof(QVTASKINFO, TaskBatteryWise) == 48 && offsetof(QVTASKINFO, RunInUserContext) == 64);
static_assert(offsetof(QVTASKINFO, PresetCategory) == 96 && offsetof(QVTASKINFO, PresetId) == 104);

}  // namespace host::qvutil

using QvUtilAttachFn = DWORD (*)(const host::qvutil::Services* services);
// 0 and the module path of the class (its QvLocalServer32, LocalServer32 or
// InprocServer32 default value), or a Win32 code; `size` is the buffer's size in bytes.
using QvModulePathFromCLSIDWFn = DWORD (*)(LPCWSTR clsid, LPWSTR buffer, DWORD size);
// Nonzero when the task's record was written (replacing one of that name).
using QvCreateTaskFn = BOOL (*)(LPCWSTR name, const host::qvutil::QVTASKINFO* info);
using QvDeleteTaskFn = BOOL (*)(LPCWSTR name);
// Nonzero and two auto-reset events, set when the mode goes on and when it goes off (none
// at the start), and a cookie; QvEndCSMonitor ends it.
using QvBeginCSMonitorFn = BOOL (*)(HANDLE* mode_on, HANDLE* mode_off, void** cookie);
using QvEndCSMonitorFn = void (*)(void* cookie);
// Nonzero while the machine is in connected standby.
using IsCSModeOnFn = BOOL (*)(DWORD* previous_battery_state);
// An event set when a full-screen period begins (the caller closes it with
// QvEndFSMonitor), or null.
using QvBeginFSMonitorFn = HANDLE (*)(LPCWSTR client_id);
using QvEndFSMonitorFn = void (*)(HANDLE event);
using QvIsFullScreenFn = BOOL (*)();
// Nonzero when the process runs as a full administrator (root); `protected_admin` (may be
// null) is set when it is an administrator whose token is filtered (another "halvo-admin"
// member). Not attached, or the token unreadable: neither.
using QvIsNTAdminFn = BOOL (*)(BOOL* protected_admin);
// Tests: a full-screen period begins (TRUE) or ends.
using HalvoQvUtilSetFullScreenFn = void (*)(BOOL full_screen);
