// Trust from a file's signature and from single reputations other parties report.
#include <array>

#include "rules/framework/registry.h"
#include "rules/trust/trust_common.h"

namespace rvn_content {

using namespace Rvn;
using namespace trust;

// Turns signature data, or a single reputation supplied by another source, into trust for a file.
// The DRM, driver and utility rules run a common prologue over signature, certificate and server
// reputation, then add their own folder or feature tests. The generic and application rules do
// their own signature checks, and the last two rules rest on one attribute each. A file that
// passes is given the rule's m_reputation through ApplyVerdict. Order matters throughout: a
// required attribute that cannot be read ends the rule as missing, so moving a read before or
// after a test changes which outcome is reported.
RVN_TRUST_RULE_CLASS(Rule_GenericSigned)
RVN_TRUST_RULE_CLASS(Rule_SignedDRM)
RVN_TRUST_RULE_CLASS(Rule_SignedDriver)
RVN_TRUST_RULE_CLASS(Rule_SignedUtility)
RVN_TRUST_RULE_CLASS(Rule_SignedApplication)
RVN_TRUST_RULE_CLASS(Rule_VrdResponseAllowExecution)
RVN_TRUST_RULE_CLASS(Rule_ParentIsTrustedUpdater)

Rule_GenericSigned::Rule_GenericSigned()
    : Rule(196740, u"Identify trusted signed files", g_mandatory, 8, kObjectEvents, 85, 3, 100, kPhasePre) {}
Rule_SignedDRM::Rule_SignedDRM()
    : Rule(196739, u"Identify trusted signed Digital Rights Management (DRM) libraries", g_mandatory, 8,
           kObjectEvents, 85, 3, 100, kPhasePre) {}
Rule_SignedDriver::Rule_SignedDriver()
    : Rule(196738, u"Identify trusted signed drivers", g_mandatory, 8, kObjectEvents, 85, 3, 100, kPhasePre) {}
Rule_SignedUtility::Rule_SignedUtility()
    : Rule(196737, u"Identify trusted signed utility applications", g_mandatory, 8, kObjectEvents, 85, 3, 100,
           kPhasePre) {}
Rule_SignedApplication::Rule_SignedApplication()
    : Rule(196734, u"Identify trusted signed applications", g_mandatory, 8, kObjectEvents, 85, 3, 100, kPhasePre) {}
// The one rule of this group that is not registered with g_mandatory, and the one that passes 70
// instead of 85.
Rule_VrdResponseAllowExecution::Rule_VrdResponseAllowExecution()
    : Rule(65689, u"Identify files that Vrd does not report as suspicious.", kEvaluateConnectivity2, 8,
           kObjectEvents, 70, 1, 100, kPhasePre) {}
Rule_ParentIsTrustedUpdater::Rule_ParentIsTrustedUpdater()
    : Rule(65586, u"Identify trusted files from a trusted creator", g_mandatory, 8, kObjectEvents, 85, 3, 100,
           kPhasePre) {}

std::uint32_t Rule_GenericSigned::Evaluate(IRvnRulesEngineHost* host, RuleEventContext* ctx, std::uint32_t event,
                                           IRvnBaseObject*, IRvnBaseObject* target) {
    std::uint32_t result = RULE_RESULT_NO_VERDICT;
    RuleItem signed_bits(RVN_ITEM_ID_FILE_SIGNED_BITS);
    if (!ReadRequired(*this, host, ctx, signed_bits, target)) return result | RULE_RESULT_ATTRIBUTE_MISSING;
    // Read before the signed bits: an unsigned file without a server reputation is missing.
    std::uint32_t server = 0;
    if (!ReadServerReputation(*this, host, ctx, target, server)) return result | RULE_RESULT_ATTRIBUTE_MISSING;
    if (signed_bits.get_uint32() == 0) return result;
    // A value in `end` means the self-signed step has settled the outcome, and it is returned as
    // it is. An empty one lets the rule go on.
    if (auto end = SelfSignedStep(*this, host, ctx, target, result)) return *end;
    // Certificate and server must both reach 50. For the server only the low 16 bits count, so
    // 0x10032 is compared as 0x32, which is 50.
    const std::uint32_t certificate = GetCertificateReputation(host, ctx, target, 1);
    // A bypassed lookup (0) never trusts here.
    if (certificate < 50 || (server & 0xFFFF) < 50) return result;
    return ApplyVerdict(*this, host, ctx, event, target, m_reputation, result, VerdictMessage::fixed);
}

namespace {

// Selects log texts only; the tests and results of the prologue are the same for all three kinds.
enum class SignedLibrary { drm, driver, utility };

// The prologue of the signed-library rules: true to go on; otherwise `result` is what the
// test ends with.
bool SignedLibraryPrologue(Rule& rule, SignedLibrary kind, IRvnRulesEngineHost* host, RuleEventContext* ctx,
                           IRvnBaseObject* target, std::uint32_t& result) {
    RuleItem signed_bits(RVN_ITEM_ID_FILE_SIGNED_BITS);
    if (!ReadRequired(rule, host, ctx, signed_bits, target)) {
        result |= RULE_RESULT_ATTRIBUTE_MISSING;
        return false;
    }
    // Optional on purpose: without this reputation the signer's identity is checked further down,
    // so its absence must not end the rule.
    RuleItem certificate(RVN_ITEM_ID_FILE_CERT_EFFECTIVE_REPUTATION);
    const bool has_certificate = ReadOptional(rule, host, ctx, certificate, target, result);
    std::uint32_t server = 0;
    if (!ReadServerReputation(rule, host, ctx, target, server)) {
        result |= RULE_RESULT_ATTRIBUTE_MISSING;
        return false;
    }
    // Tested after the server read, in the same order as Rule_GenericSigned. An unsigned file
    // gives no verdict, not a missing attribute.
    if (signed_bits.get_uint32() == 0) {
        if (kind == SignedLibrary::utility)
            RuleLog(host, 1, u"Rule: SignedUtility : Missing or File signed attribute is 0");
        return false;
    }
    if (auto end = SelfSignedStep(rule, host, ctx, target, result)) {
        // Replaces `result` instead of adding flags to it, because the self-signed step returns
        // the complete outcome.
        result = *end;
        return false;
    }
    // A known certificate reputation decides alone: 0 or at least 50 passes and 1 to 49 fails,
    // without a look at the signer. Only when it could not be read does the Microsoft code signing
    // check take over. Note that 0 passes here, while Rule_GenericSigned refuses it.
    bool certificate_ok;
    if (has_certificate) {
        const std::uint32_t value = certificate.get_uint32();
        certificate_ok = value == 0 || value >= 50;
    } else {
        certificate_ok = IsMicrosoftCodeSigningSigner(host, ctx, target);
    }
    if (!certificate_ok) {
        // The kinds differ in wording and log level alone; all of them then end with no verdict. A
        // new enumerator needs its own case here, or its failure goes unlogged.
        switch (kind) {
            case SignedLibrary::drm:
                RuleLog(host, 1, u"Rule: SignedDRM : Missing certRep and Sub/Issuer unacceptable");
                break;
            case SignedLibrary::driver:
                RuleLog(host, 1, u"Rule: SignedDriver : Missing certRep and Subject/Issuer unacceptable");
                break;
            case SignedLibrary::utility:
                RuleLog(host, 0, u"Rule: %s : failed on certRep attribute check", rule.GetName());
                break;
        }
        return false;
    }
    // Server values 1 to 49 stop the rule. A 0 passes, unlike in Rule_GenericSigned, so a bypassed
    // lookup does not block these three rules.
    if (server >= 1 && server <= 49) {
        if (kind == SignedLibrary::utility) RuleLog(host, 1, u"Rule: SignedUtility : Missing Ztk Reputation or dirty");
        return false;
    }
    return true;
}

// The entries start at the colon, leaving the drive letter open, and are written in upper case.
// Their order has no effect on the outcome, since the search only records whether one of them
// matched.
constexpr std::array<std::u16string_view, 4> kDrmFolders = {
    u":\\PROGRAMDATA\\MICROSOFT\\WINDOWS\\DRM\\CACHE\\", u":\\PROGRAMDATA\\MICROSOFT\\WINDOWS\\DRM\\",
    u":\\USERS\\ALL USERS\\MICROSOFT\\WINDOWS\\DRM\\", u":\\USERS\\ALL USERS\\MICROSOFT\\WINDOWS\\DRM\\CACHE\\"};

}  // namespace

// Trust needs both the location and a bit in the static mask; a valid signature alone is not
// enough.
std::uint32_t Rule_SignedDRM::Evaluate(IRvnRulesEngineHost* host, RuleEventContext* ctx, std::uint32_t event,
                                       IRvnBaseObject*, IRvnBaseObject* target) {
    std::uint32_t result = RULE_RESULT_NO_VERDICT;
    if (!SignedLibraryPrologue(*this, SignedLibrary::drm, host, ctx, target, result)) return result;
    RuleItem name(RVN_ITEM_ID_NAME);
    if (!ReadRequired(*this, host, ctx, name, target)) return result | RULE_RESULT_ATTRIBUTE_MISSING;
    const std::u16string_view path = name.get_wstring();
    // An empty name counts as no verdict, not as a missing attribute, and leaves before the static
    // mask is read.
    if (path.empty()) return result;
    bool in_drm_folder = false;
    for (std::u16string_view folder : kDrmFolders)
        if (IsPathDepthInRange(path, folder, 0, 2)) {
            in_drm_folder = true;
            break;
        }
    RuleItem static_mask(RVN_ITEM_ID_PROFILE_FEATURE_STATIC_MASK);
    // Read even when the folder did not match, so a file outside the DRM folders still ends as
    // missing if its mask is unavailable. Moving the folder test up would change that result.
    if (!ReadRequired(*this, host, ctx, static_mask, target)) return result | RULE_RESULT_ATTRIBUTE_MISSING;
    if (!in_drm_folder || (static_mask.get_uint64() & 0x100) == 0) return result;
    return ApplyVerdict(*this, host, ctx, event, target, m_reputation, result, VerdictMessage::fixed);
}

// Same shape as Rule_SignedDRM, with a different location test and a different static mask bit.
std::uint32_t Rule_SignedDriver::Evaluate(IRvnRulesEngineHost* host, RuleEventContext* ctx, std::uint32_t event,
                                          IRvnBaseObject*, IRvnBaseObject* target) {
    std::uint32_t result = RULE_RESULT_NO_VERDICT;
    if (!SignedLibraryPrologue(*this, SignedLibrary::driver, host, ctx, target, result)) return result;
    RuleItem name(RVN_ITEM_ID_NAME);
    if (!ReadRequired(*this, host, ctx, name, target)) return result | RULE_RESULT_ATTRIBUTE_MISSING;
    const std::u16string_view path = name.get_wstring();
    if (path.empty()) return result;
    // Looks for the folder inside the path instead of at its start, so neither the drive nor the
    // name of the Windows directory matters.
    const bool in_driver_folder =
        Contains(path, u"\\SYSTEM32\\DRIVERS\\") || Contains(path, u"\\SYSTEM32\\DRIVERSTORE\\");
    RuleItem static_mask(RVN_ITEM_ID_PROFILE_FEATURE_STATIC_MASK);
    if (!ReadRequired(*this, host, ctx, static_mask, target)) return result | RULE_RESULT_ATTRIBUTE_MISSING;
    if (!in_driver_folder || (static_mask.get_uint64() & 0x800) == 0) return result;
    return ApplyVerdict(*this, host, ctx, event, target, m_reputation, result, VerdictMessage::fixed);
}

// Judges by feature masks alone and never reads the file name, so no folder list has to be kept
// for it.
std::uint32_t Rule_SignedUtility::Evaluate(IRvnRulesEngineHost* host, RuleEventContext* ctx, std::uint32_t event,
                                           IRvnBaseObject*, IRvnBaseObject* target) {
    std::uint32_t result = RULE_RESULT_NO_VERDICT;
    if (!SignedLibraryPrologue(*this, SignedLibrary::utility, host, ctx, target, result)) return result;
    RuleItem api(RVN_ITEM_ID_PROFILE_FEATURE_API_USAGE);
    RuleItem static_mask(RVN_ITEM_ID_PROFILE_FEATURE_STATIC_MASK);
    RuleItem location(RVN_ITEM_ID_PROFILE_FEATURE_LOCATION_MASK);
    RuleItem auto_run(RVN_ITEM_ID_PROFILE_FEATURE_AUTO_RUN_ENABLED);
    // All four must be readable before one is tested, so a missing auto-run value is reported even
    // for a file that the static mask would have turned away.
    for (RuleItem* item : {&api, &static_mask, &location, &auto_run})
        if (!ReadRequired(*this, host, ctx, *item, target)) return result | RULE_RESULT_ATTRIBUTE_MISSING;
    if ((static_mask.get_uint64() & 0x200) == 0) return result;
    // One hint is enough: the location bit or either of the two API bits. With location 0 and API
    // usage 0x2 the file goes on; with both 0 it stops.
    if ((location.get_uint64() & 0x8) == 0 && (api.get_uint64() & (0x10 | 0x2)) == 0) return result;
    // Any nonzero auto-run value rules the file out, whatever the other masks say.
    if (auto_run.get_uint64() != 0) return result;
    return ApplyVerdict(*this, host, ctx, event, target, m_reputation, result, VerdictMessage::fixed);
}

// Does not use the shared prologue and does not call ReadServerReputation: the certificate
// reputation has to reach 50, and placement and publisher tests narrow the result.
std::uint32_t Rule_SignedApplication::Evaluate(IRvnRulesEngineHost* host, RuleEventContext* ctx,
                                               std::uint32_t event, IRvnBaseObject*, IRvnBaseObject* target) {
    std::uint32_t result = RULE_RESULT_NO_VERDICT;
    RuleItem signed_bits(RVN_ITEM_ID_FILE_SIGNED_BITS);
    if (!ReadRequired(*this, host, ctx, signed_bits, target)) return kResultMissing;
    if (signed_bits.get_uint32() == 0) {
        RuleLog(host, 0, u"Rule: %s : failed on cert check", GetName());
        return result;
    }
    if (auto end = SelfSignedStep(*this, host, ctx, target, result)) return *end;
    // Fetched here but judged only after the reads below, so a missing attribute is reported ahead
    // of a low certificate reputation.
    const std::uint32_t certificate = GetCertificateReputation(host, ctx, target, 1);
    RuleItem name(RVN_ITEM_ID_NAME);
    if (!ReadRequired(*this, host, ctx, name, target)) return kResultMissing;
    const std::u16string_view path = name.get_wstring();
    bool program_data = false, user_profile = false;
    // The length check also protects substr(1), which throws on an empty view. Dropping the first
    // character makes the prefixes independent of the drive: C:\USERS\X\A.EXE is compared as
    // :\USERS\X\A.EXE. The comparison is case-sensitive and expects an upper-case path.
    if (path.size() >= 4) {
        const std::u16string_view rest = path.substr(1);
        program_data = rest.starts_with(u":\\PROGRAMDATA\\");
        // Below USERS, a path through APPDATA does not count as a profile location. It can still
        // pass by the location or environment bit tested later.
        if (!program_data)
            user_profile = rest.starts_with(u":\\DOCUMENTS AND SETTINGS\\") ||
                           (rest.starts_with(u":\\USERS\\") && !Contains(path, u"\\APPDATA\\"));
    }
    RuleItem environment(RVN_ITEM_ID_PROFILE_FEATURE_ENVIRONMENT_MASK);
    RuleItem location(RVN_ITEM_ID_PROFILE_FEATURE_LOCATION_MASK);
    RuleItem size(RVN_ITEM_ID_PROFILE_FEATURE_FILE_SIZE);
    RuleItem static_mask(RVN_ITEM_ID_PROFILE_FEATURE_STATIC_MASK);
    for (RuleItem* item : {&environment, &location, &size, &static_mask})
        if (!ReadRequired(*this, host, ctx, *item, target)) return kResultMissing;
    // Optional: the subject is needed only for the publisher exceptions, which are skipped without
    // it.
    RuleItem subject(RVN_ITEM_ID_FILE_CERT_EFFECTIVE_PUBLIC_KEY_SUBJECT);
    const bool has_subject = ReadOptional(*this, host, ctx, subject, target, result);

    // Captures by reference, so it returns `result` as it stands at the call, after the optional
    // read above has had its chance to change it.
    const auto fail = [&] {
        RuleLog(host, 0, u"Rule: %s : failed on attribute check", GetName());
        return result;
    };
    if (certificate < 50) return fail();
    // One of the four placements suffices; the file fails only when the location bit, both path
    // tests and the environment bit all say no.
    if ((location.get_uint64() & 0x8) == 0 && !program_data && !user_profile &&
        (environment.get_uint64() & 0x80) == 0)
        return fail();
    if (has_subject) {
        // The publisher must match a name exactly, including case and spacing. A subject that
        // matches none of them faces no further test.
        const std::u16string_view publisher = subject.get_wstring();
        const std::uint64_t mask = static_mask.get_uint64();
        const std::uint64_t bytes = size.get_uint64();
        if (publisher == u"Tamsin Vole") return fail();
        if (publisher == u"Mindspark Interactive Network" && (mask & 0x2) == 0) return fail();
        // With the mask bit set, size does not matter. Without it the file must lie strictly
        // between the bounds: 10240 bytes fail, 10241 pass, 149999 pass and 150000 fail.
        if (publisher == kDomainPublisher && (mask & 0x100) == 0 && (bytes <= 10240 || bytes >= 150000))
            return fail();
        // Here no mask bit lifts the size limits. Accepted sizes run from 1000001 to 2097151
        // bytes, just under 2 MiB.
        if (publisher == u"DotCash Limited" && (bytes <= 1000000 || bytes >= 2097152)) return fail();
    }
    return ApplyVerdict(*this, host, ctx, event, target, m_reputation, result, VerdictMessage::fixed);
}

std::uint32_t Rule_VrdResponseAllowExecution::Evaluate(IRvnRulesEngineHost* host, RuleEventContext* ctx,
                                                       std::uint32_t event, IRvnBaseObject*,
                                                       IRvnBaseObject* target) {
    RuleItem vrd(RVN_ITEM_ID_VRD_REPUTATION);
    if (!ReadRequired(*this, host, ctx, vrd, target)) return kResultMissing;
    // Only the low 16 bits hold the value compared: 0x10046 is taken as 0x46, which is 70, and
    // passes. A 0 ends with no verdict.
    if ((vrd.get_uint32() & 0xFFFF) < 50) return RULE_RESULT_NO_VERDICT;
    return ApplyVerdict(*this, host, ctx, event, target, m_reputation, RULE_RESULT_NO_VERDICT, VerdictMessage::fixed);
}

// Rests on the parent's local reputation alone; the file's own signature, path and masks are not
// consulted.
std::uint32_t Rule_ParentIsTrustedUpdater::Evaluate(IRvnRulesEngineHost* host, RuleEventContext* ctx,
                                                    std::uint32_t event, IRvnBaseObject*, IRvnBaseObject* target) {
    RuleItem parent(RVN_ITEM_ID_PARENT_LOCAL_REPUTATION);
    if (!ReadRequired(*this, host, ctx, parent, target)) return kResultMissing;
    // Exactly 100 is required, not a minimum: a parent at 99 passes nothing on.
    if (parent.get_uint32() != 100) return RULE_RESULT_NO_VERDICT;
    return ApplyVerdict(*this, host, ctx, event, target, m_reputation, RULE_RESULT_NO_VERDICT, VerdictMessage::fixed);
}

RVN_CONTENT_RULE_GETTER(Rule_GenericSigned)
RVN_CONTENT_RULE_GETTER(Rule_SignedDRM)
RVN_CONTENT_RULE_GETTER(Rule_SignedDriver)
RVN_CONTENT_RULE_GETTER(Rule_SignedUtility)
RVN_CONTENT_RULE_GETTER(Rule_SignedApplication)
RVN_CONTENT_RULE_GETTER(Rule_VrdResponseAllowExecution)
RVN_CONTENT_RULE_GETTER(Rule_ParentIsTrustedUpdater)

}  // namespace rvn_content
