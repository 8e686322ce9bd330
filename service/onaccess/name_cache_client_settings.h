// What the reputation client reads of its settings through the on-access pipeline's
// helpers: its service credentials, which arrive scrambled, and the scale of its
// reputation caches.
#pragma once

#include <cstdint>
#include <string>

#include "service/ComponentManager/setting_definition.h"

namespace halvo {

// The credentials' scrambling: the first unit is XORed with kFirstUnitKey; one step
// (new first unit × kMaskMultiplier + kMaskIncrement, 32 bits) makes the mask, whose low
// 16 bits every further unit is XORed with, except that a unit equal to the whole step
// result is XORed with kMaskCollisionByte instead. Kept here, in one place.
namespace client_setting_scrambling {
inline constexpr std::uint16_t kFirstUnitKey = 0x7A3B;
inline constexpr std::uint32_t kMaskMultiplier = 214013;
inline constexpr std::uint32_t kMaskIncrement = 2531011;
inline constexpr std::uint16_t kMaskCollisionByte = 0x5C;
}  // namespace client_setting_scrambling

// The kinds of credentials that arrive scrambled: the client identity and the password.
inline constexpr int kClientIdentitySetting = 2;
inline constexpr int kClientPasswordSetting = 3;

// Unscrambles a deciphered credential in place; other kinds and empty texts stay as
// they are.
void unscramble_client_setting(int kind, std::u16string& text);

// "rvn_cache_size_multiplier": the stored integer v read as v / 100, a negative result x
// as -1 / x (so -200 reads 0.5); 0 means no cache configuration of the client's own.
double cache_size_multiplier_transform(std::int32_t stored);
inline const double_setting kRvnCacheSizeMultiplier{u"rvn_cache_size_multiplier", 0,
                                                    &cache_size_multiplier_transform};

}  // namespace halvo
