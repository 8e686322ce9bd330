// libRoZidiziClient.so: the engine client library. Requests go to vyrcore over pooled
// SOCK_SEQPACKET connections that are made when needed (so a restarted engine is bound
// by the next call); files travel as descriptors. Repairs and backups touch files here,
// in the caller's process, never in the engine.
#define ROZIDIZI_BUILDING 1
#include "host/engine/rozidizi.h"

#include <dirent.h>
#include <dlfcn.h>
#include <linux/capability.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "host/engine/backup.h"
#include "host/engine/wire.h"
#include "host/fs/open.h"
#include "host/fs/root_kept.h"
#include "host/fs/stat.h"
#include "host/log/log.h"
#include "host/namecache/namecache.h"
#include "host/path/drives.h"
#include "host/paths/paths.h"
#include "host/text/utf.h"
#include "host/win/errors.h"

namespace {

using namespace std::chrono_literals;
namespace wire = host::engine::wire;
constexpr std::string_view kLog = "RoZidiziClient";

constexpr auto kCallTimeout = 30s;
constexpr auto kLongCallTimeout = 10min;  // scans, updates and reloads of a large database
constexpr auto kStartTimeout = 15s;
// Restarts of an engine this process keeps running: the first after `first`, each further
// one after twice the last wait, never more than `max` (AVSetRestartBackoff).
std::atomic<std::uint32_t> g_restart_first_ms{500}, g_restart_max_ms{30000};
// How long a scan waits for such an engine to serve again rather than fail unjudged.
constexpr auto kRestartWait = 60s;
constexpr std::size_t kMaxStreamBytes = 64u << 20;

std::string socket_path() { return (host::paths::run_dir() / "vyrcore.sock").string(); }

// ---- Connections ----------------------------------------------------------------------

// The calling thread's capability sets (pid 0: this thread alone).
bool thread_caps(__user_cap_data_struct (&data)[2]) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return ::syscall(SYS_capget, &header, data) == 0;
}
bool set_thread_caps(__user_cap_data_struct (&data)[2]) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return ::syscall(SYS_capset, &header, data) == 0;
}

// The process's own files (the engine's socket, the quarantine) are reached with the
// process's file-system identity also from a thread that acts as a user, which then acts as
// that user again. setfsuid and setfsgid are per thread through the raw calls; -1 only reads.
class AsProcess {
public:
    AsProcess() {
        acting_uid_ = ::syscall(SYS_setfsuid, -1);
        acting_gid_ = ::syscall(SYS_setfsgid, -1);
        switched_ = acting_uid_ != static_cast<long>(::geteuid()) || acting_gid_ != static_cast<long>(::getegid());
        if (!switched_) return;
        if (!thread_caps(held_)) {
            switched_ = ok_ = false;
            return;
        }
        ::syscall(SYS_setfsgid, ::getegid());
        ::syscall(SYS_setfsuid, ::geteuid());
    }
    ~AsProcess() {
        if (!switched_) return;
        // Such a thread may hold no capability at all (they are dropped while it acts as a
        // user), and becoming the user again takes CAP_SETUID and CAP_SETGID: raised from the
        // permitted set for that switch only, then the effective set is put back as it was.
        __user_cap_data_struct raised[2] = {held_[0], held_[1]};
        for (auto& d : raised) d.effective = d.permitted;
        bool back = set_thread_caps(raised);
        ::syscall(SYS_setfsgid, acting_gid_);
        ::syscall(SYS_setfsuid, acting_uid_);
        back = set_thread_caps(held_) && back && ::syscall(SYS_setfsuid, -1) == acting_uid_ &&
               ::syscall(SYS_setfsgid, -1) == acting_gid_;
        __user_cap_data_struct now[2] = {};
        if (!back || !thread_caps(now) || now[0].effective != held_[0].effective ||
            now[1].effective != held_[1].effective) {
            std::fputs("RoZidiziClient: cannot act as the thread's user again; ending the process\n", stderr);
            std::abort();
        }
    }
    AsProcess(const AsProcess&) = delete;
    AsProcess& operator=(const AsProcess&) = delete;
    bool ok() const { return ok_; }

private:
    long acting_uid_ = 0, acting_gid_ = 0;
    bool switched_ = false, ok_ = true;
    __user_cap_data_struct held_[2] = {};
};

// Connects and checks that the peer is the engine service: the socket file and the
// listening process belong to root or to our own user.
// `peer`, when given, gets the engine's pid.
int connect_engine(AV_Error& err, pid_t* peer = nullptr) {
    std::string path = socket_path();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        err = AVE_NOT_CONNECTED;
        return -1;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
        err = AVE_NOT_CONNECTED;
        return -1;
    }
    if (!S_ISSOCK(st.st_mode) || (st.st_uid != 0 && st.st_uid != ::geteuid())) {
        host::log::error(kLog, "the engine socket does not belong to root or to this user; refused");
        err = AVE_ACCESS_DENIED;
        return -1;
    }
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        err = AVE_NO_MEMORY;
        return -1;
    }
    // The engine's socket is the process's own: a thread that acts as a user (a scan that
    // user asked for) connects with the process's file-system identity.
    int connected = -1;
    {
        AsProcess as_process;
        if (as_process.ok()) connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    if (connected != 0) {
        ::close(fd);
        err = AVE_NOT_CONNECTED;
        return -1;
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || (cred.uid != 0 && cred.uid != ::geteuid())) {
        host::log::error(kLog, "the engine service's peer is not root or this user; refused");
        ::close(fd);
        err = AVE_ACCESS_DENIED;
        return -1;
    }
    if (peer) *peer = cred.pid;
    return fd;
}

class Pool {
public:
    // One request and its answer. A pooled connection that turns out dead (the engine
    // restarted since) is replaced once, before anything was answered.
    AV_Error call(const std::string& request, int fd, std::chrono::milliseconds timeout, std::string& answer) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            bool pooled = false;
            int sock = take(pooled);
            if (sock < 0) {
                AV_Error err = AVE_NOT_CONNECTED;
                sock = connect_engine(err);
                if (sock < 0) return err;
            }
            if (!wire::send_message(sock, request, fd)) {
                ::close(sock);
                if (pooled) continue;
                return AVE_CONNECTION_LOST;
            }
            auto got = wire::receive_message(sock, timeout);
            if (!got) {
                int e = errno;
                ::close(sock);
                if (e == 0 && pooled && attempt == 0) {
                    // The pooled connection was closed by an engine that went away
                    // before this request reached it.
                    continue;
                }
                return e == ETIMEDOUT ? AVE_TIMEOUT : e == EMSGSIZE ? AVE_PROTOCOL : AVE_CONNECTION_LOST;
            }
            give(sock);
            answer = std::move(*got);
            return AVE_SUCCESS;
        }
        return AVE_CONNECTION_LOST;
    }

    void clear() {
        std::lock_guard lock(m_);
        for (int s : idle_) ::close(s);
        idle_.clear();
        idle_.shrink_to_fit();
    }

    ~Pool() { clear(); }

private:
    int take(bool& pooled) {
        std::lock_guard lock(m_);
        if (idle_.empty()) return -1;
        int s = idle_.back();
        idle_.pop_back();
        pooled = true;
        return s;
    }
    void give(int s) {
        std::lock_guard lock(m_);
        if (idle_.size() < 32) {
            idle_.push_back(s);
            return;
        }
        ::close(s);
    }
    std::mutex m_;
    std::vector<int> idle_;
};

// Process-wide state of the library lives in the library's own storage and is never
// destroyed: it outlives every thread that may still call at exit, and nothing of it is
// left on the heap when the library is unloaded.
template <typename T>
T& lasting() {
    alignas(T) static unsigned char storage[sizeof(T)];
    static T* p = new (storage) T();
    return *p;
}

Pool& pool() { return lasting<Pool>(); }

// At unload (and at exit) the pooled connections go; the pool stays usable.
[[gnu::destructor]] void release_at_unload() { pool().clear(); }

AV_Error call(const wire::Writer& w, std::string& answer, std::chrono::milliseconds timeout = kCallTimeout,
              int fd = -1) {
    return pool().call(w.data(), fd, timeout, answer);
}

// A request whose answer is only a status.
AV_Error call_status(const wire::Writer& w, std::chrono::milliseconds timeout = kCallTimeout) {
    std::string answer;
    if (AV_Error e = call(w, answer, timeout)) return e;
    wire::Reader r(answer);
    std::uint32_t status = 0;
    if (!r.u32(status)) return AVE_PROTOCOL;
    return status;
}

struct HelloAnswer {
    std::uint32_t server_state = 0;
    std::uint32_t pid = 0;
};
AV_Error hello(HelloAnswer* out = nullptr) {
    wire::Writer w;
    w.u32(static_cast<std::uint32_t>(wire::Op::Hello)).u32(wire::kProtocolVersion);
    std::string answer;
    if (AV_Error e = call(w, answer, 5s)) return e;
    wire::Reader r(answer);
    std::uint32_t status = 0, version = 0, state = 0, pid = 0;
    if (!r.u32(status) || !r.u32(version) || !r.u32(state) || !r.u32(pid)) return AVE_PROTOCOL;
    if (status) return status;
    if (out) *out = {state, pid};
    return AVE_SUCCESS;
}

// ---- Handles ---------------------------------------------------------------------------

struct Context {
    AV_StateChangeCallback callback = nullptr;
    void* cookie = nullptr;
};

struct Scanner {
    std::u16string profile;
    AV_ScanEventCallback event_callback = nullptr;
    AV_IOActionCallback io_callback = nullptr;
    void* cookie = nullptr;
    AV_Trv3Callback trv3_callback = nullptr;
    void* trv3_cookie = nullptr;
    std::mutex m;
    std::set<std::uint64_t> running;  // scan ids in flight
};

struct PolicyUpdate {
    struct Item {
        std::string policy;
        std::uint32_t id, value;
    };
    std::vector<Item> items;
};

struct Backup {
    std::unique_ptr<host::engine::backup::Builder> builder;  // null for a stream handle
};

struct Handles {
    std::mutex m;
    std::unordered_set<void*> contexts, scanners, policies, backups, trust, versions, values;
};
Handles& handles() { return lasting<Handles>(); }

template <typename T>
T* find(std::unordered_set<void*> Handles::*set, void* h) {
    std::lock_guard lock(handles().m);
    auto& s = handles().*set;
    return s.count(h) ? static_cast<T*>(h) : nullptr;
}
template <typename T>
bool remove(std::unordered_set<void*> Handles::*set, void* h) {
    std::lock_guard lock(handles().m);
    return (handles().*set).erase(h) == 1;
}
void add(std::unordered_set<void*> Handles::*set, void* h) {
    std::lock_guard lock(handles().m);
    (handles().*set).insert(h);
}

// ---- Text and paths ---------------------------------------------------------------------

std::atomic<AV_PathTranslator> g_translator{nullptr};

std::u16string bounded(const char16_t* s, std::size_t max) {
    if (!s) return {};
    std::size_t n = 0;
    while (n < max && s[n]) ++n;
    return std::u16string(s, n);
}

bool to_linux_path(const char16_t* win, std::string& out) {
    if (!win || !*win) return false;
    std::u16string w = bounded(win, 32768);
    if (auto t = g_translator.load()) {
        std::string buf(4096, '\0');
        if (!t(w.c_str(), buf.data(), buf.size())) return false;
        buf.resize(::strnlen(buf.data(), buf.size()));
        out = buf;
        return !out.empty() && out.size() < 4096;
    }
    std::error_code ec;
    auto lp = host::path::to_linux(host::WinPath(w), host::path::DriveMap::defaults(), std::nullopt, ec);
    if (ec) return false;
    out = lp.str();
    return true;
}

// ---- State callbacks ---------------------------------------------------------------------

std::mutex g_start_mutex;
// This process keeps the engine running: it started it (or found it running) and has not
// stopped it. Whatever ends the engine then, it is started again.
std::atomic<bool> g_recovery{false};
std::string g_recovery_run;  // the run-time folder of that engine (under g_start_mutex)

AV_Error start_service_locked();

// Whether the engine this process keeps is still to be started again: not when the
// run-time folder it served has gone or is no longer this process's (a root torn down).
bool keep_recovering_locked() {
    if (!g_recovery.load()) return false;
    std::error_code ec;
    if (host::paths::run_dir().string() == g_recovery_run && std::filesystem::is_directory(g_recovery_run, ec))
        return true;
    host::log::info(kLog, "the engine's run-time folder " + g_recovery_run + " is gone; not starting it again");
    g_recovery.store(false);
    return false;
}

class Watcher {
public:
    // Starts the watcher and, while the engine can be reached, waits (bounded) until it
    // has subscribed, so that a state change after this call is not missed.
    void ensure_started() {
        std::unique_lock lock(m_);
        if (!thread_.joinable()) {
            stop_ = false;
            thread_ = std::thread([this] { run(); });
        }
        // A stale "unreachable" does not count: wait for an attempt made after this call.
        std::uint64_t seen = attempts_;
        cv_.wait_for(lock, 2s, [&] { return subscribed_ || (unreachable_ && attempts_ > seen); });
    }
    // Subscriptions made so far; each one is an engine that served.
    std::uint64_t generation() {
        std::lock_guard lock(m_);
        return generation_;
    }
    // Waits until an engine serves again after `seen` subscriptions: false when the
    // deadline passed, nobody keeps the engine running any more, or the watcher stops.
    bool wait_served_again(std::uint64_t seen, std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(m_);
        cv_.wait_until(lock, deadline, [&] { return generation_ > seen || stop_ || !g_recovery.load(); });
        return generation_ > seen;
    }
    // Wakes waiters and a pending restart after the engine was stopped on purpose.
    void recovery_changed() {
        std::lock_guard lock(m_);
        cv_.notify_all();
    }
    ~Watcher() {
        {
            std::lock_guard lock(m_);
            stop_ = true;
            cv_.notify_all();
        }
        if (thread_.joinable()) thread_.join();
    }

private:
    static void dispatch(std::int32_t state) {
        std::vector<std::pair<AV_StateChangeCallback, void*>> targets;
        {
            std::lock_guard lock(handles().m);
            for (void* h : handles().contexts) {
                auto* c = static_cast<Context*>(h);
                if (c->callback) targets.emplace_back(c->callback, c->cookie);
            }
        }
        AV_StateEvent ev{sizeof(AV_StateEvent), state};
        for (auto& [cb, cookie] : targets) cb(&ev, cookie);
    }
    bool stopping() {
        std::lock_guard lock(m_);
        return stop_;
    }
    void set_link(bool subscribed, bool unreachable) {
        std::lock_guard lock(m_);
        subscribed_ = subscribed;
        unreachable_ = unreachable;
        ++attempts_;
        if (subscribed) ++generation_;
        cv_.notify_all();
    }
    // Sleeps `d` unless the watcher stops or nobody keeps the engine running any more.
    bool pause(std::chrono::milliseconds d) {
        std::unique_lock lock(m_);
        return !cv_.wait_for(lock, d, [&] { return stop_ || !g_recovery.load(); });
    }

    // Starts the engine again until it serves, waiting longer after each failure. Every
    // failure is logged: while no engine answers, scans go unjudged.
    void restart() {
        auto delay = std::chrono::milliseconds(g_restart_first_ms.load());
        for (unsigned attempt = 1; pause(delay); ++attempt) {
            AV_Error e;
            {
                std::lock_guard lock(g_start_mutex);
                if (!keep_recovering_locked()) return;
                e = start_service_locked();
            }
            if (e == AVE_SUCCESS) {
                host::log::info(kLog, "the engine service was started again (attempt " + std::to_string(attempt) + ")");
                return;
            }
            const auto max = std::chrono::milliseconds(g_restart_max_ms.load());
            delay = std::min(std::max(delay * 2, std::chrono::milliseconds(1)), max);
            char code[16];
            std::snprintf(code, sizeof code, "0x%08X", e);
            host::log::error(kLog, "the engine service could not be started again (attempt " + std::to_string(attempt) +
                                       ", " + code + "); no file is scanned until it serves; next attempt in " +
                                       std::to_string(delay.count()) + " ms");
        }
    }

    void run() {
        bool lost = false;
        while (!stopping()) {
            AV_Error err = 0;
            int sock = connect_engine(err);
            if (sock < 0) {
                set_link(false, true);
                // An engine this process keeps running that is not there: start it.
                if (g_recovery.load()) restart();
                else std::this_thread::sleep_for(100ms);
                continue;
            }
            wire::Writer w;
            w.u32(static_cast<std::uint32_t>(wire::Op::Subscribe));
            auto ack = wire::send_message(sock, w.data()) ? wire::receive_message(sock, 5s) : std::nullopt;
            wire::Reader ack_reader(ack ? std::string_view(*ack) : std::string_view());
            std::uint32_t ack_op = 0;
            if (!ack || !ack_reader.u32(ack_op) || ack_op != static_cast<std::uint32_t>(wire::Op::Subscribe)) {
                ::close(sock);
                set_link(false, true);
                std::this_thread::sleep_for(100ms);
                continue;
            }
            set_link(true, false);
            if (lost) dispatch(AVS_RESTARTED);
            lost = false;
            bool shutdown_seen = false, gone = false;
            while (!stopping()) {
                auto msg = wire::receive_message(sock, 200ms);
                if (!msg) {
                    if (errno == ETIMEDOUT) continue;
                    gone = true;
                    break;
                }
                wire::Reader r(*msg);
                std::uint32_t op = 0, state = 0;
                if (!r.u32(op) || op != static_cast<std::uint32_t>(wire::Op::Event) || !r.u32(state)) continue;
                std::uint32_t stopped_by = 0;
                if (static_cast<std::int32_t>(state) == AVS_SHUTDOWN) {
                    shutdown_seen = true;
                    // Stopped by this process itself (through the service manager): a stop.
                    if (r.u32(stopped_by) && stopped_by == static_cast<std::uint32_t>(::getpid()))
                        g_recovery.store(false);
                }
                dispatch(static_cast<std::int32_t>(state));
            }
            ::close(sock);
            set_link(false, false);
            if (!gone) break;
            pool().clear();
            lost = true;
            // An engine this process keeps running that ends, however it ends (a signal, a
            // stop asked by someone else), is a crash here: the process has lost it.
            if (!shutdown_seen || g_recovery.load()) {
                host::log::error(kLog, shutdown_seen ? "the engine service was stopped from outside this process"
                                                     : "the engine service ended without shutting down");
                dispatch(AVS_CRASH);
                if (g_recovery.load() && !stopping()) restart();
            }
        }
    }

    std::mutex m_;
    std::condition_variable cv_;
    bool stop_ = false, subscribed_ = false, unreachable_ = false;
    std::uint64_t attempts_ = 0, generation_ = 0;
    std::thread thread_;
};

Watcher& watcher() {
    static Watcher w;
    return w;
}

// ---- Starting the engine service ------------------------------------------------------------

// The engine holding this run-time folder's lock: held, and the pid it wrote there (its
// first line) still lives; else 0 (nobody, or a holder that is no engine of ours).
pid_t engine_lock_holder() {
    host::fs::UniqueFd fd(::open((host::paths::run_dir() / "vyrcore.lock").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd || ::flock(fd.get(), LOCK_SH | LOCK_NB) == 0 || errno != EWOULDBLOCK) return 0;
    char buf[32] = {};
    if (::pread(fd.get(), buf, sizeof buf - 1, 0) <= 0) return 0;
    char* end = nullptr;
    const long pid = std::strtol(buf, &end, 10);
    if (end == buf || *end != '\n' || pid <= 0) return 0;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM ? static_cast<pid_t>(pid) : 0;
}

// One start; unless `last`, an engine that ended as it started (it may have lost the
// lock to one that was ending) sets `again` instead of failing aloud.
AV_Error start_service_once(bool last, bool& again) {
    again = false;
    if (hello() == AVE_SUCCESS) return AVE_SUCCESS;
    std::string program = (host::paths::install_dir() / "vyrcore").string();
    std::string log_file = (host::paths::log_dir() / "vyrcore.log").string();
    std::error_code ec;
    std::filesystem::create_directories(host::paths::log_dir(), ec);
    if (::access(program.c_str(), X_OK) != 0) {
        host::log::error(kLog, "the engine service program is missing: " + program);
        return AVE_START_FAILED;
    }
    // A root process starts the engine only from where root alone can change it, and
    // starts the very file checked.
    host::fs::RootKeptFile held;
    if (::geteuid() == 0) {
        held = host::fs::open_root_kept(program);
        if (!held) {
            host::log::error(kLog, "the engine service program is not started as root: " + held.why);
            return AVE_START_FAILED;
        }
    }
    // The engine ends with the process that starts it here (it inherits a pidfd of this
    // process); the engine the service manager starts is the one that stays on its own.
    host::fs::UniqueFd starter(static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0)));
    if (!starter) {
        host::log::error(kLog, std::string("the engine service cannot be tied to this process: ") + std::strerror(errno));
        return AVE_START_FAILED;
    }
    // Everything the child needs is made before fork: only async-signal-safe calls follow.
    const std::string starter_env = "HALVO_ENGINE_STARTER_FD=" + std::to_string(starter.get());
    std::vector<char*> env;
    for (char** e = environ; e && *e; ++e)
        if (!std::string_view(*e).starts_with("HALVO_ENGINE_STARTER_FD=")) env.push_back(*e);
    env.push_back(const_cast<char*>(starter_env.c_str()));
    env.push_back(nullptr);
    const char* argv[] = {program.c_str(), nullptr};
    int report[2];  // the engine's pid, from the child that starts it
    if (::pipe2(report, O_CLOEXEC) != 0) return AVE_START_FAILED;
    pid_t first = ::fork();
    if (first < 0) {
        ::close(report[0]);
        ::close(report[1]);
        return AVE_START_FAILED;
    }
    if (first == 0) {
        ::setsid();
        pid_t second = ::fork();
        if (second != 0) {
            [[maybe_unused]] auto n = ::write(report[1], &second, sizeof second);
            ::_exit(second < 0 ? 1 : 0);
        }
        int null_fd = ::open("/dev/null", O_RDWR);
        int err_fd = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0600);
        if (null_fd >= 0) {
            ::dup2(null_fd, 0);
            ::dup2(null_fd, 1);
        }
        ::dup2(err_fd >= 0 ? err_fd : null_fd, 2);
        // The checked file's descriptor stays (close-on-exec) for the exec, the starter's
        // pidfd stays for the engine.
        unsigned kept[2] = {static_cast<unsigned>(starter.get()), held ? static_cast<unsigned>(held.fd.get()) : ~0u};
        if (kept[1] < kept[0]) std::swap(kept[0], kept[1]);
        unsigned from = 3;
        for (unsigned k : kept) {
            if (k == ~0u) break;
            if (k > from) ::close_range(from, k - 1, 0);
            from = k + 1;
        }
        ::close_range(from, ~0u, 0);
        ::fcntl(starter.get(), F_SETFD, 0);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (held) host::fs::exec_held(held, const_cast<char* const*>(argv), env.data());
        else ::execve(argv[0], const_cast<char* const*>(argv), env.data());
        ::_exit(127);
    }
    ::close(report[1]);
    int status = 0;
    while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
    }
    pid_t engine = -1;
    ssize_t got;
    while ((got = ::read(report[0], &engine, sizeof engine)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    // Held to see the engine end at its start (another engine still holds the lock, say),
    // so a failed start is known at once rather than after the whole wait.
    const int pidfd = got == sizeof engine && engine > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, engine, 0)) : -1;
    auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    bool ended = false, lost = false;
    while (std::chrono::steady_clock::now() < deadline) {
        if (hello() == AVE_SUCCESS) {
            if (pidfd >= 0) ::close(pidfd);
            // Another start (the service manager's, say) took the lock first: its engine serves.
            if (lost) host::log::info(kLog, "another engine service started first; this process uses it");
            return AVE_SUCCESS;
        }
        if (ended) {
            // Ended because another engine holds the lock: that one may still be to answer.
            const pid_t holder = engine_lock_holder();
            if (holder <= 0 || holder == engine) break;
            lost = true;
            std::this_thread::sleep_for(20ms);
        } else if (pidfd >= 0) {
            pollfd p{pidfd, POLLIN, 0};
            ended = ::poll(&p, 1, 20) > 0;  // one more look: it may have served and ended
        } else {
            std::this_thread::sleep_for(20ms);
        }
    }
    if (pidfd >= 0) ::close(pidfd);
    if (ended && !last) {
        again = true;
        return AVE_START_FAILED;
    }
    host::log::error(kLog, ended ? "the engine service ended as it started (see vyrcore.log)"
                                 : "the engine service did not answer after it was started");
    return AVE_START_FAILED;
}

// An engine on its way out (its starter gone, or stopped) holds its lock a moment after
// it stops answering: a start that lost to it is made once more.
AV_Error start_service_locked() {
    bool again = false;
    AV_Error e = start_service_once(false, again);
    if (again) e = start_service_once(true, again);
    return e;
}

// ---- Scans --------------------------------------------------------------------------------

std::uint64_t next_scan_id() {
    static std::atomic<std::uint64_t> counter{0};
    return (static_cast<std::uint64_t>(::getpid()) << 32) | (++counter & 0xFFFFFFFFu);
}

// A caller's COM stream, called through its binary interface: a pointer to a table of
// slots in the order every IStream keeps (IUnknown's three, then ISequentialStream's Read
// and Write, then IStream's Seek), each called with the interface pointer first. No C++
// class of ours stands for it: a class only this library declares has no implementation
// here, and an optimiser may then take every call on it for a pure virtual call.
class StreamSlots {
public:
    explicit StreamSlots(void* stream) : self_(stream), slots_(*static_cast<void* const* const*>(stream)) {}
    std::int32_t Read(void* buffer, std::uint32_t size, std::uint32_t* read) const {
        using Fn = std::int32_t (*)(void*, void*, std::uint32_t, std::uint32_t*);
        return reinterpret_cast<Fn>(slots_[kRead])(self_, buffer, size, read);
    }
    std::int32_t Seek(std::int64_t move, std::uint32_t origin, std::uint64_t* position) const {
        using Fn = std::int32_t (*)(void*, std::int64_t, std::uint32_t, std::uint64_t*);
        return reinterpret_cast<Fn>(slots_[kSeek])(self_, move, origin, position);
    }

private:
    static constexpr std::size_t kRead = 3, kSeek = 5;
    void* self_;
    void* const* slots_;
};

// Reads a COM stream from its start into a sealed memory file. A stream longer than the
// cap gives -1 with `too_large` set: its start alone is no answer for all of it.
int stream_to_memfd(const StreamSlots& stream, AV_Error& err, bool& too_large) {
    too_large = false;
    int fd = ::memfd_create("vyrcore-stream", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) {
        err = AVE_NO_MEMORY;
        return -1;
    }
    stream.Seek(0, 0 /* STREAM_SEEK_SET */, nullptr);
    std::vector<char> buf(65536);
    std::size_t total = 0;
    while (true) {
        std::uint32_t got = 0;
        std::int32_t hr = stream.Read(buf.data(), static_cast<std::uint32_t>(buf.size()), &got);
        if (hr < 0) {
            ::close(fd);
            err = AVE_FILE_OPEN;
            return -1;
        }
        if (got == 0) break;
        total += got;
        if (total > kMaxStreamBytes) {
            ::close(fd);
            too_large = true;
            return -1;
        }
        const char* p = buf.data();
        std::size_t left = got;
        while (left) {
            ssize_t n = ::write(fd, p, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ::close(fd);
                err = AVE_NO_MEMORY;
                return -1;
            }
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        if (got < buf.size() && hr == 1 /* S_FALSE */) break;
    }
    ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
    return fd;
}

enum class ObjectKind { File, Stream, Process, Rootkit, Unknown };
ObjectKind object_kind(const AV_ScanObject* o) {
    auto k = o->kind;
    if (k[0] == 2 && k[1] == 2 && k[2] == 1) return ObjectKind::File;
    if (k[0] == 2 && k[1] == 1 && k[2] == 0) return ObjectKind::Stream;
    if (k[0] == 7 && k[1] == 0 && k[2] == 0) return ObjectKind::Process;
    if (k[0] == 6 && k[1] == 0 && k[2] == 0) return ObjectKind::Rootkit;
    return ObjectKind::Unknown;
}

// Turns an open failure into the final result the engine reports for it.
bool open_failure_result(const std::error_code& ec, std::uint32_t& final_result) {
    int v = ec.value();
    if (v == 2 || v == 3) {  // ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND
        final_result = AVF_RESULT_NOTFOUND;
        return true;
    }
    if (v == 5 || v == 1921) {  // ERROR_ACCESS_DENIED, ERROR_CANT_RESOLVE_FILENAME (a link on the way)
        final_result = AVF_RESULT_NOPERMISSION;
        return true;
    }
    return false;
}

void deliver_trv3(Scanner* s, const wire::ScanAnswer& a) {
    if (!s->trv3_callback || (a.trv3_detections.empty() && a.trv3_telemetry.empty())) return;
    std::vector<std::u16string> texts;
    texts.reserve(a.trv3_detections.size() * 2);
    std::vector<AV_Trv3DetectionRecord> dets(a.trv3_detections.size());
    std::vector<const void*> det_ptrs;
    for (std::size_t i = 0; i < dets.size(); ++i) {
        texts.push_back(host::text::to_utf16(a.trv3_detections[i].content_id));
        const char16_t* id = texts.back().c_str();
        texts.push_back(host::text::to_utf16(a.trv3_detections[i].detection_name));
        dets[i] = AV_Trv3DetectionRecord{sizeof(AV_Trv3DetectionRecord), {}, id, texts.back().c_str(),
                                         a.trv3_detections[i].attribute};
        det_ptrs.push_back(&dets[i]);
    }
    std::vector<AV_Trv3TelemetryRecord> tels(a.trv3_telemetry.size());
    std::vector<const void*> tel_ptrs;
    for (std::size_t i = 0; i < tels.size(); ++i) {
        const auto& t = a.trv3_telemetry[i];
        tels[i] = AV_Trv3TelemetryRecord{sizeof(AV_Trv3TelemetryRecord), t.attribute_id,
                                         static_cast<std::uint32_t>(t.data.size()), 0, t.data.data()};
        tel_ptrs.push_back(&tels[i]);
    }
    AV_Trv3RecordList dl{sizeof(AV_Trv3RecordList), static_cast<std::uint32_t>(det_ptrs.size()), det_ptrs.data()};
    AV_Trv3RecordList tl{sizeof(AV_Trv3RecordList), static_cast<std::uint32_t>(tel_ptrs.size()), tel_ptrs.data()};
    s->trv3_callback(&dl, &tl, s->trv3_cookie);
}

}  // namespace

// ================================ Exports ================================================

AV_Error AVSetPathTranslator(AV_PathTranslator translator) {
    g_translator.store(translator);
    return AVE_SUCCESS;
}

AV_Error AVSetRestartBackoff(std::uint32_t first_ms, std::uint32_t max_ms) {
    if (max_ms < first_ms) return AVE_INVALID_ARG;
    g_restart_first_ms.store(first_ms);
    g_restart_max_ms.store(max_ms);
    return AVE_SUCCESS;
}

AV_Error AVRoZidiziStartService(std::uint32_t) {
    AV_Error e;
    {
        std::lock_guard lock(g_start_mutex);
        e = start_service_locked();
        // Kept only by a process that could start it again (one that may write the
        // run-time folder): another user's process would only fail at it.
        if (e == AVE_SUCCESS && ::access(host::paths::run_dir().c_str(), W_OK) == 0) {
            g_recovery_run = host::paths::run_dir().string();
            g_recovery.store(true);
        }
    }
    // The watcher notices when the engine ends and starts it again.
    if (e == AVE_SUCCESS) watcher().ensure_started();
    return e;
}

AV_Error AVRoZidiziStopService() {
    std::lock_guard lock(g_start_mutex);
    g_recovery.store(false);
    watcher().recovery_changed();
    // The engine's process, taken while it serves: its listener closes first, and it holds
    // its lock (one engine per run-time folder) until it has let its connections and its
    // database go, so a start right after the listener closed would find the lock taken.
    // The stop is done when that process has ended.
    host::fs::UniqueFd engine;
    {
        AV_Error err = 0;
        pid_t pid = 0;
        if (const int s = connect_engine(err, &pid); s >= 0) {
            if (pid > 0) engine = host::fs::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
            ::close(s);
        }
    }
    wire::Writer w;
    w.u32(static_cast<std::uint32_t>(wire::Op::Stop));
    AV_Error e = call_status(w);
    if (e == AVE_NOT_CONNECTED) return AVE_SUCCESS;  // not running
    if (e != AVE_SUCCESS && e != AVE_CONNECTION_LOST) return e;
    auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    for (;;) {
        if (std::chrono::steady_clock::now() >= deadline) return AVE_TIMEOUT;
        AV_Error err = 0;
        const int s = connect_engine(err);
        if (s < 0) break;
        ::close(s);
        std::this_thread::sleep_for(20ms);
    }
    pool().clear();
    if (!engine) return AVE_SUCCESS;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{engine.get(), POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (r > 0) return AVE_SUCCESS;
        if (r == 0) return AVE_TIMEOUT;
        if (errno != EINTR) return AVE_SUCCESS;  // cannot wait on it: as without it
    }
}

AV_Error AVInitialize(AV_HCONTEXT* context, std::uint32_t) {
    if (!context) return AVE_INVALID_ARG;
    *context = nullptr;
    if (AV_Error e = hello()) return e;
    auto* c = new (std::nothrow) Context();
    if (!c) return AVE_NO_MEMORY;
    add(&Handles::contexts, c);
    *context = c;
    return AVE_SUCCESS;
}

AV_Error AVUnInitialize(AV_HCONTEXT context) {
    if (!remove<Context>(&Handles::contexts, context)) return AVE_INVALID_HANDLE;
    delete static_cast<Context*>(context);
    return AVE_SUCCESS;
}

AV_Error AVGetSystemState(std::uint32_t* config_state, std::uint32_t* server_state) {
    if (!config_state || !server_state) return AVE_INVALID_ARG;
    wire::Writer w;
    w.u32(static_cast<std::uint32_t>(wire::Op::GetState));
    std::string answer;
    if (AV_Error e = call(w, answer)) return e;
    wire::Reader r(answer);
    std::uint32_t status = 0, config = 0, server = 0;
    if (!r.u32(status) || !r.u32(config) || !r.u32(server)) return AVE_PROTOCOL;
    if (status) return status;
    *config_state = config;
    *server_state = server;
    return AVE_SUCCESS;
}

AV_Error AVSetStateChangeCallback(AV_HCONTEXT context, AV_StateChangeCallback callback, void* cookie) {
    {
        std::lock_guard lock(handles().m);
        if (!handles().contexts.count(context)) return AVE_INVALID_HANDLE;
        auto* c = static_cast<Context*>(context);
        c->callback = callback;
        c->cookie = cookie;
    }
    if (callback) watcher().ensure_started();
    return AVE_SUCCESS;
}

// ---- Policies ----------------------------------------------------------------------------

namespace {
bool known_policy(std::u16string_view p) {
    static const std::u16string_view names[] = {
        u"GLOBAL",           u"KOLEVENTSCAN",     u"KOLODSSCAN",       u"KOLODSTRUSTSCAN",
        u"KOLPROCESSSCAN",   u"KOLROOTKITSCAN",   u"KOLEMAILSCAN",     u"KOLPATHREPAIROAS",
        u"KOLPATHREPAIRODS", u"KOLDATREPAIROAS",  u"KOLDATREPAIRODS"};
    return std::find(std::begin(names), std::end(names), p) != std::end(names);
}
}  // namespace

AV_Error AVPolicyBeginUpdate(AV_HPOLICY* handle) {
    if (!handle) return AVE_INVALID_ARG;
    auto* u = new (std::nothrow) PolicyUpdate();
    if (!u) return AVE_NO_MEMORY;
    add(&Handles::policies, u);
    *handle = u;
    return AVE_SUCCESS;
}

AV_Error AVPolicySetAttribute(AV_HPOLICY handle, const char16_t* policy, const AV_PolicyAttribute* attr) {
    if (!policy || !attr || attr->kind != AV_POLICY_ATTRIBUTE_KIND || !attr->value) return AVE_INVALID_ARG;
    std::u16string name = bounded(policy, 260);
    std::uint32_t value;
    std::memcpy(&value, attr->value, sizeof value);
    std::lock_guard lock(handles().m);
    if (!handles().policies.count(handle)) return AVE_INVALID_HANDLE;
    auto* u = static_cast<PolicyUpdate*>(handle);
    if (u->items.size() >= 4096) return AVE_INVALID_ARG;
    bool known = known_policy(name);
    // A policy the engine does not keep takes its values into the default policy.
    u->items.push_back({known ? host::text::to_utf8(name) : std::string("DEFAULT"), attr->id, value});
    return known ? AVE_SUCCESS : AVE_DEFAULT_POLICY_CHANGED;
}

AV_Error AVPolicyEndUpdate(AV_HPOLICY handle) {
    if (!remove<PolicyUpdate>(&Handles::policies, handle)) return AVE_INVALID_HANDLE;
    std::unique_ptr<PolicyUpdate> u(static_cast<PolicyUpdate*>(handle));
    if (u->items.empty()) return AVE_SUCCESS;
    wire::Writer w;
    w.u32(static_cast<std::uint32_t>(wire::Op::PolicyUpdate)).u32(static_cast<std::uint32_t>(u->items.size()));
    for (const auto& i : u->items) w.str(i.policy).u32(i.id).u32(i.value);
    return call_status(w, kLongCallTimeout);
}

AV_Error AVPolicyGetAttribute(const char16_t* policy, AV_PolicyAttribute* attr) {
    if (!policy || !attr || attr->kind != AV_POLICY_ATTRIBUTE_KIND) return AVE_INVALID_ARG;
    std::u16string name = bounded(policy, 260);
    wire::Writer w;
    w.u32(static_cast<std::uint32_t>(wire::Op::PolicyGet))
        .str(known_policy(name) ? host::text::to_utf8(name) : std::string("DEFAULT"))
        .u32(attr->id);
    std::string answer;
    if (AV_Error e = call(w, answer)) return e;
    wire::Reader r(answer);
    std::uint32_t status = 0, value = 0;
    if (!r.u32(status) || !r.u32(value)) return AVE_PROTOCOL;
    if (status) return status;
    if (!attr->value) {
        auto* v = new (std::nothrow) AV_PolicyValue{};
        if (!v) return AVE_NO_MEMORY;
        add(&Handles::values, v);
        attr->value = v;
    }
    std::memcpy(attr->value, &value, sizeof value);
    return AVE_SUCCESS;
}

AV_Error AVPolicyFreePolicyAttribute(AV_PolicyAttribute* attr) {
    if (!attr) return AVE_INVALID_ARG;
    // Only a value this library allocated is freed; a caller's own buffer stays.
    if (attr->value && remove<AV_PolicyValue>(&Handles::values, attr->value)) {
        delete static_cast<AV_PolicyValue*>(attr->value);
        attr->value = nullptr;
    }
    return AVE_SUCCESS;
}

// ---- Scanners ------------------------------------------------------------------------------

AV_Error AVScannerGetInterface(AV_HSCANNER* scanner, const char16_t* profile) {
    if (!scanner) return AVE_INVALID_ARG;
    *scanner = nullptr;
    if (!profile || !*profile) return AVE_INVALID_ARG;
    auto* s = new (std::nothrow) Scanner();
    if (!s) return AVE_NO_MEMORY;
    s->profile = bounded(profile, 260);
    add(&Handles::scanners, s);
    *scanner = s;
    return AVE_SUCCESS;
}

AV_Error AVScannerRelease(AV_HSCANNER scanner) {
    if (!remove<Scanner>(&Handles::scanners, scanner)) return AVE_INVALID_HANDLE;
    delete static_cast<Scanner*>(scanner);
    return AVE_SUCCESS;
}

AV_Error AVScannerSetCallbacks(AV_HSCANNER scanner, AV_ScanEventCallback event_callback, void*,
                               AV_IOActionCallback io_callback, void* cookie) {
    auto* s = find<Scanner>(&Handles::scanners, scanner);
    if (!s) return AVE_INVALID_HANDLE;
    std::lock_guard lock(s->m);
    s->event_callback = event_callback;
    s->io_callback = io_callback;
    s->cookie = cookie;
    return AVE_SUCCESS;
}

AV_Error AVScannerSetCallbackEx(AV_HSCANNER scanner, std::uint32_t type, void* callback, void* cookie) {
    auto* s = find<Scanner>(&Handles::scanners, scanner);
    if (!s) return AVE_INVALID_HANDLE;
    if (type != AV_CALLBACK_TYPE_TRELVANE) return AVE_INVALID_ARG;
    std::lock_guard lock(s->m);
    s->trv3_callback = reinterpret_cast<AV_Trv3Callback>(callback);
    s->trv3_cookie = cookie;
    return AVE_SUCCESS;
}

namespace client_cpp {

// Scans one open file in the engine and carries out the policy's action; the detection
// goes to the scanner's event callback.
AV_Error scan_descriptor(Scanner* s, const host::fs::UniqueFd& fd, const std::u16string& display,
                         const std::string& linux_path, ObjectKind kind, std::uint32_t object_type,
                         std::uint32_t source, const std::vector<std::uint32_t>& ids, std::uint32_t& final_result) {
    std::uint64_t scan_id = next_scan_id();
    {
        std::lock_guard lock(s->m);
        s->running.insert(scan_id);
    }
    wire::Writer w;
    w.u32(static_cast<std::uint32_t>(wire::Op::Scan)).u64(scan_id).str(host::text::to_utf8(s->profile));
    w.u32(source).u32(object_type).u32(static_cast<std::uint32_t>(ids.size()));
    for (auto id : ids) w.u32(id);
    w.u8(s->trv3_callback ? 1 : 0);
    // While the engine this process keeps running is started again, a scan waits for it
    // (bounded) rather than end unjudged.
    const auto deadline = std::chrono::steady_clock::now() + kRestartWait;
    std::string answer;
    wire::ScanAnswer a;
    AV_Error e;
    for (;;) {
        const std::uint64_t seen = watcher().generation();
        e = call(w, answer, kLongCallTimeout, fd.get());
        if (!e) {
            wire::Reader r(answer);
            a = {};
            e = wire::read_scan_answer(r, a) ? a.status : AVE_PROTOCOL;
        }
        if ((e != AVE_NOT_CONNECTED && e != AVE_CONNECTION_LOST) || !g_recovery.load() ||
            !watcher().wait_served_again(seen, deadline))
            break;
    }
    {
        std::lock_guard lock(s->m);
        s->running.erase(scan_id);
    }
    if (e) return e;
    if (a.verdict == wire::Verdict::Clean) {
        final_result = AVF_RESULT_CLEAN;
        return AVE_SUCCESS;
    }
    if (a.verdict == wire::Verdict::NotScanned) return AVE_SUCCESS;

    // Infected: carry out what the profile's policy asks, as far as the engine can.
    std::uint32_t result = AVF_RESULT_INFECTED;
    std::optional<GUID> backup_id;
    if (a.action == wire::Action::Clean) {
        result = AVF_RESULT_REPAIRFAILED;  // the engine has no cleaning routines
    } else if (a.action == wire::Action::BackupAndDelete) {
        if (kind != ObjectKind::File || linux_path.empty()) {
            result = AVF_RESULT_REPAIRFAILED;
        } else {
            result = AVF_RESULT_DELETEFAILED;
            std::error_code ec;
            struct stat st{};
            {
                // The quarantine is the process's own, also for a scan a user asked for: the
                // file's bytes come from the descriptor that user opened.
                AsProcess as_process;
                if (!as_process.ok()) {
                    ec = std::make_error_code(std::errc::operation_not_permitted);
                } else if (auto b = host::engine::backup::Builder::start(a.virus_type, 2, a.virus_name, ec);
                           b && ::fstat(fd.get(), &st) == 0 &&
                           b->add_file_fd(fd.get(), host::text::to_utf8(display), ec)) {
                    backup_id = b->finish(ec);
                }
            }
            // The delete is the scan's own: a user's scan removes only what that user may.
            if (backup_id && host::engine::backup::remove_if_same(linux_path, st, ec)) result = AVF_RESULT_DELETED;
            // A user's scan that finds a file the user may not remove (another user's) is
            // told so in its result: no error of ours.
            const bool refused = ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted ||
                                 ec == host::win::make_win32_error(ERROR_ACCESS_DENIED);
            if (result != AVF_RESULT_DELETED)
                host::log::write(refused && backup_id ? host::log::Level::Verbose : host::log::Level::Error, kLog,
                                 "could not remove an infected file: " + ec.message());
        }
    }

    AV_ScanEventCallback cb;
    void* cookie;
    {
        std::lock_guard lock(s->m);
        cb = s->event_callback;
        cookie = s->cookie;
    }
    if (cb) {
        std::u16string virus = host::text::to_utf16(a.virus_name);
        AV_ObjectInfo info{};
        info.display_name = display.c_str();
        AV_Detection det{};
        det.virus_name = virus.c_str();
        det.virus_type = static_cast<std::int32_t>(a.virus_type);
        AV_ScanEvent ev{};
        ev.size = sizeof ev;
        ev.object = &info;
        ev.detection = &det;
        ev.backup_id = backup_id ? &*backup_id : nullptr;
        ev.object_type = object_type;
        ev.detect_type = 2;
        cb(&ev, cookie, 0);
    }
    deliver_trv3(s, a);
    final_result = result;
    return AVE_SUCCESS;
}


// The rootkit scan: what runs is what matters, so the executables of the running
// processes (/proc/<pid>/exe, each image once) are scanned. The worst result wins; a
// terminated scan ends the walk with the engine's answer.
AV_Error scan_running_images(Scanner* s, std::uint32_t source, const std::vector<std::uint32_t>& ids,
                             std::uint32_t& final_result) {
    if (AV_Error e = hello()) return e;
    final_result = AVF_RESULT_CLEAN;
    std::set<std::pair<dev_t, ino_t>> seen;
    DIR* proc = ::opendir("/proc");
    if (!proc) return AVE_SUCCESS;
    std::unique_ptr<DIR, int (*)(DIR*)> closer(proc, ::closedir);
    const pid_t self = ::getpid();
    while (dirent* d = ::readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(d->d_name, &end, 10);
        if (!end || *end || pid <= 0 || pid == self) continue;
        const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
        int f = ::open(exe.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (f < 0) continue;  // kernel threads, ended processes, no permission
        host::fs::UniqueFd fd(f);
        struct stat st{};
        if (::fstat(f, &st) != 0 || !S_ISREG(st.st_mode) || !seen.insert({st.st_dev, st.st_ino}).second) continue;
        char target[4096];
        ssize_t n = ::readlink(exe.c_str(), target, sizeof target - 1);
        std::u16string display = host::text::to_utf16(std::to_string(pid));
        if (n > 0) {
            std::error_code ec;
            auto w = host::path::to_windows(host::LinuxPath(std::string(target, static_cast<std::size_t>(n))), ec);
            if (!ec) display = w.str();
        }
        std::uint32_t one = AVF_RESULT_NOTSCANNED;
        if (AV_Error e = scan_descriptor(s, fd, display, {}, ObjectKind::Process, AVO_PROCESS, source, ids, one))
            return e;
        if (one != AVF_RESULT_CLEAN && one != AVF_RESULT_NOTSCANNED) final_result = one;
    }
    return AVE_SUCCESS;
}

}  // namespace client_cpp

AV_Error AVScannerScan(AV_HSCANNER scanner, const AV_ScanObject* object, std::uint32_t* final_result,
                       std::uint32_t source, std::uint32_t) {
    auto* s = find<Scanner>(&Handles::scanners, scanner);
    if (!s) return AVE_INVALID_HANDLE;
    if (final_result) *final_result = AVF_RESULT_NOTSCANNED;
    if (!object || !final_result || object->size != sizeof(AV_ScanObject)) return AVE_INVALID_ARG;
    ObjectKind kind = object_kind(object);
    if (kind == ObjectKind::Unknown) return AVE_INVALID_ARG;

    std::vector<std::uint32_t> ids;
    if (const AV_ContextIdList* l = object->context_ids) {
        if (l->size != sizeof(AV_ContextIdList) || l->count > 4096 || (l->count && !l->ids)) return AVE_INVALID_ARG;
        ids.assign(l->ids, l->ids + l->count);
    }

    if (kind == ObjectKind::Rootkit) {
        std::uint32_t result = AVF_RESULT_NOTSCANNED;
        AV_Error e = client_cpp::scan_running_images(s, source, ids, result);
        *final_result = result;
        return e;
    }

    host::fs::UniqueFd fd;
    std::u16string display;
    std::string linux_path;  // set when the object can be repaired by path
    std::uint32_t object_type = AVO_FILE;
    if (kind == ObjectKind::File) {
        auto* d = static_cast<const AV_FileDescriptor*>(object->descriptor);
        if (!d || d->size != sizeof(AV_FileDescriptor)) return AVE_INVALID_ARG;
        display = bounded(d->path, 32768);
        if (d->flags & AV_FILE_HAS_FD) {
            int dup = ::fcntl(d->fd, F_DUPFD_CLOEXEC, 0);
            if (dup < 0) return AVE_INVALID_ARG;
            fd = host::fs::UniqueFd(dup);
            if (d->path && !to_linux_path(d->path, linux_path)) linux_path.clear();
        } else {
            if (!to_linux_path(d->path, linux_path)) return AVE_INVALID_ARG;
            std::error_code ec;
            fd = host::fs::open_user_regular(host::LinuxPath(linux_path), O_RDONLY, ec);
            if (!fd) return open_failure_result(ec, *final_result) ? AVE_SUCCESS : AVE_FILE_OPEN;
        }
    } else if (kind == ObjectKind::Stream) {
        auto* outer = static_cast<const AV_StreamObject*>(object->descriptor);
        if (!outer || outer->size != sizeof(AV_StreamObject) || !outer->inner ||
            outer->inner->size != sizeof(AV_StreamDescriptor) || !outer->inner->stream)
            return AVE_INVALID_ARG;
        AV_Error err = 0;
        bool too_large = false;
        int m = stream_to_memfd(StreamSlots(outer->inner->stream), err, too_large);
        if (too_large) {
            host::log::warning(kLog, "a memory stream past " + std::to_string(kMaxStreamBytes >> 20) +
                                         " MiB is not scanned");
            return AVE_SUCCESS;  // the final result stays "not scanned"
        }
        if (m < 0) return err;
        fd = host::fs::UniqueFd(m);
        display = u"<memory-scan>";
    } else {
        auto* d = static_cast<const AV_ProcessDescriptor*>(object->descriptor);
        if (!d) return AVE_INVALID_ARG;
        std::string exe = "/proc/" + std::to_string(d->pid) + "/exe";
        int f = ::open(exe.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (f < 0) {
            *final_result = errno == EACCES || errno == EPERM ? AVF_RESULT_NOPERMISSION : AVF_RESULT_NOTFOUND;
            return AVE_SUCCESS;
        }
        fd = host::fs::UniqueFd(f);
        display = host::text::to_utf16(std::to_string(d->pid));
        object_type = AVO_PROCESS;
    }

    std::uint32_t result = AVF_RESULT_NOTSCANNED;
    AV_Error e = client_cpp::scan_descriptor(s, fd, display, linux_path, kind, object_type, source, ids, result);
    *final_result = result;
    return e;
}

AV_Error AVScannerTerminateScan(AV_HSCANNER scanner) {
    auto* s = find<Scanner>(&Handles::scanners, scanner);
    if (!s) return AVE_INVALID_HANDLE;
    std::vector<std::uint64_t> ids;
    {
        std::lock_guard lock(s->m);
        ids.assign(s->running.begin(), s->running.end());
    }
    for (auto id : ids) {
        wire::Writer w;
        w.u32(static_cast<std::uint32_t>(wire::Op::Terminate)).u64(id);
        if (AV_Error e = call_status(w)) return e;
    }
    return AVE_SUCCESS;
}

AV_Error AVScannerDeleteFile(AV_HSCANNER scanner, const char16_t* path, const char16_t* detection_name,
                             std::uint32_t virus_type, std::uint32_t* final_state) {
    if (!find<Scanner>(&Handles::scanners, scanner)) return AVE_INVALID_HANDLE;
    if (final_state) *final_state = AVF_RESULT_DELETEFAILED;
    std::string linux_path;
    if (!to_linux_path(path, linux_path)) return AVE_INVALID_ARG;
    std::error_code ec;
    auto fd = host::fs::open_user_regular(host::LinuxPath(linux_path), O_RDONLY, ec);
    if (!fd) {
        std::uint32_t r = 0;
        if (open_failure_result(ec, r) && r == AVF_RESULT_NOTFOUND) {
            if (final_state) *final_state = AVF_RESULT_NOTFOUND;
            return AVE_NOT_FOUND;
        }
        return AVE_FILE_OPEN;
    }
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return AVE_IO;
    // A deleted file is kept as a backup first, so that it can be given back.
    auto b = host::engine::backup::Builder::start(virus_type, 2, host::text::to_utf8(bounded(detection_name, 260)), ec);
    if (!b || !b->add_file_fd(fd.get(), host::text::to_utf8(bounded(path, 32768)), ec) || !b->finish(ec)) return AVE_IO;
    if (!host::engine::backup::remove_if_same(linux_path, st, ec)) return AVE_IO;
    if (final_state) *final_state = AVF_RESULT_DELETED;
    return AVE_SUCCESS;
}

AV_Error AVScannerDisableSignatures(const AV_StringList* names) {
    if (!names || names->size != sizeof(AV_StringList) || names->count > 4096 || (names->count && !names->strings))
        return AVE_INVALID_ARG;
    wire::Writer w;
    w.u32(static_cast<std::uint32_t>(wire::Op::DisableSignatures)).u32(names->count);
    for (std::uint32_t i = 0; i < names->count; ++i) {
        if (!names->strings[i]) return AVE_INVALID_ARG;
        w.str(host::text::to_utf8(bounded(names->strings[i], 1024)));
    }
    return call_status(w, kLongCallTimeout);
}

// ---- Trust, versions, point-product data ---------------------------------------------------

namespace {
struct TrustBlock {
    AV_TrustInfo info;
    AV_TrustFlags flags;
};
struct VersionBlock {
    AV_VersionInfo info;
    AV_EngineInstance instance;
    const AV_EngineInstance* instances[1];
    AV_VersionRecord engine, content;
    const AV_VersionRecord* contents[1];
};
// The engine's trust facts about a file are kept where the reputation engine reads them:
// in the filter library's name cache, attributes 102 to 129 holding bits 4 to 31 of the
// trust flags (0 when the engine knows nothing of the file). Only a filter library this
// process loaded already is used, and only for the file state the engine judged: the
// write is refused when the file changed since `judged`.
void record_trust_bits(const char16_t* path, const host::fs::FileIdentity& judged, std::uint32_t flags) {
    constexpr DWORD kFirstTrustAttribute = 102;
    constexpr DWORD kTrustAttributes = 28;
    using GetInterface = DWORD (*)(LPCSTR, void**);
    // Found once the program has loaded the library, which then stays loaded for the rest
    // of the process: the reference taken here is kept, and no trust scan looks it up again.
    static std::atomic<GetInterface> found{nullptr};
    GetInterface get = found.load(std::memory_order_acquire);
    if (!get) {
        void* library = ::dlopen("libvyravfa.so", RTLD_NOW | RTLD_NOLOAD);
        if (!library) return;
        get = reinterpret_cast<GetInterface>(::dlsym(library, "NotComDllGetInterface"));
        if (!get) {
            ::dlclose(library);
            return;
        }
        if (GetInterface expected = nullptr; !found.compare_exchange_strong(expected, get)) ::dlclose(library);
    }
    void* made = nullptr;
    if (get("NAMECACHEAPI", &made) == 0 && made) {
        auto* cache = static_cast<INameCacheApi*>(made);
        const std::size_t units = std::char_traits<char16_t>::length(path) + 1;
        const auto size = static_cast<DWORD>(units * sizeof(char16_t));
        // The write is for the judged state itself: the library refuses it when the path
        // no longer leads there, so no query of its own is needed (one transaction).
        NameCacheFileRef judged_state{};
        judged_state.status = kNameCacheCurrent;
        judged_state.device = judged.dev;
        judged_state.inode = judged.ino;
        judged_state.ctime_ns = judged.ctime_ns;
        judged_state.size = judged.size;
        if (units <= kNameCacheMaxPathChars + 1) {
            NameCacheAttribute bits[kTrustAttributes]{};
            for (DWORD i = 0; i < kTrustAttributes; ++i) {
                bits[i].id = kFirstTrustAttribute + i;
                bits[i].value = (flags >> (4 + i)) & 1u;
            }
            cache->FileCacheWriteEx(kNameCacheByPath, size, path, &judged_state, kTrustAttributes, bits);
        }
        cache->Release();
    }
}

}  // namespace

AV_Error AVGetTrustInfo(const AV_TrustRequest* request, AV_TrustInfo** info, std::uint32_t direct) {
    if (!request || !info || request->size != sizeof(AV_TrustRequest) || !request->file ||
        request->file->size != sizeof(AV_FileDescriptor))
        return AVE_INVALID_ARG;
    *info = nullptr;
    host::fs::UniqueFd fd;
    if (request->file->flags & AV_FILE_HAS_FD) {
        int d = ::fcntl(request->file->fd, F_DUPFD_CLOEXEC, 0);
        if (d < 0) return AVE_INVALID_ARG;
        fd = host::fs::UniqueFd(d);
    } else {
        std::string p;
        if (!to_linux_path(request->file->path, p)) return AVE_INVALID_ARG;
        std::error_code ec;
        fd = host::fs::open_user_regular(host::LinuxPath(p), O_RDONLY, ec);
        if (!fd) return AVE_FILE_OPEN;
    }
    wire::Writer w;
    w.u32(static_cast<std::uint32_t>(wire::Op::Trust)).u32(direct);
    std::string answer;
    // The state the engine judges, for the trust facts kept afterwards.
    host::fs::Stat judged;
    std::error_code stat_error;
    // Also for a caller's descriptor that a path names: the record is refused unless the
    // path still leads to the file judged.
    const bool by_path = request->file->path && host::fs::stat_fd(fd.get(), judged, stat_error);
    if (AV_Error e = call(w, answer, kLongCallTimeout, fd.get())) return e;
    wire::Reader r(answer);
    std::uint32_t status = 0, type = 0, flags = 0;
    if (!r.u32(status)) return AVE_PROTOCOL;
    if (status == AVE_NO_TRUST && by_path) record_trust_bits(request->file->path, judged.identity(), 0);
    if (status) return status;
    if (!r.u32(type) || !r.u32(flags)) return AVE_PROTOCOL;
    if (by_path) record_trust_bits(request->file->path, judged.identity(), flags);
    auto* b = new (std::nothrow) TrustBlock{};
    if (!b) return AVE_NO_MEMORY;
    b->flags = {sizeof(AV_TrustFlags), flags};
    b->info = {sizeof(AV_TrustInfo), type, &b->flags};
    add(&Handles::trust, b);
    *info = &b->info;
    return AVE_SUCCESS;
}

AV_Error AVFreeTrustInfo(AV_TrustInfo* info) {
    if (!info) return AVE_SUCCESS;
    if (!remove<TrustBlock>(&Handles::trust, info)) return AVE_INVALID_HANDLE;
    delete reinterpret_cast<TrustBlock*>(info);
    return AVE_SUCCESS;
}

AV_Error AVGetVersionInfo(AV_VersionInfo** info) {
    if (!info) return AVE_INVALID_ARG;
    *info = nullptr;
    wire::Writer w;
    w.u32(static_cast<std::uint32_t>(wire::Op::Version));
    std::string answer;
    if (AV_Error e = call(w, answer)) return e;
    wire::Reader r(answer);
    std::uint32_t status = 0, emaj = 0, emin = 0, cmaj = 0, cmin = 0;
    if (!r.u32(status) || !r.u32(emaj) || !r.u32(emin) || !r.u32(cmaj) || !r.u32(cmin)) return AVE_PROTOCOL;
    if (status) return status;
    auto* b = new (std::nothrow) VersionBlock{};
    if (!b) return AVE_NO_MEMORY;
    b->engine = {sizeof(AV_VersionRecord), AV_VERSION_KIND_ENGINE, emaj, emin};
    b->content = {sizeof(AV_VersionRecord), AV_VERSION_KIND_CONTENT, cmaj, cmin};
    b->contents[0] = &b->content;
    b->instance = {sizeof(AV_EngineInstance), 0, &b->engine, 1, 0, b->contents};
    b->instances[0] = &b->instance;
    b->info = {sizeof(AV_VersionInfo), 1, b->instances, b->instances};
    add(&Handles::versions, b);
    *info = &b->info;
    return AVE_SUCCESS;
}

AV_Error AVFreeVersionInfo(AV_VersionInfo* info) {
    if (!info) return AVE_SUCCESS;
    if (!remove<VersionBlock>(&Handles::versions, info)) return AVE_INVALID_HANDLE;
    delete reinterpret_cast<VersionBlock*>(info);
    return AVE_SUCCESS;
}

AV_Error AVGetPointProductData(std::uint32_t id, std::uint32_t* size, void* buffer) {
    if (!size) return AVE_INVALID_ARG;
    wire::Writer w;
    w.u32(static_cast<std::uint32_t>(wire::Op::PointProductData)).u32(id);
    std::string answer;
    if (AV_Error e = call(w, answer)) return e;
    wire::Reader r(answer);
    std::uint32_t status = 0;
    std::string data;
    if (!r.u32(status) || !r.str(data)) return AVE_PROTOCOL;
    if (status) return status;
    auto n = static_cast<std::uint32_t>(data.size());
    if (!buffer) {
        *size = n;
        return AVE_SUCCESS;
    }
    if (*size < n) {
        *size = n;
        return AVE_BUFFER_TOO_SMALL;
    }
    std::memcpy(buffer, data.data(), n);
    *size = n;
    return AVE_SUCCESS;
}

// ---- Backups -----------------------------------------------------------------------------

AV_Error AVBackupStart(AV_HBACKUP* handle, const AV_BackupStart* start) {
    if (!handle || !start || start->size != sizeof(AV_BackupStart)) return AVE_INVALID_ARG;
    *handle = nullptr;
    std::error_code ec;
    auto builder = host::engine::backup::Builder::start(
        start->virus_type, start->detection_kind, host::text::to_utf8(bounded(start->detection_name, 259)), ec);
    if (!builder) {
        host::log::error(kLog, "cannot start a backup: " + ec.message());
        return AVE_IO;
    }
    auto* b = new (std::nothrow) Backup{std::move(builder)};
    if (!b) return AVE_NO_MEMORY;
    add(&Handles::backups, b);
    *handle = b;
    return AVE_SUCCESS;
}

AV_Error AVBackupNotifyEx(AV_HBACKUP handle, const AV_BackupNotify* entry) {
    auto* b = find<Backup>(&Handles::backups, handle);
    if (!b || !b->builder) return AVE_INVALID_HANDLE;
    if (!entry || entry->size != sizeof(AV_BackupNotify) || !entry->first) return AVE_INVALID_ARG;
    std::u16string first = bounded(entry->first, 32768);
    if (entry->kind == AV_BACKUP_ENTRY_FILE) {
        std::string p;
        if (!to_linux_path(first.c_str(), p)) return AVE_INVALID_ARG;
        std::error_code ec;
        if (entry->flags & AV_BACKUP_FILE_HAS_FD) {
            // The caller's file as it holds it (a regular file only); the path is its name.
            struct stat st {};
            if (entry->fd < 0 || ::fstat(entry->fd, &st) != 0 || !S_ISREG(st.st_mode)) return AVE_INVALID_ARG;
            return b->builder->add_file_fd(entry->fd, host::text::to_utf8(first), ec) ? AVE_SUCCESS : AVE_IO;
        }
        return b->builder->add_file_path(p, host::text::to_utf8(first), ec) ? AVE_SUCCESS : AVE_IO;
    }
    if (entry->kind >= 2 && entry->kind <= 5) {
        b->builder->add_entry(entry->kind, host::text::to_utf8(first),
                              host::text::to_utf8(bounded(entry->second, 32768)));
        return AVE_SUCCESS;
    }
    return AVE_INVALID_ARG;
}

AV_Error AVBackupEnd(AV_HBACKUP handle, GUID* backup_id) {
    if (!remove<Backup>(&Handles::backups, handle)) return AVE_INVALID_HANDLE;
    std::unique_ptr<Backup> b(static_cast<Backup*>(handle));
    if (!b->builder) return AVE_INVALID_HANDLE;
    std::error_code ec;
    auto id = b->builder->finish(ec);
    if (!id) return AVE_IO;
    if (backup_id) *backup_id = *id;
    return AVE_SUCCESS;
}

AV_Error AVBackupInitialize(AV_HBACKUP* handle) {
    if (!handle) return AVE_INVALID_ARG;
    auto* b = new (std::nothrow) Backup{};
    if (!b) return AVE_NO_MEMORY;
    add(&Handles::backups, b);
    *handle = b;
    return AVE_SUCCESS;
}

AV_Error AVBackupSetCustomStream(AV_HBACKUP handle, const AV_CustomStream* stream) {
    if (!find<Backup>(&Handles::backups, handle)) return AVE_INVALID_HANDLE;
    if (!stream || stream->size != sizeof(AV_CustomStream) || stream->data_size > (1u << 20) ||
        (stream->data_size && !stream->data))
        return AVE_INVALID_ARG;
    std::string name = host::text::to_utf8(bounded(stream->name, 259));
    std::error_code ec;
    std::string_view data(static_cast<const char*>(stream->data), stream->data_size);
    {
        // The quarantine is the process's own, also after a scan a user asked for (whose
        // thread acts as that user): the stream goes beside the backup that scan made.
        AsProcess as_process;
        if (!as_process.ok()) return AVE_IO;
        if (host::engine::backup::set_stream(stream->backup_id, name, data, ec)) return AVE_SUCCESS;
    }
    return ec == std::errc::no_such_file_or_directory ? AVE_NOT_FOUND
           : ec == std::errc::invalid_argument        ? AVE_INVALID_ARG
                                                       : AVE_IO;
}

AV_Error AVBackupRelease(AV_HBACKUP handle) {
    if (!remove<Backup>(&Handles::backups, handle)) return AVE_INVALID_HANDLE;
    delete static_cast<Backup*>(handle);
    return AVE_SUCCESS;
}

AV_Error AVUpdate(std::uint32_t major, std::uint32_t minor, std::uint32_t cleanup_level, std::uint32_t mode) {
    wire::Writer w;
    w.u32(static_cast<std::uint32_t>(wire::Op::Update)).u32(major).u32(minor).u32(cleanup_level).u32(mode);
    return call_status(w, kLongCallTimeout);
}
