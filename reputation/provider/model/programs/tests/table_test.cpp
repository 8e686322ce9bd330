/*
 * Tests how the table of scan programs makes keys, shares, expires, removes and stops its
 * programs. FakeTable overrides the two creation hooks, so the table's own get-or-create logic
 * runs but hands out FakeProgram objects that record the calls they get. Time for expiry comes
 * from a HandClock the tests move by hand, while finishing can happen on the table's worker
 * thread. Tests therefore wait on a promise or on stop before they look at what a fake recorded.
 */
#include <gtest/gtest.h>

#include <barrier>
#include <future>
#include <thread>

#include "reputation/provider/base/update_record.h"
#include "reputation/provider/model/programs/tests/engine_double.h"

namespace {

using namespace std::chrono_literals;

// Records finish reasons, update lists and attribute calls instead of scanning. It keeps
// references to the table and the clock, so both must outlive it.
class FakeProgram : public IScanProgram {
public:
    FakeProgram(ScanProgramTable& table, std::u16string key, std::int64_t start, HandClock& clock)
        : table_(table), key_(std::move(key)), start_(start), clock_(clock) {}

    bool await_verdict(Result&) override { return true; }
    std::uint32_t apply_reputation_list(const Rvn::ReputationUpdateRecord* const*, std::uint64_t, std::uint32_t*,
                                        std::uint32_t, Result*, Result*) override {
        ++lists;
        return 0;
    }
    bool export_cache_entries(HashPaths::FileRepEntryBuilder&, HashPaths::FileParentRepEntry&) override {
        return false;
    }
    void import_cache_entries(const HashPaths::FileRepEntry&, const HashPaths::FileParentRepEntry*) override {}
    void fill_result(Result&, bool, bool) override {}
    void attach_attributes(Rvn::IAttributeBag*) override { ++attached; }
    bool is_finished() override { return finished; }
    // The comparison is strict: started at 100 with a limit of 30 seconds, it is still live at 130
    // and expired at 131.
    bool is_expired(std::uint16_t seconds) override { return start_ + seconds < clock_.now.load(); }
    // Works once per program, since a second set_value on the promise would throw. The promise is
    // set last, so a thread that waits on it finds the reason recorded and the key already
    // removed. The caller must hold its own reference, because remove_key can drop the table's
    // while this method still has work to do.
    bool finish(std::uint32_t* reason) override {
        reasons.push_back(*reason);
        finished = true;
        table_.remove_key(key_, this);
        finish_seen.set_value();
        return false;
    }
    std::pair<Rvn::IAttributeBag*, bool> finish_with_history(std::uint32_t* reason, bool) override {
        return {nullptr, finish(reason)};
    }
    void abandon() override { finished = true; }
    std::uint64_t get_id() override { return 1; }
    std::u16string get_key() override { return key_; }
    // Compares whole vectors, so a prefix of the hash does not match.
    bool has_sha1(const std::vector<std::uint8_t>& bytes) override { return bytes == sha1; }
    // Drops the four-character key prefix: "__F]C:\x.exe" gives "C:\x.exe". A key shorter than
    // four characters would make substr throw.
    std::u16string get_path() override { return key_.substr(4); }

    ScanProgramTable& table_;
    std::u16string key_;
    std::int64_t start_;
    HandClock& clock_;
    std::vector<std::uint32_t> reasons;
    std::promise<void> finish_seen;
    bool finished = false;
    int attached = 0;
    int lists = 0;
    std::vector<std::uint8_t> sha1;
};

// A table whose programs are fakes.
class FakeTable : public ScanProgramTable {
public:
    FakeTable(EngineDouble& engine, HandClock& clock) : ScanProgramTable(&engine, nullptr, clock.clock()), clock_(clock) {
        engine.table = this;
    }
    // Stops the table while FakeTable's members and overrides still exist; once the base
    // destructor runs, virtual calls no longer reach them. Tests that call stop themselves have it
    // called again here, so stop must bear being repeated.
    ~FakeTable() override { stop(); }

    Program create_program(const std::u16string& key, std::shared_ptr<Rvn::IRvnBaseObject>, const TargetEx&,
                           const Rvn::FullEventRecord&, std::uint8_t, std::uint8_t, std::uint32_t event_id) override {
        ++made;
        last_event_id = event_id;
        // A test can set make to supply its own kind of program; otherwise a plain fake starts at
        // the clock's current reading.
        if (make) return make(key);
        return std::make_shared<FakeProgram>(*this, key, clock_.now.load(), clock_);
    }
    std::shared_ptr<Rvn::IRvnBaseObject> create_object(const TargetEx&, const Rvn::FullEventRecord&) override {
        // The fakes never look at their object: a non-null pointer that owns nothing.
        static int token;
        // This shared_ptr constructor takes its ownership from the empty first argument, so no
        // deleter ever runs on token.
        return std::shared_ptr<Rvn::IRvnBaseObject>(std::shared_ptr<void>(),
                                                    reinterpret_cast<Rvn::IRvnBaseObject*>(&token));
    }

    HandClock& clock_;
    // Atomic because create_program can be called from the threads of the concurrency test.
    std::atomic<int> made{0};
    std::uint32_t last_event_id = 0;
    std::function<Program(const std::u16string&)> make;
};

Rvn::FullEventRecord no_event() {
    Rvn::FullEventRecord e{};
    e.size = sizeof e;
    return e;
}

struct Targets {
    TargetEx path(const char16_t* p) { return TargetEx(p, nullptr); }
};

// The target stores the address of key, not a copy. The non-const reference keeps a temporary from
// being passed, but the caller's key must still outlive the target.
std::unique_ptr<TargetEx> process_target(Rvn::QPID& key) {
    auto t = std::make_unique<TargetEx>();
    t->kind = Rvn::kTargetQpid;
    t->identifier = reinterpret_cast<std::uintptr_t>(&key);
    return t;
}

class ScanProgramTableTest : public ::testing::Test {
protected:
    EngineDouble engine;
    HandClock clock;
    // Declared after engine and clock, so it is destroyed first and its stop still finds both
    // alive.
    FakeTable table{engine, clock};
    Rvn::FullEventRecord event = no_event();

    // Calls the table with the shared event and zero for the remaining options. The two output
    // pointers may be null when a test needs only the program.
    ScanProgramTable::Program get(const TargetEx& target, std::uint32_t* code = nullptr, bool* created_out = nullptr) {
        ScanProgramTable::Program program;
        bool created = false;
        std::uint32_t c = table.get_or_create_program(target, event, program, 0, 0, created, 0);
        if (code) *code = c;
        if (created_out) *created_out = created;
        return program;
    }
};

std::uint32_t depth_one() { return 1; }

TEST_F(ScanProgramTableTest, KeysByTargetKind) {
    Rvn::QPID p42{42, 0, 7}, none{0, 0, 0};
    std::u16string key;
    EXPECT_TRUE(ScanProgramTable::make_key(TargetEx(u"C:\\a.exe", nullptr), key));
    EXPECT_EQ(key, u"__F]C:\\a.exe");
    EXPECT_TRUE(ScanProgramTable::make_key(*process_target(p42), key));
    EXPECT_EQ(key, u"__P]42.7");
    // A call depth of 1 changes the prefix from "__P]" to "V2P]", so the same process gets a
    // different key inside such a call.
    set_call_depth_reader(depth_one);
    EXPECT_TRUE(ScanProgramTable::make_key(*process_target(p42), key));
    EXPECT_EQ(key, u"V2P]42.7");
    // The reader is set through a free function and not on the table, so leaving it would change
    // the keys made afterwards.
    set_call_depth_reader(nullptr);

    std::uint32_t code = 0;
    EXPECT_EQ(get(TargetEx(u"", nullptr), &code), nullptr);
    EXPECT_EQ(code, 1u);
    EXPECT_EQ(get(TargetEx(nullptr, nullptr), &code), nullptr);
    EXPECT_EQ(code, 1u);
    EXPECT_EQ(get(*process_target(none), &code), nullptr);
    EXPECT_EQ(code, 1u);
    // Targets that give no key are refused with code 1 before create_program is reached.
    EXPECT_EQ(table.made.load(), 0);
}

TEST_F(ScanProgramTableTest, ConcurrentEventsForOnePathShareOneProgram) {
    constexpr int kThreads = 8;
    std::barrier start(kThreads);
    std::vector<ScanProgramTable::Program> seen(kThreads);
    // Each thread writes only its own element. With int the elements are separate objects; a
    // vector of bool packs them into shared words, and these writes would race.
    std::vector<int> created(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            TargetEx target(u"C:\\shared.exe", nullptr);
            // Holds all eight threads until the last one arrives, so their lookups overlap as far
            // as possible.
            start.arrive_and_wait();
            bool c = false;
            seen[i] = get(target, nullptr, &c);
            created[i] = c;
        });
    for (auto& t : threads) t.join();
    for (const auto& p : seen) EXPECT_EQ(p, seen[0]);
    // Exactly one caller is told that it created the program; the other seven receive the same
    // pointer.
    EXPECT_EQ(std::count(created.begin(), created.end(), 1), 1);
    EXPECT_EQ(table.made.load(), 1);

    // Inside an event-model call the same path has a program of its own.
    set_call_depth_reader(depth_one);
    auto second = get(TargetEx(u"C:\\shared.exe", nullptr));
    set_call_depth_reader(nullptr);
    EXPECT_NE(second, seen[0]);
    EXPECT_EQ(table.size(), 2u);
}

TEST_F(ScanProgramTableTest, ExpiresAfterThirtySecondsAtTheNextGetOrCreate) {
    auto old = std::static_pointer_cast<FakeProgram>(get(TargetEx(u"C:\\old.exe", nullptr)));
    // Taken before the clock moves, so the finish cannot be missed.
    auto finished = old->finish_seen.get_future();
    // One second past the limit: start + 30 is less than start + 31, while at 30 the fake would
    // not yet count as expired.
    clock.now += 31;
    auto fresh = get(TargetEx(u"C:\\c.exe", nullptr));
    // Waits in real time, because the old program may be finished on another thread. Once the
    // future is ready, reading reasons below is ordered after the write.
    ASSERT_EQ(finished.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(old->reasons, std::vector<std::uint32_t>{kFinishExpired});
    EXPECT_EQ(table.find_key(u"__F]C:\\old.exe"), nullptr);
    EXPECT_NE(table.find_key(u"__F]C:\\c.exe"), nullptr);
}

TEST_F(ScanProgramTableTest, StopFinishesEveryProgramThenRefuses) {
    std::vector<std::shared_ptr<FakeProgram>> programs;
    for (const char16_t* p : {u"C:\\1", u"C:\\2", u"C:\\3"})
        programs.push_back(std::static_pointer_cast<FakeProgram>(get(TargetEx(p, nullptr))));
    // The worker takes the table mutex to finish them: stop must not hold it meanwhile.
    ASSERT_TRUE(returns_within([&] { table.stop(); }));
    // The local pointers keep the fakes alive after their removal. Each must hold a single reason,
    // so none was finished twice.
    for (const auto& p : programs) EXPECT_EQ(p->reasons, std::vector<std::uint32_t>{kFinishStopping});
    EXPECT_EQ(table.size(), 0u);
    std::uint32_t code = 0;
    EXPECT_EQ(get(TargetEx(u"C:\\4", nullptr), &code), nullptr);
    // After stop, creation is refused with 5, unlike the 1 given for a target without a key.
    EXPECT_EQ(code, 5u);
    table.remove_all();  // on an empty table
}

// A program that fails while finishing still leaves the table, so the worker's loops end.
TEST_F(ScanProgramTableTest, AProgramThatThrowsInFinishIsRemoved) {
    struct Throwing : FakeProgram {
        using FakeProgram::FakeProgram;
        // Throws before anything calls remove_key, so the program can leave the table only if the
        // table itself takes it out.
        bool finish(std::uint32_t*) override { throw std::runtime_error("finish"); }
    };
    table.make = [this](const std::u16string& key) {
        return std::make_shared<Throwing>(table, key, clock.now.load(), clock);
    };
    get(TargetEx(u"C:\\bad.exe", nullptr));
    ASSERT_TRUE(returns_within([&] { table.stop(); }));
    EXPECT_EQ(table.size(), 0u);
}

// A program whose destruction needs the table from another thread, as a file program's
// destructor waits for its pool task.
class NeedsTableOnDestruction : public FakeProgram {
public:
    using FakeProgram::FakeProgram;
    // Asks for the table's size from a second thread. If the destroying thread holds the table
    // mutex, that thread blocks, the wait runs out after ten seconds and the flag stays false.
    ~NeedsTableOnDestruction() override {
        auto reached = std::async(std::launch::async, [this] { return table_.size(); });
        table_reachable = reached.wait_for(10s) == std::future_status::ready;
        // The destructor of a future from std::async waits for its task. Destroying it here with
        // the mutex held would hang, so it is moved to a static that outlives this call.
        if (!table_reachable) reached_late = std::move(reached);
    }
    // Static, because the test reads it after the object is gone.
    static inline bool table_reachable = false;
    static inline std::future<std::size_t> reached_late;
};

TEST_F(ScanProgramTableTest, RemoveReleasesTheProgramOutsideTheTableMutex) {
    table.make = [this](const std::u16string& key) {
        return std::make_shared<NeedsTableOnDestruction>(table, key, clock.now.load(), clock);
    };
    get(TargetEx(u"C:\\gone.exe", nullptr));
    NeedsTableOnDestruction::table_reachable = false;
    // The test kept no pointer to the program, so this removal can release the last reference and
    // run the destructor above.
    table.remove_key(u"__F]C:\\gone.exe");
    EXPECT_TRUE(NeedsTableOnDestruction::table_reachable);
    EXPECT_EQ(table.size(), 0u);
}

TEST_F(ScanProgramTableTest, TableOperationsReachTheirProgram) {
    TargetEx target(u"C:\\x.exe", nullptr);
    auto program = std::static_pointer_cast<FakeProgram>(get(target));
    program->sha1 = {1, 2, 3};

    std::uint32_t flags = Rvn::kUpdateOverride;
    // With the override flag the call returns 15 and the program never sees the list.
    EXPECT_EQ(table.apply_reputation_list(target, nullptr, 0, &flags, 0, nullptr, nullptr), 15u);
    EXPECT_EQ(program->lists, 0);
    flags = 0;
    EXPECT_EQ(table.apply_reputation_list(target, nullptr, 0, &flags, 0, nullptr, nullptr), 0u);
    EXPECT_EQ(program->lists, 1);
    EXPECT_EQ(program->attached, 1);

    EXPECT_EQ(table.paths_with_sha1({1, 2, 3}), (std::set<std::u16string>{u"C:\\x.exe"}));
    EXPECT_TRUE(table.paths_with_sha1({1, 2}).empty());

    bool answer = true;
    auto [bag, found] = table.finish_program(target, answer, false);
    // True although the fake's own finish returns false, so it tells that a program was there; the
    // second call below finds none.
    EXPECT_TRUE(found);
    EXPECT_EQ(program->reasons, std::vector<std::uint32_t>{0x23});
    EXPECT_EQ(table.find_program(target), nullptr);
    EXPECT_FALSE(table.finish_program(target, answer, false).second);
}

}  // namespace
