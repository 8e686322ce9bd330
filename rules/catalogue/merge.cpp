// Rules that compute the reputation they apply: obfuscated command lines, the enterprise
// crowd's view of a file, and a merge of the file's outside reputations.
#include <algorithm>
#include <map>
#include <string_view>

#include "reputation/engine/item_ids.h"
#include "rules/catalogue/catalogue.h"
#include "rules/framework/registry.h"
#include "rules/helpers/helpers.h"
#include "rules/suspicious/family.h"

namespace rvn_content {

using namespace catalogue;
using Rvn::RULE_RESULT_ATTRIBUTE_MISSING;

Rule_DetectObfuscation::Rule_DetectObfuscation()
    : Rule(131327, u"Detect potentially obfuscated command line parameters", kEvaluateConnectivity1, 1,
           kCreatePostEvent, kComputedReputation, 3, 212, 2) {}

std::uint32_t Rule_DetectObfuscation::Evaluate(IRvnRulesEngineHost* host, RuleEventContext* ctx, std::uint32_t event,
                                               IRvnBaseObject*, IRvnBaseObject* target) {
    RuleItem name(RVN_ITEM_ID_NAME);
    if (!ReadRequired(*this, host, ctx, name, target)) return kResultMissing;
    RuleItem command_line(RVN_ITEM_ID_PROCESS_COMMAND_LINE);
    if (!ReadRequired(*this, host, ctx, command_line, target)) return kResultMissing;
    const std::u16string_view line = command_line.get_wstring();

    std::uint32_t result = 1;
    // Only the plain space character is counted, and the limit itself passes: 200 spaces apply
    // nothing, 201 apply 15.
    if (std::count(line.begin(), line.end(), u' ') > 200)
        result = ApplyVerdict(*this, host, ctx, event, target, 15, result, VerdictMessage::computed);
    std::map<char16_t, float> counts;
    for (char16_t c : line) counts[c] += 1;
    // Not an else: the score is tested whether or not the space count fired, and the result
    // returned by that first call is passed on to this one.
    if (ComputeObfuscationScore(counts, line.size()) >= 15.0f)
        result = ApplyVerdict(*this, host, ctx, event, target, 15, result, VerdictMessage::computed);
    return result;
}

Rule_EntRepCrowdSourced::Rule_EntRepCrowdSourced()
    : Rule(65592, u"Identify trusted or malicious files using enterprise crowd sourcing.", g_betaConnectivity2, 8,
           kObjectEvents, kComputedReputation, 1, 100, 1) {}

std::uint32_t Rule_EntRepCrowdSourced::Evaluate(IRvnRulesEngineHost* host, RuleEventContext* ctx, std::uint32_t event,
                                                IRvnBaseObject*, IRvnBaseObject* target) {
    RuleItem size_item(RVN_ITEM_ID_ENTERPRISE_SIZE);
    // Reads with HostGetData instead of ReadRequired because a missing size gets its own
    // explanation and return code here.
    if (HostGetData(host, ctx, size_item, target) != 0 || !size_item.has_value()) {
        suspicious::ExplainMissingEnterpriseSize(*this, host, ctx, target);
        return 0x601;
    }
    const std::uint64_t size = size_item.get_uint64();
    const double age = GetFileAgeDays(host, ctx, target);
    // -1.0 is the helper's answer when it has no age. It must be stopped here, because the model's
    // IsNew() is true for any age up to 1 and would take it for a new file.
    if (age == -1.0) return kResultMissing;
    RuleLog(host, 0, u"Rule: EntRepCrowdSourced: Age: (%.f)", age);
    RuleLog(host, 0, u"Rule: EntRepCrowdSourced: Enterprise Size: (%I64u)", size);
    // Enterprises of up to 100 get no verdict, so the model's small band covers only sizes 101 to
    // 200 when used from here.
    if (size < 101) return 1;

    RuleItem minimum(RVN_ITEM_ID_ENTERPRISE_MIN_LOCAL_REPUTATION);
    RuleItem average(RVN_ITEM_ID_ENTERPRISE_AVG_LOCAL_REPUTATION);
    RuleItem maximum(RVN_ITEM_ID_ENTERPRISE_MAX_LOCAL_REPUTATION);
    for (RuleItem* item : {&minimum, &average, &maximum})
        if (!ReadRequired(*this, host, ctx, *item, target)) return kResultMissing;
    const double ratio = GetEnterprisePrevalenceRatio(host, ctx, target);
    RuleLog(host, 0, u"Rule: EntRepCrowdSourced: Enterprise Min Local Rep: (%i)", minimum.get_uint32());
    RuleLog(host, 0, u"Rule: EntRepCrowdSourced: Enterprise Avg Local Rep: (%i)", average.get_uint32());
    RuleLog(host, 0, u"Rule: EntRepCrowdSourced: Enterprise Max Local Rep: (%i)", maximum.get_uint32());
    RuleLog(host, 0, u"Rule: EntRepCrowdSourced: Prevalence Ratio: (%.f)", ratio);

    // Age and ratio are both doubles, and the three reputations share one type too, so swapped
    // arguments would still compile; keep the constructor's order.
    const EntRepCrowdModel model(age, ratio, size, minimum.get_uint32(), average.get_uint32(), maximum.get_uint32());
    const std::uint16_t reputation = static_cast<std::uint16_t>(model.Reputation());
    RuleLog(host, 0, u"Rule: EntRepCrowdSourced: Reputation: (%i)", reputation);
    // Only the ends of the scale are applied, 1 to 30 and 70 upward: 30 and 70 set a reputation,
    // while 0, 31 and 69 do not.
    if ((reputation >= 1 && reputation <= 30) || reputation > 69) {
        RuleLog(host, 0, u"Rule: EntRepCrowdSourced: Setting reputation!");
        return ApplyVerdict(*this, host, ctx, event, target, reputation, 1, VerdictMessage::computed);
    }
    RuleLog(host, 0, u"Rule: EntRepCrowdSourced: Not setting reputation!");
    return 1;
}

Rule_GenericRule::Rule_GenericRule()
    : Rule(131162, u"Generic reputation merge", g_betaConnectivity1, 8, kObjectEvents, kComputedReputation, 3, 100,
           1) {}

namespace {

struct ReputationConfig {
    std::uint32_t m_ReputationAttributeID;
    double m_Confidence;
    double m_Repetitions;
    // Joined into flags when this source reads 1 to 49 and the merged value is below 50 too. The
    // KTN file and certificate rows carry 0x1; a row with 0 raises nothing.
    std::uint32_t m_FlagBit;
};

// One source's reading: false after its lines when it failed or came without a value.
bool ReadSource(Rule& rule, IRvnRulesEngineHost* host, RuleEventContext* ctx, IRvnBaseObject* target,
                RuleItem& item, std::uint32_t& result) {
    const std::uint32_t code = HostGetData(host, ctx, item, target);
    if (code != 0) {
        RuleLog(host, 1, u"Rule: %s : missing optional attr: reputationConfigs[index].m_ReputationAttributeID",
                rule.GetName());
        RuleLog(host, 0, u"Rule: %s : GetData error code: %d", rule.GetName(), code);
        // A missing source does not stop the merge, but this bit stays in the result that is later
        // handed to the verdict.
        result |= RULE_RESULT_ATTRIBUTE_MISSING;
        return false;
    }
    if (!item.has_value()) {
        RuleLog(host, 1, u"Rule: %s : null optional attr: reputationConfigs[index].m_ReputationAttributeID",
                rule.GetName());
        result |= RULE_RESULT_ATTRIBUTE_MISSING;
        return false;
    }
    return true;
}

}  // namespace

// Merges in two passes over the same table. The first updates a clean and a dirty share with each
// usable reading; the second reads the sources again, because the flags depend on the finished raw
// value.
std::uint32_t Rule_GenericRule::Evaluate(IRvnRulesEngineHost* host, RuleEventContext* ctx, std::uint32_t event,
                                         IRvnBaseObject*, IRvnBaseObject* target) {
    const ReputationConfig reputationConfigs[] = {
        {RVN_ITEM_ID_KTN_FILE_REPUTATION, 1.0, 1, 1},
        {RVN_ITEM_ID_PARENT_LOCAL_REPUTATION, 0.45, 1, 0},
        {RVN_ITEM_ID_ENTERPRISE_AVG_LOCAL_REPUTATION, 0.75, 1, 0},
        {0x201CA4, 0.75, 1, 0},
        {0x201BA4, 0.75, 1, 0},
        {RVN_ITEM_ID_FILE_CERT_EFFECTIVE_REPUTATION, 1.0, 1, 1},
    };
    std::uint32_t result = 1;
    std::uint32_t lowest = 50;
    std::uint32_t count = 0;
    double clean = 0.8;
    double dirty = 0.2;
    for (const ReputationConfig& source : reputationConfigs) {
        RuleItem item(source.m_ReputationAttributeID);
        if (!ReadSource(*this, host, ctx, target, item, result)) continue;
        const std::uint32_t v = item.get_uint32();
        // Not set, or outside the reputation scale: the update is only defined for 1 to 100.
        if (v == 0 || v > 100) continue;
        lowest = std::min(lowest, v);
        ++count;
        for (int i = 0; i < source.m_Repetitions; ++i) {
            // a and b add up to 1. A reading of 80 at confidence 0.75 gives a = 0.6 and b = 0.4,
            // so clean goes from 0.8 to 0.48 / 0.56, about 0.857; an a below 0.5 lowers it. As v
            // is at least 1, a stays above 0 and c + d cannot become 0.
            const double a = v / 100.0 * source.m_Confidence;
            const double b = (100 - source.m_Confidence * v) / 100;
            const double c = clean * a;
            const double d = dirty * b;
            clean = c / (c + d);
            dirty = d / (c + d);
        }
    }
    // Both sides are cut to whole numbers. Counting down from 101 keeps the dirty side from
    // reaching 0: a dirty share of 1 gives 1. A lone KTN reading of 1 makes dirty about 0.961, so
    // raw is 4.
    const std::uint32_t raw =
        static_cast<std::uint32_t>(dirty > clean ? static_cast<int>(101 - dirty * 100) : static_cast<int>(clean * 100));
    std::uint32_t band = NormalizeReputation(&raw);
    // With no usable reading the shares are still 0.8 and 0.2 and raw is 80, which says nothing
    // about the file; the count test keeps that from becoming a verdict.
    if (band == 50 || count == 0) return result;

    std::uint32_t flags = 0;
    for (const ReputationConfig& source : reputationConfigs) {
        RuleItem item(source.m_ReputationAttributeID);
        if (!ReadSource(*this, host, ctx, target, item, result)) continue;
        const std::uint32_t v = item.get_uint32();
        if (v != 0 && v < 50 && raw < 50) flags |= source.m_FlagBit;
    }
    if (flags & 0x2) result |= Rvn::RULE_RESULT_DISALLOW_REPAIR;
    if (flags & 0x4) result |= Rvn::RULE_RESULT_DISALLOW_BLOCK;
    // Repair is left allowed only when a row with bit 0x1 read 1 to 49 and raw is below 50, so a
    // merge of 50 or more always carries the disallow bit.
    if (!(flags & 0x1)) result |= Rvn::RULE_RESULT_DISALLOW_REPAIR;
    // The bottom band needs a source that itself read 1. If the lowest reading was 5, a merge that
    // lands in band 1 is raised to 15.
    if (band == 1 && lowest > 1) band = 15;
    if (band == 0) {
        RuleLog(host, 1, u"Rule: %s : rejected setting rep ex for NOT_SET reputation", GetName());
        return result;
    }
    return ApplyVerdict(*this, host, ctx, event, target, static_cast<std::uint16_t>(band), result,
                        VerdictMessage::computed);
}

RVN_CONTENT_RULE_GETTER(Rule_DetectObfuscation)
RVN_CONTENT_RULE_GETTER(Rule_EntRepCrowdSourced)
RVN_CONTENT_RULE_GETTER(Rule_GenericRule)

}  // namespace rvn_content
