/*
 * Runs ProcessUtil against real sleeping child processes and against a pid that no process can
 * have. What the calls do is checked from outside, through the state letter the kernel reports and
 * the signal that ended the child, while the failure tests compare captured log lines and error
 * codes. State changes are polled, because a signal takes effect some time after the call that
 * sent it returns.
 */
#include "service/Utils/process_control.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "host/win/errors.h"
#include "testing/testing.h"
#include "utils_test_support.h"

namespace process_control_test {

using utils_test_support::LogCapture;

// The state letter comes after the command name in parentheses, and that name may hold a ')'
// itself, so the last one is searched for. In "12 (a) b) S 1" that leads to 'S'. A process that is
// gone gives an empty text and so '?'.
char state_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(in)), {});
    auto p = s.rfind(')');
    return p == std::string::npos || p + 2 >= s.size() ? '?' : s[p + 2];
}

// A pid above the kernel's largest: never a live process.
constexpr DWORD kNoSuchPid = 0x7FFFFFF0;

TEST(ProcessUtilIntegration, SuspendResumeTerminateAndCreateTime) {
    halvo::testing::ChildProcess child({"/bin/sleep", "30"});
    auto pid = static_cast<DWORD>(child.pid());

    auto t1 = halvo::ProcessUtil::get_process_create_time(pid);
    auto t2 = halvo::ProcessUtil::get_process_create_time(pid);
    ASSERT_TRUE(t1.ok());
    EXPECT_NE(t1.value, 0u);
    EXPECT_EQ(t1.value, t2.value);
    auto mine = halvo::ProcessUtil::get_process_create_time(static_cast<DWORD>(getpid()));
    ASSERT_TRUE(mine.ok());
    // Equal times pass as well, since both processes may start within one step of the clock.
    EXPECT_LE(mine.value, t1.value) << "the parent started first";

    ASSERT_TRUE(halvo::ProcessUtil::suspend_process(pid).ok());
    EXPECT_TRUE(halvo::testing::eventually([&] { return state_of(child.pid()) == 'T'; }));
    ASSERT_TRUE(halvo::ProcessUtil::resume_process(pid).ok());
    EXPECT_TRUE(halvo::testing::eventually([&] { return state_of(child.pid()) != 'T'; }));
    ASSERT_TRUE(halvo::ProcessUtil::terminate_process(pid).ok());
    auto r = child.wait(std::chrono::seconds(10));
    EXPECT_EQ(r.signal, SIGKILL);
}

TEST(ProcessUtilIntegration, SuspendGoesOnlyThroughThePidfdTakenFirst) {
    auto first = std::make_unique<halvo::testing::ChildProcess>(std::vector<std::string>{"/bin/sleep", "30"});
    // A pidfd stays bound to this one process even after its number is free again, which a plain
    // pid can't promise.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, first->pid(), 0));
    ASSERT_GE(pidfd, 0);
    const auto first_pid = static_cast<DWORD>(first->pid());
    ASSERT_TRUE(halvo::ProcessUtil::suspend_process(first_pid, pidfd).ok());
    EXPECT_TRUE(halvo::testing::eventually([&] { return state_of(first->pid()) == 'T'; }));
    first.reset();  // ended and reaped; its pidfd stays

    // Another process named by the number given (what a reused pid would be) is not hit.
    halvo::testing::ChildProcess other({"/bin/sleep", "30"});
    LogCapture log;
    // The pid names a live process, but the pidfd belongs to the reaped one, so the call must fail
    // instead of falling back to the number.
    EXPECT_FALSE(halvo::ProcessUtil::suspend_process(static_cast<DWORD>(other.pid()), pidfd).ok());
    auto none = halvo::ProcessUtil::suspend_process(static_cast<DWORD>(other.pid()), -1);
    EXPECT_EQ(none.code, host::win::make_win32_error(ERROR_INVALID_PARAMETER));
    // One line for two failed calls: only the missing handle (-1) gives this text, not the handle
    // of an ended process.
    EXPECT_EQ(log.count(u"no process handle for suspending pid"), 1);
    EXPECT_NE(state_of(other.pid()), 'T');
    ::close(pidfd);
}

TEST(ProcessUtil, AMissingProcessCarriesTheOpenFailure) {
    LogCapture log;
    auto s = halvo::ProcessUtil::suspend_process(kNoSuchPid);
    EXPECT_EQ(s.code, host::win::make_win32_error(ERROR_INVALID_PARAMETER));
    // 2147483632 is kNoSuchPid in decimal.
    auto lines = log.with(u"'open pid 2147483632 for suspending' failed");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 4);
    EXPECT_EQ(log.count(u"'open pid 2147483632 for resume' failed"), 0);
    EXPECT_FALSE(halvo::ProcessUtil::resume_process(kNoSuchPid).ok());
    EXPECT_EQ(log.count(u"'open pid 2147483632 for resume' failed"), 1);
    EXPECT_FALSE(halvo::ProcessUtil::terminate_process(kNoSuchPid).ok());
    EXPECT_EQ(log.count(u"'open pid 2147483632 for terminate' failed"), 1);

    // A process that no longer exists is expected when asking for creation times.
    auto t = halvo::ProcessUtil::get_process_create_time(kNoSuchPid);
    EXPECT_EQ(t.code.value(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(t.value, 0u);
    auto q = log.with(u"open process 2147483632 for querying creation time");
    ASSERT_EQ(q.size(), 1u);
    // Level 3 here against 4 for the failed suspend above.
    EXPECT_EQ(q[0].level, 3);
}

}  // namespace process_control_test
