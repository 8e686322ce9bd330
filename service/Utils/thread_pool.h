// The scan thread pool: callables run on a private pool of threads in two priorities.
//
// Our own pool stands in for the Windows thread pool: between a minimum and a maximum
// number of threads, one callback submitted for each queued callable, and each callback
// takes the oldest callable of its own queue. When every thread is busy, a waiting
// high-priority callback starts before any waiting normal one; running callables are
// never pre-empted; at most `maximum` run at once. Threads above the minimum are made
// when work waits and no thread is idle, and leave after a while without work.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace experimental::Keelbase {

class IThreadPool {
public:
    virtual ~IThreadPool() = default;
    // Win32 code: 0, 183 (the pool exists), or the failure of a step.
    virtual std::uint32_t Initialize(std::uint32_t minimum, std::uint32_t maximum) = 0;
    virtual void Shutdown(bool wait) = 0;
    virtual bool HasQueuedWork() = 0;
    virtual bool QueueWork(std::function<void()> work, bool priority) = 0;
};

class WinThreadPool final : public IThreadPool {
public:
    WinThreadPool();
    // Destroys the callables still queued without running them. A pool that was not
    // shut down first cancels its pending callbacks and waits for the running ones.
    ~WinThreadPool() override;
    WinThreadPool(const WinThreadPool&) = delete;
    WinThreadPool& operator=(const WinThreadPool&) = delete;

    // A minimum above the maximum raises the maximum to it; a maximum of 0 is refused
    // (ERROR_INVALID_PARAMETER), since such a pool would never run anything.
    std::uint32_t Initialize(std::uint32_t minimum, std::uint32_t maximum) override;
    // Stops accepting work and waits for the running callables. `wait` true also runs
    // every pending one first; false cancels those that have not started (their
    // callables stay queued, unrun, until the pool is destroyed). Call it from a thread
    // that is not one of the pool's.
    void Shutdown(bool wait) override;
    bool HasQueuedWork() override;
    // False after Shutdown (the callable is destroyed unrun). Call it between a
    // successful Initialize and Shutdown; never at the same time as Shutdown.
    bool QueueWork(std::function<void()> work, bool priority) override;

    // How long a thread above the minimum waits for work before it leaves.
    static constexpr std::chrono::milliseconds kIdleTimeout{20000};

private:
    struct Pool;  // the threads and the pending callbacks, from Initialize to Shutdown

    // Take and run the oldest callable of one queue (one callback).
    void DoWork();
    void DoPriorityWork();
    void WorkerLoop();
    bool StartThreadLocked();
    void StopPool(bool wait);

    // The callables the pool owns, one FIFO per priority.
    std::mutex queue_mutex_;
    std::deque<std::function<void()>> normal_queue_;
    std::deque<std::function<void()>> high_queue_;

    std::mutex pool_mutex_;
    std::condition_variable work_ready_;    // a callback was submitted, or the pool stops
    std::condition_variable state_changed_; // a callback ended or a thread left
    Pool* pool_ = nullptr;

    std::atomic<bool> shutting_down_{false};
    std::atomic<std::int64_t> queued_{0};
};

}  // namespace experimental::Keelbase
