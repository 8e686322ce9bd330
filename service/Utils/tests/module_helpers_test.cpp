/*
 * Checks small helpers: the program's path and folder, the Win32 error category, number parsing
 * with a range and a default, log message cutting and JSON output. The helpers do not depend on
 * each other, so each test stands alone. The parsing tests also capture the log, because a
 * rejected text returns the default and the log line is what tells the caller's mistake from a
 * real value.
 */
#include "service/Utils/module_helpers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "host/text/utf.h"
#include "platform/messaging/json_parser.h"
#include "service/Utils/tests/utils_test_support.h"

namespace module_helpers_test {

using utils_test_support::LogCapture;

TEST(ModuleHelpers, ModulePathAndFolderAreTheProgramsInSystemForm) {
    auto path = experimental::Keelbase::get_module_path();
    ASSERT_TRUE(path) << path.code.message();
    EXPECT_EQ(utils_test_support::win_of(std::filesystem::read_symlink("/proc/self/exe")), path.value);
    auto folder = experimental::Keelbase::get_module_directory();
    ASSERT_TRUE(folder);
    // The folder comes without a trailing separator, and the check relies on the test program
    // being named halvo_utils_tests.
    EXPECT_EQ(folder.value + u"\\halvo_utils_tests", path.value);

    // A path with no separator has no folder part, so it gives an error and an empty value. An
    // error passed in comes back unchanged, as the last check shows.
    auto bare = experimental::Keelbase::module_directory_of(halvo::make_success_result(std::u16string(u"prog.exe")));
    EXPECT_EQ(bare.code, std::error_code(ERROR_PATH_NOT_FOUND, experimental::Keelbase::win32_category()));
    EXPECT_EQ(bare.value, u"");
    const std::error_code failed(ERROR_ACCESS_DENIED, experimental::Keelbase::win32_category());
    EXPECT_EQ(experimental::Keelbase::module_directory_of(halvo::make_error_result<std::u16string>(failed)).code,
              failed);
}

TEST(ModuleHelpers, Win32CategoryTextsAreOneLine) {
    const auto& cat = experimental::Keelbase::win32_category();
    EXPECT_STREQ(cat.name(), "win32");
    // std::error_code compares categories by address, so equal codes need one shared instance.
    EXPECT_EQ(&cat, &experimental::Keelbase::win32_category());
    EXPECT_EQ(cat.message(ERROR_ACCESS_DENIED), "Access is denied.");
    // E_INVALIDARG is 0x80070057, an HRESULT that wraps Win32 error 87, and it gets the text of
    // that error.
    EXPECT_EQ(cat.message(static_cast<int>(E_INVALIDARG)), "The parameter is incorrect.");
    // An unknown code is printed with eight hex digits, so 0x7654321 gains a leading zero.
    EXPECT_EQ(cat.message(0x7654321), "Unknown error 0x07654321");
}

// Each text is parsed with default 5 and range -10 to 100. Leading blanks and a sign are accepted
// and parsing stops at the first character that is not a digit, so "12 34" gives 12.
TEST(ModuleHelpers, ToNumericTakesTheLeadingNumberWithinTheRange) {
    struct Case {
        const char16_t* text;
        std::int64_t expected;
        const char16_t* log;  // the line written, or null
    };
    // 101 and -11 lie one step outside the range, and the twenty nines do not fit 64 bits at all;
    // these share one message. A text without digits has another, and an empty one a third.
    const Case cases[] = {
        {u"42", 42, nullptr},
        {u"  -7", -7, nullptr},
        {u"+15abc", 15, nullptr},
        {u"12 34", 12, nullptr},
        {u"abc", 5, u"Failed to parse a number from 'abc', returning default '5'"},
        {u"-", 5, u"Failed to parse a number from '-', returning default '5'"},
        {u"101", 5, u"Parsed value for '101' was out of range, returning default '5'"},
        {u"-11", 5, u"Parsed value for '-11' was out of range, returning default '5'"},
        {u"99999999999999999999", 5, u"Parsed value for '99999999999999999999' was out of range, returning default '5'"},
        {u"", 5, u"Invalid argument to_numeric ''"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        EXPECT_EQ(halvo::to_numeric<std::int64_t>(c.text, 5, -10, 100), c.expected) << host::text::to_utf8(c.text);
        auto lines = log.lines();
        if (!c.log) {
            EXPECT_TRUE(lines.empty()) << host::text::to_utf8(c.text);
            continue;
        }
        ASSERT_EQ(lines.size(), 1u) << host::text::to_utf8(c.text);
        EXPECT_EQ(lines[0].text, c.log);
        // Empty text counts as a wrong argument and is logged at level 4, a bad number at level 2.
        EXPECT_EQ(lines[0].level, *c.text ? 2 : 4);
    }
    // The extremes of the signed form.
    constexpr auto lo = std::numeric_limits<std::int64_t>::min(), hi = std::numeric_limits<std::int64_t>::max();
    // The default 0 differs from the expected minimum, so a parse that fell back would be noticed.
    EXPECT_EQ(halvo::to_numeric<std::int64_t>(u"-9223372036854775808", 0, lo, hi), lo);
    // One above the largest signed value, so the default 1 comes back instead of a clamped
    // maximum.
    EXPECT_EQ(halvo::to_numeric<std::int64_t>(u"9223372036854775808", 1, lo, hi), 1);
}

TEST(ModuleHelpers, ToNumericUnsignedFormFollowsTheUnsignedConversion) {
    LogCapture log;
    EXPECT_EQ(halvo::to_numeric<std::uint16_t>(u"8080", 1, 1, 65535), 8080);
    EXPECT_EQ(halvo::to_numeric<std::uint16_t>(u"65536", 1, 1, 65535), 1);
    // "-1" is the largest unsigned number, as the C library reads it: out of range here.
    EXPECT_EQ(halvo::to_numeric<std::uint16_t>(u"-1", 1, 1, 65535), 1);
    EXPECT_EQ(log.count(u"Parsed value for '-1' was out of range, returning default '1'"), 1);
    // With the full 64-bit range allowed, the wrapped value of "-1" is in range and is returned.
    EXPECT_EQ(halvo::to_numeric<std::uint64_t>(u"-1", 0, 0, std::numeric_limits<std::uint64_t>::max()),
              std::numeric_limits<std::uint64_t>::max());
    // This is 2 to the power of 64, one more than the type holds, so the default 3 comes back.
    EXPECT_EQ(halvo::to_numeric<std::uint64_t>(u"18446744073709551616", 3, 0, std::numeric_limits<std::uint64_t>::max()),
              3u);
}

// A text of 4160 characters is kept whole; one more and only 2080 remain, so a cut text is much
// shorter than the limit.
TEST(ModuleHelpers, LongMessagesAreCutToHalfTheLimit) {
    for (auto [length, kept] : {std::pair{4160u, 4160u}, std::pair{4161u, 2080u}, std::pair{10u, 10u}}) {
        std::u16string text(length, u'x');
        halvo::cut_log_message(text);
        EXPECT_EQ(text.size(), kept) << length;
    }
}

TEST(ModuleHelpers, JsonHelpers) {
    auto parser = halvo::make_json_parser();
    ASSERT_TRUE(parser);
    std::u16string out;
    // A parser that has not parsed anything yet is written as null.
    EXPECT_EQ(halvo::to_json_string(*parser, out), u"null");
    ASSERT_TRUE(parser->parse(u"{\"a\":1}"));
    EXPECT_EQ(halvo::to_json_string(*parser, out), u"{\"a\":1}");
    // The text is both returned and left in the caller's string.
    EXPECT_EQ(out, u"{\"a\":1}");
}

}  // namespace module_helpers_test
