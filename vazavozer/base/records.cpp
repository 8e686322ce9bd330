/*
 * Turns verdict values, contexts, priorities and error codes into text, and supplies the default
 * settings of the verdict cache. The switches name the known values, and any other value falls
 * through to a fixed text or, for errors, to one carrying the number. ttl_for builds on is_trusted
 * to pick one of three times to live. The default settings are put together from the two store
 * defaults on first use.
 */
#include "vazavozer/base/records.h"

namespace nqa {

const char16_t* to_string(cache_rep rep) noexcept {
    switch (rep) {
        case cache_rep::trusted_dll: return u"trusted_dll";
        case cache_rep::trusted_exe: return u"trusted_exe";
        case cache_rep::trusted_installer: return u"trusted_installer";
        case cache_rep::unknown: return u"unknown";
        case cache_rep::dirty: return u"dirty";
        case cache_rep::vq_trusted: return u"vq_trusted";
        case cache_rep::trusted_uwp: return u"trusted_uwp";
    }
    return u"invalid cache_rep";
}

bool is_trusted(cache_rep rep) noexcept {
    // vq_trusted is left out although its name says trusted, so ttl_for gives it other_ttl.
    return rep == cache_rep::trusted_dll || rep == cache_rep::trusted_exe || rep == cache_rep::trusted_installer ||
           rep == cache_rep::trusted_uwp;
}

std::u16string context_text(cache_context context) {
    if (context & context_offline_mode) return u" [offline_mode]";
    return std::u16string();
}

const char16_t* to_string(cache_priority priority) noexcept {
    switch (priority) {
        case cache_priority::high: return u"high priority";
        case cache_priority::low: return u"low priority";
    }
    return u"<invalid priority>";
}

// unload_after_ms stays absent here, unlike in the low store. The prune times are milliseconds:
// first after 300000 (5 minutes), then every 43200000 (12 hours).
cache_store_settings default_high_store_settings() {
    cache_store_settings s;
    s.max = 40000;
    s.trim_percent = 20;
    s.lock_timeout_ms = 100;
    s.flush_wait = 5000;
    s.max_dirties = 50;
    s.name = u"hot_cache";
    s.path = u"%programdata%\\nqa\\cache_high";
    s.first_prune_after_ms = 300000;
    s.prune_interval_ms = 43200000;
    return s;
}

cache_store_settings default_low_store_settings() {
    cache_store_settings s;
    s.max = 500000;
    s.trim_percent = 20;
    s.lock_timeout_ms = 1000;
    s.flush_wait = 15000;
    s.max_dirties = 10000;
    s.unload_after_ms = 30000;
    s.name = u"cold_cache";
    s.path = u"%programdata%\\nqa\\cache_low";
    s.first_prune_after_ms = 300000;
    s.prune_interval_ms = 43200000;
    return s;
}

std::string cache_error_category::message(int code) const {
    switch (code) {
        case 0: return "success";
        case 1: return "namecache is not available";
        case 2: return "file is not in namecache";
        case 3: return "get aborted because load took too long";
        case 4: return "get aborted because lock took too long";
        case 5: return "set aborted because lock took too long";
        case 6: return "file was not cached";
        case 7: return "file has been modified since it was cached";
        case 8: return "cache has expired";
        case 9: return "cache store is disabled";
    }
    return "unknown cache error: " + std::to_string(code);
}

const std::error_category& cache_category() noexcept {
    // Error categories compare by address, so there must be one instance only; the function-local
    // static also makes it usable during static initialization.
    static const cache_error_category category;
    return category;
}

// The comparison covers the category as well as the number, so code 6 of another category does not
// match. An expired entry does not count either.
bool is_not_cached(std::error_code code) noexcept {
    return code == cache_error::not_cached || code == cache_error::modified;
}

namespace caching {

const cache_settings& default_cache_settings() {
    static const cache_settings defaults = [] {
        // trusted_ttl stays absent, so trusted verdicts do not expire by age; 604800 seconds are 7
        // days and 86400 are one. The io, names and vol pointers stay null for the caller to fill
        // in its copy.
        cache_settings s;
        s.other_ttl = 604800;
        s.dirty_ttl = 86400;
        s.hash_cache_capacity = 100;
        s.high = default_high_store_settings();
        s.low = default_low_store_settings();
        return s;
    }();
    return defaults;
}

// Returns a reference into settings, which must outlive its use. Values without a name, such as
// 77, get other_ttl.
const time_to_live& ttl_for(const cache_settings& settings, cache_rep rep) noexcept {
    if (rep == cache_rep::dirty) return settings.dirty_ttl;
    if (is_trusted(rep)) return settings.trusted_ttl;
    return settings.other_ttl;
}

}  // namespace caching
}  // namespace nqa
