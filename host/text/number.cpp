/*
 * Parses decimal integers from UTF-16 text in two stages: read_leading_integer records sign,
 * magnitude, overflow and stopping point, then in_range turns that record into a signed value or
 * nothing. parse_decimal_u32 runs both, with stricter checks on the text's start and end.
 */
#include "host/text/number.h"

#include <limits>

namespace host::text {

leading_integer read_leading_integer(std::u16string_view text) {
    leading_integer n;
    std::size_t i = 0;
    while (i < text.size() && (text[i] == u' ' || (text[i] >= u'\t' && text[i] <= u'\r'))) ++i;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) n.negative = text[i++] == u'-';
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
        n.converted = true;
        const auto digit = static_cast<std::uint64_t>(text[i] - u'0');
        // Tested before multiplying, so the magnitude never wraps: 1844674407370955161 can still
        // take a 5 but not a 6. After an overflow the loop keeps consuming digits, so end still
        // lands after the last one.
        if (n.overflow || n.magnitude > (max - digit) / 10)
            n.overflow = true;
        else
            n.magnitude = n.magnitude * 10 + digit;
    }
    if (n.overflow) n.magnitude = 0;
    n.end = n.converted ? i : 0;
    return n;
}

std::optional<std::int64_t> leading_integer::in_range(std::int64_t minimum, std::int64_t maximum) const {
    if (!converted || overflow) return std::nullopt;
    // The magnitude of INT64_MIN is 2^63, one more than INT64_MAX.
    constexpr std::uint64_t top = std::uint64_t(std::numeric_limits<std::int64_t>::max());
    if (magnitude > (negative ? top + 1 : top)) return std::nullopt;
    // Negated while unsigned, so 2^63 stays 2^63 and converts to INT64_MIN without signed
    // overflow.
    const std::int64_t value = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
    if (value < minimum || value > maximum) return std::nullopt;
    return value;
}

std::optional<std::uint32_t> parse_decimal_u32(std::u16string_view text) {
    // The reader would skip white space and accept a sign, so the first unit must already be a
    // digit.
    if (text.empty() || text[0] < u'0' || text[0] > u'9') return std::nullopt;
    const leading_integer n = read_leading_integer(text);
    if (n.end != text.size()) return std::nullopt;
    if (auto v = n.in_range(0, std::numeric_limits<std::uint32_t>::max())) return static_cast<std::uint32_t>(*v);
    return std::nullopt;
}

}  // namespace host::text
