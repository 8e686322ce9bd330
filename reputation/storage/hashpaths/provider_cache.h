// The cache as the provider makes it: its download refresh asks the provider's cloud
// lookup (UTF-16 key, 32-bit answers); its lives and capacities are the "cache" object of
// the engine configuration in force, its connectivity class the communicator's.
#pragma once

#include <memory>

#include "reputation/interfaces/neighbours.h"
#include "reputation/storage/hashpaths/hash_paths.h"

// `options.lookup` is replaced by the provider's lookup (none when `lookup` is null);
// settings, class and enterprise-server flag left empty are bound to the engine's.
std::unique_ptr<HashPaths> make_provider_hash_paths(rvn_provider::CloudLookup lookup, void* provider,
                                                    HashPaths::Options options);

// The settings record of the published engine configuration (made once per published set).
std::shared_ptr<const CacheSettings> engine_cache_settings();
