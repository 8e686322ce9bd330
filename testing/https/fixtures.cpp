// tinyproxy, the UDP DNS responder and the private network namespace.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "testing/https/https.h"
#include "testing/https/net_util.h"
#include "testing/testing.h"

namespace halvo::testing::https {

// ---- tinyproxy

struct Tinyproxy::Impl {
    TempDir dir{"halvo-tinyproxy"};
    std::unique_ptr<ChildProcess> child;
    std::uint16_t port = 0;
};

bool Tinyproxy::available() { return access("/usr/bin/tinyproxy", X_OK) == 0; }

Tinyproxy::Tinyproxy(const std::string& user, const std::string& password) : impl_(std::make_unique<Impl>()) {
    if (!available()) throw std::runtime_error("tinyproxy is not installed");
    // A free port: bound and released, then taken by tinyproxy; another try if it was lost.
    for (int attempt = 0; attempt < 5 && !impl_->child; ++attempt) {
        std::uint16_t port = 0;
        int probe = listen_loopback("127.0.0.1", 0, SOCK_STREAM, &port);
        if (probe < 0) continue;
        close(probe);
        fs::path conf = impl_->dir / "tinyproxy.conf";
        write_file(conf, "Port " + std::to_string(port) +
                             "\nListen 127.0.0.1\nTimeout 30\nMaxClients 16\nLogLevel Error\n"
                             "BasicAuth " + user + " " + password + "\n");
        // Search permission on the folder and read permission on the file let a process under
        // another user open the configuration.
        chmod(impl_->dir.path().c_str(), 0755);
        chmod(conf.c_str(), 0644);
        auto child = std::make_unique<ChildProcess>(std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", conf.string()});
        bool up = eventually(
            [&] {
                // A child that has exited also ends the wait, so a lost port leads to the next
                // attempt at once and not after 10 seconds. The running check after the wait tells
                // this case from a proxy that accepts connections.
                if (!child->running()) return true;
                int fd = connect_loopback("127.0.0.1", port);
                if (fd < 0) return false;
                close(fd);
                return true;
            },
            std::chrono::seconds(10));
        if (up && child->running()) {
            impl_->child = std::move(child);
            impl_->port = port;
        }
    }
    if (!impl_->child) throw std::runtime_error("tinyproxy did not start");
}

Tinyproxy::~Tinyproxy() {
    if (impl_->child) {
        impl_->child->signal(SIGTERM);
        impl_->child->wait(std::chrono::seconds(5));  // SIGKILL at the time-out
    }
}

std::uint16_t Tinyproxy::port() const { return impl_->port; }
std::string Tinyproxy::address() const { return "127.0.0.1:" + std::to_string(impl_->port); }

// ---- DNS responder

struct DnsResponder::Impl {
    int fd = -1;
    std::uint16_t port = 0;
    StopPipe stop;
    std::thread thread;
    // Guards records and queries, which the responder thread shares with the callers of set and
    // queries.
    std::mutex lock;
    std::map<std::string, std::string> records;
    std::vector<std::string> queries;

    // Folds case and drops one trailing dot, so "Example.COM." and "example.com" find the same
    // record. Both storing and looking up must go through it.
    static std::string lower(std::string s) {
        std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
        if (!s.empty() && s.back() == '.') s.pop_back();
        return s;
    }

    // The answer to one query, or "" to ignore it.
    std::string answer(const std::string& q) {
        // A packet shorter than the 12-byte DNS header, or one whose response bit is set, gets no
        // reply.
        if (q.size() < 12 || (q[2] & 0x80)) return {};
        std::size_t pos = 12;
        std::string name;
        while (pos < q.size()) {
            auto len = static_cast<unsigned char>(q[pos]);
            if (len == 0) break;
            // Plain labels have at most 63 bytes; larger values include compression pointers,
            // which are not followed here. The second test keeps the label inside the packet.
            if (len > 63 || pos + 1 + len > q.size()) return {};
            if (!name.empty()) name += '.';
            name.append(q, pos + 1, len);
            pos += 1 + len;
        }
        // The zero byte, the type and the class take 1 + 2 + 2 = 5 bytes. This also rejects a name
        // that ran to the end of the packet without its zero byte, as pos then equals the size.
        if (pos + 5 > q.size()) return {};
        std::size_t question_end = pos + 5;
        int type = static_cast<unsigned char>(q[pos + 1]) << 8 | static_cast<unsigned char>(q[pos + 2]);
        std::string ip;
        bool known;
        {
            std::lock_guard g(lock);
            // The name is logged with the case it was sent in; only the lookup folds it.
            queries.push_back(name);
            auto it = records.find(lower(name));
            known = it != records.end();
            if (known) ip = it->second;
        }
        // Starting from the query's own header and question returns its ID and name unchanged,
        // which a client needs to match the reply. Whatever followed the question is cut off.
        std::string r = q.substr(0, question_end);
        r[2] = static_cast<char>(0x84 | (q[2] & 0x01));        // answer, authoritative, RD copied
        r[3] = static_cast<char>(0x80 | (known ? 0 : 3));       // RA; NXDOMAIN when unknown
        r[4] = 0, r[5] = 1;                                     // one question
        // The record counts must be cleared: a query may announce an additional record, such as
        // EDNS, that was just cut off.
        r[6] = 0, r[7] = 0, r[8] = 0, r[9] = 0, r[10] = 0, r[11] = 0;
        in_addr a{};
        // Only an A query (type 1) for a known name gets an address. Another type for a known name
        // gets a reply with no records and no error code, not NXDOMAIN.
        if (known && type == 1 && inet_pton(AF_INET, ip.c_str(), &a) == 1) {
            r[7] = 1;
            // The explicit length keeps the zero bytes, at the first of which a string made from
            // the bare literal would end.
            r += std::string("\xC0\x0C\x00\x01\x00\x01\x00\x00\x00\x3C\x00\x04", 12);
            r.append(reinterpret_cast<const char*>(&a.s_addr), 4);
        }
        return r;
    }
};

DnsResponder::DnsResponder(std::map<std::string, std::string> a_records, std::string address, std::uint16_t port)
    : impl_(std::make_unique<Impl>()) {
    for (auto& [k, v] : a_records) impl_->records[Impl::lower(k)] = v;
    // The socket is bound before the thread starts, so a query that arrives before the first wait
    // is held by the kernel.
    impl_->fd = listen_loopback(address, port, SOCK_DGRAM, &impl_->port);
    if (impl_->fd < 0) throw std::runtime_error("test DNS responder: cannot bind");
    Impl* impl = impl_.get();
    impl->thread = std::thread([impl] {
        char buf[1500];
        while (wait_readable(impl->fd, impl->stop)) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(impl->fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0) continue;
            std::string reply = impl->answer(std::string(buf, static_cast<std::size_t>(n)));
            if (!reply.empty())
                sendto(impl->fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    });
}

DnsResponder::~DnsResponder() {
    // The thread must have ended before its socket is closed; otherwise it could read from a
    // descriptor number already reused elsewhere. Destroying a std::thread that was not joined
    // would also end the process.
    impl_->stop.signal();
    impl_->thread.join();
    close(impl_->fd);
}

std::uint16_t DnsResponder::port() const { return impl_->port; }
std::vector<std::string> DnsResponder::queries() const {
    // The list is copied under the lock, so the caller holds a snapshot that later queries do not
    // change.
    std::lock_guard g(impl_->lock);
    return impl_->queries;
}
void DnsResponder::set(const std::string& name, const std::string& ipv4) {
    std::lock_guard g(impl_->lock);
    impl_->records[Impl::lower(name)] = ipv4;
}

// ---- private network namespace

namespace {

bool loopback_up() {
    // Nothing is sent on this socket; the interface ioctls just need one to act on, and it belongs
    // to the thread's current network namespace.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    // SIOCSIFFLAGS replaces the whole set of flags, so the current ones are read first and IFF_UP
    // is added to them.
    ifr.ifr_flags |= IFF_UP;
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    close(fd);
    return ok;
}

bool ip(std::vector<std::string> args) {
    args.insert(args.begin(), "ip");
    return run(args, {}, std::chrono::seconds(10)).exit_code == 0;
}

}  // namespace

PrivateNetwork::PrivateNetwork() : PrivateNetwork(Options{}) {}

PrivateNetwork::PrivateNetwork(Options options) : options_(std::move(options)) {
    if (!is_root()) {
        error_ = "needs root";
        return;
    }
    // unshare moves only the calling thread, so the handle comes from thread-self and is taken
    // before the move, as the way back. The object must be destroyed on the thread that made it.
    // Threads started from this one in the meantime begin in the new namespace.
    old_net_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (old_net_ < 0 || unshare(CLONE_NEWNET) != 0) {
        error_ = "cannot make a network namespace";
        return;
    }
    if (!loopback_up()) error_ = "cannot set lo up";
    if (ok() && options_.dummy_link) {
        // A dummy link where the kernel has them, else one end of a veth pair (its peer up
        // too, so that the link has a carrier).
        const std::string& name = options_.dummy_name;
        // Linux interface names hold at most 15 characters, so the veth fallback, whose peer has a
        // "p" added, needs a dummy_name of at most 14.
        bool made = ip({"link", "add", name, "type", "dummy"}) ||
                    (ip({"link", "add", name, "type", "veth", "peer", "name", name + "p"}) &&
                     ip({"link", "set", name + "p", "up"}));
        if (!(made && ip({"addr", "add", options_.dummy_address, "dev", name}) && ip({"link", "set", name, "up"})))
            error_ = "cannot make the dummy link";
    }
    if (ok() && !options_.resolv_conf.empty()) {
        // The old mount namespace must be opened before unshare leaves it. In the new one, all
        // mounts are made private before the bind mount, as a shared mount would pass the new
        // resolv.conf on to the other namespaces.
        old_mnt_ = open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
        char path[] = "/tmp/halvo-resolv-XXXXXX";
        int fd = mkstemp(path);
        if (fd >= 0) {
            (void)!write(fd, options_.resolv_conf.data(), options_.resolv_conf.size());
            // mkstemp creates the file with mode 0600, and processes under other users must be
            // able to read resolv.conf.
            fchmod(fd, 0644);
            close(fd);
        }
        // A mount namespace of this thread only (it stops sharing its file-system state).
        if (fd < 0 || old_mnt_ < 0 || unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(path, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
            error_ = "cannot place resolv.conf";
        if (fd >= 0) unlink(path);  // the bind mount keeps the file
    }
}

PrivateNetwork::~PrivateNetwork() {
    if (old_mnt_ >= 0) {
        setns(old_mnt_, CLONE_NEWNS);
        close(old_mnt_);
    }
    if (old_net_ >= 0) {
        if (setns(old_net_, CLONE_NEWNET) != 0) std::abort();  // never let later tests run in here
        close(old_net_);
    }
}

bool PrivateNetwork::set_link_up(bool up) {
    // The ok() test comes first so that, after a failed set-up, no command reaches a link of the
    // same name outside the private namespace.
    return ok() && options_.dummy_link && ip({"link", "set", options_.dummy_name, up ? "up" : "down"});
}

}  // namespace halvo::testing::https
