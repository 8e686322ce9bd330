// Shares of an endpoint every local user reaches (a broker, a class socket, a control
// socket): no user but root holds more than its share of the connections or of the
// bytes of what they are sending, and some connections are kept for root alone. One
// object per endpoint; thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace host::process {

struct PeerShareLimits {
    std::size_t max_peers = 1024;  // connections in all
    std::size_t root_peers = 64;   // of max_peers, kept for root
    std::size_t user_peers = 64;   // connections of one user other than root
};

class PeerShares {
public:
    // Counts one more connection of uid and answers empty; or answers why it may not have
    // one (counting nothing).
    std::string admit(uid_t uid, const PeerShareLimits& limits);
    // The end of a connection admit() counted.
    void leave(uid_t uid);
    // Moves what one connection of uid holds (`held`, updated) to `now` bytes. False when
    // the user then holds more than `share` bytes (root never has a share to exceed).
    // Every change of `held` goes through here, so two threads may call it for one
    // connection.
    bool hold(uid_t uid, std::size_t& held, std::size_t now, std::size_t share);

    std::size_t peers() const;
    std::size_t peers(uid_t uid) const;
    std::size_t bytes(uid_t uid) const;

private:
    struct Usage {
        std::size_t peers = 0;
        std::size_t bytes = 0;
    };
    void forget_if_idle(uid_t uid);
    mutable std::mutex mu_;
    std::unordered_map<uid_t, Usage> users_;
    std::size_t peers_ = 0;
};

// Refused connections come as fast as anyone can connect: one error line per interval,
// with a count of those left unlogged since the last.
class RefusalLog {
public:
    explicit RefusalLog(std::string_view channel, std::chrono::milliseconds interval = std::chrono::seconds(10))
        : channel_(channel), interval_(interval) {}
    void refused(pid_t pid, uid_t uid, const std::string& why);

private:
    std::string channel_;
    std::chrono::milliseconds interval_;
    std::mutex mu_;
    std::chrono::steady_clock::time_point next_{};
    std::size_t unlogged_ = 0;
};

}  // namespace host::process
