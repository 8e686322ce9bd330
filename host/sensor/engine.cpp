// The fanotify engine of the sensor library.
#include "host/sensor/engine.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/fanotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <iterator>
#include <memory>
#include <optional>

#include "host/fs/mounts.h"
#include "host/path/drives.h"
#include "host/process/ioprio.h"
#include "host/process/proc_connector.h"
#include "host/text/utf.h"
#include "host/win/errors.h"

namespace host::sensor {

using host::win::win32_from_errno;

namespace {

std::atomic<std::uint64_t> next_event_id{1};

// The engine whose reporter thread this is (null elsewhere).
thread_local const Engine* reporter_thread_of = nullptr;

// Engines whose reading thread runs, for the exits they must all read past. Plain
// pointers: an engine leaves the list in its stop, before anything of it goes, and no
// reading thread ever holds an owning reference to an engine (it could be the last).
std::mutex readers_mutex;
std::vector<Engine*>& readers() {
    static auto* list = new std::vector<Engine*>;
    return *list;
}

std::mutex engines_mutex;
std::vector<std::weak_ptr<Engine>>& engines() {
    static auto* list = new std::vector<std::weak_ptr<Engine>>;
    return *list;
}

// One call for an event file's type, keys, size and the mount it was opened on.
bool stat_descriptor(int fd, struct statx& sx) {
    return ::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_TYPE | STATX_INO | STATX_SIZE | STATX_MNT_ID,
                   &sx) == 0;
}

std::string read_link(const char* path) {
    char buf[4096];
    ssize_t n = ::readlink(path, buf, sizeof buf);
    if (n <= 0 || n >= static_cast<ssize_t>(sizeof buf)) return {};
    return std::string(buf, static_cast<std::size_t>(n));
}

// The kernel names a file (and a process's image) as the mount namespace it was opened in
// sees it, and the text may name another file here. A file on a mount that is not in our
// namespace (a user's bind mount in a namespace of their own) keeps its names under a root
// nothing translates, so no record, restore, delete or exclusion takes it for our file of
// that name. The table is asked once per event.
class PathsHere {
public:
    std::u16string path(const std::string& linux_path, std::optional<std::uint64_t> mount_id) {
        if (linux_path.empty()) return {};
        // A kernel without mount ids (before 5.8) cannot tell: the path is taken as ours.
        if (mount_id && !own(*mount_id)) {
            std::error_code ec;
            const host::WinPath w = host::path::other_namespace_path(linux_path, ec);
            return ec ? std::u16string() : w.str();
        }
        return windows_path(linux_path);
    }

private:
    bool own(std::uint64_t id) {
        if (!table_) table_ = host::fs::MountTable::current();
        return table_ && table_->has_mount(id);
    }
    std::shared_ptr<const host::fs::MountTable> table_;
};

// The mount a /proc link (a process's exe) leads to; nullopt when the kernel gives none.
std::optional<std::uint64_t> mount_of_link(const char* link) {
    struct statx sx {};
    if (::statx(AT_FDCWD, link, AT_STATX_DONT_SYNC, STATX_MNT_ID, &sx) != 0) return std::uint64_t{0};  // gone: none of ours
    if (!(sx.stx_mask & STATX_MNT_ID)) return std::nullopt;
    return sx.stx_mnt_id;
}

std::u16string image_of(pid_t pid, PathsHere& here) {
    if (pid <= 0) return {};
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/exe", static_cast<int>(pid));
    std::string target = read_link(path);
    if (target.empty()) return {};
    return here.path(target, mount_of_link(path));
}

std::u16string image_of(pid_t pid) {
    PathsHere here;
    return image_of(pid, here);
}

// A small /proc file of a process, read whole (at most 4 KiB).
std::string proc_file(pid_t pid, const char* name) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/%s", static_cast<int>(pid), name);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

pid_t parent_of(pid_t pid) {
    std::string status = proc_file(pid, "status");
    std::size_t at = status.find("\nPPid:");
    if (at == std::string::npos) return 0;
    return static_cast<pid_t>(std::strtol(status.c_str() + at + 6, nullptr, 10));
}

std::uint64_t session_of(pid_t pid) {
    std::string s = proc_file(pid, "sessionid");
    if (s.empty()) return 0;
    std::uint64_t v = std::strtoull(s.c_str(), nullptr, 10);
    return v == 0xFFFFFFFFull ? 0 : v;
}

bool process_alive(int pidfd) {
#ifdef SYS_pidfd_send_signal
    if (pidfd < 0) return true;
    return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0 || errno != ESRCH;
#else
    (void)pidfd;
    return true;
#endif
}

// FAN_OPEN_EXEC tells a start whose wait a mark skips (it follows every allowed
// FAN_OPEN_EXEC_PERM too, and is dropped there).
// What changes a marked file's identity without modifying it: its mode, owner, times and
// links (FAN_ATTRIB), a rename (FAN_MOVE_SELF).
constexpr std::uint64_t kIdentityMask = FAN_ATTRIB | FAN_MOVE_SELF;
constexpr std::uint64_t kWatchMask = FAN_OPEN_PERM | FAN_OPEN_EXEC_PERM | FAN_OPEN_EXEC | FAN_CLOSE_WRITE;
constexpr std::uint64_t kIgnoreMask = FAN_OPEN_PERM | FAN_OPEN_EXEC_PERM | FAN_OPEN_EXEC;

}  // namespace

bool opens_for_writing(pid_t pid, const char* proc_root) {
    char path[128];
    std::snprintf(path, sizeof path, "%s/%d/task", proc_root, static_cast<int>(pid));
    DIR* tasks = ::opendir(path);
    if (!tasks) return true;
    int candidates = 0;
    bool writing = true, exec = false;
    while (dirent* e = ::readdir(tasks)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        char file[384];
        std::snprintf(file, sizeof file, "%s/%d/task/%s/syscall", proc_root, static_cast<int>(pid), e->d_name);
        int fd = ::open(file, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        char buf[512];
        ssize_t n = ::read(fd, buf, sizeof buf - 1);
        ::close(fd);
        if (n <= 0) continue;
        buf[n] = 0;
        // "<nr> <arg0> .. <arg5> <sp> <pc>" while in a system call; "running" or "-1 ..." not.
        unsigned long long v[7] = {};
        char* at = buf;
        int got = 0;
        for (; got < 7; ++got) {
            char* end = nullptr;
            errno = 0;
            v[got] = std::strtoull(at, &end, 0);
            if (end == at || errno) break;
            at = end;
        }
        if (got < 7) continue;
        const long nr = static_cast<long>(v[0]);
        int flags = -1;
#ifdef SYS_open
        if (nr == SYS_open) flags = static_cast<int>(v[2]);
#endif
#ifdef SYS_creat
        if (nr == SYS_creat) flags = O_WRONLY | O_CREAT | O_TRUNC;
#endif
        if (nr == SYS_openat) flags = static_cast<int>(v[3]);
#ifdef SYS_open_by_handle_at
        if (nr == SYS_open_by_handle_at) flags = static_cast<int>(v[3]);
#endif
#ifdef SYS_openat2
        if (nr == SYS_openat2) flags = O_RDWR;  // the flags are in the caller's memory
#endif
        if (nr == SYS_execve
#ifdef SYS_execveat
            || nr == SYS_execveat
#endif
        ) {
            exec = true;
            continue;
        }
        if (flags < 0) continue;
        ++candidates;
        writing = (flags & O_ACCMODE) != O_RDONLY || (flags & O_TRUNC);
    }
    ::closedir(tasks);
    if (candidates == 1) return writing;
    return candidates == 0 && exec ? false : true;
}

// ---- Event ----------------------------------------------------------------------------

Event::Event(Kind kind, int fd, pid_t pid, int pidfd, std::uint64_t id, bool waits)
    : kind_(kind), fd_(fd), pid_(pid), pidfd_(pidfd), id_(id),
      blocking_(waits && (kind == Kind::Open || kind == Kind::Exec)) {
    switch (kind) {
    case Kind::Open:
        object_type_ = PYX_OBJECT_SECTION;
        access_ = kPyxAccessExecute;
        break;
    case Kind::Exec:
        object_type_ = PYX_OBJECT_PROCESS;
        access_ = kPyxAccessProcessCreate;
        break;
    case Kind::CloseWrite:
        object_type_ = PYX_OBJECT_FILE;
        access_ = kPyxAccessCleanup;
        break;
    case Kind::Exit:
        object_type_ = PYX_OBJECT_PROCESS;
        access_ = kPyxAccessProcessTerminate;
        break;
    }
}

Event::~Event() {
    if (fd_ >= 0) ::close(fd_);
    if (pidfd_ >= 0) ::close(pidfd_);
}

ULONG Event::Release() {
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
}

DWORD Event::GetRuleId(GUID* rule_id) {
    if (!rule_id) return ERROR_INVALID_PARAMETER;
    *rule_id = rule_id_;
    return 0;
}

const PyxRelatedRule* Event::NextRelated(const PyxRelatedRule* previous) {
    if (related_.empty()) return nullptr;
    if (!previous) return &related_.front();
    const PyxRelatedRule* first = related_.data();
    if (previous < first || previous >= first + related_.size()) return nullptr;
    std::size_t next = static_cast<std::size_t>(previous - first) + 1;
    return next < related_.size() ? &related_[next] : nullptr;
}

ULONGLONG Event::GetValue(DWORD index) {
    switch (index) {
    // The reputation engine reads 1 and 2 as file keys and addresses the name cache by
    // them, whose own keys are 32-bit: bit 63 keeps a device or inode number from naming
    // another file's entry there. An open gives none (0), so the engine addresses the
    // file by its path, as the service's own queries of that scan do, and finds what they
    // wrote. A start keeps keys that find nothing: its image is judged afresh when the
    // open that maps it follows.
    case 1: return have_stat_ && kind_ != Kind::Open ? kSensorFileKey | static_cast<ULONGLONG>(stat_.st_dev) : 0;
    case 2: return have_stat_ && kind_ != Kind::Open ? kSensorFileKey | static_cast<ULONGLONG>(stat_.st_ino) : 0;
    case 3: return session_;
    case 4: return access_;  // the reputation provider routes by these bits
    case 5: return kind_ == Kind::CloseWrite ? kPyxDispositionOverwritten : 0;
    default: return 0;
    }
}

DWORD Event::GetCommandLine(LPCWSTR* text, DWORD* length) {
    if (text) *text = nullptr;
    if (length) *length = 0;
    // An execution is seen before the new program has its arguments, an exit after they
    // are gone: no event of this sensor carries a command line.
    return ERROR_NOT_FOUND;
}

DWORD Event::GetStealthIoControl(IPyxStealthIo** control) {
    if (!control) return ERROR_INVALID_PARAMETER;
    *control = nullptr;
    if (!stealth_ || access_ != kPyxAccessWrite) return ERROR_NOT_SUPPORTED;
    *control = stealth_.get();
    return 0;
}

void Event::begin_write_ask() {
    object_type_ = PYX_OBJECT_FILE;
    access_ = kPyxAccessWrite;
    if (!stealth_) stealth_ = std::make_unique<EventStealthIo>(fd_, target_path_);
}

void Event::end_write_ask() {
    object_type_ = PYX_OBJECT_SECTION;
    access_ = kPyxAccessExecute;
    // The copy had its time: what it did not finish now fails, the section is judged next.
    if (stealth_) stealth_->revoke();
}

void Event::set_file(const struct statx& sx) {
    file_taken_ = true;
    have_stat_ = (sx.stx_mask & (STATX_INO | STATX_SIZE)) == (STATX_INO | STATX_SIZE);
    if (have_stat_) {
        stat_.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
        stat_.st_ino = sx.stx_ino;
        stat_.st_size = static_cast<off_t>(sx.stx_size);
    }
    mount_id_.reset();
    if (have_stat_ && (sx.stx_mask & STATX_MNT_ID)) mount_id_ = sx.stx_mnt_id;
}

void Event::prepare(const std::u16string& cached_exit_path) {
    if (prepared_) return;
    prepared_ = true;
    PathsHere here;
    if (fd_ >= 0) {
        if (!file_taken_) {
            struct statx sx {};
            if (stat_descriptor(fd_, sx)) set_file(sx);
            file_taken_ = true;
        }
        char link[64];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd_);
        std::u16string target = here.path(read_link(link), mount_id_);
        if (!target.empty()) target_path_ = std::move(target);
    }
    switch (kind_) {
    case Kind::Exec:
        // The process that executes is the new process; the one that made it starts it.
        target_pid_ = pid_;
        initiator_pid_ = parent_of(pid_);
        if (initiator_pid_ <= 0) initiator_pid_ = pid_;
        break;
    case Kind::Exit:
        target_pid_ = pid_;
        initiator_pid_ = pid_;
        target_path_ = cached_exit_path;
        initiator_path_ = cached_exit_path;
        return;
    default:
        initiator_pid_ = pid_;
        break;
    }
    // A watched process's image as its event was read (it may be gone by now).
    const bool read_before = initiator_pid_ == pid_ && !image_.empty();
    initiator_path_ = read_before ? image_ : image_of(initiator_pid_, here);
    session_ = session_of(initiator_pid_);
    // A process gone while we read its /proc entries may have left them to another one.
    if (initiator_pid_ == pid_ && !process_alive(pidfd_)) {
        if (!read_before) initiator_path_.clear();
        session_ = 0;
    }
}

MatchObject Event::initiator_object() const {
    MatchObject o;
    o.type = PYX_OBJECT_PROCESS;
    o.path = initiator_path_;
    pid_t pid = initiator_pid_;
    if (have_states_ && pid == pid_) {
        const auto* states = &states_;
        o.process_state = [states](std::u16string_view name) {
            auto it = states->find(std::u16string(name));
            return it == states->end() ? std::uint64_t{0} : it->second;
        };
        return o;
    }
    o.process_state = [pid](std::u16string_view name) { return processes().state(pid, name); };
    return o;
}

MatchObject Event::target_object() const {
    MatchObject o;
    o.type = object_type_;
    o.path = target_path_;
    o.access = access_;
    o.size = have_stat_ ? static_cast<std::uint64_t>(stat_.st_size) : 0;
    o.disposition = kind_ == Kind::CloseWrite ? kPyxDispositionOverwritten : 0;
    int fd = fd_;
    o.cache_attribute = [fd](std::uint32_t id) { return fd >= 0 ? cache_attribute(fd, id) : 0; };
    pid_t pid = target_pid_;
    o.process_state = [pid](std::u16string_view name) { return pid ? processes().state(pid, name) : 0; };
    return o;
}

void Event::set_rules(const GUID& first, std::vector<PyxRelatedRule> related) {
    rule_id_ = first;
    related_ = std::move(related);
}

// ---- Engine ---------------------------------------------------------------------------

std::vector<std::shared_ptr<Engine>> reporting_engines() {
    std::lock_guard lock(engines_mutex);
    std::vector<std::shared_ptr<Engine>> out;
    auto& list = engines();
    for (auto it = list.begin(); it != list.end();) {
        if (auto e = it->lock()) {
            out.push_back(std::move(e));
            ++it;
        } else {
            it = list.erase(it);
        }
    }
    return out;
}

Engine::Engine(const GUID& product, PyxEventReporter* reporter, unsigned threads, DWORD timeout_ms)
    : product_(product), reporter_(reporter), threads_(std::clamp(threads, 1u, 256u)), timeout_ms_(timeout_ms) {}

Engine::~Engine() { stop(); }

DWORD Engine::start() {
    // A group made now holds no event of a process whose exit was seen before.
    read_past_.store(processes().last_exit());
    unsigned flags = FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK | FAN_UNLIMITED_QUEUE;
    // Event descriptors never block their reader (a FIFO's open would).
    const unsigned event_flags = O_RDONLY | O_LARGEFILE | O_CLOEXEC | O_NONBLOCK;
#ifdef FAN_REPORT_PIDFD
    fan_fd_ = ::fanotify_init(flags | FAN_REPORT_PIDFD, event_flags);
    reports_pidfd_ = fan_fd_ >= 0;
    if (fan_fd_ < 0 && errno == EINVAL)
#endif
        fan_fd_ = ::fanotify_init(flags, event_flags);
    if (fan_fd_ < 0) {
        int e = errno;
        if (e == EPERM) {
            log_line(2, "on-access is off: the access sensor needs CAP_SYS_ADMIN");
            return ERROR_PRIVILEGE_NOT_HELD;
        }
        log_line(2, std::string("on-access is off: fanotify_init failed: ") + std::strerror(e));
        return win32_from_errno(e);
    }
    // Every waiting event holds a descriptor: take all the descriptors allowed.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    int marked = 0, last_error = 0;
    for (const std::string& root : watched_roots()) {
        if (::fanotify_mark(fan_fd_, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, kWatchMask, AT_FDCWD, root.c_str()) == 0) {
            ++marked;
        } else {
            last_error = errno;
            log_line(3, "cannot watch '" + root + "': " + std::strerror(last_error));
        }
    }
    if (!marked) {
        ::close(fan_fd_);
        fan_fd_ = -1;
        log_line(2, "on-access is off: no watched folder could be marked");
        return last_error == EPERM ? ERROR_PRIVILEGE_NOT_HELD : win32_from_errno(last_error ? last_error : ENOENT);
    }
    follow_attribute_changes();
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

    // Process starts and exits: the netlink process connector, else /proc.
    // HALVO_SENSOR_PROC_POLL=1 takes the fallback (tests).
    const char* poll_only = std::getenv("HALVO_SENSOR_PROC_POLL");
    proc_fd_ = -1;
    if (!poll_only || std::string_view(poll_only) != "1") {
        proc_fd_ = host::process::open_process_connector();
        if (proc_fd_ < 0)
            log_line(4, std::string("process connector unavailable (") + std::strerror(errno) + "); polling /proc");
    }
    if (proc_fd_ < 0) poll_proc();

    started_ = true;
    processes().add_reader(1);
    {
        std::lock_guard lock(readers_mutex);
        readers().push_back(this);
    }
    {
        std::lock_guard lock(engines_mutex);
        engines().push_back(weak_from_this());
    }
    reader_ = std::thread([this] { read_loop(); });
    watchdog_ = std::thread([this] { watchdog_loop(); });
    for (unsigned i = 0; i < threads_; ++i) workers_.emplace_back([this] { work_loop(); });
    for (unsigned i = 0; i < kWriteAskThreads; ++i) write_workers_.emplace_back([this] { write_ask_loop(); });
    return 0;
}

void Engine::stop() {
    // A second caller waits for the first one's stop to end.
    std::lock_guard stop_lock(stop_mutex_);
    if (!started_) return;
    started_ = false;
    stopping_.store(true);
    // No new events; the reading thread answers what still comes at once.
    ::fanotify_mark(fan_fd_, FAN_MARK_FLUSH | FAN_MARK_FILESYSTEM, 0, AT_FDCWD, nullptr);
    {
        std::lock_guard lock(pending_mutex_);
        for (Event* ev : pending_) {
            if (ev->claim()) respond(ev->fd(), true);
            ev->Release();
        }
        pending_.clear();
        watchdog_quit_ = true;
    }
    pending_cv_.notify_all();
    queue_cv_.notify_all();
    write_cv_.notify_all();
    for (auto& t : workers_) t.join();
    workers_.clear();
    for (auto& t : write_workers_) t.join();
    write_workers_.clear();
    watchdog_.join();
    quit_reader_.store(true);
    wake();
    reader_.join();
    exited_.clear();
    {
        std::lock_guard lock(readers_mutex);
        std::erase(readers(), this);
    }
    processes().add_reader(-1);
    {
        // What the reading thread took in while the stop began.
        std::lock_guard lock(pending_mutex_);
        for (Event* ev : pending_) ev->Release();
        pending_.clear();
    }
    {
        std::lock_guard lock(queue_mutex_);
        for (auto* q : {&queue_, &write_queue_}) {
            for (Event* ev : *q) {
                if (ev->blocking() && ev->claim()) respond(ev->fd(), true);
                ev->Release();
            }
            q->clear();
        }
    }
    ::close(fan_fd_);  // the kernel allows whatever is still unread
    fan_fd_ = -1;
    {
        std::lock_guard lock(wake_mutex_);
        ::close(wake_fd_);
        wake_fd_ = -1;
    }
    if (proc_fd_ >= 0) ::close(proc_fd_);
    proc_fd_ = -1;
    if (attr_fd_ >= 0) ::close(attr_fd_);
    attr_fd_ = -1;
    for (auto& [fsid, fd] : fs_fds_) ::close(fd);
    fs_fds_.clear();
    std::lock_guard lock(engines_mutex);
    auto& list = engines();
    list.erase(std::remove_if(list.begin(), list.end(),
                              [this](const std::weak_ptr<Engine>& w) {
                                  auto e = w.lock();
                                  return !e || e.get() == this;
                              }),
               list.end());
}

std::shared_ptr<const RuleSet> Engine::rules() {
    std::uint64_t g = policies().generation();
    std::lock_guard lock(rules_mutex_);
    if (!rules_ || g != rules_generation_) {
        rules_ = policies().rules_for(product_);
        rules_generation_ = g;
    }
    return rules_;
}

void Engine::respond(int fd, bool allow) {
    fanotify_response r{};
    r.fd = fd;
    r.response = allow ? FAN_ALLOW : FAN_DENY;
    while (::write(fan_fd_, &r, sizeof r) < 0 && errno == EINTR) {
    }
}

bool Engine::answer(Event* ev, bool allow, bool by_watchdog) {
    if (!ev->claim()) return false;
    respond(ev->fd(), allow);
    if (by_watchdog) counters_.timeouts++;
    else if (allow) counters_.allowed++;
    else counters_.blocked++;
    return true;
}

void Engine::wake() {
    std::lock_guard lock(wake_mutex_);
    if (wake_fd_ < 0) return;
    std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
}

namespace {
// The threads that answer permission events hold a best-effort I/O class of their own, so
// the service's background mode (idle I/O for threads that follow their nice) leaves them
// as they are: every open on the machine may be waiting for them.
void own_io_class() {
    namespace io = host::process::ioprio;
    io::set(io::value(io::kClassBestEffort, 4));
}
}  // namespace

void Engine::read_loop() {
    own_io_class();
    alignas(fanotify_event_metadata) static thread_local char buffer[64 * 1024];
    while (!quit_reader_.load()) {
        // A descriptor of -1 is left out of the poll.
        pollfd fds[4] = {{fan_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}, {proc_fd_, POLLIN, 0}, {attr_fd_, POLLIN, 0}};
        int timeout = proc_fd_ >= 0 ? -1 : 1000;
        int n = ::poll(fds, 4, timeout);
        if (n < 0 && errno != EINTR) break;
        if (quit_reader_.load()) break;
        if (fds[1].revents & POLLIN) {
            std::uint64_t count = 0;
            (void)!::read(wake_fd_, &count, sizeof count);
        }
        if (fds[3].revents & POLLIN) read_attribute_changes();
        if (proc_fd_ >= 0 && (fds[2].revents & POLLIN)) read_process_connector();
        if (proc_fd_ < 0 && std::chrono::steady_clock::now() >= next_proc_poll_) poll_proc();
        // A process's events are queued before its exit is told: the queue read dry after the
        // exit was seen holds none of them any more.
        const std::uint64_t exits = processes().last_exit();
        if ((fds[0].revents & POLLIN) || !exited_.empty() || exits != read_past_.load())
            read_events(buffer, sizeof buffer);
        finish_exits(exits);
    }
}

void Engine::read_events(char* buffer, std::size_t size) {
    while (true) {
        ssize_t len = ::read(fan_fd_, buffer, size);
        if (len < 0 && (errno == EMFILE || errno == ENFILE)) {
            // No descriptor for the event (the kernel denies a blocking one it cannot
            // hand out): give the reporters time to finish some.
            log_line(2, "out of file descriptors for sensor events");
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // A child's states come from its fork, which the kernel tells before the child
        // runs: read after the events, every fork before them is in (read before, a child
        // forked in between made its first opens stateless, and wrote unasked).
        if (proc_fd_ >= 0) read_process_connector();
        if (len <= 0) break;
        auto* m = reinterpret_cast<const fanotify_event_metadata*>(buffer);
        while (FAN_EVENT_OK(m, len)) {
            if (m->vers != FANOTIFY_METADATA_VERSION) {
                log_line(1, "fanotify metadata version mismatch");
                break;
            }
            // The process's pidfd, when the group reports one.
            int pidfd = -1;
            std::size_t off = m->metadata_len;
            while (off + sizeof(fanotify_event_info_header) <= m->event_len) {
                auto* h = reinterpret_cast<const fanotify_event_info_header*>(reinterpret_cast<const char*>(m) + off);
                if (h->len < sizeof *h || off + h->len > m->event_len) break;
#ifdef FAN_EVENT_INFO_TYPE_PIDFD
                if (h->info_type == FAN_EVENT_INFO_TYPE_PIDFD && h->len >= sizeof(fanotify_event_info_pidfd)) {
                    auto* p = reinterpret_cast<const fanotify_event_info_pidfd*>(h);
                    if (p->pidfd >= 0) pidfd = p->pidfd;
                }
#endif
                off += h->len;
            }
            on_fanotify(m, pidfd);
            m = FAN_EVENT_NEXT(m, len);
        }
    }
}

void Engine::finish_exits(std::uint64_t exits) {
    {
        // The FAN_OPEN_EXEC of a start it was asked about came before its exit: read by now.
        std::lock_guard lock(starts_asked_mutex_);
        for (pid_t pid : exited_) starts_asked_.erase(pid);
    }
    for (pid_t pid : exited_) {
        if (processes().is_exempt(pid) || !rules()->wants[PYX_OBJECT_PROCESS]) {
            std::lock_guard lock(images_mutex_);
            images_.erase(pid);
            continue;
        }
        counters_.events++;
        enqueue(new Event(Event::Kind::Exit, -1, pid, -1, next_event_id.fetch_add(1)));
    }
    exited_.clear();
    read_past_.store(exits);
    if (!processes().any_ended()) return;
    // Kept until every engine read past the exit: each engine's group has a queue of its own.
    std::uint64_t all = exits;
    {
        std::lock_guard lock(readers_mutex);
        for (const Engine* e : readers()) all = std::min(all, e->read_past_.load());
    }
    processes().drop_ended(all);
}

void Engine::on_fanotify(const fanotify_event_metadata* m, int pidfd) {
    counters_.events++;
    if (m->mask & FAN_Q_OVERFLOW) {
        counters_.lost++;
        if (pidfd >= 0) ::close(pidfd);
        return;
    }
    int fd = m->fd;
    pid_t pid = m->pid;
    bool perm = m->mask & (FAN_OPEN_PERM | FAN_OPEN_EXEC_PERM);
    auto done = [&](bool allow) {
        if (perm && fd >= 0) respond(fd, allow);
        if (fd >= 0) ::close(fd);
        if (pidfd >= 0) ::close(pidfd);
    };
    if (fd < 0) {
        done(true);
        return;
    }
    if (stopping_.load()) {
        done(true);
        return;
    }
    // A file written is no longer the file judged clean.
    if ((m->mask & FAN_CLOSE_WRITE) && counters_.marks_added.load(std::memory_order_relaxed) && drop_mark(fd))
        counters_.marks_dropped++;
    if (processes().is_exempt(pid) || engine_daemon().is_engine(pid)) {
        counters_.own_process++;
        done(true);
        return;
    }
    // Only regular files are judged (devices, FIFOs and sockets pass). The same call
    // gives the keys and size the event carries.
    struct statx sx {};
    if (!stat_descriptor(fd, sx) || !(sx.stx_mask & STATX_TYPE) || !S_ISREG(sx.stx_mode)) {
        counters_.unmatched++;
        done(true);
        return;
    }
    struct stat st {};
    st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    st.st_ino = sx.stx_ino;
    Event::Kind kind;
    bool told_start = false;
    if (m->mask & FAN_OPEN_EXEC_PERM) {
        kind = Event::Kind::Exec;
        // Its FAN_OPEN_EXEC follows once it is allowed: the same start, not told again.
        std::lock_guard lock(starts_asked_mutex_);
        if (starts_asked_.size() >= 65536) starts_asked_.clear();
        starts_asked_[pid] = {st.st_dev, st.st_ino};
    } else if ((m->mask & FAN_OPEN_EXEC) && !start_was_asked(pid, st)) {
        // A start a mark let go on without waiting: told, not asked to wait. Without a
        // pidfd its process has ended and been reaped: nothing is left to answer for or
        // to watch, and its number may already name another process.
        if (pidfd < 0) {
            counters_.unmatched++;
            done(true);
            return;
        }
        kind = Event::Kind::Exec;
        told_start = true;
    } else if (m->mask & FAN_OPEN_PERM) kind = Event::Kind::Open;
    else if (m->mask & FAN_CLOSE_WRITE) kind = Event::Kind::CloseWrite;
    else {
        done(true);
        return;
    }
    // The open that follows an allowed execution is the image being mapped to run: it is
    // judged as the image's section (execute access), so a convicted program never runs.
    DWORD type = kind == Event::Kind::Exec ? PYX_OBJECT_PROCESS
                 : kind == Event::Kind::Open ? PYX_OBJECT_SECTION
                                             : PYX_OBJECT_FILE;
    auto set = rules();
    // The states of the process as it made the event (it may be gone when the event is judged).
    ProcessTable::States states;
    if (kind != Event::Kind::Exec) {
        // Without the connector no fork is seen: a process new to the table may be the
        // child of a watched one.
        if (proc_fd_ < 0) processes().inherit_from_ancestors(pid);
        states = processes().states_of(pid);
    }
    const bool stated = std::any_of(states.begin(), states.end(), [](const auto& s) { return s.second != 0; });
    // An open by a process with a state (one a point product watches) may be a write.
    const bool write_ask = kind == Event::Kind::Open && set->wants_writes && stated;
    if (!set->wants[type] && !write_ask) {
        counters_.unmatched++;
        done(true);
        return;
    }
    // Too many events waiting for a reporter: judged no more (each holds a descriptor, and
    // a descriptor the kernel cannot create denies the access).
    {
        std::lock_guard lock(queue_mutex_);
        if (queue_.size() + write_queue_.size() >= kMaxQueued) {
            // Allowed unjudged, as by the watchdog: counted with its time-outs and logged.
            counters_.lost++;
            if (perm) counters_.timeouts++;
            std::uint64_t held_back = 0;
            if (overflow_log_.due(held_back))
                log_line(2, "more than " + std::to_string(kMaxQueued) +
                                " events wait for a reporter: accesses are allowed unjudged (" +
                                std::to_string(held_back) + " more not logged)");
            done(true);
            return;
        }
    }
    auto* ev = new Event(kind, fd, pid, pidfd, next_event_id.fetch_add(1), !told_start);
    ev->set_file(sx);
    if (stated) {
        std::u16string image = image_of(pid);
        if (image.empty()) {
            std::lock_guard lock(images_mutex_);
            if (auto it = images_.find(pid); it != images_.end()) image = it->second.path;
        }
        ev->set_process(std::move(states), std::move(image));
    }
    if (ev->blocking()) {
        ev->AddRef();
        std::lock_guard lock(pending_mutex_);
        ev->deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms_.load());
        pending_.push_back(ev);
        // The watchdog sleeps until its next deadline: woken only for an earlier one.
        if (ev->deadline < watchdog_next_) pending_cv_.notify_one();
    }
    if (write_ask) {
        {
            std::lock_guard lock(queue_mutex_);
            write_queue_.push_back(ev);
        }
        write_cv_.notify_one();
        return;
    }
    enqueue(ev);
}

Event* Engine::take(std::deque<Event*>& queue, std::condition_variable& cv) {
    std::unique_lock lock(queue_mutex_);
    cv.wait(lock, [&] { return stopping_.load() || !queue.empty(); });
    if (stopping_.load()) return nullptr;
    Event* ev = queue.front();
    queue.pop_front();
    return ev;
}

void Engine::report(Event* ev) {
    counters_.reported++;
    try {
        reporter_->ReportEventW(ev);
    } catch (...) {
        log_line(1, "the reporter threw from ReportEventW");
    }
}

void Engine::write_ask_loop() {
    own_io_class();
    reporter_thread_of = this;  // a stop from inside its reporter call must not join it
    while (Event* ev = take(write_queue_, write_cv_)) ask_write(ev);
}

// Runs before the open returns, so before the first byte and before O_TRUNC; then the
// same open is judged as the section it also is, by the scan's reporter threads.
void Engine::ask_write(Event* ev) {
    if (ev->answered()) {
        ev->Release();
        return;
    }
    bool denied = false;
    if (opens_for_writing(ev->pid())) {
        ev->prepare({});
        ev->begin_write_ask();
        bool allow = true, report = false;
        if (judge(ev, allow, report)) {
            denied = !allow;
            if (report) this->report(ev);
        }
        ev->end_write_ask();
    }
    if (denied || !rules()->wants[PYX_OBJECT_SECTION]) {
        answer(ev, !denied);
        ev->Release();
        return;
    }
    enqueue(ev);
}

void Engine::enqueue(Event* ev) {
    {
        std::lock_guard lock(queue_mutex_);
        queue_.push_back(ev);
    }
    queue_cv_.notify_one();
}

bool Engine::on_reporter_thread() const { return reporter_thread_of == this; }

void Engine::work_loop() {
    own_io_class();
    reporter_thread_of = this;
    while (Event* ev = take(queue_, queue_cv_)) {
        handle(ev);
        ev->Release();
    }
}

bool Engine::judge(Event* ev, bool& allow, bool& report) {
    auto set = rules();
    MatchObject initiator = ev->initiator_object(), target = ev->target_object();
    const RuleSet::Entry* first = nullptr;
    std::vector<PyxRelatedRule> related;
    bool ask = false, block = false;
    report = false;
    for (const auto& entry : set->rules) {
        if (!match_rule(*entry.policy, *entry.rule, initiator, target)) continue;
        if (!first) first = &entry;
        else related.push_back(PyxRelatedRule{sizeof(PyxRelatedRule), 0, entry.policy->product, entry.rule->id});
        std::uint32_t r = entry.rule->reaction;
        ask = ask || r == PYX_REACTION_ASK_PP || r == PYX_REACTION_ASK_KERNEL;
        block = block || r == PYX_REACTION_BLOCK || r == PYX_REACTION_TERMINATE_PROCESS;
        report = report || entry.rule->report;
    }
    if (!first) return false;
    ev->set_rules(first->rule->id, std::move(related));
    allow = !block;
    if (ask) {
        counters_.asked++;
        DWORD decision = PYX_REACTION_ALLOW;
        BYTE out = 0;
        try {
            reporter_->AskPointProduct(ev, &decision, &out);
        } catch (...) {
            log_line(1, "the reporter threw from AskPointProduct; allowing");
            decision = PYX_REACTION_ALLOW;
        }
        if (!block) allow = decision != PYX_REACTION_BLOCK;
    }
    return true;
}

void Engine::handle(Event* ev) {
    if (ev->blocking() && ev->answered()) return;  // the watchdog was first
    std::u16string exit_path;
    if (ev->kind() == Event::Kind::Exit) {
        std::lock_guard lock(images_mutex_);
        auto it = images_.find(ev->pid());
        if (it != images_.end()) {
            exit_path = std::move(it->second.path);
            images_.erase(it);
        }
    }
    ev->prepare(exit_path);
    bool allow = true, report = false;
    if (!judge(ev, allow, report)) {
        counters_.unmatched++;
        if (ev->blocking()) answer(ev, true);
        return;
    }
    if (allow && ev->kind() == Event::Kind::Exec) {
        // Its image for its exit (the process connector may see it too late to read).
        // The first execution is the program; the loader it names comes after it. An
        // image the /proc poller read may be the one before the execution (a child
        // seen between its fork and its exec): the execution's own event names it.
        if (LPCWSTR image = ev->GetTargetPath(1)) {
            std::lock_guard lock(images_mutex_);
            if (images_.size() > 65536) images_.clear();
            auto [it, added] = images_.try_emplace(ev->pid(), ProcessImage{image, true});
            if (!added && !it->second.from_exec) it->second = ProcessImage{image, true};
        }
    }
    if (ev->blocking()) {
        if (answer(ev, allow) && !allow && ev->kind() == Event::Kind::Exec) {
            // Refused: no FAN_OPEN_EXEC follows, and the process may execute again.
            std::lock_guard lock(starts_asked_mutex_);
            starts_asked_.erase(ev->pid());
        }
    } else if (!allow && ev->kind() == Event::Kind::Exec) {
        end_told_start(ev);
    }
    if (report) this->report(ev);
}

bool Engine::start_was_asked(pid_t pid, const struct stat& st) {
    std::lock_guard lock(starts_asked_mutex_);
    auto it = starts_asked_.find(pid);
    if (it == starts_asked_.end() || it->second != std::make_pair(st.st_dev, st.st_ino)) return false;
    starts_asked_.erase(it);
    return true;
}

void Engine::end_told_start(Event* ev) {
    // The mark let the start go on: the answer now refuses it. The file's next start waits
    // again, and the process ends (its pidfd names it, never another that took its id).
    if (ev->fd() >= 0 && drop_mark(ev->fd())) counters_.marks_dropped++;
    const int pidfd = ev->GetTargetProcessDescriptor();
    bool ended = false;
#ifdef SYS_pidfd_send_signal
    ended = pidfd >= 0 && ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0;
#endif
    counters_.blocked++;
    log_line(2, "a start of process " + std::to_string(ev->pid()) + " that went on unasked was refused: " +
                    (ended ? "the process was ended" : "the process could not be ended (gone, or no pidfd)"));
}

void Engine::watchdog_loop() {
    own_io_class();
    std::unique_lock lock(pending_mutex_);
    while (!watchdog_quit_) {
        auto now = std::chrono::steady_clock::now();
        auto next = now + std::chrono::hours(1);
        for (auto it = pending_.begin(); it != pending_.end();) {
            Event* ev = *it;
            if (ev->answered()) {
                ev->Release();
                it = pending_.erase(it);
            } else if (now >= ev->deadline) {
                answer(ev, true, true);
                log_line(3, "an access of process " + std::to_string(ev->pid()) + " had no answer in " +
                                std::to_string(timeout_ms_.load()) + " ms; allowed");
                ev->Release();
                it = pending_.erase(it);
            } else {
                next = std::min(next, ev->deadline);
                ++it;
            }
        }
        // Answered events are collected at the next deadline or arrival; bound the wait so
        // the list does not grow while nothing times out.
        next = std::min(next, now + std::chrono::milliseconds(250));
        watchdog_next_ = next;
        pending_cv_.wait_until(lock, next);
    }
}

// ---- Processes ------------------------------------------------------------------------

void Engine::on_process_exec(pid_t pid, bool from_poll) {
    if (!rules()->wants[PYX_OBJECT_PROCESS]) return;
    // After the execution: /proc names the program that runs now (when still readable).
    // The poller sees a new process at any time, also before its execution: its guess
    // never replaces what an execution's event named.
    std::u16string image = image_of(pid);
    if (image.empty()) return;
    std::lock_guard lock(images_mutex_);
    if (images_.size() > 65536) images_.clear();
    if (from_poll)
        images_.try_emplace(pid, ProcessImage{std::move(image), false});
    else
        images_[pid] = ProcessImage{std::move(image), false};
}

void Engine::on_process_exit(pid_t pid) {
    // Its states stay until every engine read the events it made before (finish_exits);
    // the other engines are woken to read theirs.
    if (processes().ended(pid)) {
        std::lock_guard lock(readers_mutex);
        for (Engine* e : readers())
            if (e != this) e->wake();
    }
    // Its image too, for those events: the exit is handled after them.
    exited_.push_back(pid);
}

void Engine::read_process_connector() {
    alignas(nlmsghdr) char buf[8192];
    while (true) {
        sockaddr_nl from{};
        socklen_t fromlen = sizeof from;
        ssize_t len = ::recvfrom(proc_fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromlen);
        if (len <= 0) {
            if (len < 0 && errno == ENOBUFS) {
                counters_.lost++;  // the kernel dropped some, exits perhaps
                processes().end_gone();
            }
            if (len < 0 && (errno == EINTR || errno == ENOBUFS)) continue;
            return;
        }
        if (from.nl_pid != 0) continue;  // only the kernel speaks here
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, static_cast<unsigned>(len));
             h = NLMSG_NEXT(h, len)) {
            if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_type == NLMSG_NOOP) continue;
            if (h->nlmsg_len < NLMSG_LENGTH(sizeof(cn_msg))) continue;
            auto* msg = static_cast<cn_msg*>(NLMSG_DATA(h));
            if (msg->id.idx != CN_IDX_PROC || msg->id.val != CN_VAL_PROC) continue;
            if (msg->len < offsetof(proc_event, event_data) + sizeof(static_cast<proc_event*>(nullptr)->event_data.exit) ||
                NLMSG_LENGTH(sizeof(cn_msg) + msg->len) > h->nlmsg_len)
                continue;
            // The record sits unaligned after the connector header: copy it out.
            proc_event record{};
            std::memcpy(&record, msg->data, std::min<std::size_t>(msg->len, sizeof record));
            const proc_event* pe = &record;
            if (pe->what == proc_event::PROC_EVENT_EXEC) {
                if (pe->event_data.exec.process_pid == pe->event_data.exec.process_tgid)
                    on_process_exec(pe->event_data.exec.process_tgid);
            } else if (pe->what == proc_event::PROC_EVENT_FORK) {
                // The kernel tells a fork before the child runs: read before the child's
                // events, its inherited states are there when they are judged.
                if (pe->event_data.fork.child_pid == pe->event_data.fork.child_tgid)
                    processes().inherit(pe->event_data.fork.child_tgid, pe->event_data.fork.parent_tgid);
            } else if (pe->what == proc_event::PROC_EVENT_EXIT) {
                if (pe->event_data.exit.process_pid == pe->event_data.exit.process_tgid)
                    on_process_exit(pe->event_data.exit.process_tgid);
            }
        }
    }
}

void Engine::poll_proc() {
    next_proc_poll_ = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    std::vector<pid_t> now;
    if (DIR* d = ::opendir("/proc")) {
        while (dirent* e = ::readdir(d)) {
            char* end = nullptr;
            long v = std::strtol(e->d_name, &end, 10);
            if (end && *end == 0 && v > 0) now.push_back(static_cast<pid_t>(v));
        }
        ::closedir(d);
    }
    std::sort(now.begin(), now.end());
    bool first = proc_seen_.empty();
    std::vector<pid_t> started, ended;
    std::set_difference(now.begin(), now.end(), proc_seen_.begin(), proc_seen_.end(), std::back_inserter(started));
    std::set_difference(proc_seen_.begin(), proc_seen_.end(), now.begin(), now.end(), std::back_inserter(ended));
    proc_seen_ = std::move(now);
    for (pid_t p : started) on_process_exec(p, true);
    if (!first)
        for (pid_t p : ended) on_process_exit(p);
}

// ---- Ignore marks ---------------------------------------------------------------------

DWORD Engine::add_ignore_mark(int fd, DWORD what) {
    // Without FAN_MARK_IGNORED_SURV_MODIFY: the kernel empties the mark at the file's first
    // modification, through whatever name or descriptor.
    const unsigned flags = FAN_MARK_ADD | FAN_MARK_IGNORED_MASK;
    if ((what & PYX_IGNORE_OPENS) && rules()->wants_writes && processes().any_state()) {
        what &= ~PYX_IGNORE_OPENS;
        if (!(what & (PYX_IGNORE_EXECUTIONS | PYX_IGNORE_EXECUTION_WAITS))) return ERROR_NOT_SUPPORTED;
    }
    // A start that went on is ended through its pidfd should its answer refuse it.
    if ((what & PYX_IGNORE_EXECUTION_WAITS) && !(what & PYX_IGNORE_EXECUTIONS) && !reports_pidfd_) {
        what &= ~PYX_IGNORE_EXECUTION_WAITS;
        if (what == 0) return ERROR_NOT_SUPPORTED;
    }
    // A start without its wait is still told (FAN_OPEN_EXEC); an ignored one is not.
    const std::uint64_t mask = ((what & PYX_IGNORE_OPENS) ? FAN_OPEN_PERM : 0) |
                               ((what & PYX_IGNORE_EXECUTIONS) ? FAN_OPEN_EXEC_PERM | FAN_OPEN_EXEC : 0) |
                               ((what & PYX_IGNORE_EXECUTION_WAITS) ? FAN_OPEN_EXEC_PERM : 0);
    if (mask == 0) return ERROR_INVALID_PARAMETER;
    // A mark whose file's attribute changes would go unseen is not set.
    if (attr_fd_ < 0) return ERROR_NOT_SUPPORTED;
    unsigned evictable = 0;
#ifdef FAN_MARK_EVICTABLE
    evictable = FAN_MARK_EVICTABLE;
#endif
    // The attribute watch first: a change after it drops the mark, and one before is the
    // caller's to see (it compares the file's identity once the mark is set).
    while (true) {
        if (::fanotify_mark(attr_fd_, FAN_MARK_ADD | evictable, kIdentityMask, fd, nullptr) == 0) {
            if (::fanotify_mark(fan_fd_, flags | evictable, mask, fd, nullptr) == 0) {
                counters_.marks_added++;
                return 0;
            }
            const int e = errno;
            drop_mark(fd);  // no mark without its watch
            errno = e;
        }
        // Kernels before 5.19: marks that stay until dropped.
        if (errno != EINVAL || !evictable) return win32_from_errno(errno);
        evictable = 0;
    }
}

bool Engine::drop_mark(int fd, const char* path) {
    const bool dropped = ::fanotify_mark(fan_fd_, FAN_MARK_REMOVE | FAN_MARK_IGNORED_MASK, kIgnoreMask, fd, path) == 0;
    const int e = errno;
    if (attr_fd_ >= 0) ::fanotify_mark(attr_fd_, FAN_MARK_REMOVE, kIdentityMask, fd, path);
    errno = e;
    return dropped;
}

DWORD Engine::remove_ignore_mark(int fd) {
    if (!drop_mark(fd)) return errno == ENOENT ? ERROR_NOT_FOUND : win32_from_errno(errno);
    counters_.marks_dropped++;
    return 0;
}

DWORD Engine::clear_ignore_marks() {
    // Inode marks of these groups are ignore marks and their attribute watches only (the
    // watch marks are filesystem marks).
    if (::fanotify_mark(fan_fd_, FAN_MARK_FLUSH, 0, AT_FDCWD, nullptr) != 0) return win32_from_errno(errno);
    if (attr_fd_ >= 0) ::fanotify_mark(attr_fd_, FAN_MARK_FLUSH, 0, AT_FDCWD, nullptr);
    counters_.marks_flushed++;
    return 0;
}

void Engine::follow_attribute_changes() {
#ifdef FAN_REPORT_FID
    attr_fd_ = ::fanotify_init(FAN_CLASS_NOTIF | FAN_REPORT_FID | FAN_CLOEXEC | FAN_NONBLOCK | FAN_UNLIMITED_QUEUE,
                               O_RDONLY | O_CLOEXEC);
#endif
    if (attr_fd_ < 0) {
        log_line(3, std::string("files judged are not marked: no attribute watch (") + std::strerror(errno) + ")");
        return;
    }
    for (const std::string& root : watched_roots()) {
        // Not O_PATH: open_by_handle_at takes no such descriptor. A folder's open is never
        // asked (the watch has no FAN_ONDIR).
        const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        struct statfs fs {};
        if (fd < 0) continue;
        if (::fstatfs(fd, &fs) != 0) {
            ::close(fd);
            continue;
        }
        std::array<int, 2> fsid{};
        std::memcpy(fsid.data(), &fs.f_fsid, sizeof fsid);
        fs_fds_.emplace_back(fsid, fd);
    }
}

void Engine::read_attribute_changes() {
    alignas(fanotify_event_metadata) char buffer[8192];
    for (ssize_t len; (len = ::read(attr_fd_, buffer, sizeof buffer)) > 0;) {
        auto* m = reinterpret_cast<const fanotify_event_metadata*>(buffer);
        for (; FAN_EVENT_OK(m, len); m = FAN_EVENT_NEXT(m, len)) {
            if (m->fd >= 0) ::close(m->fd);  // none in this group's mode; never kept
            // Lost events: which marked files changed is unknown.
            if (m->mask & FAN_Q_OVERFLOW) {
                clear_ignore_marks();
                continue;
            }
            if (!(m->mask & kIdentityMask) || m->event_len < m->metadata_len + sizeof(fanotify_event_info_fid)) continue;
            const auto* info = reinterpret_cast<const fanotify_event_info_fid*>(reinterpret_cast<const char*>(m) +
                                                                                m->metadata_len);
            if (info->hdr.info_type != FAN_EVENT_INFO_TYPE_FID) continue;
            std::array<int, 2> fsid{};
            std::memcpy(fsid.data(), &info->fsid, sizeof fsid);
            const auto fs = std::find_if(fs_fds_.begin(), fs_fds_.end(), [&](const auto& e) { return e.first == fsid; });
            // Unknown filesystem: its file cannot be opened by handle, so every mark goes.
            if (fs == fs_fds_.end()) {
                clear_ignore_marks();
                continue;
            }
            auto* handle = reinterpret_cast<file_handle*>(const_cast<unsigned char*>(info->handle));
            // O_PATH: no open the watching group would have to answer (this thread answers).
            const int fd = ::open_by_handle_at(fs->second, handle, O_PATH | O_CLOEXEC);
            if (fd < 0) continue;  // gone, and its marks with it
            // The marks are set through a descriptor; an O_PATH one is named through /proc.
            const std::string self = "/proc/self/fd/" + std::to_string(fd);
            if (drop_mark(AT_FDCWD, self.c_str())) counters_.marks_dropped++;
            ::close(fd);
        }
    }
}

void Engine::fill(PyxStatistics& out) const {
    out.events = counters_.events;
    out.asked = counters_.asked;
    out.reported = counters_.reported;
    out.allowed = counters_.allowed;
    out.blocked = counters_.blocked;
    out.timeouts = counters_.timeouts;
    out.own_process = counters_.own_process;
    out.unmatched = counters_.unmatched;
    out.marks_added = counters_.marks_added;
    out.marks_dropped = counters_.marks_dropped;
    out.marks_flushed = counters_.marks_flushed;
    out.lost = counters_.lost;
}

}  // namespace host::sensor
