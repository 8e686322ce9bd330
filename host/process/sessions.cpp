/*
 * Lists login sessions from logind's state files, utmp or a hand-driven source, and serves them
 * through the Terminal Services calls. Those calls ask session_source(), a mutex-guarded global
 * filled on first use, for a fresh listing every time. A watch pairs a pollable descriptor with
 * read(): for logind and utmp, read() lists again and compares with the previous listing, while
 * the manual source queues its changes per watcher. SessionChangeSignal runs a thread that polls
 * one such watch and sets an event, so that callers can wait on a handle.
 */
#include "host/process/sessions.h"

#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/timerfd.h>
#include <unistd.h>
#include <utmp.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <thread>
#include <utility>

#include "host/process/identity.h"
#include "host/process/impersonation.h"
#include "host/sync/sync.h"
#include "host/text/utf.h"
#include "host/win/errors.h"

namespace host::process {

namespace {

constexpr const char* kServicesStation = "Services";

// The three sources below each start their listing with this entry, so session 0 is there even
// when nothing else can be read. It has no uid.
SessionInfo services_session() {
    SessionInfo s;
    s.id = 0;
    s.station = kServicesStation;
    s.state = WTSDisconnected;
    return s;
}

// Sorts by id and keeps one entry per id: 3, 0, 3 becomes 0, 3. std::unique removes only
// neighbours, so the sort must come first. Two utmp terminals can share one login session, which
// is where duplicates come from.
void sort_sessions(std::vector<SessionInfo>& v) {
    std::sort(v.begin(), v.end(), [](const SessionInfo& a, const SessionInfo& b) { return a.id < b.id; });
    v.erase(std::unique(v.begin(), v.end(), [](const SessionInfo& a, const SessionInfo& b) { return a.id == b.id; }),
            v.end());
}

// Reads and clears a counter descriptor (eventfd, timerfd); inotify's events are read and dropped.
void drain(int fd) {
    char buf[4096];
    // The descriptor must be non-blocking: the loop ends when read() finds nothing left, and a
    // blocking one would hang there.
    while (::read(fd, buf, sizeof buf) > 0) {
    }
}

// A watch that lists the source again whenever its descriptor fires and reports the difference.
class ListingWatch final : public SessionWatch {
public:
    // Takes ownership of fd, which must already be armed. The baseline is listed after that, so a
    // change in between still fires the descriptor and the next read() sees a consistent picture.
    ListingWatch(std::shared_ptr<SessionSource> source, int fd) : source_(std::move(source)), fd_(fd) {
        last_ = source_->sessions();
    }
    ~ListingWatch() override { ::close(fd_); }
    int fd() const override { return fd_; }
    std::vector<SessionChange> read() override {
        // Drain before listing: a change that arrives after the drain makes the descriptor
        // readable again. In the reverse order its wake-up could be thrown away while the listing
        // still lacks it.
        drain(fd_);
        auto now = source_->sessions();
        auto changes = diff_sessions(last_, now);
        last_ = std::move(now);
        return changes;
    }

private:
    std::shared_ptr<SessionSource> source_;
    int fd_;
    std::vector<SessionInfo> last_;
};

std::optional<std::uint32_t> parse_u32(std::string_view s) {
    std::uint32_t v = 0;
    // from_chars takes no leading blank or sign and reports overflow through ec. Comparing p with
    // the end rejects trailing characters, so "12x" gives none rather than 12.
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// logind's state files: KEY=VALUE lines.
class LogindSource final : public SessionSource, public std::enable_shared_from_this<LogindSource> {
public:
    explicit LogindSource(std::filesystem::path folder) : folder_(std::move(folder)) {}

    std::vector<SessionInfo> sessions() override {
        std::vector<SessionInfo> out{services_session()};
        std::error_code ec;
        // The error_code forms keep a missing or unreadable folder from throwing; the loop ends
        // and what was gathered, at least session 0, is returned.
        for (std::filesystem::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
            std::string name = it->path().filename().string();
            if (name.empty() || name[0] == '.') continue;
            auto id = logind_id(name);
            // Id 0 is taken by the services' entry; a file of that id would compete with it in
            // sort_sessions.
            if (!id || *id == 0) continue;
            auto s = read_session(it->path(), *id);
            if (s) out.push_back(std::move(*s));
        }
        sort_sessions(out);
        return out;
    }

    std::unique_ptr<SessionWatch> watch() override {
        int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd < 0) return nullptr;
        // Covers files that appear or vanish, by rename too, and files rewritten in place. The
        // events serve only as a wake-up; what changed is found by listing again.
        if (::inotify_add_watch(fd, folder_.c_str(), IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_CLOSE_WRITE) < 0) {
            ::close(fd);
            return nullptr;
        }
        // shared_from_this() needs an object owned by a shared_ptr, which
        // make_logind_session_source provides. The watch then keeps the source alive.
        return std::make_unique<ListingWatch>(shared_from_this(), fd);
    }

    // Plain numbers map to themselves, and "c5" gives 0x40000005. The bound on N keeps the sum at
    // or below 0x7FFFFFFF, so it can neither wrap around nor equal kNoSession.
    static std::optional<std::uint32_t> logind_id(std::string_view name) {
        if (auto v = parse_u32(name)) return v;
        if (name.size() > 1 && name[0] == 'c') {
            auto v = parse_u32(name.substr(1));
            if (v && *v < 0x40000000u) return 0x40000000u + *v;
        }
        return std::nullopt;
    }

private:
    // Gives none for a file that vanished since the folder was read, has no valid UID, belongs to
    // another class or is closing; sessions() then leaves it out.
    static std::optional<SessionInfo> read_session(const std::filesystem::path& file, std::uint32_t id) {
        std::ifstream in(file);
        if (!in) return std::nullopt;
        std::map<std::string, std::string, std::less<>> kv;
        std::string line;
        std::size_t total = 0;
        // Stops when the line lengths add up to 64 KiB, which bounds the map for an oversized
        // file. The line that reaches the limit is dropped.
        while (std::getline(in, line) && (total += line.size()) < 65536) {
            auto eq = line.find('=');
            if (eq == std::string::npos) continue;
            // Splits at the first '=', so later ones stay in the value. emplace keeps the first
            // value of a repeated key.
            kv.emplace(line.substr(0, eq), line.substr(eq + 1));
        }
        auto get = [&](std::string_view k) -> std::string {
            auto it = kv.find(k);
            return it == kv.end() ? std::string() : it->second;
        };
        auto uid = parse_u32(get("UID"));
        if (!uid) return std::nullopt;
        std::string cls = get("CLASS");
        // A file without CLASS counts as a user session; only a different, stated class is left
        // out.
        if (!cls.empty() && cls != "user") return std::nullopt;
        if (get("STATE") == "closing") return std::nullopt;
        SessionInfo s;
        s.id = id;
        s.uid = static_cast<uid_t>(*uid);
        s.remote = get("REMOTE") == "1";
        // || binds tighter than ?:, so a session is active when ACTIVE is 1 or when it is remote.
        // A remote session is never listed as disconnected.
        s.state = get("ACTIVE") == "1" || s.remote ? WTSActive : WTSDisconnected;
        s.station = get("TTY");
        // Without a TTY the display names the station, and without either a name is made up:
        // remote session 7 becomes "RDP-Tcp#7".
        if (s.station.empty()) s.station = get("DISPLAY");
        if (s.station.empty()) s.station = s.remote ? "RDP-Tcp#" + std::to_string(id) : "Console";
        return s;
    }

    std::filesystem::path folder_;
};

// A utmp field that is completely filled has no terminating zero, so the length is bounded by the
// field's size.
std::string fixed_text(const char* p, std::size_t n) { return std::string(p, ::strnlen(p, n)); }

// utmp's logins whose process lives.
class UtmpSource final : public SessionSource, public std::enable_shared_from_this<UtmpSource> {
public:
    UtmpSource(std::filesystem::path file, int interval_ms) : file_(std::move(file)), interval_ms_(interval_ms) {}

    std::vector<SessionInfo> sessions() override {
        std::vector<SessionInfo> out{services_session()};
        std::ifstream in(file_, std::ios::binary);
        struct utmp u;
        // utmp holds a few records per terminal; a damaged tail record is ignored.
        for (int n = 0; n < 65536 && in.read(reinterpret_cast<char*>(&u), sizeof u); ++n) {
            if (u.ut_type != USER_PROCESS || u.ut_pid <= 0) continue;
            // Signal 0 only probes. A failure with EPERM means the process exists under another
            // user, so only ESRCH drops the record.
            if (::kill(u.ut_pid, 0) != 0 && errno == ESRCH) continue;
            std::uint32_t sid = session_id(u.ut_pid);
            if (sid == 0) continue;  // the kernel keeps no login session for it
            SessionInfo s;
            s.id = sid;
            s.uid = login_uid(u.ut_pid);
            if (!s.uid) continue;
            s.station = fixed_text(u.ut_line, sizeof u.ut_line);
            std::string host = fixed_text(u.ut_host, sizeof u.ut_host);
            // A host that starts with a colon, such as ":0", is a local X display and not another
            // machine.
            s.remote = !host.empty() && host[0] != ':';
            // Every utmp login counts as active, so a ListingWatch on this source can report
            // logons and logoffs but no connects or disconnects.
            s.state = WTSActive;
            out.push_back(std::move(s));
        }
        sort_sessions(out);
        return out;
    }

    std::unique_ptr<SessionWatch> watch() override {
        int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        if (fd < 0) return nullptr;
        itimerspec t{};
        t.it_interval.tv_sec = interval_ms_ / 1000;
        // Splits the interval into whole seconds and the rest: 2500 ms gives 2 s and 500000000 ns.
        t.it_interval.tv_nsec = static_cast<long>(interval_ms_ % 1000) * 1000000;
        // The first expiry needs a value of its own; left at zero, the timer would be disarmed.
        t.it_value = t.it_interval;
        if (::timerfd_settime(fd, 0, &t, nullptr) != 0) {
            ::close(fd);
            return nullptr;
        }
        return std::make_unique<ListingWatch>(shared_from_this(), fd);
    }

private:
    static std::optional<uid_t> login_uid(pid_t pid) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/loginuid");
        std::string text;
        if (!(in >> text)) return std::nullopt;
        auto v = parse_u32(text);
        // The kernel shows 0xFFFFFFFF for a process whose login uid was never set.
        if (!v || *v == 0xFFFFFFFFu) return std::nullopt;
        return static_cast<uid_t>(*v);
    }

    std::filesystem::path file_;
    int interval_ms_;
};

std::mutex g_source_mutex;
// Empty until first use or after null is installed. g_source_mutex is also held while the default
// is created, so simultaneous first callers get the same source.
std::shared_ptr<SessionSource> g_source;

}  // namespace

// Indexes both listings by id and walks the union in id order. With 1 and 2 active locally before,
// and 2 disconnected and 3 new after, the result is logoff of 1, console disconnect of 2, logon of
// 3. The maps point into the arguments, which must outlive the call. A change of uid or station
// under the same id is not reported.
std::vector<SessionChange> diff_sessions(const std::vector<SessionInfo>& before, const std::vector<SessionInfo>& after) {
    std::map<std::uint32_t, const SessionInfo*> old_by_id, new_by_id;
    for (auto& s : before)
        if (s.id != 0) old_by_id.emplace(s.id, &s);
    for (auto& s : after)
        if (s.id != 0) new_by_id.emplace(s.id, &s);
    std::map<std::uint32_t, bool> ids;
    for (auto& [id, _] : old_by_id) ids[id] = true;
    for (auto& [id, _] : new_by_id) ids[id] = true;
    std::vector<SessionChange> out;
    for (auto& [id, _] : ids) {
        auto o = old_by_id.find(id);
        auto n = new_by_id.find(id);
        if (o == old_by_id.end()) {
            out.push_back({id, WTS_SESSION_LOGON});
        } else if (n == new_by_id.end()) {
            out.push_back({id, WTS_SESSION_LOGOFF});
        } else {
            // Only active or not active matters, so a move from WTSConnected to WTSIdle gives no
            // code. The new entry decides between the remote and console codes.
            bool was = o->second->state == WTSActive, is = n->second->state == WTSActive;
            bool remote = n->second->remote;
            if (!was && is) out.push_back({id, remote ? WTS_REMOTE_CONNECT : WTS_CONSOLE_CONNECT});
            if (was && !is) out.push_back({id, remote ? WTS_REMOTE_DISCONNECT : WTS_CONSOLE_DISCONNECT});
        }
    }
    return out;
}

std::shared_ptr<SessionSource> make_logind_session_source(std::filesystem::path folder) {
    return std::make_shared<LogindSource>(std::move(folder));
}

std::shared_ptr<SessionSource> make_utmp_session_source(std::filesystem::path utmp_file, int interval_ms) {
    // At least 10 ms: an interval of zero would disarm the timer in UtmpSource::watch(), and its
    // watch would never fire.
    return std::make_shared<UtmpSource>(std::move(utmp_file), std::max(interval_ms, 10));
}

std::shared_ptr<SessionSource> make_system_session_source() {
    std::error_code ec;
    if (std::filesystem::is_directory("/run/systemd/sessions", ec))
        return make_logind_session_source("/run/systemd/sessions");
    return make_utmp_session_source(_PATH_UTMP);
}

// Callers get their own reference, so a source replaced in the meantime stays alive until they are
// done with it.
std::shared_ptr<SessionSource> session_source() {
    std::lock_guard lock(g_source_mutex);
    if (!g_source) g_source = make_system_session_source();
    return g_source;
}

// Returns null if no source was in place yet. Watches already handed out stay with the source that
// made them.
std::shared_ptr<SessionSource> set_session_source(std::shared_ptr<SessionSource> source) {
    std::lock_guard lock(g_source_mutex);
    return std::exchange(g_source, std::move(source));
}

// ---- ManualSessionSource ---------------------------------------------------------------

struct ManualSessionSource::Queue {
    std::mutex mutex;
    std::deque<SessionChange> changes;
    // Readable while its counter is not zero; publish_locked adds to it and QueueWatch::read()
    // resets it.
    int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ~Queue() {
        if (fd >= 0) ::close(fd);
    }
};

namespace {
class QueueWatch final : public SessionWatch {
public:
    explicit QueueWatch(std::shared_ptr<ManualSessionSource::Queue> q) : q_(std::move(q)) {}
    int fd() const override { return q_->fd; }
    std::vector<SessionChange> read() override {
        // One lock spans both the drain and the taking of the changes. publish_locked appends and
        // writes under the same lock, so changes cannot be left in the queue with the descriptor
        // already cleared.
        std::lock_guard lock(q_->mutex);
        drain(q_->fd);
        std::vector<SessionChange> out(q_->changes.begin(), q_->changes.end());
        q_->changes.clear();
        return out;
    }

private:
    std::shared_ptr<ManualSessionSource::Queue> q_;
};
}  // namespace

std::vector<SessionInfo> ManualSessionSource::sessions() {
    std::lock_guard lock(mutex_);
    std::vector<SessionInfo> out{services_session()};
    out.insert(out.end(), sessions_.begin(), sessions_.end());
    sort_sessions(out);
    return out;
}

std::optional<std::vector<SessionInfo>> ManualSessionSource::listing(DWORD& error) {
    {
        // This lock must end before sessions() is called, which takes the same non-recursive
        // mutex.
        std::lock_guard lock(mutex_);
        error = listing_error_;
    }
    if (error) return std::nullopt;
    return sessions();
}

void ManualSessionSource::fail_listing(DWORD error) {
    std::lock_guard lock(mutex_);
    listing_error_ = error;
}

std::unique_ptr<SessionWatch> ManualSessionSource::watch() {
    auto q = std::make_shared<Queue>();
    if (q->fd < 0) return nullptr;
    std::lock_guard lock(mutex_);
    // The source holds queues only weakly, so a queue dies with its watch; the expired references
    // are removed here.
    std::erase_if(queues_, [](const std::weak_ptr<Queue>& w) { return w.expired(); });
    queues_.push_back(q);
    return std::make_unique<QueueWatch>(std::move(q));
}

// The caller holds mutex_, which gives all watchers the same order of changes. Locks are taken as
// mutex_, then the queue's; QueueWatch::read() takes only the latter, so the two cannot deadlock.
// An empty list still wakes the watchers, whose read() may then return nothing.
void ManualSessionSource::publish_locked(const std::vector<SessionChange>& changes) {
    for (auto& w : queues_) {
        auto q = w.lock();
        if (!q) continue;
        std::lock_guard lock(q->mutex);
        q->changes.insert(q->changes.end(), changes.begin(), changes.end());
        std::uint64_t one = 1;
        // The result can be ignored: a full counter refuses the write, but the descriptor is
        // readable then anyway.
        [[maybe_unused]] auto n = ::write(q->fd, &one, sizeof one);
    }
}

// An id already present is replaced, not doubled, and a logon is still published.
void ManualSessionSource::logon(std::uint32_t id, uid_t uid, std::string station, bool remote) {
    std::lock_guard lock(mutex_);
    std::erase_if(sessions_, [&](const SessionInfo& s) { return s.id == id; });
    sessions_.push_back(SessionInfo{id, uid, std::move(station), WTSActive, remote});
    publish_locked({{id, WTS_SESSION_LOGON}});
}

// The logoff is published even when the id was not listed.
void ManualSessionSource::logoff(std::uint32_t id) {
    std::lock_guard lock(mutex_);
    std::erase_if(sessions_, [&](const SessionInfo& s) { return s.id == id; });
    publish_locked({{id, WTS_SESSION_LOGOFF}});
}

void ManualSessionSource::set_state(std::uint32_t id, WTS_CONNECTSTATE_CLASS state) {
    std::lock_guard lock(mutex_);
    for (auto& s : sessions_) {
        if (s.id != id) continue;
        // A copy of the entry before the change lets diff_sessions choose the code: a local
        // session going from active to disconnected gives WTS_CONSOLE_DISCONNECT.
        auto before = std::vector<SessionInfo>{s};
        s.state = state;
        publish_locked(diff_sessions(before, {s}));
    }
}

void ManualSessionSource::notify(std::uint32_t id, DWORD code) {
    std::lock_guard lock(mutex_);
    publish_locked({{id, code}});
}

}  // namespace host::process

// ---- Terminal Services ---------------------------------------------------------------------

BOOL WTSEnumerateSessionsW(HANDLE server, DWORD reserved, DWORD version, PWTS_SESSION_INFOW* sessions, DWORD* count) {
    if (server != WTS_CURRENT_SERVER_HANDLE || reserved != 0 || version != 1 || !sessions || !count) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DWORD error = 0;
    // listing() rather than sessions(), because only it can report that the source failed.
    auto listed = host::process::session_source()->listing(error);
    if (!listed) {
        SetLastError(error);
        return FALSE;
    }
    auto& list = *listed;
    std::vector<std::u16string> names;
    std::size_t text_units = 0;
    for (auto& s : list) {
        names.push_back(host::text::to_utf16(s.station));
        text_units += names.back().size() + 1;
    }
    std::size_t head = list.size() * sizeof(WTS_SESSION_INFOW);
    // One block holds the array and then the texts, so a single free releases everything.
    // "Services" and "Console" take 2 * 24 bytes for the array and 9 + 8 text units with their
    // terminators. The array goes first to keep malloc's alignment.
    auto* block = static_cast<unsigned char*>(std::malloc(head + text_units * sizeof(WCHAR) + 1));
    if (!block) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    auto* info = reinterpret_cast<WTS_SESSION_INFOW*>(block);
    auto* text = reinterpret_cast<WCHAR*>(block + head);
    for (std::size_t i = 0; i < list.size(); ++i) {
        info[i].SessionId = list[i].id;
        info[i].State = list[i].state;
        info[i].pWinStationName = text;
        std::copy(names[i].begin(), names[i].end(), text);
        text += names[i].size();
        *text++ = 0;
    }
    *sessions = info;
    *count = static_cast<DWORD>(list.size());
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

void WTSFreeMemory(PVOID memory) { std::free(memory); }

std::optional<host::process::SessionInfo> host::process::listed_session(std::uint32_t id) {
    // Uses sessions(), so an error set with fail_listing() does not affect this lookup.
    for (auto& s : session_source()->sessions())
        if (s.id == id) return s;
    SetLastError(ERROR_FILE_NOT_FOUND);
    return std::nullopt;
}

BOOL WTSQuerySessionInformationW(HANDLE server, DWORD session, WTS_INFO_CLASS info_class, LPWSTR* buffer,
                                 DWORD* bytes) {
    if (server != WTS_CURRENT_SERVER_HANDLE || !buffer || !bytes) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The placeholder must be resolved first, as the lookup compares real ids.
    if (session == WTS_CURRENT_SESSION) session = host::process::thread_session();
    auto found = host::process::listed_session(session);
    // listed_session has already set the last error.
    if (!found) return FALSE;
    std::vector<unsigned char> value;
    auto text = [&](const std::string& t) {
        auto w = host::text::to_utf16(t);
        // The zero-filled extra unit is the terminator. Even an empty text thus gives a block that
        // is not empty.
        value.resize((w.size() + 1) * sizeof(WCHAR), 0);
        std::memcpy(value.data(), w.data(), w.size() * sizeof(WCHAR));
    };
    auto number = [&](DWORD v) {
        value.resize(sizeof v);
        std::memcpy(value.data(), &v, sizeof v);
    };
    switch (info_class) {
    case WTSSessionId:
        number(found->id);
        break;
    case WTSConnectState:
        number(static_cast<DWORD>(found->state));
        break;
    case WTSWinStationName:
        text(found->station);
        break;
    case WTSUserName: {
        std::string name;
        if (found->uid) {
            passwd pw{}, *res = nullptr;
            char buf[4096];
            // An unknown uid, or an entry too large for buf, leaves the name empty and the query
            // still succeeds.
            if (::getpwuid_r(*found->uid, &pw, buf, sizeof buf, &res) == 0 && res) name = pw.pw_name;
        }
        text(name);
        break;
    }
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    void* block = std::malloc(value.size());
    if (!block) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    std::memcpy(block, value.data(), value.size());
    *buffer = static_cast<LPWSTR>(block);
    *bytes = static_cast<DWORD>(value.size());
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

DWORD WTSGetActiveConsoleSessionId() {
    // Takes the first match in the listing, which the sources here sort by id: with local sessions
    // 2 and 5 active, the answer is 2.
    for (auto& s : host::process::session_source()->sessions())
        if (s.id != 0 && s.state == WTSActive && !s.remote) return s.id;
    return host::process::kNoSession;
}

namespace host::process {

struct SessionChangeSignal::State {
    HANDLE event = nullptr;
    std::unique_ptr<SessionWatch> watch;
    // An eventfd the destructor writes to, so that the thread leaves a poll that has no timeout.
    int stop = -1;
    std::thread thread;
};

std::unique_ptr<SessionChangeSignal> SessionChangeSignal::start(HANDLE event) {
    HANDLE copy = nullptr;
    // The signal works on its own copy, so the caller may close its handle while the thread runs.
    if (!DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS))
        return nullptr;
    auto watch = session_source()->watch();
    const int stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (!watch || stop < 0) {
        if (stop >= 0) ::close(stop);
        CloseHandle(copy);
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    std::unique_ptr<SessionChangeSignal> signal(new SessionChangeSignal);
    signal->state_ = std::make_unique<State>();
    signal->state_->event = copy;
    signal->state_->watch = std::move(watch);
    signal->state_->stop = stop;
    // Started last, because run() reads the watch and the stop descriptor from state_ at once.
    signal->state_->thread = std::thread([raw = signal.get()] { raw->run(); });
    return signal;
}

void SessionChangeSignal::run() {
    pollfd fds[2] = {{state_->watch->fd(), POLLIN, 0}, {state_->stop, POLLIN, 0}};
    while (true) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Stop is checked first, so a pending change does not set the event once the signal is
        // being destroyed.
        if (fds[1].revents) return;
        // Several changes read together set the event once, and a wake-up without changes does not
        // set it. The event does not say what changed; a waiter has to list the sessions itself.
        if (!state_->watch->read().empty()) SetEvent(state_->event);
    }
}

SessionChangeSignal::~SessionChangeSignal() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(state_->stop, &one, sizeof one);
    // The thread uses both descriptors and the event handle, so it must have ended before they are
    // closed.
    state_->thread.join();
    ::close(state_->stop);
    CloseHandle(state_->event);
}

}  // namespace host::process
