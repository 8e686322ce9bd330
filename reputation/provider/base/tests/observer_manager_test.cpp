// The observer manager: registration under the timed lock, delivery on pool threads,
// facades for version-1 observers, teardown with notifications still queued.
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>

#include "reputation/provider/base/change_record.h"
#include "reputation/provider/base/observer_manager.h"
#include "testing/testing.h"

namespace observer_manager_test {

using namespace std::chrono_literals;
using Reason = IReputationObserverCommon::NotifyReason;

// A lock clock that moves only when the test says so. Two mutexes keep one lock order:
// the waiters list before a lock's mutex (advance), a lock's mutex before the sleepers
// count (wait_until).
class FakeClock final : public Rvn::LockClock {
public:
    time_point now() const override { return time_point(std::chrono::nanoseconds(now_.load())); }
    // The deadline is ignored, so real time alone does not end the sleep: it takes a notify on the
    // condition variable. The call returns after one wake, spurious ones included, so the caller
    // has to test its condition and the time again.
    void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, time_point) override {
        {
            // The count rises while the caller still holds the lock's mutex, which cv.wait gives
            // up below. Whoever sees the count and then takes that mutex finds the sleeper already
            // waiting, so a later notify cannot be missed.
            std::lock_guard l(sleepers_mutex_);
            ++sleepers_;
            slept_.notify_all();
        }
        cv.wait(lock);
    }
    void attach(Rvn::ClockWaiter* w) override {
        std::lock_guard l(waiters_mutex_);
        waiters_.insert(w);
    }
    void detach(Rvn::ClockWaiter* w) override {
        std::lock_guard l(waiters_mutex_);
        waiters_.erase(w);
    }
    // Waits until someone has slept on the clock.
    void wait_for_sleeper() {
        // sleepers_ does not go down again, so this returns at once if anyone slept earlier, even
        // if they have woken since. A failed ASSERT leaves just this helper; the calling test runs
        // on.
        std::unique_lock l(sleepers_mutex_);
        ASSERT_TRUE(slept_.wait_for(l, 30s, [&] { return sleepers_ > 0; }));
    }
    void advance(std::chrono::milliseconds d) {
        // Time moves before the waiters are woken; in the other order a woken waiter could still
        // read the old time and go back to sleep.
        now_ += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
        // Held through the loop, so detach() blocks and no waiter can leave the set while its
        // clock_moved() runs. For the same reason clock_moved() must not call attach() or
        // detach(): the mutex is not recursive.
        std::lock_guard l(waiters_mutex_);
        for (auto* w : waiters_) w->clock_moved();
    }

private:
    // Nanoseconds, so the clock starts at one second. Atomic because now() reads it without a
    // mutex.
    std::atomic<std::int64_t> now_{1'000'000'000};
    std::mutex sleepers_mutex_;
    std::condition_variable slept_;
    int sleepers_ = 0;
    std::mutex waiters_mutex_;
    std::set<Rvn::ClockWaiter*> waiters_;
};

// One recorded delivery. Kind 1 fills the reason, kind 2 the value, kind 3 both and the scanners;
// the fields a kind does not use stay zero or empty.
struct Call {
    int kind;  // 1 Notify, 2 NotifyContentSigRep, 3 NotifyReputationChange
    std::int32_t reason = 0;
    std::uint32_t value = 0;
    std::thread::id thread;
    std::uint32_t target_pid = 0;
    std::vector<Rvn::ScannerIDReputationItem> scanners;
};

// Records its calls; a call can be made to block until the test lets it go.
class Observer final : public IReputationObserverV3 {
public:
    explicit Observer(int v) { version = v; }
    // Counting is all that happens: reaching zero deletes nothing, so the observers can live on a
    // test's stack and their counts can be read after the manager has let go.
    void AddRef() override { ++refs; }
    void Release() override { --refs; }
    bool Notify(const Rvn::Target* t, NotifyReason reason) override {
        record({1, reason, 0, std::this_thread::get_id(), pid(t), {}});
        return true;
    }
    bool NotifyContentSigRep(const Rvn::Target* t, Rvn::ReputationValue value) override {
        record({2, 0, value, std::this_thread::get_id(), pid(t), {}});
        return true;
    }
    bool NotifyReputationChange(const Rvn::Target* t, const Rvn::ReputationChangeRecord* r) override {
        // The items are copied out during the call, since the record belongs to the manager and
        // tests look at the scanners after the delivery has returned.
        std::vector<Rvn::ScannerIDReputationItem> items(r->scanners.items, r->scanners.items + r->scanners.count);
        record({3, r->reason, r->reputation, std::this_thread::get_id(), pid(t), items});
        return true;
    }

    // Counts deliveries that have started, not finished ones: record() stores the call before it
    // blocks. A delivery may therefore still be running when this returns.
    void wait_calls(size_t n) {
        std::unique_lock l(m);
        ASSERT_TRUE(cv.wait_for(l, 30s, [&] { return calls.size() >= n; })) << calls.size() << " of " << n;
    }
    void block() {
        std::lock_guard l(m);
        blocked = true;
    }
    void unblock() {
        std::lock_guard l(m);
        blocked = false;
        cv.notify_all();
    }
    // Returns a copy and leaves the list as it is, so the count that wait_calls() looks at keeps
    // growing over the whole test.
    std::vector<Call> taken() {
        std::lock_guard l(m);
        return calls;
    }

    // Starts at 1 for the test's own hold. A count back at 1 means that the manager has given up
    // each reference it took.
    std::atomic<int> refs{1};

private:
    static std::uint32_t pid(const Rvn::Target* t) { return t ? static_cast<std::uint32_t>(t->identifier) : 0; }
    void record(Call c) {
        std::unique_lock l(m);
        // The call is stored and announced before the wait, so a test can see a delivery that is
        // stuck here. The wait releases the mutex, which lets further deliveries enter and block
        // beside it.
        calls.push_back(std::move(c));
        cv.notify_all();
        cv.wait(l, [&] { return !blocked; });
    }
    std::mutex m;
    // Serves both wait_calls() and blocked deliveries, hence notify_all: a single wake could go to
    // a thread whose condition has not changed.
    std::condition_variable cv;
    std::vector<Call> calls;
    bool blocked = false;
};

// A plain version-1 observer: it is not a version-3 one whatever it claims.
class OldObserver final : public IReputationObserver {
public:
    void AddRef() override { ++refs; }
    void Release() override { --refs; }
    bool Notify(const Rvn::Target*, NotifyReason reason) override {
        std::lock_guard l(m);
        reasons.push_back(reason);
        cv.notify_all();
        return true;
    }
    void wait_calls(size_t n) {
        std::unique_lock l(m);
        ASSERT_TRUE(cv.wait_for(l, 30s, [&] { return reasons.size() >= n; }));
    }
    std::atomic<int> refs{1};
    // Public, because a test reads reasons directly and has to hold this mutex while doing so.
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::int32_t> reasons;
};

// Counts the tasks handed to the pool.
class CountingPool final : public Rvn::IThreadPool {
public:
    explicit CountingPool(std::shared_ptr<Rvn::IThreadPool> inner) : inner_(std::move(inner)) {}
    bool Post(Rvn::IAsyncTask* task, bool owns) noexcept override {
        // Counted before forwarding, so a post that the inner pool refuses counts too.
        ++posts;
        return inner_->Post(task, owns);
    }
    void Stop(bool wait) noexcept override { inner_->Stop(wait); }
    void GetIdleCount(std::uint32_t* n) noexcept override { inner_->GetIdleCount(n); }
    bool OnWorker() const noexcept override { return inner_->OnWorker(); }
    std::atomic<int> posts{0};

private:
    std::shared_ptr<Rvn::IThreadPool> inner_;
};

// Notification copies of process targets (the provider's full copy lives with the targets).
std::shared_ptr<const Rvn::Target> copy_target(const Rvn::Target& t) {
    auto copy = std::make_shared<Rvn::Target>();
    copy->kind = t.kind;
    // For other kinds the identifier may be a pointer into the raiser's memory, so it is not
    // carried over and the copy keeps the default.
    if (t.kind == Rvn::kTargetPid) copy->identifier = t.identifier;
    return copy;
}

Rvn::Target pid_target(std::uint32_t pid) {
    Rvn::Target t;
    t.kind = Rvn::kTargetPid;
    t.identifier = pid;
    return t;
}

// The members are initialized in this order, and the manager is built from the pool and the clock,
// so it has to stay last.
struct Fixture : ::testing::Test {
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<CountingPool> pool = std::make_shared<CountingPool>(Rvn::make_pool(30));
    std::shared_ptr<Rvn::IObserverManager> manager = Rvn::make_observer_manager(pool, copy_target, clock);

    // The provider's release; the observers of a test outlive it.
    void release() {
        Rvn::stop_notifications(manager.get(), pool.get(), true);
        manager.reset();
    }
    // Runs after the test body's locals are destroyed. A test that ends with an observer still
    // registered must therefore call release() itself; this covers tests that have removed theirs
    // or added none.
    void TearDown() override {
        if (manager) release();
    }
};

using ObserverManager = Fixture;

TEST_F(ObserverManager, NothingIsQueuedWithoutObservers) {
    auto t = pid_target(7);
    manager->Notify(&t, IReputationObserverCommon::LocalReputationChange);
    manager->NotifyContentSigRep(&t, 99);
    Rvn::ReputationChangeRecord r;
    manager->NotifyReputationChange(&t, &r);
    // CountingPool counts inside Post, so zero shows that no task was handed over, rather than
    // that one has not run yet.
    EXPECT_EQ(pool->posts.load(), 0);
    EXPECT_FALSE(manager->HasObservers());
}

TEST_F(ObserverManager, Version3GetsChangeRecordsOnPoolThreads) {
    Observer v3(3);
    ASSERT_EQ(manager->AddObserver(&v3), 0u);
    ASSERT_EQ(manager->AddObserver(&v3), 0u) << "a second add is no error";
    // One reference for the test and one for the manager: the second add took no further
    // reference, and a single removal below undoes both adds.
    EXPECT_EQ(v3.refs.load(), 2);
    EXPECT_TRUE(manager->HasObservers());
    auto t = pid_target(4242);
    {
        Rvn::ReputationChangeRecord r;
        r.reason = 9;
        r.reputation = 15;
        Rvn::ScannerIDReputationItem items[3] = {{0x1011, 15}, {0x1021, 99}, {0x10F1, 1}};
        r.scanners.assign(items, 3);
        manager->NotifyReputationChange(&t, &r);
    }  // the raiser's record is gone before delivery may start
    manager->NotifyContentSigRep(&t, 77);
    v3.wait_calls(2);
    auto calls = v3.taken();
    ASSERT_EQ(calls.size(), 2u);
    // The two deliveries may run on different pool threads and arrive in either order. Sorting by
    // descending kind puts the change record (3) before the content signature (2).
    std::sort(calls.begin(), calls.end(), [](const Call& a, const Call& b) { return a.kind > b.kind; });
    EXPECT_EQ(calls[0].kind, 3);
    EXPECT_EQ(calls[0].reason, 9);
    EXPECT_EQ(calls[0].value, 15u);
    EXPECT_EQ(calls[0].target_pid, 4242u);
    ASSERT_EQ(calls[0].scanners.size(), 3u);
    EXPECT_EQ(calls[0].scanners[1].scanner_id, 0x1021u);
    EXPECT_EQ(calls[0].scanners[2].reputation, 1u);
    EXPECT_EQ(calls[1].kind, 2);
    EXPECT_EQ(calls[1].value, 77u);
    for (const auto& c : calls) EXPECT_NE(c.thread, std::this_thread::get_id());
    // The last delivery may still hold the lock just after it recorded its call. The fake clock
    // stands still here, so the removal waits for it instead of timing out.
    EXPECT_EQ(manager->RemoveObserver(&v3), 0u);
    EXPECT_EQ(manager->RemoveObserver(&v3), Rvn::kRepInvalidArgument);
    EXPECT_EQ(v3.refs.load(), 1);
}

TEST_F(ObserverManager, OlderObserversHearReasonsAndGoThroughFacades) {
    Observer v2(2);
    OldObserver v1;
    ASSERT_EQ(manager->AddObserver(&v2), 0u);
    ASSERT_EQ(manager->AddObserverV1(&v1), 0u);
    ASSERT_EQ(manager->AddObserverV1(&v1), 0u);  // twice: notified twice
    auto t = pid_target(1);
    Rvn::ReputationChangeRecord r;
    r.reason = 9;
    manager->NotifyReputationChange(&t, &r);
    // Two facades deliver the one notification to v1, so it counts two calls where v2 counts one.
    v1.wait_calls(2);
    v2.wait_calls(1);
    manager->NotifyContentSigRep(&t, 50);  // never reaches a version-1 observer
    manager->Notify(&t, IReputationObserverCommon::FileScanRequired);
    // Two more calls for v1 from its two facades, 2 + 2 = 4. For v2 it is 1 + 2 = 3, since it
    // hears the content signature as well.
    v1.wait_calls(4);
    v2.wait_calls(3);
    {
        std::lock_guard l(v1.m);
        // Compared as a multiset because pool threads fix no order. FileScanRequired gives the two
        // 1s, and the change record with reason 9 gives the two 4s.
        std::multiset<std::int32_t> got(v1.reasons.begin(), v1.reasons.end());
        EXPECT_EQ(got, (std::multiset<std::int32_t>{1, 1, 4, 4}));
    }
    auto calls = v2.taken();
    std::multiset<int> kinds;
    for (const auto& c : calls) {
        kinds.insert(c.kind);
        // Two calls of kind 1 are expected. The one with reason 1 is FileScanRequired, so any
        // other must be the translated change record.
        if (c.kind == 1 && c.reason != 1) {
            EXPECT_EQ(c.reason, 4) << "reason 9 reaches version 2 as 4";
        }
    }
    EXPECT_EQ(kinds, (std::multiset<int>{1, 1, 2}));
    // The test's own reference plus one for each of the two facades. Each removal below takes away
    // one facade, so the third finds nothing.
    EXPECT_EQ(v1.refs.load(), 3);
    EXPECT_EQ(manager->RemoveObserverV1(&v1), 0u);
    EXPECT_EQ(manager->RemoveObserverV1(&v1), 0u);
    EXPECT_EQ(manager->RemoveObserverV1(&v1), Rvn::kRepInvalidArgument);
    EXPECT_EQ(v1.refs.load(), 1) << "the facades let go";
    EXPECT_EQ(manager->AddObserverV1(nullptr), Rvn::kRepInvalidArgument);
    EXPECT_EQ(manager->AddObserver(nullptr), Rvn::kRepInvalidArgument);
    EXPECT_EQ(manager->RemoveObserver(nullptr), Rvn::kRepInvalidArgument);
    EXPECT_EQ(manager->RemoveObserverV1(nullptr), Rvn::kRepInvalidArgument);
    // v2 is still registered and lives in this body, so the manager has to go before the body
    // ends.
    release();
    EXPECT_EQ(v2.refs.load(), 1);
}

TEST_F(ObserverManager, ObserverBlockedPastTheTimeOutMakesRegistrationAnswerLockTimeout) {
    Observer slow(3);
    ASSERT_EQ(manager->AddObserver(&slow), 0u);
    slow.block();
    auto t = pid_target(5);
    manager->Notify(&t, IReputationObserverCommon::Default);
    slow.wait_calls(1);  // delivery holds the lock shared while the observer blocks
    Observer late(3);
    OldObserver old;
    std::promise<std::pair<Rvn::RepErrorType, Rvn::RepErrorType>> answers;
    // The registrations run on their own thread because they block until the fake clock passes
    // their time-out, and this thread has to move that clock.
    std::thread registrar([&] {
        auto a = manager->AddObserver(&late);
        auto b = manager->AddObserverV1(&old);
        answers.set_value({a, b});
    });
    auto f = answers.get_future();
    // Time passes until both registrations have given up.
    for (int i = 0; i < 30000 && f.wait_for(1ms) != std::future_status::ready; ++i)
        clock->advance(std::chrono::milliseconds(Rvn::kObserverLockTimeoutMs));
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    auto [a, b] = f.get();
    registrar.join();
    EXPECT_EQ(a, Rvn::kRepLockTimeout);
    EXPECT_EQ(b, Rvn::kRepLockTimeout);
    EXPECT_EQ(late.refs.load(), 1);
    EXPECT_EQ(old.refs.load(), 1) << "the facade made for the refused observer is gone";
    // Unblocking comes before the next add. The clock no longer moves, so with the delivery still
    // stuck that add would wait without end.
    slow.unblock();
    // Once delivered, registration goes through.
    EXPECT_EQ(manager->AddObserver(&late), 0u);
    release();
    EXPECT_EQ(late.refs.load(), 1);
    EXPECT_EQ(slow.refs.load(), 1);
}

// A notification whose copies cannot be made is dropped, and its shared hold goes with it:
// registration is not kept waiting. Nothing escapes the manager.
TEST(ObserverManagerFailures, FailedCopiesDropTheNotificationAndGiveTheLockBack) {
    auto clock = std::make_shared<FakeClock>();
    auto pool = Rvn::make_pool(4);
    int failure = 0;
    auto manager = Rvn::make_observer_manager(
        pool,
        [&](const Rvn::Target& t) -> std::shared_ptr<const Rvn::Target> {
            // The switch is a plain int that changes right after each Notify, so the test relies
            // on the copy being made inside Notify, on this thread.
            if (failure == 1) throw std::bad_alloc();
            if (failure == 2) throw std::runtime_error("copy failed");
            return copy_target(t);
        },
        clock);
    Observer o(3);
    ASSERT_EQ(manager->AddObserver(&o), 0u);
    auto t = pid_target(3);
    // The loop variable is the switch the copy function reads: the first round throws bad_alloc,
    // the second runtime_error.
    for (failure = 1; failure <= 2; ++failure) manager->Notify(&t, IReputationObserverCommon::Default);
    failure = 0;
    // The clock is not advanced in this test, so a shared hold left behind would show as a call
    // that does not return, not as a time-out answer.
    EXPECT_EQ(manager->RemoveObserver(&o), 0u) << "no hold was left behind";
    EXPECT_TRUE(o.taken().empty());

    class Throwing final : public IReputationObserverV2 {
    public:
        void AddRef() override { throw std::runtime_error("observer failed"); }
        void Release() override {}
        bool Notify(const Rvn::Target*, NotifyReason) override { return true; }
        bool NotifyContentSigRep(const Rvn::Target*, Rvn::ReputationValue) override { return true; }
    } throwing;
    // The exception from AddRef comes back as an error code, and the observer must not stay in the
    // list, where a later delivery would reach it.
    EXPECT_EQ(manager->AddObserver(&throwing), Rvn::kRepUnexpected);
    EXPECT_FALSE(manager->HasObservers());
    Rvn::stop_notifications(manager.get(), pool.get(), true);
}

// The provider's release: the observers are cleared (waiting the time-out for slow
// deliveries), the pool stops without waiting, and the last references go while tasks
// are still running and queued. The tasks keep the manager alive; nothing hangs.
TEST(ObserverManagerTeardown, ReleaseWithSlowObserversAndQueuedNotifications) {
    auto clock = std::make_shared<FakeClock>();
    auto pool = Rvn::make_pool(30);
    auto manager = Rvn::make_observer_manager(pool, copy_target, clock);
    Observer slow(3);
    ASSERT_EQ(manager->AddObserver(&slow), 0u);
    slow.block();
    auto t = pid_target(9);
    for (int i = 0; i < 8; ++i) manager->Notify(&t, IReputationObserverCommon::LocalReputationChange);
    // All eight have to be inside the observer at once, so the pool must run at least eight tasks
    // side by side.
    slow.wait_calls(8);  // eight deliveries stuck in the observer
    std::promise<void> released;
    std::thread teardown([&] {
        Rvn::stop_notifications(manager.get(), pool.get(), false);
        manager.reset();
        pool.reset();
        released.set_value();
    });
    // Clear waits for the deliveries until its time-out.
    auto f = released.get_future();
    for (int i = 0; i < 30000 && f.wait_for(1ms) != std::future_status::ready; ++i)
        clock->advance(std::chrono::milliseconds(Rvn::kObserverLockTimeoutMs));
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    teardown.join();
    slow.unblock();  // the deliveries finish after their manager's owner let go
    // Polls for up to about 30 seconds, as nothing signals a change of refs. It also keeps the
    // observer on the stack until the manager's reference is gone.
    for (int i = 0; i < 30000 && slow.refs.load() != 1; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(slow.refs.load(), 1) << "the last task released the manager, which released the observer";
}

TEST(ObserverManagerTeardown, WaitingTeardownOnAPoolWorkerDoesNotWaitForItself) {
    auto pool = Rvn::make_pool(30);
    auto manager = Rvn::make_observer_manager(pool, copy_target);
    struct Stopper : Rvn::IAsyncTask {
        // Runs on a worker of the pool it stops. If the stop waited for this very task, done would
        // not be set and the wait in the test would run out.
        void Run() override {
            Rvn::stop_notifications(manager.get(), pool.get(), true);
            done.set_value();
        }
        std::shared_ptr<Rvn::IObserverManager> manager;
        std::shared_ptr<Rvn::IThreadPool> pool;
        std::promise<void> done;
    };
    auto* stopper = new Stopper;
    stopper->manager = manager;
    stopper->pool = pool;
    // The future is taken before Post, because the pool owns the task afterwards and may delete it
    // as soon as it has run.
    auto f = stopper->done.get_future();
    ASSERT_TRUE(pool->Post(stopper, true));
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
}

TEST(ObserverManagerTeardown, ConcurrentRegistrationAndNotifications) {
    auto pool = Rvn::make_pool(30);
    auto manager = Rvn::make_observer_manager(pool, copy_target);
    std::vector<std::unique_ptr<Observer>> observers;
    for (int i = 0; i < 4; ++i) observers.push_back(std::make_unique<Observer>(3));
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int r = 0; r < 4; ++r)
        threads.emplace_back([&, r] {
            auto t = pid_target(100 + r);
            Rvn::ReputationChangeRecord rec;
            rec.reason = 14;
            for (int i = 0; i < 300; ++i) {
                manager->Notify(&t, IReputationObserverCommon::RemoteReputationChange);
                manager->NotifyReputationChange(&t, &rec);
            }
        });
    for (int r = 0; r < 2; ++r)
        threads.emplace_back([&, r] {
            while (!stop) {
                // Thread 0 handles observers 0 and 2, thread 1 handles 1 and 3. No observer is
                // shared between them, so each add and each remove has to succeed.
                for (int i = r; i < 4; i += 2) {
                    EXPECT_EQ(manager->AddObserver(observers[i].get()), 0u);
                    EXPECT_EQ(manager->RemoveObserver(observers[i].get()), 0u);
                }
            }
        });
    // The four notifiers end by themselves. Joining them before stop is set keeps registrations
    // going for as long as notifications are raised.
    for (int r = 0; r < 4; ++r) threads[r].join();
    stop = true;
    for (size_t r = 4; r < threads.size(); ++r) threads[r].join();
    Rvn::stop_notifications(manager.get(), pool.get(), true);
    manager.reset();
    for (auto& o : observers) EXPECT_EQ(o->refs.load(), 1);
}

TEST(TimedLock, SharedHoldReleasedOnAnotherThreadAndWritersPreferred) {
    auto clock = std::make_shared<FakeClock>();
    Rvn::ITimedRWLockableImpl lock(clock);
    lock.LockShared();
    std::promise<bool> writer;
    // The clock is not advanced, so the 10000 cannot run out: the writer gets the lock through the
    // release below or not at all.
    std::thread w([&] { writer.set_value(lock.TryLockExclusive(10000)); });
    clock->wait_for_sleeper();  // the writer waits for the reader
    EXPECT_FALSE(lock.TryLockShared(0)) << "an entered writer keeps new readers out";
    std::thread([&] { lock.UnlockShared(); }).join();
    auto f = writer.get_future();
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(f.get());
    w.join();
    EXPECT_FALSE(lock.TryLockExclusive(0));
    // The writer thread has ended while holding the lock exclusively, so this thread releases it:
    // an exclusive hold is not tied to a thread either.
    lock.UnlockExclusive();
    EXPECT_TRUE(lock.TryLockShared(0));
    EXPECT_TRUE(lock.TryLockShared(0));
    lock.UnlockShared();
    lock.UnlockShared();
}

}  // namespace observer_manager_test
