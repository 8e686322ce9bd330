/*
 * Connects a HashPaths cache to the engine by completing its options before it is built. The cloud
 * lookup is wrapped in a callback that takes the cache's own string keys, while settings,
 * connectivity class and enterprise flag become functions that read the engine's state each time
 * they run, not values fixed at construction.
 */
#include "reputation/storage/hashpaths/provider_cache.h"

#include <mutex>

#include "host/text/utf.h"
#include "reputation/engine/config/configuration_store.h"
#include "reputation/interfaces/connectivity.h"

std::shared_ptr<const CacheSettings> engine_cache_settings() {
    static std::mutex mutex;
    // Weak, so this memo does not keep an old configuration alive; once that one is freed, lock()
    // gives null, which differs from the new records and forces a rebuild.
    static std::weak_ptr<const Rvn::ConfigurationRecords> seen;
    static std::shared_ptr<const CacheSettings> made;
    const std::shared_ptr<const Rvn::ConfigurationRecords> records = Rvn::configuration_store().current();
    std::lock_guard<std::mutex> hold(mutex);
    // Leaves the memo untouched, so the first published configuration still gets its own record.
    if (!records) return std::make_shared<const CacheSettings>(CacheSettings::initial());
    if (seen.lock() != records || !made) {
        made = std::make_shared<const CacheSettings>(CacheSettings::from_limits(records->engine.cache));
        seen = records;
    }
    return made;
}

// The callback keeps `provider` as a bare pointer, so it must stay valid for as long as the cache
// may look things up.
std::unique_ptr<HashPaths> make_provider_hash_paths(rvn_provider::CloudLookup lookup, void* provider,
                                                    HashPaths::Options options) {
    options.lookup = nullptr;
    if (lookup)
        options.lookup = [lookup, provider](const std::string& key, std::uint16_t& reputation, std::int32_t& ttl) {
            const std::u16string wide = host::text::to_utf16(key);
            std::uint32_t answer = 0;
            std::uint32_t life = 0;
            const std::uint32_t result = lookup(provider, wide.c_str(), &answer, &life);
            // On failure the caller's reputation and ttl keep their values. On success only the
            // low 16 bits of the answer are kept, so 0x1003C gives 60.
            if (result != 0) return result;
            reputation = static_cast<std::uint16_t>(answer);
            ttl = static_cast<std::int32_t>(life);
            return 0u;
        };
    if (!options.settings && !options.settings_source) options.settings_source = engine_cache_settings;
    if (!options.current_class) options.current_class = [] { return Rvn::current_connectivity(); };
    if (!options.enterprise_server)
        options.enterprise_server = [] {
            const auto records = Rvn::configuration_store().current();
            return records && records->engine.enterprise_server != 0;
        };
    return std::make_unique<HashPaths>(std::move(options));
}
