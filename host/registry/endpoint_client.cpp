// The Win32 calls' side of the registry endpoint (endpoint_client.h).
//
// One connection per process carries the calls, one at a time; a notification
// registration has a connection of its own, which the service answers when the change
// comes. The service must be root (or this process's own user, who could do all of it
// anyway): the socket file and the peer behind it are checked at every connect.
#include "host/registry/endpoint_client.h"

#include <dlfcn.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "host/log/log.h"
#include "host/paths/paths.h"
#include "host/registry/endpoint.h"

namespace host::registry::detail {

pid_t owner_pid(const KeyObject& key) { return key.remote ? key.remote->pid : key.store->pid(); }

namespace endpoint_client {
namespace {

namespace ep = host::registry::endpoint;
using Clock = std::chrono::steady_clock;
constexpr auto kCallTimeout = std::chrono::seconds(10);
constexpr std::string_view kLog = "registry";

std::atomic<bool> g_warned{false};

// A connection to the endpoint, or -1 with the status the caller should see: the
// store is closed to this process and nobody can be asked (ERROR_ACCESS_DENIED).
int connect_endpoint(LSTATUS* status) {
    *status = ERROR_ACCESS_DENIED;
    auto path = ep::socket_path();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    auto warn = [&](const std::string& why) {
        if (!g_warned.exchange(true)) host::log::warning(kLog, "registry endpoint " + path.string() + ": " + why);
    };
    if (path.native().size() >= sizeof addr.sun_path) {
        warn("path too long");
        return -1;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
        warn("not running");
        return -1;
    }
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
        warn("socket belongs to uid " + std::to_string(st.st_uid) + "; refused");
        return -1;
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    timeval tv{static_cast<time_t>(kCallTimeout.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);  // bounds a connect to a full backlog
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        warn(std::string("cannot connect: ") + std::strerror(errno));
        ::close(fd);
        return -1;
    }
    ucred peer{};
    socklen_t len = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || (peer.uid != 0 && peer.uid != ::geteuid())) {
        warn("served by uid " + std::to_string(peer.uid) + "; refused");
        ::close(fd);
        return -1;
    }
    g_warned = false;
    *status = ERROR_SUCCESS;
    return fd;
}

struct Connection {
    std::mutex mutex;
    int fd = -1;
    pid_t pid = 0;
};

// Never destroyed: calls may come during exit.
Connection& connection() {
    static Connection* c = new Connection;
    return *c;
}

// An idle connection that is readable has been closed by the service (or holds
// something nobody asked for): either way it is of no more use.
bool stale(int fd) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    return ::poll(&p, 1, 0) != 0;
}

// One request and its reply. The result is the transport's: the reply's own status is
// the operation's.
LSTATUS call(const ep::Request& req, ep::Reply* rep) {
    std::string body = ep::encode(req);
    if (body.size() > ep::kMaxMessage) return ERROR_INVALID_PARAMETER;
    Connection& c = connection();
    std::lock_guard<std::mutex> lock(c.mutex);
    if (c.fd >= 0 && (c.pid != ::getpid() || stale(c.fd))) {
        ::close(c.fd);  // after fork() only our copy goes; the parent keeps its connection
        c.fd = -1;
    }
    if (c.fd < 0) {
        LSTATUS st;
        c.fd = connect_endpoint(&st);
        if (c.fd < 0) return st;
        c.pid = ::getpid();
    }
    auto deadline = Clock::now() + kCallTimeout;
    std::string answer;
    if (!ep::send_message(c.fd, body, deadline) || ep::recv_message(c.fd, answer, deadline) != ep::IoResult::Ok ||
        !ep::decode(answer, *rep)) {
        host::log::warning(kLog, "registry endpoint: request failed; connection dropped");
        ::close(c.fd);
        c.fd = -1;
        return ERROR_REGISTRY_IO_FAILED;
    }
    return ERROR_SUCCESS;
}

LSTATUS run(const ep::Request& req, ep::Reply* rep) {
    LSTATUS st = call(req, rep);
    return st ? st : rep->status;
}

ep::Request request(ep::Op op, const KeyObject& key) {
    ep::Request r;
    r.op = op;
    r.root = key.remote->root;
    r.path = key.remote->path;
    r.sam = key.remote->sam;
    return r;
}

KeyPtr make_key(std::uint32_t root, std::u16string path, REGSAM sam) {
    auto o = std::make_shared<KeyObject>();
    o->caller = process_caller();
    o->sid = user_sid(o->caller.uid);
    o->granted = sam;
    auto r = std::make_shared<RemoteKey>();
    r->root = root;
    r->path = std::move(path);
    r->sam = sam;
    r->pid = ::getpid();
    o->remote = std::move(r);
    return o;
}

// The path of a subkey the service accepted: "A\B\" names "A\B".
std::u16string join(const std::u16string& base, std::u16string_view sub) {
    if (!sub.empty() && sub.back() == u'\\') sub.remove_suffix(1);
    if (sub.empty()) return base;
    if (base.empty()) return std::u16string(sub);
    std::u16string r = base;
    r += u'\\';
    r += sub;
    return r;
}

struct Watches {
    std::mutex mutex;
    std::uint64_t next = 1;
    struct Entry {
        std::uint64_t token;
        int fd;
    };
    std::map<std::uint64_t, Entry> live;
};

Watches& watches() {
    static Watches* w = new Watches;
    return *w;
}

// Only one copy of this code per process may open the store: LMDB forbids two
// environments on one file in a process (closing either drops the other's locks). A
// signed library of ours carries its own copy; the program's copy exports
// halvo_registry_owner, and any other copy goes through the endpoint instead.
const char g_owner_marker = 0;

bool owns_store() {
    static const bool owns = [] {
        auto owner = reinterpret_cast<const void* (*)()>(::dlsym(RTLD_DEFAULT, "halvo_registry_owner"));
        bool mine = owner == nullptr || owner() == &g_owner_marker;
        // As designed, in every program that loads such a library: no news for its user.
        if (!mine)
            host::log::verbose(kLog,
                               "registry: a library's copy uses the endpoint; the program owns the store");
        return mine;
    }();
    return owns;
}

}  // namespace

const void* owner_marker() { return &g_owner_marker; }

bool wanted() {
    if (!owns_store()) return true;
    if (::geteuid() == 0) return false;
    static std::mutex mutex;
    static std::filesystem::path* denied = new std::filesystem::path;
    auto dir = host::paths::data_dir() / "registry";
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!denied->empty() && *denied == dir) return true;
    }
    try {
        default_store();
        return false;
    } catch (const std::system_error& e) {
        if (e.code().category() != host::win::win32_category() || e.code().value() != ERROR_ACCESS_DENIED) throw;
        std::lock_guard<std::mutex> lock(mutex);
        *denied = dir;
        return true;
    }
}

LSTATUS predefined(HKEY h, KeyPtr* out) {
    auto v = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(h));
    if (v == 0x80000004u || v == 0x80000006u) return ERROR_INVALID_HANDLE;  // performance data, dyn data
    *out = make_key(v, u"", MAXIMUM_ALLOWED);  // as a predefined key, the rules decide call by call
    return ERROR_SUCCESS;
}

LSTATUS open_key(const KeyObject& base, std::u16string_view subkey, REGSAM sam, KeyPtr* out) {
    ep::Request r = request(ep::Op::Open, base);
    r.subkey = subkey;
    r.new_sam = sam;
    ep::Reply rep;
    LSTATUS st = run(r, &rep);
    if (st) return st;
    *out = make_key(base.remote->root, join(base.remote->path, subkey), sam);
    return ERROR_SUCCESS;
}

LSTATUS create_key(const KeyObject& base, std::u16string_view subkey, const std::u16string* klass, DWORD options,
                   REGSAM sam, KeyPtr* out, DWORD* disposition) {
    ep::Request r = request(ep::Op::Create, base);
    r.subkey = subkey;
    r.has_class = klass != nullptr;
    if (klass) r.klass = *klass;
    r.options = options;
    r.new_sam = sam;
    ep::Reply rep;
    LSTATUS st = run(r, &rep);
    if (st) return st;
    if (disposition) *disposition = rep.disposition;
    *out = make_key(base.remote->root, join(base.remote->path, subkey), sam);
    return ERROR_SUCCESS;
}

LSTATUS query_value(const KeyObject& key, std::u16string_view name, ValueRecord* out) {
    ep::Request r = request(ep::Op::QueryValue, key);
    r.name = name;
    ep::Reply rep;
    LSTATUS st = run(r, &rep);
    if (st) return st;
    *out = ValueRecord{rep.type, std::u16string(name), std::move(rep.data)};
    return ERROR_SUCCESS;
}

LSTATUS set_value(const KeyObject& key, std::u16string_view name, DWORD type, const std::string& data) {
    ep::Request r = request(ep::Op::SetValue, key);
    r.name = name;
    r.type = type;
    r.data = data;
    ep::Reply rep;
    return run(r, &rep);
}

LSTATUS set_values(const KeyObject& key, const std::vector<ValueRecord>& values) {
    ep::Request r = request(ep::Op::SetValues, key);
    std::vector<ep::PackedValue> packed;
    for (const ValueRecord& v : values) packed.push_back({v.type, v.name, v.data});
    r.data = ep::pack_values(packed);
    ep::Reply rep;
    return run(r, &rep);
}

LSTATUS delete_value(const KeyObject& key, std::u16string_view name) {
    ep::Request r = request(ep::Op::DeleteValue, key);
    r.name = name;
    ep::Reply rep;
    return run(r, &rep);
}

LSTATUS delete_key(const KeyObject& key, std::u16string_view subkey, DeleteMode mode) {
    ep::Request r = request(ep::Op::DeleteKey, key);
    r.subkey = subkey;
    r.mode = mode == DeleteMode::Key ? 0 : mode == DeleteMode::Tree ? 1 : 2;
    ep::Reply rep;
    return run(r, &rep);
}

LSTATUS enum_key(const KeyObject& key, DWORD index, MergedKey* out) {
    ep::Request r = request(ep::Op::EnumKey, key);
    r.index = index;
    ep::Reply rep;
    LSTATUS st = run(r, &rep);
    if (st) return st;
    *out = MergedKey{std::move(rep.name), std::move(rep.klass), rep.last_write};
    return ERROR_SUCCESS;
}

LSTATUS enum_value(const KeyObject& key, DWORD index, ValueRecord* out) {
    ep::Request r = request(ep::Op::EnumValue, key);
    r.index = index;
    ep::Reply rep;
    LSTATUS st = run(r, &rep);
    if (st) return st;
    *out = ValueRecord{rep.type, std::move(rep.name), std::move(rep.data)};
    return ERROR_SUCCESS;
}

LSTATUS query_info(const KeyObject& key, KeyInfo* out) {
    ep::Request r = request(ep::Op::QueryInfo, key);
    ep::Reply rep;
    LSTATUS st = run(r, &rep);
    if (st) return st;
    KeyInfo i;
    i.subkeys = rep.subkeys;
    i.max_subkey = rep.max_subkey;
    i.max_subkey_utf8 = rep.max_subkey_utf8;
    i.max_class = rep.max_class;
    i.max_class_utf8 = rep.max_class_utf8;
    i.values = rep.values;
    i.max_value_name = rep.max_value_name;
    i.max_value_name_utf8 = rep.max_value_name_utf8;
    i.max_value_data = rep.max_value_data;
    i.last_write = rep.last_write;
    i.klass = std::move(rep.klass);
    *out = std::move(i);
    return ERROR_SUCCESS;
}

LSTATUS get_attributes(const KeyObject& key, KeyAttributes* out) {
    ep::Request r = request(ep::Op::GetAttributes, key);
    ep::Reply rep;
    LSTATUS st = run(r, &rep);
    if (st) return st;
    if (rep.read > 1 || rep.write > 1) return ERROR_INVALID_DATA;
    out->rules = KeyRules{rep.owner, static_cast<Access>(rep.read), static_cast<Access>(rep.write)};
    out->is_volatile = rep.is_volatile != 0;
    return ERROR_SUCCESS;
}

LSTATUS set_rules(const KeyObject& key, const KeyRules& rules, bool subtree) {
    ep::Request r = request(ep::Op::SetRules, key);
    r.owner = rules.owner;
    r.read = static_cast<std::uint8_t>(rules.read);
    r.write = static_cast<std::uint8_t>(rules.write);
    r.subtree = subtree;
    ep::Reply rep;
    return run(r, &rep);
}

LSTATUS flush(const KeyObject& key) {
    ep::Reply rep;
    return run(request(ep::Op::Flush, key), &rep);
}

LSTATUS notify(const KeyObject& key, std::uint64_t token, bool subtree, DWORD filter, std::function<void()> on_change) {
    LSTATUS st;
    int fd = connect_endpoint(&st);
    if (fd < 0) return st;
    ep::Request r = request(ep::Op::Watch, key);
    r.subtree = subtree;
    r.mode = filter;
    ep::Reply rep;
    std::string answer;
    auto deadline = Clock::now() + kCallTimeout;
    if (!ep::send_message(fd, ep::encode(r), deadline) || ep::recv_message(fd, answer, deadline) != ep::IoResult::Ok ||
        !ep::decode(answer, rep) || (rep.status == ERROR_SUCCESS && rep.event != 1)) {
        ::close(fd);
        return ERROR_REGISTRY_IO_FAILED;
    }
    if (rep.status) {
        ::close(fd);
        return rep.status;
    }
    // Armed: the service saw the key as it is now; the next change (or the end of the
    // connection, or the handle's closing) fires.
    Watches& w = watches();
    std::uint64_t id;
    {
        std::lock_guard<std::mutex> lock(w.mutex);
        id = w.next++;
        w.live[id] = Watches::Entry{token, fd};
    }
    std::thread([fd, id, fire = std::move(on_change)] {
        std::string body;
        ep::recv_message(fd, body, Clock::time_point::max());
        {
            Watches& ws = watches();
            std::lock_guard<std::mutex> lock(ws.mutex);
            ws.live.erase(id);
        }
        ::close(fd);
        fire();
    }).detach();
    return ERROR_SUCCESS;
}

void handle_closed(std::uint64_t token) {
    Watches& w = watches();
    std::lock_guard<std::mutex> lock(w.mutex);
    for (auto& [id, e] : w.live)
        if (e.token == token) ::shutdown(e.fd, SHUT_RDWR);  // its thread wakes, fires and closes it
}

}  // namespace endpoint_client
}  // namespace host::registry::detail

extern "C" __attribute__((visibility("default"))) const void* halvo_registry_owner() {
    return host::registry::detail::endpoint_client::owner_marker();
}
