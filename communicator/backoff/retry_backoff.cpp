/*
 * Works out when the next retry may be made. Next takes the initial delay, or doubles the current
 * one, spreads it through Jitter, caps it and adds it to the clock's time; AttemptAllowed compares
 * the result with the clock. Init comes first, as it supplies the limits and the seed, and Clear
 * starts the sequence over.
 */
#include "communicator/backoff/retry_backoff.h"

#include <sys/random.h>

#include <algorithm>
#include <ctime>

namespace {

constexpr std::uint32_t kModulus = 2147483647u;  // 2^31 - 1, the engine's modulus

std::int64_t system_time() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::uint32_t system_seed() {
    std::uint32_t v = 0;
    // GRND_NONBLOCK fails rather than waits when the kernel's random pool is not ready yet; the
    // time then serves as seed.
    if (::getrandom(&v, sizeof v, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof v))
        v = static_cast<std::uint32_t>(std::time(nullptr));
    return v;
}

}  // namespace

RetryBackoff::RetryBackoff() : RetryBackoff(system_time, system_seed) {}

RetryBackoff::RetryBackoff(Clock clock, SeedSource seed) : clock_(std::move(clock)), seed_(std::move(seed)) {}

void RetryBackoff::Init(std::int32_t initial_delay, std::int32_t maximum_delay) {
    std::lock_guard g(mutex_);
    // Below 2^30 a doubled delay still fits 32 bits, and its spread is taken in 64 bits.
    initial_ = std::max(initial_delay, 0);
    maximum_ = std::clamp(maximum_delay, 0, kMaxDelayLimit);
    current_ = 0;
    next_time_ = 0;
    std::uint32_t s = seed_() % kModulus;
    engine_.seed(s == 0 ? 1 : s);
}

// Picks evenly within a fifth either side: 10 gives 8 to 12, while 4 stays 4 because its fifth
// truncates to 0. A negative delay swaps the bounds, hence min and max.
std::int32_t RetryBackoff::Jitter(std::int32_t delay) {
    std::lock_guard g(mutex_);
    const std::int64_t d = delay;
    const std::int64_t j = static_cast<std::int64_t>(static_cast<double>(delay) * 0.2);
    std::uniform_int_distribution<std::int64_t> pick(std::min(d - j, d + j), std::max(d - j, d + j));
    const std::int64_t v = pick(engine_);
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
}

void RetryBackoff::Next() {
    std::lock_guard g(mutex_);
    if (next_time_ != 0)
        current_ = static_cast<std::int32_t>(static_cast<double>(current_) * 2.0);  // fits: current <= maximum < 2^30
    else
        current_ = initial_;
    // Jitter locks mutex_ again while it is held here, so the mutex must be recursive. Capping
    // after the spread keeps the maximum strict: at 60 of 60, doubling gives 96 to 144, cut back
    // to 60.
    current_ = std::min(Jitter(current_), maximum_);
    next_time_ = clock_() + current_;
}

void RetryBackoff::Clear() {
    std::lock_guard g(mutex_);
    current_ = 0;
    next_time_ = 0;
}

std::int32_t RetryBackoff::CurrentDelay() {
    std::lock_guard g(mutex_);
    return current_;
}

std::int64_t RetryBackoff::NextAttemptTime() {
    std::lock_guard g(mutex_);
    return next_time_;
}

bool RetryBackoff::AttemptAllowed() {
    std::lock_guard g(mutex_);
    // Strict, so the second equal to next_time_ is still refused; the 0 left by Init or Clear lets
    // an attempt through at once.
    return next_time_ < clock_();
}
