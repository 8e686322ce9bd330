// Rules by where a file lies and where it came from: hidden system files, the drivers
// folder, the recycle bin and roaming folders, dirty or shell parents, revoked
// certificates, weak server reputations of downloads.
#include "host/text/case.h"
#include "rules/framework/globals.h"
#include "rules/helpers/helpers.h"
#include "rules/suspicious/family.h"

namespace rvn_content {

using namespace suspicious;

namespace {

constexpr std::uint64_t kWinmailCategory = 1031;
// Counted in UTF-16 units over the whole path: a path of 22 units is turned away before any folder
// is expanded, one of 23 goes on to the folder comparison.
constexpr std::size_t kShortestDriverPath = 23;

// An optional signed-bits read: a failure or an empty answer counts as unsigned and
// marks the result.
std::uint32_t ReadSignedBits(Rule& rule, IRvnRulesEngineHost* host, RuleEventContext* ctx, IRvnBaseObject* target,
                             std::uint32_t& result) {
    RuleItem signed_bits(RVN_ITEM_ID_FILE_SIGNED_BITS);
    const std::uint32_t code = HostGetData(host, ctx, signed_bits, target);
    if (code != 0) {
        RuleLog(host, 1, u"Rule: %s : missing optional attr: RVN_ITEM_ID_FILE_SIGNED_BITS", rule.GetName());
        RuleLog(host, 0, u"Rule: %s : GetData error code: %d", rule.GetName(), code);
        // The mark replaces whatever result held instead of being OR-ed in, so a caller that has
        // already gathered other marks would lose them. The callers here read the signed bits
        // while result is still kNoVerdict.
        result = kResultMissing;
        return 0;
    }
    // A zero code does not mean there is a value: the host can answer successfully with an empty
    // item. This test keeps get_uint32 from being reached in that case.
    if (!signed_bits.has_value()) {
        RuleLog(host, 1, u"Rule: %s : null optional attr: RVN_ITEM_ID_FILE_SIGNED_BITS", rule.GetName());
        result = kResultMissing;
        return 0;
    }
    return signed_bits.get_uint32();
}

}  // namespace

namespace suspicious {
// Gives the file-local reader external linkage. The return value alone cannot tell an unsigned
// file from a failed read, as both give 0; the caller has to look at result for the difference.
std::uint32_t ReadSignedBitsOptional(Rule& rule, IRvnRulesEngineHost* host, RuleEventContext* ctx,
                                     IRvnBaseObject* target, std::uint32_t& result) {
    return ReadSignedBits(rule, host, ctx, target, result);
}
}  // namespace suspicious

// Fires on a file with both attribute bits set, unless its certificate or its name exempts it. The
// category is looked up before any required read, so a winmail file ends with no verdict even when
// its attributes are absent.
std::uint32_t Rule_HiddenSystem::Evaluate(IRvnRulesEngineHost* host, RuleEventContext* ctx, std::uint32_t event,
                                          IRvnBaseObject*, IRvnBaseObject* target) {
    if (GetTargetCategoryId(host, ctx, target) == kWinmailCategory) {
        RuleLog(host, 0, u"Winmail found. Exiting early");
        return kNoVerdict;
    }
    RuleItem attributes(RVN_ITEM_ID_PROFILE_FEATURE_FILE_ATTRIBUTES);
    if (!ReadRequired(*this, host, ctx, attributes, target)) return kResultMissing;
    std::uint32_t result = kNoVerdict;
    // A failed signature read returns 0, so the file skips the certificate test and is judged on
    // its attributes like an unsigned one. From here on the exits return result rather than
    // kNoVerdict, to keep the mark that such a read leaves.
    if (ReadSignedBits(*this, host, ctx, target, result) != 0) {
        RuleItem certificate(RVN_ITEM_ID_FILE_CERT_EFFECTIVE_REPUTATION);
        if (!ReadRequired(*this, host, ctx, certificate, target)) return result | kMissing;
        const std::uint32_t reputation = certificate.get_uint32();
        // Above 50 the file is exempt outright. At exactly 50 the self-signed check must also
        // answer 2; with any other answer the file goes on to the attribute test, and so does one
        // at 49.
        if (reputation > 50 || (reputation == 50 && IsSelfSignedCertificate(host, ctx, target) == 2)) {
            RuleLog(host, 0, u"Rule: HiddenSystem : File is signed, cert rep is UNKNOWN or better. Recommend whitelist");
            return result;
        }
    }
    const std::uint64_t bits = attributes.get_uint64();
    // Both bits are needed: 0x6 or 0x26 goes on, while 0x2 or 0x4 alone ends here.
    if (!(bits & 0x2) || !(bits & 0x4)) return result;
    RuleItem name(RVN_ITEM_ID_NAME);
    if (!ReadRequired(*this, host, ctx, name, target)) return result | kMissing;
    // The comparison is case-sensitive, so the exemption relies on the host giving the name in
    // upper case.
    if (std::u16string_view(name.get_wstring()).ends_with(u".KEY")) return result;
    return Fire(*this, host, ctx, event, target, result);
}

// Fires on a file lying directly in one of the two driver folders, if its certificate does not
// exempt it and its mask bits fit. The cheap path tests come first, so files elsewhere never cause
// a missing result for the masks.
std::uint32_t Rule_DllOrExeInDrivers::Evaluate(IRvnRulesEngineHost* host, RuleEventContext* ctx, std::uint32_t event,
                                               IRvnBaseObject*, IRvnBaseObject* target) {
    RuleItem name(RVN_ITEM_ID_NAME);
    if (!ReadRequired(*this, host, ctx, name, target)) return kResultMissing;
    const std::u16string_view path = name.get_wstring();
    if (path.size() < kShortestDriverPath) return kNoVerdict;
    const std::size_t slash = path.rfind(u'\\');
    // The whole parent folder is compared, not a prefix. With %SystemRoot% as C:\WINDOWS,
    // C:\WINDOWS\SYSTEM32\DRIVERS\A.SYS matches, but a file in a subfolder such as DRIVERS\ETC
    // does not.
    const std::u16string_view folder = slash == std::u16string_view::npos ? path : path.substr(0, slash);
    bool inside = false;
    for (const char16_t* driver_folder : {u"%SystemRoot%\\SYSTEM32\\DRIVERS", u"%SystemRoot%\\SYSWOW64\\DRIVERS"}) {
        const std::u16string expanded = ExpandPathUpper(driver_folder);
        // A path whose only backslash is its first character has an empty folder. Without the
        // empty test it would equal a failed, empty expansion and count as inside.
        if (!expanded.empty() && folder == expanded) {
            inside = true;
            break;
        }
    }
    if (!inside) return kNoVerdict;
    RuleItem statics(RVN_ITEM_ID_PROFILE_FEATURE_STATIC_MASK);
    if (!ReadRequired(*this, host, ctx, statics, target)) return kResultMissing;
    RuleItem environment(RVN_ITEM_ID_PROFILE_FEATURE_ENVIRONMENT_MASK);
    if (!ReadRequired(*this, host, ctx, environment, target)) return kResultMissing;
    std::uint32_t result = kNoVerdict;
    RuleItem certificate(RVN_ITEM_ID_FILE_CERT_EFFECTIVE_REPUTATION);
    const bool has_certificate = ReadOptional(*this, host, ctx, certificate, target, result);
    const std::int32_t self_signed = IsSelfSignedCertificate(host, ctx, target);
    // has_certificate must stay first: it keeps get_uint32 from being called on an item without a
    // value. A file without a certificate reputation is not exempted and goes on to the masks.
    if (has_certificate && CertificateExempts(certificate.get_uint32(), self_signed)) return result;
    const std::uint64_t s = statics.get_uint64();
    // Bit 0x800 ends the rule unless 0x100 is set too. The next line then wants environment bit
    // 0x80000 or static bit 0x80. So statics of 0x880 stop here, 0x980 passes both tests, and
    // 0x100 passes only with the environment bit.
    if (!(s & 0x100) && (s & 0x800)) return result;
    if (!(environment.get_uint64() & 0x80000) && !(s & 0x80)) return result;
    return Fire(*this, host, ctx, event, target, result);
}

std::uint32_t Rule_RecycleBin::Evaluate(IRvnRulesEngineHost* host, RuleEventContext* ctx, std::uint32_t event,
                                        IRvnBaseObject*, IRvnBaseObject* target) {
    RuleItem name(RVN_ITEM_ID_NAME);
    if (!ReadRequired(*this, host, ctx, name, target)) return kResultMissing;
    const std::u16string_view folder = FolderPart(name.get_wstring());
    // The text may stand anywhere in the folder part, so files in subfolders of the bin count as
    // well. The search is case-sensitive and expects an upper-case path.
    if (folder.empty() || folder.find(u"\\$RECYCLE.BIN") == std::u16string_view::npos) return kNoVerdict;
    return Fire(*this, host, ctx, event, target, kNoVerdict);
}

std::uint32_t Rule_Roaming::Evaluate(IRvnRulesEngineHost* host, RuleEventContext* ctx, std::uint32_t event,
                                     IRvnBaseObject*, IRvnBaseObject* target) {
    RuleItem name(RVN_ITEM_ID_NAME);
    if (!ReadRequired(*this, host, ctx, name, target)) return kResultMissing;
    RuleItem location(RVN_ITEM_ID_PROFILE_FEATURE_LOCATION_MASK);
    if (!ReadRequired(*this, host, ctx, location, target)) return kResultMissing;
    if (!(location.get_uint64() & 0x100)) return kNoVerdict;
    const std::u16string_view last = LastFolder(name.get_wstring());
    // Only the innermost folder counts: ...\ROAMING\A.EXE matches, ...\ROAMING\TOOLS\A.EXE does
    // not. The text compared includes the leading backslash, so LastFolder has to keep returning
    // it.
    if (last.empty() || !host::text::equals_nocase(last, u"\\ROAMING")) return kNoVerdict;
    return Fire(*this, host, ctx, event, target, kNoVerdict);
}

// The parent's reputation is an attribute of the target, so the actor is not consulted. Values 1
// to 15 fire; 0 and 16 give no verdict.
std::uint32_t Rule_ParentIsDirty::Evaluate(IRvnRulesEngineHost* host, RuleEventContext* ctx, std::uint32_t event,
                                           IRvnBaseObject*, IRvnBaseObject* target) {
    RuleItem parent(RVN_ITEM_ID_PARENT_LOCAL_REPUTATION);
    if (!ReadRequired(*this, host, ctx, parent, target)) return kResultMissing;
    const std::uint32_t r = parent.get_uint32();
    if (r < 1 || r > 15) return kNoVerdict;
    return Fire(*this, host, ctx, event, target, kNoVerdict);
}

// The three attributes are read before any is tested, so one that is absent gives kResultMissing
// even where another would have ruled the file out. To fire, the reputation must be 1 to 50 and
// both mask bits must be set.
std::uint32_t Rule_ParentIsCmd::Evaluate(IRvnRulesEngineHost* host, RuleEventContext* ctx, std::uint32_t event,
                                         IRvnBaseObject*, IRvnBaseObject* target) {
    RuleItem process(RVN_ITEM_ID_PROFILE_FEATURE_PROCESS_MASK);
    if (!ReadRequired(*this, host, ctx, process, target)) return kResultMissing;
    RuleItem environment(RVN_ITEM_ID_PROFILE_FEATURE_ENVIRONMENT_MASK);
    if (!ReadRequired(*this, host, ctx, environment, target)) return kResultMissing;
    RuleItem parent(RVN_ITEM_ID_PARENT_LOCAL_REPUTATION);
    if (!ReadRequired(*this, host, ctx, parent, target)) return kResultMissing;
    const std::uint32_t r = parent.get_uint32();
    if (r < 1 || r > 50) return kNoVerdict;
    if (!(process.get_uint64() & 0x1)) return kNoVerdict;
    if (!(environment.get_uint64() & 0x200)) return kNoVerdict;
    return Fire(*this, host, ctx, event, target, kNoVerdict);
}

std::uint32_t Rule_UnknownUrlRep::Evaluate(IRvnRulesEngineHost*, RuleEventContext*, std::uint32_t, IRvnBaseObject*,
                                           IRvnBaseObject*) {
    return kNoVerdict;
}

// Has two ways to fire once the certificate is revoked and static bit 0x40000 is set: by
// enterprise age, for product classes with bit 1, and by GetFilePrevalence for all products.
std::uint32_t Rule_NewMalwareRevokedCert::Evaluate(IRvnRulesEngineHost* host, RuleEventContext* ctx,
                                                   std::uint32_t event, IRvnBaseObject*, IRvnBaseObject* target) {
    if (IsReputationLookupBypassed(ctx)) return kNoVerdict;
    RuleItem revoked(RVN_ITEM_ID_KTN_CERTIFICATE_REVOKED);
    if (!ReadRequired(*this, host, ctx, revoked, target)) return kResultMissing;
    if (revoked.get_uint32() == 0) return kNoVerdict;
    RuleItem statics(RVN_ITEM_ID_PROFILE_FEATURE_STATIC_MASK);
    if (!ReadRequired(*this, host, ctx, statics, target)) return kResultMissing;
    if (!(statics.get_uint64() & 0x40000)) return kNoVerdict;
    std::uint32_t result = kNoVerdict;
    if (ProductClassOf(GetProductId()) & 1) {
        RuleItem size(RVN_ITEM_ID_ENTERPRISE_SIZE);
        if (HostGetData(host, ctx, size, target) != 0 || !size.has_value()) {
            ExplainMissingEnterpriseSize(*this, host, ctx, target);
            return kNoVerdict | kMissing | kConnectivityExit;
        }
        // The ratio is asked for only from 200 systems up; with 199 or fewer the age alone decides
        // this branch. A ratio above 0.005, half a percent, ends the whole rule, including the
        // later prevalence test.
        if (size.get_uint64() > 199) {
            const double ratio = GetEnterprisePrevalenceRatio(host, ctx, target);
            if (ratio > 0.005) {
                RuleLog(host, 0, u"Rule: %s (%d) : failed on prevalence ratio %f", GetName(), GetId(), ratio);
                return kNoVerdict;
            }
        }
        const double age = GetFileAgeDays(host, ctx, target);
        // -1.0 is the mark for an age that could not be found. It must be caught before the next
        // line, where it would pass as an age under 5 days.
        if (age == -1.0) return kResultMissing;
        // The outcome is kept in result and not returned, so the exits below must return result;
        // kNoVerdict there would drop a verdict already reached.
        if (age <= 5) result = Fire(*this, host, ctx, event, target, result);
    }
    std::uint32_t days = 0, prevalence = 0;
    if (!GetFilePrevalence(host, ctx, target, &days, &prevalence)) return result;
    if (prevalence > 500 || days > 5) return result;
    return Fire(*this, host, ctx, event, target, result);
}

std::uint32_t Rule_WeakKtnRepForDownload::Evaluate(IRvnRulesEngineHost* host, RuleEventContext* ctx,
                                                   std::uint32_t event, IRvnBaseObject*, IRvnBaseObject* target) {
    std::uint32_t days = 0, prevalence = 0;
    // Failed prevalence data gives no verdict here rather than a missing result. The limits are
    // inclusive: 30 days and 1000 systems still go on.
    if (!GetFilePrevalence(host, ctx, target, &days, &prevalence) || days > 30 || prevalence > 1000)
        return kNoVerdict;
    RuleItem internet(RVN_ITEM_ID_PARENT_IS_INTERNET_FACING_PROCESS);
    if (!ReadRequired(*this, host, ctx, internet, target)) return kResultMissing;
    if (internet.get_uint32() == 0) return kNoVerdict;
    std::uint32_t result = kNoVerdict;
    // A signed file leaves here. One whose signed bits could not be read counts as unsigned and
    // goes on, carrying the mark in result.
    if (ReadSignedBits(*this, host, ctx, target, result) != 0) return result;
    RuleItem server(RVN_ITEM_ID_ZTK_REPUTATION);
    if (!ReadRequired(*this, host, ctx, server, target)) return result | kMissing;
    const std::uint32_t r = server.get_uint32();
    // Only 1 to 49 counts as weak; 0 and 50 both end without firing.
    if (r < 1 || r > 49) return result;
    return Fire(*this, host, ctx, event, target, result);
}

}  // namespace rvn_content
