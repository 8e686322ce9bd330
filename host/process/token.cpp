#include "host/process/token.h"

#include <grp.h>
#include <sys/syscall.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <memory>
#include <mutex>
#include <vector>

#include "host/paths/shell.h"
#include "host/process/identity.h"
#include "host/process/sessions.h"
#include "host/sync/object.h"
#include "host/sync/sync.h"
#include "host/win/errors.h"

namespace host::process {
namespace {

class TokenObject final : public host::sync::KernelObject {
public:
    std::string_view type_name() const override { return "Token"; }

    Credentials who;
    TOKEN_TYPE type = TokenPrimary;
    SECURITY_IMPERSONATION_LEVEL level = SecurityAnonymous;
    TOKEN_ELEVATION_TYPE elevation = TokenElevationTypeDefault;
    std::shared_ptr<TokenObject> linked;
};

// Known folders of "a token" are the folders of the user it names.
void install_folder_resolver() {
    static std::once_flag once;
    std::call_once(once, [] {
        host::paths::set_token_user_resolver([](HANDLE token) -> std::optional<uid_t> {
            auto t = host::sync::object_from_handle<TokenObject>(token);
            if (!t) return std::nullopt;
            return t->who.uid;
        });
    });
}

HANDLE handle_of(std::shared_ptr<TokenObject> t) {
    install_folder_resolver();
    return host::sync::make_handle(std::move(t));
}

template <class T>
BOOL answer(const T& value, LPVOID info, DWORD length, LPDWORD return_length) {
    if (return_length) *return_length = sizeof(T);
    if (!info || length < sizeof(T)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(info, &value, sizeof(T));
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

}  // namespace

std::optional<Credentials> user_credentials(uid_t uid, std::uint32_t session) {
    passwd pw{};
    passwd* found = nullptr;
    std::vector<char> buf(4096);
    while (true) {
        int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0 || !found) return std::nullopt;
        break;
    }
    Credentials c;
    c.uid = uid;
    c.gid = pw.pw_gid;
    c.session = session;
    int n = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(n));
    while (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0 && n < 65536) groups.resize(static_cast<std::size_t>(n));
    groups.resize(static_cast<std::size_t>(std::max(n, 0)));
    c.groups = std::move(groups);
    return c;
}

HANDLE make_token(const Credentials& who, TOKEN_ELEVATION_TYPE elevation, HANDLE linked, TOKEN_TYPE type) {
    auto t = std::make_shared<TokenObject>();
    t->who = who;
    t->type = type;
    t->level = type == TokenImpersonation ? SecurityImpersonation : SecurityAnonymous;
    t->elevation = elevation;
    if (linked) {
        t->linked = host::sync::object_from_handle<TokenObject>(linked);
        if (!t->linked) return nullptr;
    }
    return handle_of(std::move(t));
}

std::optional<Credentials> token_credentials(HANDLE token) {
    auto t = host::sync::object_from_handle<TokenObject>(token);
    if (!t) return std::nullopt;
    return t->who;
}

}  // namespace host::process

using host::process::TokenObject;

BOOL WTSQueryUserToken(ULONG session, PHANDLE token) {
    if (!token) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *token = nullptr;
    std::optional<host::process::SessionInfo> found;
    for (auto& s : host::process::session_source()->sessions())
        if (s.id == session) found = s;
    if (!found) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    if (!found->uid) {
        SetLastError(ERROR_NO_TOKEN);
        return FALSE;
    }
    if (::geteuid() != 0 && ::geteuid() != *found->uid) {
        SetLastError(ERROR_PRIVILEGE_NOT_HELD);
        return FALSE;
    }
    auto who = host::process::user_credentials(*found->uid, session);
    if (!who) {
        SetLastError(ERROR_NO_TOKEN);
        return FALSE;
    }
    HANDLE h = host::process::make_token(*who);
    if (!h) return FALSE;
    *token = h;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL DuplicateTokenEx(HANDLE existing, DWORD, LPSECURITY_ATTRIBUTES, SECURITY_IMPERSONATION_LEVEL level, TOKEN_TYPE type,
                      PHANDLE token) {
    if (!token || (type != TokenPrimary && type != TokenImpersonation)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto src = host::sync::object_from_handle<TokenObject>(existing);
    if (!src) return FALSE;
    auto copy = std::make_shared<TokenObject>();
    copy->who = src->who;
    copy->type = type;
    copy->level = level;
    copy->elevation = src->elevation;
    copy->linked = src->linked;
    HANDLE h = host::process::handle_of(std::move(copy));
    if (!h) return FALSE;
    *token = h;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS info_class, LPVOID info, DWORD length,
                         LPDWORD return_length) {
    auto t = host::sync::object_from_handle<TokenObject>(token);
    if (!t) return FALSE;
    switch (info_class) {
    case TokenType:
        return host::process::answer(static_cast<std::int32_t>(t->type), info, length, return_length);
    case TokenImpersonationLevel:
        if (t->type != TokenImpersonation) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        return host::process::answer(static_cast<std::int32_t>(t->level), info, length, return_length);
    case TokenSessionId:
        return host::process::answer(static_cast<DWORD>(t->who.session), info, length, return_length);
    case TokenElevationType:
        return host::process::answer(static_cast<std::int32_t>(t->elevation), info, length, return_length);
    case TokenElevation: {
        TOKEN_ELEVATION e{t->who.uid == 0 || t->elevation == TokenElevationTypeFull ? 1u : 0u};
        return host::process::answer(e, info, length, return_length);
    }
    case TokenLinkedToken: {
        if (return_length) *return_length = sizeof(TOKEN_LINKED_TOKEN);
        if (!info || length < sizeof(TOKEN_LINKED_TOKEN)) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        if (!t->linked) {
            SetLastError(ERROR_NO_TOKEN);
            return FALSE;
        }
        HANDLE h = host::process::handle_of(t->linked);
        if (!h) return FALSE;
        TOKEN_LINKED_TOKEN l{h};
        return host::process::answer(l, info, length, return_length);
    }
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
}

BOOL OpenProcessToken(HANDLE process, DWORD, PHANDLE token) {
    if (!token) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *token = nullptr;
    pid_t pid = 0;
    int fd = host::sync::dup_process_pidfd(process, PROCESS_QUERY_LIMITED_INFORMATION, &pid);
    if (fd < 0) fd = host::sync::dup_process_pidfd(process, PROCESS_QUERY_INFORMATION, &pid);
    if (fd < 0) return FALSE;
    auto ids = host::process::status_ids(pid);
    std::uint32_t session = host::process::session_id(pid);
    // Read through the pid, then make sure the pidfd's process still runs: a pid reused
    // since the handle was opened would have made us read another process.
    const bool alive = ::syscall(SYS_pidfd_send_signal, fd, 0, nullptr, 0) == 0 || errno == EPERM;
    ::close(fd);
    if (!alive || !ids) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (::geteuid() != 0 && ::geteuid() != ids->uid) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    host::process::Credentials who{ids->uid, ids->gid, std::move(ids->groups), session};
    HANDLE h = host::process::make_token(who);
    if (!h) return FALSE;
    *token = h;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL ImpersonateLoggedOnUser(HANDLE token) {
    auto who = host::process::token_credentials(token);
    if (!who) return FALSE;
    if (int rc = host::process::impersonate_thread(*who); rc != 0) {
        SetLastError(rc == EPERM ? ERROR_PRIVILEGE_NOT_HELD : host::win::win32_from_errno(rc));
        return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL RevertToSelf() {
    host::process::revert_thread();
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
