// Rules that set no reputation: they mark the event or the target for later rules and for
// the host (no prompt, internet-facing and content-interpreting programs, warning signs).
#include <string_view>

#include "host/text/case.h"
#include "reputation/engine/item_ids.h"
#include "reputation/provider/model/objects/reputation_objects.h"
#include "rules/catalogue/catalogue.h"
#include "rules/framework/features.h"
#include "rules/framework/registry.h"
#include "rules/helpers/helpers.h"

namespace rvn_content {

using namespace catalogue;
using Rvn::RULE_RESULT_ATTRIBUTE_MISSING;

// The context flags of the event, stored on the target when feature 0x04 is set.
inline constexpr std::uint32_t RVN_ITEM_ID_CONTEXT_VALUE = 0x3FFEA4;

Rule_IntelligentPrompt::Rule_IntelligentPrompt()
    : Rule(65632, u"Intelligent Prompt", g_mandatory, 7, kLoadEvents, 0, 1, 100, 1) {}

// Bit 0x8 in the result asks for no prompt. Events 8192 and 8193 decide it from the target's
// environment mask, the four events listed further down never set it, and every other event sets
// it.
std::uint32_t Rule_IntelligentPrompt::Evaluate(IRvnRulesEngineHost* host, RuleEventContext* ctx, std::uint32_t event,
                                               IRvnBaseObject*, IRvnBaseObject* target) {
    constexpr std::uint32_t kNoPrompt = 0x8;
    if (event == 8192 || event == 8193) {
        std::uint32_t result = 1;
        RuleItem environment(RVN_ITEM_ID_PROFILE_FEATURE_ENVIRONMENT_MASK);
        std::uint64_t mask = 0;
        // ReadOptional may change result as well as return false. The missing bit is added only
        // while result is still 1, so an outcome it has already recorded is not mixed with this
        // one.
        if (ReadOptional(*this, host, ctx, environment, target, result)) {
            mask = environment.get_uint64();
        } else if (result == 1) {
            RuleLog(host, 1, u"Rule: %s : null optional attr: RVN_ITEM_ID_PROFILE_FEATURE_ENVIRONMENT_MASK", GetName());
            result |= RULE_RESULT_ATTRIBUTE_MISSING;
        }
        // One bit of the three in 0x3800000 is enough to allow a prompt: a mask of 0x800000
        // returns 1, a mask of 0x400000 returns 9. An attribute that could not be read leaves mask
        // at 0 and so also means no prompt.
        if (!(mask & 0x3800000)) result |= kNoPrompt;
        return result;
    }
    if (event == 8208 || event == 8209 || event == 8224 || event == 8225) return 1;
    return 1 | kNoPrompt;
}

namespace {

// One accepted combination of folder, file and signer. A program with two valid signers needs two
// rows. The folder is matched as a case-sensitive substring of the path, so it is written in
// capitals; one without a leading backslash also matches the end of a longer folder name, as
// "FIREFOX\" does in "MOZILLA FIREFOX\". The file keeps its leading backslash because it is
// compared with the path from its last backslash on.
struct AppRow {
    std::u16string_view folder;
    std::u16string_view file;
    std::u16string_view signer;
    std::uint32_t marks;
};
constexpr std::uint32_t kInternetFacing = Rvn::RULE_RESULT_TRACK_INTERNET_FILES;  // 0x4000
constexpr std::uint32_t kInterpreter = Rvn::RULE_RESULT_CONTENT_INTERPRETER;      // 0x8000
constexpr AppRow kApps[] = {
    {u"FIREFOX\\", u"\\FIREFOX.EXE", u"Mozilla Corporation", kInternetFacing},
    {u"THUNDERBIRD\\", u"\\FIREFOX.EXE", u"Mozilla Corporation", kInternetFacing},
    {u"SEAMONKEY\\", u"\\FIREFOX.EXE", u"Mozilla Corporation", kInternetFacing},
    {u"MOZILLA\\", u"\\FIREFOX.EXE", u"Mozilla Corporation", kInternetFacing},
    {u"MICROSOFT OFFICE\\", u"\\OUTLOOK.EXE", u"Microsoft Corporation", kInternetFacing},
    {u"\\GOOGLE\\CHROME\\APPLICATION\\", u"\\CHROME.EXE", u"Google Inc", kInternetFacing | kInterpreter},
    {u"\\INTERNET EXPLORER\\", u"\\IEXPLORE.EXE", u"Microsoft Corporation", kInternetFacing | kInterpreter},
    {u"\\INTERNET EXPLORER\\", u"\\IEXPLORE.EXE", u"Microsoft Windows", kInternetFacing | kInterpreter},
    {u"\\SAFARI\\", u"\\SAFARI.EXE", u"Apple Inc.", kInternetFacing},
    {u"MICROSOFT OFFICE\\", u"\\EXCEL.EXE", u"Microsoft Corporation", kInterpreter},
    {u"MICROSOFT OFFICE\\", u"\\WINWORD.EXE", u"Microsoft Corporation", kInterpreter},
    {u"MICROSOFT OFFICE\\", u"\\POWERPNT.EXE", u"Microsoft Corporation", kInterpreter},
    {u"\\WINDOWS MEDIA PLAYER\\", u"\\WMPLAYER.EXE", u"Microsoft Corporation", kInterpreter},
    {u"\\WINDOWS MEDIA PLAYER\\", u"\\WMPLAYER.EXE", u"Microsoft Windows", kInterpreter},
};

// A well-known program by folder, file name, signer and a clean certificate.
std::uint32_t IdentifyApplication(Rule& rule, IRvnRulesEngineHost* host, RuleEventContext* ctx,
                                  IRvnBaseObject* target, std::uint32_t mark, std::uint32_t context_flag) {
    RuleItem name(RVN_ITEM_ID_NAME);
    // A missing name, or later a missing certificate attribute of a row that fits, ends the rule
    // with kResultMissing instead of a plain 1.
    if (!ReadRequired(rule, host, ctx, name, target)) return kResultMissing;
    const std::u16string_view path = name.get_wstring();
    const std::size_t slash = path.rfind(u'\\');
    if (slash == std::u16string_view::npos) return 1;
    const std::u16string_view file = path.substr(slash);
    for (const AppRow& row : kApps) {
        // Path checks come before any certificate read, so a target that fits no row returns 1
        // even when it has no certificate attributes.
        if (!(row.marks & mark) || path.find(row.folder) == std::u16string_view::npos ||
            !host::text::equals_nocase(file, row.file))
            continue;
        RuleItem subject(RVN_ITEM_ID_FILE_CERT_EFFECTIVE_PUBLIC_KEY_SUBJECT);
        if (!ReadRequired(rule, host, ctx, subject, target)) return kResultMissing;
        // Goes on to the next row, since the same program may be listed under another signer:
        // IEXPLORE.EXE signed by "Microsoft Windows" fails the first of its rows and matches the
        // second.
        if (!host::text::equals_nocase(subject.get_wstring(), row.signer)) continue;
        RuleItem reputation(RVN_ITEM_ID_FILE_CERT_EFFECTIVE_REPUTATION);
        if (!ReadRequired(rule, host, ctx, reputation, target)) return kResultMissing;
        // Ends the search rather than trying further rows: 84 gives the plain 1, 85 is accepted.
        if (reputation.get_uint32() < 85) return 1;
        if (!HasAllFlags(context_flag, ctx)) ctx->attributeFlags |= context_flag;
        // Returns all marks of the row, not just the one asked for. Chrome yields 0x4000 | 0x8000
        // | 1 = 0xC001 from either rule, while the context flag set above is only the calling
        // rule's own.
        return row.marks | 1;
    }
    return 1;
}

}  // namespace

Rule_InternetFacingApps::Rule_InternetFacingApps()
    : Rule(65597, u"Identify internet facing applications", g_mandatory, 4, kProcessEvents, 0, 3, 200, 3) {}

std::uint32_t Rule_InternetFacingApps::Evaluate(IRvnRulesEngineHost* host, RuleEventContext* ctx, std::uint32_t,
                                                IRvnBaseObject*, IRvnBaseObject* target) {
    // Shares the table and checks with the content interpreter rule; only the mark that selects
    // rows and the context flag differ (0x400 here, 0x800 there).
    return IdentifyApplication(*this, host, ctx, target, kInternetFacing, 0x400);
}

Rule_ContentInterpreterApps::Rule_ContentInterpreterApps()
    : Rule(65598, u"Identify an application which reads content files", g_mandatory, 4, kProcessEvents, 0, 3, 200,
           3) {}

std::uint32_t Rule_ContentInterpreterApps::Evaluate(IRvnRulesEngineHost* host, RuleEventContext* ctx, std::uint32_t,
                                                    IRvnBaseObject*, IRvnBaseObject* target) {
    return IdentifyApplication(*this, host, ctx, target, kInterpreter, 0x800);
}

Rule_IdentifyInterestingFiles::Rule_IdentifyInterestingFiles()
    : Rule(65596, u"Attribute setting rule to aid in identifying interesting files", kEvaluateConnectivity2, 11,
           kObjectScanEvents, 0, 3, 200, 1) {}

// Each check adds bits to ctx->attributeFlags and none clears any, so the checks do not depend on
// each other's findings. The findings travel in those flags; the result starts at 1 and changes
// only through ReadOptional.
std::uint32_t Rule_IdentifyInterestingFiles::Evaluate(IRvnRulesEngineHost* host, RuleEventContext* ctx,
                                                      std::uint32_t, IRvnBaseObject* actor, IRvnBaseObject* target) {
    std::uint32_t result = 1;
    const auto flag = [ctx](std::uint32_t bit) {
        if (!HasAllFlags(bit, ctx)) ctx->attributeFlags |= bit;
    };

    // An e-mail client signed by its known signer.
    const std::uint64_t category = GetTargetCategoryId(host, ctx, target);
    // Several rows may share a category, so a signer that differs or cannot be read moves on to
    // the next row. The first row whose signer fits settles it: the break is reached even if the
    // reputation is too low for the flag.
    for (const AppCategoryEntry& row : AppCategoryTable()) {
        if (row.id != category || !(row.mask & 0x10)) continue;
        RuleItem subject(RVN_ITEM_ID_FILE_CERT_EFFECTIVE_PUBLIC_KEY_SUBJECT);
        if (!ReadOptional(*this, host, ctx, subject, target, result) ||
            !host::text::equals_nocase(subject.get_wstring(), row.displayCompanyName))
            continue;
        RuleItem reputation(RVN_ITEM_ID_FILE_CERT_EFFECTIVE_REPUTATION);
        // The same limit as in IdentifyApplication, written the other way round: 85 is the lowest
        // value that passes.
        if (ReadOptional(*this, host, ctx, reputation, target, result) && reputation.get_uint32() > 84) {
            flag(0x200);
            RuleLog(host, 0, u"Target is Email Client Source");
        }
        break;
    }

    // Looks at the actor, unlike the checks around it, and adds whatever bits its category maps
    // to.
    if (const std::uint32_t bits = GetCategoryContextFlags(GetActorCategoryId(host, ctx, actor)); bits != 0)
        ctx->attributeFlags |= bits;
    // Compared with 1 explicitly, so any other answer leaves the flag unset.
    if (IsSelfSignedCertificate(host, ctx, target) == 1) {
        flag(0x2);
        RuleLog(host, 0, u"Target cert is self signed");
    }
    if (GetFileLocationFlags(host, ctx, target) & kLocationTopFolder) {
        flag(0x40);
        RuleLog(host, 0, u"Target belongs to suspicious location");
    }
    RuleItem signed_bits(RVN_ITEM_ID_FILE_SIGNED_BITS);
    if (ReadOptional(*this, host, ctx, signed_bits, target, result) && signed_bits.get_uint32() == 1) {
        RuleItem issuer(RVN_ITEM_ID_FILE_CERT_EFFECTIVE_ISSUER_PUBLIC_KEY_SHA1);
        const bool has_issuer = ReadOptional(*this, host, ctx, issuer, target, result);
        RuleItem key(RVN_ITEM_ID_FILE_CERT_EFFECTIVE_PUBLIC_KEY_SHA1);
        const bool has_key = ReadOptional(*this, host, ctx, key, target, result);
        // Raised only when the file counts as signed but neither its own key hash nor its issuer's
        // can be read; either one alone is enough to avoid the flag.
        if (!has_issuer && !has_key) {
            flag(0x4);
            RuleLog(host, 0, u"Target signed with a fake cert");
        }
    }
    RuleItem attributes(RVN_ITEM_ID_PROFILE_FEATURE_FILE_ATTRIBUTES);
    const bool has_attributes = ReadOptional(*this, host, ctx, attributes, target, result);
    if (has_attributes && (attributes.get_uint64() & 0x4)) {
        RuleItem reputation(RVN_ITEM_ID_FILE_CERT_EFFECTIVE_REPUTATION);
        // An unreadable reputation is treated like a low one: absent or 84 sets the flag, 85 does
        // not.
        if (!ReadOptional(*this, host, ctx, reputation, target, result) || reputation.get_uint32() <= 84) {
            flag(0x8);
            RuleLog(host, 0, u"Target is system file signed by untrusted certificate");
        }
    }
    // Taken after all checks, so it holds this rule's bits together with those already in the
    // context. The cast keeps the low 32 bits, which is what the attribute stores.
    const std::uint32_t context_value = static_cast<std::uint32_t>(ctx->attributeFlags);
    RuleLog(host, 0, u"Context Value => %d", static_cast<std::int32_t>(context_value));
    // Stored even when the rule runs as a trial: later rules and the host read it.
    if (GetFeatureBits() & kFeatureInterestingFiles) {
        RuleItem value(RVN_ITEM_ID_CONTEXT_VALUE);
        value.set_uint32(context_value);
        // The rule can run without a target; then there is nothing to store the value on.
        if (target) target->SetAttribute(*value.get());
        HostLog(host, 1, u"Setting attribute %u", RVN_ITEM_ID_CONTEXT_VALUE);
    }
    return result;
}

RVN_CONTENT_RULE_GETTER(Rule_IntelligentPrompt)
RVN_CONTENT_RULE_GETTER(Rule_InternetFacingApps)
RVN_CONTENT_RULE_GETTER(Rule_ContentInterpreterApps)
RVN_CONTENT_RULE_GETTER(Rule_IdentifyInterestingFiles)

}  // namespace rvn_content
