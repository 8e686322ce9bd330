/*
 * Keeps file verdicts by volume and file id in an in-memory map, which one worker thread loads
 * from storage and writes back through io_. A set joins a queue that the worker later moves into
 * the map; a get reads the map first and then the queue. state_lock_ guards the queue and the
 * count of unwritten changes, data_lock_ guards the map, and wake_ signals both the worker and the
 * callers waiting for a load. get, erase, prune and reset first wait until the map is loaded. The
 * destructor stops the worker, which tries to write outstanding changes before it ends.
 */
#include "vazavozer/cache/cache_store.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <vector>

#include "vazavozer/base/error.h"
#include "vazavozer/base/log.h"
#include "vazavozer/base/stop_watch.h"
#include "vazavozer/base/util.h"

namespace nqa::caching {

namespace {

using keelbase::v1::log_level_failure;
using keelbase::v1::log_level_trace;
using state_lock = std::unique_lock<timed_shared_mutex>;

// A set without a time to live lives 36500 days.
constexpr std::uint64_t kForeverSeconds = 3153600000ull;
// The same 36500 days in milliseconds. As nanoseconds this is about 3.15e18, still below the
// 9.22e18 a signed 64-bit count holds, so a capped wait does not overflow there.
constexpr std::uint64_t kLongestWaitMs = 3153600000000ull;

// Returns the largest value instead of wrapping round: a wrapped expiry or deadline would lie in
// the past. The test subtracts rather than adds, so it cannot overflow itself.
std::uint64_t add_saturated(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Time for expiries and deadlines comes from the wall clock: expiries are written with the entries
// and must keep their meaning after a restart, which a clock counting from boot would not give.
class system_clock_impl final : public store_clock {
public:
    std::uint64_t now_ms() override {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
    }
    // The lock is released while waiting and held again on return. The wait can end early, through
    // a notification, a spurious wake-up or the cap, so the caller has to test its condition and
    // the deadline again.
    void wait_until(std::condition_variable_any& cv, state_lock& lock, std::uint64_t deadline_ms) override {
        const std::uint64_t now = now_ms();
        if (deadline_ms <= now) return;
        cv.wait_for(lock, std::chrono::milliseconds(std::min(deadline_ms - now, kLongestWaitMs)));
    }
};

std::error_code cache_err(cache_error e) { return make_error_code(e); }

// Relaxed order is enough: the access time only ranks entries for trimming, and no other data is
// published through it. It pairs with the atomic store in `check_entry`.
std::uint64_t load_access(const std::uint64_t& field) {
    return std::atomic_ref<const std::uint64_t>(field).load(std::memory_order_relaxed);
}

// A copy of the volume map to write without holding its lock; the access times that gets
// change under the shared lock are read atomically.
store_volume_table snapshot(const store_volume_table& volumes) {
    store_volume_table copy;
    copy.reserve(volumes.size());
    for (const auto& [name, vol] : volumes) {
        auto v = std::make_unique<store_volume>();
        v->journal_id = vol->journal_id;
        v->system_volume = vol->system_volume;
        for (const auto& [id, e] : vol->entries) {
            // Field by field: a plain copy would read accessed_ms beside a reader's store.
            store_entry c;
            c.file_id = e.file_id;
            c.usn = e.usn;
            c.expires_ms = e.expires_ms;
            c.accessed_ms = load_access(e.accessed_ms);
            c.kind = e.kind;
            c.context = e.context;
            c.name_cache_key = e.name_cache_key;
            v->entries.emplace_hint(v->entries.end(), id, c);
        }
        copy.emplace(name, std::move(v));
    }
    return copy;
}

}  // namespace

// One clock for all stores that are given none; the local static is built on first use, and the
// language makes that safe between threads.
store_clock& system_store_clock() {
    static system_clock_impl clock;
    return clock;
}

// A clock passed in is kept by reference and must outlive the store. load_state_ is 0 for not
// loaded, 1 for load requested and 2 for loaded: a high priority store asks for its load here,
// another one waits for its first use. The worker starts last, when the state it reads is
// complete, and with a max of 0 it does not start at all.
cache_store_impl::cache_store_impl(cache_priority priority, cache_store_settings settings,
                                   erase_notify_fn erase_notify, const volume& vol,
                                   std::unique_ptr<cache_store_io> io, prune_status_fn prune_status_changed,
                                   hook_fn after_trim, hook_fn after_apply, store_clock* clock,
                                   worker_observer_fn observer)
    : priority_(priority),
      settings_(std::move(settings)),
      erase_notify_(std::move(erase_notify)),
      volume_(vol),
      io_(std::move(io)),
      prune_status_changed_(std::move(prune_status_changed)),
      after_trim_(std::move(after_trim)),
      after_apply_(std::move(after_apply)),
      clock_(clock ? *clock : system_store_clock()),
      observer_(std::move(observer)) {
    volumes_.max_load_factor(1.0f);
    volumes_.rehash(8);
    KB_LOG(log_level_trace, u"[%ls] initializing cache with settings: max: %llu, max_dirties: %u, flush wait: %lld ms",
           settings_.name, settings_.max, settings_.max_dirties, static_cast<long long>(settings_.flush_wait));
    load_state_ = priority_ == cache_priority::high ? 1 : 0;
    if (settings_.max != 0) worker_ = std::thread([this] { worker(); });
}

cache_store_impl::~cache_store_impl() {
    if (worker_.joinable()) {
        {
            // stop_ changes under the lock because the worker holds it from its decision until it
            // sleeps; set without it, the flag and its notification could fall in between and the
            // join would wait for the next deadline.
            state_lock lock(state_lock_);
            stop_ = true;
        }
        wake_.notify_all();
        worker_.join();
    }
}

// Each call starts a new period, so an operation that takes several locks can wait the timeout
// several times over. It uses clock_type, not the replaceable clock_.
cache_store_impl::clock_type::time_point cache_store_impl::lock_deadline() const {
    return clock_type::now() + std::chrono::milliseconds(settings_.lock_timeout_ms);
}

// Taking and dropping the lock is not idle: it waits until the worker is asleep or has yet to
// decide, so the notification cannot slip in between its decision and its sleep.
void cache_store_impl::wake() {
    {
        state_lock lock(state_lock_);
    }
    wake_.notify_all();
}

std::uint64_t cache_store_impl::dirty_count() {
    state_lock lock(state_lock_);
    return dirty_;
}

// Returns true once the map is loaded, and asks for the load itself when nobody has. False means
// that the lock or the load took too long, or that the store is stopping.
bool cache_store_impl::wait_for_load() {
    // Loaded: every get asks, and needs no lock to know.
    if (load_state_.load(std::memory_order_acquire) == 2) return true;
    state_lock lock(state_lock_, lock_deadline());
    if (!lock.owns_lock()) return false;
    if (load_state_ == 2) return true;
    if (load_state_ == 0) {
        load_state_ = 1;
        lock.unlock();
        wake_.notify_all();
        // The worker can have finished the load before the lock is back; the predicate below is
        // tested before any sleep, so a notification already sent is not missed.
        lock.lock();
    }
    // The load gets a full period of its own: with a timeout of 100 ms, a caller can spend 100 ms
    // on the lock and another 100 ms here.
    const auto deadline = lock_deadline();
    wake_.wait_until(lock, deadline, [this] { return load_state_ == 2 || stop_; });
    return load_state_ == 2;
}

// Blocks on one lock only while the other is free, and merely tries the second. A caller waiting
// for a long apply therefore does not keep the queue locked against new sets. There is no time
// limit, unlike in `get` and `set`.
void cache_store_impl::lock_both(state_lock& state, state_lock& data) {
    // Both exclusively, in either order, without an ordering deadlock.
    for (;;) {
        state.lock();
        if (data.try_lock()) return;
        state.unlock();
        data.lock();
        if (state.try_lock()) return;
        data.unlock();
        std::this_thread::yield();
    }
}

// Success means the verdict is queued or already held, not that it is in the map or in storage.
// The path is not used; volume, journal id and file id identify the file.
std::error_code cache_store_impl::set(const std::u16string&, const file_info& file, const cache_entry& verdict,
                                      const time_to_live& ttl_seconds, std::uint32_t name_cache_key) {
    // With no worker, a set would never be applied.
    if (settings_.max == 0) return cache_err(cache_error::store_disabled);
    const std::uint64_t now = clock_.now_ms();
    // A negative time to live counts as 0. Such an entry expires at `now` and is still valid
    // within that millisecond, since `check_entry` rejects only expiries before the current time.
    const std::uint64_t ttl = ttl_seconds ? static_cast<std::uint64_t>(std::max<std::int64_t>(*ttl_seconds, 0))
                                          : kForeverSeconds;
    // The multiplication is tested first because it could wrap. With 60 s at time 1000000 the
    // entry expires at 1060000; a product too large becomes the maximum, and `add_saturated` keeps
    // it there.
    const std::uint64_t ttl_ms = ttl > std::numeric_limits<std::uint64_t>::max() / 1000
                                     ? std::numeric_limits<std::uint64_t>::max()
                                     : ttl * 1000;
    store_entry entry;
    entry.file_id = file.file_id;
    entry.usn = file.usn;
    entry.expires_ms = add_saturated(now, ttl_ms);
    entry.accessed_ms = now;
    entry.kind = static_cast<std::uint16_t>(verdict.rep);
    // Only the low 16 bits of the context are kept, the width of the stored field: 0x12345 is
    // stored as 0x2345.
    entry.context = static_cast<std::uint16_t>(verdict.context & 0xFFFF);
    entry.name_cache_key = name_cache_key;
    // Done before the state lock is taken, so repeating a known verdict neither queues anything
    // nor causes another write to storage.
    if (holds_already(file, entry)) return {};
    state_lock lock(state_lock_, lock_deadline());
    if (!lock.owns_lock()) return cache_err(cache_error::set_lock_timeout);
    // The worker was woken when the queue stopped being empty; it takes all of it at once.
    const bool wake = pending_.empty() || load_state_ == 0;
    pending_.push_back({file, entry});
    // Asks for the load but does not wait for it. `decide` puts load before apply, so the queued
    // set goes in after the stored content and replaces an older entry of the same file.
    if (load_state_ != 2) load_state_ = 1;
    lock.unlock();
    if (wake) wake_.notify_all();
    return {};
}

// True when the map has the same verdict for the same file state and its expiry is equal or later
// by less than kResaveSlackMs. A set that would lengthen the entry's life, even by 1 ms, is
// queued, and so is one that shortens it by the slack or more. Comparing the expiries first keeps
// the unsigned subtraction from wrapping.
bool cache_store_impl::holds_already(const file_info& file, const store_entry& entry) {
    // Never waits: with the worker in the map, the set is queued as any other.
    std::shared_lock<timed_shared_mutex> data(data_lock_, std::try_to_lock);
    if (!data.owns_lock()) return false;
    const auto vol = volumes_.find(file.volume);
    if (vol == volumes_.end() || vol->second->journal_id != file.journal_id) return false;
    const auto it = vol->second->entries.find(file.file_id);
    if (it == vol->second->entries.end()) return false;
    const store_entry& held = it->second;
    return held.usn == entry.usn && held.kind == entry.kind && held.context == entry.context &&
           held.name_cache_key == entry.name_cache_key && entry.expires_ms <= held.expires_ms &&
           held.expires_ms - entry.expires_ms < kResaveSlackMs;
}

// A changed usn is reported before expiry, so an entry that is both changed and expired gives
// `modified`. Nothing is removed here. atomic_access is for entries in the map, which other
// readers share; a private copy needs no access time.
cached_result cache_store_impl::check_entry(store_entry& entry, const file_info& file, std::uint64_t now,
                                            bool atomic_access) {
    if (entry.usn != file.usn) return cache_err(cache_error::modified);
    if (entry.expires_ms < now) return cache_err(cache_error::expired);
    if (atomic_access) {
        // The same file looked up on many threads: its entry is written once per millisecond.
        std::atomic_ref<std::uint64_t> accessed(entry.accessed_ms);
        if (accessed.load(std::memory_order_relaxed) != now) accessed.store(now, std::memory_order_relaxed);
    }
    cached_verdict v;
    v.entry.rep = static_cast<cache_rep>(entry.kind);
    v.entry.context = entry.context;
    v.expiry_ms = entry.expires_ms;
    return v;
}

// Looks in the map and, only if the file is not there, in the queue of sets not yet applied. An
// entry found in the map but modified or expired is answered as such without a look at the queue.
cached_result cache_store_impl::get(const std::u16string&, const file_info& file) {
    if (settings_.max == 0) return cache_err(cache_error::store_disabled);
    if (!wait_for_load()) return cache_err(cache_error::get_load_timeout);
    const std::uint64_t now = clock_.now_ms();
    auto from_map = [&]() -> cached_result {
        std::shared_lock<timed_shared_mutex> data(data_lock_, lock_deadline());
        if (!data.owns_lock()) return cache_err(cache_error::get_lock_timeout);
        const auto vol = volumes_.find(file.volume);
        if (vol == volumes_.end()) return cache_err(cache_error::not_cached);
        const auto it = vol->second->entries.find(file.file_id);
        if (it == vol->second->entries.end()) return cache_err(cache_error::not_cached);
        // An entry of an earlier change journal of the volume proves nothing.
        return vol->second->journal_id != file.journal_id ? cache_err(cache_error::modified)
                                                          : check_entry(it->second, file, now, true);
    };
    // Read before the map, so that an apply running between the two look-ups shows as a changed
    // number. Read afterwards, it could already include that apply, and an entry that had just
    // left the queue would be missed in both places.
    const std::uint64_t applies_before = applies_.load(std::memory_order_relaxed);
    cached_result result = from_map();
    if (!result && result.error() == cache_err(cache_error::get_lock_timeout)) return result;
    if (!result && result.error() == cache_err(cache_error::not_cached)) {
        std::shared_lock<timed_shared_mutex> state(state_lock_, lock_deadline());
        if (!state.owns_lock()) return cache_err(cache_error::get_lock_timeout);
        // Relaxed order suffices here: the worker raises the counter while holding state_lock_
        // exclusively, and this read holds it shared.
        bool moved = applies_.load(std::memory_order_relaxed) != applies_before;
        for (const pending_set& p : pending_) {
            if (p.file.volume != file.volume || p.file.journal_id != file.journal_id ||
                p.file.file_id != file.file_id)
                continue;
            // `check_entry` takes an entry it may change, while the queue is held under a shared
            // lock only, so it works on a copy.
            store_entry copy = p.entry;
            cached_result r = check_entry(copy, file, now, false);
            if (r) {
                result = r;
                moved = false;
                break;
            }
        }
        state.unlock();
        // The worker took the queue into the map after the map was read: read it again.
        if (moved) result = from_map();
    }
    // Written only when the clock moved: a line every look-up touches stays shared meanwhile.
    if (result && settings_.unload_after_ms && last_access_.load(std::memory_order_relaxed) < now)
        last_access_.store(now, std::memory_order_relaxed);
    return result;
}

// Waits for the load first, or the stored content would bring the entry back later. The journal id
// is not compared, so an entry from an earlier journal of the volume goes too. Dropping just a
// queued set is also success, but leaves dirty_ alone since the map did not change.
std::error_code cache_store_impl::erase(const std::u16string& path, const file_info& file) {
    if (!wait_for_load()) return cache_err(cache_error::get_load_timeout);
    state_lock state(state_lock_, std::defer_lock);
    state_lock data(data_lock_, std::defer_lock);
    lock_both(state, data);
    // Queued sets of the file would bring the verdict back once applied.
    const std::size_t queued = pending_.size();
    std::erase_if(pending_, [&](const pending_set& p) {
        return p.file.volume == file.volume && p.file.file_id == file.file_id;
    });
    const bool dropped_queued = pending_.size() != queued;
    bool erased = false;
    const auto vol = volumes_.find(file.volume);
    if (vol != volumes_.end() && vol->second->entries.erase(file.file_id)) {
        erased = true;
        total_.fetch_sub(1);
        KB_LOG(log_level_trace, u"[%ls] erased '%ls' from cache", settings_.name, path);
        ++dirty_;
        last_change_ = clock_.now_ms();
    }
    data.unlock();
    state.unlock();
    if (erased) wake_.notify_all();
    return erased || dropped_queued ? std::error_code() : cache_err(cache_error::not_cached);
}

// Only makes the prune due now and returns; the worker does the work later, so true does not mean
// that it is finished.
bool cache_store_impl::prune() {
    if (!wait_for_load()) return false;
    {
        state_lock lock(state_lock_);
        next_prune_ = clock_.now_ms();
    }
    wake_.notify_all();
    return true;
}

void cache_store_impl::reset() {
    if (!wait_for_load()) return;
    state_lock state(state_lock_, std::defer_lock);
    state_lock data(data_lock_, std::defer_lock);
    lock_both(state, data);
    const std::uint64_t removed = total_.load();
    // Every dropped entry counts as one change: dropping 500 sets dirty_ to 500, which gives the
    // worker a reason to write the emptied map.
    dirty_ = removed;
    last_change_ = clock_.now_ms();
    volumes_.clear();
    total_ = 0;
    KB_LOG(log_level_trace, u"[%ls] reset erased %llu entries from cache", settings_.name, removed);
    data.unlock();
    state.unlock();
    wake_.notify_all();
}

// ---- the worker ----

void cache_store_impl::observe(store_decision d) {
    if (observer_) observer_(d);
}

// The longest sleep before a timed action can be due: the smallest of the flush wait, the time to
// the next prune and the unload period. An overdue prune gives 0, also because the unsigned
// difference would wrap.
std::uint64_t cache_store_impl::wait_time(std::uint64_t now) const {
    std::uint64_t wait = kLongestWaitMs;
    if (dirty_ != 0) wait = std::min(wait, settings_.flush_wait);
    if (next_prune_) wait = std::min(wait, *next_prune_ > now ? *next_prune_ - now : 0);
    if (settings_.unload_after_ms) wait = std::min(wait, *settings_.unload_after_ms);
    return wait;
}

// The order of the tests is the priority of the actions, and the caller holds state_lock_. Loading
// precedes applying so that stored entries do not overwrite newer sets; applying precedes trim and
// flush so that both see the queued entries.
store_decision cache_store_impl::decide(std::uint64_t now) {
    if (stop_) return store_decision::stop;
    if (load_state_ == 1) return store_decision::load;
    if (!pending_.empty()) return store_decision::apply;
    if (next_prune_ && *next_prune_ <= now) return store_decision::prune;
    if (total_.load() >= settings_.max) return store_decision::trim;
    if (dirty_ >= settings_.max_dirties) {
        KB_LOG(log_level_trace, u"[%ls] trigger flush because current dirties %llu exceeds max (%u)", settings_.name,
               dirty_, settings_.max_dirties);
        return store_decision::flush;
    }
    // With a last change at 10000 and a flush wait of 5000, the flush is due at 15000 and not at
    // 14999. The inner `min` makes the age 0 if the clock was set back, where a plain subtraction
    // would wrap to a huge age.
    if (dirty_ != 0 && now - std::min(now, last_change_) >= settings_.flush_wait) {
        KB_LOG(log_level_trace,
               u"[%ls] trigger flush because %llu ms passed since cache was set, limit is %llu ms, current dirties: %llu",
               settings_.name, now - std::min(now, last_change_), settings_.flush_wait, dirty_);
        return store_decision::flush;
    }
    // A last use of 0 means no hit and no change since the load, so a store nobody has used is not
    // unloaded.
    const std::uint64_t last_use = std::max(last_access_.load(), last_change_);
    if (settings_.unload_after_ms && last_use != 0 && now - std::min(now, last_use) >= *settings_.unload_after_ms)
        return store_decision::unload;
    if (dirty_ != 0 || last_change_ != 0 || last_access_ != 0) return store_decision::waiting;
    return store_decision::idle;
}

// Holds state_lock_ except while sleeping or where an action releases it. Each round picks a
// decision, sleeps while there is nothing to do, acts, and starts again with a new deadline.
void cache_store_impl::worker() {
    keelbase::v1::start_thread(u"nqa: cache store " + settings_.name);
    state_lock lock(state_lock_);
    store_decision previous = store_decision::idle;
    for (;;) {
        if (stop_) break;
        const std::uint64_t start = clock_.now_ms();
        const std::uint64_t deadline = add_saturated(start, wait_time(start));
        store_decision d;
        for (;;) {
            d = decide(clock_.now_ms());
            // Going from idle to waiting leaves the inner loop although no action follows: the
            // deadline was computed when nothing was pending and must be computed again. Once the
            // previous decision was waiting, another waiting just sleeps on.
            const store_decision keep = previous == store_decision::waiting ? store_decision::waiting : store_decision::idle;
            if (d != keep || clock_.now_ms() >= deadline) break;
            observe(d);
            clock_.wait_until(wake_, lock, deadline);
        }
        previous = d;
        if (d == store_decision::stop) break;
        // A failure of one action is reported and the worker goes on: it never ends the
        // program it is loaded into.
        try {
            act(d, lock);
        } catch (const std::exception& e) {
            // An action can throw while it has the lock released, and load_state_ may change only
            // under it.
            if (!lock.owns_lock()) lock.lock();
            keelbase::v1::report_exception(e, KB_REPORT_CONTEXT(settings_.name.c_str(), 0, log_level_failure),
                                           u"store worker");
            if (d == store_decision::load) load_state_ = 2;  // an empty store, not a loop of failed loads
            // Callers in `wait_for_load` see the state 2 set after a failed load and go on at once
            // instead of sitting out their timeout.
            wake_.notify_all();
        }
        if (!lock.owns_lock()) lock.lock();
        if (d != store_decision::idle && d != store_decision::waiting) observe(d);
    }
    try {
        final_flush(lock);
    } catch (const std::exception& e) {
        if (!lock.owns_lock()) lock.lock();
        keelbase::v1::report_exception(e, KB_REPORT_CONTEXT(settings_.name.c_str(), 0, log_level_failure),
                                       u"store worker");
    }
    lock.unlock();
    wake_.notify_all();
}

// Each action is entered with the state lock held and returns with it held, but releases it around
// slow work; one that throws may leave it released. Idle and waiting do nothing.
void cache_store_impl::act(store_decision d, state_lock& lock) {
    switch (d) {
    case store_decision::load: do_load(lock); break;
    case store_decision::apply: do_apply(lock); break;
    case store_decision::prune: do_prune(lock); break;
    case store_decision::trim: do_trim(lock); break;
    case store_decision::flush: do_flush(lock); break;
    case store_decision::unload: do_unload(lock); break;
    default: break;
    }
}

// Storage is read without a lock, so sets can be queued meanwhile. If reading returns an error,
// the map stays as it was and the store still counts as loaded.
void cache_store_impl::do_load(state_lock& lock) {
    lock.unlock();
    auto read = io_->read();
    if (read) {
        std::unique_lock<timed_shared_mutex> data(data_lock_);
        volumes_ = std::move(read->volumes);
        std::uint64_t n = 0;
        for (const auto& [name, vol] : volumes_) n += vol->entries.size();
        total_ = n;
    }
    lock.lock();
    // Set after the map is in place: the lock-free test in `wait_for_load` lets a get through as
    // soon as it sees 2.
    load_state_ = 2;
    dirty_ = 0;
    last_access_ = 0;
    last_change_ = 0;
    // The first prune after a load has its own delay, later ones follow the interval. Without a
    // configured delay no prune is scheduled, though `prune` can still ask for one.
    const auto& delay = pruned_ ? settings_.prune_interval_ms : settings_.first_prune_after_ms;
    next_prune_.reset();
    if (delay) next_prune_ = add_saturated(clock_.now_ms(), *delay);
    wake_.notify_all();
}

void cache_store_impl::do_apply(state_lock& lock) {
    std::deque<pending_set> batch;
    {
        // The map is locked before the queue is emptied: a get that then finds the queue
        // empty looks in the map again and waits there for these entries.
        std::unique_lock<timed_shared_mutex> data(data_lock_);
        batch.swap(pending_);
        applies_.fetch_add(1, std::memory_order_relaxed);
        // From here new sets can be queued while the batch goes in; data_lock_ stays held until
        // all of it is in the map.
        lock.unlock();
        for (pending_set& p : batch) {
            auto& vol = volumes_[p.file.volume];
            if (!vol) {
                vol = std::make_unique<store_volume>();
                vol->journal_id = p.file.journal_id;
                vol->system_volume = p.file.system_volume;
            } else if (vol->journal_id != p.file.journal_id) {
                // The volume was journalled anew: what it held proves nothing any more.
                total_.fetch_sub(vol->entries.size());
                vol->entries.clear();
                vol->journal_id = p.file.journal_id;
            }
            // The batch is applied in queue order, so of several sets for one file the last one
            // stays. Only a new id raises the total.
            auto [it, inserted] = vol->entries.insert_or_assign(p.entry.file_id, p.entry);
            if (inserted) total_.fetch_add(1);
        }
        // The hook runs with the map locked exclusively; a `get` called from it could not read the
        // map.
        if (after_apply_) after_apply_();
    }
    lock.lock();
    // Counts sets, not distinct files: three sets of one file add 3. No flush can run between the
    // change to the map and this line, since both belong to the worker thread.
    dirty_ += batch.size();
    last_change_ = clock_.now_ms();
}

// Both status callbacks run with state_lock_ held, the prune itself without it. The next interval
// starts when the prune ends, not when it began.
void cache_store_impl::do_prune(state_lock& lock) {
    prune_status_changed_(prune_status::started, priority_);
    lock.unlock();
    const std::uint64_t pruned = prune_internal();
    lock.lock();
    pruned_ = true;
    next_prune_.reset();
    if (settings_.prune_interval_ms) next_prune_ = add_saturated(clock_.now_ms(), *settings_.prune_interval_ms);
    dirty_ += pruned;
    prune_status_changed_(prune_status::stopped, priority_);
}

void cache_store_impl::do_trim(state_lock& lock) {
    lock.unlock();
    const std::uint64_t trimmed = trim();
    lock.lock();
    dirty_ += trimmed;
    if (after_trim_) after_trim_();
}

void cache_store_impl::do_flush(state_lock& lock) {
    // The map is copied under its lock while the count is known to match it; what changes
    // while the copy is written stays counted for the next flush.
    store_volume_table copy;
    std::uint64_t written;
    {
        std::shared_lock<timed_shared_mutex> data(data_lock_);
        // `erase` and `reset` need the state lock, which is still held here, so neither can change
        // the map between the count and the copy.
        written = dirty_;
        copy = snapshot(volumes_);
    }
    lock.unlock();
    // The writer reports its own failures; one that throws is reported by the worker. A
    // failed flush is not tried again until something changes.
    std::exception_ptr failure;
    try {
        io_->write(copy);
    } catch (...) {
        failure = std::current_exception();
    }
    lock.lock();
    // If 10 changes were copied and 3 more came during the write, 3 remain. The `min` keeps the
    // count from wrapping when `reset` has put a smaller number there meanwhile. A failure is
    // rethrown only after this, with the lock held again.
    dirty_ -= std::min(dirty_, written);
    if (failure) std::rethrow_exception(failure);
}

void cache_store_impl::do_unload(state_lock& lock) {
    lock.unlock();
    {
        std::unique_lock<timed_shared_mutex> data(data_lock_);
        volumes_.clear();
        total_ = 0;
        KB_LOG(log_level_trace, u"[%ls] cache is unloaded and now empty", settings_.name);
    }
    lock.lock();
    // State 0 makes the next get or set ask for a load again, and clearing pruned_ gives that load
    // the first-prune delay once more.
    load_state_ = 0;
    dirty_ = 0;
    last_access_ = 0;
    last_change_ = 0;
    pruned_ = false;
    next_prune_.reset();
}

void cache_store_impl::final_flush(state_lock& lock) {
    // At stop: what was set or changed reaches the file. Queued sets of an unloaded store
    // are merged into its file's content first.
    if (pending_.empty() && dirty_ == 0) return;
    // The load has to come first because it sets dirty_ to 0; the apply then adds its sets to the
    // count, which makes the flush below run.
    if (load_state_ != 2) do_load(lock);
    if (!pending_.empty()) do_apply(lock);
    if (dirty_ != 0) do_flush(lock);
}

// Works in two passes: the slow volume queries run under a shared lock, so gets go on, and only
// the removal locks the map exclusively. Entries are added by the worker alone, which is busy
// here, so no id found stale can be replaced by a fresh entry between the passes.
std::uint64_t cache_store_impl::prune_internal() {
    KB_LOG(log_level_trace, u"[%ls] prune started", settings_.name);
    util::stop_watch watch(u"", 0);
    const std::uint64_t now = clock_.now_ms();
    struct volume_prune {
        std::u16string name;
        std::vector<std::uint64_t> ids;
    };
    std::vector<std::u16string> removed_volumes;
    std::vector<volume_prune> pruned;
    std::vector<std::uint32_t> keys;
    {
        std::shared_lock<timed_shared_mutex> data(data_lock_);
        for (const auto& [name, vol] : volumes_) {
            std::optional<std::uint64_t> journal;
            auto handle = volume_.open_volume(name, journal);
            if (!handle) {
                KB_REPORT(handle.error(), settings_.name.c_str(), log_level_trace,
                          u"volume '%ls' will be removed from cache: open failed", name);
                removed_volumes.push_back(name);
                continue;
            }
            // Stored usn values mean something only within the journal they came from, so a
            // missing or different journal drops the whole volume.
            if (!journal || *journal != vol->journal_id) {
                KB_LOG(log_level_trace, u"[%ls] volume %ls will be removed from cache, journal id changed from %llu to %llu",
                       settings_.name, name, vol->journal_id, journal.value_or(0));
                removed_volumes.push_back(name);
                continue;
            }
            volume_prune vp{name, {}};
            for (const auto& [id, e] : vol->entries) {
                // Expiry is tested first and spares the query for the file. A file whose usn
                // cannot be read is pruned like one whose usn has changed.
                bool prune_it = e.expires_ms < now;
                if (!prune_it) {
                    auto usn = volume_.get_usn(*handle, id);
                    prune_it = !usn || *usn != e.usn;
                }
                if (!prune_it) continue;
                vp.ids.push_back(id);
                if (erase_notify_ && e.name_cache_key != 0) keys.push_back(e.name_cache_key);
            }
            KB_LOG(log_level_trace, u"[%ls] volume %ls has %zu entries, %zu to be pruned", settings_.name, name,
                   vol->entries.size(), vp.ids.size());
            if (!vp.ids.empty()) pruned.push_back(std::move(vp));
        }
    }
    std::uint64_t result = 0;
    {
        std::unique_lock<timed_shared_mutex> data(data_lock_);
        for (const auto& name : removed_volumes) volumes_.erase(name);
        for (const auto& vp : pruned) {
            const auto vol = volumes_.find(vp.name);
            // A `reset` between the two passes can have removed the volume; ids erased meanwhile
            // are simply not found.
            if (vol == volumes_.end()) continue;
            for (std::uint64_t id : vp.ids) vol->second->entries.erase(id);
            result += vp.ids.size();
        }
        std::uint64_t n = 0;
        for (const auto& [name, vol] : volumes_) n += vol->entries.size();
        total_ = n;
    }
    if (erase_notify_) {
        KB_LOG(log_level_trace, u"[%ls] %zu entries to be pruned from name cache", settings_.name, keys.size());
        // No lock is held during these calls, so a slow receiver does not hold up gets or sets. A
        // failure is reported and the remaining keys still go out. Entries with key 0 were left
        // out above.
        for (std::uint32_t key : keys) {
            if (const std::error_code e = erase_notify_(key))
                KB_REPORT(e, settings_.name.c_str(), log_level_failure, u"erase notify failed");
        }
    }
    KB_LOG(log_level_trace, u"[%ls] prune stopped, %llu entries erased, time taken: %llu ms", settings_.name, result,
           watch.elapsed_ms());
    return result;
}

// Removes the least recently used entries, a share of the maximum rather than of the current
// total: a max of 10000 and 10 percent gives 1000, with fractions cut off.
std::uint64_t cache_store_impl::trim() {
    util::stop_watch watch(u"", 0);
    const auto count = static_cast<std::uint64_t>(static_cast<double>(settings_.max) *
                                                  static_cast<double>(settings_.trim_percent) / 100.0);
    KB_LOG(log_level_trace, u"[%ls] trimming started, total: %llu, max: %llu, to be trimmed: %llu", settings_.name,
           total_.load(), settings_.max, count);
    try {
        std::unique_lock<timed_shared_mutex> data(data_lock_);
        struct item {
            store_volume* vol;
            const store_entry* entry;
        };
        std::vector<item> all;
        all.reserve(total_.load());
        for (auto& [name, vol] : volumes_)
            for (const auto& [id, e] : vol->entries) all.push_back({vol.get(), &e});
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(count, all.size()));
        // Puts only the n entries to remove in order at the front, cheaper than a full sort. On
        // equal access times the earlier expiry goes first, then the higher kind. Plain reads of
        // accessed_ms are fine because the exclusive lock keeps readers out.
        std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n), all.end(),
                          [](const item& a, const item& b) {
                              if (a.entry->accessed_ms != b.entry->accessed_ms)
                                  return a.entry->accessed_ms < b.entry->accessed_ms;
                              if (a.entry->expires_ms != b.entry->expires_ms) return a.entry->expires_ms < b.entry->expires_ms;
                              return a.entry->kind > b.entry->kind;
                          });
        // Ids are copied before anything is erased, so no erase works from a pointer into an entry
        // being removed. The vectors also get their memory before the first erase, so running out
        // of it leaves the map whole.
        std::vector<std::pair<store_volume*, std::uint64_t>> victims;
        victims.reserve(n);
        for (std::size_t i = 0; i < n; ++i) victims.emplace_back(all[i].vol, all[i].entry->file_id);
        for (auto& [vol, id] : victims) {
            if (vol->entries.erase(id)) total_.fetch_sub(1);
        }
    } catch (const std::exception&) {
        KB_REPORT(std::make_error_code(std::errc::not_enough_memory), u"cache", log_level_failure,
                  u"[%ls] trim operation failed", settings_.name);
    }
    KB_LOG(log_level_trace, u"[%ls] trimming ended, total: %llu, time taken: %llu ms", settings_.name, total_.load(),
           watch.elapsed_ms());
    return count;
}

}  // namespace nqa::caching
