// What the reputation client reads of its settings through the on-access pipeline's
// helpers: its service credentials, which arrive scrambled, and the scale of its
// reputation caches.
#pragma once

#include <cstdint>
#include <string>

#include "platform/core/client_scrambling.h"
#include "service/ComponentManager/setting_definition.h"

namespace halvo {

// The kinds of credentials that arrive scrambled: the client identity and the password.
inline constexpr int kClientIdentitySetting = 2;
inline constexpr int kClientPasswordSetting = 3;

// Unscrambles a deciphered credential in place (platform/core/client_scrambling.h);
// other kinds and empty texts stay as they are.
void unscramble_client_setting(int kind, std::u16string& text);

// "rvn_cache_size_multiplier": the stored integer v read as v / 100, a negative result x
// as -1 / x (so -200 reads 0.5); 0 means no cache configuration of the client's own.
double cache_size_multiplier_transform(std::int32_t stored);
inline const double_setting kRvnCacheSizeMultiplier{u"rvn_cache_size_multiplier", 0,
                                                    &cache_size_multiplier_transform};

}  // namespace halvo
