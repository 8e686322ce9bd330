/*
 * Puts replaceable objects between the program and groups of Windows calls, and adds helpers for
 * text conversion, module handles, the install-time update decision and service control. An
 * accessor such as win_user_api() returns the current object of its group, whose methods forward
 * to the global functions; the matching setter swaps the object and hands back the old one. The
 * objects live in wrappers_detail::table, one slot per type. The service helpers work on a
 * ZhsService passed in by the caller and give their results through reference parameters.
 */
#include "service/Utils/wrappers.h"

#include <exception>
#include <stdexcept>
#include <vector>

#include "host/loader/loader.h"
#include "host/paths/shell.h"
#include "host/registry/registry.h"
#include "host/sync/sync.h"
#include "host/text/utf.h"
#include "host/win/errors.h"
#include "service/Utils/orq_config.h"
#include "service/Utils/service_folders.h"
#include "service/Utils/update_manager.h"
#include "service/Utils/utils_log.h"

namespace wrappers_detail {

// One process-wide table of a kind: built by the static initialiser below, replaced only
// by tests.
template <class T>
std::unique_ptr<T>& table() {
    // A function-local static is built on first use, so a static initialiser in another source
    // file that asks for a table finds it ready, whatever the order of initialisation.
    static std::unique_ptr<T> t = std::make_unique<T>();
    return t;
}

// Only the side effect matters: calling each table here builds the five objects during static
// initialisation instead of at some later first call. A new API group needs its own line in this
// list.
[[maybe_unused]] const bool built_before_entry = [] {
    table<Keelbase::ErrorHandlingAPI>();
    table<experimental::Keelbase::LibraryAPI>();
    table<experimental::Keelbase::WinShellAPI>();
    table<Keelbase::WinUserAPI>();
    table<experimental::Keelbase::SysInfoApi>();
    return true;
}();

}  // namespace wrappers_detail

using wrappers_detail::table;

namespace Keelbase {

// The leading :: is essential here and in the forwarding methods below. Without it the name would
// resolve to the member itself, and the call would recurse without end.
DWORD ErrorHandlingAPI::GetLastError() { return ::GetLastError(); }
void ErrorHandlingAPI::SetLastError(DWORD code) { ::SetLastError(code); }
ErrorHandlingAPI& error_handling_api() { return *table<ErrorHandlingAPI>(); }
// Ownership of the previous object passes to the caller, who can put it back later. A reference
// obtained earlier from error_handling_api() is valid only as long as that object lives. The new
// pointer must not be null, since the accessor dereferences it unchecked; the other setters follow
// the same rules.
std::unique_ptr<ErrorHandlingAPI> set_error_handling_api(std::unique_ptr<ErrorHandlingAPI> api) {
    return std::exchange(table<ErrorHandlingAPI>(), std::move(api));
}

// The result is passed on unchanged, so a message loop must still tell three cases apart: positive
// for a message, 0 for WM_QUIT and -1 for an error.
BOOL WinUserAPI::GetMessageW(LPMSG msg, HWND hwnd, UINT filter_min, UINT filter_max) {
    return ::GetMessageW(msg, hwnd, filter_min, filter_max);
}
BOOL WinUserAPI::PeekMessageW(LPMSG msg, HWND hwnd, UINT filter_min, UINT filter_max, UINT remove) {
    return ::PeekMessageW(msg, hwnd, filter_min, filter_max, remove);
}
BOOL WinUserAPI::TranslateMessage(const MSG* msg) { return ::TranslateMessage(msg); }
LRESULT WinUserAPI::DispatchMessageW(const MSG* msg) { return ::DispatchMessageW(msg); }
BOOL WinUserAPI::PostMessageW(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    return ::PostMessageW(hwnd, message, wparam, lparam);
}
BOOL WinUserAPI::PostThreadMessageW(DWORD thread_id, UINT message, WPARAM wparam, LPARAM lparam) {
    return ::PostThreadMessageW(thread_id, message, wparam, lparam);
}
LRESULT WinUserAPI::SendMessageW(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    return ::SendMessageW(hwnd, message, wparam, lparam);
}
BOOL WinUserAPI::AttachThreadInput(DWORD attach, DWORD attach_to, BOOL do_attach) {
    return ::AttachThreadInput(attach, attach_to, do_attach);
}
BOOL WinUserAPI::ReplyMessage(LRESULT result) { return ::ReplyMessage(result); }
BOOL WinUserAPI::WaitMessage() { return ::WaitMessage(); }
DWORD WinUserAPI::WaitForInputIdle(HANDLE process, DWORD milliseconds) {
    return ::WaitForInputIdle(process, milliseconds);
}
// Waiting message input is reported as the index after the last handle: with 2 handles that is
// WAIT_OBJECT_0 + 2.
DWORD WinUserAPI::MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD milliseconds,
                                            DWORD wake_mask) {
    return ::MsgWaitForMultipleObjects(count, handles, wait_all, milliseconds, wake_mask);
}
// Unlike the plain form there is no wait_all parameter; waiting for all handles is asked for
// through flags.
DWORD WinUserAPI::MsgWaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, DWORD milliseconds,
                                              DWORD wake_mask, DWORD flags) {
    return ::MsgWaitForMultipleObjectsEx(count, handles, milliseconds, wake_mask, flags);
}
LRESULT WinUserAPI::DefWindowProcW(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    return ::DefWindowProcW(hwnd, message, wparam, lparam);
}
void WinUserAPI::PostQuitMessage(int exit_code) { ::PostQuitMessage(exit_code); }
UINT_PTR WinUserAPI::SetTimer(HWND hwnd, UINT_PTR id, UINT elapse_ms, TIMERPROC proc) {
    return ::SetTimer(hwnd, id, elapse_ms, proc);
}
BOOL WinUserAPI::KillTimer(HWND hwnd, UINT_PTR id) { return ::KillTimer(hwnd, id); }
BOOL WinUserAPI::IsWindowUnicode(HWND hwnd) { return ::IsWindowUnicode(hwnd); }
BOOL WinUserAPI::EnableWindow(HWND hwnd, BOOL enable) { return ::EnableWindow(hwnd, enable); }
BOOL WinUserAPI::IsWindowEnabled(HWND hwnd) { return ::IsWindowEnabled(hwnd); }
LONG_PTR WinUserAPI::GetWindowLongPtrW(HWND hwnd, int index) { return ::GetWindowLongPtrW(hwnd, index); }
// Returns the previous value, so 0 may be a real old value or a failure. To tell them apart the
// caller clears the last error first and reads it afterwards.
LONG_PTR WinUserAPI::SetWindowLongPtrW(HWND hwnd, int index, LONG_PTR value) {
    return ::SetWindowLongPtrW(hwnd, index, value);
}
WinUserAPI& win_user_api() { return *table<WinUserAPI>(); }
std::unique_ptr<WinUserAPI> set_win_user_api(std::unique_ptr<WinUserAPI> api) {
    return std::exchange(table<WinUserAPI>(), std::move(api));
}

}  // namespace Keelbase

namespace experimental::Keelbase {

HMODULE LibraryAPI::LoadLibraryExW(LPCWSTR name, HANDLE file, DWORD flags) { return ::LoadLibraryExW(name, file, flags); }
BOOL LibraryAPI::FreeLibrary(HMODULE module) { return ::FreeLibrary(module); }
FARPROC LibraryAPI::GetProcAddress(HMODULE module, LPCSTR name) { return ::GetProcAddress(module, name); }
HMODULE LibraryAPI::GetModuleHandleW(LPCWSTR name) { return ::GetModuleHandleW(name); }
// Unless flags say otherwise this adds a reference to the module, which the caller must free;
// GetModuleHandleW adds none.
BOOL LibraryAPI::GetModuleHandleExW(DWORD flags, LPCWSTR name, HMODULE* module) {
    return ::GetModuleHandleExW(flags, name, module);
}
BOOL LibraryAPI::SetDefaultDllDirectories(DWORD flags) { return ::SetDefaultDllDirectories(flags); }
// The size counts characters, not bytes, and a result equal to it means that the path was cut
// short.
DWORD LibraryAPI::GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size) {
    return ::GetModuleFileNameW(module, buffer, size);
}
LibraryAPI& library_api() { return *table<LibraryAPI>(); }
std::unique_ptr<LibraryAPI> set_library_api(std::unique_ptr<LibraryAPI> api) {
    return std::exchange(table<LibraryAPI>(), std::move(api));
}

BOOL WinShellAPI::Shell_NotifyIconW(DWORD message, PNOTIFYICONDATAW data) { return ::Shell_NotifyIconW(message, data); }
WinShellAPI& win_shell_api() { return *table<WinShellAPI>(); }
std::unique_ptr<WinShellAPI> set_win_shell_api(std::unique_ptr<WinShellAPI> api) {
    return std::exchange(table<WinShellAPI>(), std::move(api));
}

UINT SysInfoApi::GetSystemDirectoryW(LPWSTR buffer, UINT size) { return ::GetSystemDirectoryW(buffer, size); }
SysInfoApi& sys_info_api() { return *table<SysInfoApi>(); }
std::unique_ptr<SysInfoApi> set_sys_info_api(std::unique_ptr<SysInfoApi> api) {
    return std::exchange(table<SysInfoApi>(), std::move(api));
}

// Call this only from within a catch block: the bare throw raises the current exception again so
// that the handlers can sort it by type. With no exception in flight it would end the process
// through std::terminate.
void exception_filter_traits_default::log_exception() {
    try {
        throw;
    } catch (const std::exception& e) {
        UTILS_LOG(4, u"Exception caught '%hs'", std::string(e.what()));
    } catch (...) {
        UTILS_LOG(4, u"Unknown exception caught");
    }
}

}  // namespace experimental::Keelbase

namespace halvo {

// Input that the strict conversion rejects raises std::range_error and the partial output is
// dropped, so callers never receive half-converted text. to_utf8 does the same in the other
// direction.
std::u16string from_utf8(std::string_view text) {
    std::u16string out;
    if (!host::text::to_utf16_strict(text, out)) throw std::range_error("bad conversion");
    return out;
}

std::string to_utf8(std::u16string_view text) {
    std::string out;
    if (!host::text::to_utf8_strict(text, out)) throw std::range_error("bad conversion");
    return out;
}

const char16_t* service_state_name(DWORD state) {
    static constexpr const char16_t* names[] = {u"SERVICE_STOPPED",          u"SERVICE_START_PENDING",
                                                u"SERVICE_STOP_PENDING",     u"SERVICE_RUNNING",
                                                u"SERVICE_CONTINUE_PENDING", u"SERVICE_PAUSE_PENDING",
                                                u"SERVICE_PAUSED"};
    // State 1 picks the first name and 7 the last, so 4 gives SERVICE_RUNNING; 0 and 8 give
    // UNKNOWN. Testing the range first keeps state - 1 from wrapping at 0. The names are literals,
    // so the caller frees nothing.
    return state >= 1 && state <= 7 ? names[state - 1] : u"UNKNOWN";
}

namespace shared {

void module_handle::reset(HMODULE m) {
    // The new handle is in place before the old one is freed, so code that runs during the unload
    // does not find the outgoing handle here. A null argument just releases.
    HMODULE old = std::exchange(module_, m);
    if (old) ::FreeLibrary(old);
}

}  // namespace shared

namespace UpdateHelper {

// Answers false only when a well-formed "UsingFullContent" is read and is not 0: a stored 1 gives
// false and a stored 0 gives true. A key that cannot be opened, or a value that is missing or
// malformed, counts as true.
bool RunContentUpdateDuringInstall() {
    // The constants record is there from static initialisation to exit; its defaults
    // otherwise.
    auto c = shared::shared_constants();
    const shared::CSharedConstants defaults;
    // k refers into either c or defaults, so both must stay in scope for as long as it is used.
    const auto& k = c ? *c : defaults;
    HKEY key = nullptr;
    LSTATUS st = RegOpenKeyExW(k.root_key, k.product_key, 0, KEY_ALL_ACCESS, &key);
    if (st != 0) {
        UTILS_LOG(4, u"Error opening Halvo registry, continuing with default err='%ld'.", st);
        return true;
    }
    DWORD type = 0, value = 0, size = sizeof value;
    st = RegQueryValueExW(key, u"UsingFullContent", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    // Closed before the result is examined, so none of the returns below leaves the key open.
    RegCloseKey(key);
    // The query replaces size with the stored length. Checking type and length keeps, for example,
    // a four-byte string from being taken for a number.
    if (st != 0 || type != REG_DWORD || size != sizeof value) return true;
    UTILS_LOG(3, u"Read using full content, value='%lu'.", value);
    return value == 0;
}

}  // namespace UpdateHelper

namespace zhs_helpers {

bool get_service_start_type(ZhsService* service, DWORD& start_type) {
    // Failing returns leave 10 here, which lies outside the Windows start types 0 to 4 and so
    // cannot pass for a real one.
    start_type = 10;
    if (!service) return false;
    DWORD needed = 0;
    // Called with no buffer just to learn the size, so its result is ignored and needed alone
    // decides what follows.
    service->QueryServiceConfigW(nullptr, 64, &needed);
    if (needed == 0) {
        UTILS_LOG(4, u"bytes_needed is zero.");
        return false;
    }
    // Aligned for the record's pointers.
    std::vector<std::uint64_t> buffer((needed + 7) / 8);
    // The size was rounded up to whole 8-byte elements: needed = 100 gives 13 of them, or 104
    // bytes.
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    // The size is tested first, so a reply too short for the fixed part of the record is refused
    // before a field is read from it.
    if (needed < sizeof(QUERY_SERVICE_CONFIGW) || !service->QueryServiceConfigW(config, needed, &needed)) {
        UTILS_LOG(4, u"Failed to get start type for service: 0x%lx", GetLastError());
        return false;
    }
    // Copied out as a plain number, because the record goes away with the buffer on return.
    start_type = config->dwStartType;
    return true;
}

bool stop_service_and_wait(ZhsService* service, DWORD& state, DWORD timeout_ms) {
    constexpr const char16_t* name = u"vyrcore";
    if (!service) return false;
    if (!service->ControlService(1, &state)) {
        UTILS_LOG(4,
                  u"Could not stop service '%s' due to GetLastError %lu; this is probably expected, as the service "
                  u"shouldn't be running. Attempting to start it.",
                  name, GetLastError());
        return false;
    }
    UTILS_LOG(3, u"Successfully requested service stop for '%s'", name);
    // Splits the timeout over ten polls: 30000 ms gives pauses of 3050 ms, and 0 still gives 50
    // ms. The sum is made in 64 bits so that a timeout near the DWORD limit does not wrap to a
    // short pause.
    const DWORD pause = static_cast<DWORD>((static_cast<std::uint64_t>(timeout_ms) + 500) / 10);
    // State 1 is SERVICE_STOPPED. If the stop request already reported it, the loop is skipped
    // without sleeping.
    for (int i = 0; i < 10 && state != 1; ++i) {
        Sleep(pause);
        // A failed query is logged but does not end the wait; the next round asks again.
        if (!service->QueryServiceStatus(&state))
            UTILS_LOG(2, u"Could not get service status for '%s' due to error %lu", name, GetLastError());
    }
    if (state == 1) {
        UTILS_LOG(3, u"Service '%s' has been successfully stopped", name);
        return true;
    }
    UTILS_LOG(4, u"Service '%s' has not been stopped; unexpected state '%s'", name, service_state_name(state));
    return false;
}

}  // namespace zhs_helpers
}  // namespace halvo
