// Access tokens. A token is a handle (host/sync's table, type "Token") that names a
// user's credentials: uid, gid, supplementary groups and login session. Linux has no
// filtered (UAC) tokens: the tokens this layer makes are of elevation type "default"
// and have no linked token; `make_token` can make the other kinds, so code that handles
// them can be exercised.
//
// WTSQueryUserToken gives the primary token of a session's user. Windows lets only
// LocalSystem ask; here root may ask for any session and a user for its own sessions
// (what it could learn anyway); others get ERROR_PRIVILEGE_NOT_HELD.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

#include "host/process/impersonation.h"
#include "host/sync/sync.h"
#include "host/win/types.h"

using PHANDLE = HANDLE*;

enum TOKEN_TYPE : std::int32_t { TokenPrimary = 1, TokenImpersonation = 2 };
enum SECURITY_IMPERSONATION_LEVEL : std::int32_t {
    SecurityAnonymous,
    SecurityIdentification,
    SecurityImpersonation,
    SecurityDelegation,
};
enum TOKEN_INFORMATION_CLASS : std::int32_t {
    TokenUser = 1,
    TokenType = 8,
    TokenImpersonationLevel = 9,
    TokenSessionId = 12,
    TokenElevationType = 18,
    TokenLinkedToken = 19,
    TokenElevation = 20,
};
enum TOKEN_ELEVATION_TYPE : std::int32_t {
    TokenElevationTypeDefault = 1,
    TokenElevationTypeFull = 2,
    TokenElevationTypeLimited = 3,
};
struct TOKEN_LINKED_TOKEN {
    HANDLE LinkedToken;
};
struct TOKEN_ELEVATION {
    DWORD TokenIsElevated;
};

inline constexpr ACCESS_MASK TOKEN_QUERY = 0x0008;
inline constexpr ACCESS_MASK TOKEN_DUPLICATE = 0x0002;
inline constexpr ACCESS_MASK TOKEN_ASSIGN_PRIMARY = 0x0001;
inline constexpr ACCESS_MASK TOKEN_IMPERSONATE = 0x0004;
inline constexpr ACCESS_MASK TOKEN_ALL_ACCESS = 0x000F01FF;

// The primary token of the user of a session. ERROR_FILE_NOT_FOUND for a session that
// does not exist, ERROR_NO_TOKEN for one without a user (session 0),
// ERROR_PRIVILEGE_NOT_HELD as above.
BOOL WTSQueryUserToken(ULONG session, PHANDLE token);
// The primary token of a process: the user, group and supplementary groups it runs as
// (effective ids) and its login session. Needs PROCESS_QUERY_INFORMATION or
// PROCESS_QUERY_LIMITED_INFORMATION on the handle; another user's process only for root
// (ERROR_ACCESS_DENIED otherwise); a process that has ended: ERROR_INVALID_HANDLE.
BOOL OpenProcessToken(HANDLE process, DWORD access, PHANDLE token);
// The calling thread acts as the token's user until RevertToSelf (host::process's per-thread
// impersonation). ERROR_PRIVILEGE_NOT_HELD when the process may not switch to that user.
BOOL ImpersonateLoggedOnUser(HANDLE token);
// Back to the thread's own identity (TRUE also when it was not impersonating).
BOOL RevertToSelf();
// A copy of the token of the type and level asked for (the linked token goes along).
BOOL DuplicateTokenEx(HANDLE existing, DWORD access, LPSECURITY_ATTRIBUTES attributes,
                      SECURITY_IMPERSONATION_LEVEL level, TOKEN_TYPE type, PHANDLE token);
// TokenType, TokenImpersonationLevel, TokenSessionId, TokenElevationType, TokenLinkedToken
// (a new handle to the linked token; ERROR_NO_TOKEN when it has none) and TokenElevation
// (elevated: root, or the full half of a split token). Others: ERROR_INVALID_PARAMETER.
// A short buffer: ERROR_INSUFFICIENT_BUFFER with the size needed in `return_length`.
BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS info_class, LPVOID info, DWORD length,
                         LPDWORD return_length);

namespace host::process {

// The credentials of a user as a login gives them: the passwd gid and the groups of
// getgrouplist. None for a uid passwd does not know.
std::optional<Credentials> user_credentials(uid_t uid, std::uint32_t session = 0);

// A new token for `who`. `linked`: a token whose copy becomes the linked token (the
// other half of a split token), or null.
HANDLE make_token(const Credentials& who, TOKEN_ELEVATION_TYPE elevation = TokenElevationTypeDefault,
                  HANDLE linked = nullptr, TOKEN_TYPE type = TokenPrimary);
// The credentials a token names; none (and the last error) for a handle that is not a token.
std::optional<Credentials> token_credentials(HANDLE token);

}  // namespace host::process
