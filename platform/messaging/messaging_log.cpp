/*
 * Sends each log line to an optional observer and to ETW, with an atomic flag that lets call sites
 * skip formatting when neither wants it.
 */
#include "platform/messaging/messaging_log.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace Orvik::detail {
namespace {

std::mutex observer_mutex;
std::shared_ptr<const LogObserver> observer;
std::atomic<bool> observed{false};

std::shared_ptr<const LogObserver> current_observer() {
    std::lock_guard lock(observer_mutex);
    return observer;
}

}  // namespace

LogObserver setLogObserver(LogObserver next) {
    std::lock_guard lock(observer_mutex);
    LogObserver previous = observer ? *observer : LogObserver();
    observer = next ? std::make_shared<const LogObserver>(std::move(next)) : nullptr;
    observed = observer != nullptr;
    return previous;
}

// Relaxed order is enough because the flag is only a hint; writeLog fetches the observer again
// under the lock.
bool logWanted(std::uint32_t level) { return observed.load(std::memory_order_relaxed) || ETWLogging::is_enabled(level); }

void writeLog(std::uint32_t level, const char16_t* file, const char16_t* function, int line, const char16_t* format,
              std::span<const host::text::FormatArg> args) {
    // Holding a shared copy outside the lock lets the observer log or replace itself without
    // deadlock.
    if (auto watcher = current_observer()) {
        LogLine l;
        l.level = level;
        l.file = file;
        l.function = function;
        l.text = host::text::vformat(format, args);
        (*watcher)(l);
    }
    if (ETWLogging::is_enabled(level)) ETWLogging::vlog(level, file, function, line, format, args);
}

}  // namespace Orvik::detail
