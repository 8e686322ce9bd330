// The messaging framework's logging call. Each line names the framework's own source
// ("MessageBusClient", "SettingsManagerClient", ...) and the operation's full name, so
// the call site passes the source name; the rest is the system's logging call.
//
//     ORVIK_LOG(4, u"MessageBusClient", u"Failed to publish message. Error code %lu.", status);
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "host/text/format.h"
#include "platform/core/logging.h"

namespace Orvik::detail {

inline constexpr std::uint32_t kLogNormal = 1;
inline constexpr std::uint32_t kLogWarning = 2;
inline constexpr std::uint32_t kLogInformation = 3;
inline constexpr std::uint32_t kLogError = 4;

// A line as the framework wrote it, for whoever watches (tests).
struct LogLine {
    std::uint32_t level = 0;
    std::u16string file, function, text;
};
using LogObserver = std::function<void(const LogLine&)>;
// Installs a watcher of every line (an empty one removes it); returns the previous one.
LogObserver setLogObserver(LogObserver observer);

bool logWanted(std::uint32_t level);
void writeLog(std::uint32_t level, const char16_t* file, const char16_t* function, int line, const char16_t* format,
              std::span<const host::text::FormatArg> args);

}  // namespace Orvik::detail

#define ORVIK_LOG(level, file, format, ...)                                                           \
    do {                                                                                              \
        if (::Orvik::detail::logWanted(level))                                                        \
            ::Orvik::detail::writeLog((level), (file), HALVO_LOG_SITE_FUNCTION, __LINE__, (format),   \
                                      ::host::text::make_format_args(__VA_ARGS__));                   \
    } while (0)

// The same for a step shared by several operations, which passes the name of the
// operation it serves (HALVO_LOG_SITE_FUNCTION at that operation).
#define ORVIK_LOG_AS(level, file, function, format, ...)                                              \
    do {                                                                                              \
        if (::Orvik::detail::logWanted(level))                                                        \
            ::Orvik::detail::writeLog((level), (file), (function), __LINE__, (format),                 \
                                      ::host::text::make_format_args(__VA_ARGS__));                   \
    } while (0)
