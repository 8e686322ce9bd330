/*
 * Drives the scan log handlers with made-up events and compares the log files they write, row by
 * row. The fixture pins the log clock, so a whole row can be predicted, and empties the Tarvex
 * folder around each test because the handlers write below the real program-data path. An event
 * goes into HandleScanResult, or a single scanner's result into OnResult; the handler then filters
 * it by source and infection, builds the tab-separated text and appends it. Ignored events are
 * checked through the captured log lines or the absence of the file or row.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "service/Utils/event_dispatcher.h"
#include "service/results/scan_log_handlers.h"
#include "service/results/tests/results_test_support.h"
#include "testing/testing.h"

namespace scan_log_handlers_test {

using namespace results_test_support;
namespace fs = std::filesystem;
using halvo::scan_reaction;

// Must agree with the clock set in SetUp: 2026, 5, 6, 7, 8, 9 prints zero-padded as these two
// columns. Change one and every row built by row() stops matching.
constexpr const char16_t* kStamp = u"2026/05/06\t07:08:09\t";

struct ScanLogHandlers : ::testing::Test {
    void SetUp() override {
        fs::remove_all(program_data() / "Tarvex");
        // The clock is shared by all log writers, so the old source is kept here and TearDown puts
        // it back for tests that run later in the same process.
        previous_clock = halvo::set_scan_log_clock([] { return make_time(2026, 5, 6, 7, 8, 9); });
    }
    void TearDown() override {
        halvo::set_scan_log_clock(previous_clock);
        fs::remove_all(program_data() / "Tarvex");
    }
    // Builds a complete expected row: the fixed date and time columns, the handler's text and the
    // line end. The text's own columns are path, reputation, reaction number, detection name and
    // digest.
    static std::u16string row(std::u16string_view text) { return kStamp + std::u16string(text) + u"\r\n"; }

    halvo::local_time_source previous_clock;
    LogCapture logs;
};

TEST_F(ScanLogHandlers, TheFactoryMakesHandlersForKindsZeroToTwoAndFour) {
    const std::pair<std::uint32_t, const char16_t*> made[] = {
        {0, u"oas scan logger"}, {1, u"oas scan logger"}, {2, u"ods scan logger"}, {4, u"ods performance logger"}};
    for (auto [kind, name] : made) {
        auto h = halvo::make_scan_log_handler(kind);
        ASSERT_TRUE(h) << kind;
        EXPECT_EQ(h->GetName(), name);
    }
    // Kind 3 has an entry in the kind table but no handler here, and a ready-made writer does not
    // make an unknown kind such as 5 acceptable.
    EXPECT_FALSE(halvo::make_scan_log_handler(3));
    EXPECT_FALSE(halvo::make_scan_log_handler(5, halvo::make_log_writer()));
}

TEST_F(ScanLogHandlers, AnOnAccessDetectionRowCarriesReputationReactionNameAndDigest) {
    auto h = halvo::make_scan_log_handler(0);
    auto e = infected_event(scan_reaction::COMPLETE_REPAIR, 70);
    e->md5 = digest();
    h->HandleScanResult(e);
    // COMPLETE_REPAIR is printed as the number 5; the digest closes the row with no tab after it.
    EXPECT_EQ(read_utf16_log(vyrav_log("oas.log")),
              row(std::u16string(u"C:\\data\\evil.exe\t70\t5\tEicar-Test\t") + kDigestText));
}

// Outside texts (an AMSI content name, a detection name) cannot add a column or a row.
TEST_F(ScanLogHandlers, ControlCharactersInOutsideTextsAreEscapedInTheRow) {
    // The third input states its length of 8 because a plain literal would end at the embedded
    // zero. Each control character, 0x7F and 0x85 included, becomes a backslash, an x and two hex
    // digits; spaces and other non-ASCII characters pass unchanged.
    const std::pair<std::u16string, std::u16string> fields[] = {
        {u"plain C:\\a b.txt", u"plain C:\\a b.txt"},
        {u"a\tb\r\nc", u"a\\x09b\\x0D\\x0Ac"},
        {std::u16string(u"nul\0\x1F\x7F\x85.", 8), u"nul\\x00\\x1F\\x7F\\x85."},
        {u"caf\u00e9 \u2603", u"caf\u00e9 \u2603"},
    };
    for (const auto& [in, out] : fields) EXPECT_EQ(halvo::escape_log_field(in), out);

    auto h = halvo::make_scan_log_handler(0);
    // The content name imitates a second row with its own date and time columns. Unescaped, its
    // line end and tabs would make one detection read as two.
    auto e = std::make_shared<TestEvent>(u"AMSI script\r\n2026/01/01\t00:00:00\tforged");
    e->finish(scan_reaction::BLOCK, 1, u"Name\twith tab");
    h->HandleScanResult(e);
    EXPECT_EQ(read_utf16_log(vyrav_log("oas.log")),
              row(u"AMSI script\\x0D\\x0A2026/01/01\\x0900:00:00\\x09forged\t1\t2\tName\\x09with tab\t"));
}

TEST_F(ScanLogHandlers, ReactionNoneReadsBlockOnlyOnABlockingRequestAndAnUnknownDigestLeavesTheFieldEmpty) {
    auto h = halvo::make_scan_log_handler(0);
    auto blocking = infected_event(scan_reaction::NONE, 1);
    // The same NONE reaction gives 2, the number BLOCK also prints, when the request can block,
    // and 1 when it cannot. The three-byte digest gives an empty field, but the tab before it
    // stays, so the column count is constant.
    blocking->blocking(true).md5 = {1, 2, 3};
    h->HandleScanResult(blocking);
    h->HandleScanResult(infected_event(scan_reaction::NONE, 1));
    EXPECT_EQ(read_utf16_log(vyrav_log("oas.log")),
              row(u"C:\\data\\evil.exe\t1\t2\tEicar-Test\t") + row(u"C:\\data\\evil.exe\t1\t1\tEicar-Test\t"));
}

TEST_F(ScanLogHandlers, TheOnAccessLogIgnoresCleanAndOnDemandRequests) {
    auto h = halvo::make_scan_log_handler(0);
    h->HandleScanResult(clean_event());
    auto ods = infected_event();
    ods->source = 1;
    h->HandleScanResult(ods);
    h->HandleScanResult(nullptr);
    EXPECT_FALSE(fs::exists(vyrav_log("oas.log")));
    // One captured line for three calls: the uninfected event is reported, while the on-demand and
    // null ones are dropped without a word.
    EXPECT_EQ(logs.count(1, u"[0x1234] Ignoring event, not infected and no reaction"), 1);
    EXPECT_EQ(logs.lines().size(), 1u);
}

TEST_F(ScanLogHandlers, CreatorRowsFollowTheDetectionRowExceptForTheObjectItselfAndUnknownDigests) {
    auto h = halvo::make_scan_log_handler(0);
    auto e = infected_event(scan_reaction::COMPLETE_REPAIR, 70);
    // Of four records only the last two become rows, in record order. Each gets the fixed
    // reputation 50, repeats the detection's reaction 5 and puts "Object created by " before the
    // detection name. The path comparison is case-sensitive, which is why the last record is not
    // taken for the object itself.
    std::vector<std::pair<std::u16string, std::u16string>> creators = {
        {u"C:\\data\\evil.exe", kDigestText},           // the object itself
        {u"C:\\tools\\dropper.exe", u""},               // no digest
        {u"C:\\tools\\loader.exe", u"00112233445566778899AABBCCDDEEFF"},
        {u"c:\\DATA\\evil.exe", u"FFEEDDCCBBAA99887766554433221100"},  // compared exactly
    };
    e->SetRepairRecords(creators);
    h->HandleScanResult(e);
    EXPECT_EQ(read_utf16_log(vyrav_log("oas.log")),
              row(u"C:\\data\\evil.exe\t70\t5\tEicar-Test\t") +
                  row(u"C:\\tools\\loader.exe\t50\t5\tObject created by Eicar-Test\t00112233445566778899AABBCCDDEEFF") +
                  row(u"c:\\DATA\\evil.exe\t50\t5\tObject created by Eicar-Test\tFFEEDDCCBBAA99887766554433221100"));
}

TEST_F(ScanLogHandlers, ASingleScannerDetectionIsWrittenFromTheScannersOwnResult) {
    auto log = halvo::make_detection_log_handler();
    auto e = clean_event();  // the final result is not known yet
    e->blocking(true).md5 = digest();
    // The row mixes two sources: path, blocking state and digest come from the event, while
    // reaction, reputation and name come from this result. NONE therefore still prints as 2,
    // because the event is blocking.
    halvo::ScanResult engine;
    engine.reaction = scan_reaction::NONE;
    engine.reputation = 15;
    engine.detection_name = u"Trojan.X";
    log->OnResult(e, engine);
    halvo::ScanResult clean;
    clean.reputation = 99;
    log->OnResult(e, clean);
    EXPECT_EQ(read_utf16_log(vyrav_log("oas_detection.log")),
              row(std::u16string(u"C:\\data\\evil.exe\t15\t2\tTrojan.X\t") + kDigestText));
    EXPECT_EQ(logs.count(1, u"[0x1234] Ignoring result, not infected"), 1);
}

TEST_F(ScanLogHandlers, ABlockedDoppelgangerGoesToBothOnAccessLogs) {
    auto oas = halvo::make_scan_log_handler(0);
    auto detection = halvo::make_scan_log_handler(1);
    const char16_t* text = u"Doppelganger";
    // Both handlers subscribe when they are made, and raise returns true while someone listens.
    // The notification carries only a name, so path and digest are filled with fixed texts, with
    // reputation 1 and reaction 2.
    ASSERT_TRUE(halvo::get_event_dispatcher()->raise("Pyx", 4, &text));
    const std::u16string expected = row(u"PATH UNKNOWN\t1\t2\tDoppelganger\tHASH UNKNOWN");
    EXPECT_EQ(read_utf16_log(vyrav_log("oas.log")), expected);
    EXPECT_EQ(read_utf16_log(vyrav_log("oas_detection.log")), expected);
    // Gone handlers no longer listen.
    oas.reset();
    detection.reset();
    EXPECT_FALSE(halvo::get_event_dispatcher()->raise("Pyx", 4, &text));
}

TEST_F(ScanLogHandlers, TheOnDemandLogTakesOnlyInfectedOnDemandResults) {
    auto h = halvo::make_scan_log_handler(2);
    auto infected = infected_event(scan_reaction::PARTIAL_REPAIR, 15);
    infected->source = 1;
    // Right source but not infected: this one leaves the "Ignoring event" line, whereas the
    // on-access event further down leaves neither a row nor that line.
    auto clean = clean_event();
    clean->source = 1;
    h->HandleScanResult(infected);
    h->HandleScanResult(clean);
    h->HandleScanResult(infected_event());  // on-access: not this log's
    EXPECT_EQ(read_utf16_log(vyrav_log("ods.log")), row(u"C:\\data\\evil.exe\t15\t4\tEicar-Test\t"));
    EXPECT_EQ(logs.count(1, u"Ignoring event, not infected and no reaction"), 1);
}

TEST_F(ScanLogHandlers, ThePerformanceLogHasAHeaderAndARowForEveryOnDemandResult) {
    // A folder of this run's own: a repeated run must not find the last run's link.
    halvo::testing::TempDir files("halvo-perf-log");
    halvo::testing::write_file(files / "a.tar.gz", "x");
    // A second hard link to the same file makes the link count 2, so the expected value cannot be
    // confused with that of an ordinary file.
    fs::create_hard_link(files / "a.tar.gz", files / "b");
    const std::string linux_path = (files / "a.tar.gz").string();
    std::u16string path = u"C:";
    // Turns the Linux path into the Windows form the handler expects: /tmp/x becomes C:\tmp\x. The
    // handler has to reach the real file through it to count the links.
    for (char c : linux_path) path += c == '/' ? u'\\' : static_cast<char16_t>(c);

    auto h = halvo::make_ods_perf_handler(nullptr, u"t1");
    auto e = std::make_shared<TestEvent>(path);
    e->source = 1;
    e->finish(scan_reaction::ALLOW, 99, u"");
    e->SetRequestFlags(halvo::request_bits::not_pe);
    auto timing = [](std::uint32_t step, std::int64_t a, std::uint64_t b) {
        halvo::ScanResult r;
        r.scanners = 1;
        r.timing_step = step;
        r.step_duration = a;
        r.reserved = b;
        return r;
    };
    // The step number picks the field, not the order of arrival. Step 4 prints 400 and 401
    // although it was added first, step 1 prints only 100, step 6 prints 600 and 601, and steps
    // without a result print 0.
    e->AddScanResult(timing(4, 400, 401));
    e->AddScanResult(timing(1, 100, 101));
    e->AddScanResult(timing(4, 999, 999));  // only the first of a kind counts
    e->AddScanResult(timing(6, 600, 601));
    h->HandleScanResult(e);
    h->HandleScanResult(infected_event());  // on-access: no row
    // This log's kind is kept open between rows, so the handler is released before the file is
    // read.
    h.reset();
    EXPECT_EQ(read_utf16_log(program_data() / "Tarvex/VyrAV/Logs/ods_performance_t1.tsv"),
              u"date\ttime\tpath\textension\tlinks\treputation\tMD5\tPE\tcache\ttrust\ttrust update\tztk\tztk "
              u"update\tengrix\tengrix update\tvq-s\tvq-s update\trepair\r\n" +
                  row(path + u"\t.gz\t2\t99\t\tnon-PE\t100\t0\t0\t0\t0\t400\t401\t0\t0\t600\t601\t0"));
}

TEST_F(ScanLogHandlers, AFileThatCannotBeOpenedHasNoLinks) {
    EXPECT_EQ(halvo::file_link_count(u"C:\\no\\such\\file"), 0u);
    EXPECT_EQ(halvo::file_link_count(nullptr), 0u);
}

}  // namespace scan_log_handlers_test
