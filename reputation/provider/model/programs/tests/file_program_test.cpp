/*
 * Runs file and process scan programs against a scripted engine and checks their verdicts, what
 * they store and when they retire. The fixture writes a small file, points a real ScanProgramTable
 * at the engine double and lets scripted rules set the reputation, one value for ordinary runs and
 * another for runs caused by a list update. Tests change the rules, the I/O manager, the pool or
 * the engine's settings, then wait for a verdict and look at the engine's records. The table has
 * to go before its pool is stopped, an order that teardown keeps.
 */
#include <gtest/gtest.h>

#include <barrier>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <thread>

#include "host/path/drives.h"
#include "reputation/interfaces/results.h"
#include "reputation/provider/model/programs/file_scan_program.h"
#include "reputation/provider/model/programs/process_scan_program.h"
#include "reputation/provider/model/programs/sources.h"
#include "reputation/provider/model/programs/tests/engine_double.h"
#include "testing/testing.h"

namespace {

using namespace std::chrono_literals;

// Gives a result back through its own Release instead of delete, so a test that ends early on a
// failed assertion still lets go of it.
struct ResultRelease {
    void operator()(RvnResultImpl* r) const { r->Release(); }
};
using ResultPtr = std::unique_ptr<RvnResultImpl, ResultRelease>;
ResultPtr new_result() { return ResultPtr(RvnResultImpl::create()); }

// A pool that refuses every task, or takes them and drops them unrun when it stops.
class LosingPool : public Rvn::IThreadPool {
public:
    explicit LosingPool(bool refuse) : refuse_(refuse) {}
    // Deletes the owned tasks still held when a test never calls Stop.
    ~LosingPool() override { Stop(false); }
    bool Post(Rvn::IAsyncTask* task, bool owns) noexcept override {
        if (refuse_) {
            // An owned task is the pool's to delete even when it is refused; the caller gets only
            // the false answer.
            if (owns) delete task;
            return false;
        }
        std::lock_guard lock(mutex_);
        held_.push_back({task, owns});
        return true;
    }
    void Stop(bool) noexcept override {
        std::deque<std::pair<Rvn::IAsyncTask*, bool>> dropped;
        {
            std::lock_guard lock(mutex_);
            // The tasks are swapped out under the lock and deleted after it is released, so a
            // task's destructor may call back into the pool without a deadlock.
            dropped.swap(held_);
        }
        for (auto& [task, owns] : dropped)
            if (owns) delete task;
    }
    void GetIdleCount(std::uint32_t* count) noexcept override { *count = 0; }
    bool OnWorker() const noexcept override { return false; }

private:
    bool refuse_;
    std::mutex mutex_;
    std::deque<std::pair<Rvn::IAsyncTask*, bool>> held_;
};

Rvn::ReputationUpdateRecord update(std::uint32_t scanner, std::uint32_t reputation, const char16_t* name) {
    Rvn::ReputationUpdateRecord r{};
    r.size = sizeof r;
    r.scanner_id = scanner;
    r.reputation = reputation;
    r.first_fraction = 1.0;
    r.second_fraction = 1.0;
    // The added one copies the terminator: "Win.Test" has 8 characters, so 18 bytes are copied.
    // The name must fit the field, terminator included, since nothing here checks its length.
    std::memcpy(r.malware_name, name, (std::char_traits<char16_t>::length(name) + 1) * 2);
    return r;
}

class FileProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto file = dir / "sample.exe";
        // The unnamed stream closes at the end of the statement, so the content is on disk before
        // any program opens the file.
        std::ofstream(file) << "MZ sample";
        std::error_code ec;
        path = host::path::to_windows(host::LinuxPath(file), ec).str();
        ASSERT_FALSE(ec);
        // Reads io at each call, not when the lambda is made, so a test can change the I/O manager
        // between two programs.
        engine.make_file_object = [this](const char16_t* p, const void*, const Rvn::QPID& actor) {
            return make_test_file_object(p, actor, io);
        };
        engine.rules = [this](Rvn::RuleRunRecord& record, Rvn::IRvnBaseObject*, Rvn::IRvnBaseObject& object,
                              std::int32_t*) {
            // The event id tells a rerun after a list update from the first local run, which lets
            // a test give each its own verdict.
            const std::uint32_t r = record.event_id == kEventListUpdate ? rerun_reputation : local_reputation;
            // Zero means the rules give no verdict: the object keeps the reputation it had.
            if (r) object.SetReputation(static_cast<std::uint16_t>(r));
            record.rule_id = 7;
            return rule_answer;
        };
        make_table(Rvn::make_pool(4));
    }
    void TearDown() override {
        // The table and the programs it holds go while the pool still works; only then is the pool
        // stopped.
        table.reset();
        if (pool) pool->Stop(true);
    }
    void make_table(std::shared_ptr<Rvn::IThreadPool> p) {
        // Drops the old table before its pool is replaced, the same order as in TearDown.
        table.reset();
        pool = std::move(p);
        table = std::make_unique<ScanProgramTable>(&engine, pool, clock.clock());
        engine.table = table.get();
    }
    TargetEx target() { return TargetEx(path.c_str(), nullptr); }
    // Gets the target's program from the table, creating it if there is none. The returned
    // reference keeps the program alive after the table has removed it, which several tests rely
    // on.
    ScanProgramTable::Program program_of(const TargetEx& t) {
        ScanProgramTable::Program program;
        bool created = false;
        Rvn::FullEventRecord event{};
        event.size = sizeof event;
        EXPECT_EQ(table->get_or_create_program(t, event, program, 0, 0, created, 0), 0u);
        return program;
    }

    halvo::testing::TempDir dir;
    std::u16string path;
    // The engine and the clock are declared before the pool and the table, so they are destroyed
    // after them; the table holds pointers into both.
    EngineDouble engine;
    HandClock clock;
    std::shared_ptr<Rvn::IThreadPool> pool;
    std::unique_ptr<ScanProgramTable> table;
    std::uint32_t local_reputation = 85;
    std::uint32_t rerun_reputation = 0;
    std::int32_t rule_answer = 0;
    std::shared_ptr<Rvn::IRvnIOManager> io;
    Rvn::FullEventRecord event{sizeof(Rvn::FullEventRecord)};
};

TEST_F(FileProgramTest, ConcurrentEventsShareOneLocalRunAt85) {
    constexpr int kThreads = 6;
    // Holds all six threads until each has its target and result ready, so that their calls
    // overlap as much as possible.
    std::barrier start(kThreads);
    std::vector<std::uint32_t> reputations(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            auto result = new_result();
            auto t = target();
            start.arrive_and_wait();
            EXPECT_TRUE(table->evaluate_program(t, event, 0, false, 0, *result));
            // Each thread writes its own element, so the vector needs no lock.
            reputations[i] = result->reputation;
            EXPECT_EQ(result->code, 0u);
            ASSERT_EQ(result->scanner_id_count, 1u);
            EXPECT_EQ(result->scanner_ids[0], 4113u);
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(reputations, std::vector<std::uint32_t>(kThreads, 85));
    // Six callers but one rule run: the later ones join the program that the first one created.
    EXPECT_EQ(engine.rule_runs.load(), 1);
    EXPECT_EQ(table->size(), 1u);

    HashPaths::FileRepEntryBuilder entry;
    HashPaths::FileParentRepEntry parent;
    auto result = new_result();
    ASSERT_TRUE(table->forward_to_program(target(), entry, parent, *result));
    ASSERT_EQ(entry.sources.size(), 1u);
    EXPECT_EQ(entry.sources.begin()->scanner_id, 4113);
    // The text is made from rule 7, which the fixture's rules report, and a reputation above 50.
    EXPECT_EQ(entry.sources.begin()->name, "RVN/Trusted.7");
    EXPECT_EQ(entry.reputation_value(), 85);
    EXPECT_EQ(engine.watches.load(), 1);  // a local file is watched
    EXPECT_EQ(engine.watched_flag.load(), 128u);

    bool answer = false;
    // Finishing through the table stores the verdict and also removes the program, so the size
    // drops to 0 below.
    table->finish_program(target(), answer, false);
    ASSERT_EQ(engine.stores.size(), 1u);
    EXPECT_EQ(engine.stores[0].key, path);
    // The mask keeps the low seven bits, so that marks stored above the reputation do not disturb
    // the comparison.
    EXPECT_EQ(engine.stores[0].block.reputation & 0x7F, 85);
    EXPECT_EQ(table->size(), 0u);
}

TEST_F(FileProgramTest, ListUpdateNamesTheDetection) {
    auto program = program_of(target());
    auto first = new_result();
    // Waits for the local verdict first; otherwise the update could arrive before the 85 that it
    // is expected to report as previous.
    ASSERT_TRUE(program->await_verdict(*first));
    EXPECT_EQ(first->reputation, 85u);

    rerun_reputation = 20;
    // Scanner 0x1021 is 4129, not the local run's 4113, so the update adds a second source instead
    // of replacing the first, and two ids are expected below.
    auto record = update(0x1021, 20, u"Win.Test");
    const Rvn::ReputationUpdateRecord* list[] = {&record};
    std::uint32_t flags = 0;
    auto result = new_result();
    auto previous = new_result();
    EXPECT_EQ(program->apply_reputation_list(list, 1, &flags, 0, result.get(), previous.get()), 0u);
    EXPECT_EQ(previous->reputation, 85u);
    EXPECT_EQ(result->reputation, 20u);
    ASSERT_NE(result->detection, nullptr);
    EXPECT_STREQ(result->detection, "Win.Test");
    EXPECT_EQ(result->scanner_id_count, 2u);
    // The last rule run was the one caused by the update, which is where the 20 comes from.
    EXPECT_EQ(engine.run_event_ids.back(), kEventListUpdate);
}

TEST_F(FileProgramTest, CachedLocalSourceIsReadyWithoutARuleRun) {
    HashPaths::FileRepEntryBuilder cached;
    cached.block.reputation = 85;
    // The id 4113 is the one local runs report, so the program can take this cached source in
    // place of a run of its own.
    cached.sources.insert({4113, 85, 1.0, 1.0, 0, "RVN/Trusted.3", ""});
    engine.cached[path] = cached;
    {
        auto program = program_of(target());
        // Checked straight after creation, before any wait: the cached source alone makes the
        // verdict ready.
        EXPECT_TRUE(std::static_pointer_cast<FileScanProgram>(program)->verdict_ready());
        auto result = new_result();
        ASSERT_TRUE(program->await_verdict(*result));
        EXPECT_EQ(result->reputation, 85u);
        // Drops the table's reference, so the end of the block releases the test's own and the
        // destructor runs there.
        table->remove_program(target());
    }  // the destructor waited for the task
    EXPECT_EQ(engine.rule_runs.load(), 0);
}

TEST_F(FileProgramTest, FailedRuleRunLeavesNeutralAndMissingFileIsReported) {
    // A nonzero answer makes the run fail, and with local_reputation at 0 the rules set nothing
    // either. The verdict falls back to 50 and names no scanner.
    rule_answer = 3;
    local_reputation = 0;
    auto program = program_of(target());
    auto result = new_result();
    ASSERT_TRUE(program->await_verdict(*result));
    EXPECT_EQ(result->reputation, 50u);
    EXPECT_EQ(result->scanner_id_count, 0u);

    // Pairs a Win32 open error with the result code expected for it. File not found (2) and path
    // not found (3) share one code; access denied (5) and sharing violation (32) have one each.
    struct Case {
        std::int32_t status;
        std::uint32_t code;
    } cases[] = {{2, 0xC0300039}, {3, 0xC0300039}, {5, 0xC030003A}, {32, 0xC030003B}};
    // The stream refused at once, or (as the engine's streams do) made at once and
    // refused at its first use.
    for (bool lazy : {false, true})
        for (const auto& c : cases) {
            // Without this the table would return the previous case's program, which was built
            // with the old I/O manager.
            table->remove_program(target());
            if (lazy)
                io = std::make_shared<LazyFailingIo>(c.status);
            else
                io = std::make_shared<FailingIo>(c.status);
            auto failing = program_of(target());
            ASSERT_TRUE(failing->await_verdict(*result));
            EXPECT_EQ(result->code, c.code) << c.status << (lazy ? " at first use" : "");
            // A file that cannot be opened gives 0, unlike the failed rule run above, which gives
            // 50.
            EXPECT_EQ(result->reputation, 0u);
            // Nothing is stored for a file that could not be opened.
            bool answer = false;
            table->finish_program(target(), answer, false);
        }
    EXPECT_TRUE(engine.stores.empty());
}

TEST_F(FileProgramTest, StopFinishesWithoutStoring) {
    // The returned reference is dropped at once, so the test itself does not keep either program
    // alive when the table stops.
    program_of(target());
    program_of(TargetEx(u"C:\\absent\\other.exe", nullptr));
    table->stop();
    EXPECT_EQ(table->size(), 0u);
    EXPECT_TRUE(engine.stores.empty());
    EXPECT_EQ(engine.telemetry.load(), 0);
    ScanProgramTable::Program program;
    bool created = false;
    // After stop the table refuses to create programs and answers 5.
    EXPECT_EQ(table->get_or_create_program(target(), event, program, 0, 0, created, 0), 5u);
}

TEST_F(FileProgramTest, NetworkPathIsMarkedAndNeverWatched) {
    // Unescaped, this is a UNC path with server, share and file name. The fixture's factory makes
    // an object for it without any such file existing.
    const char16_t unc[] = u"\\\\server\\share\\tool.exe";
    auto program = program_of(TargetEx(unc, nullptr));
    auto result = new_result();
    ASSERT_TRUE(program->await_verdict(*result));
    EXPECT_EQ(engine.watches.load(), 0);
    HashPaths::FileRepEntryBuilder entry;
    HashPaths::FileParentRepEntry parent;
    ASSERT_TRUE(program->export_cache_entries(entry, parent));
    EXPECT_TRUE(entry.block.state & HashPaths::kStateNetworkFile);
}

// What `finish` stores and whether it retires, after one local run at 85.
TEST_F(FileProgramTest, FinishStoresOrRetiresByReason) {
    // One reason for finishing and its expected effects. Storing and retiring are separate: an
    // expired program retires without storing, and a store-only finish leaves it in the table.
    struct Case {
        const char* name;
        std::uint32_t reason;
        std::uint32_t connectivity_after_run;  // the provider's level when finishing
        bool stored, retired, telemetry;
    } cases[] = {
        {"expired with one source", kFinishExpired, 0, false, true, false},
        {"connectivity rose", kFinishComplete, 1, false, true, false},
        {"complete", kFinishStore | kFinishComplete, 0, true, true, true},
        {"store only", kFinishStore, 0, true, false, false},
    };
    // Telemetry is selected for every case, so when none is sent the reason for finishing explains
    // it.
    engine.select_telemetry = true;
    engine.required_sources = 2;  // the local run alone never completes the verdict
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Back to 0 before the program is created, so that the level rises only after the local
        // run in the case that sets 1.
        engine.connectivity = 0;
        engine.stores.clear();
        engine.telemetry = 0;
        table->remove_program(target());
        auto program = program_of(target());
        auto result = new_result();
        ASSERT_TRUE(program->await_verdict(*result));
        engine.connectivity = c.connectivity_after_run;
        std::uint32_t reason = c.reason;
        program->finish(&reason);
        EXPECT_EQ(engine.stores.size(), c.stored ? 1u : 0u);
        EXPECT_EQ(program->is_finished(), c.retired);
        // A retired program is gone from the table, and one that is not retired can still be found
        // there.
        EXPECT_EQ(table->find_program(target()) == nullptr, c.retired);
        EXPECT_EQ(engine.telemetry.load(), c.telemetry ? 1 : 0);
        if (c.stored) EXPECT_EQ(engine.stores[0].block.reputation & 0x7F, 85);
        if (c.telemetry) {
            // Finished: a second finish stores and sends nothing.
            EXPECT_FALSE(program->finish(&reason));
            EXPECT_EQ(engine.stores.size(), 1u);
            EXPECT_EQ(engine.telemetry.load(), 1);
        }
    }
}

// A reputation forced while the local run is under way is what the program answers and
// stores, final, not the rules' own verdict.
TEST_F(FileProgramTest, AForcedReputationHoldsAgainstTheLocalRun) {
    std::promise<void> entered, released;
    // A shared future because the lambda is kept in a std::function, which needs a copyable
    // callable; a plain future can only be moved.
    std::shared_future<void> release = released.get_future().share();
    engine.rules = [&entered, release](Rvn::RuleRunRecord& record, Rvn::IRvnBaseObject*,
                                       Rvn::IRvnBaseObject& object, std::int32_t*) {
        // A promise can be set only once, so these rules serve exactly one run; a second would
        // throw here.
        entered.set_value();
        release.wait();
        object.SetReputation(85);
        record.rule_id = 7;
        return 0;
    };
    auto program = program_of(target());
    // The rule run ends also when the test fails before the release.
    struct Release {
        std::promise<void>* p;
        // Clears the pointer as it releases, so the destructor does not set the promise a second
        // time, which would throw. The guard is declared after program and is therefore destroyed
        // before it: on an early exit the rules are let go before the program's destructor waits
        // for its task.
        void now() { std::exchange(p, nullptr)->set_value(); }
        ~Release() { if (p) p->set_value(); }
    } release_rules{&released};
    // Goes on only when the run is inside the rules, so the import below lands in the middle of
    // it.
    ASSERT_EQ(entered.get_future().wait_for(20s), std::future_status::ready);
    HashPaths::FileRepEntry forced;
    forced.block.reputation = 30 | HashPaths::kFinal;
    forced.block.reason_bits = rvn_provider::kRepSetOverride;
    program->import_cache_entries(forced, nullptr);
    // Only now do the rules report 85, after the forced 30 is in place; the verdict must still be
    // 30.
    release_rules.now();

    auto result = new_result();
    ASSERT_TRUE(program->await_verdict(*result));
    EXPECT_EQ(result->reputation, 30u);
    EXPECT_TRUE(result->final_mark);
    std::uint32_t reason = kFinishStore;
    program->finish(&reason);
    ASSERT_EQ(engine.stores.size(), 1u);
    // Compared without a mask, because the final mark has to be stored along with the 30.
    EXPECT_EQ(engine.stores[0].block.reputation, 30 | HashPaths::kFinal);
}

// A target's context is the sensor's file key by value: the program stores under it
// without reading it as text (42 is no address to read from).
TEST_F(FileProgramTest, StoresUnderTheSensorsFileKey) {
    const TargetEx keyed(path.c_str(), reinterpret_cast<const void*>(std::uintptr_t{42}));
    auto program = program_of(keyed);
    auto result = new_result();
    ASSERT_TRUE(program->await_verdict(*result));
    std::uint32_t reason = kFinishStore | kFinishComplete;
    program->finish(&reason);
    ASSERT_EQ(engine.stores.size(), 1u);
    // The number travels in file_key, while the text key stays empty even though the target has a
    // path.
    EXPECT_EQ(engine.stores[0].form, 0u);
    EXPECT_EQ(engine.stores[0].file_key, 42u);
    EXPECT_TRUE(engine.stores[0].key.empty());
}

// A refused or dropped local run never hangs the waits of the program.
TEST_F(FileProgramTest, LostLocalRunNeverHangs) {
    for (bool refuse : {true, false}) {
        SCOPED_TRACE(refuse ? "refused" : "dropped");
        auto losing = std::make_shared<LosingPool>(refuse);
        make_table(losing);
        auto program = program_of(target());
        // In the dropped case the task is still held at this point, and Stop deletes it without
        // running it. In the refused case there is nothing left to drop.
        losing->Stop(false);
        auto result = new_result();
        bool ready = false;
        EXPECT_TRUE(returns_within([&] { ready = program->await_verdict(*result); }));
        // The wait must end with an answer, not merely end: a lost run still counts as a verdict.
        EXPECT_TRUE(ready);
        EXPECT_TRUE(returns_within([&] {
            std::uint32_t reason = kFinishStore;
            program->finish(&reason);
        }));
        // Takes away the table's reference, so the reset below releases the test's own and the
        // destructor's wait is checked under the time limit as well.
        table->remove_program(target());
        EXPECT_TRUE(returns_within([&] { program.reset(); }));
        EXPECT_EQ(engine.rule_runs.load(), 0);
    }
}

TEST(ScanProgramTest, IdsClockAndEventIds) {
    EngineDouble engine;
    HandClock clock;
    Rvn::FullEventRecord event{};
    event.size = sizeof event;
    ProcessScanProgram a(nullptr, event, nullptr, &engine, u"__P]1.1", 0, clock.clock());
    ProcessScanProgram b(nullptr, event, nullptr, &engine, u"__P]1.2", 0, clock.clock());
    // Ids come from one running count, so two programs made one after the other differ by exactly
    // 1.
    EXPECT_EQ(b.get_id(), a.get_id() + 1);
    // The limit itself is not yet expired: created at 1000, the program is still valid for a limit
    // of 30 at 1030 and expires at 1031.
    clock.now += 30;
    EXPECT_FALSE(a.is_expired(30));
    clock.now += 1;
    EXPECT_TRUE(a.is_expired(30));

    // Kind and operation choose the event id; for kind 6 with operation 0x10 the file type mask
    // decides between three ids. Combinations without an id of their own, such as kind 9 or kind 6
    // with an empty mask, give 0x9030.
    struct Case {
        std::uint32_t kind;
        std::uint64_t operation, mask;
        std::uint32_t id;
    } cases[] = {
        {1, 0x1, 0, 0x1000},      {1, 0x4, 0, 0x1002},      {1, 0x2, 0, 0x9030},      {4, 0x1, 0, 0x2021},
        {4, 0x800, 0, 0x2040},    {4, 0x2, 0, 0x2030},      {6, 0x10, 0x80, 0x2000},  {6, 0x10, 0x1000000, 0x2010},
        {6, 0x10, 0x2, 0x2020},   {6, 0x10, 0, 0x9030},     {6, 0x0, 0x80, 0x9030},   {9, 0x1, 0, 0x9030},
    };
    for (const auto& c : cases) {
        event.object_kind = c.kind;
        event.operation = c.operation;
        EXPECT_EQ(ScanProgram::event_id_of(event, c.mask), c.id) << c.kind << " " << c.operation;
    }
}

}  // namespace
