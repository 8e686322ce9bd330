/*
 * Counts connections and unsent bytes per uid, and thins out the log lines about refusals. A
 * connection enters through admit, reports its size through hold as it changes, and ends through
 * leave; all three work on one map under one mutex. A user's entry lives only while it has a
 * connection or bytes.
 */
#include "host/process/peer_shares.h"

#include <algorithm>

#include "host/log/log.h"

namespace host::process {

std::string PeerShares::admit(uid_t uid, const PeerShareLimits& l) {
    std::lock_guard lk(mu_);
    if (peers_ >= l.max_peers) return std::to_string(peers_) + " connections already";
    if (uid != 0) {
        auto root = users_.find(0);
        std::size_t others = peers_ - (root == users_.end() ? 0 : root->second.peers);
        // With the defaults, users other than root are refused once they hold 960 connections
        // together, since 960 + 64 reaches 1024. The min keeps a root_peers above max_peers from
        // counting for more than the whole.
        if (others + std::min(l.root_peers, l.max_peers) >= l.max_peers)
            return std::to_string(others) + " connections of users other than root already; the other " +
                   std::to_string(l.max_peers - others) + " are kept for root";
        if (auto u = users_.find(uid); u != users_.end() && u->second.peers >= l.user_peers)
            return "uid " + std::to_string(uid) + " holds " + std::to_string(u->second.peers) +
                   " connections, the most one user may";
    }
    ++users_[uid].peers;
    ++peers_;
    return {};
}

void PeerShares::leave(uid_t uid) {
    std::lock_guard lk(mu_);
    auto u = users_.find(uid);
    if (u == users_.end() || u->second.peers == 0) return;
    --u->second.peers;
    --peers_;
    forget_if_idle(uid);
}

bool PeerShares::hold(uid_t uid, std::size_t& held, std::size_t now, std::size_t share) {
    std::lock_guard lk(mu_);
    Usage& u = users_[uid];
    // The user's total already contains the old `held`, so it is swapped for `now`: 300 in all
    // with held 100 and now 250 becomes 450. The new size is booked even when the answer is false.
    u.bytes = u.bytes - held + now;
    held = now;
    bool within = uid == 0 || u.bytes <= share;
    forget_if_idle(uid);
    return within;
}

// Call with mu_ held. It may erase the entry, so references into users_ must not be used
// afterwards.
void PeerShares::forget_if_idle(uid_t uid) {
    auto u = users_.find(uid);
    if (u != users_.end() && u->second.peers == 0 && u->second.bytes == 0) users_.erase(u);
}

std::size_t PeerShares::peers() const {
    std::lock_guard lk(mu_);
    return peers_;
}

std::size_t PeerShares::peers(uid_t uid) const {
    std::lock_guard lk(mu_);
    auto u = users_.find(uid);
    return u == users_.end() ? 0 : u->second.peers;
}

std::size_t PeerShares::bytes(uid_t uid) const {
    std::lock_guard lk(mu_);
    auto u = users_.find(uid);
    return u == users_.end() ? 0 : u->second.bytes;
}

void RefusalLog::refused(pid_t pid, uid_t uid, const std::string& why) {
    std::size_t more;
    {
        std::lock_guard lk(mu_);
        auto now = std::chrono::steady_clock::now();
        if (now < next_) {
            ++unlogged_;
            return;
        }
        more = unlogged_;
        unlogged_ = 0;
        next_ = now + interval_;
    }
    // The line is built and written after the lock is released, so slow logging does not hold up
    // other refusals.
    std::string tail;
    if (more) tail = " (and " + std::to_string(more) + " connections refused since the last such line)";
    host::log::error(channel_, "refusing a connection from pid " + std::to_string(pid) + " (uid " +
                                   std::to_string(uid) + "): " + why + tail);
}

}  // namespace host::process
