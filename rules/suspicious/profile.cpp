// Rules over a file's static profile: key loggers, password stealers, odd compile dates,
// spoofed ages and ransomware traits.
#include "host/text/case.h"
#include "rules/helpers/helpers.h"
#include "rules/suspicious/family.h"

namespace rvn_content {

using namespace suspicious;

namespace {

// Reads the items in order; false at the first that fails (its lines logged).
template <std::size_t N>
bool ReadAll(Rule& rule, IRvnRulesEngineHost* host, RuleEventContext* ctx, IRvnBaseObject* target,
             RuleItem* (&items)[N]) {
    // N is deduced from the array, so the loop cannot run past the list the caller built. After a
    // failed read the later items stay unread, so a caller has to return before it uses the
    // values.
    for (RuleItem* item : items)
        if (!ReadRequired(rule, host, ctx, *item, target)) return false;
    return true;
}

// File times count 100-ns units, so one second is 10,000,000 of them. The compile-date rule scales
// Unix seconds back up with this.
constexpr std::uint64_t kTicksPerSecond = 10000000;

}  // namespace

// Past the bypass check, the inputs are read before the first value is tested, so a missing item
// gives kResultMissing even where another value would have ruled the file out. The tests form a
// plain conjunction, so their order does not change the answer.
std::uint32_t Rule_Keylogger_1::Evaluate(IRvnRulesEngineHost* host, RuleEventContext* ctx, std::uint32_t event,
                                         IRvnBaseObject*, IRvnBaseObject* target) {
    if (IsReputationLookupBypassed(ctx)) return kNoVerdict;
    RuleItem programs(RVN_ITEM_ID_PROFILE_FEATURE_ADD_REMOVE_PROGRAMS);
    RuleItem sections(RVN_ITEM_ID_PROFILE_FEATURE_NUMBER_OF_SECTIONS);
    RuleItem imports(RVN_ITEM_ID_PROFILE_FEATURE_NUMBER_OF_FUNCTION_IMPORTS);
    RuleItem service(RVN_ITEM_ID_PROFILE_FEATURE_FILE_REGISTERED_AS_A_SERVICE);
    RuleItem* first[] = {&programs, &sections, &imports, &service};
    if (!ReadAll(*this, host, ctx, target, first)) return kResultMissing;
    const double age = GetFileAgeDays(host, ctx, target);
    // An unknown age is reported as -1.0. It has to be caught here, because -1.0 is below 5.0 and
    // would pass the age test at the end.
    if (age == -1.0) return kResultMissing;
    RuleItem location(RVN_ITEM_ID_PROFILE_FEATURE_LOCATION_MASK);
    RuleItem statics(RVN_ITEM_ID_PROFILE_FEATURE_STATIC_MASK);
    RuleItem api(RVN_ITEM_ID_PROFILE_FEATURE_API_USAGE);
    RuleItem environment(RVN_ITEM_ID_PROFILE_FEATURE_ENVIRONMENT_MASK);
    RuleItem* second[] = {&location, &statics, &api, &environment};
    if (!ReadAll(*this, host, ctx, target, second)) return kResultMissing;
    if (programs.get_uint64() != 0) return kNoVerdict;
    // This bit and 0x10000 further down are both needed: an environment mask of 0x210000 passes,
    // 0x200000 alone does not.
    if (!(environment.get_uint64() & 0x200000)) return kNoVerdict;
    if (!(location.get_uint64() & 0x8)) return kNoVerdict;
    if (sections.get_uint64() >= 3) return kNoVerdict;
    // 31 imports pass and 32 do not; in the same way 2 sections pass above and 3 do not.
    if (imports.get_uint64() >= 32) return kNoVerdict;
    if (!(statics.get_uint64() & 0x4)) return kNoVerdict;
    if (service.get_uint64() != 0) return kNoVerdict;
    if (!(api.get_uint64() & 0x200)) return kNoVerdict;
    if (!(environment.get_uint64() & 0x10000)) return kNoVerdict;
    if (!(age < 5.0)) return kNoVerdict;
    return Fire(*this, host, ctx, event, target, kNoVerdict);
}

// An unreadable certificate reputation does not stop this rule. ReadOptional notes it in result,
// which the later returns carry along, so a file that passes the other tests ends with 0x204, a
// verdict plus the missing bit, instead of 4.
std::uint32_t Rule_LargePWS::Evaluate(IRvnRulesEngineHost* host, RuleEventContext* ctx, std::uint32_t event,
                                      IRvnBaseObject*, IRvnBaseObject* target) {
    std::uint32_t result = kNoVerdict;
    RuleItem certificate(RVN_ITEM_ID_FILE_CERT_EFFECTIVE_REPUTATION);
    const bool has_certificate = ReadOptional(*this, host, ctx, certificate, target, result);
    const std::int32_t self_signed = IsSelfSignedCertificate(host, ctx, target);
    // The self-signed answer counts only together with a reputation that was read; without one the
    // file is not exempted here.
    if (has_certificate && CertificateExempts(certificate.get_uint32(), self_signed)) return result;
    RuleItem installer(RVN_ITEM_ID_PROFILE_FEATURE_INSTALLERTYPE);
    if (!ReadRequired(*this, host, ctx, installer, target)) return result | kMissing;
    // An installer type other than 0 leaves before the four features are read, so such a file is
    // not reported as missing them.
    if (installer.get_uint64() != 0) return result;
    RuleItem statics(RVN_ITEM_ID_PROFILE_FEATURE_STATIC_MASK);
    RuleItem api(RVN_ITEM_ID_PROFILE_FEATURE_API_USAGE);
    RuleItem size(RVN_ITEM_ID_PROFILE_FEATURE_FILE_SIZE);
    RuleItem location(RVN_ITEM_ID_PROFILE_FEATURE_LOCATION_MASK);
    RuleItem* items[] = {&statics, &api, &size, &location};
    if (!ReadAll(*this, host, ctx, target, items)) return result | kMissing;
    const std::uint64_t where = location.get_uint64();
    // Bit 0x8 may stand alone, and so may bits in the upper half; the two together end the rule.
    // 0x100000008 has 0x8 set and 1 in its upper half, so it leaves, while 0x8 goes on.
    if ((where & 0x8) && (where >> 32) != 0) return result;
    // 1 MiB itself is too small: 1048576 bytes leave, 1048577 go on.
    if (size.get_uint64() <= 0x100000) return result;
    // Comparing with the whole mask demands both bits: 0x100 & 0x300 gives 0x100, which is not
    // 0x300, so the file leaves.
    if ((api.get_uint64() & 0x300) != 0x300) return result;
    const std::uint64_t s = statics.get_uint64();
    // With no certificate reputation read, the rule can fire only when this static bit is clear.
    if ((s & 0x40000) && !has_certificate) return result;
    if (!(s & (0x80 | 0x1 | 0x4000))) return result;
    return Fire(*this, host, ctx, event, target, result);
}

std::uint32_t Rule_MediumPWS::Evaluate(IRvnRulesEngineHost* host, RuleEventContext* ctx, std::uint32_t event,
                                       IRvnBaseObject*, IRvnBaseObject* target) {
    std::uint32_t result = kNoVerdict;
    // A nonzero signed-bits value ends the rule before the features are read. The note of an
    // unreadable one goes into result, which the returns below pass on.
    if (ReadSignedBitsOptional(*this, host, ctx, target, result) != 0) return kNoVerdict;
    RuleItem statics(RVN_ITEM_ID_PROFILE_FEATURE_STATIC_MASK);
    RuleItem api(RVN_ITEM_ID_PROFILE_FEATURE_API_USAGE);
    RuleItem size(RVN_ITEM_ID_PROFILE_FEATURE_FILE_SIZE);
    RuleItem packed(RVN_ITEM_ID_PROFILE_FEATURE_PACKED_HEURISTIC);
    RuleItem* items[] = {&statics, &api, &size, &packed};
    if (!ReadAll(*this, host, ctx, target, items)) return result | kMissing;
    const std::uint64_t bytes = size.get_uint64();
    // Both ends are inclusive: 10241 to 1048575 bytes go on, 10240 and 1048576 leave.
    if (bytes < 10241 || bytes > 0xFFFFF) return result;
    const std::uint64_t s = statics.get_uint64();
    // Static bit 0x4 or a heuristic of at least 8 is enough. The signed cast turns a value with
    // its top bit set into a negative number, so it counts as below 8 and not as a huge score.
    if (!(s & 0x4) && static_cast<std::int64_t>(packed.get_uint64()) < 8) return result;
    const std::uint64_t a = api.get_uint64();
    if ((a & 0x320) != 0x320) return result;
    // API bit 0x10 can stand in for the three static bits. It is not part of 0x320, so the test
    // above says nothing about it.
    if (!(s & (0x80 | 0x1 | 0x4000)) && !(a & 0x10)) return result;
    return Fire(*this, host, ctx, event, target, result);
}

// The folder is compared before the API mask is read, so a file elsewhere gets kNoVerdict even if
// its mask is unreadable. Swapping the two steps would turn that answer into kResultMissing.
std::uint32_t Rule_RoamingPws::Evaluate(IRvnRulesEngineHost* host, RuleEventContext* ctx, std::uint32_t event,
                                        IRvnBaseObject*, IRvnBaseObject* target) {
    RuleItem name(RVN_ITEM_ID_NAME);
    if (!ReadRequired(*this, host, ctx, name, target)) return kResultMissing;
    const std::u16string_view last = LastFolder(name.get_wstring());
    // LastFolder yields the folder that directly holds the file, with its leading backslash:
    // ROAMING\X.EXE matches, ROAMING\SUB\X.EXE does not.
    if (last.empty() || !host::text::equals_nocase(last, u"\\roaming")) return kNoVerdict;
    RuleItem api(RVN_ITEM_ID_PROFILE_FEATURE_API_USAGE);
    if (!ReadRequired(*this, host, ctx, api, target)) return kResultMissing;
    if ((api.get_uint64() & 0x320) != 0x320) return kNoVerdict;
    return Fire(*this, host, ctx, event, target, kNoVerdict);
}

std::uint32_t Rule_PECompileDateNotPacked::Evaluate(IRvnRulesEngineHost* host, RuleEventContext* ctx,
                                                    std::uint32_t event, IRvnBaseObject*, IRvnBaseObject* target) {
    std::uint32_t result = kNoVerdict;
    RuleItem certificate(RVN_ITEM_ID_FILE_CERT_EFFECTIVE_REPUTATION);
    const bool has_certificate = ReadOptional(*this, host, ctx, certificate, target, result);
    const std::int32_t self_signed = IsSelfSignedCertificate(host, ctx, target);
    if (has_certificate && CertificateExempts(certificate.get_uint32(), self_signed)) return result;
    RuleItem name(RVN_ITEM_ID_NAME);
    if (!ReadRequired(*this, host, ctx, name, target)) return result | kMissing;
    const std::u16string_view last = LastFolder(name.get_wstring());
    // This comparison is case-sensitive, unlike the one in Rule_RoamingPws, so the name has to
    // arrive in upper case to match.
    if (last != u"\\DOWNLOADS" && last != u"\\ROAMING" && last != u"\\TEMP") return result;
    RuleItem packed(RVN_ITEM_ID_PROFILE_FEATURE_PACKED_HEURISTIC);
    if (!ReadRequired(*this, host, ctx, packed, target)) return result | kMissing;
    // 7 still goes on and 8 leaves; Rule_PECompileDatePacked takes over from 8.
    if (static_cast<std::int64_t>(packed.get_uint64()) > 7) return result;
    const std::int64_t pe = GetPeTimeStamp(host, ctx, target);
    // -1 marks a time that could not be read. A stored time of 0 is a real answer and goes on, to
    // be judged below as a very old date.
    if (pe == -1) return result | kMissing;
    // Signed 64-bit differences of 100-ns counts: both lie well inside the range.
    const auto compiled = static_cast<std::int64_t>(FileTimeToUnixTime(static_cast<std::uint64_t>(pe)) * kTicksPerSecond);
    // FileTimeToUnixTime moved the compile time to the 1970 epoch, so the differences below make
    // sense only if the reference time counts from there too.
    const auto now = static_cast<std::int64_t>(GetReferenceTime(host, ctx, target));
    // The limit is 2,592,000 seconds, or 30 days, ahead. A compile time 30 days and 23 hours ahead
    // fires, one 28 days and 23 hours ahead does not.
    if (compiled - now > 25920000000000LL) return Fire(*this, host, ctx, event, target, result);
    // The limit here is 630,720,000 seconds, which is 7300 days or 20 years of 365 days.
    if (now - compiled > 6307200000000000LL) return Fire(*this, host, ctx, event, target, result);
    return result;
}

std::uint32_t Rule_PECompileDatePacked::Evaluate(IRvnRulesEngineHost* host, RuleEventContext* ctx,
                                                 std::uint32_t event, IRvnBaseObject*, IRvnBaseObject* target) {
    std::uint32_t result = kNoVerdict;
    if (ReadSignedBitsOptional(*this, host, ctx, target, result) != 0) return kNoVerdict;
    const std::int64_t pe = GetPeTimeStamp(host, ctx, target);
    if (pe == -1) return result | kMissing;
    // The rule is about a time stamp of exactly 0, so it must be told apart from the -1 handled
    // above, which means the time could not be read.
    if (pe != 0) return result;
    RuleItem packed(RVN_ITEM_ID_PROFILE_FEATURE_PACKED_HEURISTIC);
    if (!ReadRequired(*this, host, ctx, packed, target)) return result | kMissing;
    if (static_cast<std::int64_t>(packed.get_uint64()) < 8) return result;
    return Fire(*this, host, ctx, event, target, result);
}

std::uint32_t Rule_SpoofAge::Evaluate(IRvnRulesEngineHost* host, RuleEventContext* ctx, std::uint32_t event,
                                      IRvnBaseObject*, IRvnBaseObject* target) {
    const std::int64_t pe = GetPeTimeStamp(host, ctx, target);
    if (pe == -1) return kResultMissing;
    if (pe == 0) return kNoVerdict;
    RuleItem created(RVN_ITEM_ID_PROFILE_FEATURE_FILE_CREATE_TIME);
    if (!ReadRequired(*this, host, ctx, created, target)) return kResultMissing;
    const auto compiled_s = static_cast<std::int64_t>(FileTimeToUnixTime(static_cast<std::uint64_t>(pe)));
    const auto created_s = static_cast<std::int64_t>(FileTimeToUnixTime(created.get_uint64()));
    // More than 5 days, in whole seconds: a compile time 432001 seconds after creation counts,
    // 432000 does not. The flag is tested only after the reads below, so a missing item is
    // reported even when the ages agree.
    const bool spoofed = compiled_s - created_s > 432000;
    RuleItem name(RVN_ITEM_ID_NAME);
    if (!ReadRequired(*this, host, ctx, name, target)) return kResultMissing;
    const std::u16string_view path = name.get_wstring();
    // The prefixes begin at the colon, leaving the drive letter out. Files at depths 3 to 10 below
    // them are left alone: D:\PROGRAMDATA\A\B\D\X.EXE ends here, D:\PROGRAMDATA\X.EXE goes on.
    for (const char16_t* prefix : {u":\\PROGRAMDATA\\", u":\\USERS\\ALL USERS\\"})
        if (IsPathDepthInRange(path, prefix, 3, 10)) return kNoVerdict;
    const std::int64_t where = GetFileLocationFlags(host, ctx, target);
    RuleItem statics(RVN_ITEM_ID_PROFILE_FEATURE_STATIC_MASK);
    RuleItem api(RVN_ITEM_ID_PROFILE_FEATURE_API_USAGE);
    RuleItem environment(RVN_ITEM_ID_PROFILE_FEATURE_ENVIRONMENT_MASK);
    RuleItem attributes(RVN_ITEM_ID_PROFILE_FEATURE_FILE_ATTRIBUTES);
    RuleItem packed(RVN_ITEM_ID_PROFILE_FEATURE_PACKED_HEURISTIC);
    RuleItem* items[] = {&statics, &api, &environment, &attributes, &packed};
    if (!ReadAll(*this, host, ctx, target, items)) return kResultMissing;
    std::uint32_t result = kNoVerdict;
    if (ReadSignedBitsOptional(*this, host, ctx, target, result) != 0) return result;
    if (!(environment.get_uint64() & 0x100000) || !spoofed || !(where & 0x1)) return result;
    const std::uint64_t a = api.get_uint64(), s = statics.get_uint64();
    // One trait is enough, from any of the four sources. An API mask of 0x20 fires with the other
    // values at 0.
    const bool trait = (attributes.get_uint64() & 0x4) || (a & (0x20 | 0x200 | 0x100 | 0x10)) ||
                       (s & (0x80 | 0x1 | 0x4000)) || static_cast<std::int64_t>(packed.get_uint64()) >= 8;
    if (!trait) return result;
    return Fire(*this, host, ctx, event, target, result);
}

std::uint32_t Rule_SuspiciousRW1::Evaluate(IRvnRulesEngineHost* host, RuleEventContext* ctx, std::uint32_t event,
                                           IRvnBaseObject*, IRvnBaseObject* target) {
    RuleItem statics(RVN_ITEM_ID_PROFILE_FEATURE_STATIC_MASK);
    RuleItem location(RVN_ITEM_ID_PROFILE_FEATURE_LOCATION_MASK);
    RuleItem attributes(RVN_ITEM_ID_PROFILE_FEATURE_FILE_ATTRIBUTES);
    RuleItem process(RVN_ITEM_ID_PROFILE_FEATURE_PROCESS_MASK);
    RuleItem environment(RVN_ITEM_ID_PROFILE_FEATURE_ENVIRONMENT_MASK);
    RuleItem size(RVN_ITEM_ID_PROFILE_FEATURE_FILE_SIZE);
    RuleItem* items[] = {&statics, &location, &attributes, &process, &environment, &size};
    if (!ReadAll(*this, host, ctx, target, items)) return kResultMissing;
    if (!(attributes.get_uint64() & 0x2000)) return kNoVerdict;
    const std::uint64_t s = statics.get_uint64(), l = location.get_uint64();
    // One of these bits is enough to clear the file, whichever mask it comes from, so a new
    // exclusion belongs in this condition and not beside the required 0x2000 above.
    if ((s & 0x40000) || (l & (0x8 | 0x1 | 0x40 | 0x100 | 0x1000)) || (process.get_uint64() & 0x4) ||
        (environment.get_uint64() & (0x20 | 0x80000)) || (s & (0x1 | 0x100)))
        return kNoVerdict;
    // 20000 bytes leave, 20001 fire.
    if (size.get_uint64() <= 20000) return kNoVerdict;
    return Fire(*this, host, ctx, event, target, kNoVerdict);
}

}  // namespace rvn_content
