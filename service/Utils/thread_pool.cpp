#include "service/Utils/thread_pool.h"

#include <list>
#include <system_error>

#include "host/process/impersonation.h"
#include "host/win/errors.h"
#include "service/Utils/utils_log.h"

namespace experimental::Keelbase {

struct WinThreadPool::Pool {
    std::uint32_t minimum = 0;
    std::uint32_t maximum = 0;
    std::list<std::thread> threads;       // running threads
    std::vector<std::thread> finished;    // threads that left; joined later
    std::uint32_t idle = 0;               // threads waiting for work (or starting)
    std::uint64_t pending_high = 0;       // submitted callbacks not yet started
    std::uint64_t pending_normal = 0;
    std::uint32_t running = 0;            // callbacks running now
    bool stopping = false;

    std::uint32_t count() const { return static_cast<std::uint32_t>(threads.size()); }
    std::uint64_t pending() const { return pending_high + pending_normal; }
    void join_finished() {
        for (auto& t : finished) t.join();
        finished.clear();
    }
};

WinThreadPool::WinThreadPool() = default;

WinThreadPool::~WinThreadPool() {
    StopPool(false);
    std::deque<std::function<void()>> high, normal;
    {
        std::lock_guard lock(queue_mutex_);
        high.swap(high_queue_);
        normal.swap(normal_queue_);
    }
    // Destroyed here, outside the lock, high queue first.
    high.clear();
    normal.clear();
}

std::uint32_t WinThreadPool::Initialize(std::uint32_t minimum, std::uint32_t maximum) {
    std::unique_lock lock(pool_mutex_);
    if (pool_) return ERROR_ALREADY_EXISTS;
    if (minimum > maximum) maximum = minimum;
    if (maximum == 0) {
        UTILS_LOG(4, u"Could not set minimum number of threads, error=%ld", ERROR_INVALID_PARAMETER);
        return ERROR_INVALID_PARAMETER;
    }
    auto* pool = new Pool;
    pool->minimum = minimum;
    pool->maximum = maximum;
    pool_ = pool;
    for (std::uint32_t i = 0; i < minimum; ++i) {
        if (!StartThreadLocked()) {
            // The pool stays as it is; Shutdown or destruction closes it.
            UTILS_LOG(4, u"Could not set minimum number of threads, error=%ld", ERROR_NOT_ENOUGH_MEMORY);
            return ERROR_NOT_ENOUGH_MEMORY;
        }
    }
    return ERROR_SUCCESS;
}

bool WinThreadPool::StartThreadLocked() {
    try {
        pool_->threads.emplace_back([this] { WorkerLoop(); });
    } catch (const std::system_error&) {
        return false;
    }
    ++pool_->idle;  // counted idle from the start, so that submissions do not overshoot
    return true;
}

bool WinThreadPool::QueueWork(std::function<void()> work, bool priority) {
    if (shutting_down_.load(std::memory_order_acquire)) {
        UTILS_LOG(4, u"Thread pool shutting down, no work to do");
        return false;
    }
    std::unique_lock lock(pool_mutex_);
    if (!pool_) {
        lock.unlock();
        UTILS_LOG(4, u"Thread pool is not initialized, no work to do");
        return false;
    }
    {
        std::lock_guard qlock(queue_mutex_);
        (priority ? high_queue_ : normal_queue_).push_back(std::move(work));
    }
    // Counted before the callback can take it, so HasQueuedWork never reads a
    // callable as gone before it was counted.
    queued_.fetch_add(1, std::memory_order_acq_rel);
    Pool& p = *pool_;
    ++(priority ? p.pending_high : p.pending_normal);
    p.join_finished();
    if (p.pending() > p.idle && p.count() < p.maximum) StartThreadLocked();
    lock.unlock();
    work_ready_.notify_one();
    return true;
}

void WinThreadPool::WorkerLoop() {
    // A thread inherits the identity of the one that starts it, here whoever queued work
    // when the pool was short of threads: a pool thread acts as the process, and work
    // that must act as a user takes that user itself.
    host::process::act_as_process();
    std::unique_lock lock(pool_mutex_);
    Pool& p = *pool_;
    for (;;) {
        bool timed_out = false;
        if (p.pending() == 0 && !p.stopping) {
            if (p.count() > p.minimum)
                timed_out = !work_ready_.wait_for(lock, kIdleTimeout, [&] { return p.pending() != 0 || p.stopping; });
            else
                work_ready_.wait(lock, [&] { return p.pending() != 0 || p.stopping; });
        }
        bool high;
        if (p.pending_high) {
            --p.pending_high;
            high = true;
        } else if (p.pending_normal) {
            --p.pending_normal;
            high = false;
        } else if (p.stopping || (timed_out && p.count() > p.minimum)) {
            break;
        } else {
            continue;
        }
        --p.idle;
        ++p.running;
        lock.unlock();
        if (high)
            DoPriorityWork();
        else
            DoWork();
        lock.lock();
        --p.running;
        ++p.idle;
        state_changed_.notify_all();
    }
    // Leave: move this thread's object to the finished list for a later join.
    --p.idle;
    for (auto it = p.threads.begin(); it != p.threads.end(); ++it) {
        if (it->get_id() == std::this_thread::get_id()) {
            p.finished.push_back(std::move(*it));
            p.threads.erase(it);
            break;
        }
    }
    state_changed_.notify_all();
}

// Takes the oldest callable of a queue; false when the queue is empty.
static bool take_oldest(std::mutex& m, std::deque<std::function<void()>>& queue, std::function<void()>& out) {
    std::lock_guard lock(m);
    if (queue.empty()) return false;
    out = std::move(queue.front());
    queue.pop_front();
    return true;
}

void WinThreadPool::DoWork() {
    std::function<void()> work;
    if (!take_oldest(queue_mutex_, normal_queue_, work)) {
        UTILS_LOG(4, u"Do work called but no work is available to do");
        return;
    }
    queued_.fetch_sub(1, std::memory_order_acq_rel);
    work();
}

void WinThreadPool::DoPriorityWork() {
    std::function<void()> work;
    if (!take_oldest(queue_mutex_, high_queue_, work)) {
        UTILS_LOG(4, u"Do priority work called but no work is available to do");
        return;
    }
    queued_.fetch_sub(1, std::memory_order_acq_rel);
    work();
}

void WinThreadPool::StopPool(bool wait) {
    std::unique_lock lock(pool_mutex_);
    // Set under the lock together with the cancel, so that a callback that sees the flag
    // ends only after the pending ones were cancelled.
    shutting_down_.store(true, std::memory_order_release);
    Pool* p = pool_;
    if (!p) return;
    if (!wait) p->pending_high = p->pending_normal = 0;
    // Pending work with no thread left to run it (a failed start): make one or give up.
    if (p->pending() && p->threads.empty() && !StartThreadLocked()) p->pending_high = p->pending_normal = 0;
    state_changed_.wait(lock, [&] { return p->pending() == 0 && p->running == 0; });
    p->stopping = true;
    lock.unlock();
    work_ready_.notify_all();
    lock.lock();
    state_changed_.wait(lock, [&] { return p->threads.empty(); });
    p->join_finished();
    pool_ = nullptr;
    lock.unlock();
    delete p;
}

void WinThreadPool::Shutdown(bool wait) {
    UTILS_LOG(1, u"+Shutdown threadpool...");
    StopPool(wait);
    queued_.store(0, std::memory_order_release);
    UTILS_LOG(1, u"-Shutdown threadpool.");
}

bool WinThreadPool::HasQueuedWork() { return queued_.load(std::memory_order_acquire) != 0; }

}  // namespace experimental::Keelbase
