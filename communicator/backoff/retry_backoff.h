// RetryBackoff: spaces out the REST client's attempts after failures. Each failure
// doubles the delay from the initial delay up to the maximum, spread by +/-20 percent; a
// success clears it. All operations take one recursive lock.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <random>

class RetryBackoff {
public:
    // Seconds since 1970, as time() gives them.
    using Clock = std::function<std::int64_t()>;
    // The engine's seed source (any operating-system random value).
    using SeedSource = std::function<std::uint32_t()>;

    // The largest maximum delay: doubling and spreading a delay below it stays in 32 bits.
    static constexpr std::int32_t kMaxDelayLimit = (1 << 30) - 1;

    RetryBackoff();
    RetryBackoff(Clock clock, SeedSource seed);

    // Stores the delays (seconds; negatives become 0, a maximum above kMaxDelayLimit
    // becomes it), clears, and seeds the engine.
    void Init(std::int32_t initial_delay, std::int32_t maximum_delay);
    // After a failure: the next delay and the next attempt time.
    void Next();
    // A delay spread uniformly over delay +/- (delay x 0.2, truncated).
    std::int32_t Jitter(std::int32_t delay);
    // After a success: delay and next attempt time 0.
    void Clear();

    std::int32_t CurrentDelay();
    std::int64_t NextAttemptTime();
    // Whether an attempt may go now: the next attempt time lies before the current time
    // (always after Clear).
    bool AttemptAllowed();

private:
    std::int32_t initial_ = 0;
    std::int32_t maximum_ = 0;
    std::int32_t current_ = 0;
    std::int64_t next_time_ = 0;
    std::minstd_rand engine_{1};
    std::recursive_mutex mutex_;
    Clock clock_;
    SeedSource seed_;
};
