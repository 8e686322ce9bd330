// One reporting session: a fanotify group over the watched filesystems, the process
// events, the reporter threads and the watchdog.
//
// Threads: the reading thread reads the kernel's events and answers at once what needs
// no reporter (exempt processes, events no enabled rule wants); reporter threads match
// the rules and call the reporter; the watchdog answers allow for a blocking event still
// unanswered after the answer time-out. An event's answer is written once: whoever
// claims it first (reporter thread, watchdog, stop) writes it.
#pragma once

#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/sensor/episode_limiter.h"
#include "host/sensor/pyx_control.h"
#include "host/sensor/state.h"
#include "host/sensor/stealth.h"

namespace host::sensor {

inline constexpr DWORD kDefaultAnswerTimeoutMs = 30000;
// Events waiting for a reporter thread (write asks included) beyond this are allowed
// unjudged (counted as lost and, for blocking ones, with the time-outs; logged at most
// once a minute).
inline constexpr std::size_t kMaxQueued = 8192;
// The write asks (a copy of the file before it changes) run on threads of their own, so
// a slow copy never holds the scans up. Waiting ones wait for them in order: a writer
// waits for its copy (at most the answer time-out) rather than write unasked, which
// would leave its file without a backup.
inline constexpr unsigned kWriteAskThreads = 2;

// Whether the process's thread blocked in opening a file opens it for writing (O_WRONLY,
// O_RDWR, O_TRUNC, creat), read from /proc/<pid>/task/*/syscall. What cannot be told
// counts as writing: openat2 (its flags are in memory), no thread in an open (io_uring),
// several threads in one, an unreadable /proc. A thread in execve maps a program: reading.
bool opens_for_writing(pid_t pid, const char* proc_root = "/proc");

class Event final : public IPyxEvent {
public:
    enum class Kind { Open, Exec, CloseWrite, Exit };
    // `waits` false: an execution told after it went on (nothing to answer).
    Event(Kind kind, int fd, pid_t pid, int pidfd, std::uint64_t id, bool waits = true);

    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override;
    DWORD GetReportType() override { return PYX_REPORT_TYPE_REACTION; }
    ULONGLONG GetAccessMask() override { return access_; }
    DWORD GetRuleId(GUID* rule_id) override;
    DWORD GetRelatedCount() override { return static_cast<DWORD>(related_.size()); }
    const PyxRelatedRule* NextRelated(const PyxRelatedRule* previous) override;
    DWORD GetObjectType() override { return object_type_; }
    ULONGLONG GetInitiatorProcessId() override { return static_cast<ULONGLONG>(initiator_pid_); }
    ULONGLONG GetTargetProcessId() override { return static_cast<ULONGLONG>(target_pid_); }
    LPCWSTR GetInitiatorPath() override { return initiator_path_.empty() ? nullptr : initiator_path_.c_str(); }
    LPCWSTR GetTargetPath(DWORD) override { return target_path_.empty() ? nullptr : target_path_.c_str(); }
    ULONGLONG GetIdentity() override { return id_; }
    ULONGLONG GetValue(DWORD index) override;
    DWORD GetCommandLine(LPCWSTR* text, DWORD* length) override;
    int GetObjectDescriptor() override { return fd_; }
    BOOL IsBlocking() override { return blocking_; }
    // The group's pidfd names the process that acts: an execution's is its target.
    int GetTargetProcessDescriptor() override { return kind_ == Kind::Exec ? pidfd_ : -1; }
    DWORD GetStealthIoControl(IPyxStealthIo** control) override;

    // Engine side.
    Kind kind() const { return kind_; }
    bool blocking() const { return blocking_; }
    int fd() const { return fd_; }
    pid_t pid() const { return pid_; }
    // Reads what matching and the reporter need (paths, file identity); `exe_cache` gives
    // the image path of an ended process.
    void prepare(const std::u16string& cached_exit_path);
    // The file's type, keys, size and mount as the reading thread took them (one statx per
    // event): prepare uses them rather than asking again.
    void set_file(const struct statx& sx);
    // An open for writing is first a file write (kPyxAccessWrite, with its stealth
    // access), then the section it always is.
    void begin_write_ask();
    // The states and image of the event's process, read when the event was: the process
    // may be gone when its event is judged.
    void set_process(ProcessTable::States states, std::u16string image) {
        states_ = std::move(states);
        image_ = std::move(image);
        have_states_ = true;
    }
    void end_write_ask();
    MatchObject initiator_object() const;
    MatchObject target_object() const;
    void set_rules(const GUID& first, std::vector<PyxRelatedRule> related);
    // True once for the caller that takes the right to answer.
    // The access going on ends what the stealth access may read.
    bool claim() {
        if (answered_.exchange(true, std::memory_order_acq_rel)) return false;
        if (stealth_) stealth_->revoke();
        return true;
    }
    bool answered() const { return answered_.load(std::memory_order_acquire); }
    std::chrono::steady_clock::time_point deadline;
    const struct stat* file_stat() const { return have_stat_ ? &stat_ : nullptr; }

private:
    ~Event();
    Kind kind_;
    std::atomic<ULONG> refs_{1};
    int fd_;
    pid_t pid_;
    int pidfd_;
    std::uint64_t id_;
    bool blocking_;
    std::atomic<bool> answered_{false};
    DWORD object_type_ = PYX_OBJECT_INVALID;
    ULONGLONG access_ = 0;
    pid_t initiator_pid_ = 0, target_pid_ = 0;
    std::u16string initiator_path_, target_path_;
    struct stat stat_ {};
    bool have_stat_ = false;
    bool file_taken_ = false;
    std::optional<std::uint64_t> mount_id_;
    std::uint64_t session_ = 0;
    GUID rule_id_{};
    std::vector<PyxRelatedRule> related_;
    bool prepared_ = false;
    std::unique_ptr<EventStealthIo> stealth_;  // made before the write ask, kept to the end
    ProcessTable::States states_;
    std::u16string image_;
    bool have_states_ = false;
};

struct Counters {
    std::atomic<std::uint64_t> events{0}, asked{0}, reported{0}, allowed{0}, blocked{0}, timeouts{0}, own_process{0},
        unmatched{0}, marks_added{0}, marks_dropped{0}, marks_flushed{0}, lost{0};
};

class Engine : public std::enable_shared_from_this<Engine> {
public:
    Engine(const GUID& product, PyxEventReporter* reporter, unsigned threads, DWORD timeout_ms);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    DWORD start();
    // Answers every waiting access allow and returns once the threads ended (or, for a
    // second caller, once the first caller's stop ended).
    void stop();

    // True on one of this engine's reporter threads (inside a reporter call).
    bool on_reporter_thread() const;

    // Some enabled rule targets writes (asked at opens by processes with a state).
    bool watches_writes() { return rules()->wants_writes; }
    // `what`: PYX_IGNORE_OPENS, PYX_IGNORE_EXECUTIONS and/or PYX_IGNORE_EXECUTION_WAITS.
    // While writes are watched and some process has a state, opens are not marked (a marked
    // file's opens never reach the rules, its writes neither): only executions are, or
    // ERROR_NOT_SUPPORTED.
    DWORD add_ignore_mark(int fd, DWORD what);
    DWORD remove_ignore_mark(int fd);
    DWORD clear_ignore_marks();
    void set_timeout(DWORD ms) { timeout_ms_.store(ms ? ms : 1); }
    void fill(PyxStatistics& out) const;

private:
    void read_loop();
    void work_loop();
    void watchdog_loop();
    void on_fanotify(const fanotify_event_metadata* m, int pidfd);
    void on_process_exit(pid_t pid);
    // Reads the kernel's queue dry.
    void read_events(char* buffer, std::size_t size);
    // After the queue was read dry with `exits` exits counted: the exits seen go on to the
    // reporters, and the states of processes every engine read past are dropped.
    void finish_exits(std::uint64_t exits);
    void wake();
    void on_process_exec(pid_t pid, bool from_poll = false);
    void read_process_connector();
    void poll_proc();
    // Opens the attribute group and a descriptor of each watched filesystem.
    void follow_attribute_changes();
    // Drops the ignore mark of the file open as `fd` (or named by `path` from it), and its
    // attribute watch.
    bool drop_mark(int fd, const char* path = nullptr);
    // Reads the attribute group dry: each file it names loses its mark.
    void read_attribute_changes();
    void handle(Event* ev);
    // Whether the FAN_OPEN_EXEC of `pid` on the file `st` follows a start it asked about
    // (forgotten then).
    bool start_was_asked(pid_t pid, const struct stat& st);
    // A start told without waiting that the answer refuses.
    void end_told_start(Event* ev);
    // Matches the rules and asks the reporter: false when no rule matched.
    bool judge(Event* ev, bool& allow, bool& report);
    void write_ask_loop();
    // The next event of the queue; null once stopping.
    Event* take(std::deque<Event*>& queue, std::condition_variable& cv);
    void report(Event* ev);
    void ask_write(Event* ev);
    // False when another answer came first.
    bool answer(Event* ev, bool allow, bool by_watchdog = false);
    void respond(int fd, bool allow);
    void enqueue(Event* ev);
    std::shared_ptr<const RuleSet> rules();

    GUID product_;
    PyxEventReporter* reporter_;
    unsigned threads_;
    std::atomic<DWORD> timeout_ms_;
    Counters counters_;

    EpisodeLimiter overflow_log_;

    int fan_fd_ = -1;
    bool reports_pidfd_ = false;  // FAN_REPORT_PIDFD: each event names its process by a pidfd
    int wake_fd_ = -1;
    int proc_fd_ = -1;  // netlink process connector; -1: /proc is polled
    // Marked files' attribute changes (mode, owner, times, links change the file's identity
    // without modifying it, and the kernel keeps an ignore mark through them): a group of
    // its own, reporting file handles as FAN_ATTRIB needs; -1 when the kernel has none, and
    // then nothing is marked. A descriptor per watched filesystem, by fsid, opens a handle.
    int attr_fd_ = -1;
    std::vector<std::pair<std::array<int, 2>, int>> fs_fds_;
    std::mutex stop_mutex_;
    bool started_ = false;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> quit_reader_{false};

    std::thread reader_, watchdog_;
    std::vector<std::thread> workers_;

    std::mutex queue_mutex_;
    std::condition_variable queue_cv_;
    std::deque<Event*> queue_;

    std::vector<std::thread> write_workers_;
    std::condition_variable write_cv_;  // with queue_mutex_
    std::deque<Event*> write_queue_;

    std::mutex pending_mutex_;
    std::condition_variable pending_cv_;
    std::deque<Event*> pending_;
    bool watchdog_quit_ = false;
    std::chrono::steady_clock::time_point watchdog_next_{};  // when the watchdog wakes next

    std::mutex rules_mutex_;
    std::shared_ptr<const RuleSet> rules_;
    std::uint64_t rules_generation_ = 0;

    // Image paths of running processes (for exits), and the /proc poller's last view.
    std::mutex images_mutex_;
    struct ProcessImage {
        std::u16string path;
        bool from_exec = false;  // named by the execution's own event
    };
    std::map<pid_t, ProcessImage> images_;
    std::vector<pid_t> proc_seen_;
    std::chrono::steady_clock::time_point next_proc_poll_{};

    // Starts asked about (FAN_OPEN_EXEC_PERM) whose FAN_OPEN_EXEC has not come yet: the
    // process and its image's device and inode.
    std::mutex starts_asked_mutex_;
    std::map<pid_t, std::pair<dev_t, ino_t>> starts_asked_;

    // Exits seen by the reading thread, handled once it read every event queued before.
    std::vector<pid_t> exited_;
    // The number of the last exit (ProcessTable::last_exit) this engine read its queue past.
    std::atomic<std::uint64_t> read_past_{0};
    std::mutex wake_mutex_;  // wake_fd_ against its close
};

// Engines reporting in this process (ignore marks act on all of them).
std::vector<std::shared_ptr<Engine>> reporting_engines();

}  // namespace host::sensor
