// A reader-writer lock with timed acquisition (writers first: a waiting writer holds new
// readers back). Readers count themselves in one atomic word and take the mutex only when
// a writer holds or waits for the lock, so look-ups on many threads never queue on each
// other. Writers and held-back readers wait on a mutex and a condition variable: the
// standard lock waits in pthread_rwlock_clock*lock, which ThreadSanitizer does not see as
// a lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace nqa::caching {

class timed_shared_mutex {
public:
    void lock() { try_lock_until(std::chrono::steady_clock::time_point::max()); }
    bool try_lock() { return try_lock_until(std::chrono::steady_clock::time_point::min()); }
    template <class Clock, class Duration>
    bool try_lock_until(const std::chrono::time_point<Clock, Duration>& deadline) {
        std::unique_lock l(m_);
        ++waiting_writers_;
        // From here no reader gets in by the fast path; those inside are waited for.
        state_.fetch_or(kBlocked, std::memory_order_relaxed);
        const bool got = wait(l, deadline, [&] {
            return !writer_ && (state_.load(std::memory_order_acquire) & kReaders) == 0;
        });
        --waiting_writers_;
        if (got) {
            writer_ = true;
        } else if (waiting_writers_ == 0 && !writer_) {
            state_.fetch_and(~kBlocked, std::memory_order_release);
            cv_.notify_all();  // readers held back for us may go on
        }
        return got;
    }
    void unlock() {
        {
            std::lock_guard l(m_);
            writer_ = false;
            if (waiting_writers_ == 0) state_.fetch_and(~kBlocked, std::memory_order_release);
        }
        cv_.notify_all();
    }

    void lock_shared() { try_lock_shared_until(std::chrono::steady_clock::time_point::max()); }
    bool try_lock_shared() { return try_lock_shared_until(std::chrono::steady_clock::time_point::min()); }
    template <class Clock, class Duration>
    bool try_lock_shared_until(const std::chrono::time_point<Clock, Duration>& deadline) {
        std::uint32_t s = state_.load(std::memory_order_relaxed);
        while ((s & kBlocked) == 0) {
            if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed))
                return true;
        }
        std::unique_lock l(m_);
        const bool got = wait(l, deadline, [&] { return !writer_ && waiting_writers_ == 0; });
        // No writer holds or waits, and none can start while the mutex is held.
        if (got) state_.fetch_add(1, std::memory_order_acquire);
        return got;
    }
    void unlock_shared() {
        const std::uint32_t before = state_.fetch_sub(1, std::memory_order_release);
        // The last reader out wakes a writer that waits for it (under the mutex: the writer
        // either saw the count before it slept or is asleep by now).
        if ((before & kReaders) == 1 && (before & kBlocked)) {
            { std::lock_guard l(m_); }
            cv_.notify_all();
        }
    }

private:
    static constexpr std::uint32_t kBlocked = 0x80000000u;  // a writer holds or waits
    static constexpr std::uint32_t kReaders = ~kBlocked;

    template <class Clock, class Duration, class Pred>
    bool wait(std::unique_lock<std::mutex>& l, const std::chrono::time_point<Clock, Duration>& deadline, Pred ready) {
        if (deadline == std::chrono::time_point<Clock, Duration>::max()) {
            cv_.wait(l, ready);
            return true;
        }
        return cv_.wait_until(l, deadline, ready);
    }

    std::atomic<std::uint32_t> state_{0};  // readers inside, and kBlocked
    std::mutex m_;
    std::condition_variable cv_;
    unsigned waiting_writers_ = 0;  // under m_
    bool writer_ = false;           // under m_
};

}  // namespace nqa::caching
