// GUIDs with the Windows memory layout and text form.
#pragma once

#include <compare>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "host/win/types.h"

struct GUID {
    DWORD Data1;
    WORD Data2;
    WORD Data3;
    BYTE Data4[8];

    friend bool operator==(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
    // Orders by bytes in memory, which agrees with operator== but not with numeric order on a
    // little-endian host: Data1 of 0x100 is stored as 00 01 00 00 and sorts before 1, stored as 01
    // 00 00 00.
    friend std::strong_ordering operator<=>(const GUID& a, const GUID& b) {
        int c = std::memcmp(&a, &b, sizeof(GUID));
        return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
    }
};
// 4 + 2 + 2 + 8 bytes leave no padding, so comparing or hashing raw memory sees only field values.
static_assert(sizeof(GUID) == 16);
static_assert(offsetof(GUID, Data4) == 8);

using IID = GUID;
using CLSID = GUID;
using REFGUID = const GUID&;
using REFIID = const IID&;
using REFCLSID = const CLSID&;

inline constexpr GUID GUID_NULL{};

namespace host::win {

// Accepts "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" and the same without braces, any case.
std::optional<GUID> parse_guid(std::u16string_view text);
std::optional<GUID> parse_guid(std::string_view text);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case, as StringFromGUID2 writes it.
std::u16string format_guid(const GUID& g);
std::string format_guid_narrow(const GUID& g);

// A fresh random (version 4) GUID.
GUID new_guid();

// Compile-time GUID from its text without braces: make_guid("E16CA450-55CC-11E0-B8AF-0800200C9A66").
consteval GUID make_guid(const char (&s)[37]) {
    // A throw reached during constant evaluation is a compile error, so a bad digit stops the
    // build.
    auto hex = [](char c) -> unsigned {
        if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
        if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
        if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
        throw "bad hex digit in GUID";
    };
    auto num = [&](int pos, int digits) {
        unsigned long long v = 0;
        for (int i = 0; i < digits; ++i) v = (v << 4) | hex(s[pos + i]);
        return v;
    };
    // The 37-element array is 36 characters plus the terminator, so braced text does not match the
    // parameter type.
    if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') throw "bad GUID layout";
    GUID g{};
    g.Data1 = static_cast<DWORD>(num(0, 8));
    g.Data2 = static_cast<WORD>(num(9, 4));
    g.Data3 = static_cast<WORD>(num(14, 4));
    g.Data4[0] = static_cast<BYTE>(num(19, 2));
    g.Data4[1] = static_cast<BYTE>(num(21, 2));
    // i = 0 reads characters 24 and 25 into Data4[2]; i = 5 reads 34 and 35 into Data4[7].
    for (int i = 0; i < 6; ++i) g.Data4[2 + i] = static_cast<BYTE>(num(24 + 2 * i, 2));
    return g;
}

}  // namespace host::win

template <>
struct std::hash<GUID> {
    std::size_t operator()(const GUID& g) const noexcept {
        std::uint64_t a, b;
        std::memcpy(&a, &g, 8);
        std::memcpy(&b, reinterpret_cast<const char*>(&g) + 8, 8);
        // Multiplying one half first keeps equal halves from cancelling; a plain a ^ b would give
        // 0 for all such GUIDs.
        return std::hash<std::uint64_t>{}(a ^ (b * 0x9E3779B97F4A7C15ull));
    }
};
