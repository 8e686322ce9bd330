/*
 * Converts between UTF-8 and UTF-16 and checks either form. One decoder, decode_one, decides what
 * well-formed UTF-8 is for both the converters and the validator, so they cannot disagree. Each
 * direction is a single template loop whose Strict flag selects between stopping at the first bad
 * unit and carrying it through in escaped form. The public functions wrap these loops and keep no
 * state between calls.
 */
#include "host/text/utf.h"

namespace host::text {
namespace {

// Decodes one well-formed UTF-8 sequence at s[i]; returns its length, 0 when ill-formed.
std::size_t decode_one(std::string_view s, std::size_t i, char32_t& cp) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    std::size_t n = s.size() - i;
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    // Leads 0xC0 and 0xC1 are left out because they could only encode values below 0x80, which
    // already have a one-byte form.
    if (c >= 0xC2 && c <= 0xDF) {
        // The length test comes first so that a sequence cut off at the end is never read past the
        // view.
        if (n < 2 || (b(i + 1) & 0xC0) != 0x80) return 0;
        // For C3 A9 this gives (0x03 << 6) | 0x29 = 0xE9.
        cp = static_cast<char32_t>(((c & 0x1F) << 6) | (b(i + 1) & 0x3F));
        return 2;
    }
    if (c >= 0xE0 && c <= 0xEF) {
        if (n < 3) return 0;
        unsigned char c1 = b(i + 1), c2 = b(i + 2);
        if ((c1 & 0xC0) != 0x80 || (c2 & 0xC0) != 0x80) return 0;
        // E0 with a second byte below A0 would give a value under 0x800, which fits in two bytes.
        if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
        // ED A0 and up would decode to U+D800..U+DFFF.
        if (c == 0xED && c1 >= 0xA0) return 0;  // surrogate
        cp = static_cast<char32_t>(((c & 0x0F) << 12) | ((c1 & 0x3F) << 6) | (c2 & 0x3F));
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (n < 4) return 0;
        unsigned char c1 = b(i + 1), c2 = b(i + 2), c3 = b(i + 3);
        if ((c1 & 0xC0) != 0x80 || (c2 & 0xC0) != 0x80 || (c3 & 0xC0) != 0x80) return 0;
        if (c == 0xF0 && c1 < 0x90) return 0;  // overlong
        if (c == 0xF4 && c1 >= 0x90) return 0;  // beyond U+10FFFF
        cp = static_cast<char32_t>(((c & 0x07) << 18) | ((c1 & 0x3F) << 12) | ((c2 & 0x3F) << 6) | (c3 & 0x3F));
        return 4;
    }
    // Reached by stray continuation bytes 80..BF, by C0 and C1, and by F5..FF.
    return 0;
}

void put16(std::u16string& out, char32_t cp) {
    if (cp < 0x10000) {
        out.push_back(static_cast<char16_t>(cp));
    } else {
        // U+1F600 leaves 0xF600: the top ten bits, 0x3D, give D83D and the low ten, 0x200, give
        // DE00.
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
}

// Does not reject surrogates; the lenient UTF-16 loop relies on that to write a lone one as three
// bytes.
void put8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

template <bool Strict>
bool utf8_to_16(std::string_view in, std::u16string& out) {
    out.clear();
    // Enough for the whole result, as no sequence yields more units than it has bytes: four bytes
    // become two units, and a bad byte becomes one.
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size();) {
        char32_t cp;
        std::size_t n = decode_one(in, i, cp);
        if (n == 0) {
            if (Strict) return false;
            // Only bytes from 0x80 up can fail to decode, so the escape stays within DC80..DCFF.
            // Just one byte is consumed, and decoding restarts at the next: a truncated E4 B8
            // becomes DCE4 DCB8.
            out.push_back(static_cast<char16_t>(0xDC00 + static_cast<unsigned char>(in[i])));
            ++i;
        } else {
            put16(out, cp);
            i += n;
        }
    }
    return true;
}

template <bool Strict>
bool utf16_to_8(std::u16string_view in, std::string& out) {
    out.clear();
    // An estimate, not a bound: a unit such as U+4E2D needs three bytes, and the string then
    // grows.
    out.reserve(in.size() * 3 / 2);
    for (std::size_t i = 0; i < in.size(); ++i) {
        char16_t u = in[i];
        // A pair must be recognised before the lone-surrogate branch, which would otherwise take
        // its high half.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
            put8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (in[i + 1] - 0xDC00));
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            if (Strict) return false;
            // DC00..DC7F are not turned into bytes, since DC41 would then become a plain "A"; it
            // is written as ED B1 81 instead.
            if (u >= 0xDC80 && u <= 0xDCFF)
                out.push_back(static_cast<char>(u - 0xDC00));
            else
                put8(out, u);
        } else {
            put8(out, u);
        }
    }
    return true;
}

}  // namespace

std::u16string to_utf16(std::string_view utf8) {
    std::u16string out;
    utf8_to_16<false>(utf8, out);
    return out;
}

// Appends without validating: a surrogate comes out as three bytes that is_valid_utf8 rejects.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string to_utf8(std::u16string_view utf16) {
    std::string out;
    utf16_to_8<false>(utf16, out);
    return out;
}

bool to_utf16_strict(std::string_view utf8, std::u16string& out) {
    // Converting into a temporary leaves the caller's string unchanged when the loop fails
    // halfway.
    std::u16string tmp;
    if (!utf8_to_16<true>(utf8, tmp)) return false;
    out = std::move(tmp);
    return true;
}

bool to_utf8_strict(std::u16string_view utf16, std::string& out) {
    std::string tmp;
    if (!utf16_to_8<true>(utf16, tmp)) return false;
    out = std::move(tmp);
    return true;
}

// Accepts exactly what to_utf16_strict accepts; an empty string is valid.
bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp;
        std::size_t n = decode_one(s, i, cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

bool is_valid_utf16(std::u16string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        char16_t u = s[i];
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 >= s.size() || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF) return false;
            // Steps over the low half, so a low surrogate met at the top of the loop has no
            // partner and is an error.
            ++i;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

// Needs a non-null, terminated string. It counts UTF-16 units, so a character outside the BMP
// counts as two.
std::size_t wcslen16(const char16_t* s) {
    std::size_t n = 0;
    while (s[n]) ++n;
    return n;
}

}  // namespace host::text
