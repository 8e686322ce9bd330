/*
 * Keeps count, extremes, mean and variance of a series of doubles without storing the samples, and
 * resets a group of such series with their counters. Add derives each result from the one before
 * under the lock the getters also take, so no getter sees a half-done update, though two getter
 * calls may straddle an Add. A helper encodes a 20-byte digest as UTF-16 base64.
 */
#include "communicator/records/stats.h"

#include <algorithm>
#include <cfloat>
#include <ctime>

#include "reputation/storage/files/rvn_util.h"

namespace Rvn {

void RunningStat::Reset() {
    std::lock_guard lock(lock_);
    count_ = 0;
    // Extremes the wrong way round, so the first sample replaces both; the getters report 0 until
    // then.
    minimum_ = DBL_MAX;
    maximum_ = -DBL_MAX;
    mean_ = previous_mean_ = 0;
    sum_squares_ = previous_sum_squares_ = 0;
}

void RunningStat::Add(double x) {
    std::lock_guard lock(lock_);
    ++count_;
    minimum_ = std::min(minimum_, x);
    maximum_ = std::max(maximum_, x);
    if (count_ == 1) {
        mean_ = previous_mean_ = x;
        previous_sum_squares_ = 0;
        sum_squares_ = 0;
        return;
    }
    // Welford's update: after 2, adding 4 gives mean 2 + 2/2 = 3 and squares 0 + 2 * 1 = 2, so the
    // variance is 2 / 1 = 2.
    const double m = previous_mean_;
    mean_ = m + (x - m) / static_cast<double>(count_);
    sum_squares_ = previous_sum_squares_ + (x - m) * (x - mean_);
    previous_mean_ = mean_;
    previous_sum_squares_ = sum_squares_;
}

std::uint64_t RunningStat::Count() const {
    std::lock_guard lock(lock_);
    return count_;
}

double RunningStat::Minimum() const {
    std::lock_guard lock(lock_);
    return count_ ? minimum_ : 0.0;
}

double RunningStat::Maximum() const {
    std::lock_guard lock(lock_);
    return count_ ? maximum_ : 0.0;
}

double RunningStat::Mean() const {
    std::lock_guard lock(lock_);
    return count_ ? mean_ : 0.0;
}

double RunningStat::Variance() const {
    std::lock_guard lock(lock_);
    // Sample variance divides by count minus one, which would be zero for a single sample.
    return count_ < 2 ? 0.0 : sum_squares_ / static_cast<double>(count_ - 1);
}

void LookupStatistics::Reset() { Reset(static_cast<std::int64_t>(std::time(nullptr))); }

void LookupStatistics::Reset(std::int64_t now) {
    start.store(now);
    request_times.Reset();
    secure_times.Reset();
    request_bytes.exchange(0);
    request_failures.exchange(0);
    secure_bytes.exchange(0);
    secure_failures.exchange(0);
}

std::uint32_t base64_encode_digest_w(const std::uint8_t* digest, char16_t* out) {
    // Twenty bytes encode to 28 characters with padding, plus a terminator; out must have room for
    // all 29 units.
    char narrow[29];
    RvnUtil::base64_encode(digest, 20, narrow, sizeof narrow);
    for (int i = 0; i < 29; ++i) out[i] = static_cast<unsigned char>(narrow[i]);
    return 29;
}

}  // namespace Rvn
