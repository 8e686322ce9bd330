// The family's definitions: ids, descriptions, state rows, events, reputations, product
// classes, minimum host versions and phases, and the getters of their table positions.
#include "rules/framework/registry.h"
#include "rules/suspicious/family.h"

#include <stdexcept>

#include "rules/helpers/helpers.h"

namespace rvn_content {
namespace {

using Rvn::RULE_STATE_BETA;
using Rvn::RULE_STATE_EVALUATE;
using Rvn::RULE_STATE_ON;

// Event lists shared by many rules: a change to one reaches every definition that names it. kL5 is
// kL2 plus 8304, and kL1 is kL5 plus 36912; kL4 has no 8208 and starts with 8224.
constexpr std::uint32_t kL1[] = {8192, 8224, 8208, 8304, 36912};
constexpr std::uint32_t kL2[] = {8192, 8224, 8208};
constexpr std::uint32_t kL4[] = {8224, 8192, 8304};
constexpr std::uint32_t kL5[] = {8192, 8224, 8208, 8304};

// A reference keeps the type that std::size needs in DEFINE_RULE; an array decayed to a pointer
// would not compile there.
constexpr auto& kL3 = kCreatePostEvent;

// Short names for the state rows, to keep the definitions readable. The word gives the rule state
// and the digit the connectivity, so kEval1 is evaluate at connectivity 1.
constexpr auto& kOn0 = kOnConnectivity0;
constexpr auto& kOn1 = kOnConnectivity1;
constexpr auto& kOn2 = kSameRows<RULE_STATE_ON, 2>;
constexpr auto& kEval0 = kEvaluateConnectivity0;
constexpr auto& kEval1 = kEvaluateConnectivity1;
constexpr auto& kEval2 = kEvaluateConnectivity2;
constexpr auto& kBeta0 = kSameRows<RULE_STATE_BETA, 0>;
constexpr auto& kBeta1 = kSameRows<RULE_STATE_BETA, 1>;

// For rules that choose the reputation while evaluating. They must hand ApplyVerdict a value of
// their own, as the four rules in command_line.cpp do; Fire would pass on rule.reputation()
// instead.
constexpr std::uint16_t kComputed = kComputedReputation;

}  // namespace

// Defines the constructor and the getter that family.h declares for a class, so each name in
// RVN_SUSPICIOUS_RULES needs one line below. The event count is taken from the list itself and
// cannot drift from it; for kL2 it is 3.
#define DEFINE_RULE(Class, id, description, rows, events, reputation, product_class, minimum, phase) \
    Class::Class()                                                                                   \
        : Rule(id, description, rows, static_cast<std::uint32_t>(std::size(events)), events, reputation, \
               product_class, minimum, phase) {}                                                     \
    RVN_CONTENT_RULE_GETTER(Class)

// The last three numbers are product class, minimum host version and phase. The four command-line
// rules use 3, 212 and 2; all the others run in phase 1 with a minimum of 100 or 200.
DEFINE_RULE(Rule_CmdThreat, 524527, u"Identify suspicious command parameter execution", kOn0, kL3, kComputed, 3, 212, 2)
DEFINE_RULE(Rule_CmdThreatInEval, 393459, u"Identify and block suspicious process executions", kEval0, kL3, kComputed,
            3, 212, 2)
DEFINE_RULE(Rule_CmdThreatInBeta, 327922, u"Identify most probable suspicious command parameter execution", kBeta0,
            kL3, kComputed, 3, 212, 2)
DEFINE_RULE(Rule_DetectEncoded, 131328, u"Detect use of long -encodedcommand powershell", kEval1, kL3, kComputed, 3,
            212, 2)
DEFINE_RULE(Rule_RecycleBin, 131279, u"Identify suspicious files executing from the Recycle bin", kOn1, kL5, 15, 3,
            100, 1)
DEFINE_RULE(Rule_Roaming, 65744, u"Identify suspicious files executing from the roaming folder", kOn1, kL5, 15, 3,
            100, 1)
DEFINE_RULE(Rule_NewMalwareRevokedCert, 196845, u"Find suspicious files signed with a revoked certificate", kEval1,
            kL5, 15, 3, 100, 1)
DEFINE_RULE(Rule_RoamingPws, 65753, u"Identify a suspicious password stealer", kOn1, kL2, 15, 3, 100, 1)
DEFINE_RULE(Rule_HiddenSystem, 196817, u"Identify suspicious files that are hidden from the user", kOn1, kL5, 15, 3,
            100, 1)
DEFINE_RULE(Rule_ParentIsDirty, 65747, u"Identify suspicious files created by an untrusted process", kEval1, kL2, 15,
            3, 100, 1)
DEFINE_RULE(Rule_DllOrExeInDrivers, 196827, u"Identify a suspicious file that hides in a secure location", kOn1, kL4,
            15, 3, 100, 1)
DEFINE_RULE(Rule_Keylogger_1, 131294, u"Identify a suspicious keylogger hiding as an installed program", kOn1, kL2,
            15, 3, 100, 1)
DEFINE_RULE(Rule_VrdDirty, 65770, u"Identify files that Vrd reports as suspicious", kOn2, kL1, 15, 1, 100, 1)
DEFINE_RULE(Rule_NwqDirty, 65787, u"Identify files that Nwq reports as suspicious", kEval2, kL1, 15, 1, 100, 1)
DEFINE_RULE(Rule_CxqDirty, 131324, u"Identify files that Cxq reports as suspicious", kEval2, kL1, 15, 1, 100, 1)
DEFINE_RULE(Rule_SuspiciousRW1, 65776,
            u"Identify suspicious files with characteristics that have been predominantly seen in ransomware", kEval1,
            kL4, 30, 1, 100, 1)
DEFINE_RULE(Rule_WeakKtnRepForDownload, 65771,
            u"Identify suspicious files from the Internet that might be malicious based on Ktn reputation", kEval1,
            kL2, 30, 3, 200, 1)
DEFINE_RULE(Rule_PECompileDateNotPacked, 131277,
            u"Identify suspicious files that have odd creation dates and are likely not packed", kEval1, kL2, 30, 3,
            100, 1)
DEFINE_RULE(Rule_PECompileDatePacked, 65742,
            u"Identify suspicious files that have odd creation dates and are likely packed", kEval1, kL2, 30, 3, 100,
            1)
// Its beta rows are the framework's shared table, filled before any rule is built.
DEFINE_RULE(Rule_ParentIsCmd, 65748, u"Identify a file as suspicious when executed by the command shell",
            g_betaConnectivity1, kL2, 30, 3, 100, 1)
DEFINE_RULE(Rule_BlackListSectionPacked, 65749, u"Identify a file as suspicious based on how it is packed", kEval1,
            kL2, 30, 3, 100, 1)
DEFINE_RULE(Rule_BlackListSectionKeyLog, 65750, u"Identify a suspicious keylogger", kOn1, kL2, 30, 3, 100, 1)
DEFINE_RULE(Rule_LargePWS, 196823, u"Identify a suspicious password stealer (large)", kBeta1, kL2, 30, 3, 100, 1)
DEFINE_RULE(Rule_MediumPWS, 65752, u"Identify a suspicious password stealer (medium)", kBeta1, kL2, 30, 3, 100, 1)
DEFINE_RULE(Rule_SpoofAge, 65754, u"Identify a suspicious file that hides its age", kEval1, kL2, 30, 3, 100, 1)
DEFINE_RULE(Rule_BlackListSectionFresh, 65756, u"Identify new suspicious files", kEval1, kL2, 30, 3, 100, 1)
DEFINE_RULE(Rule_LowPrevalenceLowAgeSuspicious_V3, 131318,
            u"Identify new suspicious files seen on a small number of systems (v3)", kEval2, kL4, 30, 1, 100, 1)
DEFINE_RULE(Rule_LowPrevalenceLowAgeSuspicious_V2, 196849,
            u"Identify new suspicious files seen on a small number of systems (v2)", kEval2, kL4, 30, 1, 100, 1)
DEFINE_RULE(Rule_LowPrevalenceLowAgeSuspicious, 327901,
            u"Identify new suspicious files seen on a small number of systems", kEval2, kL2, 30, 1, 100, 1)
DEFINE_RULE(Rule_LowPrevalenceLowAgeSuspiciousKol, 131308,
            u"Identify new and suspicious files seen on a small number of systems", kEval1, kL2, 30, 2, 200, 1)
// Its beta rows are the framework's shared table, filled before any rule is built.
DEFINE_RULE(Rule_UnknownUrlRep, 131305, u"Identify suspicious files from the Internet", g_betaConnectivity0, kL2, 30,
            1, 100, 1)
DEFINE_RULE(Rule_KtnFileRepLessConclusiveLowAgePrev, 65780,
            u"Use Ktn file reputation to identify files that Might be Malicious seen on a small number of systems.",
            kEval1, kL1, 15, 2, 200, 1)
#undef DEFINE_RULE

namespace suspicious {

// Returns a view, not a copy, so the caller keeps the text behind `path` alive while using the
// result. The same holds for the two functions below.
std::u16string_view FolderPart(std::u16string_view path) {
    const auto parts = SplitPath(path);
    return parts ? parts->folder : std::u16string_view{};
}

// A path that does not split and an empty name give the same empty view, so a caller cannot tell
// them apart.
std::u16string_view FileStem(std::u16string_view path) {
    const auto parts = SplitPath(path);
    return parts ? parts->name : std::u16string_view{};
}

// For X:\A\ROAMING\B.EXE the folder part is "\A\ROAMING\"; without its last backslash it is
// "\A\ROAMING", and the text from the last remaining backslash on is "\ROAMING". Letter case is
// left as it was in the path.
std::u16string_view LastFolder(std::u16string_view path) {
    std::u16string_view folder = FolderPart(path);
    // Covers an empty folder part and the lone backslash of a drive's root. It also protects the
    // next step, since remove_suffix on an empty view is undefined.
    if (folder.size() < 2) return {};
    // With the closing backslash still there, rfind would stop at it and the result would always
    // be a single backslash.
    folder.remove_suffix(1);
    const std::size_t slash = folder.rfind(u'\\');
    // The test for npos is needed because substr would throw std::out_of_range for it.
    return slash == std::u16string_view::npos ? std::u16string_view{} : folder.substr(slash);
}

// Only writes log lines and returns nothing; the calling rule still has to choose its own result.
void ExplainMissingEnterpriseSize(Rule& rule, IRvnRulesEngineHost* host, RuleEventContext* ctx,
                                  IRvnBaseObject* target) {
    RuleItem status(RVN_ITEM_ID_ZTK_NETWORK_STATUS);
    // The order of the tests matters: the status value may be looked at only after the read
    // succeeded and returned something. Status 3 is logged as offline and 2 as no server; any
    // other value means the network does not explain the gap, and the size is logged as null.
    if (HostGetData(host, ctx, status, target) != 0)
        RuleLog(host, 0, u"Failed to get RVN_ITEM_ID_ENTERPRISE_SIZE (GetData error)");
    else if (!status.has_value())
        RuleLog(host, 0, u"Failed to get RVN_ITEM_ID_ZTK_NETWORK_STATUS (null )");
    else if (status.get_int32() == 3)
        RuleLog(host, 0, u"Failed to get RVN_ITEM_ID_ENTERPRISE_SIZE (offline)");
    else if (status.get_int32() == 2)
        RuleLog(host, 0, u"Failed to get RVN_ITEM_ID_ENTERPRISE_SIZE (no Qrx server)");
    else
        RuleLog(host, 0, u"Failed to get RVN_ITEM_ID_ENTERPRISE_SIZE (null )");
    // Written after every branch, so the log names the rule whatever the cause was.
    RuleLog(host, 1, u"Rule: %s : missing attr", rule.GetName());
}

}  // namespace suspicious
}  // namespace rvn_content
