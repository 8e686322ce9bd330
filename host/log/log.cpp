/*
 * Filters log lines against an atomic level limit, then hands them to the installed sink or, when
 * there is none, writes them to stderr. The sink is guarded by a mutex; the limit is read without
 * it.
 */
#include "host/log/log.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

namespace host::log {
namespace {
std::mutex g_mutex;
Sink& sink_slot() {
    static Sink s;
    return s;
}
std::atomic<int> g_max{static_cast<int>(Level::Info)};

const char* level_name(Level l) {
    switch (l) {
        case Level::Critical: return "CRITICAL";
        case Level::Error: return "ERROR";
        case Level::Warning: return "WARNING";
        case Level::Info: return "INFO";
        default: return "VERBOSE";
    }
}
}  // namespace

Sink set_sink(Sink sink) {
    std::lock_guard lock(g_mutex);
    Sink old = std::move(sink_slot());
    sink_slot() = std::move(sink);
    return old;
}

void set_max_level(Level level) { g_max.store(static_cast<int>(level)); }
// With the limit at Info (4), Warning (3) passes and Verbose (5) does not.
bool enabled(Level level) { return static_cast<int>(level) <= g_max.load(std::memory_order_relaxed); }

void write(Level level, std::string_view component, std::string_view message) {
    if (!enabled(level)) return;
    Sink s;
    {
        std::lock_guard lock(g_mutex);
        // Copied so that the sink runs outside the lock: a sink that itself logs or calls set_sink
        // would otherwise deadlock.
        s = sink_slot();
    }
    if (s) {
        s(level, component, message);
        return;
    }
    std::string line = "[" + std::string(level_name(level)) + "] " + std::string(component) + ": " +
                       std::string(message) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace host::log
