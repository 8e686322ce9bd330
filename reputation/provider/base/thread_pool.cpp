/*
 * Runs tasks on threads created on demand. Post hands a job either to a parked thread through the
 * queue or straight to a new thread's body; work() runs it, frees it and asks next_job() for
 * another, which parks the thread or, at the idle bound, retires it. One mutex guards the queue,
 * the thread table, the retired list and the idle count. A worker holds a shared reference to the
 * pool, so a pool with parked threads stays alive until Stop is called.
 */
#include "reputation/provider/base/thread_pool.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <new>

#include "host/process/impersonation.h"

namespace Rvn {
namespace {

struct PoolJob {
    IAsyncTask* task;
    bool owns;
};

void finish(PoolJob* job) noexcept {
    if (job->owns) delete job->task;
    delete job;
}

class Pool final : public IThreadPool, public std::enable_shared_from_this<Pool> {
public:
    Pool(std::uint32_t max_idle, ThreadStarter starter) : max_idle_(max_idle), starter_(std::move(starter)) {}

    ~Pool() override {
        // Only reached with threads left when the owner broke the rule to stop the pool
        // first; never join the thread that drops the last reference.
        auto settle = [](std::thread& t) {
            if (!t.joinable()) return;
            if (t.get_id() == std::this_thread::get_id())
                t.detach();
            else
                t.join();
        };
        for (auto& t : retired_) settle(t);
        for (auto& [id, t] : threads_) settle(t);
        for (PoolJob* job : queue_) finish(job);
    }

    bool Post(IAsyncTask* task, bool owns_task) noexcept override {
        auto* job = new (std::nothrow) PoolJob{task, owns_task};
        if (!job) {
            if (owns_task) delete task;
            return false;
        }
        std::unique_lock lock(mutex_);
        // Can be done with the mutex held: a thread enters the list in next_job(), its last use of
        // the mutex, so it ends without needing it again. Without this step the handles of ended
        // threads would pile up.
        join_retired();
        if (stopped_) {
            // finish() may run a task's destructor, outside code that could call back into the
            // pool, so the mutex is released first.
            lock.unlock();
            finish(job);
            return false;
        }
        if (idle_ > 0) {
            try {
                queue_.push_back(job);
            } catch (...) {
                lock.unlock();
                finish(job);
                return false;
            }
            // The poster, not the woken thread, takes the count down. With one thread parked, a
            // second post made before it wakes sees 0 and starts a thread instead of queueing
            // behind the first.
            --idle_;
            work_.notify_one();
            return true;
        }
        try {
            std::uint32_t id = next_id_++;
            auto& slot = threads_[id];
            try {
                // The mutex stays held, so the new worker cannot look up its id in next_job()
                // before its handle is stored in the slot.
                slot = start([self = shared_from_this(), job, id] { self->work(job, id); });
            } catch (...) {
                threads_.erase(id);
                throw;
            }
        } catch (...) {
            // No thread: the job was not handed over.
            lock.unlock();
            finish(job);
            return false;
        }
        return true;
    }

    void Stop(bool wait) noexcept override {
        std::map<std::uint32_t, std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            if (stopped_) return;
            stopped_ = true;
            for (PoolJob* job : queue_) finish(job);
            queue_.clear();
            work_.notify_all();
            join_retired();
            // The entries stay in the table, emptied.
            for (auto& [id, t] : threads_) threads.emplace(id, std::move(t));
        }
        // Joined without the mutex, which workers still need in next_job() to see the stop and
        // leave.
        for (auto& [id, t] : threads) {
            if (!t.joinable()) continue;
            if (wait && t.get_id() != std::this_thread::get_id())
                t.join();
            else
                t.detach();
        }
    }

    void GetIdleCount(std::uint32_t* count) noexcept override {
        if (!count) return;
        std::lock_guard lock(mutex_);
        *count = idle_;
    }

    bool OnWorker() const noexcept override { return current_pool == this; }

private:
    std::thread start(std::function<void()> body) {
        if (starter_) return starter_(std::move(body));
        return std::thread(std::move(body));
    }

    void join_retired() {
        for (auto& t : retired_)
            if (t.joinable()) t.join();
        retired_.clear();
    }

    // The thread holds the pool through `this`'s shared reference in its body for its
    // whole life, so the pool outlives its workers.
    void work(PoolJob* job, std::uint32_t id) {
        current_pool = this;
        // A Linux thread starts with its creator's file-system identity, impersonated or
        // not; a worker acts as the process.
        host::process::act_as_process();
        while (job) {
            // Stop may come between the hand-over of a job and this point; the job is then freed
            // without running. The flag is read without the mutex here, hence atomic.
            if (!stopped_.load(std::memory_order_acquire)) {
                try {
                    job->task->Run();
                } catch (...) {
                    // A task's failure never ends its worker.
                }
            }
            finish(job);
            job = next_job(id);
        }
        current_pool = nullptr;
    }

    PoolJob* next_job(std::uint32_t id) {
        std::unique_lock lock(mutex_);
        if (stopped_) return nullptr;
        if (idle_ >= max_idle_) {
            auto it = threads_.find(id);
            if (it != threads_.end()) {
                try {
                    retired_.push_back(std::move(it->second));
                    threads_.erase(it);
                } catch (...) {
                    // No room on the list: the thread leaves unjoined.
                    if (it->second.joinable()) it->second.detach();
                    threads_.erase(it);
                }
            }
            return nullptr;
        }
        ++idle_;
        // A worker coming from another task may take a job queued for a parked thread; that thread
        // then wakes to an empty queue, and the predicate sends it back to sleep.
        work_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
        if (queue_.empty()) return nullptr;
        PoolJob* job = queue_.front();
        queue_.pop_front();
        return job;
    }

    static thread_local const Pool* current_pool;

    const std::uint32_t max_idle_;
    const ThreadStarter starter_;
    std::mutex mutex_;
    std::condition_variable work_;
    std::deque<PoolJob*> queue_;
    std::map<std::uint32_t, std::thread> threads_;
    std::list<std::thread> retired_;
    std::uint32_t idle_ = 0;
    std::uint32_t next_id_ = 1;
    std::atomic<bool> stopped_{false};
};

thread_local const Pool* Pool::current_pool = nullptr;

}  // namespace

std::shared_ptr<IThreadPool> make_pool(std::uint32_t max_idle, ThreadStarter starter) {
    return std::make_shared<Pool>(max_idle, std::move(starter));
}

}  // namespace Rvn
