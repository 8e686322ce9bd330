// Outside reputations carried into the evaluation: cloud, enterprise, certificate, vendor
// and trust validation, and the selection that bypasses the cloud lookups.
#include "reputation/engine/item_ids.h"
#include "rules/catalogue/catalogue.h"
#include "rules/framework/context.h"
#include "rules/framework/features.h"
#include "rules/framework/globals.h"
#include "rules/framework/registry.h"
#include "rules/helpers/helpers.h"

namespace rvn_content {

using namespace catalogue;
using Rvn::RULE_RESULT_ATTRIBUTE_MISSING;

namespace {

// Joined to the plain result 1 this makes 0x1001; applying the verdict turns the low 1 into 4, so
// callers see 0x1004.
constexpr std::uint32_t kDecided = 0x1000;
constexpr std::uint32_t kStopEvent = 0x204;   // verdict bit without a verdict: the event's run ends
constexpr std::uint32_t kMissingOpen = 0x601;  // missing, connectivity exit

// The cloud and enterprise lookups: a value of 1 to 15 or 85 and above is applied; a
// missing value is decided by the network status (`stops` says which statuses end the run).
std::uint32_t ServerReputation(Rule& rule, IRvnRulesEngineHost* host, RuleEventContext* ctx, std::uint32_t event,
                               IRvnBaseObject* target, std::uint32_t id, const char16_t* failed_line,
                               bool (*stops)(std::uint32_t code, std::int32_t status)) {
    // Asked before either host query, so a file marked by Rule_KtnFileRepBypass costs no lookup.
    // The mark sits in the shared context, so that rule has to run earlier in the same evaluation.
    if (IsReputationLookupBypassed(ctx)) return 1;
    RuleItem value(id);
    const std::uint32_t code = HostGetData(host, ctx, value, target);
    // Code 4 is the host's "no answer". Only then is the network status asked, because the reason
    // for the gap decides whether the run may go on.
    if (code == 4) {
        RuleItem status(RVN_ITEM_ID_ZTK_NETWORK_STATUS);
        const std::uint32_t status_code = HostGetData(host, ctx, status, target);
        // A status that can't be read becomes 0, so `stops` gets the query's code as well and can
        // tell an unread status from a real one.
        const std::int32_t s = status_code == 0 && status.has_value() ? status.get_int32() : 0;
        if (stops(status_code, s)) {
            RuleLog(host, 0, failed_line, status_code, s);
            RuleLog(host, 1, u"Rule: %s : missing attr", rule.GetName());
            RuleLog(host, 1, u"Rule: %s : finalized", rule.GetName());
            return kStopEvent;
        }
        RuleLog(host, 1, u"Rule: %s : missing attr", rule.GetName());
        return kMissingOpen;
    }
    // Other error codes, and a success that carries no value, end with the plain 1: no verdict and
    // no missing mark.
    if (code != 0 || !value.has_value()) return 1;
    const std::uint16_t rep = static_cast<std::uint16_t>(value.get_uint32());
    // 16 to 84 is left open here: 15 and 99 are applied, 16 and 84 return 1.
    // Rule_KtnFileRepLessConclusive takes up 30 and 70 from that gap. ApplyVerdict may also hold a
    // verdict back and return the 0x1001 it was given.
    if ((rep >= 1 && rep <= 15) || rep >= 85)
        return ApplyVerdict(rule, host, ctx, event, target, rep, 0x1001, VerdictMessage::computed);
    return 1;
}

}  // namespace

Rule_KtnFileRep::Rule_KtnFileRep()
    : Rule(196612, u"Use Ktn file reputation to identify trusted or malicious files", g_mandatory, 11,
           kObjectScanEvents, kComputedReputation, 3, 100, 1) {}

// A missing cloud value lets the run go on only when the status was read and is 1 or 3, giving
// 0x601. Status 2 or an unread status gives 0x204. The lambda must stay without captures, since it
// is passed as a plain function pointer.
std::uint32_t Rule_KtnFileRep::Evaluate(IRvnRulesEngineHost* host, RuleEventContext* ctx, std::uint32_t event,
                                        IRvnBaseObject*, IRvnBaseObject* target) {
    return ServerReputation(*this, host, ctx, event, target, RVN_ITEM_ID_KTN_FILE_REPUTATION,
                            u"Ktn File rep failed: %d, %d",
                            [](std::uint32_t code, std::int32_t s) { return code != 0 || (s != 1 && s != 3); });
}

Rule_AdminFileRep::Rule_AdminFileRep()
    : Rule(131074, u"Use Enterprise file reputation to identify trusted or malicious files", g_mandatory, 11,
           kObjectScanEvents, kComputedReputation, 1, 100, 1) {}

// The status test differs from the cloud rule's: here status 1 ends the run with 0x204, while 2
// and 3 go on with 0x601. An unread status ends the run in both rules.
std::uint32_t Rule_AdminFileRep::Evaluate(IRvnRulesEngineHost* host, RuleEventContext* ctx, std::uint32_t event,
                                          IRvnBaseObject*, IRvnBaseObject* target) {
    return ServerReputation(*this, host, ctx, event, target, RVN_ITEM_ID_ENTERPRISE_FILE_REPUTATION,
                            u"Admin File rep failed: %d, %d",
                            [](std::uint32_t code, std::int32_t s) { return code != 0 || s == 1; });
}

Rule_KtnFileRepBypass::Rule_KtnFileRepBypass()
    : Rule(65539, u"Bypass Lookup for files based on selection criteria", kOnConnectivity0, 11, kObjectScanEvents, 0, 3,
           214, 1) {}

// Gives no verdict and returns 1 in every case; its whole effect is the bit in ctx->ruleFlags,
// which ServerReputation checks first.
std::uint32_t Rule_KtnFileRepBypass::Evaluate(IRvnRulesEngineHost* host, RuleEventContext* ctx, std::uint32_t,
                                              IRvnBaseObject* actor, IRvnBaseObject* target) {
    // The feature bit is tested first, so the selection isn't evaluated at all while the feature
    // is off.
    if ((GetFeatureBits() & kFeatureKtnRep) && MatchesBypassSelection(host, ctx, actor, target))
        ctx->ruleFlags |= kRuleFlagLookupBypassed;
    return 1;
}

Rule_KtnFileRepLessConclusive::Rule_KtnFileRepLessConclusive()
    : Rule(262201, u"Use Ktn file reputation to identify files that Might be Trusted or Might be Malicious",
           kOnConnectivity1, 11, kObjectScanEvents, kComputedReputation, 3, 100, 1) {}

// Handles just two cloud values. 70 is applied as it stands; 30 is lowered to 15 when the original
// response and the selection criteria both point that way. The results carry no kDecided, so a
// verdict here reads 4, not 0x1004.
std::uint32_t Rule_KtnFileRepLessConclusive::Evaluate(IRvnRulesEngineHost* host, RuleEventContext* ctx,
                                                      std::uint32_t event, IRvnBaseObject* actor,
                                                      IRvnBaseObject* target) {
    RuleItem value(RVN_ITEM_ID_KTN_FILE_REPUTATION);
    if (!ReadRequired(*this, host, ctx, value, target)) return kResultMissing;
    // Needed even for 70, which doesn't use it: without the original response the rule ends before
    // looking at the value.
    RuleItem original(RVN_ITEM_ID_KTN_FILE_REPUTATION_ORIGINAL_RESPONSE);
    if (!ReadRequired(*this, host, ctx, original, target)) return kResultMissing;
    const std::uint16_t rep = static_cast<std::uint16_t>(value.get_uint32());
    if (rep == 70) return ApplyVerdict(*this, host, ctx, event, target, 70, 1, VerdictMessage::computed);
    if (rep != 30) return 1;

    // Both optional reads below may add the missing mark to this, and it travels into the final
    // result: with neither digest present, a verdict returns 0x204.
    std::uint32_t base = 1;
    RuleItem issuer(RVN_ITEM_ID_FILE_CERT_EFFECTIVE_ISSUER_PUBLIC_KEY_SHA1);
    const bool has_issuer = ReadOptional(*this, host, ctx, issuer, target, base);
    RuleItem key(RVN_ITEM_ID_FILE_CERT_EFFECTIVE_PUBLIC_KEY_SHA1);
    const bool has_key = ReadOptional(*this, host, ctx, key, target, base);
    // Issued by another key: the certificate speaks for the file.
    if (has_issuer && has_key && !IsSameKeyHash(issuer, key, host)) return base;

    // Left until after the certificate check, so the criteria are worked out only for a file of
    // value 30 that is still open.
    const std::uint64_t criteria = GetSelectionCriteria(host, ctx, actor, target);
    // Only the low byte counts: 272 is 0x110, whose low byte is 0x10, so it passes the test for 16
    // just as a plain 16 does.
    const std::uint32_t ktn = original.get_uint32() & 0xFF;
    // Both branches lead to the same verdict of 15 and differ only in the line logged; with both
    // criteria set, the file name is the one reported.
    if ((criteria & SELECTION_CRITERIA_HEX_FILENAME) && ktn == 16)
        RuleLog(host, 0,
                u"SELECTION_CRITERIA_HEX_FILENAME criteria matched with KtnValue %d.  Setting reputation to "
                u"ASSUMED_DIRTY",
                16);
    else if ((criteria & SELECTION_CRITERIA_INTERNET_DOWNLOAD) && ktn == 16)
        RuleLog(host, 0,
                u"SELECTION_CRITERIA_INTERNET_DOWNLOAD criteria matched with KtnValue %d.  Setting reputation to "
                u"ASSUMED_DIRTY",
                16);
    else
        return base;
    return ApplyVerdict(*this, host, ctx, event, target, 15, base, VerdictMessage::computed);
}

Rule_CertRep::Rule_CertRep()
    : Rule(458753, u"Use certificate reputation to identify trusted or malicious files", g_mandatory, 11,
           kObjectScanEvents, kComputedReputation, 3, 100, 1) {}

// Weighs three things in order: the certificate's own reputation, a revocation for some products,
// then an override. An override that is present settles the matter alone; without one, only a
// certificate of 85 or more gives a verdict.
std::uint32_t Rule_CertRep::Evaluate(IRvnRulesEngineHost* host, RuleEventContext* ctx, std::uint32_t event,
                                     IRvnBaseObject*, IRvnBaseObject* target) {
    std::uint32_t base = 1;
    RuleItem mask(RVN_ITEM_ID_PROFILE_FEATURE_STATIC_MASK);
    ReadOptional(*this, host, ctx, mask, target, base);
    RuleItem certificate(RVN_ITEM_ID_FILE_CERT_EFFECTIVE_REPUTATION);
    if (!ReadRequired(*this, host, ctx, certificate, target)) return base | RULE_RESULT_ATTRIBUTE_MISSING;
    const std::uint16_t cert = static_cast<std::uint16_t>(certificate.get_uint32());
    RuleLog(host, 0, u"Ztk Cert Rep %d", cert);
    // Stored before the exit below, so a certificate of 0 or 50 is cached too, even though it
    // leads to no verdict here.
    ctx->certificateReputationCache = cert;
    // 0 and 50 say nothing for or against the file, and the override isn't consulted: certificate
    // 50 with override 15 still returns without a verdict.
    if (cert == 0 || cert == 50) return base;

    if (ProductClassOf(GetProductId()) & 2) {
        RuleItem revoked(RVN_ITEM_ID_KTN_CERTIFICATE_REVOKED);
        // A revocation withholds the verdict but doesn't condemn the file. If the value can't be
        // read, base takes the missing mark and the certificate still counts.
        if (ReadOptional(*this, host, ctx, revoked, target, base) && revoked.get_uint32() != 0) {
            RuleLog(host, 1, u"Certificate is Ktn revoked.  Cert rep is not authoritative.");
            return base;
        }
    }

    RuleItem override_rep(RVN_ITEM_ID_CERT_REP_OVERRIDDEN_FILE_REPUTATION);
    const std::uint32_t code = HostGetData(host, ctx, override_rep, target);
    if (code != 0) {
        RuleLog(host, 1, u"Rule: %s : missing optional attr: %s", GetName(), ItemIdName(override_rep.id()));
        RuleLog(host, 0, u"Rule: %s : GetData error code: %d", GetName(), code);
        // With certificate 99 and no override the parts add up to 0x1204: kDecided 0x1000, this
        // mark 0x200 and the verdict's 4.
        base |= RULE_RESULT_ATTRIBUTE_MISSING;
    }
    RuleLog(host, 0, u"dataResult => %d", code);
    if (code == 0 && override_rep.has_value()) {
        const std::uint16_t over = static_cast<std::uint16_t>(override_rep.get_uint32());
        // A neutral override cancels the certificate: 99 overridden by 50 ends here and never
        // reaches the test for 85 below.
        if (over == 0 || over == 50) {
            RuleLog(host, 0, u"Override reputation %d ", over);
            return base;
        }
        return ApplyVerdict(*this, host, ctx, event, target, over, base | kDecided, VerdictMessage::computed);
    }
    // A low certificate gives no verdict by itself: 30 without an override falls through to base.
    if (cert >= 85) return ApplyVerdict(*this, host, ctx, event, target, cert, base | kDecided, VerdictMessage::computed);
    return base;
}

// Fire takes no reputation argument, so the fixed 99 given here is the one applied, where the
// neighbouring rules pass kComputedReputation.
Rule_TrustedVendor::Rule_TrustedVendor()
    : Rule(65591, u"Identify certificates needing reputation correction", g_mandatory, 11, kObjectScanEvents, 99, 3,
           100, 1) {}

// Has two separate grounds for its verdict: subject and issuer belonging to the same known vendor,
// or a subject that is the maker itself. The low value list can stop only the second, because the
// first has already fired by then.
std::uint32_t Rule_TrustedVendor::Evaluate(IRvnRulesEngineHost* host, RuleEventContext* ctx, std::uint32_t event,
                                           IRvnBaseObject*, IRvnBaseObject* target) {
    RuleItem issuer(RVN_ITEM_ID_FILE_CERT_EFFECTIVE_PUBLIC_KEY_ISSUER);
    RuleItem key(RVN_ITEM_ID_FILE_CERT_EFFECTIVE_PUBLIC_KEY_SHA1);
    RuleItem subject(RVN_ITEM_ID_FILE_CERT_EFFECTIVE_PUBLIC_KEY_SUBJECT);
    RuleItem certificate(RVN_ITEM_ID_FILE_CERT_EFFECTIVE_REPUTATION);
    // All four are needed; the first one absent ends the rule before any name is compared.
    for (RuleItem* item : {&issuer, &key, &subject, &certificate})
        if (!ReadRequired(*this, host, ctx, *item, target)) return kResultMissing;
    const std::uint32_t cert = certificate.get_uint32();
    if (cert <= 84) {
        RuleLog(host, 0, u"Rule: TrustedVendor : Cert has rep %i", cert);
        return 1;
    }
    RuleLog(host, 0, u"Rule: TrustedVendor : Subject: %s", subject.get_wstring());
    RuleLog(host, 0, u"Rule: TrustedVendor : Issuer: %s", issuer.get_wstring());
    const std::int32_t subject_group = SignerNameGroup(CodeSigningSignerNames, subject.get_wstring());
    const std::int32_t issuer_group = SignerNameGroup(CodeSigningIssuerNames, issuer.get_wstring());

    std::uint32_t result = 1;
    // Group 0 means the name isn't listed. Without the first test two unknown names would count as
    // a pair, 0 being equal to 0.
    if (subject_group != 0 && subject_group == issuer_group)
        result = Fire(*this, host, ctx, event, target, 0x1001);

    // Only a 20-byte SHA-1 can be compared with the list; another length is logged and the maker
    // check below still runs.
    if (key.length() == 20) {
        // The text must have the list's form, 0x and upper-case digits, since the comparison is
        // exact. The entry found is a view into the constant list, so it doesn't depend on this
        // string.
        const std::u16string text = Sha1ToHexText(key.get_buffer(), key.length());
        const std::u16string_view entry = FindLowValueCertificate(text);
        if (!entry.empty()) {
            RuleLog(host, 0, u"Rule: TrustedVendor : identified low value cert, exiting\n[%s]", entry);
            return result;
        }
    } else {
        RuleLog(host, 1, u"Rule: TrustedVendor : SHA1 has incorrect size : %i", static_cast<std::uint32_t>(key.length()));
    }
    // The issuer plays no part here. Passing result on keeps what the vendor pair may already have
    // set.
    if (subject_group == kVendorMaker) return Fire(*this, host, ctx, event, target, result | kDecided);
    return result;
}

Rule_DwtTrusted::Rule_DwtTrusted()
    : Rule(65556, u"Identify trusted files with Tarvex Privileges", g_mandatory, 11, kObjectScanEvents,
           kComputedReputation, 3, 100, 1) {}

// Needs bit 0x2 of the state and bit 0x1 of the privileges together: state 3 with privileges 1
// gives 99, while 1 with 1 or 2 with 2 gives nothing. Either value missing ends the rule.
std::uint32_t Rule_DwtTrusted::Evaluate(IRvnRulesEngineHost* host, RuleEventContext* ctx, std::uint32_t event,
                                        IRvnBaseObject*, IRvnBaseObject* target) {
    RuleItem state(RVN_ITEM_ID_DWT_VALIDATION_STATE);
    if (!ReadRequired(*this, host, ctx, state, target)) return kResultMissing;
    RuleItem privileges(RVN_ITEM_ID_DWT_TRUST_PRIVILEGES);
    if (!ReadRequired(*this, host, ctx, privileges, target)) return kResultMissing;
    if ((state.get_uint32() & 0x2) && (privileges.get_uint32() & 0x1))
        return ApplyVerdict(*this, host, ctx, event, target, 99, 0x1001, VerdictMessage::computed);
    return 1;
}

// The tests reach each rule through its Get_ function, so a new rule class in this family needs
// its own line here.
RVN_CONTENT_RULE_GETTER(Rule_KtnFileRep)
RVN_CONTENT_RULE_GETTER(Rule_AdminFileRep)
RVN_CONTENT_RULE_GETTER(Rule_KtnFileRepBypass)
RVN_CONTENT_RULE_GETTER(Rule_KtnFileRepLessConclusive)
RVN_CONTENT_RULE_GETTER(Rule_CertRep)
RVN_CONTENT_RULE_GETTER(Rule_TrustedVendor)
RVN_CONTENT_RULE_GETTER(Rule_DwtTrusted)

}  // namespace rvn_content
