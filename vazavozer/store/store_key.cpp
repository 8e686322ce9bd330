/*
 * Supplies the 16-byte key for the store files' keyed hash. read_store_key fetches the raw
 * registry block through read_setting, unscrambles it and checks type and length, falling back to
 * default_store_key whenever a step fails.
 */
#include "vazavozer/store/store_key.h"

#include <cstring>
#include <string>

#include "host/registry/registry.h"
#include "host/win/errors.h"
#include "platform/core/registry_key.h"
#include "vazavozer/base/error.h"

namespace nqa::caching {

const store_key_bytes& default_store_key() noexcept {
    // Proves that a store file was written by this library; it is no secret from anyone who
    // has the library. A setting of the same name replaces it.
    static constexpr store_key_bytes key = {0x5b, 0x1e, 0xc3, 0x70, 0x9a, 0x24, 0xd8, 0x4f,
                                            0x66, 0xb1, 0x0d, 0xe2, 0x37, 0x85, 0xfa, 0x19};
    return key;
}

namespace {

// The raw block of the setting; false when it is absent.
bool read_setting(std::string& block, LSTATUS& status) {
    HKEY key = nullptr;
    status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, store_key_registry_key, 0, KEY_READ, &key);
    // A registry key that can't be opened counts as no setting, so the caller takes the built-in
    // key without a report.
    if (status != ERROR_SUCCESS) return false;
    DWORD type = 0, size = 0;
    // The first query asks for the size alone; a value above 4096 bytes is turned down before a
    // buffer is made for it.
    status = RegQueryValueExW(key, store_key_value_name, nullptr, &type, nullptr, &size);
    if (status == ERROR_SUCCESS && size <= 4096) {
        block.assign(size, '\0');
        status = RegQueryValueExW(key, store_key_value_name, nullptr, &type,
                                  reinterpret_cast<LPBYTE>(block.data()), &size);
        // The value may change between the two queries, so the block is cut to what the second one
        // returned and never grows.
        block.resize(std::min<std::size_t>(size, block.size()));
    } else if (status == ERROR_SUCCESS) {
        status = ERROR_INVALID_DATA;
    }
    RegCloseKey(key);
    return status != ERROR_FILE_NOT_FOUND;
}

}  // namespace

store_key_bytes read_store_key() {
    std::string block;
    LSTATUS status = ERROR_SUCCESS;
    if (!read_setting(block, status)) return default_store_key();
    DWORD type = 0;
    std::string payload;
    if (status == ERROR_SUCCESS)
        status = Keelbase::decode_protected_value(block.data(), block.size(), &type, &payload);
    // The type checked is the one inside the scrambled block. A payload of 3 bytes, for example,
    // ends as ERROR_INVALID_DATA and the built-in key.
    if (status == ERROR_SUCCESS && (type != REG_BINARY || payload.size() != sizeof(store_key_bytes)))
        status = ERROR_INVALID_DATA;
    if (status != ERROR_SUCCESS) {
        KB_REPORT(keelbase::v1::make_win32_error(status), u"cache", keelbase::v1::log_level_failure,
                  u"store key setting '%ls' is not a scrambled value of 16 bytes: using the built-in key",
                  store_key_value_name);
        return default_store_key();
    }
    store_key_bytes key;
    std::memcpy(key.data(), payload.data(), key.size());
    return key;
}

}  // namespace nqa::caching
