/*
 * Finds, loads and binds the utility library, trying several folders until one works. Initialize
 * drives the search: Load turns a folder into a file path, gets the module, attaches it to this
 * program's services and only then replaces module_; after a success BindExports fills exports_.
 * The places to search come from the helpers in halvo::detail, which read the registry and pick
 * the highest version folder. BindExports must follow each successful Load, since pointers bound
 * earlier belong to the module just let go.
 */
#include "service/ods_com/qvutil_library.h"

#include <cstdio>
#include <vector>

#include "host/fs/fileapi.h"
#include "host/loader/loader.h"
#include "host/paths/shell.h"
#include "host/process/token.h"
#include "host/qvutil/services.h"
#include "host/text/utf.h"
#include "platform/core/module_trust.h"
#include "service/Utils/module_helpers.h"
#include "service/ods_com/protected_values.h"

namespace {

// The library's export table, in its order; two entries are never bound.
constexpr const char* kExportNames[QvUtilLibrary::kExports] = {
    "QvModulePathFromCLSIDW", "QvModulePathFromCLSIDA", "QvLoadLibraryW", "QvLoadLibraryA", "QvCreateProcessW",
    "QvCreateProcessA", "QvCreateProcess2W", "QvCreateProcess2A", "QvIsNTAdmin", "QvDoesFileExistW",
    "QvDoesFileExistA", "QvGetProgramFilesPathW", "QvGetProgramFilesPathA", "QvRegDeleteKeyW", "QvRegDeleteKeyA",
    "QvDeleteFilesDeferedW", "QvDeleteFilesDeferedA", "QvDeleteDirectoryDeferedW", "QvDeleteDirectoryDeferedA",
    "QvCopyFilesW", "QvCopyFilesA", "QvCreateDirWithPermissions", "QvGetApplicationDataDirectory", "QvGetOSVersion",
    "QvGetOSVersion2", nullptr, nullptr, "QvGetQscVersion", "QvShellExecute", "QvCreateTask", "QvDeleteTask",
    "QvEnableTask", "QvDisableTask", "QvIsFullScreen", "QvIsMetroMode", "QvBeginFSMonitor", "QvEndFSMonitor",
    "QvBeginMetroMonitor", "QvEndMetroMonitor", "LaunchUIHost", "IsUIHostRunning", "QvGetHardwareID",
    "QvGetWindowsID", "QvGetMachineID", "QvBeginBMMonitor", "QvEndBMMonitor", "QvIsIdleMode", "QvIsIdleMode2",
    "QvBeginCSMonitor", "QvEndCSMonitor", "IsCSModeOn", "IsCSModeOn2", "GetPlatformType", "GetCPUVendorID",
};
static_assert(sizeof(kExportNames) / sizeof(kExportNames[0]) == QvUtilLibrary::kExports);

constexpr std::size_t kMaxPath = 260;

std::u16string with_backslash(std::u16string folder) {
    if (folder.empty() || folder.back() != u'\\') folder += u'\\';
    return folder;
}

// A REG_SZ under HKLM (64-bit view); empty when there is none.
std::u16string read_text(const WCHAR* key, const WCHAR* name, DWORD bytes) {
    // A size of 520 bytes gives room for 260 characters. A longer value fails with ERROR_MORE_DATA
    // and so reads as empty, like a missing one.
    std::u16string text(bytes / 2, u'\0');
    DWORD type = 0, size = bytes;
    if (halvo::detail::read_protected_registry_value(key, name, &type, text.data(), &size,
                                                     halvo::detail::kRegistry64) != ERROR_SUCCESS ||
        type != REG_SZ)
        return {};
    text.resize(std::char_traits<char16_t>::length(text.c_str()));
    return text;
}

}  // namespace

QvUtilLibrary::~QvUtilLibrary() {
    if (module_) FreeLibrary(module_);
}

DWORD QvUtilLibrary::Load(const WCHAR* folder) {
    std::u16string path;
    if (folder && *folder) {
        path = with_backslash(folder);
    } else {
        auto program = experimental::Keelbase::get_module_directory();
        if (program.code) return static_cast<DWORD>(program.code.value());
        path = with_backslash(program.value);
    }
    path += host::text::to_utf16(host::loader::library_file_name("QvUtil.dll"));
    if (path.size() >= kMaxPath) return ERROR_FILENAME_EXCED_RANGE;
    if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) return ERROR_FILE_NOT_FOUND;
    HMODULE loaded = nullptr;
    // With flag 0 a library already in the process gains a reference, just as LoadLibraryW gives
    // one, so either way one FreeLibrary is owed from here on. Only a library not yet loaded goes
    // through the trust check, before its code can run.
    if (!GetModuleHandleExW(0, path.c_str(), &loaded)) {
        if (const DWORD verdict = Keelbase::verify_file_trust(path.c_str())) return verdict;
        loaded = LoadLibraryW(path.c_str());
        if (!loaded) return GetLastError();
    }
    // The library works on this program's registry and handles.
    auto attach = reinterpret_cast<QvUtilAttachFn>(GetProcAddress(loaded, "QvUtilAttach"));
    const DWORD attached = attach ? attach(&host::qvutil::program_services()) : ERROR_PROC_NOT_FOUND;
    if (attached != 0) {
        FreeLibrary(loaded);
        return attached;
    }
    // If both handles name the same library it stays loaded, because loaded holds a reference of
    // its own.
    if (module_) FreeLibrary(module_);
    module_ = loaded;
    return 0;
}

bool QvUtilLibrary::BindExports() {
    // A null name, an export the library lacks and a missing module all leave a null slot, so a
    // slot must be tested before it is called.
    for (std::size_t i = 0; i < kExports; ++i)
        exports_[i] = module_ && kExportNames[i] ? GetProcAddress(module_, kExportNames[i]) : nullptr;
    return true;
}

DWORD QvUtilLibrary::Initialize() {
    auto loaded = [&] {
        BindExports();
        return 0u;
    };
    if (Load(nullptr) == 0) return loaded();
    const std::u16string recorded = read_text(u"SOFTWARE\\Tarvex\\Platform", u"qvutil64_install_dir", 520);
    if (!recorded.empty() && Load(recorded.c_str()) == 0) return loaded();
    WCHAR platform[kMaxPath] = {};
    if (halvo::detail::get_platform_folder(platform) == 0 && platform[0]) {
        // get_platform_folder ends its answer with a backslash, so the name is appended directly.
        std::u16string version;
        if (halvo::detail::find_highest_version_folder(std::u16string(platform) + u"qvutil", version) &&
            Load(version.c_str()) == 0) {
            // Writing under HKEY_LOCAL_MACHINE normally needs administrator rights. The recorded
            // folder is tried second, so a later start can skip this search; a failed write
            // doesn't affect the library just loaded.
            if (halvo::detail::is_elevated_admin())
                halvo::detail::write_platform_string_value(u"qvutil64_install_dir", version.c_str());
            return loaded();
        }
        if (Load(platform) == 0) return loaded();
    }
    return ERROR_MOD_NOT_FOUND;
}

namespace halvo::detail {

// The buffer must hold kMaxPath characters, since no size is passed; on a later failure it holds
// an empty text.
DWORD get_platform_folder(WCHAR* buffer) {
    if (!buffer) return ERROR_INVALID_PARAMETER;
    buffer[0] = 0;
    // 1040 bytes hold 520 characters, more than the buffer takes, so a recorded path of 300
    // characters ends in ERROR_BUFFER_OVERFLOW below instead of passing for a missing value.
    std::u16string folder = read_text(u"SOFTWARE\\Tarvex\\Qsc", u"CommonFiles Dir", 1040);
    if (folder.empty()) {
        WCHAR common[kMaxPath] = {};
        if (FAILED(SHGetFolderPathW(nullptr, CSIDL_PROGRAM_FILES_COMMON, nullptr, 0, common)))
            return ERROR_NO_DATA;
        folder = std::u16string(common) + u"\\Tarvex\\Platform";
    }
    folder = with_backslash(folder);
    if (!folder.empty() && folder.front() == u'"') folder.erase(0, 1);
    if (folder.size() >= kMaxPath) return ERROR_BUFFER_OVERFLOW;
    std::char_traits<char16_t>::copy(buffer, folder.c_str(), folder.size() + 1);
    return 0;
}

bool find_highest_version_folder(const std::u16string& folder, std::u16string& result) {
    WIN32_FIND_DATAW data{};
    HANDLE find = FindFirstFileW((folder + u"\\*,*,*,*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return false;
    bool found = false;
    unsigned long best[4] = {};
    std::u16string best_name;
    do {
        // This compares the whole attribute word, so a folder with a further attribute, such as
        // hidden, is passed over. The continue still runs the FindNextFileW condition.
        if (data.dwFileAttributes != FILE_ATTRIBUTE_DIRECTORY) continue;
        unsigned long v[4];
        const std::string name = host::text::to_utf8(data.cFileName);
        if (std::sscanf(name.c_str(), "%lu,%lu,%lu,%lu", &v[0], &v[1], &v[2], &v[3]) != 4) continue;
        bool greater = !found;
        // Fields are compared as numbers from the left and the first difference decides: 2,10,0,0
        // beats 2,9,5,0 because 10 > 9, where text order would say otherwise. Equal versions leave
        // greater false, so the first one found stays.
        for (int i = 0; found && i < 4; ++i) {
            if (v[i] == best[i]) continue;
            greater = v[i] > best[i];
            break;
        }
        if (!greater) continue;
        std::copy(v, v + 4, best);
        best_name = data.cFileName;
        found = true;
    } while (FindNextFileW(find, &data));
    FindClose(find);
    if (found) result = folder + u"\\" + best_name;
    return found;
}

bool token_administrators(HANDLE token, bool* present, bool* enabled) {
    *present = *enabled = false;
    DWORD needed = 0;
    GetTokenInformation(token, TokenGroups, nullptr, 0, &needed);
    // Eight-byte elements align the buffer for TOKEN_GROUPS; a need of 100 bytes gives 13
    // elements, 104 bytes.
    std::vector<std::uint64_t> buffer(needed / 8 + 1);
    BYTE admins[SECURITY_MAX_SID_SIZE];
    DWORD admins_size = sizeof admins;
    if (!GetTokenInformation(token, TokenGroups, buffer.data(), static_cast<DWORD>(buffer.size() * 8), &needed) ||
        !CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &admins_size))
        return false;
    auto* groups = reinterpret_cast<TOKEN_GROUPS*>(buffer.data());
    for (DWORD i = 0; i < groups->GroupCount; ++i) {
        if (!EqualSid(groups->Groups[i].Sid, admins)) continue;
        *present = true;
        *enabled = (groups->Groups[i].Attributes & SE_GROUP_ENABLED) != 0;
    }
    return true;
}

// Under user account control an administrator's unelevated token still lists the group, but not as
// enabled, so enabled is the answer and present isn't. It stays false if the query fails. The
// process token is read, so a thread's impersonation has no influence.
bool is_elevated_admin() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    bool present = false, enabled = false;
    token_administrators(token, &present, &enabled);
    CloseHandle(token);
    return enabled;
}

}  // namespace halvo::detail
