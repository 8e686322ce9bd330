/*
 * Checks the log writer on real files: how it expands a kind's record into a path, encodes rows,
 * limits the size and reacts to missing folders, links and failed opens. A writer is opened with a
 * record and an id, which prepares the folder, and each write then opens, size-checks and appends,
 * except for the kept-open kind. The later tests use the shared logger from get_log_writer, which
 * adds the time stamp and line end. File contents are mostly compared as raw bytes so that marks
 * and line ends count too.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "host/fs/open.h"
#include "host/process/identity.h"
#include "service/results/scan_log_writer.h"
#include "service/results/tests/results_test_support.h"
#include "testing/testing.h"

namespace scan_log_writer_test {

using namespace results_test_support;
namespace fs = std::filesystem;
using halvo::log_kind_record;

// A record like kind 0's, in a folder of the test's own below the program-data folder.
log_kind_record record_in(const char16_t* name_template, std::int32_t encoding = 0, std::int32_t date_format = 0) {
    return log_kind_record{name_template, 80, encoding, date_format, 0};
}

// The folder is removed before and after each test, since leftovers would be appended to and
// change the expected contents.
struct ScanLogWriter : ::testing::Test {
    void SetUp() override { fs::remove_all(program_data() / "Tarvex"); }
    void TearDown() override { fs::remove_all(program_data() / "Tarvex"); }
};

TEST_F(ScanLogWriter, TheKindTableNamesTheFiveLogs) {
    // The table holds the template with its folder token unexpanded; the expansion happens later,
    // in open. An index past the last kind gives null, so callers must check before dereferencing,
    // as these tests do not need to for 0 to 4.
    EXPECT_EQ(std::u16string(halvo::log_kind(0)->name_template), u"$(FOLDERID_ProgramData)\\Tarvex\\VyrAV\\Data\\oas.log");
    EXPECT_EQ(halvo::log_kind(3)->encoding, 1);
    EXPECT_EQ(halvo::log_kind(3)->date_format, 1);
    EXPECT_EQ(halvo::log_kind(4)->keep_open, 1);
    for (std::uint32_t k = 0; k < 5; ++k) EXPECT_EQ(halvo::log_kind(k)->limit_mib, 80u);
    EXPECT_EQ(halvo::log_kind(5), nullptr);
}

TEST_F(ScanLogWriter, FirstUtf16RowCreatesTheFolderChainAndStartsWithTheRow) {
    auto w = halvo::make_log_writer();
    ASSERT_FALSE(w->open(*halvo::log_kind(0), u""));
    ASSERT_TRUE(fs::is_directory(program_data() / "Tarvex/VyrAV/Data"));
    EXPECT_FALSE(fs::exists(vyrav_log("oas.log")));  // open does not touch the file
    ASSERT_FALSE(w->write_line(u"abc", make_time(2026, 3, 4, 5, 6, 7)));
    // write adds neither a stamp nor a line end; only write_line does. The raw comparison also
    // shows that UTF-16 logs begin without a byte order mark.
    ASSERT_FALSE(w->write(u"raw"));
    EXPECT_EQ(halvo::testing::read_file(vyrav_log("oas.log")), utf16le(u"2026/03/04\t05:06:07\tabc\r\nraw"));
}

TEST_F(ScanLogWriter, Utf8LogStartsWithTheMarkAndWritesTextModeLineEnds) {
    auto w = halvo::make_log_writer();
    ASSERT_FALSE(w->open(*halvo::log_kind(3), u""));
    // Date format 1 leaves month, day and hour unpadded but keeps two digits for minutes and
    // seconds. Half past midnight prints as 12:30:05 AM.
    ASSERT_FALSE(w->write_line(u"caf\u00e9", make_time(2026, 1, 2, 0, 30, 5)));
    ASSERT_FALSE(w->write_line(u"two", make_time(2026, 11, 12, 13, 30, 0)));
    EXPECT_EQ(halvo::testing::read_file(program_data() / "Tarvex/Orbelt/Logs/OAS.log"),
              "\xEF\xBB\xBF"
              "1/2/2026\t12:30:05 AM\tcaf\xC3\xA9\r\n"
              "11/12/2026\t1:30:00 PM\ttwo\r\n");
}

// Replaces "a row ending in \r\n ends in the file with \r\r\n": a row's own line end is
// written once; only a bare line feed inside a text gains its carriage return.
TEST_F(ScanLogWriter, Utf8LogsDoNotDoubleCarriageReturns) {
    auto w = halvo::make_log_writer();
    ASSERT_FALSE(w->open(*halvo::log_kind(3), u""));
    // Traced through: the pair after "head" stays as it is, the lone line feed after it becomes a
    // full line end, and so does the one after "bare".
    ASSERT_FALSE(w->write(u"head\r\n\nbare\nend\r\n"));
    EXPECT_EQ(halvo::testing::read_file(program_data() / "Tarvex/Orbelt/Logs/OAS.log"),
              "\xEF\xBB\xBFhead\r\n\r\nbare\r\nend\r\n");
}

// Replaces "a size that cannot be read counts as full": only a missing log starts from
// nothing; an unreadable size appends.
TEST_F(ScanLogWriter, ASizeThatCannotBeReadDoesNotEmptyTheLog) {
    std::error_code probe_error;
    // The probe captures probe_error by reference, so the test can change its answer between
    // writes without making a new writer.
    auto w = halvo::make_log_writer({.limit_bytes = 4, .probe_size = [&](const std::string&, std::uint64_t&) {
                                         return probe_error;
                                     }});
    ASSERT_FALSE(w->open(*halvo::log_kind(2), u""));
    probe_error = std::make_error_code(std::errc::no_such_file_or_directory);
    // Two UTF-16 characters are 4 bytes, exactly the limit. If any of the errors below counted as
    // a full log, the next row would wipe "ab"; the final "abccc" shows that none does.
    ASSERT_FALSE(w->write(u"ab"));
    for (auto e : {std::errc::io_error, std::errc::permission_denied, std::errc::value_too_large}) {
        probe_error = std::make_error_code(e);
        ASSERT_FALSE(w->write(u"c"));
    }
    EXPECT_EQ(halvo::testing::read_file(vyrav_log("ods.log")), utf16le(u"abccc"));
}

TEST_F(ScanLogWriter, TimeStampsFollowTheDateFormat) {
    struct Case {
        std::int32_t format;
        SYSTEMTIME time;
        std::u16string expected;
    } cases[] = {
        {0, make_time(2026, 3, 4, 5, 6, 7), u"2026/03/04\t05:06:07"},
        {0, make_time(2026, 12, 31, 23, 59, 59), u"2026/12/31\t23:59:59"},
        // The hour after midnight is 12 on the 12-hour clock (replaces "prints as 0").
        {1, make_time(2026, 3, 4, 0, 30, 0), u"3/4/2026\t12:30:00 AM"},
        {1, make_time(2026, 3, 4, 0, 0, 0), u"3/4/2026\t12:00:00 AM"},
        {1, make_time(2026, 3, 4, 12, 30, 0), u"3/4/2026\t12:30:00 PM"},
        {1, make_time(2026, 3, 4, 13, 30, 9), u"3/4/2026\t1:30:09 PM"},
        {1, make_time(2026, 10, 14, 11, 5, 0), u"10/14/2026\t11:05:00 AM"},
        {2, make_time(2026, 3, 4, 5, 6, 7), u""},
    };
    // Format 0 is padded and uses 24 hours, format 1 is the 12-hour form in which 12:30 is PM and
    // 13:30:09 becomes 1:30:09 PM. An unknown format such as 2 yields an empty stamp, not an
    // error.
    for (const Case& c : cases) EXPECT_EQ(halvo::format_log_time(c.format, c.time), c.expected) << c.format;
}

TEST_F(ScanLogWriter, AFullLogStartsAgainFromItsNextRow) {
    auto w = halvo::make_log_writer();
    ASSERT_FALSE(w->open(*halvo::log_kind(0), u""));
    ASSERT_FALSE(w->write(u"first"));
    // 83886080 is 80 MiB, the record's limit. The size is tested before the row is added, so at
    // one byte below the limit the two-byte "x" still goes in and leaves the file one byte over;
    // only the next row starts again.
    fs::resize_file(vyrav_log("oas.log"), 83886080 - 1);  // one byte short: still appends
    ASSERT_FALSE(w->write(u"x"));
    EXPECT_EQ(fs::file_size(vyrav_log("oas.log")), 83886080u + 1);
    ASSERT_FALSE(w->write(u"new"));
    EXPECT_EQ(halvo::testing::read_file(vyrav_log("oas.log")), utf16le(u"new"));
}

TEST_F(ScanLogWriter, AnInjectedLimitReplacesTheRecordsOne) {
    auto w = halvo::make_log_writer({.limit_bytes = 8});
    ASSERT_FALSE(w->open(*halvo::log_kind(2), u""));
    // The limit is a threshold for starting again, not a cap: at 6 bytes the next row is still
    // appended, which takes the file to 10, and the row after that finds 10 against 8 and replaces
    // everything.
    ASSERT_FALSE(w->write(u"abc"));   // 6 bytes
    ASSERT_FALSE(w->write(u"de"));    // 10 bytes
    ASSERT_FALSE(w->write(u"f"));     // starts again
    EXPECT_EQ(halvo::testing::read_file(vyrav_log("ods.log")), utf16le(u"f"));
}

TEST_F(ScanLogWriter, ADeletedLogIsCreatedAgainByTheNextRow) {
    auto w = halvo::make_log_writer();
    ASSERT_FALSE(w->open(*halvo::log_kind(1), u""));
    ASSERT_FALSE(w->write(u"one"));
    // Kind 1 is reopened for each row. A descriptor kept across rows would send "two" into the
    // unlinked file and leave nothing at the path.
    fs::remove(vyrav_log("oas_detection.log"));
    ASSERT_FALSE(w->write(u"two"));
    EXPECT_EQ(halvo::testing::read_file(vyrav_log("oas_detection.log")), utf16le(u"two"));
}

// Root writes these logs: a link planted at the log or at a folder above it is never
// followed, with openat2 and with the walk that stands in for it on older kernels.
TEST_F(ScanLogWriter, ALinkAtTheLogOrAtAFolderAboveItIsRefused) {
    halvo::testing::TempDir elsewhere("halvo-scanlog-target");
    const fs::path data = program_data() / "Tarvex/VyrAV/Data";
    for (bool walk : {false, true}) {
        SCOPED_TRACE(walk ? "walk" : "openat2");
        // The switch is process-wide and selects which way of opening the writer uses, so it is
        // set before the writer exists and put back to false after the loop.
        host::fs::detail::force_open_beneath_fallback(walk);
        fs::remove_all(program_data() / "Tarvex");
        auto w = halvo::make_log_writer();
        ASSERT_FALSE(w->open(*halvo::log_kind(0), u""));
        ASSERT_FALSE(w->write(u"own"));
        struct stat st {};
        ASSERT_EQ(::stat(vyrav_log("oas.log").c_str(), &st), 0);
        // As root the log is 0640 and belongs to the admin group, or to group 0 if there is none.
        // Any other user gets 0600 and their own group.
        EXPECT_EQ(st.st_mode & 07777, ::geteuid() == 0 ? 0640u : 0600u);
        EXPECT_EQ(st.st_gid, ::geteuid() == 0 ? host::process::admin_gid().value_or(0) : ::getegid());

        halvo::testing::write_file(elsewhere / "victim", "untouched");
        // The real log has to go first, as a symlink cannot be created over an existing name. The
        // same writer is used on purpose: the path is checked at each write, not just in open.
        fs::remove(vyrav_log("oas.log"));
        fs::create_symlink(elsewhere / "victim", vyrav_log("oas.log"));
        EXPECT_TRUE(w->write(u"x"));
        EXPECT_EQ(halvo::testing::read_file(elsewhere / "victim"), "untouched");

        // Now the folder itself is swapped for a link. A refusal only at the last path component
        // would let the writer create oas.log in the target folder.
        fs::remove_all(data);
        fs::create_directory_symlink(elsewhere.path(), data);
        EXPECT_TRUE(w->write(u"x"));
        EXPECT_FALSE(fs::exists(elsewhere / "oas.log"));
        EXPECT_EQ(halvo::testing::read_file(elsewhere / "victim"), "untouched");
        // Removes the link and not the folder behind it, so the target directory is still there
        // for the second round.
        fs::remove(data);
    }
    host::fs::detail::force_open_beneath_fallback(false);
}

TEST_F(ScanLogWriter, OpenRefusesBadRecordsAndEveryWriteThenFails) {
    LogCapture logs;
    auto w = halvo::make_log_writer();
    // A record without a name is refused with 22 (EINVAL). One with a name but zeros in its other
    // fields gives 33 (EDOM). Both are errno values in the generic category.
    EXPECT_EQ(w->open(log_kind_record{}, u""), std::error_code(22, std::generic_category()));
    EXPECT_EQ(w->open(log_kind_record{u"$(FOLDERID_ProgramData)\\Tarvex\\z.log", 0, 0, 0, 0}, u""),
              std::error_code(33, std::generic_category()));
    EXPECT_TRUE(w->write(u"lost"));
    // The failed write both returns an error and logs it, once for the one lost row.
    EXPECT_EQ(logs.count_containing(u"'Can't log string to file; open failed' failed"), 1);
}

TEST_F(ScanLogWriter, AFailedFolderCreationIsReturnedAndLaterRowsNeverEmptyAnExistingLog) {
    fs::create_directories(program_data() / "Tarvex");
    halvo::testing::write_file(program_data() / "Tarvex/Blocked", "a file where a folder should be");
    auto w = halvo::make_log_writer();
    // A plain file sits where a folder is needed, so the folder chain cannot be made. Unlike a
    // refused record, this failure leaves the writer with its path, and writes begin to succeed
    // once the folder exists.
    const auto e = w->open(record_in(u"$(FOLDERID_ProgramData)\\Tarvex\\Blocked\\Data\\oas.log"), u"");
    EXPECT_EQ(e.category(), halvo::win32_category_instance());
    EXPECT_TRUE(w->write(u"lost"));
    // Someone else makes the folder: rows are appended, never start the log again.
    fs::remove(program_data() / "Tarvex/Blocked");
    fs::create_directories(program_data() / "Tarvex/Blocked/Data");
    ASSERT_FALSE(w->write(u"a"));
    ASSERT_FALSE(w->write(u"b"));
    EXPECT_EQ(halvo::testing::read_file(program_data() / "Tarvex/Blocked/Data/oas.log"), utf16le(u"ab"));
    // A log someone else left there is appended to as well (this writer has no limit).
    halvo::testing::write_file(program_data() / "Tarvex/Blocked/Data/oas.log", utf16le(u"old"));
    ASSERT_FALSE(w->write(u"+"));
    EXPECT_EQ(halvo::testing::read_file(program_data() / "Tarvex/Blocked/Data/oas.log"), utf16le(u"old+"));
}

TEST_F(ScanLogWriter, TheLogIdNamesThePerformanceFile) {
    // The id is placed between "ods_performance_" and ".tsv". An empty id is accepted and simply
    // leaves nothing there.
    for (const std::u16string id : {u"run7", u""}) {
        auto w = halvo::make_log_writer();
        ASSERT_FALSE(w->open(*halvo::log_kind(4), id));
        ASSERT_FALSE(w->write(u"h"));
    }
    EXPECT_TRUE(fs::exists(program_data() / "Tarvex/VyrAV/Logs/ods_performance_run7.tsv"));
    EXPECT_TRUE(fs::exists(program_data() / "Tarvex/VyrAV/Logs/ods_performance_.tsv"));
}

TEST_F(ScanLogWriter, AKeptOpenLogChecksItsSizeOnlyWhenItOpens) {
    auto w = halvo::make_log_writer({.limit_bytes = 4});
    ASSERT_FALSE(w->open(*halvo::log_kind(4), u"keep"));
    ASSERT_FALSE(w->write(u"abc"));
    // The first row already takes 6 bytes against a limit of 4. A log reopened for each row would
    // start again here, as in the injected-limit test above.
    ASSERT_FALSE(w->write(u"def"));  // past the limit, but the file stays open
    // The writer keeps its file open, so it is destroyed before the contents are read.
    w.reset();
    EXPECT_EQ(halvo::testing::read_file(program_data() / "Tarvex/VyrAV/Logs/ods_performance_keep.tsv"),
              utf16le(u"abcdef"));
}

TEST_F(ScanLogWriter, UsersOfAKindShareOneLoggerWhileOneHoldsIt) {
    auto first = halvo::get_log_writer(2);
    ASSERT_TRUE(first);
    // A writer given while the logger lives is dropped (its limit would start the log again).
    auto second = halvo::get_log_writer(2, halvo::make_log_writer({.limit_bytes = 1}));
    EXPECT_EQ(first.get(), second.get());
    ASSERT_FALSE(first->write(u"a"));
    ASSERT_FALSE(second->write(u"b"));
    EXPECT_EQ(halvo::testing::read_file(vyrav_log("ods.log")), utf16le(u"ab"));
    // Both references must go before the kind's logger dies. The third call then really uses its
    // own writer: it finds 4 bytes against a limit of 1 and starts the log again with "c".
    first.reset();
    second.reset();
    auto third = halvo::get_log_writer(2, halvo::make_log_writer({.limit_bytes = 1}));
    ASSERT_FALSE(third->write(u"c"));
    EXPECT_EQ(halvo::testing::read_file(vyrav_log("ods.log")), utf16le(u"c"));
    EXPECT_EQ(halvo::get_log_writer(5), nullptr);
}

TEST_F(ScanLogWriter, TheLoggerStampsRowsWithTheLocalTime) {
    auto previous = halvo::set_scan_log_clock([] { return make_time(2026, 7, 8, 9, 10, 11); });
    auto logger = halvo::get_log_writer(1);
    // log takes its time from the replaceable clock at the moment of the call and appends the line
    // end itself, unlike write.
    ASSERT_FALSE(logger->log(u"row"));
    halvo::set_scan_log_clock(previous);
    EXPECT_EQ(read_utf16_log(vyrav_log("oas_detection.log")), u"2026/07/08\t09:10:11\trow\r\n");
}

TEST_F(ScanLogWriter, RowsOfConcurrentWritersNeverMixInsideALine) {
    auto logger = halvo::get_log_writer(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&logger, t] {
            // Each thread writes rows of 200 copies of its own letter, so a row containing two
            // different letters proves that two writes were interleaved.
            const std::u16string row(200, static_cast<char16_t>(u'a' + t));
            for (int i = 0; i < 50; ++i) (void)logger->log(row);
        });
    for (auto& t : threads) t.join();
    const std::u16string all = read_utf16_log(vyrav_log("oas.log"));
    std::size_t lines = 0, from = 0;
    while (from < all.size()) {
        const std::size_t end = all.find(u"\r\n", from);
        ASSERT_NE(end, std::u16string::npos);
        const std::u16string line = all.substr(from, end - from);
        // Drops the date and time columns by cutting after the last tab; the row text holds no tab
        // itself.
        const std::u16string row = line.substr(line.rfind(u'\t') + 1);
        ASSERT_EQ(row.size(), 200u);
        EXPECT_EQ(row.find_first_not_of(row[0]), std::u16string::npos);
        ++lines;
        from = end + 2;
    }
    // Four threads with 50 rows each: no row may be lost either.
    EXPECT_EQ(lines, 200u);
}

}  // namespace scan_log_writer_test
