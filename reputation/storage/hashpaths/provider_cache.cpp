#include "reputation/storage/hashpaths/provider_cache.h"

#include "host/text/utf.h"

std::unique_ptr<HashPaths> make_provider_hash_paths(rvn_provider::CloudLookup lookup, void* provider,
                                                    HashPaths::Options options) {
    options.lookup = nullptr;
    if (lookup)
        options.lookup = [lookup, provider](const std::string& key, std::uint16_t& reputation, std::int32_t& ttl) {
            const std::u16string wide = host::text::to_utf16(key);
            std::uint32_t answer = 0;
            std::uint32_t life = 0;
            const std::uint32_t result = lookup(provider, wide.c_str(), &answer, &life);
            if (result != 0) return result;
            reputation = static_cast<std::uint16_t>(answer);
            ttl = static_cast<std::int32_t>(life);
            return 0u;
        };
    return std::make_unique<HashPaths>(std::move(options));
}
