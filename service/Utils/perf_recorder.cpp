/*
 * Turns one finished operation's timing into a log line and, past the limit, into a stored
 * setting. Times arrive in microseconds and pass through to_ns, because the duration formatters
 * are fed nanoseconds.
 */
#include "service/Utils/perf_recorder.h"

#include <limits>

#include "host/text/format.h"
#include "service/Utils/utils_log.h"
#include "service/Utils/seams.h"
#include "service/Utils/time_helpers.h"

namespace halvo {
namespace {
// Microseconds as nanoseconds, saturating instead of overflowing.
std::int64_t to_ns(std::int64_t us) {
    // The largest microsecond count whose thousandfold still fits, 9223372036854775; testing
    // against it first keeps the multiplication from overflowing.
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / 1000;
    return us > kMax ? std::numeric_limits<std::int64_t>::max() : us < -kMax ? 0 : us * 1000;
}
}  // namespace

void kol_perf_recorder::record(const std::pair<std::u16string, std::u16string>& name, std::int64_t elapsed,
                               std::int64_t limit) {
    try {
        const std::u16string took = format_duration(to_ns(elapsed));
        // The half is an integer division: with a limit of 5, half is 2, so 3 already gives level
        // 2.
        const int level = elapsed > limit / 2 ? 2 : 1;
        UTILS_LOG(level, u"{PERF} Operation '%s:%s' took %s.", name.first, name.second, took);
        if (elapsed > limit) {
            auto section = utils::open_settings_section(u"KOL");
            // Without the section the overrun is still in the log, which was written first.
            if (!section) return;
            section->set_string(u"operation_time_limit_exceeded",
                                host::text::format(u"%s:%s:(%s > %s)", name.first, name.second,
                                                   format_duration_short(to_ns(elapsed)),
                                                   format_duration_short(to_ns(limit))));
        }
    } catch (...) {
        // Timing is a by-product: nothing here may disturb the operation it timed.
    }
}

}  // namespace halvo
