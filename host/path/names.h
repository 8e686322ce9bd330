// Lossless translation of one file name between Linux (bytes) and Windows (UTF-16).
//
// Linux → Windows, byte by byte:
//  - a well-formed UTF-8 sequence becomes its character, except
//  - a byte a Windows name cannot hold — control characters 0x01..0x1F and
//    \ : * ? " < > | — and the dots and spaces that end a name (Windows strips them)
//    become U+F000 + byte;
//  - every byte of an invalid UTF-8 sequence becomes U+F000 + byte (U+F080..U+F0FF);
//  - every byte of a well-formed sequence for U+F000..U+F0FF (a name that already holds
//    the block) becomes U+F000 + byte, so such names survive too.
// Windows → Linux turns each U+F001..U+F0FF back into its byte and everything else into
// UTF-8. Only a name that Linux → Windows would make is accepted (checked by translating
// back), so the two directions are a bijection: every Linux name survives the round
// trip, and no two Windows names reach the same Linux file. "." and "..", names with a
// NUL, a separator, a lone surrogate, a character Windows forbids, or trailing dots and
// spaces written as themselves fail with ERROR_INVALID_NAME.
#pragma once

#include <string>
#include <string_view>

namespace host::path {

inline constexpr char16_t kNameEscapeBase = 0xF000;
inline constexpr char16_t kNameEscapeLast = 0xF0FF;

// Appends the Windows form of one Linux name to `out`.
void name_to_windows(std::string_view linux_name, std::u16string& out);
std::u16string name_to_windows(std::string_view linux_name);

// Appends the Linux form of one Windows name to `out`; false (out unchanged) when the
// name is not the image of a Linux name.
bool name_to_linux(std::u16string_view win_name, std::string& out);

// True when the name needs no escape in either direction (printable ASCII other than the
// forbidden characters, not ending in a dot or space): the common fast path.
bool is_plain_name(std::string_view linux_name);

}  // namespace host::path
