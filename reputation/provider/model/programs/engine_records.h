// The records the scan programs exchange with the engine host: a rule run, a request for
// a live process object, the source rate table.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "reputation/provider/base/records.h"

namespace Rvn {

class IRvnBaseObject;
struct RvnItem;

// What a rule run is told, and the two outputs it fills.
struct RuleRunRecord {
    std::uint64_t program_id = 0;
    QPID actor{};
    std::uint32_t event_id = 0;
    std::uint32_t rule_id = 0;       // the rule that set the reputation
    std::uint32_t result_flags = 0;  // RepFlags of the run
    std::uint8_t flag = 0;
};

// A request for the live process object of an identity.
struct ProcessObjectRequest {
    QPID identity{};
    const char16_t* name = nullptr;  // the image path as the event names it
    bool may_create = true;
    std::uint32_t mode = 2;  // 3 for a process launch
    std::uint64_t value = 0;  // the event's identifier value
    QPID actor{};
};

// Rates of outside sources by scanner id: the first row whose selectors match gives its
// rate; a pair of zeros matches any version.
struct SourceRateRow {
    std::uint32_t a = 0, b = 0;  // source version (first two parts)
    std::uint32_t c = 0, d = 0;  // content version (first two parts)
    double rate = 1.0;
};
using SourceRateTable = std::map<std::uint16_t, std::vector<SourceRateRow>>;

}  // namespace Rvn
