/*
 * Answers and stores verdicts for files by combining a name cache, looked up by path, with an
 * internal cache that works with file identities. A lookup asks the name cache first and the
 * internal cache second; a hit in the second with high priority is saved again so that the name
 * cache can answer next time. Saving goes the same way round, because the key from the name cache
 * is stored with the internal entry. A priority whose store has max 0 is switched off for set and
 * get. Failures are logged here, and the name cache's own do not stop the work.
 */
#include "vazavozer/cache/cache_front.h"

#include <chrono>

#include "host/win/errors.h"
#include "vazavozer/base/error.h"
#include "vazavozer/base/log.h"
#include "vazavozer/base/stop_watch.h"

namespace nqa::caching {

namespace {

using keelbase::v1::log_level_failure;
using keelbase::v1::log_level_trace;

std::u16string wrapped(const std::u16string& path) { return keelbase::v1::string_format(u"<<%ls>>", path); }

// Compares the category by the text of its name, not by address as std::error_code does.
bool is_namecache_code(std::error_code e, int value) {
    return e.value() == value && std::string_view(e.category().name()) == "nqa.qpt_namecache";
}

// Wall-clock time since 1970, the same scale as expiry_ms, so the two can be subtracted.
std::uint64_t now_ms() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

}  // namespace

cache_impl::cache_impl(const cache_settings& settings, std::unique_ptr<name_cache> offered_names,
                       std::unique_ptr<internal_cache> offered_internal)
    : settings_(settings) {
    // A name cache from the settings wins over an offered one. It is only borrowed and must
    // outlive this object; otherwise own_names_ holds the one in use.
    if (settings_.names) {
        names_ = settings_.names;
    } else {
        own_names_ = offered_names ? std::move(offered_names) : make_namecache_api();
        names_ = own_names_.get();
    }
    if (offered_internal) {
        internal_ = std::move(offered_internal);
    } else {
        name_cache* names = names_;
        // Lets the internal cache erase name cache entries by key. The lambda holds the bare
        // pointer, so the name cache must live longer than the internal one. An offered internal
        // cache does not get this callback.
        internal_ = make_internal_cache(settings_, [names](std::uint32_t key) { return names->erase_by_key(key); });
    }
}

cache_impl::~cache_impl() {
    // The internal cache goes first because its callback may still use the name cache.
    internal_.reset();
    own_names_.reset();
}

// A priority other than high and low counts as switched on.
bool cache_impl::switched_off(cache_priority priority) const {
    if (priority == cache_priority::high) return settings_.high.max == 0;
    if (priority == cache_priority::low) return settings_.low.max == 0;
    return false;
}

std::error_code cache_impl::set(const std::u16string& path, const cache_entry& entry, cache_priority priority) {
    // A switched-off store reports success and keeps nothing, in the name cache either; get
    // answers not_cached in the same case.
    if (switched_off(priority)) return {};
    return set_helper(path, entry, priority, ttl_for(settings_, entry.rep), std::nullopt);
}

std::error_code cache_impl::set(const std::u16string& path, const cache_entry& entry, cache_priority priority,
                                const file_info& scanned) {
    if (switched_off(priority)) return {};
    // Passes on the file_info the caller already holds; the overload above hands down none.
    return set_helper(path, entry, priority, ttl_for(settings_, entry.rep), scanned);
}

result<file_info> cache_impl::identify(const std::u16string& path, int descriptor) {
    return internal_->identify(path, descriptor);
}

// Writes the name cache first, as its key goes into the internal entry. The key stays 0 when that
// step is skipped or fails.
std::error_code cache_impl::set_helper(const std::u16string& path, const cache_entry& entry, cache_priority priority,
                                       const time_to_live& ttl, const std::optional<file_info>& file) {
    util::stop_watch watch(u"", 0);
    std::uint32_t key = 0;
    // An unknown verdict reached in offline mode is kept out of the name cache but still goes to
    // the internal one.
    const bool offline_unknown = (entry.context & context_offline_mode) && entry.rep == cache_rep::unknown;
    if (priority != cache_priority::low && !offline_unknown) {
        auto set = names_->set(path, entry, priority, std::nullopt);
        if (set) {
            key = *set;
        } else if (!is_namecache_code(set.error(), 87)) {
            KB_REPORT(set.error(), u"cache", log_level_failure, u"failed to set '%ls' in namecache", wrapped(path));
        }
    }
    // This verdict ends here and never reaches the internal cache, so no time to live is applied
    // to it.
    if (entry.rep == cache_rep::vq_trusted) {
        KB_LOG(log_level_trace, u"[cache] saved '%ls' as '%ls' into name cache, context: %ls, cache key: %u, time taken: %llu ms",
               path, to_string(entry.rep), context_text(entry.context), key, watch.elapsed_ms());
        return {};
    }
    if (const std::error_code e = internal_->set(path, entry, priority, ttl, key, file)) {
        // A sharing violation is logged at trace level only, but the caller still gets the error.
        const bool sharing = e == keelbase::v1::make_win32_error(ERROR_SHARING_VIOLATION);
        KB_REPORT(e, u"cache", sharing ? log_level_trace : log_level_failure,
                  u"failed to set '%ls' in internal cache (after %llums)", path, watch.elapsed_ms());
        return e;
    }
    KB_LOG(log_level_trace, u"[cache] saved '%ls' as '%ls' with %ls, context: %ls, cache key: %u, time taken: %llu ms",
           path, to_string(entry.rep), to_string(priority), context_text(entry.context), key, watch.elapsed_ms());
    return {};
}

// Opens the file for its details and hands over to the overload below. If either step fails, the
// name cache can still answer, as it needs only the path. settings_.io must be set.
cached_result cache_impl::get(const std::u16string& path, cache_priority priority) {
    if (switched_off(priority)) return make_error_code(cache_error::not_cached);
    util::stop_watch watch(u"", 0);
    std::error_code failure;
    auto file = settings_.io->open(path);
    if (file) {
        auto details = settings_.io->get_file_details(*file);
        if (details) return get(*file, path, *details, priority);
        failure = details.error();
    } else {
        failure = file.error();
    }
    KB_REPORT(failure, u"cache", log_level_trace, u"failed to get file details for '%ls'", path);
    return check_name_cache(path, priority);
}

cached_result cache_impl::get(const file_handle& file, const std::u16string& path, const file_details& details,
                              cache_priority priority) {
    if (switched_off(priority)) return make_error_code(cache_error::not_cached);
    util::stop_watch watch(u"", 0);
    // Asked before the stream check, so a file with several streams can still be answered from the
    // name cache.
    cached_result named = check_name_cache(path, priority);
    if (named) return named;
    if (details.more_than_one_stream) {
        KB_LOG(log_level_trace, u"[cache] '%ls' has more than one stream -- considering not cached", path);
        return make_error_code(cache_error::not_cached);
    }
    file_info identity;
    // Starts as the priority asked for; its value after the lookup decides whether the verdict is
    // saved again.
    cache_priority found = priority;
    // The identity of the file just opened for its details: not opened a second time.
    cached_result result = internal_->get(path, priority != cache_priority::high, identity, found, &file);
    return found_in_internal(path, std::move(result), identity, found, watch);
}

// For callers that already have the file's identity: nothing is opened here, and no stream check
// is made.
cached_result cache_impl::get(const std::u16string& path, const file_info& file, cache_priority priority) {
    if (switched_off(priority)) return make_error_code(cache_error::not_cached);
    util::stop_watch watch(u"", 0);
    cached_result named = check_name_cache(path, priority);
    if (named) return named;
    cache_priority found = priority;
    cached_result result = internal_->get_identified(path, priority != cache_priority::high, file, found);
    return found_in_internal(path, std::move(result), file, found, watch);
}

cached_result cache_impl::found_in_internal(const std::u16string& path, cached_result result, const file_info& file,
                                            cache_priority found, const util::stop_watch& watch) {
    if (result) {
        // The result of saving again is ignored: the verdict found is returned even if that fails.
        // The time logged afterwards includes this step and the earlier name cache lookup.
        push_to_namecache(path, *result, file, found);
        KB_LOG(log_level_trace, u"[cache] internal cache returned '%ls' for '%ls', time taken: %llu ms",
               to_string(result->entry.rep), path, watch.elapsed_ms());
        return result;
    }
    KB_REPORT(result.error(), u"cache", log_level_trace, u"'%ls' not in internal; time taken: %llums", path,
              watch.elapsed_ms());
    return result;
}

cached_result cache_impl::check_name_cache(const std::u16string& path, cache_priority priority) {
    util::stop_watch watch(u"", 0);
    cached_result r = names_->get(path, priority);
    if (r) {
        KB_LOG(log_level_trace, u"[cache] namecache returned '%ls' for '%ls'; time taken: %llums",
               to_string(r->entry.rep), path, watch.elapsed_ms());
        return r;
    }
    // A name cache that is not supported is no event worth a line at every lookup, so the error
    // goes back unlogged.
    if (r.error() == null_name_cache::not_supported()) return r;
    KB_REPORT(r.error(), u"cache", log_level_trace, u"'%ls' not in namecache", path);
    return r;
}

std::error_code cache_impl::push_to_namecache(const std::u16string& path, const cached_verdict& verdict,
                                              const file_info& file, cache_priority priority) {
    // Whole seconds left, rounded down: 1500 ms give 1 and 999 ms give 0. The subtraction is
    // signed, so a past expiry gives a negative number instead of a huge one, as does an expiry of
    // 0.
    const std::int64_t life =
        (static_cast<std::int64_t>(verdict.expiry_ms) - static_cast<std::int64_t>(now_ms())) / 1000;
    if (life <= 0) return {};
    // A verdict of the low-priority store goes to no name cache, and saving it again where
    // it was found would change nothing there (or put it back over a verdict set meanwhile).
    if (priority == cache_priority::low) return {};
    // The remaining life serves as the time to live, so saving again does not extend the verdict.
    // This writes the internal cache too, not just the name cache.
    if (const std::error_code e = set_helper(path, verdict.entry, priority, life, file)) {
        KB_REPORT(e, u"cache", log_level_failure, u"failed to re-populate namecache for '%ls'", path);
        return e;
    }
    return {};
}

void cache_impl::erase(const std::u16string& path) {
    // The host erases at every close after writing: a name cache that is not there, and a
    // file gone since (a temporary file), leave nothing to forget and are no failure.
    if (const std::error_code e = names_->erase(path); e && e != null_name_cache::not_supported())
        KB_REPORT(e, u"cache", log_level_failure, u"failed to delete '%ls' from name cache", wrapped(path));
    else if (!e)
        KB_LOG(log_level_trace, u"[cache] erased '%ls' from name cache", path);
    // Runs whatever the name cache answered, so a failure there does not leave the internal entry
    // in place.
    if (const std::error_code e = internal_->erase(path)) {
        const bool gone = e == keelbase::v1::make_win32_error(ERROR_FILE_NOT_FOUND) ||
                          e == keelbase::v1::make_win32_error(ERROR_PATH_NOT_FOUND);
        KB_REPORT(e, u"cache", gone ? log_level_trace : log_level_failure, u"failed to delete '%ls' from internal cache",
                  wrapped(path));
    } else {
        KB_LOG(log_level_trace, u"[cache] erased '%ls' from internal cache", path);
    }
}

void cache_impl::prune() { internal_->prune(); }

void cache_impl::reset() {
    names_->reset();
    internal_->reset();
}

void cache_impl::set_prune_callback(std::function<void()> callback) {
    internal_->set_prune_callback(std::move(callback));
}

}  // namespace nqa::caching
