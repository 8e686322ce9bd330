// Events, mutexes, semaphores, the handle table and named objects.
#include <sys/syscall.h>
#include <unistd.h>

#include "host/sync/sync.h"
#include "host/win/ntstatus.h"
#include "testing/testing.h"

namespace objects_test {

using host::sync::UniqueHandle;
using namespace std::chrono_literals;

// Bounds for waits that must end: generous, so a loaded machine does not fail them.
constexpr DWORD kLong = 10000;

// Makes a HANDLE out of a bare number that no create call returned, so the tests can pass values
// the handle table has to turn down.
HANDLE garbage(std::uintptr_t v) { return reinterpret_cast<HANDLE>(v); }

// Starts `n` threads that each wait once for `h` and count their wake-ups.
struct Waiters {
    // The threads capture h and timeout by value because they run on after the constructor has
    // returned and its parameters are gone. They are started in the body, when the counters
    // declared below are already initialised.
    Waiters(HANDLE h, int n, DWORD timeout = kLong) {
        for (int i = 0; i < n; ++i)
            threads.emplace_back([=, this] {
                // Counted before the wait begins, so started == n does not prove that the threads
                // are asleep. Tests that need sleeping waiters add a delay or repeat the signal.
                ++started;
                // A timeout or a failed wait raises done but not woken.
                if (WaitForSingleObject(h, timeout) == WAIT_OBJECT_0) ++woken;
                // Raised last, so once done == n the value of woken is final.
                ++done;
            });
    }
    // Joining can take up to the timeout when nothing signals h. Declare the handle before the
    // Waiters, so that it is closed after the threads have ended.
    ~Waiters() {
        for (auto& t : threads) t.join();
    }
    std::vector<std::thread> threads;
    std::atomic<int> started{0}, woken{0}, done{0};
};


TEST(SyncHandles, BadHandlesFailWithInvalidHandle) {
    // Created set, so a table that still found the closed handle would answer WAIT_OBJECT_0
    // instead of WAIT_FAILED.
    HANDLE closed = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    ASSERT_TRUE(closed);
    ASSERT_TRUE(CloseHandle(closed));
    // The numbers cover different shapes: 0x1234 and 0x7FFFFFFC are multiples of four below
    // 0x80000000, like real handles; others are at or above that bound or have low bits set; one
    // needs more than 32 bits and would become 0x5678ABCD if cut short.
    for (HANDLE h : {HANDLE(nullptr), closed, garbage(0x1234), garbage(0xDEADBEEF), garbage(0x7FFFFFFC),
                     garbage(0x12345678ABCDull), garbage(0x80000002)}) {
        // Cleared before the call so that the error read afterwards can only come from it, not
        // from the previous round.
        SetLastError(0);
        EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED) << h;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE) << h;
        SetLastError(0);
        EXPECT_FALSE(SetEvent(h));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE) << h;
        SetLastError(0);
        EXPECT_FALSE(CloseHandle(h));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE) << h;
    }
    // One bad handle among good ones fails the whole wait.
    UniqueHandle good(CreateEventW(nullptr, TRUE, TRUE, nullptr));
    // The set event stands first, so a wait that stopped at the first signalled handle would
    // succeed. The failure shows that the closed one counts even though the wait could already be
    // satisfied.
    HANDLE both[] = {good.get(), closed};
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(SyncHandles, NtCloseAnswersStatusAndLeavesLastError) {
    HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(e, nullptr);
    // A marker that must survive one successful and two failed closes: NtClose reports through its
    // return value alone.
    SetLastError(1234);
    EXPECT_EQ(NtClose(e), STATUS_SUCCESS);
    EXPECT_EQ(NtClose(e), STATUS_INVALID_HANDLE);
    EXPECT_EQ(NtClose(garbage(0x1234)), STATUS_INVALID_HANDLE);
    EXPECT_EQ(GetLastError(), 1234u);
}

TEST(SyncHandles, WrongKindOrMissingRightIsRefused) {
    // The handle itself is valid; the calls below are refused because the object is of another
    // kind, and the error is the same as for a handle that does not exist.
    UniqueHandle mutex(CreateMutexW(nullptr, FALSE, nullptr));
    EXPECT_FALSE(SetEvent(mutex.get()));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    LONG prev;
    EXPECT_FALSE(ReleaseSemaphore(mutex.get(), 1, &prev));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    HANDLE sync_only = nullptr;
    // With options 0 the duplicate gets just the rights named here, so it can be waited on but
    // lacks EVENT_MODIFY_STATE.
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), event.get(), GetCurrentProcess(), &sync_only, SYNCHRONIZE,
                                FALSE, 0));
    UniqueHandle guard(sync_only);
    EXPECT_FALSE(SetEvent(sync_only));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // The timeout shows two things: waiting is still allowed through this handle, and the refused
    // SetEvent left the event unset.
    EXPECT_EQ(WaitForSingleObject(sync_only, 0), WAIT_TIMEOUT);
}

TEST(SyncHandles, HandleValuesAreSmallAndNotReusedAtOnce) {
    HANDLE a = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    auto v = reinterpret_cast<std::uintptr_t>(a);
    // A multiple of four leaves the two low bits clear, and the bound below keeps the value
    // positive in 32 signed bits.
    EXPECT_EQ(v % 4, 0u);
    EXPECT_LT(v, 0x80000000u);
    ASSERT_TRUE(CloseHandle(a));
    // Created right after the close, when the freed value would be the first candidate for reuse.
    // A stale copy of a must fail rather than reach this new event.
    UniqueHandle b(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    EXPECT_NE(b.get(), a);
    EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_FAILED);
}

TEST(SyncHandles, ObjectOutlivesAClosedHandleWhileAThreadWaits) {
    HANDLE h = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE dup = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &dup, 0, FALSE, DUPLICATE_SAME_ACCESS));
    UniqueHandle keep(dup);
    // 0xDEAD is none of the results the wait can give, so it stands for "not finished yet".
    std::atomic<DWORD> result{0xDEAD};
    std::thread waiter([&] { result = WaitForSingleObject(h, kLong); });
    // Gives the waiter time to look h up. If the close came first, the wait would fail on an
    // unknown handle and the test would say nothing about the object's lifetime.
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(CloseHandle(h));
    // h is closed by now, so the wake-up must travel through the object that both handles shared.
    ASSERT_TRUE(SetEvent(dup));
    waiter.join();
    EXPECT_EQ(result.load(), WAIT_OBJECT_0);
}

TEST(SyncHandles, DuplicateAndCloseSource) {
    HANDLE h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE dup = nullptr;
    // The source closes as part of the call, so h must not be closed again; dup alone keeps the
    // event alive.
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &dup, 0, FALSE,
                                DUPLICATE_SAME_ACCESS | DUPLICATE_CLOSE_SOURCE));
    UniqueHandle keep(dup);
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED);  // the source is gone
    EXPECT_TRUE(SetEvent(dup));

    // Another process's handle table is out of reach.
    UniqueHandle parent(OpenProcess(PROCESS_DUP_HANDLE, FALSE, static_cast<DWORD>(getppid())));
    ASSERT_TRUE(parent);
    HANDLE out = nullptr;
    // The parent opens with PROCESS_DUP_HANDLE, so the refusal is about the target being another
    // process, and out stays null.
    EXPECT_FALSE(DuplicateHandle(GetCurrentProcess(), dup, parent.get(), &out, 0, FALSE, DUPLICATE_SAME_ACCESS));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    EXPECT_EQ(out, nullptr);
}

TEST(SyncHandles, ProtectedHandleIsNotClosed) {
    UniqueHandle h(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    // The second argument selects which flags to change and the third gives their new values; line
    // by line, this sets the flag and the last call clears it.
    ASSERT_TRUE(SetHandleInformation(h.get(), HANDLE_FLAG_PROTECT_FROM_CLOSE, HANDLE_FLAG_PROTECT_FROM_CLOSE));
    DWORD flags = 0;
    ASSERT_TRUE(GetHandleInformation(h.get(), &flags));
    EXPECT_EQ(flags, HANDLE_FLAG_PROTECT_FROM_CLOSE);
    EXPECT_FALSE(CloseHandle(h.get()));
    // Without this, the close at the end of the scope would be refused as well and the event would
    // stay in the table.
    ASSERT_TRUE(SetHandleInformation(h.get(), HANDLE_FLAG_PROTECT_FROM_CLOSE, 0));
}

TEST(SyncHandles, UniqueHandleClosesOnce) {
    HANDLE raw;
    {
        UniqueHandle h(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        // Kept outside the scope to look the handle up after its owner has gone.
        raw = h.get();
        UniqueHandle moved = std::move(h);
        // Reading h after the move is deliberate: it must be empty, or both owners would close the
        // same value.
        EXPECT_FALSE(h);
        EXPECT_TRUE(moved);
    }
    EXPECT_EQ(WaitForSingleObject(raw, 0), WAIT_FAILED);
    // CreateFile-style failures return this value, so it counts as empty, although as a handle it
    // also stands for the current process.
    UniqueHandle none(INVALID_HANDLE_VALUE);
    EXPECT_FALSE(none);
}

TEST(SyncNamed, SameNameSameObjectAndKindsDoNotMix) {
    UniqueHandle a(CreateEventW(nullptr, TRUE, FALSE, u"Halvo.Test.Named"));
    ASSERT_TRUE(a);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    // Asks for an auto-reset event that starts set, but gets the manual, unset one made above;
    // both arguments are ignored for an existing name.
    UniqueHandle b(CreateEventW(nullptr, FALSE, TRUE, u"Local\\Halvo.Test.Named"));  // same namespace here
    ASSERT_TRUE(b);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(WaitForSingleObject(a.get(), 0), WAIT_TIMEOUT);  // the existing object's state holds
    UniqueHandle c(OpenEventA(SYNCHRONIZE, FALSE, "Halvo.Test.Named"));
    ASSERT_TRUE(c);
    // Set through b and seen through c, which was opened by the narrow-string call: all the
    // handles lead to one object.
    ASSERT_TRUE(SetEvent(b.get()));
    EXPECT_EQ(WaitForSingleObject(c.get(), 0), WAIT_OBJECT_0);

    // Events, mutexes and semaphores share one set of names, so a name taken by an event cannot
    // make or open another kind.
    EXPECT_EQ(CreateMutexW(nullptr, FALSE, u"Halvo.Test.Named"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(OpenSemaphoreW(SYNCHRONIZE, FALSE, u"Halvo.Test.Named"), nullptr);

    // Names are case-sensitive.
    EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, u"halvo.test.named"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(SyncNamed, NameGoesWithTheLastHandle) {
    HANDLE a = CreateMutexA(nullptr, FALSE, "Halvo.Test.Transient");
    HANDLE b = OpenMutexW(SYNCHRONIZE, FALSE, u"Halvo.Test.Transient");
    ASSERT_TRUE(a && b);
    CloseHandle(a);
    // The creator's handle is closed, but b still holds the object, so the name can be found.
    UniqueHandle still(OpenMutexW(SYNCHRONIZE, FALSE, u"Halvo.Test.Transient"));
    EXPECT_TRUE(still);
    CloseHandle(b);
    // This was the last handle; b went just before it. From here the name is free, and the create
    // below reports ERROR_SUCCESS, not ERROR_ALREADY_EXISTS.
    still.reset();
    EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, u"Halvo.Test.Transient"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    UniqueHandle fresh(CreateMutexW(nullptr, FALSE, u"Halvo.Test.Transient"));
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);

    // MAX_PATH is 260, so this name has 261 characters, one too many.
    std::u16string too_long(MAX_PATH + 1, u'x');
    EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, too_long.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
}

TEST(SyncEvent, AutoResetWakesExactlyOneWaiterPerSet) {
    UniqueHandle ev(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    constexpr int n = 4;
    Waiters w(ev.get(), n);
    ASSERT_TRUE(halvo::testing::eventually([&] { return w.started == n; }));
    std::this_thread::sleep_for(20ms);  // let them reach the wait
    for (int k = 1; k <= n; ++k) {
        ASSERT_TRUE(SetEvent(ev.get()));
        // Uses >= and not ==, so a surplus wake-up ends this wait at once and is then caught by
        // the exact comparison below.
        ASSERT_TRUE(halvo::testing::eventually([&] { return w.woken >= k; }));
        std::this_thread::sleep_for(20ms);  // a second wake-up would show by now
        EXPECT_EQ(w.woken.load(), k);
        EXPECT_EQ(WaitForSingleObject(ev.get(), 0), WAIT_TIMEOUT);  // taken, not left signalled
    }
}

TEST(SyncEvent, ManualResetWakesAllAndStaysSet) {
    UniqueHandle ev(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    constexpr int n = 4;
    {
        Waiters w(ev.get(), n);
        // No extra delay is needed here: the event stays set, so a thread that reaches its wait
        // late passes too.
        ASSERT_TRUE(halvo::testing::eventually([&] { return w.started == n; }));
        ASSERT_TRUE(SetEvent(ev.get()));
        // Waits for done, not woken, so a thread that timed out shows up as a wrong count below.
        ASSERT_TRUE(halvo::testing::eventually([&] { return w.done == n; }));
        EXPECT_EQ(w.woken.load(), n);
    }
    EXPECT_EQ(WaitForSingleObject(ev.get(), 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(ev.get(), 0), WAIT_OBJECT_0);
    ASSERT_TRUE(ResetEvent(ev.get()));
    EXPECT_EQ(WaitForSingleObject(ev.get(), 0), WAIT_TIMEOUT);
}

TEST(SyncEvent, InitialStateAndAutoResetConsumption) {
    UniqueHandle ev(CreateEventA(nullptr, FALSE, TRUE, nullptr));
    EXPECT_EQ(WaitForSingleObject(ev.get(), 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(ev.get(), 0), WAIT_TIMEOUT);
    // The two flags take the place of the two BOOL arguments: manual reset and initially set,
    // hence two successful waits in a row.
    UniqueHandle ex(CreateEventExW(nullptr, nullptr, CREATE_EVENT_MANUAL_RESET | CREATE_EVENT_INITIAL_SET,
                                   EVENT_ALL_ACCESS));
    EXPECT_EQ(WaitForSingleObject(ex.get(), 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(ex.get(), 0), WAIT_OBJECT_0);
}

TEST(SyncEvent, PulseReleasesCurrentWaitersAndLeavesItReset) {
    UniqueHandle ev(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ASSERT_TRUE(PulseEvent(ev.get()));  // nobody waits: nothing happens
    EXPECT_EQ(WaitForSingleObject(ev.get(), 0), WAIT_TIMEOUT);
    constexpr int n = 3;
    Waiters w(ev.get(), n);
    // A pulse reaches only threads already waiting; pulse until every thread was reached.
    bool all = halvo::testing::eventually([&] {
        // A thread may have been started without yet sleeping, and would miss a single pulse.
        // Repeating is harmless to the count, since each thread waits once.
        PulseEvent(ev.get());
        return w.woken == n;
    });
    EXPECT_TRUE(all);
    EXPECT_EQ(WaitForSingleObject(ev.get(), 0), WAIT_TIMEOUT);

    SetEvent(ev.get());
    PulseEvent(ev.get());  // a set event is reset by a pulse
    EXPECT_EQ(WaitForSingleObject(ev.get(), 0), WAIT_TIMEOUT);
}

TEST(SyncEvent, NoLostOrDoubleWakeUpsUnderContention) {
    // Each set is taken by exactly one of the consumers; the producer waits for that before
    // setting again, so every set must be seen once.
    UniqueHandle ev(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    UniqueHandle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    constexpr int rounds = 2000;
    std::atomic<int> taken{0};
    std::vector<std::thread> consumers;
    for (int i = 0; i < 4; ++i)
        consumers.emplace_back([&] {
            // The event is at index 1, so WAIT_OBJECT_0 + 1 means a set was taken. The stop event
            // at index 0, or a timeout, ends the loop.
            HANDLE hs[] = {stop.get(), ev.get()};
            while (WaitForMultipleObjects(2, hs, FALSE, kLong) == WAIT_OBJECT_0 + 1) ++taken;
        });
    for (int r = 1; r <= rounds; ++r) {
        SetEvent(ev.get());
        // An auto-reset event remembers one set at most; setting it again before the last was
        // taken would merge the two and lose a count.
        ASSERT_TRUE(halvo::testing::eventually([&] { return taken >= r; }, 10s, 0ms)) << r;
    }
    SetEvent(stop.get());
    for (auto& t : consumers) t.join();
    // Exact equality after the joins also catches a set that released two consumers.
    EXPECT_EQ(taken.load(), rounds);
}

TEST(SyncMutex, RecursionAndOwnership) {
    // Created owned, which counts as one acquisition; the wait below makes it two, so two releases
    // are needed to free it.
    UniqueHandle m(CreateMutexW(nullptr, TRUE, nullptr));
    ASSERT_TRUE(m);
    EXPECT_EQ(WaitForSingleObject(m.get(), 0), WAIT_OBJECT_0);  // owner re-enters

    // Runs on another thread because ownership belongs to a thread: here the same wait would
    // simply re-enter.
    std::thread other([&] {
        EXPECT_EQ(WaitForSingleObject(m.get(), 0), WAIT_TIMEOUT);
        EXPECT_FALSE(ReleaseMutex(m.get()));
        EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
    });
    other.join();

    EXPECT_TRUE(ReleaseMutex(m.get()));
    // One of the two acquisitions is left, so others must still be kept out.
    std::thread still_held([&] { EXPECT_EQ(WaitForSingleObject(m.get(), 0), WAIT_TIMEOUT); });
    still_held.join();
    EXPECT_TRUE(ReleaseMutex(m.get()));
    EXPECT_FALSE(ReleaseMutex(m.get()));
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);

    // Proves that the mutex is free, and releases it before ending so that it is not left
    // abandoned.
    std::thread taker([&] {
        EXPECT_EQ(WaitForSingleObject(m.get(), 0), WAIT_OBJECT_0);
        EXPECT_TRUE(ReleaseMutex(m.get()));
    });
    taker.join();
}

TEST(SyncMutex, OwnerThreadEndAbandonsIt) {
    UniqueHandle m(CreateMutexW(nullptr, FALSE, nullptr));
    // The thread ends without releasing, which is what abandons the mutex.
    std::thread owner([&] { EXPECT_EQ(WaitForSingleObject(m.get(), 0), WAIT_OBJECT_0); });
    owner.join();
    EXPECT_EQ(WaitForSingleObject(m.get(), kLong), WAIT_ABANDONED_0);
    EXPECT_TRUE(ReleaseMutex(m.get()));  // the abandoned mutex now belongs to us
    EXPECT_EQ(WaitForSingleObject(m.get(), 0), WAIT_OBJECT_0);  // and is no longer abandoned
    EXPECT_TRUE(ReleaseMutex(m.get()));

    // The same for a mutex created owned, seen through a wait for several objects.
    HANDLE created = nullptr;
    // The handle outlives the thread because handles belong to the process, while ownership
    // belonged to the creating thread and is abandoned with it.
    std::thread creator([&] { created = CreateMutexW(nullptr, TRUE, nullptr); });
    creator.join();
    UniqueHandle m2(created);
    UniqueHandle ev(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    // The event is never set, so the mutex at index 1 alone can end the wait, and its index is
    // added to WAIT_ABANDONED_0.
    HANDLE hs[] = {ev.get(), m2.get()};
    EXPECT_EQ(WaitForMultipleObjects(2, hs, FALSE, kLong), WAIT_ABANDONED_0 + 1);
}

TEST(SyncMutex, WaiterGetsItWhenReleased) {
    UniqueHandle m(CreateMutexW(nullptr, TRUE, nullptr));
    std::atomic<DWORD> result{0xDEAD};
    std::thread waiter([&] {
        result = WaitForSingleObject(m.get(), kLong);
        ReleaseMutex(m.get());
    });
    std::this_thread::sleep_for(20ms);
    // Still the marker: the waiter has not got past the wait while this thread owns the mutex.
    EXPECT_EQ(result.load(), 0xDEADu);
    ASSERT_TRUE(ReleaseMutex(m.get()));
    waiter.join();
    EXPECT_EQ(result.load(), WAIT_OBJECT_0);
}

TEST(SyncSemaphore, CountsAndTooManyPosts) {
    UniqueHandle s(CreateSemaphoreW(nullptr, 2, 3, nullptr));
    ASSERT_TRUE(s);
    EXPECT_EQ(WaitForSingleObject(s.get(), 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(s.get(), 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(s.get(), 0), WAIT_TIMEOUT);
    LONG prev = -1;
    // The count goes from 0 to 2, and prev receives the count before the release.
    ASSERT_TRUE(ReleaseSemaphore(s.get(), 2, &prev));
    EXPECT_EQ(prev, 0);
    prev = -1;
    // A refused release changes nothing: the count stays 2 rather than being filled up to 3, and
    // prev keeps its -1. The next release confirms this by reporting 2.
    EXPECT_FALSE(ReleaseSemaphore(s.get(), 2, &prev));  // 2 + 2 > 3
    EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS);
    EXPECT_EQ(prev, -1);
    ASSERT_TRUE(ReleaseSemaphore(s.get(), 1, &prev));
    EXPECT_EQ(prev, 2);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(WaitForSingleObject(s.get(), 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(s.get(), 0), WAIT_TIMEOUT);
}

TEST(SyncSemaphore, BadArgumentsAreRefused) {
    struct Case {
        LONG initial, maximum;
    };
    // In order: a maximum of zero, a negative initial count, an initial count above the maximum,
    // and a negative maximum.
    for (auto c : {Case{0, 0}, Case{-1, 1}, Case{2, 1}, Case{0, -5}}) {
        EXPECT_EQ(CreateSemaphoreW(nullptr, c.initial, c.maximum, nullptr), nullptr) << c.initial << "/" << c.maximum;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    UniqueHandle s(CreateSemaphoreW(nullptr, 0, 1, nullptr));
    EXPECT_FALSE(ReleaseSemaphore(s.get(), 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(SyncSemaphore, EveryUnitIsTakenOnce) {
    // The maximum is far above the 3000 units released, so no release can fail for lack of room,
    // however slow the consumers are.
    UniqueHandle s(CreateSemaphoreW(nullptr, 0, 1000000, nullptr));
    constexpr int units = 3000;
    std::atomic<int> taken{0};
    std::vector<std::thread> consumers;
    // The consumers need no stop signal: each ends once 200 ms pass without a unit for it.
    for (int i = 0; i < 4; ++i)
        consumers.emplace_back([&] {
            while (WaitForSingleObject(s.get(), 200) == WAIT_OBJECT_0) ++taken;
        });
    // 1000 releases of three units make 3000, and a release of several may have to wake several
    // consumers.
    for (int i = 0; i < units; i += 3) ReleaseSemaphore(s.get(), 3, nullptr);
    for (auto& t : consumers) t.join();
    EXPECT_EQ(taken.load(), units);
    EXPECT_EQ(WaitForSingleObject(s.get(), 0), WAIT_TIMEOUT);
}

TEST(SyncIds, CurrentProcessAndThread) {
    EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(getpid()));
    // The id is the kernel's thread id, so it can be compared with what the system call returns.
    EXPECT_EQ(GetCurrentThreadId(), static_cast<DWORD>(syscall(SYS_gettid)));
    DWORD other = 0;
    std::thread([&] { other = GetCurrentThreadId(); }).join();
    EXPECT_NE(other, GetCurrentThreadId());
    EXPECT_EQ(GetProcessId(GetCurrentProcess()), GetCurrentProcessId());
    EXPECT_EQ(GetThreadId(GetCurrentThread()), GetCurrentThreadId());
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(GetCurrentProcess(), &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    // A process becomes signalled when it ends, so a wait for the running one times out.
    EXPECT_EQ(WaitForSingleObject(GetCurrentProcess(), 0), WAIT_TIMEOUT);
    // INVALID_HANDLE_VALUE is the same pseudo handle, as on Windows.
    EXPECT_EQ(WaitForSingleObject(INVALID_HANDLE_VALUE, 0), WAIT_TIMEOUT);
    // Closing the pseudo handle succeeds but has no effect, as the next check shows.
    EXPECT_TRUE(CloseHandle(GetCurrentProcess()));
    EXPECT_EQ(GetProcessId(GetCurrentProcess()), GetCurrentProcessId());  // still usable
}

}  // namespace objects_test
