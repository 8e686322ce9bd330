// The run-time MUI loader QvRtMui: an outside library of the maker's platform that
// picks localized resources. The functions below go through it when it is loaded with
// all fourteen of its exports, and to the plain Win32 functions otherwise.
#pragma once

#include <string>

#include "host/resources/resources.h"
#include "host/win/types.h"
#include "platform/core/library_wrappers.h"

// The loader's entry points, in binding order. A trailing 0 is passed to each, after
// the arguments of its Win32 counterpart (and the language for the Ex forms).
struct RtMuiDllInterface {
    using GetMappedLocaleFn = DWORD (*)();
    using LoadLibraryFn = HMODULE (*)(LPCWSTR name, DWORD reserved);
    using LoadLibraryExFn = HMODULE (*)(LPCWSTR name, HANDLE file, DWORD flags, DWORD reserved);
    using LoadStringFn = INT (*)(HINSTANCE module, UINT id, LPWSTR buffer, INT size, DWORD reserved);
    using LoadStringExFn = INT (*)(HINSTANCE module, UINT id, LPWSTR buffer, INT size, DWORD language,
                                   DWORD reserved);
    using FindResourceFn = HRSRC (*)(HMODULE module, LPCWSTR name, LPCWSTR type, DWORD reserved);
    using FindResourceExFn = HRSRC (*)(HMODULE module, LPCWSTR name, LPCWSTR type, DWORD language,
                                       DWORD reserved);
    using LoadImageFn = HANDLE (*)(HINSTANCE module, LPCWSTR name, UINT type, INT cx, INT cy, UINT flags,
                                   DWORD reserved);
    using LoadImageExFn = HANDLE (*)(HINSTANCE module, LPCWSTR name, UINT type, INT cx, INT cy, UINT flags,
                                     DWORD language, DWORD reserved);
    using LoadBitmapFn = HBITMAP (*)(HINSTANCE module, LPCWSTR name, DWORD reserved);
    using LoadBitmapExFn = HBITMAP (*)(HINSTANCE module, LPCWSTR name, DWORD language, DWORD reserved);
    using LoadIconFn = HICON (*)(HINSTANCE module, LPCWSTR name, DWORD reserved);
    using LoadIconExFn = HICON (*)(HINSTANCE module, LPCWSTR name, DWORD language, DWORD reserved);

    GetMappedLocaleFn RtMUIGetMappedLocale = nullptr;
    LoadLibraryFn RtMUILoadLibrary = nullptr;
    LoadLibraryExFn RtMUILoadLibraryEx = nullptr;
    FARPROC RtMUILoadLibraryImpl = nullptr;  // bound, never called
    LoadStringFn RtMUILoadString = nullptr;
    LoadStringExFn RtMUILoadStringEx = nullptr;
    FindResourceFn RtMUIFindResource = nullptr;
    FindResourceExFn RtMUIFindResourceEx = nullptr;
    LoadImageFn RtMUILoadImage = nullptr;
    LoadImageExFn RtMUILoadImageEx = nullptr;
    LoadBitmapFn RtMUILoadBitmap = nullptr;
    LoadBitmapExFn RtMUILoadBitmapEx = nullptr;
    LoadIconFn RtMUILoadIcon = nullptr;
    LoadIconExFn RtMUILoadIconEx = nullptr;
};

class RtMuiImpl : public RtMuiDllInterface, public Keelbase::CDllWrapperBase {
public:
    // Loads the library named by the override path, else
    // "<CommonProgramFiles>\Tarvex\Platform\QvRtMui.dll" (then the bare name, which
    // the full-path rule refuses). "CommonProgramFiles" is the system's variable
    // (host/os: the known folder ProgramFilesCommon, $HALVO_INSTALL/common).
    RtMuiImpl();
    // Loads exactly this library (tests, tools).
    explicit RtMuiImpl(LPCWSTR path);

    // 0 when loaded and all fourteen entries are bound; else the Win32 code of the failure.
    DWORD status() const { return status_; }
    bool unavailable() const { return status_ != 0; }

    // The resource functions on this loader (the free functions below use the
    // process's one).
    DWORD get_mapped_locale();
    HMODULE load_library(LPCWSTR name);
    HMODULE load_library_ex(LPCWSTR name, HANDLE file, DWORD flags);
    INT load_string(HINSTANCE module, UINT id, LPWSTR buffer, INT size, DWORD language);
    HRSRC find_resource(HMODULE module, LPCWSTR name, LPCWSTR type, DWORD language);
    HANDLE load_image(HINSTANCE module, LPCWSTR name, UINT type, INT cx, INT cy, UINT flags, DWORD language);
    HBITMAP load_bitmap(HINSTANCE module, LPCWSTR name, DWORD language);
    HICON load_icon(HINSTANCE module, LPCWSTR name, DWORD language);

private:
    // LoadDll, then the fourteen exports in binding order; the first missing one gives
    // the last error (what was bound stays bound).
    DWORD Load(LPCWSTR path);
    DWORD status_ = 0;
};

namespace Keelbase {

// Sets the loader's path (before its first use only); false when it did not fit in 259
// characters (the cut copy stays).
bool mui_set_library_path(LPCWSTR path);
// The process's loader, made by the first call (under a once-flag); a failure while it
// is made is thrown to that first caller. Torn down through singleton_exit_list.
RtMuiImpl& rt_mui_instance();
bool rt_mui_unavailable();

DWORD mui_get_mapped_locale();  // 1033 when the loader is unavailable
HMODULE mui_load_library(LPCWSTR name);
HMODULE mui_load_library_ex(LPCWSTR name, HANDLE file, DWORD flags);
INT mui_load_string(HINSTANCE module, UINT id, LPWSTR buffer, INT size, DWORD language);
HRSRC mui_find_resource(HMODULE module, LPCWSTR name, LPCWSTR type, DWORD language);
HANDLE mui_load_image(HINSTANCE module, LPCWSTR name, UINT type, INT cx, INT cy, UINT flags, DWORD language);
HBITMAP mui_load_bitmap(HINSTANCE module, LPCWSTR name, DWORD language);
HICON mui_load_icon(HINSTANCE module, LPCWSTR name, DWORD language);

}  // namespace Keelbase
