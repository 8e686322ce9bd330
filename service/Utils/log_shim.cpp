/*
 * Sends each log line to an installed sink or, when there is none, to host::log as UTF-8 under
 * "utils". One mutex guards the sink; enabled and write each take it separately, so the sink can
 * change between the two calls.
 */
#include "service/Utils/log_shim.h"

#include <mutex>
#include <utility>

#include "host/log/log.h"
#include "host/text/utf.h"

namespace halvo::utils_log {
namespace {
std::mutex& sink_mutex() {
    static std::mutex m;
    return m;
}
Sink& sink() {
    static Sink s;
    return s;
}
host::log::Level host_level(int level) {
    switch (level) {
        case 5: return host::log::Level::Critical;
        case 4: return host::log::Level::Error;
        case 2: return host::log::Level::Warning;
        case 3: return host::log::Level::Info;
        default: return host::log::Level::Verbose;
    }
}
}  // namespace

Sink set_sink(Sink s) {
    std::lock_guard lock(sink_mutex());
    return std::exchange(sink(), std::move(s));
}

bool enabled(int level) {
    {
        std::lock_guard lock(sink_mutex());
        // A sink gets lines of every level; host::log's own threshold counts only without one.
        if (sink()) return true;
    }
    return host::log::enabled(host_level(level));
}

void write(int level, std::u16string_view text) {
    Sink s;
    {
        std::lock_guard lock(sink_mutex());
        // Copied so that it runs outside the lock: a sink that itself logs or calls set_sink would
        // otherwise block on this non-recursive mutex.
        s = sink();
    }
    if (s) {
        s(level, text);
        return;
    }
    host::log::write(host_level(level), "utils", host::text::to_utf8(text));
}

}  // namespace halvo::utils_log
