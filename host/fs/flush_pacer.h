// For LMDB stores that are caches, opened with MDB_NOSYNC: their commits are not flushed
// one by one on the caller's path; a flush is due at most once a second (the kernel's
// write-back takes what a quiet store leaves), so a system crash loses only recent writes.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

namespace host::fs {

class FlushPacer {
public:
    // Whether this caller should flush now; one caller a second is told so.
    bool due() {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
        const std::int64_t now_ns = static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
        std::int64_t last = last_ns_.load(std::memory_order_relaxed);
        return now_ns - last >= kPeriodNs && last_ns_.compare_exchange_strong(last, now_ns);
    }

private:
    static constexpr std::int64_t kPeriodNs = 1000000000;
    std::atomic<std::int64_t> last_ns_{0};
};

}  // namespace host::fs
