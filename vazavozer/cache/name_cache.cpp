#include "vazavozer/cache/name_cache.h"

#include "vazavozer/base/log.h"
#include "vazavozer/base/stop_watch.h"

namespace nqa::caching {

namespace {

// The filter library's interface is not available on this system: every operation answers
// "namecache is not available" and the front relies on the internal cache alone.
class name_cache_impl final : public name_cache {
public:
    keelbase::v1::result<std::uint32_t> set(const std::u16string&, const cache_entry&, cache_priority,
                                            const time_to_live&) override {
        return unavailable();
    }
    cached_result get(const std::u16string&, cache_priority) override { return unavailable(); }
    std::error_code erase(const std::u16string&) override { return unavailable(); }
    std::error_code erase_by_key(std::uint32_t) override { return unavailable(); }
    std::error_code reset() override { return unavailable(); }

private:
    static std::error_code unavailable() { return make_error_code(cache_error::namecache_not_available); }
};

}  // namespace

std::unique_ptr<name_cache> make_namecache_api() {
    util::stop_watch watch(u"make name_cache", 200);
    return std::make_unique<name_cache_impl>();
}

}  // namespace nqa::caching
