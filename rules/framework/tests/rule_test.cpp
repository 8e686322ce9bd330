// The Rule base: its gates, the names line of an event, state lookups, and the feature
// bits and host version it learns on the way.
#include <functional>

#include <cstring>

#include <gtest/gtest.h>

#include "host/text/utf.h"
#include "rules/common/verdict.h"
#include "rules/framework/context.h"
#include "rules/framework/features.h"
#include "rules/framework/globals.h"
#include "rules/framework/rule.h"
#include "rules/framework/tests/fake_host.h"

namespace {

using namespace rvn_content;
using namespace Rvn;
using rules_fw_test::FakeHost;
using rules_fw_test::object;

// The default events of ProbeRule, broad enough that the gate tests need not build a list for each
// event.
constexpr std::uint32_t kAllEvents[] = {8192, 8193, 8208, 8209, 8224, 8225, 8288, 8304, 36881, 36912, 37120};

// Counts how often the test proper ran and returns whatever result is set. Its id 0x1013F is 65855
// in decimal and its low 16 bits are 319; the log lines checked below show both forms.
struct ProbeRule final : Rule {
    ProbeRule(const SecurityRow* rows, std::uint32_t product_class, std::uint32_t minimum, std::uint32_t phase,
              const std::uint32_t* events = kAllEvents, std::uint32_t count = std::size(kAllEvents))
        : Rule(0x1013F, u"Probe rule", rows, count, events, 30, product_class, minimum, phase) {}
    std::uint32_t Evaluate(IRvnRulesEngineHost*, RuleEventContext*, std::uint32_t, IRvnBaseObject*,
                           IRvnBaseObject*) override {
        ++evaluations;
        return result;
    }
    int evaluations = 0;
    std::uint32_t result = RULE_RESULT_NO_VERDICT;
};

// The third column differs per row, so a lookup that picked the wrong row would show in the
// connectivity level.
const SecurityRow kAllOn[3] = {{1, RULE_STATE_ON, 0}, {2, RULE_STATE_ON, 1}, {3, RULE_STATE_ON, 2}};

class RuleBase : public ::testing::Test {
protected:
    void SetUp() override { ResetGlobalsForTest(); }
    void TearDown() override { ResetGlobalsForTest(); }
    // Lines go to the host in quiet mode, whatever the product.
    void host_of(const char* version, std::uint32_t number, std::uint32_t product) {
        // The reset must come first, since everything after it is written into the globals. It
        // also clears computed feature bits, which would otherwise be kept from an earlier
        // version.
        ResetGlobalsForTest();
        Globals().quiet = true;
        Globals().productId = product;
        Globals().hostVersionNumber = number;
        // An empty version leaves the host version unknown, so that Execute has to find it out for
        // itself.
        if (*version) SetHostVersion(ParseVersion(version));
        // Throughout these tests object 1 is the target and object 2 the actor.
        host.name(object(1), u"C:\\TARGET.EXE");
        host.name(object(2), u"C:\\ACTOR.EXE");
    }
    FakeHost host;
};

TEST_F(RuleBase, GatesDecideWhetherTheTestRuns) {
    struct Case {
        const char* version;
        std::uint32_t number, product, rule_class, minimum, phase, event;
        bool evaluated;
        const char* line;  // a gate's message, or null
    };
    // Gates that are not under test are held open: rule class 3 passes for product 1, minimum 100
    // passes for 213 and 214, and phase 3 does not block. In the first row phase 1 stops a
    // process-created event but lets a reputation-change rescan through, and phase 2 does the
    // reverse kind of split with its own two events.
    const Case cases[] = {
        // Phase gate under feature 0x40 (2.1.4.1170 and later), before any message.
        {"2.1.4.1170", 214, 1, 3, 100, 1, RVN_EVENT_CREATE_PROCESS_POST, false, nullptr},
        {"2.1.4.1170", 214, 1, 3, 100, 1, RVN_EVENT_REP_CHANGE_RESCAN, true, nullptr},
        {"2.1.4.1170", 214, 1, 3, 100, 2, RVN_EVENT_FILE_REPUTATION_SCAN, false, nullptr},
        {"2.1.4.1170", 214, 1, 3, 100, 2, RVN_EVENT_PROCESS_IS_RUNNING, true, nullptr},
        {"2.1.4.900", 214, 1, 3, 100, 1, RVN_EVENT_CREATE_PROCESS_POST, true, nullptr},  // no 0x40
        // Version gate.
        {"2.1.3", 213, 1, 3, 214, 3, RVN_EVENT_LOAD_LIBRARY_PRE, false,
         "Rule: Probe rule (65855) exiting: rvn version=213 < m_minimumRvnVersion=214"},
        {"2.1.4", 214, 1, 3, 214, 3, RVN_EVENT_LOAD_LIBRARY_PRE, true, nullptr},
        // Product-class gate: class 0 runs everything.
        {"2.1.4", 214, 20000, 1, 100, 3, RVN_EVENT_LOAD_LIBRARY_PRE, true, nullptr},
        {"2.1.4", 214, 28850, 2, 100, 3, RVN_EVENT_LOAD_LIBRARY_PRE, true, nullptr},
        {"2.1.4", 214, 16040, 1, 100, 3, RVN_EVENT_LOAD_LIBRARY_PRE, false,
         "Rule: Probe rule (65855) exiting: prodClass=2, m_productClass=1"},
        {"2.1.4", 214, 28610, 2, 100, 3, RVN_EVENT_LOAD_LIBRARY_PRE, false,
         "Rule: Probe rule (65855) exiting: prodClass=1, m_productClass=2"},
        {"2.1.4", 214, 16040, 2, 100, 3, RVN_EVENT_LOAD_LIBRARY_PRE, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.version << " product " << c.product << " event " << c.event);
        // A fresh host drops the lines of the case before; the counts below expect exactly one
        // match.
        host = FakeHost{};
        host_of(c.version, c.number, c.product);
        ProbeRule rule(kAllOn, c.rule_class, c.minimum, c.phase);
        // The context is new for each case because it remembers that the names line was logged,
        // which would change the output of the next case.
        RuleEventContext ctx{};
        // The actor is passed before the target, here and in Evaluate.
        const std::uint32_t result = rule.Execute(&host, &ctx, c.event, object(2), object(1));
        // The result is the same whether a gate stops the rule or the test runs without a verdict,
        // so the evaluation counter is what tells the two apart.
        EXPECT_EQ(result, RULE_RESULT_NO_VERDICT);
        EXPECT_EQ(rule.evaluations, c.evaluated ? 1 : 0);
        if (c.line) EXPECT_EQ(host.count(c.line), 1);
        if (!c.evaluated && !c.line) EXPECT_TRUE(host.lines.empty());  // the phase gate says nothing
        if (c.evaluated) {
            EXPECT_EQ(host.count("Rule: Probe rule (65855) : entering"), 1);
            // The closing line carries only the low 16 bits of the id: 0x1013F & 0xFFFF is 319.
            EXPECT_EQ(host.count("Rule: (319) : exiting"), 1);
        }
    }
}

TEST_F(RuleBase, NamesAreReadOncePerEventAndMissingOnesMarkGateExits) {
    host_of("2.1.3", 213, 1);
    // With the entry gone the host answers 4 for the target's name, while the actor's name is
    // still there.
    host.answers.erase({object(1), RVN_ITEM_ID_NAME});  // the target has no name
    // The host is 213: the first rule wants at least 214 and leaves at the version gate, the
    // second wants 100 and is evaluated. Both see the same missing name.
    ProbeRule first(kAllOn, 3, 214, 3), second(kAllOn, 3, 100, 3);
    RuleEventContext ctx{};
    // 0x201 is no verdict joined with the attribute-missing bit. The gate exit has to carry that
    // bit although the rule's own test never ran.
    EXPECT_EQ(first.Execute(&host, &ctx, RVN_EVENT_LOAD_LIBRARY_PRE, object(2), object(1)), 0x201u);
    // The actor's path by length and digest, never in clear.
    EXPECT_EQ(host.count("Execute Rules  EventId 8192 Actor: " + host::text::to_utf8(TextForLog(u"C:\\ACTOR.EXE")) +
                         " Target: <undefined>"),
              1);
    // "C:\ACTOR.EXE" has 12 characters.
    EXPECT_EQ(host.count("Actor: length 12 digest "), 1);
    EXPECT_EQ(host.count("ACTOR.EXE"), 0);
    EXPECT_EQ(host.count("Rule: Probe rule : missing optional attr: RVN_ITEM_ID_NAME"), 1);
    // This flag in the context is what keeps the second rule from reading and logging the names
    // again.
    EXPECT_EQ(ctx.executeFlags & kExecuteNamesLogged, kExecuteNamesLogged);
    // Taken between the two rules, so any further question to the host by the second one shows as
    // a difference.
    const auto asked = host.requests.size();
    second.result = RULE_RESULT_NO_VERDICT | RULE_RESULT_ATTRIBUTE_MISSING;
    EXPECT_EQ(second.Execute(&host, &ctx, RVN_EVENT_LOAD_LIBRARY_PRE, object(2), object(1)), 0x201u);
    EXPECT_EQ(host.requests.size(), asked);  // no second name read
    EXPECT_EQ(host.count("Execute Rules  EventId"), 1);
    EXPECT_EQ(ctx.missingAttributeCount, 1u);  // counted for the test's result only
    // Without a host: could not judge (0x201), never a verdict, nothing touched.
    const RuleEventContext before = ctx;
    EXPECT_EQ(first.Execute(nullptr, &ctx, RVN_EVENT_LOAD_LIBRARY_PRE, object(2), object(1)), 0x201u);
    EXPECT_EQ(std::memcmp(&before, &ctx, sizeof ctx), 0);
}

TEST_F(RuleBase, StatesMaxStatesAndConnectivityComeFromTheRows) {
    const SecurityRow mixed[3] = {{1, RULE_STATE_ON, 0}, {2, RULE_STATE_BETA, 1}, {3, RULE_STATE_BETA, 2}};
    static constexpr std::uint32_t only8192[] = {8192};
    ProbeRule rule(mixed, 3, 100, 1, only8192, 1);
    EXPECT_EQ(rule.GetState(8192, 2), RULE_STATE_BETA);
    // Event 8225 is not in the rule's list, and an unregistered event reads as off instead of
    // failing.
    EXPECT_EQ(rule.GetState(8225, 2), RULE_STATE_OFF);
    EXPECT_EQ(rule.GetMaxState(1), RULE_STATE_ON);
    EXPECT_TRUE(rule.IsActive(1));
    // Level 2 is in beta, and beta does not count as active although it is not off.
    EXPECT_FALSE(rule.IsActive(2));
    EXPECT_EQ(rule.GetConnectivityLevel(3), 2u);
    // There is no row for level 4; the answer is 0, the same as for a row whose connectivity is 0.
    EXPECT_EQ(rule.GetConnectivityLevel(4), 0u);
    // One event times three rows.
    EXPECT_EQ(rule.GetRegistrations().size(), 3u);

    // The shared tables get their states before rules copy them; a copy keeps its state.
    FillSharedStateTables();
    // Both rules are built only after the tables were filled: a rule copies its rows when
    // constructed, so one built earlier would keep the unfilled states.
    ProbeRule beta(g_betaConnectivity2, 3, 100, 1, only8192, 1), mandatory(g_mandatory, 3, 100, 1, only8192, 1);
    EXPECT_EQ(beta.GetState(8192, 3), RULE_STATE_BETA);
    EXPECT_EQ(beta.GetConnectivityLevel(1), 2u);
    EXPECT_EQ(mandatory.GetState(8192, 1), RULE_STATE_MANDATORY);
}

// A rule whose rows change after construction and are registered again, as a derived
// rule's constructor may do.
struct RebuiltRule final : Rule {
    RebuiltRule(const SecurityRow* rows, const std::uint32_t* events, std::uint32_t count)
        : Rule(0x10140, u"Rebuilt rule", rows, count, events, 30, 3, 1, 1) {}
    // Replaces all three rows, so the argument must hold three. Changing the table alone is not
    // enough: GetState answers from the registrations, and these follow only when
    // BuildRegistrations runs again.
    void Rebuild(const SecurityRow* rows) {
        for (int i = 0; i < 3; ++i) m_securityTable[i] = rows[i];
        BuildRegistrations();
    }
    std::uint32_t Evaluate(IRvnRulesEngineHost*, RuleEventContext*, std::uint32_t, IRvnBaseObject*,
                           IRvnBaseObject*) override {
        return RULE_RESULT_NO_VERDICT;
    }
};

// GetState answers exactly what the registrations hold, for every event and level.
TEST_F(RuleBase, StatesAreTheRegistrationsForEveryEventAndLevel) {
    static constexpr std::uint32_t two[] = {8192, 8225};
    // The repeated event produces the same keys twice, which must neither fail nor disturb the
    // events after it.
    static constexpr std::uint32_t repeated[] = {8192, 8192, 36912};
    const SecurityRow distinct[3] = {{1, RULE_STATE_ON, 0}, {2, RULE_STATE_BETA, 1}, {3, RULE_STATE_EVALUATE, 2}};
    // Two rows claim level 1 and none has level 2. The later row overwrites the earlier, so level
    // 1 ends as beta.
    const SecurityRow same_level[3] = {{1, RULE_STATE_ON, 0}, {1, RULE_STATE_BETA, 1}, {3, RULE_STATE_OFF, 2}};
    // Shares only level 2 with the distinct table. After a rebuild {8192, 1} is left over as on,
    // {8192, 2} goes from beta to on, and {8192, 4} and {8192, 5} are new.
    const SecurityRow other_levels[3] = {{4, RULE_STATE_MANDATORY, 0}, {2, RULE_STATE_ON, 1}, {5, RULE_STATE_ON, 2}};
    struct Case {
        const char* name;
        const SecurityRow* rows;
        const std::uint32_t* events;
        std::uint32_t count;
        const SecurityRow* rebuilt;  // rows registered again, or null
        std::uint32_t event, level, state;  // one answer spelled out
    } cases[] = {
        {"distinct levels", distinct, two, 2, nullptr, 8225, 3, RULE_STATE_EVALUATE},
        {"a later row of the same level wins", same_level, two, 2, nullptr, 8192, 1, RULE_STATE_BETA},
        {"a row registered off", same_level, two, 2, nullptr, 8225, 3, RULE_STATE_OFF},
        {"an event listed twice", distinct, repeated, 3, nullptr, 36912, 2, RULE_STATE_BETA},
        {"no events", distinct, two, 0, nullptr, 8192, 1, RULE_STATE_OFF},
        // The first registration's keys stay in the map beside the new ones.
        {"registered again with other levels: the old key", distinct, two, 2, other_levels, 8192, 1, RULE_STATE_ON},
        {"registered again with other levels: a new key", distinct, two, 2, other_levels, 8225, 4,
         RULE_STATE_MANDATORY},
        {"registered again with other levels: a changed key", distinct, two, 2, other_levels, 8192, 2, RULE_STATE_ON},
    };
    for (const Case& c : cases) {
        RebuiltRule rule(c.rows, c.events, c.count);
        if (c.rebuilt) rule.Rebuild(c.rebuilt);
        // The spelled-out answer is needed beside the sweep below: the sweep compares GetState
        // with the registrations and would not notice if both were wrong in the same way.
        EXPECT_EQ(rule.GetState(c.event, c.level), c.state) << c.name;
        // Includes events 0 and 8193, which no list has, and levels 0 and 6, which no row has, so
        // missing keys are tried as well: 5 events by 7 levels, 35 questions per case.
        for (std::uint32_t event : {0u, 8192u, 8193u, 8225u, 36912u})
            for (std::uint32_t level = 0; level <= 6; ++level) {
                const auto it = rule.GetRegistrations().find({event, level});
                // A key that is not in the map must read as off.
                const std::uint32_t expected = it == rule.GetRegistrations().end() ? RULE_STATE_OFF : it->second;
                EXPECT_EQ(rule.GetState(event, level), expected) << c.name << ": event " << event << " level " << level;
            }
    }
}

TEST_F(RuleBase, FeatureBitsFollowTheHostVersion) {
    struct Case {
        const char* version;
        std::uint64_t bits;
    };
    const Case cases[] = {
        {"2.1.4.1301", 0x800000000000004Full},   {"2.1.4.1590", 0x800000000000006Full},
        {"2.1.4.1590.1", 0x800000000000007Full}, {"2.1.4.900", 0x800000000000000Cull},
        {"2.1.4.870", 0x8000000000000000ull},    {"3", 0x800000000000007Full},
    };
    for (const Case& c : cases) {
        ResetGlobalsForTest();
        SetHostVersion(ParseVersion(c.version));
        EXPECT_EQ(ComputeFeatureBits(), c.bits) << c.version;
        // Moving the version to "1" must not change the answer, because the bits are kept after
        // the first computation until the globals are reset.
        SetHostVersion(ParseVersion("1"));  // computed once
        EXPECT_EQ(ComputeFeatureBits(), c.bits) << c.version;
    }
    ResetGlobalsForTest();
    // With no version the result is 0 and is not kept, so that a version learned later can still
    // produce the bits.
    EXPECT_EQ(ComputeFeatureBits(), 0u);  // unknown version: tried again later
    EXPECT_EQ(GetFeatureBits(), 0u);

    // A target that tells its version: the text wins; one that does not: the number.
    host_of("", 214, 1);
    // The version is asked of the target, object 1, during Execute. The five-part text yields 0x7F
    // in the low byte, which the bare number 214 could not.
    host.answers[{object(1), RVN_ITEM_ID_HOST_VERSION_TEXT}] = {
        0, [](RvnComplexItem& v) { v.set_string("2.1.4.1590.1"); }};
    ProbeRule rule(kAllOn, 3, 100, 3);
    RuleEventContext ctx{};
    rule.Execute(&host, &ctx, RVN_EVENT_LOAD_LIBRARY_PRE, object(2), object(1));
    EXPECT_EQ(GetFeatureBits(), 0x800000000000007Full);
    // The new host has no version text, so 214 is split into its digits and becomes 2.1.4.
    // Initialize leaves 214 underived; this happens only when a rule runs.
    host = FakeHost{};
    host_of("", 214, 1);
    rule.Execute(&host, &ctx, RVN_EVENT_LOAD_LIBRARY_PRE, object(2), object(1));
    EXPECT_EQ(GetHostVersion(), ParseVersion("2.1.4"));
    host = FakeHost{};
    host_of("", 214, 1);
    // The empty part between the dots makes the parser throw, and Execute lets the exception reach
    // its caller instead of falling back to the number.
    host.answers[{object(1), RVN_ITEM_ID_HOST_VERSION_TEXT}] = {0, [](RvnComplexItem& v) { v.set_string("2..1"); }};
    EXPECT_THROW(rule.Execute(&host, &ctx, RVN_EVENT_LOAD_LIBRARY_PRE, object(2), object(1)), std::exception);
}

TEST_F(RuleBase, FeatureTargetsMatchByRangeAndProduct) {
    struct Case {
        const char *lower, *upper;
        std::vector<std::uint32_t> products;
        bool include;
        const char* host_version;
        std::uint32_t product;
        bool matches;
    };
    // Exclude turns the range around: with 2.0 to 3.0, version 2.5 does not match and 3.0.0.0.1,
    // just above the upper bound, does. With product 7 listed, being outside the range is not
    // enough: at version 4 product 8 matches and product 7 does not.
    const Case cases[] = {
        {"3.0", "2.0", {}, true, "2.5", 1, false},          // an empty range never matches
        {"3.0", "2.0", {}, false, "2.5", 1, false},
        {"2.0", "3.0", {}, false, "2.5", 1, false},         // exclude: outside the range only
        {"2.0", "3.0", {}, false, "3.0.0.0.1", 1, true},
        {"2.0", "", {7}, true, "9", 7, true},               // empty upper: no limit
        {"2.0", "", {7}, true, "9", 8, false},
        {"", "3.0", {7}, false, "4", 8, true},              // exclude: other products
        {"", "3.0", {7}, false, "4", 7, false},
        {"", "", {}, true, "", 1, false},                   // unknown host version
    };
    for (const Case& c : cases) {
        ResetGlobalsForTest();
        Globals().productId = c.product;
        // An empty text leaves the version unset. Then even a target with no bounds and no
        // products does not match.
        if (*c.host_version) SetHostVersion(ParseVersion(c.host_version));
        const ZtkFeatureTarget t(c.lower, c.upper, c.products, c.include);
        EXPECT_EQ(t.Matches(), c.matches) << c.lower << ".." << c.upper << " at " << c.host_version;
    }
}

TEST_F(RuleBase, HexTextWithBufferChecks) {
    const std::uint8_t bytes[] = {0x0A, 0xFF};
    // Two bytes need four digits and a terminator, so 5 is the smallest buffer that works. The
    // returned length counts the terminator.
    char16_t wide[5];
    EXPECT_EQ(BytesToHexW(bytes, 2, wide, 5), 5);
    EXPECT_EQ(std::u16string(wide), u"0aff");
    EXPECT_EQ(BytesToHexW(bytes, 2, wide, 4), -1);
    // Filled beforehand so that the failing call can be shown to leave the buffer as it was.
    char narrow[5] = "xxxx";
    EXPECT_EQ(BytesToHex(bytes, 2, narrow, 4), -1);
    EXPECT_STREQ(narrow, "xxxx");  // nothing written
    EXPECT_EQ(BytesToHex(bytes, 2, narrow, 5), 5);
    EXPECT_STREQ(narrow, "0aff");

    // The buffer field is the size told to HexToBytes, not the real one: four digits into a stated
    // size of 1 must fail although out has room for two.
    struct Case {
        const char16_t* text;
        std::uint32_t buffer;
        std::int32_t result;
    };
    // Mixed case is accepted. An odd number of digits, too small a buffer or a character that is
    // not hex gives -1, and an empty text is a valid 0 bytes.
    for (const Case& c : {Case{u"0aFF", 2, 2}, Case{u"0aF", 2, -1}, Case{u"0aFF", 1, -1}, Case{u"0g", 1, -1},
                          Case{u"", 0, 0}}) {
        std::uint8_t out[2] = {};
        const auto n = static_cast<std::uint32_t>(std::char_traits<char16_t>::length(c.text));
        EXPECT_EQ(HexToBytes(c.text, n, out, c.buffer), c.result);
        // The last byte comes from the upper-case digits "FF", which checks the end of the text as
        // well as the letter case.
        if (c.result == 2) EXPECT_EQ(out[1], 0xFF);
    }
}

TEST_F(RuleBase, EnvelopeFlagsSitInScratchTheFrameworkLeavesUnread) {
    RuleEventContext ctx{};
    SetEnvelopeFlags(ctx, kEnvelopeVectorStored);
    EXPECT_EQ(GetEnvelopeFlags(ctx), kEnvelopeVectorStored);
    // The fields are joined with OR, so the sum is 0 only if each of them is.
    EXPECT_EQ(ctx.ruleFlags | ctx.attributeFlags | ctx.certificateReputationCache | ctx.executeFlags, 0u);
    // These slots hold cached category ids; a flag stored in one could be taken for an id that was
    // already looked up.
    for (std::uint64_t slot : ctx.helperCache) EXPECT_EQ(slot, 0u);
}

}  // namespace
