// The command-line rules of a new process: the threat table's three variants and the
// long encoded PowerShell command.
#include <algorithm>

#include "rules/helpers/helpers.h"
#include "rules/helpers/line_pattern.h"
#include "rules/suspicious/family.h"

namespace rvn_content {

using namespace suspicious;

namespace {

// The table's variants read the actor's category at different points: the beta variant
// first of all, the others after their three reads.
std::uint32_t EvaluateCommandThreat(Rule& rule, std::int32_t variant, bool category_first, IRvnBaseObject* actor,
                                    IRvnRulesEngineHost* host, RuleEventContext* ctx, std::uint32_t event,
                                    IRvnBaseObject* target) {
    // Set on one of the two paths below before the table is asked, so the 0 never reaches it.
    std::uint64_t category = 0;
    if (category_first) category = GetActorCategoryId(host, ctx, actor);
    RuleItem name(RVN_ITEM_ID_NAME);
    if (!ReadRequired(rule, host, ctx, name, target)) return kResultMissing;
    RuleItem command_line(RVN_ITEM_ID_PROCESS_COMMAND_LINE);
    if (!ReadRequired(rule, host, ctx, command_line, target)) return kResultMissing;
    // The reputation is read from the actor, while name and command line belong to the target. The
    // first failed read ends the rule, so later items are not requested.
    RuleItem actor_reputation(RVN_ITEM_ID_LOCAL_REPUTATION);
    if (!ReadRequired(rule, host, ctx, actor_reputation, actor)) return kResultMissing;
    if (!category_first) category = GetActorCategoryId(host, ctx, actor);
    // The result is a row number counted from 1, with 0 for no match; row 1 is therefore entry 0
    // of the table.
    const std::uint64_t row = MatchCommandLineTable(variant, name.get_wstring(), command_line.get_wstring(),
                                                    actor_reputation.get_uint32(), category);
    if (row == 0) return kNoVerdict;
    const std::uint16_t reputation = CmdThreatPatternTable().at(row - 1).reputation;
    // A matching row without a reputation gives no verdict; it is only logged.
    if (reputation == 0) {
        RuleLog(host, 1, u"Rule: %s : rejected setting rep ex for NOT_SET reputation", rule.GetName());
        return kNoVerdict;
    }
    return ApplyVerdict(rule, host, ctx, event, target, reputation, kNoVerdict, VerdictMessage::computed);
}

// Both limits are inclusive: 221 characters and 10 spaces still go on to the patterns, 220
// characters or 11 spaces do not.
constexpr std::size_t kShortestEncodedCommand = 221;
constexpr std::size_t kMostSpaces = 10;
constexpr std::uint16_t kEncodedReputation = 15;

struct EncodedPatterns {
    LinePattern powershell, xml, encoding;
};
// Compiled once, on first use; read-only afterwards.
const EncodedPatterns& Encoded() {
    // After "powershell" there must be white space, "-e" and one more character other than x, q or
    // p. So " -enc" and " -e " match, while " -ex" and " -ep" do not, though a later " -enc" in
    // the same line still does.
    static const EncodedPatterns patterns{LinePattern::compile(u".*powershell.*\\s[-]e[^xqp].*"),
                                          LinePattern::compile(u".*xml.*"), LinePattern::compile(u".*encoding.*")};
    return patterns;
}

}  // namespace

std::uint32_t Rule_CmdThreat::Evaluate(IRvnRulesEngineHost* host, RuleEventContext* ctx, std::uint32_t event,
                                       IRvnBaseObject* actor, IRvnBaseObject* target) {
    return EvaluateCommandThreat(*this, kCmdThreatKey, false, actor, host, ctx, event, target);
}

std::uint32_t Rule_CmdThreatInEval::Evaluate(IRvnRulesEngineHost* host, RuleEventContext* ctx, std::uint32_t event,
                                             IRvnBaseObject* actor, IRvnBaseObject* target) {
    return EvaluateCommandThreat(*this, kCmdThreatKeyEval, false, actor, host, ctx, event, target);
}

// Passing true asks for the actor's category before any item is read, so it is requested even when
// a required item then turns out to be missing.
std::uint32_t Rule_CmdThreatInBeta::Evaluate(IRvnRulesEngineHost* host, RuleEventContext* ctx, std::uint32_t event,
                                             IRvnBaseObject* actor, IRvnBaseObject* target) {
    return EvaluateCommandThreat(*this, kCmdThreatKeyBeta, true, actor, host, ctx, event, target);
}

std::uint32_t Rule_DetectEncoded::Evaluate(IRvnRulesEngineHost* host, RuleEventContext* ctx, std::uint32_t event,
                                           IRvnBaseObject*, IRvnBaseObject* target) {
    // The name is not tested further down, but a target without one still ends here with
    // kResultMissing.
    RuleItem name(RVN_ITEM_ID_NAME);
    if (!ReadRequired(*this, host, ctx, name, target)) return kResultMissing;
    RuleItem command_line(RVN_ITEM_ID_PROCESS_COMMAND_LINE);
    if (!ReadRequired(*this, host, ctx, command_line, target)) return kResultMissing;
    const std::u16string_view text = command_line.get_wstring();
    // The space count is the cheapest test and takes the padded lines: it runs first.
    if (std::count(text.begin(), text.end(), u' ') > static_cast<std::ptrdiff_t>(kMostSpaces)) return kNoVerdict;
    if (text.size() < kShortestEncodedCommand) return kNoVerdict;
    const EncodedPatterns& patterns = Encoded();
    if (!patterns.powershell.matches(text)) return kNoVerdict;
    if (patterns.xml.matches(text)) return kNoVerdict;
    // "-encodedcommand" does not contain "encoding", so the switch itself does not exempt a line.
    if (patterns.encoding.matches(text)) return kNoVerdict;
    // The reputation is passed explicitly because the rule's definition carries only kComputed.
    return ApplyVerdict(*this, host, ctx, event, target, kEncodedReputation, kNoVerdict, VerdictMessage::computed);
}

}  // namespace rvn_content
