// The per-volume store: the verdicts of one priority, grouped by volume and keyed by file
// id, loaded from and written back to one store file by a worker thread of its own, which
// also applies queued sets, prunes, trims, flushes and unloads an idle store.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "vazavozer/base/records.h"
#include "vazavozer/cache/timed_shared_mutex.h"
#include "vazavozer/io/volume.h"
#include "vazavozer/store/store_file.h"

namespace nqa::caching {

enum class prune_status : std::uint32_t { started = 0, stopped = 1 };

using prune_status_fn = std::function<void(prune_status, cache_priority)>;
using erase_notify_fn = std::function<std::error_code(std::uint32_t name_cache_key)>;

// The store's time: milliseconds since 1970 UTC, and the wait of the worker on it. Tests
// give a clock of their own and move it by hand.
class store_clock {
public:
    virtual ~store_clock() = default;
    virtual std::uint64_t now_ms() = 0;
    // Waits on `cv` (with `lock` held) until woken or until the clock reaches `deadline_ms`.
    virtual void wait_until(std::condition_variable_any& cv, std::unique_lock<timed_shared_mutex>& lock,
                            std::uint64_t deadline_ms) = 0;
};
store_clock& system_store_clock();

class cache_store {
public:
    virtual ~cache_store() = default;
    virtual std::error_code set(const std::u16string& path, const file_info& file, const cache_entry& verdict,
                                const time_to_live& ttl_seconds, std::uint32_t name_cache_key) = 0;
    virtual cached_result get(const std::u16string& path, const file_info& file) = 0;
    virtual std::error_code erase(const std::u16string& path, const file_info& file) = 0;
    virtual bool prune() = 0;
    virtual void reset() = 0;
};

std::unique_ptr<cache_store> make_store(cache_priority priority, const cache_store_settings& settings,
                                        const volume& vol, prune_status_fn prune_status_changed,
                                        erase_notify_fn erase_notify);

struct pending_set {
    file_info file;
    store_entry entry;
};

// What the worker decides to do next.
enum class store_decision : int { idle = 0, waiting = 1, stop = 2, load = 3, apply = 4, prune = 5, trim = 6,
                                  flush = 7, unload = 8 };

class cache_store_impl final : public cache_store {
public:
    using hook_fn = std::function<void()>;
    // Told each time the worker acted, and each time it is about to wait (idle or waiting).
    using worker_observer_fn = std::function<void(store_decision)>;

    cache_store_impl(cache_priority priority, cache_store_settings settings, erase_notify_fn erase_notify,
                     const volume& vol, std::unique_ptr<cache_store_io> io, prune_status_fn prune_status_changed,
                     hook_fn after_trim = {}, hook_fn after_apply = {}, store_clock* clock = nullptr,
                     worker_observer_fn observer = {});
    ~cache_store_impl() override;
    cache_store_impl(const cache_store_impl&) = delete;
    cache_store_impl& operator=(const cache_store_impl&) = delete;

    std::error_code set(const std::u16string& path, const file_info& file, const cache_entry& verdict,
                        const time_to_live& ttl_seconds, std::uint32_t name_cache_key) override;
    cached_result get(const std::u16string& path, const file_info& file) override;
    std::error_code erase(const std::u16string& path, const file_info& file) override;
    bool prune() override;
    void reset() override;

    // Wakes the worker (a test that moved its clock).
    void wake();
    std::uint64_t total() const { return total_.load(); }
    std::uint64_t dirty_count();

private:
    using clock_type = std::chrono::steady_clock;
    clock_type::time_point lock_deadline() const;
    bool wait_for_load();
    void lock_both(std::unique_lock<timed_shared_mutex>& state, std::unique_lock<timed_shared_mutex>& data);
    cached_result check_entry(store_entry& entry, const file_info& file, std::uint64_t now, bool atomic_access);
    // Whether the volume map holds this very verdict for the file, with a life at most this
    // much longer: the same verdict saved again with the life a hit found left. Saving it
    // would change nothing but shorten that life by the part of a second the remaining life
    // is counted without, and give the worker work and the store file a rewrite per hit.
    static constexpr std::uint64_t kResaveSlackMs = 2000;
    bool holds_already(const file_info& file, const store_entry& entry);

    void worker();
    store_decision decide(std::uint64_t now);
    std::uint64_t wait_time(std::uint64_t now) const;
    void act(store_decision d, std::unique_lock<timed_shared_mutex>& lock);
    void do_load(std::unique_lock<timed_shared_mutex>& lock);
    void do_apply(std::unique_lock<timed_shared_mutex>& lock);
    void do_prune(std::unique_lock<timed_shared_mutex>& lock);
    void do_trim(std::unique_lock<timed_shared_mutex>& lock);
    void do_flush(std::unique_lock<timed_shared_mutex>& lock);
    void do_unload(std::unique_lock<timed_shared_mutex>& lock);
    void final_flush(std::unique_lock<timed_shared_mutex>& lock);
    std::uint64_t prune_internal();
    std::uint64_t trim();
    void observe(store_decision d);

    const cache_priority priority_;
    const cache_store_settings settings_;
    const erase_notify_fn erase_notify_;
    const volume& volume_;
    std::unique_ptr<cache_store_io> io_;
    const prune_status_fn prune_status_changed_;
    const hook_fn after_trim_;
    const hook_fn after_apply_;
    store_clock& clock_;
    const worker_observer_fn observer_;

    timed_shared_mutex data_lock_;
    store_volume_table volumes_;
    std::atomic<std::uint64_t> total_{0};

    timed_shared_mutex state_lock_;
    std::condition_variable_any wake_;
    std::thread worker_;
    // Written under the state lock; read without it by a get's wait for the load.
    std::atomic<std::uint32_t> load_state_{0};  // 0 unloaded, 1 load requested, 2 loaded
    bool stop_ = false;
    std::uint64_t dirty_ = 0;
    std::atomic<std::uint64_t> last_access_{0};  // a get's hit stores it without the state lock
    std::atomic<std::uint64_t> applies_{0};  // queues taken by the worker (under both locks)
    std::uint64_t last_change_ = 0;
    bool pruned_ = false;
    std::optional<std::uint64_t> next_prune_;
    std::deque<pending_set> pending_;
};

}  // namespace nqa::caching
