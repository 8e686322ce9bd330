/*
 * Exercises scan programs whose target is a process, using a real ScanProgramTable on top of an
 * EngineDouble. The fixture puts one process object into the engine, and the tests get their
 * programs from the table by that process's key. They then set the process's reputation or pass in
 * update records, and check the result, the table's size and the engine's counters. Process,
 * engine and table are shared within a test, so a value left by one step is seen by the next.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "reputation/interfaces/results.h"
#include "reputation/provider/model/objects/attribute_operations.h"
#include "reputation/provider/model/programs/process_scan_program.h"
#include "reputation/provider/model/programs/tests/engine_double.h"

namespace {

constexpr char16_t kImage[] = u"C:\\bin\\tool.exe";

// Gives the result back through Release instead of delete, so the unique_ptr alias below can own
// it.
struct ReleaseResult {
    void operator()(RvnResultImpl* r) const { r->Release(); }
};
using Result = std::unique_ptr<RvnResultImpl, ReleaseResult>;

class ProcessProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto image = std::make_unique<Rvn::RvnFileObject>(kImage, nullptr, 0, Rvn::QPID{});
        process = std::make_shared<Rvn::RvnProcessObject>(key, Rvn::QPID{}, std::move(image), nullptr, nullptr, 0);
        engine.process_object = process;
        engine.select_telemetry = true;
        // Captures this, not the value, so each run reads rerun as it is then. It sets no rule_id,
        // unlike the deciding rule in the last test.
        engine.rules = [this](Rvn::RuleRunRecord&, Rvn::IRvnBaseObject*, Rvn::IRvnBaseObject& object, std::int32_t*) {
            object.SetReputation(rerun);
            return 0;
        };
        // The table takes the engine's address and the engine then gets the table's, so the two
        // are linked in two steps.
        table = std::make_unique<ScanProgramTable>(&engine, nullptr, clock.clock());
        engine.table = table.get();
    }
    ScanProgramTable::Program program() {
        TargetEx target;
        target.kind = Rvn::kTargetQpid;
        // The target carries only the address of key. That is why key is a fixture member: it
        // outlives every target built here.
        target.identifier = reinterpret_cast<std::uintptr_t>(&key);
        Rvn::FullEventRecord event{};
        event.size = sizeof event;
        event.object_path = kImage;
        ScanProgramTable::Program p;
        bool created = false;
        EXPECT_EQ(table->get_or_create_program(target, event, p, 0, 0, created, 0), 0u);
        return p;
    }

    Rvn::QPID key{42, 0, 7};
    EngineDouble engine;
    HandClock clock;
    std::shared_ptr<Rvn::RvnProcessObject> process;
    // Declared after engine, clock and process, so it is destroyed before them and never outlives
    // the engine and clock it was given.
    std::unique_ptr<ScanProgramTable> table;
    std::uint32_t rerun = 20;
};

TEST_F(ProcessProgramTest, VerdictIsTheObjectsReputationWithCachedAttributes) {
    HashPaths::AttributeMap cached;
    Rvn::RvnComplexItem size;
    size.set_uint64(4096);
    cached.set(0x205925, size);
    // The cached reputation 70 differs from the 30 set later, so the final check shows that the
    // verdict comes from the process object, while the cache supplies the attribute.
    engine.processes[kImage] = {70, cached};
    auto p = program();
    EXPECT_EQ(p->get_key(), u"__P]42.7");

    Result result(RvnResultImpl::create());
    result->reputation = 77;
    // With no reputation on the process yet there is no verdict, and the result must keep the 77
    // it came with.
    EXPECT_FALSE(p->await_verdict(*result));
    EXPECT_EQ(result->reputation, 77u);

    process->SetReputation(30);
    EXPECT_TRUE(p->await_verdict(*result));
    EXPECT_EQ(result->reputation, 30u);
    EXPECT_EQ(result->code, 0u);
    Rvn::RvnItem item;
    item.id = 0x205925;
    ASSERT_EQ(process->GetAttribute(item), 0u);
    EXPECT_EQ(item.value.get_uint64(), 4096u);
}

TEST_F(ProcessProgramTest, ProgramsOfAProcessWithAModuleAreRemoved) {
    auto p = program();
    table->remove_process_programs_with_module(u"C:\\lib\\other.dll");
    // The process has no such module recorded, so its program stays.
    EXPECT_EQ(table->size(), 1u);
    Rvn::record_module(*process, u"C:\\lib\\evil.dll", 10);
    table->remove_process_programs_with_module(u"C:\\lib\\evil.dll");
    EXPECT_EQ(table->size(), 0u);
    // p still holds the program after the table has dropped it, which is what allows this check.
    EXPECT_TRUE(p->is_finished());
}

TEST_F(ProcessProgramTest, ListUpdates) {
    auto p = program();
    Result result(RvnResultImpl::create());
    std::uint32_t rerun_flag = 0x1;
    // Flag 0x1 with an empty list returns 1: no rule runs and the program stays open. The same
    // empty list with flags 0 finishes it below.
    EXPECT_EQ(p->apply_reputation_list(nullptr, 0, &rerun_flag, 0, result.get(), nullptr), 1u);
    EXPECT_EQ(engine.rule_runs.load(), 0);
    EXPECT_FALSE(p->is_finished());

    // An empty list finishes the program without telemetry.
    std::uint32_t flags = 0;
    process->SetReputation(60);
    EXPECT_EQ(p->apply_reputation_list(nullptr, 0, &flags, 0, result.get(), nullptr), 0u);
    EXPECT_EQ(result->reputation, 60u);
    EXPECT_TRUE(p->is_finished());
    EXPECT_EQ(table->size(), 0u);
    EXPECT_EQ(engine.telemetry.load(), 0);

    // At connectivity 2 a cached reputation equal to the new one needs no telemetry.
    struct Case {
        std::uint32_t connectivity;
        std::uint16_t cached;
        int telemetry;
    } cases[] = {{2, 20, 0}, {2, 35, 1}, {1, 20, 1}};
    for (const auto& c : cases) {
        // The counter adds up over the whole test, so each case starts it from zero.
        engine.telemetry = 0;
        engine.connectivity = c.connectivity;
        engine.processes[kImage] = {c.cached, {}};
        // The previous program has finished and left the table, so this call makes a new one for
        // the same key.
        auto q = program();
        Rvn::ReputationUpdateRecord record{};
        record.size = sizeof record;
        record.scanner_id = 0x1021;
        record.reputation = 20;
        record.first_fraction = record.second_fraction = 1.0;
        const Rvn::ReputationUpdateRecord* list[] = {&record};
        EXPECT_EQ(q->apply_reputation_list(list, 1, &flags, 0, result.get(), nullptr), 0u);
        EXPECT_EQ(result->reputation, 20u);
        EXPECT_EQ(std::vector<std::uint32_t>(result->scanner_ids, result->scanner_ids + result->scanner_id_count),
                  std::vector<std::uint32_t>{0x1021});
        EXPECT_TRUE(q->is_finished());
        // The new reputation is 20. Cached 20 at connectivity 2 sends nothing, cached 35 sends
        // one, and cached 20 at connectivity 1 still sends one.
        EXPECT_EQ(engine.telemetry.load(), c.telemetry) << c.connectivity << " " << c.cached;
    }
}

// Another scanner's conviction folds into the process when the rules of the update event
// decide nothing; a rule that decides keeps its verdict.
TEST_F(ProcessProgramTest, AConvictionFoldsInUnlessARuleDecides) {
    const struct {
        const char* name;
        std::uint32_t rule;  // 0: no rule decides
        std::uint32_t answer;
    } cases[] = {{"no rule", 0, 1}, {"a rule decides", 7, 85}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Replaces the fixture's callback. It refers to the current case, so it has to be set
        // again in each iteration before anything runs the rules.
        engine.rules = [&c](Rvn::RuleRunRecord& record, Rvn::IRvnBaseObject*, Rvn::IRvnBaseObject& object,
                            std::int32_t*) {
            if (c.rule) {
                record.rule_id = c.rule;
                object.SetReputation(85);
            }
            return 0;
        };
        // The process is shared by both cases; without this reset the second would start from the
        // first one's outcome.
        process->SetReputation(50);
        auto p = program();
        Rvn::ReputationUpdateRecord record{};
        record.size = sizeof record;
        record.scanner_id = 0x1021;
        record.reputation = 1;
        record.second_fraction = 1.0;  // the engine gives no confidence
        const Rvn::ReputationUpdateRecord* list[] = {&record};
        std::uint32_t flags = 0;
        Result result(RvnResultImpl::create());
        EXPECT_EQ(p->apply_reputation_list(list, 1, &flags, 0, result.get(), nullptr), 0u);
        // Without a rule the record's reputation 1 becomes the answer; with rule 7 the 85 set by
        // the callback stands against it.
        EXPECT_EQ(result->reputation, c.answer);
    }
}

}  // namespace
