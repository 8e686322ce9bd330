/*
 * Converts single path components between Linux bytes and Windows UTF-16 so that the Linux name
 * can be restored exactly. Bytes that are forbidden in Windows names, are not valid UTF-8, or end
 * the name as dots or spaces become one unit each, kNameEscapeBase plus the byte; other text only
 * changes encoding. name_to_linux reverses this and, if it met an escape, runs name_to_windows on
 * its result as a check.
 */
#include "host/path/names.h"
#include "host/text/utf.h"

namespace host::path {
namespace {

constexpr bool forbidden_ascii(unsigned char b) {
    switch (b) {
        case '\\':
        case ':':
        case '*':
        case '?':
        case '"':
        case '<':
        case '>':
        case '|':
        case '/': return true;
        default: return b < 0x20;
    }
}

// Length of the well-formed UTF-8 sequence at s[i] and its code point; 0 when invalid.
std::size_t utf8_sequence(std::string_view s, std::size_t i, char32_t& cp) {
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b0 = at(i);
    // The caller guarantees i < s.size(). Each branch tests `left` before it reads further bytes.
    std::size_t left = s.size() - i;
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    auto cont = [&](std::size_t k) { return (at(k) & 0xC0) == 0x80; };
    // 0xC0 and 0xC1 could only start overlong forms, so they end in the final return 0, as do
    // stray continuation bytes.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        if (left < 2 || !cont(i + 1)) return 0;
        cp = ((b0 & 0x1Fu) << 6) | (at(i + 1) & 0x3Fu);
        return 2;
    }
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (left < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
        unsigned char b1 = at(i + 1);
        if (b0 == 0xE0 && b1 < 0xA0) return 0;  // overlong
        if (b0 == 0xED && b1 > 0x9F) return 0;  // surrogates
        // E2 82 AC gives 0x2000 | 0x80 | 0x2C = U+20AC.
        cp = ((b0 & 0x0Fu) << 12) | ((b1 & 0x3Fu) << 6) | (at(i + 2) & 0x3Fu);
        return 3;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (left < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
        unsigned char b1 = at(i + 1);
        if (b0 == 0xF0 && b1 < 0x90) return 0;  // overlong
        if (b0 == 0xF4 && b1 > 0x8F) return 0;  // beyond U+10FFFF
        cp = ((b0 & 0x07u) << 18) | ((b1 & 0x3Fu) << 12) | ((at(i + 2) & 0x3Fu) << 6) | (at(i + 3) & 0x3Fu);
        return 4;
    }
    return 0;
}

}  // namespace

bool is_plain_name(std::string_view n) {
    if (n.empty()) return true;
    for (char ch : n) {
        auto b = static_cast<unsigned char>(ch);
        if (b >= 0x80 || forbidden_ascii(b)) return false;
    }
    // Win32 path rules strip dots and spaces from the end of a name, so such a name would not
    // survive as it is.
    return n.back() != '.' && n.back() != ' ';
}

void name_to_windows(std::string_view n, std::u16string& out) {
    // "." and ".." must keep their meaning, which escaped dots would lose. Everything taken here
    // is ASCII, so widening each char is enough.
    if (is_plain_name(n) || n == "." || n == "..") {
        out.append(n.begin(), n.end());
        return;
    }
    // The dots and spaces that end the name are escaped.
    std::size_t tail = n.size();
    while (tail > 0 && (n[tail - 1] == '.' || n[tail - 1] == ' ')) --tail;
    auto esc = [&](unsigned char b) { out += static_cast<char16_t>(kNameEscapeBase + b); };
    for (std::size_t i = 0; i < n.size();) {
        // In "a.b. " the first dot stays, while the last dot and the space are escaped.
        if (i >= tail) {
            esc(static_cast<unsigned char>(n[i++]));
            continue;
        }
        char32_t cp = 0;
        std::size_t len = utf8_sequence(n, i, cp);
        if (len == 0) {
            // Only this one byte is escaped; decoding resumes at the next, so valid text after it
            // stays readable.
            esc(static_cast<unsigned char>(n[i++]));
        } else if (len == 1) {
            if (forbidden_ascii(static_cast<unsigned char>(cp)) || cp == 0)
                esc(static_cast<unsigned char>(cp));
            else
                out += static_cast<char16_t>(cp);
            ++i;
        } else if (cp >= kNameEscapeBase && cp <= kNameEscapeLast) {
            // A character already in the escape range would be read back as an escape, so its
            // UTF-8 bytes are escaped one by one.
            for (std::size_t k = 0; k < len; ++k) esc(static_cast<unsigned char>(n[i + k]));
            i += len;
        } else {
            if (cp >= 0x10000) {
                // U+1F600 leaves 0xF600, which gives the pair D83D DE00.
                char32_t v = cp - 0x10000;
                out += static_cast<char16_t>(0xD800 + (v >> 10));
                out += static_cast<char16_t>(0xDC00 + (v & 0x3FF));
            } else {
                out += static_cast<char16_t>(cp);
            }
            i += len;
        }
    }
}

std::u16string name_to_windows(std::string_view n) {
    std::u16string out;
    name_to_windows(n, out);
    return out;
}

bool name_to_linux(std::u16string_view w, std::string& out) {
    if (w.empty() || w == u"." || w == u"..") return false;
    std::string bytes;
    bytes.reserve(w.size());
    bool escaped = false;
    for (std::size_t i = 0; i < w.size(); ++i) {
        char16_t c = w[i];
        if (c >= kNameEscapeBase && c <= kNameEscapeLast) {
            // A NUL or a '/' can never be part of a Linux name.
            if (c == kNameEscapeBase || c == kNameEscapeBase + u'/') return false;
            bytes += static_cast<char>(c - kNameEscapeBase);
            escaped = true;
        } else if (c >= 0xD800 && c <= 0xDBFF) {
            // An unpaired surrogate has no UTF-8 form. The Linux name's stray bytes arrive as
            // escapes instead.
            if (i + 1 >= w.size() || w[i + 1] < 0xDC00 || w[i + 1] > 0xDFFF) return false;
            host::text::append_utf8(bytes, 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (w[i + 1] - 0xDC00));
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        } else if (c < 0x80) {
            // Forbidden characters are accepted only in escaped form.
            if (c == 0 || forbidden_ascii(static_cast<unsigned char>(c))) return false;
            bytes += static_cast<char>(c);
        } else {
            host::text::append_utf8(bytes, c);
        }
    }
    // `w` is not empty and each accepted character adds at least one byte, so back() is valid
    // below.
    if (!escaped) {
        // Without escapes only the name's end can differ from its Linux image.
        if (bytes.back() == '.' || bytes.back() == ' ') return false;
    } else {
        // Accept only what the other direction makes, so that one Linux name has one
        // Windows name.
        std::u16string again;
        // An escape standing for 'a' yields "a", which converts back to a plain "a" and differs
        // from `w`, so it is refused.
        name_to_windows(bytes, again);
        if (again != w) return false;
    }
    // `out` is written only here, so a refused name leaves it unchanged.
    out += bytes;
    return true;
}

}  // namespace host::path
