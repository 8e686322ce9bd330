// The library's own verdict cache behind the front: a high- and a low-priority store, the
// hash cache, and the volume service that turns a path into a file identity.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>

#include "vazavozer/base/records.h"
#include "vazavozer/cache/cache_store.h"
#include "vazavozer/cache/hash_cache.h"

namespace nqa::caching {

class internal_cache {
public:
    virtual ~internal_cache() = default;
    virtual std::error_code set(const std::u16string& path, const cache_entry& entry, cache_priority priority,
                                const time_to_live& ttl, std::uint32_t name_cache_key,
                                const std::optional<file_info>& file) = 0;
    // `opened`: the file as the caller opened it by that path, when it did (one open less).
    virtual cached_result get(const std::u16string& path, bool search_both, file_info& file_out,
                              cache_priority& found, const file_handle* opened = nullptr) = 0;
    // The same for a file whose identity the caller took already (from the descriptor it
    // holds): nothing is opened.
    virtual cached_result get_identified(const std::u16string& path, bool search_both, const file_info& file,
                                         cache_priority& found) = 0;
    virtual std::error_code erase(const std::u16string& path) = 0;
    virtual void prune() = 0;
    virtual void reset() = 0;
    virtual void set_prune_callback(std::function<void()> callback) = 0;
    // The file's identity: of the file the host's descriptor holds when one is given (>= 0:
    // the file a scan reads), else of the file the path names now.
    virtual result<file_info> identify(const std::u16string& path, int descriptor) = 0;
};

using store_factory_fn = std::function<std::unique_ptr<cache_store>(
    cache_priority, const cache_store_settings&, const volume&, prune_status_fn, erase_notify_fn)>;

std::unique_ptr<internal_cache> make_internal_cache(const cache_settings& settings, erase_notify_fn name_cache_eraser);

class internal_cache_impl final : public internal_cache {
public:
    // Identities of files whose look-up missed, kept until their verdict is set.
    static constexpr std::size_t max_pending_identities = 4096;

    internal_cache_impl(const cache_settings& settings, std::unique_ptr<hash_cache> hashes,
                        erase_notify_fn name_cache_eraser, std::unique_ptr<volume> offered_volume,
                        const store_factory_fn& make);
    ~internal_cache_impl() override;

    std::error_code set(const std::u16string& path, const cache_entry& entry, cache_priority priority,
                        const time_to_live& ttl, std::uint32_t name_cache_key,
                        const std::optional<file_info>& file) override;
    cached_result get(const std::u16string& path, bool search_both, file_info& file_out,
                      cache_priority& found, const file_handle* opened = nullptr) override;
    cached_result get_identified(const std::u16string& path, bool search_both, const file_info& file,
                                 cache_priority& found) override;
    std::error_code erase(const std::u16string& path) override;
    void prune() override;
    void reset() override;
    void set_prune_callback(std::function<void()> callback) override;
    result<file_info> identify(const std::u16string& path, int descriptor) override;

    void prune_status_changed(prune_status status, cache_priority priority);
    const cache_settings& settings() const { return settings_; }

private:
    cache_store& store_of(cache_priority priority) { return priority == cache_priority::high ? *high_ : *low_; }
    // The identity a missing look-up saw (absent: the path was erased since).
    void remember(const std::u16string& path, std::optional<file_info> file);
    // Takes the remembered identity: none known, or the one (or the erase) seen.
    std::optional<std::optional<file_info>> take_remembered(const std::u16string& path);

    cache_settings settings_;
    std::unique_ptr<volume> own_volume_;
    std::unique_ptr<cache_store> high_;
    std::unique_ptr<cache_store> low_;
    const volume* volume_ = nullptr;
    std::mutex mutex_;
    std::uint64_t pruning_ = 0;
    std::function<void()> prune_callback_;
    std::unique_ptr<hash_cache> hashes_;

    std::mutex seen_mutex_;
    std::list<std::u16string> seen_order_;
    struct seen_identity {
        std::optional<file_info> file;
        std::list<std::u16string>::iterator order;
    };
    std::unordered_map<std::u16string, seen_identity> seen_;
};

}  // namespace nqa::caching
