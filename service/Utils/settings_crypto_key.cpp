// The built-in key of stored-settings encryption, kept here and nowhere else.
//
// Purpose: encrypting settings that the service stores for itself (the behaviour
// scanner's cloud configuration) when the caller brings no key of its own. The key is
// kept enciphered and deciphered when it is needed; it hides values from a casual look
// at the settings store, nothing more. Never log it or any part of it. Values written
// under this key read back only under the same key: do not change it.
#include "service/Utils/settings_crypto.h"

#include <cstdint>

#include "platform/core/scrambler.h"

namespace halvo::detail {

bool builtin_settings_key(std::array<std::uint8_t, 32>& out) {
    static constexpr std::uint8_t kDecipherKey[12] = {0xF6, 0xCD, 0xD8, 0x85, 0x4B, 0x5E,
                                                      0x01, 0xFD, 0x81, 0x57, 0xE5, 0x69};
    static constexpr std::uint8_t kEnciphered[32] = {
        0x5E, 0xC3, 0xA2, 0x2D, 0xC4, 0x60, 0xE3, 0x90, 0x6F, 0x1E, 0x7F, 0xE5, 0x49, 0xE8, 0x4E, 0xB4,
        0x5F, 0xE3, 0x8F, 0x6D, 0x92, 0xA3, 0x7B, 0xC8, 0xCD, 0x36, 0x59, 0x6B, 0x0A, 0xDE, 0x76, 0x01};
    Keelbase::CStreamScrambler decipher;
    decipher.Init(kDecipherKey, sizeof kDecipherKey, 1);
    return decipher.Descramble(kEnciphered, out.data(), sizeof kEnciphered);
}

}  // namespace halvo::detail
