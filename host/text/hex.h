// Bytes as hexadecimal digits, two a byte, high nibble first, for narrow and wide text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace host::text {

// Turns raw bytes into hex text in layers: write_hex fills memory the caller has already sized,
// append_hex grows a string by two units a byte and has write_hex fill the new tail, and hex and
// hex16 start from an empty string.
enum class HexCase { lower, upper };

// Writes 2 * length digits to `out`; no terminator.
template <class Char>
void write_hex(const void* data, std::size_t length, Char* out, HexCase letters = HexCase::lower) {
    const char* digits = letters == HexCase::upper ? "0123456789ABCDEF" : "0123456789abcdef";
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    for (std::size_t i = 0; i < length; ++i) {
        // Byte 0x3A gives '3' from the shift, then 'a' from the mask.
        out[2 * i] = static_cast<Char>(digits[bytes[i] >> 4]);
        out[2 * i + 1] = static_cast<Char>(digits[bytes[i] & 0xF]);
    }
}

template <class Char>
void append_hex(std::basic_string<Char>& text, const void* data, std::size_t length,
                HexCase letters = HexCase::lower) {
    // Taken before the resize, because the old length is where the new digits begin.
    const std::size_t at = text.size();
    text.resize(at + 2 * length);
    write_hex(data, length, text.data() + at, letters);
}

inline std::string hex(const void* data, std::size_t length, HexCase letters = HexCase::lower) {
    std::string text;
    append_hex(text, data, length, letters);
    return text;
}

inline std::u16string hex16(const void* data, std::size_t length, HexCase letters = HexCase::lower) {
    std::u16string text;
    append_hex(text, data, length, letters);
    return text;
}

}  // namespace host::text
