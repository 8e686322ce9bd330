// The profile list of the machine (HKLM, kProfileListKey below), kept from passwd: one subkey per user SID with "ProfileImagePath" (REG_SZ)
// the user's home as a system path. The users are root (S-1-5-18) and the accounts of
// people (uid from 1000 up to 60000, as login.defs' defaults) whose home folder exists.
// Subkeys this layer owns (S-1-5-18, S-1-22-1-<uid>) whose user has gone are removed;
// other subkeys are left alone.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "host/win/types.h"

namespace host::process {

inline constexpr const char16_t* kProfileListKey = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";

struct ProfileUser {
    uid_t uid = 0;
    std::string home;  // a Linux path
};

// The users passwd lists that have a profile, by uid.
std::vector<ProfileUser> passwd_profile_users();
// Brings the key in line with `users`; a Win32 code (ERROR_ACCESS_DENIED when the caller
// may not write HKLM).
DWORD write_profile_list(const std::vector<ProfileUser>& users);
// write_profile_list(passwd_profile_users()).
DWORD refresh_profile_list();

}  // namespace host::process
