/*
 * Loads libraries by checked paths, ties a loaded library to a wrapper object and runs callbacks
 * at exit. The load helpers end in LoadLibraryExW: full paths pass a check of their form first,
 * bare names are put behind the System folder. LoadDll takes the full-path route, and the
 * destructor undoes it. The exit list stands apart, with its own mutex.
 */
#include "platform/core/library_wrappers.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "host/paths/shell.h"
#include "host/text/case.h"
#include "host/text/utf.h"
#include "host/win/errors.h"
#include "host/win/time.h"

namespace Keelbase {
namespace {

bool is_separator(char16_t c) { return c == u'\\' || c == u'/'; }

// Where the root name ends (0: none).
std::size_t root_name_end(std::u16string_view p) {
    // The server form: in "\\srv\x.dll" the name starts at index 2 and ends at the separator at 5,
    // which is returned.
    if (p.size() > 2 && is_separator(p[0]) && is_separator(p[1]) && !is_separator(p[2])) {
        std::size_t i = 2;
        while (i < p.size() && !is_separator(p[i])) ++i;
        return i;
    }
    // A colon counts only before the first separator: "C:\a" gives 2, "dir\a:b" gives 0.
    for (std::size_t i = 0; i < p.size() && !is_separator(p[i]); ++i)
        if (p[i] == u':') return i + 1;
    return 0;
}

}  // namespace

bool is_full_file_path(LPCWSTR path) {
    if (!path) return false;
    std::u16string_view p(path, host::text::wcslen16(path));
    std::size_t root = root_name_end(p);
    if (root == 0) return false;
    std::size_t rel = root;
    while (rel < p.size() && is_separator(p[rel])) ++rel;
    if (rel >= p.size()) return false;                     // nothing after the root
    if (is_separator(p.back())) return false;              // no file name
    // For "C:\dir\a.dll" root is 2, rel 3 and name 7, so the file is "a.dll" and passes. Stopping
    // at rel keeps the root out of the name: "C:.dll" leaves ".dll", which is refused.
    std::size_t name = p.size();
    while (name > rel && !is_separator(p[name - 1])) --name;
    std::u16string_view file = p.substr(name);
    if (file == u"." || file == u"..") return false;
    std::size_t dot = file.rfind(u'.');
    return dot != std::u16string_view::npos && dot > 0;   // ".dll" alone is a stem, as in std::filesystem
}

HMODULE load_library_full_path(LPCWSTR path, HANDLE, DWORD flags) {
    if (!path || !is_full_file_path(path)) return nullptr;
    return LoadLibraryExW(path, nullptr, flags);
}

HMODULE load_library_by_path(LPCWSTR path) { return load_library_full_path(path, nullptr, 0); }

HMODULE load_library_from_system_folder(LPCWSTR file_name, HANDLE, DWORD flags) {
    if (!file_name) return nullptr;
    PWSTR folder = nullptr;
    HRESULT hr = SHGetKnownFolderPath(FOLDERID_System, 0, nullptr, &folder);
    if (hr < 0 || !folder) {
        std::free(folder);  // the shell's memory is the C allocator's (CoTaskMemFree)
        return nullptr;
    }
    std::u16string full(folder);
    std::free(folder);
    full += u'\\';
    full += file_name;
    return LoadLibraryExW(full.c_str(), nullptr, flags & ~LOAD_WITH_ALTERED_SEARCH_PATH);
}

HMODULE load_library_by_name(LPCWSTR file_name) { return load_library_from_system_folder(file_name, nullptr, 0); }

bool set_default_dll_directories() {
    // The loader offers SetDefaultDllDirectories itself (there is no kernel32 module to
    // look it up in): this system always has it.
    return SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32) == 1;
}

std::u16string module_file_path(std::u16string_view path) {
    std::size_t slash = path.find_last_of(u"\\/");
    // "C:\dir\X.dll" splits at 7 and becomes "C:\dir\libX.so"; without a separator the whole path
    // is the file name.
    std::size_t start = slash == std::u16string_view::npos ? 0 : slash + 1;
    std::string file = host::loader::library_file_name(host::text::to_utf8(path.substr(start)));
    std::u16string out(path.substr(0, start));
    out += host::text::to_utf16(file);
    return out;
}

CDllWrapperBase::~CDllWrapperBase() {
    if (!module_) return;
    using ReleaseFn = std::uint32_t (*)();
    // Must come before FreeLibrary, because the function's code lies in the library itself.
    if (auto release = reinterpret_cast<ReleaseFn>(GetProcAddress(module_, "DllRelease"))) release();
    FreeLibrary(module_);
    module_ = nullptr;
}

DWORD CDllWrapperBase::LoadDll(LPCWSTR full_path) {
    // Runs on each call, so a refusal is returned even when a library is already held.
    if (DWORD rc = PreLoadCheck()) return rc;
    if (module_) return 0;
    module_ = load_library_by_path(full_path);
    if (!module_) return GetLastError();
    // Looking up the optional export, or running it, can change the last error; the value the load
    // left is put back afterwards.
    DWORD saved = GetLastError();
    using AddRefFn = std::uint32_t (*)();
    if (auto add_ref = reinterpret_cast<AddRefFn>(GetProcAddress(module_, "DllAddRef"))) add_ref();
    SetLastError(saved);
    return 0;
}

namespace {
struct ExitList {
    std::mutex mutex;
    std::vector<std::function<void()>> callbacks;
};
// Lets run() learn whether a list exists without calling exit_list(), which would create one.
std::atomic<bool> g_exit_list_made{false};
ExitList& exit_list() {
    static auto* list = [] {
        g_exit_list_made = true;
        return new ExitList;  // outlives every static destructor
    }();
    return *list;
}
// Registered at start-up, before any process-wide object of the core library exists.
const bool g_exit_handler = [] {
    std::atexit([] { singleton_exit_list::run(); });
    return true;
}();
}  // namespace

void singleton_exit_list::push(std::function<void()> callback) {
    (void)g_exit_handler;
    auto& l = exit_list();
    std::lock_guard lock(l.mutex);
    l.callbacks.push_back(std::move(callback));
}

void singleton_exit_list::run() {
    // A copy of this code in a library that never pushed makes no list at its unload.
    if (!g_exit_list_made) return;
    auto& l = exit_list();
    for (;;) {
        std::function<void()> next;
        {
            std::lock_guard lock(l.mutex);
            if (l.callbacks.empty()) return;
            // Taken off the list under the lock but called after its release, so a callback may
            // itself push without deadlock; the loop then runs the new one next.
            next = std::move(l.callbacks.back());
            l.callbacks.pop_back();
        }
        next();
    }
}

std::uint64_t tick_count_ms() {
    FILETIME ft{};
    GetSystemTimeAsFileTime(&ft);
    // FILETIME counts units of 100 ns, 10000 to the millisecond: one second past the epoch is
    // 10000000 units and gives 1000.
    return (host::win::to_u64(ft) - static_cast<std::uint64_t>(host::win::kFileTimeUnixEpoch)) / 10000u;
}

}  // namespace Keelbase
