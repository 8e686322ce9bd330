// The command-line flags of a newly created process: per application category, patterns
// that mark its command line suspicious (flag 2) or benign (flag 4). Compiled once when
// the content loads. Not the command-threat rules' table (rules/helpers), which is another.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "rules/helpers/line_pattern.h"

namespace rvn_content {

inline constexpr std::uint64_t kCommandLineSuspicious = 2;
inline constexpr std::uint64_t kCommandLineBenign = 4;

struct CommandLinePattern {
    std::uint64_t categoryId;
    std::optional<LinePattern> pattern;  // none: the entry is skipped
    std::int32_t kind;                         // 1 suspicious, 0 benign
};

// The entries in order; built on first use (the content's load builds it first).
const std::vector<CommandLinePattern>& EnvelopeCommandLinePatternTable();

// 2 when a suspicious entry of the category matches the whole text first, 4 when a benign
// one does, else 0. An entry given up at the matcher's limit is not matched.
std::uint64_t MatchCommandLinePatterns(std::uint64_t category_id, std::u16string_view command_line);

}  // namespace rvn_content
