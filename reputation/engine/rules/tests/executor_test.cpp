// The rule executor with rules of the test's own: which rules run and how, what their
// results leave in the run record and on the target, and the write-back of dry runs.
#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>

#include "reputation/engine/rules/rules_host.h"
#include "reputation/engine/rules/tests/rules_test_support.h"
#include "reputation/provider/model/objects/reputation_objects.h"
#include "reputation/provider/model/objects/tests/doubles.h"
#include "testing/testing.h"

namespace {

// One private root for the binary: the loader and the objects read the registry and the
// System folder.
class RootEnvironment : public ::testing::Environment {
public:
    void SetUp() override { root_ = std::make_unique<halvo::testing::PrivateRoot>(); }
    void TearDown() override { root_.reset(); }

private:
    std::unique_ptr<halvo::testing::PrivateRoot> root_;
};
[[maybe_unused]] ::testing::Environment* const root_environment =
    ::testing::AddGlobalTestEnvironment(new RootEnvironment);

using namespace Rvn;

struct LocalRule final : IRvnRule {
    std::uint32_t id = 0;
    std::uint32_t state = RULE_STATE_ON;
    std::uint32_t result = RULE_RESULT_NO_VERDICT;
    std::uint16_t reputation = 0;  // set before answering, when not 0
    std::uint16_t actor_reputation = 0;  // set on the actor, when not 0
    bool throws = false;
    int runs = 0;
    int releases = 0;

    std::uint32_t Execute(IRvnRulesEngineHost* host, RuleEventContext* context, std::uint32_t, IRvnBaseObject* actor,
                          IRvnBaseObject* target) override {
        ++runs;
        if (actor_reputation) host->SetReputation(actor, actor_reputation);
        if (reputation) host->SetReputation(target, reputation);
        if (result & RULE_RESULT_VERDICT) context->decidingRuleId = id;
        if (throws) throw std::runtime_error("Invalid type conversion");
        return result;
    }
    std::uint32_t GetId() override { return id; }
    const char16_t* GetName() override { return u"local rule"; }
    std::uint32_t GetState(std::uint32_t, std::uint32_t) override { return state; }
    void Release() override { ++releases; }
};

LocalRule make(std::uint32_t id, std::uint32_t state, std::uint32_t result, std::uint16_t reputation = 0,
               bool throws = false) {
    LocalRule r;
    r.id = id;
    r.state = state;
    r.result = result;
    r.reputation = reputation;
    r.throws = throws;
    return r;
}

LocalRule g_rules[4];
template <int N>
IRvnRule* get() {
    return &g_rules[N];
}
const std::vector<RuleGetter> kGetters = {get<0>, get<1>, get<2>, get<3>};

class Executor : public ::testing::Test {
protected:
    void SetUp() override {
        for (LocalRule& r : g_rules) r = LocalRule{};
        for (int i = 0; i < 4; ++i) g_rules[i].id = 0x10000 + i + 1;
        context.runRecord = &record;
    }
    void run(const RuleExecutor& executor, std::vector<RuleGetter> getters = kGetters) {
        executor.Execute(getters, context, host, nullptr, &target, records);
    }
    RvnEventManager host;  // no content: only its callbacks serve the rules
    RvnUrlObject target{u"http://example.test/"};
    RuleRunRecord record{};
    RuleEventContext context{};
    std::vector<BetaRuleRecord> records;
};

TEST_F(Executor, StatesAndTheCallersSetsDecideHowARuleRuns) {
    struct Case {
        std::uint32_t state;
        RuleNumberSet forced_on, disabled, evaluation;
        bool run, real, beta;
    };
    const Case cases[] = {
        {RULE_STATE_MANDATORY, {}, {1}, {1}, true, true, false},  // mandatory ignores the sets
        {RULE_STATE_BETA, {1}, {}, {}, true, false, true},        // beta too: a dry run, beta 1
        {RULE_STATE_OFF, {1}, {}, {1}, true, false, false},       // forced evaluation wins over forced on
        {RULE_STATE_ON, {1}, {1}, {}, false, false, false},       // disabling wins
        {RULE_STATE_OFF, {1}, {}, {}, true, true, false},
        {RULE_STATE_ON, {}, {}, {}, true, true, false},
        {RULE_STATE_EVALUATE, {}, {}, {}, true, false, false},
        {RULE_STATE_OFF, {}, {}, {}, false, false, false},
        {7, {}, {}, {}, false, false, false},
    };
    for (const Case& c : cases) {
        LocalRule rule;
        rule.id = 0x50001;  // number 1: the sets hold numbers, not ids
        rule.state = c.state;
        const RuleExecutor executor(c.forced_on, c.disabled, c.evaluation, RVN_EVENT_LOAD_LIBRARY_PRE, 2);
        const auto d = executor.ShouldRun(rule);
        EXPECT_EQ(d.run, c.run) << "state " << c.state;
        if (d.run) {
            EXPECT_EQ(d.real, c.real) << "state " << c.state;
            EXPECT_EQ(d.beta, c.beta) << "state " << c.state;
        }
    }
}

TEST_F(Executor, RealResultsMapToRunRecordFlagsAndAVerdictStopsTheList) {
    g_rules[0].result = RULE_RESULT_NO_VERDICT | RULE_RESULT_PROMPT | RULE_RESULT_ALLOW_REPAIR |
                        RULE_RESULT_DISALLOW_BLOCK | RULE_RESULT_DISALLOW_REPAIR | RULE_RESULT_TRACK_INTERNET_FILES |
                        RULE_RESULT_CONTENT_INTERPRETER | RULE_RESULT_TRACE_ONLY_1 | RULE_RESULT_TRACE_ONLY_2;
    g_rules[1].result = RULE_RESULT_VERDICT | RULE_RESULT_FINAL;
    g_rules[1].reputation = 85;
    record.result_flags = 0x80000000;  // flags of an earlier run stay
    run(RuleExecutor({}, {}, {}, RVN_EVENT_LOAD_LIBRARY_PRE, 2));

    EXPECT_EQ(record.result_flags, 0x80000000u | RepPreventPrompt | AllowRepair | DisallowBlock | DisallowRepair |
                                    RepTrackInternetFiles | RepContentInterpreter | RepIsFinal);
    EXPECT_EQ(context.decidingRuleId, g_rules[1].id);
    EXPECT_EQ(target.GetReputation(), 85);
    for (std::uint32_t id : {RVN_ITEM_ID_TRACK_INTERNET_FILES, RVN_ITEM_ID_CONTENT_INTERPRETER}) {
        RvnItem item;
        item.id = id;
        ASSERT_EQ(target.GetAttribute(item), kObjectDone);
        EXPECT_EQ(item.value.get_uint32(), 1u);
    }
    EXPECT_EQ(g_rules[2].runs, 0);  // after the verdict
    EXPECT_EQ(g_rules[3].runs, 0);
    EXPECT_TRUE(records.empty());
    for (int i = 0; i < 2; ++i) EXPECT_EQ(g_rules[i].releases, 1);
}

// A dry run leaves the target as it found it, also a target without reputation and also
// when the rule throws; its verdict is recorded and marked, and the list goes on.
TEST_F(Executor, DryRunsPutTheReputationBackExactlyOnEveryPath) {
    for (std::uint16_t before : {std::uint16_t{0}, std::uint16_t{50}}) {
        SetUp();
        records.clear();
        RvnUrlObject object(u"http://example.test/dry");
        if (before) object.SetReputation(before);
        g_rules[0] = make(0x10001, RULE_STATE_BETA, RULE_RESULT_VERDICT, 15);
        g_rules[1] = make(0x20002, RULE_STATE_EVALUATE, RULE_RESULT_VERDICT, 20);
        g_rules[2] = make(0x10003, RULE_STATE_EVALUATE, RULE_RESULT_VERDICT, 40, true);
        g_rules[3] = make(0x10004, RULE_STATE_ON, RULE_RESULT_NO_VERDICT);
        context = RuleEventContext{};
        context.runRecord = &record;
        record = RuleRunRecord{};
        RuleExecutor({}, {}, {}, RVN_EVENT_LOAD_LIBRARY_PRE, 2).Execute(kGetters, context, host, nullptr, &object,
                                                                       records);
        EXPECT_EQ(object.GetReputation(), before);
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[0].reputation, 15);
        EXPECT_EQ(records[0].rule_id, 0x10001u);
        EXPECT_EQ(records[0].beta, 1);
        EXPECT_EQ(records[1].reputation, 20);
        EXPECT_EQ(records[1].beta, 0);
        RvnItem mark;
        mark.id = RVN_ITEM_ID_DRY_RUN_MATCH;
        ASSERT_EQ(object.GetAttribute(mark), kObjectDone);
        EXPECT_EQ(mark.value.get_uint32(), 1u);  // the last dry verdict was not beta
        EXPECT_EQ(g_rules[3].runs, 1);          // dry verdicts never stop the list
        EXPECT_EQ(record.result_flags, 0u);
        EXPECT_EQ(context.decidingRuleId, 0u);  // dry runs work on copies
        for (const LocalRule& r : g_rules) EXPECT_EQ(r.releases, 1);
    }
}

// A trial row that convicts the actor (the parent of a created process) leaves a real
// actor as it found it, none included; a real run keeps what it set.
TEST_F(Executor, DryRunsPutTheActorsReputationBackToo) {
    struct Case {
        std::uint32_t state;
        std::uint16_t before, after;
    };
    for (const Case& c : {Case{RULE_STATE_EVALUATE, 0, 0}, Case{RULE_STATE_BETA, 50, 50},
                          Case{RULE_STATE_EVALUATE, 70, 70}, Case{RULE_STATE_ON, 70, 15}}) {
        SetUp();
        records.clear();
        RvnUrlObject actor(u"http://example.test/actor");
        RvnUrlObject object(u"http://example.test/target");
        if (c.before) actor.SetReputation(c.before);
        g_rules[0] = make(0x1012E, c.state, RULE_RESULT_VERDICT, 30);
        g_rules[0].actor_reputation = 15;
        RuleExecutor({}, {}, {}, RVN_EVENT_CREATE_PROCESS_POST, 2).Execute({get<0>}, context, host, &actor, &object,
                                                                          records);
        EXPECT_EQ(actor.GetReputation(), c.after) << "state " << c.state << " before " << c.before;
        RvnItem mark;
        mark.id = RVN_ITEM_ID_DRY_RUN_MATCH;
        EXPECT_NE(actor.GetAttribute(mark), kObjectDone);  // the mark is the target's alone
    }
}

// Processes tell their observers of every reputation change; a trial's changes are all put
// back, so observers hear nothing of a trial on the target or on the actor. A real
// verdict is still heard.
TEST_F(Executor, TrialsOnProcessesNotifyNoObserver) {
    struct Case {
        std::uint32_t state;
        std::uint16_t before;
        std::size_t notices;
    };
    const QPID own{300, 0, 9000}, parent{200, 0, 8000};
    for (const Case& c : {Case{RULE_STATE_EVALUATE, 0, 0}, Case{RULE_STATE_BETA, 0, 0},
                          Case{RULE_STATE_BETA, 50, 0}, Case{RULE_STATE_ON, 0, 2}}) {
        SetUp();
        records.clear();
        auto observers = std::make_shared<objects_test::Observers>();
        auto process = [&](const QPID& qpid, const char16_t* image) {
            return std::make_unique<RvnProcessObject>(
                qpid, parent, std::make_unique<RvnFileObject>(image, nullptr, 0, qpid), nullptr, observers, 0);
        };
        auto actor = process(parent, u"C:\\Tools\\shell.exe");
        auto object = process(own, u"C:\\Tools\\viewer.exe");
        if (c.before) {
            actor->SetReputation(c.before);
            object->SetReputation(c.before);
            observers->notices.clear();
        }
        g_rules[0] = make(0x1012E, c.state, RULE_RESULT_VERDICT, 30);
        g_rules[0].actor_reputation = 15;
        RuleExecutor({}, {}, {}, RVN_EVENT_CREATE_PROCESS_POST, 2).Execute({get<0>}, context, host, actor.get(),
                                                                          object.get(), records);
        EXPECT_EQ(observers->notices.size(), c.notices) << "state " << c.state << " before " << c.before;
        if (c.notices == 0) {
            EXPECT_EQ(object->GetReputation(), c.before);
            EXPECT_EQ(actor->GetReputation(), c.before);
        }
    }
}

TEST_F(Executor, ThrowingNullAndEmptyListsGoOn) {
    rules_test::TraceLines lines;
    g_rules[0].throws = true;
    g_rules[0].reputation = 40;
    g_rules[0].result = RULE_RESULT_VERDICT;  // never seen: the throw skips the stop test
    g_rules[1].result = RULE_RESULT_VERDICT;
    g_rules[1].reputation = 70;
    run(RuleExecutor({}, {}, {}, RVN_EVENT_LOAD_LIBRARY_PRE, 2), {get<0>, nullptr, get<1>, get<2>});
    EXPECT_EQ(g_rules[1].runs, 1);
    EXPECT_EQ(g_rules[2].runs, 0);
    EXPECT_EQ(target.GetReputation(), 70);
    EXPECT_EQ(g_rules[0].releases, 1);
    EXPECT_EQ(lines.count("Invalid type conversion", 2), 1);
    EXPECT_EQ(lines.count("null rule", 2), 1);

    context = RuleEventContext{};
    run(RuleExecutor({}, {}, {}, RVN_EVENT_LOAD_LIBRARY_PRE, 2), {});
    EXPECT_EQ(context.decidingRuleId, 0u);
}

}  // namespace
