// The telemetry's sender: a thread that wakes every send interval (or when asked to
// flush), takes the live cache over in one step and sends every counter as an analytics
// event. Reporters wait only for that one step; the transport runs without their lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "service/Utils/telemetry_cache.h"

namespace halvo {

class settings_fetcher;

// Where the telemetry reads its settings: the service's fetcher of section "KOL", unless
// a test installs another source (an empty one restores it). Returns the previous one.
using telemetry_settings_source = std::function<std::shared_ptr<settings_fetcher>()>;
telemetry_settings_source set_telemetry_settings_source(telemetry_settings_source source);
// An integer setting of section "KOL", the default when absent or unreadable.
std::int32_t read_telemetry_setting(const char16_t* name, std::int32_t default_value);

// The clock of the sender, so tests run its intervals in milliseconds.
struct telemetry_timing {
    std::chrono::milliseconds minute{60'000};         // one minute of the send interval
    std::chrono::milliseconds flush_timeout{15'000};  // how long a flush waits for its pass
};

class telemetry_thread {
  public:
    // Reads "telemetry_send_interval_minutes" (5..1440, else 240).
    explicit telemetry_thread(telemetry_timing timing = {});
    ~telemetry_thread();
    telemetry_thread(const telemetry_thread&) = delete;
    telemetry_thread& operator=(const telemetry_thread&) = delete;

    // False for a null cache or while a thread runs; else starts sending from `live`.
    bool start(telemetry_cache* live);
    // Ends the thread without a send (a pass already asked for by a flush still runs).
    // Never from the sender thread itself.
    void stop();
    // Asks for a send pass now and waits for it up to the flush time-out; returns the
    // live cache's count taken when the flush was asked.
    std::uint64_t flush_cache();

    std::uint32_t send_interval_minutes() const { return interval_minutes_; }

  private:
    void thread_proc();
    void send_all();

    telemetry_cache send_copy_;
    telemetry_cache* live_ = nullptr;
    std::uint32_t interval_minutes_ = 240;
    telemetry_timing timing_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    // Flushes asked for and the last one a finished pass covered: a flush asked while a
    // pass runs waits for the next pass, which sees what was cached before it.
    std::uint64_t flush_asked_ = 0;
    std::uint64_t flush_done_ = 0;
};

}  // namespace halvo
