/*
 * Keeps verdicts in a flat vector keyed by file digest: set, get and erase each digest the file
 * first, then scan the entries for a match. The digest is taken before the lock, so that reading a
 * large file holds up no other caller. Look-ups share the lock, changes take it alone. A full
 * cache drops the entries that were set longest ago.
 */
#include "vazavozer/cache/hash_cache.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "host/win/errors.h"
#include "vazavozer/base/error.h"
#include "vazavozer/base/log.h"

namespace nqa::caching {

namespace {

// Nanoseconds divided by 100: one second, 1,000,000,000 ns, gives 10,000,000 ticks.
std::int64_t system_ticks() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
               .count() /
           100;
}

}  // namespace

// With a trim count of 20 and a capacity of 5, the count kept is 5, so a trim empties the cache.
// An empty clock falls back to the system time.
hash_cache_impl::hash_cache_impl(std::uint64_t capacity, std::uint64_t trim_count, file_digest_fn digest,
                                 std::shared_ptr<void> keep_alive, tick_clock_fn clock)
    : capacity_(capacity),
      // A trim never removes more than the cache can hold.
      trim_count_(std::min(trim_count, capacity)),
      digest_(std::move(digest)),
      keep_alive_(std::move(keep_alive)),
      clock_(clock ? std::move(clock) : tick_clock_fn(&system_ticks)) {}

keelbase::v1::result<std::vector<std::uint8_t>> hash_cache_impl::get_hash(const std::u16string& path) {
    auto digest = digest_(path);
    if (!digest) {
        const bool shared = digest.error() == keelbase::v1::make_win32_error(ERROR_SHARING_VIOLATION);
        KB_REPORT(digest.error(), u"cache",
                  shared ? keelbase::v1::log_level_trace : keelbase::v1::log_level_failure,
                  u"failed to get hash for '%ls'", path);
    }
    return digest;
}

std::error_code hash_cache_impl::set(const std::u16string& path, const cache_entry& verdict) {
    if (capacity_ == 0) return {};
    auto digest = get_hash(path);
    if (!digest) return digest.error();
    std::unique_lock lock(lock_);
    // The trim comes before the search, even when the digest is already held. With capacity 100
    // and a trim count of 20, the sort puts the newest first, the last 20 go and 80 stay; a digest
    // dropped here is added again below.
    if (entries_.size() >= capacity_) {
        std::sort(entries_.begin(), entries_.end(),
                  [](const hash_entry& a, const hash_entry& b) { return a.set_time > b.set_time; });
        entries_.resize(entries_.size() - std::min<std::size_t>(trim_count_, entries_.size()));
        KB_LOG(keelbase::v1::log_level_trace, u"[cache] trimmed %zu items from hash cache, %zu left",
               static_cast<std::size_t>(trim_count_), entries_.size());
    }
    const auto it = std::find_if(entries_.begin(), entries_.end(),
                                 [&](const hash_entry& e) { return e.digest == *digest; });
    // Updating in place keeps one entry per digest, and the new time protects it from the next
    // trim.
    if (it != entries_.end()) {
        it->verdict = verdict;
        it->set_time = clock_();
    } else {
        entries_.push_back({std::move(*digest), clock_(), verdict});
    }
    return {};
}

keelbase::v1::result<std::optional<cache_entry>> hash_cache_impl::get(const std::u16string& path) {
    if (capacity_ == 0) return std::optional<cache_entry>();
    auto digest = get_hash(path);
    if (!digest) return digest.error();
    std::shared_lock lock(lock_);
    // A hit leaves set_time alone, as the shared lock allows no writes: age counts from the last
    // set, not the last use.
    const auto it = std::find_if(entries_.begin(), entries_.end(),
                                 [&](const hash_entry& e) { return e.digest == *digest; });
    if (it == entries_.end()) return std::optional<cache_entry>();
    return std::optional<cache_entry>(it->verdict);
}

std::error_code hash_cache_impl::erase(const std::u16string& path) {
    if (capacity_ == 0) return {};
    auto digest = get_hash(path);
    if (!digest) return digest.error();
    std::unique_lock lock(lock_);
    // Matches the bytes the file holds now; a verdict for its earlier content stays under its own
    // digest. No match is still success.
    std::erase_if(entries_, [&](const hash_entry& e) { return e.digest == *digest; });
    KB_LOG(keelbase::v1::log_level_trace, u"[cache] erased hash for '%ls'", path);
    return {};
}

void hash_cache_impl::reset() {
    std::unique_lock lock(lock_);
    const std::size_t n = entries_.size();
    entries_.clear();
    KB_LOG(keelbase::v1::log_level_trace, u"[cache] %zu hashes were reset", n);
}

std::size_t hash_cache_impl::size() const {
    std::shared_lock lock(lock_);
    return entries_.size();
}

}  // namespace nqa::caching
