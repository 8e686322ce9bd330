// Forced reputations, clears, finalisation, update lists and cache control, over the
// recorded doubles.
#include <gtest/gtest.h>

#include <cstring>

#include "reputation/interfaces/results.h"
#include "reputation/provider/tests/recorder.h"

namespace {

using namespace rvn_provider;
using namespace rvn_provider::recorded;

// Drives the provider's calls that change reputations, caches and limits, and checks both the
// returned code and what reached the doubles behind it. The shared state is the fixture's world: a
// test sets its switches (status, throws, store_ok and the like), makes a call, then reads back
// the entries, counters and the ordered list of calls. Most operations need start() first, so the
// tests either call it at once or probe the refusal before it. Switches stay set until changed,
// which is why steps within a test depend on their order.
constexpr char16_t kPath[] = u"C:\\work\\tool.exe";

// A URL target's identifier is the address of this structure and not of the text. Static storage
// keeps that address valid for as long as a test holds a target.
const Rvn::UrlIdentifier kUrl{u"https://example.invalid/"};

// The path is stored as an address and is not copied, so the text must outlive the target. With a
// null path the identifier becomes 0, and the URL cases then overwrite it.
Target path_target(const char16_t* path = kPath, std::int32_t kind = Rvn::kTargetPath) {
    Target t;
    t.kind = kind;
    t.identifier = reinterpret_cast<std::uintptr_t>(path);
    return t;
}

// Builds a record that passes the checks: zeroing leaves the malware name empty and the other
// fields neutral. The content id is only pointed to, so the caller's string must stay alive and
// unmoved while the record is in use.
std::unique_ptr<ReputationUpdateRecord> update_record(std::uint32_t reputation, const char* content_id = nullptr) {
    auto r = std::make_unique<ReputationUpdateRecord>();
    std::memset(r.get(), 0, sizeof(*r));
    r->size = sizeof(ReputationUpdateRecord);
    r->scanner_id = 0x1011;
    r->reputation = reputation;
    r->content_id = content_id;
    return r;
}

using Updates = RecordedProvider;

// Set, clear and finalise check the target and the provider's state before anything else.
TEST_F(Updates, SetClearFinaliseCheckTargetAndStartUp) {
    Target good = path_target();
    Target shorter = path_target();
    // One byte less than the 56-byte target record, so the size check must refuse it.
    shorter.size = 55;
    struct Case {
        const Target* target;
        std::uint32_t before_start, after_start;
    } cases[] = {{nullptr, 0xC0300021, 0xC0300021}, {&shorter, 0xC0300021, 0xC0300021}, {&good, 0xC030002C, 0}};
    // The pass before start-up has to come first, as nothing here stops the provider again. The
    // null and short targets give 0xC0300021 in both passes, which shows that the target is
    // checked before the provider's state; only the good target changes from 0xC030002C to 0.
    for (bool started : {false, true}) {
        if (started) start();
        for (const Case& k : cases) {
            std::uint32_t want = started ? k.after_start : k.before_start;
            EXPECT_EQ(provider->SetReputation(k.target, 85), want) << started;
            EXPECT_EQ(provider->ClearReputation(k.target), want) << started;
            EXPECT_EQ(provider->FinalizeReputation(k.target), want) << started;
        }
        // Here the order is the other way round: the state is checked first, so the missing bag
        // shows only once the provider has started.
        EXPECT_EQ(provider->UpdateTargetAttributes(&good, 0), started ? 0xC0300021u : 0xC030002Cu);  // no bag
    }
    // Nothing reached the caches or the engine from the refused calls.
    EXPECT_EQ(world.calls, (std::vector<std::string>{"store form 1", "import 213", "clear 1", "finalise 0 held"}));
}

TEST_F(Updates, SetReputationForcesTheCacheEntry) {
    start();
    // The entry is seeded with values in each field the call touches, so the checks below can tell
    // an overwritten field from a merged one.
    FileRepEntry& cached = world.entries[kPath];
    cached.block = {};
    cached.block.reputation = 12;
    cached.block.state = 0x07;
    cached.block.reason_bits = 0x1;
    cached.block.file_type_mask = 3;
    world.file_type = 9;
    Target t = path_target();
    EXPECT_EQ(provider->SetReputation(&t, 85), 0u);
    const FileRepEntry& e = world.entries[kPath];
    // The given value carries the final mark in its top bit: 85 is 0x55, and 0x55 with 0x80 is
    // 0xD5, or 213, the number the "import 213" call shows in the test above.
    EXPECT_EQ(e.block.reputation, 85 | 0x80);
    EXPECT_EQ(e.block.state, 0x04);  // connectivity class cleared, other bits kept
    // The seeded bit 0x1 survives because the override bit 0x4000000 is added to the reasons and
    // does not replace them.
    EXPECT_EQ(e.block.reason_bits, 0x4000001u);
    EXPECT_EQ(e.block.file_type_mask, 9u);

    // The context is the sensor's file key, a value never read as text (42 is no address
    // to read from); a verbatim path is served too.
    Target with_context = path_target(u"C:\\other.dll", Rvn::kTargetVerbatimPath);
    with_context.context = reinterpret_cast<const void*>(std::uintptr_t{42});
    EXPECT_EQ(provider->SetReputation(&with_context, 40), 0u);
    ASSERT_TRUE(world.entries.count(u"key 42"));
    EXPECT_EQ(world.entries[u"key 42"].block.file_type_mask, 9u);

    // Emptied here so that the final comparison covers only the URL refusal, which must add no
    // call, and the failed store.
    world.calls.clear();
    Target url = path_target(nullptr, Rvn::kTargetUrl);
    url.identifier = reinterpret_cast<std::uintptr_t>(&kUrl);
    EXPECT_EQ(provider->SetReputation(&url, 85), 0xC0300021u);
    world.store_ok = false;
    EXPECT_EQ(provider->SetReputation(&t, 85), 0xC0300020u);
    EXPECT_EQ(world.calls, std::vector<std::string>{"store form 1"});  // not stored: no scan program told
}

TEST_F(Updates, ClearAndFinaliseTurnStatusesIntoCodes) {
    start();
    Target t = path_target();
    // Each row is an engine status and the code it must become; clear and finalise have to agree
    // on all of them.
    struct Case {
        std::uint32_t status, code;
    } cases[] = {{0, 0}, {5, 0xC0300025}, {10, 0xC030002D}, {12, 0xC030002F}, {1, 0xC0300021}};
    for (const Case& k : cases) {
        world.status = k.status;
        EXPECT_EQ(provider->ClearReputation(&t), k.code) << k.status;
        EXPECT_EQ(provider->FinalizeReputation(&t), k.code) << k.status;
    }
    // The shared hold taken around each engine call must have been given back whatever the status
    // was. The same check is repeated after the exceptions, where only unwinding can release it.
    EXPECT_EQ(world.shared_holds, 0);
    // An exception in the engine's clear is status 3; in finalisation it never crosses.
    world.status = 0;
    world.throws = true;
    // The exception is caught next to the engine call and becomes status 3. Finalisation has no
    // such inner catch, so the same exception comes out as the general failure code.
    EXPECT_EQ(provider->ClearReputation(&t), 0xC0300023u);
    EXPECT_EQ(provider->FinalizeReputation(&t), 0xC0300020u);
    world.throw_bad_alloc = true;
    EXPECT_EQ(provider->FinalizeReputation(&t), 0xC0300027u);
    EXPECT_EQ(world.shared_holds, 0);
}

TEST_F(Updates, ListChecksRecordsBeforeAnythingIsApplied) {
    start();
    Target t = path_target();
    auto a = update_record(50), b = update_record(60), c = update_record(70);
    const ReputationUpdateRecord* list[] = {a.get(), b.get(), c.get()};
    // An address that is only compared and never followed. If it is still in place after a
    // refusal, the provider did not write to the caller's result pointer.
    IRvnProviderV1::Result* untouched = reinterpret_cast<IRvnProviderV1::Result*>(0x10);
    IRvnProviderV1::Result* out = untouched;
    std::uint32_t flags = 2;

    // The fault sits in the middle record, between two good ones, so the whole list must be
    // refused because of one entry.
    b->size = 1119;
    EXPECT_EQ(provider->UpdateTargetReputationWithListEx2(&t, list, 3, &flags, 0, &out), 0xC0300021u);
    b->size = sizeof(ReputationUpdateRecord);
    list[1] = nullptr;
    EXPECT_EQ(provider->UpdateTargetReputationWithListEx2(&t, list, 3, &flags, 0, &out), 0xC0300021u);
    list[1] = b.get();
    // 256 characters is the first length refused; the accepted call further down uses 255.
    std::string id(256, 'x');
    b->content_id = id.c_str();
    EXPECT_EQ(provider->UpdateTargetReputationWithListEx2(&t, list, 3, &flags, 0, &out), 0xC0300021u);
    // A name without its terminator within its 520 units is measured no further.
    b->content_id = nullptr;
    std::fill(std::begin(b->malware_name), std::end(b->malware_name), u'n');
    EXPECT_EQ(provider->UpdateTargetReputationWithListEx2(&t, list, 3, &flags, 0, &out), 0xC0300021u);
    EXPECT_EQ(out, untouched);
    EXPECT_TRUE(world.calls.empty());

    // A zero in the first unit makes the name empty again, so the content id is the only field
    // still being tested.
    b->malware_name[0] = 0;
    id.resize(255);
    // The pointer is taken again after the resize, since changing a string may invalidate pointers
    // taken from it earlier.
    b->content_id = id.c_str();
    ASSERT_EQ(provider->UpdateTargetReputationWithListEx2(&t, list, 3, &flags, 0, &out), 0u);
    ASSERT_NE(out, untouched);
    EXPECT_EQ(out->code, 0u);
    out->Release();
    // All three records arrive together in a single engine call, with the caller's flags value 2.
    EXPECT_EQ(world.applied_count, 3u);
    EXPECT_EQ(world.applied_flags, 2u);
    EXPECT_EQ(flags, 2u);  // the caller's word is never written

    // A null flags pointer reads as 0; a short target is refused.
    ASSERT_EQ(provider->UpdateTargetReputationWithListEx2(&t, list, 3, nullptr, 0, &out), 0u);
    out->Release();
    EXPECT_EQ(world.applied_flags, 0u);
    Target shorter = path_target();
    shorter.size = 55;
    EXPECT_EQ(provider->UpdateTargetReputationWithListEx2(&shorter, list, 3, &flags, 0, &out), 0xC0300021u);
    EXPECT_EQ(provider->UpdateTargetReputationWithListEx2(nullptr, list, 3, &flags, 0, &out), 0xC0300021u);
}

TEST_F(Updates, SingleUpdateAndFailedListsStillAnswerAResult) {
    start();
    Target t = path_target();
    auto r = update_record(0);
    IRvnProviderV1::Result* out = nullptr;
    ASSERT_EQ(provider->UpdateTargetReputation(&t, r.get(), &out), 0u);
    out->Release();
    EXPECT_EQ(world.applied_count, 0u);  // reputation 0: an empty list refreshes the target
    r->reputation = 85;
    ASSERT_EQ(provider->UpdateTargetReputation(&t, r.get(), &out), 0u);
    out->Release();
    EXPECT_EQ(world.applied_count, 1u);
    r->size = 1119;
    // The previous result was released above, so the pointer is reset; otherwise the null check
    // after the two refusals would compare a stale address.
    out = nullptr;
    EXPECT_EQ(provider->UpdateTargetReputation(&t, r.get(), &out), 0xC0300021u);
    EXPECT_EQ(provider->UpdateTargetReputation(&t, nullptr, &out), 0xC0300021u);
    EXPECT_EQ(out, nullptr);

    // The engine's status is the result's code; the result is still handed out.
    world.status = 1;
    Target url = path_target(nullptr, Rvn::kTargetUrl);
    url.identifier = reinterpret_cast<std::uintptr_t>(&kUrl);
    ASSERT_EQ(provider->UpdateTargetReputationWithListEx2(&url, nullptr, 0, nullptr, 0, &out), 0xC0300021u);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->code, 0xC0300021u);
    out->Release();

    // Exceptions from the engine never cross the interface.
    world.status = 0;
    world.throws = true;
    out = nullptr;
    EXPECT_EQ(provider->UpdateTargetReputationWithListEx2(&t, nullptr, 0, nullptr, 0, &out), 0xC0300020u);
    world.throw_bad_alloc = true;
    // Running out of memory keeps its own code, while other standard exceptions end as 0xC0300020.
    // In neither case is a result handed out.
    EXPECT_EQ(provider->UpdateTargetReputationWithListEx2(&t, nullptr, 0, nullptr, 0, &out), 0xC0300027u);
    EXPECT_EQ(out, nullptr);
}

TEST_F(Updates, LocalChangesReachObservers) {
    start();
    Observer observer;
    ASSERT_EQ(provider->RegisterObserver(&observer), 0u);
    Target t = path_target();
    IRvnProviderV1::Result* out = nullptr;
    // A move from 50 to 85 counts as a change because the earlier value is not zero and differs
    // from the later one.
    world.before_rep = 50;
    world.after_rep = 85;
    ASSERT_EQ(provider->UpdateTargetReputationWithListEx2(&t, nullptr, 0, nullptr, 0, &out), 0u);
    out->Release();
    // Finalisation does not compare values; it tells observers when the engine sets its changed
    // flag.
    world.changed = true;
    ASSERT_EQ(provider->FinalizeReputation(&t), 0u);
    // Two notices are expected, one from the update and one from the finalisation, and both must
    // look alike to the observer.
    EXPECT_EQ(observer.wait_for(2), (std::vector<Observer::Seen>{{Rvn::kTargetPath, 4, 0, 0}, {Rvn::kTargetPath, 4, 0, 0}}));
    // The observer lives on this test's stack, so it has to be unregistered before the test
    // returns.
    EXPECT_EQ(provider->UnregisterObserver(&observer), 0u);
}

TEST_F(Updates, AttributesTakeTheirChecksInOrder) {
    Target t = path_target();
    t.bag = bag;
    EXPECT_EQ(provider->UpdateTargetAttributes(&t, 0), 0xC030002Cu);
    start();
    Target shorter = t;
    shorter.size = 55;
    // This target has an identifier and a bag, so its kind is the only thing left to refuse, and
    // that gives 0xC030002D instead of the invalid parameter code.
    Target url = path_target(nullptr, Rvn::kTargetUrl);
    url.identifier = reinterpret_cast<std::uintptr_t>(&kUrl);
    url.bag = bag;
    Target no_path = t;
    no_path.identifier = 0;
    EXPECT_EQ(provider->UpdateTargetAttributes(nullptr, 0), 0xC0300021u);
    EXPECT_EQ(provider->UpdateTargetAttributes(&shorter, 0), 0xC0300021u);
    EXPECT_EQ(provider->UpdateTargetAttributes(&t, 1), 0xC0300021u);
    EXPECT_EQ(provider->UpdateTargetAttributes(&url, 0), 0xC030002Du);
    EXPECT_EQ(provider->UpdateTargetAttributes(&no_path, 0), 0xC0300021u);
    // Status 11 becomes 0x40300001, whose top bit is clear, so it is not one of the failure codes.
    world.status = 11;
    EXPECT_EQ(provider->UpdateTargetAttributes(&t, 0), 0x40300001u);
    // One entry shows that the refused calls above stopped before the engine, and that the
    // accepted one ran under the shared hold.
    EXPECT_EQ(world.calls, std::vector<std::string>{"attributes held"});
}

TEST_F(Updates, CacheLimitsAndFlush) {
    EXPECT_EQ(provider->SetCacheLimits(1, 5, 10, 0), 0xC0300020u);  // no cache front before start-up
    start();
    // Equal bounds such as 5 and 5 are accepted, because only a high bound below the low one is
    // refused.
    struct Case {
        std::uint32_t kind, low, high, code;
    } cases[] = {{1, 10, 5, 0xC0300021}, {2, 5, 10, 0xC0300021}, {1, 0, 10, 0xC0300021}, {1, 5, 0, 0xC0300021},
                 {1, 5, 10, 0}, {1, 5, 5, 0}};
    for (const Case& k : cases) EXPECT_EQ(provider->SetCacheLimits(k.kind, k.low, k.high, 7), k.code) << k.kind << k.low << k.high;
    world.limits_ok = false;
    EXPECT_EQ(provider->SetCacheLimits(1, 5, 10, 7), 0xC0300020u);

    world.calls.clear();
    // Seeded so that finding the map empty afterwards proves the flush removed something.
    world.entries[kPath] = {};
    EXPECT_EQ(provider->FlushCaches(), 0u);
    EXPECT_TRUE(world.entries.empty());
    EXPECT_EQ(world.calls,
              (std::vector<std::string>{"clear programs", "clear processes", "flush", "clear entries"}));
    // A failed flush of the cache front must surface as a failure even though the programs and
    // processes were already cleared.
    world.flush_ok = false;
    EXPECT_EQ(provider->FlushCaches(), 0xC0300020u);
}

}  // namespace
