/*
 * Opens and checks a Unix-domain connection to the broker, then moves data over it as discrete
 * records. connect_broker builds the address with make_address, checks the owner of the socket
 * file, connects, and confirms the peer through peer_cred before handing out the descriptor.
 * send_frame and recv_record work on such a descriptor and rely on SOCK_SEQPACKET keeping record
 * boundaries.
 */
#include "host/bus/socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/paths/paths.h"

namespace host::bus {

std::filesystem::path socket_path() { return host::paths::run_dir() / "bus.sock"; }

bool make_address(const std::filesystem::path& path, sockaddr_un& addr, socklen_t& len, std::string& error) {
    const std::string& s = path.native();
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // One byte stays reserved for the terminating NUL: with Linux's 108-byte sun_path, 107 bytes
    // pass and 108 are refused.
    if (s.empty() || s.size() >= sizeof addr.sun_path) {
        error = "socket path is " + std::to_string(s.size()) + " bytes; at most " +
                std::to_string(sizeof addr.sun_path - 1) + " fit: " + s;
        return false;
    }
    std::memcpy(addr.sun_path, s.data(), s.size());
    // Counts the bytes before sun_path, the path and its NUL, which the memset already supplied: a
    // 13-byte path gives 2 + 13 + 1 = 16 on Linux.
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + s.size() + 1);
    return true;
}

bool peer_cred(int fd, PeerCred& out) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
    out.pid = cred.pid;
    out.uid = cred.uid;
    out.gid = cred.gid;
    return true;
}

int connect_broker(const std::filesystem::path& path, std::string& error) {
    sockaddr_un addr;
    socklen_t len;
    if (!make_address(path, addr, len, error)) return -1;
    const uid_t me = geteuid();
    auto trusted = [me](uid_t owner) { return owner == 0 || owner == me; };

    struct stat st{};
    // lstat does not follow a symlink at the final component, so a link to a socket fails the
    // S_ISSOCK test below.
    if (lstat(path.c_str(), &st) != 0) {
        error = "no broker socket at " + path.native() + ": " + std::strerror(errno);
        return -1;
    }
    if (!S_ISSOCK(st.st_mode)) {
        error = path.native() + " is not a socket";
        return -1;
    }
    if (!trusted(st.st_uid)) {
        error = "broker socket " + path.native() + " belongs to uid " + std::to_string(st.st_uid) +
                ", neither root nor this user";
        return -1;
    }
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        error = "cannot connect to " + path.native() + ": " + std::strerror(errno);
        close(fd);
        return -1;
    }
    // The path may have been replaced between lstat and connect, so ownership is checked again on
    // the connection itself.
    PeerCred peer;
    if (!peer_cred(fd, peer) || !trusted(peer.uid)) {
        error = "the process behind " + path.native() + " runs as uid " + std::to_string(peer.uid) +
                ", neither root nor this user";
        close(fd);
        return -1;
    }
    return fd;
}

bool send_frame(int fd, std::string_view prefix, std::string_view body,
                std::chrono::steady_clock::time_point deadline) {
    wire::RecordCursor cur;
    cur.total = prefix.size() + body.size();
    while (!cur.done()) {
        std::size_t n = 0;
        auto hdr = cur.next_header(n);
        iovec iov[3];
        int cnt = 0;
        iov[cnt++] = {hdr.data(), hdr.size()};
        // Payload range of this record within prefix and body joined. With a 10-byte prefix, a
        // range of 0 to 60 takes 10 prefix bytes and 50 body bytes; 60 to 110 then starts at body
        // byte 50.
        std::size_t from = cur.offset, to = cur.offset + n;
        if (from < prefix.size()) {
            std::size_t e = std::min(to, prefix.size());
            iov[cnt++] = {const_cast<char*>(prefix.data()) + from, e - from};
        }
        if (to > prefix.size()) {
            std::size_t b = from > prefix.size() ? from - prefix.size() : 0;
            iov[cnt++] = {const_cast<char*>(body.data()) + b, to - prefix.size() - b};
        }
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<std::size_t>(cnt);
        // MSG_DONTWAIT keeps a full socket from blocking past the deadline, although the
        // descriptor is blocking; MSG_NOSIGNAL turns a closed peer into an error instead of
        // SIGPIPE.
        ssize_t r = sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r >= 0) {
            // A seqpacket send is all or nothing, so success advances by the whole payload; after
            // a failure the offset stays and the same record is rebuilt.
            cur.offset += n;
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLOUT, 0};
        // Adding 1 makes up for the truncated milliseconds, and the cap keeps the value within
        // int; a longer wait simply loops.
        int pr = poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 60000)));
        if (pr < 0 && errno != EINTR) return false;
        if (pr > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return false;
    }
    return true;
}

ssize_t recv_record(int fd, char* buf, std::size_t size, int flags) {
    while (true) {
        // MSG_TRUNC makes recv report the record's real length even when buf is shorter, which
        // exposes oversized records.
        ssize_t n = recv(fd, buf, size, flags | MSG_TRUNC);
        if (n < 0 && errno == EINTR) continue;
        // The signed casts let -1 fall through to the return; compared as unsigned it would look
        // huge and become -2.
        if (n > static_cast<ssize_t>(wire::kRecordMax) || n > static_cast<ssize_t>(size)) return -2;
        return n;
    }
}

}  // namespace host::bus
