#include "reputation/server/task_queue.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "reputation/interfaces/module_trace.h"

namespace Rvn {
namespace {

class SteadyClock final : public TaskQueue::Clock {
public:
    std::int64_t now_ns() override {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
};

}  // namespace

// Shared by the queue, its waker thread and every package it handed out, so a package
// that outlives the queue still has its counter.
struct TaskQueue::State {
    std::shared_ptr<IThreadPool> pool;
    std::shared_ptr<Clock> clock;
    std::atomic<std::int64_t> free{kWorkers};
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::multimap<std::int64_t, Job> timed;
    std::vector<Job> ready;
    bool stopped = false;
    bool waker_started = false;
    std::thread waker;

    // Under the mutex.
    void move_due_jobs() {
        std::int64_t now = clock->now_ns();
        while (!timed.empty()) {
            auto it = timed.begin();
            // Due once its time lies less than a millisecond ahead.
            if ((now - it->first) / 1000000 < 0) break;
            ready.push_back(std::move(it->second));
            timed.erase(it);
        }
    }

    // Under the mutex.
    void dispatch_ready(const std::shared_ptr<State>& self);

    // Under the mutex.
    void dispatch(const std::shared_ptr<State>& self) {
        try {
            move_due_jobs();
            dispatch_ready(self);
        } catch (const std::exception& e) {
            rvn_provider::trace(2, "TaskQueue: dispatch failed: %s", e.what());
        }
    }

    void run_waker(std::shared_ptr<State> self) {
        std::unique_lock lock(mutex);
        while (!stopped) {
            dispatch(self);
            if (timed.empty()) {
                wake.wait(lock);
            } else {
                std::int64_t ahead = timed.begin()->first - clock->now_ns();
                if (ahead > 0) wake.wait_for(lock, std::chrono::nanoseconds(ahead));
            }
        }
    }
};

namespace {

class TaskPackage final : public IAsyncTask {
public:
    TaskPackage(std::vector<TaskQueue::Job> jobs, std::shared_ptr<TaskQueue::State> state)
        : jobs_(std::move(jobs)), state_(std::move(state)) {}

    void Run() override {
        for (auto& job : jobs_) {
            try {
                job();
            } catch (const std::exception& e) {
                rvn_provider::trace(2, "TaskQueue: a job failed: %s", e.what());
            } catch (...) {
                rvn_provider::trace(2, "TaskQueue: a job failed");
            }
        }
        jobs_.clear();
        // The worker is given back whatever the jobs did, and the queue hears of it so
        // that jobs left ready go out now.
        state_->free.fetch_add(1);
        std::lock_guard lock(state_->mutex);
        state_->wake.notify_all();
    }

private:
    std::vector<TaskQueue::Job> jobs_;
    std::shared_ptr<TaskQueue::State> state_;
};

}  // namespace

void TaskQueue::State::dispatch_ready(const std::shared_ptr<State>& self) {
    if (!pool || ready.empty()) return;
    std::int64_t n = free.load();
    if (n <= 0) return;
    while (!ready.empty()) {
        auto c = static_cast<std::uint64_t>(ready.size());
        auto workers = static_cast<std::uint64_t>(n);
        std::uint64_t q = workers > c ? workers / c : c / workers;
        std::uint64_t b = std::min({c, std::max<std::uint64_t>(q, 1), kBatchLimit});
        std::vector<Job> jobs(ready.begin(), ready.begin() + static_cast<std::ptrdiff_t>(b));
        auto* package = new (std::nothrow) TaskPackage(std::move(jobs), self);
        if (!package) return;  // the jobs stay ready for a later dispatch
        free.fetch_sub(1);
        if (!pool->Post(package, true)) {
            // Refused (and deleted by the pool): keep the jobs, try again later.
            free.fetch_add(1);
            return;
        }
        ready.erase(ready.begin(), ready.begin() + static_cast<std::ptrdiff_t>(b));
        if (--n == 0) return;
    }
}

TaskQueue::TaskQueue(std::shared_ptr<IThreadPool> pool, std::shared_ptr<Clock> clock)
    : state_(std::make_shared<State>()) {
    state_->pool = std::move(pool);
    state_->clock = clock ? std::move(clock) : std::make_shared<SteadyClock>();
}

TaskQueue::~TaskQueue() {
    Stop(false);
    std::thread waker;
    {
        std::lock_guard lock(state_->mutex);
        waker = std::move(state_->waker);
    }
    if (waker.joinable()) waker.join();
}

void TaskQueue::Post(Job job, std::uint64_t delay_ms) noexcept {
    std::lock_guard lock(state_->mutex);
    if (state_->stopped) return;
    try {
        std::int64_t due = state_->clock->now_ns() + static_cast<std::int64_t>(delay_ms) * 1000000;
        // After every entry with the same due time: equal times keep posting order.
        state_->timed.emplace_hint(state_->timed.upper_bound(due), due, std::move(job));
        if (!state_->waker_started) {
            state_->waker = std::thread([state = state_] { state->run_waker(state); });
            state_->waker_started = true;
        }
    } catch (const std::exception& e) {
        rvn_provider::trace(2, "TaskQueue: a job was lost: %s", e.what());
    }
    state_->wake.notify_all();
}

void TaskQueue::Start() noexcept {
    std::lock_guard lock(state_->mutex);
    if (state_->stopped) return;
    state_->dispatch(state_);
}

void TaskQueue::Stop(bool wait) noexcept {
    std::multimap<std::int64_t, Job> timed;
    std::vector<Job> ready;
    std::shared_ptr<IThreadPool> pool;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->stopped) return;
        state_->stopped = true;
        rvn_provider::trace(4, "TaskQueue: stopping with %zu waiting and %zu ready jobs", state_->timed.size(),
                            state_->ready.size());
        timed.swap(state_->timed);
        ready.swap(state_->ready);
        pool = state_->pool;
        state_->wake.notify_all();
    }
    // Outside the lock: a worker gives its package back under it.
    if (pool) pool->Stop(wait);
    // The dropped jobs are destroyed here, outside the lock too.
}

std::size_t TaskQueue::waiting_jobs() const {
    std::lock_guard lock(state_->mutex);
    return state_->timed.size();
}

std::size_t TaskQueue::ready_jobs() const {
    std::lock_guard lock(state_->mutex);
    return state_->ready.size();
}

std::int64_t TaskQueue::free_workers() const { return state_->free.load(); }

}  // namespace Rvn
