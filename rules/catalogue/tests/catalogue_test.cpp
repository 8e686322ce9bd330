// The family's rules over the framework's host double: per rule a target that gets its
// verdict and one that does not, the results and lines, the tables and the crowd model.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "reputation/engine/item_ids.h"
#include "rules/catalogue/catalogue.h"
#include "rules/framework/features.h"
#include "rules/framework/globals.h"
#include "rules/framework/registry.h"
#include "rules/framework/tests/fake_host.h"
#include "rules/framework/context.h"
#include "rules/helpers/helpers.h"
#include "rules/catalogue/tests/test_support.h"

namespace {

using catalogue_test::HexBytes;

using namespace rvn_content;
using namespace Rvn;
using rules_fw_test::FakeHost;
using rules_fw_test::object;

constexpr std::int32_t kAbsent = -1;  // no answer: GetData answers 4

// Binary mode keeps the bytes as they are. A file that can't be opened gives an empty string
// rather than an error, so callers have to check for it.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Gives each test a scripted host, a fresh context and two objects. A test stores answers by
// object and item id, calls run() on one rule, then compares the result word, the reputation
// applied and the lines logged. Tables of cases call reset() between rows; the globals are renewed
// only between tests.
class Catalogue : public ::testing::Test {
protected:
    // The product and feature settings come last, because the reset before them clears the globals
    // they live in.
    void SetUp() override {
        ResetGlobalsForTest();
        ContentLoad();
        Globals().productId = 1;  // lines go to the host
        Globals().featureBits = kFeatureComputed;
    }
    // Clears the key list that a test may have installed through UseKeyList, pointer and size
    // together, so the next test doesn't start with it.
    void TearDown() override {
        Globals().keyList.reset();
        Globals().keyListSize = 0;
        ResetGlobalsForTest();
    }
    // Drops answers, applied verdicts and logged lines along with the context's caches and flags,
    // so counts start from zero. Globals stay, so feature bits last until features() is called
    // again.
    void reset() {
        host = FakeHost{};
        ctx = RuleEventContext{};
    }
    // Replaces the whole word, so kFeatureComputed has to be put back each time beside the bits
    // asked for.
    void features(std::uint64_t bits) { Globals().featureBits = kFeatureComputed | bits; }
    // An answer is a result code and a function that fills the item. Code 0 stands for success,
    // and the object defaults to the target since most values belong to it. A second call for the
    // same id replaces the first.
    void u32(std::uint32_t id, std::uint32_t v, IRvnBaseObject* o = nullptr) {
        host.answers[{o ? o : target, id}] = {0, [v](RvnComplexItem& x) { x.set_uint32(v); }};
    }
    void u64(std::uint32_t id, std::uint64_t v) {
        host.answers[{target, id}] = {0, [v](RvnComplexItem& x) { x.set_uint64(v); }};
    }
    // Keeps only the pointer, so the text must live until the rule has run; string literals do.
    void text(std::uint32_t id, const char16_t* v) {
        host.answers[{target, id}] = {0, [v](RvnComplexItem& x) { x.set_wstring(v); }};
    }
    // The bytes are captured by value, so the answer stays valid after the caller's vector is
    // gone.
    void bytes(std::uint32_t id, std::vector<std::uint8_t> v) {
        host.answers[{target, id}] = {0, [v](RvnComplexItem& x) { x.set_payload(v.data(), v.size(), ATTR_TYPE_BUFFER); }};
    }
    void empty(std::uint32_t id) { host.answers[{target, id}] = {0, nullptr}; }
    // kAbsent stores nothing, which makes the host answer the status query with 4, the same as for
    // any other item without an answer.
    void status(std::int32_t s) {
        if (s != kAbsent) host.status(target, s);
    }
    // Day ages of 1 and more through the context's cache (0 is "not computed").
    void age(std::uint64_t days) { ctx.helperCache[kSlotFileAgeDays] = days * 100000; }
    // Calls Evaluate directly, so registration and the order of rules play no part. Context and
    // host carry over between calls, which lets a test run several rules in sequence on one file.
    std::uint32_t run(IRvnRule* rule, std::uint32_t event = 8192) {
        return static_cast<Rule*>(rule)->Evaluate(&host, &ctx, event, actor, target);
    }
    // Gives the last reputation applied, or 0 if there was none. Tests that care how many were
    // applied look at host.set itself.
    std::uint32_t reputation_set() const { return host.set.empty() ? 0 : host.set.back().second; }

    FakeHost host;
    RuleEventContext ctx{};
    // Two different objects, so an answer stored for the target isn't served for the actor.
    // reset() leaves both in place.
    IRvnBaseObject* actor = object(1);
    IRvnBaseObject* target = object(2);
};


// Cloud and enterprise lookups: applied bands, a missing value by network status.
TEST_F(Catalogue, ServerLookupsByValueAndNetworkStatus) {
    struct Case {
        const char* name;
        bool admin;
        // Signed and wider than the item, so that -1 can mean "missing" without taking away a
        // 32-bit value.
        std::int64_t value;  // -1 missing
        std::int32_t status;
        std::uint32_t event;
        std::uint64_t features;
        std::uint32_t result, applied;
        const char* line;
    };
    // The rows sit at the edges of the bands: 15 and 99 are applied, 16 and 84 are not. 516 is
    // 0x204, where the run ends. Status 1 shows the difference between the rules: the cloud rule
    // goes on with 0x601 and the enterprise rule stops.
    const Case cases[] = {
        {"ktn 15", false, 15, 1, 8192, 0, 0x1004, 15, "setting rep ex"},
        {"ktn 16", false, 16, 1, 8192, 0, 1, 0, nullptr},
        {"ktn 84", false, 84, 1, 8192, 0, 1, 0, nullptr},
        {"ktn 99", false, 99, 1, 8192, 0, 0x1004, 99, nullptr},
        {"ktn 85 post capped", false, 85, 1, 8225, kFeaturePostCap50, 0x1001, 0, nullptr},
        {"ktn missing offline", false, -1, 3, 8192, 0, 0x601, 0, "missing attr"},
        {"ktn missing ok", false, -1, 1, 8192, 0, 0x601, 0, "missing attr"},
        {"ktn missing status 2", false, -1, 2, 8192, 0, 516, 0, "Ktn File rep failed: 0, 2"},
        {"ktn missing no status", false, -1, kAbsent, 8192, 0, 516, 0, "Ktn File rep failed: 4, 0"},
        {"admin 1", true, 1, 1, 8192, 0, 0x1004, 1, nullptr},
        {"admin 50", true, 50, 1, 8192, 0, 1, 0, nullptr},
        {"admin missing offline", true, -1, 3, 8192, 0, 0x601, 0, nullptr},
        {"admin missing status 1", true, -1, 1, 8192, 0, 516, 0, "Admin File rep failed: 0, 1"},
        {"admin missing status 2", true, -1, 2, 8192, 0, 0x601, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        features(c.features);
        status(c.status);
        const std::uint32_t id = c.admin ? RVN_ITEM_ID_ENTERPRISE_FILE_REPUTATION : RVN_ITEM_ID_KTN_FILE_REPUTATION;
        // A missing value gets no answer at all, which sends the rule to the network status.
        if (c.value >= 0) u32(id, static_cast<std::uint32_t>(c.value));
        EXPECT_EQ(run(c.admin ? Get_Rule_AdminFileRep() : Get_Rule_KtnFileRep(), c.event), c.result);
        EXPECT_EQ(reputation_set(), c.applied);
        // Exactly one line is expected, so a message logged twice fails as well. A null line means
        // the row doesn't check the log.
        if (c.line) EXPECT_EQ(host.count(c.line), 1);
    }
}

// The bypass bit, set for a selected file with feature 0x02, silences both lookups only.
TEST_F(Catalogue, BypassSilencesTheTwoLookups) {
    // The second pass, with the feature off, shows that the silence comes from the bypass and not
    // from the prepared answers.
    for (const bool feature : {true, false}) {
        SCOPED_TRACE(feature);
        reset();
        features(feature ? kFeatureKtnRep : 0);
        // Filling the cache slot gives the helper its criteria directly, so the test needs no
        // paths or file attributes to produce them.
        ctx.helperCache[kSlotSelectionCriteria] = SELECTION_CRITERIA_NATIVE_IMAGE_FILE;
        status(1);
        u32(RVN_ITEM_ID_KTN_FILE_REPUTATION, 99);
        u32(RVN_ITEM_ID_ENTERPRISE_FILE_REPUTATION, 99);
        u32(RVN_ITEM_ID_DWT_VALIDATION_STATE, 3);
        u32(RVN_ITEM_ID_DWT_TRUST_PRIVILEGES, 1);
        // Has to run first: it leaves its bit in ctx, and the next three calls read the same ctx.
        EXPECT_EQ(run(Get_Rule_KtnFileRepBypass()), 1u);
        EXPECT_EQ(run(Get_Rule_AdminFileRep()), feature ? 1u : 0x1004u);
        EXPECT_EQ(run(Get_Rule_KtnFileRep()), feature ? 1u : 0x1004u);
        // The control: this rule doesn't consult the bypass bit and gives its verdict in both
        // passes.
        EXPECT_EQ(run(Get_Rule_DwtTrusted()), 0x1004u);
    }
    reset();
    features(kFeatureKtnRep);
    ctx.helperCache[kSlotSelectionCriteria] = SELECTION_CRITERIA_HEX_FILENAME;  // one bit is not enough
    run(Get_Rule_KtnFileRepBypass());
    // Asks the context and not the result, because the bypass rule returns 1 whether or not it set
    // the bit.
    EXPECT_FALSE(IsReputationLookupBypassed(&ctx));
}

TEST_F(Catalogue, LessConclusiveCloudValues) {
    // Two different digests of equal length, so that the issuer's key is plainly not the file's
    // own.
    const std::vector<std::uint8_t> k1(20, 1), k2(20, 2);
    struct Case {
        const char* name;
        std::uint32_t value, original;
        std::uint64_t criteria;
        bool other_issuer;
        std::uint32_t result, applied;
    };
    // 272 is 0x110 and passes through its low byte, 16; 17 doesn't. With another issuer the same
    // 16 gives no verdict. 85 returns 1 because this rule acts on 70 and 30 alone; the cloud
    // lookup rule handles it.
    const Case cases[] = {
        {"70", 70, 0, 0, false, 4, 70},
        {"30 hex name", 30, 16, SELECTION_CRITERIA_HEX_FILENAME, false, 4, 15},
        {"30 download low byte", 30, 272, SELECTION_CRITERIA_INTERNET_DOWNLOAD, false, 4, 15},
        {"30 download other issuer", 30, 16, SELECTION_CRITERIA_INTERNET_DOWNLOAD, true, 1, 0},
        {"30 original 17", 30, 17, SELECTION_CRITERIA_HEX_FILENAME, false, 1, 0},
        {"85", 85, 16, SELECTION_CRITERIA_HEX_FILENAME, false, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        status(1);
        u32(RVN_ITEM_ID_KTN_FILE_REPUTATION, c.value);
        u32(RVN_ITEM_ID_KTN_FILE_REPUTATION_ORIGINAL_RESPONSE, c.original);
        ctx.helperCache[kSlotSelectionCriteria] = c.criteria;
        if (c.other_issuer) {
            bytes(RVN_ITEM_ID_FILE_CERT_EFFECTIVE_ISSUER_PUBLIC_KEY_SHA1, k1);
            bytes(RVN_ITEM_ID_FILE_CERT_EFFECTIVE_PUBLIC_KEY_SHA1, k2);
        }
        // Only value 30 gets as far as the digests: 70 is applied before them and 85 leaves before
        // them, so neither picks up the mark.
        const std::uint32_t missing = c.value == 30 && !c.other_issuer ? 0x200 : 0;  // the two optional digests
        EXPECT_EQ(run(Get_Rule_KtnFileRepLessConclusive()), c.result | missing);
        EXPECT_EQ(reputation_set(), c.applied);
    }
    reset();
    status(3);  // offline: the connectivity gate holds the verdict
    u32(RVN_ITEM_ID_KTN_FILE_REPUTATION, 70);
    u32(RVN_ITEM_ID_KTN_FILE_REPUTATION_ORIGINAL_RESPONSE, 0);
    // The verdict is held back: 0x401 is the plain 1 with 0x400, without the 4 that an applied 70
    // would show.
    EXPECT_EQ(run(Get_Rule_KtnFileRepLessConclusive()), 0x401u);
}

TEST_F(Catalogue, CertificateReputationAndOverride) {
    struct Case {
        std::uint32_t cert;
        std::int64_t override_rep;  // -1 absent
        std::uint32_t result, applied;
    };
    // 99 alone gives 0x1204, the 0x200 coming from the absent override. Override 70 replaces 99,
    // and override 50 cancels it. With 30 alone there is no verdict, but override 15 gives one.
    // Certificate 50 leaves before override 15 is read.
    const Case cases[] = {{99, -1, 0x1204, 99}, {99, 70, 0x1004, 70}, {99, 50, 1, 0},
                          {30, -1, 0x201, 0},   {30, 15, 0x1004, 15}, {50, 15, 1, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.cert << " " << c.override_rep);
        reset();
        // This and the revocation value are answered in every row, so a 0x200 in the result can
        // come only from the override.
        u64(RVN_ITEM_ID_PROFILE_FEATURE_STATIC_MASK, 0);
        u32(RVN_ITEM_ID_KTN_CERTIFICATE_REVOKED, 0);
        u32(RVN_ITEM_ID_FILE_CERT_EFFECTIVE_REPUTATION, c.cert);
        if (c.override_rep >= 0) u32(RVN_ITEM_ID_CERT_REP_OVERRIDDEN_FILE_REPUTATION, c.override_rep);
        EXPECT_EQ(run(Get_Rule_CertRep()), c.result);
        EXPECT_EQ(reputation_set(), c.applied);
        // Holds for 50 as well, which shows that the cache is filled before the neutral exit.
        EXPECT_EQ(ctx.certificateReputationCache, c.cert);
    }
}

TEST_F(Catalogue, TrustedVendorGroupsAndLowValueKeys) {
    // The key at place 0 of the low value list, as raw bytes: the rule itself has to turn it into
    // the list's text form.
    const std::vector<std::uint8_t> low_value = HexBytes("C893B9A25741C33DCC1A7D504CB6350FD42A7FE3");
    // Has the right length and isn't in the list, so only the names and the certificate decide.
    const std::vector<std::uint8_t> other(20, 7);
    struct Case {
        const char* name;
        const char16_t* subject;
        const char16_t* issuer;
        std::uint32_t cert;
        std::vector<std::uint8_t> key;
        std::uint32_t result, applied;
        const char* line;
    };
    // The vendor pair matches despite mixed case and trailing words, and 85 is the lowest
    // certificate accepted. The maker needs no known issuer but is stopped by a low value key. The
    // 19-byte key is logged and the verdict still follows. An unknown subject gets nothing even
    // with a known issuer.
    const Case cases[] = {
        {"vendor pair", u"microsoft windows Publisher x", u"MICROSOFT CODE SIGNING PCA 2011", 85, other, 0x1004, 99,
         nullptr},
        {"cert 84", u"MICROSOFT WINDOWS PUBLISHER", u"MICROSOFT CODE SIGNING PCA 2011", 84, other, 1, 0,
         "Cert has rep 84"},
        {"maker, low value key", u"TARVEX, INC.", u"SOME CA", 99, low_value, 1, 0, "identified low value cert"},
        {"maker", u"TARVEX, INC.", u"SOME CA", 99, other, 0x1004, 99, nullptr},
        {"maker, short key", u"TARVEX, INC.", u"SOME CA", 99, std::vector<std::uint8_t>(19, 1), 0x1004, 99,
         "SHA1 has incorrect size : 19"},
        {"unknown", u"SOMEONE", u"MICROSOFT CODE SIGNING PCA", 99, other, 1, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        text(RVN_ITEM_ID_FILE_CERT_EFFECTIVE_PUBLIC_KEY_SUBJECT, c.subject);
        text(RVN_ITEM_ID_FILE_CERT_EFFECTIVE_PUBLIC_KEY_ISSUER, c.issuer);
        u32(RVN_ITEM_ID_FILE_CERT_EFFECTIVE_REPUTATION, c.cert);
        bytes(RVN_ITEM_ID_FILE_CERT_EFFECTIVE_PUBLIC_KEY_SHA1, c.key);
        EXPECT_EQ(run(Get_Rule_TrustedVendor()), c.result);
        EXPECT_EQ(reputation_set(), c.applied);
        if (c.line) EXPECT_EQ(host.count(c.line), 1);
    }
}

TEST_F(Catalogue, LowValueListKeepsItsPlaces) {
    // Guards the repeated entry: tidying away the duplicate would move or empty a place.
    EXPECT_EQ(LowValueCertificateList[0], LowValueCertificateList[7]);
    EXPECT_EQ(LowValueCertificateList[127], u"0xEC51DAC9EC506E6AB76EFEE7C26904334780949E");
    EXPECT_EQ(FindLowValueCertificate(u"0xC893B9A25741C33DCC1A7D504CB6350FD42A7FE3").data(),
              LowValueCertificateList[0].data());
    // The comparison is exact in letter case, so the code that turns a digest into text must write
    // upper-case digits.
    EXPECT_TRUE(FindLowValueCertificate(u"0xc893b9a25741c33dcc1a7d504cb6350fd42a7fe3").empty());
    EXPECT_TRUE(FindLowValueCertificate(u"").empty());  // empty places match nothing
}

TEST_F(Catalogue, DwtTrustNeedsStateAndPrivilege) {
    // State 3 has bit 0x2 and privileges 1 has bit 0x1. The second row lacks the state's bit and
    // the third the privilege's, so neither bit is enough alone.
    for (const auto& [state, privileges, result] : {std::tuple{3u, 1u, 0x1004u}, {1u, 1u, 1u}, {2u, 2u, 1u}}) {
        reset();
        u32(RVN_ITEM_ID_DWT_VALIDATION_STATE, state);
        u32(RVN_ITEM_ID_DWT_TRUST_PRIVILEGES, privileges);
        EXPECT_EQ(run(Get_Rule_DwtTrusted()), result);
    }
    reset();
    // With nothing answered the rule ends at the validation state, the first value it needs.
    EXPECT_EQ(run(Get_Rule_DwtTrusted()), 0x201u);
}

// Offline: which variant runs by feature 0x20, and the warning signs that withhold 70.
TEST_F(Catalogue, OfflineHandlingByFeatureAndSigns) {
    struct Case {
        const char* name;
        bool feature20;
        std::int32_t status;
        std::int64_t environment, location, zone;  // -1 absent
        std::uint64_t days;
        const char16_t* path;
        // One expectation per variant, since the same file is put to all three rules.
        std::uint32_t new_result, old_result, high_result;
    };
    // With the feature on only the new variant acts, with it off the other two do. Mask 0x4
    // withholds the verdict at an age of one day and no longer at two. Environment 0x2 stops the
    // old variant but not the high security one. Missing masks don't stop the verdict; they add
    // 0x200, so 0x404 becomes 0x604.
    const Case cases[] = {
        {"online", true, 1, 0, 0, 0, 30, u"D:\\PROGRAM FILES\\APP\\A.EXE", 1, 1, 1},
        {"new offline", true, 3, 0, 0, 0, 30, u"D:\\PROGRAM FILES\\APP\\A.EXE", 0x404, 1, 1},
        {"old offline", false, 3, 0, 0, 0, 30, u"D:\\PROGRAM FILES\\APP\\A.EXE", 1, 0x404, 0x404},
        {"environment 0x2", false, 3, 2, 0, 0, 30, u"D:\\PROGRAM FILES\\APP\\A.EXE", 1, 1, 0x404},
        {"mask 0x4 young", true, 3, 0, 4, 0, 1, u"D:\\PROGRAM FILES\\APP\\A.EXE", 1, 1, 1},
        {"mask 0x4 two days", true, 3, 0, 4, 0, 2, u"D:\\PROGRAM FILES\\APP\\A.EXE", 0x404, 1, 1},
        {"mask 0x80", true, 3, 0, 0x80, 0, 30, u"D:\\PROGRAM FILES\\APP\\A.EXE", 1, 1, 1},
        {"masks missing", true, 3, -1, -1, -1, 30, u"D:\\PROGRAM FILES\\APP\\A.EXE", 0x604, 1, 1},
        {"status missing", true, kAbsent, 0, 0, 0, 30, u"D:\\PROGRAM FILES\\APP\\A.EXE", 0x201, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (IRvnRule* rule : {Get_Rule_OfflineHandlingNewRvn(), Get_Rule_OfflineHandlingOldRvn(),
                               Get_Rule_OfflineHandlingHighSecurity()}) {
            // Inside the inner loop, so that no variant sees a verdict, a line or a cached value
            // left by the one before it.
            reset();
            features(c.feature20 ? kFeatureOfflineHandling : 0);
            status(c.status);
            host.name(target, c.path);
            age(c.days);
            if (c.environment >= 0) u64(RVN_ITEM_ID_PROFILE_FEATURE_ENVIRONMENT_MASK, c.environment);
            if (c.location >= 0) u64(RVN_ITEM_ID_PROFILE_FEATURE_LOCATION_MASK, c.location);
            if (c.zone >= 0) u64(RVN_ITEM_ID_PROFILE_FEATURE_INTERNET_ZONE, c.zone);
            // Comparing pointers works because a getter returns the same rule object at each call.
            const std::uint32_t want = rule == Get_Rule_OfflineHandlingNewRvn()   ? c.new_result
                                       : rule == Get_Rule_OfflineHandlingOldRvn() ? c.old_result
                                                                                  : c.high_result;
            const bool high = rule == Get_Rule_OfflineHandlingHighSecurity();
            // The missing status ends every variant that runs.
            const std::uint32_t expected =
                c.status == kAbsent && (high ? !c.feature20 : (rule == Get_Rule_OfflineHandlingNewRvn()) == c.feature20)
                    ? 0x201u
                    : want;
            // Only the variant that the feature lets run gets as far as the status and returns
            // 0x201. The others leave at once with the 1 given in the table.
            EXPECT_EQ(run(rule), expected) << rule->GetId();
            // Bit 4 marks an applied verdict: the high security variant gives 50 where the other
            // two give 70.
            EXPECT_EQ(reputation_set(), (expected & 4) ? (high ? 50u : 70u) : 0u);
        }
    }
}

TEST_F(Catalogue, OfflineTrustForListedSignerKeys) {
    catalogue_test::UseKeyList();
    const std::vector<std::uint8_t> listed = HexBytes("CDEC0B76F33F42DDD22DCD8C8FDF8A84283E3765");
    std::vector<std::uint8_t> longer = listed;
    // The first 20 bytes still equal the listed key, so this row passes only if the length is
    // compared too.
    longer.push_back(0);
    struct Case {
        const char* name;
        std::uint32_t signed_bits;
        std::vector<std::uint8_t> key;
        std::uint32_t result;
    };
    // 0x1404 is made of 0x1000, 0x400 for the offline case and the verdict's 4. The 19-byte and
    // 21-byte keys agree with the listed one as far as they go, and neither may match. An unsigned
    // file gets nothing even with the listed key.
    const Case cases[] = {
        {"listed", 1, listed, 0x1404},
        {"unlisted", 1, std::vector<std::uint8_t>(20, 9), 1},
        {"unsigned", 0, listed, 1},
        {"21 bytes", 1, longer, 1},
        {"19 bytes", 1, std::vector<std::uint8_t>(listed.begin(), listed.end() - 1), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        status(3);
        u32(RVN_ITEM_ID_FILE_SIGNED_BITS, c.signed_bits);
        bytes(RVN_ITEM_ID_FILE_CERT_EFFECTIVE_PUBLIC_KEY_SHA1, c.key);
        EXPECT_EQ(run(Get_Rule_OfflineTrustForSignedFiles()), c.result);
        EXPECT_EQ(reputation_set(), c.result == 0x1404 ? 85u : 0u);
        // The line is expected once for the match and not at all elsewhere, so a rejected key must
        // not be reported as trusted.
        EXPECT_EQ(host.count("Trusted Cert PKSHA1 - 0xCDEC0B76F33F42DDD22DCD8C8FDF8A84283E3765"),
                  c.result == 0x1404 ? 1 : 0);
    }
    reset();
    status(3);
    // Sets the bit directly instead of running the bypass rule, so this check doesn't depend on
    // selection criteria.
    ctx.ruleFlags = kRuleFlagLookupBypassed;
    EXPECT_EQ(run(Get_Rule_OfflineTrustForSignedFiles()), 1u);
}

TEST_F(Catalogue, IntelligentPromptByEventAndMask) {
    struct Case {
        std::uint32_t event;
        std::int64_t mask;  // -1 missing
        std::uint32_t result;
    };
    // 9 is the plain 1 with the prompt's 8, and 521 is 0x209: a missing mask adds 0x200 and leaves
    // the prompt on. Mask 0x800000 turns it off, while 0x100 doesn't. Event 8224 gives no prompt
    // under the same mask that gives one at 8193 and 8288.
    const Case cases[] = {{8193, 0x800000, 1}, {8193, 0x100, 9}, {8192, -1, 521},
                          {8224, 0x100, 1},    {8288, 0x100, 9}};
    for (const Case& c : cases) {
        reset();
        if (c.mask >= 0) u64(RVN_ITEM_ID_PROFILE_FEATURE_ENVIRONMENT_MASK, c.mask);
        EXPECT_EQ(run(Get_Rule_IntelligentPrompt(), c.event), c.result) << c.event << " " << c.mask;
    }
}

TEST_F(Catalogue, KnownApplicationsByFolderNameAndSigner) {
    struct Case {
        const char16_t* path;
        const char16_t* subject;  // null: missing
        std::uint32_t reputation;
        // Expected results of the two rules for the same file; the loop below picks the one that
        // belongs to the rule being run.
        std::uint32_t internet, interpreter;
    };
    // Chrome counts for both rules, Outlook only as internet-facing and Word only as an
    // interpreter. Certificate 99 gives 0xC001, 85 gives 0x4001 and 70 gives nothing. Names and
    // signers match in any letter case. A missing signer leaves 0x201 only where the file name had
    // matched. Without its folder, CHROME.EXE is not recognised.
    const Case cases[] = {
        {u"D:\\PROGRAM FILES\\GOOGLE\\CHROME\\APPLICATION\\chrome.exe", u"google inc", 99, 0xC001, 0xC001},
        {u"D:\\PROGRAM FILES\\GOOGLE\\CHROME\\APPLICATION\\CHROME.EXE", u"Google Inc", 70, 1, 1},
        {u"D:\\PROGRAM FILES\\MICROSOFT OFFICE\\OUTLOOK.EXE", u"Microsoft Corporation", 85, 0x4001, 1},
        {u"D:\\PROGRAM FILES\\MICROSOFT OFFICE\\WINWORD.EXE", nullptr, 85, 1, 0x201},
        {u"D:\\PROGRAM FILES\\MICROSOFT OFFICE\\WINWORD.EXE", u"Someone", 99, 1, 1},
        {u"CHROME.EXE", u"Google Inc", 99, 1, 1},
    };
    for (const Case& c : cases) {
        // Narrows each character by itself, which is enough for the plain ASCII paths used here.
        SCOPED_TRACE(std::string(c.path, c.path + std::char_traits<char16_t>::length(c.path)));
        for (const bool internet : {true, false}) {
            reset();
            host.name(target, c.path);
            if (c.subject) text(RVN_ITEM_ID_FILE_CERT_EFFECTIVE_PUBLIC_KEY_SUBJECT, c.subject);
            u32(RVN_ITEM_ID_FILE_CERT_EFFECTIVE_REPUTATION, c.reputation);
            const std::uint32_t want = internet ? c.internet : c.interpreter;
            EXPECT_EQ(run(internet ? Get_Rule_InternetFacingApps() : Get_Rule_ContentInterpreterApps(), 8224), want);
            // 1 and 0x201 are the table's two results without a match, so anything above 0x201
            // means the flag is expected: 0x400 for internet-facing, 0x800 for interpreters.
            EXPECT_EQ(ctx.attributeFlags, want > 0x201 ? (internet ? 0x400u : 0x800u) : 0u);
        }
    }
}

TEST_F(Catalogue, InterestingFileSigns) {
    // Every attribute missing: only the location class speaks (an unknown path is -1).
    reset();
    EXPECT_EQ(run(Get_Rule_IdentifyInterestingFiles()), 0x201u);
    // Written once even when nothing could be read, so the line appears for every outcome of this
    // first run.
    EXPECT_EQ(host.count("Context Value => "), 1);

    struct Case {
        const char* name;
        std::uint64_t file_attributes;
        std::int64_t cert;  // -1 missing
        std::uint32_t signed_bits;
        std::uint64_t flags;
    };
    // Attribute value 4 marks the file with 0x8 unless its certificate is good: 85 clears it,
    // while 50 or none leaves it. The last row is signed and has a good certificate but no key
    // digests, which gives 0x4.
    const Case cases[] = {
        {"system file, clean certificate", 4, 85, 0, 0},
        {"system file, certificate 50", 4, 50, 0, 0x8},
        {"system file, no certificate", 4, -1, 0, 0x8},
        {"signed without key digests", 0, 85, 1, 0x4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        host.name(target, u"D:\\PROGRAM FILES\\APP\\APP.EXE");
        // The actor gets a known path as well, so that an unknown location doesn't add its own
        // sign to the flags compared below.
        host.name(actor, u"D:\\PROGRAM FILES\\APP\\APP.EXE");
        u64(RVN_ITEM_ID_PROFILE_FEATURE_FILE_ATTRIBUTES, c.file_attributes);
        u32(RVN_ITEM_ID_FILE_SIGNED_BITS, c.signed_bits);
        if (c.cert >= 0) u32(RVN_ITEM_ID_FILE_CERT_EFFECTIVE_REPUTATION, c.cert);
        run(Get_Rule_IdentifyInterestingFiles());
        EXPECT_EQ(ctx.attributeFlags, c.flags);
        // The rule speaks only through attributeFlags and applies no reputation in any of these
        // rows.
        EXPECT_TRUE(host.set.empty());
    }
}

TEST_F(Catalogue, EngineTrustBits) {
    // 0x440 is 0x400 with 0x40. The pair gives 100, 0x40 alone gives 99, and 0x20 gives no
    // verdict.
    for (const auto& [bits, result, applied] :
         {std::tuple{0x440u, 0x1004u, 100u}, {0x40u, 0x1004u, 99u}, {0x20u, 1u, 0u}}) {
        reset();
        u32(RVN_ITEM_ID_ENGRIX_TRUST_BITS_MASK, bits);
        EXPECT_EQ(run(Get_Rule_EngrixTrust()), result);
        EXPECT_EQ(reputation_set(), applied);
    }
    reset();
    EXPECT_EQ(run(Get_Rule_EngrixTrust()), 0x201u);
    // Returns the plain 1 with nothing answered, where the engine trust rule above reports the
    // missing value with 0x201.
    EXPECT_EQ(run(Get_Rule_TrustedInstallerCert()), 1u);
}

TEST_F(Catalogue, TrustedInstallerEntries) {
    struct Case {
        const char* name;
        const char16_t* path;
        const char16_t* product;  // null: missing
        const char16_t* company;
        const char16_t* subject;
        // Either can carry the verdict: with certificate 0 the rule turns to the file's
        // reputation.
        std::uint32_t cert, file_rep;
        std::uint32_t result, applied;
        const char* line;
    };
    // Product names are compared in full: the last row has only the first two words of this one
    // and fails.
    const char16_t* kInstaller = u"Windows Installer - Unicode";
    const char16_t* kServicing = u"Microsoft\u00AE Windows\u00AE Operating System";
    // Each failing row changes one thing, so the logged line shows which check stopped it. One
    // folder below SERVICING passes and two fail, while the update folder accepts none. The
    // lower-case file name isn't recognised, though the signer's name may differ in case.
    // Certificate 0 hands over to the file reputation, 30 is refused, and 85 with file reputation
    // 85 isn't enough.
    const Case cases[] = {
        {"msiexec", u"D:\\WINDOWS\\SYSTEM32\\MSIEXEC.EXE", kInstaller, u"Microsoft Corporation",
         u"Microsoft Windows Production", 99, 0, 4, 100, "path match => :\\WINDOWS\\SYSTEM32\\"},
        {"lower case", u"D:\\WINDOWS\\SYSTEM32\\msiexec.exe", kInstaller, u"Microsoft Corporation",
         u"Microsoft Windows", 99, 0, 1, 0, nullptr},
        {"servicing, one below", u"D:\\WINDOWS\\SERVICING\\A\\TRUSTEDINSTALLER.EXE", kServicing,
         u"Microsoft Corporation", u"MICROSOFT WINDOWS", 0, 99, 4, 100, "no cert rep, checking file rep"},
        {"servicing, two below", u"D:\\WINDOWS\\SERVICING\\A\\B\\TRUSTEDINSTALLER.EXE", kServicing,
         u"Microsoft Corporation", u"Microsoft Windows", 99, 0, 1, 0, "failed on file pathing"},
        {"update subfolder", u"D:\\PROGRAM FILES\\GOOGLE\\UPDATE\\1.3\\GOOGLEUPDATE.EXE", u"Google Update",
         u"Google Inc.", u"Google Inc", 99, 0, 1, 0, "failed on file pathing"},
        {"update", u"D:\\PROGRAM FILES\\GOOGLE\\UPDATE\\GOOGLEUPDATE.EXE", u"Google Update", u"Google Inc.",
         u"Google Inc", 99, 0, 4, 100, nullptr},
        {"dirty certificate", u"D:\\WINDOWS\\SYSTEM32\\MSIEXEC.EXE", kInstaller, u"Microsoft Corporation",
         u"Microsoft Windows", 30, 0, 1, 0, "dirty cert rep"},
        {"no file rep", u"D:\\WINDOWS\\SYSTEM32\\MSIEXEC.EXE", kInstaller, u"Microsoft Corporation",
         u"Microsoft Windows", 85, 85, 1, 0, "failed for no file rep"},
        {"other subject", u"D:\\WINDOWS\\SYSTEM32\\MSIEXEC.EXE", kInstaller, u"Microsoft Corporation",
         u"Someone", 99, 0, 1, 0, "Cert subject no match => Someone."},
        {"subject missing", u"D:\\WINDOWS\\SYSTEM32\\MSIEXEC.EXE", kInstaller, u"Microsoft Corporation", nullptr,
         99, 0, 0x201, 0, nullptr},
        {"company missing", u"D:\\WINDOWS\\SYSTEM32\\MSIEXEC.EXE", kInstaller, nullptr, u"Microsoft Windows", 99, 0,
         0x201, 0, "failed on CompanyName check"},
        {"product differs", u"D:\\WINDOWS\\SYSTEM32\\MSIEXEC.EXE", u"Windows Installer", u"Microsoft Corporation",
         u"Microsoft Windows", 99, 0, 1, 0, "failed on ProductName check"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        host.name(target, c.path);
        // A null text stores no answer, so the rule sees the value as missing rather than as
        // empty.
        if (c.product) text(RVN_ITEM_ID_VERSION_RESOURCE_PRODUCT_NAME, c.product);
        if (c.company) text(RVN_ITEM_ID_VERSION_RESOURCE_COMPANY_NAME, c.company);
        if (c.subject) text(RVN_ITEM_ID_FILE_CERT_EFFECTIVE_PUBLIC_KEY_SUBJECT, c.subject);
        // Both reputations are answered in every row, so a 0x201 here can come only from a text.
        u32(RVN_ITEM_ID_FILE_CERT_EFFECTIVE_REPUTATION, c.cert);
        u32(RVN_ITEM_ID_ZTK_REPUTATION, c.file_rep);
        EXPECT_EQ(run(Get_Rule_TrustedInstaller()), c.result);
        EXPECT_EQ(reputation_set(), c.applied);
        if (c.line) EXPECT_EQ(host.count(c.line), 1);
    }
}

TEST_F(Catalogue, TrustedInstallerByDigestOfTheTestFile) {
    // The listed digest is the test file's, computed here.
    const std::string file = ReadFile(CATALOGUE_TEST_DATA "/trusted_installer_test_file.bin");
    // ReadFile gives an empty string for a file it can't open, so this also catches a wrong data
    // folder.
    ASSERT_FALSE(file.empty());
    const std::vector<std::uint8_t> digest = HexBytes("39AD69C2E143E719C2FC037040EC7E16");
    struct Case {
        std::vector<std::uint8_t> md5;
        std::int64_t file_rep;  // -1 missing
        std::uint32_t result;
    };
    // The digest alone isn't enough: 99 gives the verdict, 85 doesn't, and a missing reputation
    // gives 0x201. The last row has reputation 99 with an unlisted digest and gets nothing.
    const Case cases[] = {{digest, 99, 4}, {digest, 85, 1}, {digest, -1, 0x201}, {std::vector<std::uint8_t>(16, 1), 99, 1}};
    for (const Case& c : cases) {
        reset();
        bytes(RVN_ITEM_ID_FILE_MD5, c.md5);
        if (c.file_rep >= 0) u32(RVN_ITEM_ID_ZTK_REPUTATION, c.file_rep);
        EXPECT_EQ(run(Get_Rule_TrustedInstallerFileByHash()), c.result);
        EXPECT_EQ(reputation_set(), c.result == 4 ? 100u : 0u);
    }
}

TEST_F(Catalogue, ObfuscatedCommandLines) {
    struct Case {
        const char* name;
        std::u16string line;
        std::uint32_t result;
        // Counts the verdicts applied, not their value, because one command line can trigger both
        // checks.
        std::size_t applied;
    };
    // Spaces count from 201 on. Special characters count by share: 15 of 100 is enough and 14 is
    // not, with digits treated like carets. In the row "both" each check applies its own verdict,
    // so two are recorded. With its terminator, a text of 32,766 units takes 65,534 bytes.
    const Case cases[] = {
        {"201 spaces", u"A" + std::u16string(201, u' '), 4, 1},
        {"200 spaces", u"A" + std::u16string(200, u' '), 1, 0},
        {"15 carets of 100", std::u16string(15, u'^') + std::u16string(85, u'A'), 4, 1},
        {"14 carets of 100", std::u16string(14, u'^') + std::u16string(86, u'A'), 1, 0},
        {"15 ones of 100", std::u16string(15, u'1') + std::u16string(85, u'A'), 4, 1},
        {"both", std::u16string(201, u' ') + std::u16string(100, u'%'), 4, 2},
        {"empty", u"", 1, 0},
        {"32,766 percent signs", std::u16string(32766, u'%'), 4, 1},
        {"32,766 spaces", std::u16string(32766, u' '), 4, 1},
        // With its terminator a 32,767-unit text fills no item: the value comes empty.
        {"32,767 units", std::u16string(32767, u'%'), 0x201, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        status(1);
        host.name(target, u"D:\\CMD.EXE");
        // A copy for the answer's lambda to capture, so the pointer handed to the item refers to a
        // string that the answer itself owns.
        const std::u16string line = c.line;
        host.answers[{target, RVN_ITEM_ID_PROCESS_COMMAND_LINE}] = {
            0, [line](RvnComplexItem& x) { x.set_wstring(line.c_str()); }};
        // Event 8225 is the one after process creation, where this rule is registered.
        EXPECT_EQ(run(Get_Rule_DetectObfuscation(), 8225), c.result);
        EXPECT_EQ(host.set.size(), c.applied);
    }
}

TEST_F(Catalogue, CrowdModelThresholdsAndBoundaries) {
    // The defaults keep the three reputations apart, so a result shows which of them, or which
    // mean, was used.
    const auto model = [](double age, double ratio, std::uint64_t size, std::uint32_t mn = 30, std::uint32_t avg = 70,
                          std::uint32_t mx = 99) { return EntRepCrowdModel(age, ratio, size, mn, avg, mx); };
    // The sizes stand on the class borders: 200 is still small, 201 to 1000 is medium and 1001 is
    // large.
    EXPECT_EQ(model(10, 0, 200).HighThreshold(), 0.1);
    EXPECT_EQ(model(10, 0, 201).LowThreshold(), (0.01 + 0.005) / 2);
    // The last digits are what the double mean of 0.05 and 0.025 really gives. The row with ratio
    // 0.0375 further down depends on them.
    EXPECT_EQ(model(10, 0, 1000).MiddleThreshold(), 0.037500000000000006);
    EXPECT_EQ(model(10, 0, 1000).HighThreshold(), 0.07500000000000001);
    EXPECT_EQ(model(10, 0, 1001).HighThreshold(), 0.05);

    struct Case {
        const char* name;
        double age, ratio;
        std::uint64_t size;
        std::uint32_t mn, avg, mx;
        double raw;
        std::uint32_t band;
    };
    // A ratio equal to a threshold stays in the lower class: 0.1 at size 150 is common, but at 201
    // the threshold is 0.075 and it is widespread. 0.0375 at 1000 falls just under
    // 0.037500000000000006 and is uncommon; at two days it takes the mean of 85 and 30, 57, which
    // ends as 50.
    const Case cases[] = {
        {"worked example", 10, 0.12, 150, 30, 70, 99, 84, 70},
        {"0.1 at 150 is common", 10, 0.1, 150, 30, 70, 99, 84, 70},
        {"0.1 at 201 is widespread", 10, 0.1, 201, 30, 70, 99, 84, 70},
        {"0.06 at 200 is common, old", 30, 0.06, 200, 30, 70, 99, 99, 99},
        {"0.06 at 1001 is widespread, old", 30, 0.06, 1001, 30, 70, 99, 70, 70},
        {"0.076 at 1000 is widespread, young", 7, 0.076, 1000, 30, 70, 99, 99, 99},
        {"0.0375 at 1000 is uncommon", 2, 0.0375, 1000, 30, 85, 99, 57, 50},
        {"rare new", 1, -1, 500, 30, 70, 99, 30, 30},
        {"rare older", 2, -1, 500, 30, 70, 99, 70, 70},
        {"uncommon old 30 days", 30, 0.02, 150, 30, 85, 99, 42.5, 50},
        {"uncommon old 60 days", 60, 0.02, 150, 30, 85, 99, 85, 85},
        {"widespread new", 1, 0.5, 150, 30, 70, 99, 70, 70},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const EntRepCrowdModel m = model(c.age, c.ratio, c.size, c.mn, c.avg, c.mx);
        // The raw value is checked before the band, because several raw values end in the same
        // band: 57 and 42.5 both give 50.
        EXPECT_DOUBLE_EQ(m.RawReputation(), c.raw);
        EXPECT_EQ(m.Reputation(), c.band);
    }
    // The mean of two 32-bit values does not wrap: 0xFFFFFFFF and 3 give 0x80000001, not 1
    // (then truncated as every raw value is).
    const double no_wrap = TruncateDecimals(2147483649.0, 4);
    EXPECT_DOUBLE_EQ(model(7, 0.02, 150, 3, 0xFFFFFFFF).RawReputation(), no_wrap);          // uncommon, young
    EXPECT_DOUBLE_EQ(model(10, 0.12, 150, 30, 3, 0xFFFFFFFF).RawReputation(), no_wrap);    // common, recent
    // The last day of each age class: 1 is new, 7 is young and 29 is recent; 30 is the first day
    // that counts as old.
    EXPECT_TRUE(model(1, 0, 150).IsNew());
    EXPECT_TRUE(model(7, 0, 150).IsYoung());
    EXPECT_TRUE(model(29, 0, 150).IsRecent());
    EXPECT_TRUE(model(30, 0, 150).IsOld());
}

TEST_F(Catalogue, CrowdSourcedRule) {
    struct Case {
        const char* name;
        std::int64_t size;  // -1 missing
        std::int32_t status;
        std::uint32_t mn, avg, mx;
        double ratio;
        std::uint32_t result, applied;
        const char* line;
    };
    // Status 2 and 3 give the same 0x601 and differ only in the line. For the 70s, 99 and 70 have
    // the mean 84, which falls in band 70. With 50 and 60 the mean is 55, band 50, and nothing is
    // applied. The 5000000000 row shows that the size isn't cut to 32 bits.
    const Case cases[] = {
        {"missing, no server", -1, 2, 0, 0, 0, 0, 0x601, 0, "Failed to get RVN_ITEM_ID_ENTERPRISE_SIZE (no Qrx server)"},
        {"missing, offline", -1, 3, 0, 0, 0, 0, 0x601, 0, "Failed to get RVN_ITEM_ID_ENTERPRISE_SIZE (offline)"},
        {"100 machines", 100, 1, 30, 70, 99, 0.5, 1, 0, "Enterprise Size: (100)"},
        {"age line", 150, 1, 30, 70, 99, 0.12, 4, 70, "Rule: EntRepCrowdSourced: Age: (10)"},
        {"widespread recent", 150, 1, 30, 70, 99, 0.12, 4, 70, "Reputation: (70)"},
        {"band 50", 150, 1, 30, 50, 60, 0.12, 1, 0, "Not setting reputation!"},
        {"size above 32 bits", 5000000000, 1, 30, 70, 99, 0.12, 4, 70, "Enterprise Size: (5000000000)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        status(c.status);
        // Ten days is within the recent class, so a widespread file takes the mean of maximum and
        // average.
        age(10);
        // The slot holds the ratio as a whole number of hundred-thousandths: 0.5 is stored as
        // 50000.
        ctx.helperCache[kSlotEnterpriseRatio] = static_cast<std::uint64_t>(c.ratio * 100000);
        if (c.size >= 0) u64(RVN_ITEM_ID_ENTERPRISE_SIZE, c.size);
        u32(RVN_ITEM_ID_ENTERPRISE_MIN_LOCAL_REPUTATION, c.mn);
        u32(RVN_ITEM_ID_ENTERPRISE_AVG_LOCAL_REPUTATION, c.avg);
        u32(RVN_ITEM_ID_ENTERPRISE_MAX_LOCAL_REPUTATION, c.mx);
        EXPECT_EQ(run(Get_Rule_EntRepCrowdSourced()), c.result);
        EXPECT_EQ(reputation_set(), c.applied);
        EXPECT_EQ(host.count(c.line), 1);
    }
}

// Each source value alone as the cloud file reputation (the others 0): a value outside
// 1 to 100 takes no part in the merge.
TEST_F(Catalogue, GenericMergeOfOneSource) {
    struct Case {
        std::uint32_t value;
        std::uint32_t result, applied;
    };
    // One source of 1 or 2 is enough for 15, but never for 1 itself. 50 gives 70 and 100 gives 99,
    // both with 0x20 beside the verdict's 4. 0, 101 and the two large values leave the file
    // without a verdict; 0xFFFF and 0xFFFFFFFF check that neither width slips through as a small
    // number.
    const Case cases[] = {{0, 1, 0},       {1, 4, 15},      {2, 4, 15},          {50, 0x24, 70},
                          {100, 0x24, 99}, {101, 1, 0},     {0xFFFF, 1, 0},      {0xFFFFFFFF, 1, 0}};
    const std::uint32_t sources[] = {RVN_ITEM_ID_KTN_FILE_REPUTATION, RVN_ITEM_ID_PARENT_LOCAL_REPUTATION,
                                     RVN_ITEM_ID_ENTERPRISE_AVG_LOCAL_REPUTATION, 0x201CA4, 0x201BA4,
                                     RVN_ITEM_ID_FILE_CERT_EFFECTIVE_REPUTATION};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        reset();
        status(1);
        // Each source first gets a 0, so that none counts as missing; the next line then replaces
        // the cloud value.
        for (std::uint32_t id : sources) u32(id, 0);
        u32(RVN_ITEM_ID_KTN_FILE_REPUTATION, c.value);
        EXPECT_EQ(run(Get_Rule_GenericRule()), c.result);
        EXPECT_EQ(reputation_set(), c.applied);
    }
}

TEST_F(Catalogue, GenericMergeOfSeveralSources) {
    const std::uint32_t sources[] = {RVN_ITEM_ID_KTN_FILE_REPUTATION, RVN_ITEM_ID_PARENT_LOCAL_REPUTATION,
                                     RVN_ITEM_ID_ENTERPRISE_AVG_LOCAL_REPUTATION, 0x201CA4, 0x201BA4,
                                     RVN_ITEM_ID_FILE_CERT_EFFECTIVE_REPUTATION};
    struct Case {
        const char* name;
        // Matched by position with the sources above: cloud, parent, enterprise average, the two
        // given by number, then the certificate.
        std::uint32_t values[6];
        std::uint32_t result, applied;
    };
    // A cloud value of 15 is too little alone, and a certificate of 15 beside it tips the result.
    // All sources at 1 give 1, while all at 2 give 15. The 101 in the last row is ignored and the
    // two 15s decide as if it were 0.
    const Case cases[] = {
        {"parent 85", {0, 85, 0, 0, 0, 0}, 0x24, 70},
        {"cloud 15", {15, 0, 0, 0, 0, 0}, 1, 0},
        {"cloud and certificate 15", {15, 0, 0, 0, 0, 15}, 4, 15},
        {"all 1", {1, 1, 1, 1, 1, 1}, 4, 1},
        {"all 2", {2, 2, 2, 2, 2, 2}, 4, 15},
        {"101 beside 15s", {15, 0, 0, 0, 101, 15}, 4, 15},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        status(1);
        for (int i = 0; i < 6; ++i) u32(sources[i], c.values[i]);
        EXPECT_EQ(run(Get_Rule_GenericRule()), c.result);
        EXPECT_EQ(reputation_set(), c.applied);
    }
    reset();
    EXPECT_EQ(run(Get_Rule_GenericRule()), 0x201u);
    // One line for each of the six sources, so a source dropped from the merge would show up here.
    EXPECT_EQ(host.count("missing optional attr: reputationConfigs[index].m_ReputationAttributeID"), 6);
}

}  // namespace

namespace {

// The family's registrations: one line per event and level, with the rule's state there.
TEST_F(Catalogue, RegistrationsPerEventAndLevel) {
    struct Case {
        RuleGetter rule;
        int lines;
        const char* sample;
    };
    // A sample that starts with a bracket names a single registration, with rule id, event, level
    // and state. The one starting with "as" is only the state and must appear on every line of its
    // rule. A null sample checks just the number of lines.
    const Case cases[] = {
        {Get_Rule_TrustedInstaller, 33,
         "(131082) : registered for event RVN_EVENT_SCAN_AV_DETECTION_COMMIT_PRE (37120) security HIGH as state "
         "mandatory"},
        {Get_Rule_TrustedInstallerCert, 33, "(131083) : registered for event RVN_EVENT_LOAD_LIBRARY_PRE (8192) "
                                            "security LOW as state beta"},
        {Get_Rule_EntRepCrowdSourced, 24, "(65592) : registered for event RVN_EVENT_REP_CHANGE_RESCAN (8304) "
                                          "security DEFAULT as state beta"},
        {Get_Rule_DetectObfuscation, 3, "(131327) : registered for event RVN_EVENT_CREATE_PROCESS_POST (8225) "
                                        "security DEFAULT as state evaluate"},
        {Get_Rule_InternetFacingApps, 12, nullptr},
        {Get_Rule_OfflineHandlingNewRvn, 21, "as state evaluate"},
    };
    for (const Case& c : cases) {
        reset();
        // Holds a single rule, so every registration line counted below belongs to it.
        RvnRules rules({c.rule});
        // Stops the test on failure, since the counts would mean nothing after an incomplete
        // start.
        ASSERT_EQ(rules.Initialize(&host, 1, 214), 0u);
        EXPECT_EQ(host.count("registered for event"), c.lines) << c.rule()->GetId();
        // The first letter chooses the expected count: "as state evaluate" must be found on all 21
        // lines, a bracketed sample exactly once.
        if (c.sample) EXPECT_EQ(host.count(c.sample), c.sample[0] == 'a' ? c.lines : 1) << c.sample;
    }
}

}  // namespace

namespace {

// The family's places in the content's rule table: each getter's rule carries the table's id.
TEST(CatalogueTable, GettersAtTheirPlacesWithTheTablesIds) {
    // This test doesn't use the fixture, so it has to load the content itself before reading the
    // table.
    ContentLoad();
    const std::vector<std::uint32_t> places = {1,  2,  3,  4,  5,  6,   36,  41,  42,  43,  44,  45,  46,
                                               47, 48, 49, 50, 51, 53,  83,  100, 103, 104, 106, 107, 108};
    for (std::uint32_t place : places) {
        // Places count from 1 and the table's index from 0; the position check that follows
        // confirms that the two agree.
        const RuleTableEntry& e = RuleTable()[place - 1];
        ASSERT_EQ(e.position, place);
        // Ends the test on an empty place, because the next line calls the getter.
        ASSERT_NE(e.getter, nullptr) << place;
        EXPECT_EQ(e.getter()->GetId(), e.id) << place;
    }
}

}  // namespace
