// Stand-in for the core library's logging call while it is being finished: the same
// HALVO_LOG(level, format, ...) call sites, written through host/log.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "host/text/format.h"

namespace halvo::utils_log {

// Levels as the core library numbers them: 1 Normal, 2 Warning, 3 Information,
// 4 Error, 5 Critical.
using Sink = std::function<void(int level, std::u16string_view text)>;
// Tests: replaces where lines go (empty restores host/log); returns the previous sink.
Sink set_sink(Sink sink);
bool enabled(int level);
void write(int level, std::u16string_view text);

}  // namespace halvo::utils_log

#define HALVO_LOG(level, fmt_, ...)                                                                 \
    do {                                                                                             \
        if (::halvo::utils_log::enabled(level))                                                      \
            ::halvo::utils_log::write(                                                               \
                (level), ::host::text::format(std::u16string_view(fmt_) __VA_OPT__(, ) __VA_ARGS__)); \
    } while (0)
