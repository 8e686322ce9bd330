// The file-system filter's name cache as the front sees it: verdicts held as per-file
// attributes. The library's cache handle uses the null name cache, which supports nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

#include "vazavozer/base/records.h"
#include "vazavozer/base/result.h"

namespace nqa::caching {

class name_cache {
public:
    virtual ~name_cache() = default;
    virtual keelbase::v1::result<std::uint32_t> set(const std::u16string& path, const cache_entry& entry,
                                                    cache_priority priority, const time_to_live& ttl) = 0;
    virtual cached_result get(const std::u16string& path, cache_priority priority) = 0;
    virtual std::error_code erase(const std::u16string& path) = 0;
    virtual std::error_code erase_by_key(std::uint32_t key) = 0;
    virtual std::error_code reset() = 0;
};

// Every operation answers generic 129 (not supported).
class null_name_cache final : public name_cache {
public:
    keelbase::v1::result<std::uint32_t> set(const std::u16string&, const cache_entry&, cache_priority,
                                            const time_to_live&) override {
        return not_supported();
    }
    cached_result get(const std::u16string&, cache_priority) override { return not_supported(); }
    std::error_code erase(const std::u16string&) override { return not_supported(); }
    std::error_code erase_by_key(std::uint32_t) override { return not_supported(); }
    std::error_code reset() override { return not_supported(); }
    static std::error_code not_supported() { return {129, std::generic_category()}; }
};

// The filter library's name cache; one that answers "namecache is not available" to
// everything when the library cannot be loaded.
std::unique_ptr<name_cache> make_namecache_api();

}  // namespace nqa::caching
