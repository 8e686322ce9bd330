/*
 * Picks the key for the host's stream scrambler and passes it on with the pass count.
 */
#include "platform/core/scrambler.h"

namespace Keelbase {

void CStreamScrambler::Init(const void* key, std::int32_t key_length, std::int32_t passes) {
    // The length becomes unsigned only once it is known to be positive.
    std::string_view k = key && key_length > 0
                             ? std::string_view(static_cast<const char*>(key), std::size_t(key_length))
                             : scrambler_keys::default_key();
    s_.init(k, passes);
}

}  // namespace Keelbase
