// Conversions between the system's UTF-16 text and Linux's UTF-8.
//
// One lossless treatment of bad input:
//  - UTF-8 → UTF-16: each byte that is not part of a well-formed UTF-8 sequence
//    (including encoded surrogates and overlong forms) becomes the lone low
//    surrogate U+DC00 + byte (U+DC80..U+DCFF). Every byte string therefore maps
//    to a distinct UTF-16 string and back to exactly the same bytes.
//  - UTF-16 → UTF-8: a lone surrogate U+DC80..U+DCFF becomes the byte it stands
//    for; any other lone surrogate is written in the generalised 3-byte form
//    (ED A0..BF xx), so distinct inputs stay distinct. Well-formed UTF-16
//    round-trips exactly; ill-formed UTF-16 is kept apart, not guaranteed to
//    come back unit for unit.
#pragma once

#include <string>
#include <string_view>

namespace host::text {

std::u16string to_utf16(std::string_view utf8);
std::string to_utf8(std::u16string_view utf16);
// Appends one code point (at most U+10FFFF) as UTF-8.
void append_utf8(std::string& out, char32_t cp);

// Strict forms: false (and output untouched) when the input is not well formed.
bool to_utf16_strict(std::string_view utf8, std::u16string& out);
bool to_utf8_strict(std::u16string_view utf16, std::string& out);

bool is_valid_utf8(std::string_view s);
bool is_valid_utf16(std::u16string_view s);

// Length of a zero-terminated wide string, in characters.
std::size_t wcslen16(const char16_t* s);

}  // namespace host::text
