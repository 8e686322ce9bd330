// The per-evaluation record that whoever runs the rules of one event builds: rules write
// their decision into it, and every attribute collection reads the acting process, the
// event and the no-server flag from it. The rules content only passes it back.
#pragma once

#include <cstddef>
#include <cstdint>

#include "reputation/provider/base/records.h"

namespace Rvn {

struct RuleRunRecord {
    std::uint64_t scan_program = 0;     // the running scan program's word; 0 for the engine host's own
    QPID actor{};                       // the process that caused the event
    std::uint32_t event_id = 0;         // RvnEventId
    std::uint32_t deciding_rule_id = 0; // 0 when no rule decided
    std::uint32_t rep_flags = 0;        // RepFlags bits, only ever OR-ed in
    std::uint8_t no_server = 0;         // 1: answer without asking any server
    std::uint8_t reserved[3] = {};
};
static_assert(sizeof(RuleRunRecord) == 40);
static_assert(offsetof(RuleRunRecord, actor) == 8);
static_assert(offsetof(RuleRunRecord, event_id) == 24);
static_assert(offsetof(RuleRunRecord, deciding_rule_id) == 28);
static_assert(offsetof(RuleRunRecord, rep_flags) == 32);
static_assert(offsetof(RuleRunRecord, no_server) == 36);

// Bits of the flags word.
enum RepFlags : std::uint32_t {
    AllowRepair = 0x1,
    DisallowRepair = 0x2,
    DisallowBlock = 0x4,
    RepTrackInternetFiles = 0x4000,
    RepContentInterpreter = 0x8000,
    RepPreventPrompt = 0x200000,
    RepIsFinal = 0x2000000,
};

}  // namespace Rvn
