// The scrambling of the reputation client's credentials between the service and the
// reputation provider: both sides read it from here, so the key lives in one place.
#pragma once

#include <cstdint>
#include <string>

namespace halvo {

// The first unit is XORed with kFirstUnitKey; one step (new first unit × kMaskMultiplier
// + kMaskIncrement, 32 bits) makes the mask, whose low 16 bits every further unit is
// XORed with, except that a unit equal to the whole step result is XORed with
// kMaskCollisionByte instead.
namespace client_setting_scrambling {
inline constexpr std::uint16_t kFirstUnitKey = 0x7A3B;
inline constexpr std::uint32_t kMaskMultiplier = 214013;
inline constexpr std::uint32_t kMaskIncrement = 2531011;
inline constexpr std::uint16_t kMaskCollisionByte = 0x5C;
}  // namespace client_setting_scrambling

// Unscrambles the text in place (an empty text stays empty).
void unscramble_client_text(std::u16string& text);

}  // namespace halvo
