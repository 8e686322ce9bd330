/*
 * Builds, frames and parses D-Bus messages by hand over a Unix socket, to follow logind's sleep
 * signal and to send it single requests. Both uses start in open_bus, which authenticates in text
 * and then sends Hello without waiting for the reply, so the readers must pass over replies they
 * did not ask for. Received bytes pile up in a buffer; frame_length finds where a message ends,
 * parse splits it and body_values decodes its body. The listener keeps its connection and logind's
 * owner name between reads, while call_logind opens a connection for one call.
 */
#include "host/os/logind_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace host::os::dbus {
namespace {

constexpr const char* kBusName = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";
constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";

// ---- writing (little endian) ----
struct Writer {
    // Padding is counted from the start of this buffer, so the buffer must later land on an 8-byte
    // boundary of the message.
    std::vector<std::uint8_t> b;
    void pad(std::size_t a) {
        while (b.size() % a) b.push_back(0);
    }
    void u8(std::uint8_t v) { b.push_back(v); }
    void u32(std::uint32_t v) {
        pad(4);
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    void str(const std::string& s) {
        u32(static_cast<std::uint32_t>(s.size()));
        b.insert(b.end(), s.begin(), s.end());
        b.push_back(0);
    }
    void sig(const std::string& s) {
        u8(static_cast<std::uint8_t>(s.size()));
        b.insert(b.end(), s.begin(), s.end());
        b.push_back(0);
    }
    // One header field: aligned to 8, the code, then a variant (type signature and value). Code 1,
    // type 'o' and "/a" give 01, 01 6f 00, 02 00 00 00, 2f 61 00: 11 bytes, so the next field
    // begins at offset 16.
    void field(std::uint8_t code, char type, const std::string& value) {
        pad(8);
        u8(code);
        sig(std::string(1, type));
        if (type == 'g')
            sig(value);
        else
            str(value);
    }
};

// ---- reading, every offset checked ----
struct Reader {
    std::span<const std::uint8_t> b;
    bool little;
    // Invariant: never passes b.size(), which keeps b.size() - at from wrapping below zero in the
    // length checks.
    std::size_t at = 0;
    bool align(std::size_t a) {
        std::size_t to = (at + a - 1) / a * a;
        if (to > b.size()) return false;
        at = to;
        return true;
    }
    bool u8(std::uint8_t& v) {
        if (at >= b.size()) return false;
        v = b[at++];
        return true;
    }
    bool u32(std::uint32_t& v) {
        if (!align(4) || b.size() - at < 4) return false;
        v = 0;
        for (int i = 0; i < 4; ++i) {
            std::uint32_t byte = b[at + static_cast<std::size_t>(little ? i : 3 - i)];
            v |= byte << (8 * i);
        }
        at += 4;
        return true;
    }
    bool str(std::string& s) {
        std::uint32_t n = 0;
        // With a 64-bit size_t, widening the length before adding the closing zero keeps
        // 0xFFFFFFFF from wrapping to 0 and passing the check.
        if (!u32(n) || b.size() - at < static_cast<std::size_t>(n) + 1 || b[at + n] != 0) return false;
        s.assign(reinterpret_cast<const char*>(b.data() + at), n);
        at += n + 1;
        return true;
    }
    bool sig(std::string& s) {
        std::uint8_t n = 0;
        if (!u8(n) || b.size() - at < static_cast<std::size_t>(n) + 1 || b[at + n] != 0) return false;
        s.assign(reinterpret_cast<const char*>(b.data() + at), n);
        at += n + 1;
        return true;
    }
};

bool write_all(int fd, const void* p, std::size_t n) {
    auto* c = static_cast<const char*>(p);
    while (n) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would
        // end the process.
        ssize_t w = ::send(fd, c, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        c += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// One line of the authentication exchange, within a bounded wait.
bool read_line(int fd, std::string& line) {
    line.clear();
    // Reads byte by byte so that nothing past the line end is taken from the socket. A line that
    // reaches 512 bytes without CR LF fails, and the 5 seconds apply to each byte, not to the
    // whole line.
    while (line.size() < 512) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1) return false;
        char c;
        ssize_t r = ::recv(fd, &c, 1, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r != 1) return false;
        line += c;
        if (line.size() >= 2 && line.ends_with("\r\n")) return true;
    }
    return false;
}

// Pre-incremented, so the first serial is 1: D-Bus forbids 0, and a reply_serial of 0 here means
// "not a reply".
std::atomic<std::uint32_t> g_serial{0};

std::vector<std::uint8_t> call(const std::string& member, const std::vector<std::string>& args, std::uint32_t& serial) {
    Message m;
    m.type = kMethodCall;
    m.serial = serial = ++g_serial;
    m.path = kBusPath;
    m.interface = kBusName;
    m.member = member;
    m.destination = kBusName;
    return encode(m, args);
}

}  // namespace

// Body and fields get buffers of their own because the fixed header in front carries both lengths.
// Their padding stays right since the fields land at offset 16 and the body on a multiple of 8.
// With a boolean given, the strings are ignored.
std::vector<std::uint8_t> encode(const Message& m, const std::vector<std::string>& strings, std::optional<bool> boolean) {
    Writer body;
    std::string signature;
    if (boolean) {
        body.u32(*boolean ? 1 : 0);
        signature = "b";
    } else {
        for (auto& s : strings) {
            body.str(s);
            signature += 's';
        }
    }
    Writer w;
    w.u8('l');
    w.u8(m.type);
    w.u8(0);
    w.u8(1);
    w.u32(static_cast<std::uint32_t>(body.b.size()));
    w.u32(m.serial);
    Writer fields;
    auto field = [&](std::uint8_t code, char type, const std::string& v) {
        if (!v.empty()) fields.field(code, type, v);
    };
    field(1, 'o', m.path);
    field(2, 's', m.interface);
    field(3, 's', m.member);
    field(6, 's', m.destination);
    field(7, 's', m.sender);
    field(8, 'g', signature);
    if (m.reply_serial) {
        fields.pad(8);
        fields.u8(5);
        fields.sig("u");
        fields.u32(m.reply_serial);
    }
    // This length leaves out the padding after the fields; that padding is required even when the
    // body is empty.
    w.u32(static_cast<std::uint32_t>(fields.b.size()));
    w.b.insert(w.b.end(), fields.b.begin(), fields.b.end());
    w.pad(8);
    w.b.insert(w.b.end(), body.b.begin(), body.b.end());
    return w.b;
}

// Needs only the first 16 bytes. Field length 109 and body length 20 give 16 + 112 + 20 = 148, 109
// being rounded up to a multiple of 8. The sum is 64-bit, so two huge lengths exceed the limit
// instead of wrapping to a small total.
std::optional<std::size_t> frame_length(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 16) return std::size_t{0};
    if (bytes[0] != 'l' && bytes[0] != 'B') return std::nullopt;
    if (bytes[3] != 1) return std::nullopt;
    Reader r{bytes.first(16), bytes[0] == 'l', 4};
    std::uint32_t body = 0, serial = 0, fields = 0;
    r.u32(body);
    r.u32(serial);
    r.u32(fields);
    std::uint64_t total = 16 + (static_cast<std::uint64_t>(fields) + 7) / 8 * 8 + body;
    if (total > kMaxMessage) return std::nullopt;
    return static_cast<std::size_t>(total);
}

std::optional<Message> parse(std::span<const std::uint8_t> bytes) {
    auto len = frame_length(bytes);
    // Takes exactly one message. This check also proves that fields_end and body_at below lie
    // within bytes.
    if (!len || *len == 0 || *len != bytes.size()) return std::nullopt;
    Message m;
    m.little_endian = bytes[0] == 'l';
    m.type = bytes[1];
    Reader r{bytes, m.little_endian, 4};
    std::uint32_t body_len = 0, fields_len = 0;
    r.u32(body_len);
    r.u32(m.serial);
    r.u32(fields_len);
    const std::size_t fields_end = 16 + static_cast<std::size_t>(fields_len);
    // Bounded to the field array, so a field with a false length cannot run on into the padding or
    // the body.
    Reader f{bytes.first(fields_end), m.little_endian, 16};
    while (f.at < fields_end) {
        if (!f.align(8) || f.at >= fields_end) break;
        std::uint8_t code = 0;
        std::string type;
        // The value is read even for a code that is not used below, since only its end tells where
        // the next field starts.
        if (!f.u8(code) || !f.sig(type) || type.size() != 1) return std::nullopt;
        std::string text;
        std::uint32_t number = 0;
        switch (type[0]) {
        case 's':
        case 'o':
            if (!f.str(text)) return std::nullopt;
            break;
        case 'g':
            if (!f.sig(text)) return std::nullopt;
            break;
        case 'u':
            if (!f.u32(number)) return std::nullopt;
            break;
        default:
            return std::nullopt;  // no field of ours has another type
        }
        switch (code) {
        case 1: m.path = text; break;
        case 2: m.interface = text; break;
        case 3: m.member = text; break;
        case 5: m.reply_serial = number; break;
        case 6: m.destination = text; break;
        case 7: m.sender = text; break;
        case 8: m.signature = text; break;
        default: break;
        }
    }
    const std::size_t body_at = 16 + (static_cast<std::size_t>(fields_len) + 7) / 8 * 8;
    m.body.assign(bytes.begin() + static_cast<std::ptrdiff_t>(body_at), bytes.end());
    return m;
}

// An empty signature gives an empty list, not nullopt. On success there is one value per signature
// letter, so a caller that checked the signature may index the result.
std::optional<std::vector<std::string>> body_values(const Message& m) {
    Reader r{m.body, m.little_endian, 0};
    std::vector<std::string> out;
    for (char t : m.signature) {
        std::string s;
        std::uint32_t v = 0;
        if (t == 's' || t == 'o') {
            if (!r.str(s)) return std::nullopt;
            out.push_back(std::move(s));
        } else if (t == 'b') {
            if (!r.u32(v) || v > 1) return std::nullopt;
            out.push_back(v ? "1" : "0");
        } else {
            return std::nullopt;
        }
    }
    return out;
}

std::string SleepListener::system_bus_path() {
    if (const char* a = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) {
        std::string_view v(a);
        constexpr std::string_view prefix = "unix:path=";
        if (v.starts_with(prefix)) {
            // The path ends at the next key or the next address: "unix:path=/a/b,guid=1" gives
            // "/a/b".
            auto end = v.find_first_of(",;", prefix.size());
            return std::string(v.substr(prefix.size(), end == std::string_view::npos ? end : end - prefix.size()));
        }
    }
    return "/run/dbus/system_bus_socket";
}

namespace {

// A connection to the system bus, authenticated and said hello to; -1 when there is no
// bus socket, it is not root's, or the handshake fails.
int open_bus(const std::string& socket_path) {
    struct stat st{};
    // lstat does not follow a symbolic link at the path itself, so such a link fails the S_ISSOCK
    // test.
    if (::lstat(socket_path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != 0) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socket_path.size() >= sizeof addr.sun_path) return -1;
    std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    auto fail = [fd] {
        ::close(fd);
        return -1;
    };
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail();
    // The file's owner was read before connecting; this asks the kernel who is at the other end of
    // the connection actually made.
    ucred peer{};
    socklen_t plen = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &plen) != 0 || peer.uid != 0) return fail();

    // EXTERNAL takes the uid as the hex of its decimal digits: 1000 becomes "31303030".
    std::string uid = std::to_string(::geteuid()), hex;
    for (char c : uid) {
        static const char* digits = "0123456789abcdef";
        hex += digits[(c >> 4) & 0xF];
        hex += digits[c & 0xF];
    }
    std::string auth = std::string(1, '\0') + "AUTH EXTERNAL " + hex + "\r\n";
    std::string line;
    if (!write_all(fd, auth.data(), auth.size()) || !read_line(fd, line) || !line.starts_with("OK ")) return fail();
    // BEGIN has no answer: from the next byte on, the stream carries binary messages. Hello must
    // be the first of them, as the bus accepts no other call before it.
    if (!write_all(fd, "BEGIN\r\n", 7)) return fail();
    std::uint32_t serial = 0;
    auto hello = call("Hello", {}, serial);
    if (!write_all(fd, hello.data(), hello.size())) return fail();
    return fd;
}

}  // namespace

std::unique_ptr<SleepListener> SleepListener::connect(const std::string& socket_path) {
    int fd = open_bus(socket_path);
    if (fd < 0) return nullptr;
    // The object owns the descriptor from here, so the early returns below close it.
    std::unique_ptr<SleepListener> l(new SleepListener(fd));

    std::uint32_t serial = 0;
    std::string sleep_rule = std::string("type='signal',sender='") + kLogind + "',path='" + kLogindPath + "',interface='" +
                             kManager + "',member='PrepareForSleep'";
    std::string owner_rule = std::string("type='signal',sender='") + kBusName + "',member='NameOwnerChanged',arg0='" +
                             kLogind + "'";
    // Both rules go out before the owner is asked for, so a change of owner after that answer
    // still arrives as a signal.
    for (auto& msg : {call("AddMatch", {sleep_rule}, serial), call("AddMatch", {owner_rule}, serial)})
        if (!write_all(fd, msg.data(), msg.size())) return nullptr;
    auto query = call("GetNameOwner", {kLogind}, l->owner_query_);
    if (!write_all(fd, query.data(), query.size())) return nullptr;
    // Non-blocking only from here: the sends above rely on a blocking socket to go out whole,
    // while read relies on EAGAIN to know that the socket is drained.
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    return l;
}

SleepListener::~SleepListener() {
    if (fd_ >= 0) ::close(fd_);
}

// Keeps owner_ current and queues the sleep events. While owner_ is empty, before the first answer
// or after logind has left the bus, a PrepareForSleep is dropped.
void SleepListener::handle(const Message& m) {
    if (m.type == kMethodReturn && m.reply_serial == owner_query_ && owner_query_) {
        if (auto v = body_values(m); v && v->size() == 1) owner_ = (*v)[0];
        return;
    }
    if (m.type != kSignal) return;
    if (m.sender == kBusName && m.member == "NameOwnerChanged" && m.signature == "sss") {
        // The three strings are the name, its old owner and its new owner; the new owner is empty
        // when the name was given up.
        if (auto v = body_values(m); v && (*v)[0] == kLogind) owner_ = (*v)[2];
        return;
    }
    if (owner_.empty() || m.sender != owner_ || m.path != kLogindPath || m.interface != kManager ||
        m.member != "PrepareForSleep" || m.signature != "b")
        return;
    if (auto v = body_values(m)) events_.push_back((*v)[0] == "1");
}

// Drains the socket, handles the whole messages and keeps a partial one in in_ for the next call.
// Events that arrived before the connection ended are still returned.
std::vector<bool> SleepListener::read() {
    if (fd_ < 0) return {};
    std::uint8_t buf[8192];
    while (true) {
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n > 0) {
            in_.insert(in_.end(), buf, buf + n);
            // Bounds the buffer under a flood. As a message is at most kMaxMessage long, the bytes
            // held contain a whole one or cannot be framed, so the loop below makes progress.
            if (in_.size() > 2 * kMaxMessage) break;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        ::close(fd_);  // the bus went away
        fd_ = -1;
        break;
    }
    std::size_t at = 0;
    while (true) {
        auto len = frame_length(std::span(in_).subspan(at));
        if (!len) {  // cannot be framed: nothing after this can be trusted
            if (fd_ >= 0) ::close(fd_);
            fd_ = -1;
            in_.clear();
            at = 0;
            break;
        }
        if (*len == 0 || in_.size() - at < *len) break;
        if (auto m = parse(std::span(in_).subspan(at, *len))) handle(*m);
        at += *len;
    }
    in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(at));
    return std::exchange(events_, {});
}

std::optional<bool> call_logind(const std::string& socket_path, const std::string& member, bool argument,
                                int timeout_ms) {
    int fd = open_bus(socket_path);
    if (fd < 0) return std::nullopt;
    Message m;
    m.type = kMethodCall;
    m.serial = ++g_serial;
    m.path = kLogindPath;
    m.interface = kManager;
    m.member = member;
    m.destination = kLogind;
    auto bytes = encode(m, {}, argument);
    std::optional<bool> answer;
    if (write_all(fd, bytes.data(), bytes.size())) {
        // The limit starts once the call is sent; connecting and authenticating have waits of
        // their own.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        std::vector<std::uint8_t> in;
        while (!answer) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) break;
            std::uint8_t buf[8192];
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            in.insert(in.end(), buf, buf + n);
            std::size_t at = 0;
            bool broken = false;
            while (!answer) {
                auto len = frame_length(std::span(in).subspan(at));
                if (!len) broken = true;
                if (!len || *len == 0 || in.size() - at < *len) break;
                // The reply to Hello and signals to this connection also pass through here; only
                // the call's own serial counts.
                if (auto r = parse(std::span(in).subspan(at, *len)); r && r->reply_serial == m.serial)
                    if (r->type == kMethodReturn || r->type == kError) answer = r->type == kMethodReturn;
                at += *len;
            }
            if (broken || in.size() > 2 * kMaxMessage) break;
            in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(at));
        }
    }
    ::close(fd);
    return answer;
}

}  // namespace host::os::dbus
