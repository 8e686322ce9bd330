/*
 * Collects known-folder paths for the users of active sessions. The outer function walks the
 * sessions, obtains each one's user token and passes it to the query, then keeps the folders that
 * resolved as pairs of GUID text and path. Failures are logged and skipped, so the result may be
 * partial or empty, and a folder id can appear once per session.
 */
#include "service/Utils/shell_folders.h"

#include <cstdlib>

#include "host/paths/shell.h"
#include "host/process/sessions.h"
#include "host/win/errors.h"
#include "service/Utils/error_categories.h"
#include "service/Utils/seams.h"
#include "service/Utils/user_token.h"
#include "service/Utils/utils_log.h"

namespace halvo::detail {

// Returns exactly one answer per id, in the order given, failures included; the caller pairs
// answers with ids by index.
folder_answers query_user_special_folders(HANDLE user_token, const std::vector<GUID>& folder_ids) {
    folder_answers out;
    out.reserve(folder_ids.size());
    for (auto& id : folder_ids) {
        PWSTR path = nullptr;
        HRESULT hr = SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, user_token, &path);
        std::u16string text;
        if (hr == S_OK && path) text = path;
        // Runs on failure too, since the path has to be released whatever the result; freeing null
        // does nothing.
        std::free(path);  // the shell's memory is the C allocator's (CoTaskMemFree)
        out.emplace_back(std::error_code(hr, host::win::win32_category()), hr == S_OK ? std::move(text) : std::u16string());
    }
    return out;
}

folder_list get_logged_on_users_special_folders(const std::vector<GUID>& folder_ids) {
    folder_list out;
    PWTS_SESSION_INFOW sessions = nullptr;
    DWORD count = 0;
    if (!WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count)) {
        utils::report_error(host::win::make_win32_error(GetLastError()), u"enumerate sessions");
        return out;
    }
    UTILS_LOG(3, u"enumerated %lu sessions", count);
    for (DWORD i = 0; i < count; ++i) {
        const DWORD session = sessions[i].SessionId;
        if (sessions[i].State != WTSActive) {
            UTILS_LOG(1, u"ignore session %lu because it is not active", session);
            continue;
        }
        auto token = get_session_user_token(session);
        // A session without a user token is passed over and the others still count.
        if (!token) continue;
        owned_handle owned(token.value);
        auto answers = query_user_special_folders(owned.get(), folder_ids);
        UTILS_LOG(3, u"found %zu folders from session %lu", answers.size(), session);
        for (std::size_t k = 0; k < answers.size(); ++k) {
            std::u16string id = format_guid(folder_ids[k]);
            auto& [code, path] = answers[k];
            if (code) {
                UTILS_LOG(4, u"\t folder[%s]: <%hs>", id, code.message());
                continue;
            }
            UTILS_LOG(3, u"\t folder[%s]: %s", id, path);
            // id is moved from here, so the log line that prints it has to come first.
            out.emplace_back(std::move(id), path);
        }
    }
    WTSFreeMemory(sessions);
    return out;
}

}  // namespace halvo::detail

namespace halvo {
folder_list get_logged_on_users_special_folders(const std::vector<GUID>& folder_ids) {
    return detail::get_logged_on_users_special_folders(folder_ids);
}
}  // namespace halvo
