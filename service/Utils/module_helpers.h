// Small helpers used across the service: the running program's path and folder, the
// core library's Win32 error category, checked conversion of text to a number, JSON
// document helpers and two logging helpers.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "host/text/format.h"
#include "host/win/types.h"
#include "platform/core/logging.h"
#include "service/Utils/result.h"

namespace Orvik {
class JSONParser;
}

namespace experimental::Keelbase {

// Name "win32"; messages are the system's texts for Win32 codes (and HRESULTs), on one
// line. One instance, made on first use.
class win32_error_category final : public std::error_category {
public:
    const char* name() const noexcept override { return "win32"; }
    std::string message(int value) const override;
};
const win32_error_category& win32_category();

// The full path of the running program, in the system's form; or the last Win32 error.
halvo::result<std::u16string> get_module_path();
// That path up to its last backslash (without it); ERROR_PATH_NOT_FOUND without one.
halvo::result<std::u16string> get_module_directory();
// get_module_directory's work on a given path (the part that can be tested).
halvo::result<std::u16string> module_directory_of(halvo::result<std::u16string> path);

}  // namespace experimental::Keelbase

namespace halvo {

// The working part of to_numeric: the number a decimal text holds (leading white space
// and a sign taken as the C library's wcstoll / wcstoull take them; what follows the
// number is ignored) when it lies in [minimum, maximum], else the default with one log
// line: Error "Invalid argument to_numeric '%s'" for an empty text, Warning "Failed to
// parse a number from '%s', returning default '%s'" when no digit was read, Warning
// "Parsed value for '%s' was out of range, returning default '%s'" otherwise.
std::int64_t to_numeric_internal(std::u16string_view text, std::int64_t fallback, std::int64_t minimum,
                                 std::int64_t maximum);
std::uint64_t to_numeric_internal(std::u16string_view text, std::uint64_t fallback, std::uint64_t minimum,
                                  std::uint64_t maximum);

// Signed types parse as a signed 64-bit number, unsigned ones as an unsigned one.
template <std::integral T>
T to_numeric(std::u16string_view text, T fallback, T minimum, T maximum) {
    if constexpr (std::is_signed_v<T>)
        return static_cast<T>(to_numeric_internal(text, static_cast<std::int64_t>(fallback),
                                                  static_cast<std::int64_t>(minimum),
                                                  static_cast<std::int64_t>(maximum)));
    else
        return static_cast<T>(to_numeric_internal(text, static_cast<std::uint64_t>(fallback),
                                                  static_cast<std::uint64_t>(minimum),
                                                  static_cast<std::uint64_t>(maximum)));
}

// A new, empty JSON document, owned by the caller.
std::unique_ptr<Orvik::JSONParser> make_json_parser();
// The whole document as text, also left in `out`.
std::u16string to_json_string(Orvik::JSONParser& parser, std::u16string& out);

// A message longer than 4160 characters keeps its first 2080 (log_formatted's rule).
void cut_log_message(std::u16string& text);

// The process's logger for the service's logging group, or null.
ETWLogging::LoggerFront* get_logger();
// Formats the whole message, keeps its first 2080 characters when it is longer than
// 4160, and writes it through the logger; nothing without one. No level test of its own.
void vlog_formatted(ETWLogging::LogLevel level, const WCHAR* file, const WCHAR* function, INT line,
                    std::u16string_view format, std::span<const host::text::FormatArg> args);
template <class... Args>
void log_formatted(ETWLogging::LogLevel level, const WCHAR* file, const WCHAR* function, INT line,
                   std::u16string_view format, const Args&... args) {
    vlog_formatted(level, file, function, line, format, host::text::make_format_args(args...));
}

}  // namespace halvo
