// The utilities' logging call: the core library's HALVO_LOG, unless a test has installed
// a sink that takes the formatted lines instead.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "host/text/format.h"
#include "platform/core/logging.h"

namespace halvo::utils_log {

// Levels as the core library numbers them: 1 Normal, 2 Warning, 3 Information,
// 4 Error, 5 Critical.
using Sink = std::function<void(int level, std::u16string_view text)>;
// Replaces the sink (empty: the core logger again); returns the previous one, which is
// no longer running and is never called again once this returns.
Sink set_sink(Sink sink);
bool has_sink();
void write(int level, std::u16string_view text);

}  // namespace halvo::utils_log

#define UTILS_LOG(level, fmt_, ...)                                                                  \
    do {                                                                                             \
        if (::halvo::utils_log::has_sink())                                                          \
            ::halvo::utils_log::write((level), ::host::text::format(std::u16string_view(fmt_)        \
                                                                        __VA_OPT__(, ) __VA_ARGS__)); \
        else                                                                                         \
            HALVO_LOG((level), (fmt_)__VA_OPT__(, ) __VA_ARGS__);                                    \
    } while (0)
