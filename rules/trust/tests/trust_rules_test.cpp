// The trust rules through the rules executor, with the engine's rules host serving their
// callbacks and a data source double answering the attributes that the providers and the
// profiler would: per group a table of cases that trust and cases that do not.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "reputation/engine/rules/rules_host.h"
#include "reputation/engine/rules/tests/rules_test_support.h"
#include "reputation/provider/model/objects/reputation_objects.h"
#include "rules/framework/context.h"
#include "rules/framework/features.h"
#include "rules/framework/globals.h"
#include "rules/framework/registry.h"
#include "rules/helpers/shared_helpers.h"
#include "testing/testing.h"

namespace {

// Keeps one PrivateRoot alive for the whole test run. GoogleTest calls an environment's SetUp
// before the first test and its TearDown after the last one, so the fixture's SetUp and TearDown
// below run inside that span.
class RootEnvironment : public ::testing::Environment {
public:
    void SetUp() override { root_ = std::make_unique<halvo::testing::PrivateRoot>(); }
    void TearDown() override { root_.reset(); }

private:
    std::unique_ptr<halvo::testing::PrivateRoot> root_;
};
// GoogleTest takes ownership of the environment and deletes it itself, so nothing here may free
// it. The variable exists to make the registration run during static initialisation, before the
// tests start, and is not read afterwards.
[[maybe_unused]] ::testing::Environment* const root_environment =
    ::testing::AddGlobalTestEnvironment(new RootEnvironment);

using namespace Rvn;
using namespace rvn_content;

// The helpers' clock in these tests: a fixed instant (seconds since 1970).
constexpr std::uint64_t kNow = 1750000000;
// Integer division matters when days are derived: kNow / kDay is 20254, with 54400 seconds left
// over, so kNow does not fall on a day boundary.
constexpr std::uint64_t kDay = 86400;
// Counts 100-ns units from 1970, unlike FileTime below, which counts them from 1601. Mixing the
// two would shift an age by centuries.
std::uint64_t FixedClock() { return kNow * 10000000ull; }

using Fill = std::function<void(RvnComplexItem&)>;
// The number makers capture their argument by value, so a Fill stays usable after the edit that
// built it has returned. The setter also fixes the type of the item, so u32 and u64 are not
// interchangeable even for the same number.
Fill u32(std::uint32_t v) { return [v](RvnComplexItem& i) { i.set_uint32(v); }; }
Fill u64(std::uint64_t v) { return [v](RvnComplexItem& i) { i.set_uint64(v); }; }
Fill i32(std::int32_t v) { return [v](RvnComplexItem& i) { i.set_int32(v); }; }
// The string is handed over by c_str(), so a value with an embedded null would end at that null.
Fill text(std::u16string v) { return [v](RvnComplexItem& i) { i.set_wstring(v.c_str()); }; }
// The closure owns the vector, so the pointer handed to set_payload stays valid for as long as the
// answer sits in the map.
Fill bytes(std::vector<std::uint8_t> v) {
    return [v](RvnComplexItem& i) { i.set_payload(v.data(), v.size(), ATTR_TYPE_BUFFER); };
}
// An answer that succeeds but leaves the item without a value. This differs from a dropped answer,
// for which Collect returns 4, and from a failing one, which returns its own code.
const Fill kNoValue = [](RvnComplexItem&) {};
// A 100-ns file time from seconds since 1970.
std::uint64_t FileTime(std::uint64_t unix_seconds) { return (unix_seconds + 11644473600ull) * 10000000ull; }

// The attributes of an event's two objects, as the data provider host would collect them.
class Attributes final : public IRvnDataProviderHost {
public:
    // A non-zero code wins over fill: Collect returns it and leaves the item untouched. With code
    // 0 and an empty fill the effect is the same as kNoValue.
    struct Answer {
        std::uint32_t code = 0;
        Fill fill;
    };
    // Looks up each requested item by object and attribute id, in order, and stops at the first
    // one that has no answer or a failing one. Items before it stay filled, and the return code
    // does not tell which item failed. The optional items are neither looked at nor filled.
    std::uint32_t Collect(RuleRunRecord*, IRvnBaseObject* object, RvnItem* items, std::uint32_t count, RvnItem*,
                          std::uint32_t, std::uint64_t) override {
        for (std::uint32_t i = 0; i < count; ++i) {
            const auto it = answers.find({object, items[i].id});
            // An attribute the scene does not mention is reported with 4. Dropping an answer from
            // a scene therefore takes this path, while t_fails takes the one below with a code of
            // the case's choice.
            if (it == answers.end()) return 4;
            if (it->second.code) return it->second.code;
            if (it->second.fill) it->second.fill(items[i].value);
        }
        return 0;
    }
    // Required and optional requests both end in Collect, so one lookup rule serves every way a
    // rule may ask for values.
    std::uint32_t CollectRequired(RuleRunRecord* r, IRvnBaseObject* o, RvnItem* items, std::uint32_t n) override {
        return Collect(r, o, items, n, nullptr, 0, 0);
    }
    std::uint32_t GetHostInfo(RuleRunRecord*, RvnItem*, std::uint32_t) override { return 1; }
    std::uint32_t CollectWithOptional(RuleRunRecord* r, IRvnBaseObject* o, RvnItem* items, std::uint32_t n,
                                      RvnItem* optional, std::uint32_t m) override {
        // The optional array is passed on, but Collect ignores it. A value offered as an answer
        // reaches a rule through the main items only, and a missing optional item cannot make the
        // call fail.
        return Collect(r, o, items, n, optional, m, 0);
    }
    // Registration stores nothing and reports 1, which leaves the answers map as the single source
    // of attribute values in these tests.
    std::uint32_t RegisterProvider(const RvnDataProviderRegistrationType*) override { return 1; }
    std::uint32_t UnregisterProvider(const RvnDataProviderRegistrationType*) override { return 1; }
    std::uint64_t GetContentVersion() override { return 0; }
    void SetContentVersion(std::uint64_t) override {}
    std::uint32_t ClearRegistrations() override { return 0; }

    // Keyed by the address of the object as well as the attribute id, so actor and target can give
    // different values for the same attribute. The keys are stack addresses that a later case may
    // reuse, which is why check clears the map before it builds a scene.
    std::map<std::pair<IRvnBaseObject*, std::uint32_t>, Answer> answers;
};

// One event: the objects and their attributes; a case edits it.
struct Scene {
    // A scene owns nothing. It borrows the double and the two objects and must not outlive them.
    Attributes& data;
    IRvnBaseObject* actor;
    IRvnBaseObject* target;
    // Assigning through operator[] replaces an earlier answer, so the last write wins. The base
    // scenes and the edits depend on this: an edit changes one value of a complete scene without
    // touching the rest.
    void t(std::uint32_t id, Fill f) { data.answers[{target, id}] = {0, std::move(f)}; }
    void a(std::uint32_t id, Fill f) { data.answers[{actor, id}] = {0, std::move(f)}; }
    // Simulates a provider that was asked and failed. The driver rows show the difference from an
    // empty answer: kNoValue for the certificate reputation expects the result 4, a failure with
    // code 5 expects 0x204.
    void t_fails(std::uint32_t id, std::uint32_t code) { data.answers[{target, id}] = {code, {}}; }
    // Makes the attribute unknown to the double, so that Collect returns 4 for it. Erasing an id
    // that was not set has no effect.
    void t_drop(std::uint32_t id) { data.answers.erase({target, id}); }
    void a_drop(std::uint32_t id) { data.answers.erase({actor, id}); }
    // A certificate issued by another key, or a self-signed one.
    void issued(bool self_signed = false) {
        // Only the two key digests tell the cases apart. Equal digests (20 bytes of 0x11 on both
        // sides) make the certificate its own issuer; 0x22 on the subject's side makes it one
        // issued by another key. Twenty bytes is the length of a SHA-1 digest.
        t(RVN_ITEM_ID_FILE_CERT_EFFECTIVE_ISSUER_PUBLIC_KEY_SHA1, bytes(std::vector<std::uint8_t>(20, 0x11)));
        t(RVN_ITEM_ID_FILE_CERT_EFFECTIVE_PUBLIC_KEY_SHA1,
          bytes(std::vector<std::uint8_t>(20, self_signed ? 0x11 : 0x22)));
    }
};
using Edit = std::function<void(Scene&)>;

// One row of a table. The base builds a scene and the edit then changes it, so a refused case can
// differ from a trusted one by a single attribute. The fields after result have defaults that suit
// a pre-load library event.
struct Case {
    const char* what;
    RuleGetter rule;
    Edit base, edit;
    std::uint16_t reputation;  // the verdict, kept or recorded by a dry run; 0: none
    // Compared in full, flag bits included. In the tables the low byte is 4 where a verdict is
    // expected and 1 where none is. Higher bits come on top: 513 is 0x201, which is 1 with bit
    // 0x200, and 0x204 is 4 with the same bit.
    std::uint32_t result;      // what the rule returns
    // Rows are filled by position, so a row that sets a late field must spell out those before it.
    // A bypassed lookup, for example, is written as the event, then 1, 0, true.
    std::uint32_t event = RVN_EVENT_LOAD_LIBRARY_PRE;
    // Some rules judge by product. The rows with 16037, 16040 and 28600 exist to reach those
    // branches; the default 1 is used elsewhere.
    std::uint32_t product = 1;
    std::uint64_t features = 0;
    bool bypassed = false;
    std::uint32_t level = SECURITY_LEVEL_DEFAULT;
};

// The shared fixture. SetUp loads the content, fixes the clock and joins the host to the data
// double; check then plays one case through the executor and once more directly against the rule.
// Content globals and the clock are process-wide, so TearDown has to put them back.
class TrustRules : public ::testing::Test {
protected:
    void SetUp() override {
        ContentLoad();
        // Ages are computed from the clock, and several rows sit one day either side of a limit,
        // such as 179 and 180 days. With the real time they would drift across it.
        SetHelperClockForTest(&FixedClock);
        // The host shares the double with the fixture, so answers written later through data are
        // seen by the rules without initialising the host again.
        host.Initialize(u"", 1, 300, ParseVersion("2.1.4.900"), ParseVersion("2.1.4.900"), data);
    }
    void TearDown() override {
        // The clock hook is global. Left in place it would point later tests at the fixed instant.
        SetHelperClockForTest(nullptr);
        ResetGlobalsForTest();
    }
    // Brings the globals to the state a case asks for. The reset has to come first, because it
    // would otherwise wipe the values set after it; it also stops a product id or feature bit of
    // one row from leaking into the next.
    void with(const Case& c) {
        ResetGlobalsForTest();
        Globals().productId = c.product;
        Globals().hostVersionNumber = 300;
        Globals().quiet = true;  // rule lines through the host's trace
        SetHostVersion(ParseVersion("2.1.4.900"));
        Globals().featureBits = kFeatureComputed | c.features;
        // The direct Execute call in check takes no level argument, so the host must carry the
        // same level that the executor is given.
        host.SetSecurityLevel(c.level);
    }
    // The context keeps a raw pointer to the record. The caller supplies the record so that it
    // lives as long as the context that is returned.
    RuleEventContext context(const Case& c, RuleRunRecord& record) {
        RuleEventContext ctx{};
        ctx.runRecord = &record;
        if (c.bypassed) ctx.ruleFlags |= kRuleFlagLookupBypassed;
        return ctx;
    }

    // Plays a case twice. The first pass goes through the executor and shows what becomes of the
    // verdict: kept on the target, or recorded as a trial. The second calls the rule itself,
    // because the executor does not hand back the rule's raw result.
    void check(const Case& c) {
        SCOPED_TRACE(c.what);
        with(c);
        // Through the executor: a real run keeps the verdict, a dry run records it.
        RvnUrlObject actor(u"http://actor.test/"), target(u"http://target.test/");
        data->answers.clear();
        Scene scene{*data, &actor, &target};
        // The base must run before the edit, since the later write to an attribute replaces the
        // earlier one. Some rows leave one of the two empty, which a std::function reports as
        // false.
        if (c.base) c.base(scene);
        if (c.edit) c.edit(scene);
        RuleRunRecord record{};
        RuleEventContext ctx = context(c, record);
        std::vector<BetaRuleRecord> records;
        // The executor gets a list of one rule, so the verdict and the deciding id below can come
        // from no other rule.
        RuleExecutor({}, {}, {}, c.event, c.level).Execute({c.rule}, ctx, host, &actor, &target, records);
        const std::uint32_t id = c.rule()->GetId();
        // A record means that the rule ran as a trial. Without a record the outcome is either a
        // kept verdict with the rule as the deciding one, or no verdict and a deciding id of 0.
        if (!records.empty()) {
            EXPECT_EQ(records[0].reputation, c.reputation);
            EXPECT_EQ(records[0].rule_id, id);
            EXPECT_EQ(target.GetReputation(), 0);  // the trial's verdict is not kept
        } else if (c.reputation) {
            EXPECT_EQ(target.GetReputation(), c.reputation);
            EXPECT_EQ(ctx.decidingRuleId, id);
        } else {
            EXPECT_EQ(target.GetReputation(), 0);
            EXPECT_EQ(ctx.decidingRuleId, 0u);
        }
        // A trial that reaches no verdict must leave no record. Such rows pass through the last
        // branch above, where the target keeps reputation 0.
        if (!c.reputation) EXPECT_TRUE(records.empty());
        // A dry run counts in its copy of the context.
        if (c.rule()->GetState(c.event, c.level) != RULE_STATE_EVALUATE)
            EXPECT_EQ(ctx.missingAttributeCount, (c.result & RULE_RESULT_ATTRIBUTE_MISSING) ? 1u : 0u);

        // The rule's own result, on a fresh event.
        RvnUrlObject actor2(u"http://actor.test/"), target2(u"http://target.test/");
        // The first pass may have left a reputation on its objects, so the second pass gets new
        // ones. Since answers are keyed by object address, they are copied under the new
        // addresses; scenes write for the actor and the target only, so a key that is not the
        // actor belongs to the target.
        std::map<std::pair<IRvnBaseObject*, std::uint32_t>, Attributes::Answer> moved;
        for (auto& [key, answer] : data->answers)
            moved[{key.first == &actor ? &actor2 : &target2, key.second}] = answer;
        data->answers = std::move(moved);
        RuleRunRecord record2{};
        RuleEventContext ctx2 = context(c, record2);
        // Compares the whole result, so an unexpected flag, such as a missing attribute on a row
        // that still trusts, fails the case even when the reputation is right.
        EXPECT_EQ(c.rule()->Execute(&host, &ctx2, c.event, &actor2, &target2), c.result);
    }

    // Members are destroyed in reverse order, so the host goes first, while the trace lines and
    // the data double still exist.
    std::shared_ptr<Attributes> data = std::make_shared<Attributes>();
    // Gathers trace output over a whole test. The tables run first and the counts are checked
    // afterwards, so a line may come from whichever row produces it.
    rules_test::TraceLines lines;
    RvnEventManager host;
};

// --- signed files --------------------------------------------------------------------

void SignedFile(Scene& s) {
    // A base that several rules accept unchanged. The program data folder is there for the
    // signed-application rule; the generic rule trusts the same scene. Other bases call this one
    // first and then overwrite what differs.
    s.t(RVN_ITEM_ID_NAME, text(u"D:\\PROGRAMDATA\\HALVO\\TOOL.EXE"));
    s.t(RVN_ITEM_ID_FILE_SIGNED_BITS, u32(1));
    s.t(RVN_ITEM_ID_ZTK_REPUTATION, u32(85));
    s.t(RVN_ITEM_ID_FILE_CERT_EFFECTIVE_REPUTATION, u32(85));
    s.t(RVN_ITEM_ID_ZTK_NETWORK_STATUS, i32(1));
    s.issued();
    // The masks are answered with 0 instead of being left out. An id without an answer makes
    // Collect fail with 4, and a row would then test a missing attribute when it meant to test a
    // clear mask.
    for (std::uint32_t id : {RVN_ITEM_ID_PROFILE_FEATURE_STATIC_MASK, RVN_ITEM_ID_PROFILE_FEATURE_ENVIRONMENT_MASK,
                             RVN_ITEM_ID_PROFILE_FEATURE_LOCATION_MASK, RVN_ITEM_ID_PROFILE_FEATURE_API_USAGE,
                             RVN_ITEM_ID_PROFILE_FEATURE_AUTO_RUN_ENABLED})
        s.t(id, u64(0));
    // Small on purpose: the row with a domain publisher counts on this size being refused, and the
    // row for DotCash Limited raises it to 1000001 to be trusted.
    s.t(RVN_ITEM_ID_PROFILE_FEATURE_FILE_SIZE, u64(4096));
    s.t(RVN_ITEM_ID_FILE_CERT_EFFECTIVE_PUBLIC_KEY_SUBJECT, text(u"Halvo Test Signer"));
}
void DrmLibrary(Scene& s) {
    // Must come first, because the lines after it replace its path, mask and both reputations. The
    // reputations are answered with 0, which this rule accepts, while a certificate reputation of
    // 49 is refused.
    SignedFile(s);
    s.t(RVN_ITEM_ID_NAME, text(u"D:\\PROGRAMDATA\\MICROSOFT\\WINDOWS\\DRM\\CACHE\\A\\B\\DRM.DLL"));
    s.t(RVN_ITEM_ID_PROFILE_FEATURE_STATIC_MASK, u64(0x100));
    s.t(RVN_ITEM_ID_ZTK_REPUTATION, u32(0));
    s.t(RVN_ITEM_ID_FILE_CERT_EFFECTIVE_REPUTATION, u32(0));
}
// A driver whose certificate reputation is unknown but whose signer is the maker.
void Driver(Scene& s) {
    SignedFile(s);
    s.t(RVN_ITEM_ID_NAME, text(u"D:\\WINDOWS\\SYSTEM32\\DRIVERS\\HALVO.SYS"));
    s.t(RVN_ITEM_ID_PROFILE_FEATURE_STATIC_MASK, u64(0x800));
    // Answered without a value, so the rule has to rely on the signer's name. The row with another
    // subject shows that trust is lost once that name changes.
    s.t(RVN_ITEM_ID_FILE_CERT_EFFECTIVE_REPUTATION, kNoValue);
    s.t(RVN_ITEM_ID_FILE_CERT_EFFECTIVE_PUBLIC_KEY_ISSUER, text(u"Halvo Test Issuing CA"));
    s.t(RVN_ITEM_ID_FILE_CERT_EFFECTIVE_PUBLIC_KEY_SUBJECT, text(u"TARVEX, INC."));
}
void Utility(Scene& s) {
    SignedFile(s);
    // Both masks are needed in the base; the name and certificate come unchanged from the signed
    // file. The auto-run value inherited from there is 0, and the row that sets it to 1 is
    // refused.
    s.t(RVN_ITEM_ID_PROFILE_FEATURE_STATIC_MASK, u64(0x200));
    s.t(RVN_ITEM_ID_PROFILE_FEATURE_LOCATION_MASK, u64(0x8));
}

TEST_F(TrustRules, SignedFiles) {
    const Case cases[] = {
        {"generic: issued certificate, good reputations", Get_Rule_GenericSigned, SignedFile, {}, 85, 4},
        {"generic: self-signed", Get_Rule_GenericSigned, SignedFile, [](Scene& s) { s.issued(true); }, 0, 1},
        {"generic: key digests unreadable", Get_Rule_GenericSigned, SignedFile,
         [](Scene& s) { s.t_fails(RVN_ITEM_ID_FILE_CERT_EFFECTIVE_PUBLIC_KEY_SHA1, 5); }, 0, 513},
        {"generic: lookup bypassed", Get_Rule_GenericSigned, SignedFile, {}, 0, 1,
         RVN_EVENT_LOAD_LIBRARY_PRE, 1, 0, true},
        {"generic: unsigned without server reputation", Get_Rule_GenericSigned, SignedFile,
         [](Scene& s) {
             // Two changes at once: the signed bits become 0 and the server's reputation
             // disappears. The expected 513 is no verdict plus bit 0x200, unlike the plain 1 of a
             // file refused on values that could be read.
             s.t(RVN_ITEM_ID_FILE_SIGNED_BITS, u32(0));
             s.t_drop(RVN_ITEM_ID_ZTK_REPUTATION);
         },
         0, 513},
        {"generic: post event under feature 0x01", Get_Rule_GenericSigned, SignedFile, {}, 0, 1,
         RVN_EVENT_CREATE_PROCESS_POST, 1, kFeaturePostCap50},
        {"generic: scan event under feature 0x01", Get_Rule_GenericSigned, SignedFile, {}, 85, 4,
         RVN_EVENT_LOAD_LIBRARY_PRE, 1, kFeaturePostCap50},
        {"DRM: two levels below the cache, certificate reputation 0", Get_Rule_SignedDRM, DrmLibrary, {}, 85, 4},
        {"DRM: three levels below", Get_Rule_SignedDRM, DrmLibrary,
         [](Scene& s) { s.t(RVN_ITEM_ID_NAME, text(u"D:\\PROGRAMDATA\\MICROSOFT\\WINDOWS\\DRM\\CACHE\\A\\B\\C\\D.DLL")); },
         0, 1},
        {"DRM: certificate reputation 49", Get_Rule_SignedDRM, DrmLibrary,
         [](Scene& s) { s.t(RVN_ITEM_ID_FILE_CERT_EFFECTIVE_REPUTATION, u32(49)); }, 0, 1},
        {"driver: maker's signer, lookup bypassed", Get_Rule_SignedDriver, Driver, {}, 85, 4,
         RVN_EVENT_LOAD_DRIVER_PRE, 1, 0, true},
        {"driver: another signer", Get_Rule_SignedDriver, Driver,
         [](Scene& s) { s.t(RVN_ITEM_ID_FILE_CERT_EFFECTIVE_PUBLIC_KEY_SUBJECT, text(u"Halvo Test Signer")); }, 0, 1,
         RVN_EVENT_LOAD_DRIVER_PRE},
        // The providers fill the effective certificate from trusted chains only: a leaf named
        // as the maker under an untrusted root leaves the effective names empty.
        {"driver: a leaf named as the maker under an untrusted root", Get_Rule_SignedDriver, Driver,
         [](Scene& s) {
             s.t_drop(RVN_ITEM_ID_FILE_CERT_EFFECTIVE_PUBLIC_KEY_SUBJECT);
             s.t_drop(RVN_ITEM_ID_FILE_CERT_EFFECTIVE_PUBLIC_KEY_ISSUER);
         },
         0, 1, RVN_EVENT_LOAD_DRIVER_PRE},
        {"driver: the maker's name as a prefix only", Get_Rule_SignedDriver, Driver,
         [](Scene& s) { s.t(RVN_ITEM_ID_FILE_CERT_EFFECTIVE_PUBLIC_KEY_SUBJECT, text(u"TARVEX")); }, 0, 1,
         RVN_EVENT_LOAD_DRIVER_PRE},
        {"driver: certificate reputation unreadable", Get_Rule_SignedDriver, Driver,
         [](Scene& s) { s.t_fails(RVN_ITEM_ID_FILE_CERT_EFFECTIVE_REPUTATION, 5); }, 85, 0x204,
         RVN_EVENT_LOAD_DRIVER_PRE},
        {"driver: outside the driver folders", Get_Rule_SignedDriver, Driver,
         [](Scene& s) { s.t(RVN_ITEM_ID_NAME, text(u"D:\\WINDOWS\\SYSTEM32\\HALVO.SYS")); }, 0, 1,
         RVN_EVENT_LOAD_DRIVER_PRE},
        {"utility: location bit, no auto-run", Get_Rule_SignedUtility, Utility, {}, 85, 4},
        {"utility: starts automatically", Get_Rule_SignedUtility, Utility,
         [](Scene& s) { s.t(RVN_ITEM_ID_PROFILE_FEATURE_AUTO_RUN_ENABLED, u64(1)); }, 0, 1},
        {"utility: server reputation 49", Get_Rule_SignedUtility, Utility,
         [](Scene& s) { s.t(RVN_ITEM_ID_ZTK_REPUTATION, u32(49)); }, 0, 1},
        {"application: program data", Get_Rule_SignedApplication, SignedFile, {}, 85, 4},
        {"application: a user's desktop", Get_Rule_SignedApplication, SignedFile,
         [](Scene& s) { s.t(RVN_ITEM_ID_NAME, text(u"D:\\USERS\\ANN\\DESKTOP\\TOOL.EXE")); }, 85, 4},
        {"application: below a user's application data", Get_Rule_SignedApplication, SignedFile,
         [](Scene& s) { s.t(RVN_ITEM_ID_NAME, text(u"D:\\USERS\\ANN\\APPDATA\\LOCAL\\TOOL.EXE")); }, 0, 1},
        {"application: program data after another folder", Get_Rule_SignedApplication, SignedFile,
         [](Scene& s) { s.t(RVN_ITEM_ID_NAME, text(u"D:\\X\\PROGRAMDATA\\TOOL.EXE")); }, 0, 1},
        {"application: excluded publisher", Get_Rule_SignedApplication, SignedFile,
         [](Scene& s) { s.t(RVN_ITEM_ID_FILE_CERT_EFFECTIVE_PUBLIC_KEY_SUBJECT, text(u"Tamsin Vole")); }, 0, 1},
        {"application: domain publisher, small file", Get_Rule_SignedApplication, SignedFile,
         [](Scene& s) { s.t(RVN_ITEM_ID_FILE_CERT_EFFECTIVE_PUBLIC_KEY_SUBJECT, text(u"Quellmarsh.com")); }, 0, 1},
        {"application: publisher with a size in range", Get_Rule_SignedApplication, SignedFile,
         [](Scene& s) {
             // Pairs a publisher name with a larger file size. The two belong together: the row
             // tests that the size brings this publisher back within what the rule accepts.
             s.t(RVN_ITEM_ID_FILE_CERT_EFFECTIVE_PUBLIC_KEY_SUBJECT, text(u"DotCash Limited"));
             s.t(RVN_ITEM_ID_PROFILE_FEATURE_FILE_SIZE, u64(1000001));
         },
         85, 4},
        {"application: subject unreadable", Get_Rule_SignedApplication, SignedFile,
         [](Scene& s) { s.t_fails(RVN_ITEM_ID_FILE_CERT_EFFECTIVE_PUBLIC_KEY_SUBJECT, 5); }, 85, 0x204},
        {"Vrd: 50 with the server answering (dry run)", Get_Rule_VrdResponseAllowExecution,
         [](Scene& s) {
             // These rows use a scene of two attributes, with no signature or path, so the verdict
             // rests on the reputation and the network status. Status 1 gives a recorded 70.
             s.t(RVN_ITEM_ID_VRD_REPUTATION, u32(50));
             s.t(RVN_ITEM_ID_ZTK_NETWORK_STATUS, i32(1));
         },
         {}, 70, 4},
        {"Vrd: only the cloud service answering", Get_Rule_VrdResponseAllowExecution,
         [](Scene& s) {
             // The same reputation of 50 with status 2 gives no verdict, and the result is 0x401:
             // 1 with bit 0x400. The row with 49 sets no status at all and still expects a plain
             // 1.
             s.t(RVN_ITEM_ID_VRD_REPUTATION, u32(50));
             s.t(RVN_ITEM_ID_ZTK_NETWORK_STATUS, i32(2));
         },
         {}, 0, 0x401},
        {"Vrd: 49", Get_Rule_VrdResponseAllowExecution, [](Scene& s) { s.t(RVN_ITEM_ID_VRD_REPUTATION, u32(49)); },
         {}, 0, 1},
        {"updater parent: 100", Get_Rule_ParentIsTrustedUpdater,
         [](Scene& s) { s.t(RVN_ITEM_ID_PARENT_LOCAL_REPUTATION, u32(100)); }, {}, 85, 4},
        {"updater parent: 99", Get_Rule_ParentIsTrustedUpdater,
         [](Scene& s) { s.t(RVN_ITEM_ID_PARENT_LOCAL_REPUTATION, u32(99)); }, {}, 0, 1},
    };
    for (const Case& c : cases) check(c);
    // These lines are compared as text, so a changed trace message in a rule breaks the test even
    // if its verdicts stay the same. They have to follow the loop, since refused rows of the table
    // produce them.
    EXPECT_GT(lines.count("Rule: SignedDRM : Missing certRep and Sub/Issuer unacceptable"), 0);
    EXPECT_GT(lines.count("Rule: SignedUtility : Missing Ztk Reputation or dirty"), 0);
    EXPECT_GT(lines.count("Rule: Identify trusted signed applications : failed on attribute check"), 0);
}

// --- framework, native images, resource libraries ------------------------------------

void FrameworkFile(Scene& s) {
    // Two attributes are enough under product 16037. The rows with product 28600 add prevalence
    // data, because there the same file is judged by how common it is.
    s.t(RVN_ITEM_ID_NAME, text(u"D:\\WINDOWS\\MICROSOFT.NET\\FRAMEWORK64\\V4.0.30319\\SYSTEM.DLL"));
    s.t(RVN_ITEM_ID_PROFILE_FEATURE_STATIC_MASK, u64(0x400));
}
void UnsignedAssembly(Scene& s) {
    // The file lies in folders below GAC_MSIL, not directly in it, and the row that moves it up is
    // refused.
    s.t(RVN_ITEM_ID_NAME, text(u"D:\\WINDOWS\\ASSEMBLY\\GAC_MSIL\\SYSTEM\\2.0.0.0__B77A5C561934E089\\SYSTEM.DLL"));
    s.t(RVN_ITEM_ID_ZTK_NETWORK_STATUS, i32(1));
    // An actor reputation of 0 passes, while the row with 49 is refused: a low reputation counts
    // against the file, the value 0 does not.
    s.a(RVN_ITEM_ID_LOCAL_REPUTATION, u32(0));
    for (std::uint32_t id : {RVN_ITEM_ID_PROFILE_FEATURE_FILE_ATTRIBUTES, RVN_ITEM_ID_PROFILE_FEATURE_API_USAGE,
                             RVN_ITEM_ID_PROFILE_FEATURE_STATIC_MASK, RVN_ITEM_ID_PROFILE_FEATURE_ENVIRONMENT_MASK,
                             RVN_ITEM_ID_PROFILE_FEATURE_APPENDED_DATA_SIZE})
        s.t(id, u64(0));
}
void NativeImage(Scene& s) {
    // Leaves out the actor's reputation on purpose. The base row is therefore trusted with 0x204,
    // and rows that add a reputation of 70 expect no missing-attribute bit.
    s.t(RVN_ITEM_ID_NAME, text(u"D:\\WINDOWS\\ASSEMBLY\\NATIVEIMAGES_V4.0.30319_64\\SYSTEM\\SYSTEM.NI.DLL"));
    s.t(RVN_ITEM_ID_ZTK_NETWORK_STATUS, i32(1));
    s.t(RVN_ITEM_ID_PROFILE_FEATURE_STATIC_MASK, u64(0x2));
    s.t(RVN_ITEM_ID_PROFILE_FEATURE_APPENDED_DATA_SIZE, u64(0));
}
void Singleton(Scene& s) {
    // Describes both sides: the actor is the framework's service and the target carries matching
    // product and version text. The refused rows change a single actor attribute, its path or its
    // signer, and lose the verdict.
    s.t(RVN_ITEM_ID_NAME, text(u"D:\\WINDOWS\\MICROSOFT.NET\\ASSEMBLY\\GAC_64\\X\\Y.DLL"));
    s.t(RVN_ITEM_ID_ZTK_NETWORK_STATUS, i32(1));
    s.a(RVN_ITEM_ID_NAME, text(u"D:\\WINDOWS\\MICROSOFT.NET\\FRAMEWORK64\\V4.0.30319\\MSCORSVW.EXE"));
    s.a(RVN_ITEM_ID_VERSION_RESOURCE_PRODUCT_NAME, text(u"Microsoft .NET Framework"));
    s.a(RVN_ITEM_ID_VERSION_RESOURCE_FILE_VERSION, text(u"4.8.9032.0"));
    s.a(RVN_ITEM_ID_LOCAL_REPUTATION, u32(85));
    s.a(RVN_ITEM_ID_FILE_CERT_EFFECTIVE_REPUTATION, u32(85));
    s.a(RVN_ITEM_ID_FILE_CERT_EFFECTIVE_PUBLIC_KEY_SUBJECT, text(u"Microsoft Corporation"));
    s.t(RVN_ITEM_ID_PROFILE_FEATURE_STATIC_MASK, u64(0x500));
    s.t(RVN_ITEM_ID_VERSION_RESOURCE_PRODUCT_NAME, text(u"Microsoft .NET Framework"));
    s.t(RVN_ITEM_ID_VERSION_RESOURCE_COMPANY_NAME, text(u"Microsoft Corporation"));
    s.t(RVN_ITEM_ID_VERSION_RESOURCE_FILE_VERSION, text(u"4.8.9032.0"));
    // Answered without a value, and the base row is still trusted with a plain 4. Leaving the id
    // out would make Collect fail instead.
    s.t(RVN_ITEM_ID_PROFILE_FEATURE_ENTRY_POINT_BYTES, kNoValue);
    s.t(RVN_ITEM_ID_PROFILE_FEATURE_APPENDED_DATA_SIZE, u64(0));
}
void HelpFile(Scene& s) {
    // The extension is in upper case because the rule is sensitive to it: the row that writes
    // HELP.mui expects no verdict.
    s.t(RVN_ITEM_ID_NAME, text(u"D:\\WINDOWS\\WINSXS\\X86_HELP\\HELP.MUI"));
    s.t(RVN_ITEM_ID_PROFILE_FEATURE_STATIC_MASK, u64(0x102));
    s.t(RVN_ITEM_ID_PROFILE_FEATURE_FILE_PE_TIME, u64(0));
    s.t(RVN_ITEM_ID_PROFILE_FEATURE_LOCATION_MASK, u64(0));
    s.t(RVN_ITEM_ID_PROFILE_FEATURE_INITIALIZED_DATA_SECTION_SIZE, u64(512));
}
void MuiFile(Scene& s) {
    s.t(RVN_ITEM_ID_NAME, text(u"D:\\WINDOWS\\SYSTEM32\\EN-US\\HALVO.DLL.MUI"));
    s.t(RVN_ITEM_ID_FILE_SIGNED_BITS, u32(1));
    s.issued();
    s.t(RVN_ITEM_ID_FILE_CERT_EFFECTIVE_REPUTATION, u32(85));
    s.t(RVN_ITEM_ID_PROFILE_FEATURE_STATIC_MASK, u64(0x102));
    // Three sections is the highest count the table shows as accepted; the row with four is
    // refused.
    s.t(RVN_ITEM_ID_PROFILE_FEATURE_NUMBER_OF_SECTIONS, u64(3));
}
// A path whose file name does not fit a part (260 units or more).
std::u16string LongName(std::u16string folder) { return folder + std::u16string(300, u'A') + u".DLL"; }

TEST_F(TrustRules, FrameworkAndResourceLibraries) {
    const Case cases[] = {
        {"assemblies: framework folder, second product class", Get_Rule_DotNetAssemblies, FrameworkFile, {}, 70, 4,
         RVN_EVENT_LOAD_LIBRARY_PRE, 16037},
        {"assemblies: enterprise ratio and prevalence too low", Get_Rule_DotNetAssemblies, FrameworkFile,
         [](Scene& s) {
             // The enterprise share is 5 of 500, or 1 percent, and worldwide the file has 500
             // sightings in 40 days. Neither is enough under product 28600.
             s.t(RVN_ITEM_ID_ENTERPRISE_SIZE, u64(500));
             s.t(RVN_ITEM_ID_ZTK_PREVALENCE, u32(5));
             s.t(RVN_ITEM_ID_FILE_PREVALANCE_FSEEN, u64(kNow - 40 * kDay));
             s.t(RVN_ITEM_ID_FILE_PREVALANCE_PPREV, u32(500));
         },
         0, 1, RVN_EVENT_LOAD_LIBRARY_PRE, 28600},
        {"assemblies: enterprise size missing, prevalent and old", Get_Rule_DotNetAssemblies, FrameworkFile,
         [](Scene& s) {
             // Without the enterprise size the worldwide data must carry the verdict. At the same
             // age of 40 days, 2000 sightings suffice where 500 did not, and the missing size
             // still shows as bit 0x200 in the result.
             s.t(RVN_ITEM_ID_FILE_PREVALANCE_FSEEN, u64(kNow - 40 * kDay));
             s.t(RVN_ITEM_ID_FILE_PREVALANCE_PPREV, u32(2000));
         },
         70, 0x204, RVN_EVENT_LOAD_LIBRARY_PRE, 28600},
        {"assemblies: eleven levels below", Get_Rule_DotNetAssemblies, FrameworkFile,
         [](Scene& s) {
             // Eleven folders, 1 to 11, stand between FRAMEWORK and the file, which is one too
             // deep according to the row's name.
             s.t(RVN_ITEM_ID_NAME, text(u"D:\\WINDOWS\\MICROSOFT.NET\\FRAMEWORK\\1\\2\\3\\4\\5\\6\\7\\8\\9\\10\\11\\X.DLL"));
         },
         0, 1, RVN_EVENT_LOAD_LIBRARY_PRE, 16037},
        {"unsigned assemblies: below a GAC folder", Get_Rule_UnsignedDotNetAssemblies, UnsignedAssembly, {}, 70, 4},
        {"unsigned assemblies: directly in a GAC folder", Get_Rule_UnsignedDotNetAssemblies, UnsignedAssembly,
         [](Scene& s) { s.t(RVN_ITEM_ID_NAME, text(u"D:\\WINDOWS\\ASSEMBLY\\GAC_MSIL\\SYSTEM.DLL")); }, 0, 1},
        {"unsigned assemblies: a path that does not split", Get_Rule_UnsignedDotNetAssemblies, UnsignedAssembly,
         [](Scene& s) { s.t(RVN_ITEM_ID_NAME, text(LongName(u"D:\\WINDOWS\\ASSEMBLY\\GAC_MSIL\\"))); }, 0, 1},
        {"unsigned assemblies: actor 49", Get_Rule_UnsignedDotNetAssemblies, UnsignedAssembly,
         [](Scene& s) { s.a(RVN_ITEM_ID_LOCAL_REPUTATION, u32(49)); }, 0, 1},
        {"native images: assembly folder, actor reputation missing", Get_Rule_UnsignedNativeImageFiles, NativeImage,
         {}, 70, 0x204},
        {"native images: an unexpected static bit", Get_Rule_UnsignedNativeImageFiles, NativeImage,
         [](Scene& s) { s.t(RVN_ITEM_ID_PROFILE_FEATURE_STATIC_MASK, u64(0x3)); }, 0, 0x201},
        {"native images: package folder", Get_Rule_UnsignedNativeImageFiles, NativeImage,
         [](Scene& s) {
             // With the actor's reputation present the expected result is a plain 4, so this row
             // differs from the base in both its path and its missing-attribute flag.
             s.a(RVN_ITEM_ID_LOCAL_REPUTATION, u32(70));
             s.t(RVN_ITEM_ID_NAME,
                 text(u"D:\\USERS\\ANN\\APPDATA\\LOCAL\\PACKAGES\\P.1\\AC\\MICROSOFT\\CLR_V4.0\\NATIVEIMAGES\\X.NI.DLL"));
             s.t(RVN_ITEM_ID_PROFILE_FEATURE_STATIC_MASK, u64(0x702));
         },
         70, 4},
        {"native images: package folder with nothing after CLR", Get_Rule_UnsignedNativeImageFiles, NativeImage,
         [](Scene& s) {
             // Set so that a missing reputation cannot explain the refusal; the expected result is
             // 1 without flag bits.
             s.a(RVN_ITEM_ID_LOCAL_REPUTATION, u32(70));
             s.t(RVN_ITEM_ID_NAME,
                 text(u"D:\\USERS\\ANN\\APPDATA\\LOCAL\\PACKAGES\\P\\AC\\MICROSOFT\\CLR\\NATIVEIMAGES\\X.NI.DLL"));
             s.t(RVN_ITEM_ID_PROFILE_FEATURE_STATIC_MASK, u64(0x702));
         },
         0, 1},
        {"singletons: the framework's service as actor", Get_Rule_DotNetSingletons, Singleton, {}, 85, 4},
        {"singletons: another framework tool as actor", Get_Rule_DotNetSingletons, Singleton,
         [](Scene& s) { s.a(RVN_ITEM_ID_NAME, text(u"D:\\WINDOWS\\MICROSOFT.NET\\FRAMEWORK\\V4.0.30319\\NGEN.EXE")); },
         0, 1},
        {"singletons: a shortened signer name", Get_Rule_DotNetSingletons, Singleton,
         [](Scene& s) { s.a(RVN_ITEM_ID_FILE_CERT_EFFECTIVE_PUBLIC_KEY_SUBJECT, text(u"MICROSOFT CORP")); }, 0, 1},
        {"help: WinSxS, PE time 0", Get_Rule_HelpFiles, HelpFile, {}, 85, 4},
        {"help: another PE time", Get_Rule_HelpFiles, HelpFile,
         [](Scene& s) { s.t(RVN_ITEM_ID_PROFILE_FEATURE_FILE_PE_TIME, u64(5)); }, 0, 1},
        {"help: lower-case extension", Get_Rule_HelpFiles, HelpFile,
         [](Scene& s) { s.t(RVN_ITEM_ID_NAME, text(u"D:\\WINDOWS\\WINSXS\\X86_HELP\\HELP.mui")); }, 0, 1},
        {"help: a name that does not split", Get_Rule_HelpFiles, HelpFile,
         [](Scene& s) { s.t(RVN_ITEM_ID_NAME, text(LongName(u"D:\\WINDOWS\\WINSXS\\"))); }, 0, 1},
        {"MUI: issued certificate, three sections", Get_Rule_MuiFiles, MuiFile, {}, 85, 4},
        {"MUI: four sections", Get_Rule_MuiFiles, MuiFile,
         [](Scene& s) { s.t(RVN_ITEM_ID_PROFILE_FEATURE_NUMBER_OF_SECTIONS, u64(4)); }, 0, 1},
        {"MUI: self-signed", Get_Rule_MuiFiles, MuiFile, [](Scene& s) { s.issued(true); }, 0, 1},
        {"MUI: no certificate reputation while offline", Get_Rule_MuiFiles, MuiFile,
         [](Scene& s) {
             // Dropping the certificate reputation alone does not settle the outcome. With network
             // status 3 the file is still trusted with 85; with status 1, in the next row, the
             // same gap leads to no verdict.
             s.t_drop(RVN_ITEM_ID_FILE_CERT_EFFECTIVE_REPUTATION);
             s.t(RVN_ITEM_ID_ZTK_NETWORK_STATUS, i32(3));
         },
         85, 4},
        {"MUI: no certificate reputation while online", Get_Rule_MuiFiles, MuiFile,
         [](Scene& s) {
             s.t_drop(RVN_ITEM_ID_FILE_CERT_EFFECTIVE_REPUTATION);
             s.t(RVN_ITEM_ID_ZTK_NETWORK_STATUS, i32(1));
         },
         0, 1},
    };
    for (const Case& c : cases) check(c);
    // The two spaces after the colon are part of the message and must match the rule's text.
    EXPECT_GT(lines.count("NativeImages Finalize Fail In Assembly folder:  STATIC_MASK has unexpected value"), 0);
    // The actor's path is logged by its length and digest, never in clear.
    EXPECT_GT(lines.count("Failed on actor process name: length 54 digest "), 0);
    // The 54 checked above is the length of the NGEN.EXE path from the refused singleton row. This
    // count must be zero, as a line that goes on with the drive letter would show the path itself.
    EXPECT_EQ(lines.count("Failed on actor process name: D:"), 0);
}

// --- installers, store applications, files present before installation ---------------

void InstallerTemp(Scene& s) {
    // Serves two rules: the one for installer files, which also judges the actor, and the one for
    // web installers, which needs the version resource and the installer type. An edit for one
    // rule can therefore leave the other's attributes alone.
    s.t(RVN_ITEM_ID_NAME, text(u"D:\\WINDOWS\\INSTALLER\\MSI1A2B.TMP"));
    s.t(RVN_ITEM_ID_ZTK_NETWORK_STATUS, i32(1));
    s.t(RVN_ITEM_ID_ZTK_REPUTATION, u32(0));
    s.t(RVN_ITEM_ID_FILE_CERT_EFFECTIVE_REPUTATION, u32(85));
    s.issued();
    s.a(RVN_ITEM_ID_NAME, text(u"D:\\WINDOWS\\SYSTEM32\\MSIEXEC.EXE"));
    s.a(RVN_ITEM_ID_LOCAL_REPUTATION, u32(85));
    // The lowest value shown to pass for the installer process; the row with 98 is refused.
    s.a(RVN_ITEM_ID_ZTK_REPUTATION, u32(99));
    s.t(RVN_ITEM_ID_PROFILE_FEATURE_STATIC_MASK, u64(0));
    s.t(RVN_ITEM_ID_VERSION_RESOURCE_COMPANY_NAME, text(u"Halvo Test"));
    s.t(RVN_ITEM_ID_VERSION_RESOURCE_PRODUCT_NAME, text(u"Halvo Fixture"));
    s.t(RVN_ITEM_ID_VERSION_RESOURCE_PRODUCT_VERSION, text(u"1.0"));
    s.t(RVN_ITEM_ID_VERSION_RESOURCE_FILE_VERSION, text(u"1.0.0.1"));
    s.t(RVN_ITEM_ID_PROFILE_FEATURE_INSTALLERTYPE, u64(2));
}
void StoreLibrary(Scene& s) {
    // The folder below WINDOWSAPPS and the package origin 3 are what the trusted row relies on.
    // Origin 4 in the same folder is refused.
    s.t(RVN_ITEM_ID_NAME, text(u"D:\\PROGRAM FILES\\WINDOWSAPPS\\HALVO.APP_1.0\\LIB.DLL"));
    s.t(RVN_ITEM_ID_ZTK_NETWORK_STATUS, i32(1));
    s.t(RVN_ITEM_ID_PROFILE_FEATURE_STATIC_MASK, u64(0x400));
    s.t(RVN_ITEM_ID_PROFILE_FEATURE_WINDOWS_APP, u64(3));
}
void LoadedByStoreApp(Scene& s) {
    // Takes the store library and moves it out of the store folder, so trust has to come from the
    // actor in SYSTEMAPPS. It holds for a library load but not for a process start, which the
    // second row with this base checks.
    StoreLibrary(s);
    s.t(RVN_ITEM_ID_NAME, text(u"D:\\PROGRAMDATA\\HALVO\\LIB.DLL"));
    s.a(RVN_ITEM_ID_NAME, text(u"D:\\WINDOWS\\SYSTEMAPPS\\HALVO.APP\\APP.EXE"));
    s.t(RVN_ITEM_ID_PARENT_LOCAL_REPUTATION, u32(70));
}
void PresentBefore(Scene& s) {
    // Six days and 10001 sightings lie just past the limits that the refused rows touch with five
    // days and 10000. The last test lays this scene over a signed file, so the attributes set here
    // must not undo the certificate ones.
    s.t(RVN_ITEM_ID_NAME, text(u"D:\\PROGRAMDATA\\HALVO\\TOOL.DLL"));
    s.a(RVN_ITEM_ID_NAME, text(u"D:\\PROGRAMDATA\\HALVO\\TOOL.EXE"));
    s.t(RVN_ITEM_ID_PROFILE_FEATURE_ENVIRONMENT_MASK, u64(0));
    s.t(RVN_ITEM_ID_FILE_DATA_ATTRIBUTES_MASK, u64(0x1));
    s.t(RVN_ITEM_ID_FILE_PREVALANCE_FSEEN, u64(kNow - 6 * kDay));
    s.t(RVN_ITEM_ID_FILE_PREVALANCE_PPREV, u32(10001));
}

TEST_F(TrustRules, InstallersAndStoreApplications) {
    const Case cases[] = {
        {"installer files: extracted by the installer service (dry run)", Get_Rule_WindowsInstallerFiles,
         InstallerTemp, {}, 70, 4},
        {"installer files: a name not beginning MSI", Get_Rule_WindowsInstallerFiles, InstallerTemp,
         [](Scene& s) { s.t(RVN_ITEM_ID_NAME, text(u"D:\\WINDOWS\\INSTALLER\\XMSI1.TMP")); }, 0, 1},
        {"installer files: a sub-folder", Get_Rule_WindowsInstallerFiles, InstallerTemp,
         [](Scene& s) { s.t(RVN_ITEM_ID_NAME, text(u"D:\\WINDOWS\\INSTALLER\\SUB\\MSI1A2B.TMP")); }, 0, 1},
        {"installer files: installer's server reputation 98", Get_Rule_WindowsInstallerFiles, InstallerTemp,
         [](Scene& s) { s.a(RVN_ITEM_ID_ZTK_REPUTATION, u32(98)); }, 0, 1},
        {"installer files: lookup bypassed", Get_Rule_WindowsInstallerFiles, InstallerTemp,
         [](Scene& s) { s.t_drop(RVN_ITEM_ID_ZTK_REPUTATION); }, 70, 4, RVN_EVENT_LOAD_LIBRARY_PRE, 1, 0, true},
        {"web installer: an installer with a complete version resource", Get_Rule_WebInstaller, InstallerTemp, {},
         70, 4},
        {"web installer: not an installer", Get_Rule_WebInstaller, InstallerTemp,
         [](Scene& s) { s.t(RVN_ITEM_ID_PROFILE_FEATURE_INSTALLERTYPE, u64(0)); }, 0, 1},
        {"web installer: empty product version", Get_Rule_WebInstaller, InstallerTemp,
         [](Scene& s) { s.t(RVN_ITEM_ID_VERSION_RESOURCE_PRODUCT_VERSION, text(u"")); }, 0, 1},
        {"web installer: digests missing while offline", Get_Rule_WebInstaller, InstallerTemp,
         [](Scene& s) {
             // Three changes together: no certificate reputation, network status 3, and no issuer
             // digest. Being offline does not help when the digest needed to tell an issued
             // certificate from a self-signed one is gone, and the result is 513.
             s.t_drop(RVN_ITEM_ID_FILE_CERT_EFFECTIVE_REPUTATION);
             s.t(RVN_ITEM_ID_ZTK_NETWORK_STATUS, i32(3));
             s.t_drop(RVN_ITEM_ID_FILE_CERT_EFFECTIVE_ISSUER_PUBLIC_KEY_SHA1);
         },
         0, 513},
        {"store: package origin 3 (dry run)", Get_Rule_WinAppStoreApplications, StoreLibrary, {}, 70, 4},
        {"store: package origin 4", Get_Rule_WinAppStoreApplications, StoreLibrary,
         [](Scene& s) { s.t(RVN_ITEM_ID_PROFILE_FEATURE_WINDOWS_APP, u64(4)); }, 0, 1},
        {"store: loaded by a store application", Get_Rule_WinAppStoreApplications, LoadedByStoreApp, {}, 70, 0x204},
        {"store: started by a store application", Get_Rule_WinAppStoreApplications, LoadedByStoreApp, {}, 0, 1,
         RVN_EVENT_CREATE_PROCESS_PRE},
        {"present before install: checkpoint bit", Get_Rule_FilePresentBeforeInstall, PresentBefore, {}, 70, 4},
        {"present before install: environment bit", Get_Rule_FilePresentBeforeInstall, PresentBefore,
         [](Scene& s) {
             // Clears the bit the base relies on, so the environment bit alone has to earn the
             // verdict.
             s.t(RVN_ITEM_ID_FILE_DATA_ATTRIBUTES_MASK, u64(0));
             s.t(RVN_ITEM_ID_PROFILE_FEATURE_ENVIRONMENT_MASK, u64(0x4000000));
         },
         70, 4},
        {"present before install: both masks missing", Get_Rule_FilePresentBeforeInstall, PresentBefore,
         [](Scene& s) {
             // Either mask can prove that the file was there before, so both must go before the
             // rule reports missing attributes instead of a plain refusal.
             s.t_drop(RVN_ITEM_ID_FILE_DATA_ATTRIBUTES_MASK);
             s.t_drop(RVN_ITEM_ID_PROFILE_FEATURE_ENVIRONMENT_MASK);
         },
         0, 513},
        {"present and prevalent: worldwide", Get_Rule_FilePresentBeforeInstallAndPrevalent, PresentBefore, {}, 85, 4,
         RVN_EVENT_LOAD_LIBRARY_PRE, 16040},
        {"present and prevalent: 10000 sightings", Get_Rule_FilePresentBeforeInstallAndPrevalent, PresentBefore,
         [](Scene& s) { s.t(RVN_ITEM_ID_FILE_PREVALANCE_PPREV, u32(10000)); }, 0, 1, RVN_EVENT_LOAD_LIBRARY_PRE,
         16040},
        {"present and prevalent: five days", Get_Rule_FilePresentBeforeInstallAndPrevalent, PresentBefore,
         [](Scene& s) { s.t(RVN_ITEM_ID_FILE_PREVALANCE_FSEEN, u64(kNow - 5 * kDay)); }, 0, 1,
         RVN_EVENT_LOAD_LIBRARY_PRE, 16040},
        {"present and prevalent: in the enterprise", Get_Rule_FilePresentBeforeInstallAndPrevalent, PresentBefore,
         [](Scene& s) {
             // Three sightings are far too few worldwide, so the enterprise share has to decide: 5
             // of 100 is 5 percent, which passes under product 28600.
             s.t(RVN_ITEM_ID_FILE_PREVALANCE_PPREV, u32(3));
             s.t(RVN_ITEM_ID_ENTERPRISE_SIZE, u64(100));
             s.t(RVN_ITEM_ID_ZTK_PREVALENCE, u32(5));
         },
         85, 4, RVN_EVENT_LOAD_LIBRARY_PRE, 28600},
        {"present and prevalent: lookup bypassed", Get_Rule_FilePresentBeforeInstallAndPrevalent, PresentBefore, {},
         0, 1, RVN_EVENT_LOAD_LIBRARY_PRE, 16040, 0, true},
        {"present and prevalent: post event under feature 0x01", Get_Rule_FilePresentBeforeInstallAndPrevalent,
         PresentBefore, {}, 0, 1, RVN_EVENT_LOAD_LIBRARY_POST, 16040, kFeaturePostCap50},
    };
    for (const Case& c : cases) check(c);
    // The installer's path is logged by its length and digest, never in clear.
    EXPECT_GT(lines.count("Ztk actor process is length 31 digest "), 0);
    // The 31 checked above is the length of the MSIEXEC.EXE path in the installer scene. As with
    // the framework actor, a line that went on with the drive letter would show the path in clear.
    EXPECT_EQ(lines.count("Ztk actor process is D:"), 0);
    EXPECT_GT(lines.count("Rule: WebInstaller : Not detected as an installer"), 0);
    EXPECT_GT(lines.count("Rule: WebInstaller : Missing or zero-length product version string"), 0);
}

// --- location, prevalence, age, scan history ------------------------------------------

void ShareProgram(Scene& s) {
    // A path with two leading backslashes names a share. The row that uses a D: path instead is
    // refused, although its masks and network status are the same.
    s.t(RVN_ITEM_ID_NAME, text(u"\\\\SERVER\\SHARE\\TOOLS\\APP.EXE"));
    s.t(RVN_ITEM_ID_ZTK_NETWORK_STATUS, i32(1));
    s.t(RVN_ITEM_ID_PROFILE_FEATURE_STATIC_MASK, u64(0));
    s.t(RVN_ITEM_ID_PROFILE_FEATURE_ENVIRONMENT_MASK, u64(0));
}
void EnterpriseFile(Scene& s) {
    s.t(RVN_ITEM_ID_NAME, text(u"D:\\PROGRAMDATA\\HALVO\\TOOL.EXE"));
    // Creation time is a file time counted from 1601, while first-seen times are plain seconds
    // from 1970. Passing the plain seconds here would put the creation date in the wrong century.
    s.t(RVN_ITEM_ID_PROFILE_FEATURE_FILE_CREATE_TIME, u64(FileTime(kNow - 2 * kDay)));
    s.t(RVN_ITEM_ID_PROFILE_FEATURE_STATIC_MASK, u64(0));
    s.t(RVN_ITEM_ID_PROFILE_FEATURE_PACKED_HEURISTIC, u64(0));
    s.t(RVN_ITEM_ID_ENTERPRISE_SIZE, u64(100));
    // 25 against an enterprise size of 100 is a ratio of 0.25, for a file two days old; the
    // trusted row gives the score of this scene as 0.5.
    s.t(RVN_ITEM_ID_ZTK_PREVALENCE, u32(25));
}
void WorldwideFile(Scene& s) {
    s.t(RVN_ITEM_ID_NAME, text(u"D:\\PROGRAMDATA\\HALVO\\TOOL.EXE"));
    // Sits exactly at the age limit: 180 days pass, 179 do not. The server reputation of 15 is the
    // same kind of edge, since 14 is refused.
    s.t(RVN_ITEM_ID_FILE_PREVALANCE_FSEEN, u64(kNow - 180 * kDay));
    s.t(RVN_ITEM_ID_FILE_PREVALANCE_PPREV, u32(180001));
    s.t(RVN_ITEM_ID_ZTK_REPUTATION, u32(15));
}
// A scan-history record body: day number, flags, recorded reputation, scan count.
std::vector<std::uint8_t> History(std::uint64_t days_ago, std::uint8_t reputation, std::uint8_t scans) {
    // Stores the day as two bytes, low byte first. For 14 days ago it is 20254 - 14 = 20240, or
    // 0x4F10, so the record begins with 0x10, 0x4F. The reputation lands in the sixth byte and the
    // scan count in the seventh. An age of more than 20254 days would wrap.
    const auto day = static_cast<std::uint16_t>(kNow / kDay - days_ago);
    return {static_cast<std::uint8_t>(day), static_cast<std::uint8_t>(day >> 8), 0, 0, 0, reputation, scans};
}
void ScannedFile(Scene& s) {
    s.t(RVN_ITEM_ID_NAME, text(u"D:\\USERS\\ANN\\TOOLS\\TOOL.EXE"));
    s.t(RVN_ITEM_ID_PROFILE_FEATURE_API_USAGE, u64(0));
    s.t(RVN_ITEM_ID_PROFILE_FEATURE_STATIC_MASK, u64(0));
    s.t(RVN_ITEM_ID_PROFILE_FEATURE_LOCATION_MASK, u64(0));
    // Fourteen days is the shortest wait that passes at the DEFAULT level, as the row with 13
    // shows; LOW accepts 7 days with two scans. A single scan is refused even after 30 days. The
    // recorded 50 yields a verdict of 70, a recorded 85 yields 85.
    s.t(RVN_ITEM_ID_SCAN_HISTORY, bytes(History(14, 50, 3)));
}

TEST_F(TrustRules, LocationPrevalenceAndAge) {
    const Case cases[] = {
        {"network: a program on a share (dry run)", Get_Rule_NetworkFiles, ShareProgram, {}, 70, 4},
        {"network: a key generator's folder", Get_Rule_NetworkFiles, ShareProgram,
         [](Scene& s) { s.t(RVN_ITEM_ID_NAME, text(u"\\\\SERVER\\SHARE\\KEYGEN\\APP.EXE")); }, 0, 1},
        {"network: a screen saver", Get_Rule_NetworkFiles, ShareProgram,
         [](Scene& s) { s.t(RVN_ITEM_ID_NAME, text(u"\\\\SERVER\\SHARE\\TOOLS\\APP.SCR")); }, 0, 1},
        {"network: a local drive", Get_Rule_NetworkFiles, ShareProgram,
         [](Scene& s) { s.t(RVN_ITEM_ID_NAME, text(u"D:\\TOOLS\\APP.EXE")); }, 0, 1},
        {"network: downloads, not an enterprise product", Get_Rule_NetworkFiles, ShareProgram,
         [](Scene& s) { s.t(RVN_ITEM_ID_NAME, text(u"\\\\SERVER\\SHARE\\DOWNLOADS\\APP.EXE")); }, 0, 1,
         RVN_EVENT_LOAD_LIBRARY_PRE, 16040},
        {"network: downloads, prevalent enough", Get_Rule_NetworkFiles, ShareProgram,
         [](Scene& s) {
             // The downloads folder on a share needs more than its place. Under product 28600, six
             // days and 10001 sightings bring the verdict back.
             s.t(RVN_ITEM_ID_NAME, text(u"\\\\SERVER\\SHARE\\DOWNLOADS\\APP.EXE"));
             s.t(RVN_ITEM_ID_FILE_PREVALANCE_FSEEN, u64(kNow - 6 * kDay));
             s.t(RVN_ITEM_ID_FILE_PREVALANCE_PPREV, u32(10001));
         },
         70, 4, RVN_EVENT_LOAD_LIBRARY_PRE, 28600},
        {"old and prevalent: score 0.5", Get_Rule_OldAgeHighPrev, EnterpriseFile, {}, 85, 4},
        {"old and prevalent: packed", Get_Rule_OldAgeHighPrev, EnterpriseFile,
         [](Scene& s) { s.t(RVN_ITEM_ID_PROFILE_FEATURE_PACKED_HEURISTIC, u64(8)); }, 0, 1},
        {"old and prevalent: created in the future", Get_Rule_OldAgeHighPrev, EnterpriseFile,
         [](Scene& s) { s.t(RVN_ITEM_ID_PROFILE_FEATURE_FILE_CREATE_TIME, u64(FileTime(kNow + 9000 * kDay))); }, 0,
         1},
        {"old and prevalent: enterprise size missing while offline", Get_Rule_OldAgeHighPrev, EnterpriseFile,
         [](Scene& s) {
             // The result 0x601 is 1 with bits 0x200 and 0x400, so it says more than a missing
             // attribute does. The size is absent and the network status is 3 in the same scene.
             s.t_drop(RVN_ITEM_ID_ENTERPRISE_SIZE);
             s.t(RVN_ITEM_ID_ZTK_NETWORK_STATUS, i32(3));
         },
         0, 0x601},
        {"worldwide: 180001 sightings over 180 days", Get_Rule_TrustedHighGlobalAgePrev, WorldwideFile, {}, 85,
         0x1004, RVN_EVENT_CREATE_PROCESS_PRE},
        {"worldwide: 179 days", Get_Rule_TrustedHighGlobalAgePrev, WorldwideFile,
         [](Scene& s) { s.t(RVN_ITEM_ID_FILE_PREVALANCE_FSEEN, u64(kNow - 179 * kDay)); }, 0, 1,
         RVN_EVENT_CREATE_PROCESS_PRE},
        {"worldwide: server reputation 14", Get_Rule_TrustedHighGlobalAgePrev, WorldwideFile,
         [](Scene& s) { s.t(RVN_ITEM_ID_ZTK_REPUTATION, u32(14)); }, 0, 1, RVN_EVENT_CREATE_PROCESS_PRE},
        {"scanned: unknown, 14 days at DEFAULT", Get_Rule_ElevateUnknown, ScannedFile, {}, 70, 4,
         RVN_EVENT_LOAD_LIBRARY_PRE, 1, kFeatureElevateUnknown},
        {"scanned: recorded 85", Get_Rule_ElevateUnknown, ScannedFile,
         [](Scene& s) { s.t(RVN_ITEM_ID_SCAN_HISTORY, bytes(History(14, 85, 3))); }, 85, 4,
         RVN_EVENT_LOAD_LIBRARY_PRE, 1, kFeatureElevateUnknown},
        {"scanned: 13 days", Get_Rule_ElevateUnknown, ScannedFile,
         [](Scene& s) { s.t(RVN_ITEM_ID_SCAN_HISTORY, bytes(History(13, 50, 3))); }, 0, 1,
         RVN_EVENT_LOAD_LIBRARY_PRE, 1, kFeatureElevateUnknown},
        {"scanned: 7 days at LOW", Get_Rule_ElevateUnknown, ScannedFile,
         [](Scene& s) { s.t(RVN_ITEM_ID_SCAN_HISTORY, bytes(History(7, 50, 2))); }, 70, 4,
         RVN_EVENT_LOAD_LIBRARY_PRE, 1, kFeatureElevateUnknown, false, SECURITY_LEVEL_LOW},
        {"scanned: once", Get_Rule_ElevateUnknown, ScannedFile,
         [](Scene& s) { s.t(RVN_ITEM_ID_SCAN_HISTORY, bytes(History(30, 50, 1))); }, 0, 1,
         RVN_EVENT_LOAD_LIBRARY_PRE, 1, kFeatureElevateUnknown},
        {"scanned: a record shorter than its fields", Get_Rule_ElevateUnknown, ScannedFile,
         [](Scene& s) {
             // Seven bytes are cut to six, which removes the scan count. The rule must treat the
             // record as missing (513) instead of reading past its end.
             auto record = History(30, 50, 3);
             record.resize(6);
             s.t(RVN_ITEM_ID_SCAN_HISTORY, bytes(record));
         },
         0, 513, RVN_EVENT_LOAD_LIBRARY_PRE, 1, kFeatureElevateUnknown},
        {"scanned: feature off", Get_Rule_ElevateUnknown, ScannedFile, {}, 0, 1},
        {"scanned: API bit without a static mask", Get_Rule_ElevateUnknown, ScannedFile,
         [](Scene& s) {
             // The missing static mask does not block the verdict here; it shows only as bit 0x200
             // next to the 4.
             s.t(RVN_ITEM_ID_PROFILE_FEATURE_API_USAGE, u64(0x40));
             s.t_drop(RVN_ITEM_ID_PROFILE_FEATURE_STATIC_MASK);
         },
         70, 0x204, RVN_EVENT_LOAD_LIBRARY_PRE, 1, kFeatureElevateUnknown},
        {"scanned: directly in program data", Get_Rule_ElevateUnknown, ScannedFile,
         [](Scene& s) { s.t(RVN_ITEM_ID_NAME, text(u"D:\\PROGRAMDATA\\TOOL.EXE")); }, 0, 1,
         RVN_EVENT_LOAD_LIBRARY_PRE, 1, kFeatureElevateUnknown},
    };
    for (const Case& c : cases) check(c);
    EXPECT_GT(lines.count("Failed to get RVN_ITEM_ID_ENTERPRISE_SIZE (offline)"), 0);
    // Comes from the row that leaves the feature bits at their default of 0.
    EXPECT_GT(lines.count("Failed on the Feature Flag"), 0);
    // Every scanned row supplies a history, so this line has to come from the six-byte record: a
    // record that is too short is reported like an absent one.
    EXPECT_GT(lines.count("missing attr: RVN_ITEM_ID_SCAN_HISTORY"), 0);
}

// A verdict that stands decides the event; a dry run's does not, and the next rule runs.
TEST_F(TrustRules, RegisteredAtTheirPositionsAndStatesForTheirEvents) {
    // What a rule declares about itself, checked without running it. The events field is a count,
    // not a mask.
    struct Member {
        RuleGetter rule;
        std::uint32_t state, connectivity, events;
    };
    const Member members[] = {
        {Get_Rule_VrdResponseAllowExecution, RULE_STATE_EVALUATE, 2, 8},
        {Get_Rule_DotNetAssemblies, RULE_STATE_MANDATORY, 0, 8},
        {Get_Rule_DotNetSingletons, RULE_STATE_ON, 1, 8},
        {Get_Rule_ElevateUnknown, RULE_STATE_ON, 0, 4},
        {Get_Rule_OldAgeHighPrev, RULE_STATE_MANDATORY, 0, 11},
        {Get_Rule_TrustedHighGlobalAgePrev, RULE_STATE_MANDATORY, 0, 4},
        {Get_Rule_WindowsInstallerFiles, RULE_STATE_EVALUATE, 1, 8},
    };
    for (const Member& m : members) {
        // The event count, phase mask and event list are read through Rule, so the getters listed
        // here must return objects derived from it.
        auto* rule = static_cast<Rule*>(m.rule());
        SCOPED_TRACE(rule->GetId());
        EXPECT_EQ(rule->event_count(), m.events);
        EXPECT_EQ(rule->phase_mask(), 1u);
        // The state is asked for the rule's first event only, at levels 1 to 3. It may differ for
        // another event, which the check after the loop shows.
        for (std::uint32_t level : {1u, 2u, 3u}) {
            EXPECT_EQ(rule->GetState(rule->events()[0], level), m.state);
            EXPECT_EQ(rule->GetConnectivityLevel(level), m.connectivity);
        }
    }
    // The rule is mandatory for its first event but off for a library load, so it does not appear
    // in the list built by the next test.
    EXPECT_EQ(static_cast<Rule*>(Get_Rule_TrustedHighGlobalAgePrev())->GetState(RVN_EVENT_LOAD_LIBRARY_PRE, 2),
              RULE_STATE_OFF);
    // Counts matches, so the loop cannot pass silently when the table lacks one of the two rules
    // or holds it without a getter.
    std::uint32_t placed = 0;
    for (const RuleTableEntry& e : RuleTable())
        if (e.getter && (e.getter == Get_Rule_GenericSigned || e.getter == Get_Rule_ElevateUnknown)) {
            EXPECT_EQ(e.getter()->GetId(), e.id);
            ++placed;
        }
    EXPECT_EQ(placed, 2u);
}

// The registry's list of a library load, trust members only (other families come before
// some of them): in table order, and the first real verdict decides.
TEST_F(TrustRules, TheEarlierPositionDecidesTheEvent) {
    std::map<std::uint32_t, std::uint32_t> trust_positions;
    const std::uint32_t trust_ids[] = {65689, 196747, 196746, 131322, 262277, 327814, 196740, 131200,
                                       131199, 65594, 196748, 65586, 196734, 196739, 196738, 196737,
                                       65601, 65673, 196744, 131223, 65661, 196760};
    for (const RuleTableEntry& e : RuleTable())
        for (std::uint32_t id : trust_ids)
            if (e.id == id) trust_positions[id] = e.position;
    // Fails if an id is absent from the table or repeated in the list above, since the map holds
    // one entry per id. Later checks would otherwise skip that rule unnoticed.
    ASSERT_EQ(trust_positions.size(), 22u);

    // Carries defaults to with() and is not run, so its null rule is never called.
    Case c{"", nullptr, {}, {}, 0, 0};
    with(c);
    std::vector<RuleGetter> getters;
    for (const RuleTableEntry& e : RuleTable())
        if (e.getter) getters.push_back(e.getter);  // families of this build
    // The registry builds the event's list from the table's getters, which tests the order the
    // engine would see and not the order of this file.
    RvnRules registry(getters);
    ASSERT_EQ(registry.Init(&host, 1), 0u);
    const RuleGetter* first = nullptr;
    std::uint32_t count = 0;
    registry.GetRulesForEvent(RVN_EVENT_LOAD_LIBRARY_PRE, &first, &count);
    std::vector<RuleGetter> list;
    std::uint32_t last = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        const auto it = trust_positions.find(first[i]()->GetId());
        if (it == trust_positions.end()) continue;
        // Positions must rise strictly, so two trust rules at one position fail too. Starting from
        // 0 also requires the first position to be at least 1.
        EXPECT_GT(it->second, last);
        last = it->second;
        // Getters are copied out here, so the runs below do not depend on the pointer the registry
        // gave once it is shut down.
        list.push_back(first[i]);
    }
    EXPECT_EQ(list.size(), 21u);  // all but the member of process events
    registry.Shutdown();

    struct Decision {
        Edit edit;
        std::uint32_t deciding;
    };
    // Uses the publisher that the signed-application rule refuses, while the generic signed rule
    // still accepts the file.
    const auto excluded = [](Scene& s) {
        s.t(RVN_ITEM_ID_FILE_CERT_EFFECTIVE_PUBLIC_KEY_SUBJECT, text(u"Tamsin Vole"));
    };
    // Each row takes away what made the previous decider trust the file, so the verdict moves to
    // the next position: 54, then 60, 63 and 81. The server reputation of 49 removes the generic
    // rule, and 10000 sightings remove the prevalence rule.
    const Decision decisions[] = {
        {{}, 196734},      // signed application (54)
        {excluded, 196740},  // generic signed (60)
        {[&](Scene& s) {
             excluded(s);
             s.t(RVN_ITEM_ID_ZTK_REPUTATION, u32(49));
         },
         327814},  // present before install and prevalent (63)
        {[&](Scene& s) {
             excluded(s);
             s.t(RVN_ITEM_ID_ZTK_REPUTATION, u32(49));
             s.t(RVN_ITEM_ID_FILE_PREVALANCE_PPREV, u32(10000));
         },
         262277},  // present before install (81)
    };
    for (const Decision& d : decisions) {
        RvnUrlObject actor(u"http://actor.test/"), target(u"http://target.test/");
        data->answers.clear();
        Scene scene{*data, &actor, &target};
        // The order matters: the second scene replaces the path and environment mask of the first
        // and leaves its signature and reputations, so one file satisfies several rules at once.
        SignedFile(scene);
        PresentBefore(scene);
        if (d.edit) d.edit(scene);
        RuleRunRecord record{};
        RuleEventContext ctx{};
        ctx.runRecord = &record;
        std::vector<BetaRuleRecord> records;
        RuleExecutor({}, {}, {}, RVN_EVENT_LOAD_LIBRARY_PRE, SECURITY_LEVEL_DEFAULT)
            .Execute(list, ctx, host, &actor, &target, records);
        EXPECT_EQ(ctx.decidingRuleId, d.deciding);
        // Of the four deciders, the last gives 70 and the other three give 85, so the reputation
        // confirms the deciding id independently.
        EXPECT_EQ(target.GetReputation(), d.deciding == 262277 ? 70 : 85);
    }
}

}  // namespace
