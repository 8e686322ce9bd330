/*
 * Serves registry operations to other processes over a Unix stream socket, carrying out each
 * request with the rights of the peer that connected. An accept thread identifies the peer,
 * applies the connection limits and hands the socket to a detached thread, which reads, decodes,
 * carries out and answers one request at a time. A watch request takes over its connection until
 * the key changes. The threads share one State through shared pointers: its mutex guards the
 * counts of connections and buffered bytes, and its stop_fd wakes them. Stopping ends the accept
 * thread first, then waits a limited time for the connections.
 */
#include "host/platform/registry_endpoint.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "host/log/log.h"
#include "host/process/identity.h"

namespace host::platform {

namespace ep = host::registry::endpoint;
using host::registry::Caller;
using host::registry::Store;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kLog = "registry endpoint";
constexpr auto kSendTimeout = std::chrono::seconds(10);
// Room for the reply's other fields within one message.
constexpr std::size_t kMaxData = ep::kMaxMessage - (1u << 20);

// Closes the key on each way out of the scope. A null handle is allowed, so it can be set up
// before the status of the open is checked.
struct KeyCloser {
    HKEY h;
    ~KeyCloser() {
        if (h) RegCloseKey(h);
    }
};

// Names reach the registry calls as zero-terminated strings, so an inner zero would cut them
// short: "a\0b" would act on "a".
bool has_zero(const std::u16string& s) { return s.find(u'\0') != std::u16string::npos; }

// The request's key, opened again for the caller with the rights its handle has.
LSTATUS open_base(const std::shared_ptr<Store>& store, const Caller& caller, const ep::Request& req, HKEY* h) {
    if (has_zero(req.path) || has_zero(req.subkey) || has_zero(req.name) || has_zero(req.klass))
        return ERROR_INVALID_PARAMETER;
    // Only the seven predefined roots, 0x80000000 to 0x80000006, are taken. A client's handle has
    // no meaning in this process, so a request names its key by root and path.
    if (req.root < 0x80000000u || req.root > 0x80000006u) return ERROR_INVALID_HANDLE;
    LSTATUS st = host::registry::open_key_as(store, caller, HALVO_PREDEFINED_HKEY(req.root), req.path, req.sam, h);
    // The key a client's handle names has gone since the handle was opened.
    if (st == ERROR_FILE_NOT_FOUND && !req.path.empty()) st = ERROR_KEY_DELETED;
    return st;
}

using Reserve = std::function<bool(std::size_t)>;

// Carries out one request and returns its status. The key is opened afresh each time as the
// caller, so no handle is kept between requests. On failure `rep` may be partly filled;
// serve_registry_request clears it.
LSTATUS carry_out(const std::shared_ptr<Store>& store, const Caller& caller, const ep::Request& req, ep::Reply& rep,
                  const Reserve& reserve) {
    // Value data read for a reply, and its encoding, before they are made.
    auto room = [&](DWORD size) { return !reserve || reserve(2 * static_cast<std::size_t>(size)); };
    // A value of 1000 bytes reserves 2000: once for the data and once for the encoded copy that is
    // made while the data still exists. With no `reserve` function there is no such limit.
    HKEY h = nullptr;
    LSTATUS st = open_base(store, caller, req, &h);
    if (st) return st;
    KeyCloser closer{h};
    switch (req.op) {
        // The subkey is opened only to learn whether the caller may have it with `new_sam`, and
        // closed again. The status is the whole answer, since later requests name the key by its
        // path.
        case ep::Op::Open: {
            HKEY sub = nullptr;
            st = RegOpenKeyExW(h, req.subkey.c_str(), 0, req.new_sam, &sub);
            KeyCloser c{sub};
            return st;
        }
        case ep::Op::Create: {
            HKEY sub = nullptr;
            // A copy, because the call takes the class through a non-const pointer. A null pointer
            // says that no class was given, which is not the same as an empty one.
            std::u16string klass = req.klass;
            st = RegCreateKeyExW(h, req.subkey.c_str(), 0, req.has_class ? klass.data() : nullptr, req.options,
                                 req.new_sam, nullptr, &sub, &rep.disposition);
            KeyCloser c{sub};
            return st;
        }
        case ep::Op::QueryValue: {
            // With no buffer, the first call gives only the type and the size.
            DWORD size = 0;
            st = RegQueryValueExW(h, req.name.c_str(), nullptr, &rep.type, nullptr, &size);
            // The value can grow between the size query and the read. The failed read leaves the
            // new size in `size`, and the next round reserves and allocates for that. Reservations
            // add up: 1000 bytes that grew to 3000 hold 2000 + 6000 = 8000 until the request is
            // done.
            for (int tries = 0; st == ERROR_SUCCESS && tries < 8; ++tries) {
                if (size > kMaxData || !room(size)) return ERROR_NOT_ENOUGH_QUOTA;
                rep.data.resize(size);
                st = RegQueryValueExW(h, req.name.c_str(), nullptr, &rep.type, reinterpret_cast<LPBYTE>(rep.data.data()),
                                      &size);
                if (st == ERROR_MORE_DATA) {
                    st = ERROR_SUCCESS;  // it grew meanwhile
                    continue;
                }
                // The value may have shrunk since its size was asked, so the buffer is cut to what
                // was read.
                rep.data.resize(size);
                return st;
            }
            return st;
        }
        case ep::Op::SetValue:
            return RegSetValueExW(h, req.name.c_str(), 0, req.type, reinterpret_cast<const BYTE*>(req.data.data()),
                                  static_cast<DWORD>(req.data.size()));
        case ep::Op::SetValues: {
            std::vector<ep::PackedValue> values;
            if (!ep::unpack_values(req.data, values)) return ERROR_INVALID_PARAMETER;
            // The entries point into `values`, which must stay unchanged and alive until the call
            // returns.
            std::vector<REG_VALUE_WRITE> writes;
            for (const auto& v : values)
                writes.push_back({v.name.c_str(), v.type, reinterpret_cast<const BYTE*>(v.data.data()),
                                  static_cast<DWORD>(v.data.size())});
            return RegSetValuesW(h, static_cast<DWORD>(writes.size()), writes.data());
        }
        case ep::Op::DeleteValue: return RegDeleteValueW(h, req.name.c_str());
        case ep::Op::DeleteKey:
            // Mode 0 deletes a key that has no subkeys, mode 1 deletes a key with all below it,
            // and mode 2 empties the opened key but leaves the key itself.
            switch (req.mode) {
                case 0: return RegDeleteKeyW(h, req.subkey.c_str());
                case 1: return SHDeleteKeyW(h, req.subkey.c_str());
                case 2: return RegDeleteTreeW(h, nullptr);
                default: return ERROR_INVALID_PARAMETER;
            }
        case ep::Op::EnumKey: {
            std::u16string name(MAX_REG_KEY_NAME + 1, u'\0'), klass(32768, u'\0');
            // On input the lengths count the whole buffer with its terminator; on return they hold
            // the characters without it. For a key named "abc", `cn` comes back as 3 and the name
            // is cut to that.
            DWORD cn = static_cast<DWORD>(name.size()), cc = static_cast<DWORD>(klass.size());
            FILETIME ft{};
            st = RegEnumKeyExW(h, req.index, name.data(), &cn, nullptr, klass.data(), &cc, &ft);
            if (st) return st;
            rep.name = name.substr(0, cn);
            rep.klass = klass.substr(0, cc);
            rep.last_write = host::win::to_u64(ft);
            return ERROR_SUCCESS;
        }
        case ep::Op::EnumValue: {
            std::u16string name(MAX_REG_VALUE_NAME + 1, u'\0');
            // Each round asks for the size and then reads, as the value can change in between.
            // Both calls go by index, so another value may have moved into the place; name, type
            // and data are therefore all taken from the second call. After eight rounds of growth
            // the client gets ERROR_MORE_DATA.
            for (int tries = 0; tries < 8; ++tries) {
                DWORD cn = static_cast<DWORD>(name.size()), size = 0;
                st = RegEnumValueW(h, req.index, name.data(), &cn, nullptr, &rep.type, nullptr, &size);
                if (st) return st;
                if (size > kMaxData || !room(size)) return ERROR_NOT_ENOUGH_QUOTA;
                rep.data.resize(size);
                // The size query has overwritten `cn` with the length of the name, so the buffer's
                // full size must be set again before the read.
                cn = static_cast<DWORD>(name.size());
                st = RegEnumValueW(h, req.index, name.data(), &cn, nullptr, &rep.type,
                                   reinterpret_cast<LPBYTE>(rep.data.data()), &size);
                if (st == ERROR_MORE_DATA) continue;
                if (st) return st;
                rep.name = name.substr(0, cn);
                rep.data.resize(size);
                return ERROR_SUCCESS;
            }
            return ERROR_MORE_DATA;
        }
        case ep::Op::QueryInfo: {
            std::u16string klass(32768, u'\0');
            DWORD cc = static_cast<DWORD>(klass.size());
            FILETIME ft{};
            st = RegQueryInfoKeyW(h, klass.data(), &cc, nullptr, &rep.subkeys, &rep.max_subkey, &rep.max_class,
                                  &rep.values, &rep.max_value_name, &rep.max_value_data, nullptr, &ft);
            if (st) return st;
            rep.klass = klass.substr(0, cc);
            rep.last_write = host::win::to_u64(ft);
            // The narrow forms' lengths, for the A calls on the client's side.
            return RegQueryInfoKeyA(h, nullptr, nullptr, nullptr, nullptr, &rep.max_subkey_utf8, &rep.max_class_utf8,
                                    nullptr, &rep.max_value_name_utf8, nullptr, nullptr, nullptr);
        }
        case ep::Op::GetAttributes: {
            host::registry::KeyAttributes a;
            st = host::registry::get_key_attributes(h, &a);
            if (st) return st;
            rep.owner = a.rules.owner;
            rep.read = static_cast<std::uint8_t>(a.rules.read);
            rep.write = static_cast<std::uint8_t>(a.rules.write);
            rep.is_volatile = a.is_volatile ? 1 : 0;
            return ERROR_SUCCESS;
        }
        case ep::Op::SetRules: {
            // Checked before the casts, so that no number other than 0 or 1 becomes an Access
            // value.
            if (req.read > 1 || req.write > 1) return ERROR_INVALID_PARAMETER;
            host::registry::KeyRules rules{req.owner, static_cast<host::registry::Access>(req.read),
                                           static_cast<host::registry::Access>(req.write)};
            return host::registry::set_key_rules(h, rules, req.subtree);
        }
        case ep::Op::Flush: return RegFlushKey(h);
        case ep::Op::Watch: return ERROR_INVALID_FUNCTION;  // served on its own connection
    }
    return ERROR_INVALID_FUNCTION;
}

}  // namespace

// Turns exceptions into a status, so that a request that runs out of memory or throws a standard
// exception still gets an answer and its connection thread goes on.
ep::Reply serve_registry_request(const std::shared_ptr<Store>& store, const Caller& caller, const ep::Request& req,
                                 const Reserve& reserve) {
    ep::Reply rep;
    try {
        rep.status = carry_out(store, caller, req, rep, reserve);
    } catch (const std::bad_alloc&) {
        rep = ep::Reply{};
        rep.status = ERROR_OUTOFMEMORY;
    } catch (const std::exception& e) {
        host::log::error(kLog, std::string("request failed: ") + e.what());
        rep = ep::Reply{};
        rep.status = ERROR_INTERNAL_ERROR;
    }
    if (rep.status != ERROR_SUCCESS) {
        // A failure carries nothing else.
        LSTATUS st = rep.status;
        rep = ep::Reply{};
        rep.status = st;
    }
    return rep;
}

// Held by the endpoint, the accept thread and each connection thread through shared pointers, so
// it outlives stop() when a connection is slow to end.
struct RegistryEndpoint::State {
    Options options;
    std::shared_ptr<Store> store;
    std::filesystem::path socket;
    // `listen_fd` and `lock_fd` are closed by stop(), or by a failed start().
    int listen_fd = -1, lock_fd = -1, stop_fd = -1;
    std::thread acceptor;

    // Guards `active`, `per_user` and `buffered`. A uid's entry is erased when its count returns
    // to zero, so the maps do not grow with every uid that ever connected.
    std::mutex mutex;
    std::condition_variable idle;
    std::size_t active = 0;
    std::map<uid_t, std::size_t> per_user;
    std::map<uid_t, std::size_t> buffered;  // bytes reserved for messages, per uid

    ~State() {
        // Closed here and not in stop(), because a connection thread that is still running may be
        // polling it.
        if (stop_fd >= 0) ::close(stop_fd);
    }
};

namespace {

using StatePtr = std::shared_ptr<RegistryEndpoint::State>;

// A registration on the connection's own behalf: armed at once, answered when the key
// changes; the connection ends with it (or when the client leaves or we stop).
void serve_watch(RegistryEndpoint::State& s, int fd, const Caller& caller, const ep::Request& req) {
    ep::Reply rep;
    HKEY h = nullptr;
    LSTATUS st = open_base(s.store, caller, req, &h);
    struct Fired {
        int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        ~Fired() {
            if (fd >= 0) ::close(fd);
        }
    };
    // Shared with the callback, which may run as this function returns; the descriptor stays open
    // until both have let go of it.
    auto fired = std::make_shared<Fired>();
    if (st == ERROR_SUCCESS && fired->fd < 0) st = ERROR_NOT_ENOUGH_MEMORY;
    if (st == ERROR_SUCCESS)
        st = host::registry::notify_change(h, req.subtree, req.mode, [fired] {
            std::uint64_t one = 1;
            [[maybe_unused]] auto n = ::write(fired->fd, &one, sizeof one);
        });
    KeyCloser closer{h};
    rep.status = st;
    // Event 1 tells the client that the watch is armed, so a change it makes after this reply is
    // noticed. Event 2, sent below, tells that the key changed. A failed registration has event 0
    // and its status, and ends the connection.
    rep.event = st == ERROR_SUCCESS ? 1 : 0;
    if (!ep::send_message(fd, ep::encode(rep), Clock::now() + kSendTimeout) || st != ERROR_SUCCESS) return;
    // Waits without a time limit for the first of three things: the client sending or leaving, the
    // key changing, or the endpoint stopping. The change alone gets a second reply.
    pollfd p[3] = {{fd, POLLIN | POLLRDHUP, 0}, {fired->fd, POLLIN, 0}, {s.stop_fd, POLLIN, 0}};
    while (::poll(p, 3, -1) < 0 && errno == EINTR) {
    }
    if (p[1].revents & POLLIN) {
        rep.event = 2;
        ep::send_message(fd, ep::encode(rep), Clock::now() + kSendTimeout);
    }
}

// Bytes one connection holds for its message, counted against its uid's share.
class Held {
public:
    Held(RegistryEndpoint::State& s, uid_t uid) : s_(s), uid_(uid) {}
    ~Held() { release(); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    bool reserve(std::size_t n) {
        std::lock_guard<std::mutex> lock(s_.mutex);
        std::size_t& used = s_.buffered[uid_];
        // `used` never passes the limit, so the subtraction cannot wrap, while `used + n` could
        // for a huge `n`. With a limit of 10000 and 8000 used, 2000 more fits and 2001 is refused.
        if (n > s_.options.max_buffered_per_user - used) {
            // The lookup above made an entry for a uid that holds nothing; take it out again.
            if (used == 0) s_.buffered.erase(uid_);
            return false;
        }
        used += n;
        bytes_ += n;
        return true;
    }
    void release() {
        // May be called early and again by the destructor. With nothing held it must also not look
        // up the uid, which would leave an empty entry in the map.
        if (!bytes_) return;
        std::lock_guard<std::mutex> lock(s_.mutex);
        if ((s_.buffered[uid_] -= bytes_) == 0) s_.buffered.erase(uid_);
        bytes_ = 0;
    }

private:
    RegistryEndpoint::State& s_;
    uid_t uid_;
    // What this connection has reserved, part of the uid's total in `buffered`, so that release()
    // gives back no other connection's share.
    std::size_t bytes_ = 0;
};

// Runs on a detached thread that owns `fd` and one place in the connection counts; both are given
// up at the end. `caller` is fixed at accept, so all requests on the connection run with the same
// identity.
void serve_connection(StatePtr s, int fd, Caller caller, uid_t uid) {
    const std::string from = "uid " + std::to_string(uid);
    for (;;) {
        // One per message, declared before the buffer and the limits so that it is destroyed after
        // them: the buffer is gone before its bytes are given back, and the callback's reference
        // to `held` stays good.
        Held held(*s, uid);
        ep::MessageBuffer body;
        ep::RecvLimits limits;
        limits.first_byte = Clock::now() + s->options.idle_timeout;
        limits.message_time = s->options.message_timeout;
        limits.stop_fd = s->stop_fd;
        limits.reserve = [&held](std::size_t n) { return held.reserve(n); };
        ep::IoResult r = ep::recv_message(fd, body, limits);
        if (r == ep::IoResult::OverBudget) {
            host::log::warning(kLog, "a message from " + from + " is past its share of buffered bytes; refused");
            ep::Reply rep;
            rep.status = ERROR_NOT_ENOUGH_QUOTA;
            if (!ep::send_message(fd, ep::encode(rep), Clock::now() + kSendTimeout)) break;
            // Being over the share refuses this message but not the connection, and `held` returns
            // whatever was reserved for it.
            continue;
        }
        if (r != ep::IoResult::Ok) {
            if (r == ep::IoResult::Bad) host::log::warning(kLog, "malformed message from " + from);
            if (r == ep::IoResult::TimedOut)
                host::log::warning(kLog, "a message from " + from + " did not end in time; connection closed");
            break;
        }
        ep::Request req;
        bool ok = ep::decode(body.view(), req);
        body.release();  // the request holds the same bytes, still counted
        if (!ok) {
            host::log::warning(kLog, "malformed request from " + from + "; connection closed");
            break;
        }
        if (req.op == ep::Op::Watch) {
            // A watch can wait for a long time, and its request should not count against the uid's
            // share meanwhile.
            held.release();
            serve_watch(*s, fd, caller, req);
            break;
        }
        // The same reservation function serves the reply, so a large value counts with the request
        // against one share until the reply has been sent.
        ep::Reply rep = serve_registry_request(s->store, caller, req, limits.reserve);
        // Frees the request's data before the send, which can take up to kSendTimeout with a slow
        // client.
        req = ep::Request{};
        if (!ep::send_message(fd, ep::encode(rep), Clock::now() + kSendTimeout)) break;
    }
    ::close(fd);
    // The last use of the shared counts. stop() waits for `active` to reach zero, so the socket is
    // closed before this.
    std::lock_guard<std::mutex> lock(s->mutex);
    if (--s->per_user[uid] == 0) s->per_user.erase(uid);
    --s->active;
    s->idle.notify_all();
}

void accept_loop(StatePtr s) {
    for (;;) {
        pollfd p[2] = {{s->listen_fd, POLLIN, 0}, {s->stop_fd, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            host::log::error(kLog, std::string("poll: ") + std::strerror(errno));
            return;
        }
        if (p[1].revents & POLLIN) return;
        int fd = ::accept4(s->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // Out of descriptors, the pending connection keeps the listener readable and poll
            // would return at once. The pause stops the loop from spinning until some are freed.
            if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        auto peer = host::process::peer_of_socket(fd);
        if (!peer) {
            ::close(fd);
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(s->mutex);
            if (s->active >= s->options.max_connections || s->per_user[peer->uid] >= s->options.max_per_user) {
                // The lookup may have made an entry of zero for a uid without connections, as when
                // the total limit is what refused it.
                if (s->per_user[peer->uid] == 0) s->per_user.erase(peer->uid);
                host::log::warning(kLog, "too many connections; refusing uid " + std::to_string(peer->uid));
                ::close(fd);
                continue;
            }
            // Counted under the same lock as the check, and before the thread exists, so stop()
            // cannot see zero while a connection is about to start.
            ++s->active;
            ++s->per_user[peer->uid];
        }
        // The rights come from what the system reports of the socket's peer, its group and
        // supplementary groups, and not from anything in a request.
        std::vector<std::uint32_t> gids{static_cast<std::uint32_t>(peer->gid)};
        gids.insert(gids.end(), peer->groups.begin(), peer->groups.end());
        Caller caller = Caller::make(peer->uid, std::move(gids));
        try {
            std::thread(serve_connection, s, fd, std::move(caller), peer->uid).detach();
        } catch (const std::system_error&) {
            ::close(fd);
            // No thread took over the connection, so its place in the counts is given back here.
            std::lock_guard<std::mutex> lock(s->mutex);
            if (--s->per_user[peer->uid] == 0) s->per_user.erase(peer->uid);
            --s->active;
        }
    }
}

}  // namespace

RegistryEndpoint::RegistryEndpoint() = default;

RegistryEndpoint::~RegistryEndpoint() { stop(); }

bool RegistryEndpoint::start(const Options& options, std::string& error) {
    // An earlier run of this object must let go of its lock first, or the flock below would fail
    // against it.
    stop();
    auto s = std::make_shared<State>();
    s->options = options;
    s->socket = options.socket.empty() ? ep::socket_path() : options.socket;
    // Closes what has been opened so far; `stop_fd` is left to State's destructor. `state_` is set
    // only at the end, so after a failure the endpoint counts as not running.
    auto fail = [&](const std::string& what) {
        error = what;
        if (s->listen_fd >= 0) ::close(s->listen_fd);
        if (s->lock_fd >= 0) ::close(s->lock_fd);
        return false;
    };
    try {
        s->store = host::registry::default_store();
    } catch (const std::exception& e) {
        return fail(std::string("cannot open the registry: ") + e.what());
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The terminator must fit too: with the 108 bytes of `sun_path` on Linux, a path of 107 bytes
    // passes and one of 108 is refused.
    if (s->socket.native().size() >= sizeof addr.sun_path) return fail("socket path too long: " + s->socket.string());
    std::memcpy(addr.sun_path, s->socket.c_str(), s->socket.native().size() + 1);
    std::error_code ec;
    std::filesystem::create_directories(s->socket.parent_path(), ec);

    std::string lock_path = s->socket.string() + ".lock";
    s->lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (s->lock_fd < 0) return fail("cannot open " + lock_path + ": " + std::strerror(errno));
    // The kernel drops the lock when its holder dies, so a lock file left behind does not block a
    // new start. The lock must be held before the old socket is unlinked, or this would take away
    // the socket of a running service.
    if (::flock(s->lock_fd, LOCK_EX | LOCK_NB) != 0) return fail("another platform service is running");
    ::unlink(s->socket.c_str());  // left by one that died
    s->listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s->listen_fd < 0) return fail(std::string("socket: ") + std::strerror(errno));
    if (::bind(s->listen_fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        return fail("cannot bind " + s->socket.string() + ": " + std::strerror(errno));
    ::chmod(s->socket.c_str(), 0666);
    // The mode is opened to all users before this, as no client can connect until the socket
    // listens. Which keys a user may reach is decided per request, in open_base.
    if (::listen(s->listen_fd, 128) != 0) return fail(std::string("listen: ") + std::strerror(errno));
    s->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s->stop_fd < 0) return fail(std::string("eventfd: ") + std::strerror(errno));
    s->acceptor = std::thread(accept_loop, s);
    state_ = std::move(s);
    host::log::info(kLog, "serving " + state_->socket.string());
    return true;
}

RegistryEndpoint::Stats RegistryEndpoint::stats() const {
    Stats st;
    if (!state_) return st;
    std::lock_guard<std::mutex> lock(state_->mutex);
    st.connections = state_->active;
    // The sum over all uids: 3000 held by one and 5000 by another give 8000.
    for (const auto& [uid, n] : state_->buffered) st.buffered += n;
    return st;
}

void RegistryEndpoint::stop() {
    if (!state_) return;
    // Moved out, so that a second stop(), such as the destructor's, finds nothing to do.
    auto s = std::move(state_);
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(s->stop_fd, &one, sizeof one);  // stays readable: every wait sees it
    // Once the accept thread has ended no connection can be added, so `active` can only fall. The
    // listener is closed after the join because that thread polls it.
    if (s->acceptor.joinable()) s->acceptor.join();
    ::close(s->listen_fd);
    ::unlink(s->socket.c_str());
    {
        std::unique_lock<std::mutex> lock(s->mutex);
        // After five seconds the remaining threads are left to finish with their own references to
        // the State. The lock is given up last, after the socket file is gone, so that a service
        // starting next cannot have its new socket unlinked here.
        if (!s->idle.wait_for(lock, std::chrono::seconds(5), [&] { return s->active == 0; }))
            host::log::warning(kLog, "stopping with requests still running");
    }
    ::close(s->lock_fd);
}

}  // namespace host::platform
