// The profile folders of every user the machine knows (the profile list), by SID text.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "service/Utils/result.h"

namespace halvo {

using profile_map = std::map<std::u16string, std::u16string>;

namespace detail {
// Fails only when the profile list key cannot be opened (with an empty map).
result<profile_map> get_all_users_profile_folders();
// Brings the profile list up to date before it is read (by default from passwd,
// host/process); tests replace it. Returns the previous one.
std::function<void()> set_profile_list_refresh(std::function<void()> refresh);
}  // namespace detail

result<profile_map> get_all_users_profile_folders();

}  // namespace halvo
