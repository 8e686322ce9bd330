// The per-evaluation record that whoever runs the rules of one event builds (the scan
// programs' engine records define it): rules write their decision into it, and every
// attribute collection reads the acting process, the event and the no-server flag from
// it. The rules content only passes it back. Here: its layout as the boundary has it,
// and the bits of its flags word.
#pragma once

#include <cstddef>
#include <cstdint>

#include "reputation/provider/model/programs/engine_records.h"

namespace Rvn {

// program_id: the running scan program's word (0 for the engine host's own records);
// rule_id: the deciding rule (0 none); result_flags: RepFlags, only ever OR-ed in;
// flag: 1 forbids server lookups.
static_assert(sizeof(RuleRunRecord) == 40);
static_assert(offsetof(RuleRunRecord, actor) == 8);
static_assert(offsetof(RuleRunRecord, event_id) == 24);
static_assert(offsetof(RuleRunRecord, rule_id) == 28);
static_assert(offsetof(RuleRunRecord, result_flags) == 32);
static_assert(offsetof(RuleRunRecord, flag) == 36);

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
