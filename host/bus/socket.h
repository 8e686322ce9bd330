// The broker's socket: where it lives, who may own it, and moving records over it.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "host/bus/wire.h"

namespace host::bus {

// <run-time folder>/bus.sock
std::filesystem::path socket_path();

// Fills a socket address; false (with the reason) when the path does not fit sun_path.
bool make_address(const std::filesystem::path& path, sockaddr_un& addr, socklen_t& len, std::string& error);

struct PeerCred {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};
bool peer_cred(int fd, PeerCred& out);

// Connects to the broker. The socket file and the process behind it must belong to
// root, or to this process's own effective user (a user's own broker cannot attack
// that user). Returns a blocking, close-on-exec descriptor, or -1 with the reason.
int connect_broker(const std::filesystem::path& path, std::string& error);

// Sends one frame (prefix followed by body) as records, waiting for room in the socket
// at most until the deadline. False when the connection failed or the deadline passed
// (the peer may then hold part of the frame: the connection must be dropped).
bool send_frame(int fd, std::string_view prefix, std::string_view body,
                std::chrono::steady_clock::time_point deadline);

// Receives one record into buf (at least wire::kRecordMax + 1 bytes). Returns its
// length, 0 at end of stream, -1 with errno on error, or -2 for a record larger than
// any the protocol allows.
ssize_t recv_record(int fd, char* buf, std::size_t size, int flags);

}  // namespace host::bus
