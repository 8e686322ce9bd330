/*
 * Builds a map from each profile's registry key name to its folder path. A replaceable hook,
 * guarded by a mutex, refreshes the registry list before it is read. An entry that cannot be read
 * is skipped, so one bad profile does not lose the others.
 */
#include "service/Utils/profile_folders.h"

#include <mutex>
#include <utility>
#include <vector>

#include "host/process/profile_list.h"
#include "host/registry/registry.h"
#include "host/win/errors.h"
#include "service/Utils/seams.h"
#include "service/Utils/utils_log.h"

namespace halvo::detail {
namespace {
std::mutex g_refresh_mutex;
std::function<void()> g_refresh = [] { host::process::refresh_profile_list(); };
}  // namespace

std::function<void()> set_profile_list_refresh(std::function<void()> refresh) {
    std::lock_guard lock(g_refresh_mutex);
    // An empty function would throw when called, so it stands for the default refresh; the
    // previous hook is returned for the caller to restore.
    if (!refresh) refresh = [] { host::process::refresh_profile_list(); };
    return std::exchange(g_refresh, std::move(refresh));
}

result<profile_map> get_all_users_profile_folders() {
    std::function<void()> refresh;
    {
        // Only the copy is made under the lock. The hook runs outside it, so it may take long or
        // even replace itself without a deadlock.
        std::lock_guard lock(g_refresh_mutex);
        refresh = g_refresh;
    }
    // The profile list stands for passwd here: bring it up to date (a service that may
    // not write it reads what is there).
    refresh();

    const std::u16string key_path = host::process::kProfileListKey;
    HKEY key = nullptr;
    LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, key_path.c_str(), 0, KEY_ENUMERATE_SUB_KEYS, &key);
    if (rc != ERROR_SUCCESS) {
        UTILS_LOG(4, u"Failed to open '%s'", key_path);
        return make_error_result<profile_map>(host::win::make_win32_error(static_cast<DWORD>(rc)));
    }
    profile_map out;
    for (DWORD index = 0;; ++index) {
        WCHAR name[256];
        // Reset on every pass, because the call overwrites it with the length of the name it
        // found.
        DWORD name_size = 256;
        if (RegEnumKeyExW(key, index, name, &name_size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        DWORD bytes = 0;
        // The first call has no buffer and only asks for the size in bytes.
        rc = RegGetValueW(key, name, u"ProfileImagePath", RRF_RT_REG_SZ, nullptr, nullptr, &bytes);
        if (rc != ERROR_SUCCESS) {
            utils::report_error(host::win::make_win32_error(static_cast<DWORD>(rc)), u"RegGetValueW(ProfileImagePath)");
            continue;
        }
        if (bytes == 0) continue;
        // One extra zero element guarantees termination: C:\Users\ab with its terminator takes 24
        // bytes, giving 13 elements.
        std::vector<WCHAR> text(bytes / sizeof(WCHAR) + 1, 0);
        rc = RegGetValueW(key, name, u"ProfileImagePath", RRF_RT_REG_SZ, nullptr, text.data(), &bytes);
        if (rc != ERROR_SUCCESS) {
            utils::report_error(host::win::make_win32_error(static_cast<DWORD>(rc)), u"RegGetValueW(ProfileImagePath)");
            continue;
        }
        std::u16string path(text.data());
        if (path.empty()) continue;
        out.emplace(std::u16string(name, name_size), std::move(path));
    }
    RegCloseKey(key);
    // An empty map is logged but still returned as success.
    if (out.empty()) UTILS_LOG(4, u"Failed to enumerate any user folders");
    return make_success_result(std::move(out));
}

}  // namespace halvo::detail

namespace halvo {
result<profile_map> get_all_users_profile_folders() { return detail::get_all_users_profile_folders(); }
}  // namespace halvo
