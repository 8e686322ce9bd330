#include "service/onaccess/kol_cache.h"

#include "service/ComponentManager/kol_log.h"

namespace halvo {

kol_cache_config make_kol_cache_config() { return {u"", u"", false}; }

std::unique_ptr<kol_cache> make_kol_cache(const kol_cache_config& config) {
    if (!config.enabled) {
        KOL_LOG(6, u"[cache] cache disabled -- using no-op impl");
        return std::make_unique<kol_cache_dummy_impl>();
    }
    return std::make_unique<kol_cache_dummy_impl>();
}

}  // namespace halvo
