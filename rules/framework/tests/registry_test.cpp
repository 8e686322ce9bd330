// The registry over rules of the test's own: registration order and lists, lookups,
// a null getter, a second initialisation, and the interface export.
#include <gtest/gtest.h>

#include "rules/framework/globals.h"
#include "rules/framework/registry.h"
#include "rules/framework/tests/fake_host.h"

namespace {

using namespace rvn_content;
using namespace Rvn;
using rules_fw_test::FakeHost;

constexpr std::uint32_t kPreOnly[] = {8192};
// The higher event comes first on purpose or not, but the registrations are reported in map order,
// 8192 before 8225, whatever the order here.
constexpr std::uint32_t kPreAndPost[] = {8225, 8192};

// Hands its table to Rule without a length; rows must point at three entries, as both tables below
// do.
struct Plain final : Rule {
    Plain(std::uint32_t id, const SecurityRow* rows, const std::uint32_t* events, std::uint32_t n)
        : Rule(id, u"Plain rule", rows, n, events, 1, 3, 100, 3) {}
    std::uint32_t Evaluate(IRvnRulesEngineHost*, RuleEventContext*, std::uint32_t, IRvnBaseObject*,
                           IRvnBaseObject*) override {
        return 1;
    }
};

const SecurityRow kOn[3] = {{1, RULE_STATE_ON, 0}, {2, RULE_STATE_ON, 0}, {3, RULE_STATE_ON, 0}};
// Off at levels 1 and 2 and on evaluate at 3, which lets a test see that a rule that is off is
// listed all the same.
const SecurityRow kOffBelowHigh[3] = {{1, RULE_STATE_OFF, 0}, {2, RULE_STATE_OFF, 0}, {3, RULE_STATE_EVALUATE, 0}};

IRvnRule* first() {
    // A function-local static gives the same rule on every call, so tests may compare the pointer
    // from GetRule with second() or third().
    static Plain r(0x10001, kOn, kPreAndPost, 2);
    return &r;
}
IRvnRule* second() {
    static Plain r(0x20002, kOffBelowHigh, kPreOnly, 1);
    return &r;
}
IRvnRule* third() {
    static Plain r(0x10003, kOn, kPreAndPost, 2);
    return &r;
}

class Registry : public ::testing::Test {
protected:
    void SetUp() override {
        ResetGlobalsForTest();
        Globals().productId = 1;  // lines through the host, no disk log
    }
    void TearDown() override { ResetGlobalsForTest(); }
    // The level is not an argument of GetRulesForEvent, so it is set on the fixture's host first.
    // A null list pointer is turned into an empty vector, and n is then not used.
    std::vector<RuleGetter> list(std::uint32_t event, std::uint32_t level, RvnRules& rules) {
        host.level = level;
        const RuleGetter* p = nullptr;
        std::uint32_t n = 99;
        EXPECT_EQ(rules.GetRulesForEvent(event, &p, &n), 0u);
        return p ? std::vector<RuleGetter>(p, p + n) : std::vector<RuleGetter>{};
    }
    FakeHost host;
};

TEST_F(Registry, RegistersInTableOrderForEveryEventAndLevel) {
    RvnRules rules({first, second, third});
    // A null host is refused with 1 before anything is registered: the order map checked below
    // starts at 0 and holds three entries, not six.
    EXPECT_EQ(rules.Init(nullptr, 1), 1u);
    ASSERT_EQ(rules.Initialize(&host, 1, 214), 0u);
    EXPECT_EQ(list(8192, 2, rules), (std::vector<RuleGetter>{first, second, third}));  // off rules too
    // The second rule names only event 8192, so it drops out here while the order of the other two
    // stays.
    EXPECT_EQ(list(8225, 3, rules), (std::vector<RuleGetter>{first, third}));
    EXPECT_TRUE(list(36880, 2, rules).empty());
    // No row has level 7, and the lookup answers with an empty list instead of an error.
    EXPECT_TRUE(list(8192, 7, rules).empty());
    EXPECT_TRUE(list(8225, 7, rules).empty());  // and asking added nothing
    EXPECT_EQ(rules.GetRule(0x20002), second());
    EXPECT_EQ(rules.GetRule(12345), nullptr);
    // Unlike the unknown id 12345, which gives null, 11111 throws, so a caller cannot treat the
    // two alike.
    EXPECT_THROW(rules.GetRule(11111), std::runtime_error);
    // The map goes from position to rule id, counted from 0 in table order.
    EXPECT_EQ(rules.GetRuleMap(), (std::map<std::uint32_t, std::uint32_t>{{0, 0x10001}, {1, 0x20002}, {2, 0x10003}}));

    // One line per event and level, in map order (event, then level).
    EXPECT_EQ(host.count("registered for event"), 6 + 3 + 6);
    // The log prints the id in decimal: 0x10001 is 65537, and 0x20002 in the next check is 131074.
    EXPECT_EQ(host.count("Rule: Plain rule (65537) : registered for event RVN_EVENT_LOAD_LIBRARY_PRE (8192) "
                         "security LOW as state on"),
              1);
    EXPECT_EQ(host.count("Rule: Plain rule (131074) : registered for event RVN_EVENT_LOAD_LIBRARY_PRE (8192) "
                         "security HIGH as state evaluate"),
              1);

    // A second host: lists and index unchanged, the order map gains the rules again.
    FakeHost other;
    ASSERT_EQ(rules.Initialize(&other, 1, 214), 0u);
    EXPECT_EQ(list(8192, 2, rules), (std::vector<RuleGetter>{first, second, third}));
    // Three entries from the first host and three from the second; position 5 is the third rule
    // again.
    EXPECT_EQ(rules.GetRuleMap().size(), 6u);
    EXPECT_EQ(rules.GetRuleMap().at(5), 0x10003u);
    rules.Shutdown();
    EXPECT_EQ(rules.GetRule(0x10003), third());  // registrations stay
}

TEST_F(Registry, ANullGetterStopsRegistrationWithFive) {
    RvnRules rules({first, nullptr, third});
    // The first rule is registered, the null getter ends the loop with 5, and the third is never
    // reached. What was registered before the stop stays, hence one entry in the map.
    EXPECT_EQ(rules.Initialize(&host, 1, 214), 5u);
    EXPECT_EQ(rules.GetRuleMap().size(), 1u);
    EXPECT_EQ(rules.GetRule(0x10003), nullptr);
    EXPECT_EQ(rules.RegisterRule(nullptr), 5u);
}

TEST_F(Registry, InitializeVariantsSetVersionAndQuietMode) {
    struct Case {
        std::uint32_t number;
        const char* expected;  // the derived host version
    };
    for (const Case& c : {Case{1, "1"}, Case{213, "2.1.3"}, Case{214, ""}}) {
        // The reset matters for the last case: a version left over from 213 would hide that 214
        // derives none at this point.
        ResetGlobalsForTest();
        RvnRules rules({});
        ASSERT_EQ(rules.Initialize(&host, 16040, c.number), 0u);
        // Number 1 is stored as 100, while the version derived from it is still "1"; other numbers
        // are kept as given.
        EXPECT_EQ(GetHostVersionNumber(), c.number == 1 ? 100u : c.number);
        EXPECT_EQ(GetHostVersion(), *c.expected ? ParseVersion(c.expected) : FivePartVersion{}) << c.number;
        EXPECT_EQ(GetProductId(), 16040u);
        EXPECT_FALSE(IsQuietMode());
    }
    // A host that tells its five-part version itself. The number 100 passed along with it must
    // then not be turned into a version.
    struct Info final : IRuleHostInfo {
        FivePartVersion v{{2, 1, 4, 1590, 1}};
        const FivePartVersion* HostVersion() override { return &v; }
        const FivePartVersion* SecondVersion() override { return &v; }
        std::uint32_t GetHostIdCount() override { return 0; }
        bool CopyHostIds(std::uint32_t*, std::uint32_t) override { return false; }
    } info;
    ResetGlobalsForTest();
    RvnRules rules({});
    ASSERT_EQ(rules.Initialize2(&host, &info, 16040, 100), 0u);
    EXPECT_EQ(GetHostVersion(), info.v);  // given: not derived from 100
    // Initialises the same object again, this time in quiet mode. The loop above showed the flag
    // stays false after a plain Initialize.
    ASSERT_EQ(rules.InitializeQuiet(&host, 16040, 214), 0u);
    EXPECT_TRUE(IsQuietMode());
}

}  // namespace
