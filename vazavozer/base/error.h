// Error codes with categories and the error reporter: a failure is logged once, where it
// happens, with its source location, and its code is returned.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <system_error>

#include "vazavozer/base/log.h"

namespace keelbase::v1 {

// The Windows error category "win32": the message of a code is the Windows text for that
// number, cleaned (trailing non-printable characters dropped, others made spaces).
class windows_error_cat final : public std::error_category {
public:
    const char* name() const noexcept override { return "win32"; }
    std::string message(int code) const override;
};
const std::error_category& windows_category() noexcept;
std::string clean_windows_message(std::string text);
std::error_code make_win32_error(std::uint32_t code) noexcept;
// The calling thread's last error (GetLastError) as a "win32" code.
std::error_code last_win32_error() noexcept;

// Report flag: reporting the value 0 is a programming error.
inline constexpr std::uint32_t report_strict = 1;

// One per report site.
struct report_context {
    const char* file;
    const char* function;
    std::uint32_t line;
    const char16_t* tag;  // the component ("cache", a store's name, ...), or null
    std::uint32_t flags;
    std::uint8_t level;
};

// Logs a nonzero code with the message and returns the code:
// "[tag] [category:0xvalue] message (category message)", or without the tag part.
std::error_code report_error(std::error_code code, const report_context& context, std::u16string_view message);
template <class A, class... Args>
std::error_code report_error(std::error_code code, const report_context& context, std::u16string_view format,
                             const A& arg, const Args&... args) {
    if (code.value() == 0) return report_error(code, context, std::u16string_view());
    return report_error(code, context, host::text::format(format, arg, args...));
}

// A caught exception as a reported code: a standard system error keeps its code, anything
// else becomes generic 4 (interrupted).
std::error_code report_exception(const std::exception& e, const report_context& context,
                                 std::u16string_view message);

}  // namespace keelbase::v1

#define KB_REPORT_CONTEXT(tag, flags, level) \
    (::keelbase::v1::report_context{__FILE__, __func__, static_cast<std::uint32_t>(__LINE__), (tag), (flags), (level)})
// KB_REPORT(code, tag, level, u"format", args...)
#define KB_REPORT(code, tag, level, ...) ::keelbase::v1::report_error((code), KB_REPORT_CONTEXT(tag, 0, level), __VA_ARGS__)
