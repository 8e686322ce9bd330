// The tests' CONNECT proxy: Basic, NTLM (the user name of the last message is checked, no
// cryptography) and Negotiate (never satisfied: there is no KDC), or a black hole.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "testing/https/https.h"
#include "testing/https/net_util.h"

namespace halvo::testing::https {

// State shared by the acceptor thread, one worker thread for each connection, and the test's own
// thread. lock guards workers, authorizations and connects, while the two counters are atomic.
// options, listener and port are set before the acceptor starts and are only read while threads
// run, so they need no lock.
struct ConnectProxy::Impl {
    Options options;
    int listener = -1;
    std::uint16_t port = 0;
    StopPipe stop;
    std::thread acceptor;
    std::mutex lock;
    std::vector<std::thread> workers;
    std::atomic<std::size_t> connections{0}, tunnels{0};
    std::vector<std::string> authorizations;
    std::vector<std::string> connects;

    void serve(int fd);
    bool read_head(int fd, std::string& buffered, std::string& head);
    void send_407(int fd, const std::string& ntlm_challenge);
    void relay(int a, int b);
};

namespace {

// Collects six bits per character and emits a byte once eight are there; bits is the number of
// spare bits minus eight. "TWE=": after T and W val is 1238 and bits 4, giving 1238 >> 4 = 77,
// "M"; E then gives "a". Decoding stops at the first character outside the alphabet, padding
// included.
std::string b64decode(const std::string& in) {
    static const std::string chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned val = 0;
    int bits = -8;
    for (char c : in) {
        auto p = chars.find(c);
        if (p == std::string::npos) break;
        val = (val << 6) + static_cast<unsigned>(p);
        bits += 6;
        if (bits >= 0) {
            out.push_back(static_cast<char>((val >> bits) & 0xFF));
            bits -= 8;
        }
    }
    return out;
}

std::string b64encode(const std::string& in) {
    static const char* chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned val = 0;
    int bits = -6;
    for (unsigned char c : in) {
        val = (val << 8) + c;
        bits += 8;
        while (bits >= 0) {
            out.push_back(chars[(val >> bits) & 0x3F]);
            bits -= 6;
        }
    }
    // Left-over bits are filled with zeros to a full group of six. For "M" (77) the loop emits 77
    // >> 2 = 19, "T", and leaves bits at -4; here (77 << 8) >> 4 gives 16 in its low six bits,
    // "Q", and padding makes it "TQ==".
    if (bits > -6) out.push_back(chars[((val << 8) >> (bits + 8)) & 0x3F]);
    while (out.size() % 4) out.push_back('=');
    return out;
}

// Reads a little-endian number, or 0 when it would run past the end. A message too short to hold
// its type field thus matches neither type 1 nor type 3.
std::uint32_t le32(const std::string& s, std::size_t at) {
    if (at + 4 > s.size()) return 0;
    return static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1]) << 8 |
           static_cast<unsigned char>(s[at + 2]) << 16 | static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 3])) << 24;
}
std::uint16_t le16(const std::string& s, std::size_t at) {
    if (at + 2 > s.size()) return 0;
    return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1]) << 8);
}

// A challenge message without target information.
std::string ntlm_challenge() {
    // The length is given because the signature ends in a NUL, which would otherwise cut the
    // string to seven characters.
    std::string m("NTLMSSP\0", 8);
    auto put32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) m.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    // Message type 2, the challenge. The finished message is 48 bytes long, so the offsets of 48
    // for the empty fields point just past its end.
    put32(2);
    put32(0);         // target name: length 0, maximum 0
    put32(48);        // ... at 48
    put32(0x00000201);  // unicode, NTLM
    m += std::string("\x01\x23\x45\x67\x89\xab\xcd\xef", 8);
    m += std::string(8, '\0');
    put32(0);
    put32(48);
    return m;
}

// The user name of an authenticate message, or "" when it is not one.
std::string ntlm_user(const std::string& msg) {
    // The 64-byte minimum keeps the fixed reads below, up to offset 60 plus four bytes, inside the
    // message. Type 3 is the authenticate message.
    if (msg.size() < 64 || msg.compare(0, 8, std::string("NTLMSSP\0", 8)) != 0 || le32(msg, 8) != 3) return {};
    std::uint16_t len = le16(msg, 36);
    std::uint32_t off = le32(msg, 40);
    // Checking off first keeps the subtraction from wrapping; adding off and len instead could
    // overflow.
    if (off > msg.size() || len > msg.size() - off) return {};
    std::string raw = msg.substr(off, len);
    // With the unicode flag set the name is UTF-16LE, and keeping the low byte of each pair turns
    // 75 00 into "u". That is exact for ASCII names only.
    if (!(le32(msg, 60) & 1)) return raw;
    std::string user;
    for (std::size_t i = 0; i + 1 < raw.size(); i += 2) user.push_back(raw[i]);
    return user;
}

// Starts at the first line break, so the request line is never taken for a header. The first match
// wins, its name compared without case and its value stripped of leading blanks; a missing header
// and an empty one both give "".
std::string header_value(const std::string& head, const std::string& name) {
    std::size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos + 2 < head.size()) {
        std::size_t end = head.find("\r\n", pos + 2);
        std::string line = head.substr(pos + 2, end == std::string::npos ? std::string::npos : end - pos - 2);
        auto colon = line.find(':');
        // The colon must sit right after the name's length, so a longer header that merely begins
        // with the name does not match.
        if (colon == name.size() && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0) {
            auto v = line.find_first_not_of(" \t", colon + 1);
            return v == std::string::npos ? std::string() : line.substr(v);
        }
        pos = end;
    }
    return {};
}

bool loopback_target(const std::string& host) {
    if (host == "localhost") return true;
    in_addr a{};
    return inet_pton(AF_INET, host.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

}  // namespace

// Moves one request head, blank line included, from buffered to head. Bytes received beyond it
// stay in buffered for the next call or for the tunnel, so the caller must pass the same string
// each time. False means the proxy is stopping, the client has gone, or over 64 KiB came without a
// blank line.
bool ConnectProxy::Impl::read_head(int fd, std::string& buffered, std::string& head) {
    while (buffered.find("\r\n\r\n") == std::string::npos) {
        if (buffered.size() > 65536) return false;
        if (!wait_readable(fd, stop)) return false;
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        buffered.append(buf, static_cast<std::size_t>(n));
    }
    auto end = buffered.find("\r\n\r\n") + 4;
    head = buffered.substr(0, end);
    buffered.erase(0, end);
    return true;
}

// With a challenge, sends that alone as the NTLM line; with an empty one, lists the configured
// offers. The zero length and keep-alive tell the client to answer on the same connection, which
// NTLM needs because its messages belong to one connection.
void ConnectProxy::Impl::send_407(int fd, const std::string& ntlm) {
    std::string r = "HTTP/1.1 407 Proxy Authentication Required\r\n";
    if (!ntlm.empty()) {
        r += "Proxy-Authenticate: NTLM " + b64encode(ntlm) + "\r\n";
    } else {
        for (const auto& o : options.offers)
            r += "Proxy-Authenticate: " + o + (o == "Basic" ? " realm=\"halvo-test\"" : "") + "\r\n";
    }
    r += "Content-Length: 0\r\nProxy-Connection: keep-alive\r\n\r\n";
    send_all(fd, r);
}

// Copies bytes both ways until either side closes or fails, or the proxy stops. The first close
// ends both directions. The descriptors stay open for the caller to close.
void ConnectProxy::Impl::relay(int a, int b) {
    char buf[16384];
    while (true) {
        pollfd p[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {stop.read_fd(), POLLIN, 0}};
        if (poll(p, 3, -1) < 0) return;
        if (p[2].revents) return;
        for (int i = 0; i < 2; ++i) {
            // Hangups and errors go to recv as well, which reports them as 0 or -1 and so ends the
            // relay.
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = recv(p[i].fd, buf, sizeof buf, 0);
            if (n <= 0) return;
            if (!send_all(p[1 - i].fd, std::string(buf, static_cast<std::size_t>(n)))) return;
        }
    }
}

// Runs on a worker thread and owns fd. One connection may carry several CONNECT requests: after a
// 407, 403 or 502 the loop reads the next head, while another method or a finished tunnel ends it.
void ConnectProxy::Impl::serve(int fd) {
    ++connections;
    if (options.mode == Mode::black_hole) {
        // Swallow whatever comes, answer nothing.
        char buf[4096];
        while (wait_readable(fd, stop) && recv(fd, buf, sizeof buf, 0) > 0) {
        }
        close(fd);
        return;
    }
    std::string buffered, head;
    auto offers = [&](const std::string& s) {
        return std::find(options.offers.begin(), options.offers.end(), s) != options.offers.end();
    };
    while (read_head(fd, buffered, head)) {
        std::string line = head.substr(0, head.find("\r\n"));
        if (line.rfind("CONNECT ", 0) != 0) {
            send_all(fd, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            break;
        }
        std::string target = line.substr(8, line.find(' ', 8) - 8);
        std::string auth = header_value(head, "Proxy-Authorization");
        std::string scheme = auth.substr(0, auth.find(' '));
        {
            // Recorded before the credentials are judged, so refused attempts and the first step
            // of NTLM show up too.
            std::lock_guard g(lock);
            connects.push_back(scheme);
            if (!scheme.empty()) authorizations.push_back(scheme);
        }
        // In auth mode a scheme that is not offered, or Negotiate, matches no branch below;
        // allowed stays false and the client gets the offers again.
        bool allowed = options.mode == Mode::open;
        if (!allowed) {
            std::string token = auth.find(' ') == std::string::npos ? std::string() : auth.substr(auth.find(' ') + 1);
            if (strcasecmp(scheme.c_str(), "Basic") == 0 && offers("Basic")) {
                allowed = b64decode(token) == options.user + ":" + options.password;
            } else if (strcasecmp(scheme.c_str(), "NTLM") == 0 && offers("NTLM")) {
                std::string msg = b64decode(token);
                // A type 1 message opens the NTLM exchange. The client's type 3 answer arrives as
                // a new CONNECT on this connection, in a later turn of the loop.
                if (le32(msg, 8) == 1) {
                    send_407(fd, ntlm_challenge());
                    continue;
                }
                // An empty name means the message was not a usable authenticate message, so it is
                // ruled out before the comparison.
                allowed = !ntlm_user(msg).empty() && strcasecmp(ntlm_user(msg).c_str(), options.user.c_str()) == 0;
            }
        }
        if (!allowed) {
            send_407(fd, {});
            continue;
        }
        auto colon = target.rfind(':');
        std::string host = target.substr(0, colon);
        int port = colon == std::string::npos ? 443 : std::atoi(target.c_str() + colon + 1);
        if (!loopback_target(host)) {
            send_all(fd, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
            continue;
        }
        // connect_loopback takes numeric addresses only, so "localhost" is translated first.
        int up = connect_loopback(host == "localhost" ? "127.0.0.1" : host, static_cast<std::uint16_t>(port));
        if (up < 0) {
            send_all(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
            continue;
        }
        ++tunnels;
        send_all(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
        // A client may send its first tunnel bytes right behind the CONNECT head. They were
        // already read into buffered, and relay reads only from the sockets, so without this they
        // would be lost.
        if (!buffered.empty()) send_all(up, buffered);
        relay(fd, up);
        close(up);
        break;
    }
    close(fd);
}

ConnectProxy::ConnectProxy(Options options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
    impl_->listener = listen_loopback("127.0.0.1", impl_->options.port, SOCK_STREAM, &impl_->port);
    if (impl_->listener < 0) throw std::runtime_error("test proxy: cannot listen");
    // The threads get a plain pointer to Impl. It stays valid because the destructor joins them
    // all before impl_ is released.
    Impl* impl = impl_.get();
    impl->acceptor = std::thread([impl] {
        while (wait_readable(impl->listener, impl->stop)) {
            int fd = accept4(impl->listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::lock_guard g(impl->lock);
            impl->workers.emplace_back([impl, fd] { impl->serve(fd); });
        }
    });
}

ConnectProxy::~ConnectProxy() {
    // The order matters: the signal ends the waits, joining the acceptor ensures that no further
    // worker is added, and only then is the list of workers taken. The listener is closed last,
    // when no thread polls it any more.
    impl_->stop.signal();
    impl_->acceptor.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard g(impl_->lock);
        workers.swap(impl_->workers);
    }
    // Joined without holding lock, because a worker may still need it in serve and the two would
    // wait for each other.
    for (auto& t : workers) t.join();
    close(impl_->listener);
}

std::uint16_t ConnectProxy::port() const { return impl_->port; }
std::string ConnectProxy::address() const { return "127.0.0.1:" + std::to_string(impl_->port); }
std::size_t ConnectProxy::connections() const { return impl_->connections.load(); }
std::size_t ConnectProxy::tunnels() const { return impl_->tunnels.load(); }
std::vector<std::string> ConnectProxy::authorizations() const {
    // The copy is made under lock, so the caller gets a snapshot that workers cannot change.
    std::lock_guard g(impl_->lock);
    return impl_->authorizations;
}
std::vector<std::string> ConnectProxy::connects() const {
    std::lock_guard g(impl_->lock);
    return impl_->connects;
}

}  // namespace halvo::testing::https
