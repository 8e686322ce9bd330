// The hash cache: verdicts by the SHA-256 of a file's content, so that a verdict survives a
// change of identity (a copy, a rewrite with the same bytes). Capacity 0 switches it off.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <vector>

#include "vazavozer/base/records.h"
#include "vazavozer/base/result.h"

namespace nqa::caching {

class hash_cache {
public:
    virtual ~hash_cache() = default;
    virtual std::error_code set(const std::u16string& path, const cache_entry& verdict) = 0;
    virtual keelbase::v1::result<std::optional<cache_entry>> get(const std::u16string& path) = 0;
    virtual std::error_code erase(const std::u16string& path) = 0;
    virtual void reset() = 0;
};

// The SHA-256 of the file at a path (the crypto service's file digest).
using file_digest_fn = std::function<keelbase::v1::result<std::vector<std::uint8_t>>(const std::u16string& path)>;
// Ticks of 100 ns since 1970 UTC.
using tick_clock_fn = std::function<std::int64_t()>;

struct hash_entry {
    std::vector<std::uint8_t> digest;
    std::int64_t set_time = 0;
    cache_entry verdict;
};

class hash_cache_impl final : public hash_cache {
public:
    // `keep_alive` holds whatever `digest` needs (the crypto service) for the cache's life.
    hash_cache_impl(std::uint64_t capacity, std::uint64_t trim_count, file_digest_fn digest,
                    std::shared_ptr<void> keep_alive = {}, tick_clock_fn clock = {});
    std::error_code set(const std::u16string& path, const cache_entry& verdict) override;
    keelbase::v1::result<std::optional<cache_entry>> get(const std::u16string& path) override;
    std::error_code erase(const std::u16string& path) override;
    void reset() override;
    std::size_t size() const;

private:
    keelbase::v1::result<std::vector<std::uint8_t>> get_hash(const std::u16string& path);

    const std::uint64_t capacity_;
    const std::uint64_t trim_count_;
    file_digest_fn digest_;
    std::shared_ptr<void> keep_alive_;
    tick_clock_fn clock_;
    std::vector<hash_entry> entries_;
    mutable std::shared_mutex lock_;
};

}  // namespace nqa::caching
