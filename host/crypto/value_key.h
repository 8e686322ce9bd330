// Where the key of the platform's protected values is chosen: the suite's setting
// "protected_value_key" (HKLM "SOFTWARE\Tarvex\Orbelt\Settings\KOL", REG_SZ, at most 255
// characters); missing, empty or unreadable means the built-in key. Every writer and reader
// of those values (the platform service, the utility library, the registry tool, the
// virus-scan module's reader) takes its key from here, with its own registry calls.
#pragma once

#include <string>

#include "host/crypto/scrambler.h"
#include "host/registry/registry.h"

namespace host::crypto {

inline constexpr const char16_t* kValueKeySettingKey = u"SOFTWARE\\Tarvex\\Orbelt\\Settings\\KOL";
inline constexpr const char16_t* kValueKeySetting = u"protected_value_key";

// `open`, `query` and `close` are RegOpenKeyExW, RegQueryValueExW and RegCloseKey, or a
// library's borrowed copies of them.
template <class Open, class Query, class Close>
std::string configured_value_key(Open open, Query query, Close close) {
    HKEY key = nullptr;
    std::u16string text;
    if (open(HKEY_LOCAL_MACHINE, kValueKeySettingKey, 0, KEY_QUERY_VALUE, &key) == ERROR_SUCCESS) {
        char16_t buffer[256] = {};
        DWORD type = 0, size = sizeof buffer - sizeof(char16_t);
        if (query(key, kValueKeySetting, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) == ERROR_SUCCESS &&
            type == REG_SZ)
            text.assign(buffer, size / sizeof(char16_t));
        close(key);
    }
    return platform_value_key(text);
}

}  // namespace host::crypto
