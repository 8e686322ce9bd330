#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "host/process/impersonation.h"
#include "host/win/errors.h"
#include "service/Utils/tests/utils_test_support.h"
#include "service/Utils/thread_pool.h"
#include "testing/testing.h"

namespace thread_pool_test {

using experimental::Keelbase::WinThreadPool;
using namespace std::chrono_literals;

// A gate a job waits at until the test opens it (every wait bounded).
class Gate {
public:
    void open() {
        std::lock_guard lock(m_);
        open_ = true;
        cv_.notify_all();
    }
    bool wait() {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, 30s, [&] { return open_; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Jobs record the order in which they started.
struct Recorder {
    std::mutex m;
    std::vector<std::string> order;
    std::function<void()> job(std::string name) {
        return [this, name] {
            std::lock_guard lock(m);
            order.push_back(name);
        };
    }
};

// Waits (bounded) until a condition holds.
template <class F>
bool eventually(F f) {
    for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
        if (f()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return f();
}

}  // namespace thread_pool_test

TEST(ThreadPool, InitializeOnceAndRefuseAnEmptyPool) {
    using namespace thread_pool_test;
    WinThreadPool pool;
    EXPECT_EQ(pool.Initialize(0, 0), ERROR_INVALID_PARAMETER);
    ASSERT_EQ(pool.Initialize(2, 4), 0u);
    EXPECT_EQ(pool.Initialize(8, 32), ERROR_ALREADY_EXISTS);
    // The running pool is unchanged by the refused call.
    std::promise<void> ran;
    ASSERT_TRUE(pool.QueueWork([&] { ran.set_value(); }, false));
    EXPECT_EQ(ran.get_future().wait_for(30s), std::future_status::ready);
    pool.Shutdown(true);
}

TEST(ThreadPool, HighPriorityFirstWhenEveryThreadIsBusyAndFifoWithinAPriority) {
    using namespace thread_pool_test;
    WinThreadPool pool;
    ASSERT_EQ(pool.Initialize(1, 1), 0u);
    Gate gate;
    std::promise<void> started;
    Recorder rec;
    ASSERT_TRUE(pool.QueueWork([&] { started.set_value(), gate.wait(); }, false));
    ASSERT_EQ(started.get_future().wait_for(30s), std::future_status::ready);
    // The only thread is busy: these wait.
    ASSERT_TRUE(pool.QueueWork(rec.job("n1"), false));
    ASSERT_TRUE(pool.QueueWork(rec.job("n2"), false));
    ASSERT_TRUE(pool.QueueWork(rec.job("h1"), true));
    ASSERT_TRUE(pool.QueueWork(rec.job("n3"), false));
    ASSERT_TRUE(pool.QueueWork(rec.job("h2"), true));
    EXPECT_TRUE(pool.HasQueuedWork());
    gate.open();
    pool.Shutdown(true);
    EXPECT_EQ(rec.order, (std::vector<std::string>{"h1", "h2", "n1", "n2", "n3"}));
    EXPECT_FALSE(pool.HasQueuedWork());
}

TEST(ThreadPool, EveryCallableQueuedBeforeAWaitingShutdownRunsExactlyOnce) {
    using namespace thread_pool_test;
    WinThreadPool pool;
    ASSERT_EQ(pool.Initialize(2, 6), 0u);
    constexpr int kProducers = 4, kEach = 500;
    std::vector<std::atomic<int>> runs(kProducers * kEach);
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
        producers.emplace_back([&, p] {
            for (int i = 0; i < kEach; ++i) {
                int slot = p * kEach + i;
                pool.QueueWork([&runs, slot] { runs[slot].fetch_add(1); }, (i % 3) == 0);
            }
        });
    for (auto& t : producers) t.join();
    pool.Shutdown(true);
    for (std::size_t i = 0; i < runs.size(); ++i) ASSERT_EQ(runs[i].load(), 1) << "callable " << i;
    EXPECT_FALSE(pool.HasQueuedWork());
}

TEST(ThreadPool, ShutdownWithoutWaitingCancelsPendingWorkButFinishesRunningWork) {
    using namespace thread_pool_test;
    auto pool = std::make_unique<WinThreadPool>();
    ASSERT_EQ(pool->Initialize(1, 1), 0u);
    std::promise<void> started;
    std::atomic<bool> finished{false}, shutdown_seen{false};
    ASSERT_TRUE(pool->QueueWork(
        [&] {
            started.set_value();
            // Runs until Shutdown has begun; it must still be allowed to finish.
            shutdown_seen = eventually([&] { return !pool->QueueWork([] {}, false); });
            finished = true;
        },
        false));
    ASSERT_EQ(started.get_future().wait_for(30s), std::future_status::ready);
    std::atomic<int> cancelled_runs{0};
    auto token = std::make_shared<int>(0);  // shared by the cancelled callables
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(pool->QueueWork([&cancelled_runs, token] { ++cancelled_runs; }, i % 2 == 0));
    EXPECT_EQ(token.use_count(), 6);

    pool->Shutdown(false);
    EXPECT_TRUE(shutdown_seen);
    EXPECT_TRUE(finished);  // Shutdown returned only after the running callable ended
    EXPECT_EQ(cancelled_runs, 0);
    EXPECT_FALSE(pool->HasQueuedWork());
    // The cancelled callables are destroyed with the pool, never run.
    pool.reset();
    EXPECT_EQ(token.use_count(), 1);
    EXPECT_EQ(cancelled_runs, 0);
}

TEST(ThreadPool, QueueWorkAfterShutdownIsRefused) {
    using namespace thread_pool_test;
    utils_test_support::LogCapture log;
    WinThreadPool pool;
    ASSERT_EQ(pool.Initialize(1, 2), 0u);
    pool.Shutdown(true);
    auto token = std::make_shared<int>(0);
    bool ran = false;
    EXPECT_FALSE(pool.QueueWork([&ran, token] { ran = true; }, true));
    EXPECT_FALSE(ran);
    EXPECT_EQ(token.use_count(), 1);  // the refused callable is gone
    EXPECT_FALSE(pool.HasQueuedWork());
    EXPECT_EQ(log.count(u"Thread pool shutting down, no work to do"), 1);
    // A second Shutdown finds nothing to close and still logs both lines.
    pool.Shutdown(false);
    EXPECT_EQ(log.count(u"+Shutdown threadpool..."), 2);
    EXPECT_EQ(log.count(u"-Shutdown threadpool."), 2);
}

TEST(ThreadPool, GrowsToTheMaximumAndNeverBeyond) {
    using namespace thread_pool_test;
    WinThreadPool pool;
    ASSERT_EQ(pool.Initialize(0, 3), 0u);
    std::mutex m;
    std::condition_variable cv;
    int arrived = 0, running = 0, peak = 0;
    auto job = [&] {
        std::unique_lock lock(m);
        ++arrived, ++running;
        peak = std::max(peak, running);
        cv.notify_all();
        // The first three meet here: all three must run at once.
        cv.wait_for(lock, 30s, [&] { return arrived >= 3; });
        --running;
    };
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(pool.QueueWork(job, false));
    pool.Shutdown(true);
    EXPECT_EQ(arrived, 12);
    EXPECT_EQ(peak, 3);
}

TEST(ThreadPool, DestroyedWithoutShutdownDropsQueuedCallables) {
    using namespace thread_pool_test;
    auto token = std::make_shared<int>(0);
    std::atomic<int> runs{0};
    {
        // Both outlive the pool, which ends the job still waking at the gate as it goes.
        Gate gate;
        std::promise<void> started;
        WinThreadPool pool;
        ASSERT_EQ(pool.Initialize(1, 1), 0u);
        ASSERT_TRUE(pool.QueueWork([&] { started.set_value(), gate.wait(); }, false));
        ASSERT_EQ(started.get_future().wait_for(30s), std::future_status::ready);
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.QueueWork([token, &runs] { ++runs; }, false));
        gate.open();
    }
    EXPECT_EQ(token.use_count(), 1);
    EXPECT_LE(runs.load(), 3);  // whatever had started ran; the rest went unrun
}

// A pool thread is the process's own, whoever queued the work that started it: work that
// must act as a user takes that identity itself, and nothing else runs as that user.
TEST(RootThreadPool, AThreadStartedForAUsersWorkActsAsTheProcess) {
    HALVO_REQUIRE_ROOT();
    using namespace thread_pool_test;
    WinThreadPool pool;
    ASSERT_EQ(pool.Initialize(0, 1), 0u);
    std::promise<long> seen;
    std::thread([&] {
        host::process::ImpersonationScope as_user(host::process::Credentials{65534, 65534, {}});
        ASSERT_TRUE(as_user.active());
        EXPECT_TRUE(pool.QueueWork([&] { seen.set_value(::syscall(SYS_setfsuid, -1)); }, false));
    }).join();
    auto fsuid = seen.get_future();
    ASSERT_EQ(fsuid.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(fsuid.get(), 0);
    pool.Shutdown(true);
}
