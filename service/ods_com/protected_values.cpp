/*
 * Reads registry values in plain or scrambled form and hands them out by one size protocol: the
 * needed byte count goes into *size, a null buffer only asks for it, and a short one answers
 * ERROR_MORE_DATA. A protected read fetches the stored block, decodes it into a string and lets
 * hand_out convert that by its inner type. unprotect_registry_value stops at the decoded bytes and
 * converts nothing. No state is kept between calls; the key is looked up for each decode that
 * isn't given one.
 */
#include "service/ods_com/protected_values.h"

#include <cstring>
#include <string_view>
#include <vector>

#include "host/crypto/value_key.h"
#include "host/registry/registry.h"
#include "host/text/utf.h"

namespace halvo::detail {

namespace {

// A narrow text (up to its terminator or `length`) as UTF-16 with a terminator; size in
// bytes, in/out.
LSTATUS ansi_text_to_utf16(std::string_view text, void* data, DWORD* size) {
    if (auto nul = text.find('\0'); nul != std::string_view::npos) text = text.substr(0, nul);
    const std::u16string wide = host::text::to_utf16(text);
    // "abc" needs (3 + 1) * 2 = 8 bytes, terminator included.
    const DWORD need = static_cast<DWORD>((wide.size() + 1) * sizeof(WCHAR));
    const DWORD capacity = *size;
    *size = need;
    if (!data) return ERROR_SUCCESS;
    if (capacity < need) return ERROR_MORE_DATA;
    std::memcpy(data, wide.c_str(), need);
    return ERROR_SUCCESS;
}

LSTATUS hand_out(DWORD type, const std::string& payload, void* data, DWORD* size) {
    if (!size) return ERROR_SUCCESS;
    // Text is narrow inside the block, so for REG_SZ and REG_MULTI_SZ the size reported is that of
    // the UTF-16 form, not payload.size(); other types pass as raw bytes.
    if (type == REG_SZ) return ansi_text_to_utf16(payload, data, size);
    if (type == REG_MULTI_SZ) return multi_ansi_to_utf16(payload.data(), payload.size(), static_cast<WCHAR*>(data), size);
    const DWORD capacity = *size;
    *size = static_cast<DWORD>(payload.size());
    if (!data) return ERROR_SUCCESS;
    if (capacity < payload.size()) return ERROR_MORE_DATA;
    std::memcpy(data, payload.data(), payload.size());
    return ERROR_SUCCESS;
}

}  // namespace

std::string protected_value_key() {
    return host::crypto::configured_value_key(&RegOpenKeyExW, &RegQueryValueExW, &RegCloseKey);
}

LSTATUS multi_ansi_to_utf16(const char* multi, std::size_t length, WCHAR* buffer, DWORD* size) {
    // No bytes at all is the empty list (an empty buffer may have no address).
    if ((!multi && length != 0) || !size) return ERROR_INVALID_PARAMETER;
    std::u16string out;
    std::size_t at = 0;
    // The bytes a, 0, b, 0, 0 give "a" at 0, "b" at 2 and stop at 4; with the final zero that
    // makes 5 units, 10 bytes. An empty list is one zero, 2 bytes.
    while (at < length && multi[at] != '\0') {
        std::size_t end = at;
        while (end < length && multi[end] != '\0') ++end;
        out += host::text::to_utf16(std::string_view(multi + at, end - at));
        out += u'\0';
        // Steps over the terminator; for a last text without one this is length + 1, which ends
        // the loop.
        at = end + 1;
    }
    out += u'\0';
    const DWORD capacity = *size;
    const DWORD need = static_cast<DWORD>(out.size() * sizeof(WCHAR));
    *size = need;
    if (!buffer) return ERROR_SUCCESS;
    if (capacity < need) {
        std::memset(buffer, 0, capacity);
        return ERROR_MORE_DATA;
    }
    std::memcpy(buffer, out.data(), need);
    return ERROR_SUCCESS;
}

LSTATUS unprotect_registry_value(const BYTE* stored, DWORD stored_size, DWORD* inner_type, void* payload,
                                 DWORD* payload_size) {
    return unprotect_registry_value(protected_value_key(), stored, stored_size, inner_type, payload, payload_size);
}

LSTATUS unprotect_registry_value(std::string_view key, const BYTE* stored, DWORD stored_size, DWORD* inner_type,
                                 void* payload, DWORD* payload_size) {
    if (!stored) return ERROR_INVALID_PARAMETER;
    DWORD type = 0;
    std::string plain;
    const LONG rc = host::crypto::decode_platform_value(key, stored, stored_size, &type, &plain);
    if (rc != ERROR_SUCCESS) return rc;
    // The type is given even when the buffer then proves too small, so one call can tell both type
    // and size.
    if (inner_type) *inner_type = type;
    if (!payload_size) return ERROR_SUCCESS;
    const DWORD capacity = *payload_size;
    *payload_size = static_cast<DWORD>(plain.size());
    if (!payload) return ERROR_SUCCESS;
    if (capacity < plain.size()) return ERROR_MORE_DATA;
    std::memcpy(payload, plain.data(), plain.size());
    return ERROR_SUCCESS;
}

LSTATUS read_protected_registry_value(const WCHAR* key_path, const WCHAR* value_name, DWORD* type, void* data,
                                      DWORD* size, DWORD flags) {
    // The 32-bit view wins if both flags are set; with neither, the system picks the view for this
    // process.
    const REGSAM view = (flags & kRegistry32) ? KEY_WOW64_32KEY : (flags & kRegistry64) ? KEY_WOW64_64KEY : 0;
    const bool is_protected = (flags & kProtectedValue) != 0;
    if (is_protected && !type && !size) return ERROR_INVALID_PARAMETER;
    HKEY key = nullptr;
    LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, key_path && *key_path ? key_path : nullptr, 0, KEY_READ | view, &key);
    if (rc != ERROR_SUCCESS) return rc == ERROR_INSUFFICIENT_BUFFER ? ERROR_MORE_DATA : rc;
    const WCHAR* name = value_name && *value_name ? value_name : nullptr;
    if (!is_protected) {
        rc = RegQueryValueExW(key, name, nullptr, type, static_cast<BYTE*>(data), size);
        RegCloseKey(key);
        return rc;
    }
    DWORD stored_type = 0, stored_size = 0;
    std::vector<BYTE> stored;
    // The first query asks for the size, the second for the bytes. The resize after it trims the
    // block if the value shrank in between, so no leftover zeros reach the decoder.
    rc = RegQueryValueExW(key, name, nullptr, &stored_type, nullptr, &stored_size);
    if (rc == ERROR_SUCCESS) {
        stored.resize(stored_size);
        rc = RegQueryValueExW(key, name, nullptr, &stored_type, stored.data(), &stored_size);
        stored.resize(stored_size);
    }
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) return rc;
    if (stored_type != REG_BINARY) return ERROR_INVALID_DATA;
    DWORD inner = 0;
    std::string plain;
    rc = host::crypto::decode_platform_value(protected_value_key(), stored.data(), stored.size(), &inner, &plain);
    if (rc != ERROR_SUCCESS) return rc;
    // The caller sees the type kept inside the block, not that of the stored value.
    if (type) *type = inner;
    return hand_out(inner, plain, data, size);
}

LSTATUS write_platform_string_value(const WCHAR* name, const WCHAR* text) {
    if (!text) return ERROR_INVALID_PARAMETER;
    HKEY key = nullptr;
    // The 64-bit view matches kRegistry64, with which QvUtilLibrary reads its recorded folder back
    // from this key.
    LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tarvex\\Platform", 0, nullptr, 0,
                                 KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &key, nullptr);
    if (rc != ERROR_SUCCESS) return rc;
    const std::u16string value(text);
    // The size is in bytes and counts the terminator: 3 characters are written as 8 bytes.
    rc = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                        static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR)));
    RegCloseKey(key);
    return rc;
}

}  // namespace halvo::detail
