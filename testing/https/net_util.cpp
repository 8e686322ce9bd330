/*
 * Opens IPv4 sockets for the fixtures and lets their threads block without getting stuck at
 * shutdown. A wait polls two descriptors, the socket and the read end of a pipe, and closing the
 * pipe's write end ends the waits on it. The functions that open a socket return a descriptor the
 * caller must close, or -1 with nothing left open.
 */
#include "testing/https/net_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace halvo::testing::https {

StopPipe::StopPipe() {
    if (pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
}
StopPipe::~StopPipe() {
    if (fds_[0] >= 0) close(fds_[0]);
    if (fds_[1] >= 0) close(fds_[1]);
}
void StopPipe::signal() {
    // Closing the write end makes the read end readable for every waiter, for good.
    if (fds_[1] >= 0) {
        close(fds_[1]);
        // The destructor closes whatever is not -1, so a stale number here could close an
        // unrelated descriptor that has since reused it.
        fds_[1] = -1;
    }
}

bool wait_readable(int fd, const StopPipe& stop) {
    while (true) {
        pollfd p[2] = {{fd, POLLIN, 0}, {stop.read_fd(), POLLIN, 0}};
        int rc = poll(p, 2, -1);
        if (rc < 0 && errno == EINTR) continue;
        // Stopping wins when both are ready. A closed write end shows as POLLHUP, which poll
        // reports unasked, so any bit counts.
        if (rc < 0 || p[1].revents) return false;
        if (p[0].revents) return true;
    }
}

bool send_all(int fd, const std::string& data) {
    std::size_t off = 0;
    while (off < data.size()) {
        // Without MSG_NOSIGNAL a peer that has gone would raise SIGPIPE and end the test process.
        ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
    }
    return true;
}

int listen_loopback(const std::string& address, std::uint16_t port, int type, std::uint16_t* bound_port) {
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        (type == SOCK_STREAM && listen(fd, 64) != 0)) {
        close(fd);
        return -1;
    }
    // With port 0 the kernel chooses at bind, so the real number has to be read back.
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    if (bound_port) *bound_port = ntohs(a.sin_port);
    return fd;
}

int connect_loopback(const std::string& address, std::uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace halvo::testing::https
