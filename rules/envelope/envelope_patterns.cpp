#include "rules/envelope/envelope_patterns.h"

namespace rvn_content {

namespace {

struct PatternText {
    std::uint64_t category;
    const char16_t* text;
    std::int32_t kind;
    const char16_t* core = u"";  // what the pattern takes whole, found by a search
};

// A script host or JAVAW.EXE running from a folder whose name begins with TEMP; MSIEXEC.EXE
// installing from the web; RUNDLL32.EXE running script through the HTML engine: suspicious.
// Scripts from a CCM folder and a browser's native-messaging host under CMD.EXE: benign.
constexpr PatternText kPatterns[] = {
    {1005, u".*JAVASCRIPT:.*MSHTML.*RUNHTMLAPPLICATION.*", 1},
    {1019, u".*\\\\TEMP.*\\\\.*", 1},
    {1018, u".*\\\\TEMP.*\\\\.*", 1},
    {1016, u".*\\\\TEMP.*\\\\.*", 1},
    {1017, u".*\\\\TEMP.*\\\\.*", 1},
    {1044, u".*\\\\TEMP.*\\\\.*", 1},
    {1046, u"(?=.*/i\\s+(http:|https:|ftp:)).*", 1, u"/i\\s+(http:|https:|ftp:)"},
    {1016, u".*\\\\CCM\\\\.*", 0},
    {1019, u".*\\\\CCM\\\\.*", 0},
    {1018, u".*\\\\CCM\\\\.*", 0},
    {1017, u".*\\\\CCM\\\\.*", 0},
    {1006, u".*CHROME[-]EXTENSION.*NATIVEMESSAGING.*", 0},
};

std::vector<CommandLinePattern> build() {
    std::vector<CommandLinePattern> table;
    table.reserve(std::size(kPatterns));
    for (const PatternText& p : kPatterns)
        table.push_back({p.category, LinePattern::compile(p.text, true, p.core), p.kind});
    return table;
}

}  // namespace

const std::vector<CommandLinePattern>& EnvelopeCommandLinePatternTable() {
    static const std::vector<CommandLinePattern> table = build();
    return table;
}

std::uint64_t MatchCommandLinePatterns(std::uint64_t category_id, std::u16string_view command_line) {
    for (const CommandLinePattern& entry : EnvelopeCommandLinePatternTable()) {
        if (entry.categoryId != category_id || !entry.pattern) continue;
        if (!entry.pattern->matches(command_line)) continue;
        if (entry.kind == 1) return kCommandLineSuspicious;
        if (entry.kind == 0) return kCommandLineBenign;
    }
    return 0;
}

}  // namespace rvn_content
