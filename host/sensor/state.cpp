// Process-wide state of the sensor library.
#include "host/sensor/state.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "host/path/drives.h"
#include "host/paths/paths.h"
#include "host/text/case.h"
#include "host/text/utf.h"
#include "host/win/errors.h"

namespace host::sensor {

using host::win::win32_from_errno;

namespace {

// The host's callbacks and watched roots, taken as one unit. Once attach() has put an instance in
// the slot it is not changed again, so readers can use it without holding calls_mutex.
struct Calls {
    VyrpyxaHostCalls calls{};
    std::vector<std::string> roots;
    // Tells an attached but empty list from none at all: with it set, watched_roots() returns the
    // empty list instead of looking elsewhere.
    bool roots_given = false;
};

// Guards the shared pointer in the slot, not the callbacks. They run after calls() has let go of
// it, so a callback may itself use this library's functions that call calls().
std::mutex calls_mutex;

// One holder for the attached calls (never destroyed: reporter threads may read it late).
std::shared_ptr<const Calls>& calls_slot() {
    static auto* slot = new std::shared_ptr<const Calls>(std::make_shared<Calls>());
    return *slot;
}

// Returns a counted copy, so a caller in the middle of a callback keeps its own Calls alive while
// attach() puts a new one in the slot.
std::shared_ptr<const Calls> calls() {
    std::lock_guard lock(calls_mutex);
    return calls_slot();
}

// Empty pieces are skipped: "/a::/b:" with ':' gives "/a" and "/b", and an empty text gives an
// empty list. The loop ends because start becomes text.size() + 1 after the last piece.
std::vector<std::string> split_roots(std::string_view text, char sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(sep, start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) out.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

const host::path::DriveMap& default_map() {
    static const host::path::DriveMap map = host::path::DriveMap::defaults();
    return map;
}

}  // namespace

// Replaces the whole set at once. A null argument installs a blank one, which brings back the
// built-in fallbacks: stderr logging, the default drive map and the search for roots.
void attach(const VyrpyxaHostCalls* in) {
    auto c = std::make_shared<Calls>();
    if (in) {
        c->calls = *in;
        if (in->watched_roots) {
            c->roots_given = true;
            const char* p = in->watched_roots;
            // The list is a run of NUL-ended strings closed by an empty one: "/\0/home\0\0" gives
            // "/" and "/home". Each is copied, so watched_roots() does not read the host's buffer
            // later. At most 256 entries are taken.
            for (int i = 0; *p && i < 256; ++i) {
                std::string root(p);
                p += root.size() + 1;
                c->roots.push_back(std::move(root));
            }
        }
    }
    std::lock_guard lock(calls_mutex);
    calls_slot() = std::move(c);
}

// With a log callback the host receives each level and does its own filtering. Without one, lines
// above level 4 are dropped and the rest go to stderr, where 0 and negative levels are shown as
// "?".
void log_line(int level, std::string_view line) {
    auto c = calls();
    // A string_view need not end in NUL, and both the callback and fprintf need a C string.
    std::string text(line);
    if (c->calls.log) {
        c->calls.log(level, text.c_str());
        return;
    }
    static const char* names[] = {"?", "critical", "error", "warning", "info", "verbose"};
    if (level > 4) return;
    std::fprintf(stderr, "vyrpyxa %s: %s\n", names[level < 0 || level > 5 ? 0 : level], text.c_str());
}

// An empty result means the path could not be translated. An attached callback is the sole
// authority: when it fails, the default drive map is not tried instead.
std::u16string windows_path(const std::string& linux_path) {
    auto c = calls();
    if (c->calls.to_windows) {
        std::u16string buffer(1024, u'\0');
        // The first try has room for 1024 units, terminator included. Only
        // ERROR_INSUFFICIENT_BUFFER earns a second one, with 32768 units; any other error, or a
        // second failure, gives an empty path.
        for (int attempt = 0; attempt < 2; ++attempt) {
            DWORD rc = c->calls.to_windows(linux_path.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
            if (rc == 0) {
                // The buffer is still at its full size, so it is cut at the terminator. Otherwise
                // the string would carry trailing NULs and compare unequal to the same path.
                buffer.resize(host::text::wcslen16(buffer.c_str()));
                return buffer;
            }
            if (rc != ERROR_INSUFFICIENT_BUFFER) return {};
            buffer.assign(32768, u'\0');
        }
        return {};
    }
    std::error_code ec;
    host::WinPath w = host::path::to_windows(host::LinuxPath(linux_path), default_map(), ec);
    return ec ? std::u16string() : w.str();
}

// Handed to parse_policy as its way to look up registry values. A missing callback and a failed
// lookup both come back as nullopt, and there is no retry with a larger buffer as in
// windows_path().
std::optional<std::u16string> registry_string(std::u16string_view key, std::u16string_view value) {
    auto c = calls();
    if (!c->calls.registry_string) return std::nullopt;
    std::u16string k(key), v(value), buffer(2048, u'\0');
    if (c->calls.registry_string(k.c_str(), v.c_str(), buffer.data(), static_cast<DWORD>(buffer.size())) != 0)
        return std::nullopt;
    buffer.resize(host::text::wcslen16(buffer.c_str()));
    return buffer;
}

// Returns 0 when there is no callback or it fails, so callers cannot tell that from an attribute
// whose value is 0.
std::uint64_t cache_attribute(int fd, std::uint32_t id) {
    auto c = calls();
    ULONGLONG v = 0;
    if (!c->calls.cache_attribute || c->calls.cache_attribute(fd, id, &v) != 0) return 0;
    return v;
}

std::optional<std::vector<std::string>> recorded_roots() {
    // Only a regular file of root's (or this user's) that nobody else may write: the
    // run-time folder is everyone's, the data folder is not.
    const auto path = host::paths::data_dir() / "sensor-roots";
    // O_NOFOLLOW refuses a symbolic link in the last path component, and O_NONBLOCK keeps the open
    // from hanging if the name is a FIFO. The checks below use fstat on the opened descriptor, so
    // they describe the very file that is read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::string text(4096, '\0');
    // Stays -1 when the ownership or mode check fails, so a refused file and a failed read leave
    // by the same path below.
    ssize_t n = -1;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_uid == 0 || st.st_uid == ::geteuid()) &&
        !(st.st_mode & (S_IWGRP | S_IWOTH)))
        n = ::read(fd, text.data(), text.size());
    ::close(fd);
    if (n < 0) return std::nullopt;
    text.resize(static_cast<std::size_t>(n));
    // Only the first line counts, and only what one read of up to 4096 bytes returned. A line of
    // just colons gives no roots and is treated like a missing file.
    if (auto nl = text.find('\n'); nl != std::string::npos) text.resize(nl);
    auto roots = split_roots(text, ':');
    if (roots.empty()) return std::nullopt;
    return roots;
}

// The first source that answers wins: the host's list, then the environment variable, then the
// recorded file, then the mount table. A variable that is set but empty also counts as an answer
// and gives an empty list.
std::vector<std::string> watched_roots() {
    auto c = calls();
    if (c->roots_given) return c->roots;
    if (const char* env = std::getenv("HALVO_SENSOR_ROOTS")) return split_roots(env, ':');
    if (auto recorded = recorded_roots()) return *recorded;
    // "/" and every mounted disk filesystem.
    std::vector<std::string> roots{"/"};
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    while (std::getline(mounts, line)) {
        // id parent major:minor root mount-point options... - type source super-options
        std::istringstream in(line);
        std::string id, parent, dev, root, point, word;
        in >> id >> parent >> dev >> root >> point;
        // The number of optional fields before the "-" varies from line to line, so words are
        // skipped up to it. The file system type and source are the two words that follow.
        while (in >> word && word != "-") {
        }
        std::string type, source;
        in >> type >> source;
        static const char* disk[] = {"ext2", "ext3", "ext4", "xfs", "btrfs", "vfat", "exfat", "ntfs", "ntfs3",
                                     "f2fs", "jfs", "reiserfs", "zfs", "hfsplus"};
        bool is_disk = false;
        for (const char* d : disk) is_disk = is_disk || type == d;
        // "/" is in the list already. Requiring a source under /dev/ leaves out mounts of a listed
        // type that are not backed by a device node.
        if (is_disk && point != "/" && source.rfind("/dev/", 0) == 0) roots.push_back(point);
    }
    return roots;
}

// ---- Policies -------------------------------------------------------------------------

PolicyStore& policies() {
    // Allocated once and never deleted, so a thread still running while the process exits does not
    // meet a destroyed store. processes() and engine_daemon() do the same.
    static auto* store = new PolicyStore;
    return *store;
}

std::filesystem::path PolicyStore::folder() const { return host::paths::data_dir() / "pyx" / "policies"; }

// To be called with mutex_ held after a change to policies_ or groups_. Sets already handed out by
// rules_for() stay valid but old; a changed generation_ shows that a new one should be fetched.
void PolicyStore::bump_locked() {
    cache_.clear();
    generation_.fetch_add(1, std::memory_order_acq_rel);
}

// Brings the sticky policies in line with the folder; mutex_ must be held. The public methods call
// it before they look anything up, so the usual cost is one timestamp query.
void PolicyStore::load_locked() {
    std::error_code ec;
    auto dir = folder();
    auto stamp = std::filesystem::last_write_time(dir, ec);
    // With the folder missing or unreadable, what is in memory stays as it is, including the
    // policies added only for this process.
    if (ec) {
        if (!loaded_) loaded_ = true;
        return;
    }
    // A directory's timestamp moves when entries are added, removed or renamed, not when a file is
    // rewritten in place. A changed policy must therefore arrive under a rename, as add() does it.
    if (loaded_ && stamp == seen_) return;
    loaded_ = true;
    seen_ = stamp;
    // Kept policies replace what this process had of them; the ones gone from disk go.
    std::map<GUID, Kept> next;
    // Policies that are not sticky exist only in memory and are carried over. Sticky ones are left
    // out here and come back only if their file is still there and parses.
    for (auto& [id, kept] : policies_)
        if (!kept.policy->sticky) next.emplace(id, kept);
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        if (entry.path().extension() != ".xml") continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto parsed = parse_policy(text, registry_string);
        if (!parsed.ok) {
            log_line(2, "kept policy " + entry.path().filename().string() + " does not parse: " + parsed.error);
            continue;
        }
        GUID id = parsed.policy.id;
        auto old = policies_.find(id);
        // A policy known before keeps its place in the order, so a reload does not change which
        // rules come first in rules_for(). Only new ids take the next number.
        std::uint64_t order = old != policies_.end() ? old->second.order : next_order_++;
        next[id] = Kept{std::make_shared<const Policy>(std::move(parsed.policy)), order};
    }
    policies_ = std::move(next);
    bump_locked();
}

void PolicyStore::refresh() {
    std::lock_guard lock(mutex_);
    load_locked();
}

// Parsing happens before the lock is taken, and a policy that does not parse changes nothing. For
// a sticky policy the file is written first: if that fails, the error is returned and the policies
// in memory stay as they were.
DWORD PolicyStore::add(std::string_view xml) {
    auto parsed = parse_policy(xml, registry_string);
    if (!parsed.ok) {
        log_line(2, "policy refused: " + parsed.error);
        return ERROR_INVALID_DATA;
    }
    std::lock_guard lock(mutex_);
    load_locked();
    GUID id = parsed.policy.id;
    if (parsed.policy.sticky) {
        std::error_code ec;
        auto dir = folder();
        std::filesystem::create_directories(dir, ec);
        ::chmod(dir.c_str(), 0700);
        auto name = dir / (host::win::format_guid_narrow(id) + ".xml");
        // The temporary file is in the same folder, so the rename replaces the old policy in one
        // step. Its name has no .xml extension, so load_locked() passes over a leftover one.
        auto temp = dir / (".partial-" + host::win::format_guid_narrow(id));
        int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return win32_from_errno(errno);
        std::size_t done = 0;
        // write() may take only part of the data or be interrupted by a signal, so the loop goes
        // on from the bytes already done. For 10 bytes with 6 taken, the next call offers the last
        // 4.
        while (done < xml.size()) {
            ssize_t n = ::write(fd, xml.data() + done, xml.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // errno is saved at once because close() and unlink() may overwrite it. A write
                // that returned 0 may leave it at 0, hence the EIO, so that a failure is not
                // reported as success.
                int e = errno;
                ::close(fd);
                ::unlink(temp.c_str());
                return win32_from_errno(e ? e : EIO);
            }
            done += static_cast<std::size_t>(n);
        }
        ::fsync(fd);
        ::close(fd);
        if (::rename(temp.c_str(), name.c_str()) != 0) {
            int e = errno;
            ::unlink(temp.c_str());
            return win32_from_errno(e);
        }
        // The rename changed the folder's timestamp. Taking it over keeps the next load_locked()
        // from reading every file again because of this store's own write.
        seen_ = std::filesystem::last_write_time(dir, ec);
    }
    auto old = policies_.find(id);
    std::uint64_t order = old != policies_.end() ? old->second.order : next_order_++;
    policies_[id] = Kept{std::make_shared<const Policy>(std::move(parsed.policy)), order};
    bump_locked();
    return 0;
}

// ERROR_NOT_FOUND if the id is unknown. For a sticky policy the file goes too, or the next reload
// would bring it back.
DWORD PolicyStore::remove(const GUID& policy_id) {
    std::lock_guard lock(mutex_);
    load_locked();
    auto it = policies_.find(policy_id);
    if (it == policies_.end()) return ERROR_NOT_FOUND;
    if (it->second.policy->sticky) {
        std::error_code ec;
        std::filesystem::remove(folder() / (host::win::format_guid_narrow(policy_id) + ".xml"), ec);
        seen_ = std::filesystem::last_write_time(folder(), ec);
    }
    policies_.erase(it);
    // The group switches are keyed by policy id and would otherwise apply again to a later policy
    // with the same id. Replacing a policy through add() keeps them.
    for (auto g = groups_.begin(); g != groups_.end();) g = g->first.first == policy_id ? groups_.erase(g) : std::next(g);
    bump_locked();
    return 0;
}

// Records a switch that overrides the enabled flag of each rule in the group. The group must occur
// in the policy, compared without regard to case, and the key is upper-cased to match the lookup
// in rules_for(). Switches are held in memory only.
DWORD PolicyStore::enable_group(const GUID& policy_id, std::u16string_view group, bool enable) {
    std::lock_guard lock(mutex_);
    load_locked();
    auto it = policies_.find(policy_id);
    if (it == policies_.end()) return ERROR_NOT_FOUND;
    bool found = false;
    for (const Rule& r : it->second.policy->rules) found = found || host::text::equals_nocase(r.group, group);
    if (!found) return ERROR_NOT_FOUND;
    groups_[{policy_id, host::text::to_upper(group)}] = enable;
    bump_locked();
    return 0;
}

// Builds the active rules of one product, in the order the policies were first added, and caches
// them until bump_locked(). A product without policies gets an empty set, not null.
std::shared_ptr<const RuleSet> PolicyStore::rules_for(const GUID& product) {
    std::lock_guard lock(mutex_);
    load_locked();
    if (auto c = cache_.find(product); c != cache_.end()) return c->second;
    std::vector<const Kept*> ordered;
    for (const auto& [id, kept] : policies_)
        if (kept.policy->product == product) ordered.push_back(&kept);
    std::sort(ordered.begin(), ordered.end(), [](const Kept* a, const Kept* b) { return a->order < b->order; });
    auto set = std::make_shared<RuleSet>();
    for (const Kept* k : ordered) {
        for (const Rule& r : k->policy->rules) {
            bool on = r.enabled;
            auto g = groups_.find({k->policy->id, host::text::to_upper(r.group)});
            if (g != groups_.end()) on = g->second;
            if (!on) continue;
            // The raw rule pointer points into the policy, so the shared pointer stored beside it
            // is what keeps it valid after the policy is removed or replaced.
            set->rules.push_back({k->policy, &r});
            for (const SubRule& t : r.targets) {
                // The wants table is indexed by object type and only types below 10 are recorded;
                // the check keeps a larger number from a policy out of the index.
                if (t.object_type < 10) set->wants[t.object_type] = true;
                if (t.object_type != PYX_OBJECT_FILE) continue;
                for (const MatchData& d : t.data)
                    if (d.type == MatchType::AccessMask && !d.exclude)
                        for (std::uint64_t bits : d.numbers)
                            if (bits & kPyxAccessWrite) set->wants_writes = true;
            }
        }
    }
    cache_[product] = set;
    return set;
}

// ---- Processes ------------------------------------------------------------------------

namespace {

// Fields of /proc/<pid>/stat after the command name: the parent (field 4) and the start
// time (field 22). False when the process is gone.
bool read_stat(pid_t pid, pid_t& parent, std::uint64_t& start) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[1024];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return false;
    buf[n] = 0;
    // The command name may hold spaces and parentheses: fields start after the last ')'.
    const char* p = std::strrchr(buf, ')');
    if (!p) return false;
    // The count starts at 2, the command name, and each space opens the next field. After "(a b) S
    // 41 ..." the first space opens field 3, the second field 4, and 41 becomes the parent. The
    // loop leaves p on the first digit of field 22.
    int field = 2;
    parent = 0;
    for (++p; *p && field < 22; ++p) {
        if (*p != ' ') continue;
        ++field;
        if (field == 4) parent = static_cast<pid_t>(std::strtol(p + 1, nullptr, 10));
    }
    start = std::strtoull(p, nullptr, 10);
    return field == 22;
}

}  // namespace

// The start time serves as identity: together with the pid it tells a process from a later one
// that got the same number. 0 means that the process is gone or its entry could not be read.
std::uint64_t process_start_time(pid_t pid) {
    pid_t parent = 0;
    std::uint64_t start = 0;
    return read_stat(pid, parent, start) ? start : 0;
}

pid_t process_parent(pid_t pid) {
    pid_t parent = 0;
    std::uint64_t start = 0;
    return read_stat(pid, parent, start) ? parent : 0;
}

ProcessTable& processes() {
    static auto* table = new ProcessTable;
    return *table;
}

DWORD ProcessTable::set_state(pid_t pid, std::u16string_view name, std::uint64_t value) {
    std::uint64_t previous = 0;
    return exchange_state(pid, name, value, previous);
}

// Stores a state and hands back the old value, 0 if there was none. A process whose start time
// cannot be read is refused with ERROR_INVALID_PARAMETER, as the entry could not be tied to it.
DWORD ProcessTable::exchange_state(pid_t pid, std::u16string_view name, std::uint64_t value, std::uint64_t& previous) {
    previous = 0;
    std::uint64_t start = process_start_time(pid);
    if (!start) return ERROR_INVALID_PARAMETER;
    std::lock_guard lock(mutex_);
    Entry& e = table_[pid];
    table_count_.store(table_.size(), std::memory_order_release);
    // A fresh entry, or one left by an earlier process with this pid. The old states are cleared,
    // and so is the pending exit mark, since drop_ended() would otherwise delete the new process's
    // states.
    if (e.start != start) {
        e = Entry{start, {}};
        if (ended_.erase(pid)) ended_count_.store(ended_.size(), std::memory_order_release);
    }
    std::uint64_t& slot = e.states[std::u16string(name)];
    previous = slot;
    slot = value;
    return 0;
}

// A stored 0 counts as unset, here and in may_have_state(). The atomic count answers the common
// case of an empty table without taking the lock.
bool ProcessTable::any_state() const {
    if (table_count_.load(std::memory_order_acquire) == 0) return false;
    std::lock_guard lock(mutex_);
    for (const auto& [pid, entry] : table_)
        for (const auto& [name, value] : entry.states)
            if (value) return true;
    return false;
}

// Compares no start time, so true may refer to an earlier process with this pid. It is a cheap
// filter; state(), states_of() and inherit() do the exact check.
bool ProcessTable::may_have_state(pid_t pid) const {
    if (table_count_.load(std::memory_order_acquire) == 0) return false;
    std::lock_guard lock(mutex_);
    auto it = table_.find(pid);
    if (it == table_.end()) return false;
    for (const auto& [name, value] : it->second.states)
        if (value) return true;
    return false;
}

// Returns the entry only if it belongs to the process that has the pid now; mutex_ must be held
// and start_now read beforehand. gone_too decides whether an ended process still counts while
// readers_ is not 0. The pointer is good only until the table changes or the lock is released.
const ProcessTable::Entry* ProcessTable::current_locked(pid_t pid, std::uint64_t start_now, bool gone_too) {
    auto it = table_.find(pid);
    if (it == table_.end()) return nullptr;
    if (it->second.start == start_now) return &it->second;
    // Gone (no start time) while a reading thread may still read its events: its exit drops
    // it. Another start: the pid was used again.
    if (start_now == 0 && readers_.load(std::memory_order_acquire) != 0) return gone_too ? &it->second : nullptr;
    drop_locked(pid);
    return nullptr;
}

// Looks twice: the first pass answers unset names without touching /proc. The second repeats the
// lookup, because the table may have changed while the lock was free.
std::uint64_t ProcessTable::state(pid_t pid, std::u16string_view name) {
    {
        std::lock_guard lock(mutex_);
        auto it = table_.find(pid);
        if (it == table_.end()) return 0;
        auto s = it->second.states.find(std::u16string(name));
        if (s == it->second.states.end()) return 0;
        if (s->second == 0) return 0;
    }
    // A pid used again by another process reads unset (checked outside the lock).
    std::uint64_t now = process_start_time(pid);
    std::lock_guard lock(mutex_);
    const Entry* e = current_locked(pid, now, false);
    if (!e) return 0;
    auto s = e->states.find(std::u16string(name));
    return s == e->states.end() ? 0 : s->second;
}

// Unlike state(), this also returns the states of a process that has ended while events are still
// being read.
ProcessTable::States ProcessTable::states_of(pid_t pid) {
    if (!may_have_state(pid)) return {};
    std::uint64_t now = process_start_time(pid);
    std::lock_guard lock(mutex_);
    const Entry* e = current_locked(pid, now, true);
    return e ? e->states : States{};
}

// Copies the nonzero states of `from` to pid and returns true only if it stored them. An entry
// that already belongs to this very process is left alone.
bool ProcessTable::inherit(pid_t pid, pid_t from) {
    if (pid == from || !may_have_state(from)) return false;
    // 0 when the child ended already (its fork read late): it is kept as gone, since its
    // own children, and events it made, may still be read after it.
    const std::uint64_t start = process_start_time(pid);
    const std::uint64_t from_now = process_start_time(from);
    std::lock_guard lock(mutex_);
    // `from` may have ended already (a double fork): its states stay while its events
    // are read, and its exit comes after this fork.
    const Entry* source = current_locked(from, from_now, true);
    if (!source) return false;
    // Copied before the table is touched, so that the insertion below cannot affect what is being
    // read through source.
    States states;
    for (const auto& [name, value] : source->states)
        if (value) states.emplace(name, value);
    if (states.empty()) return false;
    auto [it, added] = table_.try_emplace(pid);
    // Another engine saw the fork first, or the process was given states of its own since.
    if (!added && it->second.start == start) return false;
    // With start 0, for a child already gone, the entry matches in current_locked() as long as the
    // pid has no process, and is dropped once another one uses it.
    it->second = Entry{start, std::move(states)};
    table_count_.store(table_.size(), std::memory_order_release);
    if (ended_.erase(pid)) ended_count_.store(ended_.size(), std::memory_order_release);
    return true;
}

// Gives a process without an entry the states of its nearest ancestor that has any, for example
// when its fork was not seen. The search stops at that ancestor even if inherit() then copies
// nothing.
void ProcessTable::inherit_from_ancestors(pid_t pid) {
    if (table_count_.load(std::memory_order_acquire) == 0) return;
    {
        std::lock_guard lock(mutex_);
        if (table_.count(pid)) return;
    }
    // Bounded: a parent loop cannot happen, but /proc is read while processes change.
    pid_t ancestor = pid;
    for (int depth = 0; depth < 64; ++depth) {
        ancestor = process_parent(ancestor);
        // 0 means the parent could not be read, and 1 is init, whose states are not passed down.
        if (ancestor <= 1) return;
        if (may_have_state(ancestor)) {
            inherit(pid, ancestor);
            return;
        }
    }
}

void ProcessTable::exempt(pid_t pid, bool on) {
    std::lock_guard lock(mutex_);
    if (on) exempt_.insert(pid);
    else exempt_.erase(pid);
    exempt_count_.store(exempt_.size(), std::memory_order_release);
}

// The exemption is tied to device and inode, not to the path. Other links to the file are covered
// too, while a new file put under the same name is not until this is called again.
DWORD ProcessTable::exempt_image(const std::string& linux_path, bool on) {
    struct stat st {};
    if (::stat(linux_path.c_str(), &st) != 0) return win32_from_errno(errno);
    if (!S_ISREG(st.st_mode)) return ERROR_INVALID_PARAMETER;
    std::lock_guard lock(mutex_);
    if (on) images_.insert({st.st_dev, st.st_ino});
    else images_.erase({st.st_dev, st.st_ino});
    image_count_.store(images_.size(), std::memory_order_release);
    return 0;
}

// This process is always exempt, and with both counts at 0 the answer needs neither the lock nor
// /proc. The stat on the exe link follows it to the running file and is done before locking.
bool ProcessTable::is_exempt(pid_t pid) const {
    if (pid == ::getpid()) return true;
    bool by_pid = exempt_count_.load(std::memory_order_acquire) != 0;
    bool by_image = image_count_.load(std::memory_order_acquire) != 0;
    if (!by_pid && !by_image) return false;
    struct stat st {};
    if (by_image) {
        char exe[64];
        std::snprintf(exe, sizeof exe, "/proc/%d/exe", static_cast<int>(pid));
        by_image = ::stat(exe, &st) == 0;
    }
    std::lock_guard lock(mutex_);
    if (by_pid && exempt_.count(pid)) return true;
    // by_image is false by now if the stat failed, so the zeroed st is not looked up.
    return by_image && images_.count({st.st_dev, st.st_ino}) != 0;
}

EngineDaemon& engine_daemon() {
    static auto* daemon = new EngineDaemon;
    return *daemon;
}

namespace {

#ifdef SO_PEERPIDFD
constexpr int kSoPeerPidfd = SO_PEERPIDFD;
#else
// Used when the build's headers lack the name. A kernel that does not know the option makes
// getsockopt fail, and learn_locked() then falls back to pidfd_open.
constexpr int kSoPeerPidfd = 77;
#endif

bool process_ended(int pidfd) {
    pollfd p{pidfd, POLLIN, 0};
    return ::poll(&p, 1, 0) != 0;  // readable once the process ended (or an error)
}

// Whether the process runs the engine's program file (as installed now).
bool runs_engine_program(pid_t pid) {
    // Device and inode are compared, so the path by which the program was started does not matter.
    // If either stat fails the answer is no.
    struct stat program {}, exe {};
    char link[64];
    std::snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(pid));
    return ::stat((host::paths::install_dir() / "vyrcore").c_str(), &program) == 0 && ::stat(link, &exe) == 0 &&
           program.st_dev == exe.st_dev && program.st_ino == exe.st_ino;
}

// Whether every user id of the process (real, effective, saved, file system) is root's.
bool runs_as_root(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Uid:", 0) != 0) continue;
        std::istringstream ids(line.substr(4));
        unsigned long id = 0;
        int n = 0;
        while (ids >> id) {
            if (id != 0) return false;
            ++n;
        }
        // All four ids must have been read and be 0; a shorter line, or none at all, counts as not
        // root.
        return n == 4;
    }
    return false;
}

}  // namespace

// While the known daemon lives, this is one poll and a comparison. The pidfd keeps referring to
// that process, so pid_ cannot silently come to mean another one. Once it has ended, the daemon is
// looked for again, from the cheapest check to the dearest.
bool EngineDaemon::is_engine(pid_t pid) {
    std::lock_guard lock(mutex_);
    if (pidfd_ >= 0 && !process_ended(pidfd_)) return pid == pid_;
    forget_locked();
    // Known from its socket, the running daemon spares every other access the look at its
    // program below (and its accesses the look at their credentials).
    if (learn_new_socket_locked()) return pid == pid_;
    if (!runs_engine_program(pid)) return false;
    // Starting, it runs as root until it listens and drops its privileges (loading its
    // libraries and settings must not wait for a scan by itself). Root needs no pass to
    // get around the sensor; any other user running the program gets none.
    if (runs_as_root(pid)) return true;
    // Needed although the new socket was tried above: learn_new_socket_locked() asks each socket
    // only once, and that one attempt may have failed.
    return learn_locked() && pid == pid_;
}

// Finds the daemon by connecting to its socket and asking the kernel who listens there. It sets
// pidfd_ and pid_ only on success. pidfd_ must be -1 on entry, since the old descriptor would be
// overwritten; is_engine() sees to that with forget_locked().
bool EngineDaemon::learn_locked() {
    const std::string path = (host::paths::run_dir() / "vyrcore.sock").string();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    struct stat st {};
    // The path must leave room for its terminating NUL in sun_path. lstat does not follow a link,
    // so only a socket itself, owned by root or this user, is accepted.
    if (path.size() >= sizeof addr.sun_path || ::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) ||
        (st.st_uid != 0 && st.st_uid != ::geteuid()))
        return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // Never waits for the engine: it may be waiting for this very answer.
    const int sock = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (sock < 0) return false;
    ucred cred{};
    socklen_t len = sizeof cred;
    int pidfd = -1;
    if (::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.pid > 0 &&
        (cred.uid == 0 || cred.uid == ::geteuid())) {
        len = sizeof pidfd;
        if (::getsockopt(sock, SOL_SOCKET, kSoPeerPidfd, &pidfd, &len) != 0) {
            // Older kernels: a pidfd by number, kept only while the listener still holds
            // the connection open (a pid used again would have hung it up first).
            pidfd = static_cast<int>(::syscall(SYS_pidfd_open, cred.pid, 0));
            pollfd p{sock, POLLRDHUP, 0};
            if (pidfd >= 0 && (::poll(&p, 1, 0) != 0)) {
                ::close(pidfd);
                pidfd = -1;
            }
        }
    }
    ::close(sock);
    if (pidfd < 0) return false;
    // The process may have ended between the connection and this point; its pid could then already
    // belong to another one.
    if (process_ended(pidfd)) {
        ::close(pidfd);
        return false;
    }
    pidfd_ = pidfd;
    pid_ = cred.pid;
    log_line(4, "the signature engine's daemon is process " + std::to_string(pid_));
    return true;
}

bool EngineDaemon::learn_new_socket_locked() {
    struct stat st {};
    const std::string path = (host::paths::run_dir() / "vyrcore.sock").string();
    if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
    // The change time is part of the key because an inode number can be reused when the daemon
    // removes its socket and creates a new one.
    const std::tuple<dev_t, ino_t, std::int64_t, std::int64_t> socket{st.st_dev, st.st_ino, st.st_ctim.tv_sec,
                                                                       st.st_ctim.tv_nsec};
    if (socket == asked_socket_) return false;
    // Noted before asking, so a failed attempt is not repeated on every access while the same
    // socket file stays in place.
    asked_socket_ = socket;
    if (!learn_locked()) return false;
    // The listener must also run the installed program. If it does not, what learn_locked() stored
    // is forgotten, or is_engine() would go on using it.
    if (runs_engine_program(pid_)) return true;
    forget_locked();
    return false;
}

void EngineDaemon::forget_locked() {
    if (pidfd_ >= 0) ::close(pidfd_);
    pidfd_ = -1;
    pid_ = 0;
}

// Removes all that is held under the pid: states, exemption and exit mark. mutex_ must be held,
// and the counts are updated so that the checks made without the lock stay right.
void ProcessTable::drop_locked(pid_t pid) {
    table_.erase(pid);
    table_count_.store(table_.size(), std::memory_order_release);
    if (exempt_.erase(pid)) exempt_count_.store(exempt_.size(), std::memory_order_release);
    if (ended_.erase(pid)) ended_count_.store(ended_.size(), std::memory_order_release);
}

// Marks a process as ended and returns the number of its exit, or 0 if nothing is held for it. Its
// entry stays until drop_ended() is given that number or a higher one. A second report of the same
// exit gets the same number.
std::uint64_t ProcessTable::ended(pid_t pid) {
    std::lock_guard lock(mutex_);
    if (!table_.count(pid) && !exempt_.count(pid)) return 0;
    auto [it, added] = ended_.try_emplace(pid, 0);
    if (!added) return it->second;
    const std::uint64_t number = exit_number_.load(std::memory_order_relaxed) + 1;
    it->second = number;
    // Limits the marks waiting for drop_ended(). Numbers only grow, so the smallest belongs to the
    // exit that has waited longest, and that process is dropped early.
    if (ended_.size() > kMaxEnded) {
        auto oldest = std::min_element(ended_.begin(), ended_.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
        drop_locked(oldest->first);
    }
    ended_count_.store(ended_.size(), std::memory_order_release);
    exit_number_.store(number, std::memory_order_release);
    return number;
}

void ProcessTable::drop_ended(std::uint64_t number) {
    std::lock_guard lock(mutex_);
    // Collected first because drop_locked() erases from ended_, which would invalidate the
    // iterator of the loop over it. With exits 5, 6 and 7 pending, number 6 drops the first two.
    std::vector<pid_t> done;
    for (const auto& [pid, n] : ended_)
        if (n <= number) done.push_back(pid);
    for (pid_t pid : done) drop_locked(pid);
}

// Catches up on exits that were not reported. The pids are copied because ended() takes mutex_
// itself and /proc is better read without it. A pid listed twice does no harm, as ended() gives it
// the same number again.
void ProcessTable::end_gone() {
    std::vector<pid_t> pids;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [pid, entry] : table_) pids.push_back(pid);
        for (pid_t pid : exempt_) pids.push_back(pid);
    }
    for (pid_t pid : pids)
        if (!process_start_time(pid)) ended(pid);
}

}  // namespace host::sensor
