/*
 * Checks duration formatting, dotted version parsing, reading a version from a program's resource,
 * and reading a file's last access time. The two text tests loop over case tables and trace the
 * failing input, while the other two work on real files whose paths win_of turns into the form the
 * helpers take. Parsing and file helpers hand back a value with an error code, and the code is
 * checked before the value is used.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/win/errors.h"
#include "service/Utils/tests/utils_test_support.h"
#include "service/Utils/time_helpers.h"
#include "testing/testing.h"

namespace time_helpers_test {
// Each unit is built from the one before it, in nanoseconds. An hour is 3,600,000,000,000, beyond
// 32 bits, hence the 64-bit type.
constexpr std::int64_t kUs = 1000, kMs = 1000 * kUs, kS = 1000 * kMs, kMin = 60 * kS, kH = 60 * kMin;
}  // namespace time_helpers_test

TEST(TimeHelpers, DurationTexts) {
    using namespace time_helpers_test;
    // The full text lists the non-zero units from the largest down, so kH + 7 skips minutes and
    // seconds. The brief text keeps the largest unit and adds a plus even when nothing is left
    // over, as for 1000. Hours are not folded into days: 25 hours stay 25. Zero and negative
    // durations give empty texts.
    struct Case {
        std::int64_t ns;
        const char16_t* full;
        const char16_t* brief;
    } cases[] = {
        {0, u"", u""},
        {999, u"999 nanosecond(s)", u"999+ nanosecond(s)"},
        {1000, u"1 microsecond(s)", u"1+ microsecond(s)"},
        {1001, u"1 microsecond(s), 1 nanosecond(s)", u"1+ microsecond(s)"},
        {kS + 500 * kMs, u"1 second(s), 500 millisecond(s)", u"1+ second(s)"},
        {kH + 2 * kMin + 5 * kS, u"1 hour(s), 2 minute(s), 5 second(s)", u"1+ hour(s)"},
        {60 * kS, u"1 minute(s)", u"1+ minute(s)"},
        {25 * kH, u"25 hour(s)", u"25+ hour(s)"},
        {kH + 7, u"1 hour(s), 7 nanosecond(s)", u"1+ hour(s)"},
        {-5, u"", u""},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.ns);
        EXPECT_EQ(halvo::format_duration(c.ns), c.full);
        EXPECT_EQ(halvo::format_duration_short(c.ns), c.brief);
    }
}

TEST(TimeHelpers, VersionTexts) {
    using V = halvo::version_numbers;
    // Two to four numbers are read and absent ones become 0, so "10 . 7" is 10.7.0.0. A lone
    // number has its own error, apart from malformed text. A number may go up to 2147483647; one
    // more is out of range. A failure leaves the value empty.
    struct Case {
        const char16_t* text;
        std::errc error;
        V value;
    } cases[] = {
        {u"10.7.0.1234", {}, V{10, 7, 0, 1234}},
        {u"10 . 7", {}, V{10, 7, 0, 0}},
        {u"5.1.2.3.9", {}, V{5, 1, 2, 3}},
        {u"1.2.3.4.", {}, V{1, 2, 3, 4}},  // pieces after the fourth are not read
        {u"2147483647.0", {}, V{2147483647u, 0, 0, 0}},
        {u"10", std::errc::illegal_byte_sequence, {}},
        {u"", std::errc::invalid_argument, {}},
        {u"10..7", std::errc::invalid_argument, {}},
        {u"10.7b", std::errc::invalid_argument, {}},
        {u"-1.2", std::errc::invalid_argument, {}},
        {u"+1.2", std::errc::invalid_argument, {}},
        {u".", std::errc::invalid_argument, {}},
        {u"10.99999999999", std::errc::result_out_of_range, {}},
        {u"2147483648.1", std::errc::result_out_of_range, {}},
    };
    for (auto c : cases) {
        SCOPED_TRACE(std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text)));
        auto r = halvo::parse_version(c.text);
        if (c.error == std::errc{}) {
            ASSERT_FALSE(r.code) << r.code.message();
            EXPECT_EQ(r.value, c.value);
        } else {
            EXPECT_EQ(r.code, std::make_error_code(c.error));
            EXPECT_EQ(r.value, V{});
        }
    }
}

TEST(TimeHelpers, FileVersionFromTheVersionResource) {
    using utils_test_support::win_of;
    // This test program carries a version resource (tests/data/version.rc), whose
    // only string table is German, so the translation is what finds it.
    std::error_code ec;
    // The link leads to the running program itself, wherever it was built or started.
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    ASSERT_FALSE(ec);
    auto r = halvo::get_file_version(win_of(self), u"ProductVersion");
    ASSERT_FALSE(r.code) << r.code.message();
    EXPECT_EQ(r.value, (halvo::version_numbers{10, 7, 0, 1234}));
    // A value the table lacks reads as an empty text.
    EXPECT_EQ(halvo::get_file_version(win_of(self), u"NoSuchValue").code,
              std::make_error_code(std::errc::invalid_argument));

    halvo::testing::TempDir dir("halvo-utils-version");
    halvo::testing::write_file(dir / "plain.txt", "no resources here");
    // A file without resources and a file that does not exist give the same code, so a caller
    // cannot tell the two apart by it.
    EXPECT_EQ(halvo::get_file_version(win_of(dir / "plain.txt"), u"ProductVersion").code,
              std::make_error_code(std::errc::executable_format_error));
    EXPECT_EQ(halvo::get_file_version(win_of(dir / "missing.exe"), u"ProductVersion").code,
              std::make_error_code(std::errc::executable_format_error));
}

TEST(TimeHelpers, LastAccessTime) {
    using utils_test_support::win_of;
    halvo::testing::TempDir dir("halvo-utils-atime");
    halvo::testing::write_file(dir / "f", "x");
    // 2001-09-09 01:46:40 UTC.
    timespec times[2] = {{1000000000, 0}, {UTIME_OMIT, UTIME_OMIT}};
    // The first entry sets the access time; UTIME_OMIT in the second leaves the modification time
    // alone.
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "f").c_str(), times, 0), 0);
    auto r = experimental::Keelbase::detail::file_last_access_time(win_of(dir / "f"));
    ASSERT_FALSE(r.code) << r.code.message();
    // Windows file times count 100-nanosecond ticks from 1601, which is 11644473600 seconds before
    // the Unix epoch. The expected value is 12644473600 * 10000000 = 126444736000000000.
    EXPECT_EQ(r.value, (1000000000ull + 11644473600ull) * 10000000ull);

    // The capture begins only here, so the single line counted below belongs to the failing call.
    utils_test_support::LogCapture log;
    auto missing = experimental::Keelbase::detail::file_last_access_time(win_of(dir / "missing"));
    EXPECT_EQ(missing.code, host::win::make_win32_error(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(missing.value, 0u);
    EXPECT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.count(u"CreateFileW failed with 0x2"), 1);
}
