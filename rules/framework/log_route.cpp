/*
 * Picks the host or the disk log for each line; LogLine tests the route again after LogLineWanted
 * and drops a host-bound line when host is null, as it can be called directly.
 */
#include "rules/framework/log_route.h"

#include "rules/framework/content_log.h"
#include "rules/framework/globals.h"

namespace rvn_content {

bool LogLineWanted(Rvn::IRvnRulesEngineHost* host, std::uint32_t level) {
    if (LogsThroughHost()) return host != nullptr;
    return ContentLogWanted(level);
}

void LogLine(Rvn::IRvnRulesEngineHost* host, std::uint32_t level, const char16_t* format,
             const host::text::FormatArg* args, std::size_t count) {
    if (LogsThroughHost()) {
        if (host) host->LogRule(level, format, args, count);
        return;
    }
    ContentLogWrite(level, format, args, count);
}

}  // namespace rvn_content
