// Where a content log line goes: through the host's rule logging operation when the product
// is 1 or 28600-28619 or the content is quiet, else into the content's disk log. Decided
// for every line.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/text/format.h"
#include "reputation/engine/rules/rules_boundary.h"

namespace rvn_content {

// Whether a line of this level goes anywhere (the host decides for its own lines).
bool LogLineWanted(Rvn::IRvnRulesEngineHost* host, std::uint32_t level);
void LogLine(Rvn::IRvnRulesEngineHost* host, std::uint32_t level, const char16_t* format,
             const host::text::FormatArg* args, std::size_t count);

template <class... Args>
void RouteLog(Rvn::IRvnRulesEngineHost* host, std::uint32_t level, const char16_t* format, const Args&... args) {
    if (!LogLineWanted(host, level)) return;
    const auto packed = host::text::make_format_args(args...);
    LogLine(host, level, format, packed.data(), packed.size());
}

}  // namespace rvn_content
