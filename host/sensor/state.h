// Process-wide state of the sensor library: the program's services (VyrpyxaAttach), the
// kept policies and their groups, process states, exempt processes and the engines that
// report.
#pragma once

#include <sys/types.h>

#include <tuple>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "host/sensor/policy.h"
#include "host/sensor/pyx_control.h"

namespace host::sensor {

// ---- The program's services ---------------------------------------------------------
void attach(const VyrpyxaHostCalls* calls);
// Lines of the library: level 1 critical .. 5 verbose.
void log_line(int level, std::string_view line);
// The Windows form of a Linux path; empty when it has none.
std::u16string windows_path(const std::string& linux_path);
std::optional<std::u16string> registry_string(std::u16string_view key, std::u16string_view value);
std::uint64_t cache_attribute(int fd, std::uint32_t id);
// The folders whose filesystems are watched.
std::vector<std::string> watched_roots();
// The watched folders a run recorded in <data>/sensor-roots (one line, ':' between them),
// used when HALVO_SENSOR_ROOTS is not set; none for a missing file or one anybody but
// root or this user may have written.
std::optional<std::vector<std::string>> recorded_roots();

// ---- Policies -----------------------------------------------------------------------
// The enabled rules of one point product, in policy order then document order.
struct RuleSet {
    struct Entry {
        std::shared_ptr<const Policy> policy;
        const Rule* rule;
    };
    std::vector<Entry> rules;
    bool wants[10] = {};  // some enabled rule targets this object type
    // Some enabled rule targets file writes (kPyxAccessWrite): asked at the open for
    // writing of a process that carries a process state.
    bool wants_writes = false;
};

class PolicyStore {
public:
    // Adds or replaces; kept on disk when sticky. 0 or a Win32 code.
    DWORD add(std::string_view xml);
    DWORD remove(const GUID& policy_id);
    DWORD enable_group(const GUID& policy_id, std::u16string_view group, bool enable);
    std::shared_ptr<const RuleSet> rules_for(const GUID& product);
    // Bumped on every change; engines compare it to refresh their rules.
    std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
    // Takes in policies another process added or removed since the last look.
    void refresh();

private:
    struct Kept {
        std::shared_ptr<const Policy> policy;
        std::uint64_t order = 0;
    };
    std::filesystem::path folder() const;
    void load_locked();
    void bump_locked();

    std::mutex mutex_;
    std::map<GUID, Kept> policies_;
    std::map<std::pair<GUID, std::u16string>, bool> groups_;  // switched groups (upper case)
    std::map<GUID, std::shared_ptr<const RuleSet>> cache_;
    std::uint64_t next_order_ = 1;
    std::atomic<std::uint64_t> generation_{1};
    bool loaded_ = false;
    std::filesystem::file_time_type seen_{};
};

PolicyStore& policies();

// ---- Processes ----------------------------------------------------------------------
// A process's start time (clock ticks since boot), 0 when it is gone.
std::uint64_t process_start_time(pid_t pid);
// A process's parent, 0 when it is gone.
pid_t process_parent(pid_t pid);

class ProcessTable {
public:
    DWORD set_state(pid_t pid, std::u16string_view name, std::uint64_t value);
    // Sets the state and gives its value before (0 when unset or another process's).
    DWORD exchange_state(pid_t pid, std::u16string_view name, std::uint64_t value, std::uint64_t& previous);
    // Whether some state of the pid is not 0 (no check that the pid is the same process:
    // the match that follows reads the state properly). Cheap while nothing has a state.
    bool may_have_state(pid_t pid) const;
    // Whether some process has a state that is not 0.
    bool any_state() const;
    using States = std::map<std::u16string, std::uint64_t>;
    // 0 when never set or the process is gone.
    std::uint64_t state(pid_t pid, std::u16string_view name);
    // All states of the process behind an event being read (empty when none). While some
    // engine reads events, a process that is gone keeps its states for this until its exit
    // is dropped (ended, drop_ended): its last events may be read after it ended.
    States states_of(pid_t pid);
    // A new process starts with the states `from` has (its parent at the fork, or the
    // nearest ancestor that has some): what a watched program forks is watched too. A
    // process already known as itself keeps its own. True when it took some.
    bool inherit(pid_t pid, pid_t from);
    // An unknown process whose fork was not seen (no process connector): takes the states
    // of its nearest ancestor that has some, through the parents /proc names now.
    void inherit_from_ancestors(pid_t pid);
    // Engines reading events: start and stop.
    void add_reader(int n) { readers_.fetch_add(n, std::memory_order_acq_rel); }
    void exempt(pid_t pid, bool on);
    // Processes running the program file (device and inode, taken now) are exempt too.
    DWORD exempt_image(const std::string& linux_path, bool on);
    bool is_exempt(pid_t pid) const;

    // An exit seen: the process's states and exemption stay until every reporting engine
    // has read its queue past the exit (drop_ended). The exit's number, 0 when the process
    // had nothing to keep. At most kMaxEnded exits are kept; beyond, the oldest goes.
    std::uint64_t ended(pid_t pid);
    // The number of the last exit kept (exits are numbered from 1).
    std::uint64_t last_exit() const { return exit_number_.load(std::memory_order_acquire); }
    bool any_ended() const { return ended_count_.load(std::memory_order_acquire) != 0; }
    // Drops what the exits numbered up to `number` kept.
    void drop_ended(std::uint64_t number);
    // Exits that were lost (the process connector dropped some): every process of the
    // table that is gone counts as ended now.
    void end_gone();
    static constexpr std::size_t kMaxEnded = 4096;

private:
    struct Entry {
        std::uint64_t start = 0;
        States states;
    };
    // The entry while `pid` still names its process (or is gone); else dropped.
    const Entry* current_locked(pid_t pid, std::uint64_t start_now, bool gone_too);
    void drop_locked(pid_t pid);
    mutable std::mutex mutex_;
    std::map<pid_t, Entry> table_;
    std::map<pid_t, std::uint64_t> ended_;  // pid -> its exit's number
    std::atomic<std::uint64_t> exit_number_{0};
    std::atomic<std::size_t> ended_count_{0};
    std::atomic<int> readers_{0};
    std::set<pid_t> exempt_;
    std::atomic<std::size_t> exempt_count_{0};
    std::atomic<std::size_t> table_count_{0};
    std::set<std::pair<dev_t, ino_t>> images_;
    std::atomic<std::size_t> image_count_{0};
};

ProcessTable& processes();

// The signature engine's daemon reads its own temporary files, so its accesses are never
// asked about. It is known by what cannot be borrowed: the process listening on the
// engine's socket (<run>/vyrcore.sock, root's), held through a pidfd while it runs, or,
// while none is known, a process running the engine's program as root (the daemon
// starting, before it listens and drops its privileges). The program file alone is not
// enough: any user may run it.
class EngineDaemon {
public:
    // True when `pid` is the engine daemon running now. A process running the engine's
    // program while none is known (it just started, or restarted) makes it ask the socket.
    bool is_engine(pid_t pid);

private:
    bool learn_locked();
    // A daemon listening on a socket not asked before is learnt without waiting for an
    // access of its own (each socket file is asked once; its peer must run the program).
    bool learn_new_socket_locked();
    void forget_locked();
    std::mutex mutex_;
    int pidfd_ = -1;
    pid_t pid_ = 0;
    // The socket file last asked: device, inode and change time (a new bind is a new file,
    // even where a freed inode number is given again).
    std::tuple<dev_t, ino_t, std::int64_t, std::int64_t> asked_socket_{0, 0, 0, 0};
};

EngineDaemon& engine_daemon();

}  // namespace host::sensor
