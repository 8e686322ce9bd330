/*
 * Undoes the XOR scrambling of a text in place, in one pass over its units.
 */
#include "platform/core/client_scrambling.h"

namespace halvo {

void unscramble_client_text(std::u16string& text) {
    using namespace client_setting_scrambling;
    if (text.empty()) return;
    text[0] = static_cast<char16_t>(text[0] ^ kFirstUnitKey);
    const std::uint32_t step = static_cast<std::uint32_t>(text[0]) * kMaskMultiplier + kMaskIncrement;
    const auto mask = static_cast<std::uint16_t>(step);
    for (std::size_t i = 1; i < text.size(); ++i) {
        const std::uint16_t unit = text[i];
        // A unit equal to step means step fits 16 bits, so the mask equals it too and would turn
        // it into zero.
        text[i] = static_cast<char16_t>(unit ^ (unit == step ? kMaskCollisionByte : mask));
    }
}

}  // namespace halvo
