/*
 * Controls real child processes through the NT and Win32 calls and checks the effect against what
 * Linux reports in /proc. One test takes a child through suspend, resume, queries and termination,
 * and then checks what a finished process refuses. Another shows that a handle's access rights and
 * kind are checked before anything is done. The last separates kernel threads from ordinary
 * processes, finding one independently through its stat flags, and shows that it has no modules to
 * list.
 */
#include "host/process/ntprocess.h"
#include "host/process/psapi.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "host/sync/sync.h"
#include "host/win/errors.h"
#include "host/win/ntstatus.h"
#include "testing/testing.h"

namespace ntprocess_test {

// The state letter of /proc/<pid>/stat ('T' when stopped).
char state_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(in)), {});
    // The name in parentheses may itself contain spaces and parentheses, so the last ")" is the
    // one that ends it. In "12 (a) b) S 1" the state is the letter two places after that one.
    auto p = s.rfind(')');
    // A process that is gone gives an empty read and ends up here as '?', so a caller that polls
    // simply sees no match.
    return p == std::string::npos || p + 2 >= s.size() ? '?' : s[p + 2];
}

using host::sync::UniqueHandle;

TEST(NtProcessIntegration, SuspendResumeAndTerminateAChild) {
    halvo::testing::ChildProcess child({"/bin/sleep", "30"});
    UniqueHandle h(OpenProcess(PROCESS_ALL_ACCESS, FALSE, static_cast<DWORD>(child.pid())));
    ASSERT_TRUE(h.get());

    ASSERT_EQ(NtSuspendProcess(h.get()), STATUS_SUCCESS);
    // The child stops and wakes some time after the call has returned, so its state is polled
    // rather than read once.
    EXPECT_TRUE(halvo::testing::eventually([&] { return state_of(child.pid()) == 'T'; }));
    ASSERT_EQ(NtResumeProcess(h.get()), STATUS_SUCCESS);
    EXPECT_TRUE(halvo::testing::eventually([&] { return state_of(child.pid()) == 'S'; }));

    FILETIME c1, c2, e, k, u;
    ASSERT_TRUE(GetProcessTimes(h.get(), &c1, &e, &k, &u));
    ASSERT_TRUE(GetProcessTimes(h.get(), &c2, &e, &k, &u));
    // Process ids get reused, so a pid together with its creation time is what names one process;
    // two readings must not drift apart.
    EXPECT_EQ(host::win::to_u64(c1), host::win::to_u64(c2)) << "the creation time identifies the process";
    auto now = host::win::to_u64(host::win::filetime_from_system_clock(std::chrono::system_clock::now()));
    EXPECT_LE(host::win::to_u64(c1), now);
    // File times count units of 100 nanoseconds, ten million to the second, so the allowance is
    // 600 seconds, or ten minutes.
    EXPECT_GT(host::win::to_u64(c1) + 600ull * 10000000ull, now) << "started within the last minutes";

    PROCESS_BASIC_INFORMATION pbi{};
    ULONG len = 0;
    ASSERT_EQ(NtQueryInformationProcess(h.get(), ProcessBasicInformation, &pbi, sizeof pbi, &len), STATUS_SUCCESS);
    EXPECT_EQ(len, sizeof pbi);
    EXPECT_EQ(pbi.ExitStatus, static_cast<NTSTATUS>(STILL_ACTIVE));
    EXPECT_EQ(pbi.UniqueProcessId, static_cast<ULONG_PTR>(child.pid()));
    EXPECT_EQ(pbi.InheritedFromUniqueProcessId, static_cast<ULONG_PTR>(getpid()));
    // The buffer is large enough, but the size passed must match the structure, and 40 does not.
    EXPECT_EQ(NtQueryInformationProcess(h.get(), ProcessBasicInformation, &pbi, 40, &len), STATUS_INFO_LENGTH_MISMATCH);
    EXPECT_EQ(NtQueryInformationProcess(h.get(), static_cast<PROCESSINFOCLASS>(7), &pbi, sizeof pbi, &len),
              STATUS_INVALID_INFO_CLASS);

    // Terminating a suspended process works too.
    ASSERT_EQ(NtSuspendProcess(h.get()), STATUS_SUCCESS);
    ASSERT_TRUE(TerminateProcess(h.get(), 0));
    ASSERT_EQ(WaitForSingleObject(h.get(), 10000), WAIT_OBJECT_0);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(h.get(), &code));
    // The 0 passed to TerminateProcess does not come back. The child ends by SIGKILL, signal 9,
    // and is reported in the shell's way as 128 + 9 = 137.
    EXPECT_EQ(code, 137u);
    // Ended: no more signals, and a second termination is refused as on Windows.
    EXPECT_EQ(NtResumeProcess(h.get()), STATUS_PROCESS_IS_TERMINATING);
    EXPECT_FALSE(TerminateProcess(h.get(), 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST(NtProcess, HandlesWithoutTheRightOrOfAnotherKindAreRefused) {
    // The handle refers to the test's own process, so a missing rights check would stop or kill
    // the test run itself.
    UniqueHandle limited(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, GetCurrentProcessId()));
    ASSERT_TRUE(limited.get());
    EXPECT_EQ(NtSuspendProcess(limited.get()), STATUS_ACCESS_DENIED);
    EXPECT_FALSE(TerminateProcess(limited.get(), 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    FILETIME c, e, k, u;
    EXPECT_TRUE(GetProcessTimes(limited.get(), &c, &e, &k, &u)) << "limited query is enough for times";

    // An event is a valid handle that is not a process, which is told apart from missing rights by
    // a different error.
    UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    EXPECT_EQ(NtResumeProcess(event.get()), STATUS_INVALID_HANDLE);
    EXPECT_FALSE(GetProcessTimes(event.get(), &c, &e, &k, &u));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(NtSuspendProcess(nullptr), STATUS_INVALID_HANDLE);
}

}  // namespace ntprocess_test

namespace kernel_thread_test {

using host::sync::UniqueHandle;

// A kernel thread visible here (kthreadd, else any), or 0.
DWORD visible_kernel_thread() {
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        std::string name = e.path().filename();
        // Only the all-digit entries of /proc are processes.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(e.path() / "stat");
        std::string s((std::istreambuf_iterator<char>(in)), {});
        auto p = s.rfind(')');
        if (p == std::string::npos) continue;
        // What follows the name starts with field 3, the state, so the loop counts from 3 and
        // takes seven words to reach field 9, the flags. Starting after the last ")" keeps a name
        // with spaces from shifting the count.
        std::istringstream fields(s.substr(p + 2));
        std::string field;
        unsigned long long flags = 0;
        for (int i = 3; i <= 9 && fields >> field; ++i)
            if (i == 9) flags = std::stoull(field);
        // This is the bit Linux sets in the flags of kernel threads.
        if (flags & 0x00200000) return static_cast<DWORD>(std::stoul(name));
    }
    return 0;
}

TEST(NtProcessIntegration, KernelThreadIsKnownByItsFlagAndListsNoModules) {
    halvo::testing::ChildProcess child({"/bin/sleep", "30"});
    EXPECT_FALSE(host::process::is_kernel_thread(static_cast<DWORD>(child.pid())));
    EXPECT_FALSE(host::process::is_kernel_thread(GetCurrentProcessId()));
    EXPECT_FALSE(host::process::is_kernel_thread(0));

    UniqueHandle h(OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, static_cast<DWORD>(child.pid())));
    ASSERT_TRUE(h.get());
    DWORD needed = 0;
    // Four entries may be fewer than the process has modules; the call still succeeds and gives
    // the full size in needed.
    HMODULE modules[4];
    // Until its exec has mapped the new image a process lists none (partial copy), as one
    // whose loader data is not there yet.
    EXPECT_TRUE(halvo::testing::eventually(
        [&] { return K32EnumProcessModulesEx(h.get(), modules, sizeof modules, &needed, LIST_MODULES_ALL) != FALSE; }));
    EXPECT_GT(needed, 0u);

    DWORD kthread = visible_kernel_thread();
    // Inside a container's pid namespace there may be none to see. The skip comes this late so
    // that the checks on ordinary processes have already run.
    if (!kthread) GTEST_SKIP() << "no kernel thread visible in this pid namespace";
    EXPECT_TRUE(host::process::is_kernel_thread(kthread));
    UniqueHandle k(OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, kthread));
    ASSERT_TRUE(k.get());
    // A kernel thread can be opened like any process but has no program image mapped, so the
    // listing fails with the same error as for a process that is not yet loaded.
    EXPECT_FALSE(K32EnumProcessModulesEx(k.get(), modules, sizeof modules, &needed, LIST_MODULES_ALL));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PARTIAL_COPY));
}

}  // namespace kernel_thread_test
