// Helpers shared by host/fs's tests.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "host/path/drives.h"

namespace fs_test_util {

// The Windows form of a Linux path, through the process's drive map.
inline std::u16string win_of(const std::filesystem::path& p) {
    std::error_code ec;
    host::WinPath w = host::path::to_windows(host::LinuxPath(p), ec);
    EXPECT_FALSE(ec) << p;
    return w.str();
}

// A bound AF_UNIX socket at `p` (the file a listing must not open); -1 when the path is too long.
inline int bind_socket(const std::filesystem::path& p) {
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::string sp = p.string();
    if (s < 0 || sp.size() >= sizeof sa.sun_path) return s;
    std::memcpy(sa.sun_path, sp.c_str(), sp.size() + 1);
    EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    return s;
}

}  // namespace fs_test_util
