// Trust for .NET framework folders, native images, and help and language-resource libraries.
#include <array>

#include "rules/framework/globals.h"
#include "rules/framework/registry.h"
#include "rules/trust/trust_common.h"

namespace rvn_content {

using namespace Rvn;
using namespace trust;

// Decides whether a library in a .NET, native-image or help-file setting earns the rule's
// reputation. Each Evaluate reads attributes of the target, and in three rules of the acting
// process too, and leaves at the first condition that does not hold. An unreadable required
// attribute ends with kResultMissing, while a failed condition ends with the result so far, which
// starts as no verdict. Only a target that passes the conditions reaches ApplyVerdict, which
// receives m_reputation and the result built up to then. The rules keep no state of their own
// between calls.
RVN_TRUST_RULE_CLASS(Rule_DotNetAssemblies)
RVN_TRUST_RULE_CLASS(Rule_UnsignedDotNetAssemblies)
RVN_TRUST_RULE_CLASS(Rule_UnsignedNativeImageFiles)
RVN_TRUST_RULE_CLASS(Rule_DotNetSingletons)
RVN_TRUST_RULE_CLASS(Rule_HelpFiles)
RVN_TRUST_RULE_CLASS(Rule_MuiFiles)

Rule_DotNetAssemblies::Rule_DotNetAssemblies()
    : Rule(196747, u"Identify trusted DOTNet assemblies", g_mandatory, 8, kObjectEvents, 70, 3, 100, kPhasePre) {}
Rule_UnsignedDotNetAssemblies::Rule_UnsignedDotNetAssemblies()
    : Rule(65673, u"Identify unsigned DOTNet assemblies that Might Be Trusted", kOnConnectivity1, 8, kObjectEvents,
           70, 3, 100, kPhasePre) {}
Rule_UnsignedNativeImageFiles::Rule_UnsignedNativeImageFiles()
    : Rule(196744, u"Identify unsigned NativeImage Files that Might Be Trusted", kOnConnectivity1, 8,
           kObjectEvents, 70, 3, 100, kPhasePre) {}
Rule_DotNetSingletons::Rule_DotNetSingletons()
    : Rule(196746, u"Identify trusted unsigned Microsoft DOTNet assemblies", kOnConnectivity1, 8, kObjectEvents, 85,
           3, 100, kPhasePre) {}
Rule_HelpFiles::Rule_HelpFiles()
    : Rule(131200, u"Identify trusted help resource libraries", g_mandatory, 8, kObjectEvents, 85, 3, 100,
           kPhasePre) {}
Rule_MuiFiles::Rule_MuiFiles()
    : Rule(131199, u"Identify trusted Help resource libraries", g_mandatory, 8, kObjectEvents, 85, 3, 100,
           kPhasePre) {}

namespace {

// These patterns start at the colon, so a match does not depend on the drive letter. They are
// written in upper case, like the other path and extension literals here.
constexpr std::u16string_view kWindowsAssembly = u":\\WINDOWS\\ASSEMBLY\\";
constexpr std::u16string_view kNetAssembly = u":\\WINDOWS\\MICROSOFT.NET\\ASSEMBLY\\";
// The closing backslash keeps this pattern from matching FRAMEWORK64, which is why that folder has
// a pattern of its own.
constexpr std::u16string_view kNetFramework = u":\\WINDOWS\\MICROSOFT.NET\\FRAMEWORK\\";
constexpr std::u16string_view kNetFramework64 = u":\\WINDOWS\\MICROSOFT.NET\\FRAMEWORK64\\";
// This is the common beginning of the three MICROSOFT.NET patterns above, so it accepts whatever
// they accept and other subfolders as well. Only Rule_DotNetSingletons uses it, because that rule
// also checks the acting process closely.
constexpr std::u16string_view kNetFolder = u":\\WINDOWS\\MICROSOFT.NET\\";
constexpr std::array<std::u16string_view, 4> kFrameworkPrefixes = {kWindowsAssembly, kNetAssembly, kNetFramework,
                                                                   kNetFramework64};
// The bits are 0x10000, 0x8000, 0x4000, 0x800, 0x80 and 0x1. It is tested with a plain AND, so a
// single one of them in the static mask is enough to refuse the file.
constexpr std::uint64_t kNativeImageUnexpected = 0x1C881;

// The signer names the framework's own process may carry, A-Z folded over each name.
const std::array<SignerNameEntry, 3> kFrameworkSigners = {{{u"MICROSOFT CORPORATION", 1},
                                                           {u"MICROSOFT WINDOWS", 1},
                                                           {u"MICROSOFT DYNAMIC CODE PUBLISHER", 1}}};

}  // namespace

// Two gates come first, a static mask bit and a framework folder. After them up to three separate
// grounds are tried: enterprise spread, product class, and general prevalence. One ground that
// holds is enough for a verdict.
std::uint32_t Rule_DotNetAssemblies::Evaluate(IRvnRulesEngineHost* host, RuleEventContext* ctx,
                                              std::uint32_t event, IRvnBaseObject*, IRvnBaseObject* target) {
    std::uint32_t result = RULE_RESULT_NO_VERDICT;
    RuleItem static_mask(RVN_ITEM_ID_PROFILE_FEATURE_STATIC_MASK);
    if (!ReadRequired(*this, host, ctx, static_mask, target)) return kResultMissing;
    // The mask is tested before the name is read, so a file without bit 0x400 ends with no verdict
    // even when its name is unreadable.
    if ((static_mask.get_uint64() & 0x400) == 0) return result;
    RuleItem name(RVN_ITEM_ID_NAME);
    if (!ReadRequired(*this, host, ctx, name, target)) return kResultMissing;
    // The view does not own its characters, so the item it was taken from has to stay in scope for
    // as long as the path is used.
    const std::u16string_view path = name.get_wstring();
    if (path.empty()) return result;
    bool in_framework = false;
    // The file may lie from 0 to 10 levels below one of the prefixes. The first prefix that fits
    // settles it, so their order does not affect the outcome.
    for (std::u16string_view prefix : kFrameworkPrefixes)
        if (IsPathDepthInRange(path, prefix, 0, 10)) {
            in_framework = true;
            break;
        }
    if (!in_framework) return result;

    // The checks are independent: each that holds sets the reputation again, unless a
    // tail already stopped at the connectivity gate.
    const auto trust = [&] {
        if ((result & RULE_RESULT_CONNECTIVITY_EXIT) == 0)
            result = ApplyVerdict(*this, host, ctx, event, target, m_reputation, result, VerdictMessage::fixed);
    };
    // The two low bits are tested separately. A class of 1 tries only the enterprise ground, 2
    // only the unconditional one, and 3 would try both.
    const std::uint32_t product_class = ProductClassOf(GetProductId());
    if (product_class & 1) {
        const std::uint64_t size = ReadEnterpriseSize(*this, host, ctx, target, result);
        // Both limits are strict: a ratio of 0.03 with a size of 50 is not enough, while the same
        // ratio with 51 is.
        if (GetEnterprisePrevalenceRatio(host, ctx, target) > 0.02 && size > 50) trust();
    }
    // For this product class the folder and the mask bit are sufficient, with no prevalence asked
    // for.
    if (product_class & 2) trust();
    std::uint32_t days = 0, count = 0;
    // The days and count are compared only when the lookup succeeds. A count of 1001 over 31 days
    // passes; 1000 over 31 days, or 1001 over 30, does not.
    if (GetFilePrevalence(host, ctx, target, &days, &count) && count > 1000 && days > 30) trust();
    return result;
}

// Works by exclusion. A target in an assembly folder is accepted unless its folder is on the
// disallowed list, the acting process has a low local reputation, or one of five profile features
// carries an unwanted value.
std::uint32_t Rule_UnsignedDotNetAssemblies::Evaluate(IRvnRulesEngineHost* host, RuleEventContext* ctx,
                                                      std::uint32_t event, IRvnBaseObject* actor,
                                                      IRvnBaseObject* target) {
    std::uint32_t result = RULE_RESULT_NO_VERDICT;
    RuleItem name(RVN_ITEM_ID_NAME);
    if (!ReadRequired(*this, host, ctx, name, target)) return kResultMissing;
    const std::u16string_view path = name.get_wstring();
    if (!Contains(path, kWindowsAssembly) && !Contains(path, kNetAssembly)) {
        RuleLog(host, 0, u"Target filepath not in Assembly location");
        return result;
    }
    // A path that does not split cannot be checked against the disallowed folders.
    const PathParts parts = SplitParts(path);
    if (!parts.split) {
        RuleLog(host, 0, u"Target filepath does not split");
        return result;
    }
    if (MatchesFolder(FolderPattern::disallowedAssembly, parts.folder)) {
        RuleLog(host, 0, u"Target is in disallowed folder");
        return result;
    }
    RuleItem actor_local(RVN_ITEM_ID_LOCAL_REPUTATION);
    // The actor's reputation is required here, so failing to read it ends the rule.
    // Rule_UnsignedNativeImageFiles makes the same check but goes on without the value.
    if (!ReadRequired(*this, host, ctx, actor_local, actor)) return kResultMissing;
    const std::uint32_t local = actor_local.get_uint32();
    RuleLog(host, 0, u"actorLocalRep is %d", local);
    // Only 1 to 49 stops the rule. A value of 0 goes on just as 50 does, so this is not the same
    // as testing for less than 50.
    if (local >= 1 && local <= 49) {
        RuleLog(host, 0, u"Exit on Actor Dirty reputation");
        return result;
    }
    RuleItem attributes(RVN_ITEM_ID_PROFILE_FEATURE_FILE_ATTRIBUTES);
    RuleItem api(RVN_ITEM_ID_PROFILE_FEATURE_API_USAGE);
    RuleItem static_mask(RVN_ITEM_ID_PROFILE_FEATURE_STATIC_MASK);
    RuleItem environment(RVN_ITEM_ID_PROFILE_FEATURE_ENVIRONMENT_MASK);
    RuleItem appended(RVN_ITEM_ID_PROFILE_FEATURE_APPENDED_DATA_SIZE);
    // All five are read before one is judged, so a missing attribute gives kResultMissing even if
    // another would have excluded the file.
    for (RuleItem* item : {&attributes, &api, &static_mask, &environment, &appended})
        if (!ReadRequired(*this, host, ctx, *item, target)) return kResultMissing;
    // One hit in one feature is enough. The masks combine bits with an OR meaning: an API usage of
    // 0x40 alone excludes the file although 0x400 is clear, and so does an appended size of 1.
    const bool excluded = (attributes.get_uint64() & 0x6) != 0 || (api.get_uint64() & 0x440) != 0 ||
                          (static_mask.get_uint64() & 0x8080) != 0 || (environment.get_uint64() & 0x80000) != 0 ||
                          appended.get_uint64() != 0;
    if (excluded) {
        RuleLog(host, 0, u"Failed on exclusion criteria");
        return result;
    }
    return ApplyVerdict(*this, host, ctx, event, target, m_reputation, result, VerdictMessage::fixed);
}

// Accepts native images in two places with different demands. Below the Windows assembly folder a
// few mask checks suffice; below a CLR folder the target must also fit a folder pattern and have
// more mask bits set. The acting process is checked before either.
std::uint32_t Rule_UnsignedNativeImageFiles::Evaluate(IRvnRulesEngineHost* host, RuleEventContext* ctx,
                                                      std::uint32_t event, IRvnBaseObject* actor,
                                                      IRvnBaseObject* target) {
    std::uint32_t result = RULE_RESULT_NO_VERDICT;
    RuleItem name(RVN_ITEM_ID_NAME);
    if (!ReadRequired(*this, host, ctx, name, target)) return kResultMissing;
    RuleItem actor_local(RVN_ITEM_ID_LOCAL_REPUTATION);
    // A failed read skips the reputation check instead of ending the rule. The result is handed to
    // the read, so what it records there stays in the value returned later.
    if (ReadOptional(*this, host, ctx, actor_local, actor, result)) {
        const std::uint32_t local = actor_local.get_uint32();
        if (local >= 1 && local <= 49) {
            RuleLog(host, 0, u"Exit on Actor Dirty reputation");
            return result;
        }
    }
    const std::u16string_view path = name.get_wstring();
    // Kept in a variable because it also picks the branch below. A path that matches both
    // locations is judged as an assembly-folder path.
    const bool in_assembly = Contains(path, kWindowsAssembly);
    if (!in_assembly && !Contains(path, u"\\AC\\MICROSOFT\\CLR")) {
        RuleLog(host, 0, u"Target filepath not in Assembly or AppData NativeImages location");
        return result;
    }
    RuleItem static_mask(RVN_ITEM_ID_PROFILE_FEATURE_STATIC_MASK);
    RuleItem appended(RVN_ITEM_ID_PROFILE_FEATURE_APPENDED_DATA_SIZE);
    for (RuleItem* item : {&static_mask, &appended})
        if (!ReadRequired(*this, host, ctx, *item, target)) return kResultMissing;
    const std::uint64_t mask = static_mask.get_uint64();
    // Captures the result by reference, so it returns the current value, including anything the
    // optional actor read added.
    const auto unexpected = [&] {
        RuleLog(host, 0, u" NativeImages Finalize Fail In Assembly folder:  STATIC_MASK has unexpected value");
        return result;
    };
    if (in_assembly) {
        if (mask & kNativeImageUnexpected) return unexpected();
        // Bit 0x2 must be set and nothing may be appended. These two failures end without a log
        // line, unlike an unexpected bit.
        if ((mask & 0x2) == 0 || appended.get_uint64() != 0) return result;
    } else {
        // The mask is tested first, so the path is split and its folder compared only when no
        // unexpected bit is set.
        if ((mask & kNativeImageUnexpected) ||
            !MatchesFolder(FolderPattern::packageNativeImages, SplitParts(path).folder))
            return unexpected();
        // Bits 0x400, 0x200, 0x100 and 0x2 must all be set, hence the comparison with the full
        // value. A mask of 0x502 leaves 0x502 after the AND and is refused because 0x200 is
        // missing.
        if ((mask & 0x702) != 0x702 || appended.get_uint64() != 0) return result;
    }
    return ApplyVerdict(*this, host, ctx, event, target, m_reputation, result, VerdictMessage::fixed);
}

// Ties trust in the target to the process that handles it. The actor must be the .NET service
// executable in a framework folder, with version details, sufficient local and certificate
// reputation, and a listed signer. Only then are the target's own mask, version texts, entry point
// and appended data examined.
std::uint32_t Rule_DotNetSingletons::Evaluate(IRvnRulesEngineHost* host, RuleEventContext* ctx, std::uint32_t event,
                                              IRvnBaseObject* actor, IRvnBaseObject* target) {
    std::uint32_t result = RULE_RESULT_NO_VERDICT;
    RuleItem name(RVN_ITEM_ID_NAME);
    if (!ReadRequired(*this, host, ctx, name, target)) return kResultMissing;
    const std::u16string_view path = name.get_wstring();
    if (!Contains(path, kWindowsAssembly) && !Contains(path, kNetFolder)) return result;

    RuleItem actor_name(RVN_ITEM_ID_NAME);
    if (!ReadRequired(*this, host, ctx, actor_name, actor)) return kResultMissing;
    const std::u16string_view actor_path = actor_name.get_wstring();
    // The leading backslash demands the whole file name, so a name that merely ends in the same
    // letters does not pass. The folder test then turns away an equally named program kept
    // elsewhere.
    if (!actor_path.ends_with(u"\\MSCORSVW.EXE") ||
        (!Contains(actor_path, kNetFramework) && !Contains(actor_path, kNetFramework64))) {
        RuleLog(host, 0, u"Failed on actor process name: %s", TextForLog(actor_path));
        return result;
    }
    RuleItem actor_product(RVN_ITEM_ID_VERSION_RESOURCE_PRODUCT_NAME);
    if (!ReadRequired(*this, host, ctx, actor_product, actor)) return kResultMissing;
    RuleItem actor_version(RVN_ITEM_ID_VERSION_RESOURCE_FILE_VERSION);
    if (!ReadRequired(*this, host, ctx, actor_version, actor)) return kResultMissing;
    // An attribute can be read successfully and still be empty, so the version text is checked for
    // a first character of zero as well.
    if (!Contains(actor_product.get_wstring(), u"Microsoft") || *actor_version.get_wstring() == 0) {
        RuleLog(host, 0, u"Failed on actor VERSION_INFO Attributes");
        return result;
    }
    RuleItem actor_local(RVN_ITEM_ID_LOCAL_REPUTATION);
    if (!ReadRequired(*this, host, ctx, actor_local, actor)) return kResultMissing;
    // Here 0 fails too, unlike the 1 to 49 checks in the two rules above: this actor needs a
    // reputation of at least 50.
    if (actor_local.get_uint32() < 50) {
        RuleLog(host, 0, u"Failed on actor local rep %d", actor_local.get_uint32());
        return result;
    }
    RuleItem actor_certificate(RVN_ITEM_ID_FILE_CERT_EFFECTIVE_REPUTATION);
    if (!ReadRequired(*this, host, ctx, actor_certificate, actor)) return kResultMissing;
    // The certificate needs more than the local reputation does: 84 ends the rule and 85 goes on.
    if (actor_certificate.get_uint32() < 85) {
        RuleLog(host, 0, u"Failed on Actor Cert Rep %d", actor_certificate.get_uint32());
        return result;
    }
    RuleItem actor_subject(RVN_ITEM_ID_FILE_CERT_EFFECTIVE_PUBLIC_KEY_SUBJECT);
    if (!ReadRequired(*this, host, ctx, actor_subject, actor)) return kResultMissing;
    // All entries of the signer list carry group 1, so the comparison with 0 only separates a
    // listed name from one that is not listed.
    if (SignerNameGroup(kFrameworkSigners, actor_subject.get_wstring()) == 0) {
        RuleLog(host, 0, u"Failed on Actor Certficate metadata");
        return result;
    }
    RuleItem static_mask(RVN_ITEM_ID_PROFILE_FEATURE_STATIC_MASK);
    if (!ReadRequired(*this, host, ctx, static_mask, target)) return kResultMissing;
    const std::uint64_t mask = static_mask.get_uint64();
    // Bits 0x400 and 0x100 must both be set, and 0x80, 0x8000 and 0x8 all clear. So 0x502 passes,
    // 0x400 fails for want of 0x100, and 0x508 fails because of 0x8.
    if ((mask & 0x500) != 0x500 || (mask & (0x80 | 0x8000 | 0x8)) != 0) {
        RuleLog(host, 0, u"Failed on Suspicious Attributes");
        return result;
    }
    RuleItem product(RVN_ITEM_ID_VERSION_RESOURCE_PRODUCT_NAME);
    RuleItem company(RVN_ITEM_ID_VERSION_RESOURCE_COMPANY_NAME);
    RuleItem version(RVN_ITEM_ID_VERSION_RESOURCE_FILE_VERSION);
    for (RuleItem* item : {&product, &company, &version})
        if (!ReadRequired(*this, host, ctx, *item, target)) return kResultMissing;
    if (!Contains(product.get_wstring(), u"Microsoft") || !Contains(company.get_wstring(), u"Microsoft") ||
        *version.get_wstring() == 0) {
        RuleLog(host, 0, u"Failed on VERSION_INFO Attributes");
        return result;
    }
    RuleItem entry_point(RVN_ITEM_ID_PROFILE_FEATURE_ENTRY_POINT_BYTES);
    // The sense is reversed here: a successful read is the failure, and only a target without this
    // attribute goes on. That is why the read is optional, as a required one would end the rule in
    // the very case it accepts.
    if (ReadOptional(*this, host, ctx, entry_point, target, result)) {
        RuleLog(host, 0, u"Failed on entry point");
        return result;
    }
    RuleItem appended(RVN_ITEM_ID_PROFILE_FEATURE_APPENDED_DATA_SIZE);
    if (!ReadRequired(*this, host, ctx, appended, target)) return kResultMissing;
    if (appended.get_uint64() != 0) return result;
    return ApplyVerdict(*this, host, ctx, event, target, m_reputation, result, VerdictMessage::fixed);
}

// Recognizes a resource library by its build traits and its place, without looking at a signature.
// The attributes are read before the extension is compared, so a file of another type can also end
// with kResultMissing.
std::uint32_t Rule_HelpFiles::Evaluate(IRvnRulesEngineHost* host, RuleEventContext* ctx, std::uint32_t event,
                                       IRvnBaseObject*, IRvnBaseObject* target) {
    std::uint32_t result = RULE_RESULT_NO_VERDICT;
    RuleItem name(RVN_ITEM_ID_NAME);
    if (!ReadRequired(*this, host, ctx, name, target)) return kResultMissing;
    const std::u16string_view path = name.get_wstring();
    const PathParts parts = SplitParts(path);
    if (parts.name.empty()) return result;
    // The first test accepts the folder name anywhere in the path, while the second demands that
    // the folder begins with the WinSxS path. Either one later replaces the location mask bit.
    const bool msdn = Contains(path, u"\\MSDN\\");
    const bool winsxs = !msdn && parts.folder.starts_with(u"\\WINDOWS\\WINSXS\\");
    RuleItem static_mask(RVN_ITEM_ID_PROFILE_FEATURE_STATIC_MASK);
    if (!ReadRequired(*this, host, ctx, static_mask, target)) return kResultMissing;
    const std::int64_t pe_time = GetPeTimeStamp(host, ctx, target);
    // The failure value has to differ from 0, because a time stamp of 0 is what the condition
    // below asks for.
    if (pe_time == -1) return kResultMissing;
    RuleItem location(RVN_ITEM_ID_PROFILE_FEATURE_LOCATION_MASK);
    RuleItem initialized(RVN_ITEM_ID_PROFILE_FEATURE_INITIALIZED_DATA_SECTION_SIZE);
    for (RuleItem* item : {&location, &initialized})
        if (!ReadRequired(*this, host, ctx, *item, target)) return kResultMissing;
    const std::uint64_t mask = static_mask.get_uint64();
    for (std::u16string_view extension : {u".MUI", u".HXS"}) {
        // The comparison is exact, including the dot and the upper case. At most one entry can
        // match, so a matching file that fails the next condition falls through to no verdict.
        if (parts.extension != extension) continue;
        // All traits must hold together with one of three places. A mask of 0x102, 512 bytes of
        // initialized data and a time stamp of 0 pass below WinSxS; a time stamp of 1 fails.
        if ((mask & 0x2) && initialized.get_uint64() > 0 && pe_time == 0 && (mask & 0x100) &&
            (winsxs || msdn || (location.get_uint64() & 0x8)))
            return ApplyVerdict(*this, host, ctx, event, target, m_reputation, result, VerdictMessage::fixed);
    }
    return result;
}

// Relies on the signature where Rule_HelpFiles relies on location: no folder is examined, only the
// extension, the certificate reputation, two mask bits and the section count.
std::uint32_t Rule_MuiFiles::Evaluate(IRvnRulesEngineHost* host, RuleEventContext* ctx, std::uint32_t event,
                                      IRvnBaseObject*, IRvnBaseObject* target) {
    std::uint32_t result = RULE_RESULT_NO_VERDICT;
    RuleItem signed_bits(RVN_ITEM_ID_FILE_SIGNED_BITS);
    if (!ReadRequired(*this, host, ctx, signed_bits, target)) return kResultMissing;
    if (signed_bits.get_uint32() == 0) return result;
    // The step hands back an optional value. When it holds one, that is the final result; when it
    // is empty, the rule goes on.
    if (auto end = SelfSignedStep(*this, host, ctx, target, result)) return *end;
    RuleItem name(RVN_ITEM_ID_NAME);
    if (!ReadRequired(*this, host, ctx, name, target)) return kResultMissing;
    const PathParts parts = SplitParts(name.get_wstring());
    if (parts.name.empty()) return result;
    RuleItem static_mask(RVN_ITEM_ID_PROFILE_FEATURE_STATIC_MASK);
    RuleItem sections(RVN_ITEM_ID_PROFILE_FEATURE_NUMBER_OF_SECTIONS);
    for (RuleItem* item : {&static_mask, &sections})
        if (!ReadRequired(*this, host, ctx, *item, target)) return kResultMissing;
    for (std::u16string_view extension : {u".MUI", u".H1S", u".HXS"}) {
        if (parts.extension != extension) continue;
        // The certificate is looked up only after the extension fits. Both bits of 0x102 are
        // needed, so 0x100 alone fails, and a file with 3 sections passes while one with 4 does
        // not.
        if (GetCertificateReputation(host, ctx, target, 1) >= 50 && (static_mask.get_uint64() & 0x102) == 0x102 &&
            sections.get_uint64() <= 3)
            return ApplyVerdict(*this, host, ctx, event, target, m_reputation, result, VerdictMessage::fixed);
    }
    return result;
}

RVN_CONTENT_RULE_GETTER(Rule_DotNetAssemblies)
RVN_CONTENT_RULE_GETTER(Rule_UnsignedDotNetAssemblies)
RVN_CONTENT_RULE_GETTER(Rule_UnsignedNativeImageFiles)
RVN_CONTENT_RULE_GETTER(Rule_DotNetSingletons)
RVN_CONTENT_RULE_GETTER(Rule_HelpFiles)
RVN_CONTENT_RULE_GETTER(Rule_MuiFiles)

}  // namespace rvn_content
