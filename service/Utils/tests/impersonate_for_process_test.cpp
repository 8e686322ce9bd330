/*
 * Checks the scope object that lets a thread act as the user of another process, and the rule that
 * decides when a file needs this. The constructor takes a process id and switches the thread if it
 * can; leaving the scope reverts it. The tests cover ids that cannot be used, the choice by path,
 * and, as root, a real switch that is proven by a file the other user may not open.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "host/process/impersonation.h"
#include "service/Utils/impersonate_for_process.h"
#include "service/Utils/tests/utils_test_support.h"
#include "testing/testing.h"

namespace impersonate_for_process_test {
using utils_test_support::LogCapture;
using utils_test_support::win_of;
}  // namespace impersonate_for_process_test

TEST(ImpersonateForProcess, PidZeroAndEndedProcessLeaveTheThreadAlone) {
    using namespace impersonate_for_process_test;
    LogCapture log;
    {
        // Pid 0 is skipped with a log line of its own, and the thread keeps its identity.
        halvo::ImpersonateForProcess scope(0);
        EXPECT_FALSE(scope.impersonating());
        EXPECT_FALSE(host::process::thread_is_impersonating());
    }
    EXPECT_EQ(log.count(u"Skipping impersonation for pid 0"), 1);

    pid_t ended = 0;
    {
        // A child that has run and been waited for supplies a pid whose process has ended.
        halvo::testing::ChildProcess child({"/bin/true"});
        ended = child.pid();
        child.wait();
    }
    {
        halvo::ImpersonateForProcess scope(static_cast<DWORD>(ended));
        EXPECT_FALSE(scope.impersonating());
    }
    EXPECT_EQ(log.with(u"Failed to find actor process for Impersonation").size(), 1u);
    // Nothing was switched in either scope, so leaving them must not report a failed revert.
    EXPECT_EQ(log.count(u"Failed to revert impersonation"), 0);
}

TEST(ImpersonateForProcess, ReadAsUserOnlyForNetworkOrEncryptedFiles) {
    using namespace impersonate_for_process_test;
    halvo::testing::TempDir dir;
    halvo::testing::write_file(dir.path() / "plain.txt", "x");
    LogCapture log;
    EXPECT_FALSE(halvo::ImpersonateForProcess::impersonate_as_user(u""));
    EXPECT_FALSE(halvo::ImpersonateForProcess::impersonate_as_user(win_of(dir.path() / "plain.txt")));
    EXPECT_FALSE(halvo::ImpersonateForProcess::impersonate_as_user(win_of(dir.path() / "missing.txt")));
    // All three calls above answer false, but just one of them does so because the attributes
    // could not be read.
    auto failed = log.with(u"Failed to get file attributes so returning false");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, 4);
    // The UNC form is enough for true, although the test sets up no such share.
    EXPECT_TRUE(halvo::ImpersonateForProcess::impersonate_as_user(u"\\\\server\\share\\file.txt"));
}

TEST(RootImpersonateForProcess, ReadsAsTheRequestingUserAndReverts) {
    HALVO_REQUIRE_ROOT();
    using namespace impersonate_for_process_test;
    halvo::testing::TempDir dir;
    const auto secret = dir.path() / "secret.txt";
    halvo::testing::write_file(secret, "root only");
    // The file is closed to others while its folder stays open to them, so a refused open is due
    // to the file's own mode and not to the path.
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);

    halvo::testing::ChildProcess requester(
        {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sleep", "30"});
    // setpriv starts as root and changes its user a moment later. The owner of the /proc entry
    // shows when that has happened; without the wait the scope could pick up root's identity.
    ASSERT_TRUE(halvo::testing::eventually([&] {
        struct stat st {};
        return ::stat(("/proc/" + std::to_string(requester.pid())).c_str(), &st) == 0 && st.st_uid == 65534;
    }));
    {
        halvo::ImpersonateForProcess scope(static_cast<DWORD>(requester.pid()));
        ASSERT_TRUE(scope.impersonating());
        EXPECT_EQ(host::process::thread_user(), 65534u);
        int fd = ::open(secret.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_LT(fd, 0);
        if (fd >= 0) ::close(fd);
    }
    EXPECT_FALSE(host::process::thread_is_impersonating());
    // The same open now succeeds, which shows that the refusal came from the switched user and
    // that the revert took effect.
    int fd = ::open(secret.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    if (fd >= 0) ::close(fd);
}
