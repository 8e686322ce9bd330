// Who is logged on: active sessions, the tokens of their users, and starting a program
// in the active user's session with the user's full rights. Nothing here impersonates.
// Failing system calls are reported once (utils::report_error) with the call's text.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include "host/process/token.h"
#include "host/sync/sync.h"
#include "host/win/types.h"
#include "service/Utils/result.h"

namespace halvo {

// An owned token or process handle: closed when it goes (a null or -1 handle never is).
using owned_handle = host::sync::UniqueHandle;

namespace detail {

// "kol_error" 14 ("no active session ids") and 15 ("multiple active user sessions"). The
// category belongs to the component framework, which sits above this library and
// installs its own with set_kol_error_category; until then a category of the same name
// and texts stands in.
std::error_code kol_error(int code);
void set_kol_error_category(const std::error_category* category);

// How session tokens are duplicated (DuplicateTokenEx unless replaced); a seam for tests
// of a failed duplication. Null restores DuplicateTokenEx; returns the previous one.
using token_duplicator = BOOL (*)(HANDLE, DWORD, LPSECURITY_ATTRIBUTES, SECURITY_IMPERSONATION_LEVEL, TOKEN_TYPE,
                                  PHANDLE);
token_duplicator set_token_duplicator(token_duplicator duplicator);

// The caller closes the handles these give. A session token is an impersonation token;
// when it cannot be made the session's token is closed and the failure returned.
result<HANDLE> get_session_user_token(std::uint32_t session_id);
result<HANDLE> get_current_session_user_token();
result<std::vector<std::uint32_t>> get_active_session_ids();
result<HANDLE> get_linked_token(HANDLE user_token);
result<HANDLE> launch_elevated_process_in_active_session(const std::u16string& executable_path,
                                                         const std::u16string& command_line);

}  // namespace detail

result<std::vector<std::uint32_t>> get_active_session_ids();
result<owned_handle> launch_elevated_process_in_active_session(const std::u16string& executable_path,
                                                               const std::u16string& command_line);

}  // namespace halvo
