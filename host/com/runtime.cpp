// The transport: AF_UNIX stream connections carrying frames, one I/O thread that reads
// every connection, a pool of threads that serve calls, and callers that wait for
// their replies while serving the callbacks that belong to their call.
#include "host/com/runtime.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <set>
#include <thread>
#include <unordered_set>

#include "host/log/log.h"
#include "host/paths/paths.h"
#include "host/process/impersonation.h"
#include "host/process/peer_shares.h"

namespace host::com::detail {

CallerRule rule_for_class(REFCLSID clsid);

namespace {

constexpr std::string_view kLog = "com";
using Clock = std::chrono::steady_clock;
// Stands for "no deadline" in a connection; set_deadline keeps it out of the ordered set, so an
// empty set means nothing is running out.
constexpr Clock::time_point kNever = Clock::time_point::max();
// Until a peer may use the class of the socket it came on, its frames are no larger than
// a hello (a program path) or an activation request.
constexpr std::size_t kUncheckedFrameMax = 8192;

// ---- settings ----

std::mutex g_settings_mu;
// Replaced and copied whole under the mutex. Code that makes several checks takes one copy first,
// so a change by set_limits cannot fall between two checks of the same frame.
Limits g_limits;

// ---- per-thread state ----

struct ThreadWaiter {
    // Guards the inbox and the result fields of this thread's pending calls. It may be taken while
    // Engine::mu_ is held, not the other way round. The depth is changed under Engine::mu_, by the
    // owning thread.
    std::mutex mu;
    std::condition_variable cv;
    struct Incoming {
        std::shared_ptr<Connection> conn;
        FrameHeader h;
        std::vector<std::uint8_t> body;
    };
    std::deque<Incoming> inbox;
    int depth = 0;  // nested outgoing calls of this thread
};

// The shared pointer keeps the connection alive for as long as a call from it is being served.
struct CallContext {
    std::shared_ptr<Connection> conn;
};

// A causality of 0 means that the thread is in no chain of calls. The calls form a stack, because
// a thread that waits for a reply may serve a callback in the meantime; the last entry is the
// innermost call, the one that the caller queries and impersonation refer to.
struct ThreadState {
    int init_count = 0;
    bool sta = false;
    bool pool = false;
    std::uint64_t causality = 0;
    std::vector<CallContext> calls;
    ThreadWaiter waiter;
};
thread_local ThreadState t_thread;

// Counts threads, not initialisations. While it is above zero, thread_in_com() answers yes for
// every thread of the process.
std::atomic<int> g_mta_threads{0};

// The multiplier is odd, so different counter values give different ids within a process. The
// random salt and the process id make a clash with another process's ids unlikely.
std::uint64_t new_causality() {
    static std::atomic<std::uint64_t> counter{0};
    static const std::uint64_t salt = [] {
        std::random_device rd;
        return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    }();
    return (salt ^ (static_cast<std::uint64_t>(getpid()) << 40)) + counter.fetch_add(1) * 0x9E3779B97F4A7C15ull;
}

// Lives on the stack of call_remote while the engine holds a plain pointer to it. It must
// therefore be unregistered before that function returns. The connection pointer is there for
// comparison and owns nothing.
struct PendingCall {
    ThreadWaiter* waiter;
    Connection* conn;
    bool done = false;
    HRESULT status = S_OK;
    std::vector<std::uint8_t> reply;
};

// ---- the engine ----

class Engine {
public:
    static Engine& get() {
        static Engine* e = new Engine();  // lives until the process ends: threads may outlive main
        return *e;
    }

    void add_connection(const std::shared_ptr<Connection>& c) {
        std::lock_guard lk(mu_);
        // Epoll carries this id instead of the descriptor. A descriptor number can be used again
        // after a close, while the counter moves on, so an event left over from a removed endpoint
        // finds no entry in io_loop and is skipped.
        c->endpoint_id = ++next_endpoint_;
        endpoints_[c->endpoint_id] = Endpoint{c, -1, {}};
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.u64 = c->endpoint_id;
        epoll_ctl(ep_, EPOLL_CTL_ADD, c->fd, &ev);
        connections_.insert(c.get());
        start_locked();
    }

    void add_listener(int fd, const CLSID& clsid) {
        std::lock_guard lk(mu_);
        std::uint64_t id = ++next_endpoint_;
        endpoints_[id] = Endpoint{nullptr, fd, clsid};
        listener_ids_[fd] = id;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = id;
        epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
        start_locked();
    }

    // Takes over closing the descriptor. A repeated call finds no entry and returns, so it does
    // not close the number a second time.
    void remove_listener(int fd) {
        std::lock_guard lk(mu_);
        auto it = listener_ids_.find(fd);
        if (it == listener_ids_.end()) return;
        epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
        endpoints_.erase(it->second);
        listener_ids_.erase(it);
        close(fd);
    }

    // Must run before the request is sent, or a quick reply or callback would find nothing to go
    // to. The outermost call publishes the thread's waiter under its causality; nested calls raise
    // the depth and share that entry.
    std::uint64_t register_call(PendingCall* pc, std::uint64_t causality, ThreadWaiter* w) {
        std::lock_guard lk(mu_);
        std::uint64_t id = ++next_call_;
        pending_[id] = pc;
        if (w->depth++ == 0) waiters_[causality] = w;
        return id;
    }

    void unregister_call(std::uint64_t id, std::uint64_t causality, ThreadWaiter* w) {
        std::lock_guard lk(mu_);
        pending_.erase(id);
        if (--w->depth == 0) {
            // Another thread that works in the same causality may have put its own waiter here
            // since; that entry is left alone.
            auto it = waiters_.find(causality);
            if (it != waiters_.end() && it->second == w) waiters_.erase(it);
        }
    }

    // Serves a task on a pool thread.
    void post(std::function<void()> fn) {
        std::unique_lock lk(pool_mu_);
        tasks_.push_back(std::move(fn));
        // A new thread needs no notification: its first wait sees the queued task at once. With 64
        // threads all busy, the task stays in the queue until one of them is done.
        if (idle_ == 0 && threads_ < kMaxThreads) {
            ++threads_;
            std::thread([this] { worker(); }).detach();
        } else {
            pool_cv_.notify_one();
        }
    }

    // Every live connection (for CoDisconnectObject).
    std::vector<std::shared_ptr<Connection>> connections() {
        // The list is a copy of shared pointers, so the caller can work through it without holding
        // the engine's mutex.
        std::lock_guard lk(mu_);
        std::vector<std::shared_ptr<Connection>> out;
        for (auto& [id, ep] : endpoints_)
            if (ep.conn) out.push_back(ep.conn);
        return out;
    }

    // Tells serve_request whether an oid missing from one connection is exported to another
    // (access denied) or gone altogether (disconnected).
    bool oid_live(std::uint64_t oid) {
        std::lock_guard lk(oid_mu_);
        return live_oids_.count(oid) != 0;
    }
    // One counter serves all connections, so a stale oid held by a peer cannot come to mean a
    // newer object.
    std::uint64_t new_oid() {
        std::lock_guard lk(oid_mu_);
        std::uint64_t oid = ++next_oid_;
        live_oids_.insert(oid);
        return oid;
    }
    void oid_gone(std::uint64_t oid) {
        std::lock_guard lk(oid_mu_);
        live_oids_.erase(oid);
    }

    void drop(const std::shared_ptr<Connection>& c);

    // The figures are read one after another without a common lock, so they need not belong to the
    // same instant.
    EndpointStats stats(uid_t uid) const {
        EndpointStats s;
        s.connections = shares_.peers();
        s.user_connections = shares_.peers(uid);
        s.user_frame_bytes = shares_.bytes(uid);
        s.refused = refused_.load();
        s.late = late_.load();
        s.over_share = over_share_.load();
        s.not_allowed = not_allowed_.load();
        return s;
    }

private:
    static constexpr int kMaxThreads = 64;

    // Either a connection or a listener: io_loop reads when conn is set and otherwise accepts on
    // listen_fd for the class.
    struct Endpoint {
        std::shared_ptr<Connection> conn;
        int listen_fd;
        CLSID clsid;
    };

    Engine() {
        ep_ = epoll_create1(EPOLL_CLOEXEC);
        wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }

    // The I/O thread starts with the first endpoint, so a process that neither listens nor
    // connects has none. The caller holds mu_, which keeps two first endpoints from starting two
    // threads.
    void start_locked() {
        if (started_) return;
        started_ = true;
        std::thread([this] { io_loop(); }).detach();
    }

    void io_loop();
    void accept_on(int fd, const CLSID& clsid);
    void read_from(const std::shared_ptr<Connection>& c);
    bool take_bytes(const std::shared_ptr<Connection>& c, const std::uint8_t* p, std::size_t n);
    bool frame_header(const std::shared_ptr<Connection>& c);
    // With `if_unset`, only where none runs (an accepted connection's greeting has its own).
    void set_deadline(Connection& c, Clock::time_point t, bool if_unset = false);
    void expire();
    int wait_ms();
    void dispatch(const std::shared_ptr<Connection>& c, const FrameHeader& h, std::vector<std::uint8_t> body);
    void worker();

    // Guards the tables of endpoints, calls, waiters and deadlines. drop() and set_deadline() take
    // it themselves, so neither may be called while it is held.
    std::mutex mu_;
    int ep_ = -1, wake_ = -1;
    bool started_ = false;
    std::uint64_t next_endpoint_ = 0, next_call_ = 0;
    std::unordered_map<std::uint64_t, Endpoint> endpoints_;
    std::unordered_map<int, std::uint64_t> listener_ids_;
    std::unordered_set<Connection*> connections_;
    std::unordered_map<std::uint64_t, PendingCall*> pending_;
    std::unordered_map<std::uint64_t, ThreadWaiter*> waiters_;
    // Ordered by time, so the first entry tells the I/O thread how long it may sleep. The endpoint
    // id keeps two connections with equal times apart.
    std::set<std::pair<Clock::time_point, std::uint64_t>> deadlines_;  // deadline, endpoint

    host::process::PeerShares shares_;
    host::process::RefusalLog refusals_{kLog};
    std::atomic<std::size_t> refused_{0}, late_{0}, over_share_{0}, not_allowed_{0};

    // A lock of its own, because oids are made, looked up and retired while a connection's mu is
    // held.
    std::mutex oid_mu_;
    std::uint64_t next_oid_ = 0;
    std::unordered_set<std::uint64_t> live_oids_;

    std::mutex pool_mu_;
    std::condition_variable pool_cv_;
    std::deque<std::function<void()>> tasks_;
    int idle_ = 0, threads_ = 0;
};

void serve_request(const std::shared_ptr<Connection>& conn, const FrameHeader& h, const std::vector<std::uint8_t>& body);
void handle_release(const std::shared_ptr<Connection>& conn, const std::vector<std::uint8_t>& body);
void release_all_exports(const std::shared_ptr<Connection>& conn);

void Engine::io_loop() {
    std::vector<epoll_event> events(64);
    while (true) {
        int n = epoll_wait(ep_, events.data(), static_cast<int>(events.size()), wait_ms());
        if (n < 0) {
            if (errno == EINTR) continue;
            host::log::error(kLog, std::string("epoll_wait failed: ") + std::strerror(errno));
            // Keeps a lasting epoll error from turning the loop into a busy one.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        for (int i = 0; i < n; ++i) {
            Endpoint ep;
            {
                std::lock_guard lk(mu_);
                auto it = endpoints_.find(events[i].data.u64);
                if (it == endpoints_.end()) continue;
                // The copy holds a shared pointer, so the connection outlives read_from even when
                // another thread drops it meanwhile.
                ep = it->second;
            }
            if (ep.conn)
                read_from(ep.conn);
            else
                accept_on(ep.listen_fd, ep.clsid);
        }
        // Runs after each batch and also after a plain time-out, when n is 0 and the loop above
        // did nothing.
        expire();
    }
}

int Engine::wait_ms() {
    std::lock_guard lk(mu_);
    // Sleeps until an event comes. That is enough because deadlines are set in accept_on and
    // take_bytes, which run on this same thread, so a new one is seen before the next wait.
    if (deadlines_.empty()) return -1;
    // Rounded up: with 0.4 ms left, rounding down would give 0 and spin until the time came. A
    // deadline already past is clamped to 0, and a distant one is looked at again after a minute.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadlines_.begin()->first - Clock::now());
    return static_cast<int>(std::clamp<long long>(left.count(), 0, 60000));
}

void Engine::set_deadline(Connection& c, Clock::time_point t, bool if_unset) {
    std::lock_guard lk(mu_);
    // With if_unset, the first bytes of an accepted connection leave the greeting's deadline
    // running instead of replacing it with the one for frames.
    if (c.deadline == t || (if_unset && c.deadline != kNever)) return;
    if (c.deadline != kNever) deadlines_.erase({c.deadline, c.endpoint_id});
    c.deadline = t;
    // A connection dropped meanwhile gets no entry, since drop() has already cleared its old one
    // and would not come back for this.
    if (t != kNever && !c.dead.load()) deadlines_.emplace(t, c.endpoint_id);
}

// A connection that has not greeted by its deadline, or that leaves a frame unfinished
// past it, goes with what it held.
void Engine::expire() {
    // Collected under the lock and dropped after it, because drop() takes mu_ itself.
    std::vector<std::shared_ptr<Connection>> late;
    {
        std::lock_guard lk(mu_);
        auto now = Clock::now();
        while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
            std::uint64_t id = deadlines_.begin()->second;
            deadlines_.erase(deadlines_.begin());
            auto it = endpoints_.find(id);
            if (it == endpoints_.end() || !it->second.conn) continue;
            it->second.conn->deadline = kNever;
            late.push_back(it->second.conn);
        }
    }
    Limits l = limits();
    for (auto& c : late) {
        late_.fetch_add(1);
        // An accepted connection that has not greeted runs against the hello limit; any other
        // entry belongs to a frame that was begun and not finished.
        if (c->incoming && !c->greeted)
            host::log::warning(kLog, "dropping a connection of pid " + std::to_string(c->peer.pid) + " (uid " +
                                         std::to_string(c->peer.uid) + "): no greeting within " +
                                         std::to_string(l.hello.count()) + " ms");
        else
            host::log::warning(kLog, "dropping a connection of pid " + std::to_string(c->peer.pid) + " (uid " +
                                         std::to_string(c->peer.uid) + "): a frame of " +
                                         std::to_string(c->rhead_got == sizeof(FrameHeader) ? c->rhead.length : 0) +
                                         " bytes unfinished after " + std::to_string(l.frame.count()) + " ms (" +
                                         std::to_string(c->rhead_got + c->rbody.size()) + " received)");
        drop(c);
        // The swap frees the reserved memory at once, even if others still hold the connection. It
        // is done here and in read_from rather than in drop(), because drop() also runs on other
        // threads while rbody belongs to the I/O thread.
        std::vector<std::uint8_t>().swap(c->rbody);
    }
}

void send_hello(Connection& c) {
    wire::Writer w;
    w.u32(kProtocolVersion);
    std::string exe = host::process::self().exe.string();
    wire::put_str(w, exe.c_str());
    c.send_frame(kHello, 0, 0, 0, w.buffer().data(), w.size());
}

void Engine::accept_on(int fd, const CLSID& clsid) {
    // Accepts until the queue is empty, so that one wake-up deals with every connection waiting.
    while (true) {
        int s = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (s < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE)
                host::log::error(kLog, std::string("accept: ") + std::strerror(errno));
            return;  // EAGAIN, or the listener went
        }
        // The share is decided on the kernel's word before anything else is read.
        ucred cred{};
        socklen_t len = sizeof cred;
        if (getsockopt(s, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
            close(s);
            continue;
        }
        Limits l = limits();
        if (std::string why = shares_.admit(cred.uid, {l.max_connections, l.root_connections, l.user_connections});
            !why.empty()) {
            refused_.fetch_add(1);
            refusals_.refused(cred.pid, cred.uid, why);
            close(s);
            continue;
        }
        auto peer = host::process::peer_of_socket(s);
        if (!peer) {
            // Once admitted, the share must be given back on every way out: here by hand, later by
            // drop().
            shares_.leave(cred.uid);
            close(s);
            continue;
        }
        auto c = std::make_shared<Connection>(s, std::move(*peer), true);
        // Tells drop() that this connection took a share. Those opened by connect_class take none
        // and give none back.
        c->admitted = true;
        c->clsid = clsid;
        c->may_use_class = rule_for_class(clsid).allows(c->peer, geteuid());
        // Comes before set_deadline, which uses the endpoint id assigned here as part of its key.
        add_connection(c);
        set_deadline(*c, Clock::now() + l.hello);
        send_hello(*c);
    }
}

void Engine::read_from(const std::shared_ptr<Connection>& c) {
    std::uint8_t buf[65536];
    bool eof = false;
    // A bounded turn per wake-up, so that one busy peer does not hold up the others.
    for (int turn = 0; turn < 64 && !eof && !c->dead.load(); ++turn) {
        ssize_t n = recv(c->fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            if (!take_bytes(c, buf, static_cast<std::size_t>(n))) eof = true;
            // A read that did not fill the buffer has emptied the socket for now. If more has come
            // since, epoll reports it again, as it is used level-triggered; the same holds for
            // what is left after 64 turns, about 4 MiB.
            if (static_cast<std::size_t>(n) < sizeof buf) break;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        // Reached on an orderly end (n is 0) and on any other error; both end the connection.
        eof = true;
    }
    if (eof) {
        drop(c);
        std::vector<std::uint8_t>().swap(c->rbody);
    }
}

// Takes bytes of the stream into the frame being received; false ends the connection.
bool Engine::take_bytes(const std::shared_ptr<Connection>& c, const std::uint8_t* p, std::size_t n) {
    // One read may hold several frames or a piece of one. A body of 100 bytes that comes as 60 and
    // 40 takes two calls: the first stores 60 and returns with n at 0, the second finds the header
    // complete, adds 40 and dispatches.
    while (n > 0 && !c->dead.load()) {
        if (c->rhead_got < sizeof(FrameHeader)) {
            // The clock starts with the first byte of a frame, not with its complete header, so a
            // peer that stops inside the header runs out of time too.
            if (c->rhead_got == 0) set_deadline(*c, Clock::now() + limits().frame, true);
            std::size_t k = std::min(n, sizeof(FrameHeader) - c->rhead_got);
            std::memcpy(reinterpret_cast<std::uint8_t*>(&c->rhead) + c->rhead_got, p, k);
            c->rhead_got += k;
            p += k;
            n -= k;
            if (c->rhead_got < sizeof(FrameHeader)) return true;
            if (!frame_header(c)) return false;
        }
        std::size_t k = std::min(n, c->rhead.length - c->rbody.size());
        c->rbody.insert(c->rbody.end(), p, p + k);
        p += k;
        n -= k;
        // A frame without a body passes this test at once, even when the header used up the last
        // byte and n is 0, so it does not wait for further data.
        if (c->rbody.size() < c->rhead.length) continue;
        // Header and body are taken out and the receiving state reset before dispatch, so the next
        // frame starts clean.
        FrameHeader h = c->rhead;
        std::vector<std::uint8_t> body = std::move(c->rbody);
        c->rbody = {};
        c->rhead_got = 0;
        // Returns the charge taken in frame_header. From here on a request counts against the
        // connection's decoded_in_flight instead.
        shares_.hold(c->peer.uid, c->held, 0, 0);
        if (h.type == kHello) c->greeted = true;
        // A finished frame ends its own deadline; on an accepted connection the greeting's
        // deadline ends once the hello is in.
        if (!c->incoming || c->greeted) set_deadline(*c, kNever);
        dispatch(c, h, std::move(body));
    }
    return true;
}

// A frame's header has come: it is checked, and its whole length charged to the peer's
// user, before any of its body is read.
bool Engine::frame_header(const std::shared_ptr<Connection>& c) {
    const FrameHeader& h = c->rhead;
    Limits l = limits();
    std::string who = "pid " + std::to_string(c->peer.pid) + " (uid " + std::to_string(c->peer.uid) + ")";
    // The range test means that a new frame type has to lie between kHello and kRelease, or it is
    // refused here.
    if (h.magic != kFrameMagic || h.version != kProtocolVersion || h.type < kHello || h.type > kRelease ||
        h.length > l.max_frame) {
        host::log::warning(kLog, "refused a malformed or oversized frame from " + who + "; closing the connection");
        return false;
    }
    if (c->incoming && !c->greeted && h.type != kHello) {
        host::log::warning(kLog, "refused a frame before the greeting from " + who + "; closing the connection");
        return false;
    }
    // A peer marked as allowed is not looked up again for this test; one that was refused gets a
    // second look when it sends a larger frame.
    if (c->incoming && !c->may_use_class && h.length > kUncheckedFrameMax) {
        // The class's rule may have changed since the connection came.
        c->may_use_class = rule_for_class(c->clsid).allows(c->peer, geteuid());
        if (!c->may_use_class) {
            not_allowed_.fetch_add(1);
            host::log::warning(kLog, "refused a frame of " + std::to_string(h.length) + " bytes from " + who +
                                         ", who may not use class " + host::win::format_guid_narrow(c->clsid) +
                                         "; closing the connection");
            return false;
        }
    }
    // At least one frame of the largest permitted size must fit. With a user share of 500 and a
    // max_frame of 1000, the share becomes 1000 plus the header, as otherwise a permitted frame
    // could not come in at all.
    std::size_t share = std::max(l.user_frame_bytes, l.max_frame + sizeof(FrameHeader));
    bool within = shares_.hold(c->peer.uid, c->held, sizeof(FrameHeader) + h.length, share);
    if (!within || c->dead.load()) {
        // Also covers a drop() on another thread that returned the old charge just before this one
        // was taken: a dead connection must end with nothing charged. In that case the charge
        // itself was within the share, so nothing is counted or logged.
        shares_.hold(c->peer.uid, c->held, 0, 0);
        if (within) return false;
        over_share_.fetch_add(1);
        host::log::warning(kLog, "dropping a connection of " + who + ": its user's frames being received would hold more than " +
                                     std::to_string(share) + " bytes");
        return false;
    }
    // Room for the announced body, touched only as its bytes come.
    c->rbody.reserve(h.length);
    return true;
}

void Engine::dispatch(const std::shared_ptr<Connection>& c, const FrameHeader& h, std::vector<std::uint8_t> body) {
    switch (h.type) {
    case kHello: {
        // Only root's word is taken for its program (its /proc entry is closed to others).
        wire::Reader r(body.data(), body.size());
        std::uint32_t version;
        char* exe = nullptr;
        if (r.u32(version) && wire::get_str(r, exe) && exe && c->peer.exe.empty() && c->peer.uid == 0) {
            std::lock_guard lk(c->hello_mu);
            c->hello_exe = exe;
        }
        // The text is task memory made by get_str and is freed whether or not it was used; the
        // pointer stays null when the version could not be read.
        CoTaskMemFree(exe);
        return;
    }
    case kReply: {
        // Held while the result is written: unregister_call needs the same lock, so the waiting
        // thread cannot leave call_remote and take the PendingCall with it.
        std::lock_guard lk(mu_);
        auto it = pending_.find(h.call_id);
        if (it == pending_.end() || it->second->conn != c.get()) return;  // late (timed out) or not ours
        PendingCall* pc = it->second;
        std::lock_guard wl(pc->waiter->mu);
        pc->status = h.status;
        pc->reply = std::move(body);
        pc->done = true;
        pc->waiter->cv.notify_all();
        return;
    }
    case kRequest: {
        // The test uses the value from before the addition, so exactly kMaxRequestsInFlight
        // requests may be in flight and the next one costs the peer its connection.
        if (c->requests_in_flight.fetch_add(1) >= kMaxRequestsInFlight) {
            host::log::warning(kLog, "pid " + std::to_string(c->peer.pid) + " has too many calls waiting; closing its connection");
            c->requests_in_flight.fetch_sub(1);
            drop(c);
            return;
        }
        // Added first and tested afterwards, since serving threads charge the same counter. With a
        // limit of 100 and 80 held, a body of 30 makes 110; the charge is taken back and the call
        // is refused while the connection stays open.
        if (c->decoded_in_flight.fetch_add(body.size()) + body.size() > limits().max_decoded) {
            // Answered, not served: the connection's calls in flight hold too much already.
            c->decoded_in_flight.fetch_sub(body.size());
            c->requests_in_flight.fetch_sub(1);
            c->send_frame(kReply, E_OUTOFMEMORY, h.call_id, h.causality, nullptr, 0);
            return;
        }
        {
            // Held from the lookup until the request is in the inbox, so the thread cannot
            // unregister in between. A request that it no longer serves itself is collected by
            // call_remote and passed to the pool.
            std::lock_guard lk(mu_);
            auto it = waiters_.find(h.causality);
            if (h.causality != 0 && it != waiters_.end()) {
                // A callback that belongs to a call this process is making: its thread serves it.
                ThreadWaiter* w = it->second;
                std::lock_guard wl(w->mu);
                w->inbox.push_back({c, h, std::move(body)});
                w->cv.notify_all();
                return;
            }
        }
        // Work on objects is left to the pool, because server code that takes its time would hold
        // up the reading of every connection.
        post([c, h, body = std::move(body)] { serve_request(c, h, body); });
        return;
    }
    case kRelease:
        post([c, body = std::move(body)] { handle_release(c, body); });
        return;
    }
}

// Callable from any thread and repeatedly: the exchange lets one caller through. It takes mu_ and
// write_mu in turn, so the caller may hold neither. The exported objects are released on a pool
// thread, because their destructors may run for a while or make calls.
void Engine::drop(const std::shared_ptr<Connection>& c) {
    if (c->dead.exchange(true)) return;
    shares_.hold(c->peer.uid, c->held, 0, 0);
    if (c->admitted) shares_.leave(c->peer.uid);
    {
        std::lock_guard lk(mu_);
        if (c->deadline != kNever) deadlines_.erase({c->deadline, c->endpoint_id});
        c->deadline = kNever;
        epoll_ctl(ep_, EPOLL_CTL_DEL, c->fd, nullptr);
        endpoints_.erase(c->endpoint_id);
        connections_.erase(c.get());
        // Calls waiting for a reply on this connection end now with a failure instead of sitting
        // out their time-out.
        for (auto& [id, pc] : pending_) {
            if (pc->conn != c.get()) continue;
            std::lock_guard wl(pc->waiter->mu);
            pc->status = HRESULT_RPC_S_CALL_FAILED;
            pc->done = true;
            pc->waiter->cv.notify_all();
        }
    }
    {
        std::lock_guard wl(c->write_mu);
        // Shuts the stream down without closing the descriptor: other threads may still use its
        // number, which the destructor gives back when the last holder goes. Taking write_mu first
        // lets a frame being sent finish or fail.
        shutdown(c->fd, SHUT_RDWR);
    }
    // The peer's references go with it.
    post([c] { release_all_exports(c); });
}

void Engine::worker() {
    mark_pool_thread();
    std::unique_lock lk(pool_mu_);
    while (true) {
        ++idle_;
        // An idle thread waits 30 seconds. After that it leaves if more than four threads exist
        // and otherwise waits again, so a few stay ready for the next call.
        bool got = pool_cv_.wait_for(lk, std::chrono::seconds(30), [this] { return !tasks_.empty(); });
        --idle_;
        if (!got) {
            if (threads_ > 4) {
                --threads_;
                return;
            }
            continue;
        }
        auto fn = std::move(tasks_.front());
        tasks_.pop_front();
        // The lock is released while the task runs, so that others can take tasks and the task
        // itself may post.
        lk.unlock();
        fn();
        // A pool thread never goes back to the pool as someone else.
        host::process::revert_thread();
        lk.lock();
    }
}

// ---- serving ----

struct CallScope {
    // Takes on the request's causality for the length of the call. Calls that the server makes
    // meanwhile carry it, which is how the other side finds the thread waiting there and lets it
    // serve them as callbacks.
    CallScope(const std::shared_ptr<Connection>& c, std::uint64_t causality)
        : saved_causality(t_thread.causality), saved_imp(host::process::thread_impersonation()) {
        t_thread.causality = causality;
        t_thread.calls.push_back({c});
    }
    ~CallScope() {
        t_thread.calls.pop_back();
        t_thread.causality = saved_causality;
        // Back to what the thread was before this call (an outer call may impersonate).
        if (saved_imp) {
            if (host::process::thread_impersonation() != saved_imp && host::process::impersonate_thread(*saved_imp) != 0) {
                std::fputs("host/com: cannot restore the identity of an outer call\n", stderr);
                // Going on would run the rest of the outer call under another caller's identity.
                std::abort();
            }
        } else {
            host::process::revert_thread();
        }
    }
    std::uint64_t saved_causality;
    std::optional<host::process::Credentials> saved_imp;
};

// Runs on a pool thread or, for a callback, on the thread waiting in call_remote. The body begins
// with oid, iid and method, which choose between activation, the two built-in methods and the
// interface's stub. Every path comes down to one reply at the end.
void serve_request(const std::shared_ptr<Connection>& conn, const FrameHeader& h, const std::vector<std::uint8_t>& body) {
    CallScope scope(conn, h.causality);
    wire::Reader r(body.data(), body.size(), conn.get());
    // What the reader allocates while decoding counts against the same limit as the bodies in
    // flight, so a small frame cannot unfold into unlimited memory.
    r.set_budget(&conn->decoded_in_flight, limits().max_decoded);
    wire::Writer w(conn.get());
    HRESULT status = S_OK;
    std::uint64_t oid;
    IID iid;
    std::uint32_t method;
    if (!r.u64(oid) || !r.pod(iid) || !r.u32(method)) {
        status = RPC_E_INVALID_DATAPACKET;
    } else if (oid == kActivatorOid) {
        if (method != kActivateMethod)
            status = RPC_E_INVALIDMETHOD;
        else
            answer_activation(conn, r, w);
    } else {
        IUnknown* target = nullptr;  // one reference for the call
        IUnknown* identity = nullptr;
        {
            // The references for the call are taken under the lock: a release frame served on
            // another thread could otherwise free the object between lookup and use.
            std::lock_guard lk(conn->mu);
            auto it = conn->exports.find(oid);
            if (it == conn->exports.end()) {
                status = Engine::get().oid_live(oid) ? E_ACCESSDENIED : RPC_E_DISCONNECTED;
            } else if (it->second.disconnected || !it->second.identity) {
                status = RPC_E_DISCONNECTED;
            } else {
                identity = it->second.identity;
                identity->AddRef();
                // Missing when this interface has not been used over this connection yet; target
                // then stays null and the object is asked for it below.
                auto f = it->second.interfaces.find(iid);
                if (f != it->second.interfaces.end()) {
                    target = f->second;
                    target->AddRef();
                }
            }
        }
        // Gives the peer further references in one step. marshal_interface uses it when a proxy
        // holds just one and has to send one along.
        if (SUCCEEDED(status) && method == kAddRefsMethod && iid == IID_IUnknown) {
            std::uint32_t count;
            if (!r.u32(count) || r.left() != 0 || count == 0 || count > 1000) {
                status = RPC_E_INVALID_DATAPACKET;
            } else {
                std::lock_guard lk(conn->mu);
                // Looked up again, because the lock was let go after the first lookup and the
                // export may have gone since.
                auto it = conn->exports.find(oid);
                if (it == conn->exports.end() || it->second.disconnected) {
                    status = RPC_E_DISCONNECTED;
                } else {
                    it->second.remote_refs += count;
                    w.pod(static_cast<std::int32_t>(S_OK));
                }
            }
        } else if (SUCCEEDED(status) && method == kQueryInterfaceMethod) {
            IID want;
            if (!r.pod(want) || r.left() != 0) {
                status = RPC_E_INVALID_DATAPACKET;
            } else {
                void* p = nullptr;
                // Called without conn->mu, since this is the object's own code and may marshal
                // interfaces or release others over the same connection.
                HRESULT hr = identity->QueryInterface(want, &p);
                if (SUCCEEDED(hr) && p) {
                    std::lock_guard lk(conn->mu);
                    auto it = conn->exports.find(oid);
                    if (it != conn->exports.end() && !it->second.disconnected && !it->second.interfaces.count(want)) {
                        // The reference moves into the export, where the next call on this
                        // interface finds it. When the export has gone or already has one, p stays
                        // set and is released below.
                        it->second.interfaces[want] = static_cast<IUnknown*>(p);
                        p = nullptr;
                    }
                }
                if (p) static_cast<IUnknown*>(p)->Release();
                // The object's own answer travels in the reply's body; the frame's status says
                // whether the request as such could be carried out.
                w.pod(static_cast<std::int32_t>(hr));
            }
        } else if (SUCCEEDED(status)) {
            const InterfaceInfo* info = find_interface(iid);
            if (!info || !info->stub) {
                status = E_NOINTERFACE;
            } else {
                if (!target) {
                    void* p = nullptr;
                    if (FAILED(identity->QueryInterface(iid, &p)) || !p) {
                        status = E_NOINTERFACE;
                    } else {
                        target = static_cast<IUnknown*>(p);
                        std::lock_guard lk(conn->mu);
                        auto it = conn->exports.find(oid);
                        if (it != conn->exports.end() && !it->second.disconnected && !it->second.interfaces.count(iid)) {
                            // The export needs a reference of its own, because the call's one is
                            // released at the end.
                            it->second.interfaces[iid] = target;
                            target->AddRef();
                        }
                    }
                }
                if (SUCCEEDED(status)) {
                    // method_end lies one past the last method the stub knows.
                    if (method >= info->method_end) {
                        status = RPC_E_INVALIDMETHOD;
                    } else {
                        // A server's exception ends its call, never the process.
                        try {
                            status = info->stub(target, method, r, w);
                        } catch (const std::exception& e) {
                            host::log::error(kLog, std::string("a call into a server failed: ") + e.what());
                            status = RPC_E_SERVERFAULT;
                        } catch (...) {
                            host::log::error(kLog, "a call into a server failed");
                            status = RPC_E_SERVERFAULT;
                        }
                    }
                }
            }
        }
        if (target) target->Release();
        if (identity) identity->Release();
    }
    // Overrides whatever the stub returned, because a stub that ran out of budget worked on
    // incomplete arguments.
    if (r.over_budget()) status = E_OUTOFMEMORY;
    if (SUCCEEDED(status) && FAILED(w.error())) status = w.error();
    // The peer would refuse a larger frame and close the connection, taking its other calls along;
    // an error reply ends this call alone.
    if (SUCCEEDED(status) && w.size() + sizeof(FrameHeader) > limits().max_frame) status = RPC_E_SERVERFAULT;
    if (FAILED(status))
        conn->send_frame(kReply, status, h.call_id, h.causality, nullptr, 0);
    else
        conn->send_frame(kReply, S_OK, h.call_id, h.causality, w.buffer().data(), w.size());
    // Takes back the body charged in dispatch and what the reader added. There must be no early
    // return above this, or the connection would lose part of its allowance for good.
    conn->decoded_in_flight.fetch_sub(body.size() + r.charged());
    conn->requests_in_flight.fetch_sub(1);
}

void handle_release(const std::shared_ptr<Connection>& conn, const std::vector<std::uint8_t>& body) {
    wire::Reader r(body.data(), body.size());
    std::uint32_t n;
    // One entry takes 12 bytes: an 8-byte oid and a 4-byte count.
    if (!r.count(n, 12)) return;
    std::vector<IUnknown*> gone;
    {
        std::lock_guard lk(conn->mu);
        for (std::uint32_t i = 0; i < n; ++i) {
            std::uint64_t oid;
            std::uint32_t count;
            if (!r.u64(oid) || !r.u32(count)) break;
            auto it = conn->exports.find(oid);
            if (it == conn->exports.end()) continue;
            Export& e = it->second;
            // Stops at zero: with 3 references held and 5 given back the result is 0, where a
            // plain unsigned subtraction would wrap to a huge count and keep the object for good.
            e.remote_refs = count >= e.remote_refs ? 0 : e.remote_refs - count;
            if (e.remote_refs > 0) continue;
            if (e.identity) {
                conn->export_by_identity.erase(e.identity);
                gone.push_back(e.identity);
            }
            for (auto& [iid, p] : e.interfaces) gone.push_back(p);
            conn->exports.erase(it);
            Engine::get().oid_gone(oid);
        }
    }
    // Released after the lock is gone, because a last Release runs the object's destructor, which
    // may come back to this connection.
    for (IUnknown* p : gone) p->Release();
}

// Counts do not matter here: the peer has gone, so everything it held over this connection is
// released, whatever it still owed.
void release_all_exports(const std::shared_ptr<Connection>& conn) {
    std::vector<IUnknown*> gone;
    {
        std::lock_guard lk(conn->mu);
        for (auto& [oid, e] : conn->exports) {
            if (e.identity) gone.push_back(e.identity);
            for (auto& [iid, p] : e.interfaces) gone.push_back(p);
            Engine::get().oid_gone(oid);
        }
        conn->exports.clear();
        conn->export_by_identity.clear();
    }
    for (IUnknown* p : gone) p->Release();
}

}  // namespace

// ---- Connection ----

Connection::Connection(int fd_, host::process::Identity peer_, bool incoming_)
    : fd(fd_), peer(std::move(peer_)), incoming(incoming_) {}

Connection::~Connection() {
    // The one place where a connection's descriptor is closed; no thread can still be using it, as
    // each holds a shared pointer while it does.
    close(fd);
}

host::process::Identity Connection::peer_identity() const {
    host::process::Identity id = peer;
    std::lock_guard lk(hello_mu);
    // The program found for the peer when the connection was made comes first; the one named in
    // its hello fills a gap.
    if (id.exe.empty()) id.exe = hello_exe;
    return id;
}

std::chrono::milliseconds Connection::call_timeout() const {
    Limits l = limits();
    // The wait allowed for a call depends on whether the server at the other end runs as root.
    return peer.uid == 0 ? l.trusted_call : l.untrusted_call;
}

bool Connection::send_frame(FrameType type, std::int32_t status, std::uint64_t call_id, std::uint64_t causality,
                            const std::uint8_t* body, std::size_t len, const std::uint8_t* body2, std::size_t len2) {
    FrameHeader h{kFrameMagic, static_cast<std::uint32_t>(len + len2), type, kProtocolVersion, 0, status, call_id, causality};
    // Header and both body parts go out in one call without being joined first. The casts are
    // needed because iovec has no const form; sendmsg does not write to the buffers.
    iovec iov[3] = {{&h, sizeof h}, {const_cast<std::uint8_t*>(body), len}, {const_cast<std::uint8_t*>(body2), len2}};
    // Held until the whole frame is out, so that frames from different threads do not mix in the
    // stream.
    std::lock_guard lk(write_mu);
    if (dead.load()) return false;
    // One deadline for the whole frame, however many partial sends it takes. It starts after the
    // lock is won, so waiting for another sender does not use it up.
    auto deadline = std::chrono::steady_clock::now() + limits().send;
    std::size_t idx = 0;
    while (idx < 3) {
        if (iov[idx].iov_len == 0) {
            ++idx;
            continue;
        }
        msghdr m{};
        m.msg_iov = iov + idx;
        m.msg_iovlen = 3 - idx;
        ssize_t n = sendmsg(fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0) break;
                pollfd p{fd, POLLOUT, 0};
                // Waits for room in slices of at most a second, then tries the send again and
                // looks at the deadline when that still finds no room.
                poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
                continue;
            }
            break;
        }
        std::size_t done = static_cast<std::size_t>(n);
        // Moves past what was sent. With parts of 40, 10 and 100 bytes and 60 sent, the first two
        // are done, 10 bytes of the third are skipped and 90 remain.
        while (idx < 3 && done >= iov[idx].iov_len) {
            done -= iov[idx].iov_len;
            ++idx;
        }
        if (idx < 3) {
            iov[idx].iov_base = static_cast<std::uint8_t*>(iov[idx].iov_base) + done;
            iov[idx].iov_len -= done;
        }
    }
    if (idx < 3) {
        // A half-written frame leaves the stream unusable: the connection ends.
        shutdown(fd, SHUT_RDWR);
        // The descriptor stays open. The I/O thread sees the end of the stream and drops the
        // connection, if the caller has not done so before.
        return false;
    }
    return true;
}

// Sends a list with a single entry in the layout that handle_release reads. A count beyond 32 bits
// is cut to the largest value that the field can hold.
void Connection::send_release(std::uint64_t oid, std::uint64_t count) {
    wire::Writer w;
    w.u32(1);
    w.u64(oid);
    w.u32(static_cast<std::uint32_t>(std::min<std::uint64_t>(count, 0xFFFFFFFFu)));
    send_frame(kRelease, 0, 0, 0, w.buffer().data(), w.size());
}

// Writes one byte for the kind, followed by an oid unless it is 0: 0 for null, 1 for an object
// exported from here, 2 for the peer's own object going home. On failure it writes 0 and marks the
// writer, so the layout stays readable and the error surfaces later.
void Connection::marshal_interface(wire::Writer& w, IUnknown* p, const IID& iid) {
    if (!p) {
        w.u8(0);
        return;
    }
    note_marshalled();
    // manager_of returns a counted manager, so each way out of this block has to release it.
    if (ProxyManager* m = manager_of(p)) {
        bool mine = m->connection().get() == this;
        std::uint64_t oid = m->oid();
        if (mine) {
            // The peer's own object goes back as its own, carrying one of our references to
            // it, so that a release of ours that overtakes this message cannot free it.
            bool carried = false;
            {
                std::lock_guard lk(mu);
                // Two are needed: one travels with the message and one stays behind for the proxy
                // that is still in use here.
                if (m->remote_refs >= 2) {
                    m->remote_refs -= 1;
                    carried = true;
                }
            }
            if (!carried) {
                constexpr std::uint32_t kBatch = 5;
                wire::Writer args;
                args.u32(kBatch);
                std::vector<std::uint8_t> reply;
                auto self = shared_from_this();
                // Asks the owner for more references and waits for the answer, so mu must not be
                // held. Starting from 1, the batch of 5 makes 6; one is sent along and 5 remain,
                // hence the addition of kBatch - 1.
                HRESULT hr = call_remote(self, oid, IID_IUnknown, kAddRefsMethod, args, reply);
                std::int32_t remote = E_FAIL;
                wire::Reader r(reply.data(), reply.size());
                if (SUCCEEDED(hr) && (!r.pod(remote) || FAILED(remote))) hr = FAILED(remote) ? remote : RPC_E_INVALID_DATAPACKET;
                if (FAILED(hr)) {
                    m->release();
                    w.fail(hr);
                    w.u8(0);
                    return;
                }
                std::lock_guard lk(mu);
                m->remote_refs += kBatch - 1;
            }
            m->release();
            w.u8(2);
            w.u64(oid);
            return;
        }
        // A proxy for an object on another connection is exported like a local object, so the
        // peer's calls to it pass through this process.
        m->release();
    }
    const InterfaceInfo* info = find_interface(iid);
    if (!info || !info->stub) {
        w.fail(E_NOINTERFACE);
        w.u8(0);
        return;
    }
    // COM requires an object to return the same IUnknown pointer each time, which makes it the
    // key: an object sent repeatedly keeps one oid per connection.
    IUnknown* identity = nullptr;
    void* itf = nullptr;
    if (FAILED(p->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity))) || !identity) {
        w.fail(E_NOINTERFACE);
        w.u8(0);
        return;
    }
    if (FAILED(p->QueryInterface(iid, &itf)) || !itf) {
        identity->Release();
        w.fail(E_NOINTERFACE);
        w.u8(0);
        return;
    }
    std::uint64_t oid;
    {
        std::lock_guard lk(mu);
        auto found = export_by_identity.find(identity);
        if (found != export_by_identity.end()) {
            oid = found->second;
        } else {
            oid = Engine::get().new_oid();
            exports[oid].identity = identity;
            export_by_identity[identity] = oid;
            identity = nullptr;  // kept by the export
        }
        Export& e = exports[oid];
        // Each time the object is sent, the peer gains one reference, which it gives back in a
        // release frame or by sending the object home.
        e.remote_refs += 1;
        if (!e.interfaces.count(iid)) {
            e.interfaces[iid] = static_cast<IUnknown*>(itf);
            itf = nullptr;
        }
    }
    // What the export did not keep is released here, after the lock, since Release may run the
    // object's code.
    if (identity) identity->Release();
    if (itf) static_cast<IUnknown*>(itf)->Release();
    w.u8(1);
    w.u64(oid);
}

bool Connection::unmarshal_interface(wire::Reader& r, const IID& iid, void** out) {
    *out = nullptr;
    std::uint8_t kind;
    if (!r.u8(kind)) return false;
    // A null interface is a valid result: the call succeeds and *out stays null.
    if (kind == 0) return true;
    std::uint64_t oid;
    if (!r.u64(oid)) return false;
    if (kind == 2) {
        // Our own object, with one reference the peer gives back.
        IUnknown* identity = nullptr;
        std::vector<IUnknown*> gone;
        {
            std::lock_guard lk(mu);
            auto it = exports.find(oid);
            if (it == exports.end() || !it->second.identity) return r.fail();
            identity = it->second.identity;
            // Taken before the count below goes down, because that may remove the export and with
            // it the last other reference.
            identity->AddRef();
            Export& e = it->second;
            // The arriving object brings back the reference its peer sent along. At zero the
            // export ends just as it does in handle_release, and its pointers are released after
            // the lock.
            if (e.remote_refs > 0 && --e.remote_refs == 0) {
                export_by_identity.erase(e.identity);
                gone.push_back(e.identity);
                for (auto& [i, q] : e.interfaces) gone.push_back(q);
                exports.erase(it);
                Engine::get().oid_gone(oid);
            }
        }
        HRESULT hr = identity->QueryInterface(iid, out);
        identity->Release();
        for (IUnknown* q : gone) q->Release();
        return SUCCEEDED(hr) || r.fail();
    }
    if (kind != 1) return r.fail();
    ProxyManager* m = nullptr;
    {
        std::lock_guard lk(mu);
        auto it = proxies.find(oid);
        // A manager whose count has reached zero may still be in the table, waiting for the lock
        // to remove itself. try_add_ref refuses it, and a new manager takes its place.
        if (it != proxies.end() && it->second->try_add_ref()) {
            m = it->second;
        } else {
            m = new ProxyManager(shared_from_this(), oid);
            m->add_ref();
            proxies[oid] = m;
        }
        // Counts what the peer has handed over; the manager returns the whole sum in one release
        // frame at its end.
        m->remote_refs += 1;
    }
    HRESULT hr = m->get_interface(iid, out);
    // Gives up this function's own reference. If no proxy could be made, the manager ends here and
    // returns the peer's references.
    m->release();
    return SUCCEEDED(hr) || r.fail();
}

// ---- ProxyManager ----

ProxyManager::ProxyManager(std::shared_ptr<Connection> conn, std::uint64_t oid) : conn_(std::move(conn)), oid_(oid) {
    identity_.m = this;
}

ProxyManager::~ProxyManager() {
    // The proxies belong to the manager and go with it; deletion uses the owner pointer, as itf is
    // just the interface handed to callers.
    for (auto& [iid, made] : interfaces_) delete made.owner;
}

ULONG ProxyManager::add_ref() { return refs_.fetch_add(1) + 1; }

// Unlike add_ref, this does not bring a count back from zero. A failed exchange loads the current
// value into n, so each round tests the count anew.
bool ProxyManager::try_add_ref() {
    ULONG n = refs_.load();
    while (n > 0)
        if (refs_.compare_exchange_weak(n, n + 1)) return true;
    return false;
}

ULONG ProxyManager::release() {
    ULONG n = refs_.fetch_sub(1) - 1;
    if (n) return n;
    std::uint64_t owed;
    {
        // The entry is removed only if it is still this manager, since unmarshal_interface may
        // have put a new one there. The count owed is read under the same lock that guards its
        // additions.
        std::lock_guard lk(conn_->mu);
        auto it = conn_->proxies.find(oid_);
        if (it != conn_->proxies.end() && it->second == this) conn_->proxies.erase(it);
        owed = remote_refs;
    }
    // On a dead connection there is nothing to return: the peer releases everything it exported
    // once it notices the end.
    if (owed && !conn_->dead.load()) conn_->send_release(oid_, owed);
    delete this;
    return 0;
}

HRESULT ProxyManager::get_interface(const IID& iid, void** ppv) {
    *ppv = nullptr;
    // IUnknown is the same address for as long as the manager lives, so comparing two IUnknown
    // pointers still tells whether two proxies stand for one object.
    if (iid == IID_IUnknown) {
        add_ref();
        *ppv = static_cast<IUnknown*>(&identity_);
        return S_OK;
    }
    std::lock_guard lk(mu_);
    auto it = interfaces_.find(iid);
    if (it == interfaces_.end()) {
        const InterfaceInfo* info = find_interface(iid);
        if (!info || !info->make_proxy) return E_NOINTERFACE;
        // Made without asking the peer, so callers come here when the object is known to have the
        // interface. The proxy is kept, and later requests get the same pointer.
        it = interfaces_.emplace(iid, info->make_proxy(this)).first;
    }
    add_ref();
    *ppv = it->second.itf;
    return S_OK;
}

HRESULT ProxyManager::query_interface(const IID& iid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // Answered locally so that manager_of can recognise a proxy. The pointer goes out as
    // ProxyChannel, and manager_of must cast it back through that same type.
    if (iid == IID_HalvoProxyManager) {
        add_ref();
        *ppv = static_cast<ProxyChannel*>(this);
        return S_OK;
    }
    if (iid == IID_IUnknown) return get_interface(iid, ppv);
    {
        std::lock_guard lk(mu_);
        auto it = interfaces_.find(iid);
        if (it != interfaces_.end()) {
            add_ref();
            *ppv = it->second.itf;
            return S_OK;
        }
    }
    const InterfaceInfo* info = find_interface(iid);
    // Without a proxy for the interface here, a yes from the peer would be of no use, so it is not
    // asked.
    if (!info || !info->make_proxy) return E_NOINTERFACE;
    wire::Writer args(conn_.get());
    args.pod(iid);
    std::vector<std::uint8_t> reply;
    HRESULT hr = call_remote(conn_, oid_, IID_IUnknown, kQueryInterfaceMethod, args, reply);
    if (FAILED(hr)) return hr;
    std::int32_t remote = 0;
    wire::Reader r(reply.data(), reply.size());
    if (!r.pod(remote)) return RPC_E_INVALID_DATAPACKET;
    // The call itself worked; this is the remote object's own answer to the query.
    if (FAILED(remote)) return remote;
    return get_interface(iid, ppv);
}

HRESULT ProxyManager::call(const IID& iid, unsigned method, wire::Writer& args, std::vector<std::uint8_t>& reply) {
    return call_remote(conn_, oid_, iid, method, args, reply);
}

ProxyManager* manager_of(IUnknown* p) {
    if (!p) return nullptr;
    void* out = nullptr;
    // An ordinary object does not know this IID and fails the query. On success the manager
    // carries a new reference, which the caller has to release.
    if (FAILED(p->QueryInterface(IID_HalvoProxyManager, &out)) || !out) return nullptr;
    return static_cast<ProxyManager*>(static_cast<ProxyChannel*>(out));
}

// ---- calls ----

HRESULT call_remote(const std::shared_ptr<Connection>& conn, std::uint64_t oid, const IID& iid, unsigned method,
                    wire::Writer& args, std::vector<std::uint8_t>& reply) {
    if (conn->dead.load()) return HRESULT_RPC_S_CALL_FAILED;
    wire::Writer head;
    head.u64(oid);
    head.pod(iid);
    head.u32(method);
    // Checked before anything is registered or sent, so the server has not seen the call when this
    // comes back.
    if (head.size() + args.size() + sizeof(FrameHeader) > limits().max_frame) return HRESULT_RPC_S_CALL_FAILED_DNE;

    ThreadState& ts = t_thread;
    // The outermost call starts a chain of its own and clears it at the end. A call made while
    // serving a request keeps the chain it was given.
    bool top = ts.causality == 0;
    if (top) ts.causality = new_causality();
    std::uint64_t causality = ts.causality;
    PendingCall pc{&ts.waiter, conn.get()};
    Engine& engine = Engine::get();
    std::uint64_t id = engine.register_call(&pc, causality, &ts.waiter);
    HRESULT result;
    if (!conn->send_frame(kRequest, 0, id, causality, head.buffer().data(), head.size(), args.buffer().data(), args.size())) {
        // A frame that did not go out whole leaves the stream unusable, so the connection goes,
        // and with it every other call waiting on it.
        engine.drop(conn);
        result = HRESULT_RPC_S_CALL_FAILED;
    } else {
        // Counts from the end of sending and is not extended by callbacks served in between.
        auto deadline = std::chrono::steady_clock::now() + conn->call_timeout();
        std::unique_lock lk(ts.waiter.mu);
        while (true) {
            if (pc.done) break;
            if (!ts.waiter.inbox.empty()) {
                auto in = std::move(ts.waiter.inbox.front());
                ts.waiter.inbox.pop_front();
                // Let go while the callback runs, because that may make calls of its own, which
                // wait on this same mutex and inbox.
                lk.unlock();
                serve_request(in.conn, in.h, in.body);
                lk.lock();
                continue;
            }
            if (ts.waiter.cv.wait_until(lk, deadline) == std::cv_status::timeout && !pc.done && ts.waiter.inbox.empty())
                break;
        }
        lk.unlock();
        // From here on the engine neither writes to pc nor adds to the inbox on account of this
        // call.
        engine.unregister_call(id, causality, &ts.waiter);
        std::deque<ThreadWaiter::Incoming> stranded;
        {
            // A reply may have landed between the time-out and the unregistering.
            std::lock_guard again(ts.waiter.mu);
            if (pc.done) {
                result = pc.status;
                reply = std::move(pc.reply);
            } else {
                result = RPC_E_TIMEOUT;
            }
            // A nested call leaves the inbox to the outer one, which is still in its loop and will
            // serve it. After the outermost call nobody would look there.
            if (ts.waiter.depth == 0) stranded.swap(ts.waiter.inbox);
        }
        // Callbacks that arrived as the call ended go to the pool.
        for (auto& in : stranded)
            engine.post([in = std::move(in)] { serve_request(in.conn, in.h, in.body); });
        if (top) ts.causality = 0;
        return result;
    }
    engine.unregister_call(id, causality, &ts.waiter);
    if (top) ts.causality = 0;
    return result;
}

// ---- connecting and listening ----

namespace {

bool make_private_dir(const std::filesystem::path& dir, uid_t owner, mode_t mode) {
    if (mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return false;
    struct stat st {};
    // lstat does not follow links, so a symbolic link under this name fails the test even when it
    // leads to a folder.
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (st.st_uid != owner) {
        // Someone else made the folder meant for this user: only root may take it back.
        if (geteuid() != 0) return false;
        std::filesystem::path aside = dir;
        aside += ".stale-" + std::to_string(getpid());
        // Moved aside first, which frees the name in one step. The old contents are deleted under
        // the new name, and an error there does not stop the rest.
        if (rename(dir.c_str(), aside.c_str()) != 0) return false;
        std::error_code ec;
        std::filesystem::remove_all(aside, ec);
        if (mkdir(dir.c_str(), mode) != 0) return false;
    }
    // mkdir reduces the mode by the process's umask: 01777 under a umask of 022 becomes 01755.
    // chmod sets the bits as given, on an existing folder as well.
    chmod(dir.c_str(), mode);
    return true;
}

bool socket_address(const std::filesystem::path& path, sockaddr_un& addr) {
    std::string s = path.string();
    // Leaves room for the terminating NUL: on Linux the field has 108 bytes, so 107 characters
    // fit.
    if (s.size() >= sizeof(addr.sun_path)) return false;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
    return true;
}

std::string clsid_file_name(REFCLSID clsid) {
    std::string g = host::win::format_guid_narrow(clsid);
    // Drops the first and last character, which are the braces of the GUID's text.
    return g.substr(1, g.size() - 2);
}

std::mutex g_client_mu;
// Lets calls to the same class share one connection, by socket path. The pointers are weak, so
// this table does not keep a connection alive.
std::map<std::filesystem::path, std::weak_ptr<Connection>> g_client_conns;

}  // namespace

// Returns the listening descriptor, or -1 with the reason in hr. The socket is not served until
// the caller passes it to add_listener.
int listen_class(REFCLSID clsid, std::filesystem::path& path, HRESULT& hr) {
    hr = S_OK;
    uid_t me = geteuid();
    std::filesystem::path base = host::paths::run_dir() / "com";
    std::error_code ec;
    std::filesystem::create_directories(host::paths::run_dir(), ec);
    // The shared folder lets every user make their own folder, and only that. Root owns
    // it: a folder another user made there first is taken back.
    if (me == 0) {
        if (!make_private_dir(base, 0, 01777)) {
            hr = E_ACCESSDENIED;
            return -1;
        }
    } else if (mkdir(base.c_str(), 01777) == 0) {
        // Done only by the process that made the folder; mkdir alone would leave it with the bits
        // that the umask allows.
        chmod(base.c_str(), 01777);
    }
    std::filesystem::path dir = class_socket_dir(me);
    if (!make_private_dir(dir, me, 0755)) {
        hr = E_ACCESSDENIED;
        return -1;
    }
    path = dir / clsid_file_name(clsid);
    sockaddr_un addr;
    if (!socket_address(path, addr)) {
        host::log::error(kLog, "class socket path too long: " + path.string());
        hr = HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
        return -1;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        hr = E_OUTOFMEMORY;
        return -1;
    }
    // The first round may find a leftover socket file and remove it; the second then binds to the
    // free name.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            chmod(path.c_str(), 0666);  // who may call is the class's rule, checked per caller
            if (listen(fd, 128) != 0) break;
            return fd;
        }
        if (errno != EADDRINUSE) break;
        // A socket left by a server that died can go; one that answers belongs to a running server.
        int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool live = probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        if (probe >= 0) close(probe);
        if (live) {
            close(fd);
            hr = CO_E_OBJISREG;
            return -1;
        }
        unlink(path.c_str());
    }
    host::log::error(kLog, "cannot listen on " + path.string() + ": " + std::strerror(errno));
    close(fd);
    hr = E_FAIL;
    return -1;
}

void add_listener(int fd, const CLSID& clsid) { Engine::get().add_listener(fd, clsid); }
void remove_listener(int fd) { Engine::get().remove_listener(fd); }

// Tries the folders of the possible owners in order: the class's own account when that is known,
// otherwise root and then the current user. An owner whose folder or socket is missing is passed
// over.
HRESULT connect_class(REFCLSID clsid, std::shared_ptr<Connection>& out) {
    RunAs runas = class_run_as(clsid);
    std::vector<uid_t> owners;
    if (runas.known) {
        owners.push_back(runas.uid);
    } else {
        owners.push_back(0);
        if (geteuid() != 0) owners.push_back(geteuid());
    }
    for (uid_t owner : owners) {
        std::filesystem::path dir = class_socket_dir(owner);
        struct stat st {};
        // The folder must really belong to the expected owner, so that a socket another user put
        // under that name is not even tried.
        if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != owner) continue;
        std::filesystem::path path = dir / clsid_file_name(clsid);
        {
            std::lock_guard lk(g_client_mu);
            auto it = g_client_conns.find(path);
            if (it != g_client_conns.end()) {
                if (auto c = it->second.lock(); c && !c->dead.load()) {
                    // A server that went away may not have been noticed yet.
                    pollfd p{c->fd, POLLRDHUP, 0};
                    // A zero time-out just asks: 0 means no hang-up or error is reported, and the
                    // connection is used again.
                    if (poll(&p, 1, 0) == 0) {
                        out = c;
                        return S_OK;
                    }
                }
                g_client_conns.erase(it);
            }
        }
        sockaddr_un addr;
        if (!socket_address(path, addr)) continue;
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return E_OUTOFMEMORY;
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            close(fd);
            continue;
        }
        auto peer = host::process::peer_of_socket(fd);
        // The folder's owner says who could create the socket; this says who answers on it. A
        // mismatch ends the search instead of moving on to the next owner.
        if (!peer || peer->uid != owner) {
            close(fd);
            return CO_E_WRONG_SERVER_IDENTITY;
        }
        // Connecting is done in blocking mode; the stream is switched over before the engine gets
        // it.
        int fl = fcntl(fd, F_GETFL);
        fcntl(fd, F_SETFL, fl | O_NONBLOCK);
        auto c = std::make_shared<Connection>(fd, std::move(*peer), false);
        Engine::get().add_connection(c);
        // Sent before other threads can find the connection in the table, because the server
        // refuses any other frame before the greeting.
        send_hello(*c);
        {
            std::lock_guard lk(g_client_mu);
            g_client_conns[path] = c;
        }
        out = c;
        return S_OK;
    }
    return REGDB_E_CLASSNOTREG;
}

// ---- thread state and the API pieces that need it ----

bool thread_in_com() { return t_thread.init_count > 0 || t_thread.pool || g_mta_threads.load() > 0; }
void mark_pool_thread() { t_thread.pool = true; }

namespace {
std::atomic<bool> g_marshalled{false};
std::atomic<bool> g_security_set{false};
std::mutex g_rule_mu;
CallerRule g_default_rule;
std::map<CLSID, CallerRule> g_class_rules;
}  // namespace

// Called when an interface is first sent anywhere; from then on CoInitializeSecurity refuses to
// change the default rule.
void note_marshalled() { g_marshalled.store(true); }

// A rule set for the class replaces the default entirely. It is returned by value, so the check
// itself runs without the lock.
CallerRule rule_for_class(REFCLSID clsid) {
    std::lock_guard lk(g_rule_mu);
    auto it = g_class_rules.find(clsid);
    return it != g_class_rules.end() ? it->second : g_default_rule;
}

void drop_connection(const std::shared_ptr<Connection>& c) { Engine::get().drop(c); }

EndpointStats endpoint_stats(uid_t uid) { return Engine::get().stats(uid); }

std::vector<std::shared_ptr<Connection>> all_connections() { return Engine::get().connections(); }

}  // namespace host::com::detail

// ---- public pieces ----

namespace host::com {

using namespace detail;

bool CallerRule::allows(const host::process::Identity& caller, uid_t server_uid) const {
    // The conditions add up and one match is enough; a rule with no flags, users or groups lets
    // nobody in. A uid of -1 does not count as a user here.
    if ((allow & kAnyUser) && caller.uid != static_cast<uid_t>(-1)) return true;
    if ((allow & kRoot) && caller.uid == 0) return true;
    if ((allow & kAdmins) && caller.is_admin()) return true;
    if ((allow & kServerUser) && caller.uid == server_uid) return true;
    if (std::find(users.begin(), users.end(), caller.uid) != users.end()) return true;
    for (gid_t g : groups)
        if (caller.gid == g || std::find(caller.groups.begin(), caller.groups.end(), g) != caller.groups.end()) return true;
    return false;
}

void set_class_caller_rule(REFCLSID clsid, const CallerRule& rule) {
    std::lock_guard lk(g_rule_mu);
    g_class_rules[clsid] = rule;
}

std::optional<host::process::Identity> current_caller() {
    // Empty on a thread that is not serving a call. During nested calls the answer is about the
    // innermost one.
    if (t_thread.calls.empty()) return std::nullopt;
    return t_thread.calls.back().conn->peer_identity();
}

CallerConnection current_connection() {
    CallerConnection c;
    if (t_thread.calls.empty()) return c;
    // Held weakly, so remembering a caller does not keep its connection alive; set_ tells "no
    // caller" from "a caller that has gone".
    c.conn_ = t_thread.calls.back().conn;
    c.set_ = true;
    return c;
}

bool CallerConnection::empty() const { return !set_; }

bool CallerConnection::closed() const {
    if (!set_) return false;
    auto c = conn_.lock();
    return !c || c->dead.load();
}

bool CallerConnection::operator==(const CallerConnection& other) const {
    if (set_ != other.set_) return false;
    // Compares the ownership behind the weak pointers, which still works when the connections are
    // gone and lock() would give null for both.
    return !conn_.owner_before(other.conn_) && !other.conn_.owner_before(conn_);
}

std::optional<host::process::Identity> proxy_peer(IUnknown* p) {
    ProxyManager* m = manager_of(p);
    if (!m) return std::nullopt;
    auto peer = m->connection()->peer_identity();
    m->release();
    return peer;
}

bool is_proxy(IUnknown* p) {
    ProxyManager* m = manager_of(p);
    if (!m) return false;
    m->release();
    return true;
}

Limits limits() {
    std::lock_guard lk(g_settings_mu);
    return g_limits;
}

void set_limits(const Limits& l) {
    std::lock_guard lk(g_settings_mu);
    g_limits = l;
}

std::filesystem::path class_socket_dir(uid_t uid) { return host::paths::run_dir() / "com" / std::to_string(uid); }

}  // namespace host::com

HRESULT CoInitializeEx(LPVOID, DWORD dwCoInit) {
    auto& ts = host::com::detail::t_thread;
    bool sta = (dwCoInit & COINIT_APARTMENTTHREADED) != 0;
    if (ts.init_count > 0) {
        // A refused mode is not counted, so it must not be matched by a CoUninitialize. S_FALSE is
        // counted and needs one.
        if (ts.sta != sta) return RPC_E_CHANGED_MODE;
        ++ts.init_count;
        return S_FALSE;
    }
    ts.sta = sta;
    ts.init_count = 1;
    if (!sta) host::com::detail::g_mta_threads.fetch_add(1);
    return S_OK;
}

HRESULT CoInitialize(LPVOID pv) { return CoInitializeEx(pv, COINIT_APARTMENTTHREADED); }

void CoUninitialize() {
    auto& ts = host::com::detail::t_thread;
    if (ts.init_count == 0) return;
    // Mirrors CoInitializeEx: a thread leaves the count of multithreaded ones with its last
    // uninitialisation, not with each.
    if (--ts.init_count == 0 && !ts.sta) host::com::detail::g_mta_threads.fetch_sub(1);
}

HRESULT CoInitializeSecurity(PSECURITY_DESCRIPTOR pSecDesc, LONG, void*, void*, DWORD, DWORD, void*, DWORD, void*) {
    using namespace host::com::detail;
    // The exchange lets one call through, even when two threads arrive together. A call refused
    // because of earlier marshalling leaves the flag as it was.
    if (g_marshalled.load() || g_security_set.exchange(true)) return RPC_E_TOO_LATE;
    std::lock_guard lk(g_rule_mu);
    // The descriptor is read as a CallerRule, not as a Windows security descriptor, so callers
    // must pass one of those or null.
    if (pSecDesc)
        g_default_rule = *static_cast<const host::com::CallerRule*>(pSecDesc);
    else
        g_default_rule = host::com::CallerRule{};  // the server's own user and root
    return S_OK;
}

HRESULT CoSetProxyBlanket(IUnknown* pProxy, DWORD, DWORD, OLECHAR*, DWORD, DWORD, void*, DWORD) {
    if (!pProxy) return E_INVALIDARG;
    // None of the blanket's settings is applied; the call just reports whether the pointer is a
    // proxy.
    return host::com::is_proxy(pProxy) ? S_OK : E_NOINTERFACE;
}

HRESULT CoImpersonateClient() {
    auto& ts = host::com::detail::t_thread;
    if (ts.calls.empty()) return RPC_E_CALL_COMPLETE;
    const auto& peer = ts.calls.back().conn->peer;
    host::process::Credentials who{peer.uid, peer.gid, peer.groups, peer.session};
    // Lasts until CoRevertToSelf or the end of the call, when CallScope puts back the identity the
    // thread had before.
    int e = host::process::impersonate_thread(who);
    return e == 0 ? S_OK : E_ACCESSDENIED;
}

HRESULT CoRevertToSelf() {
    auto& ts = host::com::detail::t_thread;
    if (ts.calls.empty()) return RPC_E_CALL_COMPLETE;
    host::process::revert_thread();
    return S_OK;
}
