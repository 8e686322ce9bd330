/*
 * Routes log lines to an installed sink or, without one, to the core logger. The mutex guards the
 * sink itself, while the atomic flag lets callers ask whether there is one without locking.
 */
#include "service/ComponentManager/kol_log.h"

#include <atomic>
#include <mutex>

namespace halvo::kol_log {
namespace {
std::mutex g_mutex;
std::atomic<bool> g_has{false};
Sink& sink() {
    static Sink s;
    return s;
}
}  // namespace

Sink set_sink(Sink s) {
    std::lock_guard lock(g_mutex);
    Sink old = std::move(sink());
    sink() = std::move(s);
    g_has = static_cast<bool>(sink());
    return old;
}

// Relaxed order is enough because the flag is only a hint: write looks at the sink again under the
// lock.
bool has_sink() { return g_has.load(std::memory_order_relaxed); }

// The sink runs with the mutex held, so it must not log through here or replace the sink.
void write(DWORD level, std::u16string_view text) {
    std::lock_guard lock(g_mutex);
    if (sink()) sink()(level, text);
}

DWORD write_at(DWORD level, const WCHAR* file, const WCHAR* function, INT line, const WCHAR* format,
               ETWLogging::FormatArgs args) {
    if (has_sink()) {
        write(level, host::text::vformat(std::u16string_view(format), args));
        return 0;
    }
    if (!ETWLogging::is_enabled(level)) return 0;
    return ETWLogging::vlog(level, file, function, line, format, args);
}

}  // namespace halvo::kol_log
