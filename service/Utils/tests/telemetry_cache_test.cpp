// The telemetry cache: counting under keys, the two bounds, the hand-over to the send
// copy and the events one send pass makes.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "service/Utils/telemetry_cache.h"
#include "service/Utils/tests/telemetry_test_support.h"
#include "service/Utils/tests/utils_test_support.h"

namespace telemetry_cache_test {

using telemetry_test_support::dim;
using telemetry_test_support::of_kind;
using telemetry_test_support::TransportScope;

// Makes a different key for each i: the letter carries i % 26 and the number of x's carries i /
// 26, so 0 gives kAx, 25 gives kZx and 26 gives kAxx.
std::u16string n(int i) {
    return u"k" + std::u16string(1, static_cast<char16_t>(u'A' + i % 26)) + std::u16string(i / 26 + 1, u'x');
}

TEST(TelemetryCache, KolBoundHoldsKeysNotReports) {
    utils_test_support::LogCapture log;
    halvo::telemetry_cache cache;
    // 10 is the smallest kol limit the cache accepts, so ten distinct keys fill the group.
    ASSERT_TRUE(cache.set_kol_cache_size(10));
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(cache.cache_kol_state(n(i), u"Startup")) << i;
    EXPECT_EQ(cache.count(), 10u);

    // An eleventh distinct key of any kol kind is dropped, once logged with its id.
    EXPECT_FALSE(cache.cache_kol_scan(u"new", u"FileScan"));
    EXPECT_FALSE(cache.cache_kol_scanned_items(u"Full Scan", 1, 0, 0, 1));
    EXPECT_EQ(log.count(u"Telemetry cache full, counter 'kol_scan' discarded"), 1);
    EXPECT_EQ(log.count(u"Telemetry cache full, counter 'kol_scanned_items' discarded"), 1);
    // A key already there still counts, and the xrg group is not affected.
    EXPECT_TRUE(cache.cache_kol_state(n(3), u"Startup"));
    EXPECT_TRUE(cache.cache_kol_xrg_user_event(u"User Gave Trust", u"ab"));
    // count() covers both groups: ten kol keys and one xrg key.
    EXPECT_EQ(cache.count(), 11u);
    EXPECT_EQ(cache.xrg_count(), 1u);
}

// Diagnostics share the kol places with the other kol kinds, although a send pass makes no event
// from them; here it is clear() that frees their places.
TEST(TelemetryCache, DiagnosticsTakeKolPlacesUntilCleared) {
    utils_test_support::LogCapture log;
    halvo::telemetry_cache cache;
    ASSERT_TRUE(cache.set_kol_cache_size(10));
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(cache.cache_kol_diagnostic(n(i), u"Livgard", u"Startup", u"", u"", u"0x00000000"));
    EXPECT_FALSE(cache.cache_kol_detection(u"Livgard", u"OAS Item", u"1 - Known Malicious", u"x"));
    EXPECT_FALSE(cache.cache_kol_amsi_memory_detection_details(u"a", u"b", u"c", u"d", u"16-bytes", u"1"));
    // All ten diagnostics fitted, so none of them was logged as discarded.
    EXPECT_EQ(log.count(u"counter 'kol_diagnostic_' discarded"), 0);
    EXPECT_EQ(log.count(u"counter 'kol_detection' discarded"), 1);
    cache.clear();
    EXPECT_EQ(cache.count(), 0u);
    EXPECT_EQ(cache.kol_limit(), 10u);  // limits survive a clear
    EXPECT_TRUE(cache.cache_kol_detection(u"Livgard", u"OAS Item", u"1 - Known Malicious", u"x"));
}

TEST(TelemetryCache, DiskSpaceReportsEachTakeAnXrgPlace) {
    utils_test_support::LogCapture log;
    halvo::telemetry_cache cache;
    ASSERT_TRUE(cache.set_xrg_cache_size(5));
    // The same state three times gives three entries, because disk-space reports are kept one by
    // one and not merged under a key.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(cache.cache_kol_xrg_disk_space(u"Silent Backup", i, i, i));
    EXPECT_EQ(cache.xrg_count(), 3u);
    // The fourth and fifth places go to one counter and one more disk report, which brings the
    // group to its limit of 5.
    ASSERT_TRUE(cache.cache_kol_xrg_event_error(u"Alert API", u"Display Alert", u"0x00000005"));
    ASSERT_TRUE(cache.cache_kol_xrg_disk_space(u"Space Exceeded", 1, 2, 3));
    // Full: a sixth report is dropped even though its state is already there.
    EXPECT_FALSE(cache.cache_kol_xrg_disk_space(u"Silent Backup", 9, 9, 9));
    EXPECT_EQ(log.count(u"Telemetry cache full, counter 'kol_xrg_disk_space' discarded"), 1);
    // Counters already there keep counting; new xrg keys are dropped.
    EXPECT_TRUE(cache.cache_kol_xrg_event_error(u"Alert API", u"Display Alert", u"0x00000005"));
    EXPECT_FALSE(cache.cache_kol_xrg_detection_details(u"Bootstrap Forest", u"Loud", u"ab", u"p", u".doc"));
    EXPECT_EQ(cache.xrg_count(), 5u);
    EXPECT_TRUE(cache.cache_kol_state(u"Livgard", u"Startup"));  // the kol group is apart
}

TEST(TelemetryCache, BoundsAcceptTheirRangesOnly) {
    struct Case {
        bool kol;
        // Kept at 64 bits so that ~0 and -5, which becomes 2^64 - 5, reach the range check as huge
        // values and are not cut down to something valid.
        std::uint64_t value;
        bool accepted;
    };
    const Case cases[] = {{true, 9, false},     {true, 10, true},
                          {true, 1000, true},   {true, 1001, false},
                          {true, ~0ull, false}, {false, 4, false},
                          {false, 5, true},     {false, 500, true},
                          {false, 501, false},  {false, static_cast<std::uint64_t>(-5), false}};
    for (const Case& c : cases) {
        utils_test_support::LogCapture log;
        halvo::telemetry_cache cache;
        const bool ok = c.kol ? cache.set_kol_cache_size(c.value) : cache.set_xrg_cache_size(c.value);
        EXPECT_EQ(ok, c.accepted) << c.kol << " " << c.value;
        const std::uint64_t limit = c.kol ? cache.kol_limit() : cache.xrg_limit();
        // A refused value leaves the default in force: 9 for kol still gives 100, 501 for xrg
        // still gives 50.
        EXPECT_EQ(limit, c.accepted ? c.value : (c.kol ? 100u : 50u)) << c.value;
        EXPECT_EQ(log.count(c.kol ? u"Telemetry kol cache size limit out of bounds"
                                  : u"Telemetry xrg cache size limit out of bounds"),
                  c.accepted ? 0 : 1);
        // The size in use is logged once whether the request was accepted or refused.
        EXPECT_EQ(log.count(c.kol ? u"Using kol cache size of : " : u"Using xrg cache size of : "), 1);
    }
}

// Eight threads offer 2400 different keys to each counter kind; the totals must be exactly the
// default limits, so checking for room and inserting have to act as one step under contention.
TEST(TelemetryCache, StormOfDistinctKeysStaysWithinBounds) {
    halvo::telemetry_cache cache;  // 100 kol, 50 xrg
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&cache, t] {
            for (int i = 0; i < 300; ++i) {
                // The thread digit keeps the keys of different threads apart: thread 3 with i = 26
                // uses t3kAxx.
                const std::u16string k = u"t" + std::u16string(1, static_cast<char16_t>(u'0' + t)) + n(i);
                // Which reports get a place depends on timing, so the results are not checked,
                // only the totals after the joins.
                cache.cache_kol_state(k, u"Startup");
                cache.cache_kol_scanned_items(k, 1, 1, 1, 1);
                cache.cache_kol_diagnostic(k, u"", u"", u"", u"", u"");
                cache.cache_kol_xrg_user_event(u"User Quarantined", k);
                cache.cache_kol_xrg_disk_space(u"Silent Backup", 1, 2, 3);
            }
        });
    }
    for (auto& th : threads) th.join();
    // 100 kol places and 50 xrg places. The loops offer 7200 kol keys and 4800 xrg entries, so
    // both groups must end up full.
    EXPECT_EQ(cache.count(), 150u);
    EXPECT_EQ(cache.xrg_count(), 50u);
}

TEST(TelemetryCache, MoveHandsEverythingOverAndEmptiesTheSource) {
    halvo::telemetry_cache live, copy;
    ASSERT_TRUE(live.set_kol_cache_size(20));
    ASSERT_TRUE(live.set_xrg_cache_size(7));
    live.cache_kol_state(u"Livgard", u"Startup");
    live.cache_kol_xrg_disk_space(u"Silent Backup", 1, 2, 3);
    // This entry must vanish in the assignment: the move replaces the target's contents, so the
    // count is 2 and not 3.
    copy.cache_kol_scan(u"old", u"old");
    copy = std::move(live);
    EXPECT_EQ(copy.count(), 2u);
    // The limits travel with the contents, while the source keeps its kol limit as well as handing
    // it over.
    EXPECT_EQ(copy.kol_limit(), 20u);
    EXPECT_EQ(copy.xrg_limit(), 7u);
    EXPECT_EQ(live.count(), 0u);  // NOLINT(bugprone-use-after-move): the source is left empty on purpose
    EXPECT_EQ(live.kol_limit(), 20u);
}

TEST(TelemetryCache, SendPassMakesOneEventPerCounterInKindOrder) {
    // The scope collects the events, so it has to exist before the cache sends.
    TransportScope scope;
    halvo::telemetry_cache cache;
    // Reported first but expected last, so the order of events must come from the kind and not
    // from arrival.
    cache.cache_kol_amsi_memory_detection_details(u"app", u"proc", u"parent", u"mal", u"64-bytes", u"42");
    cache.cache_kol_state(u"Livgard", u"Startup");
    cache.cache_kol_state(u"Livgard", u"Startup");
    cache.cache_kol_state(u"Livgard", u"Shutdown");
    // Reports of one scan type add up field by field into one event: 100 + 50 items, 2 + 0, 1 + 0
    // and 60 + 30. Metric4 holds the number of reports merged, here 2.
    cache.cache_kol_scanned_items(u"Full Scan", 100, 2, 1, 60);
    cache.cache_kol_scanned_items(u"Full Scan", 50, 0, 0, 30);
    for (std::uint32_t i = 1; i <= 3; ++i)
        cache.cache_kol_xrg_disk_space(u"Silent Backup", i, 10 * i, 100 * i);
    cache.cache_kol_diagnostic(u"issue", u"Livgard", u"Startup", u"d1", u"d2", u"0x00000001");
    cache.cache_kol_scan_error(u"RIRiduda", u"FileScan", u"0x00000005", u"Updating", u"Not Repairing",
                               u"Repair");
    cache.send_kol_telemetry();

    const auto events = scope.transport->events();
    // Eleven reports become eight events: the two equal state reports merge, the two scans merge,
    // and the diagnostic drops out.
    std::vector<std::u16string> ids;
    for (const auto& e : events) ids.push_back(dim(e, u"UniqueIdentifier"));
    const std::vector<std::u16string> expected_ids = {
        u"kol_state",          u"kol_state",
        u"kol_scan_error",     u"kol_scanned_items",
        u"kol_xrg_disk_space", u"kol_xrg_disk_space",
        u"kol_xrg_disk_space", u"kol_amsi_memory_detection_details"};
    EXPECT_EQ(ids, expected_ids);  // the diagnostic leaves no event

    // Keys leave in key order: "Shutdown" before "Startup".
    const auto states = of_kind(events, u"kol_state");
    EXPECT_EQ(dim(states[0], u"Hit.Label.1"), u"Shutdown");
    EXPECT_EQ(dim(states[1], u"Event.Label"), u"Livgard");
    EXPECT_EQ(dim(states[1], u"Hit.Label.1"), u"Startup");
    EXPECT_EQ(dim(states[1], u"Event.Value"), u"2");
    EXPECT_EQ(dim(states[1], u"Event.Category"), u"kol");
    EXPECT_EQ(dim(states[1], u"Event.Action"), u"State Changed");
    EXPECT_EQ(dim(states[1], u"Hit.Label.2"), u"<none>");
    EXPECT_EQ(dim(states[1], u"Metric1"), u"<none>");

    const auto error = of_kind(events, u"kol_scan_error").at(0);
    EXPECT_EQ(dim(error, u"Event.Action"), u"Scan Error");
    EXPECT_EQ(dim(error, u"Hit.Label.2"), u"0x00000005");
    EXPECT_EQ(dim(error, u"Hit.Label.5"), u"Repair");

    const auto scanned = of_kind(events, u"kol_scanned_items").at(0);
    EXPECT_EQ(dim(scanned, u"Event.Label"), u"Full Scan");
    EXPECT_EQ(dim(scanned, u"Event.Value"), u"150");
    EXPECT_EQ(dim(scanned, u"Metric1"), u"2");
    EXPECT_EQ(dim(scanned, u"Metric2"), u"1");
    EXPECT_EQ(dim(scanned, u"Metric3"), u"90");
    EXPECT_EQ(dim(scanned, u"Metric4"), u"2");

    const auto disks = of_kind(events, u"kol_xrg_disk_space");
    for (std::size_t i = 0; i < disks.size(); ++i) {  // arrival order
        EXPECT_EQ(dim(disks[i], u"Event.Action"), u"XRG Disk Space");
        // i counts from 0 and the reports from 1, so disk 0 must show 1 and 100, disk 2 must show
        // 3 and 300.
        EXPECT_EQ(dim(disks[i], u"Event.Value"), std::u16string(1, static_cast<char16_t>(u'1' + i)));
        EXPECT_EQ(dim(disks[i], u"Metric2"), std::u16string(1, static_cast<char16_t>(u'1' + i)) + u"00");
        EXPECT_EQ(dim(disks[i], u"Metric3"), u"<none>");
    }
    const auto amsi = of_kind(events, u"kol_amsi_memory_detection_details").at(0);
    EXPECT_EQ(dim(amsi, u"Event.Action"), u"AMSI Memory Detection Details");
    EXPECT_EQ(dim(amsi, u"Hit.Label.4"), u"64-bytes");
    EXPECT_EQ(dim(amsi, u"Hit.Label.5"), u"42");
    EXPECT_EQ(dim(amsi, u"Event.Value"), u"1");
}

}  // namespace telemetry_cache_test
