// A reader-writer lock with timed acquisition, built on a mutex and a condition variable
// (writers first: a waiting writer holds new readers back). The standard one waits in
// pthread_rwlock_clock*lock, which ThreadSanitizer does not see as a lock.
#pragma once

#include <chrono>
#include <condition_variable>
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
        const bool got = wait(l, deadline, [&] { return !writer_ && readers_ == 0; });
        --waiting_writers_;
        if (got) writer_ = true;
        else if (waiting_writers_ == 0) cv_.notify_all();  // readers held back for us may go on
        return got;
    }
    void unlock() {
        {
            std::lock_guard l(m_);
            writer_ = false;
        }
        cv_.notify_all();
    }

    void lock_shared() { try_lock_shared_until(std::chrono::steady_clock::time_point::max()); }
    bool try_lock_shared() { return try_lock_shared_until(std::chrono::steady_clock::time_point::min()); }
    template <class Clock, class Duration>
    bool try_lock_shared_until(const std::chrono::time_point<Clock, Duration>& deadline) {
        std::unique_lock l(m_);
        const bool got = wait(l, deadline, [&] { return !writer_ && waiting_writers_ == 0; });
        if (got) ++readers_;
        return got;
    }
    void unlock_shared() {
        bool last;
        {
            std::lock_guard l(m_);
            last = --readers_ == 0;
        }
        if (last) cv_.notify_all();
    }

private:
    template <class Clock, class Duration, class Pred>
    bool wait(std::unique_lock<std::mutex>& l, const std::chrono::time_point<Clock, Duration>& deadline, Pred ready) {
        if (deadline == std::chrono::time_point<Clock, Duration>::max()) {
            cv_.wait(l, ready);
            return true;
        }
        return cv_.wait_until(l, deadline, ready);
    }

    std::mutex m_;
    std::condition_variable cv_;
    unsigned readers_ = 0;
    unsigned waiting_writers_ = 0;
    bool writer_ = false;
};

}  // namespace nqa::caching
