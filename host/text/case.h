// Windows' case-insensitive comparison: a simple per-unit upper-case mapping
// (ICU's simple mapping of each UTF-16 unit), then ordinal comparison. No full
// case folding: "ß" stays one unit and never equals "SS".
#pragma once

#include <string>
#include <string_view>

namespace host::text {

char16_t to_upper(char16_t c);
char16_t to_lower(char16_t c);
std::u16string to_upper(std::u16string_view s);
std::u16string to_lower(std::u16string_view s);
void to_upper_in_place(std::u16string& s);

// Ordinal comparison of the upper-cased units: <0, 0, >0.
int compare_nocase(std::u16string_view a, std::u16string_view b);
bool equals_nocase(std::u16string_view a, std::u16string_view b);
bool starts_with_nocase(std::u16string_view s, std::u16string_view prefix);
bool ends_with_nocase(std::u16string_view s, std::u16string_view suffix);
// Position of the first case-insensitive occurrence, npos when absent.
std::size_t find_nocase(std::u16string_view s, std::u16string_view needle, std::size_t from = 0);

// UTF-8 text, compared as its UTF-16 form.
bool equals_nocase(std::string_view a, std::string_view b);

// Tables that compare A–Z only.
constexpr char16_t ascii_upper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }
constexpr char16_t ascii_lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }
constexpr char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
bool equals_ascii_nocase(std::u16string_view a, std::u16string_view b);
bool equals_ascii_nocase(std::string_view a, std::string_view b);

// Hash consistent with equals_nocase, for unordered containers keyed by names.
struct NoCaseHash {
    std::size_t operator()(std::u16string_view s) const noexcept;
};
struct NoCaseEqual {
    bool operator()(std::u16string_view a, std::u16string_view b) const noexcept { return equals_nocase(a, b); }
};
struct NoCaseLess {
    bool operator()(std::u16string_view a, std::u16string_view b) const noexcept { return compare_nocase(a, b) < 0; }
};

}  // namespace host::text
