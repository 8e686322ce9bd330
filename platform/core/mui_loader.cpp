/*
 * Reaches the resource functions of QvRtMui.dll through pointers bound at run time, and falls back
 * to the plain system calls when that library is unavailable. RtMuiImpl loads the library in its
 * constructor and records the outcome in status_; its methods then choose between the two routes
 * on each call. The free functions in Keelbase go through one shared RtMuiImpl, made on first use.
 * A path set with mui_set_library_path therefore has to be in place before the first of those
 * calls.
 */
#include "platform/core/mui_loader.h"

#include <memory>
#include <mutex>

#include "host/os/system.h"
#include "host/text/utf.h"
#include "host/win/errors.h"

namespace {

constexpr std::size_t kPathChars = 260;  // MAX_PATH buffers, terminator included
// An empty first character means that no override is set. The default constructor reads this
// buffer without a lock, so it should be written before other threads can start using the loader.
char16_t g_override_path[kPathChars] = {};

// The environment variable "CommonProgramFiles" as the system sees it (host/os makes it
// from the known folder ProgramFilesCommon).
bool common_program_files(std::u16string& out) {
    if (auto v = host::os::environment_variable(u"CommonProgramFiles")) {
        out = std::move(*v);
        return true;
    }
    // The default constructor takes its status from GetLastError after a failure here, so the code
    // has to be set before returning.
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return false;
}

// Stores the looked-up address in the slot, even when it is null, and tells whether the export was
// found. Fn is deduced from the slot, so the cast follows the slot's declared type.
template <typename Fn>
bool bind(HMODULE module, const char* name, Fn& slot) {
    slot = reinterpret_cast<Fn>(GetProcAddress(module, name));
    return slot != nullptr;
}

}  // namespace

// Picks the library in a fixed order: the override path, then the copy under the common program
// files folder, then the bare file name. An override is final, with no second attempt if it fails.
// A missing folder variable or an overlong path also ends the search before the bare name is
// tried.
RtMuiImpl::RtMuiImpl() {
    if (g_override_path[0] != 0) {
        status_ = Load(g_override_path);
        return;
    }
    std::u16string folder;
    if (!common_program_files(folder)) {
        status_ = GetLastError();
        return;
    }
    std::u16string path = folder + u"\\Tarvex\\Platform\\QvRtMui.dll";
    // The limit counts the terminator, so 259 characters still fit and 260 do not.
    if (path.size() >= kPathChars) {
        // Longer than the loader's path buffer: the loader stays unavailable.
        status_ = ERROR_FILENAME_EXCED_RANGE;
        return;
    }
    status_ = Load(path.c_str());
    // Any failure of the full path leads here, a missing export as well as a missing file, and the
    // second result replaces the first status.
    if (status_ != 0) status_ = Load(u"QvRtMui.dll");
    // Keeps the rule that a zero status comes with a module handle.
    if (status_ == 0 && !module_) status_ = ERROR_MOD_NOT_FOUND;
}

// Tries just the given path: neither the override nor the default locations are consulted.
RtMuiImpl::RtMuiImpl(LPCWSTR path) { status_ = Load(path); }

// Loads the library and binds its exports, returning 0 only when all of them were found. The chain
// stops at the first missing export, so earlier slots may be filled and later ones not looked up.
// A slot that is set therefore does not prove a complete load, which is why the methods below test
// unavailable() first.
DWORD RtMuiImpl::Load(LPCWSTR path) {
    if (DWORD rc = LoadDll(path)) return rc;
    HMODULE m = module_;
    bool all = bind(m, "RtMUIGetMappedLocale", RtMUIGetMappedLocale) && bind(m, "RtMUILoadLibrary", RtMUILoadLibrary) &&
               bind(m, "RtMUILoadLibraryEx", RtMUILoadLibraryEx) &&
               bind(m, "RtMUILoadLibraryImpl", RtMUILoadLibraryImpl) && bind(m, "RtMUILoadString", RtMUILoadString) &&
               bind(m, "RtMUILoadStringEx", RtMUILoadStringEx) && bind(m, "RtMUIFindResource", RtMUIFindResource) &&
               bind(m, "RtMUIFindResourceEx", RtMUIFindResourceEx) && bind(m, "RtMUILoadImage", RtMUILoadImage) &&
               bind(m, "RtMUILoadImageEx", RtMUILoadImageEx) && bind(m, "RtMUILoadBitmap", RtMUILoadBitmap) &&
               bind(m, "RtMUILoadBitmapEx", RtMUILoadBitmapEx) && bind(m, "RtMUILoadIcon", RtMUILoadIcon) &&
               bind(m, "RtMUILoadIconEx", RtMUILoadIconEx);
    if (!all) {
        DWORD e = GetLastError();
        // If no error code was left behind, a fixed one is returned, so an incomplete library is
        // not reported as success.
        return e != 0 ? e : static_cast<DWORD>(ERROR_PROC_NOT_FOUND);
    }
    return 0;
}

// Without the library the answer is the fixed value 1033; with it, 0 can also mean that the slot
// is null.
DWORD RtMuiImpl::get_mapped_locale() {
    if (unavailable()) return 1033;
    return RtMUIGetMappedLocale ? RtMUIGetMappedLocale() : 0;
}

// Follows the pattern of the methods below: the plain system call when the library is unavailable,
// otherwise the bound function, or a null result if its slot is empty. An empty slot does not fall
// back to the system call.
HMODULE RtMuiImpl::load_library(LPCWSTR name) {
    if (unavailable()) return LoadLibraryW(name);
    return RtMUILoadLibrary ? RtMUILoadLibrary(name, 0) : nullptr;
}

HMODULE RtMuiImpl::load_library_ex(LPCWSTR name, HANDLE file, DWORD flags) {
    if (unavailable()) return LoadLibraryExW(name, file, flags);
    return RtMUILoadLibraryEx ? RtMUILoadLibraryEx(name, file, flags, 0) : nullptr;
}

// A language of 0 selects the entry point without a language argument, any other value the Ex
// form. The system fallback takes no language, so a requested one is ignored there. The resource,
// image, bitmap and icon methods below do the same.
INT RtMuiImpl::load_string(HINSTANCE module, UINT id, LPWSTR buffer, INT size, DWORD language) {
    if (unavailable()) return LoadStringW(module, id, buffer, size);
    if (language == 0) return RtMUILoadString ? RtMUILoadString(module, id, buffer, size, 0) : 0;
    return RtMUILoadStringEx ? RtMUILoadStringEx(module, id, buffer, size, language, 0) : 0;
}

HRSRC RtMuiImpl::find_resource(HMODULE module, LPCWSTR name, LPCWSTR type, DWORD language) {
    if (unavailable()) return FindResourceW(module, name, type);
    if (language == 0) return RtMUIFindResource ? RtMUIFindResource(module, name, type, 0) : nullptr;
    return RtMUIFindResourceEx ? RtMUIFindResourceEx(module, name, type, language, 0) : nullptr;
}

HANDLE RtMuiImpl::load_image(HINSTANCE module, LPCWSTR name, UINT type, INT cx, INT cy, UINT flags, DWORD language) {
    if (unavailable()) return LoadImageW(module, name, type, cx, cy, flags);
    if (language == 0) return RtMUILoadImage ? RtMUILoadImage(module, name, type, cx, cy, flags, 0) : nullptr;
    return RtMUILoadImageEx ? RtMUILoadImageEx(module, name, type, cx, cy, flags, language, 0) : nullptr;
}

HBITMAP RtMuiImpl::load_bitmap(HINSTANCE module, LPCWSTR name, DWORD language) {
    if (unavailable()) return LoadBitmapW(module, name);
    if (language == 0) return RtMUILoadBitmap ? RtMUILoadBitmap(module, name, 0) : nullptr;
    return RtMUILoadBitmapEx ? RtMUILoadBitmapEx(module, name, language, 0) : nullptr;
}

HICON RtMuiImpl::load_icon(HINSTANCE module, LPCWSTR name, DWORD language) {
    if (unavailable()) return LoadIconW(module, name);
    if (language == 0) return RtMUILoadIcon ? RtMUILoadIcon(module, name, 0) : nullptr;
    return RtMUILoadIconEx ? RtMUILoadIconEx(module, name, language, 0) : nullptr;
}

namespace Keelbase {

// Keeps at most 259 characters plus the terminator. A 300-character path is cut to its first 259,
// which stay stored, and the result is false. An empty path clears the override.
bool mui_set_library_path(LPCWSTR path) {
    std::size_t len = host::text::wcslen16(path);
    std::size_t kept = len < kPathChars ? len : kPathChars - 1;
    std::copy(path, path + kept, g_override_path);
    g_override_path[kept] = 0;
    return kept == len;
}

RtMuiImpl& rt_mui_instance() {
    static std::once_flag once;
    static RtMuiImpl* instance = nullptr;
    // call_once rethrows a failure to its caller and lets the next caller try again.
    std::call_once(once, [] {
        auto made = std::make_unique<RtMuiImpl>();
        // A library that fails to load does not throw here but leaves its code in status_. The
        // object is still published, so the load is not tried again and later calls keep using the
        // system fallback.
        instance = made.release();
        singleton_exit_list::push([] {
            delete instance;
            instance = nullptr;
        });
    });
    return *instance;
}

// Asking this is enough to create the shared object and so to attempt the load.
bool rt_mui_unavailable() { return rt_mui_instance().unavailable(); }

DWORD mui_get_mapped_locale() { return rt_mui_instance().get_mapped_locale(); }
HMODULE mui_load_library(LPCWSTR name) { return rt_mui_instance().load_library(name); }
HMODULE mui_load_library_ex(LPCWSTR name, HANDLE file, DWORD flags) {
    return rt_mui_instance().load_library_ex(name, file, flags);
}
INT mui_load_string(HINSTANCE module, UINT id, LPWSTR buffer, INT size, DWORD language) {
    return rt_mui_instance().load_string(module, id, buffer, size, language);
}
HRSRC mui_find_resource(HMODULE module, LPCWSTR name, LPCWSTR type, DWORD language) {
    return rt_mui_instance().find_resource(module, name, type, language);
}
HANDLE mui_load_image(HINSTANCE module, LPCWSTR name, UINT type, INT cx, INT cy, UINT flags, DWORD language) {
    return rt_mui_instance().load_image(module, name, type, cx, cy, flags, language);
}
HBITMAP mui_load_bitmap(HINSTANCE module, LPCWSTR name, DWORD language) {
    return rt_mui_instance().load_bitmap(module, name, language);
}
HICON mui_load_icon(HINSTANCE module, LPCWSTR name, DWORD language) {
    return rt_mui_instance().load_icon(module, name, language);
}

}  // namespace Keelbase
