/*
 * Path and module helpers: they bring paths into long form, test and join them, load libraries
 * that sit beside this module, and find the image path of another process. Failures are reported
 * in three ways: Win32 codes from the loading functions, PathException from CombinePath and
 * GetModuleFolder, and plain false elsewhere. SharedLibrary builds on LoadModuleRelative and
 * changes its handle only under its lock.
 */
#include "reputation/utils/module_paths.h"

#include "host/fs/fileapi.h"
#include "host/hida/process_names.h"
#include "host/loader/loader.h"
#include "host/process/psapi.h"
#include "host/sync/sync.h"
#include "host/win/errors.h"

namespace Rvn {

namespace {

constexpr DWORD kMaxPath = 260;

bool is_drive_path(const std::u16string& p) { return p.size() >= 2 && p[1] == u':'; }
bool is_unc_path(const std::u16string& p) { return p.size() >= 2 && p[0] == u'\\' && p[1] == u'\\'; }

// The file name of the image this code is part of (the reputation module), or a Win32
// error. A name that does not fit MAX_PATH is an error, never a cut name.
DWORD own_module_file_name(std::u16string& out) {
    HMODULE self = nullptr;
    // Looking up an address inside this code finds the module it was linked into, not the program
    // that loaded it. The reference count is unchanged, so there is nothing to free.
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&own_module_file_name), &self))
        return GetLastError();
    char16_t buf[kMaxPath];
    const DWORD n = GetModuleFileNameW(self, buf, kMaxPath);
    // A result as long as the buffer means the name was cut. The last error may be 0 then, so a
    // code is supplied to keep the caller from reading it as success.
    if (n == 0 || n >= kMaxPath) {
        const DWORD e = GetLastError();
        return e ? e : ERROR_INSUFFICIENT_BUFFER;
    }
    out.assign(buf, n);
    return 0;
}

// Releases the lock on every way out of Load and Unload.
class LockScope {
public:
    explicit LockScope(CSemaphore& lock) : lock_(lock) { lock_.Lock(); }
    ~LockScope() { lock_.Unlock(); }
    LockScope(const LockScope&) = delete;
    LockScope& operator=(const LockScope&) = delete;

private:
    CSemaphore& lock_;
};

}  // namespace

std::u16string ToLongPath(const std::u16string& path) {
    // This test comes first because "\\?\" also looks like a UNC path. Further down, "\\srv\share"
    // becomes "\\?\UNC\srv\share" and "C:\a" becomes "\\?\C:\a"; a relative path is returned
    // unchanged.
    if (path.starts_with(u"\\\\?\\")) return path;
    if (is_unc_path(path)) return u"\\\\?\\UNC\\" + path.substr(2);
    if (is_drive_path(path)) return u"\\\\?\\" + path;
    return path;
}

bool PathExists(const std::u16string& path, DWORD* error) {
    const std::u16string long_path = ToLongPath(path);
    if (GetFileAttributesW(long_path.c_str()) != INVALID_FILE_ATTRIBUTES) {
        if (error) *error = 0;
        return true;
    }
    const DWORD e = GetLastError();
    if (error) *error = e;
    // Both errors show that something is there, so the answer is true although *error holds a
    // nonzero code.
    return e == ERROR_SHARING_VIOLATION || e == ERROR_ACCESS_DENIED;
}

std::u16string CombinePath(const std::u16string& base, const std::u16string& relative) {
    if (base.empty()) return relative;
    if ((relative.size() > 2 && relative[1] == u':') || is_unc_path(relative))
        throw PathException("Cannot combine absolute paths");
    // A bare "C:" is refused as a base too, being only two characters long.
    if (base.size() <= 2 || (base[1] != u':' && !is_unc_path(base)))
        throw PathException("Can only combine with an absolute path");
    std::u16string out = base;
    if (out.back() != u'\\') out += u'\\';
    return out + relative;
}

std::u16string GetModuleFolder() {
    std::u16string name;
    if (own_module_file_name(name) != 0) throw PathException("Unable to get module filename");
    // Keeps the trailing backslash. If there is none, rfind's npos plus 1 wraps to 0 and the
    // result is empty.
    return name.substr(0, name.rfind(u'\\') + 1);
}

DWORD LoadModuleRelative(const char16_t* name, HMODULE& module) {
    if (!name || !*name) return ERROR_BAD_PATHNAME;
    std::u16string full(name);
    // Only a drive path is used as given; any other name is attached to this module's folder.
    if (full.size() >= 2 && full[1] == u':') {
        if (full.size() >= kMaxPath) return ERROR_BAD_PATHNAME;
    } else {
        std::u16string own;
        if (DWORD e = own_module_file_name(own)) return e;
        const std::size_t slash = own.rfind(u'\\');
        if (slash == std::u16string::npos) return ERROR_BAD_PATHNAME;
        const std::u16string folder = own.substr(0, slash + 1);
        // The extra 1 is for the terminator: with a folder of 200 characters a name of 59 fits and
        // one of 60 does not.
        if (full.size() + folder.size() + 1 > kMaxPath) return ERROR_BAD_PATHNAME;
        full = folder + full;
    }
    // The loader verifies the file's signature before anything of it runs: the rules
    // content arrives by download and must not load unchecked.
    HMODULE h = LoadLibraryExW(full.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!h) return GetLastError();
    module = h;
    return 0;
}

SharedLibrary::~SharedLibrary() { Unload(); }

bool SharedLibrary::Load() {
    if (handle()) return true;
    LockScope guard(lock_);
    // Another thread may have finished loading while this one waited for the lock; without the
    // second check the library would be loaded twice and one reference lost.
    if (handle()) return true;
    HMODULE h = nullptr;
    if (LoadModuleRelative(file_name_.c_str(), h) != 0 || !h) return false;
    module_.store(h, std::memory_order_release);
    return true;
}

bool SharedLibrary::Unload() {
    LockScope guard(lock_);
    // Taking the handle out in one step means a repeated Unload finds null and returns false, so
    // each load is freed once.
    HMODULE h = module_.exchange(nullptr, std::memory_order_acq_rel);
    if (!h) return false;
    return FreeLibrary(h) != FALSE;
}

// Appends to modules without clearing it, so the final result also counts entries the caller
// already had.
bool EnumProcessModuleList(HANDLE process, std::vector<HMODULE>& modules) {
    std::vector<HMODULE> buffer(1024);
    for (;;) {
        DWORD needed = 0;
        const DWORD size = static_cast<DWORD>(buffer.size() * sizeof(HMODULE));
        if (!K32EnumProcessModulesEx(process, buffer.data(), size, &needed, LIST_MODULES_ALL)) return false;
        // A list that fills the buffer exactly may be incomplete, so it is read again with twice
        // the room. The buffer grows from 1024 entries to at most 32768, and then the call gives
        // up.
        if (needed < size) {
            buffer.resize(needed / sizeof(HMODULE));
            break;
        }
        if (buffer.size() * 2 >= 65536) return false;
        buffer.resize(buffer.size() * 2);
    }
    modules.insert(modules.end(), buffer.begin(), buffer.end());
    return !modules.empty();
}

// Replaces the name lookup in GetProcessImagePath; null selects K32GetModuleFileNameExW.
std::atomic<MappedFileModuleNameFn> g_mapped_file_module_name{nullptr};

// Takes over the process handle and closes it on success and failure alike, so the caller must not
// use it afterwards. The name is appended to path.
bool GetProcessImagePath(HANDLE process, std::u16string& path) {
    bool ok = false;
    std::vector<HMODULE> modules;
    if (EnumProcessModuleList(process, modules)) {
        char16_t buf[kMaxPath];
        MappedFileModuleNameFn name_of = g_mapped_file_module_name.load();
        if (!name_of) name_of = &K32GetModuleFileNameExW;
        // The first module in the list is the process's own executable.
        const DWORD n = name_of(process, modules.front(), buf, kMaxPath);
        if (n > 0 && n < kMaxPath) {
            path.append(buf, n);
            ok = true;
        }
    }
    CloseHandle(process);
    return ok;
}

}  // namespace Rvn
