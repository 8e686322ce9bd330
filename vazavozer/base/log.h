// The library's log entry and its text formatting. The library writes no log of its own:
// every line goes to the sink the host installs (its log function). Formats follow the
// system's printf rules (host/text), which have no failure path: a line is always written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "host/text/format.h"

namespace keelbase::v1 {

// Levels of this library's lines: 4 failures, 6 expected conditions and traces. A statement
// is logged when its level is at least the minimum, which never changes.
inline constexpr std::uint8_t log_level_failure = 4;
inline constexpr std::uint8_t log_level_trace = 6;
inline constexpr std::uint8_t min_log_level = 3;
constexpr bool level_written(std::uint8_t level) { return level >= min_log_level; }

// One constant record per logging statement.
struct log_site {
    const char16_t* format;
    const char* file;
    const char* function;
    std::uint32_t line;
};

// The host's log function: level, line, source file, function, the formatted text and its
// length in UTF-16 units (without the terminating NUL, which is present).
using log_sink_fn = void (*)(std::uint32_t level, std::uint32_t line, const char* file, const char* function,
                             const char16_t* text, std::uint64_t length);

// Installs the sink (null drops every line); safe against concurrent logging.
void set_log_sink(log_sink_fn sink) noexcept;
log_sink_fn log_sink() noexcept;

using format_args = std::span<const host::text::FormatArg>;

// Formats `format` with `args` and hands the text to `sink` once: a line below 2048 units is
// formatted on the stack, a longer one into a heap buffer.
using text_sink_fn = void (*)(void* context, const char16_t* text, std::size_t length);
void format_to_buffer_v(text_sink_fn sink, void* context, std::u16string_view format, format_args args);

void log_entry_v(const log_site& site, std::uint8_t level, format_args args);
template <class... Args>
void log_entry(const log_site& site, std::uint8_t level, const Args&... args) {
    log_entry_v(site, level, host::text::make_format_args(args...));
}

// Text formatting into strings, narrow and wide, new or appended.
template <class... Args>
std::string string_format(std::string_view format, const Args&... args) {
    return host::text::format(format, args...);
}
template <class... Args>
std::u16string string_format(std::u16string_view format, const Args&... args) {
    return host::text::format(format, args...);
}
template <class... Args>
void string_append(std::string& out, std::string_view format, const Args&... args) {
    host::text::format_to(out, format, args...);
}
template <class... Args>
void string_append(std::u16string& out, std::u16string_view format, const Args&... args) {
    host::text::format_to(out, format, args...);
}

}  // namespace keelbase::v1

// KB_LOG(level, u"format", args...): a level test and one call with the statement's site.
#define KB_LOG(level, fmt, ...)                                                                       \
    do {                                                                                              \
        if (::keelbase::v1::level_written(level)) {                                                   \
            static const ::keelbase::v1::log_site kb_log_site_{fmt, __FILE__, __func__, __LINE__};   \
            ::keelbase::v1::log_entry(kb_log_site_, (level)__VA_OPT__(, ) __VA_ARGS__);               \
        }                                                                                             \
    } while (0)
