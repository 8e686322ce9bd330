/*
 * Folds case one UTF-16 unit at a time and builds the case-insensitive compares, searches and hash
 * on top of that. ASCII units are folded by arithmetic; the rest go through two lookup tables
 * filled from ICU on first use. As folding never changes a string's length, lengths can be checked
 * before contents. The compares and the hash all fold to upper case, which keeps them in
 * agreement.
 */
#include "host/text/case.h"

#include <unicode/uchar.h>

#include <array>
#include <memory>

#include "host/text/utf.h"

namespace host::text {
namespace {

struct Tables {
    std::array<char16_t, 0x10000> upper;
    std::array<char16_t, 0x10000> lower;
    Tables() {
        for (std::uint32_t c = 0; c < 0x10000; ++c) {
            // Half of a surrogate pair has no case of its own, so it maps to itself.
            bool surrogate = c >= 0xD800 && c <= 0xDFFF;
            UChar32 u = surrogate ? static_cast<UChar32>(c) : u_toupper(static_cast<UChar32>(c));
            UChar32 l = surrogate ? static_cast<UChar32>(c) : u_tolower(static_cast<UChar32>(c));
            // A mapping outside the 16-bit range would not fit one unit; the unit then stays as it
            // is.
            upper[c] = u < 0x10000 ? static_cast<char16_t>(u) : static_cast<char16_t>(c);
            lower[c] = l < 0x10000 ? static_cast<char16_t>(l) : static_cast<char16_t>(c);
        }
    }
};

// Built at the first non-ASCII lookup, and once even when threads race for it, as a function-local
// static is.
const Tables& tables() {
    static const std::unique_ptr<Tables> t = std::make_unique<Tables>();
    return *t;
}

}  // namespace

char16_t to_upper(char16_t c) { return c < 0x80 ? ascii_upper(c) : tables().upper[c]; }
char16_t to_lower(char16_t c) { return c < 0x80 ? ascii_lower(c) : tables().lower[c]; }

std::u16string to_upper(std::u16string_view s) {
    std::u16string r(s);
    to_upper_in_place(r);
    return r;
}

void to_upper_in_place(std::u16string& s) {
    for (auto& c : s) c = to_upper(c);
}

std::u16string to_lower(std::u16string_view s) {
    std::u16string r(s);
    for (auto& c : r) c = to_lower(c);
    return r;
}

int compare_nocase(std::u16string_view a, std::u16string_view b) {
    std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
        char16_t x = to_upper(a[i]), y = to_upper(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    // One string is a prefix of the other here, and the shorter sorts first: "ab" before "ABC".
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

bool equals_nocase(std::u16string_view a, std::u16string_view b) {
    return a.size() == b.size() && compare_nocase(a, b) == 0;
}

bool starts_with_nocase(std::u16string_view s, std::u16string_view prefix) {
    return s.size() >= prefix.size() && equals_nocase(s.substr(0, prefix.size()), prefix);
}

bool ends_with_nocase(std::u16string_view s, std::u16string_view suffix) {
    return s.size() >= suffix.size() && equals_nocase(s.substr(s.size() - suffix.size()), suffix);
}

// An empty needle is found at `from` itself, provided that is not past the end.
std::size_t find_nocase(std::u16string_view s, std::u16string_view needle, std::size_t from) {
    if (needle.size() > s.size()) return std::u16string_view::npos;
    for (std::size_t i = from; i + needle.size() <= s.size(); ++i)
        if (equals_nocase(s.substr(i, needle.size()), needle)) return i;
    return std::u16string_view::npos;
}

bool equals_nocase(std::string_view a, std::string_view b) { return equals_nocase(to_utf16(a), to_utf16(b)); }

bool equals_ascii_nocase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
    return true;
}

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
    return true;
}

// Mixes in the upper-cased units, so "Name" and "NAME" hash alike; any other folding here would
// make lookups miss keys that equals_nocase() accepts.
std::size_t NoCaseHash::operator()(std::u16string_view s) const noexcept {
    std::size_t h = 1469598103934665603ull;
    for (char16_t c : s) h = (h ^ to_upper(c)) * 1099511628211ull;
    return h;
}

}  // namespace host::text
