#include "host/process/priority.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

#include "host/sync/sync.h"
#include "host/win/errors.h"

namespace priority_test {

struct Mode {
    int nice = 0;
    int io_class = 0;
};

Mode mode_of(pid_t tid) {
    errno = 0;
    int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    long io = syscall(SYS_ioprio_get, 1, tid);
    return {nice, static_cast<int>(io >> 13)};
}

pid_t tid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// Background mode on a thread of its own: the test's thread keeps its priority.
TEST(ThreadBackgroundMode, NiceAndIdleIoOnTheCallingThreadRestoredAtEnd) {
    std::thread([] {
        const Mode before = mode_of(tid());
        ASSERT_NE(before.nice, 19) << "the test needs a thread not already at nice 19";
        ASSERT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_MODE_BACKGROUND_BEGIN));
        Mode in = mode_of(tid());
        EXPECT_EQ(in.nice, 19);
        EXPECT_EQ(in.io_class, 3);  // idle
        // A thread started now inherits both (Linux copies them at clone).
        Mode child;
        std::thread([&] { child = mode_of(tid()); }).join();
        EXPECT_EQ(child.nice, 19);
        EXPECT_EQ(child.io_class, 3);
        EXPECT_FALSE(SetThreadPriority(GetCurrentThread(), THREAD_MODE_BACKGROUND_BEGIN));
        EXPECT_EQ(GetLastError(), ERROR_PROCESS_MODE_ALREADY_BACKGROUND);

        BOOL ended = SetThreadPriority(GetCurrentThread(), THREAD_MODE_BACKGROUND_END);
        Mode after = mode_of(tid());
        EXPECT_EQ(after.io_class, before.io_class);
        if (geteuid() == 0) {
            EXPECT_TRUE(ended);
            EXPECT_EQ(after.nice, before.nice);
        } else if (!ended) {
            EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
        }
        EXPECT_FALSE(SetThreadPriority(GetCurrentThread(), THREAD_MODE_BACKGROUND_END));
        EXPECT_EQ(GetLastError(), ERROR_PROCESS_MODE_NOT_BACKGROUND);
    }).join();
}

DWORD idle_thread(LPVOID event) {
    WaitForSingleObject(static_cast<HANDLE>(event), INFINITE);
    return 0;
}

TEST(ThreadBackgroundMode, RefusedForAnotherThreadAndBadValues) {
    host::sync::UniqueHandle go(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    host::sync::UniqueHandle other(CreateThread(nullptr, 0, idle_thread, go.get(), 0, nullptr));
    ASSERT_TRUE(other);
    EXPECT_FALSE(SetThreadPriority(other.get(), THREAD_MODE_BACKGROUND_BEGIN));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(SetThreadPriority(other.get(), THREAD_PRIORITY_NORMAL));
    EXPECT_TRUE(SetThreadPriorityBoost(other.get(), TRUE));
    EXPECT_FALSE(SetThreadPriority(other.get(), 7));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    SetEvent(go.get());
    WaitForSingleObject(other.get(), INFINITE);
}

TEST(SystemTimes, KernelHoldsIdleAndTimesOnlyGrow) {
    FILETIME i1, k1, u1, i2, k2, u2;
    ASSERT_TRUE(GetSystemTimes(&i1, &k1, &u1));
    ASSERT_TRUE(GetSystemTimes(&i2, &k2, &u2));
    using host::win::to_u64;
    EXPECT_GE(to_u64(k1), to_u64(i1));
    EXPECT_GT(to_u64(k1) + to_u64(u1), 0u);
    EXPECT_GE(to_u64(i2), to_u64(i1));
    EXPECT_GE(to_u64(k2), to_u64(k1));
    EXPECT_GE(to_u64(u2), to_u64(u1));
    EXPECT_GE(GetActiveProcessorCount(ALL_PROCESSOR_GROUPS), 1u);
}

}  // namespace priority_test
