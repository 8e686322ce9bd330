/*
 * Turns stored client settings into usable values: two kinds of credential text are unscrambled in
 * place, and an integer becomes a scale factor (250 reads 2.5).
 */
#include "service/onaccess/name_cache_client_settings.h"

namespace halvo {

void unscramble_client_setting(int kind, std::u16string& text) {
    if (kind != kClientIdentitySetting && kind != kClientPasswordSetting) return;
    unscramble_client_text(text);
}

double cache_size_multiplier_transform(std::int32_t stored) {
    const double x = static_cast<double>(stored) / 100.0;
    return x < 0 ? -1.0 / x : x;
}

}  // namespace halvo
