/*
 * Turns dotted version text into five comparable numbers, and checks texts and ranges.
 * ParseVersion splits the whole text first and converts afterwards, so an empty token or a wrong
 * count is reported before a bad number. is_valid_version_text converts nothing and is stricter
 * about characters: it refuses "+1" and "1x", which ParseVersion reads as 1. It sets no limit on a
 * part's value, so "4294967296" passes it while ParseVersion throws.
 */
#include "reputation/engine/config/version.h"

#include <cctype>
#include <limits>
#include <stdexcept>
#include <string>

namespace Rvn {
namespace {

// As the standard string-to-unsigned-long conversion reads a token with a 32-bit
// unsigned long: leading white space, an optional sign, then digits up to the first other
// character; a magnitude beyond 32 bits is out of range, a negated one wraps.
std::uint32_t to_part(std::string_view token) {
    std::size_t i = 0;
    while (i < token.size() && std::isspace(static_cast<unsigned char>(token[i]))) ++i;
    bool negative = false;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) negative = token[i++] == '-';
    const std::size_t first_digit = i;
    std::uint64_t value = 0;
    bool too_big = false;
    for (; i < token.size() && token[i] >= '0' && token[i] <= '9'; ++i) {
        if (!too_big) value = value * 10 + static_cast<unsigned>(token[i] - '0');
        // Checked after each digit, so value is at most 4294967295 * 10 + 9 and cannot overflow 64
        // bits; later digits are only skipped.
        if (value > std::numeric_limits<std::uint32_t>::max()) too_big = true;
    }
    if (i == first_digit) throw std::invalid_argument("invalid stoul argument");
    if (too_big) throw std::out_of_range("stoul argument out of range");
    const auto part = static_cast<std::uint32_t>(value);
    // "-1" gives 4294967295.
    return negative ? static_cast<std::uint32_t>(0u - part) : part;
}

}  // namespace

FivePartVersion ParseVersion(std::string_view text) {
    std::string_view tokens[6];
    std::size_t count = 0;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = text.find('.', start);
        const std::string_view token =
            text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // Also catches empty text and a trailing dot: for "1." start equals the size, where substr
        // gives an empty view.
        if (token.empty()) throw std::invalid_argument("Trying to consume empty token - verison badly formed");
        if (count < 6) tokens[count] = token;
        ++count;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (count > 5) throw std::length_error("Version is incorrect length");
    FivePartVersion version;
    // "2.5" becomes 2, 5, 0, 0, 0 and so equals "2.5.0.0.0".
    for (std::size_t i = 0; i < count; ++i) version.parts[i] = to_part(tokens[i]);
    return version;
}

bool is_valid_version_text(const char16_t* text) {
    if (!text || !*text) return false;
    std::size_t length = 0;
    std::size_t dots = 0;
    char16_t previous = u'.';  // a leading dot counts as two in a row
    for (const char16_t* p = text; *p; ++p) {
        // Stops at the 65th character, however long the text is.
        if (++length > 64) return false;
        const char16_t c = *p;
        if (c == u'.') {
            if (previous == u'.') return false;
            ++dots;
        } else if (c < u'0' || c > u'9') {
            return false;
        }
        previous = c;
    }
    return previous != u'.' && dots <= 4;
}

bool is_in_range(const FivePartVersion& version, const std::optional<FivePartVersion>& lower,
                 const std::optional<FivePartVersion>& upper) {
    // Parts compare as numbers from the first on, so 2.10 lies above 2.9.
    if (lower && version < *lower) return false;
    if (upper && version > *upper) return false;
    return true;
}

}  // namespace Rvn
