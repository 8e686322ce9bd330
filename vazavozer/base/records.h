// The records every layer of the verdict cache shares: verdict values, the verdict record,
// priorities, times to live, the cache and store settings with their defaults, the stored
// entry of one file, and the "nqa.cache" error category.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <system_error>

#include "vazavozer/base/result.h"

namespace nqa {

class file_io;  // file I/O
class volume;   // volume identity
namespace caching {
class name_cache;
}

// The stored verdict value. Values outside the names are kept as they are.
enum class cache_rep : std::uint16_t {
    trusted_dll = 1,
    trusted_exe = 2,
    trusted_installer = 16,
    unknown = 256,
    dirty = 512,
    vq_trusted = 1024,
    trusted_uwp = 2048,
};
// "trusted_dll", ..., "invalid cache_rep" for any other value.
const char16_t* to_string(cache_rep rep) noexcept;
// trusted_dll, trusted_exe, trusted_installer, trusted_uwp: the "trusted" time to live.
bool is_trusted(cache_rep rep) noexcept;

// Conditions under which a verdict was reached (bit set); only bit 0 has a name.
using cache_context = std::uint64_t;
inline constexpr cache_context context_offline_mode = 1;
// " [offline_mode]" when bit 0 is set, else empty.
std::u16string context_text(cache_context context);

struct cache_entry {
    cache_rep rep = cache_rep::unknown;
    cache_context context = 0;
};

// What a lookup returns: the verdict and its expiry (ms since 1970 UTC; 0 when none is kept).
struct cached_verdict {
    cache_entry entry;
    std::uint64_t expiry_ms = 0;
};
using cached_result = keelbase::v1::result<cached_verdict>;

enum class cache_priority : std::uint8_t { high = 0, low = 1 };
// "high priority", "low priority", "<invalid priority>".
const char16_t* to_string(cache_priority priority) noexcept;

// Seconds; absent: the entry does not expire by age.
using time_to_live = std::optional<std::int64_t>;

// The settings of one per-volume store. A default-made record is the empty one: max 0
// switches the store off.
struct cache_store_settings {
    std::uint64_t max = 0;
    std::uint32_t trim_percent = 0;
    std::uint64_t lock_timeout_ms = 0;
    std::uint64_t flush_wait = 0;
    std::uint32_t max_dirties = 0;
    std::optional<std::uint64_t> unload_after_ms;
    std::u16string name;
    std::u16string path;  // the store file itself
    std::optional<std::uint64_t> first_prune_after_ms;
    std::optional<std::uint64_t> prune_interval_ms;
};
cache_store_settings default_high_store_settings();  // "hot_cache"
cache_store_settings default_low_store_settings();   // "cold_cache"

// Errors of the cache layers.
enum class cache_error : int {
    success = 0,
    namecache_not_available = 1,
    not_in_namecache = 2,
    get_load_timeout = 3,
    get_lock_timeout = 4,
    set_lock_timeout = 5,
    not_cached = 6,
    modified = 7,
    expired = 8,
    store_disabled = 9,
};
class cache_error_category final : public std::error_category {
public:
    const char* name() const noexcept override { return "nqa.cache"; }
    std::string message(int code) const override;
};
const std::error_category& cache_category() noexcept;
inline std::error_code make_error_code(cache_error e) noexcept {
    return std::error_code(static_cast<int>(e), cache_category());
}
// Codes 6 and 7: the store holds no valid verdict for the file.
bool is_not_cached(std::error_code code) noexcept;

namespace caching {

struct cache_settings {
    time_to_live trusted_ttl;
    time_to_live other_ttl;
    time_to_live dirty_ttl;
    std::uint32_t hash_cache_capacity = 0;
    file_io* io = nullptr;
    name_cache* names = nullptr;
    volume* vol = nullptr;
    cache_store_settings high;
    cache_store_settings low;
};
// Built once per process; callers copy it.
const cache_settings& default_cache_settings();
// The time to live that applies to a verdict value.
const time_to_live& ttl_for(const cache_settings& settings, cache_rep rep) noexcept;

// The stored verdict of one file; also the 40-byte entry of the store file.
struct store_entry {
    std::uint64_t file_id = 0;
    std::uint64_t usn = 0;
    std::uint64_t expires_ms = 0;
    std::uint64_t accessed_ms = 0;
    std::uint16_t kind = 0;
    std::uint16_t context = 0;
    std::uint32_t name_cache_key = 0;
    friend bool operator==(const store_entry&, const store_entry&) = default;
};
static_assert(sizeof(store_entry) == 40);
static_assert(offsetof(store_entry, kind) == 32 && offsetof(store_entry, name_cache_key) == 36);

// The entries of one volume, by file id.
struct store_volume {
    std::uint64_t journal_id = 0;
    bool system_volume = false;  // not in the store file
    std::map<std::uint64_t, store_entry> entries;
};

}  // namespace caching
}  // namespace nqa

template <>
struct std::is_error_code_enum<nqa::cache_error> : std::true_type {};
