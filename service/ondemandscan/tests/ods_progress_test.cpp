/*
 * Checks the messages that scan progress puts on the bus. Most tests connect a progress object to
 * a recording fake bus, start a scan, feed it counts or scan results, ask for a status, and then
 * read the recorded JSON back. Counts build up inside the progress object, so a test that needs
 * fresh ones makes a new rig. The last test uses the message helper directly and compares exact
 * text.
 */
#include <gtest/gtest.h>

#include "service/ondemandscan/tests/ods_test_support.h"

namespace ods_progress_test {
using namespace ods_test_support;

// The bus must stay declared before progress, because members are initialised in declaration order
// and progress is built from the bus. The publisher pointer shares ownership with bus while
// pointing at its publisher interface.
struct Rig {
    std::shared_ptr<FakeBus> bus = std::make_shared<FakeBus>();
    std::shared_ptr<halvo::CODSScanProgress> progress = std::make_shared<halvo::CODSScanProgress>(
        std::make_shared<halvo::CMessageBusHelper>(std::shared_ptr<halvo::IMessageBusPublisher>(bus, bus.get())));
};

// An event that already holds its verdict: the constructor feeds itself a final result, so it can
// go straight to HandleScanResult with no Init and no queue.
class DetectedEvent final : public halvo::PyxFileSensorEvent {
public:
    explicit DetectedEvent(halvo::scan_result_state state, halvo::scan_reaction reaction = halvo::scan_reaction::NONE) {
        halvo::ScanResult r;
        r.reputation = 1;
        r.detection_name = u"Test.Virus";
        r.state = state;
        r.reaction = reaction;
        OnFinalScanResult(r);
    }
};
}  // namespace ods_progress_test

TEST(OdsScanProgress, StatusMessagesCarryTheCountsAndTheEndCountsEveryMessage) {
    using namespace ods_progress_test;
    Rig rig;
    rig.progress->BeginScan(u"sender", 0, u"C:\\data");
    rig.progress->SendScanStatus(1, u"C:\\data\\a");
    rig.progress->SendScanStatus(1, u"C:\\data\\b");  // throttled
    rig.progress->SendScanStatus(2, u"");               // never throttled
    // These ten calls broadcast nothing themselves: only four messages are recorded in all.
    for (int i = 0; i < 10; ++i) rig.progress->IncrementScanned(u"C:\\data\\x");
    rig.progress->SendScanStatus(3, u"");
    rig.progress->SendScanStatus(9, u"");
    auto all = rig.bus->broadcasts();
    // Five status calls were made, and the throttled one left no message.
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0].type(), u"scan_progress");
    EXPECT_EQ(all[0].payload_int(u"progress"), 1) << "nothing counted yet";
    EXPECT_EQ(all[0].payload_text(u"current_item"), u"C:\\data\\a");
    EXPECT_EQ(all[0].payload_text(u"current_container"), u"C:\\data");
    EXPECT_EQ(all[1].type(), u"scan_paused");
    EXPECT_EQ(all[2].type(), u"scan_finished");
    EXPECT_EQ(all[2].payload_int(u"progress"), 100);
    EXPECT_EQ(all[2].payload_int(u"scanned"), 10);
    EXPECT_EQ(all[2].payload_text(u"measure"), u"remaining-files");
    // The progress, paused and finished messages make 3: the end counts itself, and the throttled
    // call is not counted.
    EXPECT_EQ(all[2].payload_int(u"scan_messages_sent"), 3);
    EXPECT_EQ(all[3].type(), u"scan_stopped") << "states outside 0 to 6";
}

TEST(OdsScanProgress, PercentageAndResolvedCounts) {
    using namespace ods_progress_test;
    // Until the scan finishes the percentage stays within 1 to 99. The first row would give 5000 /
    // 1000 = 500 percent and is held at 99; the second is 500 of 1000 bytes, 50; the third has no
    // byte total and uses files, 1 of 4, 25. With no totals at all, nothing scanned gives 1 and
    // 100000 files give 99.
    struct Case {
        std::uint64_t total_bytes, bytes_scanned, total_files, scanned;
        std::int64_t progress;
    } cases[] = {
        {1000, 5000, 0, 0, 99},   // more done than estimated
        {1000, 500, 0, 0, 50},
        {0, 0, 4, 1, 25},
        {0, 0, 0, 0, 1},
        {0, 0, 0, 100000, 99},
    };
    for (const auto& c : cases) {
        // A new rig for each row keeps counts and throttling from carrying over, and makes
        // broadcast 0 this row's own.
        Rig rig;
        rig.progress->BeginScan(u"s", c.total_files, u"C:\\");
        rig.progress->total_bytes = c.total_bytes;
        rig.progress->bytes_scanned = c.bytes_scanned;
        rig.progress->scanned = c.scanned;
        // State 2 (paused) is not throttled, so the message is sure to be there.
        rig.progress->SendScanStatus(2, u"");
        EXPECT_EQ(rig.bus->broadcasts().at(0).payload_int(u"progress"), c.progress);
    }

    Rig rig;
    rig.progress->BeginScan(u"s", 0, u"C:\\");
    rig.progress->HandleScanResult(u"C:\\a", std::make_shared<DetectedEvent>(halvo::scan_result_state::CLEANED));
    rig.progress->HandleScanResult(u"C:\\b", std::make_shared<DetectedEvent>(halvo::scan_result_state::QUARANTINED));
    rig.progress->HandleScanResult(u"C:\\c", std::make_shared<DetectedEvent>(halvo::scan_result_state::DETECTED));
    rig.progress->HandleScanResult(u"C:\\d", nullptr);
    auto infected = rig.bus->broadcasts(u"scan_infected");
    ASSERT_EQ(infected.size(), 3u);
    // The status code follows the state: CLEANED gives 1, QUARANTINED 0 and DETECTED 4.
    EXPECT_EQ(infected[0].payload_int(u"status"), 1);
    EXPECT_EQ(infected[1].payload_int(u"status"), 0);
    EXPECT_EQ(infected[2].payload_int(u"status"), 4);
    EXPECT_EQ(infected[2].payload_text(u"malware_name"), u"Test.Virus");
    EXPECT_EQ(infected[2].payload_text(u"item_name"), u"C:\\c");
    rig.progress->SendScanStatus(3, u"");
    auto end = rig.bus->broadcasts(u"scan_finished").at(0);
    EXPECT_EQ(end.payload_int(u"found"), 3);
    // The cleaned and the quarantined file are resolved; the one only detected leaves 3 - 2 = 1
    // issue.
    EXPECT_EQ(end.payload_int(u"resolved"), 2);
    EXPECT_EQ(end.payload_int(u"issues"), 1);
    EXPECT_EQ(end.payload_int(u"status"), 2);
    EXPECT_EQ(end.payload_int(u"scanned"), 3) << "a null event counts nothing";
    // Three scan_infected messages and the end itself.
    EXPECT_EQ(end.payload_int(u"scan_messages_sent"), 4);
}

// The engine leaves the state it detected; what the repair did afterwards is the reaction.
// A deleted file (with its backup) counts as quarantined, a disinfected one as cleaned; a
// failed repair leaves an issue.
TEST(OdsScanProgress, WhatTheRepairDidIsCountedAsResolved) {
    using namespace ods_progress_test;
    using halvo::scan_reaction;
    using halvo::scan_result_state;
    Rig rig;
    rig.progress->BeginScan(u"s", 0, u"C:\\");
    rig.progress->HandleScanResult(
        u"C:\\deleted", std::make_shared<DetectedEvent>(scan_result_state::DETECTED, scan_reaction::PARTIAL_REPAIR));
    rig.progress->HandleScanResult(
        u"C:\\cleaned", std::make_shared<DetectedEvent>(scan_result_state::DETECTED, scan_reaction::COMPLETE_REPAIR));
    rig.progress->HandleScanResult(
        u"C:\\kept", std::make_shared<DetectedEvent>(scan_result_state::DETECTED, scan_reaction::REPAIR_FAILED));
    auto infected = rig.bus->broadcasts(u"scan_infected");
    ASSERT_EQ(infected.size(), 3u);
    // These are the codes that QUARANTINED, CLEANED and DETECTED gave in the test above. Here the
    // state is DETECTED each time, so only the reaction can make the difference.
    EXPECT_EQ(infected[0].payload_int(u"status"), 0);
    EXPECT_EQ(infected[1].payload_int(u"status"), 1);
    EXPECT_EQ(infected[2].payload_int(u"status"), 4);
    rig.progress->SendScanStatus(3, u"");
    auto end = rig.bus->broadcasts(u"scan_finished").at(0);
    EXPECT_EQ(end.payload_int(u"found"), 3);
    EXPECT_EQ(end.payload_int(u"resolved"), 2);
    EXPECT_EQ(end.payload_int(u"issues"), 1);
}

TEST(OdsScanProgress, ResponsesAndBroadcastEnvelopes) {
    using namespace ods_progress_test;
    Rig rig;
    // A second helper over the same bus; the rig's progress object sends nothing in this test.
    halvo::CMessageBusHelper helper(std::shared_ptr<halvo::IMessageBusPublisher>(rig.bus, rig.bus.get()));
    helper.SendCoreResponse(u"console-7", 1);
    Orvik::JSONParser empty;
    helper.SendCoreBroadcast(u"get_scan_parameters", empty);
    auto sent = rig.bus->sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].topic, u"core_response");
    // The whole text is compared, so key order and the absence of spaces are part of what is
    // checked.
    EXPECT_EQ(sent[0].payload, u"{\"sender_id\":\"console-7\",\"payload\":{\"result\":1}}");
    EXPECT_EQ(sent[1].payload, u"{\"msg_type\":\"get_scan_parameters\",\"payload\":{}}");
}
