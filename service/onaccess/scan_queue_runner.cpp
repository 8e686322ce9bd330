#include "service/onaccess/scan_queue_runner.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "host/process/impersonation.h"

namespace halvo {

struct scanner_job_runner::job {
    std::function<void()> call;
    std::condition_variable done_cv;
    bool started = false;
    bool finished = false;
    bool cancelled = false;
    bool abandoned = false;  // the thread running it no longer counts as the runner's
};

struct scanner_job_runner::core {
    mutable std::mutex mutex;
    std::condition_variable work_cv;  // a call was queued, or the runner stops
    std::condition_variable idle_cv;  // a thread ended
    std::deque<ticket> queue;
    bool running = false;
    std::uint32_t target = 0;     // threads that should take calls
    std::uint32_t active = 0;     // threads that take calls (idle or busy, not abandoned)
    std::uint32_t abandoned = 0;  // threads left to hung calls
    std::uint32_t cap = 0;
};

namespace {

// One thread of the runner. It holds the core, so it may outlive the runner object.
void worker(std::shared_ptr<scanner_job_runner::core> c) {
    using job = scanner_job_runner::job;
    // A thread inherits the identity of the one that starts it: a replacement started in a
    // user's wait would otherwise go on as that user, unable to act as anyone else.
    host::process::act_as_process();
    std::unique_lock lock(c->mutex);
    for (;;) {
        c->work_cv.wait(lock, [&] { return !c->running || !c->queue.empty(); });
        if (!c->running || c->active > c->target) {
            // Stopping, or one thread too many after a hung call returned: leave.
            --c->active;
            c->idle_cv.notify_all();
            return;
        }
        std::shared_ptr<job> j = std::move(c->queue.front());
        c->queue.pop_front();
        j->started = true;
        std::function<void()> call = std::move(j->call);
        lock.unlock();
        try {
            call();
        } catch (...) {
        }
        call = nullptr;  // what the call held goes before the next call runs
        lock.lock();
        j->finished = true;
        j->done_cv.notify_all();
        if (j->abandoned) {
            // Back from a hung call: rejoin when the runner is short of threads.
            --c->abandoned;
            if (c->running && c->active < c->target) {
                ++c->active;
                continue;
            }
            c->idle_cv.notify_all();
            return;
        }
    }
}

bool start_thread(const std::shared_ptr<scanner_job_runner::core>& c) {
    try {
        std::thread(worker, c).detach();
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

scanner_job_runner::scanner_job_runner() : core_(std::make_shared<core>()) {}

scanner_job_runner::~scanner_job_runner() { Shutdown(); }

bool scanner_job_runner::Initialize(std::uint32_t threads, std::uint32_t abandoned_cap) {
    std::lock_guard lock(core_->mutex);
    if (core_->running) return false;
    core_->running = true;
    core_->target = std::max<std::uint32_t>(threads, 1);
    core_->cap = abandoned_cap;
    while (core_->active < core_->target && start_thread(core_)) ++core_->active;
    if (core_->active == 0) {
        core_->running = false;
        return false;
    }
    return true;
}

void scanner_job_runner::Shutdown(std::chrono::milliseconds wait) {
    std::unique_lock lock(core_->mutex);
    if (!core_->running) return;
    core_->running = false;
    for (auto& j : core_->queue) {
        j->cancelled = true;
        j->call = nullptr;
        j->done_cv.notify_all();
    }
    core_->queue.clear();
    core_->work_cv.notify_all();
    // Idle threads end at once; busy ones when their call returns.
    core_->idle_cv.wait_for(lock, wait, [&] { return core_->active == 0; });
}

scanner_job_runner::ticket scanner_job_runner::Submit(std::function<void()> call) {
    auto j = std::make_shared<job>();
    // A call submitted by a thread that impersonates a user runs as that user as well: a
    // scan a user asked for reads and repairs with that user's rights, never the service's.
    if (auto who = host::process::thread_impersonation())
        call = [inner = std::move(call), who = std::move(*who)] {
            host::process::ImpersonationScope as_user(who);
            if (as_user.active()) inner();
        };
    j->call = std::move(call);
    std::lock_guard lock(core_->mutex);
    if (!core_->running || core_->active == 0) return nullptr;
    core_->queue.push_back(j);
    core_->work_cv.notify_one();
    return j;
}

bool scanner_job_runner::Withdraw(const ticket& t) {
    if (!t) return false;
    std::lock_guard lock(core_->mutex);
    if (t->started || t->cancelled) return false;
    std::erase(core_->queue, t);
    t->cancelled = true;
    t->call = nullptr;
    t->done_cv.notify_all();
    return true;
}

scanner_job_runner::outcome scanner_job_runner::Wait(const ticket& t, std::chrono::steady_clock::time_point deadline) {
    if (!t) return outcome::cancelled;
    std::unique_lock lock(core_->mutex);
    t->done_cv.wait_until(lock, deadline, [&] { return t->finished || t->cancelled; });
    if (t->finished) return outcome::finished;
    if (t->cancelled) return outcome::cancelled;
    if (!t->started) {
        // Never reached a thread in time: it is not a hung call, it is dropped.
        auto it = std::find(core_->queue.begin(), core_->queue.end(), t);
        if (it != core_->queue.end()) core_->queue.erase(it);
        t->cancelled = true;
        t->call = nullptr;
        return outcome::cancelled;
    }
    if (t->abandoned) return outcome::abandoned;
    t->abandoned = true;
    --core_->active;
    ++core_->abandoned;
    if (core_->running && core_->abandoned <= core_->cap && core_->active < core_->target) {
        if (start_thread(core_)) {
            ++core_->active;
            return outcome::abandoned;
        }
    }
    return outcome::abandoned_unreplaced;
}

std::uint32_t scanner_job_runner::threads() const {
    std::lock_guard lock(core_->mutex);
    return core_->active;
}

std::uint32_t scanner_job_runner::abandoned() const {
    std::lock_guard lock(core_->mutex);
    return core_->abandoned;
}

std::uint32_t scanner_job_runner::abandoned_cap() const {
    std::lock_guard lock(core_->mutex);
    return core_->cap;
}

}  // namespace halvo
