/*
 * Finds the token of the logged-on user and starts a process with it in that user's session,
 * preferring the elevated token linked to a limited one. The launch first asks for the current
 * session's token, then for its linked token, and falls back to the plain user token when that
 * fails. Inner functions hand out raw handles that the caller must close; the public wrapper at
 * the end turns the process handle into an owned one. Two atomics hold the replaceable error
 * category and token duplicator.
 */
#include "service/Utils/user_token.h"

#include <atomic>

#include "host/process/launch.h"
#include "host/process/sessions.h"
#include "host/process/token.h"
#include "host/text/format.h"
#include "host/win/errors.h"
#include "service/Utils/seams.h"
#include "service/Utils/utils_log.h"

namespace halvo::detail {
namespace {

// The category used while no other has been set. Codes 14 and 15 are the ones
// get_current_session_user_token returns.
class stand_in_kol_category final : public std::error_category {
public:
    const char* name() const noexcept override { return "kol_error"; }
    std::string message(int value) const override {
        switch (value) {
        case 14: return "no active session ids";
        case 15: return "multiple active user sessions";
        default: return "kol error " + std::to_string(value);
        }
    }
};

// Null selects the built-in category. The pointer is not owned, so a category set here must
// outlive every error code made with it.
std::atomic<const std::error_category*> g_kol_category{nullptr};

std::atomic<token_duplicator> g_duplicate_token{DuplicateTokenEx};

// Must be called right after the failing function, before another call can change the thread's
// last error.
std::error_code last_error() { return host::win::make_win32_error(GetLastError()); }

template <class T>
result<T> reported(std::error_code code, std::u16string_view expression) {
    return make_error_result<T>(utils::report_error(code, expression));
}

}  // namespace

std::error_code kol_error(int code) {
    // Error categories compare by address, so a single static object is needed for equal codes to
    // compare equal.
    static const stand_in_kol_category stand_in;
    const std::error_category* c = g_kol_category.load();
    return std::error_code(code, c ? *c : stand_in);
}

void set_kol_error_category(const std::error_category* category) { g_kol_category.store(category); }

token_duplicator set_token_duplicator(token_duplicator duplicator) {
    // Null puts DuplicateTokenEx back, so the stored pointer is never null and can be called
    // without a test. The former function is returned, which lets a caller restore it.
    return g_duplicate_token.exchange(duplicator ? duplicator : DuplicateTokenEx);
}

// Returns an impersonation token for the session, which the caller must close. The queried primary
// token is closed on both paths.
result<HANDLE> get_session_user_token(std::uint32_t session_id) {
    HANDLE queried = nullptr;
    if (!WTSQueryUserToken(session_id, &queried))
        return reported<HANDLE>(last_error(), host::text::format(u"query user token for session %u", session_id));
    HANDLE duplicate = nullptr;
    if (!g_duplicate_token.load()(queried, MAXIMUM_ALLOWED, nullptr, SecurityImpersonation, TokenImpersonation,
                                  &duplicate)) {
        // The primary token is no impersonation token: the caller gets the failure, not it.
        std::error_code code = last_error();
        // The error was saved first because CloseHandle may change the last error.
        CloseHandle(queried);
        return reported<HANDLE>(code, host::text::format(u"duplicate user token for session %u", session_id));
    }
    CloseHandle(queried);
    return make_success_result(duplicate);
}

result<std::vector<std::uint32_t>> get_active_session_ids() {
    PWTS_SESSION_INFOW sessions = nullptr;
    DWORD count = 0;
    if (!WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count))
        return reported<std::vector<std::uint32_t>>(last_error(), u"WTSEnumerateSessionsW failed");
    std::vector<std::uint32_t> ids;
    for (DWORD i = 0; i < count; ++i) {
        UTILS_LOG(1, u"get_client_session [Session: %lu][Name: %s][State: %u]", sessions[i].SessionId,
                  sessions[i].pWinStationName, static_cast<std::uint32_t>(sessions[i].State));
        // Only active sessions count; disconnected ones, for example, are logged but left out.
        if (sessions[i].State == WTSActive) ids.push_back(sessions[i].SessionId);
    }
    // The session array was allocated by WTSEnumerateSessionsW and must be released with its own
    // function. The ids have been copied out by now.
    WTSFreeMemory(sessions);
    return make_success_result(std::move(ids));
}

// Prefers the console session and otherwise accepts an active session only if there is exactly
// one, so that it never has to choose between users. The token is the primary one and belongs to
// the caller.
result<HANDLE> get_current_session_user_token() {
    DWORD console = WTSGetActiveConsoleSessionId();
    // This value means that no session is attached to the console. The function then ends without
    // looking at other sessions.
    if (console == 0xFFFFFFFFu) return make_error_result<HANDLE>(kol_error(14));
    HANDLE token = nullptr;
    // A failure here is not reported, since it can just mean that nobody is logged on at the
    // console, for instance when the user works in a remote session.
    if (WTSQueryUserToken(console, &token)) return make_success_result(token);
    auto active = get_active_session_ids();
    if (!active) return make_error_result<HANDLE>(active.code);
    if (active.value.empty()) {
        UTILS_LOG(2, u"No active user sessions.");
        return make_error_result<HANDLE>(kol_error(14));
    }
    if (active.value.size() > 1) {
        UTILS_LOG(2, u"Multiple active user sessions detected.");
        return make_error_result<HANDLE>(kol_error(15));
    }
    if (!WTSQueryUserToken(active.value.front(), &token))
        return reported<HANDLE>(last_error(), host::text::format(u"query user token for session %u", active.value.front()));
    return make_success_result(token);
}

// Success with a null handle means there is no separate elevated token to use, and the caller
// should keep the one it has. A non-null handle must be closed by the caller.
result<HANDLE> get_linked_token(HANDLE user_token) {
    std::int32_t type = 0;
    DWORD length = 0;
    if (!GetTokenInformation(user_token, TokenElevationType, &type, sizeof type, &length))
        return reported<HANDLE>(last_error(), u"GetTokenInformation(TokenElevationType)");
    if (type != TokenElevationTypeLimited) return make_success_result<HANDLE>(nullptr);
    TOKEN_LINKED_TOKEN linked{};
    if (!GetTokenInformation(user_token, TokenLinkedToken, &linked, sizeof linked, &length))
        return reported<HANDLE>(last_error(), u"GetTokenInformation(TokenLinkedToken)");
    return make_success_result(linked.LinkedToken);
}

result<HANDLE> launch_elevated_process_in_active_session(const std::u16string& executable_path,
                                                         const std::u16string& command_line) {
    owned_handle token;
    if (auto user = get_current_session_user_token()) {
        owned_handle user_token(user.value);
        if (auto linked = get_linked_token(user_token.get())) {
            // If a linked token exists, the user's own token is closed at the end of this block;
            // otherwise it moves into `token` and stays open.
            token = linked.value ? owned_handle(linked.value) : std::move(user_token);
        }
    }
    // Reached when either step above failed. The user token from the first attempt is closed by
    // then, so it is fetched again and used as it is, without elevation.
    if (!token) {
        auto again = get_current_session_user_token();
        if (!again) return make_error_result<HANDLE>(again.code);
        token = owned_handle(again.value);
    }
    // CreateProcessAsUserW may write into the command line, so it gets a copy and the caller's
    // string stays unchanged.
    std::u16string writable = command_line;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessAsUserW(token.get(), executable_path.c_str(), writable.data(), nullptr, nullptr, FALSE,
                              NORMAL_PRIORITY_CLASS, nullptr, nullptr, &startup, &info))
        return reported<HANDLE>(last_error(), u"CreateProcessAsUserW");
    // Only the process handle is handed on, so the thread handle is closed here to avoid a leak.
    CloseHandle(info.hThread);
    return make_success_result(info.hProcess);
}

}  // namespace halvo::detail

namespace halvo {

result<std::vector<std::uint32_t>> get_active_session_ids() { return detail::get_active_session_ids(); }

result<owned_handle> launch_elevated_process_in_active_session(const std::u16string& executable_path,
                                                               const std::u16string& command_line) {
    auto r = detail::launch_elevated_process_in_active_session(executable_path, command_line);
    // On failure only the code is passed on, so no handle is wrapped.
    if (!r) return make_error_result<owned_handle>(r.code);
    return result<owned_handle>{r.code, owned_handle(r.value)};
}

}  // namespace halvo
