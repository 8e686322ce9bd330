// The threads the scan queue runs scanner calls on. A scanner call that outlasts its
// scanner's time-out is abandoned: its thread is left to it and a fresh thread takes its
// place, so a scanner that never returns cannot take the threads that later decisions
// need. Threads left to hung calls are capped; past the cap none is replaced and the
// runner has fewer threads until a hung call returns (its thread then rejoins, or ends
// when the runner is full). No thread of the runner is ever joined on the way down: a
// hung call cannot hold up Shutdown either. Jobs must therefore keep alive whatever they
// use (shared pointers) and check that their owner still exists before calling into it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace halvo {

class scanner_job_runner {
public:
    struct job;   // one submitted call
    struct core;  // the queue and the counts, shared with the threads
    using ticket = std::shared_ptr<job>;

    enum class outcome {
        finished,              // the call returned in time
        cancelled,             // it never started; it never will
        abandoned,             // still running; a fresh thread took its place
        abandoned_unreplaced,  // still running; the cap on abandoned threads was reached
    };

    scanner_job_runner();
    // Shuts down (see Shutdown).
    ~scanner_job_runner();
    scanner_job_runner(const scanner_job_runner&) = delete;
    scanner_job_runner& operator=(const scanner_job_runner&) = delete;

    // `threads` run calls at once (at least 1); at most `abandoned_cap` threads are left
    // to hung calls with a replacement. False when already started.
    bool Initialize(std::uint32_t threads, std::uint32_t abandoned_cap);
    // Stops taking calls, drops the ones not started and lets idle threads end. Waits up
    // to `wait` for the threads that are not abandoned to end; calls still running after
    // that are abandoned like hung ones (their threads end when they return).
    void Shutdown(std::chrono::milliseconds wait = std::chrono::milliseconds(5000));

    // Null when the runner is not running. An exception leaving the call is swallowed
    // (the job should catch and log its own).
    ticket Submit(std::function<void()> call);
    // Waits until the call ended or `deadline`; on time-out drops a call that has not
    // started and abandons one that runs. Never blocks past the deadline.
    outcome Wait(const ticket& t, std::chrono::steady_clock::time_point deadline);
    // Drops a call that has not started (true); one that started or ended is left as it is.
    bool Withdraw(const ticket& t);

    // Threads that take calls now (abandoned ones not counted), and threads left to
    // calls that outlasted their wait.
    std::uint32_t threads() const;
    std::uint32_t abandoned() const;
    std::uint32_t abandoned_cap() const;

private:
    std::shared_ptr<core> core_;
};

}  // namespace halvo
