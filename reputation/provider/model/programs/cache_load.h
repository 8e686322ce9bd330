// The provider's load of the reputation cache file: all of it or nothing.
#pragma once

#include <cstdint>
#include <string>

#include "reputation/interfaces/neighbours.h"

// Under the cache's lock: clear, read, index the file entries; a failed read leaves the
// cache empty, a good one drops the hash-set members whose file entry is gone. Answers
// the read's result (2: no file).
std::int32_t load_reputation_cache(rvn_provider::IHashPaths& cache, const std::u16string& path, std::uint32_t options,
                                   std::uint64_t& last_change);
