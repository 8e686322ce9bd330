/*
 * Prepares the behaviour scanner at install time and has it uninstall itself later. On a CD
 * install with full content, Install asks the egxupdate library for the folders of the content
 * packages and writes the scanner's file paths into the settings; the library is looked for first
 * in the suite platform folder, then among the versions under the engine content. The dynamic path
 * decides success, the static one is optional. Uninstall reads the stored install folder and hands
 * it to the scanner. Failures travel upwards as result values until Install, which logs them and
 * still returns 0.
 */
#include "installer/livgard.h"

#include <algorithm>
#include <vector>

#include "host/engine/egxupdate.h"
#include "host/fs/fileapi.h"
#include "host/fs/fileio.h"
#include "host/loader/loader.h"
#include "host/paths/shell.h"
#include "host/registry/registry.h"
#include "host/sync/sync.h"
#include "platform/core/library_wrappers.h"
#include "service/ComponentManager/errors.h"
#include "service/ComponentManager/kol_log.h"
#include "service/ComponentManager/settings_fetcher.h"
#include "service/ComponentManager/settings_manager.h"
#include "service/Utils/error_categories.h"
#include "service/Utils/service_folders.h"
#include "service/Utils/versions.h"
#include "service/behaviour/livgard_config.h"
#include "service/behaviour/livgard_engine.h"
#include "service/ods_com/protected_values.h"
#include "service/onaccess/behaviour_static_scanner.h"
#include "service/onaccess/livgard.h"

namespace halvo {
namespace {

constexpr const WCHAR* kProductKey = u"Software\\Tarvex\\VyrAV";
constexpr const WCHAR* kContentKey = u"SOFTWARE\\Tarvex\\Corvexa\\DS\\DS";
constexpr const WCHAR* kKestrinPath = u"kestrin_scanner_path";
constexpr const WCHAR* kStaticPath = u"livgard_static_scanner_path";
constexpr const WCHAR* kUpgradeRequiresUpdate = u"product_upgrade_require_dat_update";

// Takes plain Win32 codes as well as HRESULTs: 64 bits hold both an unsigned DWORD and a negative
// HRESULT without changing the value.
std::error_code win(std::int64_t code) { return make_windows_error_code(code); }

// Text settings go with their type, which the behaviour scanner's typed read needs.
bool write_text_setting(const WCHAR* name, const std::u16string& value) {
    yss_kol_settings_persistence persistence;
    return persistence.SetValue(name, setting_value::of_text(value));
}

// A REG_SZ default value of an HKLM key; empty when there is none.
std::u16string hklm_default_text(const std::u16string& key_path) {
    WCHAR text[MAX_PATH + 1] = {};
    // The size offered is one unit less than the array, so the last unit keeps its zero and the
    // text is terminated even when the stored string fills the rest: 261 units, 520 bytes offered.
    DWORD size = sizeof text - sizeof(WCHAR);
    // The null value name asks for the key's default value, and the REG_SZ flag refuses other
    // types; either failure gives the empty string that makes the caller try its next source.
    if (RegGetValueW(HKEY_LOCAL_MACHINE, key_path.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, text, &size) !=
        ERROR_SUCCESS)
        return {};
    return text;
}

}  // namespace

// ---- the CD-install test and the settings ----------------------------------------------------

namespace detail {

void module_deleter::operator()(HMODULE module) const {
    // unique_ptr does not run its deleter for a null pointer, so the test matters only to a direct
    // call.
    if (module) FreeLibrary(module);
}

// Keeps two failures apart. A key that cannot be opened gives an error, which Install treats as a
// CD install; a value that cannot be read gives success with false, a web install. The key is
// opened in the 64-bit view, whatever the process itself is.
result<bool> is_cd_install() {
    KOL_LOG(1, u"Checking if this is a cd install...");
    HKEY key = nullptr;
    LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key);
    if (rc != ERROR_SUCCESS)
        return make_error_result<bool>(
            KOL_REPORT(win(rc), u"Failed to open registry key. Unable to determine if this is a CD install"));
    DWORD value = 0, type = 0, size = sizeof value;
    rc = RegQueryValueExW(key, u"IsCDInstall", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    // Four bytes of another type, a REG_BINARY for instance, fit the variable and read without
    // error, so the type needs its own test.
    if (rc == ERROR_SUCCESS && type != REG_DWORD) rc = ERROR_INVALID_DATA;
    if (rc != ERROR_SUCCESS) {
        KOL_LOG(2, u"Failed to get value of '%s' from '%s': 0x%ld. Assuming this is a web install", u"IsCDInstall",
                kProductKey, static_cast<std::int32_t>(rc));
        // The query may have filled value before its type was refused; without the reset such a
        // value could still count as a CD install.
        value = 0;
    }
    KOL_LOG(1, u"CD Install: '%s'.", value ? u"True" : u"False");
    return make_success_result(value != 0);
}

// The dynamic folder is looked up before anything is written, so an error leaves the settings as
// they were. Success means that the dynamic folder was found; it does not promise a static path.
result<bool> update_kestrin_path_settings() {
    auto dynamic = get_content_path_for_id(kLivgardDynamicContent);
    if (!dynamic) {
        KOL_LOG(4, u"Failed to get the Livgard dynamic path.");
        return make_error_result<bool>(dynamic.code);
    }
    const std::u16string dynamic_file = dynamic.value + u"\\rc.dat";
    write_text_setting(kKestrinPath, dynamic_file);

    // Stays empty when the static content is missing, which then shows in the last log line.
    std::u16string static_file;
    auto static_folder = get_content_path_for_id(kLivgardStaticContent);
    if (!static_folder) {
        KOL_LOG(4, u"Unable to get the Livgard static content. Vq Static will not be enabled until next DAT update happens.");
    } else {
        static_file = static_folder.value + u"\\sm.dat";
        write_text_setting(kStaticPath, static_file);
        auto fetcher = make_kol_settings_fetcher();
        // The flag is cleared only in this branch: without static content it keeps its value. A
        // missing fetcher is turned into E_FAIL so that both failures take the same report, and
        // neither changes the method's result.
        const HRESULT hr = fetcher ? fetcher->set_bool(kUpgradeRequiresUpdate, false) : E_FAIL;
        if (hr < 0) {
            const std::u16string text = u"Failed to write (clear) setting: '" + std::u16string(kUpgradeRequiresUpdate) + u"'";
            KOL_REPORT(win(hr), text.c_str());
        }
    }
    KOL_LOG(3, u"Got Vq scanner paths: 'Path: '%s', Dynamic: '%s', Static: '%s''", dynamic.value, dynamic_file,
            static_file);
    return make_success_result(true);
}

// ---- the updater library ---------------------------------------------------------------------

result<std::u16string> get_content_path_for_id(std::uint32_t content_id) {
    // The path is fetched in two calls, the first with a null buffer for the length and the second
    // for the text. The library is loaded for this one query and released on return, so a caller
    // asking for two packages loads it twice.
    KOL_LOG(1, u"Getting content path for id: '0x%lX'.", content_id);
    auto module = get_egxupdate_module();
    if (!module) return make_error_result<std::u16string>(module.code);
    HMODULE m = module.value.get();  // unloaded when `module` goes, whatever the way out

    // The location is set before the query. A missing export or a refused folder is only reported
    // and the query is still tried; from here on only the query's own failures end the method.
    if (auto set = reinterpret_cast<AV_UpdateSetROZidiziClientLocationFn>(
            GetProcAddress(m, "AV_UpdateSetROZidiziClientLocation"))) {
        const std::u16string folder = shared::GetEngrixInstallationFolder();
        KOL_LOG(1, u"Setting qvduvide location to: '%s'.", folder);
        if (std::uint32_t rc = set(folder.c_str()))
            KOL_REPORT(std::error_code(static_cast<int>(rc), engrix_category()),
                       u"update_rozidizi_location(rozidizi_client_dll_folder.c_str())");
    } else {
        KOL_REPORT(win(GetLastError()), u"Could not find DLL function 'AV_UpdateSetROZidiziClientLocation'.");
    }

    auto get = reinterpret_cast<AV_UpdateGetContentPathForIDFn>(GetProcAddress(m, "AV_UpdateGetContentPathForID"));
    if (!get)
        return make_error_result<std::u16string>(
            KOL_REPORT(win(GetLastError()), u"Could not find DLL function 'AV_UpdateGetContentPathForID'."));
    std::uint32_t size = 0;
    if (std::uint32_t rc = get(content_id, 0, nullptr, &size))
        return make_error_result<std::u16string>(KOL_REPORT(std::error_code(static_cast<int>(rc), engrix_category()),
                                                            u"get_content_path(content_id, av_content_update, nullptr, &size)"));
    // A successful call can still report no length. Passed on as an empty folder, it would make
    // update_kestrin_path_settings store "\rc.dat" as the scanner path.
    if (size == 0) {
        KOL_LOG(4, u"Empty path returned from DLL function: 'AV_UpdateGetContentPathForID'.");
        return make_error_result<std::u16string>(KOL_REPORT(win(E_INVALIDARG), u"((HRESULT)0x80070057L)"));
    }
    if (size > 32767)  // longer than any path: a broken answer, not an allocation to make
        return make_error_result<std::u16string>(KOL_REPORT(win(ERROR_BUFFER_OVERFLOW), u"get_content_path size"));
    // One unit more than the library is told about: for a size of 5 there are six zeroed units and
    // a capacity of 5, so an answer without a terminator still ends at the sixth.
    std::vector<char16_t> buffer(static_cast<std::size_t>(size) + 1, u'\0');
    std::uint32_t capacity = size;
    if (std::uint32_t rc = get(content_id, 0, buffer.data(), &capacity))
        return make_error_result<std::u16string>(KOL_REPORT(
            std::error_code(static_cast<int>(rc), engrix_category()),
            u"get_content_path(content_id, static_cast<AV_UpdateType>(av_content_update), path_buf.get(), &size)"));
    // Built from the pointer, the string stops at the first zero; built from the whole vector it
    // would carry the padding zeros along.
    return make_success_result(std::u16string(buffer.data()));  // the last unit stays 0
}

result<module_holder> get_egxupdate_module() {
    // host/loader's load: the library's signature is checked on the bytes that get mapped.
    auto load = [](const std::u16string& path) { return module_holder(LoadLibraryExW(path.c_str(), nullptr, 0)); };
    KOL_LOG(1, u"Look for egxupdate.dll in Qsc folder...");
    // Neither an unknown platform folder nor a failed load ends the search: both fall through to
    // the engine content below.
    if (auto wisq = get_wisq_path()) {
        // get_wisq_path ends its folder with a backslash, so "update" follows without one.
        const std::u16string path = wisq.value + u"update\\egxupdate.dll";
        if (auto module = load(path)) return make_success_result(std::move(module));
        // Read before the log calls can change it. The empty holder tested above does not run its
        // deleter, so no FreeLibrary comes in between either.
        const DWORD error = GetLastError();
        if (error == ERROR_MOD_NOT_FOUND)
            KOL_LOG(3, u"Failed to get updater from: '%s', the module is not found", path);
        else
            KOL_LOG(4, u"Failed to get updater from: '%s', error: '%lu'.", path, error);
    }
    KOL_LOG(1, u"Unable to get egxupdate.dll from Qsc folder (expected for CD installs)");
    if (auto path = get_egxupdate_path()) {
        if (auto module = load(path.value)) return make_success_result(std::move(module));
        KOL_LOG(4, u"Failed to load updater from: '%s'.", path.value);
    }
    KOL_LOG(4, u"Failed to find egxupdate.dll Vq will be disabled until next DAT update.");
    // The causes differ and are in the log; the caller gets the one code E_FAIL for both places
    // failing.
    return make_error_result<module_holder>(KOL_REPORT(win(E_FAIL), u"((HRESULT)0x80004005L)"));
}

result<std::u16string> get_egxupdate_path() {
    KOL_LOG(1, u"Find the egxupdater.dll...");
    HKEY key = nullptr;
    LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kContentKey, 0, KEY_READ, &key);
    if (rc != ERROR_SUCCESS) {
        KOL_REPORT(win(rc), u"key.Open((( HKEY ) (ULONG_PTR)((LONG)0x80000002) ), service_key, ((((0x00020000L)) | "
                            u"(0x0001) | (0x0008) | (0x0010)) & (~(0x00100000L))))");
        return make_error_result<std::u16string>(KOL_REPORT(win(rc), u"CRegKey::Open"));
    }
    WCHAR text[MAX_PATH + 1] = {};
    DWORD size = sizeof text - sizeof(WCHAR);
    rc = RegGetValueW(key, nullptr, u"szContentPath", RRF_RT_REG_SZ, nullptr, text, &size);
    // Closed before the result is looked at, so the failing way out does not leak the key.
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) {
        KOL_REPORT(win(rc), u"key.QueryStringValue(key_name, search_path)");
        return make_error_result<std::u16string>(KOL_REPORT(win(rc), u"CRegKey::QueryStringValue"));
    }
    return find_version_path(std::u16string(text) + u"\\engrix\\updater\\");
}

// Chooses by the library's write time, not by the folder's name: if "10" was written on Monday and
// "9" on Tuesday, "9" wins. Success says only that the listing could be opened. With no usable
// entry newest_name stays empty, and whether the path leads to a library shows when the caller
// loads it.
result<std::u16string> find_version_path(const std::u16string& base) {
    KOL_LOG(1, u"Looking for latest egxupdate.dll in '%s'.", base);
    WIN32_FIND_DATAW entry{};
    HANDLE find = FindFirstFileW((base + u"*").c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE)
        return make_error_result<std::u16string>(KOL_REPORT(win(GetLastError()), u"Invalid path"));
    std::optional<FILETIME> newest;
    std::u16string newest_name;
    do {
        const std::u16string name = entry.cFileName;
        // In a do-while loop, continue goes to the condition, so FindNextFileW still moves on to
        // the next entry.
        if (name == u"." || name == u"..") continue;
        // Plain files and folders without the library fail to open in is_newer_path and drop out
        // here, so no directory test is needed.
        if (is_newer_path(base + name + u"\\x86_64\\egxupdate.dll", newest)) newest_name = name;
    } while (FindNextFileW(find, &entry));
    // Saved before FindClose, which may set an error of its own.
    const DWORD error = GetLastError();
    FindClose(find);
    if (error != ERROR_SUCCESS) {
        // A listing that ran to its end also arrives here, with ERROR_NO_MORE_FILES; that code is
        // named to the suppressor so that only other errors stand out.
        suppress_errors_in_scope<silence> end_of_list(win(ERROR_NO_MORE_FILES));
        KOL_REPORT(win(error), u"FindNextFile failed to find another directory");
    }
    const std::u16string path = base + newest_name + u"\\x86_64\\egxupdate.dll";
    KOL_LOG(1, u"Found egxupdate.dll here: '%s'.", path);
    return make_success_result(path);
}

// newest is both the best time so far and the output. It changes only when true is returned, so an
// unreadable file leaves the running choice alone. Files written at 10:00, 12:00 and 12:00 give
// true, true and false, and the second one is kept.
bool is_newer_path(const std::u16string& path, std::optional<FILETIME>& newest) {
    // The file the loader would load ("X.dll" is libX.so).
    const std::u16string file = Keelbase::module_file_path(path);
    HANDLE h = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        KOL_LOG(4, u"Invalid path, last error = %lu", GetLastError());
        return false;
    }
    FILETIME written{};
    const BOOL ok = GetFileTime(h, nullptr, nullptr, &written);
    // Taken before CloseHandle can replace it; it is used only when GetFileTime failed.
    const DWORD error = GetLastError();
    CloseHandle(h);
    if (!ok) {
        KOL_LOG(4, u"Invalid path, last error = %lu", error);
        return false;
    }
    // Whether anything was seen is its own fact: a real time may have a zero low half.
    if (newest && CompareFileTime(&*newest, &written) >= 0) return false;
    newest = written;
    return true;
}

}  // namespace detail

// ---- the suite platform folder ---------------------------------------------------------------

result<std::u16string> get_wisq_path() {
    // Counted in characters, as QvGetWisqPath expects, and large enough for the longest extended
    // Windows path.
    constexpr DWORD buffer_size = 32767;
    std::vector<WCHAR> buffer(buffer_size, u'\0');
    const DWORD rc = CQvUtil::QvGetWisqPath(buffer.data(), buffer_size);
    KOL_REPORT(make_windows_error_code(rc), u"CQvUtil::QvGetWisqPath(buffer.get(), buffer_size, true)");
    if (rc != 0)
        return make_error_result<std::u16string>(KOL_REPORT(make_windows_error_code(rc), u"CQvUtil::QvGetWisqPath failed"));
    return make_success_result(std::u16string(buffer.data()));
}

// ---- the components --------------------------------------------------------------------------

namespace installer {

// Returns 0 on each way out, so missing scanner content does not stop the rest of an installation.
// The tests go from cheap to costly: the registry value, the kind of content, and only then the
// updater library.
std::int32_t initialize_livgard_scanner::Install() {
    KOL_LOG(1, u"Looking for Livgard Scanner paths in the content...");
    auto cd = detail::is_cd_install();
    if (!cd) {
        KOL_LOG(2, u"Unable to determine if this is a CD install however assuming it is.");
    } else if (!cd.value) {
        KOL_LOG(3, u"This is a not a CD install, do not look for Livgard paths...");
        return 0;
    }
    if (!shared::IsFullContent()) {
        KOL_LOG(3, u"CD Install appears to have OEM content, do not look for Livgard paths...");
        return 0;
    }
    if (!detail::update_kestrin_path_settings())
        KOL_LOG(4, u"Could not get the livgard scanner paths. Livgard will be disabled until the next content update.");
    return 0;
}

std::int32_t livgard_uninstall::Install() {
    KOL_LOG(4, u"Livgard Install is not currently supported.");
    return -11;
}

std::shared_ptr<livgard_impl> livgard_uninstall::GetScanner() {
    // The installer has no service to install the engine object: it makes it on first use.
    if (!dynamic_cast<livgard_engine*>(get_livgard().get())) install_behaviour_engine();
    // Asked for again rather than kept from the test above, because the install call may have put
    // a new object in place.
    return get_livgard();
}

std::unique_ptr<KestrinSettings> livgard_uninstall::MakeSettings() { return std::make_unique<KestrinSettings>(); }

// The settings are read first because the scanner's uninstall needs the folder stored in them.
// Unreadable settings and a failed uninstall both give -18; the log tells them apart.
std::int32_t livgard_uninstall::Uninstall() {
    KOL_LOG(1, u"Un-installing Livgard Scanner...");
    auto settings = MakeSettings();
    if (!settings || !settings->ReadSettings()) {
        KOL_LOG(4, u"Failed to read the Livgard Settings");
        return -18;
    }
    std::u16string folder = settings->install_folder;
    // The scanner is given backslashes whichever way the setting was written: C:/A/B becomes
    // C:\A\B.
    std::replace(folder.begin(), folder.end(), u'/', u'\\');
    const std::error_code error = GetScanner()->uninstall(folder);
    if (error) {
        KOL_LOG(4, u"Failed to uninstall Livgard.");
        return -18;
    }
    KOL_LOG(1, u"Livgard Scanner un-installed successfully.");
    return 0;
}

}  // namespace installer
}  // namespace halvo

// ---- CQvUtil -----------------------------------------------------------------------------------

DWORD CQvUtil::QvGetWisqPath(WCHAR* buffer, DWORD size) {
    using namespace halvo;
    // Each later source is tried only while this is still empty. A value of the wrong type leaves
    // it empty too, and so counts as missing.
    std::u16string path;
    {
        WCHAR text[520] = {};
        DWORD type = 0, bytes = sizeof text - sizeof(WCHAR);
        if (detail::read_protected_registry_value(u"SOFTWARE\\Tarvex\\Qsc", u"Install Dir", &type, text, &bytes,
                                                  detail::kRegistry64) == ERROR_SUCCESS &&
            type == REG_SZ)
            path = text;
    }
    if (path.empty()) {
        // The machine's registration of the platform's class only: HKEY_CLASSES_ROOT would
        // take a user's own classes first, and the folder found here is loaded as root.
        for (const char16_t* server : {u"\\InprocServer32", u"\\LocalServer32"}) {
            std::u16string found =
                hklm_default_text(u"SOFTWARE\\Classes\\CLSID\\{7323885B-407F-4839-9695-96F545FF6286}" +
                                  std::u16string(server));
            // A server path may be stored in quotes. They go first, then the file name is cut off:
            // a quoted C:\Q\bin\s.exe becomes C:\Q\bin\.
            found.erase(std::remove(found.begin(), found.end(), u'"'), found.end());
            const auto slash = found.rfind(u'\\');
            // A bare file name gives no folder, so the other server kind is tried.
            if (slash == std::u16string::npos) continue;
            path = found.substr(0, slash + 1);
            break;
        }
    }
    if (path.empty()) {
        WCHAR folder[MAX_PATH + 1] = {};
        if (SHGetFolderPathW(nullptr, CSIDL_PROGRAM_FILES, nullptr, 0, folder) != S_OK || !folder[0]) {
            // Leaves an empty string behind, so the buffer does not show older contents as a path.
            if (buffer && size) buffer[0] = u'\0';
            return ERROR_NO_DATA;
        }
        path = std::u16string(folder) + u"\\Tarvex\\Qsc";
    }
    if (!path.empty() && path.front() == u'"') path.erase(0, 1);
    // The empty test must come first, since back() on an empty string is undefined. A path that
    // already ends in a backslash is left alone; C:\T\Qsc becomes C:\T\Qsc\.
    if (path.empty() || path.back() != u'\\') path += u'\\';
    // The extra one is the terminator: a path of 9 characters needs a size of 10. When it does not
    // fit, nothing is written to the buffer.
    if (!buffer || path.size() + 1 > size) return ERROR_INSUFFICIENT_BUFFER;
    std::copy(path.begin(), path.end(), buffer);
    buffer[path.size()] = u'\0';
    return 0;
}
