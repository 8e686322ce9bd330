// The shipped library's catalogue as the real rules host loads it: every rule's id, place,
// description, events, states and connectivity per level, product class, minimum host
// version, phase and reputation against one table written down by hand, and the same
// values against the registry's grouped lists of positions, so the two can never drift.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/loader/loader.h"
#include "reputation/engine/rules/rules_host.h"
#include "reputation/engine/rules/tests/rules_test_support.h"
#include "reputation/provider/model/objects/reputation_objects.h"
#include "rules/framework/registry.h"
#include "testing/testing.h"

namespace {

using Rvn::FivePartVersion;
using Rvn::GetInterfaceFn;
using Rvn::IRvnRule;
using Rvn::IRvnRules2;
using Rvn::RuleGetter;
using Rvn::RvnEventManager;
namespace fs = std::filesystem;

// Checks a rule catalogue in two stages: first on paper, then against the loaded module. The first
// test walks the table from golden() and resolves each position through lookup() in the grouped
// lists, so a slip in either writing shows without loading anything. The fixture then starts an
// event manager, takes the rules interface from the module it loaded, and the remaining tests
// compare built rules, trace lines and per-event lists with the same table. The row's position
// ties it together: it is the key into the groups, and table order is the order expected from the
// registry.
constexpr std::uint32_t ON = 1, BETA = 2, MAND = 3, EVAL = 4;
// Stands in the reputation column like any other number: the tests compare it for equality, so a
// rule with this entry must itself report 0xFFFF.
constexpr std::uint32_t kComputed = 0xFFFF;

using Events = std::vector<std::uint32_t>;  // in the rule's stored order
// The order matters, because the load test compares this list element by element with the rule's
// own array. Sorting it would leave the paper test green and fail the loaded one. Eleven events at
// three levels give 33 registrations per rule.
const Events kE11{8192, 8193, 8224, 8225, 8208, 8209, 36881, 8304, 8288, 36912, 37120};
const Events kE8{8192, 8193, 8224, 8225, 8208, 8209, 8288, 8304};
// The same as the list above it without 8304, so these rules are expected to be absent from that
// event's list.
const Events kE7{8192, 8193, 8224, 8225, 8208, 8209, 8288};
const Events kProcess{8224, 8225, 8288, 8304};
const Events kPreScan{8192, 8224, 8208, 36912};
// A single event, so a rule with this list has three registrations, one per security level.
const Events kPost{8225};
const Events kL1{8192, 8224, 8208, 8304, 36912};
// The three events that the other kL lists share; 8304 and 36912 are what those add.
const Events kL2{8192, 8224, 8208};
// Starts with 8224, not 8192. The first entry also has a use of its own: the load test asks
// GetState about the front event of each list.
const Events kL4{8224, 8192, 8304};
const Events kL5{8192, 8224, 8208, 8304};

// One value per security level, in the order of levels 1, 2 and 3. It serves both state and
// connectivity, and it stays a plain aggregate so that rows can write {EVAL, EVAL, ON} directly.
struct Level3 {
    std::uint32_t low, def, high;
};
// Shorthand for a setting that does not change with the level: all(MAND) is {3, 3, 3}.
Level3 all(std::uint32_t v) { return {v, v, v}; }

// One expected rule. The fields are filled by position in the braces, so moving a field means
// rewriting the rows, and two neighbouring numbers swapped by mistake still compile.
struct Golden {
    // Counts from 1, and must equal the row's index plus one; the first test checks this.
    std::uint32_t position;
    // Serves as a label in failure traces; it is not compared with anything in the loaded module.
    const char* cls;
    // The key for GetRule, and the number expected in the rule map, in the event lists and in the
    // trace lines.
    std::uint32_t id;
    // Compared with what the rule's GetName returns, character for character, trailing blanks
    // included.
    const char16_t* description;
    // Points at one of the shared lists above and does not own it, so a change to a list changes
    // the expectation for each row that uses it.
    const Events* events;
    Level3 state, connectivity;
    // The default in the grouped lists is class 3, version 100 and phase 1; reputation has no
    // default there.
    std::uint32_t product_class, minimum_version, phase, reputation;
};

// Written from the families' member tables, one row per rule in registration order.
const std::vector<Golden>& golden() {
    // Built on the first call and kept for the life of the program, so the returned reference and
    // references to rows stay valid across tests. A new rule needs a row here, its position in the
    // grouped lists, and a new total in the two places that expect 109.
    static const std::vector<Golden> rows = {
        {1, "Rule_TestSampleTRv3", 65570, u"TRv3 Verification", &kPreScan, all(ON), all(0), 3, 214, 1, 1},
        {2, "Rule_TestSampleCommonBase", 196643, u"Installation Verification", &kE11, all(MAND), all(0), 3, 100, 3, 1},
        {3, "Rule_TestSampleNoQrx", 65572, u"Installation Verification with no Qrx Server", &kE11, all(MAND), all(0), 3,
         100, 3, 1},
        {4, "Rule_TestSampleLivgard", 65573, u"Livgard Installation Verification", &kE11, all(MAND), all(0), 2, 200, 3,
         50},
        {5, "Rule_InternetFacingApps", 65597, u"Identify internet facing applications", &kProcess, all(MAND), all(0), 3,
         200, 3, 0},
        {6, "Rule_ContentInterpreterApps", 65598, u"Identify an application which reads content files", &kProcess,
         all(MAND), all(0), 3, 200, 3, 0},
        {7, "Rule_DocumentProcessEnvelope_OfficeApps_defaultOn", 459052,
         u"Prevent office applications from launching child processes that can execute script commands", &kPost,
         all(ON), all(1), 3, 214, 2, kComputed},
        {8, "Rule_DocumentProcessEnvelope_EmailClients_defaultOn", 65846,
         u"Prevent e-mail applications from launching child processes that can execute script commands", &kPost,
         all(ON), all(0), 3, 214, 2, kComputed},
        {9, "Rule_DocumentProcessEnvelope_Editors_defaultOn", 65849,
         u"Prevent various text editors like notepad and wordpad from spawning processes that can execute script "
         u"commands in all rule group assignments",
         &kPost, all(ON), all(0), 3, 214, 2, kComputed},
        {10, "Rule_DocumentProcessEnvelope_AdobeApps_defaultOn", 131388,
         u"Prevent PDF readers from launching processes that can execute scripts in all rule group assignments", &kPost,
         all(ON), all(1), 3, 214, 2, kComputed},
        {11, "Rule_ProcessEnvelope_Cmd_defaultOn", 65855,
         u"Prevent cmd.exe from launching other script interpreters such as cscript or powershell in all rule group "
         u"assignments",
         &kPost, all(ON), all(0), 3, 214, 2, kComputed},
        {12, "Rule_ProcessEnvelope_Mshta_defaultOn", 65858,
         u"Prevent mshta from being launched by any process for all rule group assignments", &kPost, all(ON), all(0), 3,
         214, 2, kComputed},
        {13, "Rule_ProcessEnvelope_Rundll32_defaultOn", 65861, u"Identify suspicious payloads invoking Rundll32 process",
         &kPost, all(ON), all(0), 3, 214, 2, kComputed},
        {14, "Rule_NetworkProcessEnvelope", 131378,
         u"Identify highly suspicious payloads targeting Network related services or applications", &kPost, all(ON),
         all(0), 3, 213, 2, kComputed},
        {15, "Rule_BrowserProcessEnvelope", 131375,
         u"Identify highly suspicious payloads targeting Browser related applications ", &kPost, all(ON), all(0), 3, 213,
         2, kComputed},
        {16, "Rule_DocumentProcessEnvelope_OfficeApps_highOn", 131381,
         u"Block processes attempting to launch from office applications. Rule enabled only in high security policies",
         &kPost, {EVAL, EVAL, ON}, all(0), 3, 214, 2, kComputed},
        {17, "Rule_DocumentProcessEnvelope_EmailClients_highOn", 65847,
         u"Prevent e-mail applications from launching child processes that can execute script commands in Security "
         u"rule group assignments only",
         &kPost, {EVAL, EVAL, ON}, all(0), 3, 214, 2, kComputed},
        {18, "Rule_DocumentProcessEnvelope_Editors_highOn", 131386,
         u"Prevent various text editors like notepad and wordpad from spawning processes that can execute script "
         u"commands in Security rule group assignment",
         &kPost, {EVAL, EVAL, ON}, all(0), 3, 214, 2, kComputed},
        {19, "Rule_DocumentProcessEnvelope_AdobeApps_highOn", 131389,
         u"Prevent PDF readers from launching processes that can execute scripts in Security rule group assignments "
         u"only",
         &kPost, {EVAL, EVAL, ON}, all(0), 3, 214, 2, kComputed},
        {20, "Rule_ProcessEnvelope_Cmd_highOn", 65856,
         u"Prevent cmd.exe from launching other script interpreters such as cscript or powershell only in Security "
         u"rule group assignments",
         &kPost, {EVAL, EVAL, ON}, all(0), 3, 214, 2, kComputed},
        {21, "Rule_ProcessEnvelope_Mshta_highOn", 65859, u"Prevent mshta from being launched as a child process", &kPost,
         {EVAL, EVAL, ON}, all(0), 3, 214, 2, kComputed},
        {22, "Rule_ProcessEnvelope_Rundll32_highOn", 65862,
         u"Identify suspicious payloads invoking Rundll32 in high change systems", &kPost, {EVAL, EVAL, ON}, all(0), 3,
         214, 2, kComputed},
        {23, "Rule_DocumentProcessEnvelope_OfficeApps_InEval", 327981,
         u"Aggressively blocks processes with unknown reputations from being spawned by office applications", &kPost,
         all(EVAL), all(0), 3, 214, 2, kComputed},
        {24, "Rule_DocumentProcessEnvelope_EmailClients_InEval", 65848,
         u"Aggressively blocks any process with an unknown reputation from being spawned by e-mail clients", &kPost,
         all(EVAL), all(0), 3, 214, 2, kComputed},
        {25, "Rule_DocumentProcessEnvelope_Editors_InEval", 131387,
         u"Aggressively blocks processes with unknown reputations from being spawned by text editors", &kPost,
         all(EVAL), all(0), 3, 214, 2, kComputed},
        {26, "Rule_DocumentProcessEnvelope_AdobeApps_InEval", 131390,
         u"Aggressively prevent PDF readers from launching processes with an unknown reputation", &kPost, all(EVAL),
         all(0), 3, 214, 2, kComputed},
        {27, "Rule_ProcessEnvelope_Cmd_InEval", 65857,
         u"Prevent cmd.exe from launching any process with an unknown reputation", &kPost, all(EVAL), all(0), 3, 214, 2,
         kComputed},
        {28, "Rule_ProcessEnvelope_Mshta_InEval", 65860, u"Prevent mshta from launching suspicious process", &kPost,
         all(EVAL), all(0), 3, 214, 2, kComputed},
        {29, "Rule_ProcessEnvelope_Rundll32_InEval", 65863,
         u"Identify most probable suspicious payloads invoking rundll32 process", &kPost, all(EVAL), all(0), 3, 214, 2,
         kComputed},
        {30, "Rule_BrowserProcessEnvelopeInEval", 262448,
         u"Identify suspicious payloads targeting Browser related applications", &kPost, all(EVAL), all(0), 3, 213, 2,
         kComputed},
        {31, "Rule_NetworkProcessEnvelopeInEval", 262451,
         u"Identify suspicious payloads targeting Network related services or applications", &kPost, all(EVAL), all(0),
         3, 213, 2, kComputed},
        {32, "Rule_DocumentProcessEnvelopeInBeta", 196910,
         u"Identify probable suspicious payloads targeting office applications", &kPost, all(BETA), all(0), 3, 214, 2,
         kComputed},
        {33, "Rule_NetworkProcessEnvelopeInBeta", 196916,
         u"Identify probable suspicious payloads targeting Network related services or applications", &kPost,
         all(BETA), all(0), 3, 213, 2, kComputed},
        {34, "Rule_BrowserProcessEnvelopeInBeta", 196913,
         u"Identify probable suspicious payloads targeting Browser related applications", &kPost, all(BETA), all(0), 3,
         213, 2, kComputed},
        {35, "Rule_AnyCategoryProcessEnvelopeInBeta", 131400,
         u"Identify probable suspicious payloads targeting any service or applications ( For Beta purpose only)",
         &kPost, all(BETA), all(0), 3, 214, 2, kComputed},
        {36, "Rule_DetectObfuscation", 131327, u"Detect potentially obfuscated command line parameters", &kPost,
         all(EVAL), all(1), 3, 212, 2, kComputed},
        {37, "Rule_CmdThreat", 524527, u"Identify suspicious command parameter execution", &kPost, all(ON), all(0), 3,
         212, 2, kComputed},
        {38, "Rule_CmdThreatInEval", 393459, u"Identify and block suspicious process executions", &kPost, all(EVAL),
         all(0), 3, 212, 2, kComputed},
        {39, "Rule_CmdThreatInBeta", 327922, u"Identify most probable suspicious command parameter execution", &kPost,
         all(BETA), all(0), 3, 212, 2, kComputed},
        {40, "Rule_DetectEncoded", 131328, u"Detect use of long -encodedcommand powershell", &kPost, all(EVAL), all(1),
         3, 212, 2, kComputed},
        {41, "Rule_EngrixTrust", 131123, u"Identify files marked as trusted installers by the Trust Scanner", &kPreScan,
         all(MAND), all(0), 3, 212, 1, kComputed},
        {42, "Rule_TrustedInstallerCert", 131083,
         u"Identify that the file is the main component of a trusted installer using the file's certificate "
         u"reputation",
         &kE11, all(BETA), all(0), 3, 100, 1, 100},
        {43, "Rule_TrustedInstaller", 131082,
         u"Identify that a file is the main component of a trusted installer using the file's attributes, certificate "
         u"reputation, and file reputation.",
         &kE11, all(MAND), all(0), 3, 100, 1, 100},
        {44, "Rule_TrustedInstallerFileByHash", 131084,
         u"Identify that a file is the main component of a trusted installer based on a specific file identified by "
         u"hash",
         &kE11, all(MAND), all(0), 3, 100, 1, 100},
        {45, "Rule_TrustedVendor", 65591, u"Identify certificates needing reputation correction", &kE11, all(MAND),
         all(0), 3, 100, 1, 99},
        {46, "Rule_DwtTrusted", 65556, u"Identify trusted files with Tarvex Privileges", &kE11, all(MAND), all(0), 3, 100,
         1, kComputed},
        {47, "Rule_IdentifyInterestingFiles", 65596, u"Attribute setting rule to aid in identifying interesting files",
         &kE11, all(EVAL), all(2), 3, 200, 1, 0},
        {48, "Rule_CertRep", 458753, u"Use certificate reputation to identify trusted or malicious files", &kE11,
         all(MAND), all(0), 3, 100, 1, kComputed},
        {49, "Rule_KtnFileRepBypass", 65539, u"Bypass Lookup for files based on selection criteria", &kE11, all(ON),
         all(0), 3, 214, 1, 0},
        {50, "Rule_AdminFileRep", 131074, u"Use Enterprise file reputation to identify trusted or malicious files",
         &kE11, all(MAND), all(0), 1, 100, 1, kComputed},
        {51, "Rule_KtnFileRep", 196612, u"Use Ktn file reputation to identify trusted or malicious files", &kE11,
         all(MAND), all(0), 3, 100, 1, kComputed},
        {52, "Rule_TrustedHighGlobalAgePrev", 65601,
         u"Identify trusted prevalent files based on global prevalence and age", &kProcess, all(MAND), all(0), 2, 200, 1,
         85},
        {53, "Rule_IntelligentPrompt", 65632, u"Intelligent Prompt", &kE7, all(MAND), all(0), 1, 100, 1, 0},
        {54, "Rule_SignedApplication", 196734, u"Identify trusted signed applications", &kE8, all(MAND), all(0), 3, 100,
         1, 85},
        {55, "Rule_MuiFiles", 131199, u"Identify trusted Help resource libraries", &kE8, all(MAND), all(0), 3, 100, 1, 85},
        {56, "Rule_HelpFiles", 131200, u"Identify trusted help resource libraries", &kE8, all(MAND), all(0), 3, 100, 1,
         85},
        {57, "Rule_SignedUtility", 196737, u"Identify trusted signed utility applications", &kE8, all(MAND), all(0), 3,
         100, 1, 85},
        {58, "Rule_SignedDriver", 196738, u"Identify trusted signed drivers", &kE8, all(MAND), all(0), 3, 100, 1, 85},
        {59, "Rule_SignedDRM", 196739, u"Identify trusted signed Digital Rights Management (DRM) libraries", &kE8,
         all(MAND), all(0), 3, 100, 1, 85},
        {60, "Rule_GenericSigned", 196740, u"Identify trusted signed files", &kE8, all(MAND), all(0), 3, 100, 1, 85},
        {61, "Rule_ParentIsTrustedUpdater", 65586, u"Identify trusted files from a trusted creator", &kE8, all(MAND),
         all(0), 3, 100, 1, 85},
        {62, "Rule_OldAgeHighPrev", 196748, u"Identify trusted prevalent files", &kE11, all(MAND), all(0), 1, 100, 1, 85},
        {63, "Rule_FilePresentBeforeInstallAndPrevalent", 327814,
         u"Identify trusted files on the disk that were prevalent in the enterprise prior to installing the Qrx "
         u"module.",
         &kE8, all(ON), all(0), 3, 100, 1, 85},
        {64, "Rule_DotNetSingletons", 196746, u"Identify trusted unsigned Microsoft DOTNet assemblies", &kE8, all(ON),
         all(1), 3, 100, 1, 85},
        {65, "Rule_RecycleBin", 131279, u"Identify suspicious files executing from the Recycle bin", &kL5, all(ON),
         all(1), 3, 100, 1, 15},
        {66, "Rule_Roaming", 65744, u"Identify suspicious files executing from the roaming folder", &kL5, all(ON), all(1),
         3, 100, 1, 15},
        {67, "Rule_NewMalwareRevokedCert", 196845, u"Find suspicious files signed with a revoked certificate", &kL5,
         all(EVAL), all(1), 3, 100, 1, 15},
        {68, "Rule_RoamingPws", 65753, u"Identify a suspicious password stealer", &kL2, all(ON), all(1), 3, 100, 1, 15},
        {69, "Rule_HiddenSystem", 196817, u"Identify suspicious files that are hidden from the user", &kL5, all(ON),
         all(1), 3, 100, 1, 15},
        {70, "Rule_ParentIsDirty", 65747, u"Identify suspicious files created by an untrusted process", &kL2, all(EVAL),
         all(1), 3, 100, 1, 15},
        {71, "Rule_DllOrExeInDrivers", 196827, u"Identify a suspicious file that hides in a secure location", &kL4,
         all(ON), all(1), 3, 100, 1, 15},
        {72, "Rule_Keylogger_1", 131294, u"Identify a suspicious keylogger hiding as an installed program", &kL2, all(ON),
         all(1), 3, 100, 1, 15},
        {73, "Rule_VrdDirty", 65770, u"Identify files that Vrd reports as suspicious", &kL1, all(ON), all(2), 1, 100, 1,
         15},
        {74, "Rule_NwqDirty", 65787, u"Identify files that Nwq reports as suspicious", &kL1, all(EVAL), all(2), 1, 100, 1,
         15},
        {75, "Rule_CxqDirty", 131324, u"Identify files that Cxq reports as suspicious", &kL1, all(EVAL), all(2), 1, 100,
         1, 15},
        {76, "Rule_WebInstaller", 131223, u"Identify web installers", &kE8, all(MAND), all(0), 3, 100, 1, 70},
        {77, "Rule_DotNetAssemblies", 196747, u"Identify trusted DOTNet assemblies", &kE8, all(MAND), all(0), 3, 100, 1,
         70},
        {78, "Rule_UnsignedDotNetAssemblies", 65673, u"Identify unsigned DOTNet assemblies that Might Be Trusted", &kE8,
         all(ON), all(1), 3, 100, 1, 70},
        {79, "Rule_UnsignedNativeImageFiles", 196744, u"Identify unsigned NativeImage Files that Might Be Trusted", &kE8,
         all(ON), all(1), 3, 100, 1, 70},
        {80, "Rule_WinAppStoreApplications", 65661, u"Identify files marked as Trusted Windows AppStore Applications",
         &kE8, all(EVAL), all(1), 3, 213, 1, 70},
        {81, "Rule_FilePresentBeforeInstall", 262277, u"Identify trusted files on the disk", &kE8, all(ON), all(0), 3,
         100, 1, 70},
        {82, "Rule_WindowsInstallerFiles", 196760, u"Identify safe files extracted by Windows Installer", &kE8, all(EVAL),
         all(1), 3, 100, 1, 70},
        {83, "Rule_OfflineTrustForSignedFiles", 131167,
         u"Identify files that are signed by certificate of known clean reputation and mark them Most Likely Trusted "
         u"when offline",
         &kE11, all(ON), all(0), 3, 100, 1, 85},
        {84, "Rule_SuspiciousRW1", 65776,
         u"Identify suspicious files with characteristics that have been predominantly seen in ransomware", &kL4,
         all(EVAL), all(1), 1, 100, 1, 30},
        {85, "Rule_WeakKtnRepForDownload", 65771,
         u"Identify suspicious files from the Internet that might be malicious based on Ktn reputation", &kL2,
         all(EVAL), all(1), 3, 200, 1, 30},
        {86, "Rule_PECompileDateNotPacked", 131277,
         u"Identify suspicious files that have odd creation dates and are likely not packed", &kL2, all(EVAL), all(1), 3,
         100, 1, 30},
        {87, "Rule_PECompileDatePacked", 65742,
         u"Identify suspicious files that have odd creation dates and are likely packed", &kL2, all(EVAL), all(1), 3,
         100, 1, 30},
        {88, "Rule_ParentIsCmd", 65748, u"Identify a file as suspicious when executed by the command shell", &kL2,
         all(BETA), all(1), 3, 100, 1, 30},
        {89, "Rule_BlackListSectionPacked", 65749, u"Identify a file as suspicious based on how it is packed", &kL2,
         all(EVAL), all(1), 3, 100, 1, 30},
        {90, "Rule_BlackListSectionKeyLog", 65750, u"Identify a suspicious keylogger", &kL2, all(ON), all(1), 3, 100, 1,
         30},
        {91, "Rule_LargePWS", 196823, u"Identify a suspicious password stealer (large)", &kL2, all(BETA), all(1), 3, 100,
         1, 30},
        {92, "Rule_MediumPWS", 65752, u"Identify a suspicious password stealer (medium)", &kL2, all(BETA), all(1), 3, 100,
         1, 30},
        {93, "Rule_SpoofAge", 65754, u"Identify a suspicious file that hides its age", &kL2, all(EVAL), all(1), 3, 100, 1,
         30},
        {94, "Rule_BlackListSectionFresh", 65756, u"Identify new suspicious files", &kL2, all(EVAL), all(1), 3, 100, 1,
         30},
        {95, "Rule_LowPrevalenceLowAgeSuspicious_V3", 131318,
         u"Identify new suspicious files seen on a small number of systems (v3)", &kL4, all(EVAL), all(2), 1, 100, 1,
         30},
        {96, "Rule_LowPrevalenceLowAgeSuspicious_V2", 196849,
         u"Identify new suspicious files seen on a small number of systems (v2)", &kL4, all(EVAL), all(2), 1, 100, 1,
         30},
        {97, "Rule_LowPrevalenceLowAgeSuspicious", 327901,
         u"Identify new suspicious files seen on a small number of systems", &kL2, all(EVAL), all(2), 1, 100, 1, 30},
        {98, "Rule_LowPrevalenceLowAgeSuspiciousKol", 131308,
         u"Identify new and suspicious files seen on a small number of systems", &kL2, all(EVAL), all(1), 2, 200, 1, 30},
        {99, "Rule_UnknownUrlRep", 131305, u"Identify suspicious files from the Internet", &kL2, all(BETA), all(0), 1, 100,
         1, 30},
        {100, "Rule_KtnFileRepLessConclusive", 262201,
         u"Use Ktn file reputation to identify files that Might be Trusted or Might be Malicious", &kE11, all(ON),
         all(1), 3, 100, 1, kComputed},
        {101, "Rule_KtnFileRepLessConclusiveLowAgePrev", 65780,
         u"Use Ktn file reputation to identify files that Might be Malicious seen on a small number of systems.", &kL1,
         all(EVAL), all(1), 2, 200, 1, 15},
        {102, "Rule_NetworkFiles", 65594, u"Identify trust for files executed on network shares", &kE8, all(EVAL),
         all(1), 3, 100, 1, 70},
        {103, "Rule_EntRepCrowdSourced", 65592,
         u"Identify trusted or malicious files using enterprise crowd sourcing.", &kE8, all(BETA), all(2), 1, 100, 1,
         kComputed},
        {104, "Rule_GenericRule", 131162, u"Generic reputation merge", &kE8, all(BETA), all(1), 3, 100, 1, kComputed},
        {105, "Rule_VrdResponseAllowExecution", 65689, u"Identify files that Vrd does not report as suspicious.", &kE8,
         all(EVAL), all(2), 1, 100, 1, 70},
        {106, "Rule_OfflineHandlingOldRvn", 262242,
         u"Trust files while offline unless highly suspicious for Ztk Scanner versions released prior to June 2018",
         &kE7, all(ON), all(0), 1, 100, 1, 70},
        {107, "Rule_OfflineHandlingNewRvn", 262241,
         u"Trust files while offline unless highly suspicious for Ztk Scanner versions released after June 2018", &kE7,
         all(EVAL), all(0), 1, 100, 1, 70},
        {108, "Rule_OfflineHandlingHighSecurity", 196707,
         u"Trust files based on Low Change Systems security level when offline", &kE7, all(ON), all(0), 1, 100, 1, 50},
        {109, "Rule_ElevateUnknown", 131322,
         u"Elevate trust of a file which got scanned multiple times without detection", &kPreScan, all(ON), all(0), 3,
         214, 1, kComputed},
    };
    return rows;
}

// The registry's constructor values as lists of positions: value, then ranges {from, to}.
struct Range {
    // Both ends are included, so a single position is written {62, 62} and {54, 61} covers eight.
    std::uint32_t from, to;
};
// Ties one value to the positions that have it. Positions are the 1-based ones of the table, so
// inserting a rule in the middle shifts the ranges after it in each list.
template <typename T>
struct Group {
    T value;
    std::vector<Range> positions;
};
// Finds the value for a position by scanning all groups to the end instead of stopping at the
// first hit, which is how an overlap comes to light. In kStateGroups position 20 falls in {16, 22}
// and gives {4, 4, 1}. The result points into the list passed in, so that list must outlive it,
// and it is null when no range holds the position. Callers decide whether null means a default or
// an error.
template <typename T>
const T* lookup(const std::vector<Group<T>>& groups, std::uint32_t position) {
    const T* found = nullptr;
    for (const Group<T>& g : groups)
        for (const Range& r : g.positions)
            if (position >= r.from && position <= r.to) {
                // EXPECT rather than ASSERT, since the ASSERT macros return without a value and
                // would not compile in a function that returns a pointer. After an overlap the
                // scan goes on and the last match is returned.
                EXPECT_EQ(found, nullptr) << "position " << position << " in two groups";
                found = &g.value;
            }
    return found;
}

using EventSet = std::set<std::uint32_t>;
// Sets, so these say which events a rule has but not their order; the order is checked against the
// loaded rule. Each position must appear in exactly one group. Position 62 stands alone because it
// has eleven events while its neighbours 61 and 63 have eight.
const std::vector<Group<EventSet>> kEventGroups = {
    {{8225}, {{7, 40}}},
    {{8192, 8193, 8208, 8209, 8224, 8225, 8288, 8304, 36881, 36912, 37120}, {{2, 4}, {42, 51}, {62, 62}, {83, 83}, {100, 100}}},
    {{8192, 8193, 8208, 8209, 8224, 8225, 8288, 8304}, {{54, 61}, {63, 64}, {76, 82}, {102, 105}}},
    {{8192, 8193, 8208, 8209, 8224, 8225, 8288}, {{53, 53}, {106, 108}}},
    {{8192, 8208, 8224}, {{68, 68}, {70, 70}, {72, 72}, {85, 94}, {97, 99}}},
    {{8192, 8208, 8224, 8304}, {{65, 67}, {69, 69}}},
    {{8192, 8224, 8304}, {{71, 71}, {84, 84}, {95, 96}}},
    {{8192, 8208, 8224, 8304, 36912}, {{73, 75}, {101, 101}}},
    {{8192, 8208, 8224, 36912}, {{1, 1}, {41, 41}, {109, 109}}},
    {{8224, 8225, 8288, 8304}, {{5, 6}, {52, 52}}},
};
// Covers each position once, with no default to fall back on. Positions 16 to 22 are the only ones
// whose state changes with the level: evaluate at low and default, on at high.
const std::vector<Group<Level3>> kStateGroups = {
    {all(ON),
     {{1, 1}, {7, 15}, {37, 37}, {49, 49}, {63, 66}, {68, 69}, {71, 73}, {78, 79}, {81, 81}, {83, 83}, {90, 90},
      {100, 100}, {106, 106}, {108, 109}}},
    {{EVAL, EVAL, ON}, {{16, 22}}},
    {all(EVAL),
     {{23, 31}, {36, 36}, {38, 38}, {40, 40}, {47, 47}, {67, 67}, {70, 70}, {74, 75}, {80, 80}, {82, 82}, {84, 87},
      {89, 89}, {93, 98}, {101, 102}, {105, 105}, {107, 107}}},
    {all(MAND), {{2, 6}, {41, 41}, {43, 46}, {48, 48}, {50, 62}, {76, 77}}},
    {all(BETA), {{32, 35}, {39, 39}, {42, 42}, {88, 88}, {91, 92}, {99, 99}, {103, 104}}},
};
// Lists only the positions with a value other than 0. Position 98 gives 1, while 99 is in no range
// and so counts as 0.
const std::vector<Group<std::uint32_t>> kConnectivityGroups = {
    {1,
     {{7, 7}, {10, 10}, {36, 36}, {40, 40}, {64, 72}, {78, 80}, {82, 82}, {84, 94}, {98, 98}, {100, 102}, {104, 104}}},
    {2, {{47, 47}, {73, 75}, {95, 97}, {103, 103}, {105, 105}}},
};
// A position left out has phase 1. Position 41 is such a case: it comes right after the range 7 to
// 40 and is back at the default.
const std::vector<Group<std::uint32_t>> kPhaseGroups = {{2, {{7, 40}}}, {3, {{2, 6}}}};
// Positions left out have class 3, so a rule dropped from here by accident is expected to be 3 and
// clashes with its row.
const std::vector<Group<std::uint32_t>> kClassGroups = {
    {1, {{50, 50}, {53, 53}, {62, 62}, {73, 75}, {84, 84}, {95, 97}, {99, 99}, {103, 103}, {105, 108}}},
    {2, {{4, 4}, {52, 52}, {98, 98}, {101, 101}}},
};
// Positions left out have minimum version 100, for example 42 to 46, which lie between the 212
// range and position 47 with 200.
const std::vector<Group<std::uint32_t>> kVersionGroups = {
    {214, {{1, 1}, {7, 13}, {16, 29}, {32, 32}, {35, 35}, {49, 49}, {109, 109}}},
    {213, {{14, 15}, {30, 31}, {33, 34}, {80, 80}}},
    {212, {{36, 41}}},
    {200, {{4, 6}, {47, 47}, {52, 52}, {85, 85}, {98, 98}, {101, 101}}},
};
// Each position must be listed, including those with 0, because 0 is a real value here (5, 6, 47,
// 49 and 53). With a silent default, a forgotten position could not be told from one that is meant
// to be 0.
const std::vector<Group<std::uint32_t>> kReputationGroups = {
    {kComputed, {{7, 41}, {46, 46}, {48, 48}, {50, 51}, {100, 100}, {103, 104}, {109, 109}}},
    {30, {{84, 99}}},
    {85, {{52, 52}, {54, 64}, {83, 83}}},
    {15, {{65, 75}, {101, 101}}},
    {70, {{76, 82}, {102, 102}, {105, 107}}},
    {0, {{5, 6}, {47, 47}, {49, 49}, {53, 53}}},
    {1, {{1, 3}}},
    {100, {{42, 44}}},
    {50, {{4, 4}, {108, 108}}},
    {99, {{45, 45}}},
};

// Names as they appear in the registration trace lines. It must hold each event used by a row,
// because the load test reads it with at(), which throws on an unknown key. The eleven entries
// match the eleven events of kE11, and the shorter lists are drawn from the same set.
const std::map<std::uint32_t, std::string> kEventNames = {
    {8192, "RVN_EVENT_LOAD_LIBRARY_PRE"},     {8193, "RVN_EVENT_LOAD_LIBRARY_POST"},
    {8208, "RVN_EVENT_LOAD_DRIVER_PRE"},      {8209, "RVN_EVENT_LOAD_DRIVER_POST"},
    {8224, "RVN_EVENT_CREATE_PROCESS_PRE"},   {8225, "RVN_EVENT_CREATE_PROCESS_POST"},
    {8288, "RVN_EVENT_PROCESS_IS_RUNNING"},   {8304, "RVN_EVENT_REP_CHANGE_RESCAN"},
    {36881, "RVN_EVENT_SCAN_AV_ODS_POST"},    {36912, "RVN_EVENT_FILE_REPUTATION_SCAN"},
    {37120, "RVN_EVENT_SCAN_AV_DETECTION_COMMIT_PRE"},
};
// Indexed by level 1 to 3; the empty entry fills index 0, which the tests do not use as a level.
const char* const kLevelNames[] = {"", "LOW", "DEFAULT", "HIGH"};
// Indexed by the state numbers, so the order must follow ON = 1, BETA = 2, MAND = 3, EVAL = 4.
// Reordering it would make the expected trace lines wrong while the number checks still pass.
const char* const kStateNames[] = {"off", "on", "beta", "mandatory", "evaluate"};

// EXPECT_EQ needs this, since a plain struct has no comparison of its own. A field added to Level3
// must be added here too, or differences in it go unnoticed.
bool operator==(const Level3& a, const Level3& b) { return a.low == b.low && a.def == b.def && a.high == b.high; }
// Lets a failed comparison print as 4/4/1 instead of raw bytes. GoogleTest finds it through the
// namespace of Level3, so the two must stay together.
std::ostream& operator<<(std::ostream& os, const Level3& l) {
    return os << l.low << "/" << l.def << "/" << l.high;
}

// The hand table and the grouped lists are two writings of one catalogue.
TEST(CatalogueGolden, MemberTablesAgreeWithTheRegistryLists) {
    // Pins the total as well, so removing a row together with its ranges does not pass quietly.
    ASSERT_EQ(golden().size(), 109u);
    for (std::size_t i = 0; i < golden().size(); ++i) {
        const Golden& g = golden()[i];
        SCOPED_TRACE(g.cls);
        // Guards the hand-written numbers: a skipped or repeated position would otherwise look up
        // another rule's values below.
        EXPECT_EQ(g.position, i + 1);
        const EventSet* events = lookup(kEventGroups, g.position);
        // ASSERT, because the next line dereferences the pointer; a position in no group ends the
        // test here.
        ASSERT_NE(events, nullptr);
        // Compared as sets, since the grouped list does not record the stored order.
        EXPECT_EQ(EventSet(g.events->begin(), g.events->end()), *events);
        // Building a set swallows repeats: {8225, 8225} would equal {8225} above, but its size 2
        // against 1 fails here.
        EXPECT_EQ(g.events->size(), events->size()) << "an event listed twice";
        const Level3* state = lookup(kStateGroups, g.position);
        ASSERT_NE(state, nullptr);
        EXPECT_EQ(g.state, *state);
        const std::uint32_t* conn = lookup(kConnectivityGroups, g.position);
        // Null is a valid answer here and stands for 0. The grouped list holds one number per
        // position, so this also demands the same connectivity at all three levels.
        EXPECT_EQ(g.connectivity, all(conn ? *conn : 0));
        const std::uint32_t* phase = lookup(kPhaseGroups, g.position);
        // As with connectivity, a position in no range takes the default, and so do class and
        // version below.
        EXPECT_EQ(g.phase, phase ? *phase : 1);
        const std::uint32_t* cls = lookup(kClassGroups, g.position);
        EXPECT_EQ(g.product_class, cls ? *cls : 3);
        const std::uint32_t* version = lookup(kVersionGroups, g.position);
        EXPECT_EQ(g.minimum_version, version ? *version : 100);
        const std::uint32_t* reputation = lookup(kReputationGroups, g.position);
        // No default for reputation, so a missing position is an error and must stop before the
        // dereference.
        ASSERT_NE(reputation, nullptr);
        EXPECT_EQ(g.reputation, *reputation);
    }
}

// Turns UTF-16 text into plain ASCII for messages and trace comparison, with one '?' for each code
// unit from 0x80 up; a surrogate pair thus becomes two. The descriptions in the table are pure
// ASCII, so the expected trace lines lose nothing by it.
std::string narrow(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

// Gives each test its own freshly initialised manager and a pointer to the rules interface. The
// tests count trace lines exactly, so they depend on one single load per fixture.
class CatalogueGoldenLoad : public ::testing::Test {
protected:
    // The steps build on one another, and each is an ASSERT: after a fatal failure in SetUp
    // GoogleTest skips the test body, so no test runs with a null content pointer.
    void SetUp() override {
        // Zero is success. The 214 passed here equals the highest minimum_version in the table.
        ASSERT_EQ(manager.Initialize(rules_test::wide(fs::path(RULES_CONTENT)), 1, 214,
                                     FivePartVersion{{2, 1, 4, 1590, 1}}, FivePartVersion{},
                                     std::make_shared<rules_test::DataSource>()),
                  0u);
        // Asks the module the manager has already loaded, not a second copy, so the queries below
        // see the registry that the manager set up.
        auto get = reinterpret_cast<GetInterfaceFn>(GetProcAddress(manager.content_module(), "GetInterface"));
        // GetProcAddress returns null when the export is not found, so this must come before the
        // call.
        ASSERT_NE(get, nullptr);
        void* out = nullptr;
        ASSERT_EQ(get(&out, Rvn::kRulesInterface2), 0u);
        // Two casts on purpose: a void pointer may only go back to the interface type that was
        // asked for, and the step down to the content class then applies any base offset. The
        // second cast is unchecked and relies on the module really handing out that class.
        content = static_cast<rvn_content::IRvnRulesContent*>(static_cast<IRvnRules2*>(out));
    }
    // The getters the registry hands out for an event at the manager's level.
    std::vector<std::uint32_t> ids_for(std::uint32_t event) {
        // Receives a pointer to the first entry of an array of getters that the registry hands
        // out; this function only reads it and frees nothing.
        const RuleGetter* first = nullptr;
        std::uint32_t count = 0;
        // EXPECT, since a function returning a vector cannot use ASSERT. The count starts at 0, so
        // a call that fails without setting it leaves an empty list, and the caller's comparison
        // reports that too.
        EXPECT_EQ(content->GetRulesForEvent(event, &first, &count), 0u);
        std::vector<std::uint32_t> ids;
        // Each entry is a function that yields a rule when called. The order is kept, because the
        // callers compare it.
        for (std::uint32_t i = 0; i < count; ++i) ids.push_back(first[i]()->GetId());
        return ids;
    }

    // Members are destroyed in reverse order, so the manager goes first, while the trace collector
    // and this root still exist.
    halvo::testing::PrivateRoot root;
    rules_test::TraceLines lines;
    RvnEventManager manager;
    // Null until the last step of SetUp.
    rvn_content::IRvnRulesContent* content = nullptr;
};

// Takes each row through the loaded module: the map entry, the fields of the built rule, its
// registrations, and the trace lines those registrations left behind.
TEST_F(CatalogueGoldenLoad, EveryRuleIsBuiltAsItsRowSays) {
    // Keys in this map start at 0 while table positions start at 1: key 0 belongs to position 1
    // and key 108 to position 109.
    const std::map<std::uint32_t, std::uint32_t> map = content->GetRuleMap();
    ASSERT_EQ(map.size(), 109u);
    std::uint32_t index = 0;
    for (const Golden& g : golden()) {
        SCOPED_TRACE(g.cls);
        // The index advances here and only here, once per row, so it stays in step with the table.
        // at() throws if a key is missing, which ends the test instead of adding an entry.
        EXPECT_EQ(map.at(index++), g.id);
        // Looked up by id, not by position, and given back with Release at the end of the loop
        // body.
        IRvnRule* got = content->GetRule(g.id);
        ASSERT_NE(got, nullptr);
        // Events, reputation, class, version and phase are read through the concrete rule class.
        // The cast is unchecked, so it holds only as long as the library's rules derive from it.
        auto* rule = static_cast<rvn_content::Rule*>(got);
        EXPECT_EQ(got->GetId(), g.id);
        // Wrapped in a string so that the text is compared and not the two addresses.
        EXPECT_EQ(std::u16string(got->GetName()), g.description) << narrow(got->GetName());
        // Here the order counts, unlike in the comparison with the grouped lists.
        EXPECT_EQ(Events(rule->events(), rule->events() + rule->event_count()), *g.events);
        EXPECT_EQ(rule->reputation(), g.reputation);
        EXPECT_EQ(rule->product_class(), g.product_class);
        EXPECT_EQ(rule->minimum_version(), g.minimum_version);
        EXPECT_EQ(rule->phase_mask(), g.phase);
        // Three rows are read, for levels 1, 2 and 3. The next line checks the level column first,
        // because the state and connectivity checks pair values with levels purely by row index.
        const rvn_content::SecurityRow* rows = rule->security_table();
        EXPECT_EQ((Level3{rows[0].level, rows[1].level, rows[2].level}), (Level3{1, 2, 3}));
        // The extra parentheses keep the commas inside the braces from being taken as separate
        // macro arguments.
        EXPECT_EQ((Level3{rows[0].state, rows[1].state, rows[2].state}), g.state);
        EXPECT_EQ((Level3{rows[0].connectivity, rows[1].connectivity, rows[2].connectivity}), g.connectivity);
        // Rebuilt from the row as a map from {event, level} to state. Position 16 gives {8225, 1}
        // and {8225, 2} as 4 and {8225, 3} as 1.
        rvn_content::Registrations expected;
        for (std::uint32_t event : *g.events) {
            expected[{event, 1}] = g.state.low;
            expected[{event, 2}] = g.state.def;
            expected[{event, 3}] = g.state.high;
        }
        // Compares the whole map, so a registration too many fails just as a missing one does.
        EXPECT_EQ(rule->GetRegistrations(), expected);
        // Goes through the public interface at level 2, the default. For position 16 this must be
        // 4, not the 1 of the high level.
        EXPECT_EQ(got->GetState(g.events->front(), 2), g.state.def);
        // One registration line per event and level, with the names the log uses.
        const std::string prefix = "Rule: " + narrow(g.description) + " (" + std::to_string(g.id) + ") : registered for";
        // The total catches extra lines that the loop below would not look for: 33 for a list of
        // eleven events, 3 for a single one. The id in the prefix keeps rules with nearly equal
        // descriptions apart, such as positions 55 and 56.
        EXPECT_EQ(rules_test::TraceLines::count(prefix), static_cast<int>(3 * g.events->size()));
        // Walks the rebuilt map, so the key holds the event first and the level second.
        for (const auto& [key, state] : expected) {
            const std::string line = prefix + " event " + kEventNames.at(key.first) + " (" +
                                     std::to_string(key.first) + ") security " + kLevelNames[key.second] +
                                     " as state " + kStateNames[state];
            // Exactly one: 0 means the registration was not logged in this form, 2 that it was
            // logged twice. The full line is printed, since the trace label names only the rule.
            EXPECT_EQ(rules_test::TraceLines::count(line), 1) << line;
        }
        // Matches the GetRule above, once per row.
        got->Release();
    }
}

// Compares the list for each event with the rows that name that event, in table order. It starts
// with a few fixed cases, which are easier to read on failure than the full sweep after them.
TEST_F(CatalogueGoldenLoad, EventListsFollowTheTableAtEveryLevel) {
    // The telling ones first: the process-create list at DEFAULT and two registration counts.
    std::vector<std::uint32_t> head = ids_for(Rvn::RVN_EVENT_CREATE_PROCESS_POST);
    // Must come before resize, which would pad a shorter list with zeros and hide that rules are
    // missing.
    ASSERT_GE(head.size(), 39u);
    head.resize(39);
    std::vector<std::uint32_t> want;
    // Positions 2 to 40 all have event 8225, which makes 39 rules; position 1 does not, so the
    // list begins with the second row. The minus one turns a position into an index.
    for (std::uint32_t p = 2; p <= 40; ++p) want.push_back(golden()[p - 1].id);
    EXPECT_EQ(head, want);
    // Written out in full instead of built from the name arrays, so a mistake in those arrays
    // cannot hide here. It belongs to position 37.
    EXPECT_EQ(rules_test::TraceLines::count("Rule: Identify suspicious command parameter execution (524527) : registered "
                                            "for event RVN_EVENT_CREATE_PROCESS_POST (8225) security DEFAULT as state on"),
              1);
    // Position 43 has the eleven-event list, and 11 events at 3 levels make 33 lines.
    EXPECT_EQ(rules_test::TraceLines::count("(131082) : registered for"), 33);
    // Position 37 has only event 8225, so one event at 3 levels makes 3 lines.
    EXPECT_EQ(rules_test::TraceLines::count("(524527) : registered for"), 3);

    for (std::uint32_t level : {Rvn::SECURITY_LEVEL_LOW, Rvn::SECURITY_LEVEL_DEFAULT, Rvn::SECURITY_LEVEL_HIGH}) {
        // Set before the queries, because GetRulesForEvent takes only the event and answers for
        // the level the manager has at that moment.
        manager.SetSecurityLevel(level);
        // Eleven of these fourteen events are used by the table. The other three, 36864, 36865 and
        // 36880, are in no row, so their lists must come back empty.
        for (std::uint32_t event : {8192u, 8193u, 8208u, 8209u, 8224u, 8225u, 8288u, 8304u, 36864u, 36865u, 36880u,
                                    36881u, 36912u, 37120u}) {
            // The same check runs 42 times, 3 levels by 14 events, and this tells which one
            // failed.
            SCOPED_TRACE(testing::Message() << "level " << level << " event " << event);
            // Built from the events alone: state, product class and minimum version do not remove
            // a row, so the expected list is the same at each level.
            std::vector<std::uint32_t> expected;
            for (const Golden& g : golden())
                if (std::find(g.events->begin(), g.events->end(), event) != g.events->end()) expected.push_back(g.id);
            // Both content and order must match. Event 37120, for example, expects the 16 rules
            // with the eleven-event list: positions 2 to 4, 42 to 51, 62, 83 and 100.
            EXPECT_EQ(ids_for(event), expected);
        }
    }
}

}  // namespace
