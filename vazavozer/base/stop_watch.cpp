/*
 * Measures how long an operation runs and writes a log line at its start and its end. The
 * constructor reads the clock once, and later readings are differences from that start. The
 * destructor compares the time spent with the threshold and adds the status from the last
 * set_result.
 */
#include "vazavozer/base/stop_watch.h"

#include <time.h>

#include "vazavozer/base/log.h"
#include "vazavozer/base/util.h"

namespace nqa::util {

std::int64_t performance_counter_ns() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// now() reads clock_ while start_ns_ is being initialized, so clock_ must stay declared before
// start_ns_ in the class.
stop_watch::stop_watch(std::u16string name, std::uint64_t threshold_ms, clock_fn clock)
    : clock_(clock), start_ns_(now()), name_(std::move(name)), threshold_ms_(threshold_ms) {
    if (!name_.empty()) KB_LOG(keelbase::v1::log_level_trace, u"[perf] '%ls' about to start", name_);
}

stop_watch::~stop_watch() {
    if (name_.empty()) return;
    try {
        std::int64_t spent = elapsed_ns();
        // Compared in nanoseconds: with a threshold of 200 ms, 200000000 is not over but 200000001
        // is.
        bool over = spent > static_cast<std::int64_t>(threshold_ms_ * 1000000);
        const char16_t* status = !result_ ? u"stopped" : (result_->value() != 0 ? u"failed" : u"succeeded");
        KB_LOG(keelbase::v1::log_level_trace, u"[perf]%ls %ls spent in '%ls', status: %ls", over ? u"!" : u"",
               keelbase::v1::to_wstring(spent), name_, status);
    } catch (...) {
        // A destructor that cannot log its line drops it.
    }
}

std::int64_t stop_watch::now() const { return clock_ ? clock_() : performance_counter_ns(); }
std::int64_t stop_watch::elapsed_ns() const { return now() - start_ns_; }
std::uint64_t stop_watch::elapsed_ms() const { return static_cast<std::uint64_t>(elapsed_ns() / 1000000); }

bool has_long_path_prefix(std::u16string_view path) noexcept {
    return path.size() >= 4 && path.substr(0, 4) == u"\\\\?\\";
}

}  // namespace nqa::util
