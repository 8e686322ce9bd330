// The kernel's process connector (netlink): forks, executions and exits of every process,
// each told before the process goes on. Header only, so the libraries that carry no host
// layer of their own (the behaviour engine) use it too.
#pragma once

#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace host::process {

// A non-blocking socket that hears every process event; -1 (errno set) when the kernel
// refuses (no CAP_NET_ADMIN, another network namespace than the first).
inline int open_process_connector() {
    const int sock = ::socket(PF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_CONNECTOR);
    if (sock < 0) return -1;
    // Every process of the machine speaks here: a deep queue loses fewer under load
    // (beyond the system's limit only with CAP_NET_ADMIN).
    const int depth = 4 << 20;
    if (::setsockopt(sock, SOL_SOCKET, SO_RCVBUFFORCE, &depth, sizeof depth) != 0)
        (void)::setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &depth, sizeof depth);
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = CN_IDX_PROC;
    alignas(nlmsghdr) char request[NLMSG_SPACE(sizeof(cn_msg) + sizeof(proc_cn_mcast_op))] = {};
    auto* header = reinterpret_cast<nlmsghdr*>(request);
    header->nlmsg_len = NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_cn_mcast_op));
    header->nlmsg_type = NLMSG_DONE;
    header->nlmsg_pid = static_cast<__u32>(::getpid());
    auto* message = static_cast<cn_msg*>(NLMSG_DATA(header));
    message->id.idx = CN_IDX_PROC;
    message->id.val = CN_VAL_PROC;
    message->len = sizeof(proc_cn_mcast_op);
    const proc_cn_mcast_op op = PROC_CN_MCAST_LISTEN;
    std::memcpy(message->data, &op, sizeof op);
    if (::bind(sock, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::send(sock, request, header->nlmsg_len, 0) < 0) {
        const int e = errno;
        ::close(sock);
        errno = e;
        return -1;
    }
    return sock;
}

}  // namespace host::process
