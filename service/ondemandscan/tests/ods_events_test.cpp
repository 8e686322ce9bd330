/*
 * Runs the two scan-event types through their life without a scan queue or bus: a file event built
 * from an ods_scan_item and a stream event built over a byte buffer. Each file event is created,
 * initialised with an item and a callback, then given a final result directly. One item is shared
 * and altered between the file cases, so their order matters.
 */
#include <gtest/gtest.h>

#include "host/com/interfaces.h"
#include "service/ondemandscan/ods_events.h"
#include "service/ondemandscan/tests/ods_test_support.h"

TEST(OdsEvents, FileEventsCallBackOnceWithThemselves) {
    int calls = 0;
    std::shared_ptr<halvo::IFileSensorEvent> seen;
    auto event = halvo::CODSFileSensorEvent::create();
    halvo::ods_scan_item item;
    item.path = u"C:\\data\\a.txt";
    item.process = 0;
    item.is_pe = false;
    // Comes back unchanged as the action mask, 5, below.
    item.resolutions_allowed = 5;
    ASSERT_TRUE(event->Init(item, [&](const std::u16string& path, std::shared_ptr<halvo::IFileSensorEvent> e) {
        ++calls;
        EXPECT_EQ(path, u"C:\\data\\a.txt");
        seen = e;
    }));
    EXPECT_EQ(event->GetSource(), 1u);
    EXPECT_EQ(event->GetObjectType(), halvo::scan_object_type::file);
    EXPECT_EQ(event->GetRequestFlags() & halvo::kNotPeFileFlag, halvo::kNotPeFileFlag);
    EXPECT_EQ(event->GetActionMask(), 5u);
    EXPECT_EQ(event->GetEventInfo()->initiator_pid, ::GetCurrentProcessId()) << "the service's own for 0";
    halvo::ScanResult r;
    event->OnFinalScanResult(r);
    event->OnFinalScanResult(r);  // an escalated answer gives no second worker unit back
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seen.get(), event.get());

    // An empty std::function makes Init fail, although this same item was accepted above.
    auto no_callback = halvo::CODSFileSensorEvent::create();
    EXPECT_FALSE(no_callback->Init(item, {}));
    // Here the callback is valid, so the refusal comes from the kind alone.
    item.object_kind = 7;
    auto unsupported = halvo::CODSFileSensorEvent::create();
    EXPECT_FALSE(unsupported->Init(item, [](const std::u16string&, std::shared_ptr<halvo::IFileSensorEvent>) {}));
    EXPECT_EQ(unsupported->GetObjectType(), halvo::scan_object_type::unsupported);

    // Made without the factory: the callback step only logs.
    item.object_kind = 0;
    auto unowned = halvo::CODSFileSensorEvent::create_unowned();
    bool called = false;
    ASSERT_TRUE(unowned->Init(item, [&](const std::u16string&, std::shared_ptr<halvo::IFileSensorEvent>) { called = true; }));
    unowned->OnFinalScanResult(r);
    EXPECT_FALSE(called);
}

TEST(OdsEvents, StreamEventsHandOutANewStreamOverTheirBuffer) {
    std::vector<std::uint8_t> bytes{'a', 'b', 'c', 'd'};
    auto event = halvo::stream_sensor_event::create(bytes, u"app.exe", u"caller.exe", u"parent.exe", 0, 3, {});
    ASSERT_TRUE(event->Init());
    EXPECT_EQ(event->GetContentValue(), 4u);
    EXPECT_EQ(event->GetObjectType(), halvo::scan_object_type::istream);
    EXPECT_EQ(event->GetActionMask(), 1u);
    for (int i = 0; i < 2; ++i) {
        // The caller owns a reference to each stream, hence the Release. A read position kept from
        // the first pass would leave the second with nothing to read.
        auto* stream = static_cast<IStream*>(event->GetContentStream());
        ASSERT_NE(stream, nullptr);
        char buffer[8] = {};
        ULONG read = 0;
        // Eight bytes are asked of four: read becomes 4, and S_FALSE reports the short read.
        ASSERT_EQ(stream->Read(buffer, sizeof buffer, &read), S_FALSE);
        EXPECT_EQ(std::string(buffer, read), "abcd");
        stream->Release();
    }
}
