/*
 * Runs the background sender that periodically empties the live telemetry cache, and the lookup of
 * its settings. The constructor fixes the interval, start launches thread_proc, and each pass
 * moves the live cache into send_copy_ and sends that. One mutex guards the stop flag and the
 * flush counters, and one condition variable serves both the sender and the callers waiting in
 * flush_cache.
 */
#include "service/Utils/telemetry_thread.h"

#include <utility>

#include "service/ComponentManager/setting_definition.h"
#include "service/ComponentManager/settings_fetcher.h"
#include "service/Utils/utils_log.h"

namespace halvo {

namespace {

// Function-local statics are built on first use, so a source can be installed even during static
// initialisation elsewhere.
std::mutex& source_mutex() {
    static std::mutex m;
    return m;
}
telemetry_settings_source& source_slot() {
    static telemetry_settings_source s;
    return s;
}

}  // namespace

telemetry_settings_source set_telemetry_settings_source(telemetry_settings_source source) {
    std::lock_guard lock(source_mutex());
    return std::exchange(source_slot(), std::move(source));
}

std::int32_t read_telemetry_setting(const char16_t* name, std::int32_t default_value) {
    telemetry_settings_source source;
    {
        std::lock_guard lock(source_mutex());
        // The source is copied under the lock but called after it is released, so a slow source
        // blocks nobody and may itself install another one.
        source = source_slot();
    }
    std::shared_ptr<settings_fetcher> fetcher = source ? source() : make_kol_settings_fetcher();
    const int_setting record{name, default_value};
    return record.read_from(fetcher.get());
}

telemetry_thread::telemetry_thread(telemetry_timing timing) : timing_(timing) {
    const std::int32_t minutes = read_telemetry_setting(u"telemetry_send_interval_minutes", 240);
    // Both bounds are accepted: 5 and 1440 stay, 4 and 1441 become 240. Negative values fail the
    // first test before the cast to unsigned.
    interval_minutes_ = minutes >= 5 && minutes <= 1440 ? static_cast<std::uint32_t>(minutes) : 240u;
    UTILS_LOG(3, u"Telemetry send interval configured to %u minutes", interval_minutes_);
}

telemetry_thread::~telemetry_thread() { stop(); }

bool telemetry_thread::start(telemetry_cache* live) {
    if (!live) return false;
    std::lock_guard lock(mutex_);
    if (thread_.joinable()) {
        UTILS_LOG(4, u"Telemetry worker thread already running.");
        return false;
    }
    live_ = live;
    stop_ = false;
    thread_ = std::thread([this] { thread_proc(); });
    return true;
}

void telemetry_thread::stop() {
    std::thread running;
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
        // The thread is moved out under the lock and joined without it, because the sender needs
        // mutex_ to leave its loop. A second stop finds nothing to join.
        running = std::move(thread_);
    }
    wake_.notify_all();
    if (running.joinable()) running.join();
}

std::uint64_t telemetry_thread::flush_cache() {
    UTILS_LOG(3, u"Telemetry cache is being flushed");
    std::unique_lock lock(mutex_);
    const std::uint64_t count = live_ ? live_->count() : 0;
    const std::uint64_t mine = ++flush_asked_;
    lock.unlock();
    wake_.notify_all();
    lock.lock();
    wake_.wait_for(lock, timing_.flush_timeout, [&] { return flush_done_ >= mine; });
    return count;
}

void telemetry_thread::thread_proc() {
    UTILS_LOG(3, u"Telemetry send thread started");
    const auto interval = timing_.minute * interval_minutes_;
    std::unique_lock lock(mutex_);
    while (!stop_) {
        // A time-out also ends the wait and leads to a pass; the predicate only filters out
        // wake-ups meant for flush callers.
        wake_.wait_for(lock, interval, [this] { return stop_ || flush_asked_ != flush_done_; });
        if (stop_ && flush_asked_ == flush_done_) break;
        // Taken before the lock is released. If flush 2 arrives while the pass for flush 1 is
        // sending, flush_done_ becomes 1, so caller 2 keeps waiting and the next wait ends at
        // once.
        const std::uint64_t covered = flush_asked_;
        lock.unlock();
        send_all();
        lock.lock();
        flush_done_ = covered;
        wake_.notify_all();
    }
}

void telemetry_thread::send_all() {
    // Reporters wait for this one step only; the live cache is left empty by it.
    send_copy_ = std::move(*live_);
    UTILS_LOG(3, u"Telemetry send worker thread woke up");
    send_copy_.send_kol_telemetry();
    send_copy_.clear();
}

}  // namespace halvo
