// The cache as the provider makes it: its download refresh asks the provider's cloud
// lookup (UTF-16 key, 32-bit answers).
#pragma once

#include <memory>

#include "reputation/provider/neighbours.h"
#include "reputation/storage/hashpaths/hash_paths.h"

// `options.lookup` is replaced by the provider's lookup (none when `lookup` is null).
std::unique_ptr<HashPaths> make_provider_hash_paths(rvn_provider::CloudLookup lookup, void* provider,
                                                    HashPaths::Options options);
