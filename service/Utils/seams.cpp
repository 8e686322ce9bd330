/*
 * Keeps two replaceable hooks for the process, one that opens settings sections and one that
 * reports errors, with the defaults used when none is installed. Both hooks are guarded by one
 * mutex. Callers of a hook copy it under the lock and run the copy after releasing it, while the
 * setters swap in the new hook and hand back the old one, so that it can be restored later.
 */
#include "service/Utils/seams.h"

#include <mutex>
#include <utility>

#include "host/win/errors.h"
#include "service/Utils/error_categories.h"
#include "service/Utils/utils_log.h"

namespace halvo::utils {
namespace {

// get_string is not overridden because the base class already answers E_FAIL. The output arguments
// are left untouched.
class no_op_section final : public settings_section {
public:
    HRESULT get_bool(std::u16string_view, bool&) override { return E_FAIL; }
    HRESULT get_string_list(std::u16string_view, std::vector<std::u16string>&) override { return E_FAIL; }
    HRESULT set_string(std::u16string_view, std::u16string_view) override { return E_FAIL; }
    HRESULT set_string_list(std::u16string_view, const std::vector<std::u16string>&) override { return E_FAIL; }
};

std::mutex& provider_mutex() {
    static std::mutex m;
    return m;
}
settings_provider& provider() {
    static settings_provider p;
    return p;
}
error_reporter& reporter() {
    static error_reporter r;
    return r;
}

}  // namespace

std::shared_ptr<settings_section> make_no_op_settings_section() { return std::make_shared<no_op_section>(); }

settings_provider set_settings_provider(settings_provider p) {
    std::lock_guard lock(provider_mutex());
    return std::exchange(provider(), std::move(p));
}

std::shared_ptr<settings_section> open_settings_section(std::u16string_view section) {
    settings_provider p;
    {
        // The mutex is not recursive: running the provider under it would deadlock if the provider
        // opened another section or replaced itself.
        std::lock_guard lock(provider_mutex());
        p = provider();
    }
    return p ? p(section) : make_no_op_settings_section();
}

std::error_code report_error(std::error_code code, std::u16string_view expression) {
    if (!code) return code;
    error_reporter r;
    {
        std::lock_guard lock(provider_mutex());
        r = reporter();
    }
    // An installed reporter receives every nonzero code, including those this thread silenced or
    // downgraded. reported_level is consulted only for the plain log line, and level 0 drops that
    // line.
    if (r) {
        r(code, expression);
    } else if (int level = reported_level(code, 4)) {
        UTILS_LOG(level, u"[KOL][error_code: 0x%x] '%s' failed with reason: %hs (%hs)", printed_code_value(code), expression,
                  code.message(), code.category().name());
    }
    return code;
}

error_reporter set_error_reporter(error_reporter r) {
    std::lock_guard lock(provider_mutex());
    return std::exchange(reporter(), std::move(r));
}

}  // namespace halvo::utils
