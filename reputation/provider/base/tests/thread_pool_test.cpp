// The worker pool: threads on demand, idle threads kept up to the bound, stop.
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <system_error>

#include <sys/fsuid.h>

#include "host/process/token.h"
#include "host/sync/sync.h"
#include "reputation/provider/base/thread_pool.h"
#include "testing/testing.h"

namespace thread_pool_test {

using namespace std::chrono_literals;

// A gate tasks wait at until the test opens it; counts who arrived.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    int arrived = 0;
    // A set, so its size counts distinct threads: one thread that passes twice adds 2 to `arrived`
    // but one id here.
    std::set<std::thread::id> threads;

    void pass() {
        std::unique_lock l(m);
        ++arrived;
        threads.insert(std::this_thread::get_id());
        // Tasks waiting for `open` and the test waiting for arrivals share one condition variable;
        // waking a single waiter could pick another task and leave wait_arrived asleep.
        cv.notify_all();
        cv.wait(l, [&] { return open; });
    }
    void wait_arrived(int n) {
        std::unique_lock l(m);
        ASSERT_TRUE(cv.wait_for(l, 30s, [&] { return arrived >= n; })) << arrived << " of " << n;
    }
    void release() {
        std::lock_guard l(m);
        open = true;
        cv.notify_all();
    }
};

struct GateTask : Rvn::IAsyncTask {
    explicit GateTask(Gate& g, std::atomic<int>* deleted = nullptr) : gate(g), deleted(deleted) {}
    ~GateTask() override {
        if (deleted) ++*deleted;
    }
    void Run() override { gate.pass(); }
    Gate& gate;
    std::atomic<int>* deleted;
};

struct FnTask : Rvn::IAsyncTask {
    explicit FnTask(std::function<void()> f) : fn(std::move(f)) {}
    void Run() override { fn(); }
    std::function<void()> fn;
};

// Waits until the pool reports `n` idle threads.
void wait_idle(Rvn::IThreadPool& pool, std::uint32_t n) {
    std::uint32_t idle = 0;
    for (int i = 0; i < 30000; ++i) {
        pool.GetIdleCount(&idle);
        if (idle == n) return;
        std::this_thread::sleep_for(1ms);
    }
    FAIL() << "idle " << idle << ", expected " << n;
}

TEST(ThreadPool, BurstStartsAThreadPerTaskThenKeepsMaxIdle) {
    for (std::uint32_t max_idle : {3u, 30u}) {
        auto pool = Rvn::make_pool(max_idle);
        Gate gate;
        constexpr int kTasks = 50;
        // Every posted task blocks in the gate, so no thread goes idle and none of the 50 posts
        // finds one to reuse: 50 tasks need 50 threads.
        for (int i = 0; i < kTasks; ++i) ASSERT_TRUE(pool->Post(new GateTask(gate), true));
        gate.wait_arrived(kTasks);
        {
            std::lock_guard l(gate.m);
            EXPECT_EQ(gate.threads.size(), static_cast<size_t>(kTasks)) << "peak threads";
        }
        gate.release();
        // After the release the first max_idle threads to finish park and the rest retire: 3 stay
        // and 47 leave, then 30 stay and 20 leave.
        wait_idle(*pool, max_idle);
        // The tasks refer to `gate`, which is destroyed before `pool`, so the workers have to be
        // joined while it still exists.
        pool->Stop(true);
    }
}

TEST(ThreadPool, IdleThreadTakesTheNextTaskAndASecondStartsANewOne) {
    auto pool = Rvn::make_pool(3);
    Gate first;
    first.release();
    ASSERT_TRUE(pool->Post(new GateTask(first), true));
    wait_idle(*pool, 1);
    Gate gate;
    ASSERT_TRUE(pool->Post(new GateTask(gate), true));
    // The post above took the idle count from 1 to 0, even if the parked thread has not woken yet,
    // so this one has to start a thread.
    ASSERT_TRUE(pool->Post(new GateTask(gate), true));
    gate.wait_arrived(2);
    {
        std::lock_guard l(gate.m);
        EXPECT_EQ(gate.threads.size(), 2u);
        // `first` is read without its mutex: its single task had ended before wait_idle saw the
        // idle thread.
        EXPECT_EQ(gate.threads.count(*first.threads.begin()), 1u) << "the idle thread took the first";
    }
    gate.release();
    pool->Stop(true);
}

TEST(ThreadPool, ConcurrentPostersEveryTaskRunsOnce) {
    auto pool = Rvn::make_pool(4);
    std::atomic<int> runs{0};
    std::vector<std::thread> posters;
    for (int t = 0; t < 8; ++t)
        posters.emplace_back([&] {
            for (int i = 0; i < 500; ++i) ASSERT_TRUE(pool->Post(new FnTask([&] { ++runs; }), true));
        });
    for (auto& t : posters) t.join();
    // 8 posters times 500 tasks make 4000 runs. The wait comes before Stop because Stop drops what
    // is still queued, which would leave the count short.
    for (int i = 0; i < 30000 && runs < 4000; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(runs.load(), 4000);
    pool->Stop(true);
    std::uint32_t idle = 99;
    pool->GetIdleCount(&idle);
    EXPECT_LE(idle, 4u);
    pool->GetIdleCount(nullptr);
}

TEST(ThreadPool, StopWaitsForRunningTasksAndDropsQueuedOnes) {
    auto pool = Rvn::make_pool(1);
    Gate idle_maker;
    idle_maker.release();
    ASSERT_TRUE(pool->Post(new GateTask(idle_maker), true));
    wait_idle(*pool, 1);
    Gate gate;
    std::atomic<int> deleted{0};
    ASSERT_TRUE(pool->Post(new GateTask(gate, &deleted), true));  // the idle thread
    gate.wait_arrived(1);
    // No idle thread now: this one starts a thread of its own; hold it too.
    ASSERT_TRUE(pool->Post(new GateTask(gate, &deleted), true));
    gate.wait_arrived(2);
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        pool->Stop(true);
        stopped = true;
    });
    // Stop is waiting for the two running tasks; release them.
    gate.release();
    stopper.join();
    EXPECT_TRUE(stopped);
    // Exact whichever came first, the release or Stop: both tasks were already running, and a
    // worker deletes its task before it ends, which Stop(true) waits for.
    EXPECT_EQ(deleted.load(), 2);
    pool->Stop(true);  // a second stop does nothing
}

TEST(ThreadPool, PostAfterStopDeletesOwnedAndLeavesOthers) {
    auto pool = Rvn::make_pool(2);
    pool->Stop(true);
    Gate gate;
    std::atomic<int> deleted{0};
    EXPECT_FALSE(pool->Post(new GateTask(gate, &deleted), true));
    EXPECT_EQ(deleted.load(), 1);
    GateTask mine(gate, &deleted);
    EXPECT_FALSE(pool->Post(&mine, false));
    EXPECT_EQ(deleted.load(), 1);
}

TEST(ThreadPool, ThrowingTaskDoesNotEndItsThread) {
    auto pool = Rvn::make_pool(1);
    ASSERT_TRUE(pool->Post(new FnTask([] { throw std::runtime_error("task failed"); }), true));
    wait_idle(*pool, 1);
    ASSERT_TRUE(pool->Post(new FnTask([] { throw 42; }), true));
    // Post lowered the idle count to 0 before it returned, so a count of 1 means the thread came
    // back after the throw, not that it was still parked from before.
    wait_idle(*pool, 1);
    std::promise<std::thread::id> where;
    ASSERT_TRUE(pool->Post(new FnTask([&] { where.set_value(std::this_thread::get_id()); }), true));
    auto f = where.get_future();
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    wait_idle(*pool, 1);
    pool->Stop(true);
}

TEST(ThreadPool, PostAnswersFalseWhenNoThreadStarts) {
    bool refuse = true;
    auto pool = Rvn::make_pool(2, [&](std::function<void()> body) {
        // `refuse` is captured by reference, so the test can turn refusal off later; the starter
        // runs inside Post on the posting thread, so a plain bool is enough.
        if (refuse) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        return std::thread(std::move(body));
    });
    Gate gate;
    std::atomic<int> deleted{0};
    EXPECT_FALSE(pool->Post(new GateTask(gate, &deleted), true));
    EXPECT_EQ(deleted.load(), 1) << "the refused owned task is not leaked";
    GateTask mine(gate, &deleted);
    EXPECT_FALSE(pool->Post(&mine, false));
    EXPECT_EQ(deleted.load(), 1);
    refuse = false;
    gate.release();
    EXPECT_TRUE(pool->Post(new GateTask(gate), true));
    pool->Stop(true);
}

TEST(ThreadPool, StopWithWaitOnItsOwnWorkerDoesNotWaitForItself) {
    auto pool = Rvn::make_pool(2);
    Gate other;
    ASSERT_TRUE(pool->Post(new GateTask(other), true));
    other.wait_arrived(1);
    std::promise<bool> done;
    ASSERT_TRUE(pool->Post(new FnTask([&] {
                              EXPECT_TRUE(pool->OnWorker());
                              // Stop below blocks this worker until the other task ends, so a
                              // third thread has to open its gate. The yield just makes it
                              // likelier that Stop is already waiting; the result does not depend
                              // on it.
                              std::thread releaser([&] {
                                  std::this_thread::yield();
                                  other.release();
                              });
                              pool->Stop(true);  // waits for the other worker only
                              releaser.join();
                              done.set_value(true);
                          }),
                           true));
    auto f = done.get_future();
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(pool->OnWorker());
}

// A Linux thread starts with its creator's file-system identity: a worker started by an
// impersonating caller still acts as the process.
TEST(ThreadPoolRoot, WorkersActAsTheProcessWhateverThePosterImpersonates) {
    auto nobody = host::process::user_credentials(65534);
    ASSERT_TRUE(nobody);
    host::sync::UniqueHandle token(host::process::make_token(*nobody));
    ASSERT_TRUE(token.get());
    auto pool = Rvn::make_pool(2);
    ASSERT_TRUE(ImpersonateLoggedOnUser(token.get()));
    // An id of -1 is invalid, so setfsuid changes nothing and returns the current file-system id
    // of this thread.
    ASSERT_EQ(setfsuid(static_cast<uid_t>(-1)), 65534) << "the poster impersonates";
    std::promise<int> fsuid;
    // The pool is new and has no idle thread, so Post creates the worker from this impersonating
    // thread. The result is kept and checked after RevertToSelf, since a failed assertion here
    // would return with the impersonation still on.
    bool posted = pool->Post(new FnTask([&] { fsuid.set_value(setfsuid(static_cast<uid_t>(-1))); }), true);
    RevertToSelf();
    ASSERT_TRUE(posted);
    auto f = fsuid.get_future();
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(f.get(), static_cast<int>(getuid()));
    pool->Stop(true);
}

}  // namespace thread_pool_test
