// The provider in-process over doubles of every neighbour, the platform libraries included.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "host/dwta/dwta.h"
#include "host/text/utf.h"
#include "reputation/engine/host/statistics_communicator_queries/communicator.h"
#include "reputation/engine/io/module_services.h"
#include "reputation/engine/providers/attributes/trust_providers.h"
#include "reputation/interfaces/results.h"
#include "reputation/provider/base/file_type.h"
#include "reputation/provider/base/globals.h"
#include "reputation/provider/factory.h"
#include "reputation/provider/scanner.h"
#include "reputation/provider/tests/doubles.h"

namespace {

using namespace rvn_provider;
using rvn_provider::testing::Controls;
using rvn_provider::testing::Step;

// Stands in for the platform's libraries and keeps one running count: an accepted bind adds one, a
// release takes one away without any check. A test that ends with `live` at 0 has therefore shown
// both that nothing stayed bound and that nothing was released without having been bound, which
// would leave it at -1.
class FakePlatform final : public IPlatformLibraries {
public:
    std::uint32_t bind_filter(void** out) override {
        // A refusal returns before `*out` and the count are touched, so the caller has nothing to
        // release.
        if (refuse_filter) return 0x800B0100;
        *out = this;
        ++live;
        return 0;
    }
    void release_filter(void*) override { --live; }
    // The short circuit keeps a refused load out of the count. An accepted load adds one and is
    // true because the new count is not zero, for example 1 becoming 2 once the filter is bound.
    bool load_mapped_file_library() override { return !refuse_mapped && ++live; }
    void unload_mapped_file_library() override { --live; }
    // The comma expression counts the binding first and then yields this object as a non-null
    // handle.
    void* bind_trust_library() override { return refuse_trust ? nullptr : (++live, this); }
    void release_trust_library() override { --live; }
    bool refuse_filter = false, refuse_mapped = false, refuse_trust = false;
    int live = 0;
};

using rvn_provider::testing::kSettings;
using rvn_provider::testing::kEventIds;

class Provider : public ::testing::Test {
protected:
    void SetUp() override {
        ctl().reset();
        rvn_provider::testing::install_doubles(&platform);
        // Teardown steps go into the same log as the notes of the doubles, so a test can compare
        // the order of a step with that of a neighbour's own note.
        teardown_observer = [](TeardownStep s) { rvn_provider::testing::controls().note("teardown " + std::to_string(int(s))); };
        factory = create_factory();
        ASSERT_NE(factory, nullptr);
        ASSERT_EQ(factory->CreateObject(3, 1, reinterpret_cast<void**>(&bag)), 0u);
        // Taken once the bag exists and before any provider does. Tests compare against it while
        // the bag is still held, so what remains above it was left by the provider.
        baseline = ctl().live.load();
        // A fresh process: no provider started before.
        module_state().initialised = false;
        // The first value is the size, 64, and one byte less is refused. 16037 is the product id
        // that the services answer after start-up. Tests that need a bad block change a copy and
        // leave this one valid.
        block = {64, 16037, 0, kSettings, u"2.5.0.17", kEventIds, 6, 0, bag, 0};
    }
    // Tests that release the provider themselves set the pointer to null, which is what keeps this
    // from releasing it twice. The observer stays installed until the provider is gone because the
    // release still reports steps to it.
    void TearDown() override {
        if (provider) provider->Release();
        bag->Release();
        factory->Release();
        teardown_observer = nullptr;
        neighbours().platform = nullptr;  // this test's platform double goes with it
        // This value belongs to the module and outlives the provider, so it would carry over into
        // the next test.
        Rvn::module_connectivity() = 0;
    }
    static Controls& ctl() { return rvn_provider::testing::controls(); }
    // Uses EXPECT because a fatal assertion cannot be used in a function that returns a value. The
    // cast is right only as long as the factory stores exactly an `IRvnProvider_Internal` pointer
    // in `out`.
    IRvnProvider_Internal* make() {
        void* out = nullptr;
        EXPECT_EQ(factory->CreateObject(1, 204, &out), 0u);
        return static_cast<IRvnProvider_Internal*>(out);
    }
    // Puts the phase first and the result second. The tests see (0, 0xC0300025) before a start,
    // (2, 0) after a good one and (2, 0xC0300027) after a failed one, so phase 2 alone does not
    // mean success.
    std::pair<std::uint32_t, std::uint32_t> status() {
        std::uint32_t result = 0;
        std::uint32_t phase = provider->GetInitStatus(&result);
        return {phase, result};
    }
    // Keeps the notes that begin with "teardown " and cuts off those nine characters, so "teardown
    // 12" becomes "12". The order of the log is kept.
    static std::vector<std::string> teardown_steps(const std::vector<std::string>& log) {
        std::vector<std::string> steps;
        for (auto& l : log)
            if (l.rfind("teardown ", 0) == 0) steps.push_back(l.substr(9));
        return steps;
    }

    FakePlatform platform;
    Rvn::IFactory* factory = nullptr;
    Rvn::IAttributeBag* bag = nullptr;
    Rvn::ConfigBlock block{};
    IRvnProvider_Internal* provider = nullptr;
    int baseline = 0;
};

TEST_F(Provider, FactoryAnswersByTypeAndVersion) {
    // A marker value: after the refused versions 199 and 208 it must still be there, since a bad
    // argument leaves the output as it was.
    void* out = reinterpret_cast<void*>(0x1234);
    EXPECT_EQ(factory->CreateObject(1, 204, nullptr), 0xC0300021u);
    EXPECT_EQ(factory->CreateObject(9, 1, nullptr), 0xC0300021u);
    EXPECT_EQ(factory->CreateObject(1, 199, &out), 0xC0300021u);
    EXPECT_EQ(factory->CreateObject(1, 208, &out), 0xC0300021u);
    EXPECT_EQ(out, reinterpret_cast<void*>(0x1234));
    // Two different refusals follow. A known type with a wrong version is a bad argument
    // (0xC0300021), while type 4, and type 2 with its right version 200, are answered as not
    // implemented (0xC030002D).
    EXPECT_EQ(factory->CreateObject(2, 201, &out), 0xC0300021u);
    EXPECT_EQ(factory->CreateObject(3, 2, &out), 0xC0300021u);
    EXPECT_EQ(factory->CreateObject(4, 1, &out), 0xC030002Du);
    // The reputation scanner's subsystem is not in this build.
    EXPECT_EQ(factory->CreateObject(2, 200, &out), 0xC030002Du);

    provider = make();
    ASSERT_NE(provider, nullptr);
    // One provider may live at a time. Unlike a bad argument, this refusal does clear the output,
    // and the same request succeeds once the first provider is released.
    EXPECT_EQ(factory->CreateObject(1, 205, &out), 0xC0300027u);
    EXPECT_EQ(out, nullptr);
    provider->Release();
    provider = nullptr;
    ASSERT_EQ(factory->CreateObject(1, 205, &out), 0u);
    provider = static_cast<IRvnProvider_Internal*>(out);
    EXPECT_TRUE(module_state().event_model.load());

    // A failing or throwing bag maker: a code, never an exception.
    ctl().fail = Step::Bag;
    EXPECT_EQ(factory->CreateObject(3, 1, &out), 0xC0300027u);
    ctl().fail = Step::None;
    // The code depends on what is thrown: running out of memory gives 0xC0300027, the same as a
    // maker that reports failure, and another exception gives 0xC0300020.
    ctl().throws = Step::Bag;
    ctl().throw_bad_alloc = true;
    EXPECT_EQ(factory->CreateObject(3, 1, &out), 0xC0300027u);
    ctl().throw_bad_alloc = false;
    EXPECT_EQ(factory->CreateObject(3, 1, &out), 0xC0300020u);
    ctl().throws = Step::None;

    Rvn::IFactory* other = create_factory();
    // The count reaches 0 although the fixture's factory is still held, so the two do not share a
    // reference count.
    EXPECT_EQ(other->Release(), 0u);
}

// A creation while another one is still constructing is refused at once.
TEST_F(Provider, SecondCreationDuringConstructionIsRefused) {
    // Makes the double stop inside the construction until `construction_released` is set, which
    // turns the overlap into a fixed order instead of a matter of timing.
    ctl().hold_construction = true;
    void* first = nullptr;
    std::uint32_t first_code = 1;
    std::thread maker([&] { first_code = factory->CreateObject(1, 204, &first); });
    {
        std::unique_lock lock(ctl().mutex);
        // Waits until the first creation is known to be inside the constructor. Without this the
        // second call could come first and win.
        ctl().held_changed.wait(lock, [] { return rvn_provider::testing::controls().construction_entered; });
    }
    void* second = reinterpret_cast<void*>(1);
    // Runs on this thread while the first creation is still held. It has to return without waiting
    // for that one, because the release comes only afterwards and the test would hang.
    std::uint32_t second_code = factory->CreateObject(1, 205, &second);
    {
        std::lock_guard lock(ctl().mutex);
        ctl().construction_released = true;
    }
    ctl().held_changed.notify_all();
    maker.join();
    EXPECT_EQ(first_code, 0u);
    EXPECT_EQ(second_code, 0xC0300027u);
    EXPECT_EQ(second, nullptr);
    // Gives back a second provider if one was made after all, so a failure here does not spill
    // into later tests.
    if (second_code == 0) static_cast<IRvnProvider_Internal*>(second)->Release();
    provider = static_cast<IRvnProvider_Internal*>(first);
    std::lock_guard lock(ctl().mutex);
    ctl().hold_construction = false;
}

// Creations that overlap: exactly one provider results.
TEST_F(Provider, OneProviderWhenCreationsRace) {
    for (int round = 0; round < 20; ++round) {
        std::atomic<int> made{0}, refused{0};
        // Sized before the threads start, so each thread writes its own slot and the vector never
        // moves.
        std::vector<void*> objects(8, nullptr);
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i)
            threads.emplace_back([&, i] {
                auto code = factory->CreateObject(1, 204, &objects[i]);
                (code == 0 ? made : refused)++;
                if (code != 0) {
                    EXPECT_EQ(code, 0xC0300027u);
                }
            });
        for (auto& t : threads) t.join();
        // Exactly one can be expected because the winner is released only after all threads have
        // joined. A release during the round would let a later creation succeed rightly.
        EXPECT_EQ(made.load(), 1);
        for (void* o : objects)
            if (o) static_cast<IRvnProvider_Internal*>(o)->Release();
    }
}

TEST_F(Provider, StartsAndTearsDownInOrder) {
    provider = make();
    EXPECT_EQ(status(), std::make_pair(0u, 0xC0300025u));
    ASSERT_EQ(provider->Initialize(&block), 0u);
    EXPECT_EQ(status(), std::make_pair(2u, 0u));
    EXPECT_TRUE(module_state().handle_events.load());
    // A provider starts once, and a second call is refused with its own code even though the block
    // is valid.
    EXPECT_EQ(provider->Initialize(&block), 0xC030002Bu);
    EXPECT_EQ(provider->GetRvnBOServices(), provider->GetRvnBOServices());
    EXPECT_EQ(provider->GetRvnBOServices()->ProductIdentifier(), 16037u);
    // The module's counters: one object for every caller, counting for all of them.
    auto* counters = static_cast<Metrics::ICounters*>(provider->GetCounters());
    ASSERT_EQ(counters, static_cast<Metrics::ICounters*>(&Metrics::module_counters()));
    std::uint64_t before = counters->Get(Metrics::kStealthReads);
    // Counted through the module and read back through the provider's pointer, which shows that
    // both reach the same numbers.
    Metrics::module_counters().Increment(Metrics::kStealthReads);
    EXPECT_EQ(counters->Get(Metrics::kStealthReads), before + 1);
    // Drops the notes of the start so that the log read below holds the teardown alone.
    ctl().take_log();
    provider->Release();
    provider = nullptr;
    auto log = ctl().take_log();
    std::vector<std::string> expected;
    // This is the order of running, not of the numbers: step 5 comes before step 4. Replacing the
    // list with a plain count from 1 to 16 would break the check.
    for (int s : {1, 2, 3, 5, 4, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}) expected.push_back(std::to_string(s));
    EXPECT_EQ(teardown_steps(log), expected);
    EXPECT_EQ(ctl().live.load(), baseline);
    EXPECT_EQ(platform.live, 0);
    EXPECT_EQ(module_state().cache.load(), nullptr);
    EXPECT_EQ(module_state().live_provider.load(), nullptr);
}

// The cache is written after the engine host stopped, with the time it had before.
TEST_F(Provider, CacheSavedAfterEngineStopsWithEarlierTime) {
    ctl().engine_last_change = 1000;
    provider = make();
    ASSERT_EQ(provider->Initialize(&block), 0u);
    ctl().take_log();
    provider->Release();
    provider = nullptr;
    auto log = ctl().take_log();
    // Gives the position of a note, or the length of the log when it is missing. A missing "engine
    // destroyed" therefore fails the comparison below.
    auto at = [&](const char* what) { return std::find(log.begin(), log.end(), what) - log.begin(); };
    EXPECT_LT(at("engine destroyed"), at("cache save"));
    // The header must carry the 1000 set before the start, not a time taken while saving.
    EXPECT_EQ(ctl().saved_header_time, 1000u);
}

// A neighbour that throws while the provider goes ends only its own step.
TEST_F(Provider, ThrowsDuringTeardownEndOnlyThatStep) {
    for (Step throwing : {Step::CacheSave, Step::Statistics}) {
        ctl().reset();
        provider = make();
        ASSERT_EQ(provider->Initialize(&block), 0u);
        // Set after the start has succeeded, so the exception strikes during the release and not
        // in `Initialize`.
        ctl().throws = throwing;
        ctl().take_log();
        EXPECT_EQ(provider->Release(), 0u);
        provider = nullptr;
        auto log = ctl().take_log();
        // All sixteen steps are still reported, and the counts below show that the steps after the
        // failing one did their work too.
        EXPECT_EQ(teardown_steps(log).size(), 16u);
        EXPECT_EQ(ctl().live.load(), baseline);
        EXPECT_EQ(platform.live, 0);
    }
}

TEST_F(Provider, PoolWaitFollowsSettingExceptOnAWorker) {
    struct Case {
        bool setting, on_worker, waits;
    };
    // The wait needs the setting and a caller outside the pool. A worker that waited for its own
    // pool to stop would be waiting for itself.
    for (Case k : {Case{false, false, false}, Case{true, false, true}, Case{true, true, false}}) {
        ctl().reset();
        ctl().pool_waits = k.setting;
        ctl().on_pool_worker = k.on_worker;
        provider = make();
        ASSERT_EQ(provider->Initialize(&block), 0u);
        provider->Release();
        provider = nullptr;
        // The pool is stopped once in every case; the setting decides only whether the stop waits.
        EXPECT_EQ(ctl().pool_stops, 1);
        EXPECT_EQ(ctl().pool_stopped_waiting, k.waits) << k.setting << k.on_worker;
    }
}

// A failing or throwing neighbour: phase 2 with the code, nothing left, no second start.
TEST_F(Provider, FailedStartLeavesNothing) {
    struct Case {
        Step fail, throws;
        bool bad_alloc;
    };
    // Each case makes one neighbour either report failure or throw, never both. The outcome is the
    // same for all, even for the one that runs out of memory.
    const Case cases[] = {
        {Step::MainReader, Step::None, false}, {Step::HashPaths, Step::None, false},
        {Step::Pool, Step::None, false},       {Step::CacheFrontStart, Step::None, false},
        {Step::EngineStart, Step::None, false}, {Step::None, Step::EngineHost, false},
        {Step::None, Step::EngineStart, true}, {Step::None, Step::CacheFront, false},
        {Step::None, Step::HashPaths, false},
    };
    for (const Case& k : cases) {
        ctl().reset();
        ctl().fail = k.fail;
        ctl().throws = k.throws;
        ctl().throw_bad_alloc = k.bad_alloc;
        provider = make();
        EXPECT_EQ(provider->Initialize(&block), 0xC0300020u) << int(k.fail) << int(k.throws);
        // No provider ever started in this process.
        EXPECT_EQ(status(), std::make_pair(2u, 0xC0300027u)) << int(k.fail) << int(k.throws);
        // A failed start uses up the object just as a good one does: to try again, the caller has
        // to release it and create another.
        EXPECT_EQ(provider->Initialize(&block), 0xC030002Bu);
        EXPECT_EQ(module_state().cache.load(), nullptr);
        auto log = ctl().take_log();
        // Read before `Release`, so the clean-up has already run to its last step by then, and
        // only once.
        EXPECT_EQ(std::count(log.begin(), log.end(), "teardown 16"), 1);
        provider->Release();
        provider = nullptr;
        EXPECT_EQ(ctl().live.load(), baseline);
        EXPECT_EQ(platform.live, 0);
    }
}

TEST_F(Provider, PlatformLibraryRefusals) {
    struct Case {
        bool FakePlatform::*refuse;
    };
    // Pointers to members let one loop body switch on a different refusal in each round.
    for (auto refuse : {&FakePlatform::refuse_filter, &FakePlatform::refuse_mapped, &FakePlatform::refuse_trust}) {
        // Assigning a fresh value clears the flags and the count but keeps the address, so the
        // pointer given to `install_doubles` stays valid.
        platform = FakePlatform{};
        platform.*refuse = true;
        ctl().reset();
        provider = make();
        EXPECT_EQ(provider->Initialize(&block), 0xC0300020u);
        EXPECT_EQ(status(), std::make_pair(2u, 0xC0300027u));
        provider->Release();
        provider = nullptr;
        // What was bound before the refusal must be released and the refused library must not be.
        // Either mistake moves the count away from 0.
        EXPECT_EQ(platform.live, 0);
        EXPECT_EQ(ctl().live.load(), baseline);
    }
}

// The configuration readers get the library's own file version (they keep or drop
// attributes by it), never a made-up one.
TEST_F(Provider, ConfigurationReadersGetTheLibrarysOwnVersion) {
    const Rvn::ModuleVersionInfo& own = Rvn::get_module_version();
    ASSERT_GE(own.number, 200) << own.text;  // the image's 2.x resource
    provider = make();
    ASSERT_EQ(provider->Initialize(&block), 0u);
    // The readers' text is converted to UTF-8 for the comparison with the module's own text.
    EXPECT_EQ(host::text::to_utf8(ctl().read_version), own.text);
}

// In a process where an earlier provider started, a start that fails before it loaded
// the cache file leaves that file alone; one that loaded it saves it back.
TEST_F(Provider, FailedStartNeverSavesACacheItDidNotLoad) {
    provider = make();
    ASSERT_EQ(provider->Initialize(&block), 0u);
    provider->Release();
    provider = nullptr;
    // The point of the first run: `SetUp` cleared this flag, and the cases below need a process in
    // which a provider has already started.
    ASSERT_TRUE(module_state().initialised.load());
    struct Case {
        bool FakePlatform::*refuse;
        Step fail;
        int saves;
    };
    // The three library refusals come before the cache file is loaded and must save nothing. The
    // last case has no refusal, hence the null member pointer, and fails at the engine start,
    // after the load, so one save is expected.
    for (const Case& c : {Case{&FakePlatform::refuse_filter, Step::None, 0},
                          Case{&FakePlatform::refuse_mapped, Step::None, 0},
                          Case{&FakePlatform::refuse_trust, Step::None, 0},
                          Case{nullptr, Step::EngineStart, 1}}) {
        platform = FakePlatform{};
        if (c.refuse) platform.*c.refuse = true;
        ctl().reset();
        ctl().fail = c.fail;
        provider = make();
        EXPECT_EQ(provider->Initialize(&block), 0xC0300020u);
        provider->Release();
        provider = nullptr;
        const auto log = ctl().take_log();
        EXPECT_EQ(std::count(log.begin(), log.end(), "cache save"), c.saves) << static_cast<int>(c.fail);
    }
}

TEST_F(Provider, BadBlocksGetCodes) {
    provider = make();
    EXPECT_EQ(provider->Initialize(nullptr), 0xC0300021u);
    Rvn::ConfigBlock shorter = block;
    // One byte below the 64 that is accepted, which pins the limit exactly.
    shorter.size = 63;
    EXPECT_EQ(provider->Initialize(&shorter), 0xC0300021u);
    // A caller may ask for the phase alone by passing null. It is still 0 here, so the two refused
    // blocks did not use up the one start, and the valid block below is accepted.
    EXPECT_EQ(provider->GetInitStatus(nullptr), 0u);
    EXPECT_EQ(provider->ApplyConfiguration(&block), 0xC030002Au);  // before start-up
    ASSERT_EQ(provider->Initialize(&block), 0u);

    EXPECT_EQ(provider->ApplyConfiguration(nullptr), 0xC0300021u);
    // A block that is only as long as it says.
    auto* tiny = static_cast<std::uint64_t*>(std::malloc(8));
    *tiny = 8;
    // The size has to be read and checked before any other field, since those would lie beyond the
    // eight allocated bytes.
    EXPECT_EQ(provider->ApplyConfiguration(tiny), 0xC0300021u);
    std::free(tiny);
    EXPECT_EQ(provider->ApplyConfiguration(&shorter), 0xC0300021u);
    EXPECT_EQ(provider->GetRvnBOServices()->ProductIdentifier(), 16037u);

    Rvn::ConfigBlock rejected = block;
    rejected.product_id = 0;
    // A block of the right size can still be rejected for its content, with a different code, and
    // the product id from before stays in force.
    EXPECT_EQ(provider->ApplyConfiguration(&rejected), 0xC030002Au);
    EXPECT_EQ(provider->GetRvnBOServices()->ProductIdentifier(), 16037u);
    Rvn::ConfigBlock changed = block;
    changed.product_id = 99;
    EXPECT_EQ(provider->ApplyConfiguration(&changed), 0u);
    EXPECT_EQ(provider->GetRvnBOServices()->ProductIdentifier(), 99u);
    // A neighbour that fails while being reconfigured gives the same code as rejected content.
    ctl().fail = Step::Reconfigure;
    EXPECT_EQ(provider->ApplyConfiguration(&block), 0xC030002Au);
}

TEST_F(Provider, StoryGraphFollowsConfiguration) {
    ctl().story_graph = true;
    provider = make();
    ASSERT_EQ(provider->Initialize(&block), 0u);
    // The reference is the count of this running provider, not `baseline`, because its other
    // objects stay alive while the graph comes and goes.
    int with_graph = ctl().live.load();
    ctl().story_graph = false;
    ASSERT_EQ(provider->ApplyConfiguration(&block), 0u);
    EXPECT_EQ(ctl().live.load(), with_graph - 2);  // graph and generator gone
    ctl().story_graph = true;
    ASSERT_EQ(provider->ApplyConfiguration(&block), 0u);
    EXPECT_EQ(ctl().live.load(), with_graph);
}

TEST_F(Provider, StateWordsGateEvents) {
    provider = make();
    EXPECT_EQ(provider->SetSystemState(1), 0xC0300025u);
    ASSERT_EQ(provider->Initialize(&block), 0u);
    EXPECT_EQ(module_state().power.load(), 3u);
    ctl().take_log();
    EXPECT_EQ(provider->SetSystemState(1), 0u);
    EXPECT_FALSE(module_state().handle_events.load());
    EXPECT_EQ(provider->SetSystemState(3), 0u);
    EXPECT_TRUE(module_state().handle_events.load());
    // A cache hold does not switch event handling off, unlike state 1 above.
    EXPECT_EQ(provider->SetCacheHold(2), 0u);
    EXPECT_TRUE(module_state().handle_events.load());
    EXPECT_EQ(provider->SetGatingMode(2), 0u);
    EXPECT_EQ(provider->SetSystemState(1), 0u);
    // State 1 switched events off earlier, but with gating mode 2 set it no longer does.
    EXPECT_TRUE(module_state().handle_events.load());
    auto log = ctl().take_log();
    // Five calls lead to four notes, so not each call reaches the cache. The pauses and resumes
    // must alternate, starting with a pause.
    EXPECT_EQ(log, (std::vector<std::string>{"cache pause", "cache resume", "cache pause", "cache resume"}));
    provider->SetGatingMode(1);
    provider->SetCacheHold(1);
    provider->SetSystemState(3);
    // The class the communicator reports is the one the provider answers.
    for (std::uint32_t reported : {7u, 2u, 1u, 0u}) {
        Rvn::on_connectivity_change(nullptr, reported);
        // A reported 7 reads back as 0, while 2, 1 and 0 read back unchanged.
        EXPECT_EQ(provider->GetConnectivityState(), reported == 7 ? 0u : reported) << reported;
    }
}

TEST_F(Provider, ServicesHandOutTheDataProviderHostOnlyWhenReady) {
    provider = make();
    IRvnBOServices* services = provider->GetRvnBOServices();
    ASSERT_NE(services, nullptr);
    unsigned char holder[16];
    // Filled with ones so that the zeros found below must have been written by the call.
    std::memset(holder, 1, sizeof holder);
    services->DataProviderHost(holder);
    EXPECT_EQ(std::count(holder, holder + 16, 0), 16);
    // Storing and fetching a pointer already works before the start, when the data provider host
    // is still empty.
    services->StorePointer(holder);
    EXPECT_EQ(services->FetchPointer(), holder);
    ASSERT_EQ(provider->Initialize(&block), 0u);
    services = provider->GetRvnBOServices();
    services->DataProviderHost(holder);
    // The bytes 0xAB can only have come from the double, as the holder was all zero after the
    // first call.
    EXPECT_EQ(std::count(holder, holder + 16, 0xAB), 16);
    EXPECT_EQ(std::u16string(services->HostVersion()), u"2.5.0.17");
}

// The list updates of slots 24 and 25 reach slot 28 with the flags and no orchestrator bits.
TEST_F(Provider, ListUpdateDefaultsForwardToTheFullUpdate) {
    // Overrides just the full update, so the two shorter calls run the inherited versions and must
    // end up here. It reads `*flags` without a check, which means they have to pass a valid
    // pointer even when their caller gave no flags.
    struct Recorder final : RvnScanner {
        RepErrorType UpdateTargetReputationWithListEx2(const Target*, const Update* const*, std::uint64_t count,
                                                       std::uint32_t* flags, std::uint32_t bits, Result**) override {
            seen_count = count;
            seen_flags = *flags;
            seen_bits = bits;
            *flags = 99;
            return 0;
        }
        std::uint64_t seen_count = 0;
        // Both start at 1 so that a 0 seen later was really passed in.
        std::uint32_t seen_flags = 1, seen_bits = 1;
    };
    module_state().live_provider = nullptr;
    auto* r = new Recorder();
    std::uint32_t flags = 5;
    EXPECT_EQ(r->UpdateTargetReputationWithListEx(nullptr, nullptr, 3, &flags, nullptr), 0u);
    EXPECT_EQ(r->seen_flags, 5u);
    EXPECT_EQ(r->seen_bits, 0u);
    EXPECT_EQ(r->seen_count, 3u);
    // The full update wrote 99 through its pointer, yet the caller still sees 5: the default hands
    // on a copy of the flags.
    EXPECT_EQ(flags, 5u);
    EXPECT_EQ(r->UpdateTargetReputationWithList(nullptr, nullptr, 1, nullptr), 0u);
    EXPECT_EQ(r->seen_flags, 0u);
    r->Release();
}

TEST_F(Provider, UnbuiltSlotsAnswerNotImplemented) {
    provider = make();
    // None of these needs a started provider, as the answer is the same before `Initialize`.
    EXPECT_EQ(provider->Reserved30(), 0xC030002Du);
    auto answer = provider->StoryGraphOfFileWithDepth(u"C:\\a", 1);
    EXPECT_EQ(answer.code, 0xC030002Du);
    EXPECT_EQ(answer.object, nullptr);
    EXPECT_EQ(provider->MakeSectionRecord(nullptr, nullptr), 0xC030002Du);
}

TEST(ProviderResult, FreshAndClearedReadTheSame) {
    RvnResultImpl* r = RvnResultImpl::create();
    // A new result reads as a failure until somebody sets its code, so one that was never filled
    // in cannot pass for success.
    EXPECT_EQ(r->code, 0xC0300020u);
    EXPECT_EQ(r->reputation, 0u);
    r->code = 0;
    r->reputation = 80;
    // Both arrays are left to the result; the test does not free them itself.
    r->detection = new char[4]{'a', 'b', 'c', 0};
    r->scanner_ids = new std::uint32_t[2]{4113, 4129};
    r->scanner_id_count = 2;
    r->Clear();
    EXPECT_EQ(r->code, 0xC0300020u);
    EXPECT_EQ(r->detection, nullptr);
    EXPECT_EQ(r->scanner_id_count, 0u);
    // `Clear` leaves the reference count alone: it is still the 1 from `create`, so this makes it
    // 2 and two releases bring it to 0.
    EXPECT_EQ(r->AddRef(), 2u);
    EXPECT_EQ(r->Release(), 1u);
    EXPECT_EQ(r->Release(), 0u);
}

// The trust library a version.
class VersionedControl final : public IDwtValidationControl {
public:
    explicit VersionedControl(const char16_t* version) : version_(version) {}
    ULONG AddRef() override { return 1; }
    // Counts the releases instead of lowering a reference count. The object lives on the test's
    // stack and must not delete itself.
    ULONG Release() override { return ++releases; }
    const WCHAR* GetVersion() override { return reinterpret_cast<const WCHAR*>(version_); }
    DWORD Reserved3() override { return 0; }
    DWORD Reserved4() override { return 0; }
    DWORD ValidateFile(LPCWSTR, DWORD, DwtValidationResult*) override { return 1; }
    DWORD ValidateDescriptor(int, LPCWSTR, DWORD, DwtValidationResult*) override { return 1; }
    DWORD Reserved7() override { return 0; }
    DWORD GetSignatureInfo(LPCWSTR, DWORD, IDwtSignatureResult**) override { return 1; }
    int releases = 0;

private:
    const char16_t* version_;
};

// The platform binding of the trust library is the engine's one shared control, behind
// its version gate: a library the gate refused is not bound for the process.
TEST(TrustLibraryBinding, IsTheEnginesGatedControl) {
    auto binder = [](IDwtValidationControl* control) {
        // Captures the pointer by value because the returned function outlives the parameter it
        // was made from.
        return [control](const char*, void** out) -> DWORD {
            *out = control;
            return 0;
        };
    };
    IPlatformLibraries& platform = verified_platform_libraries();
    // The first version passes the gate and the second is refused, so the limit lies above
    // 1.15.3.0.436 and no higher than 1.16.0.0.0.
    VersionedControl recent(u"1.16.0.0.0"), old(u"1.15.3.0.436");
    // The shared control is kept for the whole process, so an earlier answer has to be dropped
    // before a new binder is asked.
    Rvn::reset_validation_control();
    ASSERT_EQ(Rvn::acquire_validation_control(binder(&recent)), &recent);
    EXPECT_EQ(platform.bind_trust_library(), &recent);
    platform.release_trust_library();
    EXPECT_EQ(recent.releases, 1);

    Rvn::reset_validation_control();
    EXPECT_EQ(Rvn::acquire_validation_control(binder(&old)), nullptr);
    EXPECT_EQ(platform.bind_trust_library(), nullptr) << "refused for the process";
    // A release after a refused bind must be tolerated, with no control there to pass it on to.
    platform.release_trust_library();
    // The two controls end with this test, so the shared state must not keep an answer that came
    // from them.
    Rvn::reset_validation_control();
}

}  // namespace
