// The control socket: the client half (the manager's calls) and the service process's
// dispatcher.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "host/log/log.h"
#include "host/paths/paths.h"
#include "host/process/identity.h"
#include "host/process/peer_shares.h"
#include "host/services/internal.h"
#include "host/text/case.h"
#include "host/text/utf.h"
#include "host/win/errors.h"

namespace host::services {

namespace detail {
// Carries service queries and controls over a local socket named after the service, with both ends
// here. call_service sends one request and waits for one reply. In the service process,
// StartServiceCtrlDispatcherW runs the service's main routine on a second thread and stays in a
// poll loop that turns requests and signals into handler calls. The routine answers through
// RegisterServiceCtrlHandlerExW and SetServiceStatus, which find the running Dispatcher through
// g_dispatcher. g_mutex guards that pointer and is taken before the Dispatcher's own m; neither is
// held while the handler runs.
std::string file_base(std::u16string_view name) {
    std::string base;
    // A plain name is 1 to 48 characters of ASCII letters, digits, '-', '_' and '.', and is used
    // in lower case: "Spooler" becomes "spooler". "My Service" has a space and gets a hashed name.
    bool plain = !name.empty() && name.size() <= 48;
    for (char16_t c : name) {
        char16_t l = host::text::ascii_lower(c);
        if ((l >= u'a' && l <= u'z') || (l >= u'0' && l <= u'9') || l == u'-' || l == u'_' || l == u'.')
            base.push_back(static_cast<char>(l));
        else
            plain = false;
    }
    // A leading dot is hashed too, which keeps "." and ".." and hidden files out of the directory.
    if (!plain || base.starts_with('.')) {
        // FNV-1a of the upper-cased name: one socket per name whatever its case.
        std::uint64_t h = 1469598103934665603ull;
        for (char16_t c : host::text::to_upper(name)) {
            // Both halves of the UTF-16 unit go in, low byte first, so characters that differ only
            // in the high byte still change the hash.
            h = (h ^ (c & 0xFF)) * 1099511628211ull;
            h = (h ^ (c >> 8)) * 1099511628211ull;
        }
        // Holds "svc-", 16 hex digits and the terminating zero, 21 bytes in all.
        char buf[24];
        std::snprintf(buf, sizeof buf, "svc-%016llx", static_cast<unsigned long long>(h));
        base = buf;
    }
    return base;
}
}  // namespace detail

std::filesystem::path control_socket_path(std::u16string_view name) {
    auto p = host::paths::run_dir() / "services" / (detail::file_base(name) + ".sock");
    // The path and its terminating zero must fit sun_path. The empty path returned otherwise makes
    // fill_address fail, which callers report as ERROR_FILENAME_EXCED_RANGE.
    if (p.native().size() >= sizeof(sockaddr_un{}.sun_path)) return {};
    return p;
}

namespace control_cpp {

// Used in both directions: the client checks who owns and serves the socket, the dispatcher checks
// who sends a control.
bool trusted_uid(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

bool fill_address(const std::filesystem::path& p, sockaddr_un& addr) {
    // The zeroing also supplies the terminator, since the copy below leaves it out.
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (p.empty() || p.native().size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, p.c_str(), p.native().size());
    return true;
}

}  // namespace control_cpp

namespace detail {

// Every failure comes back as a Win32 error code with reply left untouched. A missing socket file,
// a refused connection and a connection dropped before the reply all mean that the service is not
// running.
DWORD call_service(std::u16string_view name, const ControlRequest& req, ControlReply& reply, int timeout_ms) {
    using namespace control_cpp;
    auto path = control_socket_path(name);
    sockaddr_un addr{};
    if (!fill_address(path, addr)) return ERROR_FILENAME_EXCED_RANGE;
    struct stat st {};
    // lstat, not stat: a symbolic link at this path is judged as a link and refused below.
    if (::lstat(path.c_str(), &st) != 0) return ERROR_SERVICE_NOT_ACTIVE;
    if (!S_ISSOCK(st.st_mode) || !trusted_uid(st.st_uid)) {
        host::log::error("services", "refused control socket " + path.string() + ": not a socket of root or this user");
        return ERROR_ACCESS_DENIED;
    }
    // SOCK_SEQPACKET keeps message boundaries, so a request or reply arrives as one unit and a
    // size comparison is enough to detect a wrong one.
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return host::win::set_last_error_from_errno();
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return ERROR_SERVICE_NOT_ACTIVE;  // a socket nobody serves: the service has ended
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    // The check above was on the file; this one is on the process listening behind it, before
    // anything is sent.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || !trusted_uid(cred.uid)) {
        ::close(fd);
        return ERROR_ACCESS_DENIED;
    }
    if (::send(fd, &req, sizeof req, MSG_NOSIGNAL) != sizeof req) {
        ::close(fd);
        return ERROR_SERVICE_NOT_ACTIVE;
    }
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, timeout_ms);
    if (n <= 0) {
        ::close(fd);
        return ERROR_SERVICE_REQUEST_TIMEOUT;
    }
    ControlReply r{};
    ssize_t got = ::recv(fd, &r, sizeof r, 0);
    // Saved because close may overwrite errno before it is examined.
    const int recv_errno = errno;
    ::close(fd);
    // It ended while we asked: it closed its listener with our connection still queued
    // (ECONNRESET), or closed our accepted connection.
    if (got == 0 || (got < 0 && recv_errno == ECONNRESET)) return ERROR_SERVICE_NOT_ACTIVE;
    // A size or magic that differs means the other end does not speak this protocol; r is a local
    // so that such data never reaches the caller.
    if (got != sizeof r || r.magic != kControlMagic) return ERROR_INVALID_DATA;
    reply = r;
    return ERROR_SUCCESS;
}

}  // namespace detail

namespace dispatcher_cpp {

using namespace detail;

// m guards handler, context, status and pending, which the main routine's thread writes and the
// dispatcher's thread reads. The two flags are atomic so that the loop condition can read them
// without the lock.
struct Dispatcher {
    std::mutex m;
    std::u16string name;
    LPHANDLER_FUNCTION_EX handler = nullptr;
    void* context = nullptr;
    SERVICE_STATUS_PROCESS status{};
    std::deque<DWORD> pending;  // controls that came before the handler
    std::atomic<bool> stopped{false};
    std::atomic<bool> main_returned{false};
    int wake = -1;
    ~Dispatcher() {
        if (wake >= 0) ::close(wake);
    }
};

std::mutex g_mutex;
// Points at the Dispatcher inside StartServiceCtrlDispatcherW, or is null when none runs. It does
// not own it: it has to be cleared under g_mutex before that function returns.
Dispatcher* g_dispatcher = nullptr;
int g_signal_pipe[2] = {-1, -1};
// One fixed value is enough because a process runs one dispatcher at a time; SetServiceStatus
// compares against it and never dereferences it.
const auto kStatusHandle = reinterpret_cast<SERVICE_STATUS_HANDLE>(std::uintptr_t{0x5C5C});

// Runs in signal context, so it only writes the signal number to the pipe and leaves logging and
// delivery to the loop. errno is restored because the interrupted code may be about to read it.
void on_signal(int sig) {
    int saved = errno;
    unsigned char b = static_cast<unsigned char>(sig);
    if (g_signal_pipe[1] >= 0) (void)!::write(g_signal_pipe[1], &b, 1);
    errno = saved;
}

// Makes the eventfd readable so that a sleeping poll returns at once instead of after its timeout.
void wake(Dispatcher& d) {
    std::uint64_t one = 1;
    (void)!::write(d.wake, &one, sizeof one);
}

// Delivers a control to the handler on this (the dispatcher's) thread.
DWORD deliver(Dispatcher& d, DWORD control) {
    LPHANDLER_FUNCTION_EX handler;
    void* context;
    {
        std::lock_guard lock(d.m);
        handler = d.handler;
        context = d.context;
        if (!handler) {
            // With no handler yet, a stop or shutdown is kept for the loop to deliver once one is
            // registered, though the sender is still told that it was not accepted. Other controls
            // are dropped.
            if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) d.pending.push_back(control);
            return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
        }
        DWORD state = d.status.dwCurrentState;
        DWORD accepted = d.status.dwControlsAccepted;
        // Interrogate skips the state and accept checks; other controls are refused once the
        // service is stopping or stopped.
        if (control != SERVICE_CONTROL_INTERROGATE) {
            if (state == SERVICE_STOP_PENDING || state == SERVICE_STOPPED) return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
            if (control == SERVICE_CONTROL_STOP && !(accepted & SERVICE_ACCEPT_STOP))
                return ERROR_INVALID_SERVICE_CONTROL;
            if (control == SERVICE_CONTROL_SHUTDOWN && !(accepted & SERVICE_ACCEPT_SHUTDOWN))
                return ERROR_INVALID_SERVICE_CONTROL;
        }
    }
    // Called with m released, because a handler normally calls SetServiceStatus, which locks m and
    // would deadlock. The loop serves nobody else until the handler returns.
    return handler(control, 0, nullptr, context);
}

// The control socket's shares, from the environment: so that no user's silent
// connections hold up root's queries and stops.
struct ControlLimits {
    host::process::PeerShareLimits peers{32, 8, 4};
    int request_ms = 1000;  // from accepting a connection to its request
};

// Takes the variable only if it is wholly a number from 1 to most. With most 4096, "16" gives 16,
// while "0", "16x", "" and "5000" give the fallback.
std::size_t env_number(const char* name, std::size_t fallback, std::size_t most) {
    if (const char* v = ::getenv(name)) {
        char* end = nullptr;
        unsigned long long n = std::strtoull(v, &end, 10);
        if (end && end != v && *end == '\0' && n > 0 && n <= most) return static_cast<std::size_t>(n);
    }
    return fallback;
}

ControlLimits control_limits() {
    ControlLimits l;
    l.peers.max_peers = env_number("HALVO_SERVICE_CONTROL_CONNECTIONS", l.peers.max_peers, 4096);
    l.peers.root_peers = env_number("HALVO_SERVICE_CONTROL_ROOT_CONNECTIONS", l.peers.root_peers, 4096);
    l.peers.user_peers = env_number("HALVO_SERVICE_CONTROL_USER_CONNECTIONS", l.peers.user_peers, 4096);
    l.request_ms = static_cast<int>(env_number("HALVO_SERVICE_CONTROL_TIMEOUT_MS", 1000, 600000));
    return l;
}

using Clock = std::chrono::steady_clock;

// The credentials are read once, on accepting, and used for the share accounting, the log and the
// permission check. The descriptor belongs to the Callers that holds it.
struct Caller {
    int fd;
    ucred cred;
    Clock::time_point deadline;
};

// Connections waiting for their one request, served as their requests come.
struct Callers {
    ControlLimits limits = control_limits();
    host::process::PeerShares shares;
    host::process::RefusalLog refusals{"services"};
    std::vector<Caller> open;

    ~Callers() {
        for (auto& c : open) ::close(c.fd);
    }
    // Empties the accept queue; the listener must be non-blocking, or the last accept4 would hang
    // the loop. The accepted sockets are non-blocking too, so a silent caller cannot stall it.
    void accept_all(int listener) {
        while (true) {
            int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (c < 0) {
                // An interrupted call or a connection given up while queued says nothing about the
                // next one, so the loop goes on; any other error, including an empty queue, ends
                // this round.
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;
            }
            ucred cred{};
            socklen_t len = sizeof cred;
            if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
                ::close(c);
                continue;
            }
            // An empty string means admitted. From here the uid holds a share that close_at must
            // give back; the exits before this point hold none.
            if (std::string why = shares.admit(cred.uid, limits.peers); !why.empty()) {
                refusals.refused(cred.pid, cred.uid, why);
                ::close(c);
                continue;
            }
            open.push_back({c, cred, Clock::now() + std::chrono::milliseconds(limits.request_ms)});
        }
    }
    void close_at(std::size_t i) {
        ::close(open[i].fd);
        // Must come before the erase, which removes the entry the uid is read from. Later entries
        // move down by one, which matters to anyone looping over open.
        shares.leave(open[i].cred.uid);
        open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
    }
    // Until the nearest deadline, at most `most`.
    int wait_ms(int most) const {
        auto now = Clock::now();
        int ms = most;
        for (auto& c : open) {
            // Rounded up, so that poll does not return a fraction of a millisecond early and spin
            // with a zero timeout until the deadline. A passed deadline counts as 0, since a
            // negative timeout would make poll wait without end.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(c.deadline - now).count();
            ms = std::min<int>(ms, static_cast<int>(std::max<long long>(left, 0)));
        }
        return ms;
    }
};

void answer(Dispatcher& d, const Caller& caller) {
    ControlRequest req{};
    // A short or foreign message gets no reply; the loop then closes the connection, which
    // call_service reports as a service that is not active.
    if (::recv(caller.fd, &req, sizeof req, MSG_DONTWAIT) != sizeof req || req.magic != kControlMagic) return;
    ControlReply reply{};
    reply.magic = kControlMagic;
    // Open to any user, because the socket file is writable by all; only controls are checked
    // against the caller's uid.
    if (req.op == kOpQuery) {
        reply.result = ERROR_SUCCESS;
    } else if (req.op == kOpControl) {
        if (!control_cpp::trusted_uid(caller.cred.uid)) {
            host::log::warning("services", "refused a control from uid " + std::to_string(caller.cred.uid));
            reply.result = ERROR_ACCESS_DENIED;
        } else {
            reply.result = deliver(d, req.control);
        }
    } else {
        reply.result = ERROR_INVALID_PARAMETER;
    }
    {
        // Read after deliver, so the reply shows a status the handler has just set, such as stop
        // pending. Refused requests carry the current status as well.
        std::lock_guard lock(d.m);
        reply.status = d.status;
    }
    (void)::send(caller.fd, &reply, sizeof reply, MSG_NOSIGNAL | MSG_DONTWAIT);
}

// A SIGTERM while the system goes down is the shutdown control: shutdown(8) and
// systemd-user-sessions (which our unit outlives) leave /run/nologin then.
DWORD control_of_signal(int sig) {
    if (sig == SIGPWR) return SERVICE_CONTROL_SHUTDOWN;
    if (sig == SIGTERM && ::access("/run/nologin", F_OK) == 0) return SERVICE_CONTROL_SHUTDOWN;
    return SERVICE_CONTROL_STOP;
}

}  // namespace dispatcher_cpp
}  // namespace host::services

using namespace host::services;
using namespace host::services::dispatcher_cpp;

// A record deleted while the service ran goes once the service has stopped.
static void remove_if_marked(const std::u16string& name) {
    // Reads the record afresh, since the deletion may have been asked for by another process while
    // this one ran.
    detail::Record r;
    if (detail::read_record(name, r) == ERROR_SUCCESS && r.delete_pending) {
        detail::delete_record(r.name);
        detail::remove_unit(r.name);
    }
}

BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* table) {
    // Only the first table entry is used: one service per process.
    if (!table || !table[0].lpServiceName || !table[0].lpServiceProc) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    detail::apply_moves_held_for_reboot();
    std::u16string name = table[0].lpServiceName;
    auto path = control_socket_path(name);
    sockaddr_un addr{};
    if (!control_cpp::fill_address(path, addr)) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return FALSE;
    }
    // Shared with the main routine's thread, which may outlive the dispatcher.
    auto dp = std::make_shared<Dispatcher>();
    Dispatcher& d = *dp;
    d.name = name;
    d.status = {SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 0, 0,
                static_cast<DWORD>(::getpid()), 0};
    {
        std::lock_guard lock(g_mutex);
        // A second dispatcher in this process would take over the global pointer and the signal
        // pipe of the first.
        if (g_dispatcher) {
            SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
            return FALSE;
        }
        g_dispatcher = &d;
    }
    // Each failed start below has to call this, or g_dispatcher would point at a destroyed object
    // and later starts would be refused.
    auto unregister = [] {
        std::lock_guard lock(g_mutex);
        g_dispatcher = nullptr;
    };

    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    int lock_fd = ::open((path.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd < 0) {
        DWORD e = host::win::set_last_error_from_errno();
        unregister();
        SetLastError(e);
        return FALSE;
    }
    // Held until the service is done. Having the lock proves that no live dispatcher owns this
    // name, which is what allows the unlink of the old socket below. The kernel drops it if the
    // process dies.
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(lock_fd);
        unregister();
        SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
        return FALSE;
    }
    ::unlink(path.c_str());  // left by a process that died
    int listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // The mode is set explicitly because the umask would narrow it, and before listen, so no
    // connection is accepted with the wrong mode.
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::chmod(path.c_str(), 0666) != 0 || ::listen(listener, 128) != 0) {
        // Taken before the cleanup, whose calls may change errno.
        DWORD e = host::win::win32_from_errno(errno);
        if (listener >= 0) ::close(listener);
        ::close(lock_fd);
        unregister();
        SetLastError(e);
        return FALSE;
    }
    d.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // The pipe has to exist before the signal handlers are installed. Without it both ends are -1,
    // on_signal writes nothing and the loop skips the entry.
    if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) g_signal_pipe[0] = g_signal_pipe[1] = -1;
    struct sigaction sa {}, old_term{}, old_int{}, old_pwr{};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, &old_term);
    ::sigaction(SIGINT, &sa, &old_int);
    ::sigaction(SIGPWR, &sa, &old_pwr);

    std::u16string arg0 = name;
    LPSERVICE_MAIN_FUNCTIONW proc = table[0].lpServiceProc;
    // The routine gets its own thread because this one has to answer controls. The lambda owns
    // arg0 and a share of the Dispatcher, so both stay valid if the routine outlives this
    // function.
    std::thread main_thread([dp, proc, arg0]() mutable {
        LPWSTR argv[] = {arg0.data(), nullptr};
        proc(1, argv);
        dp->main_returned = true;
        wake(*dp);
    });

    Callers callers;
    std::vector<pollfd> fds;
    // Ends when the service reports stopped or when its main routine returns, whichever comes
    // first.
    while (!d.stopped && !d.main_returned) {
        // Rebuilt each round: three fixed entries, then one per waiting caller, so the entry of
        // callers.open[i] is fds[3 + i].
        fds.assign({{listener, POLLIN, 0}, {d.wake, POLLIN, 0}, {g_signal_pipe[0], POLLIN, 0}});
        for (auto& c : callers.open) fds.push_back({c.fd, POLLIN, 0});
        if (g_signal_pipe[0] < 0) fds[2].fd = -1;  // poll skips it
        int n = ::poll(fds.data(), fds.size(), callers.wait_ms(1000));
        // EINTR is normal here, as SA_RESTART does not restart poll; the byte the signal left in
        // the pipe is found in the next round.
        if (n < 0 && errno != EINTR) break;
        // Callers whose request came are answered; those past their deadline go.
        auto now = Clock::now();
        // Goes backwards because close_at erases: the callers still to be visited keep their
        // indexes and so stay matched with fds.
        for (std::size_t i = callers.open.size(); i-- > 0;) {
            // revents mean something only when poll returned a positive count; after a timeout or
            // interruption only the deadlines are looked at.
            short ev = n > 0 ? fds[3 + i].revents : 0;
            if (ev & (POLLIN | POLLHUP | POLLERR)) {
                if (ev & POLLIN) answer(d, callers.open[i]);
                callers.close_at(i);
            } else if (callers.open[i].deadline <= now) {
                callers.close_at(i);
            }
        }
        if (n <= 0) continue;
        if (fds[1].revents & POLLIN) {
            std::uint64_t v;
            (void)!::read(d.wake, &v, sizeof v);
        }
        if (g_signal_pipe[0] >= 0 && (fds[2].revents & POLLIN)) {
            unsigned char sig;
            // Reads until the pipe is empty; being non-blocking, it then returns -1 and ends the
            // loop.
            while (::read(g_signal_pipe[0], &sig, 1) == 1) {
                DWORD control = control_of_signal(sig);
                host::log::info("services", std::string("signal ") + ::strsignal(sig) + ": " +
                                                (control == SERVICE_CONTROL_STOP ? "stop" : "shutdown"));
                deliver(d, control);
            }
        }
        // Controls that came before the handler was registered.
        for (;;) {
            DWORD control;
            {
                std::lock_guard lock(d.m);
                if (!d.handler || d.pending.empty()) break;
                // Taken out under the lock but delivered after it is released, because deliver
                // locks m itself.
                control = d.pending.front();
                d.pending.pop_front();
            }
            deliver(d, control);
        }
        // Done last, because it appends to callers.open and would break the match with fds in the
        // loop above.
        if (fds[0].revents & POLLIN) callers.accept_all(listener);
    }

    ::sigaction(SIGTERM, &old_term, nullptr);
    ::sigaction(SIGINT, &old_int, nullptr);
    ::sigaction(SIGPWR, &old_pwr, nullptr);
    ::close(listener);
    ::unlink(path.c_str());
    // Also covers a main routine that returned without reporting stopped. It still runs under the
    // file lock, as does the unlink before it, so neither can hit a successor that has started
    // under the same name.
    remove_if_marked(name);
    ::close(lock_fd);
    {
        // Waits for a SetServiceStatus or RegisterServiceCtrlHandlerExW call in progress, which
        // holds g_mutex throughout; later calls find null and fail instead of touching a destroyed
        // Dispatcher.
        std::lock_guard lock(g_mutex);
        g_dispatcher = nullptr;
    }
    // A thread object destroyed while joinable ends the process, so one of the two must happen.
    // Joining a routine that has not returned could block here for as long as it runs.
    if (d.main_returned) {
        main_thread.join();
    } else {
        main_thread.detach();  // stopped is reported; the routine may still be unwinding
    }
    int r0 = g_signal_pipe[0], r1 = g_signal_pipe[1];
    // Cleared before closing, so that the globals never name a descriptor number that may already
    // be in use for something else.
    g_signal_pipe[0] = g_signal_pipe[1] = -1;
    ::close(r0);
    ::close(r1);
    return TRUE;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(LPCWSTR name, LPHANDLER_FUNCTION_EX proc, LPVOID context) {
    std::lock_guard lock(g_mutex);
    // The name must match the one the dispatcher was started with, ignoring case.
    if (!g_dispatcher || !name || !host::text::equals_nocase(std::u16string_view(name), g_dispatcher->name)) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    if (!proc) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    {
        std::lock_guard dl(g_dispatcher->m);
        g_dispatcher->handler = proc;
        g_dispatcher->context = context;
    }
    // Gets the loop to deliver the controls kept in pending now rather than at its next timeout.
    wake(*g_dispatcher);
    return kStatusHandle;
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE h, LPSERVICE_STATUS status) {
    std::lock_guard lock(g_mutex);
    if (h != kStatusHandle || !g_dispatcher) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // The states are consecutive numbers from SERVICE_STOPPED (1) to SERVICE_PAUSED (7), so a
    // range check covers them.
    if (!status || status->dwCurrentState < SERVICE_STOPPED || status->dwCurrentState > SERVICE_PAUSED) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    Dispatcher& d = *g_dispatcher;
    {
        std::lock_guard dl(d.m);
        // SERVICE_STATUS has the same layout as the start of SERVICE_STATUS_PROCESS, so the copy
        // fills those fields and leaves the process id and flags behind them alone.
        std::memcpy(&d.status, status, sizeof *status);
        d.status.dwProcessId = static_cast<DWORD>(::getpid());
    }
    if (status->dwCurrentState == SERVICE_STOPPED) {
        // Set after the status is stored, so a loop that sees the flag also finds the final
        // status. g_mutex is still held, which keeps d alive for the calls below even if the loop
        // ends at once.
        d.stopped = true;
        wake(d);
        // Now, not when the dispatcher returns: a service may end its process right after
        // reporting stopped (quick exit), and the record must not outlive it.
        remove_if_marked(d.name);
    }
    return TRUE;
}
