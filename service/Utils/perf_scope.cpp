/*
 * Measures the lifetime of a scope: construction stores the names, the limit and a start time, and
 * destruction hands the difference to the recorder. The shorter constructors delegate to the full
 * one, so the start is taken in one place.
 */
#include "service/Utils/perf_scope.h"

#include <chrono>
#include <limits>

#include "service/Utils/perf_recorder.h"

namespace halvo {

// start_ is declared last and so initialised last, which keeps the moving of the names out of the
// measured time.
kol_perf_scope::kol_perf_scope(std::pair<std::u16string, std::u16string> names, std::uint64_t threshold)
    : first_(std::move(names.first)), second_(std::move(names.second)), threshold_(threshold), start_(now_ns()) {}

kol_perf_scope::kol_perf_scope(std::pair<std::u16string, std::u16string> names)
    : kol_perf_scope(std::move(names), kDefaultThreshold) {}

kol_perf_scope::kol_perf_scope(const char16_t* name)
    : kol_perf_scope({std::u16string(name ? name : u""), std::u16string()}) {}

kol_perf_scope::~kol_perf_scope() {
    // Nanoseconds are cut down to whole microseconds: 1999 ns counts as 1.
    const std::int64_t elapsed = (now_ns() - start_) / 1000;
    // The recorder takes a signed limit; a threshold beyond it means "no limit".
    const std::int64_t limit = threshold_ > std::uint64_t(std::numeric_limits<std::int64_t>::max())
                                   ? std::numeric_limits<std::int64_t>::max()
                                   : static_cast<std::int64_t>(threshold_);
    kol_perf_recorder::record({first_, second_}, elapsed, limit);
}

std::int64_t kol_perf_scope::now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace halvo
