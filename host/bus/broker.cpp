/*
 * Routes messages between local clients over a Unix seqpacket socket, all in one epoll loop.
 * Records read from a client are joined into frames, decoded and dispatched by type; the results
 * go on the receivers' queues, which are written at once as far as the sockets accept and
 * otherwise when epoll reports room. Handlers never free a connection: they mark it closing and
 * list its id, and the loop closes it at the end of the round, so references held further up the
 * call chain stay valid. Queues, frames being received and subscriptions are charged to the
 * connecting user, and root is exempt from those per-user limits.
 */
#include "host/bus/broker.h"

#include <fcntl.h>
#include <grp.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <fstream>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "host/bus/identity.h"
#include "host/bus/socket.h"
#include "host/log/log.h"
#include "host/paths/lock_file.h"
#include "host/process/peer_shares.h"
#include "host/text/regex.h"
#include "host/text/utf.h"

#ifndef SO_PEERPIDFD
// For libc headers that lack the constant. A kernel without the option makes getsockopt fail,
// which identify takes as having no pidfd.
#define SO_PEERPIDFD 77
#endif

namespace host::bus {
namespace {

constexpr std::string_view kLog = "bus";
using Clock = std::chrono::steady_clock;
// Cap on the timeout a requester may ask for: 86,400,000 ms, one day. It also keeps a huge client
// value from overflowing when it is converted to the clock's finer ticks.
constexpr std::int64_t kMaxTimeoutMs = 24LL * 3600 * 1000;
constexpr std::size_t kHelloFrameMax = 256;  // a hello is at most 54 bytes
// Means no deadline. A connection with this value has no entry in conn_deadlines_.
constexpr Clock::time_point kNever = Clock::time_point::max();
constexpr std::size_t kTrimAfter = 1u << 20;  // bytes of subscriptions released before memory goes back

// Returns an empty string when the file cannot be opened, and what was read so far when a read
// fails. It stops asking once 65536 bytes are held, so the result can pass that by at most 4095
// bytes.
std::string read_small_file(int dirfd, const char* name) {
    int fd = openat(dirfd, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string s;
    char buf[4096];
    while (s.size() < 65536) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        s.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    return s;
}

// An empty name, an unknown group and a failed lookup all give nullopt, so in these cases nobody
// becomes admin through the group.
std::optional<gid_t> group_id(const std::string& name) {
    if (name.empty()) return std::nullopt;
    group gr{}, *res = nullptr;
    std::vector<char> buf(16384);
    if (getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &res) != 0 || !res) return std::nullopt;
    return res->gr_gid;
}

// Identity of a connecting process: the kernel's credentials of the connection, the
// rest from /proc, read through one directory descriptor and checked against the
// connection's pidfd (where the kernel offers one) so a reused pid cannot slip in.
SenderIdentity identify(int fd, const PeerCred& cred, const std::string& admin_group) {
    SenderIdentity id;
    id.layout = kIdentityLayout;
    id.uid = cred.uid;
    id.gid = cred.gid;
    id.pid = static_cast<std::uint32_t>(cred.pid);
    // Depends on the uid alone, so root keeps these flags even when the process has ended and the
    // early return below is taken.
    if (cred.uid == 0) id.flags |= kSenderRoot | kSenderAdmin;

    int pidfd = -1;
    socklen_t len = sizeof pidfd;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &len) != 0) pidfd = -1;
    std::string dir = "/proc/" + std::to_string(cred.pid);
    int dirfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::string stat, status, session;
    if (dirfd >= 0) {
        stat = read_small_file(dirfd, "stat");
        status = read_small_file(dirfd, "status");
        session = read_small_file(dirfd, "sessionid");
        close(dirfd);
    }
    bool alive = !stat.empty();
    // Polled after the /proc reads on purpose: a process that is still running now held its pid
    // during all of them, so what was read belongs to it.
    if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        if (poll(&p, 1, 0) > 0) alive = false;  // readable pidfd: the process has ended
        close(pidfd);
    }
    // For a process that is gone only the kernel's credentials and the flags of root are filled
    // in; start time, session and group membership are not looked at.
    if (!alive) return id;

    // Field 22 of stat; the command name (field 2) may hold spaces and parentheses.
    auto rp = stat.rfind(')');
    // The last ')' ends the command name, so the first word after it is field 3. In "7 (a) b) S 1
    // ..." the search skips the inner ')' and the loop starts at S with i = 3.
    if (rp != std::string::npos) {
        std::istringstream in(stat.substr(rp + 1));
        std::string field;
        for (int i = 3; i <= 22 && (in >> field); ++i)
            if (i == 22) id.start_time = std::strtoull(field.c_str(), nullptr, 10);
    }
    unsigned long long sid = std::strtoull(session.c_str(), nullptr, 10);
    // The kernel reports an unset session as 4294967295, which becomes 0 here, as do a missing
    // file and larger values; "3" stays 3.
    id.session_id = (session.empty() || sid >= 0xFFFFFFFFull) ? 0 : static_cast<std::uint32_t>(sid);

    // Membership may come from the connection's gid or from the Groups line, but it counts only
    // when the effective uid (second number of the Uid line) still equals the uid of the
    // connection. An unreadable status leaves uid_matches false and so grants nothing.
    if (!(id.flags & kSenderAdmin)) {
        if (auto admin = group_id(admin_group)) {
            bool member = cred.gid == *admin;
            std::istringstream lines(status);
            std::string line;
            bool uid_matches = false;
            while (std::getline(lines, line)) {
                if (line.rfind("Uid:", 0) == 0) {
                    std::istringstream f(line.substr(4));
                    unsigned long real = 0, eff = 0;
                    f >> real >> eff;
                    uid_matches = eff == cred.uid;
                } else if (line.rfind("Groups:", 0) == 0) {
                    std::istringstream f(line.substr(7));
                    unsigned long g;
                    while (f >> g) member = member || g == *admin;
                }
            }
            if (member && uid_matches) id.flags |= kSenderAdmin;
        }
    }
    return id;
}

// One frame waiting in a client's queue. The body of a delivery is shared by all its receivers,
// while the prefix is the receiver's own. Whoever builds a frame must set cursor.total to prefix
// plus body; flush touches body only for bytes past the prefix, so frames without one leave it
// null.
struct OutFrame {
    std::string prefix;
    std::shared_ptr<const std::string> body;
    wire::RecordCursor cursor;
    bool droppable = false;  // a delivery, from the sender below
    uid_t from_uid = 0;
    std::uint64_t from_conn = 0;
    std::size_t size() const { return cursor.total; }
};
using OutQueue = std::list<OutFrame>;

// A sender's deliveries waiting in one client's queue, oldest first. A client that does
// not read loses the oldest of the sender (by uid, whatever its connections) holding the
// most of its queue, so one user's flood costs that user's messages, never root's or
// another user's.
struct SenderQueue {
    std::size_t bytes = 0;
    // Iterators into the client's out list, which stay valid while other frames are erased. A
    // frame must leave both containers together.
    std::deque<OutQueue::iterator> frames;
    std::size_t dropped = 0;  // since the client last caught up
};

// The text is kept because on_unsubscribe needs it to find the entry in by_name_ and to give back
// exactly what was charged.
struct Subscription {
    wire::SubscriptionKind kind = wire::SubscriptionKind::Name;
    std::u16string text;
};

// What a subscription is charged to its user: the text as decoded (held by the client's
// table and as the routing key) and the nodes of the three tables that hold it.
std::size_t subscription_cost(const std::u16string& text) { return 256 + 2 * sizeof(char16_t) * text.size(); }

// State of one connection, owned by conns_. Once closing is set no more frames are read from it
// and nothing new is delivered to it; the object itself lives until close_conn.
struct Conn {
    int fd = -1;
    std::uint64_t id = 0;
    SenderIdentity ident;
    bool welcomed = false;
    bool closing = false;  // close once the queue is written (a refused hello)
    // True while epoll is asked to report room for writing. enqueue then only appends and leaves
    // the writing to the loop.
    bool want_out = false;
    wire::Reassembler reasm{0};
    std::size_t frame_bytes = 0;          // held by reasm, as charged to its user
    Clock::time_point deadline = kNever;  // of its hello, then of the frame being received
    OutQueue out;
    std::size_t out_bytes = 0;
    std::size_t dropped = 0;
    std::unordered_map<uid_t, SenderQueue> senders;  // its deliveries waiting in out
    // Set at the first refused subscription and not cleared again, so a client that keeps trying
    // fills the log with one warning, not thousands.
    bool told_subscription_share = false;
    std::unordered_map<std::uint32_t, Subscription> subs;
    std::unordered_set<std::uint64_t> requests;  // routes of its pending requests

    std::string who() const {
        std::string s = "client " + std::to_string(id) + " (uid " + std::to_string(ident.uid) + ", pid " +
                        std::to_string(ident.pid);
        if (ident.service_name[0]) s += ", \"" + std::string(ident.service()) + "\"";
        return s + ")";
    }
};

// A request that waits for its first reply, stored under its route number. The token is the
// requester's own id for it and goes back in the answer; delivered holds the connections it was
// routed to, the only ones whose reply is accepted.
struct Pending {
    std::uint64_t requester = 0;
    std::uint64_t token = 0;
    Clock::time_point deadline;
    std::unordered_set<std::uint64_t> delivered;
};

using SubKey = std::pair<std::uint64_t, std::uint32_t>;  // connection, subscription

// What one user's connections hold together (their count and the frames being received
// are in the broker's PeerShares).
struct Usage {
    std::size_t queued = 0;  // bytes waiting to be sent to them
    std::size_t subscriptions = 0;
    std::size_t subscription_bytes = 0;  // as subscription_cost counts them
};

// Tables other than conns_ refer to connections by id and look them up with find, so an id that
// outlives its connection gives null and not a dangling pointer.
class Broker {
public:
    explicit Broker(const BrokerOptions& o) : opt_(o) {
        if (opt_.socket.empty()) opt_.socket = socket_path();
    }
    // Covers the early returns of run, where start or epoll_wait failed. After a normal end
    // shutdown has already run, and this second call finds nothing left to do.
    ~Broker() { shutdown(); }
    int run();

private:
    bool start();
    void shutdown();
    void accept_all();
    void on_readable(Conn& c);
    void on_frame(Conn& c, std::string& bytes);
    void on_hello(Conn& c, wire::Frame& f);
    void on_subscribe(Conn& c, wire::Frame& f);
    void on_unsubscribe(Conn& c, std::uint32_t sub);
    void on_publish(Conn& c, wire::Frame& f);
    void on_request(Conn& c, wire::Frame& f);
    void on_reply(Conn& c, wire::Frame& f);
    void expire(Clock::time_point now);
    void stamp(const Conn& from, wire::Message& m, std::uint16_t extra_flags, std::uint64_t route);
    std::map<std::uint64_t, std::vector<std::uint32_t>> targets(const std::u16string& name);
    void deliver(const Conn& from, const wire::Message& m, const std::map<std::uint64_t, std::vector<std::uint32_t>>& to);
    void answer(std::uint64_t requester, std::uint64_t token, abi::Status status, const wire::Message* m);
    void enqueue(Conn& c, OutFrame f);
    void flush(Conn& c);
    void drop(Conn& c, const std::string& why, host::log::Level level);
    void close_conn(std::uint64_t id);
    void set_events(Conn& c);
    void set_deadline(Conn& c, Clock::time_point t);
    void charge_frame(Conn& c);
    void queued_more(Conn& c, std::size_t n);
    void queued_less(Conn& c, std::size_t n);
    void discard_queue(Conn& c);
    bool drop_oldest_of_heaviest_sender(Conn& c);
    std::string sender_name(const OutFrame& f);
    void charge_subscription(const Conn& c, const Subscription& s, bool add);
    void give_memory_back();
    void enforce_queue_shares(uid_t uid);
    Conn* longest_queue(bool root, std::optional<uid_t> uid);
    // A user's share is never smaller than one frame of the largest size on_hello allows; a lower
    // setting would otherwise get a client dropped for sending a single permitted message.
    std::size_t frame_share() const {
        return std::max(opt_.user_frame_bytes,
                        std::max<std::size_t>(opt_.max_message, 1024) + wire::kFrameOverhead);
    }
    // Null when nothing is recorded for the user. The pointer stays valid until close_conn erases
    // the entry, whatever else is added to the table.
    const Usage* usage(uid_t uid) const {
        auto it = users_.find(uid);
        return it == users_.end() ? nullptr : &it->second;
    }
    Conn* find(std::uint64_t id) {
        auto it = conns_.find(id);
        return it == conns_.end() ? nullptr : it->second.get();
    }

    BrokerOptions opt_;
    int lock_fd_ = -1, listen_fd_ = -1, sig_fd_ = -1, ep_ = -1;
    // Device and inode of the socket file this broker bound. They stay 0 when start fails before
    // that, so shutdown then leaves whatever is at the path alone.
    dev_t sock_dev_ = 0;
    ino_t sock_ino_ = 0;
    bool stop_ = false;
    // Connection ids double as epoll keys, and keys 0 and 1 belong to the listener and the signal
    // descriptor, so ids start above them. Routes start at 1 because on_publish stamps route 0 on
    // messages that expect no reply.
    std::uint64_t next_conn_ = 16, next_route_ = 1;
    std::unordered_map<std::uint64_t, std::unique_ptr<Conn>> conns_;
    std::vector<std::uint64_t> to_close_;
    // Exact names with their subscribers, found by one lookup. A name whose last subscriber leaves
    // is removed.
    std::unordered_map<std::u16string, std::set<SubKey>> by_name_;
    // Patterns cannot be looked up by name: targets tries each one on each message it routes.
    std::map<SubKey, host::text::Regex> patterns_;
    std::unordered_map<std::uint64_t, Pending> pending_;
    // Ordered by time, so the first entry is the next one due. An entry goes when its request
    // leaves pending_.
    std::set<std::pair<Clock::time_point, std::uint64_t>> deadlines_;
    std::set<std::pair<Clock::time_point, std::uint64_t>> conn_deadlines_;  // deadline, connection
    std::unordered_map<uid_t, Usage> users_;
    // Sum of out_bytes over all connections. It changes only in queued_more and queued_less,
    // together with the user's own count.
    std::size_t queued_total_ = 0;
    std::size_t released_since_trim_ = 0;  // bytes of subscriptions given back
    host::process::PeerShares shares_;
    host::process::RefusalLog refusals_{kLog};
};

// A failing step logs and returns false without cleaning up; the destructor closes what was
// opened. The order matters: the lock comes before the old socket file is touched, and the file's
// mode and identity are settled before listen lets the first client in.
bool Broker::start() {
    sockaddr_un addr;
    socklen_t len;
    std::string err;
    if (!make_address(opt_.socket, addr, len, err)) {
        host::log::critical(kLog, err);
        return false;
    }
    std::error_code ec;
    std::filesystem::create_directories(opt_.socket.parent_path(), ec);
    if (ec) {
        host::log::critical(kLog, "cannot make " + opt_.socket.parent_path().native() + ": " + ec.message());
        return false;
    }
    // The lock, not the socket file, tells whether a broker lives: a crashed broker
    // leaves its socket behind and the next one must be able to take over.
    // Only this user may open it (a lock anyone could open, anyone could hold).
    std::string lock = opt_.socket.native() + ".lock";
    auto taken = host::paths::take_lock_file(lock, lock_fd_, err);
    if (taken == host::paths::LockResult::busy) {
        host::log::critical(kLog, "another broker is running on " + opt_.socket.native());
        return false;
    }
    if (taken != host::paths::LockResult::taken) {
        host::log::critical(kLog, err);
        return false;
    }
    // The lock can be held and err still carry a text; that is worth a warning but does not stop
    // the start.
    if (!err.empty()) host::log::warning(kLog, err);
    // A socket file left by a broker that died would make bind fail. Holding the lock is what
    // permits removing it, as no running broker can be using it.
    unlink(opt_.socket.c_str());
    listen_fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        host::log::critical(kLog, "cannot bind " + opt_.socket.native() + ": " + std::strerror(errno));
        return false;
    }
    // Anyone may connect; what a client may do is decided per frame from its identity.
    chmod(opt_.socket.c_str(), 0666);
    struct stat st{};
    if (stat(opt_.socket.c_str(), &st) == 0) {
        sock_dev_ = st.st_dev;
        sock_ino_ = st.st_ino;
    }
    if (listen(listen_fd_, 128) != 0) {
        host::log::critical(kLog, std::string("listen: ") + std::strerror(errno));
        return false;
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    // The signals must be blocked, or their default action would end the process before the
    // signalfd could report them and shutdown could remove the socket file.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    sig_fd_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    signal(SIGPIPE, SIG_IGN);
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    if (sig_fd_ < 0 || ep_ < 0) {
        host::log::critical(kLog, std::string("epoll/signalfd: ") + std::strerror(errno));
        return false;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    epoll_ctl(ep_, EPOLL_CTL_ADD, listen_fd_, &ev);
    ev.data.u64 = 1;
    epoll_ctl(ep_, EPOLL_CTL_ADD, sig_fd_, &ev);
    host::log::info(kLog, "listening on " + opt_.socket.native());
    return true;
}

// The ids are copied first because close_conn erases from conns_, which would break a loop over
// it.
void Broker::shutdown() {
    std::vector<std::uint64_t> ids;
    for (auto& [id, c] : conns_) ids.push_back(id);
    for (auto id : ids) close_conn(id);
    if (listen_fd_ >= 0) {
        struct stat st{};
        // Remove the socket only while it is still ours.
        if (stat(opt_.socket.c_str(), &st) == 0 && st.st_dev == sock_dev_ && st.st_ino == sock_ino_)
            unlink(opt_.socket.c_str());
        close(listen_fd_);
        listen_fd_ = -1;
    }
    // The lock stands last, after the socket file has been removed, so a new broker cannot take
    // over the path while this one is still clearing it.
    for (int* fd : {&sig_fd_, &ep_, &lock_fd_})
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
}

int Broker::run() {
    if (!start()) return 1;
    std::vector<epoll_event> events(64);
    while (!stop_) {
        int timeout = -1;
        auto next = kNever;
        if (!deadlines_.empty()) next = deadlines_.begin()->first;
        if (!conn_deadlines_.empty()) next = std::min(next, conn_deadlines_.begin()->first);
        if (next != kNever) {
            // Rounded up, since 0.4 ms left would otherwise give a timeout of 0 and the loop would
            // spin until the deadline. Overdue deadlines give 0; one 90 s away gives 60000, after
            // which the loop wakes, finds nothing due and computes the rest.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now());
            timeout = static_cast<int>(std::clamp<long long>(left.count(), 0, 60000));
        }
        int n = epoll_wait(ep_, events.data(), static_cast<int>(events.size()), timeout);
        // An interrupted wait leaves n at -1, so the event loop below is skipped and the round
        // goes on to the deadlines.
        if (n < 0 && errno != EINTR) {
            host::log::critical(kLog, std::string("epoll_wait: ") + std::strerror(errno));
            return 1;
        }
        for (int i = 0; i < n; ++i) {
            std::uint64_t key = events[i].data.u64;
            if (key == 0) {
                accept_all();
            } else if (key == 1) {
                signalfd_siginfo si;
                while (read(sig_fd_, &si, sizeof si) == sizeof si) {
                    host::log::info(kLog, "stopping on signal " + std::to_string(si.ssi_signo));
                    stop_ = true;
                }
            } else if (Conn* c = find(key)) {
                if (events[i].events & EPOLLOUT) flush(*c);
                // Hangups and errors go to the reader too: its receive call returns the end of the
                // stream or the error, and that path lists the connection for closing.
                if ((c = find(key)) && (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLRDHUP)))
                    on_readable(*c);
            }
        }
        expire(Clock::now());
        // Runs after expire, so connections it dropped go in the same round. An id can be listed
        // twice, as when writing the answer to a refused hello fails; close_conn ignores an id it
        // no longer finds.
        for (auto id : to_close_) close_conn(id);
        to_close_.clear();
    }
    shutdown();
    return 0;
}

// Accepts until the queue of waiting connections is empty. A connection that is refused or fails
// on the way is closed and the loop goes on with the next.
void Broker::accept_all() {
    while (true) {
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                host::log::error(kLog, std::string("accept: ") + std::strerror(errno));
            return;
        }
        PeerCred cred;
        if (!peer_cred(fd, cred)) {
            host::log::error(kLog, "refusing a connection without peer credentials");
            close(fd);
            continue;
        }
        // A successful admit counts the connection for its user until leave is called. The epoll
        // failure below and close_conn are the two places that give it back, and a new early exit
        // after this point has to do the same.
        if (std::string why = shares_.admit(cred.uid, {opt_.max_clients, opt_.root_clients, opt_.user_clients});
            !why.empty()) {
            refusals_.refused(cred.pid, cred.uid, why);
            close(fd);
            continue;
        }
        auto c = std::make_unique<Conn>();
        c->fd = fd;
        c->id = next_conn_++;
        c->ident = identify(fd, cred, opt_.admin_group);
        c->reasm.set_max_frame(kHelloFrameMax);  // nothing larger may come before the hello
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.u64 = c->id;
        if (epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0) {
            shares_.leave(cred.uid);
            close(fd);
            continue;
        }
        host::log::verbose(kLog, c->who() + " connected");
        set_deadline(*c, Clock::now() + std::chrono::milliseconds(opt_.hello_timeout_ms));
        conns_.emplace(c->id, std::move(c));
    }
}

void Broker::on_readable(Conn& c) {
    static thread_local std::vector<char> buf(wire::kRecordMax + 1);
    std::uint64_t id = c.id;
    // At most 64 records per call, so a busy client cannot keep the loop from the others. The
    // descriptor is level-triggered, so epoll reports what remains in the next round. The
    // connection is looked up and checked each time because handling a frame may have marked it
    // closing.
    for (int i = 0; i < 64; ++i) {
        Conn* cp = find(id);
        if (!cp || cp->closing) return;
        ssize_t n = recv_record(cp->fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n == 0) {
            host::log::verbose(kLog, cp->who() + " disconnected");
            to_close_.push_back(id);
            cp->closing = true;
            return;
        }
        if (n == -2) return drop(*cp, "record larger than the protocol allows", host::log::Level::Error);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            host::log::verbose(kLog, cp->who() + " lost: " + std::strerror(errno));
            to_close_.push_back(id);
            cp->closing = true;
            return;
        }
        std::string err;
        auto r = cp->reasm.add(std::string_view(buf.data(), static_cast<std::size_t>(n)), err);
        if (r == wire::Reassembler::Result::Error) return drop(*cp, err, host::log::Level::Error);
        // The frame timeout starts with a frame's first record and later records do not extend it,
        // so a client sending one small record at a time cannot hold the buffer for longer.
        if (r == wire::Reassembler::Result::NeedMore) {
            charge_frame(*cp);
            if (cp->closing) return;
            // Only a welcomed client has frames of more than one record; its greeting
            // has a deadline of its own.
            if (cp->deadline == kNever)
                set_deadline(*cp, Clock::now() + std::chrono::milliseconds(opt_.frame_timeout_ms));
            continue;
        }
        std::string frame = cp->reasm.take_frame();
        // With the frame taken out, this brings the user's charge in line with what the
        // reassembler still holds. Then the frame deadline is cleared; a client not yet welcomed
        // keeps its hello deadline until on_hello accepts it.
        charge_frame(*cp);
        if (cp->welcomed) set_deadline(*cp, kNever);
        on_frame(*cp, frame);
    }
}

// Keeps conn_deadlines_ in step with c.deadline, with at most one entry per connection. Changing
// the field alone would leave an old entry behind that later fires; expire does so only after
// erasing the entry itself.
void Broker::set_deadline(Conn& c, Clock::time_point t) {
    if (c.deadline == t) return;
    if (c.deadline != kNever) conn_deadlines_.erase({c.deadline, c.id});
    c.deadline = t;
    if (t != kNever) conn_deadlines_.emplace(t, c.id);
}

// Charges the connection's reassembly buffer to its user; past the user's share the
// connection goes (root has no share to exceed).
void Broker::charge_frame(Conn& c) {
    // The closing test keeps a connection that is already on its way out from being dropped and
    // logged a second time.
    if (!shares_.hold(c.ident.uid, c.frame_bytes, c.reasm.held(), frame_share()) && !c.closing)
        drop(c,
             "frames being received from uid " + std::to_string(c.ident.uid) + " hold " +
                 std::to_string(shares_.bytes(c.ident.uid)) + " bytes, over the limit of " +
                 std::to_string(frame_share()),
             host::log::Level::Warning);
}

// Marks and lists the connection but frees nothing, so a caller may still use c afterwards. The id
// is listed before closing is set, because that flag tells whether it has been listed already.
void Broker::drop(Conn& c, const std::string& why, host::log::Level level) {
    host::log::write(level, kLog, "dropping " + c.who() + ": " + why);
    if (!c.closing) to_close_.push_back(c.id);
    c.closing = true;
    discard_queue(c);  // nothing more goes out before it is closed
}

// Enforces the order of the protocol: a hello first and only once, then the client's own frame
// types. Anything else, or a frame that does not decode, costs the client its connection.
void Broker::on_frame(Conn& c, std::string& bytes) {
    wire::Frame f;
    std::string err;
    if (!wire::decode(bytes, f, err)) return drop(c, "malformed frame: " + err, host::log::Level::Error);
    if (!c.welcomed && f.type != wire::Type::Hello)
        return drop(c, "frame before hello", host::log::Level::Error);
    switch (f.type) {
        case wire::Type::Hello:
            if (c.welcomed) return drop(c, "second hello", host::log::Level::Error);
            return on_hello(c, f);
        case wire::Type::Subscribe: return on_subscribe(c, f);
        case wire::Type::Unsubscribe: return on_unsubscribe(c, f.subscription);
        case wire::Type::Publish: return on_publish(c, f);
        case wire::Type::Request: return on_request(c, f);
        case wire::Type::Reply: return on_reply(c, f);
        default: return drop(c, "frame of a type only the broker sends", host::log::Level::Error);
    }
}

void Broker::on_hello(Conn& c, wire::Frame& f) {
    wire::Frame w;
    w.type = wire::Type::Welcome;
    w.max_message = opt_.max_message;
    w.id = c.id;
    const std::string& name = f.service;
    // An empty name passes. The cast matters where char is signed: bytes of 0x80 and above, which
    // UTF-8 uses for other letters, would be negative and count as control characters.
    bool printable = host::text::is_valid_utf8(name) &&
                     std::none_of(name.begin(), name.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x20; });
    if (!printable) {
        w.status = abi::MODULE_STATUS_INVALID_PARAMETER;
        host::log::warning(kLog, "refusing " + c.who() + ": service name is not printable UTF-8");
    } else if (!name.empty() && c.ident.uid != 0 && is_reserved_service_name(name)) {
        w.status = abi::MODULE_STATUS_APP_SERVICE_UNAUTHORIZED;
        host::log::warning(kLog, "refusing " + c.who() + ": only root may claim the service name \"" + name + "\"");
    }
    if (w.status == 0) {
        std::memcpy(c.ident.service_name, name.data(), name.size());
        if (!name.empty() && c.ident.uid == 0) {
            c.ident.flags |= kSenderService;
            c.ident.session_id = 0;  // services run outside any login session
        }
        c.welcomed = true;
        set_deadline(c, kNever);
        // Lifts the small limit set for the hello. With max_message 100 the limit becomes 1024
        // plus the frame overhead, since smaller settings are raised to 1024.
        c.reasm.set_max_frame(std::max<std::size_t>(opt_.max_message, 1024) + wire::kFrameOverhead);
        host::log::verbose(kLog, c.who() + " welcomed");
    }
    OutFrame o;
    o.prefix = wire::encode(w);
    o.cursor.total = o.prefix.size();
    enqueue(c, std::move(o));
    // The refusal has to reach the client before the connection closes. If enqueue could write it
    // at once the id is listed here; otherwise flush lists it when the queue has run empty.
    if (w.status != 0) {
        c.closing = true;
        if (Conn* cp = find(c.id); cp && cp->out.empty()) to_close_.push_back(c.id);
    }
}

// The client chooses the subscription id, and using one again replaces the old subscription. All
// checks come before any change, so a refused replacement leaves the old one working, and a result
// frame goes back in either case.
void Broker::on_subscribe(Conn& c, wire::Frame& f) {
    wire::Frame r;
    r.type = wire::Type::SubscribeResult;
    r.subscription = f.subscription;
    auto old = c.subs.find(f.subscription);
    bool replacing = old != c.subs.end();
    std::optional<host::text::Regex> re;
    const Usage none;
    const Usage* u = usage(c.ident.uid);
    if (!u) u = &none;
    // What the user would hold afterwards. With 3 subscriptions of 900 bytes, replacing a
    // 10-character name (256 + 4 * 10 = 296) by one of 20 (336) gives a count of 3 and 900 + 336 -
    // 296 = 940 bytes.
    std::size_t count = u->subscriptions + (replacing ? 0 : 1);
    std::size_t bytes =
        u->subscription_bytes + subscription_cost(f.text) - (replacing ? subscription_cost(old->second.text) : 0);
    // This limit is per connection and holds for root as well; the per-user limits in the next
    // branch do not.
    if (!replacing && c.subs.size() >= wire::kMaxSubscriptionsPerClient) {
        r.status = abi::MODULE_STATUS_NO_MEMORY;
        if (!std::exchange(c.told_subscription_share, true))
            host::log::warning(kLog, c.who() + " has too many subscriptions");
    } else if (c.ident.uid != 0 && (count > opt_.user_subscriptions || bytes > opt_.user_subscription_bytes)) {
        r.status = abi::MODULE_STATUS_NO_MEMORY;
        if (!std::exchange(c.told_subscription_share, true))
            host::log::warning(kLog, "refusing subscriptions of " + c.who() + ": uid " + std::to_string(c.ident.uid) +
                                         " would hold " + std::to_string(count) + " subscriptions of " +
                                         std::to_string(bytes) + " bytes, over the limits of " +
                                         std::to_string(opt_.user_subscriptions) + " and " +
                                         std::to_string(opt_.user_subscription_bytes));
    } else if (f.kind == wire::SubscriptionKind::Pattern) {
        std::string err;
        if (!(c.ident.flags & kSenderAdmin)) {
            r.status = abi::MODULE_STATUS_APP_SERVICE_UNAUTHORIZED;
            host::log::warning(kLog, "refusing pattern subscription \"" + host::text::to_utf8(f.text) + "\" of " +
                                         c.who() + ": needs root or the group " + opt_.admin_group);
        } else if (!(re = host::text::Regex::compile(f.text, host::text::RegexFlags::none, &err))) {
            r.status = abi::MODULE_STATUS_INVALID_PARAMETER;
            host::log::warning(kLog, "refusing pattern subscription \"" + host::text::to_utf8(f.text) + "\" of " +
                                         c.who() + ": " + err);
        }
    } else if (f.text.empty()) {
        r.status = abi::MODULE_STATUS_INVALID_PARAMETER;
    }
    if (r.status == 0) {
        // The old entry goes first because its kind or text may differ. Otherwise its old name or
        // pattern would keep routing to this id, and its charge would never be returned.
        if (replacing) on_unsubscribe(c, f.subscription);
        SubKey key{c.id, f.subscription};
        if (f.kind == wire::SubscriptionKind::Pattern)
            patterns_.emplace(key, std::move(*re));
        else
            by_name_[f.text].insert(key);
        // The text is moved only now, as the routing table above still needed it for its key.
        auto& s = c.subs[f.subscription] = Subscription{f.kind, std::move(f.text)};
        charge_subscription(c, s, true);
    }
    OutFrame o;
    o.prefix = wire::encode(r);
    o.cursor.total = o.prefix.size();
    enqueue(c, std::move(o));
}

// An unknown id is ignored and the client gets no answer either way. Besides the client's own
// frame, on_subscribe and close_conn use this to undo a subscription completely.
void Broker::on_unsubscribe(Conn& c, std::uint32_t sub) {
    auto it = c.subs.find(sub);
    if (it == c.subs.end()) return;
    SubKey key{c.id, sub};
    if (it->second.kind == wire::SubscriptionKind::Pattern) {
        patterns_.erase(key);
    } else if (auto n = by_name_.find(it->second.text); n != by_name_.end()) {
        n->second.erase(key);
        // Without this, names that nobody subscribes to any more would pile up in the table.
        if (n->second.empty()) by_name_.erase(n);
    }
    // Must come before the erase, since the amount is computed from the text stored there.
    charge_subscription(c, it->second, false);
    c.subs.erase(it);
}

// Adding and removing compute the same cost from the same text, so the unsigned counters return to
// zero. Call it once for each change of the tables.
void Broker::charge_subscription(const Conn& c, const Subscription& s, bool add) {
    Usage& u = users_[c.ident.uid];
    std::size_t cost = subscription_cost(s.text);
    if (add) {
        ++u.subscriptions;
        u.subscription_bytes += cost;
    } else {
        --u.subscriptions;
        u.subscription_bytes -= cost;
        released_since_trim_ += cost;
    }
}

// Overwrites the header fields a client could have filled in, such as lengths, versions, identity
// and route, with the broker's own values. It has to run before the message is encoded for
// delivery.
void Broker::stamp(const Conn& from, wire::Message& m, std::uint16_t extra_flags, std::uint64_t route) {
    unsigned char* h = m.header.data();
    wire::put_u16(h + abi::kOffKind, abi::kHeaderKind);
    // Name, sender and data are counted in two-byte units: sizes 4, 6 and 10 give the base length
    // plus 2 * 20 = 40 bytes.
    wire::put_u32(h + abi::kOffTotalLength,
                  static_cast<std::uint32_t>(abi::kTotalLengthBase + 2 * (m.name.size() + m.sender.size() + m.data.size())));
    wire::put_u16(h + abi::kOffVersion, abi::kHeaderVersion);
    wire::put_u16(h + abi::kOffExtCode, abi::kExtCode);
    wire::put_u16(h + abi::kOffExtSize, abi::kExtSize);
    // Works on a copy, so the request or reply flag marks this message only and does not stick to
    // the connection.
    SenderIdentity id = from.ident;
    id.flags = static_cast<std::uint16_t>(id.flags | extra_flags);
    stamp_identity(h, id);
    wire::put_u64(h + abi::kOffReplyRoute, route);
    wire::put_u32(h + abi::kOffSessionId, id.session_id);
}

// Groups the matches by connection, so a client gets a message once with all its matching
// subscriptions listed. If client 17 matches by name with 1 and by pattern with 4, the result is
// {17: [1, 4]}.
std::map<std::uint64_t, std::vector<std::uint32_t>> Broker::targets(const std::u16string& name) {
    std::map<std::uint64_t, std::vector<std::uint32_t>> to;
    if (auto it = by_name_.find(name); it != by_name_.end())
        for (auto& [conn, sub] : it->second) to[conn].push_back(sub);
    for (auto& [key, re] : patterns_) {
        // A search that ends in anything but a match or no match is logged and counts as no match;
        // the other patterns are still tried.
        auto st = re.search(name);
        if (st == host::text::RegexStatus::matched)
            to[key.first].push_back(key.second);
        else if (st != host::text::RegexStatus::no_match)
            host::log::warning(kLog, "pattern of subscription " + std::to_string(key.second) + " of client " +
                                         std::to_string(key.first) + ": " + host::text::to_string(st));
    }
    return to;
}

void Broker::deliver(const Conn& from, const wire::Message& m,
                     const std::map<std::uint64_t, std::vector<std::uint32_t>>& to) {
    // Encoded once and shared by all receivers, so a large message to many clients takes memory
    // once, even though each queue is charged its full size.
    auto body = std::make_shared<const std::string>(wire::encode_message(m));
    wire::Frame d;
    d.type = wire::Type::Deliver;
    d.id = from.id;
    for (auto& [conn, subs] : to) {
        // Checked for each receiver inside the loop, because an earlier enqueue may have dropped
        // this client to bring queued bytes under a limit.
        Conn* c = find(conn);
        if (!c || c->closing || !c->welcomed) continue;
        d.subscriptions = subs;
        OutFrame o;
        o.prefix = wire::encode_prefix(d);
        o.body = body;
        o.cursor.total = o.prefix.size() + body->size();
        o.droppable = true;
        o.from_uid = from.ident.uid;
        o.from_conn = from.id;
        enqueue(*c, std::move(o));
    }
}

// A message over the limit is logged and dropped without telling the client. A sender that
// subscribes to the name itself receives its own message too.
void Broker::on_publish(Conn& c, wire::Frame& f) {
    if (f.message.size() > opt_.max_message) {
        host::log::warning(kLog, "dropping a message of " + std::to_string(f.message.size()) + " bytes from " +
                                     c.who() + ": the limit is " + std::to_string(opt_.max_message));
        return;
    }
    stamp(c, f.message, 0, 0);
    deliver(c, f.message, targets(f.message.name));
}

// Sends the outcome of a request, be it a reply, a timeout or a refusal. If the requester has gone
// nothing is sent. The frame is not marked droppable, so enqueue does not discard it to make room.
void Broker::answer(std::uint64_t requester, std::uint64_t token, abi::Status status, const wire::Message* m) {
    Conn* c = find(requester);
    if (!c || c->closing) return;
    wire::Frame a;
    a.type = wire::Type::Answer;
    a.id = token;
    a.status = status;
    if (m)
        a.message = *m;
    else
        a.message.header = wire::header_template();
    OutFrame o;
    o.prefix = wire::encode(a);
    o.cursor.total = o.prefix.size();
    enqueue(*c, std::move(o));
}

// A request ends in one answer as long as its requester stays connected: a refusal here, the first
// accepted reply, or a timeout from expire.
void Broker::on_request(Conn& c, wire::Frame& f) {
    if (f.message.size() > opt_.max_message) {
        host::log::warning(kLog, "refusing a request of " + std::to_string(f.message.size()) + " bytes from " +
                                     c.who() + ": the limit is " + std::to_string(opt_.max_message));
        return answer(c.id, f.id, abi::MODULE_STATUS_INVALID_BUFFER_SIZE, nullptr);
    }
    if (c.requests.size() >= opt_.max_pending_per_client) {
        host::log::warning(kLog, "refusing a request from " + c.who() + ": " + std::to_string(c.requests.size()) +
                                     " requests pending");
        return answer(c.id, f.id, abi::MODULE_STATUS_NO_MEMORY, nullptr);
    }
    auto to = targets(f.message.name);
    // Answered at once, as there is nobody whose reply could be waited for.
    if (to.empty()) return answer(c.id, f.id, abi::MODULE_STATUS_NO_SUBSCRIBERS, nullptr);
    std::uint64_t route = next_route_++;
    // Zero or a negative value means the default. A request for two days, 172,800,000 ms, is cut
    // to 86,400,000.
    std::int64_t t = f.timeout_ms > 0 ? std::min(f.timeout_ms, kMaxTimeoutMs) : opt_.default_timeout_ms;
    Pending p;
    p.requester = c.id;
    p.token = f.id;
    p.deadline = Clock::now() + std::chrono::milliseconds(t);
    for (auto& [conn, subs] : to) p.delivered.insert(conn);
    stamp(c, f.message, kMessageRequest, route);
    deliver(c, f.message, to);
    // The request is recorded in deadlines_, the client's requests and pending_, and must leave
    // all three together. Recording after deliver loses no reply, since replies are read only when
    // control returns to the loop. If deliver marked c closing, close_conn still clears the
    // entries.
    deadlines_.emplace(p.deadline, route);
    c.requests.insert(route);
    pending_.emplace(route, std::move(p));
}

void Broker::on_reply(Conn& c, wire::Frame& f) {
    auto it = pending_.find(f.id);
    if (it == pending_.end()) {
        host::log::verbose(kLog, "reply from " + c.who() + " to request " + std::to_string(f.id) +
                                     ", which is answered, timed out or unknown");
        return;
    }
    // Routes simply count up, so a client can name one that it never received; only connections
    // the request was routed to may answer it.
    if (!it->second.delivered.count(c.id)) {
        host::log::warning(kLog, "refusing a reply from " + c.who() + " to request " + std::to_string(f.id) +
                                     ": it was not delivered to this client");
        return;
    }
    // Checked before the request is removed, so an oversized reply leaves it open for another
    // reply or the timeout.
    if (f.message.size() > opt_.max_message) {
        host::log::warning(kLog, "dropping a reply of " + std::to_string(f.message.size()) + " bytes from " +
                                     c.who() + ": the limit is " + std::to_string(opt_.max_message));
        return;
    }
    // From here on the request is gone, so later replies to it find nothing and are only logged:
    // the first one wins.
    Pending p = std::move(it->second);
    pending_.erase(it);
    deadlines_.erase({p.deadline, f.id});
    if (Conn* r = find(p.requester)) r->requests.erase(f.id);
    stamp(c, f.message, kMessageReply, f.id);
    answer(p.requester, p.token, abi::MODULE_STATUS_SUCCESS, &f.message);
}

void Broker::expire(Clock::time_point now) {
    while (!conn_deadlines_.empty() && conn_deadlines_.begin()->first <= now) {
        std::uint64_t id = conn_deadlines_.begin()->second;
        // The entry is erased here directly, so the field is reset below without set_deadline,
        // which would look for the entry again.
        conn_deadlines_.erase(conn_deadlines_.begin());
        Conn* c = find(id);
        if (!c) continue;
        c->deadline = kNever;
        if (c->closing) continue;
        if (!c->welcomed)
            drop(*c, "no hello within " + std::to_string(opt_.hello_timeout_ms) + " ms",
                 host::log::Level::Warning);
        else
            drop(*c,
                 "a frame of " + std::to_string(c->reasm.frame_length()) + " bytes unfinished after " +
                     std::to_string(opt_.frame_timeout_ms) + " ms (" + std::to_string(c->reasm.received()) +
                     " received)",
                 host::log::Level::Warning);
    }
    // Each round removes the first entry, so the loop ends even when the requester has gone and
    // answer sends nothing.
    while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
        std::uint64_t route = deadlines_.begin()->second;
        deadlines_.erase(deadlines_.begin());
        auto it = pending_.find(route);
        if (it == pending_.end()) continue;
        Pending p = std::move(it->second);
        pending_.erase(it);
        if (Conn* r = find(p.requester)) r->requests.erase(route);
        answer(p.requester, p.token, abi::MODULE_STATUS_TIMEOUT, nullptr);
    }
}

std::string Broker::sender_name(const OutFrame& f) {
    if (Conn* s = find(f.from_conn)) return s->who();
    return "client " + std::to_string(f.from_conn) + " (uid " + std::to_string(f.from_uid) + ", gone)";
}

// Drops the oldest waiting delivery of the sender holding the most of the client's
// queue, users other than root first; false when nothing may go.
bool Broker::drop_oldest_of_heaviest_sender(Conn& c) {
    SenderQueue* victim = nullptr;
    bool victim_root = true;
    for (auto& [uid, q] : c.senders) {
        // Frames are written in queue order, so only the front one can be partly sent, and it
        // would also be the first of its sender. A sender whose single waiting frame is in flight
        // has nothing to give.
        bool in_flight = !q.frames.empty() && q.frames.front()->cursor.offset != 0;
        if (q.frames.size() <= (in_flight ? 1u : 0u)) continue;
        bool root = uid == 0;
        // A user other than root is preferred whatever the sizes; among equals the larger total
        // loses. With root holding 9000 bytes, uid 1000 holding 500 and uid 1001 holding 700, the
        // oldest message of uid 1001 goes.
        if (!victim || (victim_root && !root) || (victim_root == root && q.bytes > victim->bytes)) {
            victim = &q;
            victim_root = root;
        }
    }
    if (!victim) return false;
    auto pos = victim->frames.begin();
    if ((*pos)->cursor.offset != 0) ++pos;  // being written: it goes out whole
    OutQueue::iterator it = *pos;
    if (victim->dropped++ == 0)
        host::log::warning(kLog, c.who() + " is not reading; dropping its oldest messages from " + sender_name(*it));
    // The sender's entry stays even if this was its last frame, as its dropped count is needed for
    // the report once the client has caught up.
    ++c.dropped;
    victim->bytes -= it->size();
    victim->frames.erase(pos);
    queued_less(c, it->size());
    c.out.erase(it);
    return true;
}

void Broker::enqueue(Conn& c, OutFrame f) {
    if (f.droppable) {
        // A client that does not read loses deliveries, the heaviest sender's oldest
        // first; answers stay.
        while (c.out_bytes + f.size() > opt_.queue_limit && drop_oldest_of_heaviest_sender(c)) {
        }
        // Still no room after dropping what could go: the rest is answers or a frame in flight, so
        // the new delivery itself is lost.
        if (c.out_bytes + f.size() > opt_.queue_limit) {
            SenderQueue& q = c.senders[f.from_uid];
            if (q.dropped++ == 0)
                host::log::warning(kLog, c.who() + " is not reading; dropping its oldest messages from " +
                                             sender_name(f));
            ++c.dropped;
            return;
        }
    }
    // Only answers get this far, since deliveries stop at queue_limit. With a limit of 1000, an
    // answer is still taken at 2000 bytes queued, whatever its size; above that the client is
    // dropped.
    if (c.out_bytes > 2 * opt_.queue_limit) return drop(c, "its queue of answers is full", host::log::Level::Error);
    queued_more(c, f.size());
    bool droppable = f.droppable;
    uid_t from = f.from_uid;
    c.out.push_back(std::move(f));
    if (droppable) {
        SenderQueue& q = c.senders[from];
        q.bytes += c.out.back().size();
        q.frames.push_back(std::prev(c.out.end()));
    }
    // While want_out is set the socket is known to be full, so trying again would be wasted. The
    // shares are checked after the write, so only bytes the socket did not take count; that check
    // may drop c or another client.
    if (!c.want_out) flush(c);
    enforce_queue_shares(c.ident.uid);
}

// Raises the connection's, the user's and the broker's total together. Each frame added to out
// needs this call, and each one removed needs queued_less, or the limits drift.
void Broker::queued_more(Conn& c, std::size_t n) {
    c.out_bytes += n;
    users_[c.ident.uid].queued += n;
    queued_total_ += n;
}

void Broker::queued_less(Conn& c, std::size_t n) {
    c.out_bytes -= n;
    users_[c.ident.uid].queued -= n;
    queued_total_ -= n;
}

// The senders' iterators point into out, so both are emptied together.
void Broker::discard_queue(Conn& c) {
    queued_less(c, c.out_bytes);
    c.senders.clear();
    c.out.clear();
}

// The longest queue among the open clients of root or of others (of one user when given).
Conn* Broker::longest_queue(bool root, std::optional<uid_t> uid) {
    Conn* best = nullptr;
    for (auto& [id, c] : conns_) {
        // Skipping connections that are closing or have an empty queue means each drop by the
        // caller frees something, so its loop must end. Equal lengths are decided by the lower id,
        // not by the order of the hash table.
        if (c->closing || c->out_bytes == 0 || (c->ident.uid == 0) != root) continue;
        if (uid && c->ident.uid != *uid) continue;
        if (!best || c->out_bytes > best->out_bytes || (c->out_bytes == best->out_bytes && c->id < best->id))
            best = c.get();
    }
    return best;
}

// Past a share of queued bytes the client with the longest queue goes, not the sender:
// the broker never stops reading anyone. Root's clients count towards the total only,
// and go last.
void Broker::enforce_queue_shares(uid_t uid) {
    const Usage* u;
    while (uid != 0 && (u = usage(uid)) && u->queued > opt_.user_queue_bytes) {
        Conn* c = longest_queue(false, uid);
        // The bytes that remain may belong to connections already closing, whose queues close_conn
        // empties at the end of the round.
        if (!c) break;
        drop(*c,
             "it does not read, and uid " + std::to_string(uid) + " has " + std::to_string(u->queued) +
                 " bytes queued, over the limit of " + std::to_string(opt_.user_queue_bytes),
             host::log::Level::Warning);
    }
    while (queued_total_ > opt_.total_queue_bytes) {
        Conn* c = longest_queue(false, std::nullopt);
        if (!c) c = longest_queue(true, std::nullopt);
        if (!c) break;
        drop(*c,
             "it does not read, and " + std::to_string(queued_total_) +
                 " bytes are queued, over the limit of " + std::to_string(opt_.total_queue_bytes),
             host::log::Level::Warning);
    }
}

// Sends one record per turn, made of a record header and the next slice of the frame, until the
// queue is empty or the socket is full. A seqpacket record is sent whole or not at all, so the
// offset can move by the full slice.
void Broker::flush(Conn& c) {
    while (!c.out.empty()) {
        OutFrame& f = c.out.front();
        std::size_t n = 0;
        auto hdr = f.cursor.next_header(n);
        iovec iov[3];
        int cnt = 0;
        iov[cnt++] = {hdr.data(), hdr.size()};
        // The slice may span prefix and body. With a prefix of 30, a body of 100 and slices of 80,
        // the first takes all of the prefix and body bytes 0 to 49; the next starts at offset 80,
        // so b is 50 and the last 50 bytes go out.
        std::size_t from = f.cursor.offset, to = from + n, pre = f.prefix.size();
        if (from < pre) iov[cnt++] = {f.prefix.data() + from, std::min(to, pre) - from};
        if (to > pre) {
            std::size_t b = from > pre ? from - pre : 0;
            iov[cnt++] = {const_cast<char*>(f.body->data()) + b, to - pre - b};
        }
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<std::size_t>(cnt);
        ssize_t r = sendmsg(c.fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (!c.want_out) {
                    c.want_out = true;
                    set_events(c);
                }
                return;
            }
            host::log::verbose(kLog, c.who() + " lost while writing: " + std::strerror(errno));
            if (!c.closing) to_close_.push_back(c.id);
            c.closing = true;
            discard_queue(c);
            return;
        }
        f.cursor.offset += n;
        if (f.cursor.done()) {
            // The accounts are settled before pop_front because f refers to the front frame. As
            // writing follows queue order, this delivery is also the first in its sender's deque.
            queued_less(c, f.size());
            if (f.droppable) {
                auto q = c.senders.find(f.from_uid);
                q->second.bytes -= f.size();
                q->second.frames.pop_front();
                if (q->second.frames.empty() && q->second.dropped == 0) c.senders.erase(q);
            }
            c.out.pop_front();
        }
    }
    // Reached only with an empty queue: the client has caught up. The losses are reported once and
    // the counts cleared, so the next stall is warned about afresh.
    if (c.dropped) {
        std::string from;
        for (auto& [uid, q] : c.senders)
            if (q.dropped) from += (from.empty() ? "" : ", ") + std::to_string(q.dropped) + " from uid " + std::to_string(uid);
        host::log::warning(kLog, c.who() + " lost " + std::to_string(c.dropped) + " messages while not reading (" +
                                     from + ")");
        c.dropped = 0;
        c.senders.clear();  // the queue is empty
    }
    // Must be switched off when nothing is waiting, or epoll would report the writable socket in
    // each round and the loop would never sleep.
    if (c.want_out) {
        c.want_out = false;
        set_events(c);
    }
    // The refusal of a hello has now been written, so the connection can be listed for closing.
    if (c.closing && c.welcomed == false) {
        if (std::find(to_close_.begin(), to_close_.end(), c.id) == to_close_.end()) to_close_.push_back(c.id);
    }
}

void Broker::set_events(Conn& c) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | (c.want_out ? EPOLLOUT : 0u);
    ev.data.u64 = c.id;
    epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
}

// Removes the connection from the tables that mention it. Its own open requests vanish without an
// answer; requests that were routed to it stay open until another receiver replies or they time
// out.
void Broker::close_conn(std::uint64_t id) {
    auto it = conns_.find(id);
    if (it == conns_.end()) return;
    Conn& c = *it->second;
    // Copied first because on_unsubscribe erases from c.subs.
    std::vector<std::uint32_t> subs;
    for (auto& [sub, s] : c.subs) subs.push_back(sub);
    for (auto sub : subs) on_unsubscribe(c, sub);
    for (auto route : c.requests) {
        auto p = pending_.find(route);
        if (p == pending_.end()) continue;
        deadlines_.erase({p->second.deadline, route});
        pending_.erase(p);
    }
    epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
    close(c.fd);
    // Needs the connection's data, as do the calls that follow, so all of them come before the
    // erase below, after which c no longer exists.
    set_deadline(c, kNever);
    discard_queue(c);
    shares_.hold(c.ident.uid, c.frame_bytes, 0, 0);
    shares_.leave(c.ident.uid);
    // Kept while the user's other connections still hold queued bytes or subscriptions.
    if (auto u = users_.find(c.ident.uid); u != users_.end() && u->second.queued == 0 && u->second.subscriptions == 0)
        users_.erase(u);
    conns_.erase(it);
    give_memory_back();
}

// What a client held goes back to the system, not only to the allocator: the routing
// table's buckets stay at their largest size, and freed names lie between live blocks.
void Broker::give_memory_back() {
    // Trimming walks the heap, so it waits until 1,048,576 bytes have been released; at 296 bytes
    // for a 10-character name that takes 3543 subscriptions.
    if (released_since_trim_ < kTrimAfter) return;
    released_since_trim_ = 0;
    // Shrinks only a table that is mostly empty: with 100 names left, one of more than 464
    // buckets. The constant keeps small tables from being rebuilt again and again.
    if (by_name_.bucket_count() > 4 * by_name_.size() + 64) by_name_.rehash(0);
    malloc_trim(0);
}

}  // namespace

// Blocks until SIGTERM or SIGINT arrives and then returns 0; returns 1 when the start or the event
// wait fails.
int run_broker(const BrokerOptions& options) {
    Broker b(options);
    return b.run();
}

}  // namespace host::bus
