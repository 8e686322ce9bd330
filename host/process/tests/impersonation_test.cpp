/*
 * Exercises switching a thread to another user and back, comparing ids, groups, session and
 * capability sets before, during and after. The tests that need another user mostly run the switch
 * on a thread of their own, so that the main thread keeps its identity and serves as the
 * reference. Flags or a join order the two threads, and results captured by reference are read
 * after the join. Real file accesses back up the reported ids, because the kernel decides those
 * from the thread's actual credentials. The last test forks a child with differing real and
 * effective ids and reads them back through a process token.
 */
#include "host/process/impersonation.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <grp.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "host/process/token.h"
#include "host/sync/sync.h"
#include "testing/testing.h"

namespace impersonation_test {

using host::process::Credentials;

// The calling thread's effective and permitted capability sets.
struct ThreadCaps {
    std::uint64_t effective = 0, permitted = 0;
    friend bool operator==(const ThreadCaps&, const ThreadCaps&) = default;
};
// Version 3 of the capability interface returns each 64-bit set as two 32-bit halves, so the
// second element is shifted up by 32: capability 38 is bit 6 of data[1] and becomes bit 38 of the
// result. Pid 0 in the header means the calling thread, so this has to run on the thread being
// examined.
ThreadCaps thread_caps() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    EXPECT_EQ(syscall(SYS_capget, &header, data), 0);
    return {data[0].effective | (std::uint64_t{data[1].effective} << 32),
            data[0].permitted | (std::uint64_t{data[1].permitted} << 32)};
}

TEST(ProcessImpersonation, OwnIdentityNeedsNoPrivilege) {
    Credentials own = host::process::thread_credentials();
    {
        // The inner block ends the scope's life before the last two checks, so they see what its
        // destructor leaves behind rather than an explicit revert.
        host::process::ImpersonationScope scope(own);
        EXPECT_TRUE(scope.active());
        EXPECT_TRUE(host::process::thread_is_impersonating());
        EXPECT_EQ(host::process::thread_impersonation(), own);
        EXPECT_EQ(host::process::thread_user(), own.uid);
    }
    EXPECT_FALSE(host::process::thread_is_impersonating());
    EXPECT_EQ(host::process::thread_credentials(), own);
}

TEST(ProcessImpersonation, AnotherUserWithoutPrivilegeIsRefused) {
    if (halvo::testing::is_root()) GTEST_SKIP() << "root may switch; covered by RootProcessImpersonation";
    Credentials before = host::process::thread_credentials();
    // Both ids differ from the thread's own, so the request cannot pass as a switch to the same
    // identity.
    Credentials other{before.uid + 1, before.gid + 1, {}};
    // The error number is the return value itself; 0 means success, as the root tests below
    // expect.
    EXPECT_EQ(host::process::impersonate_thread(other), EPERM);
    EXPECT_FALSE(host::process::thread_is_impersonating());
    EXPECT_EQ(host::process::thread_credentials(), before);
}

TEST(RootProcessImpersonation, OnlyTheCallingThreadChangesAndRevertRestores) {
    HALVO_REQUIRE_ROOT();
    halvo::testing::TempDir dir("halvo-imp");
    // The user must be able to create a file here, and chmod, unlike a mode given to mkdir, is not
    // cut down by the umask. The folder inside gets 0700 and stays root's, so one parent holds
    // both an open and a closed place.
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    auto private_dir = dir / "private";
    ASSERT_EQ(mkdir(private_dir.c_str(), 0700), 0);

    Credentials nobody{65534, 65534, {}};
    Credentials root_before = host::process::thread_credentials();
    // A two-step handshake: the worker sets the first flag once it acts as the user, and the main
    // thread sets the second after its own checks. The worker reverts only then, so both
    // identities are certain to exist at the same moment.
    std::atomic<bool> impersonating{false}, checked{false};
    std::thread t([&] {
        host::process::ImpersonationScope scope(nobody);
        ASSERT_TRUE(scope.active());
        // The file system sees the user: its file is the user's, root's folder is closed.
        int fd = open((dir / "by-user").c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        close(fd);
        // The open has to fail for lack of permission; errno is read straight after it so that no
        // other call can overwrite it.
        EXPECT_LT(open((private_dir / "x").c_str(), O_CREAT | O_WRONLY, 0600), 0);
        EXPECT_EQ(errno, EACCES);
        // Meanwhile the main thread is still root (checked there while this one waits).
        impersonating.store(true);
        while (!checked.load()) std::this_thread::yield();
        scope.revert();
        EXPECT_EQ(host::process::thread_credentials(), root_before);
        // The same folder that refused the user opens again, so the file system identity came back
        // along with the reported one.
        int fd2 = open((private_dir / "y").c_str(), O_CREAT | O_WRONLY, 0600);
        EXPECT_GE(fd2, 0);
        if (fd2 >= 0) close(fd2);
    });
    // A failed ASSERT inside the lambda only leaves the lambda, and the first flag would then stay
    // false. The deadline keeps the main thread from spinning forever in that case; it still goes
    // on to set the second flag and join.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!impersonating.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_TRUE(impersonating.load());
    EXPECT_EQ(host::process::thread_credentials(), root_before);
    EXPECT_EQ(open((private_dir / "main").c_str(), O_CREAT | O_WRONLY, 0600) >= 0, true);
    checked.store(true);
    t.join();
    // Ownership is read by the main thread after the join. The ids come from the credentials the
    // worker had when it created the file, so this shows the switch reached the kernel.
    struct stat st {};
    ASSERT_EQ(stat((dir / "by-user").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
}

TEST(RootProcessImpersonation, SupplementaryGroupsAndTheUserFollow) {
    HALVO_REQUIRE_ROOT();
    // The fourth value is the session, which thread_session() returns below while the
    // impersonation lasts.
    Credentials user{65534, 65534, {4242, 4343}, 7};
    std::thread t([&] {
        // Before the switch the thread is root, which is presented as the Windows local system
        // account and counts as an administrator.
        EXPECT_EQ(host::process::thread_user_sid(), "S-1-5-18");
        EXPECT_TRUE(host::process::thread_user_is_admin());
        ASSERT_EQ(host::process::impersonate_thread(user), 0);
        Credentials now = host::process::thread_credentials();
        EXPECT_EQ(now.uid, 65534u);
        EXPECT_EQ(now.groups, user.groups);
        // Ordinary users get a SID made from their uid: 65534 becomes the last part of
        // S-1-22-1-65534.
        EXPECT_EQ(host::process::thread_user_sid(), "S-1-22-1-65534");
        EXPECT_EQ(host::process::thread_session(), 7u);
        auto admins = host::process::admin_gid();
        // The user is an administrator if the admin group happens to be one of its three groups,
        // so the check applies only when there is no such group or its number is a different one.
        if (!admins || (*admins != 4242 && *admins != 4343 && *admins != 65534)) {
            EXPECT_FALSE(host::process::thread_user_is_admin());
        }
        host::process::revert_thread();
        EXPECT_EQ(host::process::thread_credentials().uid, 0u);
        EXPECT_EQ(host::process::thread_user(), 0u);
    });
    t.join();
}

// A user's rights are the user's alone: the thread keeps no capability the user lacks, so
// CAP_SYS_PTRACE does not lead through a root process's /proc/<pid>/cwd into a folder
// whose parent is closed; root keeps them. Back at its own identity the thread has its
// capabilities again, also after one impersonation replaced another.
TEST(RootProcessImpersonation, AUserKeepsNoCapabilityRootKeepsThemAndRevertRestores) {
    HALVO_REQUIRE_ROOT();
    halvo::testing::TempDir dir("halvo-imp");
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const auto closed = dir / "closed";
    ASSERT_EQ(mkdir(closed.c_str(), 0700), 0);
    const auto inner = closed / "inner";
    ASSERT_EQ(mkdir(inner.c_str(), 0755), 0);
    std::ofstream(inner / "secret") << "root's";
    // The file and its folder are readable by everyone; only the 0700 folder above them stands in
    // the way. A successful open therefore tells that this one barrier was passed.
    ASSERT_EQ(chmod((inner / "secret").c_str(), 0644), 0);
    halvo::testing::ChildProcess child({"/bin/sleep", "30"}, {.cwd = inner});
    const std::string cwd = "/proc/" + std::to_string(child.pid()) + "/cwd";
    // The child's link shows the expected folder only once it has changed directory, so the test
    // waits for that before using the link.
    ASSERT_TRUE(halvo::testing::eventually([&] {
        std::error_code ec;
        return std::filesystem::read_symlink(cwd, ec) == inner;
    }));
    // This path goes from the child's link straight to the inner folder and never walks through
    // the closed one. What guards it is the kernel's ptrace access check on the link.
    const std::string through = cwd + "/secret";

    const ThreadCaps own = thread_caps();
    // With an empty set to start from, "dropped" and "kept" would look the same and the table
    // below would prove nothing.
    ASSERT_NE(own.effective, 0u);
    const Credentials nobody{65534, 65534, {}}, root_grouped{0, 0, {4242}};
    const Credentials as_is = host::process::thread_credentials();
    struct Case {
        const char* name;
        std::vector<Credentials> as;  // in turn; the last one is checked
        // Expected for both ways to the file, the one through the child's link and the direct one.
        bool opens;
        bool keeps_caps;
    } cases[] = {
        {"a user", {nobody}, false, false},
        {"root with other groups", {root_grouped}, true, true},
        {"a user, then root", {nobody, root_grouped}, true, true},
        {"root, then a user", {root_grouped, nobody}, false, false},
        {"the thread as it is", {as_is}, true, true},
        {"as it is, then a user", {as_is, nobody}, false, false},
        {"a user, then as it is", {nobody, as_is}, true, true},
    };
    for (const Case& c : cases) {
        bool switched = true, opened = false, direct = false;
        ThreadCaps inside, after;
        Credentials back;
        // Each case gets a new thread, which starts with the main thread's identity, so nothing
        // carries over from the case before. The immediate join makes the plain captured variables
        // ready to read.
        std::thread([&] {
            // One failed switch makes the flag false for good and the short circuit skips the
            // remaining ones, so a later success cannot hide it.
            for (const Credentials& who : c.as) switched = switched && host::process::impersonate_thread(who) == 0;
            inside = thread_caps();
            const int fd = open(through.c_str(), O_RDONLY | O_CLOEXEC);
            opened = fd >= 0;
            if (fd >= 0) close(fd);
            const int fd2 = open((inner / "secret").c_str(), O_RDONLY | O_CLOEXEC);
            direct = fd2 >= 0;
            if (fd2 >= 0) close(fd2);
            host::process::revert_thread();
            after = thread_caps();
            back = host::process::thread_credentials();
        }).join();
        ASSERT_TRUE(switched) << c.name;
        EXPECT_EQ(opened, c.opens) << c.name;
        EXPECT_EQ(direct, c.opens) << c.name;
        EXPECT_EQ(inside.effective, c.keeps_caps ? own.effective : 0u) << c.name;
        // The permitted set stays whole even while the effective one is empty. A thread can only
        // raise capabilities it still has in its permitted set, so the revert depends on this.
        EXPECT_EQ(inside.permitted, own.permitted) << c.name;
        EXPECT_EQ(after, own) << c.name;
        EXPECT_EQ(back, host::process::thread_credentials()) << c.name;
    }
}

}  // namespace impersonation_test

namespace impersonation_test {

// A thread started while its creator impersonates inherits that identity; acting as the
// process puts it back at the process's own.
TEST(RootProcessImpersonation, ThreadStartedWhileImpersonatingActsAsTheProcess) {
    Credentials before = host::process::thread_credentials();
    const ThreadCaps caps_before = thread_caps();
    Credentials nobody{65534, 65534, {4242}};
    Credentials inherited, after;
    ThreadCaps caps_inherited, caps_after;
    // The process's groups are its main thread's: impersonate on another one.
    std::thread([&] {
        host::process::ImpersonationScope scope(nobody);
        ASSERT_TRUE(scope.active());
        // The inner thread is both started and joined while the scope is alive, so it begins with
        // the user's identity and its creator has not reverted in the meantime.
        std::thread([&] {
            inherited = host::process::thread_credentials();
            caps_inherited = thread_caps();
            // The inner thread never impersonated anyone itself, so it has no earlier identity of
            // its own to return to; it takes the process's instead.
            host::process::act_as_process();
            after = host::process::thread_credentials();
            caps_after = thread_caps();
        }).join();
    }).join();
    EXPECT_EQ(inherited.uid, 65534u);
    EXPECT_EQ(after.uid, before.uid);
    EXPECT_EQ(after.gid, before.gid);
    EXPECT_EQ(after.groups, before.groups);
    if (halvo::testing::is_root()) EXPECT_EQ(caps_inherited.effective, 0u) << "a user's thread holds no capability";
    EXPECT_EQ(caps_after, caps_before);
}

}  // namespace impersonation_test

namespace impersonation_token_test {

// A process's token holds its effective user and group and its supplementary groups, all
// from one read of its status.
TEST(RootProcessToken, HoldsTheProcessEffectiveIdsAndGroups) {
    if (!halvo::testing::is_root()) GTEST_SKIP() << "needs root to give a child other ids";
    // The child reports over this pipe whether its id changes worked, so the parent does not read
    // its ids halfway through them.
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        const gid_t groups[] = {40001, 40002};
        // Groups and gid go first, because giving up uid 0 takes away the right to change them.
        // The arguments are real, effective and saved id; only the effective ones are 40004 and
        // 40006, so reading the wrong column shows up in the checks below.
        const bool ok = ::setgroups(2, groups) == 0 && ::setresgid(40003, 40004, 40003) == 0 &&
                        ::setresuid(40005, 40006, 40005) == 0;
        const char c = ok ? '1' : '0';
        (void)!::write(ready[1], &c, 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char c = 0;
    // The parent has closed its own write end, so if the child dies before writing, the read
    // returns 0 and this becomes false instead of blocking.
    const bool started = ::read(ready[0], &c, 1) == 1 && c == '1';
    ::close(ready[0]);
    HANDLE process = started ? OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, static_cast<DWORD>(child)) : nullptr;
    HANDLE token = nullptr;
    const BOOL opened = process && OpenProcessToken(process, TOKEN_QUERY, &token);
    auto who = opened ? host::process::token_credentials(token) : std::nullopt;
    if (token) CloseHandle(token);
    if (process) CloseHandle(process);
    ::kill(child, SIGKILL);
    // The assertions come after the kill and the wait, so a failing one cannot leave the paused
    // child behind.
    halvo::testing::wait_child(child, std::chrono::seconds(10));
    ASSERT_TRUE(started);
    ASSERT_TRUE(opened);
    ASSERT_TRUE(who);
    EXPECT_EQ(who->uid, 40006u);
    EXPECT_EQ(who->gid, 40004u);
    EXPECT_EQ(who->groups, (std::vector<gid_t>{40001, 40002}));
}

}  // namespace impersonation_token_test
