// Published events: refusals, the dispatch by kind and bit, the create memory that pairs
// a cleanup with its create, and exceptions kept inside the interface.
#include <thread>

#include "reputation/provider/tests/event_fixture.h"

namespace {

using namespace rvn_provider;
using namespace rvn_provider::testing;
using Strings = std::vector<std::string>;

// Guards the list below, since the hook runs for refused events and
// ConcurrentPublishersPairTheirOwnEvents publishes from 16 threads at once.
std::mutex refusals_mutex;
Strings refusals;
void note_refusal(const char* text) {
    std::lock_guard lock(refusals_mutex);
    refusals.emplace_back(text);
}
// Hands over the texts and leaves the list empty in one step under the lock, so a check sees only
// what was refused since the previous take.
Strings take_refusals() {
    std::lock_guard lock(refusals_mutex);
    return std::exchange(refusals, {});
}

class Routing : public StartedProvider {
protected:
    // The list is global and outlives a test, so leftovers are drained before the hook is
    // installed; otherwise a first check could see another test's refusals.
    void SetUp() override {
        StartedProvider::SetUp();
        take_refusals();
        refusal_observer = note_refusal;
    }
    std::uint32_t publish(const Rvn::CompactEventRecord& r) { return provider->PublishSystemEvent(&r, 0); }
};

// Each bad record starts again from the good one and spoils one field, so the code can only come
// from that field. Size 95 is refused and 96 is accepted. The single open at the end also shows
// that no refused record reached the engine host, as its calls were not taken before.
TEST_F(Routing, MalformedRecordsGetACode) {
    auto good = file_event(u"D:\\a.txt", 0x4);
    EXPECT_EQ(provider->PublishSystemEvent(nullptr, 0), 0xC0300021u);
    auto r = good;
    r.size = 95;
    EXPECT_EQ(publish(r), 0xC0300021u);
    r = good;
    r.kind = 2;
    EXPECT_EQ(publish(r), 0xC0300021u);
    r = good;
    r.first_text = nullptr;
    EXPECT_EQ(publish(r), 0xC0300021u);
    r = good;
    r.object_path = nullptr;
    EXPECT_EQ(publish(r), 0xC0300021u);
    r = good;
    r.context = nullptr;
    EXPECT_EQ(publish(r), 0xC0300021u);
    r = good;
    r.size = 96;  // no text-form byte
    EXPECT_EQ(publish(r), 0u);
    EXPECT_EQ(seam.host->take(), (Strings{"file open D:\\a.txt"}));
}

// The record has no texts and event handling is off, either of which refuses a file event, yet
// object kind 9 is answered with 0. The log is emptied first so that both checkpoint lines come
// from this one publish.
TEST_F(Routing, CheckpointKindNeedsOnlyTheEngineHost) {
    Rvn::CompactEventRecord r{};
    r.size = 96;
    r.kind = 1;
    r.object_kind = 9;
    module_state().handle_events = false;
    controls().take_log();
    EXPECT_EQ(publish(r), 0u);
    module_state().handle_events = true;
    EXPECT_EQ(controls().take_log(), (Strings{"checkpoint 0", "checkpoint 1"}));
}

TEST_F(Routing, EachBitReachesItsOperationInTableOrder) {
    struct Case {
        std::uint32_t kind;
        std::uint64_t bits;
        Strings calls;
    } cases[] = {
        {1, 0x1 | 0x4, {"file create P", "file open P"}},
        {1, 0x4, {"file open P"}},
        {4, 0x2 | 0x800 | 0x1, {"process launched P", "process destroyed P", "process written P"}},
        {6, 0x10, {"section create P"}},
        {6, 0x1, {}},
        {2, 0x1, {}},
        {5, 0xFFFF, {}},
    };
    // Several bits in one event make one call each: 0x1 | 0x4 on kind 1 gives create, then open. A
    // kind or bit without an operation still answers 0 and calls nothing. Taking the calls after
    // each publish keeps the cases apart.
    for (const auto& c : cases) {
        auto r = file_event(u"P", c.bits);
        r.object_kind = c.kind;
        EXPECT_EQ(publish(r), 0u) << c.kind;
        EXPECT_EQ(seam.host->take(), c.calls) << c.kind << " " << c.bits;
    }
    EXPECT_EQ(seam.statistics.load(), 1);
}

TEST_F(Routing, CleanupFollowsOnlyARecordedCreate) {
    // Recorded with a trailing backslash but cleaned up without one below, so the key has to
    // ignore it.
    EXPECT_EQ(publish(file_event(u"D:\\dir\\", 0x1)), 0u);
    // Disqualifying dispositions drop the event and keep the key.
    for (std::uint32_t disposition : {1u, 5u}) {
        EXPECT_EQ(publish(file_event(u"D:\\dir", 0x8000, disposition)), 0u);
        EXPECT_EQ(take_refusals(), Strings{"Disposition"});
    }
    // Another process or second value makes another key.
    auto other = file_event(u"D:\\dir", 0x8000, 2);
    // This refusal must leave the recorded key alone, because the matching cleanup further down
    // still needs it.
    other.initiator_value = 5;
    EXPECT_EQ(publish(other), 0u);
    EXPECT_EQ(take_refusals(), Strings{"!IsFileEventACreate"});

    // Drops the create's own call so that only the cleanup is seen next. That cleanup uses up the
    // key: the identical second one also answers 0, and only the refusal text and the empty call
    // list show the difference.
    seam.host->take();
    EXPECT_EQ(publish(file_event(u"D:\\dir", 0x8000, 2)), 0u);
    EXPECT_EQ(seam.host->take(), Strings{"file cleanup D:\\dir"});
    EXPECT_TRUE(take_refusals().empty());
    EXPECT_EQ(publish(file_event(u"D:\\dir", 0x8000, 2)), 0u);
    EXPECT_TRUE(seam.host->take().empty());
    EXPECT_EQ(take_refusals(), Strings{"!IsFileEventACreate"});

    // The close bit consumes a key like a cleanup, and reaches no operation.
    EXPECT_EQ(publish(file_event(u"D:\\x", 0x1)), 0u);
    seam.host->take();
    EXPECT_EQ(publish(file_event(u"D:\\x", 0x20000, 3)), 0u);
    EXPECT_TRUE(seam.host->take().empty());
    EXPECT_EQ(publish(file_event(u"D:\\x", 0x8000, 0)), 0u);
    EXPECT_EQ(take_refusals(), Strings{"!IsFileEventACreate"});
}

TEST_F(Routing, TheOldestCreateGoesPastTheLimit) {
    std::vector<std::u16string> paths;
    // A letter and a digit keep the 152 paths distinct: 0 gives D:\fA0, 26 gives D:\fA1 and 151
    // gives D:\fV5.
    for (int i = 0; i < 152; ++i) paths.push_back(u"D:\\f" + std::u16string(1, char16_t(u'A' + i % 26)) +
                                                  std::u16string(1, char16_t(u'0' + i / 26)));
    for (auto& p : paths) ASSERT_EQ(publish(file_event(p.c_str(), 0x1)), 0u);
    seam.host->take();
    // After 152 creates the first has lost its key while the second and the last still have
    // theirs, so 151 are remembered. The lost one answers 0 too; it shows only as a missing call.
    EXPECT_EQ(publish(file_event(paths[0].c_str(), 0x8000)), 0u);
    EXPECT_EQ(publish(file_event(paths[1].c_str(), 0x8000)), 0u);
    EXPECT_EQ(publish(file_event(paths[151].c_str(), 0x8000)), 0u);
    auto expected = Strings{"file cleanup " + std::string(paths[1].begin(), paths[1].end()),
                            "file cleanup " + std::string(paths[151].begin(), paths[151].end())};
    EXPECT_EQ(seam.host->take(), expected);
}

// The first two refusals share a code, so their texts are what tells the causes apart. Each
// setting is put back before the next is changed.
TEST_F(Routing, RefusalsAreCodesAndRecordNothing) {
    set_event_switch(0);
    EXPECT_EQ(publish(file_event(u"D:\\r", 0x1)), 0xC0300020u);
    set_event_switch(1);
    module_state().handle_events = false;
    EXPECT_EQ(publish(file_event(u"D:\\r", 0x1)), 0xC0300020u);
    module_state().handle_events = true;
    module_state().initialised = false;
    EXPECT_EQ(publish(file_event(u"D:\\r", 0x1)), 0xC0300025u);
    module_state().initialised = true;
    EXPECT_EQ(take_refusals(), (Strings{"ZTK_OP_OFF", "g_handleEvents == false", "Not Initialised"}));
    // Had a refused create left its key behind, this cleanup would pair with it and reach the
    // host.
    EXPECT_EQ(publish(file_event(u"D:\\r", 0x8000)), 0u);
    EXPECT_EQ(take_refusals(), Strings{"!IsFileEventACreate"});
    EXPECT_TRUE(seam.host->take().empty());
}

// Running out of memory has its own code and another exception gets the general one. The first
// flag is cleared before the second is set, so just one kind of throw is in play.
TEST_F(Routing, ExceptionsOfTheEngineHostBecomeCodes) {
    seam.host->throw_bad_alloc = true;
    EXPECT_EQ(publish(file_event(u"D:\\e", 0x4)), 0xC0300027u);
    seam.host->throw_bad_alloc = false;
    seam.host->throw_other = true;
    EXPECT_EQ(publish(file_event(u"D:\\e", 0x4)), 0xC0300020u);
    seam.host->throw_other = false;
}

TEST_F(Routing, ConcurrentPublishersPairTheirOwnEvents) {
    constexpr int kThreads = 16, kRounds = 100;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Each thread has its own path, so a cleanup can pair only with that thread's create.
            // At most 16 creates are outstanding at a time, far below the limit, so none is pushed
            // out.
            std::u16string path = u"D:\\t" + std::u16string(1, char16_t(u'a' + t));
            for (int i = 0; i < kRounds; ++i) {
                if (publish(file_event(path.c_str(), 0x1)) != 0) ++failures;
                if (publish(file_event(path.c_str(), 0x8000, 2)) != 0) ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    auto calls = seam.host->take();
    // A refused cleanup also answers 0, so the failure count alone would miss a lost pairing. The
    // 1600 cleanup calls and the empty refusal list are what prove it.
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](auto& c) { return c.rfind("file cleanup", 0) == 0; }),
              kThreads * kRounds);
    EXPECT_TRUE(take_refusals().empty());
}

class RoutingNotStarted : public Routing {
protected:
    void SetUp() override {
        // Has to be set before the base SetUp runs, as that is where the provider would be
        // started.
        start = false;
        Routing::SetUp();
    }
};

TEST_F(RoutingNotStarted, NoEngineHostAnswersNotInitialised) {
    EXPECT_EQ(publish(file_event(u"D:\\n", 0x1)), 0xC0300025u);
}

}  // namespace
