// Small process-wide pieces of the service: the Windows API wrapper tables (replaceable in
// tests), the service state names, the exception logger of catch handlers, UTF-8 conversions, the owning module
// handle, the content-update decision of installation and the two service-control
// operations on the engine service.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "host/loader/loader.h"
#include "host/registry/registry.h"
#include "host/user/shellapi.h"
#include "host/user/user.h"
#include "host/win/types.h"

class ZhsService;

namespace Keelbase {

class ErrorHandlingAPI {
public:
    virtual ~ErrorHandlingAPI() = default;
    virtual DWORD GetLastError();
    virtual void SetLastError(DWORD code);
};
// The process-wide table (made before the program's entry; tests may replace it and get
// the previous one back).
ErrorHandlingAPI& error_handling_api();
std::unique_ptr<ErrorHandlingAPI> set_error_handling_api(std::unique_ptr<ErrorHandlingAPI> api);

class WinUserAPI {
public:
    virtual ~WinUserAPI() = default;
    virtual BOOL GetMessageW(LPMSG msg, HWND hwnd, UINT filter_min, UINT filter_max);
    virtual BOOL PeekMessageW(LPMSG msg, HWND hwnd, UINT filter_min, UINT filter_max, UINT remove);
    virtual BOOL TranslateMessage(const MSG* msg);
    virtual LRESULT DispatchMessageW(const MSG* msg);
    virtual BOOL PostMessageW(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
    virtual BOOL PostThreadMessageW(DWORD thread_id, UINT message, WPARAM wparam, LPARAM lparam);
    virtual LRESULT SendMessageW(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
    virtual BOOL AttachThreadInput(DWORD attach, DWORD attach_to, BOOL do_attach);
    virtual BOOL ReplyMessage(LRESULT result);
    virtual BOOL WaitMessage();
    virtual DWORD WaitForInputIdle(HANDLE process, DWORD milliseconds);
    virtual DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD milliseconds,
                                            DWORD wake_mask);
    virtual DWORD MsgWaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, DWORD milliseconds,
                                              DWORD wake_mask, DWORD flags);
    virtual LRESULT DefWindowProcW(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
    virtual void PostQuitMessage(int exit_code);
    virtual UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapse_ms, TIMERPROC proc);
    virtual BOOL KillTimer(HWND hwnd, UINT_PTR id);
    virtual BOOL IsWindowUnicode(HWND hwnd);
    virtual BOOL EnableWindow(HWND hwnd, BOOL enable);
    virtual BOOL IsWindowEnabled(HWND hwnd);
    virtual LONG_PTR GetWindowLongPtrW(HWND hwnd, int index);
    virtual LONG_PTR SetWindowLongPtrW(HWND hwnd, int index, LONG_PTR value);
};
WinUserAPI& win_user_api();
std::unique_ptr<WinUserAPI> set_win_user_api(std::unique_ptr<WinUserAPI> api);

}  // namespace Keelbase

namespace experimental::Keelbase {

class LibraryAPI {
public:
    virtual ~LibraryAPI() = default;
    virtual HMODULE LoadLibraryExW(LPCWSTR name, HANDLE file, DWORD flags);
    virtual BOOL FreeLibrary(HMODULE module);
    virtual FARPROC GetProcAddress(HMODULE module, LPCSTR name);
    virtual HMODULE GetModuleHandleW(LPCWSTR name);
    virtual BOOL GetModuleHandleExW(DWORD flags, LPCWSTR name, HMODULE* module);
    virtual BOOL SetDefaultDllDirectories(DWORD flags);
    // Through the core library's mapped-file functions when they are there.
    virtual DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size);
};
LibraryAPI& library_api();
std::unique_ptr<LibraryAPI> set_library_api(std::unique_ptr<LibraryAPI> api);

class WinShellAPI {
public:
    virtual ~WinShellAPI() = default;
    virtual BOOL Shell_NotifyIconW(DWORD message, PNOTIFYICONDATAW data);
};
WinShellAPI& win_shell_api();
std::unique_ptr<WinShellAPI> set_win_shell_api(std::unique_ptr<WinShellAPI> api);

class SysInfoApi {
public:
    virtual ~SysInfoApi() = default;
    virtual UINT GetSystemDirectoryW(LPWSTR buffer, UINT size);
};
SysInfoApi& sys_info_api();
std::unique_ptr<SysInfoApi> set_sys_info_api(std::unique_ptr<SysInfoApi> api);

// Called inside a catch handler: logs the exception in flight at level Error ("Exception
// caught '%hs'" for a standard exception, else "Unknown exception caught") and returns.
struct exception_filter_traits_default {
    static void log_exception();
};

}  // namespace experimental::Keelbase

namespace halvo {

// Throw std::range_error("bad conversion") on input that is not well-formed.
std::u16string from_utf8(std::string_view text);
std::string to_utf8(std::u16string_view text);

// "SERVICE_STOPPED" ... "SERVICE_PAUSED" for 1..7, else "UNKNOWN".
const char16_t* service_state_name(DWORD state);

namespace shared {

// An owning module handle: freed when it goes or when another is moved in.
class module_handle {
public:
    module_handle() = default;
    explicit module_handle(HMODULE m) : module_(m) {}
    ~module_handle() { reset(); }
    module_handle(module_handle&& o) noexcept : module_(o.release()) {}
    module_handle& operator=(module_handle&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    module_handle(const module_handle&) = delete;
    module_handle& operator=(const module_handle&) = delete;
    HMODULE get() const { return module_; }
    HMODULE release() { return std::exchange(module_, nullptr); }
    void reset(HMODULE m = nullptr);
    explicit operator bool() const { return module_ != nullptr; }

private:
    HMODULE module_ = nullptr;
};

}  // namespace shared

namespace UpdateHelper {
// True when installation must run the content update: unless "UsingFullContent" of the
// product key reads as a nonzero number.
bool RunContentUpdateDuringInstall();
}  // namespace UpdateHelper

namespace zhs_helpers {
// The service's start type (10 when it cannot be had).
bool get_service_start_type(ZhsService* service, DWORD& start_type);
// Asks the service to stop and polls its state up to ten times, (time-out + 500) / 10 ms
// apart; true once it reports stopped.
bool stop_service_and_wait(ZhsService* service, DWORD& state, DWORD timeout_ms);
}  // namespace zhs_helpers

}  // namespace halvo
