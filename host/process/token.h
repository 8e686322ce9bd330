// Access tokens. A token is a handle (host/sync's table, type "Token") that names a
// user's credentials: uid, gid, supplementary groups and login session. Linux has no
// filtered (UAC) tokens: the tokens this layer makes are of elevation type "default"
// and have no linked token; `make_token` can make the other kinds, so code that handles
// them can be exercised.
//
// Groups: the user's groups as "S-1-22-2-<gid>", and the built-in Administrators group
// (S-1-5-32-544) for the product's administrators: enabled in root's tokens only (the
// elevated one); a "halvo-admin" member's token holds it for deny only, as a filtered
// token does, so a check of enabled groups singles out root while a check of presence
// counts both. Privileges: SeTcbPrivilege is root's; SeShutdownPrivilege follows
// CAP_SYS_BOOT (a process's effective capabilities; a user's token: root only). Both
// start disabled and AdjustTokenPrivileges enables them.
//
// WTSQueryUserToken gives the primary token of a session's user. Windows lets only
// LocalSystem ask; here root may ask for any session and a user for its own sessions
// (what it could learn anyway); others get ERROR_PRIVILEGE_NOT_HELD.
#pragma once

#include <sys/types.h>

#include <cstddef>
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
    TokenGroups = 2,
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

// Security identifiers in their binary form (revision 1, up to 15 sub-authorities).
struct SID_IDENTIFIER_AUTHORITY {
    BYTE Value[6];
};
struct SID {
    BYTE Revision;
    BYTE SubAuthorityCount;
    SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
    DWORD SubAuthority[1];
};
static_assert(sizeof(SID) == 12 && offsetof(SID, SubAuthority) == 8);
using PSID = void*;
inline constexpr DWORD SECURITY_MAX_SID_SIZE = 68;
inline constexpr SID_IDENTIFIER_AUTHORITY SECURITY_NT_AUTHORITY = {{0, 0, 0, 0, 0, 5}};
inline constexpr DWORD SECURITY_LOCAL_SYSTEM_RID = 18;
inline constexpr DWORD SECURITY_BUILTIN_DOMAIN_RID = 32;
inline constexpr DWORD DOMAIN_ALIAS_RID_ADMINS = 544;

struct SID_AND_ATTRIBUTES {
    PSID Sid;
    DWORD Attributes;
};
struct TOKEN_USER {
    SID_AND_ATTRIBUTES User;
};
struct TOKEN_GROUPS {
    DWORD GroupCount;
    SID_AND_ATTRIBUTES Groups[1];
};
static_assert(sizeof(SID_AND_ATTRIBUTES) == 16 && offsetof(TOKEN_GROUPS, Groups) == 8);

inline constexpr DWORD SE_GROUP_MANDATORY = 0x1;
inline constexpr DWORD SE_GROUP_ENABLED_BY_DEFAULT = 0x2;
inline constexpr DWORD SE_GROUP_ENABLED = 0x4;
inline constexpr DWORD SE_GROUP_OWNER = 0x8;
inline constexpr DWORD SE_GROUP_USE_FOR_DENY_ONLY = 0x10;

enum WELL_KNOWN_SID_TYPE : std::int32_t {
    WinLocalSystemSid = 22,
    WinBuiltinAdministratorsSid = 26,
};

// Privileges.
struct LUID {
    DWORD LowPart;
    LONG HighPart;
    friend bool operator==(const LUID&, const LUID&) = default;
};
using PLUID = LUID*;
#pragma pack(push, 4)
struct LUID_AND_ATTRIBUTES {
    LUID Luid;
    DWORD Attributes;
};
struct TOKEN_PRIVILEGES {
    DWORD PrivilegeCount;
    LUID_AND_ATTRIBUTES Privileges[1];
};
#pragma pack(pop)
static_assert(sizeof(LUID_AND_ATTRIBUTES) == 12 && sizeof(TOKEN_PRIVILEGES) == 16);
using PTOKEN_PRIVILEGES = TOKEN_PRIVILEGES*;
inline constexpr DWORD SE_PRIVILEGE_ENABLED_BY_DEFAULT = 0x1;
inline constexpr DWORD SE_PRIVILEGE_ENABLED = 0x2;
inline constexpr DWORD SE_PRIVILEGE_REMOVED = 0x4;
inline constexpr const char16_t* SE_TCB_NAME = u"SeTcbPrivilege";
inline constexpr const char16_t* SE_SHUTDOWN_NAME = u"SeShutdownPrivilege";

inline constexpr ACCESS_MASK TOKEN_ADJUST_PRIVILEGES = 0x0020;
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
// (effective ids) and its login session (read once per process while the ids, read at
// every call, stay the same). Needs PROCESS_QUERY_INFORMATION or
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
// The calling thread's impersonation token (only the calling thread's: another thread's
// handle gives ERROR_ACCESS_DENIED). ERROR_NO_TOKEN while the thread acts as itself.
// The handle grants `access` only. `open_as_self` changes nothing: the look-up needs no
// rights of the impersonated user.
BOOL OpenThreadToken(HANDLE thread, DWORD access, BOOL open_as_self, PHANDLE token);
// The calling thread impersonates the token; a null token ends impersonation. `thread`:
// null or the calling thread (others: ERROR_ACCESS_DENIED).
BOOL SetThreadToken(PHANDLE thread, HANDLE token);
// TokenUser and TokenGroups (SIDs in the caller's buffer, after the array), TokenType, TokenImpersonationLevel, TokenSessionId, TokenElevationType, TokenLinkedToken
// (a new handle to the linked token; ERROR_NO_TOKEN when it has none) and TokenElevation
// (elevated: root, or the full half of a split token). Others: ERROR_INVALID_PARAMETER.
// A short buffer: ERROR_INSUFFICIENT_BUFFER with the size needed in `return_length`.
BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS info_class, LPVOID info, DWORD length,
                         LPDWORD return_length);

// Only the local system (null name): SeTcbPrivilege and SeShutdownPrivilege; other names
// ERROR_NO_SUCH_PRIVILEGE, another system ERROR_NOT_SUPPORTED.
BOOL LookupPrivilegeValueW(LPCWSTR system, LPCWSTR name, PLUID luid);
// Enables or disables the privileges named (or disables all). A privilege the token does
// not hold is left alone: TRUE with the last error ERROR_NOT_ALL_ASSIGNED. Needs
// TOKEN_ADJUST_PRIVILEGES on the handle.
BOOL AdjustTokenPrivileges(HANDLE token, BOOL disable_all, PTOKEN_PRIVILEGES new_state, DWORD buffer_length,
                           PTOKEN_PRIVILEGES previous_state, LPDWORD return_length);

BOOL IsValidSid(PSID sid);
DWORD GetLengthSid(PSID sid);
BOOL EqualSid(PSID a, PSID b);
// A SID of `count` (1..8) of the sub-authorities given, in memory FreeSid releases;
// ERROR_INVALID_PARAMETER for another count or no place for it.
BOOL AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY* authority, BYTE count, DWORD sub0, DWORD sub1, DWORD sub2,
                              DWORD sub3, DWORD sub4, DWORD sub5, DWORD sub6, DWORD sub7, PSID* sid);
// Releases a SID of AllocateAndInitializeSid; null: nothing. Answers null.
PSID FreeSid(PSID sid);
// WinBuiltinAdministratorsSid and WinLocalSystemSid only (others ERROR_INVALID_PARAMETER).
BOOL CreateWellKnownSid(WELL_KNOWN_SID_TYPE type, PSID domain, PSID sid, DWORD* size);

namespace host::process {

// Whether the privilege (by its LUID) is enabled in the token; false for a handle that
// is not a token.
bool token_privilege_enabled(HANDLE token, LUID privilege);
// Whether the privilege is enabled in this process's token (every OpenProcessToken of
// this process shares it, as handles to one token do).
bool process_privilege_enabled(LUID privilege);

// The credentials of a user as a login gives them: the passwd gid and the groups of
// getgrouplist. None for a uid passwd does not know.
std::optional<Credentials> user_credentials(uid_t uid, std::uint32_t session = 0);

// A new token for `who`. `linked`: a token whose copy becomes the linked token (the
// other half of a split token), or null.
HANDLE make_token(const Credentials& who, TOKEN_ELEVATION_TYPE elevation = TokenElevationTypeDefault,
                  HANDLE linked = nullptr, TOKEN_TYPE type = TokenPrimary);
// The credentials a token names; none (and the last error) for a handle that is not a token.
std::optional<Credentials> token_credentials(HANDLE token);

// The token of process `pid` as OpenProcess (PROCESS_QUERY_INFORMATION) and OpenProcessToken
// give it, in one call that keeps what it built: a process's token is built once and
// handed out again while the uid, gid, groups and capabilities the kernel reports for that
// process stay those it was built from (one read of the process's status through a
// descriptor kept for it; a process that ended, or another that took its pid, never
// matches). FALSE with the last error those calls set.
BOOL open_process_token(pid_t pid, PHANDLE token);

// Held while the service keeps an access of process `pid` unanswered (the process waits in
// the kernel for the answer): the kept token of `pid` is checked against the process's
// status at its first hand-out under the hold and handed out unchecked after that, as long
// as the process has not been reaped. The initiator's credentials are then read once per
// access, not once per scanner and rule that acts as it. Holds of one pid nest.
class TokenHold {
public:
    explicit TokenHold(pid_t pid);
    ~TokenHold();
    TokenHold(const TokenHold&) = delete;
    TokenHold& operator=(const TokenHold&) = delete;

private:
    pid_t pid_;
};

}  // namespace host::process
