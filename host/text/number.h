// Base-10 integers at the start of a text, read as the C library's wide conversions read
// them (wcstol, wcstoll, wcstoull, _wtoi, std::stoi): white space, an optional sign, then
// decimal digits up to the first other character, which is left unread. Each caller
// keeps its own rule for a missing number or a value out of its range.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace host::text {

struct leading_integer {
    bool converted = false;      // at least one digit was read
    bool negative = false;       // a minus sign came before the digits
    bool overflow = false;       // the magnitude does not fit 64 bits (magnitude is then 0)
    std::uint64_t magnitude = 0;
    std::size_t end = 0;         // where reading stopped: after the last digit, 0 without one

    // The signed value when it lies in [minimum, maximum]; none without a digit, on
    // overflow, or out of that range.
    std::optional<std::int64_t> in_range(std::int64_t minimum, std::int64_t maximum) const;
};

// White space is what iswspace finds in ASCII: space and tab to carriage return.
leading_integer read_leading_integer(std::u16string_view text);

// A text that is decimal digits only (no white space, no sign, nothing after them) and
// whose value fits 32 bits: version parts, ids in names. None for anything else.
std::optional<std::uint32_t> parse_decimal_u32(std::u16string_view text);

}  // namespace host::text
