// The reputation, offline, attribute-setting, trusted-installer, verification and merge
// rules: one static object each, built by its getter in the content's ordered load, and
// the tables two of them read.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "host/text/format.h"
#include "rules/common/verdict.h"
#include "rules/framework/rule.h"

namespace rvn_content {

#define RVN_CATALOGUE_RULES(X)             \
    X(Rule_TestSampleTRv3)                 \
    X(Rule_TestSampleCommonBase)           \
    X(Rule_TestSampleNoQrx)                \
    X(Rule_TestSampleLivgard)              \
    X(Rule_InternetFacingApps)             \
    X(Rule_ContentInterpreterApps)         \
    X(Rule_DetectObfuscation)              \
    X(Rule_EngrixTrust)                    \
    X(Rule_TrustedInstallerCert)           \
    X(Rule_TrustedInstaller)               \
    X(Rule_TrustedInstallerFileByHash)     \
    X(Rule_TrustedVendor)                  \
    X(Rule_DwtTrusted)                     \
    X(Rule_IdentifyInterestingFiles)       \
    X(Rule_CertRep)                        \
    X(Rule_KtnFileRepBypass)               \
    X(Rule_AdminFileRep)                   \
    X(Rule_KtnFileRep)                     \
    X(Rule_IntelligentPrompt)              \
    X(Rule_OfflineTrustForSignedFiles)     \
    X(Rule_KtnFileRepLessConclusive)       \
    X(Rule_EntRepCrowdSourced)             \
    X(Rule_GenericRule)                    \
    X(Rule_OfflineHandlingOldRvn)          \
    X(Rule_OfflineHandlingNewRvn)          \
    X(Rule_OfflineHandlingHighSecurity)

#define RVN_CATALOGUE_CLASS(Class)                                                                       \
    class Class final : public Rule {                                                                    \
    public:                                                                                              \
        Class();                                                                                         \
        std::uint32_t Evaluate(IRvnRulesEngineHost* host, RuleEventContext* ctx, std::uint32_t event,     \
                               IRvnBaseObject* actor, IRvnBaseObject* target) override;                  \
    };
RVN_CATALOGUE_RULES(RVN_CATALOGUE_CLASS)
#undef RVN_CATALOGUE_CLASS

#define RVN_CATALOGUE_GETTER_DECL(Class) Rvn::IRvnRule* Get_##Class();
RVN_CATALOGUE_RULES(RVN_CATALOGUE_GETTER_DECL)
#undef RVN_CATALOGUE_GETTER_DECL

namespace catalogue {

// The family's own event list, in registration order (the shared lists and the state rows
// are the framework's).
inline constexpr std::uint32_t kLoadEvents[] = {8192, 8193, 8224, 8225, 8208, 8209, 8288};

// The verdict tail with the rule's configured reputation.
inline std::uint32_t Fire(Rule& rule, IRvnRulesEngineHost* host, RuleEventContext* ctx, std::uint32_t event,
                          IRvnBaseObject* target, std::uint32_t result, VerdictMessage message = VerdictMessage::fixed) {
    return ApplyVerdict(rule, host, ctx, event, target, rule.reputation(), result, message);
}

// A line that always goes to the host's log, whatever the content's log choice.
template <class... Args>
void HostLog(IRvnRulesEngineHost* host, std::uint32_t level, const char16_t* format, const Args&... args) {
    const auto packed = host::text::make_format_args(args...);
    host->LogRule(level, format, packed.data(), packed.size());
}

}  // namespace catalogue

// Certificate public-key digests ("0x" and 40 upper-case digits) that earn no vendor trust,
// 128 places; the first entry with an equal text decides. Places left empty are deployment
// data and match nothing.
extern const std::array<std::u16string_view, 128> LowValueCertificateList;
// The entry equal to the text, or empty.
std::u16string_view FindLowValueCertificate(std::u16string_view key_text);

struct TrustedInstallerEntry {
    std::u16string_view imageName;         // suffix of the upper-case full name
    std::u16string_view certificateSubject;  // prefix, case ignored
    std::u16string_view issuerKeyDigest;     // empty: not tested
    std::u16string_view companyName;         // empty: not tested
    std::u16string_view productName;
    std::u16string_view productVersion;
    std::u16string_view fileVersion;
    std::array<std::pair<std::u16string_view, std::uint32_t>, 3> folders;  // (folder, maximum depth); empty folder ends
};
extern const std::array<TrustedInstallerEntry, 3> TrustedInstallerTable;

// The installer files trusted by MD5 (32 upper-case digits).
extern const std::array<std::u16string_view, 1> TrustedInstallerFileDigests;

// The SHA-256 digests (64 digits, either case) of the behaviour harness's own sample files.
// Every field of the harness fingerprint is the file author's to choose: only a file whose
// digest is listed here is taken for the sample. Empty places match nothing.
extern const std::span<const std::u16string_view> HarnessSampleDigests;

// Each of the `count` lowest bytes of the value is non-zero (true for a count of 0 or less).
bool AllBytesNonZero(std::uint64_t value, std::int32_t count);

// The enterprise's view of a file as one reputation band.
class EntRepCrowdModel {
public:
    EntRepCrowdModel(double age, double ratio, std::uint64_t size, std::uint32_t minimum, std::uint32_t average,
                     std::uint32_t maximum)
        : m_age(age), m_ratio(ratio), m_size(size), m_min(minimum), m_avg(average), m_max(maximum) {}

    bool IsNew() const { return m_age <= 1; }
    bool IsYoung() const { return m_age > 1 && m_age <= 7; }
    bool IsRecent() const { return m_age > 7 && m_age <= 29; }
    bool IsOld() const { return m_age > 29; }
    bool IsSmallEnterprise() const { return m_size <= 200; }
    bool IsMediumEnterprise() const { return m_size > 200 && m_size <= 1000; }
    bool IsLargeEnterprise() const { return m_size > 1000; }
    double LowThreshold() const;
    double MiddleThreshold() const;
    double HighThreshold() const;
    bool IsRare() const { return m_ratio <= LowThreshold(); }
    bool IsUncommon() const { return m_ratio > LowThreshold() && m_ratio <= MiddleThreshold(); }
    bool IsCommon() const { return m_ratio > MiddleThreshold() && m_ratio <= HighThreshold(); }
    bool IsWidespread() const { return m_ratio > HighThreshold(); }
    double AgeFactor() const;
    double RawReputation() const;
    std::uint32_t Reputation() const;

private:
    double m_age;
    double m_ratio;
    std::uint64_t m_size;
    std::uint32_t m_min;
    std::uint32_t m_avg;
    std::uint32_t m_max;
};

}  // namespace rvn_content
