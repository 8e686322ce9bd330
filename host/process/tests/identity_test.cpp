/*
 * Checks the identity functions: SID texts in both directions, administrator membership, the
 * process behind a socket, unknown pids and the admin group cache. Most cases compare results with
 * what the kernel says about the test process itself.
 */
#include "host/process/identity.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace identity_test {

TEST(ProcessIdentity, SidTextsFollowTheDesign) {
    // Uid 0 maps to S-1-5-18 and not to S-1-22-1-0; other uids follow the S-1-22-1- prefix.
    struct Case {
        uid_t uid;
        const char* sid;
    } cases[] = {{0, "S-1-5-18"}, {1000, "S-1-22-1-1000"}, {65534, "S-1-22-1-65534"}};
    for (const auto& c : cases) {
        EXPECT_EQ(host::process::user_sid(c.uid), c.sid);
        EXPECT_EQ(host::process::uid_from_sid(c.sid), c.uid);
    }
    EXPECT_EQ(host::process::group_sid(27), "S-1-22-2-27");
    EXPECT_EQ(host::process::user_sid_w(5), u"S-1-22-1-5");
    // In turn: empty, no number, trailing letter, a group's SID, a number beyond 32 bits, and a
    // SID outside the user prefix.
    for (const char* bad : {"", "S-1-22-1-", "S-1-22-1-12x", "S-1-22-2-5", "S-1-22-1-99999999999", "S-1-5-32-544"})
        EXPECT_FALSE(host::process::uid_from_sid(bad)) << bad;
}

TEST(ProcessIdentity, RootIsAlwaysAnAdministrator) {
    EXPECT_TRUE(host::process::is_admin(0, 0, {}));
    // The machine may have no admin group. Where it has one, membership counts both as a
    // supplementary and as the primary group.
    if (auto admins = host::process::admin_gid(); admins) {
        gid_t groups[] = {*admins};
        EXPECT_TRUE(host::process::is_admin(1234, 1234, groups));
        EXPECT_TRUE(host::process::is_admin(1234, *admins, {}));
    }
    gid_t other[] = {4242};
    // Skipped where 4242 happens to be the admin group.
    if (!host::process::admin_gid() || *host::process::admin_gid() != 4242) {
        EXPECT_FALSE(host::process::is_admin(1234, 1234, other));
    }
}

TEST(ProcessIdentity, SelfAndSocketPeerAgree) {
    auto me = host::process::self();
    EXPECT_EQ(me.pid, getpid());
    EXPECT_EQ(me.uid, getuid());
    EXPECT_FALSE(me.exe.empty());
    EXPECT_GT(me.start_time, 0u);
    EXPECT_EQ(me.exe, std::filesystem::read_symlink("/proc/self/exe"));

    int sv[2];
    // This process creates both ends, so the peer must be itself.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    auto peer = host::process::peer_of_socket(sv[0]);
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->pid, getpid());
    EXPECT_EQ(peer->uid, getuid());
    EXPECT_EQ(peer->gid, getgid());
    EXPECT_EQ(peer->exe, me.exe);
    EXPECT_EQ(peer->start_time, me.start_time);
    EXPECT_EQ(peer->session, me.session);
    close(sv[0]);
    close(sv[1]);

    // Not a socket: no peer.
    EXPECT_FALSE(host::process::peer_of_socket(-1));
}

TEST(ProcessIdentity, UnknownProcessesGiveNothing) {
    // Above the largest pid Linux hands out, so no process can have it.
    pid_t none = 0x3FFFFFFF;
    EXPECT_FALSE(host::process::executable(none));
    EXPECT_FALSE(host::process::start_time(none));
    EXPECT_EQ(host::process::session_id(none), 0u);
}

// Restricted files take the admin group as last looked up, and look again once it is 10 s old.
TEST(ProcessIdentity, AdminGroupIsLookedUpAgainOnlyAfterItsLifetime) {
    using namespace std::chrono_literals;
    int lookups = 0;
    std::optional<gid_t> answer = 4242;
    // The lookup reads answer by reference, and get() is given the time, so no sleeping is needed.
    host::process::detail::AdminGidCache cache([&] { ++lookups; return answer; }, 10s);
    const auto t0 = host::process::detail::AdminGidCache::Clock::time_point{} + 1h;
    EXPECT_EQ(cache.get(t0), std::optional<gid_t>(4242));
    answer = std::nullopt;  // the group was deleted
    EXPECT_EQ(cache.get(t0 + 9s), std::optional<gid_t>(4242));
    EXPECT_EQ(lookups, 1);
    // An age of exactly 10 s already counts as expired, and an empty answer replaces the old
    // group.
    EXPECT_EQ(cache.get(t0 + 10s), std::nullopt);
    EXPECT_EQ(lookups, 2);
}

}  // namespace identity_test
