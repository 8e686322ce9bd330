/*
 * Checks how a queue of delayed jobs turns them into packages for a thread pool, mostly without
 * real threads or real time. Posted jobs wait until the fake clock nears their due time, Start
 * hands the due ones to the fake pool, and the test then runs the packages one by one on its own
 * thread, so sizes and order can be checked exactly. Fixture ties the parts together and records
 * which job ids ran. The last two tests use a real pool and check only outcomes that do not depend
 * on thread timing.
 */
#include "reputation/server/task_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using Rvn::TaskQueue;

// Time moves only when a test moves it, so a job falls due at an exact nanosecond. The counter is
// atomic so that another thread can read it while the test advances it.
class FakeClock final : public TaskQueue::Clock {
public:
    std::int64_t now_ns() override { return now.load(); }
    void advance_ms(std::int64_t ms) { now += ms * 1000000; }
    std::atomic<std::int64_t> now{1000000000};
};

// Keeps what it is given until the test runs it.
class FakePool final : public Rvn::IThreadPool {
public:
    ~FakePool() override {
        for (auto* t : tasks) delete t;
    }
    // Takes ownership of the package even when it refuses it: the package is deleted before false
    // is returned, so the poster must not touch it afterwards.
    bool Post(Rvn::IAsyncTask* task, bool) noexcept override {
        std::lock_guard lock(mutex);
        if (refuse || stopped) {
            delete task;
            return false;
        }
        tasks.push_back(task);
        return true;
    }
    // Drops the queued packages, as the real pool does.
    void Stop(bool wait) noexcept override {
        // The packages are swapped out under the lock but deleted after it, because a package's
        // destructor may call back into the pool and a std::mutex cannot be locked twice by one
        // thread.
        std::vector<Rvn::IAsyncTask*> dropped;
        {
            std::lock_guard lock(mutex);
            dropped.swap(tasks);
        }
        for (auto* t : dropped) delete t;
        stopped = true;
        stopped_waiting = wait;
    }
    void GetIdleCount(std::uint32_t* count) noexcept override { *count = 0; }
    bool OnWorker() const noexcept override { return false; }

    // Runs the oldest package; false when none is there.
    bool run_one() {
        Rvn::IAsyncTask* task = nullptr;
        {
            // The lock covers only the removal. Running or deleting a package can lead to another
            // Post, which would deadlock if the mutex were still held.
            std::lock_guard lock(mutex);
            if (tasks.empty()) return false;
            task = tasks.front();
            tasks.erase(tasks.begin());
        }
        task->Run();
        delete task;
        return true;
    }
    std::size_t packages() {
        std::lock_guard lock(mutex);
        return tasks.size();
    }

    std::mutex mutex;
    std::vector<Rvn::IAsyncTask*> tasks;
    std::atomic<bool> refuse{false};
    std::atomic<bool> stopped{false};
    std::atomic<bool> stopped_waiting{false};
};

// Members are built in declaration order, so pool and clock must stay above queue, which takes
// both.
struct Fixture {
    std::shared_ptr<FakePool> pool = std::make_shared<FakePool>();
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    TaskQueue queue{pool, clock};
    std::mutex mutex;
    std::vector<int> ran;

    TaskQueue::Job job(int id) {
        return [this, id] {
            std::lock_guard lock(mutex);
            ran.push_back(id);
        };
    }
    std::size_t run_count() {
        std::lock_guard lock(mutex);
        return ran.size();
    }
};

// The expected sizes fit one rule: jobs left divided by workers left, rounded down, at least 1 and
// at most 3. Eight jobs give 8/3 = 2, then 6/2 = 3, then 3/1 = 3. Twelve jobs hit the cap three
// times and leave 3 ready.
TEST(TaskQueue, ReadyJobsGoOutInPackagesNoMoreThanFreeWorkers) {
    struct Case {
        int jobs;
        std::vector<std::size_t> sizes;
        std::size_t left_ready;
    };
    const Case cases[] = {{1, {1}, 0},          {3, {1, 1, 1}, 0},    {4, {1, 1, 2}, 0},    {5, {1, 2, 2}, 0},
                          {6, {2, 2, 2}, 0},    {7, {2, 2, 3}, 0},    {8, {2, 3, 3}, 0},    {12, {3, 3, 3}, 3}};
    for (const auto& c : cases) {
        Fixture f;
        for (int i = 0; i < c.jobs; ++i) f.queue.Post(f.job(i), 1);
        f.clock->advance_ms(1);
        f.queue.Start();
        ASSERT_EQ(f.pool->packages(), c.sizes.size()) << c.jobs;
        EXPECT_EQ(f.queue.ready_jobs(), c.left_ready) << c.jobs;
        EXPECT_EQ(f.queue.free_workers(), 3 - static_cast<std::int64_t>(c.sizes.size()));
        std::size_t before = 0;
        for (std::size_t size : c.sizes) {
            ASSERT_TRUE(f.pool->run_one());
            // Only the growth since the last package is compared, as ran keeps adding up over the
            // case.
            EXPECT_EQ(f.run_count() - before, size) << c.jobs;
            before = f.run_count();
        }
        // Jobs ran in posting order (packages in order, one at a time here).
        for (std::size_t i = 0; i < f.ran.size(); ++i) EXPECT_EQ(f.ran[i], static_cast<int>(i));
    }
}

TEST(TaskQueue, JobIsDueLessThanAMillisecondAheadAndNotBefore) {
    Fixture f;
    f.queue.Post(f.job(1), 120000);
    // Two milliseconds short of the due time, so the job has to stay waiting.
    f.clock->advance_ms(119998);
    f.queue.Start();
    EXPECT_EQ(f.queue.waiting_jobs(), 1u);
    EXPECT_EQ(f.pool->packages(), 0u);
    f.clock->now += 1000001;  // 999,999 ns ahead of the due time
    f.queue.Start();
    EXPECT_EQ(f.queue.waiting_jobs(), 0u);
    ASSERT_TRUE(f.pool->run_one());
    EXPECT_EQ(f.ran, std::vector<int>{1});
}

TEST(TaskQueue, BusyWorkersLeaveDueJobsReadyUntilOneIsGivenBack) {
    Fixture f;
    for (int i = 0; i < 3; ++i) f.queue.Post(f.job(i), 1);
    f.clock->advance_ms(1);
    f.queue.Start();
    ASSERT_EQ(f.pool->packages(), 3u);
    // All three workers are taken, so this job can become ready but cannot go out.
    f.queue.Post(f.job(3), 1);
    f.clock->advance_ms(1);
    f.queue.Start();
    EXPECT_EQ(f.queue.ready_jobs(), 1u);
    EXPECT_EQ(f.pool->packages(), 3u);
    // A package that ends hands the ready job out without another Start.
    ASSERT_TRUE(f.pool->run_one());
    while (f.pool->packages() < 3) std::this_thread::yield();
    EXPECT_EQ(f.queue.ready_jobs(), 0u);
}

TEST(TaskQueue, ThrowingJobGivesItsWorkerBackAndLaterJobsOfItsPackageRun) {
    Fixture f;
    // Each throwing job sits just before a recording one. If a throw ended its package early,
    // fewer than 6 ids would be recorded and the loop below would not finish.
    for (int i = 0; i < 6; ++i) {
        f.queue.Post([] { throw std::runtime_error("job"); }, 1);
        f.queue.Post(f.job(i), 1);
    }
    f.clock->advance_ms(1);
    f.queue.Start();
    // Packages left ready go out as workers come back.
    while (f.run_count() < 6)
        if (!f.pool->run_one()) std::this_thread::yield();
    EXPECT_EQ(f.queue.free_workers(), 3);
    EXPECT_EQ(f.run_count(), 6u);
    // With a delay of 0 the job is due at once, without moving the clock. It shows that the
    // workers still take work after the throws.
    f.queue.Post(f.job(99), 0);
    f.queue.Start();
    EXPECT_TRUE(f.pool->run_one());
    EXPECT_EQ(f.ran.back(), 99);
}

TEST(TaskQueue, RefusedPackageKeepsItsJobsReady) {
    Fixture f;
    // The pool deletes the refused package, yet the job must survive and run later, and the worker
    // must count as free again.
    f.pool->refuse = true;
    f.queue.Post(f.job(1), 1);
    f.clock->advance_ms(1);
    f.queue.Start();
    EXPECT_EQ(f.queue.ready_jobs(), 1u);
    EXPECT_EQ(f.queue.free_workers(), 3);
    f.pool->refuse = false;
    f.queue.Start();
    EXPECT_TRUE(f.pool->run_one());
    EXPECT_EQ(f.ran, std::vector<int>{1});
}

TEST(TaskQueue, StopDropsJobsOnceAndLaterPostsAreDropped) {
    auto witness = std::make_shared<int>(0);
    Fixture f;
    f.queue.Post([witness] { ++*witness; }, 1);
    f.queue.Post([witness] { ++*witness; }, 60000);
    f.queue.Stop(true);
    EXPECT_TRUE(f.pool->stopped_waiting);
    EXPECT_EQ(witness.use_count(), 1);  // both copies dropped
    // Cleared by hand so that a second Stop reaching the pool would show as true.
    f.pool->stopped_waiting = false;
    f.queue.Stop(true);  // a second stop leaves it alone
    EXPECT_FALSE(f.pool->stopped_waiting);
    f.queue.Post([witness] { ++*witness; }, 0);
    f.queue.Start();
    // A count of 1 means the closure posted after the stop was destroyed too, not just left unrun.
    EXPECT_EQ(witness.use_count(), 1);
    EXPECT_EQ(*witness, 0);
}

TEST(TaskQueue, TornDownQueueRunsNoneOfItsWaitingJobs) {
    auto witness = std::make_shared<int>(0);
    auto pool = std::make_shared<FakePool>();
    {
        TaskQueue queue(pool, std::make_shared<FakeClock>());
        queue.Post([witness] { ++*witness; }, 5000);
    }
    // The destructor has to stop the pool itself, and without waiting.
    EXPECT_TRUE(pool->stopped);
    EXPECT_FALSE(pool->stopped_waiting);
    EXPECT_EQ(witness.use_count(), 1);
    EXPECT_EQ(pool->packages(), 0u);
}

// Over a real pool and the real clock: nobody calls Start after the post.
TEST(TaskQueue, DelayedJobRunsAtItsDueTimeWithoutAnotherPost) {
    auto pool = Rvn::make_pool(3);
    TaskQueue queue(pool);
    std::promise<void> ran;
    queue.Post([&ran] { ran.set_value(); }, 20);
    EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // The job refers to ran, which is declared after queue and so destroyed before it. The waiting
    // stop comes while the promise still exists.
    queue.Stop(true);
}

TEST(TaskQueue, ConcurrentPostsAndStopsOverARealPool) {
    auto pool = Rvn::make_pool(3);
    auto queue = std::make_unique<TaskQueue>(pool);
    std::atomic<int> ran{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                queue->Post([&ran] { ++ran; }, i % 3);
                queue->Start();
            }
        });
    threads.emplace_back([&] { queue->Stop(true); });
    threads.emplace_back([&] { queue->Stop(false); });
    for (auto& t : threads) t.join();
    queue.reset();
    // 4 threads times 200 posts is the upper bound. The stops race with the posts and may drop any
    // number of jobs, so no exact count can be expected.
    EXPECT_LE(ran.load(), 800);
}

}  // namespace
