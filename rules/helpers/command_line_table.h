// The command-threat rules' table: per row a program image (end of its path), a
// whole-text pattern for its command line, conditions on the actor, the reputation the
// row gives and exclusions that veto it. Compiled once when the content loads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rules/helpers/line_pattern.h"

namespace rvn_content {

// Category ids that accept any actor.
inline constexpr std::uint64_t kAnyActorCategory = 0xFFFFFFFFull;
inline constexpr std::uint64_t kNoCategory = 1000;

// Rule keys: which command-threat rule a row belongs to.
inline constexpr std::int32_t kCmdThreatKeyBeta = 0;
inline constexpr std::int32_t kCmdThreatKeyEval = 1;
inline constexpr std::int32_t kCmdThreatKey = 2;

struct CommandLinePatternEntry {
    std::uint64_t actorCategory;          // 1000 or 0xFFFFFFFF: any actor
    std::uint16_t actorReputationLimit;   // 0: none; else the actor's local reputation <= limit
    std::u16string imageSuffix;           // case-sensitive end of the image path; empty: any
    LinePattern pattern;                  // must match the whole command line
    std::uint16_t reputation;
    std::vector<LinePattern> exclusions;  // one matching the whole line vetoes
    std::int32_t ruleKey;
};

// The 44 rows in order (row n is element n - 1). Built on first use; the content's load
// builds it before any rule runs (BuildFrameworkTables).
const std::vector<CommandLinePatternEntry>& CmdThreatPatternTable();

}  // namespace rvn_content
