// The family through the engine's rules executor, the engine's rules host serving the
// rules' calls and the real data provider host with a provider double standing in for the
// providers and the profiler:
// per rule a target that gets the verdict and one that does not, then the runs where the
// order of the rules decides.
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "host/resources/version.h"

#include "reputation/engine/item_ids.h"
#include "reputation/engine/providers/host/data_provider_host.h"
#include "reputation/engine/rules/rules_host.h"
#include "reputation/engine/rules/tests/rules_test_support.h"
#include "reputation/provider/model/objects/reputation_objects.h"
#include "rules/catalogue/catalogue.h"
#include "rules/framework/context.h"
#include "rules/framework/features.h"
#include "rules/framework/globals.h"
#include "rules/framework/registry.h"
#include "rules/helpers/shared_helpers.h"
#include "rules/catalogue/tests/test_support.h"
#include "testing/testing.h"

namespace {

using catalogue_test::HexBytes;
using catalogue_test::UseKeyList;

using namespace Rvn;
using namespace rvn_content;

// All times in these tests hang off this instant, so an age such as 10 or 30 days is exact and
// does not drift with the machine's clock.
constexpr std::uint64_t kNow = 1750000000;  // seconds since 1970
constexpr std::uint64_t kDay = 86400;
// The clock double counts 100 ns ticks from 1970, without the 1601 offset that FileTime below
// adds. Mixing the two up moves an age by 11644473600 seconds, about 369 years.
std::uint64_t FixedClock() { return kNow * 10000000ull; }
// Turns Unix seconds into FILETIME ticks: first shift the epoch from 1970 to 1601, then scale to
// 100 ns. One day before kNow gives (1749913600 + 11644473600) * 10000000 = 133943872000000000.
std::uint64_t FileTime(std::uint64_t unix_seconds) { return (unix_seconds + 11644473600ull) * 10000000ull; }

using Fill = std::function<void(RvnComplexItem&)>;
// A Fill is a deferred setter: it captures its value by copy and writes it, with its type, into
// whatever item the provider callback hands it later. The temporaries in a scenario table can
// therefore be gone by the time a rule asks, and one Fill can be run more than once.
Fill u32(std::uint32_t v) { return [v](RvnComplexItem& i) { i.set_uint32(v); }; }
Fill u64(std::uint64_t v) { return [v](RvnComplexItem& i) { i.set_uint64(v); }; }
Fill i32(std::int32_t v) { return [v](RvnComplexItem& i) { i.set_int32(v); }; }
// The string is passed on as a pointer to its first character, so text after an embedded NUL would
// be lost.
Fill text(std::u16string v) { return [v](RvnComplexItem& i) { i.set_wstring(v.c_str()); }; }
// The captured vector backs the pointer given to set_payload. It lives as long as the closure,
// which the answers table keeps until the entry is replaced, dropped or cleared.
Fill bytes(std::vector<std::uint8_t> v) {
    return [v](RvnComplexItem& i) { i.set_payload(v.data(), v.size(), ATTR_TYPE_BUFFER); };
}

// Every attribute the family reads that a provider serves (the data provider host serves
// the content version itself).
const std::uint32_t kServedIds[] = {
    std::uint32_t{RVN_ITEM_ID_CERT_REP_OVERRIDDEN_FILE_REPUTATION},
    std::uint32_t{RVN_ITEM_ID_DWT_TRUST_PRIVILEGES},
    std::uint32_t{RVN_ITEM_ID_DWT_VALIDATION_STATE},
    std::uint32_t{RVN_ITEM_ID_ENGRIX_TRUST_BITS_MASK},
    std::uint32_t{RVN_ITEM_ID_ENTERPRISE_AVG_LOCAL_REPUTATION},
    std::uint32_t{RVN_ITEM_ID_ENTERPRISE_FILE_REPUTATION},
    std::uint32_t{RVN_ITEM_ID_ENTERPRISE_FULL_PREVALENCE},
    std::uint32_t{RVN_ITEM_ID_ENTERPRISE_MAX_LOCAL_REPUTATION},
    std::uint32_t{RVN_ITEM_ID_ENTERPRISE_MIN_LOCAL_REPUTATION},
    std::uint32_t{RVN_ITEM_ID_ENTERPRISE_SIZE},
    std::uint32_t{RVN_ITEM_ID_FILE_CERT_EFFECTIVE_ISSUER_PUBLIC_KEY_SHA1},
    std::uint32_t{RVN_ITEM_ID_FILE_CERT_EFFECTIVE_PUBLIC_KEY_ISSUER},
    std::uint32_t{RVN_ITEM_ID_FILE_CERT_EFFECTIVE_PUBLIC_KEY_SHA1},
    std::uint32_t{RVN_ITEM_ID_FILE_CERT_EFFECTIVE_PUBLIC_KEY_SUBJECT},
    std::uint32_t{RVN_ITEM_ID_FILE_CERT_EFFECTIVE_REPUTATION},
    std::uint32_t{RVN_ITEM_ID_FILE_MD5},
    std::uint32_t{RVN_ITEM_ID_FILE_PREVALANCE_FSEEN},
    std::uint32_t{RVN_ITEM_ID_FILE_PREVALANCE_PPREV},
    std::uint32_t{RVN_ITEM_ID_FILE_SHA1},
    std::uint32_t{RVN_ITEM_ID_FILE_SHA256},
    std::uint32_t{RVN_ITEM_ID_FILE_SIGNED_BITS},
    std::uint32_t{RVN_ITEM_ID_FILE_TYPE_MASK},
    std::uint32_t{RVN_ITEM_ID_KTN_CERTIFICATE_REVOKED},
    std::uint32_t{RVN_ITEM_ID_KTN_FILE_REPUTATION},
    std::uint32_t{RVN_ITEM_ID_KTN_FILE_REPUTATION_ORIGINAL_RESPONSE},
    std::uint32_t{RVN_ITEM_ID_NAME},
    std::uint32_t{RVN_ITEM_ID_PARENT_LOCAL_REPUTATION},
    std::uint32_t{RVN_ITEM_ID_PROCESS_COMMAND_LINE},
    std::uint32_t{RVN_ITEM_ID_PROFILE_FEATURE_ADD_REMOVE_PROGRAMS},
    std::uint32_t{RVN_ITEM_ID_PROFILE_FEATURE_API_USAGE},
    std::uint32_t{RVN_ITEM_ID_PROFILE_FEATURE_APPENDED_DATA_SIZE},
    std::uint32_t{RVN_ITEM_ID_PROFILE_FEATURE_AUTO_RUN_ENABLED},
    std::uint32_t{RVN_ITEM_ID_PROFILE_FEATURE_ENVIRONMENT_MASK},
    std::uint32_t{RVN_ITEM_ID_PROFILE_FEATURE_FILE_ATTRIBUTES},
    std::uint32_t{RVN_ITEM_ID_PROFILE_FEATURE_FILE_CREATE_TIME},
    std::uint32_t{RVN_ITEM_ID_PROFILE_FEATURE_FILE_PE_TIME},
    std::uint32_t{RVN_ITEM_ID_PROFILE_FEATURE_FILE_REGISTERED_AS_A_SERVICE},
    std::uint32_t{RVN_ITEM_ID_PROFILE_FEATURE_FILE_SIZE},
    std::uint32_t{RVN_ITEM_ID_PROFILE_FEATURE_INITIALIZED_DATA_SECTION_SIZE},
    std::uint32_t{RVN_ITEM_ID_PROFILE_FEATURE_INTERNET_ZONE},
    std::uint32_t{RVN_ITEM_ID_PROFILE_FEATURE_LOCATION_MASK},
    std::uint32_t{RVN_ITEM_ID_PROFILE_FEATURE_NUMBER_OF_DLL_IMPORTS},
    std::uint32_t{RVN_ITEM_ID_PROFILE_FEATURE_NUMBER_OF_FUNCTION_EXPORTS},
    std::uint32_t{RVN_ITEM_ID_PROFILE_FEATURE_NUMBER_OF_FUNCTION_IMPORTS},
    std::uint32_t{RVN_ITEM_ID_PROFILE_FEATURE_NUMBER_OF_SECTIONS},
    std::uint32_t{RVN_ITEM_ID_PROFILE_FEATURE_OVERLAY_SIZE},
    std::uint32_t{RVN_ITEM_ID_PROFILE_FEATURE_PACKED_HEURISTIC},
    std::uint32_t{RVN_ITEM_ID_PROFILE_FEATURE_PHYSICAL_SECTION_RATIOS},
    std::uint32_t{RVN_ITEM_ID_PROFILE_FEATURE_PUBLIC_PACKER_TYPE},
    std::uint32_t{RVN_ITEM_ID_PROFILE_FEATURE_STATIC_MASK},
    std::uint32_t{RVN_ITEM_ID_PROFILE_FEATURE_VIRTUAL_SECTION_RATIOS},
    std::uint32_t{RVN_ITEM_ID_VERSION_OS},
    std::uint32_t{RVN_ITEM_ID_VERSION_RESOURCE_COMPANY_NAME},
    std::uint32_t{RVN_ITEM_ID_VERSION_RESOURCE_FILE_VERSION},
    std::uint32_t{RVN_ITEM_ID_VERSION_RESOURCE_ORIGINAL_FILENAME},
    std::uint32_t{RVN_ITEM_ID_VERSION_RESOURCE_PRODUCT_NAME},
    std::uint32_t{RVN_ITEM_ID_VERSION_RESOURCE_PRODUCT_VERSION},
    std::uint32_t{RVN_ITEM_ID_ZTK_FIRST_SEEN_TIME},
    std::uint32_t{RVN_ITEM_ID_ZTK_NETWORK_STATUS},
    std::uint32_t{RVN_ITEM_ID_ZTK_PREVALENCE},
    std::uint32_t{RVN_ITEM_ID_ZTK_REPUTATION},
    std::uint32_t{RVN_ITEM_ID_ZTK_SERVER_TIME},
    0x201CA4u,
    0x201BA4u
};

// A provider registered with the real data provider host for the test objects: each
// object's attributes from the test's table; one it leaves out is absent (4).
class Attributes {
public:
    // Call this once per object: it appends to attributes_, so a second call would list each id
    // twice and could move the array that the first record points to. It has to return void
    // because ASSERT_EQ leaves a function with a plain return; a failure ends this function but
    // not the SetUp that called it.
    void register_with(IRvnDataProviderHost& host) {
        for (std::uint32_t id : kServedIds) attributes_.push_back({id, item_type(id)});
        RvnDataProviderRegistrationType record;
        record.provider_number = 20;
        record.callback = &Attributes::callback;
        record.object_kind = kObjectUrl;
        record.attributes = attributes_.data();
        record.count = static_cast<std::uint32_t>(attributes_.size());
        // The host gets a raw pointer back to this object, which the static callback casts to
        // reach the answers. The object must stay at its address for as long as the host can call.
        record.user_data = this;
        ASSERT_EQ(host.RegisterProvider(&record), kProviderDone);
    }
    // Keyed by object address and attribute id. Targets are stack objects, and a later one can
    // land on an earlier one's address, so the table is cleared before each new target is
    // described; otherwise it could inherit the old answers.
    std::map<std::pair<IRvnBaseObject*, std::uint32_t>, Fill> answers;

private:
    // Ignores which attribute was asked for and returns everything the table holds for the object
    // in one array. The static signature fits the host's callback pointer, and the instance comes
    // back through user.
    static std::uint32_t callback(void* user, RuleRunRecord*, RvnItem, std::uint64_t, IRvnBaseObject* object,
                                  IRvnFileStream*, RvnProviderDetails*, std::uint32_t* count, RvnItem** items) {
        auto* self = static_cast<Attributes*>(user);
        // Collected first because the array has to be allocated at its final size. The pointers to
        // the Fills stay valid since nothing changes the map during the call.
        std::vector<std::pair<std::uint32_t, const Fill*>> mine;
        for (const auto& [key, fill] : self->answers)
            if (key.first == object) mine.emplace_back(key.second, &fill);
        // An object without entries is not an error: the result is still 0, and count and items
        // are left as the caller set them.
        if (mine.empty()) return 0;
        *items = ComplexItemArray::allocate(mine.size());
        // The map sorts by object and then id, so the items go out in ascending id order. Each
        // Fill sets the item's type along with its value. The finished array passes to the caller;
        // no pointer to it is kept here.
        for (std::size_t i = 0; i < mine.size(); ++i) {
            (*items)[i].id = mine[i].first;
            (*mine[i].second)((*items)[i].value);
        }
        *count = static_cast<std::uint32_t>(mine.size());
        return 0;
    }
    // Backing store for the pointer and count in the registration record, so it is a member and
    // not a local of register_with.
    std::vector<RvnProviderAttribute> attributes_;
};

// The handle through which an Edit describes one target. It borrows both the table and the object,
// so it must not outlive either. A later t() for the same id replaces the earlier value, which is
// what lets a scenario start from a common description and change one field.
struct Scene {
    Attributes& data;
    IRvnBaseObject* target;
    // The object's own attributes come first: its name is set on it, as the provider
    // model stores a file's path.
    void t(std::uint32_t id, Fill f) {
        // The name goes to two places, the object itself and the table, because a value set on the
        // object is found before the provider is asked.
        if (id == RVN_ITEM_ID_NAME) {
            RvnItem item;
            item.id = id;
            f(item.value);
            target->SetAttribute(item);
        }
        data.answers[{target, id}] = std::move(f);
    }
    // Removes the table entry, which makes the attribute absent for the rules. A name already set
    // on the object by t() stays there, so dropping RVN_ITEM_ID_NAME would not make the target
    // nameless.
    void drop(std::uint32_t id) { data.answers.erase({target, id}); }
};
using Edit = std::function<void(Scene&)>;

// One table row: what to describe, which rules to run and what must come out. Rows are filled by
// position, so a new field belongs at the end with a default, and a row that needs a late field
// has to spell out the ones before it.
struct Scenario {
    const char* what;
    std::vector<RuleGetter> rules;  // in table order
    Edit edit;
    std::uint16_t reputation;       // kept on the target; 0 none
    // Expected to be 0 when no rule gave the target a verdict, which includes runs where a trial
    // rule recorded one.
    std::uint32_t deciding;         // the rule id in the context
    std::vector<std::uint16_t> trials;  // reputations the trial rules recorded, in order
    std::uint32_t event = RVN_EVENT_LOAD_LIBRARY_PRE;
    std::uint64_t features = 0;
    // When set, the line must be counted exactly once in the run; null skips the check.
    const char* line = nullptr;     // a host trace line the run writes
    // Because 0 switches the check off, a row cannot use this field to expect a result of 0.
    std::uint32_t result = 0;       // the last rule's own result on a fresh event; 0 not checked
};

// GoogleTest builds a new fixture for each test, so the table, the provider host and the event
// manager start fresh, while the rule globals and the helper clock are process-wide and need
// resetting by hand.
class CatalogueExecutor : public ::testing::Test {
protected:
    // The provider is registered before the event manager receives the provider host, so the
    // attributes can be served by the time the first rule runs. The product 1 and version 300
    // given here are repeated in the globals that check() sets.
    void SetUp() override {
        ContentLoad();
        SetHelperClockForTest(&FixedClock);
        data->register_with(*providers);
        host.Initialize(u"", 1, 300, ParseVersion("2.1.4.1590.1"), ParseVersion("2.1.4.1590.1"), providers);
    }
    // Undoes the process-wide state, so tests that run later in the same binary do not see the
    // fixed clock or this family's globals.
    void TearDown() override {
        SetHelperClockForTest(nullptr);
        ResetGlobalsForTest();
    }
    // Runs one row from a clean state: reset and set the globals, describe the target, run the
    // row's rules through the executor, then compare the target, the context and the trial
    // records. If the row names a result, the last rule is run again by itself on a fresh target.
    // The expectations do not abort, so one bad row still lets the rest of the table run, and the
    // trace names it.
    void check(const Scenario& r) {
        SCOPED_TRACE(r.what);
        // Must come before the assignments below, which it would otherwise wipe. It also keeps
        // state that one row's rules left in the globals out of the next row.
        ResetGlobalsForTest();
        Globals().productId = 1;
        Globals().hostVersionNumber = 300;
        Globals().quiet = true;  // rule lines through the host's trace
        SetHostVersion(ParseVersion("2.1.4.1590.1"));
        Globals().featureBits = kFeatureComputed | r.features;
        UseKeyList();
        // Created before the run, so that the lines the rules write during it are counted, and
        // created anew for each row.
        rules_test::TraceLines lines;
        RvnUrlObject actor(u"http://actor.test/"), target(u"http://target.test/");
        data->answers.clear();
        Scene scene{*data, &target};
        // The default goes in ahead of the row's edit, so that an edit can replace it. Offline,
        // for example, sets the status to 3, and one ordering row sets it to 2.
        scene.t(RVN_ITEM_ID_ZTK_NETWORK_STATUS, i32(1));
        if (r.edit) r.edit(scene);
        RuleRunRecord record{};
        RuleEventContext ctx{};
        ctx.runRecord = &record;
        std::vector<BetaRuleRecord> records;
        // The actor is passed but has no table entries, so what the provider serves concerns the
        // target alone. Verdicts end up in the target and ctx, trial verdicts in records.
        RuleExecutor({}, {}, {}, r.event, SECURITY_LEVEL_DEFAULT).Execute(r.rules, ctx, host, &actor, &target, records);
        EXPECT_EQ(target.GetReputation(), r.reputation);
        EXPECT_EQ(ctx.decidingRuleId, r.deciding);
        // Reduced to the reputations and compared as a whole, so a missing trial, an extra one or
        // a changed order each fail the row.
        std::vector<std::uint16_t> trials;
        for (const BetaRuleRecord& b : records) trials.push_back(b.reputation);
        EXPECT_EQ(trials, r.trials);
        // Counted before the rerun below, since the last rule could write the same line again and
        // turn the count of 1 into 2.
        if (r.line) EXPECT_EQ(lines.count(r.line), 1) << r.line;
        // The executor run does not expose a rule's own result bits, so the last rule is called
        // directly. It gets a new target, record and context because the first run may have left a
        // reputation, attributes or flags on the old ones.
        if (r.result) {
            RvnUrlObject target2(u"http://target.test/");
            // The answers are copied under the new target's address into a separate map first.
            // Inserting into the table while looping over it could make the loop visit its own
            // additions.
            std::map<std::pair<IRvnBaseObject*, std::uint32_t>, Fill> moved;
            for (auto& [key, fill] : data->answers) moved[{&target2, key.second}] = fill;
            data->answers.clear();
            Scene again{*data, &target2};
            // Goes through t() and not straight into the table, so that the name is also set on
            // the second object.
            for (auto& [key, fill] : moved) again.t(key.second, fill);
            RuleRunRecord record2{};
            RuleEventContext ctx2{};
            ctx2.runRecord = &record2;
            EXPECT_EQ(r.rules.back()()->Execute(&host, &ctx2, r.event, &actor, &target2), r.result);
        }
    }
    // The declaration order matters: members are destroyed from the bottom up, so the event
    // manager and then the provider host are released before the object whose raw pointer was
    // registered with them.
    std::shared_ptr<Attributes> data = std::make_shared<Attributes>();
    std::shared_ptr<CRvnDataProviderHost> providers = std::make_shared<CRvnDataProviderHost>();
    RvnEventManager host;
};

// --- targets -------------------------------------------------------------------------

void Cloud(std::uint32_t v, Scene& s) { s.t(RVN_ITEM_ID_KTN_FILE_REPUTATION, u32(v)); }
// A certificate that just passes: with reputation 85 the vendor rule gives 99, and the row that
// lowers it to 84 gets no verdict.
void VendorCertificate(Scene& s) {
    s.t(RVN_ITEM_ID_FILE_CERT_EFFECTIVE_PUBLIC_KEY_SUBJECT, text(u"Microsoft Windows Publisher"));
    s.t(RVN_ITEM_ID_FILE_CERT_EFFECTIVE_PUBLIC_KEY_ISSUER, text(u"Microsoft Code Signing PCA 2011"));
    s.t(RVN_ITEM_ID_FILE_CERT_EFFECTIVE_PUBLIC_KEY_SHA1, bytes(std::vector<std::uint8_t>(20, 0x33)));
    s.t(RVN_ITEM_ID_FILE_CERT_EFFECTIVE_REPUTATION, u32(85));
}
// The path is in capitals because the match depends on case: the row that changes just the file
// name to msiexec.exe gets no verdict. The marking test uses the same target for the certificate
// rule.
void Installer(Scene& s) {
    s.t(RVN_ITEM_ID_NAME, text(u"D:\\WINDOWS\\SYSTEM32\\MSIEXEC.EXE"));
    s.t(RVN_ITEM_ID_VERSION_RESOURCE_PRODUCT_NAME, text(u"Windows Installer - Unicode"));
    s.t(RVN_ITEM_ID_VERSION_RESOURCE_COMPANY_NAME, text(u"Microsoft Corporation"));
    s.t(RVN_ITEM_ID_FILE_CERT_EFFECTIVE_PUBLIC_KEY_SUBJECT, text(u"Microsoft Windows"));
    s.t(RVN_ITEM_ID_FILE_CERT_EFFECTIVE_REPUTATION, u32(99));
}
// A file of unremarkable origin, seen while the network status is 3. The three masks are present
// with value 0, which is not the same to a rule as an absent attribute, and the file is 30 days
// old by the fixed clock. Rows add to this, such as an environment mask of 2, which turns the old
// variant's 70 into 50.
void Offline(Scene& s) {
    s.t(RVN_ITEM_ID_ZTK_NETWORK_STATUS, i32(3));
    s.t(RVN_ITEM_ID_NAME, text(u"D:\\PROGRAM FILES\\APP\\APP.EXE"));
    for (std::uint32_t id : {RVN_ITEM_ID_PROFILE_FEATURE_LOCATION_MASK, RVN_ITEM_ID_PROFILE_FEATURE_INTERNET_ZONE,
                             RVN_ITEM_ID_PROFILE_FEATURE_ENVIRONMENT_MASK})
        s.t(id, u64(0));
    s.t(RVN_ITEM_ID_PROFILE_FEATURE_FILE_CREATE_TIME, u64(FileTime(kNow - 30 * kDay)));
}
// Puts all six sources in place with reputation 0, so a row has to set just those it is about and
// no lookup fails for lack of a value.
void GenericSources(Scene& s) {
    // The ids are converted to one type because the list mixes named ids with plain numbers, and a
    // loop over a braced list needs all elements to have the same type.
    for (std::uint32_t id : {std::uint32_t{RVN_ITEM_ID_KTN_FILE_REPUTATION}, std::uint32_t{RVN_ITEM_ID_PARENT_LOCAL_REPUTATION},
                             std::uint32_t{RVN_ITEM_ID_ENTERPRISE_AVG_LOCAL_REPUTATION}, 0x201CA4u, 0x201BA4u,
                             std::uint32_t{RVN_ITEM_ID_FILE_CERT_EFFECTIVE_REPUTATION}})
        s.t(id, u32(0));
}
// Combines edits into one that applies them from left to right; the comma fold guarantees that
// order. Later edits win, so the base description goes first: All(VendorCertificate, Set(...,
// u32(84))) writes 85 and then replaces it with 84. The edits are captured by copy and can be
// temporaries.
template <class... F>
Edit All(F... f) {
    return [=](Scene& s) { (f(s), ...); };
}
Edit Set(std::uint32_t id, Fill f) {
    return [=](Scene& s) { s.t(id, f); };
}
// Has to follow the edit that supplies the attribute. Placed before it, there would be nothing to
// erase and the value would be present after all.
Edit Drop(std::uint32_t id) {
    return [=](Scene& s) { s.drop(id); };
}
// With this key the signed offline rule gives 85; the same target with a key of twenty 0x05 bytes
// gets nothing from it.
const std::vector<std::uint8_t> kListedKey = HexBytes("CDEC0B76F33F42DDD22DCD8C8FDF8A84283E3765");

// Per rule a target that gets the verdict and one that does not; a trial rule's verdict
// is recorded and the target ends as it began.
TEST_F(CatalogueExecutor, EachRuleFiresOnItsTargetAndNotOnTheOther) {
    // Wraps Cloud, which takes a value as well as the scene, into the one-argument form of an
    // Edit.
    const Edit cloud15 = [](Scene& s) { Cloud(15, s); };
    const Edit cloud16 = [](Scene& s) { Cloud(16, s); };
    // Many pairs sit on either side of a limit, so a limit that moves by one shows: cloud 15 gives
    // a verdict and 16 does not, and an enterprise of 100 machines is left alone. Read a trial row
    // as reputation 0, deciding rule 0 and the verdict in braces: the generic rule's {15} means it
    // reached 15 but the target was not changed. Rows with 8225 run under a different event than
    // the default.
    const Scenario runs[] = {
        {"ktn 15", {Get_Rule_KtnFileRep}, cloud15, 15, 196612, {}, 8192, 0, "Rule: Use Ktn file reputation to identify trusted or malicious files : setting rep ex"},
        {"ktn 16", {Get_Rule_KtnFileRep}, cloud16, 0, 0, {}},
        {"admin 99", {Get_Rule_AdminFileRep}, Set(RVN_ITEM_ID_ENTERPRISE_FILE_REPUTATION, u32(99)), 99, 131074, {}},
        {"admin 70", {Get_Rule_AdminFileRep}, Set(RVN_ITEM_ID_ENTERPRISE_FILE_REPUTATION, u32(70)), 0, 0, {}},
        {"less conclusive 70", {Get_Rule_KtnFileRepLessConclusive},
         All(Set(RVN_ITEM_ID_KTN_FILE_REPUTATION, u32(70)), Set(RVN_ITEM_ID_KTN_FILE_REPUTATION_ORIGINAL_RESPONSE, u32(0))),
         70, 262201, {}},
        {"less conclusive 50", {Get_Rule_KtnFileRepLessConclusive},
         All(Set(RVN_ITEM_ID_KTN_FILE_REPUTATION, u32(50)), Set(RVN_ITEM_ID_KTN_FILE_REPUTATION_ORIGINAL_RESPONSE, u32(0))),
         0, 0, {}},
        {"certificate 99", {Get_Rule_CertRep}, Set(RVN_ITEM_ID_FILE_CERT_EFFECTIVE_REPUTATION, u32(99)), 99, 458753, {}},
        {"certificate 30", {Get_Rule_CertRep}, Set(RVN_ITEM_ID_FILE_CERT_EFFECTIVE_REPUTATION, u32(30)), 0, 0, {}},
        {"vendor", {Get_Rule_TrustedVendor}, VendorCertificate, 99, 65591, {}},
        {"vendor, certificate 84", {Get_Rule_TrustedVendor},
         All(VendorCertificate, Set(RVN_ITEM_ID_FILE_CERT_EFFECTIVE_REPUTATION, u32(84))), 0, 0, {}},
        {"dwt", {Get_Rule_DwtTrusted},
         All(Set(RVN_ITEM_ID_DWT_VALIDATION_STATE, u32(3)), Set(RVN_ITEM_ID_DWT_TRUST_PRIVILEGES, u32(1))), 99, 65556, {}},
        {"dwt, not validated", {Get_Rule_DwtTrusted},
         All(Set(RVN_ITEM_ID_DWT_VALIDATION_STATE, u32(1)), Set(RVN_ITEM_ID_DWT_TRUST_PRIVILEGES, u32(1))), 0, 0, {}},
        {"engine trust", {Get_Rule_EngrixTrust}, Set(RVN_ITEM_ID_ENGRIX_TRUST_BITS_MASK, u32(0x440)), 100, 131123, {}},
        {"engine trust 0x20", {Get_Rule_EngrixTrust}, Set(RVN_ITEM_ID_ENGRIX_TRUST_BITS_MASK, u32(0x20)), 0, 0, {}},
        {"trusted installer", {Get_Rule_TrustedInstaller}, Installer, 100, 131082, {}, 8192, 0,
         "Rule: Identify that a file is the main component of a trusted installer using the file's attributes, "
         "certificate reputation, and file reputation.(131082) path match => :\\WINDOWS\\SYSTEM32\\"},
        {"trusted installer, lower case", {Get_Rule_TrustedInstaller},
         All(Installer, Set(RVN_ITEM_ID_NAME, text(u"D:\\WINDOWS\\SYSTEM32\\msiexec.exe"))), 0, 0, {}},
        {"installer by digest", {Get_Rule_TrustedInstallerFileByHash},
         All(Set(RVN_ITEM_ID_FILE_MD5, bytes(HexBytes("39AD69C2E143E719C2FC037040EC7E16"))),
             Set(RVN_ITEM_ID_ZTK_REPUTATION, u32(99))), 100, 131084, {}},
        {"installer by digest, cloud 85", {Get_Rule_TrustedInstallerFileByHash},
         All(Set(RVN_ITEM_ID_FILE_MD5, bytes(HexBytes("39AD69C2E143E719C2FC037040EC7E16"))),
             Set(RVN_ITEM_ID_ZTK_REPUTATION, u32(85))), 0, 0, {}},
        {"obfuscated, trial", {Get_Rule_DetectObfuscation},
         All(Set(RVN_ITEM_ID_NAME, text(u"D:\\CMD.EXE")), Set(RVN_ITEM_ID_PROCESS_COMMAND_LINE, text(std::u16string(20, u'^')))),
         0, 0, {15}, 8225},
        {"plain command line", {Get_Rule_DetectObfuscation},
         All(Set(RVN_ITEM_ID_NAME, text(u"D:\\CMD.EXE")), Set(RVN_ITEM_ID_PROCESS_COMMAND_LINE, text(u"CMD /C DIR"))),
         0, 0, {}, 8225},
        {"generic, beta", {Get_Rule_GenericRule},
         All(GenericSources, Set(RVN_ITEM_ID_KTN_FILE_REPUTATION, u32(15)),
             Set(RVN_ITEM_ID_FILE_CERT_EFFECTIVE_REPUTATION, u32(15))), 0, 0, {15}},
        {"generic, source 101", {Get_Rule_GenericRule},
         All(GenericSources, Set(RVN_ITEM_ID_KTN_FILE_REPUTATION, u32(101))), 0, 0, {}},
        {"crowd, beta", {Get_Rule_EntRepCrowdSourced},
         All(Set(RVN_ITEM_ID_ENTERPRISE_SIZE, u64(150)), Set(RVN_ITEM_ID_ENTERPRISE_MIN_LOCAL_REPUTATION, u32(30)),
             Set(RVN_ITEM_ID_ENTERPRISE_AVG_LOCAL_REPUTATION, u32(70)),
             Set(RVN_ITEM_ID_ENTERPRISE_MAX_LOCAL_REPUTATION, u32(99)),
             Set(RVN_ITEM_ID_PROFILE_FEATURE_FILE_CREATE_TIME, u64(FileTime(kNow - 10 * kDay))),
             Set(RVN_ITEM_ID_ZTK_PREVALENCE, u32(18))),
         0, 0, {70}},
        {"crowd, 100 machines", {Get_Rule_EntRepCrowdSourced},
         All(Set(RVN_ITEM_ID_ENTERPRISE_SIZE, u64(100)),
             Set(RVN_ITEM_ID_PROFILE_FEATURE_FILE_CREATE_TIME, u64(FileTime(kNow - 10 * kDay)))),
         0, 0, {}, 8192, 0, "Rule: EntRepCrowdSourced: Enterprise Size: (100)"},
        {"offline signed", {Get_Rule_OfflineTrustForSignedFiles},
         All(Offline, Set(RVN_ITEM_ID_FILE_SIGNED_BITS, u32(1)),
             Set(RVN_ITEM_ID_FILE_CERT_EFFECTIVE_PUBLIC_KEY_SHA1, bytes(kListedKey))),
         85, 131167, {}},
        {"offline signed, unlisted key", {Get_Rule_OfflineTrustForSignedFiles},
         All(Offline, Set(RVN_ITEM_ID_FILE_SIGNED_BITS, u32(1)),
             Set(RVN_ITEM_ID_FILE_CERT_EFFECTIVE_PUBLIC_KEY_SHA1, bytes(std::vector<std::uint8_t>(20, 5)))),
         0, 0, {}},
    };
    for (const Scenario& r : runs) check(r);
}

// The rules that only mark: their result bits, and the context value stored on the target.
TEST_F(CatalogueExecutor, MarkingRules) {
    // Shared by two rules that mark the same target. The row that lowers the certificate from 99
    // to 70 shows that the mark depends on the signer's reputation and not just on path and
    // subject.
    const Edit chrome = All(Set(RVN_ITEM_ID_NAME, text(u"D:\\PROGRAM FILES\\GOOGLE\\CHROME\\APPLICATION\\CHROME.EXE")),
                            Set(RVN_ITEM_ID_FILE_CERT_EFFECTIVE_PUBLIC_KEY_SUBJECT, text(u"Google Inc")),
                            Set(RVN_ITEM_ID_FILE_CERT_EFFECTIVE_REPUTATION, u32(99)));
    // These rules give no verdict, so reputation and deciding rule stay 0 and the last column
    // carries the check. Plain 1 is the result with nothing marked. The prompt rule returns 9,
    // which is 1 plus bit 8, for mask 0x100, but 1 for mask 0x800000; the application rules return
    // 0xC001, which is 1 plus the bits 0x4000 and 0x8000.
    const Scenario runs[] = {
        {"prompt", {Get_Rule_IntelligentPrompt}, Set(RVN_ITEM_ID_PROFILE_FEATURE_ENVIRONMENT_MASK, u64(0x100)), 0, 0,
         {}, 8193, 0, nullptr, 9},
        {"prompt, mask 0x800000", {Get_Rule_IntelligentPrompt},
         Set(RVN_ITEM_ID_PROFILE_FEATURE_ENVIRONMENT_MASK, u64(0x800000)), 0, 0, {}, 8193, 0, nullptr, 1},
        {"internet facing", {Get_Rule_InternetFacingApps}, chrome, 0, 0, {}, 8224, 0, nullptr, 0xC001},
        {"content interpreter", {Get_Rule_ContentInterpreterApps}, chrome, 0, 0, {}, 8224, 0, nullptr, 0xC001},
        {"content interpreter, certificate 70", {Get_Rule_ContentInterpreterApps},
         All(chrome, Set(RVN_ITEM_ID_FILE_CERT_EFFECTIVE_REPUTATION, u32(70))), 0, 0, {}, 8224, 0, nullptr, 1},
        {"installer certificate", {Get_Rule_TrustedInstallerCert}, Installer, 0, 0, {}, 8192, 0, nullptr, 1},
        {"bypass", {Get_Rule_KtnFileRepBypass}, nullptr, 0, 0, {}, 8192, kFeatureKtnRep, nullptr, 1},
    };
    for (const Scenario& r : runs) check(r);
}

// A trial that still stores the context value on the target (feature 0x04), through the
// host's own log line.
TEST_F(CatalogueExecutor, InterestingFilesStoresTheContextValueAsATrial) {
    // The same target runs with the feature on and off, so the stored value and the log line can
    // be put down to the feature bit and not to the target.
    for (const bool feature : {true, false}) {
        SCOPED_TRACE(feature);
        ResetGlobalsForTest();
        Globals().productId = 1;
        Globals().quiet = true;
        Globals().hostVersionNumber = 300;
        SetHostVersion(ParseVersion("2.1.4.1590.1"));
        Globals().featureBits = kFeatureComputed | (feature ? kFeatureInterestingFiles : 0);
        rules_test::TraceLines lines;
        RvnUrlObject actor(u"http://actor.test/"), target(u"http://target.test/");
        // The target of the second pass may have the address of the first, so its answers must be
        // gone before the scene is described.
        data->answers.clear();
        Scene scene{*data, &target};
        scene.t(RVN_ITEM_ID_ZTK_NETWORK_STATUS, i32(1));
        scene.t(RVN_ITEM_ID_NAME, text(u"D:\\PROGRAM FILES\\APP\\APP.EXE"));
        scene.t(RVN_ITEM_ID_FILE_SIGNED_BITS, u32(1));
        RuleRunRecord record{};
        RuleEventContext ctx{};
        ctx.runRecord = &record;
        std::vector<BetaRuleRecord> records;
        RuleExecutor({}, {}, {}, 8192, SECURITY_LEVEL_DEFAULT)
            .Execute({Get_Rule_IdentifyInterestingFiles}, ctx, host, &actor, &target, records);
        RvnItem value{};
        // The same id that the trace line below prints in decimal: 0x3FFEA4 is 4193956. A change
        // to one has to be made to both.
        value.id = 0x3FFEA4;
        // 0 means the value was found and 4 that it is absent. This one is an ASSERT because the
        // next line reads the value.
        ASSERT_EQ(target.GetAttribute(value), feature ? 0u : 4u);
        if (feature) EXPECT_EQ(value.value.get_uint32(), 0x4u);  // signed without key digests
        EXPECT_EQ(lines.count("Setting attribute 4193956"), feature ? 1 : 0);
        EXPECT_EQ(target.GetReputation(), 0);
        EXPECT_EQ(ctx.attributeFlags, 0u);  // the trial's context was a copy
    }
}

// Runs where the order of the table decides.
TEST_F(CatalogueExecutor, OrderOfTheRulesDecides) {
    // The bypass rule stands first because its mark has to be in the context before the two
    // lookups run. The enterprise lookup stands ahead of the cloud lookup, and the merge comes
    // last.
    const std::vector<RuleGetter> lookups = {Get_Rule_KtnFileRepBypass, Get_Rule_AdminFileRep, Get_Rule_KtnFileRep,
                                             Get_Rule_IntelligentPrompt, Get_Rule_GenericRule};
    // The signed rule leads, so a signed file with a listed key gets its 85 before the old variant
    // could give the same file 70.
    const std::vector<RuleGetter> offline = {Get_Rule_OfflineTrustForSignedFiles, Get_Rule_OfflineHandlingOldRvn,
                                             Get_Rule_OfflineHandlingNewRvn, Get_Rule_OfflineHandlingHighSecurity};
    // Both lookups would answer 99 here, so the reputation alone cannot tell them apart. The
    // deciding id can: 131074 is the enterprise rule, which comes first in the table. With the
    // bypass active neither decides, and the 99 turns up as the merge's trial.
    const Edit native_image = All(Set(RVN_ITEM_ID_NAME, text(u"D:\\WINDOWS\\ASSEMBLY\\NATIVEIMAGES_V4.0\\A\\A.NI.DLL")),
                                  Set(RVN_ITEM_ID_KTN_FILE_REPUTATION, u32(99)),
                                  Set(RVN_ITEM_ID_ENTERPRISE_FILE_REPUTATION, u32(99)));
    // Two sources say 15, enough for the merge to record a trial of 15 whenever it runs. An empty
    // trial list in the status 2 row therefore shows that the merge was not reached, where the
    // status 1 row has {15}.
    const Edit generic_dirty = All(GenericSources, Set(RVN_ITEM_ID_FILE_CERT_EFFECTIVE_REPUTATION, u32(15)),
                                   Set(0x201CA4, u32(15)));
    const Scenario runs[] = {
        // The bypass bit silences both lookups; without feature 0x02 the enterprise value decides.
        {"bypassed (the merge ignores the bit)", lookups, native_image, 0, 0, {99}, 8192, kFeatureKtnRep},
        {"not bypassed", lookups, native_image, 99, 131074, {}, 8192, 0},
        // A missing cloud value at status 2 ends the event's run: the merge after it never runs.
        {"missing cloud, status 2", {Get_Rule_KtnFileRep, Get_Rule_GenericRule},
         All(generic_dirty, Drop(RVN_ITEM_ID_KTN_FILE_REPUTATION), Set(RVN_ITEM_ID_ZTK_NETWORK_STATUS, i32(2))), 0, 0,
         {}, 8192, 0, "Ktn File rep failed: 0, 2"},
        {"missing cloud, status 1", {Get_Rule_KtnFileRep, Get_Rule_GenericRule},
         All(generic_dirty, Drop(RVN_ITEM_ID_KTN_FILE_REPUTATION)), 0, 0, {15}},
        // Offline: the variant by feature 0x20; HighSecurity only where Old left the file alone.
        {"offline, new (trial)", offline, Offline, 0, 0, {70}, 8192, kFeatureOfflineHandling},
        {"offline, old", offline, Offline, 70, 262242, {}, 8192, 0},
        {"offline, old withholds", offline, All(Offline, Set(RVN_ITEM_ID_PROFILE_FEATURE_ENVIRONMENT_MASK, u64(2))),
         50, 196707, {}, 8192, 0},
        {"offline, signed first", offline,
         All(Offline, Set(RVN_ITEM_ID_FILE_SIGNED_BITS, u32(1)),
             Set(RVN_ITEM_ID_FILE_CERT_EFFECTIVE_PUBLIC_KEY_SHA1, bytes(kListedKey))),
         85, 131167, {}},
        {"online", offline, All(Offline, Set(RVN_ITEM_ID_ZTK_NETWORK_STATUS, i32(1))), 0, 0, {}},
    };
    for (const Scenario& r : runs) check(r);
}

// --- verification samples ------------------------------------------------------------

std::vector<std::uint8_t> Digest(const std::string& bytes, const EVP_MD* md) {
    // Sized for the largest digest and then cut to the length OpenSSL reports: 16 bytes for MD5,
    // 20 for SHA-1 and 32 for SHA-256.
    std::vector<std::uint8_t> out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), out.data(), &n, md, nullptr);
    out.resize(n);
    return out;
}

// Reads one string from the US English, Unicode string table (040904B0) of a version resource. A
// key that is not there gives an empty string, which Sample takes as a reason to leave the
// attribute out.
std::u16string VersionText(const std::vector<std::byte>& block, const char16_t* key) {
    host::resources::VersionValue v;
    if (host::resources::query_version_value(block, std::u16string(u"\\StringFileInfo\\040904B0\\") + key, v) != 0)
        return {};
    // The offset counts bytes from the start of the block, while the length is used as a number of
    // UTF-16 units. The text is copied out, so the result does not depend on the block, and
    // trailing NULs are cut so that they do not become part of the value.
    const auto* p = reinterpret_cast<const char16_t*>(block.data() + v.offset);
    std::u16string text(p, v.length);
    while (!text.empty() && text.back() == 0) text.pop_back();
    return text;
}

// A sample as the providers would describe it: name, version resource, digests and the
// section count read off the built file; the profile values from a profiler double.
Edit Sample(const std::string& file) {
    const std::string path = std::string(CATALOGUE_SAMPLES) + "/" + file;
    std::ifstream in(path, std::ios::binary);
    // The trailing underscore keeps this from hiding the bytes() helper, which the lambda below
    // calls for the digests.
    const std::string bytes_{std::istreambuf_iterator<char>(in), {}};
    EXPECT_FALSE(bytes_.empty()) << path;
    std::vector<std::byte> block;
    EXPECT_EQ(host::resources::read_version_resource(path, block), 0u) << path;
    // Stays 0 when the file is too short to hold the header, which then shows up as a wrong
    // section count.
    std::uint16_t sections = 0;
    if (bytes_.size() > 0x40) {
        std::uint32_t pe = 0;
        // In a PE file the 4 bytes at 0x3C give the offset of the PE header. The section count
        // follows 6 bytes into that header, after the 4-byte signature and the 2-byte machine
        // field: with a header at 0x80 it is read from 0x86. The copy avoids reading through a
        // pointer that may not be aligned.
        std::memcpy(&pe, bytes_.data() + 0x3C, 4);
        if (pe + 8 <= bytes_.size()) std::memcpy(&sections, bytes_.data() + pe + 6, 2);
    }
    // Widens the file name one character at a time, which is right for ASCII names. The cases
    // spell the names in capitals, in keeping with rules that compare paths by case.
    const std::u16string name = u"D:\\HALVO\\SAMPLES\\" + std::u16string(file.begin(), file.end());
    const std::u16string product = VersionText(block, u"ProductName"), company = VersionText(block, u"CompanyName"),
                         product_version = VersionText(block, u"ProductVersion"),
                         file_version = VersionText(block, u"FileVersion");
    const auto md5 = Digest(bytes_, EVP_md5()), sha1 = Digest(bytes_, EVP_sha1()), sha256 = Digest(bytes_, EVP_sha256());
    const std::uint64_t size = bytes_.size();
    return [=](Scene& s) {
        s.t(RVN_ITEM_ID_NAME, text(name));
        // An empty string from VersionText means that the resource lacks the key, so the attribute
        // is left absent and not served as empty text.
        if (!product.empty()) s.t(RVN_ITEM_ID_VERSION_RESOURCE_PRODUCT_NAME, text(product));
        if (!company.empty()) s.t(RVN_ITEM_ID_VERSION_RESOURCE_COMPANY_NAME, text(company));
        if (!product_version.empty()) s.t(RVN_ITEM_ID_VERSION_RESOURCE_PRODUCT_VERSION, text(product_version));
        if (!file_version.empty()) s.t(RVN_ITEM_ID_VERSION_RESOURCE_FILE_VERSION, text(file_version));
        s.t(RVN_ITEM_ID_FILE_MD5, bytes(md5));
        s.t(RVN_ITEM_ID_FILE_SHA1, bytes(sha1));
        s.t(RVN_ITEM_ID_FILE_SHA256, bytes(sha256));
        s.t(RVN_ITEM_ID_FILE_TYPE_MASK, u64(0x10));
        s.t(RVN_ITEM_ID_FILE_SIGNED_BITS, u32(0));
        s.t(RVN_ITEM_ID_VERSION_OS, u64(0x000A000000004A61));
        s.t(RVN_ITEM_ID_VERSION_CONTENT, u64(1));
        s.t(RVN_ITEM_ID_PROFILE_FEATURE_FILE_SIZE, u64(size));
        s.t(RVN_ITEM_ID_PROFILE_FEATURE_NUMBER_OF_SECTIONS, u64(sections));
        s.t(RVN_ITEM_ID_PROFILE_FEATURE_NUMBER_OF_FUNCTION_IMPORTS, u64(1));
        s.t(RVN_ITEM_ID_PROFILE_FEATURE_NUMBER_OF_DLL_IMPORTS, u64(1));
        // Read as bytes from the low end this is 0x50, 0x3C, 0x28, 0x14, 0x0A, none of them zero.
        // The fingerprint test replaces the third with 0 and expects the sample to be refused.
        s.t(RVN_ITEM_ID_PROFILE_FEATURE_PHYSICAL_SECTION_RATIOS, u64(0x0000000A14283C50));
        s.t(RVN_ITEM_ID_PROFILE_FEATURE_VIRTUAL_SECTION_RATIOS, u64(0x0000000A14283C50));
        // One day old by the fixed clock, so the age does not depend on when the sample was built.
        s.t(RVN_ITEM_ID_PROFILE_FEATURE_FILE_CREATE_TIME, u64(FileTime(kNow - kDay)));
        // These are served as 0 and not left out, since the fingerprint checks look at the values
        // and treat a missing attribute differently. Some have to be 0: an overlay size of 16 or a
        // static mask of 0x40000 makes the install sample fail.
        for (std::uint32_t id :
             {std::uint32_t{RVN_ITEM_ID_PROFILE_FEATURE_FILE_ATTRIBUTES}, std::uint32_t{RVN_ITEM_ID_PROFILE_FEATURE_FILE_PE_TIME},
              std::uint32_t{RVN_ITEM_ID_PROFILE_FEATURE_PACKED_HEURISTIC},
              std::uint32_t{RVN_ITEM_ID_PROFILE_FEATURE_PUBLIC_PACKER_TYPE},
              std::uint32_t{RVN_ITEM_ID_PROFILE_FEATURE_APPENDED_DATA_SIZE},
              std::uint32_t{RVN_ITEM_ID_PROFILE_FEATURE_OVERLAY_SIZE},
              std::uint32_t{RVN_ITEM_ID_PROFILE_FEATURE_NUMBER_OF_FUNCTION_EXPORTS},
              std::uint32_t{RVN_ITEM_ID_PROFILE_FEATURE_INITIALIZED_DATA_SECTION_SIZE},
              std::uint32_t{RVN_ITEM_ID_PROFILE_FEATURE_STATIC_MASK}, std::uint32_t{RVN_ITEM_ID_PROFILE_FEATURE_API_USAGE},
              std::uint32_t{RVN_ITEM_ID_PROFILE_FEATURE_ENVIRONMENT_MASK},
              std::uint32_t{RVN_ITEM_ID_PROFILE_FEATURE_LOCATION_MASK}})
            s.t(id, u64(0));
        // Present with value 0, which counts as an answer. Without the attribute the install
        // sample is not recognised and the rule returns 0x201.
        s.t(RVN_ITEM_ID_ZTK_REPUTATION, u32(0));
    };
}
// Applied on top of the install sample for product 28650, this changes which rule decides, from
// 65572 to 196643, while the reputation stays 1.
Edit Enterprise() {
    return All(Set(RVN_ITEM_ID_ENTERPRISE_FILE_REPUTATION, u32(0)), Set(RVN_ITEM_ID_ZTK_PREVALENCE, u32(1)),
               Set(RVN_ITEM_ID_ENTERPRISE_SIZE, u64(150)));
}

// The built samples through the four verification rules, in table order, and a cloud rule
// after them that a recognised sample never reaches.
TEST_F(CatalogueExecutor, BuiltSamplesAreRecognised) {
    // The cloud rule is last so that it shows whether the others let a file through. The harness
    // sample with cloud 15 ends at 50 by rule 65573; with an unlisted digest, or none, it falls
    // through to the cloud's 15 by rule 196612.
    const std::vector<RuleGetter> verification = {Get_Rule_TestSampleTRv3, Get_Rule_TestSampleCommonBase,
                                                  Get_Rule_TestSampleNoQrx, Get_Rule_TestSampleLivgard,
                                                  Get_Rule_KtnFileRep};
    const Edit cloud15 = [](Scene& s) { Cloud(15, s); };
    // The harness fingerprint on a file that is not the sample: every field matches, the
    // digest is not listed.
    const Edit forged = All(cloud15, Set(RVN_ITEM_ID_FILE_SHA256, bytes(std::vector<std::uint8_t>(32, 0x5A))));
    struct Case {
        const char* what;
        std::string file;
        std::uint32_t product, version;
        Edit extra;
        std::uint16_t reputation;
        std::uint32_t deciding;
    };
    // The rows vary one condition at a time from a recognised sample. The host version limit lies
    // between 213, where the TRv3 sample is left alone, and 214, where it gets 1. The harness
    // sample needs the right product: 16040 gives 50 and 28650 gives nothing.
    const Case cases[] = {
        {"install sample, product 16040", "HALVOINSTALLTEST.EXE", 16040, 300, nullptr, 1, 196643},
        {"install sample, product 28650 without enterprise", "HALVOINSTALLTEST.EXE", 28650, 300, nullptr, 1, 65572},
        {"install sample, product 28650 with enterprise", "HALVOINSTALLTEST.EXE", 28650, 300, Enterprise(), 1, 196643},
        {"install sample, section count off", "HALVOINSTALLTEST.EXE", 16040, 300,
         Set(RVN_ITEM_ID_PROFILE_FEATURE_NUMBER_OF_SECTIONS, u64(5)), 0, 0},
        {"harness sample", "HALVOHARNESS1.EXE", 16040, 300, nullptr, 50, 65573},
        {"harness sample, product class 1", "HALVOHARNESS1.EXE", 28650, 300, nullptr, 0, 0},
        {"harness sample, cloud 15", "HALVOHARNESS1.EXE", 16040, 300, cloud15, 50, 65573},
        {"harness fingerprint, digest not listed", "HALVOHARNESS1.EXE", 16040, 300, forged, 15, 196612},
        {"harness fingerprint, no digest", "HALVOHARNESS1.EXE", 16040, 300,
         All(cloud15, Drop(RVN_ITEM_ID_FILE_SHA256)), 15, 196612},
        {"TRv3 sample", "HALVOTRV3SAMPLE.EXE", 16040, 214, nullptr, 1, 65570},
        {"TRv3 sample, host 213", "HALVOTRV3SAMPLE.EXE", 16040, 213, nullptr, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ResetGlobalsForTest();
        // Product and version are set in the globals for each case, although SetUp initialised the
        // event manager with 1 and 300; changing them here is enough to change the rules' answers.
        Globals().productId = c.product;
        Globals().hostVersionNumber = c.version;
        Globals().quiet = true;
        SetHostVersion(ParseVersion("2.1.4.1590.1"));
        Globals().featureBits = kFeatureComputed;
        RvnUrlObject actor(u"http://actor.test/"), target(u"http://target.test/");
        data->answers.clear();
        Scene scene{*data, &target};
        // The sample comes first and the extra edit second, so the edit can replace or drop what
        // the sample supplies. The network status is written last, so unlike in check() an extra
        // edit cannot change it.
        Sample(c.file)(scene);
        if (c.extra) c.extra(scene);
        scene.t(RVN_ITEM_ID_ZTK_NETWORK_STATUS, i32(1));
        RuleRunRecord record{};
        RuleEventContext ctx{};
        ctx.runRecord = &record;
        std::vector<BetaRuleRecord> records;
        RuleExecutor({}, {}, {}, 8192, SECURITY_LEVEL_DEFAULT).Execute(verification, ctx, host, &actor, &target, records);
        EXPECT_EQ(target.GetReputation(), c.reputation);
        EXPECT_EQ(ctx.decidingRuleId, c.deciding);
    }
}

TEST_F(CatalogueExecutor, SampleFingerprintChecksAndTheirLines) {
    // The second argument is how many bytes are examined, starting from the lowest. In
    // 0x0100010101 the fourth byte is 0, so five bytes fail. With a count of 0 or below there is
    // nothing to examine and the answer is true, even for the value 0.
    EXPECT_TRUE(AllBytesNonZero(0x0101010101, 5));
    EXPECT_FALSE(AllBytesNonZero(0x0100010101, 5));
    EXPECT_TRUE(AllBytesNonZero(0, 0));
    EXPECT_TRUE(AllBytesNonZero(0, -1));
    struct Case {
        const char* what;
        Edit edit;
        std::uint32_t result;
        const char* line;
    };
    // 0x1004 is recognised and 1 is no match. Bit 0x200 is added when an attribute was missing:
    // 0x1004 becomes 0x1204 for an optional feature, which does not prevent recognition. The bit
    // is kept when a later check fails, hence 0x201 for the missing optional value followed by the
    // wrong overlay size. A missing cloud reputation also gives 0x201, but there the absence
    // itself prevents the match.
    const Case cases[] = {
        {"recognised", nullptr, 0x1004, nullptr},
        {"other name", Set(RVN_ITEM_ID_NAME, text(u"D:\\HALVO\\OTHER.EXE")), 1, nullptr},
        {"product name case", Set(RVN_ITEM_ID_VERSION_RESOURCE_PRODUCT_NAME, text(u"halvo installation verification sample for testing")), 1,
         "Installation check failed:  RVN_ITEM_ID_VERSION_RESOURCE_PRODUCT_NAME is missing"},
        {"signed", Set(RVN_ITEM_ID_FILE_SIGNED_BITS, u32(1)), 1,
         "Installation check failed:  RVN_ITEM_ID_FILE_SIGNED_BITS has unexpected data"},
        {"ratio with a zero byte", Set(RVN_ITEM_ID_PROFILE_FEATURE_PHYSICAL_SECTION_RATIOS, u64(0x0A14003C50)), 1,
         "Installation check failed:  PHYSICAL_SECTION_RATIOS has unexpected value"},
        {"excluded static bit", Set(RVN_ITEM_ID_PROFILE_FEATURE_STATIC_MASK, u64(0x40000)), 1,
         "Installation check failed:  STATIC_MASK has unexpected value"},
        {"optional feature missing", Drop(RVN_ITEM_ID_PROFILE_FEATURE_ADD_REMOVE_PROGRAMS), 0x1204, nullptr},
        {"optional missing, then a mismatch", All(Drop(RVN_ITEM_ID_PROFILE_FEATURE_AUTO_RUN_ENABLED),
                                                   Set(RVN_ITEM_ID_PROFILE_FEATURE_OVERLAY_SIZE, u64(16))),
         0x201, "Installation check failed:  RVN_ITEM_ID_PROFILE_FEATURE_OVERLAY_SIZE has unexpected data"},
        {"cloud reputation missing", Drop(RVN_ITEM_ID_ZTK_REPUTATION), 0x201, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ResetGlobalsForTest();
        Globals().productId = 16040;
        Globals().hostVersionNumber = 300;
        Globals().quiet = true;
        // One per case, so that a line written in an earlier case cannot satisfy this one's count.
        rules_test::TraceLines lines;
        RvnUrlObject target(u"http://target.test/");
        data->answers.clear();
        Scene scene{*data, &target};
        Sample("HALVOINSTALLTEST.EXE")(scene);
        // The four features that Sample does not supply. They have to be here before the case's
        // edit, because the cases for a missing optional feature drop one of them and rely on the
        // others being present.
        scene.t(RVN_ITEM_ID_PROFILE_FEATURE_ADD_REMOVE_PROGRAMS, u64(0));
        scene.t(RVN_ITEM_ID_PROFILE_FEATURE_FILE_REGISTERED_AS_A_SERVICE, u64(0));
        scene.t(RVN_ITEM_ID_PROFILE_FEATURE_AUTO_RUN_ENABLED, u64(0));
        scene.t(RVN_ITEM_ID_PROFILE_FEATURE_INTERNET_ZONE, u64(0));
        scene.t(RVN_ITEM_ID_ZTK_NETWORK_STATUS, i32(1));
        if (c.edit) c.edit(scene);
        RuleRunRecord record{};
        RuleEventContext ctx{};
        ctx.runRecord = &record;
        // The rule is called directly, not through the executor, because the case is about its raw
        // result bits. No actor is passed: the fingerprint is a matter of the target alone.
        EXPECT_EQ(Get_Rule_TestSampleNoQrx()->Execute(&host, &ctx, 8192, nullptr, &target), c.result);
        if (c.line) EXPECT_EQ(lines.count(c.line), 1);
    }
}

}  // namespace
