// The suspicious-file rules: 32 rules that lower a file's or a new process's reputation to
// 15 or 30 (the command-line rules to their table row's value). One static object each,
// built by its getter in the content's ordered load.
#pragma once

#include <cstdint>
#include <iterator>
#include <string_view>

#include "rules/common/verdict.h"
#include "rules/framework/rule.h"

namespace rvn_content {

#define RVN_SUSPICIOUS_RULES(X)                                                                                   \
    X(Rule_CmdThreat)                                                                                             \
    X(Rule_CmdThreatInEval)                                                                                       \
    X(Rule_CmdThreatInBeta)                                                                                       \
    X(Rule_DetectEncoded)                                                                                         \
    X(Rule_RecycleBin)                                                                                            \
    X(Rule_Roaming)                                                                                               \
    X(Rule_NewMalwareRevokedCert)                                                                                 \
    X(Rule_RoamingPws)                                                                                            \
    X(Rule_HiddenSystem)                                                                                          \
    X(Rule_ParentIsDirty)                                                                                         \
    X(Rule_DllOrExeInDrivers)                                                                                     \
    X(Rule_Keylogger_1)                                                                                           \
    X(Rule_VrdDirty)                                                                                              \
    X(Rule_NwqDirty)                                                                                              \
    X(Rule_CxqDirty)                                                                                              \
    X(Rule_SuspiciousRW1)                                                                                         \
    X(Rule_WeakKtnRepForDownload)                                                                                 \
    X(Rule_PECompileDateNotPacked)                                                                                \
    X(Rule_PECompileDatePacked)                                                                                   \
    X(Rule_ParentIsCmd)                                                                                           \
    X(Rule_BlackListSectionPacked)                                                                                \
    X(Rule_BlackListSectionKeyLog)                                                                                \
    X(Rule_LargePWS)                                                                                              \
    X(Rule_MediumPWS)                                                                                             \
    X(Rule_SpoofAge)                                                                                              \
    X(Rule_BlackListSectionFresh)                                                                                 \
    X(Rule_LowPrevalenceLowAgeSuspicious_V3)                                                                      \
    X(Rule_LowPrevalenceLowAgeSuspicious_V2)                                                                      \
    X(Rule_LowPrevalenceLowAgeSuspicious)                                                                         \
    X(Rule_LowPrevalenceLowAgeSuspiciousKol)                                                                      \
    X(Rule_UnknownUrlRep)                                                                                         \
    X(Rule_KtnFileRepLessConclusiveLowAgePrev)

#define RVN_SUSPICIOUS_CLASS(Class)                                                                              \
    class Class final : public Rule {                                                                            \
    public:                                                                                                      \
        Class();                                                                                                 \
        std::uint32_t Evaluate(IRvnRulesEngineHost* host, RuleEventContext* ctx, std::uint32_t event,             \
                               IRvnBaseObject* actor, IRvnBaseObject* target) override;                          \
    };
RVN_SUSPICIOUS_RULES(RVN_SUSPICIOUS_CLASS)
#undef RVN_SUSPICIOUS_CLASS

#define RVN_SUSPICIOUS_GETTER_DECL(Class) Rvn::IRvnRule* Get_##Class();
RVN_SUSPICIOUS_RULES(RVN_SUSPICIOUS_GETTER_DECL)
#undef RVN_SUSPICIOUS_GETTER_DECL

namespace suspicious {

// Result values of the family.
inline constexpr std::uint32_t kNoVerdict = Rvn::RULE_RESULT_NO_VERDICT;
inline constexpr std::uint32_t kMissing = Rvn::RULE_RESULT_ATTRIBUTE_MISSING;
inline constexpr std::uint32_t kConnectivityExit = Rvn::RULE_RESULT_CONNECTIVITY_EXIT;

// The verdict tail with the rule's own reputation and the fixed "setting rep" line.
inline std::uint32_t Fire(Rule& rule, IRvnRulesEngineHost* host, RuleEventContext* ctx, std::uint32_t event,
                          IRvnBaseObject* target, std::uint32_t result) {
    return ApplyVerdict(rule, host, ctx, event, target, rule.reputation(), result, VerdictMessage::fixed);
}

// The certificate exemption: a certificate reputation above 50, or 50 when the
// certificate was issued by another key.
inline bool CertificateExempts(std::uint32_t reputation, std::int32_t self_signed) {
    return reputation > 50 || (reputation == 50 && self_signed == 2);
}

// The last folder of a path with its leading backslash ("\ROAMING" for
// X:\A\ROAMING\B.EXE); empty for a file in a drive's root, a folder-less name or a path
// whose parts do not fit.
std::u16string_view LastFolder(std::u16string_view path);
// The path's file name without extension; empty when the path does not split.
std::u16string_view FileStem(std::u16string_view path);
// The folder part (backslashes kept, drive left out) of a path; empty when it does not split.
std::u16string_view FolderPart(std::u16string_view path);

// After an unreadable enterprise size: the line naming the network status as the cause,
// then "missing attr".
void ExplainMissingEnterpriseSize(Rule& rule, IRvnRulesEngineHost* host, RuleEventContext* ctx,
                                  IRvnBaseObject* target);

// The optional read of the signed bits: a failure or an empty answer logs its line,
// sets `result` to 513 and counts as unsigned (0).
std::uint32_t ReadSignedBitsOptional(Rule& rule, IRvnRulesEngineHost* host, RuleEventContext* ctx,
                                     IRvnBaseObject* target, std::uint32_t& result);

}  // namespace suspicious
}  // namespace rvn_content
