/*
 * Normalizes Windows paths and decodes base64 into UTF-16 text. long_path_normalize makes a path
 * absolute through get_full_path_name, collapses repeated backslashes and lets
 * remove_trailing_backslash drop the last one unless it belongs to a root. The decoder stands on
 * its own.
 */
#include "service/ComponentManager/string_helpers.h"

#include "host/path/pathapi.h"
#include "host/win/errors.h"

namespace halvo {

DWORD get_full_path_name(std::u16string_view path, std::u16string& in_out) {
    std::u16string input(path);
    std::u16string out(std::max<std::size_t>(in_out.size(), 260), u'\0');
    DWORD n = GetFullPathNameW(input.c_str(), static_cast<DWORD>(out.size()), out.data(), nullptr);
    if (n == 0) return GetLastError();
    // On success the count excludes the terminator; for a short buffer it is the needed size
    // including it. A 260-character result with a buffer of 260 gives 261, so the call is repeated
    // with that size.
    if (n > out.size()) {
        out.resize(n);
        n = GetFullPathNameW(input.c_str(), static_cast<DWORD>(out.size()), out.data(), nullptr);
        if (n == 0) return GetLastError();
        if (n > out.size()) return ERROR_INSUFFICIENT_BUFFER;
    }
    out.resize(n);
    in_out = std::move(out);
    return 0;
}

HRESULT remove_trailing_backslash(std::u16string& path) {
    if (path.empty()) return E_FAIL;
    if (path.back() != u'\\') return S_OK;
    std::u16string_view p(path);
    std::size_t skip = 0;
    bool unc = false;
    // The longest prefix is tested first, since the shorter ones would match it too.
    if (p.starts_with(u"\\\\?\\UNC\\")) {
        skip = 8;
        unc = true;
    } else if (p.starts_with(u"\\\\?\\")) {
        skip = 4;
    } else if (p.starts_with(u"\\\\")) {
        skip = 2;
        unc = true;
    }
    std::u16string_view rest = p.substr(skip);
    if (rest.size() == 3 && rest[1] == u':') return S_OK;
    if (unc) {
        std::size_t server_end = rest.find(u'\\', 1);
        if (server_end == std::u16string_view::npos) return E_FAIL;
        std::size_t share_end = rest.find(u'\\', server_end + 1);
        if (share_end == std::u16string_view::npos) return E_FAIL;
        if (rest.find(u'\\', share_end + 1) == std::u16string_view::npos) return S_OK;
    }
    path.pop_back();
    return S_OK;
}

HRESULT long_path_normalize(std::u16string_view path, std::u16string& out) {
    std::u16string full;
    if (DWORD e = get_full_path_name(path, full)) return static_cast<HRESULT>(e);
    full += u'\\';
    std::u16string collapsed;
    collapsed.reserve(full.size());
    std::size_t i = 0;
    // The leading pair is copied as it is, or the loop would reduce it to one backslash.
    if (full.starts_with(u"\\\\")) {
        collapsed = u"\\\\";
        i = 2;
    }
    for (; i < full.size(); ++i) {
        if (full[i] == u'\\' && !collapsed.empty() && collapsed.back() == u'\\' &&
            !(collapsed.size() == 2 && i == 2))
            continue;
        collapsed += full[i];
    }
    HRESULT hr = remove_trailing_backslash(collapsed);
    out = std::move(collapsed);
    return hr;
}

std::u16string base64_decode_wide(std::span<const std::uint8_t> text) {
    auto value = [](std::uint8_t c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string bytes;
    std::uint32_t group = 0;
    int count = 0;
    for (std::uint8_t c : text) {
        // A zero byte ends the text between groups of four; within a group it is skipped like
        // other characters outside the alphabet, "=" included.
        if (c == 0 && count == 0) break;
        int v = value(c);
        if (v < 0) continue;
        group = (group << 6) | static_cast<std::uint32_t>(v);
        if (++count == 4) {
            bytes += static_cast<char>(group >> 16);
            bytes += static_cast<char>(group >> 8);
            bytes += static_cast<char>(group);
            group = 0;
            count = 0;
        }
    }
    // Two left-over digits hold 12 bits, so one byte remains after dropping 4; three hold 18 bits
    // and give two bytes. A single digit is dropped.
    if (count == 2) {
        bytes += static_cast<char>(group >> 4);
    } else if (count == 3) {
        bytes += static_cast<char>(group >> 10);
        bytes += static_cast<char>(group >> 2);
    }
    // Bytes pair up low byte first: QQBCAA== decodes to 41 00 42 00, the text "AB". An odd last
    // byte is dropped.
    std::u16string out(bytes.size() / 2, u'\0');
    for (std::size_t k = 0; k < out.size(); ++k)
        out[k] = static_cast<char16_t>(static_cast<std::uint8_t>(bytes[2 * k]) |
                                       (static_cast<std::uint8_t>(bytes[2 * k + 1]) << 8));
    return out;
}

}  // namespace halvo
