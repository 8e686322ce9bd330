#include "host/paths/shell.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "host/path/drives.h"
#include "host/win/errors.h"

namespace host::paths {
namespace {

struct IdEntry {
    const KNOWNFOLDERID* id;
    KnownFolder folder;
};
const IdEntry kIds[] = {
    {&FOLDERID_ProgramData, KnownFolder::ProgramData},
    {&FOLDERID_ProgramFiles, KnownFolder::ProgramFiles},
    {&FOLDERID_ProgramFilesX64, KnownFolder::ProgramFiles},
    {&FOLDERID_ProgramFilesX86, KnownFolder::ProgramFiles},
    {&FOLDERID_ProgramFilesCommon, KnownFolder::ProgramFilesCommon},
    {&FOLDERID_ProgramFilesCommonX64, KnownFolder::ProgramFilesCommon},
    {&FOLDERID_ProgramFilesCommonX86, KnownFolder::ProgramFilesCommon},
    {&FOLDERID_System, KnownFolder::System},
    {&FOLDERID_SystemX86, KnownFolder::System},
    {&FOLDERID_Windows, KnownFolder::Windows},
    {&FOLDERID_Public, KnownFolder::Public},
    {&FOLDERID_PublicDesktop, KnownFolder::PublicDesktop},
    {&FOLDERID_PublicDocuments, KnownFolder::PublicDocuments},
    {&FOLDERID_CommonStartup, KnownFolder::CommonStartup},
    {&FOLDERID_UserProfiles, KnownFolder::UserProfiles},
    {&FOLDERID_Profile, KnownFolder::Profile},
    {&FOLDERID_Desktop, KnownFolder::Desktop},
    {&FOLDERID_Documents, KnownFolder::Documents},
    {&FOLDERID_RoamingAppData, KnownFolder::RoamingAppData},
    {&FOLDERID_LocalAppData, KnownFolder::LocalAppData},
    {&FOLDERID_LocalAppDataLow, KnownFolder::LocalAppDataLow},
    {&FOLDERID_Startup, KnownFolder::Startup},
};

struct CsidlEntry {
    int csidl;
    KnownFolder folder;
};
const CsidlEntry kCsidls[] = {
    {CSIDL_DESKTOP, KnownFolder::Desktop},
    {CSIDL_DESKTOPDIRECTORY, KnownFolder::Desktop},
    {CSIDL_PERSONAL, KnownFolder::Documents},
    {CSIDL_STARTUP, KnownFolder::Startup},
    {CSIDL_COMMON_STARTUP, KnownFolder::CommonStartup},
    {CSIDL_COMMON_DESKTOPDIRECTORY, KnownFolder::PublicDesktop},
    {CSIDL_APPDATA, KnownFolder::RoamingAppData},
    {CSIDL_LOCAL_APPDATA, KnownFolder::LocalAppData},
    {CSIDL_COMMON_APPDATA, KnownFolder::ProgramData},
    {CSIDL_WINDOWS, KnownFolder::Windows},
    {CSIDL_SYSTEM, KnownFolder::System},
    {CSIDL_SYSTEMX86, KnownFolder::System},
    {CSIDL_PROGRAM_FILES, KnownFolder::ProgramFiles},
    {CSIDL_PROGRAM_FILESX86, KnownFolder::ProgramFiles},
    {CSIDL_PROGRAM_FILES_COMMON, KnownFolder::ProgramFilesCommon},
    {CSIDL_PROGRAM_FILES_COMMONX86, KnownFolder::ProgramFilesCommon},
    {CSIDL_PROFILE, KnownFolder::Profile},
    {CSIDL_COMMON_DOCUMENTS, KnownFolder::PublicDocuments},
};

std::mutex g_resolver_mu;
std::function<std::optional<uid_t>(HANDLE)> g_resolver;

const HANDLE kDefaultUserToken = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));

// The Windows path of a known folder for a token, or a failing HRESULT.
HRESULT resolve(KnownFolder f, HANDLE token, bool verify, bool create, std::u16string& out) {
    std::optional<std::filesystem::path> linux_path;
    if (!is_per_user(f)) {
        linux_path = known_folder(f, 0);
        verify = false;
    } else if (token == kDefaultUserToken) {
        if (f != KnownFolder::Profile) return E_INVALIDARG;
        // A name only: never checked, never made under the users' folder.
        linux_path = default_user_profile();
        verify = false;
        create = false;
    } else {
        uid_t uid;
        if (!token) {
            uid = current_user();
        } else {
            std::function<std::optional<uid_t>(HANDLE)> r;
            {
                std::lock_guard lock(g_resolver_mu);
                r = g_resolver;
            }
            auto u = r ? r(token) : std::nullopt;
            if (!u) return E_INVALIDARG;
            uid = *u;
        }
        linux_path = known_folder(f, uid);
    }
    if (!linux_path) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    if (create) {
        std::error_code ec;
        std::filesystem::create_directories(*linux_path, ec);
        if (ec) return HRESULT_FROM_WIN32(host::win::win32_from_errno(ec.value()));
    } else if (verify) {
        struct stat st {};
        if (::stat(linux_path->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    }
    std::error_code ec;
    host::WinPath w = host::path::to_windows(host::LinuxPath(*linux_path), ec);
    if (ec) return HRESULT_FROM_WIN32(static_cast<DWORD>(ec.value()));
    out = host::path::without_trailing_separator(w.view());
    return S_OK;
}

UINT folder_answer(KnownFolder f, LPWSTR buffer, UINT size) {
    std::u16string p;
    HRESULT hr = resolve(f, nullptr, false, false, p);
    if (FAILED(hr)) {
        SetLastError(static_cast<DWORD>(HRESULT_CODE(hr)));
        return 0;
    }
    if (!buffer || p.size() + 1 > size) return static_cast<UINT>(p.size() + 1);
    std::memcpy(buffer, p.data(), p.size() * sizeof(WCHAR));
    buffer[p.size()] = 0;
    return static_cast<UINT>(p.size());
}

}  // namespace

std::optional<KnownFolder> known_folder_of(const KNOWNFOLDERID& id) {
    for (const auto& e : kIds)
        if (*e.id == id) return e.folder;
    return std::nullopt;
}

std::optional<KnownFolder> known_folder_of_csidl(int csidl) {
    for (const auto& e : kCsidls)
        if (e.csidl == (csidl & ~CSIDL_FLAG_MASK)) return e.folder;
    return std::nullopt;
}

void set_token_user_resolver(std::function<std::optional<uid_t>(HANDLE)> resolver) {
    std::lock_guard lock(g_resolver_mu);
    g_resolver = std::move(resolver);
}

}  // namespace host::paths

HRESULT SHGetKnownFolderPath(REFKNOWNFOLDERID id, DWORD flags, HANDLE token, PWSTR* path) {
    if (!path) return E_INVALIDARG;
    *path = nullptr;
    auto f = host::paths::known_folder_of(id);
    if (!f) return E_INVALIDARG;
    std::u16string p;
    HRESULT hr = host::paths::resolve(*f, token, !(flags & KF_FLAG_DONT_VERIFY), flags & KF_FLAG_CREATE, p);
    if (FAILED(hr)) return hr;
    auto* mem = static_cast<PWSTR>(std::malloc((p.size() + 1) * sizeof(WCHAR)));
    if (!mem) return E_OUTOFMEMORY;
    std::memcpy(mem, p.data(), p.size() * sizeof(WCHAR));
    mem[p.size()] = 0;
    *path = mem;
    return S_OK;
}

HRESULT SHGetFolderPathW(HWND, int csidl, HANDLE token, DWORD, LPWSTR path) {
    if (!path) return E_INVALIDARG;
    path[0] = 0;
    auto f = host::paths::known_folder_of_csidl(csidl);
    if (!f) return E_INVALIDARG;
    std::u16string p;
    HRESULT hr = host::paths::resolve(*f, token, !(csidl & CSIDL_FLAG_DONT_VERIFY), csidl & CSIDL_FLAG_CREATE, p);
    if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) return E_FAIL;
    if (FAILED(hr)) return hr;
    if (p.size() >= MAX_PATH) return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
    std::memcpy(path, p.data(), p.size() * sizeof(WCHAR));
    path[p.size()] = 0;
    return S_OK;
}

HRESULT SHGetFolderLocation(HWND, int csidl, HANDLE token, DWORD, PIDLIST_ABSOLUTE* list) {
    if (!list) return E_INVALIDARG;
    *list = nullptr;
    auto f = host::paths::known_folder_of_csidl(csidl);
    if (!f) return E_INVALIDARG;
    std::u16string p;
    HRESULT hr = host::paths::resolve(*f, token, !(csidl & CSIDL_FLAG_DONT_VERIFY), csidl & CSIDL_FLAG_CREATE, p);
    if (FAILED(hr)) return hr;
    // One item holding the path with its NUL, then the empty item that ends the list.
    const std::size_t text = (p.size() + 1) * sizeof(WCHAR);
    const std::size_t item = sizeof(USHORT) + text;
    if (item > 0xFFFF) return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
    auto* bytes = static_cast<unsigned char*>(std::calloc(1, item + sizeof(USHORT)));
    if (!bytes) return E_OUTOFMEMORY;
    const USHORT cb = static_cast<USHORT>(item);
    std::memcpy(bytes, &cb, sizeof cb);
    std::memcpy(bytes + sizeof cb, p.c_str(), text);
    *list = reinterpret_cast<PIDLIST_ABSOLUTE>(bytes);
    return S_OK;
}

BOOL SHGetPathFromIDListW(PCIDLIST_ABSOLUTE list, LPWSTR path) {
    if (!path) return FALSE;
    path[0] = 0;
    if (!list) return FALSE;
    const auto* bytes = reinterpret_cast<const unsigned char*>(list);
    USHORT cb;
    std::memcpy(&cb, bytes, sizeof cb);
    if (cb <= sizeof cb) return FALSE;  // the desktop (empty list) has no file-system path
    const std::size_t units = (cb - sizeof cb) / sizeof(WCHAR);
    if (units > MAX_PATH) return FALSE;
    std::memcpy(path, bytes + sizeof cb, units * sizeof(WCHAR));
    path[units - 1] = 0;
    return TRUE;
}

void ILFree(PIDLIST_RELATIVE list) { std::free(list); }

UINT GetSystemDirectoryW(LPWSTR buffer, UINT size) {
    return host::paths::folder_answer(host::paths::KnownFolder::System, buffer, size);
}

UINT GetWindowsDirectoryW(LPWSTR buffer, UINT size) {
    return host::paths::folder_answer(host::paths::KnownFolder::Windows, buffer, size);
}
