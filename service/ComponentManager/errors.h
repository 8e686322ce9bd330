// Error codes of the service: the "kol_error" and "win32" categories, the one reporting
// call, and per-thread scopes that silence or downgrade codes a caller expects.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string>
#include <system_error>
#include <vector>

#include "host/text/format.h"
#include "host/win/types.h"
#include "platform/core/logging.h"
#include "service/Utils/error_categories.h"

namespace halvo {

class kol_error_category : public std::error_category {
public:
    const char* name() const noexcept override;
    std::string message(int value) const override;
};
const kol_error_category& kol_category();

class win32_error_category : public std::error_category {
public:
    const char* name() const noexcept override;
    std::string message(int value) const override;
};
const win32_error_category& win32_category_instance();

enum class kol_errc : int {
    success = 0,
    malformed_message = 1,
    component_init_failed = 2,
    install_dir_not_found = 3,
    already_initialized = 4,
    feature_disabled = 5,
    feature_deprecated = 6,
    canceled = 7,
    rejected_for_security = 8,
    not_initialized = 9,
    bad_parameters = 10,
    bad_state = 11,
    no_active_session = 14,
    multiple_active_sessions = 15,
};
inline std::error_code make_kol_error_code(kol_errc e) { return {static_cast<int>(e), kol_category()}; }
// A Win32 error or an HRESULT, unchanged, in the "win32" category.
inline std::error_code make_windows_error_code(std::int64_t value) {
    return {static_cast<int>(static_cast<std::uint32_t>(value)), win32_category_instance()};
}

// Logs "[KOL][error_code: 0x%x] '%s' failed with reason: %hs (%hs)" at level 4 (3 when
// downgraded on this thread; nothing when 0 or silenced) and returns the code.
std::error_code report_error(std::error_code code, const WCHAR* expression, const WCHAR* file, const WCHAR* function,
                             INT line) noexcept;

// silence, downgrade, suppress_errors_in_scope and remove_suppressed: service/Utils/error_categories.h.

// "[KOL][error_code: 0x%x][reason: %s] (%s)"
std::string format_error_code(const std::error_code& code);
// "%s:0x%x"
std::string error_code_to_string(const std::error_code& code);

std::string vformat_narrow(std::string_view format, std::span<const host::text::FormatArg> args);
template <class... Args>
std::string format_narrow(std::string_view format, const Args&... args) {
    return vformat_narrow(format, host::text::make_format_args(args...));
}
// Characters written, or -1 when formatting failed or the text was cut; always ends the
// buffer with a terminator.
int vformat_wide_truncating(WCHAR* buffer, std::size_t count, std::u16string_view format,
                            std::span<const host::text::FormatArg> args);
template <class... Args>
int format_wide_truncating(WCHAR* buffer, std::size_t count, std::u16string_view format, const Args&... args) {
    return vformat_wide_truncating(buffer, count, format, host::text::make_format_args(args...));
}

}  // namespace halvo

// report_error with the caller's position and the expression's own text.
#define KOL_REPORT(code_expr, text)                                                                          \
    ::halvo::report_error((code_expr), (text), HALVO_LOG_SITE_FILE, HALVO_LOG_SITE_FUNCTION, __LINE__)
