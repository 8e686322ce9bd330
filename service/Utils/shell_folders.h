// Known folders of the users who are logged on, asked of the shell with each user's token.
#pragma once

#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "host/win/guid.h"
#include "host/win/types.h"

namespace halvo {

// (folder id text as format_guid makes it, folder path), in the order found.
using folder_list = std::vector<std::pair<std::u16string, std::u16string>>;
// One answer per requested id: the shell's HRESULT (win32 category) and the path (empty
// unless the code is 0).
using folder_answers = std::vector<std::pair<std::error_code, std::u16string>>;

namespace detail {
folder_answers query_user_special_folders(HANDLE user_token, const std::vector<GUID>& folder_ids);
// The folders of every active session's user; sessions whose token or folders cannot be
// had contribute nothing. Empty when the sessions cannot be listed.
folder_list get_logged_on_users_special_folders(const std::vector<GUID>& folder_ids);
}  // namespace detail

folder_list get_logged_on_users_special_folders(const std::vector<GUID>& folder_ids);

}  // namespace halvo
