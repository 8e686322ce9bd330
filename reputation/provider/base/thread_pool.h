// The provider's worker pools: a thread starts whenever work arrives and none is idle;
// what is bounded is the number of idle threads kept parked for later work.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

namespace Rvn {

class IAsyncTask {
public:
    virtual ~IAsyncTask() = default;
    virtual void Run() = 0;
};

class IThreadPool {
public:
    virtual ~IThreadPool() = default;
    // True when the task was taken. False when the pool is stopped, or when no memory or
    // no thread could be had for it. An owned task belongs to the pool from the call on:
    // a refused one is deleted without running; a task that is not owned is left alone.
    virtual bool Post(IAsyncTask* task, bool owns_task) noexcept = 0;
    // Once only: drops the queued tasks and wakes the idle threads. With wait, returns
    // after every worker has ended; called on one of the pool's own workers it waits for
    // all the others and leaves its own thread to end by itself.
    virtual void Stop(bool wait) noexcept = 0;
    virtual void GetIdleCount(std::uint32_t* count) noexcept = 0;
    // True on one of this pool's workers.
    virtual bool OnWorker() const noexcept = 0;
};

// Starts a worker thread; throws std::system_error when none can be started.
using ThreadStarter = std::function<std::thread(std::function<void()>)>;

// Throws std::bad_alloc. Tests give their own starter to refuse threads.
std::shared_ptr<IThreadPool> make_pool(std::uint32_t max_idle, ThreadStarter starter = {});

}  // namespace Rvn
