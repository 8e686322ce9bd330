/*
 * Converts GUIDs between text and the 16-byte structure and makes random ones. Both parse_guid
 * overloads run the same template, so narrow and UTF-16 text obey the same rules, and format_guid
 * widens what format_guid_narrow wrote. Nothing is shared between calls.
 */
#include "host/win/guid.h"

#include <fcntl.h>
#include <sys/random.h>

#include <cstdio>

namespace host::win {
namespace {

template <typename Ch>
std::optional<GUID> parse_any(std::basic_string_view<Ch> t) {
    // 38 characters means 36 plus both braces; a single brace gives 37 and fails the length check
    // below.
    if (t.size() == 38) {
        if (t.front() != Ch('{') || t.back() != Ch('}')) return std::nullopt;
        t = t.substr(1, 36);
    }
    if (t.size() != 36) return std::nullopt;
    auto hex = [](Ch c) -> int {
        if (c >= Ch('0') && c <= Ch('9')) return c - Ch('0');
        if (c >= Ch('a') && c <= Ch('f')) return c - Ch('a') + 10;
        if (c >= Ch('A') && c <= Ch('F')) return c - Ch('A') + 10;
        return -1;
    };
    std::uint8_t bytes[16];
    int n = 0;
    for (std::size_t i = 0; i < 36;) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (t[i] != Ch('-')) return std::nullopt;
            ++i;
            continue;
        }
        // Digit groups have even lengths, so a pair never straddles a dash and i + 1 stays at most
        // 35.
        int hi = hex(t[i]), lo = hex(t[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        bytes[n++] = static_cast<std::uint8_t>(hi << 4 | lo);
        i += 2;
    }
    GUID g{};
    // Text order is most significant first: e1 6c a4 50 becomes 0xE16CA450 on any byte order.
    g.Data1 = (DWORD(bytes[0]) << 24) | (DWORD(bytes[1]) << 16) | (DWORD(bytes[2]) << 8) | bytes[3];
    g.Data2 = static_cast<WORD>((bytes[4] << 8) | bytes[5]);
    g.Data3 = static_cast<WORD>((bytes[6] << 8) | bytes[7]);
    std::memcpy(g.Data4, bytes + 8, 8);
    return g;
}

}  // namespace

std::optional<GUID> parse_guid(std::u16string_view text) { return parse_any(text); }
std::optional<GUID> parse_guid(std::string_view text) { return parse_any(text); }

std::string format_guid_narrow(const GUID& g) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return buf;
}

std::u16string format_guid(const GUID& g) {
    std::string n = format_guid_narrow(g);
    // The text is pure ASCII, so widening char by char is exact.
    return std::u16string(n.begin(), n.end());
}

GUID new_guid() {
    GUID g;
    auto* p = reinterpret_cast<unsigned char*>(&g);
    std::size_t got = 0;
    while (got < sizeof g) {
        ssize_t r = getrandom(p + got, sizeof g - got, 0);
        // A short read advances got; an interrupted call returns -1 and is repeated.
        if (r > 0) got += static_cast<std::size_t>(r);
    }
    g.Data3 = static_cast<WORD>((g.Data3 & 0x0FFF) | 0x4000);
    // Sets the top two bits to binary 10: 0xFF becomes 0xBF.
    g.Data4[0] = static_cast<BYTE>((g.Data4[0] & 0x3F) | 0x80);
    return g;
}

}  // namespace host::win
