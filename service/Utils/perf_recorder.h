// The performance recorder: one "{PERF}" line per timed operation, and the last
// operation that outlasted its limit kept in the "KOL" setting
// "operation_time_limit_exceeded".
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace halvo {

class kol_perf_recorder {
public:
    // Name: (category, operation). Elapsed and limit in microseconds. Logs at Warning
    // past half the limit, else at Normal; past the limit, writes
    // "<category>:<operation>:(<elapsed> > <limit>)" (short durations) as the setting.
    // Never fails outwards; the setting write is best effort.
    static void record(const std::pair<std::u16string, std::u16string>& name, std::int64_t elapsed,
                       std::int64_t limit);
};

}  // namespace halvo
