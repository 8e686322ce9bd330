// Trust from where a file lies, how widely it is seen, how old it is, and how often the
// host has scanned it without a detection.
#include "rules/framework/features.h"
#include "rules/framework/globals.h"
#include "rules/framework/registry.h"
#include "rules/trust/trust_common.h"

namespace rvn_content {

using namespace Rvn;
using namespace trust;

// Judges a file on four independent grounds: a network path, enterprise prevalence weighed against
// age, worldwide prevalence and age, and a scan history without detections. Each Evaluate takes
// the file as `target`, pulls its attributes through the host, and leaves at the first test that
// fails. An attribute that a rule cannot do without ends it with a missing result instead of a
// plain no verdict, so the two outcomes stay distinct. A file that passes the tests goes to
// ApplyVerdict, with the rule's fixed reputation or, for the scan history rule, one worked out
// from the record. The rules share no mutable state here.
RVN_TRUST_RULE_CLASS(Rule_NetworkFiles)
RVN_TRUST_RULE_CLASS(Rule_OldAgeHighPrev)
RVN_TRUST_RULE_CLASS(Rule_TrustedHighGlobalAgePrev)
RVN_TRUST_RULE_CLASS(Rule_ElevateUnknown)

Rule_NetworkFiles::Rule_NetworkFiles()
    : Rule(65594, u"Identify trust for files executed on network shares", kEvaluateConnectivity1, 8, kObjectEvents,
           70, 3, 100, kPhasePre) {}
Rule_OldAgeHighPrev::Rule_OldAgeHighPrev()
    : Rule(196748, u"Identify trusted prevalent files", g_mandatory, 11, kObjectScanEvents, 85, 1, 100, kPhasePre) {}
Rule_TrustedHighGlobalAgePrev::Rule_TrustedHighGlobalAgePrev()
    : Rule(65601, u"Identify trusted prevalent files based on global prevalence and age", g_mandatory, 4,
           kProcessEvents, 85, 2, 200, kPhasePre) {}
// kComputedReputation stands where the other rules pass a number, because Evaluate hands
// ApplyVerdict its own value: 70 or the reputation byte from the history record.
Rule_ElevateUnknown::Rule_ElevateUnknown()
    : Rule(131322, u"Elevate trust of a file which got scanned multiple times without detection", kOnConnectivity0,
           4, kPreScanEvents, kComputedReputation, 3, 214, kPhasePre) {}

// The path tests come first and need only the name, so a file on a local drive leaves before the
// feature masks are requested.
std::uint32_t Rule_NetworkFiles::Evaluate(IRvnRulesEngineHost* host, RuleEventContext* ctx, std::uint32_t event,
                                          IRvnBaseObject*, IRvnBaseObject* target) {
    constexpr std::uint32_t result = RULE_RESULT_NO_VERDICT;
    RuleItem name(RVN_ITEM_ID_NAME);
    if (!ReadRequired(*this, host, ctx, name, target)) return kResultMissing;
    const std::u16string_view path = name.get_wstring();
    const PathParts parts = SplitParts(path);
    // The literal is two backslashes once unescaped, the start of a UNC path. A share mapped to a
    // drive letter does not match.
    if (!path.starts_with(u"\\\\")) return result;
    if (Contains(parts.folder, u"KEYGEN") || Contains(parts.folder, u"VMWARE")) return result;
    if (parts.extension.empty()) return result;
    // Containment, not equality: a longer extension that includes one of these, such as COMX, is
    // turned away as well.
    for (std::u16string_view suspect : {u"BAT", u"CMD", u"COM", u"CPL", u"PIF", u"SCR"})
        if (Contains(parts.extension, suspect)) return result;
    RuleItem static_mask(RVN_ITEM_ID_PROFILE_FEATURE_STATIC_MASK);
    RuleItem environment(RVN_ITEM_ID_PROFILE_FEATURE_ENVIRONMENT_MASK);
    for (RuleItem* item : {&static_mask, &environment})
        if (!ReadRequired(*this, host, ctx, *item, target)) return kResultMissing;
    // One set bit in either mask is enough to end without a verdict.
    if ((environment.get_uint64() & 0x80000) || (static_mask.get_uint64() & 0x8)) return result;
    // A downloads folder needs more evidence. Below a 1% enterprise ratio the worldwide figures
    // must make up for it: 10001 sightings and 6 days pass, while 10000 sightings or 5 days do
    // not. At 0.01 or above they are not asked for.
    if (Contains(parts.folder, u"DOWNLOADS")) {
        if (!IsEnterpriseProduct()) return result;
        if (GetEnterprisePrevalenceRatio(host, ctx, target) < 0.01) {
            std::uint32_t days = 0, count = 0;
            if (!GetFilePrevalence(host, ctx, target, &days, &count) || count <= 10000 || days <= 5) return result;
        }
    }
    return ApplyVerdict(*this, host, ctx, event, target, m_reputation, result, VerdictMessage::fixed);
}

// Trust grows with the product of enterprise ratio and age, so a widely spread file qualifies
// sooner than a rare one.
std::uint32_t Rule_OldAgeHighPrev::Evaluate(IRvnRulesEngineHost* host, RuleEventContext* ctx, std::uint32_t event,
                                            IRvnBaseObject*, IRvnBaseObject* target) {
    constexpr std::uint32_t result = RULE_RESULT_NO_VERDICT;
    if (IsReputationLookupBypassed(ctx)) return result;
    const double age = GetFileAgeDays(host, ctx, target);
    // A negative age means that no age is known; it must be caught here, before it enters the
    // product below.
    if (age < 0) return kResultMissing;
    RuleItem static_mask(RVN_ITEM_ID_PROFILE_FEATURE_STATIC_MASK);
    RuleItem packed(RVN_ITEM_ID_PROFILE_FEATURE_PACKED_HEURISTIC);
    for (RuleItem* item : {&static_mask, &packed})
        if (!ReadRequired(*this, host, ctx, *item, target)) return kResultMissing;
    RuleItem size(RVN_ITEM_ID_ENTERPRISE_SIZE);
    // Read with HostGetData directly, not ReadRequired, so that the log can give the reason for a
    // missing size. The network status serves only to choose that text; the result returned is the
    // same for all five reasons.
    if (HostGetData(host, ctx, size, target) != 0 || !size.has_value()) {
        RuleItem status(RVN_ITEM_ID_ZTK_NETWORK_STATUS);
        // Needs no initial value, as every branch below assigns it.
        const char16_t* why;
        if (HostGetData(host, ctx, status, target) != 0)
            why = u"Failed to get RVN_ITEM_ID_ENTERPRISE_SIZE (GetData error)";
        else if (!status.has_value())
            why = u"Failed to get RVN_ITEM_ID_ZTK_NETWORK_STATUS (null )";
        else if (status.get_int32() == 3)
            why = u"Failed to get RVN_ITEM_ID_ENTERPRISE_SIZE (offline)";
        else if (status.get_int32() == 2)
            why = u"Failed to get RVN_ITEM_ID_ENTERPRISE_SIZE (no Qrx server)";
        else
            why = u"Failed to get RVN_ITEM_ID_ENTERPRISE_SIZE (null )";
        RuleLog(host, 0, why);
        RuleLog(host, 1, u"Rule: %s : missing attr", GetName());
        return result | RULE_RESULT_ATTRIBUTE_MISSING | RULE_RESULT_CONNECTIVITY_EXIT;
    }
    // A ratio from fewer than 50 machines says too little; exactly 50 goes on.
    if (size.get_uint64() < 50) return result;
    const double ratio = GetEnterprisePrevalenceRatio(host, ctx, target);
    if (ratio < 0.02) return result;
    // `clean` does not decide the verdict by itself, it only halves the product required.
    const bool clean = (static_mask.get_uint64() & 0xC088) == 0 && packed.get_uint64() < 8;
    // With ratio 0.1 and age 6 the product is 0.6: enough when `clean` holds, too little
    // otherwise. At ratio 0.25 the waits are 2 and 4 days.
    if (ratio * age < (clean ? 0.5 : 1.0)) return result;
    return ApplyVerdict(*this, host, ctx, event, target, m_reputation, result, VerdictMessage::fixed);
}

std::uint32_t Rule_TrustedHighGlobalAgePrev::Evaluate(IRvnRulesEngineHost* host, RuleEventContext* ctx,
                                                      std::uint32_t event, IRvnBaseObject*, IRvnBaseObject* target) {
    constexpr std::uint32_t result = RULE_RESULT_NO_VERDICT;
    if (IsReputationLookupBypassed(ctx)) return result;
    RuleItem first_seen(RVN_ITEM_ID_FILE_PREVALANCE_FSEEN);
    RuleItem prevalence(RVN_ITEM_ID_FILE_PREVALANCE_PPREV);
    RuleItem server(RVN_ITEM_ID_ZTK_REPUTATION);
    // First-seen and prevalence need only be present; their values are not used here, since
    // GetFilePrevalence delivers the day and sighting counts.
    for (RuleItem* item : {&first_seen, &prevalence, &server})
        if (!ReadRequired(*this, host, ctx, *item, target)) return kResultMissing;
    const std::uint32_t reputation = server.get_uint32();
    RuleLog(host, 0, u"Ztk file rep is %d", reputation);
    // Only 1 to 14 stops the rule. A 0 passes, so the counts can still earn trust for a file the
    // server has no rating for.
    if (reputation >= 1 && reputation <= 14) return result;
    std::uint32_t days = 0, count = 0;
    // The bounds differ in kind: 180000 sightings are too few, but exactly 180 days suffice.
    if (!GetFilePrevalence(host, ctx, target, &days, &count) || count <= 180000 || days < 180) return result;
    // A reputation from the worldwide counts: the event keeps it as final.
    return ApplyVerdict(*this, host, ctx, event, target, m_reputation, result | RULE_RESULT_FINAL,
                        VerdictMessage::fixed);
}

namespace {

// The body of the scan-history record as far as this rule reads it.
constexpr std::uint16_t kScanHistoryBytes = 7;

// A level other than the two named gets the longest wait.
std::uint32_t WaitingDays(std::uint32_t level) {
    switch (level) {
        case SECURITY_LEVEL_LOW: return 7;
        case SECURITY_LEVEL_DEFAULT: return 14;
        default: return 20;
    }
}

}  // namespace

std::uint32_t Rule_ElevateUnknown::Evaluate(IRvnRulesEngineHost* host, RuleEventContext* ctx, std::uint32_t event,
                                            IRvnBaseObject*, IRvnBaseObject* target) {
    // Not a constant as in the other rules: ReadOptional is handed it, so later exits return it as
    // it then stands.
    std::uint32_t result = RULE_RESULT_NO_VERDICT;
    if ((GetFeatureBits() & kFeatureElevateUnknown) == 0) {
        RuleLog(host, 0, u"Failed on the Feature Flag\n");
        return result;
    }
    RuleItem api(RVN_ITEM_ID_PROFILE_FEATURE_API_USAGE);
    const bool has_api = ReadOptional(*this, host, ctx, api, target, result);
    RuleItem static_mask(RVN_ITEM_ID_PROFILE_FEATURE_STATIC_MASK);
    const bool has_static = ReadOptional(*this, host, ctx, static_mask, target, result);
    // The exclusion needs both masks; when one could not be read, the rule carries on without it.
    if (has_api && has_static &&
        ((static_mask.get_uint64() & (0x4000 | 0x80 | 0x1)) != 0 || (api.get_uint64() & 0x40) != 0)) {
        RuleLog(host, 0, u"Failed on attributes exclusion criteria\n");
        return result;
    }
    RuleItem location(RVN_ITEM_ID_PROFILE_FEATURE_LOCATION_MASK);
    if (ReadOptional(*this, host, ctx, location, target, result) &&
        ((location.get_uint64() & (0x100 | 0x80 | 0x10)) != 0 ||
         (GetFileLocationFlags(host, ctx, target) & kLocationTopFolder) != 0)) {
        RuleLog(host, 0, u"Location category is suspect. Exiting\n");
        return result;
    }
    RuleItem history(RVN_ITEM_ID_SCAN_HISTORY);
    if (!ReadRequired(*this, host, ctx, history, target)) return result | RULE_RESULT_ATTRIBUTE_MISSING;
    // A null buffer ends as no verdict, whereas a short one below counts as a missing attribute.
    const auto* record = static_cast<const std::uint8_t*>(history.get_buffer());
    if (!record) return result;
    // A record too short to hold the fields read is no record.
    if (history.length() < kScanHistoryBytes) {
        RuleLog(host, 1, u"Rule: %s : missing attr: RVN_ITEM_ID_SCAN_HISTORY", GetName());
        return result | RULE_RESULT_ATTRIBUTE_MISSING;
    }
    // The day is stored low byte first: 0x10 then 0x4E gives 0x4E10, day 19984. Building it from
    // bytes avoids an unaligned read.
    const std::uint16_t day = static_cast<std::uint16_t>(record[0] | (record[1] << 8));
    const std::uint8_t recorded = record[5];
    const std::uint8_t scans = record[6];
    // Cut to 16 bits to match the width of the stored day.
    const std::uint16_t today = static_cast<std::uint16_t>(GetCurrentDayNumber());
    // The wait is cast to signed so that a recorded day later than today gives a negative
    // difference and fails; an unsigned comparison would turn it into a huge number and pass. At
    // the default level, day 19986 passes on day 20000, day 19987 does not.
    if (scans < 2 || static_cast<std::int32_t>(today) - static_cast<std::int32_t>(day) <
                         static_cast<std::int32_t>(WaitingDays(host->GetSecurityLevel())))
        return result;
    // A recorded 50 is lifted to 70, a higher value such as 85 is kept, and a lower one gets no
    // verdict.
    if (recorded == 50)
        return ApplyVerdict(*this, host, ctx, event, target, 70, result, VerdictMessage::computed);
    if (recorded > 50)
        return ApplyVerdict(*this, host, ctx, event, target, recorded, result, VerdictMessage::computed);
    return result;
}

RVN_CONTENT_RULE_GETTER(Rule_NetworkFiles)
RVN_CONTENT_RULE_GETTER(Rule_OldAgeHighPrev)
RVN_CONTENT_RULE_GETTER(Rule_TrustedHighGlobalAgePrev)
RVN_CONTENT_RULE_GETTER(Rule_ElevateUnknown)

}  // namespace rvn_content
