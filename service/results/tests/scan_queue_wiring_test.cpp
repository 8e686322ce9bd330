/*
 * Connects the real scan queue, set up with test doubles, to the on-access detection log. A result
 * handed to OnScanResult must reach a scan log handler, which comes either from the parts given at
 * initialization or from the registered maker. The tests cover both sources and the case with
 * neither, then check that a real sensor request supplies the id and digest the handlers print.
 * The clock is not pinned here, so rows are searched for without their time stamp.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "service/onaccess/tests/scan_queue_doubles.h"
#include "service/results/scan_log_handlers.h"
#include "service/results/tests/results_test_support.h"

namespace scan_queue_wiring_test {

namespace fs = std::filesystem;
using halvo::scan_reaction;

// Stands in for the file-writing handler and keeps just the detection names, enough to show which
// results arrived and in what order.
struct RecordingScanLog : halvo::IScanLogHandler {
    void OnResult(const std::shared_ptr<halvo::IFileSensorEvent>&, const halvo::ScanResult& r) override {
        names.push_back(r.detection_name);
    }
    std::vector<std::u16string> names;
};

// A blocking result with reputation 1, which appears in the log row as the columns 1 and 2.
halvo::ScanResult detection(std::u16string name) {
    halvo::ScanResult r;
    r.reaction = scan_reaction::BLOCK;
    r.reputation = 1;
    r.detection_name = std::move(name);
    return r;
}

// The registered handler writes below the real program-data folder, so old rows must be gone: one
// test searches for a row, and another requires the file not to exist.
struct ScanQueueScanLog : ::testing::Test {
    void SetUp() override { fs::remove_all(results_test_support::program_data() / "Tarvex"); }
    void TearDown() override { fs::remove_all(results_test_support::program_data() / "Tarvex"); }
};

// Linking the scan results brings the scan queue its on-access scan log (kind 1): a
// scanner's detection becomes a row of oas_detection.log before the answers are merged.
TEST_F(ScanQueueScanLog, TheRegisteredHandlerWritesTheScannersDetections) {
    scan_queue_doubles::Rig rig;
    ASSERT_TRUE(rig.start());
    auto event = scan_queue_doubles::make_event(u"C:\\data\\dropper.exe", false);
    ASSERT_TRUE(event);
    rig.queue.OnScanResult(event, detection(u"Eicar-Test"));
    const std::u16string log =
        results_test_support::read_utf16_log(results_test_support::vyrav_log("oas_detection.log"));
    // The search starts at the tab after the time column, as the stamp is the real time. The tab
    // before the line end belongs to the empty digest column, since this event has no digest yet.
    EXPECT_NE(log.find(u"\tC:\\data\\dropper.exe\t1\t2\tEicar-Test\t\r\n"), std::u16string::npos);
}

// A handler given in the parts wins over the registered one; clearing the maker leaves a
// queue without a scan log that still takes answers.
TEST_F(ScanQueueScanLog, AGivenHandlerWinsAndWithoutAMakerThereIsNone) {
    auto given = std::make_shared<RecordingScanLog>();
    {
        scan_queue_doubles::Rig rig;
        // The parts are filled by hand with the rig's own doubles instead of calling start,
        // because the scan log has to be among them before the queue is initialized.
        halvo::scan_queue_parts parts;
        parts.rvn = rig.rvn;
        parts.engine = rig.engine;
        parts.ztk = rig.ztk;
        parts.result_queue = rig.results;
        parts.subscriber = rig.subscriber;
        parts.scan_log = given;
        parts.cache = std::make_unique<scan_queue_doubles::CacheDouble>(rig.cache);
        ASSERT_TRUE(rig.queue.initialize_impl(std::move(parts), rig.switches, rig.settings));
        rig.queue.OnScanResult(scan_queue_doubles::make_event(u"C:\\a.exe", false), detection(u"given"));
    }
    EXPECT_EQ(given->names, std::vector<std::u16string>{u"given"});
    // The absent file shows that the given handler replaces the registered one and does not run
    // beside it.
    EXPECT_FALSE(fs::exists(results_test_support::vyrav_log("oas_detection.log")));

    // The maker is process-wide. It is cleared before the new rig starts, and the previous one is
    // put back below, or later queues in this process would have no scan log.
    const halvo::scan_log_handler_maker previous = halvo::set_scan_log_handler_maker(nullptr);
    {
        scan_queue_doubles::Rig rig;
        ASSERT_TRUE(rig.start());
        // No handler exists at this point, so the call itself is the check: the queue must take
        // the answer without one.
        rig.queue.OnScanResult(scan_queue_doubles::make_event(u"C:\\b.exe", false), detection(u"none"));
    }
    halvo::set_scan_log_handler_maker(previous);
    EXPECT_FALSE(fs::exists(results_test_support::vyrav_log("oas_detection.log")));
}

// The sensor request itself carries the details the handlers print: a distinct, non-zero
// event id and the digest the scan stored.
TEST_F(ScanQueueScanLog, TheSensorRequestCarriesItsIdAndDigest) {
    auto a = scan_queue_doubles::make_event(u"C:\\data\\a.exe", false);
    auto b = scan_queue_doubles::make_event(u"C:\\data\\b.exe", false);
    ASSERT_TRUE(a && b);
    EXPECT_NE(halvo::request_event_id(*a), 0u);
    EXPECT_NE(halvo::request_event_id(*a), halvo::request_event_id(*b));
    // Until a digest is stored its text is empty, which is how the first test's row came to end in
    // an empty column.
    EXPECT_EQ(halvo::request_md5_text(*a), u"");
    a->SetFileMd5(results_test_support::digest());
    EXPECT_EQ(halvo::request_md5_text(*a), results_test_support::kDigestText);

    scan_queue_doubles::Rig rig;
    ASSERT_TRUE(rig.start());
    rig.queue.OnScanResult(a, detection(u"Eicar-Test"));
    const std::u16string log =
        results_test_support::read_utf16_log(results_test_support::vyrav_log("oas_detection.log"));
    EXPECT_NE(log.find(std::u16string(u"\tEicar-Test\t") + results_test_support::kDigestText + u"\r\n"),
              std::u16string::npos);
}

}  // namespace scan_queue_wiring_test
