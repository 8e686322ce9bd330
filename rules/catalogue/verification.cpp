// The product's verification samples, recognised by fingerprints of their attributes (the
// harness sample also by a listed digest, the TRv3 sample by digest alone) and given a fixed
// reputation, ahead of every other rule.
#include <span>
#include <string_view>

#include "host/text/case.h"
#include "reputation/engine/item_ids.h"
#include "rules/catalogue/catalogue.h"
#include "rules/framework/features.h"
#include "rules/framework/globals.h"
#include "rules/framework/registry.h"
#include "rules/helpers/helpers.h"

namespace rvn_content {

using namespace catalogue;
using Rvn::RULE_RESULT_ATTRIBUTE_MISSING;

namespace {

// Fingerprints read off the samples of rules/samples (fixed link time stamp); the profile
// values are what the profiler reports for them.
namespace install_sample {
// Compared without regard to case and only against the end of the item's text, so a full path
// ending in halvoinstalltest.exe passes. As the first row of the table, it ends the walk for a
// file of another name before anything else is read.
constexpr std::u16string_view kFileName = u"HALVOINSTALLTEST.EXE";
// Product name, company name and version must match exactly, including case and length, because
// their rows use equal_text. A rebuilt sample with any other text in its version resource no
// longer passes.
constexpr std::u16string_view kProductName = u"Halvo Installation Verification Sample for Testing";
constexpr std::u16string_view kCompanyName = u"Halvo Verification Samples, a Test Company Example";
// Used by two rows, product version and file version, so the sample has to carry the same text in
// both.
constexpr std::u16string_view kVersion = u"1.0.0.1";
constexpr std::uint64_t kSignatureBits = 0;  // unsigned
constexpr std::uint64_t kPackedHeuristic = 0;
constexpr std::uint64_t kPublicPackerType = 0;
constexpr std::uint64_t kAppendedDataSize = 0;
constexpr std::uint64_t kOverlaySize = 0;
// Covers bytes 5 to 7, which must be zero; the ratio_shape check also wants bytes 0 to 4 non-zero.
// For example, 0x0A14320505 passes, while 0x14320505 fails because its byte 4 is zero, and
// 0x010A14320505 fails because its byte 5 is set.
constexpr std::uint64_t kPhysicalRatioMask = 0xFFFFFF0000000000;
constexpr std::uint64_t kVirtualRatioMask = 0xFFFFFF0000000000;
constexpr std::uint64_t kSectionCounts[2] = {3, 4};  // as built; with a signature's section
// Bits 0, 1, 2, 7 and 18 must be clear; other bits are ignored. A mask of 0x8 passes, 0x80 does
// not.
constexpr std::uint64_t kStaticMaskExclusions = 0x40087;
}  // namespace install_sample

namespace harness_sample {
constexpr std::u16string_view kFileName = u"HALVOHARNESS1.EXE";
constexpr std::u16string_view kProductName = u"Halvo Harness Sample1";
constexpr std::u16string_view kVersion = u"1.0";
constexpr std::uint64_t kSectionCounts[2] = {3, 4};
constexpr std::uint64_t kFunctionImports[2] = {1, 2};
constexpr std::uint64_t kDllImports = 1;
// Compared for equality, so one set bit fails the harness sample, whereas the installation
// sample's mask is tested only on its excluded bits.
constexpr std::uint64_t kStaticMask = 0;
constexpr std::uint64_t kApiUsage = 0;
}  // namespace harness_sample

// Compared as a whole text, so the 0x prefix is part of the match: the text made from the file's
// digest has to carry it as well. Case does not matter.
constexpr std::u16string_view kTrv3Md5 = u"0xCE909874192BF55F269132ECC72C90C7";

// A required item that can't be read ends the walk. An optional one never does, and its value is
// not checked, whatever the row's Check says.
enum class Read { required, optional };
// The numeric kinds compare the item widened to 64 bits. Use present for a required row whose
// value is free, and none for an optional row. A new kind needs its own case in Passes, or its
// rows fail.
enum class Check { present, ends_with, equal_text, equal, one_of_two, mask_clear, ratio_shape, at_least_1, none };

// One row of a fingerprint table. Rows are filled by position, so the order of the fields matters:
// a row with a text check and a log message writes 0, 0 to step over the two numbers, and a
// numeric row writes {} for the text.
struct Step {
    std::uint32_t id;
    Read read;
    Check check;
    std::u16string_view text;      // ends_with, equal_text
    std::uint64_t value = 0;       // equal, mask_clear, ratio_shape; first of one_of_two
    std::uint64_t second = 0;      // one_of_two
    // Logged when the item was read but its check failed; a missing item is not logged here. Null
    // means the mismatch ends the walk without a log line.
    const char16_t* failed = nullptr;
};

}  // namespace

// Tests the lowest `count` bytes, starting from the least significant. With count 2, 0x0105 passes
// and 0x0100 fails. A count of zero or less tests nothing and gives true.
bool AllBytesNonZero(std::uint64_t value, std::int32_t count) {
    // The limit of 8 keeps the shift below 64 bits; shifting a 64-bit value by 64 or more is
    // undefined.
    for (std::int32_t i = 0; i < count && i < 8; ++i)
        if (((value >> (8 * i)) & 0xFF) == 0) return false;
    return true;
}

namespace {

// Widens the item by its own type, so one 64-bit comparison serves every numeric row. A signed
// value keeps its sign: -1 becomes 0xFFFFFFFFFFFFFFFF, not 0xFFFFFFFF. Types other than the two
// 32-bit ones are read as 64-bit.
std::uint64_t NumberOf(const RuleItem& item) {
    switch (item.type()) {
    case Rvn::ATTR_TYPE_UINT32: return item.get_uint32();
    case Rvn::ATTR_TYPE_INT32: return static_cast<std::uint64_t>(static_cast<std::int64_t>(item.get_int32()));
    default: return item.get_uint64();
    }
}

// Judges a value already read; RunSteps calls it only after ReadRequired has succeeded. It neither
// logs nor changes the result, which is left to the caller.
bool Passes(const Step& s, const RuleItem& item) {
    switch (s.check) {
    case Check::present:
    case Check::none: return true;
    case Check::ends_with: return host::text::ends_with_nocase(item.get_wstring(), s.text);
    case Check::equal_text: return std::u16string_view(item.get_wstring()) == s.text;
    case Check::equal: return NumberOf(item) == s.value;
    case Check::one_of_two: return NumberOf(item) == s.value || NumberOf(item) == s.second;
    case Check::mask_clear: return (NumberOf(item) & s.value) == 0;
    // The mask clears the upper bytes and the fixed 5 covers the lower ones, so a row's mask has
    // to start at byte 5 for the two halves to meet without a gap.
    case Check::ratio_shape: return (NumberOf(item) & s.value) == 0 && AllBytesNonZero(NumberOf(item), 5);
    case Check::at_least_1: return NumberOf(item) >= 1;
    }
    // Reached only by a value outside the enumeration. The switch has no default, so compilers
    // that check for it can warn when a new Check has no case.
    return false;
}

// Runs the steps in order; true when all pass. `result` gathers 0x200 (a failed optional
// read, or a missing required one, which ends the walk).
bool RunSteps(Rule& rule, IRvnRulesEngineHost* host, RuleEventContext* ctx, IRvnBaseObject* target,
              std::span<const Step> steps, std::uint32_t& result) {
    for (const Step& s : steps) {
        RuleItem item(s.id);
        if (s.read == Read::optional) {
            // Whether or not the read succeeds, the walk goes on; `result` is passed along so that
            // a failure is still reported in the final value.
            ReadOptional(rule, host, ctx, item, target, result);
            continue;
        }
        if (!ReadRequired(rule, host, ctx, item, target)) {
            // Added with OR, so the caller's starting 1 and any earlier flag survive. A failed
            // check further down leaves `result` as it is, which lets the caller tell a missing
            // item from a mismatch.
            result |= RULE_RESULT_ATTRIBUTE_MISSING;
            return false;
        }
        if (s.check == Check::present) {
            // Digests and the file type are taken out of their items too.
            if (s.id == RVN_ITEM_ID_FILE_SHA1 || s.id == RVN_ITEM_ID_FILE_MD5) (void)item.get_buffer();
            if (s.id == RVN_ITEM_ID_FILE_TYPE_MASK) (void)item.get_uint64();
            continue;
        }
        if (!Passes(s, item)) {
            if (s.failed) RuleLog(host, 0, s.failed);
            return false;
        }
    }
    return true;
}

using namespace install_sample;
// Rows 1 to 34 of the installation sample's fingerprint; then the enterprise rows and the
// two last ones.
const Step kInstallHead[] = {
    {RVN_ITEM_ID_NAME, Read::required, Check::ends_with, kFileName},
    {RVN_ITEM_ID_VERSION_RESOURCE_PRODUCT_NAME, Read::required, Check::equal_text, kProductName, 0, 0,
     u"Installation check failed:  RVN_ITEM_ID_VERSION_RESOURCE_PRODUCT_NAME is missing"},
    {RVN_ITEM_ID_VERSION_RESOURCE_COMPANY_NAME, Read::required, Check::equal_text, kCompanyName, 0, 0,
     u"Installation check failed:  RVN_ITEM_ID_VERSION_RESOURCE_COMPANY_NAME is missing"},
    {RVN_ITEM_ID_VERSION_RESOURCE_PRODUCT_VERSION, Read::required, Check::equal_text, kVersion, 0, 0,
     u"Installation check failed:  RVN_ITEM_ID_VERSION_RESOURCE_PRODUCT_VERSION is missing"},
    {RVN_ITEM_ID_VERSION_RESOURCE_FILE_VERSION, Read::required, Check::equal_text, kVersion, 0, 0,
     u"Installation check failed:  RVN_ITEM_ID_VERSION_RESOURCE_FILE_VERSION is missing"},
    {RVN_ITEM_ID_FILE_SHA1, Read::required, Check::present, {}},
    {RVN_ITEM_ID_FILE_MD5, Read::required, Check::present, {}},
    {RVN_ITEM_ID_FILE_TYPE_MASK, Read::required, Check::present, {}},
    {RVN_ITEM_ID_FILE_SIGNED_BITS, Read::required, Check::equal, {}, kSignatureBits, 0,
     u"Installation check failed:  RVN_ITEM_ID_FILE_SIGNED_BITS has unexpected data"},
    {RVN_ITEM_ID_VERSION_OS, Read::required, Check::present, {}},
    {RVN_ITEM_ID_VERSION_CONTENT, Read::required, Check::present, {}},
    {RVN_ITEM_ID_PROFILE_FEATURE_ADD_REMOVE_PROGRAMS, Read::optional, Check::none, {}},
    {RVN_ITEM_ID_PROFILE_FEATURE_FILE_REGISTERED_AS_A_SERVICE, Read::optional, Check::none, {}},
    {RVN_ITEM_ID_PROFILE_FEATURE_AUTO_RUN_ENABLED, Read::optional, Check::none, {}},
    {RVN_ITEM_ID_PROFILE_FEATURE_FILE_SIZE, Read::required, Check::present, {}},
    {RVN_ITEM_ID_PROFILE_FEATURE_FILE_ATTRIBUTES, Read::required, Check::present, {}},
    {RVN_ITEM_ID_PROFILE_FEATURE_FILE_CREATE_TIME, Read::required, Check::present, {}},
    {RVN_ITEM_ID_PROFILE_FEATURE_FILE_PE_TIME, Read::required, Check::present, {}},
    {RVN_ITEM_ID_PROFILE_FEATURE_PACKED_HEURISTIC, Read::required, Check::equal, {}, kPackedHeuristic, 0,
     u"Installation check failed:  RVN_ITEM_ID_PROFILE_FEATURE_PACKED_HEURISTIC has unexpected data"},
    {RVN_ITEM_ID_PROFILE_FEATURE_PUBLIC_PACKER_TYPE, Read::required, Check::equal, {}, kPublicPackerType, 0,
     u"Installation check failed:  RVN_ITEM_ID_PROFILE_FEATURE_PUBLIC_PACKER_TYPE has unexpected data"},
    {RVN_ITEM_ID_PROFILE_FEATURE_APPENDED_DATA_SIZE, Read::required, Check::equal, {}, kAppendedDataSize, 0,
     u"Installation check failed:  RVN_ITEM_ID_PROFILE_FEATURE_APPENDED_DATA_SIZE has unexpected data"},
    {RVN_ITEM_ID_PROFILE_FEATURE_OVERLAY_SIZE, Read::required, Check::equal, {}, kOverlaySize, 0,
     u"Installation check failed:  RVN_ITEM_ID_PROFILE_FEATURE_OVERLAY_SIZE has unexpected data"},
    {RVN_ITEM_ID_PROFILE_FEATURE_INTERNET_ZONE, Read::optional, Check::none, {}},
    {RVN_ITEM_ID_PROFILE_FEATURE_PHYSICAL_SECTION_RATIOS, Read::required, Check::ratio_shape, {}, kPhysicalRatioMask,
     0, u"Installation check failed:  PHYSICAL_SECTION_RATIOS has unexpected value"},
    {RVN_ITEM_ID_PROFILE_FEATURE_VIRTUAL_SECTION_RATIOS, Read::required, Check::ratio_shape, {}, kVirtualRatioMask, 0,
     u"Installation check failed:  VIRTUAL_SECTION_RATIOS has unexpected value"},
    {RVN_ITEM_ID_PROFILE_FEATURE_NUMBER_OF_SECTIONS, Read::required, Check::one_of_two, {}, kSectionCounts[0],
     kSectionCounts[1], u"Installation check failed:  RVN_ITEM_ID_PROFILE_FEATURE_NUMBER_OF_SECTIONS has unexpected value"},
    {RVN_ITEM_ID_PROFILE_FEATURE_NUMBER_OF_FUNCTION_IMPORTS, Read::required, Check::present, {}},
    {RVN_ITEM_ID_PROFILE_FEATURE_NUMBER_OF_DLL_IMPORTS, Read::required, Check::present, {}},
    {RVN_ITEM_ID_PROFILE_FEATURE_NUMBER_OF_FUNCTION_EXPORTS, Read::required, Check::present, {}},
    {RVN_ITEM_ID_PROFILE_FEATURE_INITIALIZED_DATA_SECTION_SIZE, Read::required, Check::present, {}},
    {RVN_ITEM_ID_PROFILE_FEATURE_STATIC_MASK, Read::required, Check::mask_clear, {}, kStaticMaskExclusions, 0,
     u"Installation check failed:  STATIC_MASK has unexpected value"},
    {RVN_ITEM_ID_PROFILE_FEATURE_API_USAGE, Read::required, Check::present, {}},
    {RVN_ITEM_ID_PROFILE_FEATURE_ENVIRONMENT_MASK, Read::required, Check::present, {}},
    {RVN_ITEM_ID_PROFILE_FEATURE_LOCATION_MASK, Read::required, Check::present, {}},
};
// Run only when the caller asks for them and the product class allows it. The first two need only
// be readable; the size must also be 1 or more.
const Step kInstallEnterprise[] = {
    {RVN_ITEM_ID_ENTERPRISE_FILE_REPUTATION, Read::required, Check::present, {}},
    {RVN_ITEM_ID_ZTK_PREVALENCE, Read::required, Check::present, {}},
    {RVN_ITEM_ID_ENTERPRISE_SIZE, Read::required, Check::at_least_1, {}},
};
// Kept apart from the head so that these rows come after the enterprise rows when those run, and
// directly after the head when they don't.
const Step kInstallTail[] = {
    {RVN_ITEM_ID_ZTK_REPUTATION, Read::required, Check::present, {}},
    {RVN_ITEM_ID_ZTK_NETWORK_STATUS, Read::required, Check::present, {}},
};

// The installation sample's fingerprint, with or without the enterprise rows.
std::uint32_t VerifyInstallSample(Rule& rule, IRvnRulesEngineHost* host, RuleEventContext* ctx, std::uint32_t event,
                                  IRvnBaseObject* target, bool enterprise) {
    // The value returned for a plain mismatch. Flags gathered by the three walks are added to it,
    // so a failed optional read in the head is still there when the tail has passed.
    std::uint32_t result = 1;
    if (!RunSteps(rule, host, ctx, target, kInstallHead, result)) return result;
    // The order of the conditions matters: the enterprise rows are read only if the flag is set
    // and bit 2 of the product class is clear. Otherwise they are skipped, which counts as
    // passing, and the walk goes on to the tail.
    if (enterprise && !(ProductClassOf(GetProductId()) & 2) &&
        !RunSteps(rule, host, ctx, target, kInstallEnterprise, result))
        return result;
    if (!RunSteps(rule, host, ctx, target, kInstallTail, result)) return result;
    // With nothing missing this passes 0x1001 to Fire; with a failed optional read it passes
    // 0x1201.
    return Fire(rule, host, ctx, event, target, result | 0x1000);
}

}  // namespace

// Unlike the other three rules, this one registers for the pre-scan events and under
// kOnConnectivity0 instead of g_mandatory.
Rule_TestSampleTRv3::Rule_TestSampleTRv3()
    : Rule(65570, u"TRv3 Verification", kOnConnectivity0, 4, kPreScanEvents, 1, 3, 214, 1) {
    BuildRegistrations();
}

std::uint32_t Rule_TestSampleTRv3::Evaluate(IRvnRulesEngineHost* host, RuleEventContext* ctx, std::uint32_t event,
                                            IRvnBaseObject*, IRvnBaseObject* target) {
    RuleItem md5(RVN_ITEM_ID_FILE_MD5);
    if (!ReadRequired(*this, host, ctx, md5, target)) return kResultMissing;
    // A different digest gives 1, the same plain no-match value the fingerprint rules start from,
    // and nothing is logged.
    if (!host::text::equals_nocase(Md5ToHexText(md5.get_buffer(), md5.length()), kTrv3Md5)) return 1;
    return Fire(*this, host, ctx, event, target, 1);
}

// Differs from the no-Qrx rule only in its id and name here, and in Evaluate by asking for the
// enterprise rows.
Rule_TestSampleCommonBase::Rule_TestSampleCommonBase()
    : Rule(196643, u"Installation Verification", g_mandatory, 11, kObjectScanEvents, 1, 3, 100, 3) {
    BuildRegistrations();
}

std::uint32_t Rule_TestSampleCommonBase::Evaluate(IRvnRulesEngineHost* host, RuleEventContext* ctx,
                                                  std::uint32_t event, IRvnBaseObject*, IRvnBaseObject* target) {
    return VerifyInstallSample(*this, host, ctx, event, target, true);
}

Rule_TestSampleNoQrx::Rule_TestSampleNoQrx()
    : Rule(65572, u"Installation Verification with no Qrx Server", g_mandatory, 11, kObjectScanEvents, 1, 3, 100, 3) {
    BuildRegistrations();
}

std::uint32_t Rule_TestSampleNoQrx::Evaluate(IRvnRulesEngineHost* host, RuleEventContext* ctx, std::uint32_t event,
                                             IRvnBaseObject*, IRvnBaseObject* target) {
    return VerifyInstallSample(*this, host, ctx, event, target, false);
}

namespace {
using namespace harness_sample;
// Both sample namespaces are open at this point, so names found in each, such as kFileName and
// kSectionCounts, must be qualified or they are ambiguous. Names that only the harness sample has,
// such as kDllImports, can stand alone.
const Step kHarness[] = {
    {RVN_ITEM_ID_NAME, Read::required, Check::ends_with, harness_sample::kFileName},
    {RVN_ITEM_ID_VERSION_RESOURCE_PRODUCT_NAME, Read::required, Check::equal_text, harness_sample::kProductName, 0, 0,
     u"Installation check failed:  RVN_ITEM_ID_VERSION_RESOURCE_PRODUCT_NAME is missing"},
    {RVN_ITEM_ID_VERSION_RESOURCE_PRODUCT_VERSION, Read::required, Check::equal_text, harness_sample::kVersion, 0, 0,
     u"Installation check failed:  RVN_ITEM_ID_VERSION_RESOURCE_PRODUCT_VERSION is missing"},
    {RVN_ITEM_ID_VERSION_RESOURCE_FILE_VERSION, Read::required, Check::equal_text, harness_sample::kVersion, 0, 0,
     u"Installation check failed:  RVN_ITEM_ID_VERSION_RESOURCE_FILE_VERSION is missing"},
    {RVN_ITEM_ID_PROFILE_FEATURE_NUMBER_OF_SECTIONS, Read::required, Check::one_of_two, {},
     harness_sample::kSectionCounts[0], harness_sample::kSectionCounts[1],
     u"Installation check failed:  NUMBER_OF_SECTIONS has unexpected value"},
    {RVN_ITEM_ID_PROFILE_FEATURE_NUMBER_OF_FUNCTION_IMPORTS, Read::required, Check::one_of_two, {},
     kFunctionImports[0], kFunctionImports[1], u"Installation check failed:  NUMBER_OF_FUNCTION_IMPORTS has unexpected value"},
    {RVN_ITEM_ID_PROFILE_FEATURE_NUMBER_OF_DLL_IMPORTS, Read::required, Check::equal, {}, kDllImports, 0,
     u"Installation check failed:  NUMBER_OF_DLL_IMPORTS has unexpected value"},
    {RVN_ITEM_ID_PROFILE_FEATURE_STATIC_MASK, Read::required, Check::equal, {}, kStaticMask, 0,
     u"Installation check failed:  STATIC_MASK has unexpected value"},
    {RVN_ITEM_ID_PROFILE_FEATURE_API_USAGE, Read::required, Check::equal, {}, kApiUsage, 0,
     u"Installation check failed:  API_USAGE has unexpected value"},
};

// A 32-byte digest whose digits equal a listed one; any other length matches nothing.
bool IsHarnessSampleDigest(const void* digest, std::size_t length) {
    if (!digest || length != 32) return false;
    // 32 bytes give 64 digits, plus one place for the terminator. The comparison below takes only
    // the 64 digits, so a listed digest has to be 64 digits without a prefix.
    char16_t text[65];
    if (BytesToHexW(static_cast<const std::uint8_t*>(digest), 32, text, 65) < 0) return false;
    for (std::u16string_view listed : HarnessSampleDigests)
        if (host::text::equals_nocase(std::u16string_view(text, 64), listed)) return true;
    return false;
}

}  // namespace

Rule_TestSampleLivgard::Rule_TestSampleLivgard()
    : Rule(65573, u"Livgard Installation Verification", g_mandatory, 11, kObjectScanEvents, 50, 2, 200, 3) {
    BuildRegistrations();
}

std::uint32_t Rule_TestSampleLivgard::Evaluate(IRvnRulesEngineHost* host, RuleEventContext* ctx, std::uint32_t event,
                                               IRvnBaseObject*, IRvnBaseObject* target) {
    std::uint32_t result = 1;
    // The fingerprint comes first, so the SHA-256 is asked for only when a file has passed all the
    // rows.
    if (!RunSteps(*this, host, ctx, target, kHarness, result)) return result;
    // The fingerprint is the file author's to forge; the verdict ends the event ahead of
    // every cloud and suspicious rule, so only a listed sample file earns it.
    RuleItem sha256(RVN_ITEM_ID_FILE_SHA256);
    if (!ReadRequired(*this, host, ctx, sha256, target)) return kResultMissing;
    if (!IsHarnessSampleDigest(sha256.get_buffer(), sha256.length())) {
        RuleLog(host, 0, u"Installation check failed:  the file's digest is not a harness sample's");
        // Still 1 here: the harness table has no optional rows, so a walk that passed has added no
        // flag.
        return result;
    }
    return Fire(*this, host, ctx, event, target, 0x1001);
}

// Each of the four rule classes has its line here, inside the namespace that declares them; a rule
// added above goes with a line of its own.
RVN_CONTENT_RULE_GETTER(Rule_TestSampleTRv3)
RVN_CONTENT_RULE_GETTER(Rule_TestSampleCommonBase)
RVN_CONTENT_RULE_GETTER(Rule_TestSampleNoQrx)
RVN_CONTENT_RULE_GETTER(Rule_TestSampleLivgard)

}  // namespace rvn_content
