/*
 * Answers questions about the product's installation from the registry, the known folders, the
 * process list and the module files. The registry helpers take their key from one process-wide
 * constants record, which they hold by shared pointer so that its release at exit cannot pull it
 * away in mid-call. TelemetryConsent keeps the answer of IsTelemetryEnabled until a registry
 * notification clears it. RunningFromInstallDirectory compares the running module's folder with
 * the one GetInstallDirectory reads.
 */
#include "service/Utils/service_folders.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "host/loader/loader.h"
#include "host/os/version.h"
#include "host/registry/store.h"
#include "host/sync/sync.h"
#include "host/text/case.h"
#include "host/win/time.h"
#include "platform/core/fs_utils.h"
#include "platform/core/library_wrappers.h"
#include "platform/core/module_trust.h"
#include "platform/core/registry_key.h"
#include "host/path/path.h"
#include "service/ComponentManager/kol_log.h"
#include "service/Utils/module_helpers.h"
#include "service/Utils/utils_log.h"

namespace halvo::shared {
namespace {

// The record's holder is never destroyed, so a reader in another static destructor
// finds no record (released at exit) rather than a destroyed pointer.
struct constants_state {
    std::mutex mutex;
    std::shared_ptr<const CSharedConstants> record;
};
constants_state& constants() {
    static auto* state = new constants_state;
    return *state;
}
// Made during static initialisation, before any service code runs.
[[maybe_unused]] const bool g_constants_made = [] {
    constants().record = std::make_shared<CSharedConstants>();
    std::atexit([] {
        // Declared before the lock and so destroyed after it: if this is the last reference, the
        // record is destroyed with the mutex already free.
        std::shared_ptr<const CSharedConstants> released;
        std::lock_guard lock(constants().mutex);
        released.swap(constants().record);
    });
    return true;
}();

// HKEY_LOCAL_MACHINE's handle value as Windows prints it (0xffffffff80000002).
std::uint64_t handle_value(HKEY key) { return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(key)); }

}  // namespace

std::shared_ptr<const CSharedConstants> shared_constants() {
    std::lock_guard lock(constants().mutex);
    return constants().record;
}

bool GetInstallDirectory(std::u16string& folder) {
    auto c = shared_constants();
    HKEY root = c ? c->root_key : HKEY_LOCAL_MACHINE;
    const WCHAR* key_path = c ? c->product_key : u"Software\\Tarvex\\VyrAV";
    const WCHAR* value_name = c ? c->install_dir_value : u"InstallDir";

    Keelbase::CRegKey key;
    // The 64-bit view is named explicitly because a 32-bit process would otherwise be redirected
    // to its own view of the Software key.
    LSTATUS rc = key.Open(root, key_path, KEY_QUERY_VALUE | KEY_WOW64_64KEY);
    if (rc != ERROR_SUCCESS) {
        UTILS_LOG(4, u"Failed to open the registry key: '0x%llx', hive: '%s', due to error: '%ld'.",
                  handle_value(root), key_path, rc);
        return false;
    }
    std::u16string text;
    rc = key.QueryStringValue(value_name, text);
    if (rc != ERROR_SUCCESS) {
        UTILS_LOG(4, u"Failed to Query for the string: '%s', due to error: '%ld'.", value_name, rc);
        return false;
    }
    folder = std::move(text);
    return true;
}

std::u16string get_default_vq_install_location(REFKNOWNFOLDERID folder, std::u16string_view relative) {
    auto base = halvo::get_shell_folder(folder);
    if (!base) {
        UTILS_LOG(4, u"Unable to get the common files folder.");
        return {};
    }
    // The separator is added unconditionally, so `relative` must not start with one: "C:\Common"
    // and "Tarvex\Engrix" give "C:\Common\Tarvex\Engrix".
    return base.value + u'\\' + std::u16string(relative);
}

std::u16string GetEngrixInstallationFolder() {
    return get_default_vq_install_location(FOLDERID_ProgramFilesCommon, u"Tarvex\\Engrix");
}

HMODULE SecureLoadLibrary(const WCHAR* path) {
    // A library "X.dll" is the file libX.so: test the file the loader will load.
    if (!path || !Keelbase::file_exists(Keelbase::module_file_path(path).c_str())) {
        UTILS_LOG(4, u"File '%s' does not exist, unable to securely load the DLL.", path ? path : u"");
        return nullptr;
    }
    // Checked before any load, because loading a library already runs its initialisation code. Any
    // result other than 0 refuses the file.
    if (DWORD trust = Keelbase::verify_file_trust(path); trust != 0) {
        UTILS_LOG(4, u"DLL '%s' is not signed. Ret = '%lu'.", path, trust);
        return nullptr;
    }
    OSVERSIONINFOEXW want{};
    want.dwOSVersionInfoSize = sizeof want;
    want.dwMajorVersion = 6;
    want.dwMinorVersion = 1;
    want.wServicePackMajor = 1;
    ULONGLONG mask = 0;
    mask = VerSetConditionMask(mask, VER_MAJORVERSION, VER_GREATER_EQUAL);
    mask = VerSetConditionMask(mask, VER_MINORVERSION, VER_GREATER_EQUAL);
    mask = VerSetConditionMask(mask, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
    // Asks for Windows 6.1 with service pack 1 or later. The major version is judged first, then
    // the minor, then the service pack, so 10.0 without a service pack passes on its major number
    // alone. Version 6.1 without one fails and takes the plain LoadLibraryW route below.
    if (VerifyVersionInfoW(&want, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR, mask)) {
        // With this flag the search for the library's own dependencies starts in its folder
        // instead of the program's.
        HMODULE module = Keelbase::load_library_full_path(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        if (!module) UTILS_LOG(4, u"Unable securely load DLL from: '%s', error: '%lu'.", path, GetLastError());
        return module;
    }
    // LoadLibraryW searches several folders for a name that is not a full path, so it could load a
    // different file from the one verified above.
    if (!Keelbase::is_full_file_path(path)) {
        UTILS_LOG(4, u"Not an absolute path to the DLL: '%s'.", path);
        return nullptr;
    }
    HMODULE module = ::LoadLibraryW(path);
    if (!module) UTILS_LOG(4, u"Unable load DLL (::LoadLibrary) from: '%s', error: '%lu'.", path, GetLastError());
    return module;
}

bool IsTelemetryEnabled() {
    auto c = shared_constants();
    if (!c) return true;
    Keelbase::CRegKey key;
    LSTATUS rc = key.Open(c->root_key, c->product_key, KEY_QUERY_VALUE);
    if (rc != ERROR_SUCCESS) {
        UTILS_LOG(3, u"Unable to open the registry. Error: '%lu'.", static_cast<DWORD>(rc));
        return true;
    }
    DWORD value = 0;
    rc = key.QueryDWORDValue(u"Telemetry", value);
    if (rc != ERROR_SUCCESS) {
        UTILS_LOG(2, u"Unable to query for '%s' from the registry. Error: '%lu'.", u"Telemetry",
                  static_cast<DWORD>(rc));
        return true;
    }
    return value == 1;
}

// State shared by the object and its pending notification. The mutex guards `key` and `armed`;
// `cached` is atomic so that given() can read it without the lock. `armed` means that a
// notification is pending, which is the condition for storing an answer in `cached`.
struct TelemetryConsent::Watch {
    std::mutex mutex;
    HKEY key = nullptr;
    bool armed = false;
    std::atomic<int> cached{-1};  // -1: read again
};

TelemetryConsent::TelemetryConsent() : watch_(std::make_shared<Watch>()) {
    auto c = shared_constants();
    if (c && RegOpenKeyExW(c->root_key, c->product_key, 0, KEY_QUERY_VALUE | KEY_NOTIFY, &watch_->key) != ERROR_SUCCESS)
        watch_->key = nullptr;
}

TelemetryConsent::~TelemetryConsent() {
    HKEY key;
    {
        std::lock_guard<std::mutex> lock(watch_->mutex);
        // The callback takes this same mutex, so closing the key while holding it could deadlock.
        // Leaving null behind also keeps the key from being closed twice.
        key = std::exchange(watch_->key, nullptr);
    }
    if (key) RegCloseKey(key);  // fires the pending notification, outside the lock
}

bool TelemetryConsent::given() {
    // A stored 0 or 1 is answered without the lock. Threads that find -1 together take turns
    // below, and each reads the registry itself.
    if (int c = watch_->cached.load(std::memory_order_acquire); c >= 0) return c == 1;
    std::lock_guard<std::mutex> lock(watch_->mutex);
    if (!watch_->armed && watch_->key) {
        // Armed before the read: a change after it fires, and the callback (which takes
        // this lock) drops whatever this read stores.
        std::weak_ptr<Watch> weak = watch_;
        // The callback holds only a weak pointer, so it does not keep the state alive and does
        // nothing once the owner is gone. A notification fires once, so the callback clears
        // `armed` and the next given() arms a new one.
        watch_->armed = host::registry::notify_change(watch_->key, false, REG_NOTIFY_CHANGE_LAST_SET, [weak] {
                            if (auto w = weak.lock()) {
                                std::lock_guard<std::mutex> lock(w->mutex);
                                w->armed = false;
                                w->cached.store(-1, std::memory_order_release);
                            }
                        }) == ERROR_SUCCESS;
    }
    const bool enabled = IsTelemetryEnabled();
    // Without a pending notification nothing would ever clear a stored answer, so it is returned
    // but not kept.
    if (watch_->armed) watch_->cached.store(enabled ? 1 : 0, std::memory_order_release);
    return enabled;
}

std::u16string GetInstallDate() {
    auto c = shared_constants();
    if (!c) return {};
    Keelbase::CRegKey key;
    LSTATUS rc = key.Open(c->root_key, c->product_key, KEY_QUERY_VALUE);
    if (rc != ERROR_SUCCESS) {
        UTILS_LOG(3, u"Failed to open registry, ret=%lu.", static_cast<DWORD>(rc));
        return {};
    }
    std::u16string date;
    rc = key.QueryStringValue(u"Install Date", date);
    if (rc != ERROR_SUCCESS) {
        if (rc != ERROR_FILE_NOT_FOUND) UTILS_LOG(4, u"Unable to query for '%s' due to error: '%ld.", u"Install Date", rc);
        return {};
    }
    return date;
}

bool write_install_date() {
    auto c = shared_constants();
    if (!c) return false;
    Keelbase::CRegKey key;
    if (key.Open(c->root_key, c->product_key, KEY_SET_VALUE) != ERROR_SUCCESS) return false;
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    const std::uint64_t since_1601 = (std::uint64_t(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    constexpr std::uint64_t epoch_1970 = 116444736000000000ull;  // 100 ns units from 1601 to 1970
    // One millisecond is 10000 units of 100 ns. A clock one second past the start of 1970 is
    // 10000000 units beyond epoch_1970 and gives 1000.
    const std::uint64_t ms = (since_1601 - epoch_1970) / 10000;
    return key.SetQWORDValue(u"Local Install Date", ms) == ERROR_SUCCESS;
}

bool get_process_info(DWORD process_id, PROCESSENTRY32W& entry) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        UTILS_LOG(4, u"CreateToolhelp32Snapshot failed with 0x%lx", GetLastError());
        return false;
    }
    host::sync::UniqueHandle closer(snapshot);
    // Process32FirstW fails unless the caller has set the structure's size first.
    entry.dwSize = sizeof(PROCESSENTRY32W);
    if (!Process32FirstW(snapshot, &entry)) {
        UTILS_LOG(4, u"Process32First failed with 0x%lx", GetLastError());
        return false;
    }
    do {
        // The caller's `entry` doubles as the loop buffer, so after a false return it may hold
        // some other process and must not be used.
        if (entry.th32ProcessID == process_id) return true;
    } while (Process32NextW(snapshot, &entry));
    // ERROR_NO_MORE_FILES is the normal end of the list, meaning that no process has this id, so
    // it is not logged.
    if (DWORD err = GetLastError(); err != ERROR_NO_MORE_FILES) UTILS_LOG(4, u"Process32NextW failed with 0x%lx", err);
    return false;
}

// A zero unit does not end the comparison, so both texts must hold at least `length` readable
// units. "ABC" against "abd" gives -1 for length 3 and 0 for length 2.
int compare_nocase(const WCHAR* a, const WCHAR* b, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        const char16_t x = host::text::to_lower(a[i]);
        const char16_t y = host::text::to_lower(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

const WCHAR* extended_length_path::get() {
    if (!path_) return nullptr;
    std::u16string_view p(path_);
    if (p.starts_with(u"\\\\?\\") || p.starts_with(u"\\\\")) return path_;
    // The prefix test makes the first call build the text and later calls reuse it, so pointers
    // already returned stay valid: "C:\a" becomes "\\?\C:\a" once. Windows does not normalise
    // extended-length paths, so the borrowed path must already be full and use backslashes.
    if (!cached_.starts_with(u"\\\\?\\")) cached_ = u"\\\\?\\" + std::u16string(p);
    return cached_.c_str();
}


}  // namespace halvo::shared

namespace halvo {

namespace {

// A folder made full, without its trailing separators.
std::u16string normalised_folder(const std::u16string& folder) {
    // A folder that cannot be normalised is compared as given. Stripping stops at three units, the
    // length of a drive root, so "C:\" keeps its backslash while "C:\App\" becomes "C:\App".
    std::error_code ec;
    std::u16string f = host::path::normalize(folder, ec);
    if (ec) f = folder;
    while (f.size() > 3 && (f.back() == u'\\' || f.back() == u'/')) f.pop_back();
    return f;
}

}  // namespace

bool RunningFromInstallDirectory() {
    auto dir = experimental::Keelbase::get_module_directory();
    if (!dir) {
        KOL_LOG(3, u"Unable to get the current executable directory.");
        return false;
    }
    std::u16string install;
    if (!shared::GetInstallDirectory(install)) {
        KOL_LOG(3, u"Unable to get installed directory path");
        return false;
    }
    // The folders must be equal, so a program in a subfolder of the install folder answers false,
    // as does a failure to find either folder.
    if (host::text::equals_nocase(normalised_folder(dir.value), normalised_folder(install))) {
        KOL_LOG(3, u"Running from the defined install directory: '%s' executing continuing...", install.c_str());
        return true;
    }
    KOL_LOG(3, u"Executed from non-trusted directory: %s", dir.value.c_str());
    return false;
}


// Uses the template's defaults, the real shell call with no flags and no token, which means the
// current user's folders.
result<std::u16string> get_shell_folder(REFKNOWNFOLDERID folder_id) { return detail::get_shell_folder(folder_id); }

}  // namespace halvo
