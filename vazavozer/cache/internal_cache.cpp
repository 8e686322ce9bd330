/*
 * Answers look-ups from the high store, then the low one if asked, then the hash cache, using a
 * file identity taken from the volume. A look-up that misses leaves that identity in a bounded
 * map; a later set by path compares it with the file's current identity and refuses the verdict if
 * they differ. An erase marks the same map entry, which makes that set refuse too. One mutex
 * guards the remembered identities and another the prune state, which the stores update through a
 * callback into this object.
 */
#include "vazavozer/cache/internal_cache.h"

#include "host/os/system.h"
#include "vazavozer/base/error.h"
#include "vazavozer/base/log.h"
#include "vazavozer/base/stop_watch.h"
#include "vazavozer/crypto/crypto.h"

namespace nqa::caching {

namespace {

using keelbase::v1::log_level_failure;
using keelbase::v1::log_level_trace;

// The first call returns the length with the terminating null: for a result of "C:\a" need is 5,
// and the string is cut to 4. A failed call, or a value that grew between the two calls, gives an
// empty path.
std::u16string expand(const std::u16string& path) {
    if (path.empty()) return path;
    const DWORD need = ExpandEnvironmentStringsW(path.c_str(), nullptr, 0);
    if (need == 0) return {};
    std::u16string out(need, u'\0');
    const DWORD got = ExpandEnvironmentStringsW(path.c_str(), out.data(), need);
    if (got == 0 || got > need) return {};
    out.resize(got - 1);
    return out;
}

// SHA-256 (hash type 2) of the file at the path.
keelbase::v1::result<std::vector<std::uint8_t>> file_sha256(crypto& service, const std::u16string& path) {
    // The digest is written through the request's pointer, so the vector has its 32 bytes before
    // the call. The two pointers passed mark a range of one request.
    std::vector<std::uint8_t> digest(32);
    const hash_request request{hash_sha256, digest.data()};
    if (const std::error_code e = service.hash_file_by_path(path, &request, &request + 1)) return e;
    return digest;
}

// All four fields must match: the same file_id with another usn counts as a changed file.
bool same_identity(const file_info& a, const file_info& b) {
    return a.volume == b.volume && a.journal_id == b.journal_id && a.file_id == b.file_id && a.usn == b.usn;
}

}  // namespace

std::unique_ptr<internal_cache> make_internal_cache(const cache_settings& settings, erase_notify_fn name_cache_eraser) {
    util::stop_watch watch(u"make internal_cache", 200);
    std::shared_ptr<crypto> service = make_crypto();
    // The lambda holds only a raw pointer to the crypto service; the shared pointer passed last
    // keeps the service alive as long as the hash cache.
    auto hashes = std::make_unique<hash_cache_impl>(
        settings.hash_cache_capacity, 20, [c = service.get()](const std::u16string& path) { return file_sha256(*c, path); },
        service);
    return std::make_unique<internal_cache_impl>(settings, std::move(hashes), std::move(name_cache_eraser), nullptr,
                                                 store_factory_fn(&make_store));
}

internal_cache_impl::internal_cache_impl(const cache_settings& settings, std::unique_ptr<hash_cache> hashes,
                                         erase_notify_fn name_cache_eraser, std::unique_ptr<volume> offered_volume,
                                         const store_factory_fn& make)
    : settings_(settings), hashes_(std::move(hashes)) {
    settings_.high.path = expand(settings_.high.path);
    settings_.low.path = expand(settings_.low.path);
    if (offered_volume) {
        own_volume_ = std::move(offered_volume);
    } else if (!settings_.vol) {
        util::stop_watch watch(u"make volume", 200);
        own_volume_ = std::make_unique<volume_impl>(*settings_.io);
    }
    // An offered volume wins over settings_.vol, and one is built only when both are absent. The
    // stores are given a reference to it, so it must exist before them and outlive them.
    volume_ = own_volume_ ? own_volume_.get() : settings_.vol;
    auto status = [this](prune_status s, cache_priority p) { prune_status_changed(s, p); };
    high_ = make(cache_priority::high, settings_.high, *volume_, status, name_cache_eraser);
    low_ = make(cache_priority::low, settings_.low, *volume_, status, name_cache_eraser);
}

internal_cache_impl::~internal_cache_impl() {
    // The stores' workers call back into this object: they end first.
    hashes_.reset();
    {
        // With the callback cleared, a stop reported during the teardown no longer starts it.
        std::lock_guard lock(mutex_);
        prune_callback_ = nullptr;
    }
    // Reset by hand: mutex_ is declared after the stores and would otherwise be destroyed before
    // them, while a worker may still lock it in prune_status_changed.
    low_.reset();
    high_.reset();
    own_volume_.reset();
}

void internal_cache_impl::remember(const std::u16string& path, std::optional<file_info> file) {
    std::lock_guard lock(seen_mutex_);
    const auto it = seen_.find(path);
    if (it != seen_.end()) {
        it->second.file = std::move(file);
        // Moves the path to the young end of the list. A splice keeps the node, so the iterator
        // stored in the map stays valid.
        seen_order_.splice(seen_order_.end(), seen_order_, it->second.order);
        return;
    }
    if (seen_.size() >= max_pending_identities) {
        // The front is the path remembered longest ago; the 4097th path pushes it out. The map
        // entry goes first because its key is read from the list node.
        seen_.erase(seen_order_.front());
        seen_order_.pop_front();
    }
    seen_order_.push_back(path);
    seen_.emplace(path, seen_identity{std::move(file), std::prev(seen_order_.end())});
}

std::optional<std::optional<file_info>> internal_cache_impl::take_remembered(const std::u16string& path) {
    std::lock_guard lock(seen_mutex_);
    const auto it = seen_.find(path);
    if (it == seen_.end()) return std::nullopt;
    std::optional<file_info> file = std::move(it->second.file);
    seen_order_.erase(it->second.order);
    seen_.erase(it);
    // An erased path comes back as a filled outer optional around an empty one, which set tells
    // apart from the nullopt of an unknown path.
    return file;
}

std::error_code internal_cache_impl::set(const std::u16string& path, const cache_entry& entry, cache_priority priority,
                                         const time_to_live& ttl, std::uint32_t name_cache_key,
                                         const std::optional<file_info>& file) {
    file_info identity;
    if (file) {
        identity = *file;
    } else {
        auto current = volume_->get_file_info(path);
        if (!current) return current.error();
        identity = std::move(*current);
        // A verdict belongs to the file its look-up saw: one written (or erased) between
        // that look-up and this set is stored nowhere.
        if (auto seen = take_remembered(path)) {
            if (!*seen || !same_identity(**seen, identity)) {
                KB_LOG(log_level_trace, u"[cache] '%ls' changed since it was looked up -- verdict not saved", path);
                return make_error_code(cache_error::modified);
            }
        }
    }
    cache_store& store = store_of(priority);
    // The result steers two later steps: a plain miss also saves the verdict by content, and any
    // failed look-up makes the volume remember the path. An error from the hash cache is ignored,
    // since the store still takes the verdict.
    auto found = store.get(path, identity);
    if (!found && is_not_cached(found.error())) hashes_->set(path, entry);
    if (const std::error_code e = store.set(path, identity, entry, ttl, name_cache_key)) return e;
    // The store's prune finds the file again by its id; a verdict saved again for the file
    // it already holds (a hit's new life) changes nothing there.
    if (!found) volume_->remember_path(path, identity);
    return {};
}

cached_result internal_cache_impl::get(const std::u16string& path, bool search_both, file_info& file_out,
                                       cache_priority& found, const file_handle* opened) {
    auto identity = opened ? volume_->get_opened_file_info(path, *opened) : volume_->get_file_info(path);
    if (!identity) return identity.error();
    file_out = *identity;
    cached_result result = get_identified(path, search_both, file_out, found);
    // A verdict set later by path alone must be for the file this look-up saw.
    if (!result) remember(path, file_out);
    return result;
}

cached_result internal_cache_impl::get_identified(const std::u16string& path, bool search_both, const file_info& file,
                                                  cache_priority& found) {
    cached_result result = high_->get(path, file);
    if (result) {
        found = cache_priority::high;
        return result;
    }
    if (search_both) {
        result = low_->get(path, file);
        if (result) {
            found = cache_priority::low;
            return result;
        }
    }
    // Comes last because it has to digest the whole file. It is tried only if the last store asked
    // reported a plain miss, and a digest failure leaves that miss as the answer. A hit here does
    // not set `found`, and its expiry is 0 because hash entries carry no lifetime.
    if (is_not_cached(result.error())) {
        auto hashed = hashes_->get(path);
        if (hashed && *hashed) {
            cached_verdict v;
            v.entry = **hashed;
            v.expiry_ms = 0;
            return v;
        }
    }
    return result;
}

result<file_info> internal_cache_impl::identify(const std::u16string& path, int descriptor) {
    return descriptor >= 0 ? volume_->get_descriptor_file_info(path, descriptor) : volume_->get_file_info(path);
}

std::error_code internal_cache_impl::erase(const std::u16string& path) {
    {
        // A verdict still being reached for this path is for content that is gone.
        std::lock_guard lock(seen_mutex_);
        // The entry stays in the map without an identity: removing it would let a pending set go
        // through as if no look-up had been made. This comes before the volume is asked, so it
        // holds even if that fails.
        const auto it = seen_.find(path);
        if (it != seen_.end()) it->second.file.reset();
    }
    // The file is not read for it: the host erases at every close after writing, and an
    // open for reading there is one more access its own sensor answers.
    auto identity = volume_->get_unread_file_info(path);
    if (!identity) return identity.error();
    high_->erase(path, *identity);
    low_->erase(path, *identity);
    hashes_->erase(path);
    return {};
}

void internal_cache_impl::prune() {
    std::unique_lock lock(mutex_);
    KB_LOG(log_level_trace, u"[cache] current prune status: %lu", static_cast<std::uint32_t>(pruning_));
    if (pruning_ != 0) return;
    // Both bits are set before either store is asked, so one that finishes at once cannot trigger
    // the callback while the other has yet to start. The lock is released first because
    // prune_status_changed takes it again.
    pruning_ = 3;
    lock.unlock();
    // A store that cannot prune (switched off, or its load timed out) never reports that
    // it stopped: its bit is cleared here, else no prune would ever start again.
    if (!high_->prune()) prune_status_changed(prune_status::stopped, cache_priority::high);
    if (!low_->prune()) prune_status_changed(prune_status::stopped, cache_priority::low);
}

void internal_cache_impl::prune_status_changed(prune_status status, cache_priority priority) {
    const auto bit = static_cast<unsigned>(priority);
    if (bit >= 64) throw std::out_of_range("prune status bit");
    std::unique_lock lock(mutex_);
    if (status == prune_status::started) {
        pruning_ |= std::uint64_t{1} << bit;
        KB_LOG(log_level_trace, u"[cache] %ls started pruning", to_string(priority));
    } else if (status == prune_status::stopped) {
        pruning_ &= ~(std::uint64_t{1} << bit);
        KB_LOG(log_level_trace, u"[cache] %ls stopped pruning", to_string(priority));
        // From 3, clearing bit 1 leaves 1 and nothing happens; clearing bit 0 then leaves 0 and
        // the callback runs. It is copied and called unlocked, so it may itself call prune or
        // set_prune_callback without a deadlock.
        if (pruning_ == 0 && prune_callback_) {
            auto callback = prune_callback_;
            lock.unlock();
            callback();
        }
    }
}

void internal_cache_impl::reset() {
    high_->reset();
    low_->reset();
    hashes_->reset();
}

// An empty function turns the notice off, though a copy already taken by prune_status_changed may
// still run after this returns.
void internal_cache_impl::set_prune_callback(std::function<void()> callback) {
    std::lock_guard lock(mutex_);
    prune_callback_ = std::move(callback);
}

}  // namespace nqa::caching
