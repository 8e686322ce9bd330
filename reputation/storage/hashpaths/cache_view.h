// The provider's view of the persistent reputation cache (what the provider's load,
// save, dump and limits steps call) and the decoded entries its dump reads. Kept apart
// from the provider's other seams so the cache can implement it without them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace rvn_provider {

struct CacheEntryView;
struct CacheAttribute;

// The persistent reputation cache.
class IHashPaths {
public:
    virtual ~IHashPaths() = default;
    virtual std::uint64_t entry_count() = 0;
    virtual void pause() = 0;
    virtual void resume() = 0;
    virtual void stop() = 0;
    virtual std::uint64_t last_change_time() = 0;
    virtual void lock() = 0;
    virtual void unlock() = 0;
    // Under the lock held by the caller.
    virtual std::int32_t save_file(const std::u16string& path, std::uint64_t header_time) = 0;

    // False when the limits are not taken.
    virtual bool set_limits(std::uint32_t, std::uint32_t, std::uint32_t) = 0;
    virtual void clear_entries() = 0;
    // Stores the items into the path's file entry, creating it (false: not stored).
    virtual bool store_file_items(const std::u16string&, const std::vector<CacheAttribute>&) = 0;
    // Every entry in the cache's own order, under the lock held by the caller.
    virtual void for_each_entry(const std::function<void(const CacheEntryView&)>&) = 0;

    // The cache load step (model/programs).
    virtual std::int32_t load_file(const std::u16string& path, std::uint64_t& last_change, std::uint32_t options) = 0;
    // Links the loaded entries into their lists ("FR" entries into the per-type maps).
    virtual void rebuild_lists() = 0;
    virtual void prune_sets() = 0;
};

// One typed attribute of a cache entry, its payload decoded (types: 2 INT32, 3 INT64,
// 4 UINT32, 5 UINT64, 6 wide string, 7 narrow string, 8 buffer).
struct CacheAttribute {
    std::uint32_t id = 0;
    std::uint8_t type = 0;
    bool has_value = false;
    std::uint64_t scalar = 0;
    std::u16string wide;
    std::string narrow;
    std::vector<std::uint8_t> bytes;
};

// What the cache dump reads of an entry: its key and, for certificate, file and hash
// entries, the packed fields and the attribute map (in key order).
struct CacheEntryView {
    enum class Class { other, cert, file, hash };
    std::u16string key;
    Class object_class = Class::other;  // the class of the entry's object
    std::uint8_t reputation = 0;        // bit 7: the final mark
    std::uint8_t flag_byte = 0;
    std::uint64_t create_epoch = 0;
    std::uint64_t file_type = 0;
    std::uint32_t reputation_count = 0;
    std::uint32_t rule_flags = 0;
    std::uint64_t usn = 0;
    std::vector<CacheAttribute> attributes;
};

}  // namespace rvn_provider
