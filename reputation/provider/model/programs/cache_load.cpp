/*
 * Loads the reputation cache file under the cache's lock and empties the cache again if the read
 * fails or throws.
 */
#include "reputation/provider/model/programs/cache_load.h"

std::int32_t load_reputation_cache(rvn_provider::IHashPaths& cache, const std::u16string& path, std::uint32_t options,
                                   std::uint64_t& last_change) {
    // Unlocks on return and on a throw alike, after the clearing below is done.
    struct Hold {
        rvn_provider::IHashPaths& cache;
        explicit Hold(rvn_provider::IHashPaths& c) : cache(c) { cache.lock(); }
        ~Hold() { cache.unlock(); }
    } hold(cache);
    cache.clear_entries();
    std::int32_t result = 0;
    try {
        result = cache.load_file(path, last_change, options);
        cache.rebuild_lists();
    } catch (...) {
        cache.clear_entries();
        throw;
    }
    if (result != 0)
        cache.clear_entries();
    else
        cache.prune_sets();
    return result;
}
