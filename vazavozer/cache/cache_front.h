// The verdict cache as the rest of the library sees it: the name cache first, then the
// internal cache; which verdicts go where and for how long.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "vazavozer/base/records.h"
#include "vazavozer/base/stop_watch.h"
#include "vazavozer/cache/internal_cache.h"
#include "vazavozer/cache/name_cache.h"
#include "vazavozer/io/file_io.h"

namespace nqa {

class cache {
public:
    virtual ~cache() = default;
    virtual std::error_code set(const std::u16string& path, const cache_entry& entry, cache_priority priority) = 0;
    virtual cached_result get(const file_handle& file, const std::u16string& path, const file_details& details,
                              cache_priority priority) = 0;
    virtual cached_result get(const std::u16string& path, cache_priority priority) = 0;
    // The look-up for a file whose identity was taken from its descriptor (`identify`):
    // the path is not opened again.
    virtual cached_result get(const std::u16string& path, const file_info& file, cache_priority priority) = 0;
    virtual void erase(const std::u16string& path) = 0;
    virtual void prune() = 0;
    virtual void reset() = 0;
    virtual void set_prune_callback(std::function<void()> callback) = 0;
    // The identity of the file a scan starts on: the file the host's descriptor holds when
    // one is given (>= 0: the scanned file), else the file the path names now.
    virtual result<file_info> identify(const std::u16string& path, int descriptor) = 0;
    // Set for the file as its scan found it (`identify` then): a file written since does
    // not inherit the verdict.
    virtual std::error_code set(const std::u16string& path, const cache_entry& entry, cache_priority priority,
                                const file_info& scanned) = 0;
};

namespace caching {

class cache_impl final : public cache {
public:
    // "make cache": a name cache or internal cache the caller offers is owned (the settings'
    // name cache, when named, is used without being owned).
    cache_impl(const cache_settings& settings, std::unique_ptr<name_cache> offered_names = {},
               std::unique_ptr<internal_cache> offered_internal = {});
    ~cache_impl() override;

    std::error_code set(const std::u16string& path, const cache_entry& entry, cache_priority priority) override;
    cached_result get(const file_handle& file, const std::u16string& path, const file_details& details,
                      cache_priority priority) override;
    cached_result get(const std::u16string& path, cache_priority priority) override;
    cached_result get(const std::u16string& path, const file_info& file, cache_priority priority) override;
    void erase(const std::u16string& path) override;
    void prune() override;
    void reset() override;
    void set_prune_callback(std::function<void()> callback) override;
    result<file_info> identify(const std::u16string& path, int descriptor) override;
    std::error_code set(const std::u16string& path, const cache_entry& entry, cache_priority priority,
                        const file_info& scanned) override;

private:
    bool switched_off(cache_priority priority) const;
    std::error_code set_helper(const std::u16string& path, const cache_entry& entry, cache_priority priority,
                               const time_to_live& ttl, const std::optional<file_info>& file);
    cached_result check_name_cache(const std::u16string& path, cache_priority priority);
    std::error_code push_to_namecache(const std::u16string& path, const cached_verdict& verdict,
                                      const file_info& file, cache_priority priority);
    cached_result found_in_internal(const std::u16string& path, cached_result result, const file_info& file,
                                    cache_priority found, const util::stop_watch& watch);

    cache_settings settings_;
    std::unique_ptr<name_cache> own_names_;
    std::unique_ptr<internal_cache> internal_;
    name_cache* names_ = nullptr;
};

}  // namespace caching
}  // namespace nqa
