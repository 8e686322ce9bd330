/*
 * Maps a reputation to the coarser kind the cache stores and back; the round trip loses detail: 15
 * comes back as 1, 85 as 99, 30 as 50.
 */
#include "service/onaccess/kol_cache.h"

#include "service/ComponentManager/kol_log.h"

namespace halvo {

std::uint32_t verdict_kind_of_reputation(std::uint32_t reputation) {
    switch (reputation) {
        case 1:
        case 15: return verdict_kind::dirty;
        case 85:
        case 99:
        case 100: return verdict_kind::clean;
    }
    return verdict_kind::unknown;
}

std::uint32_t reputation_of_verdict_kind(std::uint32_t kind) {
    switch (kind) {
        case verdict_kind::clean: return 99;
        case verdict_kind::dirty: return 1;
    }
    return 50;
}

}  // namespace halvo
