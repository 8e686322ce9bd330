// Trust for files that arrive through an installer or an application store, and for files
// that were on the disk before the module was installed.
#include "rules/framework/globals.h"
#include "rules/framework/registry.h"
#include "rules/trust/trust_common.h"

namespace rvn_content {

using namespace Rvn;
using namespace trust;

// Gives files the rule's reputation on the strength of how they came to the machine. Two rules
// judge installer files and share the version resource step, one judges application store files,
// and two judge files already on the disk and share PresentBeforeInstall. Each works through its
// conditions in order and calls ApplyVerdict only once they hold. Unreadable optional attributes
// are noted in the result and do not end the rule, while a required one that is missing does.
RVN_TRUST_RULE_CLASS(Rule_WindowsInstallerFiles)
RVN_TRUST_RULE_CLASS(Rule_WebInstaller)
RVN_TRUST_RULE_CLASS(Rule_WinAppStoreApplications)
RVN_TRUST_RULE_CLASS(Rule_FilePresentBeforeInstall)
RVN_TRUST_RULE_CLASS(Rule_FilePresentBeforeInstallAndPrevalent)

Rule_WindowsInstallerFiles::Rule_WindowsInstallerFiles()
    : Rule(196760, u"Identify safe files extracted by Windows Installer", kEvaluateConnectivity1, 8, kObjectEvents,
           70, 3, 100, kPhasePre) {}
Rule_WebInstaller::Rule_WebInstaller()
    : Rule(131223, u"Identify web installers", g_mandatory, 8, kObjectEvents, 70, 3, 100, kPhasePre) {}
Rule_WinAppStoreApplications::Rule_WinAppStoreApplications()
    : Rule(65661, u"Identify files marked as Trusted Windows AppStore Applications", kEvaluateConnectivity1, 8,
           kObjectEvents, 70, 3, 213, kPhasePre) {}
Rule_FilePresentBeforeInstall::Rule_FilePresentBeforeInstall()
    : Rule(262277, u"Identify trusted files on the disk", kOnConnectivity0, 8, kObjectEvents, 70, 3, 100,
           kPhasePre) {}
Rule_FilePresentBeforeInstallAndPrevalent::Rule_FilePresentBeforeInstallAndPrevalent()
    : Rule(327814,
           u"Identify trusted files on the disk that were prevalent in the enterprise prior to installing the Qrx "
           u"module.",
           kOnConnectivity0, 8, kObjectEvents, 85, 3, 100, kPhasePre) {}

namespace {

// The complete-version-resource step of the two installer rules: 0 to go on, else the
// result to end with. `short_name` is the rule's name in its own lines.
std::uint32_t VersionResourceStep(Rule& rule, const char16_t* short_name, bool log_values,
                                  IRvnRulesEngineHost* host, RuleEventContext* ctx, IRvnBaseObject* target) {
    RuleItem static_mask(RVN_ITEM_ID_PROFILE_FEATURE_STATIC_MASK);
    if (!ReadRequired(rule, host, ctx, static_mask, target)) return kResultMissing;
    // Checked before the texts, so a file with this bit set ends with no verdict and not with a
    // missing attribute.
    if (static_mask.get_uint64() & 0x8000) {
        RuleLog(host, 1, u"Rule: %s : Executable has no resources", short_name);
        // Callers take 0 as the sign to go on, so every value that ends the rule from here has to
        // be nonzero.
        return RULE_RESULT_NO_VERDICT;
    }
    // The two formats take different arguments: the first only the rule name, the second the rule
    // name and the text. A new row must keep to that.
    struct Text {
        std::uint32_t id;
        const char16_t* missing;
        const char16_t* value;
    };
    static constexpr Text kTexts[] = {
        {RVN_ITEM_ID_VERSION_RESOURCE_COMPANY_NAME, u"Rule: %s : Missing or zero-length company name",
         u"Rule: %s : company name : %s"},
        {RVN_ITEM_ID_VERSION_RESOURCE_PRODUCT_NAME, u"Rule: %s : Missing or zero-length product name",
         u"Rule: %s : product name : %s"},
        {RVN_ITEM_ID_VERSION_RESOURCE_PRODUCT_VERSION, u"Rule: %s : Missing or zero-length product version string",
         u"Rule: %s : product version : %s"},
        {RVN_ITEM_ID_VERSION_RESOURCE_FILE_VERSION, u"Rule: %s : Missing or zero-length file version string",
         u"Rule: %s : file version: %s"},
    };
    // The first text that fails decides the outcome and the log line, in the order company,
    // product name, product version, file version.
    for (const Text& t : kTexts) {
        RuleItem item(t.id);
        if (!ReadRequired(rule, host, ctx, item, target)) return kResultMissing;
        const char16_t* text = item.get_wstring();
        // An empty text ends with no verdict, while a text that cannot be read ends with
        // kResultMissing.
        if (*text == 0) {
            RuleLog(host, 1, t.missing, short_name);
            return RULE_RESULT_NO_VERDICT;
        }
        if (log_values) RuleLog(host, 0, t.value, short_name, text);
    }
    return 0;
}

// Both folders are matched from the colon on, so the drive does not matter. The store rule applies
// this to the target and, failing that, to the actor.
bool InApplicationFolders(std::u16string_view path) {
    return Contains(path, u":\\PROGRAM FILES\\WINDOWSAPPS\\") || Contains(path, u":\\WINDOWS\\SYSTEMAPPS\\");
}

// Steps shared by the two present-before-install rules: the two masks (optional) and the
// selection criteria. True when the file was there before installation; `result` carries
// 0x200 for a mask that could not be read.
bool PresentBeforeInstall(Rule& rule, IRvnRulesEngineHost* host, RuleEventContext* ctx, IRvnBaseObject* actor,
                          IRvnBaseObject* target, std::uint32_t& result) {
    RuleItem environment(RVN_ITEM_ID_PROFILE_FEATURE_ENVIRONMENT_MASK);
    const bool has_environment = ReadOptional(rule, host, ctx, environment, target, result);
    RuleItem data(RVN_ITEM_ID_FILE_DATA_ATTRIBUTES_MASK);
    const bool has_data = ReadOptional(rule, host, ctx, data, target, result);
    const std::uint64_t criteria = GetSelectionCriteria(host, ctx, actor, target);
    // Either criterion outweighs the masks. As the masks were read earlier, the result already
    // notes an unreadable one even when false is returned here.
    if (criteria & (SELECTION_CRITERIA_HEX_FILENAME | SELECTION_CRITERIA_INTERNET_DOWNLOAD)) return false;
    // Each mask counts only if its read succeeded, and one of them is enough: bit 0x1 in the data
    // attributes gives true even when the environment mask is missing.
    return (has_data && (data.get_uint64() & 0x1)) || (has_environment && (environment.get_uint64() & 0x4000000));
}

}  // namespace

// Checks in three stages: the target's server and certificate reputation, then the acting process,
// which must be a well-reputed Windows Installer, then the target's path and version resource. The
// cheap refusals on reputation come before the actor is read.
std::uint32_t Rule_WindowsInstallerFiles::Evaluate(IRvnRulesEngineHost* host, RuleEventContext* ctx,
                                                   std::uint32_t event, IRvnBaseObject* actor,
                                                   IRvnBaseObject* target) {
    // Can be a constant because no optional read adds to it; a required attribute that is missing
    // returns kResultMissing directly.
    constexpr std::uint32_t result = RULE_RESULT_NO_VERDICT;
    RuleItem name(RVN_ITEM_ID_NAME);
    if (!ReadRequired(*this, host, ctx, name, target)) return kResultMissing;
    const std::u16string_view path = name.get_wstring();
    if (path.empty()) return result;
    std::uint32_t server = 0;
    if (!ReadServerReputation(*this, host, ctx, target, server)) return kResultMissing;
    RuleLog(host, 0, u"Ztk file rep is %d", server);
    // Only 1 to 49 is refused. A value of 0 goes on, and the certificate check below treats 0 the
    // same way.
    if (server >= 1 && server <= 49) return result;
    const std::uint32_t certificate = GetCertificateReputation(host, ctx, target, 1);
    RuleLog(host, 0, u"Ztk cert rep is %d", certificate);
    if (certificate != 0 && certificate < 50) return result;

    RuleItem actor_name(RVN_ITEM_ID_NAME);
    if (!ReadRequired(*this, host, ctx, actor_name, actor)) return kResultMissing;
    const std::u16string_view actor_path = actor_name.get_wstring();
    RuleLog(host, 0, u"Ztk actor process is %s", TextForLog(actor_path));
    if (!actor_path.ends_with(u"\\MSIEXEC.EXE")) return result;
    RuleItem actor_local(RVN_ITEM_ID_LOCAL_REPUTATION);
    if (!ReadRequired(*this, host, ctx, actor_local, actor)) return kResultMissing;
    RuleLog(host, 0, u"actorLocalRep is %d", actor_local.get_uint32());
    RuleItem actor_server(RVN_ITEM_ID_ZTK_REPUTATION);
    if (!ReadRequired(*this, host, ctx, actor_server, actor)) return kResultMissing;
    RuleLog(host, 0, u"actorFileRep is %d", actor_server.get_uint32());
    // The actor gets no such allowance for 0. It needs at least 50 locally and 99 from the server,
    // so 50 with 98 ends the rule.
    if (actor_local.get_uint32() < 50 || actor_server.get_uint32() < 99) return result;

    RuleLog(host, 0, u"starting actor path assessment");
    const PathParts parts = SplitParts(path);
    if (parts.folder.empty() || parts.name.empty() || parts.extension.empty()) return result;
    // The folder must be equal, not just begin this way, so a file in a subfolder is refused. It
    // is compared without a drive letter. A file MSI1A2B.TMP directly in the folder passes.
    if (parts.folder != u"\\WINDOWS\\INSTALLER\\" || parts.extension != u".TMP" || !parts.name.starts_with(u"MSI"))
        return result;
    RuleLog(host, 0, u"actor path validated, begin assessing for suspicious characteristics");
    if (auto end = SelfSignedStep(*this, host, ctx, target, result)) return *end;
    if (std::uint32_t end = VersionResourceStep(*this, u"WindowsInstallerFiles", false, host, ctx, target)) return end;
    return ApplyVerdict(*this, host, ctx, event, target, m_reputation, result, VerdictMessage::fixed);
}

// Looks at neither the path nor the actor. Trust rests on the certificate reputation, a detected
// installer type and a complete version resource.
std::uint32_t Rule_WebInstaller::Evaluate(IRvnRulesEngineHost* host, RuleEventContext* ctx, std::uint32_t event,
                                          IRvnBaseObject*, IRvnBaseObject* target) {
    constexpr std::uint32_t result = RULE_RESULT_NO_VERDICT;
    const std::uint32_t certificate = GetCertificateReputation(host, ctx, target, 1);
    // A reputation of 0 ends the rule here, unlike in Rule_WindowsInstallerFiles, since the
    // certificate is the main ground for trust.
    if (certificate < 50) {
        RuleLog(host, 1, u"Rule: WebInstaller : Cert rep: %i", certificate);
        return result;
    }
    RuleItem installer(RVN_ITEM_ID_PROFILE_FEATURE_INSTALLERTYPE);
    if (!ReadRequired(*this, host, ctx, installer, target)) return kResultMissing;
    if (installer.get_uint64() == 0) {
        RuleLog(host, 1, u"Rule: WebInstaller : Not detected as an installer");
        return result;
    }
    if (auto end = SelfSignedStep(*this, host, ctx, target, result)) return *end;
    // With true the step also logs each version text it finds; the Windows Installer rule passes
    // false.
    if (std::uint32_t end = VersionResourceStep(*this, u"WebInstaller", true, host, ctx, target)) return end;
    return ApplyVerdict(*this, host, ctx, event, target, m_reputation, result, VerdictMessage::fixed);
}

// Chooses between two routes. The parent route wants a certain local reputation on the actor or
// the parent, and the other wants a certain origin recorded for the application. Where the target
// lies, its mask, and for outside targets the actor and the event, decide which one applies.
std::uint32_t Rule_WinAppStoreApplications::Evaluate(IRvnRulesEngineHost* host, RuleEventContext* ctx,
                                                     std::uint32_t event, IRvnBaseObject* actor,
                                                     IRvnBaseObject* target) {
    std::uint32_t result = RULE_RESULT_NO_VERDICT;
    RuleItem name(RVN_ITEM_ID_NAME);
    if (!ReadRequired(*this, host, ctx, name, target)) return kResultMissing;
    RuleItem static_mask(RVN_ITEM_ID_PROFILE_FEATURE_STATIC_MASK);
    if (!ReadRequired(*this, host, ctx, static_mask, target)) return kResultMissing;
    const std::uint64_t mask = static_mask.get_uint64();
    bool parent_route;
    if (InApplicationFolders(name.get_wstring())) {
        // Inside the application folders bit 0x100 selects the parent route; without it the
        // application origin is examined.
        parent_route = (mask & 0x100) != 0;
    } else {
        RuleLog(host, 0, u"Target filepath not in WindowsApps location");
        RuleItem actor_name(RVN_ITEM_ID_NAME);
        if (!ReadRequired(*this, host, ctx, actor_name, actor)) return kResultMissing;
        // A target outside the folders is considered only when a program from inside them is
        // loading it as a library, and it then has to take the parent route.
        if (!InApplicationFolders(actor_name.get_wstring()) ||
            (event != RVN_EVENT_LOAD_LIBRARY_PRE && event != RVN_EVENT_LOAD_LIBRARY_POST))
            return result;
        parent_route = true;
    }
    // Required on both routes, so it is tested once before they part.
    if ((mask & 0x400) == 0) return result;

    if (parent_route) {
        RuleItem actor_local(RVN_ITEM_ID_LOCAL_REPUTATION);
        const bool has_local = ReadOptional(*this, host, ctx, actor_local, actor, result);
        RuleItem parent(RVN_ITEM_ID_PARENT_LOCAL_REPUTATION);
        // Adds the missing flag to the result so that whatever the optional actor read recorded is
        // kept, which returning kResultMissing alone would not do.
        if (!ReadRequired(*this, host, ctx, parent, target)) return result | RULE_RESULT_ATTRIBUTE_MISSING;
        const std::uint32_t local = has_local ? actor_local.get_uint32() : 0;
        RuleLog(host, 0, u"actorLoca lRep is %d and parentReputation is %d", local, parent.get_uint32());
        // The value must be exactly 70, so 85 does not qualify. One side is enough: an actor at 70
        // passes whatever the parent has, and an unreadable actor leaves the decision to the
        // parent.
        if ((has_local && local == 70) || parent.get_uint32() == 70)
            return ApplyVerdict(*this, host, ctx, event, target, m_reputation, result, VerdictMessage::fixed);
        return result;
    }
    RuleItem app(RVN_ITEM_ID_PROFILE_FEATURE_WINDOWS_APP);
    if (!ReadRequired(*this, host, ctx, app, target)) return kResultMissing;
    // Only the low byte holds the origin compared below. A value of 0x0103 gives 3 and is
    // accepted, while 0x0104 gives 4 and is refused.
    const std::uint32_t origin = static_cast<std::uint32_t>(app.get_uint64() & 0xFF);
    if (origin != 2 && origin != 3 && origin != 5 && origin != 6) return result;
    RuleLog(host, 0, u"windowsApp origin is %d", origin);
    return ApplyVerdict(*this, host, ctx, event, target, m_reputation, result, VerdictMessage::fixed);
}

std::uint32_t Rule_FilePresentBeforeInstall::Evaluate(IRvnRulesEngineHost* host, RuleEventContext* ctx,
                                                      std::uint32_t event, IRvnBaseObject* actor,
                                                      IRvnBaseObject* target) {
    std::uint32_t result = RULE_RESULT_NO_VERDICT;
    if (!PresentBeforeInstall(*this, host, ctx, actor, target, result)) return result;
    return ApplyVerdict(*this, host, ctx, event, target, m_reputation, result, VerdictMessage::fixed);
}

// Adds a prevalence demand to the test for presence before installation. Two grounds are tried in
// turn, spread within the enterprise and then general prevalence, and the result passes from one
// to the other.
std::uint32_t Rule_FilePresentBeforeInstallAndPrevalent::Evaluate(IRvnRulesEngineHost* host, RuleEventContext* ctx,
                                                                  std::uint32_t event, IRvnBaseObject* actor,
                                                                  IRvnBaseObject* target) {
    std::uint32_t result = RULE_RESULT_NO_VERDICT;
    // Comes first so that a bypassed lookup ends the rule before an attribute is read.
    if (IsReputationLookupBypassed(ctx)) return result;
    if (!PresentBeforeInstall(*this, host, ctx, actor, target, result)) return result;
    if (IsEnterpriseProduct()) {
        const std::uint64_t size = ReadEnterpriseSize(*this, host, ctx, target, result);
        // Both limits include their own value, so a ratio of 0.05 with a size of 100 is enough.
        if (GetEnterprisePrevalenceRatio(host, ctx, target) >= 0.05 && size >= 100)
            result = ApplyVerdict(*this, host, ctx, event, target, m_reputation, result, VerdictMessage::fixed);
    }
    std::uint32_t days = 0, count = 0;
    // Runs even after the first ground gave a verdict, unless that ended at the connectivity gate.
    // These limits are strict: 10001 files over 6 days pass, 10000 do not.
    if ((result & RULE_RESULT_CONNECTIVITY_EXIT) == 0 && GetFilePrevalence(host, ctx, target, &days, &count) &&
        count > 10000 && days > 5)
        result = ApplyVerdict(*this, host, ctx, event, target, m_reputation, result, VerdictMessage::fixed);
    return result;
}

RVN_CONTENT_RULE_GETTER(Rule_WindowsInstallerFiles)
RVN_CONTENT_RULE_GETTER(Rule_WebInstaller)
RVN_CONTENT_RULE_GETTER(Rule_WinAppStoreApplications)
RVN_CONTENT_RULE_GETTER(Rule_FilePresentBeforeInstall)
RVN_CONTENT_RULE_GETTER(Rule_FilePresentBeforeInstallAndPrevalent)

}  // namespace rvn_content
