/*
 * Brings the registry's profile list in line with the accounts in passwd. One step collects users
 * with an existing home, sorted by uid; the next writes a subkey for each and then removes owned
 * subkeys that no longer match. Running it again with the same users leaves the same keys.
 */
#include "host/process/profile_list.h"

#include <pwd.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "host/path/drives.h"
#include "host/process/identity.h"
#include "host/registry/registry.h"
#include "host/text/utf.h"
#include "host/win/errors.h"

namespace host::process {
namespace {
constexpr uid_t kFirstPersonUid = 1000;
constexpr uid_t kLastPersonUid = 60000;

// Limits what may be deleted as stale: root's SID and those under the S-1-22-1 prefix. Subkeys
// with other names are never candidates.
bool owned_sid(std::u16string_view name) {
    return name == u"S-1-5-18" || name.starts_with(u"S-1-22-1-");
}
}  // namespace

std::vector<ProfileUser> passwd_profile_users() {
    static std::mutex m;  // getpwent walks one process-wide cursor
    std::lock_guard lock(m);
    std::vector<ProfileUser> out;
    ::setpwent();
    while (passwd* pw = ::getpwent()) {
        bool person = pw->pw_uid >= kFirstPersonUid && pw->pw_uid <= kLastPersonUid;
        if (pw->pw_uid != 0 && !person) continue;
        if (!pw->pw_dir || pw->pw_dir[0] != '/') continue;
        std::error_code ec;
        if (!std::filesystem::is_directory(pw->pw_dir, ec)) continue;
        out.push_back({pw->pw_uid, pw->pw_dir});
    }
    ::endpwent();
    std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.uid < b.uid; });
    // unique merges only neighbours, so it relies on the sort above; two passwd lines with uid
    // 1000 yield one entry.
    out.erase(std::unique(out.begin(), out.end(), [](auto& a, auto& b) { return a.uid == b.uid; }), out.end());
    return out;
}

DWORD write_profile_list(const std::vector<ProfileUser>& users) {
    HKEY list = nullptr;
    LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kProfileListKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &list, nullptr);
    if (rc != ERROR_SUCCESS) return static_cast<DWORD>(rc);
    std::set<std::u16string> wanted;
    DWORD result = ERROR_SUCCESS;
    for (auto& u : users) {
        std::error_code ec;
        auto home = host::path::to_windows(host::LinuxPath(u.home), ec);
        if (ec) continue;  // a home outside every drive has no system path
        std::u16string sid = user_sid_w(u.uid);
        // Noted before the write, so a user whose write fails does not lose an existing key to the
        // cleanup below.
        wanted.insert(sid);
        const std::u16string& text = home.str();
        rc = RegSetKeyValueW(list, sid.c_str(), u"ProfileImagePath", REG_SZ, text.c_str(),
                             static_cast<DWORD>((text.size() + 1) * sizeof(char16_t)));
        // The first error is kept for the caller, and the remaining users are still written.
        if (rc != ERROR_SUCCESS && result == ERROR_SUCCESS) result = static_cast<DWORD>(rc);
    }
    // Names are gathered first and deleted afterwards, because deleting during the enumeration
    // would shift the indexes and skip keys.
    std::vector<std::u16string> stale;
    for (DWORD i = 0;; ++i) {
        WCHAR name[256];
        DWORD size = 256;
        if (RegEnumKeyExW(list, i, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        std::u16string n(name, size);
        if (owned_sid(n) && !wanted.count(n)) stale.push_back(n);
    }
    for (auto& n : stale) RegDeleteTreeW(list, n.c_str()), RegDeleteKeyW(list, n.c_str());
    RegCloseKey(list);
    return result;
}

DWORD refresh_profile_list() { return write_profile_list(passwd_profile_users()); }

}  // namespace host::process
