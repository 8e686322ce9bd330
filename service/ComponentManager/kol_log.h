// The component framework's logging call: the core library's HALVO_LOG, unless a test
// has installed a sink that takes the formatted lines instead.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/core/logging.h"

namespace halvo::kol_log {

using Sink = std::function<void(DWORD level, std::u16string_view text)>;
// Replaces the sink (empty: the core logger again); returns the previous one.
Sink set_sink(Sink sink);
bool has_sink();
// Whether a line at `level` is written anywhere: for lines whose arguments take work to
// make beyond one call's (KOL_LOG evaluates its arguments only for a line written).
inline bool enabled(DWORD level) { return has_sink() || ::ETWLogging::is_enabled(level) != 0; }
void write(DWORD level, std::u16string_view text);
DWORD write_at(DWORD level, const WCHAR* file, const WCHAR* function, INT line, const WCHAR* format,
               ETWLogging::FormatArgs args);

}  // namespace halvo::kol_log

#define KOL_LOG(level, fmt_, ...)                                                                  \
    do {                                                                                           \
        if (::halvo::kol_log::has_sink())                                                          \
            ::halvo::kol_log::write((level), ::host::text::format(std::u16string_view(fmt_)        \
                                                                      __VA_OPT__(, ) __VA_ARGS__)); \
        else                                                                                       \
            HALVO_LOG((level), (fmt_)__VA_OPT__(, ) __VA_ARGS__);                                  \
    } while (0)
