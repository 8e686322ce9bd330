// Decisions while the host is offline: trust files without warning signs, the unknown band
// for the rest on hosts without the offline feature, and files signed by a trusted key.
#include "reputation/engine/item_ids.h"
#include "rules/catalogue/catalogue.h"
#include "rules/framework/features.h"
#include "rules/framework/registry.h"
#include "rules/helpers/helpers.h"

namespace rvn_content {

using namespace catalogue;
using Rvn::RULE_RESULT_ATTRIBUTE_MISSING;
using Rvn::RULE_RESULT_CONNECTIVITY_EXIT;

namespace {

// The target's network status as a required value (its missing line logged).
enum class Offline { missing, no, yes };
// Splits the answer three ways so that callers can return kResultMissing for a missing status and
// 1 for a host that is not offline. Any status other than kNetworkStatusOffline counts as no.
Offline ReadOffline(Rule& rule, IRvnRulesEngineHost* host, RuleEventContext* ctx, IRvnBaseObject* target) {
    RuleItem status(RVN_ITEM_ID_ZTK_NETWORK_STATUS);
    if (!ReadRequired(rule, host, ctx, status, target)) return Offline::missing;
    return status.get_int32() == kNetworkStatusOffline ? Offline::yes : Offline::no;
}

// Old and New: 70 for an offline file that shows none of the warning signs.
std::uint32_t TrustOffline(Rule& rule, IRvnRulesEngineHost* host, RuleEventContext* ctx, std::uint32_t event,
                           IRvnBaseObject* target) {
    switch (ReadOffline(rule, host, ctx, target)) {
    case Offline::missing: return kResultMissing;
    case Offline::no: return 1;
    case Offline::yes: break;
    }
    // Handed to the optional reads and returned from each exit below, so whatever they record
    // reaches the caller even when the file is not trusted.
    std::uint32_t base = 1;
    RuleItem location(RVN_ITEM_ID_PROFILE_FEATURE_LOCATION_MASK);
    const bool has_location = ReadOptional(rule, host, ctx, location, target, base);
    RuleItem zone(RVN_ITEM_ID_PROFILE_FEATURE_INTERNET_ZONE);
    const bool has_zone = ReadOptional(rule, host, ctx, zone, target, base);
    RuleItem environment(RVN_ITEM_ID_PROFILE_FEATURE_ENVIRONMENT_MASK);
    const bool has_environment = ReadOptional(rule, host, ctx, environment, target, base);

    const std::int64_t where = GetFileLocationFlags(host, ctx, target);
    // An absent environment mask is no sign against the file; only a present one with bit 0x2 set
    // is.
    if (has_environment && (environment.get_uint64() & 0x2)) return base;
    // -1 has all bits set, so an unknown place meets this test and never reaches the ones below.
    if (where & kLocationTopFolder) return base;  // an unknown place (-1) too
    // Here a missing value does count against the file: a download is refused when its zone is
    // unknown or at least 3, while zone 2 goes on to the next checks.
    if ((where & kLocationDownload) && (!has_zone || zone.get_uint64() >= 3)) return base;
    const std::uint64_t mask = has_location ? location.get_uint64() : 0;
    // These signs matter only while the file is new. With mask 0x4, an age of exactly 1.0 is
    // refused and 1.5 goes on; an unknown age is refused as well and marked as a missing
    // attribute.
    if ((where & kLocationUserDrop) || (mask & 0x24)) {
        const double age = GetFileAgeDays(host, ctx, target);
        if (age == -1.0) return base | RULE_RESULT_ATTRIBUTE_MISSING;
        if (age <= 1.0) return base;
    }
    // Together these bits are 0x392, with none in common with the 0x24 above, and they refuse a
    // file of any age.
    if (mask & (0x100 | 0x200 | 0x10 | 0x2 | 0x80)) return base;
    // The connectivity exit bit is added on the trusting path only; the refusals above return
    // without adding it.
    return Fire(rule, host, ctx, event, target, base) | RULE_RESULT_CONNECTIVITY_EXIT;
}

}  // namespace

Rule_OfflineHandlingNewRvn::Rule_OfflineHandlingNewRvn()
    : Rule(262241,
           u"Trust files while offline unless highly suspicious for Ztk Scanner versions released after June 2018",
           kEvaluateConnectivity0, 7, kLoadEvents, 70, 1, 100, 1) {}

std::uint32_t Rule_OfflineHandlingNewRvn::Evaluate(IRvnRulesEngineHost* host, RuleEventContext* ctx,
                                                   std::uint32_t event, IRvnBaseObject*, IRvnBaseObject* target) {
    // Rule_OfflineHandlingOldRvn tests the same bit the opposite way round, so for any one setting
    // of it just one of the two reaches TrustOffline.
    if (!(GetFeatureBits() & kFeatureOfflineHandling)) return 1;
    return TrustOffline(*this, host, ctx, event, target);
}

Rule_OfflineHandlingOldRvn::Rule_OfflineHandlingOldRvn()
    : Rule(262242,
           u"Trust files while offline unless highly suspicious for Ztk Scanner versions released prior to June 2018",
           kOnConnectivity0, 7, kLoadEvents, 70, 1, 100, 1) {}

std::uint32_t Rule_OfflineHandlingOldRvn::Evaluate(IRvnRulesEngineHost* host, RuleEventContext* ctx,
                                                   std::uint32_t event, IRvnBaseObject*, IRvnBaseObject* target) {
    if (GetFeatureBits() & kFeatureOfflineHandling) return 1;
    return TrustOffline(*this, host, ctx, event, target);
}

Rule_OfflineHandlingHighSecurity::Rule_OfflineHandlingHighSecurity()
    : Rule(196707, u"Trust files based on Low Change Systems security level when offline", kOnConnectivity0, 7,
           kLoadEvents, 50, 1, 100, 1) {}

// Applies the configured 50 to any offline target without looking at warning signs, under the same
// feature condition as Rule_OfflineHandlingOldRvn.
std::uint32_t Rule_OfflineHandlingHighSecurity::Evaluate(IRvnRulesEngineHost* host, RuleEventContext* ctx,
                                                         std::uint32_t event, IRvnBaseObject*,
                                                         IRvnBaseObject* target) {
    if (GetFeatureBits() & kFeatureOfflineHandling) return 1;
    switch (ReadOffline(*this, host, ctx, target)) {
    case Offline::missing: return kResultMissing;
    case Offline::no: return 1;
    case Offline::yes: break;
    }
    return Fire(*this, host, ctx, event, target, 1) | RULE_RESULT_CONNECTIVITY_EXIT;
}

Rule_OfflineTrustForSignedFiles::Rule_OfflineTrustForSignedFiles()
    : Rule(131167,
           u"Identify files that are signed by certificate of known clean reputation and mark them Most Likely "
           u"Trusted when offline",
           kOnConnectivity0, 11, kObjectScanEvents, 85, 3, 100, 1) {}

std::uint32_t Rule_OfflineTrustForSignedFiles::Evaluate(IRvnRulesEngineHost* host, RuleEventContext* ctx,
                                                        std::uint32_t event, IRvnBaseObject*,
                                                        IRvnBaseObject* target) {
    // Checked before the first attribute read, so a bypassed lookup ends the rule without a
    // missing result.
    if (IsReputationLookupBypassed(ctx)) return 1;
    switch (ReadOffline(*this, host, ctx, target)) {
    case Offline::missing: return kResultMissing;
    case Offline::no: return 1;
    case Offline::yes: break;
    }
    RuleLog(host, 0, u"OfflineCheck Passed");
    RuleItem signed_bits(RVN_ITEM_ID_FILE_SIGNED_BITS);
    if (!ReadRequired(*this, host, ctx, signed_bits, target)) return kResultMissing;
    // Any set bit passes, and which one it is makes no difference here; the trust itself comes
    // from the key lookup below.
    if (signed_bits.get_uint32() == 0) {
        RuleLog(host, 0, u"SignedBit Check Failed");
        return 1;
    }
    RuleItem key(RVN_ITEM_ID_FILE_CERT_EFFECTIVE_PUBLIC_KEY_SHA1);
    if (!ReadRequired(*this, host, ctx, key, target)) return kResultMissing;
    // Only a digest of its own length is looked up.
    const std::u16string text = Sha1ToHexText(key.get_buffer(), key.length());
    // A digest of the wrong length ends as not trusted with 1, unlike an absent one, which ends as
    // missing above.
    if (text.empty()) return 1;
    RuleLog(host, 0, u"Rule: %s(%d). Searching for pkSha1 => %s.", GetName(), GetId(), text);
    if (!FindTrustedKeySha1(text)) return 1;
    RuleLog(host, 0, u"Trusted Cert PKSHA1 - %s", text);
    // 0x1001 is the plain 1 that the other offline rules start from plus 0x1000, the bit
    // Rule_EngrixTrust also adds to its verdict.
    return Fire(*this, host, ctx, event, target, 0x1001) | RULE_RESULT_CONNECTIVITY_EXIT;
}

RVN_CONTENT_RULE_GETTER(Rule_OfflineHandlingOldRvn)
RVN_CONTENT_RULE_GETTER(Rule_OfflineHandlingNewRvn)
RVN_CONTENT_RULE_GETTER(Rule_OfflineHandlingHighSecurity)
RVN_CONTENT_RULE_GETTER(Rule_OfflineTrustForSignedFiles)

}  // namespace rvn_content
