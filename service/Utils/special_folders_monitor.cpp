/*
 * Merges the folders remembered in a setting with those of the users logged on now, writes the
 * merged list back, and returns the entries whose folder id is reported now. The monitor runs this
 * for three folder ids when it is made and at each logon, and drops the returned list, because the
 * rewritten setting is the result it wants. Monitors share one session monitor, which lives as
 * long as somebody holds it.
 */
#include "service/Utils/special_folders_monitor.h"

#include <mutex>

#include "host/fs/fileapi.h"
#include "host/paths/shell.h"
#include "host/process/sessions.h"
#include "host/win/errors.h"
#include "service/Utils/error_categories.h"
#include "service/Utils/utils_log.h"

namespace halvo {
namespace {

// Pieces split at "|", each at "="; a piece that does not give two non-empty parts is dropped.
folder_list parse_cache(const std::u16string& text, std::size_t& pieces) {
    // "A=C:\x|B|" counts two pieces but yields one entry, since "B" has no "="; the empty piece
    // after the last bar is not counted.
    folder_list out;
    pieces = 0;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t bar = text.find(u'|', start);
        if (bar == std::u16string::npos) bar = text.size();
        std::u16string_view piece(text.data() + start, bar - start);
        // For the last piece this lands one past the text's size, which ends the loop.
        start = bar + 1;
        if (piece.empty()) continue;
        ++pieces;
        std::size_t eq = piece.find(u'=');
        if (eq == std::u16string_view::npos || piece.find(u'=', eq + 1) != std::u16string_view::npos) continue;
        auto id = piece.substr(0, eq), path = piece.substr(eq + 1);
        if (id.empty() || path.empty()) continue;
        out.emplace_back(std::u16string(id), std::u16string(path));
    }
    return out;
}

// Any failure to read the attributes counts as absent.
bool exists(const std::u16string& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

}  // namespace

folder_list get_users_special_folders_impl(const std::vector<GUID>& folder_ids, utils::settings_section* fetcher) {
    std::u16string stored;
    if (fetcher && FAILED(fetcher->get_string(kUsersSpecialFoldersCache, stored))) stored.clear();
    std::size_t pieces = 0;
    folder_list parsed = parse_cache(stored, pieces);
    UTILS_LOG(3, u"%zu folders read from cache", pieces);

    folder_list cache;
    for (auto& [id, path] : parsed) {
        if (exists(path)) {
            UTILS_LOG(1, u"\tfolder from cache: {%s}='%s'", id, path);
            cache.emplace_back(id, path);
        } else {
            UTILS_LOG(3, u"cached path {%s}='%s' doesn't exist, it will be removed from folders cache", id, path);
        }
    }

    folder_list current = get_logged_on_users_special_folders(folder_ids);
    for (auto& entry : current) {
        // The path alone decides, compared exactly. Entries added by this loop are compared too,
        // so a path shared by two sessions is stored once.
        bool known = false;
        for (auto& c : cache) known = known || c.second == entry.second;
        if (known) continue;
        UTILS_LOG(1, u"add {%s}='%s' into cache", entry.first, entry.second);
        cache.push_back(entry);
    }

    std::u16string joined;
    for (auto& [id, path] : cache) joined += id + u"=" + path + u"|";
    UTILS_LOG(3, u"saving new folder list into registry: %s", joined);
    // A failed write is only reported; the merged list still serves this call.
    HRESULT hr = fetcher ? fetcher->set_string(kUsersSpecialFoldersCache, joined) : E_FAIL;
    if (FAILED(hr))
        utils::report_error(std::error_code(hr, host::win::win32_category()),
                            u"settings->set_string(users_special_folders_cache)");

    folder_list answer;
    for (auto& c : cache) {
        // Folders of users now logged off are returned too, as long as a current entry has the
        // same folder id.
        bool wanted = false;
        for (auto& cur : current) wanted = wanted || cur.first == c.first;
        if (wanted) answer.push_back(c);
    }
    return answer;
}

folder_list get_users_special_folders(const std::vector<GUID>& folder_ids) {
    auto fetcher = utils::open_settings_section(u"KOL");
    return get_users_special_folders_impl(folder_ids, fetcher.get());
}

// The weak pointer does not keep the monitor alive, and the lock makes lookup and creation one
// step, so simultaneous first callers get the same object.
std::shared_ptr<session_monitor> get_shared_session_monitor() {
    static std::mutex m;
    static std::weak_ptr<session_monitor> current;
    std::lock_guard lock(m);
    auto monitor = current.lock();
    if (!monitor) {
        monitor = session_monitor::create();
        current = monitor;
    }
    return monitor;
}

class user_folders_monitor::impl {
public:
    impl() : sessions_(get_shared_session_monitor()) {
        subscription_ = sessions_->subscribe([this](std::uint32_t session, std::uint32_t code) {
            if (code != WTS_SESSION_LOGON) return;
            UTILS_LOG(3, u"user_folders_monitor received WTS_SESSION_LOGON for session %u", session);
            refresh();
        });
        // Runs after subscribing, so a logon between the two steps is not missed.
        refresh();
    }
    ~impl() {
        // The callback captures this, so it is cancelled before the members go away.
        subscription_.cancel();
        sessions_.reset();
    }

private:
    static void refresh() { get_users_special_folders({FOLDERID_Desktop, FOLDERID_Documents, FOLDERID_Startup}); }

    std::shared_ptr<session_monitor> sessions_;
    experimental::Keelbase::subscription subscription_;
};

std::shared_ptr<user_folders_monitor> user_folders_monitor::create() {
    std::shared_ptr<user_folders_monitor> m(new user_folders_monitor());
    m->impl_ = std::make_unique<impl>();
    return m;
}

// Defined here because unique_ptr needs the complete impl to delete it.
user_folders_monitor::~user_folders_monitor() = default;

}  // namespace halvo
