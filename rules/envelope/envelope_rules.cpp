// The 29 process-envelope rules: each hands its number and one policy table to the core
// and sends a non-zero answer to the created process through the verdict tail.
#include <span>

#include "rules/common/verdict.h"
#include "rules/envelope/envelope_core.h"
#include "rules/envelope/envelope_patterns.h"
#include "rules/envelope/envelope_tables.h"
#include "rules/framework/features.h"
#include "rules/framework/registry.h"

namespace rvn_content {

using namespace Rvn;

namespace {

// Short forms that keep each row of kHighOn on one line; the other state rows named here are
// defined elsewhere and do not use them.
constexpr std::uint32_t ON = RULE_STATE_ON, EV = RULE_STATE_EVALUATE;
// The beta members copy the shared beta rows, whose states the content's load sets.
const SecurityRow* const kInBeta = g_betaConnectivity0;

using Table = std::span<const EnvelopeSubRule>;

// Shared body of all 29 rules. A derived class adds only a constructor, so the rules differ in
// their id, description, state rows, minimum host version, step order and tables, never in logic.
// The policy sits in the table rows, which pick their rules by number; that is how a defaultOn, a
// highOn and an InEval rule can share one table and still give different answers. The methods
// shown write only to locals once the object is built, which lets one rule object serve events on
// several threads.
class EnvelopeRule : public Rule {
public:
    // Says whether the two items are read and logged before or after the core judges the event.
    // Both steps run either way and neither uses the other's answer, so the choice changes the
    // sequence of host calls and log lines, not the reputation found.
    enum class Order { itemsFirst, coreFirst };

    // Takes one to four tables and keeps them in the order given, which is the order RunCore asks
    // them in. The other arguments go straight to Rule; kComputedReputation fits these rules
    // because the reputation comes from the deciding row and is not fixed per rule.
    EnvelopeRule(std::uint32_t id, const char16_t* description, const SecurityRow* rows, std::uint32_t minimum,
                 Order order, std::initializer_list<Table> tables)
        : Rule(id, description, rows, 1, kCreatePostEvent, kComputedReputation, 3, minimum, 2), m_order(order) {
        // Copying a span copies a pointer and a length, not the rows, so the tables must outlive
        // the rule. Nothing here checks the bound: a list longer than m_tables would write past
        // the array.
        for (Table t : tables) m_tables[m_tableCount++] = t;
    }

    // Runs the core and the logging step in the order set for the rule, then turns a non-zero
    // reputation into a verdict on the new process. The reputation and the result travel
    // separately: the core yields the reputation, while only the item reads and ApplyVerdict are
    // handed the result.
    std::uint32_t Evaluate(IRvnRulesEngineHost* host, RuleEventContext* ctx, std::uint32_t event,
                           IRvnBaseObject* actor, IRvnBaseObject* target) override {
        // The matched sub id is this call's own: events run at once on other threads.
        std::int32_t sub_id = 0;
        // Tested before any other work, so with the feature bit clear this rule reads no items,
        // logs nothing and never reaches the core, which also means it adds no row to the target's
        // ancestry chain.
        if (!(GetFeatureBits() & kFeatureEnvelope)) return RULE_RESULT_NO_VERDICT;
        std::uint32_t result = RULE_RESULT_NO_VERDICT;
        std::uint16_t reputation = 0;
        // Exactly one of the two RunCore calls runs, since m_order holds one of two values. The
        // core must not be called in both places, or the tables would be walked twice for one
        // event.
        if (m_order == Order::coreFirst) reputation = RunCore(host, ctx, event, actor, target, sub_id);
        // Not tied to the core's answer, so the command line and name are logged for events that
        // match no row as well.
        ReadAndLogItems(host, ctx, target, result);
        if (m_order == Order::itemsFirst) reputation = RunCore(host, ctx, event, actor, target, sub_id);
        // Zero stands both for no deciding row and for an allow row, and neither may reach
        // ApplyVerdict. Returning result instead of the constant keeps whatever the item reads
        // left in it.
        if (reputation == 0) return result;
        // Only the target is passed on. A row whose action also covers the creating process cannot
        // be served from here, because neither the actor nor the row's action is handed over.
        return ApplyVerdict(*this, host, ctx, event, target, reputation, result, VerdictMessage::computed);
    }

private:
    // Asks the tables one after another and stops at the first non-zero reputation, so table order
    // is priority order. By the contract of BuildContextVector, a chain already stored for this
    // event is read back from the target, so a second table sees the same ancestry and the
    // creation is not added twice.
    std::uint16_t RunCore(IRvnRulesEngineHost* host, RuleEventContext* ctx, std::uint32_t event,
                          IRvnBaseObject* actor, IRvnBaseObject* target, std::int32_t& sub_id) {
        // Several tables: the first non-zero answer decides; an allow in one goes on to the next.
        for (std::size_t i = 0; i < m_tableCount; ++i) {
            // Rows are keyed by the low 16 bits of the id, not the whole id: 459052 is 7 * 65536 +
            // 300, so its rows must list 300. Changing only the upper half of an id leaves its
            // rows matching; changing the lower half cuts the rule off from them. Each call also
            // sets sub_id anew, so an allow in the first table followed by no match in the second
            // leaves it 0.
            const std::uint16_t r = EvaluateEnvelope(m_id & 0xFFFF, host, ctx, event, actor, target, &sub_id,
                                                     m_tables[i].data(), m_tables[i].size());
            // Returning at once also keeps sub_id paired with the row that gave this reputation; a
            // further call would overwrite it.
            if (r != 0) return r;
        }
        // Reached when each table answered 0, whether through an allow or for want of a matching
        // row.
        return 0;
    }

    // Reads the target's name and command line for the log alone; neither text is returned or
    // takes part in the verdict. The caller's result is passed by reference through both reads, so
    // what they leave there can become the rule's return value.
    void ReadAndLogItems(IRvnRulesEngineHost* host, RuleEventContext* ctx, IRvnBaseObject* target,
                         std::uint32_t& result) {
        // Declared at function level, not in an inner block, because name_text is a raw pointer
        // obtained from it and is used as late as the last log call.
        RuleItem name(RVN_ITEM_ID_NAME);
        const bool has_name = ReadOptional(*this, host, ctx, name, target, result);
        // The text is fetched only after a successful read. Otherwise an empty literal stands in,
        // so a missing name still produces a log line.
        const char16_t* name_text = has_name ? name.get_wstring() : u"";
        RuleItem command_line(RVN_ITEM_ID_PROCESS_COMMAND_LINE);
        // Tried even when the name could not be read; the two items fail independently.
        const bool has_line = ReadOptional(*this, host, ctx, command_line, target, result);
        const char16_t* line_text = has_line ? command_line.get_wstring() : u"";
        // The command line is logged first although it is read second, so the log order does not
        // show the read order.
        RuleLog(host, 0, u"Rule: %s (%d) cmdline: %s", GetName(), GetId(), TextForLog(line_text));
        RuleLog(host, 0, u"Rule: %s (%d) targetprocessName: %s", GetName(), GetId(), TextForLog(name_text));
    }

    // Set once by the constructor and only read afterwards.
    Order m_order;
    // Four places, all of them taken by Rule_DocumentProcessEnvelopeInBeta; a rule with a fifth
    // table needs a larger array. Unused places stay default spans, which are empty.
    Table m_tables[4];
    // Must start at 0, because the constructor uses it as the index of the next free place.
    // Afterwards it is the limit of RunCore's loop.
    std::size_t m_tableCount = 0;
};

// These three are references, so they give the shared state rows shorter names for the list below
// without copying them. kOn1 serves only the defaultOn rules for office applications and PDF
// readers; the other rules that are on by default take kOn0.
constexpr auto& kOn1 = kOnConnectivity1;
constexpr auto& kOn0 = kOnConnectivity0;
constexpr auto& kInEval = kEvaluateConnectivity0;
// Evaluated at LOW and DEFAULT, on at HIGH.
constexpr SecurityRow kHighOn[3] = {
    {SECURITY_LEVEL_LOW, EV, 0}, {SECURITY_LEVEL_DEFAULT, EV, 0}, {SECURITY_LEVEL_HIGH, ON, 0}};

// Short names for the rule list, which is expanded outside the class and would otherwise have to
// qualify each enumerator.
constexpr auto kItems = EnvelopeRule::Order::itemsFirst;
constexpr auto kCore = EnvelopeRule::Order::coreFirst;

}  // namespace

// Class, id, description, state rows, minimum host version, order, tables.
#define ENVELOPE_RULES(X)                                                                                              \
    X(Rule_DocumentProcessEnvelope_OfficeApps_defaultOn, 459052,                                                       \
      u"Prevent office applications from launching child processes that can execute script commands", kOn1, 214,     \
      kItems, {EnvelopeTable_OfficeApps})                                                                              \
    X(Rule_DocumentProcessEnvelope_OfficeApps_highOn, 131381,                                                          \
      u"Block processes attempting to launch from office applications. Rule enabled only in high security policies",   \
      kHighOn, 214, kCore, {EnvelopeTable_OfficeApps})                                                                 \
    X(Rule_DocumentProcessEnvelope_OfficeApps_InEval, 327981,                                                          \
      u"Aggressively blocks processes with unknown reputations from being spawned by office applications", kInEval,   \
      214, kCore, {EnvelopeTable_OfficeApps})                                                                          \
    X(Rule_DocumentProcessEnvelope_EmailClients_defaultOn, 65846,                                                      \
      u"Prevent e-mail applications from launching child processes that can execute script commands", kOn0, 214,     \
      kCore, {EnvelopeTable_EmailClients})                                                                             \
    X(Rule_DocumentProcessEnvelope_EmailClients_highOn, 65847,                                                         \
      u"Prevent e-mail applications from launching child processes that can execute script commands in Security "    \
      u"rule group assignments only",                                                                                  \
      kHighOn, 214, kCore, {EnvelopeTable_EmailClients})                                                               \
    X(Rule_DocumentProcessEnvelope_EmailClients_InEval, 65848,                                                         \
      u"Aggressively blocks any process with an unknown reputation from being spawned by e-mail clients", kInEval,     \
      214, kItems, {EnvelopeTable_EmailClients})                                                                       \
    X(Rule_DocumentProcessEnvelope_Editors_defaultOn, 65849,                                                           \
      u"Prevent various text editors like notepad and wordpad from spawning processes that can execute script "       \
      u"commands in all rule group assignments",                                                                       \
      kOn0, 214, kItems, {EnvelopeTable_Editors})                                                                      \
    X(Rule_DocumentProcessEnvelope_Editors_highOn, 131386,                                                             \
      u"Prevent various text editors like notepad and wordpad from spawning processes that can execute script "       \
      u"commands in Security rule group assignment",                                                                   \
      kHighOn, 214, kItems, {EnvelopeTable_Editors})                                                                   \
    X(Rule_DocumentProcessEnvelope_Editors_InEval, 131387,                                                             \
      u"Aggressively blocks processes with unknown reputations from being spawned by text editors", kInEval, 214,      \
      kItems, {EnvelopeTable_Editors})                                                                                 \
    X(Rule_DocumentProcessEnvelope_AdobeApps_defaultOn, 131388,                                                        \
      u"Prevent PDF readers from launching processes that can execute scripts in all rule group assignments", kOn1,   \
      214, kItems, {EnvelopeTable_AdobeApps})                                                                          \
    X(Rule_DocumentProcessEnvelope_AdobeApps_highOn, 131389,                                                           \
      u"Prevent PDF readers from launching processes that can execute scripts in Security rule group assignments "    \
      u"only",                                                                                                         \
      kHighOn, 214, kItems, {EnvelopeTable_AdobeApps})                                                                 \
    X(Rule_DocumentProcessEnvelope_AdobeApps_InEval, 131390,                                                           \
      u"Aggressively prevent PDF readers from launching processes with an unknown reputation", kInEval, 214, kItems,   \
      {EnvelopeTable_AdobeApps})                                                                                       \
    X(Rule_DocumentProcessEnvelopeInBeta, 196910, u"Identify probable suspicious payloads targeting office applications", \
      kInBeta, 214, kItems,                                                                                            \
      {EnvelopeTable_OfficeApps, EnvelopeTable_EmailClients, EnvelopeTable_Editors, EnvelopeTable_AdobeApps})          \
    X(Rule_ProcessEnvelope_Cmd_defaultOn, 65855,                                                                       \
      u"Prevent cmd.exe from launching other script interpreters such as cscript or powershell in all rule group "    \
      u"assignments",                                                                                                  \
      kOn0, 214, kItems, {EnvelopeTable_Cmd})                                                                          \
    X(Rule_ProcessEnvelope_Cmd_highOn, 65856,                                                                          \
      u"Prevent cmd.exe from launching other script interpreters such as cscript or powershell only in Security "     \
      u"rule group assignments",                                                                                       \
      kHighOn, 214, kItems, {EnvelopeTable_Cmd})                                                                       \
    X(Rule_ProcessEnvelope_Cmd_InEval, 65857, u"Prevent cmd.exe from launching any process with an unknown reputation", \
      kInEval, 214, kItems, {EnvelopeTable_Cmd})                                                                       \
    X(Rule_ProcessEnvelope_Mshta_defaultOn, 65858,                                                                     \
      u"Prevent mshta from being launched by any process for all rule group assignments", kOn0, 214, kItems,          \
      {EnvelopeTable_Mshta})                                                                                           \
    X(Rule_ProcessEnvelope_Mshta_highOn, 65859, u"Prevent mshta from being launched as a child process", kHighOn, 214, \
      kItems, {EnvelopeTable_Mshta})                                                                                   \
    X(Rule_ProcessEnvelope_Mshta_InEval, 65860, u"Prevent mshta from launching suspicious process", kInEval, 214,      \
      kItems, {EnvelopeTable_Mshta})                                                                                   \
    X(Rule_ProcessEnvelope_Rundll32_defaultOn, 65861, u"Identify suspicious payloads invoking Rundll32 process", kOn0, \
      214, kItems, {EnvelopeTable_Rundll32})                                                                           \
    X(Rule_ProcessEnvelope_Rundll32_highOn, 65862, u"Identify suspicious payloads invoking Rundll32 in high change "   \
      u"systems",                                                                                                      \
      kHighOn, 214, kItems, {EnvelopeTable_Rundll32})                                                                  \
    X(Rule_ProcessEnvelope_Rundll32_InEval, 65863,                                                                     \
      u"Identify most probable suspicious payloads invoking rundll32 process", kInEval, 214, kItems,                  \
      {EnvelopeTable_Rundll32})                                                                                        \
    X(Rule_BrowserProcessEnvelope, 131375,                                                                             \
      u"Identify highly suspicious payloads targeting Browser related applications ", kOn0, 213, kCore,               \
      {EnvelopeTable_Browser})                                                                                         \
    X(Rule_BrowserProcessEnvelopeInEval, 262448,                                                                       \
      u"Identify suspicious payloads targeting Browser related applications", kInEval, 213, kCore,                    \
      {EnvelopeTable_Browser})                                                                                         \
    X(Rule_BrowserProcessEnvelopeInBeta, 196913,                                                                       \
      u"Identify probable suspicious payloads targeting Browser related applications", kInBeta, 213, kCore,           \
      {EnvelopeTable_Browser})                                                                                         \
    X(Rule_NetworkProcessEnvelope, 131378,                                                                             \
      u"Identify highly suspicious payloads targeting Network related services or applications", kOn0, 213, kCore,   \
      {EnvelopeTable_Network})                                                                                         \
    X(Rule_NetworkProcessEnvelopeInEval, 262451,                                                                       \
      u"Identify suspicious payloads targeting Network related services or applications", kInEval, 213, kCore,        \
      {EnvelopeTable_Network})                                                                                         \
    X(Rule_NetworkProcessEnvelopeInBeta, 196916,                                                                       \
      u"Identify probable suspicious payloads targeting Network related services or applications", kInBeta, 213,      \
      kCore, {EnvelopeTable_Network})                                                                                  \
    X(Rule_AnyCategoryProcessEnvelopeInBeta, 131400,                                                                   \
      u"Identify probable suspicious payloads targeting any service or applications ( For Beta purpose only)",        \
      kInBeta, 214, kCore, {EnvelopeTable_AnyCategory})

// Turns one list entry into a final class with a default constructor, followed by its getter. The
// tables have to come last and be taken as variable arguments: braces do not shield commas from
// the preprocessor, so {A, B, C, D} arrives as four pieces, and __VA_ARGS__ joins them again into
// one braced list for the constructor.
#define ENVELOPE_CLASS(Class, id, description, rows, minimum, order, ...)   \
    class Class final : public EnvelopeRule {                                \
    public:                                                                  \
        Class() : EnvelopeRule(id, description, rows, minimum, order, __VA_ARGS__) {} \
    };                                                                       \
    RVN_CONTENT_RULE_GETTER(Class)
// Defines all the rules in list order. A new rule needs one more entry in the list, with an id
// whose low 16 bits no other entry uses; the present ones cover 300 to 328 without a repeat. If
// two entries shared that number, the same table rows would apply to both.
ENVELOPE_RULES(ENVELOPE_CLASS)
#undef ENVELOPE_CLASS

// The content's load compiles the command-line patterns before any rule is built.
void BuildEnvelopeTables() { EnvelopeCommandLinePatternTable(); }

}  // namespace rvn_content
