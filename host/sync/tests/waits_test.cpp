// Waits over several objects, waitable timers, process and thread handles, and objects
// of other stand-ins.
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "host/sync/sync.h"
#include "testing/testing.h"

namespace waits_test {

using host::sync::UniqueHandle;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Upper bound in milliseconds for waits that are expected to succeed: ten seconds turns a missing
// signal into a failed expectation instead of a hang. It also serves as a due time too far off to
// arrive during a test.
constexpr DWORD kLong = 10000;

// A negative due time is relative and counts in units of 100 ns, so 10 ms becomes -100000.
LARGE_INTEGER relative_ms(LONGLONG ms) {
    LARGE_INTEGER due;
    due.QuadPart = -ms * 10000;
    return due;
}

// A positive due time is an absolute FILETIME, so this one starts from the system clock rather
// than from the steady `Clock` used to measure elapsed time.
LARGE_INTEGER absolute_from_now(std::chrono::milliseconds ms) {
    FILETIME ft = host::win::filetime_from_system_clock(std::chrono::system_clock::now() + ms);
    LARGE_INTEGER due;
    due.QuadPart = static_cast<LONGLONG>(host::win::to_u64(ft));
    return due;
}

// The cast truncates: 59.9 ms elapsed gives 59. A lower bound such as `EXPECT_GE(took, 60)`
// therefore holds only once the full 60 ms have passed.
long long ms_since(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// A child that exits with `code` once the test writes to its pipe.
struct ForkedChild {
    // If the pipe or the fork fails, `pid` stays at or becomes -1, which is why users assert `pid
    // > 0` before relying on the child.
    explicit ForkedChild(int code) {
        int p[2];
        if (pipe(p) != 0) return;
        pid = fork();
        if (pid == 0) {
            char c;
            ::close(p[1]);
            // The parent lets the child go by closing its end, so the read returns 0 at end of
            // file. That works only because the child closed its own copy of the write end first;
            // with that copy open, end of file would never come. A negative result, as from an
            // interrupting signal, is retried.
            while (::read(p[0], &c, 1) < 0) {
            }
            // `_exit` skips the exit handlers and stdio buffers inherited from the test process,
            // which would otherwise run or be flushed a second time.
            _exit(code);
        }
        ::close(p[0]);
        go = p[1];
    }
    // May be called repeatedly: the descriptor is forgotten once closed, so the destructor cannot
    // close a number that has since been reused.
    void release() {
        if (go >= 0) ::close(go);
        go = -1;
    }
    // The release has to come before `waitpid`, since a child still blocked in its read would
    // never exit. The check on `pid` matters too: `waitpid(-1)` would wait for any child of the
    // process. A test that reaps the child itself sets `pid` to -1.
    ~ForkedChild() {
        release();
        if (pid > 0) waitpid(pid, nullptr, 0);
    }
    pid_t pid = -1;
    int go = -1;
};

// An object of another stand-in: waitable through an eventfd it controls.
class Doorbell final : public host::sync::KernelObject {
public:
    // The counter starts at 0, so the descriptor is not readable until the first write.
    Doorbell() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    ~Doorbell() override { ::close(fd_); }
    std::string_view type_name() const override { return "Doorbell"; }
    int wait_fd() const override { return fd_; }
    // Reports only `ring_`, never the descriptor, so a readable descriptor alone does not count as
    // a signal. Nothing sets `ring_` back to false: once rung, the bell stays signalled. It takes
    // no lock here, while `ring()` changes the flag under `state_mutex()`.
    bool signalled_locked() override { return ring_; }
    void on_last_handle_closed() override { ++last_closes; }
    // Makes the descriptor readable without changing the object's state, which gives a waiter a
    // wake-up with nothing behind it. An eventfd takes writes of eight bytes, hence the 64-bit
    // value. The result is ignored because a full counter is readable already.
    void ring_fd_only() {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
    }
    // The flag is set before the descriptor is written, so a waiter woken by the write finds the
    // state already changed.
    void ring() {
        std::lock_guard lock(state_mutex());
        ring_ = true;
        ring_fd_only();
    }
    // Lets a test see that the callback runs once for the last handle, and not for each handle
    // closed.
    std::atomic<int> last_closes{0};

private:
    int fd_;
    bool ring_ = false;
};

// Overrides nothing but the name, so it supplies no descriptor to wait on; the tests expect a wait
// on it to fail with `ERROR_INVALID_HANDLE`.
class Plain final : public host::sync::KernelObject {
public:
    std::string_view type_name() const override { return "Plain"; }
};


TEST(SyncWait, ArgumentsAreChecked) {
    UniqueHandle a(CreateEventW(nullptr, TRUE, TRUE, nullptr));
    // One entry more than the limit, so that even the oversized count stays within the array. The
    // event is manual-reset and set, so a wait with acceptable arguments succeeds at once and
    // takes nothing.
    std::vector<HANDLE> many(MAXIMUM_WAIT_OBJECTS + 1, a.get());
    for (DWORD count : {DWORD(0), MAXIMUM_WAIT_OBJECTS + 1}) {
        EXPECT_EQ(WaitForMultipleObjects(count, many.data(), FALSE, 0), WAIT_FAILED) << count;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    // Wait-any accepts one object twice and 64 handles; wait-all refuses duplicates.
    EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, many.data(), FALSE, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForMultipleObjects(2, many.data(), TRUE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(SyncWait, WaitAnyAnswersTheLowestSignalledIndex) {
    // `a` is unset while `b` and `c` are set, so the first answer is index 1. With `b` reset, only
    // index 2 is left.
    UniqueHandle a(CreateEventW(nullptr, TRUE, FALSE, nullptr)), b(CreateEventW(nullptr, TRUE, TRUE, nullptr)),
        c(CreateEventW(nullptr, TRUE, TRUE, nullptr));
    HANDLE hs[] = {a.get(), b.get(), c.get()};
    EXPECT_EQ(WaitForMultipleObjects(3, hs, FALSE, 0), WAIT_OBJECT_0 + 1);
    ResetEvent(b.get());
    EXPECT_EQ(WaitForMultipleObjectsEx(3, hs, FALSE, 0, TRUE), WAIT_OBJECT_0 + 2);
}

TEST(SyncWait, WaitAllTakesEverythingOrNothing) {
    UniqueHandle ev(CreateEventW(nullptr, FALSE, TRUE, nullptr));  // auto-reset, set
    // A count of 0 keeps the wait-all incomplete although the event and the mutex could both be
    // taken.
    UniqueHandle sem(CreateSemaphoreW(nullptr, 0, 5, nullptr));
    UniqueHandle mtx(CreateMutexW(nullptr, FALSE, nullptr));
    HANDLE hs[] = {ev.get(), sem.get(), mtx.get()};

    EXPECT_EQ(WaitForMultipleObjects(3, hs, TRUE, 20), WAIT_TIMEOUT);
    // Nothing was taken: the event is still set and the mutex free.
    std::thread([&] {
        // Asked from another thread because a mutex is recursive for its owner: the main thread
        // would get it even if the failed wait had wrongly kept it.
        EXPECT_EQ(WaitForSingleObject(mtx.get(), 0), WAIT_OBJECT_0);
        // Without this the thread would end as the owner, and the next wait-all would meet an
        // abandoned mutex.
        ReleaseMutex(mtx.get());
    }).join();

    std::thread releaser([&] {
        std::this_thread::sleep_for(20ms);
        ReleaseSemaphore(sem.get(), 1, nullptr);
    });
    // Succeeds only if the timed-out wait left the auto-reset event set, because nobody sets it
    // again.
    EXPECT_EQ(WaitForMultipleObjects(3, hs, TRUE, kLong), WAIT_OBJECT_0);
    releaser.join();
    // All three were taken at once.
    EXPECT_EQ(WaitForSingleObject(ev.get(), 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(sem.get(), 0), WAIT_TIMEOUT);
    std::thread([&] { EXPECT_EQ(WaitForSingleObject(mtx.get(), 0), WAIT_TIMEOUT); }).join();
    // Only the owner may release, so success shows that the wait-all gave the mutex to this
    // thread.
    EXPECT_TRUE(ReleaseMutex(mtx.get()));
}

TEST(SyncWait, WaitAllCompetingWithWaitAnyLosesNothing) {
    // Two auto-reset events; one thread waits for both at once, another for the first
    // only. Each round sets both: the first is taken exactly once, and when the wait-all
    // took it, it took the second too.
    UniqueHandle a(CreateEventW(nullptr, FALSE, FALSE, nullptr)), b(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    // Manual-reset, so one `SetEvent` ends both threads; an auto-reset event would be taken by
    // just one of them.
    UniqueHandle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::atomic<int> all_taken{0}, any_taken{0};
    std::thread all([&] {
        HANDLE hs[] = {a.get(), b.get()};
        // The stop event cannot join a wait-all, which would then need it set as well. It is
        // polled between waits of 20 ms instead.
        while (WaitForSingleObject(stop.get(), 0) == WAIT_TIMEOUT)
            if (WaitForMultipleObjects(2, hs, TRUE, 20) == WAIT_OBJECT_0) ++all_taken;
    });
    std::thread any([&] {
        // `stop` comes first, so it wins when both are signalled, and any answer other than index
        // 1 ends the loop.
        HANDLE hs[] = {stop.get(), a.get()};
        while (WaitForMultipleObjects(2, hs, FALSE, kLong) == WAIT_OBJECT_0 + 1) ++any_taken;
    });
    constexpr int rounds = 300;
    int by_all = 0;
    for (int r = 0; r < rounds; ++r) {
        SetEvent(a.get());
        SetEvent(b.get());
        // The next round must not start before this one's `a` is taken: setting an auto-reset
        // event that is already set adds nothing, and the final total would fall short of
        // `rounds`.
        ASSERT_TRUE(halvo::testing::eventually([&] { return all_taken + any_taken >= r + 1; }, 10s, 0ms)) << r;
        // `by_all` holds the wait-all count from the round before. If it went from 4 to 5, `b`
        // went along with `a` and must now be unset. If it stayed at 4, the wait-any took `a`, and
        // the zero wait below takes the leftover `b`, so each round starts with both events unset.
        bool all_took = all_taken > by_all;
        by_all = all_taken;
        EXPECT_EQ(WaitForSingleObject(b.get(), 0), all_took ? WAIT_TIMEOUT : WAIT_OBJECT_0) << r;
    }
    SetEvent(stop.get());
    all.join();
    any.join();
    EXPECT_EQ(all_taken + any_taken, rounds);
}

TEST(SyncWait, TimeOutIsKeptAndNotExtendedBySpuriousWakeUps) {
    auto bell = std::make_shared<Doorbell>();
    UniqueHandle h(host::sync::make_handle(bell));
    std::atomic<bool> stop{false};
    // The descriptor turns readable over and over while the object is never signalled.
    std::thread noise([&] {
        // A write about every millisecond gives the 60 ms wait many wake-ups. Returning on one of
        // them would break the lower bound, and restarting the full timeout after each would break
        // the upper one.
        while (!stop) {
            bell->ring_fd_only();
            std::this_thread::sleep_for(1ms);
        }
    });
    auto t0 = Clock::now();
    EXPECT_EQ(WaitForSingleObject(h.get(), 60), WAIT_TIMEOUT);
    auto took = ms_since(t0);
    stop = true;
    noise.join();
    EXPECT_GE(took, 60);
    EXPECT_LT(took, 3000);

    t0 = Clock::now();
    EXPECT_EQ(WaitForSingleObject(h.get(), 0), WAIT_TIMEOUT);
    EXPECT_LT(ms_since(t0), 1000);
}

TEST(SyncWait, ObjectsOfOtherStandIns) {
    auto bell = std::make_shared<Doorbell>();
    HANDLE h = host::sync::make_handle(bell, SYNCHRONIZE);
    ASSERT_TRUE(h);
    EXPECT_EQ(host::sync::object_from_handle<Doorbell>(h), bell);
    // A wrong type and a missing right are told apart: the first gives `ERROR_INVALID_HANDLE`,
    // while the right type with an extra, ungranted access bit gives `ERROR_ACCESS_DENIED`.
    EXPECT_EQ(host::sync::object_from_handle<Plain>(h), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(host::sync::object_from_handle<Doorbell>(h, SYNCHRONIZE | 0x1), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

    std::thread ringer([&] {
        std::this_thread::sleep_for(10ms);
        bell->ring();
    });
    EXPECT_EQ(WaitForSingleObject(h, kLong), WAIT_OBJECT_0);
    ringer.join();

    HANDLE dup = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &dup, 0, FALSE, DUPLICATE_SAME_ACCESS));
    // The duplicate still refers to the bell, so closing the first handle must not trigger the
    // callback; closing `dup` does.
    CloseHandle(h);
    EXPECT_EQ(bell->last_closes.load(), 0);
    CloseHandle(dup);
    EXPECT_EQ(bell->last_closes.load(), 1);

    // Not waitable; and a handle without the right to wait.
    UniqueHandle plain(host::sync::make_handle(std::make_shared<Plain>()));
    EXPECT_EQ(WaitForSingleObject(plain.get(), 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // This object could be waited for, but its handle lacks `SYNCHRONIZE`, so the error concerns
    // access and not the handle.
    UniqueHandle no_sync(host::sync::make_handle(std::make_shared<Doorbell>(), GENERIC_READ));
    EXPECT_EQ(WaitForSingleObject(no_sync.get(), 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST(SyncWait, SignalObjectAndWait) {
    // Created as owned by this thread, which lets the first call signal it, meaning release it.
    UniqueHandle m(CreateMutexW(nullptr, TRUE, nullptr));
    UniqueHandle ev(CreateEventW(nullptr, TRUE, TRUE, nullptr));
    EXPECT_EQ(SignalObjectAndWait(m.get(), ev.get(), 0, FALSE), WAIT_OBJECT_0);
    // The event is still set, so the failure comes from the signalling half: a failed release ends
    // the call without a successful wait.
    EXPECT_EQ(SignalObjectAndWait(m.get(), ev.get(), 0, FALSE), WAIT_FAILED);  // no longer ours
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
    UniqueHandle ev2(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    // Signalling comes before waiting, so an unset auto-reset event can satisfy a wait on itself.
    EXPECT_EQ(SignalObjectAndWait(ev2.get(), ev2.get(), 0, FALSE), WAIT_OBJECT_0);
}

TEST(SyncTimer, ManualResetStaysSignalledUntilSetAgain) {
    UniqueHandle t(CreateWaitableTimerW(nullptr, TRUE, nullptr));
    EXPECT_EQ(WaitForSingleObject(t.get(), 0), WAIT_TIMEOUT);
    auto due = relative_ms(10);
    ASSERT_TRUE(SetWaitableTimer(t.get(), &due, 0, nullptr, nullptr, FALSE));
    EXPECT_EQ(WaitForSingleObject(t.get(), kLong), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(t.get(), 0), WAIT_OBJECT_0);
    ASSERT_TRUE(CancelWaitableTimer(t.get()));  // cancelling keeps the state
    EXPECT_EQ(WaitForSingleObject(t.get(), 0), WAIT_OBJECT_0);
    // Ten seconds away, so the new due time cannot arrive before the check that the old signal is
    // gone.
    due = relative_ms(kLong);
    ASSERT_TRUE(SetWaitableTimer(t.get(), &due, 0, nullptr, nullptr, FALSE));
    EXPECT_EQ(WaitForSingleObject(t.get(), 0), WAIT_TIMEOUT);  // setting resets it
}

TEST(SyncTimer, AutoResetIsTakenByOneWaiter) {
    UniqueHandle t(CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS));
    auto due = relative_ms(5);
    // With a period of 0 there is one expiry, at about 5 ms. One waiter takes it, and the other
    // two must run into their 150 ms timeout.
    ASSERT_TRUE(SetWaitableTimer(t.get(), &due, 0, nullptr, nullptr, FALSE));
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            if (WaitForSingleObject(t.get(), 150) == WAIT_OBJECT_0) ++woken;
        });
    for (auto& w : waiters) w.join();
    EXPECT_EQ(woken.load(), 1);
}

TEST(SyncTimer, PeriodicAutoResetFiresAgain) {
    UniqueHandle t(CreateWaitableTimerW(nullptr, FALSE, nullptr));
    auto due = relative_ms(5);
    // The units differ: the due time counts 100 ns steps, while the period of 10 is in
    // milliseconds.
    ASSERT_TRUE(SetWaitableTimer(t.get(), &due, 10, nullptr, nullptr, FALSE));
    auto t0 = Clock::now();
    for (int i = 0; i < 3; ++i) ASSERT_EQ(WaitForSingleObject(t.get(), kLong), WAIT_OBJECT_0) << i;
    EXPECT_GE(ms_since(t0), 20);  // 5 + 10 + 10, less a little clock slack
    ASSERT_TRUE(CancelWaitableTimer(t.get()));
    // The result is ignored because either answer is valid. The wait only clears a leftover
    // signal, so that the next one, four periods long, can show that no new expiry comes.
    WaitForSingleObject(t.get(), 0);  // an expiry that came before the cancel
    EXPECT_EQ(WaitForSingleObject(t.get(), 40), WAIT_TIMEOUT);
}

TEST(SyncTimer, AbsoluteDueTimes) {
    UniqueHandle t(CreateWaitableTimerW(nullptr, TRUE, nullptr));
    auto due = absolute_from_now(60ms);
    auto t0 = Clock::now();
    ASSERT_TRUE(SetWaitableTimer(t.get(), &due, 0, nullptr, nullptr, FALSE));
    // A due time mistaken for one already past would be signalled here.
    EXPECT_EQ(WaitForSingleObject(t.get(), 5), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(t.get(), kLong), WAIT_OBJECT_0);
    EXPECT_GE(ms_since(t0), 50);  // the wall clock and the monotonic one may differ a little

    // Zero counts as an absolute time, not as a relative one, and like the others it is long past.
    // The last value is one second after `kFileTimeUnixEpoch`, as 10000000 steps of 100 ns make a
    // second. Each set resets the timer, so a signal cannot carry over from the pass before.
    for (LONGLONG past : {LONGLONG{0}, LONGLONG{1}, host::win::kFileTimeUnixEpoch + 10000000}) {
        LARGE_INTEGER p;
        p.QuadPart = past;
        ASSERT_TRUE(SetWaitableTimer(t.get(), &p, 0, nullptr, nullptr, FALSE));
        EXPECT_EQ(WaitForSingleObject(t.get(), kLong), WAIT_OBJECT_0) << past;
    }
}

TEST(SyncTimer, CancelBeforeDueAndUnsupportedRequests) {
    UniqueHandle t(CreateWaitableTimerW(nullptr, FALSE, nullptr));
    auto due = relative_ms(20);
    ASSERT_TRUE(SetWaitableTimer(t.get(), &due, 0, nullptr, nullptr, FALSE));
    ASSERT_TRUE(CancelWaitableTimer(t.get()));
    // Three times the cancelled delay, so an expiry that still came would be seen.
    EXPECT_EQ(WaitForSingleObject(t.get(), 60), WAIT_TIMEOUT);

    // The following call succeeds and yet reports through the last error, so an older value must
    // not be mistaken for its answer.
    SetLastError(0);
    ASSERT_TRUE(SetWaitableTimer(t.get(), &due, 0, nullptr, nullptr, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);  // set, but it will not wake the machine
    EXPECT_EQ(WaitForSingleObject(t.get(), kLong), WAIT_OBJECT_0);

    EXPECT_FALSE(SetWaitableTimer(t.get(), &due, -1, nullptr, nullptr, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// A completion routine runs in the arming thread's alertable wait, which then answers
// WAIT_IO_COMPLETION; a wait that is not alertable, or another thread, never runs it.
TEST(SyncApc, TimerCompletionRunsInTheArmingThreadsAlertableWait) {
    struct Seen {
        std::atomic<int> calls{0};
        std::atomic<pid_t> tid{0};
    } seen;
    // Without captures the lambda converts to a plain function pointer, so its results travel
    // through the argument pointer.
    auto routine = [](LPVOID arg, DWORD, DWORD) {
        auto* s = static_cast<Seen*>(arg);
        s->tid = static_cast<pid_t>(GetCurrentThreadId());
        ++s->calls;
    };
    UniqueHandle t(CreateWaitableTimerW(nullptr, TRUE, nullptr));
    UniqueHandle never(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    auto due = relative_ms(10);
    ASSERT_TRUE(SetWaitableTimer(t.get(), &due, 0, routine, &seen, FALSE));
    // Not alertable: the timer is signalled, the routine waits.
    EXPECT_EQ(WaitForSingleObject(t.get(), kLong), WAIT_OBJECT_0);
    EXPECT_EQ(seen.calls, 0);
    // Another thread's alertable wait does not run it.
    std::thread other([&] { EXPECT_EQ(WaitForSingleObjectEx(never.get(), 0, TRUE), WAIT_TIMEOUT); });
    other.join();
    EXPECT_EQ(seen.calls, 0);
    // `never` is not set by anyone, so within the time limit only the pending routine can end this
    // wait.
    EXPECT_EQ(WaitForSingleObjectEx(never.get(), kLong, TRUE), WAIT_IO_COMPLETION);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.tid, static_cast<pid_t>(GetCurrentThreadId()));
    // One call per expiration taken; a cancelled periodic timer has none due.
    EXPECT_EQ(SleepEx(0, TRUE), 0u);
    EXPECT_EQ(seen.calls, 1);
    ASSERT_TRUE(SetWaitableTimer(t.get(), &due, 5, routine, &seen, FALSE));
    EXPECT_EQ(SleepEx(kLong, TRUE), WAIT_IO_COMPLETION);
    ASSERT_TRUE(CancelWaitableTimer(t.get()));
    // The count is read after the cancel and not assumed to be 2, since with a period of 5 ms more
    // than one expiry may have been delivered by then.
    const int after_cancel = seen.calls;
    EXPECT_EQ(SleepEx(0, TRUE), 0u);
    EXPECT_EQ(seen.calls, after_cancel);
}

TEST(SyncApc, QueuedCallsRunInTheTargetThreadsAlertableWait) {
    // Static so that the captureless APC can reach it, and reset below because the value would
    // outlive a repeated run of the test.
    static std::atomic<int> ran{0};
    ran = 0;
    UniqueHandle go(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    struct Arg {
        HANDLE go;
        DWORD first, second;
    } arg{go.get(), 0, 0};
    UniqueHandle th(CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            auto* a = static_cast<Arg*>(p);
            a->first = WaitForSingleObjectEx(a->go, kLong, TRUE);   // the APC ends it
            a->second = WaitForSingleObjectEx(a->go, kLong, TRUE);  // then the event
            return 0;
        },
        &arg, 0, nullptr));
    ASSERT_TRUE(th);
    ASSERT_NE(QueueUserAPC([](ULONG_PTR v) { ran += static_cast<int>(v); }, th.get(), 7), 0u);
    // The event may be set only after the APC has run. Otherwise the thread's first wait could end
    // through the event, and `first` would not be `WAIT_IO_COMPLETION`.
    ASSERT_TRUE(halvo::testing::eventually([] { return ran == 7; }, 10s));
    SetEvent(go.get());
    // The thread writes plain fields of `arg`, so they are read only after it has ended. The
    // refused APC below needs the ended thread as well.
    ASSERT_EQ(WaitForSingleObject(th.get(), kLong), WAIT_OBJECT_0);
    EXPECT_EQ(arg.first, WAIT_IO_COMPLETION);
    EXPECT_EQ(arg.second, WAIT_OBJECT_0);
    // An ended thread takes no calls; no thread is ever killed alone.
    EXPECT_EQ(QueueUserAPC([](ULONG_PTR) {}, th.get(), 0), 0u);
    EXPECT_FALSE(TerminateThread(th.get(), 0xDEAD));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
}

TEST(SyncProcessIntegration, WaitAnyWakesOnTheFirstOfEventProcessAndTimer) {
    // The order must match `hs`, because the expected answer is `WAIT_OBJECT_0 + fire`: `process`
    // is 1 and so is the process handle's index. `nothing` has no handle and stands for the
    // timeout.
    enum Fire { event, process, timer, nothing };
    for (Fire fire : {event, process, timer, nothing}) {
        SCOPED_TRACE(static_cast<int>(fire));
        UniqueHandle ev(CreateEventW(nullptr, FALSE, FALSE, nullptr));
        UniqueHandle tm(CreateWaitableTimerW(nullptr, FALSE, nullptr));
        ForkedChild child(0);
        ASSERT_GT(child.pid, 0);
        UniqueHandle proc(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                                      static_cast<DWORD>(child.pid)));
        ASSERT_TRUE(proc);
        // Unless the timer is the chosen source it is due after 60 s, well beyond the longest wait
        // here.
        auto due = relative_ms(fire == timer ? 15 : 60000);
        ASSERT_TRUE(SetWaitableTimer(tm.get(), &due, 0, nullptr, nullptr, FALSE));
        std::thread trigger([&] {
            std::this_thread::sleep_for(15ms);
            if (fire == event) SetEvent(ev.get());
            if (fire == process) child.release();
        });
        HANDLE hs[] = {ev.get(), proc.get(), tm.get()};
        auto t0 = Clock::now();
        DWORD r = WaitForMultipleObjects(3, hs, FALSE, fire == nothing ? 40 : kLong);
        auto took = ms_since(t0);
        trigger.join();
        EXPECT_EQ(r, fire == nothing ? WAIT_TIMEOUT : WAIT_OBJECT_0 + static_cast<DWORD>(fire));
        if (fire == nothing) {
            EXPECT_GE(took, 40);
        }
        EXPECT_LT(took, 5000);
    }
}

TEST(SyncProcessIntegration, ExitCodeOfAChild) {
    ForkedChild child(3);
    ASSERT_GT(child.pid, 0);
    UniqueHandle h(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(child.pid)));
    ASSERT_TRUE(h);
    EXPECT_EQ(GetProcessId(h.get()), static_cast<DWORD>(child.pid));
    DWORD code = 0;
    // While the child is blocked on its pipe, the call succeeds and reports `STILL_ACTIVE` in
    // place of an exit code.
    ASSERT_TRUE(GetExitCodeProcess(h.get(), &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_EQ(WaitForSingleObject(h.get(), 0), WAIT_TIMEOUT);
    child.release();
    ASSERT_EQ(WaitForSingleObject(h.get(), kLong), WAIT_OBJECT_0);
    ASSERT_TRUE(GetExitCodeProcess(h.get(), &code));
    EXPECT_EQ(code, 3u);
    // The status was kept: it holds after the child has been reaped.
    waitpid(child.pid, nullptr, 0);
    // Keeps the destructor from waiting again for a process ID that is already reaped and may be
    // reused.
    child.pid = -1;
    ASSERT_TRUE(GetExitCodeProcess(h.get(), &code));
    EXPECT_EQ(code, 3u);
    EXPECT_EQ(WaitForSingleObject(h.get(), 0), WAIT_OBJECT_0);  // a process stays ended
}

TEST(SyncProcessIntegration, KilledChildAndReapedBeforeAsked) {
    halvo::testing::ChildProcess killed({"sleep", "30"});
    UniqueHandle h(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, static_cast<DWORD>(killed.pid())));
    ASSERT_TRUE(h);
    killed.signal(SIGKILL);
    ASSERT_EQ(WaitForSingleObject(h.get(), kLong), WAIT_OBJECT_0);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(h.get(), &code));
    // Death by a signal is reported the way shells do it, as 128 plus the signal number: 137 for
    // SIGKILL.
    EXPECT_EQ(code, 128u + SIGKILL);

    // Reaped by someone else before anyone asked: ended, status unknown.
    halvo::testing::ChildProcess quick({"sh", "-c", "exit 5"});
    // The child may have exited by now, but until it is reaped its process ID stays valid and can
    // be opened.
    UniqueHandle q(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(quick.pid())));
    ASSERT_TRUE(q);
    EXPECT_EQ(quick.wait(10s).exit_code, 5);
    ASSERT_TRUE(GetExitCodeProcess(q.get(), &code));
    // The real status of 5 went to whoever reaped the child, so the test asks only that the
    // process does not appear to be running.
    EXPECT_NE(code, STILL_ACTIVE);
}

TEST(SyncProcess, OpenProcessErrorsAndRights) {
    DWORD pid_max = 4194304;
    // Linux hands out process IDs below this limit, so the limit itself names no process. If the
    // file cannot be opened, the preset value stays.
    std::ifstream("/proc/sys/kernel/pid_max") >> pid_max;
    EXPECT_EQ(OpenProcess(SYNCHRONIZE, FALSE, pid_max), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(OpenProcess(SYNCHRONIZE, FALSE, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    UniqueHandle sync_only(OpenProcess(SYNCHRONIZE, FALSE, GetCurrentProcessId()));
    ASSERT_TRUE(sync_only);
    DWORD code;
    EXPECT_FALSE(GetExitCodeProcess(sync_only.get(), &code));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // Waiting is allowed with this handle, and it times out because the process is the running
    // test itself.
    EXPECT_EQ(WaitForSingleObject(sync_only.get(), 0), WAIT_TIMEOUT);
}

TEST(SyncThread, CreateWaitAndExitCode) {
    auto routine = [](LPVOID p) -> DWORD { return *static_cast<DWORD*>(p); };
    DWORD value = 42, tid = 0;
    UniqueHandle t(CreateThread(nullptr, 0, routine, &value, 0, &tid));
    ASSERT_TRUE(t);
    EXPECT_NE(tid, 0u);
    EXPECT_NE(tid, GetCurrentThreadId());
    ASSERT_EQ(WaitForSingleObject(t.get(), kLong), WAIT_OBJECT_0);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(t.get(), &code));
    EXPECT_EQ(code, 42u);
    EXPECT_EQ(GetThreadId(t.get()), tid);
}

TEST(SyncThread, SuspendedUntilResumedAndItsMutexesAbandoned) {
    // A captureless routine cannot see the local handle, so it goes through a static pointer.
    static UniqueHandle* mutex;
    UniqueHandle m(CreateMutexW(nullptr, FALSE, nullptr));
    mutex = &m;
    // Returns without releasing the mutex, which is what leaves it abandoned. The code 7 proves
    // that the thread did own it.
    auto routine = [](LPVOID) -> DWORD { return WaitForSingleObject(mutex->get(), 0) == WAIT_OBJECT_0 ? 7 : 1; };
    UniqueHandle t(CreateThread(nullptr, 64 * 1024, routine, nullptr, CREATE_SUSPENDED, nullptr));
    ASSERT_TRUE(t);
    EXPECT_EQ(WaitForSingleObject(t.get(), 30), WAIT_TIMEOUT);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(t.get(), &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    // The answer is the suspend count before the call: 1 means that the thread was suspended once
    // and now runs.
    EXPECT_EQ(ResumeThread(t.get()), 1u);
    ASSERT_EQ(WaitForSingleObject(t.get(), kLong), WAIT_OBJECT_0);
    ASSERT_TRUE(GetExitCodeThread(t.get(), &code));
    EXPECT_EQ(code, 7u);
    // By the time its handle is signalled, the thread's mutex is abandoned.
    EXPECT_EQ(WaitForSingleObject(m.get(), 0), WAIT_ABANDONED_0);
    // An abandoned mutex still passes to the waiter, so this thread owns it and has to release it.
    ReleaseMutex(m.get());
}

TEST(SyncThread, DuplicatedCurrentThreadIsSignalledWhenItEnds) {
    HANDLE dup = nullptr;
    DWORD tid = 0;
    std::thread t([&] {
        tid = GetCurrentThreadId();
        // `GetCurrentThread` gives a pseudo-handle that means whichever thread uses it.
        // Duplicating it here yields a real handle that still refers to this thread when the main
        // thread uses it.
        DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &dup, 0, FALSE,
                        DUPLICATE_SAME_ACCESS);
    });
    t.join();
    ASSERT_TRUE(dup);
    UniqueHandle h(dup);
    EXPECT_EQ(GetThreadId(h.get()), tid);
    EXPECT_EQ(WaitForSingleObject(h.get(), kLong), WAIT_OBJECT_0);
    // Starts as `STILL_ACTIVE` so that the 0 checked below must have been written by the call.
    DWORD code = STILL_ACTIVE;
    ASSERT_TRUE(GetExitCodeThread(h.get(), &code));
    EXPECT_EQ(code, 0u);
}

TEST(SyncSleep, SleepsAtLeastTheTime) {
    auto t0 = Clock::now();
    Sleep(20);
    EXPECT_GE(ms_since(t0), 20);
    // With no APC queued, an alertable sleep ends by its time and returns 0.
    EXPECT_EQ(SleepEx(0, TRUE), 0u);
}

}  // namespace waits_test
