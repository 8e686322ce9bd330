// Rules that take another party's verdict (cloud detection, sandbox, cloud reputation)
// and the section-blacklist rules over the static profile.
#include "rules/helpers/helpers.h"
#include "rules/suspicious/family.h"

namespace rvn_content {

using namespace suspicious;

// Turns a reputation number or a set of profile bits into a detection through a chain of gates,
// each of which can leave early. Inputs come through ReadRequired, and a failed read returns
// kResultMissing, which keeps "no data" apart from kNoVerdict, "looked and did not match". The
// section-blacklist rules share bit 0x8 of the static mask and add their own conditions to it.
// Control reaches Fire when no gate has stopped it.
std::uint32_t Rule_CxqDirty::Evaluate(IRvnRulesEngineHost* host, RuleEventContext* ctx, std::uint32_t event,
                                      IRvnBaseObject*, IRvnBaseObject* target) {
    // Tested before the read, so a bypassed lookup ends in kNoVerdict even when the reputation
    // item is absent, not in kResultMissing.
    if (IsReputationLookupBypassed(ctx)) return kNoVerdict;
    RuleItem reputation(RVN_ITEM_ID_CXQ_FILE_REPUTATION);
    if (!ReadRequired(*this, host, ctx, reputation, target)) return kResultMissing;
    const std::uint16_t r = static_cast<std::uint16_t>(reputation.get_uint32());
    RuleLog(host, 0, u"Rule: %s (%d) : Cxq File Reputation %d", GetName(), GetId(), r);
    // Inclusive range: 1 and 15 go on to Fire, 0 and 16 do not. The value is logged first, so a
    // rejected one still shows in the log.
    if (r < 1 || r > 15) return kNoVerdict;
    return Fire(*this, host, ctx, event, target, kNoVerdict);
}

std::uint32_t Rule_VrdDirty::Evaluate(IRvnRulesEngineHost* host, RuleEventContext* ctx, std::uint32_t event,
                                      IRvnBaseObject*, IRvnBaseObject* target) {
    RuleItem reputation(RVN_ITEM_ID_VRD_REPUTATION);
    if (!ReadRequired(*this, host, ctx, reputation, target)) return kResultMissing;
    // Only the low 16 bits are judged, so 0x10005 counts as 5.
    const std::uint16_t r = static_cast<std::uint16_t>(reputation.get_uint32());
    if (r < 1 || r > 15) return kNoVerdict;
    return Fire(*this, host, ctx, event, target, kNoVerdict);
}

std::uint32_t Rule_NwqDirty::Evaluate(IRvnRulesEngineHost* host, RuleEventContext* ctx, std::uint32_t event,
                                      IRvnBaseObject*, IRvnBaseObject* target) {
    RuleItem reputation(RVN_ITEM_ID_NWQ_FILE_REPUTATION);
    if (!ReadRequired(*this, host, ctx, reputation, target)) return kResultMissing;
    const std::uint16_t r = static_cast<std::uint16_t>(reputation.get_uint32());
    RuleLog(host, 0, u"Rule: %s (%d) : Nwq File Reputation %d", GetName(), GetId(), r);
    if (r < 1 || r > 15) return kNoVerdict;
    return Fire(*this, host, ctx, event, target, kNoVerdict);
}

// Narrows step by step, so the age and prevalence query runs only for small files that already
// carry the exact reputation pair.
std::uint32_t Rule_KtnFileRepLessConclusiveLowAgePrev::Evaluate(IRvnRulesEngineHost* host, RuleEventContext* ctx,
                                                                std::uint32_t event, IRvnBaseObject*,
                                                                IRvnBaseObject* target) {
    RuleItem reputation(RVN_ITEM_ID_KTN_FILE_REPUTATION);
    if (!ReadRequired(*this, host, ctx, reputation, target)) return kResultMissing;
    if (static_cast<std::uint16_t>(reputation.get_uint32()) != 30) return kNoVerdict;
    RuleItem answer(RVN_ITEM_ID_KTN_FILE_REPUTATION_ORIGINAL_RESPONSE);
    if (!ReadRequired(*this, host, ctx, answer, target)) return kResultMissing;
    // Only the low byte is compared: 0x110 passes as 16, 0x111 does not.
    if ((answer.get_uint32() & 0xFF) != 16) return kNoVerdict;
    if (IsSelfSignedCertificate(host, ctx, target) == 2) return kNoVerdict;
    RuleItem size(RVN_ITEM_ID_PROFILE_FEATURE_FILE_SIZE);
    if (!ReadRequired(*this, host, ctx, size, target)) return kResultMissing;
    // The limit is inclusive: a file of exactly 1 MiB stays in.
    if (size.get_uint64() > 0x100000) return kNoVerdict;
    std::uint32_t days = 0, prevalence = 0;
    // A failed query ends in kNoVerdict here, unlike the failed item reads above, which report
    // missing data.
    if (!GetFilePrevalence(host, ctx, target, &days, &prevalence)) return kNoVerdict;
    if (prevalence > 2 || days > 2) {
        RuleLog(host, 0, u"Rule: %s (%d) : Age/Prev failed", GetName(), GetId());
        return kNoVerdict;
    }
    return Fire(*this, host, ctx, event, target, kNoVerdict);
}

std::uint32_t Rule_BlackListSectionFresh::Evaluate(IRvnRulesEngineHost* host, RuleEventContext* ctx,
                                                   std::uint32_t event, IRvnBaseObject*, IRvnBaseObject* target) {
    const double age = GetFileAgeDays(host, ctx, target);
    // -1.0 marks an unknown age and must be caught first; the next test would let it through as a
    // file younger than 30 days.
    if (age == -1.0) return kResultMissing;
    if (age > 30) return kNoVerdict;
    RuleItem statics(RVN_ITEM_ID_PROFILE_FEATURE_STATIC_MASK);
    if (!ReadRequired(*this, host, ctx, statics, target)) return kResultMissing;
    RuleItem environment(RVN_ITEM_ID_PROFILE_FEATURE_ENVIRONMENT_MASK);
    // Both masks are read before either is tested, so a missing one is reported even if the other
    // would already rule the file out.
    if (!ReadRequired(*this, host, ctx, environment, target)) return kResultMissing;
    if (!(environment.get_uint64() & 0x10000)) return kNoVerdict;
    if (!(statics.get_uint64() & 0x8)) return kNoVerdict;
    if (!(statics.get_uint64() & 0x4000)) return kNoVerdict;
    return Fire(*this, host, ctx, event, target, kNoVerdict);
}

std::uint32_t Rule_BlackListSectionKeyLog::Evaluate(IRvnRulesEngineHost* host, RuleEventContext* ctx,
                                                    std::uint32_t event, IRvnBaseObject*, IRvnBaseObject* target) {
    RuleItem statics(RVN_ITEM_ID_PROFILE_FEATURE_STATIC_MASK);
    if (!ReadRequired(*this, host, ctx, statics, target)) return kResultMissing;
    RuleItem api(RVN_ITEM_ID_PROFILE_FEATURE_API_USAGE);
    if (!ReadRequired(*this, host, ctx, api, target)) return kResultMissing;
    if (!(statics.get_uint64() & 0x8)) return kNoVerdict;
    if (!(statics.get_uint64() & 0x80)) return kNoVerdict;
    // A usage value of 0x100 or less stops here; 0x101 and 0x200 both go on.
    if (!(api.get_uint64() & 0x200) && api.get_uint64() <= 0x100) return kNoVerdict;
    return Fire(*this, host, ctx, event, target, kNoVerdict);
}

std::uint32_t Rule_BlackListSectionPacked::Evaluate(IRvnRulesEngineHost* host, RuleEventContext* ctx,
                                                    std::uint32_t event, IRvnBaseObject*, IRvnBaseObject* target) {
    const std::int32_t status = GetNetworkStatus(host, ctx, target);
    // Status 0 means the attribute is absent, so the result carries the missing and
    // connectivity-exit flags; other unsuitable values give a plain kNoVerdict.
    if (status == 0) {
        RuleLog(host, 1, u"Rule: %s : missing attr", GetName());
        return kNoVerdict | kMissing | kConnectivityExit;
    }
    if (status != 1 && status != 2) {
        RuleLog(host, 1, u"Ktn/Qrx connectivity NOT ok");
        return kNoVerdict;
    }
    RuleLog(host, 1, u"Ktn/Qrx connectivity ok");
    RuleItem statics(RVN_ITEM_ID_PROFILE_FEATURE_STATIC_MASK);
    if (!ReadRequired(*this, host, ctx, statics, target)) return kResultMissing;
    RuleItem packed(RVN_ITEM_ID_PROFILE_FEATURE_PACKED_HEURISTIC);
    if (!ReadRequired(*this, host, ctx, packed, target)) return kResultMissing;
    if (!(statics.get_uint64() & 0x8)) return kNoVerdict;
    // Compared as signed, so a value with the top bit set is negative and stops here; 8 is the
    // lowest that passes.
    if (static_cast<std::int64_t>(packed.get_uint64()) < 8) return kNoVerdict;
    return Fire(*this, host, ctx, event, target, kNoVerdict);
}

}  // namespace rvn_content
