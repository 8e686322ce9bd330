// The verdict tail and the frame's attribute reads, over a host double: connectivity gate,
// the post-event cap, what a verdict leaves, and the messages and their routing.
#include <gtest/gtest.h>

#include "rules/common/verdict.h"
#include "rules/framework/features.h"
#include "rules/framework/globals.h"
#include "rules/framework/tests/fake_host.h"

namespace {

using namespace rvn_content;
using namespace Rvn;
using rules_fw_test::FakeHost;
using rules_fw_test::object;

constexpr std::uint32_t kEvents[] = {8192};

struct Probe final : Rule {
    explicit Probe(std::uint32_t need)
        : Rule(0x1013F, u"Probe", rows(need).data(), 1, kEvents, 85, 3, 100, 3) {}
    // All three rows carry the same need, so the level the gate sees is the one the test asked
    // for, whichever row is picked.
    static std::array<SecurityRow, 3> rows(std::uint32_t need) {
        return {{{1, RULE_STATE_ON, need}, {2, RULE_STATE_ON, need}, {3, RULE_STATE_ON, need}}};
    }
    std::uint32_t Evaluate(IRvnRulesEngineHost*, RuleEventContext*, std::uint32_t, IRvnBaseObject*,
                           IRvnBaseObject*) override {
        // Only satisfies the interface; the tests below call the shared functions directly.
        return 1;
    }
};

class Verdict : public ::testing::Test {
protected:
    void SetUp() override { with_host_version("2.1.4.900"); }
    void TearDown() override { ResetGlobalsForTest(); }
    // The globals are shared by the whole process, so they are reset before each change of
    // version. The version must be set before ComputeFeatureBits, which derives the bits from it.
    // Product 1 is one whose messages go to the host, where the tests can count them.
    void with_host_version(const char* v) {
        ResetGlobalsForTest();
        Globals().productId = 1;
        SetHostVersion(ParseVersion(v));
        ComputeFeatureBits();
    }
    FakeHost host;
    RuleEventContext ctx{};
};

TEST_F(Verdict, ConnectivityGateByRequiredLevelAndStatus) {
    // Stands for a status the fake host was not given, so the read itself fails.
    constexpr std::int32_t kMissing = -1;
    struct Case {
        std::uint32_t need;
        std::int32_t status;
        std::uint32_t before, after;
    };
    // Status 2 closes the gate for need 2 but not for need 1, and 7 passes like 1. A closed gate
    // adds 0x400 and keeps the rest: 0x1201 becomes 0x1601. An open one swaps bit 1 for bit 4:
    // 0x1201 becomes 0x1204.
    const Case cases[] = {
        {0, kMissing, 1, 4},  {1, 1, 1, 4},      {1, 2, 1, 4},          {1, 7, 1, 4},
        {2, 1, 1, 4},         {2, 2, 1, 0x401},  {1, 0, 1, 0x401},      {1, 3, 1, 0x401},
        {2, kMissing, 1, 0x401}, {1, 3, 0x1201, 0x1601}, {1, 1, 0x1201, 0x1204},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "need " << c.need << " status " << c.status);
        // A fresh host and context per case, or calls and messages of earlier cases would add to
        // the counts below.
        host = FakeHost{};
        ctx = RuleEventContext{};
        if (c.status != kMissing) host.status(object(1), c.status);
        Probe rule(c.need);
        EXPECT_EQ(ApplyVerdict(rule, &host, &ctx, 8192, object(1), 85, c.before, VerdictMessage::fixed), c.after);
        // The verdict bit stands for the whole tail: the reputation, the deciding rule id and both
        // messages come together or not at all.
        const bool set = (c.after & RULE_RESULT_VERDICT) != 0;
        EXPECT_EQ(host.set.size(), set ? 1u : 0u);
        EXPECT_EQ(ctx.decidingRuleId, set ? 65855u : 0u);  // the full id
        EXPECT_EQ(host.count("Rule: Probe : setting rep"), set ? 1 : 0);
        EXPECT_EQ(host.count("Rule: Probe : finalized"), set ? 1 : 0);
        EXPECT_EQ(host.count("Rule: Probe (65855) exiting from connectivityLevel:" + std::to_string(c.need) + " "),
                  set ? 0 : 1);
        // With need 0 the status is not even asked for.
        if (c.need == 0) EXPECT_TRUE(host.requests.empty());
    }
    // The host reports success but fills an unsigned value, where the gate reads a signed one. The
    // mismatch must throw, not count as an open or a closed gate.
    host.answers[{object(1), RVN_ITEM_ID_ZTK_NETWORK_STATUS}] = {0, [](RvnComplexItem& v) { v.set_uint32(1); }};
    Probe rule(1);
    EXPECT_THROW(ApplyVerdict(rule, &host, &ctx, 8192, object(1), 85, 1, VerdictMessage::fixed), std::runtime_error);
}

TEST_F(Verdict, PostEventsTakeAtMostFiftyUnderFeatureOne) {
    struct Case {
        const char* version;
        std::uint32_t event;
        std::uint16_t reputation;
        std::uint32_t after;
    };
    const Case cases[] = {
        {"2.1.4.1170", RVN_EVENT_CREATE_PROCESS_POST, 85, 1}, {"2.1.4.1170", RVN_EVENT_FILE_REPUTATION_SCAN, 85, 4},
        {"2.1.4.1170", RVN_EVENT_PROCESS_IS_RUNNING, 50, 4},  {"2.1.4.1170", RVN_EVENT_PROCESS_IS_RUNNING, 51, 1},
        {"2.1.4.1170", RVN_EVENT_LOAD_DRIVER_POST, 15, 4},    {"2.1.4.900", RVN_EVENT_CREATE_PROCESS_POST, 85, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.version << " event " << c.event << " reputation " << c.reputation);
        with_host_version(c.version);
        host = FakeHost{};
        ctx = RuleEventContext{};
        // Need 0 keeps the connectivity gate out, so the cap alone decides.
        Probe rule(0);
        EXPECT_EQ(ApplyVerdict(rule, &host, &ctx, c.event, object(1), c.reputation, 1, VerdictMessage::computed),
                  c.after);
        EXPECT_EQ(host.set.size(), c.after == 4 ? 1u : 0u);
        EXPECT_EQ(host.count("Rule: Probe : setting rep ex"), c.after == 4 ? 1 : 0);
        // The cap returns before the first message, so a held verdict leaves no trace in the log.
        if (c.after == 1) EXPECT_TRUE(host.lines.empty());
    }
}

TEST_F(Verdict, FrameReadsLogWhatIsMissing) {
    Probe rule(0);
    // Three ways to fail: MD5 has no answer, SHA1 answers with an error code, and the reputation
    // answers with success but carries no value.
    host.answers[{object(1), RVN_ITEM_ID_FILE_SHA1}] = {9, nullptr};
    host.answers[{object(1), RVN_ITEM_ID_KTN_FILE_REPUTATION}] = {0, nullptr};  // no value
    struct Case {
        std::uint32_t id;
        const char* line;
        bool error_line;
    };
    // An id without an answer counts as plain absence, so only the SHA1 read with code 9 adds the
    // error code line.
    for (const Case& c : {Case{RVN_ITEM_ID_FILE_MD5, "Rule: Probe : missing attr: RVN_ITEM_ID_FILE_MD5", false},
                          Case{RVN_ITEM_ID_FILE_SHA1, "Rule: Probe : missing attr: RVN_ITEM_ID_FILE_SHA1", true},
                          Case{RVN_ITEM_ID_KTN_FILE_REPUTATION,
                               "Rule: Probe : null attr: RVN_ITEM_ID_KTN_FILE_REPUTATION", false}}) {
        // The host is kept for its answers; only the lines must go, or the counts would run on
        // from case to case.
        host.lines.clear();
        RuleItem item(c.id);
        EXPECT_FALSE(ReadRequired(rule, &host, &ctx, item, object(1)));
        EXPECT_EQ(host.count(c.line), 1) << c.line;
        EXPECT_EQ(host.count("Rule: Probe : GetData error code: 9"), c.error_line ? 1 : 0) << c.line;
    }
    // 1 | 0x200 gives 0x201: the bit is added and what the result held before stays.
    std::uint32_t result = 1;
    RuleItem optional(RVN_ITEM_ID_PROCESS_COMMAND_LINE);
    EXPECT_FALSE(ReadOptional(rule, &host, &ctx, optional, object(1), result));
    EXPECT_EQ(result, 0x201u);
    EXPECT_EQ(host.count("Rule: Probe : missing optional attr: RVN_ITEM_ID_PROCESS_COMMAND_LINE"), 1);

    host.name(object(1), u"C:\\A.EXE");
    RuleItem name(RVN_ITEM_ID_NAME);
    ASSERT_TRUE(ReadRequired(rule, &host, &ctx, name, object(1)));
    EXPECT_EQ(std::u16string(name.get_wstring()), u"C:\\A.EXE");
    // The read succeeded, so the throw comes from the type check and not from a missing value.
    EXPECT_THROW(name.get_uint32(), std::runtime_error);
    EXPECT_THROW(name.set_uint32(1), std::runtime_error);  // type-fixed to text
}

TEST_F(Verdict, MessagesGoThroughTheHostOnlyForItsProducts) {
    struct Case {
        std::uint32_t product;
        bool quiet, to_host;
    };
    // 28600 and 28619 go to the host while 28620, one past them, does not. 16040 goes there only
    // when quiet is set, so both settings are tried.
    for (const Case& c : {Case{1, false, true}, Case{28600, false, true}, Case{28619, false, true},
                          Case{28620, false, false}, Case{16040, false, false}, Case{16040, true, true}}) {
        ResetGlobalsForTest();
        Globals().productId = c.product;
        Globals().quiet = c.quiet;
        host = FakeHost{};
        RuleLog(&host, 1, u"Rule: %s : finalized", u"Probe");
        EXPECT_EQ(host.count("Rule: Probe : finalized"), c.to_host ? 1 : 0) << c.product;
    }
}

}  // namespace
