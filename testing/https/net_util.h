// Small socket helpers of the network fixtures.
#pragma once

#include <cstdint>
#include <string>

namespace halvo::testing::https {

// A pipe that wakes every wait of a fixture's threads when the fixture stops.
class StopPipe {
public:
    StopPipe();
    ~StopPipe();
    StopPipe(const StopPipe&) = delete;
    StopPipe& operator=(const StopPipe&) = delete;
    void signal();
    int read_fd() const { return fds_[0]; }

private:
    int fds_[2] = {-1, -1};
};

// Waits until fd is readable (true) or the stop pipe fires (false).
bool wait_readable(int fd, const StopPipe& stop);
bool send_all(int fd, const std::string& data);
// A bound (and, for streams, listening) socket on a loopback address; -1 on failure.
int listen_loopback(const std::string& address, std::uint16_t port, int type, std::uint16_t* bound_port);
int connect_loopback(const std::string& address, std::uint16_t port);

}  // namespace halvo::testing::https
