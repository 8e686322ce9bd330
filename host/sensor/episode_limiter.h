// A rate limit for lines about accesses allowed unjudged (time-outs, saturated scanners):
// the first line of an episode is written at once, then at most one per interval, which
// tells how many were held back.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

namespace host::sensor {

class EpisodeLimiter {
  public:
    using clock = std::chrono::steady_clock;
    explicit EpisodeLimiter(clock::duration interval = std::chrono::minutes(1)) : interval_(interval) {}
    // True when a line is due now; `held_back` is then the number of lines not written
    // since the last one.
    bool due(std::uint64_t& held_back, clock::time_point now = clock::now()) {
        std::lock_guard lock(mutex_);
        if (started_ && now < next_) {
            ++held_;
            return false;
        }
        started_ = true;
        next_ = now + interval_;
        held_back = held_;
        held_ = 0;
        return true;
    }

  private:
    std::mutex mutex_;
    clock::duration interval_;
    clock::time_point next_{};
    bool started_ = false;
    std::uint64_t held_ = 0;
};

}  // namespace host::sensor
