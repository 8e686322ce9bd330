// The key of the store files' keyed hash. It is a setting: a scrambled REG_BINARY value of
// 16 bytes (HKLM "SOFTWARE\Tarvex\VyrAV\vazavozer", "store_key"); without one, the built-in
// value. Never logged. Files written under one key do not load under another: the stores
// then start empty and the next flush rewrites them.
#pragma once

#include <array>
#include <cstdint>

namespace nqa::caching {

using store_key_bytes = std::array<std::uint8_t, 16>;

inline constexpr const char16_t* store_key_registry_key = u"SOFTWARE\\Tarvex\\VyrAV\\vazavozer";
inline constexpr const char16_t* store_key_value_name = u"store_key";

// The built-in value.
const store_key_bytes& default_store_key() noexcept;
// The setting when present and valid, else the built-in value (a damaged setting is
// reported, its bytes are not).
store_key_bytes read_store_key();

}  // namespace nqa::caching
