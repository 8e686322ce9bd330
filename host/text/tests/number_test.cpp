/*
 * Checks two ways of reading decimal numbers from UTF-16 text. The lenient reader skips leading
 * white space, takes one sign and stops at the first character that is no digit; in_range then
 * turns its result into a signed value or nothing. The strict one accepts a text only if it
 * consists of digits and fits 32 bits.
 */
#include "host/text/number.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "host/text/utf.h"

namespace number_test {

using host::text::read_leading_integer;

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

TEST(LeadingInteger, ReadsAsTheWideConversionsRead) {
    struct Case {
        std::u16string_view text;
        // These are independent: a lone "-" sets negative without converted, and a number past 64
        // bits is still converted, with overflow set.
        bool converted, negative, overflow;
        // The digits without their sign; 0 after an overflow, so overflow has to be looked at
        // first.
        std::uint64_t magnitude;
        // Index just past the last digit, counting blanks and sign: " \t\n\v\f\r42" gives 6 + 2 =
        // 8. Without a number it is 0, even if blanks or a sign were there. Digits that overflow
        // are still counted.
        std::size_t end;
    } cases[] = {
        {u"", false, false, false, 0, 0},
        {u"   ", false, false, false, 0, 0},
        {u"-", false, true, false, 0, 0},            // a sign alone is no number
        {u"+x1", false, false, false, 0, 0},
        {u"x1", false, false, false, 0, 0},
        {u"0", true, false, false, 0, 1},
        {u"-0", true, true, false, 0, 2},
        {u" \t\n\v\f\r42", true, false, false, 42, 8},
        {u"+17", true, false, false, 17, 3},
        {u"-17", true, true, false, 17, 3},
        {u"12abc", true, false, false, 12, 2},       // trailing junk is left unread
        {u"12 34", true, false, false, 12, 2},
        {u"--1", false, true, false, 0, 0},          // one sign only
        {u"- 1", false, true, false, 0, 0},          // no blank between sign and digits
        {u"\u00a01", false, false, false, 0, 0},     // no-break space is not white space here
        {u"\uff11", false, false, false, 0, 0},      // a full-width digit is no digit
        {u"007", true, false, false, 7, 3},
        {u"18446744073709551615", true, false, false, 18446744073709551615ull, 20},
        {u"18446744073709551616", true, false, true, 0, 20},
        {u"-99999999999999999999999x", true, true, true, 0, 24},
    };
    for (const auto& c : cases) {
        // Names the text of the failing row, since the checks below show only the values.
        SCOPED_TRACE(host::text::to_utf8(c.text));
        const auto n = read_leading_integer(c.text);
        EXPECT_EQ(n.converted, c.converted);
        EXPECT_EQ(n.negative, c.negative);
        EXPECT_EQ(n.overflow, c.overflow);
        EXPECT_EQ(n.magnitude, c.magnitude);
        EXPECT_EQ(n.end, c.end);
    }
}

TEST(LeadingInteger, InRangeChecksSignOverflowAndBounds) {
    struct Case {
        std::u16string_view text;
        std::int64_t minimum, maximum;
        // Empty both when there is no number and when it lies outside the bounds; nothing is
        // clamped to the nearest bound.
        std::optional<std::int64_t> value;
    } cases[] = {
        {u"", kMin, kMax, std::nullopt},
        {u"junk", kMin, kMax, std::nullopt},
        {u"9223372036854775807", kMin, kMax, kMax},
        {u"9223372036854775808", kMin, kMax, std::nullopt},
        {u"-9223372036854775808", kMin, kMax, kMin},
        {u"-9223372036854775809", kMin, kMax, std::nullopt},
        {u"18446744073709551616", kMin, kMax, std::nullopt},     // beyond 64 bits
        {u"-18446744073709551615", kMin, kMax, std::nullopt},    // fits 64 bits, not a signed value
        {u"2147483647", INT32_MIN, INT32_MAX, 2147483647},
        {u"2147483648", INT32_MIN, INT32_MAX, std::nullopt},
        {u"-2147483648", INT32_MIN, INT32_MAX, -2147483648LL},
        {u"-2147483649", INT32_MIN, INT32_MAX, std::nullopt},
        {u"-1", 0, 4, std::nullopt},
        {u"4 rest", 0, 4, 4},
        {u"5", 0, 4, std::nullopt},
        {u"-0", 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(host::text::to_utf8(c.text));
        // The lowest 64-bit value has a magnitude one larger than the highest, so
        // 9223372036854775808 is accepted only with a minus sign. Trailing text does not matter:
        // "4 rest" gives 4.
        EXPECT_EQ(read_leading_integer(c.text).in_range(c.minimum, c.maximum), c.value);
    }
}

TEST(DecimalU32, DigitsOnlyAndWithin32Bits) {
    // Unlike the reader above, this one refuses blanks, signs and trailing text; leading zeros are
    // allowed.
    const std::pair<std::u16string_view, std::optional<std::uint32_t>> cases[] = {
        {u"0", 0u},
        {u"42", 42u},
        {u"007", 7u},
        {u"4294967295", 4294967295u},
        {u"4294967296", std::nullopt},               // one past 32 bits
        {u"99999999999999999999999", std::nullopt},  // past 64 bits
        {u"", std::nullopt},
        {u" 1", std::nullopt},
        {u"+1", std::nullopt},
        {u"-1", std::nullopt},
        {u"1 ", std::nullopt},
        {u"1.2", std::nullopt},
        {u"12x", std::nullopt},
    };
    for (const auto& [text, value] : cases) {
        SCOPED_TRACE(host::text::to_utf8(text));
        EXPECT_EQ(host::text::parse_decimal_u32(text), value);
    }
}

}  // namespace number_test
