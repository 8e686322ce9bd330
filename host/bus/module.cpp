// libMessageBus.so: the bus module the messaging framework binds ("MessageBus.dll").
//
// Each handle is one connection to the broker, served by an I/O thread (connecting,
// reading, reconnecting with backoff, failing requests whose answer is overdue) and a
// lane executor that runs the callbacks, with no lock held, in each sender's order.
// After a broker restart the handle reconnects and subscribes everything again;
// requests pending at the loss fail with MODULE_STATUS_APP_SERVICE_UNAVAILABLE.
//
// Settings, read from the environment when a handle is opened:
//   HALVO_BUS_SERVICE          service name to claim (reserved names need root)
//   HALVO_BUS_CALL_TIMEOUT_MS  wait for the broker's answer to hello and subscribe (5000)
//   HALVO_BUS_RECONNECT_MS     longest pause between reconnection attempts (2000)
//   HALVO_BUS_REPLY_GRACE_MS   how long past a request's time-out the module waits for
//                              the broker's verdict before failing it itself (2000)
//   HALVO_BUS_LOCAL_QUEUE_BYTES  deliveries held waiting for callbacks (64 MiB); past it
//                              the heaviest sender's oldest go first (by uid, root's last)
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "host/bus/bus_abi.h"
#include "host/bus/executor.h"
#include "host/bus/identity.h"
#include "host/bus/socket.h"
#include "host/bus/wire.h"
#include "host/log/log.h"

namespace host::bus {
namespace {

using namespace abi;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
constexpr std::string_view kLog = "MessageBus";
constexpr std::size_t kMaxDeliveryThreads = 16;
constexpr long long kLocalQueueLimit = 64ll << 20;  // bytes of deliveries waiting for callbacks
constexpr uid_t kUnknownUid = static_cast<uid_t>(-1);  // a header without an identity
// 24 hours, or 86,400,000 ms, which still fits the int that poll takes. It bounds the time
// settings and the local deadline of a request.
constexpr std::int64_t kMaxTimeoutMs = 24LL * 3600 * 1000;
constexpr std::uint64_t kReplyLane = 1ull << 63;     // replies have no order among themselves
// Or-ed with the uid, so uid 1000 gets bit 62 plus 1000. The two marker bits keep these lanes and
// the reply lanes apart from lanes numbered by a plain connection id.
constexpr std::uint64_t kUserLane = 1ull << 62;      // of a user other than root, by uid

// The whole text must be a positive number of at most max: "5000ms", "0" and "-1" all give the
// fallback. A number too big for long long saturates in strtoll and then fails the comparison with
// max.
long long env_number(const char* name, long long fallback, long long max) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    char* end = nullptr;
    long long n = std::strtoll(v, &end, 10);
    return *end == '\0' && n > 0 && n <= max ? n : fallback;
}

milliseconds env_ms(const char* name, long long fallback) { return milliseconds(env_number(name, fallback, kMaxTimeoutMs)); }

struct Settings {
    std::string service;
    milliseconds call_timeout{5000}, reconnect_max{2000}, grace{2000};
    std::size_t local_queue_bytes = kLocalQueueLimit;
    static Settings from_env() {
        Settings s;
        s.local_queue_bytes = static_cast<std::size_t>(env_number("HALVO_BUS_LOCAL_QUEUE_BYTES", kLocalQueueLimit, 1ll << 40));
        if (const char* v = std::getenv("HALVO_BUS_SERVICE")) s.service = v;
        s.call_timeout = env_ms("HALVO_BUS_CALL_TIMEOUT_MS", 5000);
        s.reconnect_max = env_ms("HALVO_BUS_RECONNECT_MS", 2000);
        s.grace = env_ms("HALVO_BUS_REPLY_GRACE_MS", 2000);
        return s;
    }
};

// What the calling thread is delivering right now, so that an unsubscribe or an
// unregister from inside a callback does not wait for itself.
struct Current {
    const void* bus = nullptr;
    std::uint32_t sub = 0;
    ReplyEntry reply_entry = nullptr;
};
// One per thread, so the waits in unsubscribe and unregister_reply_entry discount only a callback
// that is running on the calling thread itself.
thread_local Current t_current;

struct CurrentScope {
    Current saved;
    explicit CurrentScope(Current now) : saved(t_current) { t_current = now; }
    ~CurrentScope() { t_current = saved; }
};

// Length of a NUL-terminated string of at most max units; false when longer.
bool bounded_length(const char16_t* s, std::size_t max, std::size_t& n) {
    if (!s) {
        n = 0;
        return true;
    }
    // Looks at no more than max + 1 units. With max 3, "abc" passes with n = 3 because its NUL is
    // at index 3; "abcd" fails there without reading further.
    for (n = 0; n <= max; ++n)
        if (s[n] == u'\0') return true;
    return false;
}

// Guarded by mu_. Clearing active stops new callbacks while the record stays; running counts the
// callbacks in progress, and unsubscribe erases the record only when they are done.
struct Sub {
    wire::SubscriptionKind kind;
    std::u16string text;
    void* context;
    DeliveryEntry entry;
    bool active = true;
    int running = 0;
};

// Stored under a token of the handle's own, not under index: index is the caller's number and goes
// back to it unchanged. Whoever removes the record from pending_ under mu_ is the one that answers
// the request, which keeps answers from being given twice.
struct PendingRequest {
    std::uint64_t index;
    void* context;
    ReplyEntry entry;
    std::uint64_t entry_gen;
    Clock::time_point backstop;
};

// Each unregister raises gen. A request remembers the value it was sent under, so its reply is
// discarded if the entry was unregistered in between, even when the same function is in use again.
struct ReplyEntryState {
    std::uint64_t gen = 0;
    int running = 0;
};

// A delivery waiting for its lane.
struct Waiting {
    std::shared_ptr<wire::Message> msg;
    std::vector<std::uint32_t> subs;
    std::size_t size = 0;
    std::uint64_t seq = 0;  // arrival order across lanes
    uid_t uid = kUnknownUid;
};

// What one sender (by uid, whatever its connections) has waiting.
struct SenderShare {
    std::size_t bytes = 0;
    std::set<std::uint64_t> lanes;  // with deliveries waiting
    std::size_t dropped = 0;        // since the queue last ran empty
};

class Bus : public std::enable_shared_from_this<Bus> {
public:
    explicit Bus(Settings s) : set_(std::move(s)) {}
    // The eventfd is closed only here, with the last share gone, so a late wake() cannot write to
    // a descriptor number that has been reused.
    ~Bus() {
        if (wake_fd_ >= 0) close(wake_fd_);
    }

    Status open();
    void release();
    Status publish(void* header, const char16_t* name, const char16_t* sender, const char16_t* data);
    Status request(std::uint64_t index, void* ctx, ReplyEntry entry, void* header, const char16_t* name,
                   const char16_t* sender, const char16_t* data, std::int64_t timeout_ms);
    std::uint32_t subscribe(wire::SubscriptionKind kind, void* ctx, DeliveryEntry entry, const char16_t* text);
    Status unsubscribe(std::uint32_t id);
    Status unregister_reply_entry(ReplyEntry entry);

private:
    void io_loop();
    bool connect_once(std::string& why, Status& refusal);
    void disconnect(const char* why);
    bool send(const wire::Frame& prefix_frame, const std::string* body);
    void on_frame(std::string& bytes);
    void on_deliver(wire::Frame& f);
    bool drop_oldest_of_heaviest_sender_locked();
    void run_next(std::uint64_t lane);
    void on_answer(wire::Frame& f);
    void post_reply(const PendingRequest& p, Status status, std::shared_ptr<wire::Message> m);
    void fail_overdue();
    void wake();
    Status build_message(void* header, const char16_t* name, const char16_t* sender, const char16_t* data,
                         wire::Message& m, std::uint32_t& flags, std::uint64_t& route);

    Settings set_;
    std::shared_ptr<LaneExecutor> exec_ = LaneExecutor::create(kMaxDeliveryThreads);
    const uid_t euid_ = geteuid();
    std::thread io_;
    int wake_fd_ = -1;

    // Held while a whole frame is written, so frames from different threads do not mix. fd_
    // changes only with both mutexes held; a sender that read it under send_mu_ can therefore drop
    // mu_ and go on using the descriptor.
    std::mutex send_mu_;  // taken before mu_, never inside it
    std::mutex mu_;
    std::condition_variable cv_;
    int fd_ = -1;
    bool connected_ = false;
    bool first_attempt_done_ = false;
    bool closing_ = false;
    Status refused_ = MODULE_STATUS_SUCCESS;
    // Raised on each connect and each disconnect, so a waiting subscribe notices a lost connection
    // even if a new one is already up when it wakes.
    std::uint64_t conn_gen_ = 0;
    std::uint32_t max_message_ = wire::kDefaultMaxMessage;
    std::map<std::uint32_t, Sub> subs_;
    std::uint32_t next_sub_ = 1;
    // An entry exists while a subscribe call waits, and has no value until the broker answers. A
    // result that finds no entry belongs to a subscription made again after reconnecting.
    std::map<std::uint32_t, std::optional<Status>> sub_waits_;
    std::unordered_map<std::uint64_t, PendingRequest> pending_;
    std::uint64_t next_token_ = 1;
    std::map<ReplyEntry, ReplyEntryState> reply_entries_;
    // The sum of the sizes in waiting_. It changes together with the sender's share, under mu_.
    std::size_t queued_bytes_ = 0;
    std::uint64_t next_seq_ = 0;
    std::unordered_map<std::uint64_t, std::deque<Waiting>> waiting_;  // by lane (the sending connection)
    std::unordered_map<uid_t, SenderShare> shares_;
};

// ---- Opening and closing ---------------------------------------------------------

Status Bus::open() {
    if (set_.service.size() > kServiceNameMax) {
        host::log::error(kLog, "service name \"" + set_.service + "\" is longer than " +
                                   std::to_string(kServiceNameMax) + " bytes");
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    // Refused before a thread or a connection exists, so nothing has to be undone on this path.
    if (!set_.service.empty() && geteuid() != 0 && is_reserved_service_name(set_.service)) {
        host::log::error(kLog, "only root may claim the service name \"" + set_.service + "\"");
        return MODULE_STATUS_APP_SERVICE_UNAUTHORIZED;
    }
    // Nonblocking, so the reads that empty it return at once when no wake-up is pending.
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) return MODULE_STATUS_NO_MEMORY;
    // The thread holds a share of the Bus, so dropping the other shares does not end it; only
    // release() makes the loop return.
    auto self = shared_from_this();
    io_ = std::thread([self] { self->io_loop(); });
    std::unique_lock lock(mu_);
    // The first attempt decides nothing but the refusal of a service name: without a
    // broker the handle still opens and connects when the broker comes.
    cv_.wait_for(lock, set_.call_timeout + milliseconds(500), [&] { return first_attempt_done_; });
    Status refused = refused_;
    // release() takes mu_ and joins the I/O thread, which needs mu_ as well, so the lock must go
    // first.
    lock.unlock();
    if (refused != MODULE_STATUS_SUCCESS) {
        release();
        return refused;
    }
    return MODULE_STATUS_SUCCESS;
}

void Bus::release() {
    {
        std::lock_guard lock(mu_);
        if (closing_) return;
        // Set before anything is torn down. From here queued deliveries and replies are skipped,
        // new requests and subscriptions are turned away, and the I/O loop returns at its next
        // check. A second release finds the flag and does nothing.
        closing_ = true;
        for (auto& [id, s] : subs_) s.active = false;
        pending_.clear();  // the framework forgets them too: no reply entry is called after this
    }
    wake();
    cv_.notify_all();
    if (io_.joinable()) {
        if (io_.get_id() == std::this_thread::get_id())
            io_.detach();  // the program exits from the I/O thread: it ends with the process
        else
            io_.join();
    }
    {
        // Only now is the socket closed: the I/O thread has finished with it, and send_mu_ waits
        // out a sender still writing to it.
        std::scoped_lock lock(send_mu_, mu_);
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
        connected_ = false;
    }
    // Waits for running callbacks, which take mu_ when they finish, so no lock may be held here.
    // When release was called from a callback, that callback's own thread is not waited for.
    exec_->shutdown();
}

void Bus::wake() {
    // Adds one to the eventfd counter. Several wake-ups before the next read merge into one, which
    // is enough because the loop looks at all its state again.
    std::uint64_t one = 1;
    if (wake_fd_ >= 0) (void)!write(wake_fd_, &one, sizeof one);
}

// ---- The I/O thread --------------------------------------------------------------

bool Bus::connect_once(std::string& why, Status& refusal) {
    // Sets up one connection: greet the broker, wait for its welcome, publish the descriptor, then
    // subscribe again. Until the welcome is accepted the descriptor is local, so each failure
    // closes it here. A false return means try later, unless refusal is set.
    int fd = connect_broker(socket_path(), why);
    if (fd < 0) return false;
    wire::Frame hello;
    hello.type = wire::Type::Hello;
    hello.service = set_.service;
    std::string bytes = wire::encode(hello);
    // One deadline covers sending the greeting and waiting for the answer, however many rounds the
    // loop takes.
    auto deadline = Clock::now() + set_.call_timeout;
    if (!send_frame(fd, bytes, {}, deadline)) {
        why = "cannot greet the broker";
        close(fd);
        return false;
    }
    std::vector<char> buf(wire::kRecordMax + 1);
    wire::Reassembler reasm(1024);
    while (true) {
        // Rounded up, because 0.4 ms left would otherwise become 0 and count as expired. A poll
        // that fails is treated like one that timed out.
        auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) {
            why = "the broker did not answer";
            close(fd);
            return false;
        }
        ssize_t n = recv_record(fd, buf.data(), buf.size(), MSG_DONTWAIT);
        // poll can report a socket that then has nothing to read; go round again with the time
        // that is left.
        if (n < 0 && errno == EAGAIN) continue;
        std::string err;
        wire::Frame w;
        // The welcome has to be complete in a single record: a partial frame is refused just like
        // a malformed one or one of another type.
        if (n <= 0 || reasm.add(std::string_view(buf.data(), static_cast<std::size_t>(n)), err) !=
                          wire::Reassembler::Result::Frame ||
            !wire::decode(reasm.frame(), w, err) || w.type != wire::Type::Welcome) {
            why = "the broker's greeting is not understood";
            close(fd);
            return false;
        }
        if (w.status != MODULE_STATUS_SUCCESS) {
            why = std::string("the broker refused this client: ") + status_name(w.status);
            // Filled only when the broker itself said no. The I/O loop uses it to tell a lasting
            // refusal from a broker that is merely away.
            refusal = w.status;
            close(fd);
            return false;
        }
        // Subscriptions are made again before any other frame may go out, so that an
        // unsubscribe racing with the reconnection reaches the broker after them.
        std::unique_lock send_lock(send_mu_);
        // Encoded under mu_ but sent after it is dropped, so a slow socket does not block callers
        // that need only the state. send_mu_ stays held until the return.
        std::vector<std::string> resubscribe;
        {
            std::lock_guard lock(mu_);
            fd_ = fd;
            connected_ = true;
            ++conn_gen_;
            max_message_ = w.max_message;
            for (auto& [id, s] : subs_) {
                if (!s.active) continue;
                wire::Frame f;
                f.type = wire::Type::Subscribe;
                f.subscription = id;
                f.kind = s.kind;
                f.text = s.text;
                resubscribe.push_back(wire::encode(f));
            }
        }
        cv_.notify_all();
        for (auto& bytes : resubscribe) {
            if (!send_frame(fd, bytes, {}, Clock::now() + set_.call_timeout)) {
                shutdown(fd, SHUT_RDWR);  // the I/O thread sees it and starts over
                break;
            }
        }
        // True even if a subscription could not be sent: the connection counts as made, and the
        // loop then finds the socket shut down and goes through disconnect().
        return true;
    }
}

void Bus::disconnect(const char* why) {
    std::vector<PendingRequest> failed;
    {
        // send_mu_ keeps a sender from writing while the descriptor is closed; its number could
        // otherwise already belong to another open file.
        std::scoped_lock lock(send_mu_, mu_);
        // Several failure paths can report the same loss; only the first one closes the socket and
        // fails the requests.
        if (!connected_) return;
        close(fd_);
        fd_ = -1;
        connected_ = false;
        ++conn_gen_;
        // Copied and cleared in one locked step, so an answer and this failure cannot both reach
        // the same request. Logging and posting follow without the lock.
        for (auto& [token, p] : pending_) failed.push_back(p);
        pending_.clear();
    }
    cv_.notify_all();
    host::log::warning(kLog, std::string("lost the connection to the message bus broker (") + why + "); " +
                                 std::to_string(failed.size()) + " pending requests fail; reconnecting");
    for (auto& p : failed) post_reply(p, MODULE_STATUS_APP_SERVICE_UNAVAILABLE, nullptr);
}

// Each round either tries to connect or polls the live socket together with the eventfd. Callbacks
// do not run on this thread: frames turn into executor items, so a slow subscriber does not stop
// the reading or the deadlines.
void Bus::io_loop() {
    milliseconds backoff(20);
    bool warned = false;
    std::vector<char> buf(wire::kRecordMax + 1);
    wire::Reassembler reasm(wire::kDefaultMaxMessage + wire::kFrameOverhead);
    while (true) {
        int fd;
        {
            std::lock_guard lock(mu_);
            if (closing_) return;
            // Used below without a lock, because while the loop runs only this thread opens or
            // closes the broker's descriptor.
            fd = connected_ ? fd_ : -1;
        }
        if (fd < 0) {
            std::string why;
            Status refusal = MODULE_STATUS_SUCCESS;
            bool ok = connect_once(why, refusal);
            {
                std::lock_guard lock(mu_);
                // Set in the same locked step as the refusal, so an open() woken by it sees both.
                first_attempt_done_ = true;
                if (refusal != MODULE_STATUS_SUCCESS) refused_ = refusal;
            }
            cv_.notify_all();
            if (refusal != MODULE_STATUS_SUCCESS) {
                host::log::error(kLog, why);
                // A refusal does not change by retrying: wait for the handle to close.
                std::unique_lock lock(mu_);
                cv_.wait(lock, [&] { return closing_; });
                return;
            }
            if (ok) {
                if (warned) host::log::info(kLog, "connected to the message bus broker again");
                warned = false;
                backoff = milliseconds(20);
                std::lock_guard lock(mu_);
                // A fresh reassembler drops any partial frame of the old connection and takes the
                // size limit that the new welcome announced.
                reasm = wire::Reassembler(std::size_t{max_message_} + wire::kFrameOverhead);
                continue;
            }
            if (!warned) host::log::warning(kLog, "message bus broker not reachable: " + why + "; retrying");
            warned = true;
            // The pause is a poll on the eventfd, so release() can cut it short.
            pollfd p{wake_fd_, POLLIN, 0};
            poll(&p, 1, static_cast<int>(backoff.count()));
            std::uint64_t v;
            (void)!read(wake_fd_, &v, sizeof v);
            fail_overdue();
            // Doubles up to the setting: 20, 40, 80 and so on to 1280 ms, then 2000 with the
            // default.
            backoff = std::min(backoff * 2, set_.reconnect_max);
            continue;
        }

        // Without pending requests poll waits until something happens. Otherwise it sleeps until
        // the nearest backstop, rounded up so that it does not wake just short of it, and for one
        // minute at most: backstops 2500.3 ms and 90 s away give 2501. One already past gives 0.
        int timeout = -1;
        {
            std::lock_guard lock(mu_);
            for (auto& [t, p] : pending_) {
                auto left = std::chrono::ceil<milliseconds>(p.backstop - Clock::now()).count();
                left = std::clamp<long long>(left, 0, 60000);
                if (timeout < 0 || left < timeout) timeout = static_cast<int>(left);
            }
        }
        pollfd p[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        int n = poll(p, 2, timeout);
        // An interrupted poll leaves both revents at 0, so the round falls through to the deadline
        // check.
        if (n < 0 && errno != EINTR) {
            disconnect(std::strerror(errno));
            continue;
        }
        if (p[1].revents) {
            std::uint64_t v;
            (void)!read(wake_fd_, &v, sizeof v);
        }
        if (p[0].revents) {
            // At most 64 records a round, so that a steady stream cannot keep the loop from
            // checking deadlines and closing_.
            for (int i = 0; i < 64; ++i) {
                ssize_t r = recv_record(fd, buf.data(), buf.size(), MSG_DONTWAIT);
                if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
                if (r == 0) {
                    disconnect("the broker closed it");
                    break;
                }
                if (r < 0) {
                    disconnect(r == -2 ? "record too large" : std::strerror(errno));
                    break;
                }
                std::string err;
                auto res = reasm.add(std::string_view(buf.data(), static_cast<std::size_t>(r)), err);
                if (res == wire::Reassembler::Result::Error) {
                    host::log::error(kLog, "malformed record from the broker: " + err);
                    disconnect("malformed record");
                    break;
                }
                if (res == wire::Reassembler::Result::Frame) on_frame(reasm.frame());
            }
        }
        fail_overdue();
    }
}

void Bus::fail_overdue() {
    std::vector<PendingRequest> overdue;
    {
        std::lock_guard lock(mu_);
        auto now = Clock::now();
        for (auto it = pending_.begin(); it != pending_.end();) {
            // The backstop lies a grace period after the request's own time-out, which leaves the
            // broker time to report the time-out first.
            if (it->second.backstop <= now) {
                overdue.push_back(it->second);
                it = pending_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& p : overdue) {
        host::log::warning(kLog, "the broker did not answer request " + std::to_string(p.index) + " in time");
        post_reply(p, MODULE_STATUS_TIMEOUT, nullptr);
    }
}

void Bus::on_frame(std::string& bytes) {
    wire::Frame f;
    std::string err;
    // A frame that cannot be decoded or is of an unexpected type ends the connection; the loop
    // then reconnects and subscribes again.
    if (!wire::decode(bytes, f, err)) {
        host::log::error(kLog, "malformed frame from the broker: " + err);
        return disconnect("malformed frame");
    }
    switch (f.type) {
        case wire::Type::Deliver: return on_deliver(f);
        case wire::Type::Answer: return on_answer(f);
        case wire::Type::SubscribeResult: {
            std::lock_guard lock(mu_);
            // A waiting subscribe() takes the result and deals with a refusal itself. Without a
            // waiter only a refusal matters.
            if (auto w = sub_waits_.find(f.subscription); w != sub_waits_.end()) {
                w->second = f.status;
                cv_.notify_all();
            } else if (f.status != MODULE_STATUS_SUCCESS) {
                auto s = subs_.find(f.subscription);
                if (s != subs_.end()) {
                    // Marked but not erased: the program still holds this id, and its unsubscribe
                    // should find it.
                    s->second.active = false;
                    host::log::error(kLog, "the broker refused subscription " + std::to_string(f.subscription) +
                                               " again after reconnecting: " + status_name(f.status));
                }
            }
            return;
        }
        default:
            host::log::error(kLog, "unexpected frame from the broker");
            return disconnect("unexpected frame");
    }
}

// Deliveries wait per lane; past the limit the sender holding the most loses its
// oldest, so one user's flood never costs root's or another user's messages.
void Bus::on_deliver(wire::Frame& f) {
    // Moved into shared ownership, so the queue and the callbacks use one copy of the text however
    // many subscriptions match.
    auto msg = std::make_shared<wire::Message>(std::move(f.message));
    std::size_t size = msg->size();
    auto from = sender_of(msg->header.data());
    uid_t uid = from ? from->uid : kUnknownUid;
    // Root's programs and this user's own each have a lane; another user's connections
    // share one, so that user's messages take at most one delivery thread here, however
    // many it opens.
    std::uint64_t lane = uid == 0 || uid == euid_ ? f.id : kUserLane | uid;
    {
        std::lock_guard lock(mu_);
        if (closing_) return;
        // Makes room one message at a time. With a limit of 100, 90 waiting and 30 arriving, it
        // drops until 70 or less is waiting, or until nothing is left to drop.
        while (queued_bytes_ + size > set_.local_queue_bytes && drop_oldest_of_heaviest_sender_locked()) {
        }
        // Still too much here means that nothing else is waiting and this message alone exceeds
        // the limit. It is counted against its sender, and no item is posted.
        if (queued_bytes_ + size > set_.local_queue_bytes) {
            // Only the first drop of each uid is logged at once; the count goes on, and run_next
            // reports the total when the queue has run empty.
            if (shares_[uid].dropped++ == 0)
                host::log::warning(kLog, "callbacks are not keeping up; dropping delivered messages from uid " +
                                             std::to_string(uid));
            return;
        }
        queued_bytes_ += size;
        waiting_[lane].push_back(Waiting{std::move(msg), std::move(f.subscriptions), size, next_seq_++, uid});
        auto& share = shares_[uid];
        share.bytes += size;
        share.lanes.insert(lane);
    }
    // The item names only the lane, not the message, so that a queued message can still be
    // dropped. All posts come from the I/O thread, which keeps them in arrival order; the captured
    // share keeps the Bus alive until the item has run.
    auto self = shared_from_this();
    exec_->post(lane, [self, lane] { self->run_next(lane); });
}

// The caller holds mu_. With root at 50 MB, uid 1000 at 10 MB and uid 1001 at 3 MB waiting, uid
// 1000 loses a message: root is chosen only when no other sender has anything waiting. Returns
// false when nothing is waiting.
bool Bus::drop_oldest_of_heaviest_sender_locked() {
    SenderShare* victim = nullptr;
    uid_t victim_uid = 0;
    for (auto& [uid, share] : shares_) {
        // A share can outlive its messages because it keeps the drop count for the later report.
        if (share.lanes.empty()) continue;
        // Three ways to win: being the first candidate, being a user when the current choice is
        // root, or being heavier within the same class. The result therefore does not depend on
        // the map's order, ties aside.
        bool better = !victim || (victim_uid == 0 && uid != 0) ||
                      ((victim_uid == 0) == (uid == 0) && share.bytes > victim->bytes);
        if (better) {
            victim = &share;
            victim_uid = uid;
        }
    }
    if (!victim) return false;
    std::deque<Waiting>* oldest = nullptr;
    std::uint64_t oldest_lane = 0;
    // The front of a lane is its oldest message, so comparing the fronts by seq finds this
    // sender's oldest. Lanes in the set have a message waiting, so front() is valid.
    for (auto lane : victim->lanes) {
        auto& q = waiting_[lane];
        if (!oldest || q.front().seq < oldest->front().seq) {
            oldest = &q;
            oldest_lane = lane;
        }
    }
    if (victim->dropped++ == 0)
        host::log::warning(kLog, "callbacks are not keeping up; dropping delivered messages from uid " +
                                     std::to_string(victim_uid));
    queued_bytes_ -= oldest->front().size;
    victim->bytes -= oldest->front().size;
    oldest->pop_front();
    // Empty queues leave both maps at once; the loop above and run_next rely on a listed lane
    // having a front.
    if (oldest->empty()) {
        waiting_.erase(oldest_lane);
        victim->lanes.erase(oldest_lane);
    }
    return true;
}

// One item is posted per delivery taken in; one dropped since leaves an item that finds
// nothing, so a lane's deliveries still run in order.
void Bus::run_next(std::uint64_t lane) {
    auto self = shared_from_this();
    Waiting w;
    {
        std::lock_guard lock(mu_);
        auto it = waiting_.find(lane);
        // The message this item was posted for has been dropped and the lane is empty.
        if (it == waiting_.end()) return;
        w = std::move(it->second.front());
        it->second.pop_front();
        auto share = shares_.find(w.uid);
        share->second.bytes -= w.size;
        if (it->second.empty()) {
            waiting_.erase(it);
            share->second.lanes.erase(lane);
        }
        queued_bytes_ -= w.size;
        // The backlog is over: one line sums up the drops, such as "5 delivered messages were
        // dropped (3 from uid 1000, 2 from uid 1001)", and clearing the shares starts the counts
        // afresh.
        if (queued_bytes_ == 0) {
            std::string from;
            std::size_t dropped = 0;
            for (auto& [uid, s] : shares_) {
                if (!s.dropped) continue;
                dropped += s.dropped;
                from += (from.empty() ? "" : ", ") + std::to_string(s.dropped) + " from uid " + std::to_string(uid);
            }
            if (dropped)
                host::log::warning(kLog, std::to_string(dropped) + " delivered messages were dropped (" + from + ")");
            shares_.clear();
        } else if (share->second.bytes == 0 && share->second.dropped == 0) {
            // Nothing waiting and nothing to report, so the share goes now and the map does not
            // grow with each uid seen.
            shares_.erase(share);
        }
    }
    const auto& msg = w.msg;
    // The subscriptions run one after the other on this thread, so a slow callback delays the rest
    // of this message and the lane behind it.
    for (std::uint32_t id : w.subs) {
        void* ctx;
        DeliveryEntry entry;
        {
            std::lock_guard lock(self->mu_);
            auto it = self->subs_.find(id);
            // Checked anew for each id: an earlier callback of the same message may have
            // unsubscribed a later one or released the handle.
            if (self->closing_ || it == self->subs_.end() || !it->second.active) continue;
            // Raised under the same lock as the check. An unsubscribe either comes first, and the
            // callback is skipped, or sees the count and waits.
            ++it->second.running;
            ctx = it->second.context;
            entry = it->second.entry;
        }
        auto header = msg->header;  // each callback gets its own copy
        {
            CurrentScope scope(Current{self.get(), id, nullptr});
            Status st = entry(ctx, header.data(), msg->name.c_str(), msg->sender.c_str(), msg->data.c_str());
            if (st != MODULE_STATUS_SUCCESS && host::log::enabled(host::log::Level::Verbose))
                host::log::verbose(kLog, std::string("a subscriber answered ") + status_name(st));
        }
        std::lock_guard lock(self->mu_);
        // Looked up again because the callback may have unsubscribed itself, which erases the
        // record.
        auto it = self->subs_.find(id);
        if (it != self->subs_.end()) --it->second.running;
        self->cv_.notify_all();
    }
}

void Bus::on_answer(wire::Frame& f) {
    PendingRequest p;
    {
        std::lock_guard lock(mu_);
        auto it = pending_.find(f.id);
        if (it == pending_.end()) return;  // failed already (overdue) or forgotten
        p = it->second;
        pending_.erase(it);
    }
    std::shared_ptr<wire::Message> m;
    // The message is taken only from a successful answer; otherwise post_reply supplies an empty
    // one.
    if (f.status == MODULE_STATUS_SUCCESS) m = std::make_shared<wire::Message>(std::move(f.message));
    post_reply(p, f.status, std::move(m));
}

void Bus::post_reply(const PendingRequest& p, Status status, std::shared_ptr<wire::Message> m) {
    // The reply entry gets a valid header and empty strings on failure too, not null pointers.
    if (!m) {
        m = std::make_shared<wire::Message>();
        m->header = wire::header_template();
    }
    auto self = shared_from_this();
    // Each request index has its own lane, 7 giving bit 63 plus 7, so a callback blocked on one
    // reply does not hold up another.
    exec_->post(kReplyLane | p.index, [self, p, status, m] {
        {
            std::lock_guard lock(self->mu_);
            auto it = self->reply_entries_.find(p.entry);
            // Decided when the item runs, not when it is posted, so an unregister or a release in
            // between still stops the call.
            if (self->closing_ || it == self->reply_entries_.end() || it->second.gen != p.entry_gen) return;
            ++it->second.running;
        }
        {
            // Sub 0 matches no subscription, since ids start at 1 and skip 0. An unsubscribe from
            // a reply callback thus waits for all running deliveries of its id.
            CurrentScope scope(Current{self.get(), 0, p.entry});
            auto header = m->header;
            p.entry(p.context, p.index, header.data(), m->name.c_str(), m->sender.c_str(), m->data.c_str(), status);
        }
        std::lock_guard lock(self->mu_);
        // Entry records are not erased while the Bus lives, so this finds the one that was counted
        // up above.
        --self->reply_entries_[p.entry].running;
        self->cv_.notify_all();
    });
}

// ---- Calls from the framework ----------------------------------------------------

bool Bus::send(const wire::Frame& f, const std::string* body) {
    // With a body the frame goes out in two pieces, prefix and body; without one the prefix is the
    // whole frame.
    std::string prefix = body ? wire::encode_prefix(f) : wire::encode(f);
    // Taken before the descriptor is read and kept until the frame is out, so disconnect() cannot
    // close it in the middle of the write.
    std::lock_guard send_lock(send_mu_);
    int fd;
    {
        std::lock_guard lock(mu_);
        if (!connected_) return false;
        fd = fd_;
    }
    if (send_frame(fd, prefix, body ? std::string_view(*body) : std::string_view(), Clock::now() + set_.call_timeout))
        return true;
    // The broker may hold part of the frame: end the connection; the I/O thread reconnects.
    shutdown(fd, SHUT_RDWR);
    return false;
}

Status Bus::build_message(void* header, const char16_t* name, const char16_t* sender, const char16_t* data,
                          wire::Message& m, std::uint32_t& flags, std::uint64_t& route) {
    // The name may be empty but not null. A null sender or data counts as empty.
    if (!header || !name) return MODULE_STATUS_INVALID_PARAMETER;
    std::uint32_t max;
    {
        std::lock_guard lock(mu_);
        max = max_message_;
    }
    auto* h = static_cast<const unsigned char*>(header);
    // The template comes first, so the part that a shorter version 1 header does not cover keeps
    // its defaults.
    m.header = wire::header_template();
    // A version 1 header is 100 bytes long: read no further.
    std::size_t len = wire::get_u16(h + kOffVersion) == 1 ? kHeaderV1Size : kHeaderSize;
    std::memcpy(m.header.data(), h, len);
    flags = wire::get_u32(h + kOffFlags);
    route = wire::get_u64(h + kOffReplyRoute);
    // The three texts share one budget of 2-byte units. If the limit is the header plus 20 bytes,
    // room is 10: a name of 4 and a sender of 2 leave 4 for the data, and 5 are refused. Checking
    // in this order keeps the subtractions from going below zero.
    std::size_t room = max > kHeaderSize ? (max - kHeaderSize) / 2 : 0, n1, n2, n3;
    if (!bounded_length(name, room, n1) || !bounded_length(sender, room - n1, n2) ||
        !bounded_length(data, room - n1 - n2, n3))
        return MODULE_STATUS_INVALID_BUFFER_SIZE;
    m.name.assign(name, n1);
    if (sender) m.sender.assign(sender, n2);
    if (data) m.data.assign(data, n3);
    return MODULE_STATUS_SUCCESS;
}

Status Bus::publish(void* header, const char16_t* name, const char16_t* sender, const char16_t* data) {
    wire::Frame f;
    std::uint32_t flags = 0;
    std::uint64_t route = 0;
    if (Status st = build_message(header, name, sender, data, f.message, flags, route)) return st;
    // A reply carries its route; everything else is an ordinary message.
    if ((flags & kFlagReply) && route != 0) {
        f.type = wire::Type::Reply;
        f.id = route;
    } else {
        f.type = wire::Type::Publish;
    }
    std::string body = wire::encode_message(f.message);
    // Success means that the frame was written to the broker's socket, not that a subscriber has
    // received it.
    return send(f, &body) ? MODULE_STATUS_SUCCESS : MODULE_STATUS_APP_SERVICE_UNAVAILABLE;
}

Status Bus::request(std::uint64_t index, void* ctx, ReplyEntry entry, void* header, const char16_t* name,
                    const char16_t* sender, const char16_t* data, std::int64_t timeout_ms) {
    if (!entry) return MODULE_STATUS_INVALID_PARAMETER;
    wire::Frame f;
    f.type = wire::Type::Request;
    std::uint32_t flags = 0;
    std::uint64_t route = 0;
    if (Status st = build_message(header, name, sender, data, f.message, flags, route)) return st;
    f.timeout_ms = timeout_ms;
    // Only the local deadline is capped; the broker is sent the caller's value as it is. With the
    // default grace a time-out of 5000 ms puts the backstop 7 s away, and 0 or less puts it at 24
    // hours and 2 s.
    std::int64_t effective = timeout_ms > 0 ? std::min(timeout_ms, kMaxTimeoutMs) : kMaxTimeoutMs;
    {
        std::lock_guard lock(mu_);
        if (closing_) return MODULE_STATUS_INVALID_HANDLE;
        if (!connected_) return MODULE_STATUS_APP_SERVICE_UNAVAILABLE;
        f.id = next_token_++;
        // Recorded before sending, because the answer may reach the I/O thread before send()
        // returns. Reading the generation also creates the entry's record, without which
        // post_reply would discard the answer.
        pending_[f.id] = PendingRequest{index, ctx, entry, reply_entries_[entry].gen,
                                        Clock::now() + milliseconds(effective) + set_.grace};
    }
    wake();  // the I/O thread watches the new deadline
    std::string body = wire::encode_message(f.message);
    if (send(f, &body)) return MODULE_STATUS_SUCCESS;
    std::lock_guard lock(mu_);
    // Taken back before anyone answered it: the caller hears of the failure here. When
    // the lost connection already failed it, its one answer is on its way instead.
    return pending_.erase(f.id) ? MODULE_STATUS_APP_SERVICE_UNAVAILABLE : MODULE_STATUS_SUCCESS;
}

std::uint32_t Bus::subscribe(wire::SubscriptionKind kind, void* ctx, DeliveryEntry entry, const char16_t* text) {
    std::size_t max = kind == wire::SubscriptionKind::Name ? wire::kMaxNameUnits : wire::kMaxPatternUnits, n;
    if (!entry || !text || !bounded_length(text, max, n)) return 0;
    // An empty name is refused here, while an empty pattern is passed on to the broker.
    if (kind == wire::SubscriptionKind::Name && n == 0) return 0;
    wire::Frame f;
    f.type = wire::Type::Subscribe;
    f.kind = kind;
    f.text.assign(text, n);
    std::uint64_t gen;
    bool connected;
    {
        std::lock_guard lock(mu_);
        if (closing_ || subs_.size() >= wire::kMaxSubscriptionsPerClient) return 0;
        while (next_sub_ == 0 || subs_.count(next_sub_)) ++next_sub_;
        // 0 means refused to the caller, so the search above skips it when the counter wraps,
        // along with ids still in use.
        f.subscription = next_sub_++;
        // Entered before the frame is sent, so that a delivery right behind the broker's answer
        // finds it. A connection made from now on subscribes it as well.
        subs_.emplace(f.subscription, Sub{kind, f.text, ctx, entry});
        // Creates the empty slot that tells on_frame a caller is waiting.
        sub_waits_[f.subscription];
        gen = conn_gen_;
        connected = connected_;
    }
    // Without a broker the subscription is kept and made when the connection comes.
    Status result = MODULE_STATUS_SUCCESS;
    // If sending fails the result stays a success: the record is kept, and the next connection
    // makes the subscription.
    if (connected && send(f, nullptr)) {
        std::unique_lock lock(mu_);
        // Ends with an answer, a change of connection, the closing of the handle or the time-out.
        // After a change of connection the old answer will not come and the reconnection
        // subscribes instead, so the id is returned.
        bool answered = cv_.wait_for(lock, set_.call_timeout, [&] {
            return sub_waits_[f.subscription].has_value() || conn_gen_ != gen || closing_;
        });
        if (sub_waits_[f.subscription].has_value())
            result = *sub_waits_[f.subscription];
        else if (!answered)
            result = MODULE_STATUS_TIMEOUT;
    }
    std::unique_lock lock(mu_);
    sub_waits_.erase(f.subscription);
    if (result == MODULE_STATUS_SUCCESS) return f.subscription;
    subs_.erase(f.subscription);
    // Logging needs no lock, and send() takes mu_ itself, so holding it further would deadlock.
    lock.unlock();
    host::log::warning(kLog, std::string("the broker refused the ") +
                                 (kind == wire::SubscriptionKind::Pattern ? "pattern subscription" : "subscription") +
                                 ": " + status_name(result));
    // The broker may have made this subscription, or may still do so, after we stopped waiting, so
    // it is told to forget it. One it refused needs no such message.
    if (result == MODULE_STATUS_TIMEOUT) {
        wire::Frame u;
        u.type = wire::Type::Unsubscribe;
        u.subscription = f.subscription;
        send(u, nullptr);
    }
    return 0;
}

Status Bus::unsubscribe(std::uint32_t id) {
    {
        std::lock_guard lock(mu_);
        auto it = subs_.find(id);
        if (it == subs_.end()) return MODULE_STATUS_NOT_FOUND;
        // From here no new callback starts and a reconnection leaves the subscription out. The
        // record itself must stay until the running callbacks have counted themselves down.
        it->second.active = false;
    }
    wire::Frame u;
    u.type = wire::Type::Unsubscribe;
    u.subscription = id;
    // The result does not matter: without a connection there is nothing to undo, since inactive
    // subscriptions are not made again.
    send(u, nullptr);
    // Running deliveries of this subscription finish first, except the caller's own.
    int own = (t_current.bus == this && t_current.sub == id) ? 1 : 0;
    std::unique_lock lock(mu_);
    // Called from its own callback, running is 1 and own is 1, so it goes on at once; from another
    // thread it waits for 0. After the return no other callback uses the context, so the caller
    // may free it.
    cv_.wait(lock, [&] {
        auto it = subs_.find(id);
        return it == subs_.end() || it->second.running <= own;
    });
    subs_.erase(id);
    return MODULE_STATUS_SUCCESS;
}

Status Bus::unregister_reply_entry(ReplyEntry entry) {
    int own = (t_current.bus == this && t_current.reply_entry == entry) ? 1 : 0;
    std::unique_lock lock(mu_);
    auto& st = reply_entries_[entry];
    // Replies already queued in the executor carry the old generation and are skipped. Later
    // requests may use the same entry again under the new one.
    ++st.gen;
    // Requests still waiting under this entry are forgotten; their callbacks are not called, not
    // even with a failure.
    for (auto it = pending_.begin(); it != pending_.end();)
        it = it->second.entry == entry ? pending_.erase(it) : std::next(it);
    cv_.wait(lock, [&] { return reply_entries_[entry].running <= own; });
    return MODULE_STATUS_SUCCESS;
}

// ---- Handles and the exported table ----------------------------------------------

// Handles a program never released are closed when the module is unloaded or the program
// exits: their threads must not run on in code that is being unmapped, nor while the
// exiting program destroys what their callbacks use (LeakSanitizer's exit-time check
// crashed on them). Closing waits for callbacks in progress. A call that comes later
// (from a program's own exit work) finds no handle.
std::atomic<bool> g_registry_gone{false};

struct Registry {
    std::mutex mu;
    std::unordered_map<void*, std::shared_ptr<Bus>> handles;
    ~Registry() {
        std::unordered_map<void*, std::shared_ptr<Bus>> left;
        {
            std::lock_guard lock(mu);
            // Set under mu, where get_handle checks it again before adding a handle, so none can
            // be added after the swap.
            g_registry_gone = true;
            left.swap(handles);
        }
        // Released without the registry lock: this waits for running callbacks, and those may be
        // calling into the module and need that lock.
        for (auto& [h, bus] : left) bus->release();
    }
};
// The flag above is a plain atomic with nothing to destroy, so it can still be read after this
// object is gone.
Registry g_registry;

// Null once the module is being unloaded or the program exits.
Registry* registry() { return g_registry_gone ? nullptr : &g_registry; }

// The handle is only a key and is not dereferenced, so a released or made-up one finds nothing.
// The returned share keeps the Bus alive through the call even if another thread releases the
// handle meanwhile.
std::shared_ptr<Bus> lookup(Handle h) {
    Registry* r = registry();
    if (!r) return nullptr;
    std::lock_guard lock(r->mu);
    auto it = r->handles.find(h);
    return it == r->handles.end() ? nullptr : it->second;
}

Status get_handle(Handle* out) {
    if (!out) return MODULE_STATUS_INVALID_PARAMETER;
    std::shared_ptr<Bus> bus;
    try {
        bus = std::make_shared<Bus>(Settings::from_env());
        Registry* r = registry();
        if (!r) return MODULE_STATUS_INVALID_HANDLE;
        // Runs before the registry lock is taken, because it may wait for the broker: up to 5.5 s
        // with the default setting. Other handles stay usable meanwhile.
        if (Status st = bus->open()) return st;
        std::unique_lock lock(r->mu);
        // The program may have begun to exit while open() was waiting. The registry would no
        // longer close this handle, so it is closed here.
        if (g_registry_gone) {
            lock.unlock();
            bus->release();
            return MODULE_STATUS_INVALID_HANDLE;
        }
        r->handles.emplace(bus.get(), bus);
    } catch (const std::bad_alloc&) {
        return MODULE_STATUS_NO_MEMORY;
    } catch (...) {
        if (bus) bus->release();
        return MODULE_STATUS_UNKNOWN_EXCEPTION;
    }
    *out = bus.get();
    return MODULE_STATUS_SUCCESS;
}

Status release_handle(Handle h) {
    std::shared_ptr<Bus> bus;
    {
        Registry* r = registry();
        if (!r) return MODULE_STATUS_INVALID_HANDLE;
        std::lock_guard lock(r->mu);
        auto it = r->handles.find(h);
        if (it == r->handles.end()) return MODULE_STATUS_INVALID_HANDLE;
        bus = std::move(it->second);
        // Removed before closing, so a second release or a new call gets an invalid handle at
        // once. The closing itself follows unlocked, since the callbacks it waits for may look up
        // handles.
        r->handles.erase(it);
    }
    bus->release();
    return MODULE_STATUS_SUCCESS;
}

// Turns exceptions into status codes, so that none leaves through the function table into the
// calling program.
template <typename F>
Status guarded(F&& f) {
    try {
        return f();
    } catch (const std::bad_alloc&) {
        return MODULE_STATUS_NO_MEMORY;
    } catch (...) {
        return MODULE_STATUS_UNKNOWN_EXCEPTION;
    }
}

Status publish(Handle h, void* header, const char16_t* name, const char16_t* sender, const char16_t* data) {
    auto bus = lookup(h);
    if (!bus) return MODULE_STATUS_INVALID_HANDLE;
    return guarded([&] { return bus->publish(header, name, sender, data); });
}

Status request(Handle h, std::uint64_t index, void* ctx, ReplyEntry entry, void* header, const char16_t* name,
               const char16_t* sender, const char16_t* data, std::int64_t timeout_ms) {
    auto bus = lookup(h);
    if (!bus) return MODULE_STATUS_INVALID_HANDLE;
    return guarded([&] { return bus->request(index, ctx, entry, header, name, sender, data, timeout_ms); });
}

// Only an id can be returned, so an unknown handle, a refusal and an exception all come out as 0;
// the reason for a broker's refusal is in the log.
std::uint32_t subscribe_any(wire::SubscriptionKind kind, Handle h, void* ctx, DeliveryEntry entry,
                            const char16_t* text) {
    auto bus = lookup(h);
    if (!bus) return 0;
    try {
        return bus->subscribe(kind, ctx, entry, text);
    } catch (...) {
        return 0;
    }
}

std::uint32_t subscribe(Handle h, void* ctx, DeliveryEntry entry, const char16_t* name) {
    return subscribe_any(wire::SubscriptionKind::Name, h, ctx, entry, name);
}

std::uint32_t subscribe_pattern(Handle h, void* ctx, DeliveryEntry entry, const char16_t* pattern) {
    return subscribe_any(wire::SubscriptionKind::Pattern, h, ctx, entry, pattern);
}

Status unsubscribe(Handle h, std::uint32_t id) {
    auto bus = lookup(h);
    if (!bus) return MODULE_STATUS_INVALID_HANDLE;
    return guarded([&] { return bus->unsubscribe(id); });
}

Status unregister_reply_entry(Handle h, ReplyEntry entry) {
    auto bus = lookup(h);
    if (!bus) return MODULE_STATUS_INVALID_HANDLE;
    return guarded([&] { return bus->unregister_reply_entry(entry); });
}

// The second forms behave as the first: this bus has one delivery semantics.
const MessageBusFunctions kTable = {
    get_handle, release_handle, publish, request, subscribe, subscribe_pattern,
    unsubscribe, unregister_reply_entry, publish, request,
};

}  // namespace
}  // namespace host::bus

extern "C" {

// Only the exact version is served. Callers share one constant table that stays valid while the
// library is loaded; the const is cast away just to fit the return type, and the table must not be
// written to.
__attribute__((visibility("default"))) void* CreateObject(std::uint32_t interface_version) {
    if (interface_version != host::bus::abi::kInterfaceVersion) return nullptr;
    return const_cast<host::bus::abi::MessageBusFunctions*>(&host::bus::kTable);
}

// The table is static, so there is nothing to free; handles are closed through release_handle.
__attribute__((visibility("default"))) host::bus::abi::Status ReleaseObject(void*) {
    return host::bus::abi::MODULE_STATUS_SUCCESS;
}

// Points to static text, which the caller must not free and must not use after unloading the
// library.
__attribute__((visibility("default"))) const char16_t* GetVersionStr() { return u"1.0.0"; }

__attribute__((visibility("default"))) std::uint32_t GetVersionNum() { return 1000000; }

}
