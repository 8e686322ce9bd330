// Running timing statistics of the cloud lookups, the wide base64 of a 20-byte digest
// for the request's authorization header.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace Rvn {

// One series of samples (request durations in milliseconds); every call takes the lock.
class RunningStat {
public:
    RunningStat() { Reset(); }
    void Reset();
    void Add(double x);
    std::uint64_t Count() const;
    double Minimum() const;
    double Maximum() const;
    double Mean() const;
    double Variance() const;

private:
    mutable std::mutex lock_;
    std::uint64_t count_ = 0;
    double minimum_ = 0;
    double maximum_ = 0;
    double mean_ = 0;
    double previous_mean_ = 0;
    double sum_squares_ = 0;
    double previous_sum_squares_ = 0;
};

// One block per cloud lookup client: "req" is the first kind of request, "ssl" the second.
struct LookupStatistics {
    std::atomic<std::int64_t> start{0};  // seconds, when the block was last reset
    RunningStat request_times;
    std::atomic<std::int64_t> request_bytes{0};
    std::atomic<std::int64_t> request_failures{0};
    RunningStat secure_times;
    std::atomic<std::int64_t> secure_bytes{0};
    std::atomic<std::int64_t> secure_failures{0};

    LookupStatistics() { Reset(); }
    // Restarts the block at the current time (or at `now` seconds).
    void Reset();
    void Reset(std::int64_t now);
};

// The 28 base64 characters of 20 bytes and a NUL into `out` (29 wide characters); 29.
std::uint32_t base64_encode_digest_w(const std::uint8_t* digest, char16_t* out);

}  // namespace Rvn
