// New files seen on few systems, in a suspicious place or with suspicious traits, that
// neither their installer nor their certificate speaks for.
#include <span>

#include "host/text/case.h"
#include "rules/helpers/helpers.h"
#include "rules/suspicious/family.h"

namespace rvn_content {

using namespace suspicious;

namespace {

// Picks the variant inside the two shared evaluators. first and kol go through EvaluateByPlace, v2
// and v3 through EvaluateByProfile; both check the actor, then the certificate, then prevalence
// and profile bits. first, v2 and v3 measure prevalence with EnterpriseTests, while kol uses
// GetFilePrevalence.
enum class Member { first, kol, v2, v3 };

// The actor's name and local reputation; nullopt after a failed read. An installer
// acting with a good reputation speaks for the file.
enum class ActorCheck { missing, trusted_installer, go_on };
// Both attributes are required whatever the name turns out to be, so an actor without a reputation
// ends the rule as missing even if it is no installer.
ActorCheck CheckActor(Rule& rule, IRvnRulesEngineHost* host, RuleEventContext* ctx, IRvnBaseObject* actor) {
    RuleItem name(RVN_ITEM_ID_NAME);
    if (!ReadRequired(rule, host, ctx, name, actor)) return ActorCheck::missing;
    RuleItem reputation(RVN_ITEM_ID_LOCAL_REPUTATION);
    if (!ReadRequired(rule, host, ctx, reputation, actor)) return ActorCheck::missing;
    // The leading backslash makes the whole file name match: \SYSTEM32\MSIEXEC.EXE does,
    // \TEMP\XMSIEXEC.EXE does not. A reputation of exactly 50 is not enough, so a renamed program
    // of unproven standing gains nothing from the name.
    if (std::u16string_view(name.get_wstring()).ends_with(u"\\MSIEXEC.EXE") && reputation.get_uint32() > 50)
        return ActorCheck::trusted_installer;
    return ActorCheck::go_on;
}

// The certificate read and test; true when the certificate speaks for the file.
bool CertificateSpeaks(Rule& rule, Member member, IRvnRulesEngineHost* host, RuleEventContext* ctx,
                       IRvnBaseObject* target, std::uint32_t& result) {
    RuleItem certificate(RVN_ITEM_ID_FILE_CERT_EFFECTIVE_REPUTATION);
    // An absent certificate is no reason to stop: has stays false, speaks stays false, and the
    // caller goes on with whatever mark the read left in result.
    const bool has = ReadOptional(rule, host, ctx, certificate, target, result);
    bool speaks = false;
    // These two variants weigh the self-signed state along with the reputation. The other two look
    // at the number alone, where 51 speaks for the file and 50 does not.
    if (member == Member::first || member == Member::kol) {
        const std::int32_t self_signed = IsSelfSignedCertificate(host, ctx, target);
        speaks = has && CertificateExempts(certificate.get_uint32(), self_signed);
    } else {
        speaks = has && certificate.get_uint32() > 50;
    }
    if (speaks)
        RuleLog(host, 0, u"Rule: %s (%d) : failed on RVN_ITEM_ID_FILE_CERT_EFFECTIVE_REPUTATION", rule.GetName(),
                rule.GetId());
    return speaks;
}

// Age, enterprise size and enterprise prevalence; 0 to go on, else the result to return.
std::uint32_t EnterpriseTests(Rule& rule, IRvnRulesEngineHost* host, RuleEventContext* ctx, IRvnBaseObject* target,
                              std::uint32_t result) {
    const double age = GetFileAgeDays(host, ctx, target);
    // -1.0 stands for an age that could not be found. Without this exit it would pass the next
    // test as a very new file.
    if (age == -1.0) return result | kMissing;
    if (age >= 9) {
        RuleLog(host, 0, u"Rule: %s (%d) : failed on enterprise age %f", rule.GetName(), rule.GetId(), age);
        return result;
    }
    RuleItem size(RVN_ITEM_ID_ENTERPRISE_SIZE);
    // A missing size also gets an explanation in the log and the kConnectivityExit flag, which
    // sets it apart from the other missing results of this function.
    if (HostGetData(host, ctx, size, target) != 0 || !size.has_value()) {
        ExplainMissingEnterpriseSize(rule, host, ctx, target);
        return result | kMissing | kConnectivityExit;
    }
    if (size.get_uint64() < 100) {
        RuleLog(host, 0, u"Rule: %s (%d) : failed on enterprise size %I64u", rule.GetName(), rule.GetId(),
                size.get_uint64());
        return result;
    }
    const double ratio = GetEnterprisePrevalenceRatio(host, ctx, target);
    // The accepted range is 0 to 0.01 with both ends included. A negative ratio is no real share,
    // and without the second test it would pass as an extremely rare file.
    if (ratio > 0.01 || ratio < 0) {
        RuleLog(host, 0, u"Rule: %s (%d) : failed on prevalence %f", rule.GetName(), rule.GetId(), ratio);
        return result;
    }
    // The callers treat every nonzero return as the end of the rule. The result handed in must
    // therefore not be 0, or a failed test would look like a pass.
    return 0;
}

std::uint32_t FailedOnAttributes(Rule& rule, IRvnRulesEngineHost* host, std::uint32_t result) {
    RuleLog(host, 0, u"Rule: %s (%d) : failed on attributes", rule.GetName(), rule.GetId());
    return result;
}

// The first member and Kol: a file in a suspicious place with one of the traits.
std::uint32_t EvaluateByPlace(Rule& rule, Member member, IRvnRulesEngineHost* host, RuleEventContext* ctx,
                              std::uint32_t event, IRvnBaseObject* actor, IRvnBaseObject* target) {
    RuleItem name(RVN_ITEM_ID_NAME);
    if (!ReadRequired(rule, host, ctx, name, target)) return kResultMissing;
    // path, and the last and dir views cut from it below, own no text. The name item has to stay
    // alive and unchanged until the place test is done.
    const std::u16string_view path = name.get_wstring();
    if (path.empty()) return kNoVerdict;
    switch (CheckActor(rule, host, ctx, actor)) {
        case ActorCheck::missing: return kResultMissing;
        case ActorCheck::trusted_installer: return kNoVerdict;
        case ActorCheck::go_on: break;
    }
    // Both a file stem and a folder part of at least two characters are needed, since the place
    // tests below compare folders.
    if (FileStem(path).empty() || FolderPart(path).size() < 2) return kNoVerdict;
    std::uint32_t result = kNoVerdict;
    constexpr auto npos = std::u16string_view::npos;
    const std::u16string_view last = LastFolder(path);
    bool suspicious_place = false;
    if (member == Member::first) {
        if (last.empty()) return kNoVerdict;
        // The two TEMP cases need the path text and the innermost folder together:
        // C:\WINDOWS\TEMP\A.EXE matches, C:\WINDOWS\TEMP\X\A.EXE does not. The find calls are
        // case-sensitive and expect an upper-case path, while the folder comparisons ignore case.
        suspicious_place = host::text::equals_nocase(last, u"\\DESKTOP") ||
                           path.find(u"\\TEMPORARY INTERNET FILES\\CONTENT.IE5\\") != npos ||
                           host::text::equals_nocase(last, u"\\DOWNLOADS") ||
                           (path.find(u":\\WINDOWS\\TEMP\\") != npos && host::text::equals_nocase(last, u"\\TEMP")) ||
                           (path.find(u"\\APPDATA\\LOCAL\\TEMP") != npos && host::text::equals_nocase(last, u"\\TEMP"));
    } else {
        RuleItem location(RVN_ITEM_ID_PROFILE_FEATURE_LOCATION_MASK);
        const bool has_location = ReadOptional(rule, host, ctx, location, target, result);
        // Returns result where the other variant returns kNoVerdict, because the optional location
        // read above may already have marked it.
        if (last.empty()) return result;
        const std::u16string system_temp = ExpandPathUpper(u"%SYSTEMROOT%") + u"\\TEMP";
        const std::size_t slash = path.rfind(u'\\');
        const std::u16string_view dir = slash == npos ? path : path.substr(0, slash);
        // The location bits are tested only after a successful read. Without them the file can
        // still qualify by its path, for instance when dir equals C:\WINDOWS\TEMP exactly.
        suspicious_place = (has_location && (location.get_uint64() & 0x4)) ||
                           path.find(u"\\TEMPORARY INTERNET FILES\\CONTENT.IE5\\") != npos ||
                           host::text::equals_nocase(last, u"\\DOWNLOADS") || dir == system_temp ||
                           (has_location && (location.get_uint64() & 0x10));
    }
    if (!suspicious_place) {
        RuleLog(host, 0, u"Rule: %s (%d) : failed on suspicious path", rule.GetName(), rule.GetId());
        return result;
    }
    // Runs before the required mask reads, so a file its certificate speaks for leaves without
    // being reported as missing those attributes.
    if (CertificateSpeaks(rule, member, host, ctx, target, result)) return result;
    RuleItem statics(RVN_ITEM_ID_PROFILE_FEATURE_STATIC_MASK);
    RuleItem api(RVN_ITEM_ID_PROFILE_FEATURE_API_USAGE);
    RuleItem packed(RVN_ITEM_ID_PROFILE_FEATURE_PACKED_HEURISTIC);
    RuleItem environment(RVN_ITEM_ID_PROFILE_FEATURE_ENVIRONMENT_MASK);
    RuleItem* masks[] = {&statics, &api, &packed, &environment};
    // Stops at the first failed read and leaves the later items without a value, so they may be
    // used only after it returns true. As a lambda it lets the two variants read the masks at
    // different points.
    auto read_masks = [&] {
        for (RuleItem* item : masks)
            if (!ReadRequired(rule, host, ctx, *item, target)) return false;
        return true;
    };
    if (member == Member::first) {
        if (!read_masks()) return result | kMissing;
        if (const std::uint32_t stop = EnterpriseTests(rule, host, ctx, target, result)) return stop;
    } else {
        RuleItem size(RVN_ITEM_ID_PROFILE_FEATURE_FILE_SIZE);
        if (!ReadRequired(rule, host, ctx, size, target)) return result | kMissing;
        // 0x100000 is 1048576 bytes; a file of exactly that size still goes on.
        if (size.get_uint64() > 0x100000) return result;
        std::uint32_t days = 0, prevalence = 0;
        // Failed prevalence data ends the rule without kMissing, unlike a failed required read.
        // Three systems and two days are still accepted, four systems or three days are not.
        if (!GetFilePrevalence(host, ctx, target, &days, &prevalence) || prevalence > 3 || days > 2) return result;
        if (!read_masks()) return result | kMissing;
    }
    const std::uint64_t s = statics.get_uint64(), a = api.get_uint64();
    // One trait is enough. The packed value is compared as signed: a stored -2 would be
    // 0xFFFFFFFFFFFFFFFE unsigned and pass the test for 8 or more.
    const bool trait = (s & 0x80) || (s & 0x8000) || (a & 0x400) || static_cast<std::int64_t>(packed.get_uint64()) >= 8 ||
                       (a & (0x1 | 0x8 | 0x800 | 0x20)) || (s & (0x8 | 0x4000)) || (environment.get_uint64() & 0x800);
    if (!trait) return FailedOnAttributes(rule, host, result);
    return Fire(rule, host, ctx, event, target, result);
}

// V2 and V3: no place test; exclusions over the profile instead.
std::uint32_t EvaluateByProfile(Rule& rule, Member member, IRvnRulesEngineHost* host, RuleEventContext* ctx,
                                std::uint32_t event, IRvnBaseObject* actor, IRvnBaseObject* target) {
    switch (CheckActor(rule, host, ctx, actor)) {
        case ActorCheck::missing: return kResultMissing;
        case ActorCheck::trusted_installer: return kNoVerdict;
        case ActorCheck::go_on: break;
    }
    std::uint32_t result = kNoVerdict;
    if (CertificateSpeaks(rule, member, host, ctx, target, result)) return result;
    RuleItem statics(RVN_ITEM_ID_PROFILE_FEATURE_STATIC_MASK);
    RuleItem api(RVN_ITEM_ID_PROFILE_FEATURE_API_USAGE);
    RuleItem environment(RVN_ITEM_ID_PROFILE_FEATURE_ENVIRONMENT_MASK);
    RuleItem location(RVN_ITEM_ID_PROFILE_FEATURE_LOCATION_MASK);
    RuleItem attributes(RVN_ITEM_ID_PROFILE_FEATURE_FILE_ATTRIBUTES);
    RuleItem size(RVN_ITEM_ID_PROFILE_FEATURE_FILE_SIZE);
    RuleItem appended(RVN_ITEM_ID_PROFILE_FEATURE_APPENDED_DATA_SIZE);
    RuleItem packed(RVN_ITEM_ID_PROFILE_FEATURE_PACKED_HEURISTIC);
    // The lists differ in one item: v2 reads location and not size, v3 size and not location. The
    // item left out never gets a value, so each use below must stay behind a test of member.
    RuleItem* v2[] = {&statics, &api, &environment, &location, &attributes, &appended, &packed};
    RuleItem* v3[] = {&statics, &api, &environment, &attributes, &size, &appended, &packed};
    for (RuleItem* item : member == Member::v2 ? std::span<RuleItem*>(v2) : std::span<RuleItem*>(v3))
        if (!ReadRequired(rule, host, ctx, *item, target)) return result | kMissing;
    // The member test comes first because size is unread for v2. The limit, 0x200000 or 2097152
    // bytes, is checked before the enterprise lookups.
    if (member == Member::v3 && size.get_uint64() > 0x200000) {
        RuleLog(host, 0, u"Rule: %s (%d) : failed on RVN_ITEM_ID_PROFILE_FEATURE_FILE_SIZE", rule.GetName(),
                rule.GetId());
        return result;
    }
    if (const std::uint32_t stop = EnterpriseTests(rule, host, ctx, target, result)) return stop;
    const std::uint64_t s = statics.get_uint64(), a = api.get_uint64(), e = environment.get_uint64(),
                        f = attributes.get_uint64();
    const auto p = static_cast<std::int64_t>(packed.get_uint64());
    if (member == Member::v2) {
        // Any one condition excludes the file. Most name a bit that must be clear, but environment
        // bit 0x10000 must be set: an all-zero profile is excluded, and the same profile with only
        // that bit set goes on to fire.
        if (appended.get_uint64() != 0 || (s & 0x200) || (location.get_uint64() & 0x8) || !(e & 0x10000) || p == -2 ||
            (a & 0x10) || (f & 0x1) || (s & 0x100) || (e & 0x80) || (f & 0x80) || (e & 0x20000))
            return FailedOnAttributes(rule, host, result);
    } else {
        // Here every bit named is one that must be clear, so an all-zero profile passes, and
        // appended data does not exclude by itself.
        if ((a & (0x40 | 0x20)) || (e & 0x80000) || (a & 0x80) || (s & 0x200) || (f & 0x1) || (s & 0x100) ||
            (e & 0x80) || (f & 0x80) || (e & 0x20000))
            return FailedOnAttributes(rule, host, result);
        const std::uint64_t bytes = size.get_uint64();
        // Besides limiting the share test to mid-sized files, the lower bound keeps the divisor
        // below from being zero.
        if (bytes >= 10240 && bytes <= 150000) {
            // Converted before dividing, since integer division would cut any share below 1 to 0.
            const double share = static_cast<double>(appended.get_uint64()) / static_cast<double>(bytes);
            // For a file of 100000 bytes, 75000 appended give 0.75 and 4000 give 0.04, both inside
            // the ranges; 50000 give 0.5, which is outside. The file is excluded only if the
            // packed value, cut to its low 32 bits, is also -4.
            if (((share >= 0.71 && share < 2) || share <= 0.05) &&
                static_cast<std::int32_t>(static_cast<std::uint32_t>(p)) == -4)
                return FailedOnAttributes(rule, host, result);
        }
    }
    return Fire(rule, host, ctx, event, target, result);
}

}  // namespace

// Passes itself as the Rule, so the shared code logs and fires under this rule's own name and id.
// The same holds for the three rules below.
std::uint32_t Rule_LowPrevalenceLowAgeSuspicious::Evaluate(IRvnRulesEngineHost* host, RuleEventContext* ctx,
                                                           std::uint32_t event, IRvnBaseObject* actor,
                                                           IRvnBaseObject* target) {
    return EvaluateByPlace(*this, Member::first, host, ctx, event, actor, target);
}

std::uint32_t Rule_LowPrevalenceLowAgeSuspiciousKol::Evaluate(IRvnRulesEngineHost* host, RuleEventContext* ctx,
                                                              std::uint32_t event, IRvnBaseObject* actor,
                                                              IRvnBaseObject* target) {
    return EvaluateByPlace(*this, Member::kol, host, ctx, event, actor, target);
}

std::uint32_t Rule_LowPrevalenceLowAgeSuspicious_V2::Evaluate(IRvnRulesEngineHost* host, RuleEventContext* ctx,
                                                              std::uint32_t event, IRvnBaseObject* actor,
                                                              IRvnBaseObject* target) {
    return EvaluateByProfile(*this, Member::v2, host, ctx, event, actor, target);
}

// Shares the path of V2, but the v3 member adds the size limit and the appended-data share and
// drops the location bit.
std::uint32_t Rule_LowPrevalenceLowAgeSuspicious_V3::Evaluate(IRvnRulesEngineHost* host, RuleEventContext* ctx,
                                                              std::uint32_t event, IRvnBaseObject* actor,
                                                              IRvnBaseObject* target) {
    return EvaluateByProfile(*this, Member::v3, host, ctx, event, actor, target);
}

}  // namespace rvn_content
