// A queue of delayed jobs run on a small worker pool. Due jobs go to the pool in
// packages of up to three, never more packages than there are free workers. The queue
// wakes itself at the earliest due time and whenever a package gives its worker back,
// so a job never waits for a later post.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "reputation/provider/base/thread_pool.h"

namespace Rvn {

class TaskQueue {
public:
    using Job = std::function<void()>;

    // The steady clock in nanoseconds; tests give their own.
    class Clock {
    public:
        virtual ~Clock() = default;
        virtual std::int64_t now_ns() = 0;
    };

    explicit TaskQueue(std::shared_ptr<IThreadPool> pool, std::shared_ptr<Clock> clock = {});
    // Stops without waiting for the workers (a queue stopped before is left as it is);
    // waiting and ready jobs never run.
    ~TaskQueue();
    TaskQueue(const TaskQueue&) = delete;
    TaskQueue& operator=(const TaskQueue&) = delete;

    // The job runs once `delay_ms` has passed; dropped once the queue is stopped.
    void Post(Job job, std::uint64_t delay_ms) noexcept;
    // Hands the due jobs to free workers now.
    void Start() noexcept;
    // Once: drops every job not yet handed out and stops the pool, waiting for its
    // workers when `wait` is set (the pool never waits for the worker it is called on).
    void Stop(bool wait) noexcept;

    std::size_t waiting_jobs() const;
    std::size_t ready_jobs() const;
    std::int64_t free_workers() const;

    static constexpr std::uint64_t kBatchLimit = 3;
    static constexpr std::int64_t kWorkers = 3;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace Rvn
