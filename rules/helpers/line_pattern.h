// A whole-text pattern over a command line, whose text comes from whoever starts the
// process: padding it must cost neither the verdict nor seconds of matching.
//
// Most patterns only test containment (".*A.*B.*" with plain text between the ".*"):
// those become ordered substring searches. A pattern may also name a search core: a
// pattern that matches somewhere in a text exactly when ".*core.*" matches it whole.
// "." takes no line terminator: a containment pattern never matches a text holding one,
// and a text holding one goes past a search core to the whole-text expression. The
// engine's limit on a hostile text counts as no match, so the caller's next check runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/text/regex.h"

namespace rvn_content {

class LinePattern {
public:
    // Throws std::logic_error when a pattern does not compile.
    static LinePattern compile(std::u16string_view pattern, bool caseless = true, std::u16string_view core = {});

    bool matches(std::u16string_view text) const;
    // The whole-text expression alone, as stored, limit hits included.
    host::text::RegexStatus match_expression(std::u16string_view text) const { return whole_.match(text); }
    // True when a shortcut serves texts without line terminators.
    bool has_shortcut() const { return pieces_.has_value() || core_.has_value(); }

private:
    explicit LinePattern(host::text::Regex whole) : whole_(std::move(whole)) {}
    bool contains_in_order(std::u16string_view text) const;

    host::text::Regex whole_;
    // Each piece: units to find in order, '\0' standing for any unit.
    std::optional<std::vector<std::u16string>> pieces_;
    std::optional<host::text::Regex> core_;
    bool caseless_ = true;
};

// Matches given up at the expression engine's limit, since the content loaded.
std::uint64_t LinePatternLimitHits();

}  // namespace rvn_content
