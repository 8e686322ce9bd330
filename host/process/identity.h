// Who a process is: user, groups, login session, executable and start time, read from
// the kernel (SO_PEERCRED, SO_PEERGROUPS, /proc). Identities are named as the system
// names them: a user's SID text is "S-1-22-1-<uid>", a group's "S-1-22-2-<gid>", and
// root is the local system, "S-1-5-18". The product's administrators are root and the
// members of the group "halvo-admin".
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace host::process {

inline constexpr const char* kAdminGroupName = "halvo-admin";
inline constexpr const char* kSystemSid = "S-1-5-18";

std::string user_sid(uid_t uid);   // "S-1-5-18" for root, else "S-1-22-1-<uid>"
std::string group_sid(gid_t gid);  // "S-1-22-2-<gid>"
std::u16string user_sid_w(uid_t uid);
// The uid a user SID names (the inverse of user_sid); none for other texts.
std::optional<uid_t> uid_from_sid(std::string_view sid);

// The gid of "halvo-admin", looked up on every call (none when the group does not exist).
std::optional<gid_t> admin_gid();
// Makes an open file of this process's the administrators' to read: for root, owner root,
// group "halvo-admin" (root's where it does not exist), mode 0640; for anyone else mode
// 0600. Also narrows a file an older version made with a wider mode. False on failure.
// The group is looked up again at most every 10 s: files are restricted at each open (a
// log at each line), and a group missing from /etc/group is a name-service round trip.
bool restrict_to_admins(int fd);

namespace detail {
// An admin group id as `lookup` answers it, asked again once `lifetime` has passed.
class AdminGidCache {
public:
    using Clock = std::chrono::steady_clock;
    AdminGidCache(std::function<std::optional<gid_t>()> lookup, Clock::duration lifetime)
        : lookup_(std::move(lookup)), lifetime_(lifetime) {}
    std::optional<gid_t> get(Clock::time_point now);

private:
    std::mutex mu_;
    std::function<std::optional<gid_t>()> lookup_;
    Clock::duration lifetime_;
    std::optional<Clock::time_point> asked_;
    std::optional<gid_t> gid_;
};
}  // namespace detail
// Root, or a member of "halvo-admin" through the primary or a supplementary group.
bool is_admin(uid_t uid, gid_t gid, std::span<const gid_t> groups);

// The login session of a process (/proc/<pid>/sessionid): 0 for services and for
// processes outside any session (the kernel's "unset" value), as the design wants.
std::uint32_t session_id(pid_t pid);
// The executable a process runs (/proc/<pid>/exe); none when it cannot be read (another
// user's process without privileges, a process that has ended).
std::optional<std::filesystem::path> executable(pid_t pid);
// Process start time in clock ticks after boot (/proc/<pid>/stat field 22); none on failure.
std::optional<std::uint64_t> start_time(pid_t pid);
// Supplementary groups of a process (/proc/<pid>/status "Groups:").
std::optional<std::vector<gid_t>> groups_of(pid_t pid);
// Effective uid, gid, supplementary groups and effective capabilities from one read of a
// descriptor of /proc/<pid>/status ("Uid:" and "Gid:" second fields, "Groups:", "CapEff:");
// none when any of the first three is missing. Kept open, the descriptor names that process
// for as long as it lives (a read after it was reaped fails), and sees what exec and the
// set*id calls change.
struct StatusIds {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    std::uint64_t caps = 0;  // effective capabilities ("CapEff:")
    friend bool operator==(const StatusIds&, const StatusIds&) = default;
};
std::optional<StatusIds> status_ids_at(int status_fd);

// The identity of a process as the kernel vouches for it.
struct Identity {
    pid_t pid = 0;
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    std::vector<gid_t> groups;        // supplementary groups
    std::uint32_t session = 0;        // login session, 0 outside any
    std::uint64_t start_time = 0;     // clock ticks after boot, 0 when unknown
    std::filesystem::path exe;        // empty when unknown

    bool is_root() const { return uid == 0; }
    bool is_admin() const { return host::process::is_admin(uid, gid, groups); }
    std::string sid() const { return user_sid(uid); }
};

// This process (real uid and gid, the thread's supplementary groups).
Identity self();
// The peer of a connected AF_UNIX socket: uid, gid and pid from SO_PEERCRED, groups from
// SO_PEERGROUPS (as they were when the peer connected), the rest from /proc. None when
// the socket has no peer credentials.
std::optional<Identity> peer_of_socket(int fd);

}  // namespace host::process
