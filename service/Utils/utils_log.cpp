#include "service/Utils/utils_log.h"

#include <atomic>
#include <mutex>
#include <utility>

namespace halvo::utils_log {
namespace {
// Held while a sink runs, so that once set_sink returns the old sink is never called
// again (a test's capture usually lives on its stack). Recursive: a sink may log.
std::recursive_mutex& sink_mutex() {
    static std::recursive_mutex m;
    return m;
}
Sink& sink() {
    static Sink s;
    return s;
}
// Read on every call site without the lock; the sink itself is read under it.
std::atomic<bool> g_has_sink{false};
}  // namespace

Sink set_sink(Sink s) {
    std::lock_guard lock(sink_mutex());
    g_has_sink.store(static_cast<bool>(s), std::memory_order_release);
    return std::exchange(sink(), std::move(s));
}

bool has_sink() { return g_has_sink.load(std::memory_order_acquire); }

void write(int level, std::u16string_view text) {
    std::lock_guard lock(sink_mutex());
    // A copy: a sink that replaces itself must not destroy the function it runs in.
    Sink s = sink();
    if (s) s(level, text);
}

}  // namespace halvo::utils_log
