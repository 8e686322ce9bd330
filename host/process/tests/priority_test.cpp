/*
 * Checks the background modes of threads and processes by reading nice value and I/O class back
 * from Linux, thread by thread, through mode_of(). Changes to a thread's own mode are made on
 * helper threads, so the one running the tests is left alone. The process-wide test holds several
 * threads on one event, samples them before, during and after the mode, and releases them once all
 * readings are taken. The system time counters are checked at the end for order and growth.
 */
#include "host/process/priority.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "host/sync/sync.h"
#include "host/win/errors.h"

namespace priority_test {

struct Mode {
    int nice = 0;
    // Linux numbers the classes 0 none, 1 real time, 2 best effort and 3 idle.
    int io_class = 0;
};

// On Linux nice belongs to the thread, so giving getpriority a thread id reads that thread alone.
// The I/O priority keeps its class above the lower 13 bits: best effort at level 4 is (2 << 13) |
// 4 = 16388, and shifting right by 13 gives 2 again.
Mode mode_of(pid_t tid) {
    errno = 0;
    int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    long io = syscall(SYS_ioprio_get, 1, tid);
    return {nice, static_cast<int>(io >> 13)};
}

// The priority calls need the kernel's thread id, which is not the value std::thread knows a
// thread by.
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

        // Going back to a lower nice value takes a privilege that ordinary users may lack, so END
        // can fail for them with access denied. The I/O class must be restored either way.
        BOOL ended = SetThreadPriority(GetCurrentThread(), THREAD_MODE_BACKGROUND_END);
        Mode after = mode_of(tid());
        EXPECT_EQ(after.io_class, before.io_class);
        if (geteuid() == 0) {
            EXPECT_TRUE(ended);
            EXPECT_EQ(after.nice, before.nice);
        } else if (!ended) {
            EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
        }
        // The mode counts as ended even if the END above could not restore nice, so a second one
        // is refused in both cases.
        EXPECT_FALSE(SetThreadPriority(GetCurrentThread(), THREAD_MODE_BACKGROUND_END));
        EXPECT_EQ(GetLastError(), ERROR_PROCESS_MODE_NOT_BACKGROUND);
    }).join();
}

// Keeps a thread alive and idle until the event is set, so that it can serve as a target.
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
    // Normal priority and the boost setting are accepted for another thread; only the background
    // mode is tied to the caller.
    EXPECT_TRUE(SetThreadPriority(other.get(), THREAD_PRIORITY_NORMAL));
    EXPECT_TRUE(SetThreadPriorityBoost(other.get(), TRUE));
    EXPECT_FALSE(SetThreadPriority(other.get(), 7));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // The thread waits on the event, so it is released and waited for before the handles close at
    // the end of the test.
    SetEvent(go.get());
    WaitForSingleObject(other.get(), INFINITE);
}

// The process's background mode reaches every thread; one that chose its I/O class (the
// sensor's responders) keeps it. END needs CAP_SYS_NICE to lower nice again: root.
TEST(ProcessBackgroundMode, EveryThreadLowButAnOwnIoClassKeptAndAllRestoredAtEnd) {
    if (geteuid() != 0) GTEST_SKIP() << "lowering nice again needs root";
    // A nonzero id doubles as the ready signal. The first thread stores its own only after
    // choosing its I/O class, so the baseline below already includes that choice.
    std::atomic<pid_t> own{0}, plain{0};
    // A manual-reset event stays set, so one SetEvent later releases all four threads.
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread a([&] {
        syscall(SYS_ioprio_set, 1, tid(), (2 << 13) | 4);  // best effort, chosen
        own = tid();
        WaitForSingleObject(done, INFINITE);
    });
    std::thread b([&] {
        plain = tid();
        WaitForSingleObject(done, INFINITE);
    });
    while (!own || !plain) std::this_thread::yield();
    const Mode before_own = mode_of(own), before_plain = mode_of(plain), before_self = mode_of(tid());
    ASSERT_TRUE(SetPriorityClass(GetCurrentProcess(), PROCESS_MODE_BACKGROUND_BEGIN));
    // These are taken while the mode is on and compared further down, after it has ended.
    const Mode in_own = mode_of(own), in_plain = mode_of(plain), in_self = mode_of(tid());
    EXPECT_FALSE(SetPriorityClass(GetCurrentProcess(), PROCESS_MODE_BACKGROUND_BEGIN));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROCESS_MODE_ALREADY_BACKGROUND));
    // A thread started during the mode inherits it and leaves it with the others; one that
    // chose background mode for itself stays low.
    std::atomic<pid_t> late{0}, chose{0};
    std::thread c([&] {
        late = tid();
        WaitForSingleObject(done, INFINITE);
    });
    // This thread starts at the low values by inheritance and then asks for background mode
    // itself. That request is what must outlast the process's END, although its numbers look like
    // those of the thread before it.
    std::thread d([&] {
        SetThreadPriority(GetCurrentThread(), THREAD_MODE_BACKGROUND_BEGIN);
        chose = tid();
        WaitForSingleObject(done, INFINITE);
        SetThreadPriority(GetCurrentThread(), THREAD_MODE_BACKGROUND_END);
    });
    while (!late || !chose) std::this_thread::yield();
    EXPECT_EQ(mode_of(late).nice, 19);
    ASSERT_TRUE(SetPriorityClass(GetCurrentProcess(), PROCESS_MODE_BACKGROUND_END));
    // This thread never had a normal priority of its own, so the main thread's earlier values are
    // what it should get.
    EXPECT_EQ(mode_of(late).nice, before_self.nice);
    EXPECT_EQ(mode_of(late).io_class, before_self.io_class);
    EXPECT_EQ(mode_of(chose).nice, 19);
    EXPECT_EQ(mode_of(chose).io_class, 3);
    EXPECT_EQ(in_own.nice, 19);
    // Nice drops to 19 for this thread as well; only the I/O class it picked itself, 2, is left as
    // it was.
    EXPECT_EQ(in_own.io_class, 2);
    EXPECT_EQ(in_plain.nice, 19);
    EXPECT_EQ(in_plain.io_class, 3);
    EXPECT_EQ(in_self.nice, 19);
    EXPECT_EQ(in_self.io_class, 3);
    EXPECT_EQ(mode_of(own).nice, before_own.nice);
    EXPECT_EQ(mode_of(own).io_class, 2);
    EXPECT_EQ(mode_of(plain).nice, before_plain.nice);
    EXPECT_EQ(mode_of(plain).io_class, before_plain.io_class);
    EXPECT_EQ(mode_of(tid()).nice, before_self.nice);
    EXPECT_EQ(mode_of(tid()).io_class, before_self.io_class);
    // The threads are let go only after the last reading, since the id of a finished thread can no
    // longer be looked up.
    SetEvent(done);
    a.join();
    b.join();
    c.join();
    d.join();
    CloseHandle(done);
    // Outside the mode, another process, an unknown class.
    EXPECT_FALSE(SetPriorityClass(GetCurrentProcess(), PROCESS_MODE_BACKGROUND_END));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROCESS_MODE_NOT_BACKGROUND));
    HANDLE parent = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, static_cast<DWORD>(getppid()));
    if (parent) {
        // The mode can only be set for the calling process, so a valid handle to another one is a
        // bad parameter.
        EXPECT_FALSE(SetPriorityClass(parent, PROCESS_MODE_BACKGROUND_BEGIN));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        CloseHandle(parent);
    }
    EXPECT_TRUE(SetPriorityClass(GetCurrentProcess(), 0x20));
    EXPECT_FALSE(SetPriorityClass(GetCurrentProcess(), 0x12345));
}

TEST(SystemTimes, KernelHoldsIdleAndTimesOnlyGrow) {
    FILETIME i1, k1, u1, i2, k2, u2;
    ASSERT_TRUE(GetSystemTimes(&i1, &k1, &u1));
    ASSERT_TRUE(GetSystemTimes(&i2, &k2, &u2));
    using host::win::to_u64;
    // As on Windows, kernel time includes idle time. With idle 70, kernel 80 and user 20, the
    // total is 100 and the busy part is 80 + 20 - 70 = 30.
    EXPECT_GE(to_u64(k1), to_u64(i1));
    EXPECT_GT(to_u64(k1) + to_u64(u1), 0u);
    // The two samples may fall within the same clock tick, so equal values are accepted.
    EXPECT_GE(to_u64(i2), to_u64(i1));
    EXPECT_GE(to_u64(k2), to_u64(k1));
    EXPECT_GE(to_u64(u2), to_u64(u1));
    EXPECT_GE(GetActiveProcessorCount(ALL_PROCESSOR_GROUPS), 1u);
}

}  // namespace priority_test
