// The desktop, documents and start-up folders of every user of the machine, also of
// users not logged on now: every folder ever seen is kept in the setting
// "users_special_folders_cache" (entries "<folder id>=<path>|") while it exists, and the
// folders of the users logged on now are added. The monitor refreshes that memory when
// it is made and at every logon.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/win/guid.h"
#include "service/Utils/seams.h"
#include "service/Utils/session_monitor.h"
#include "service/Utils/shell_folders.h"

namespace halvo {

inline constexpr const char16_t* kUsersSpecialFoldersCache = u"users_special_folders_cache";

// Through the service's settings ("KOL").
folder_list get_users_special_folders(const std::vector<GUID>& folder_ids);
// `fetcher` may be null (the cache reads empty and the write fails with E_FAIL).
folder_list get_users_special_folders_impl(const std::vector<GUID>& folder_ids, utils::settings_section* fetcher);

// The process's session monitor while anyone holds it.
std::shared_ptr<session_monitor> get_shared_session_monitor();

class user_folders_monitor {
public:
    static std::shared_ptr<user_folders_monitor> create();
    ~user_folders_monitor();
    user_folders_monitor(const user_folders_monitor&) = delete;
    user_folders_monitor& operator=(const user_folders_monitor&) = delete;

    class impl;

private:
    user_folders_monitor() = default;
    std::unique_ptr<impl> impl_;
};

}  // namespace halvo
