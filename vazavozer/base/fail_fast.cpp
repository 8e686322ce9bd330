/*
 * Ends the process by abort, with at most one assertion line and one callback before it.
 * core_assert_handler logs and then calls fail_fast; each has its own flag, set by an atomic
 * exchange, so one thread alone does each job.
 */
#include "vazavozer/base/fail_fast.h"

#include <atomic>
#include <cstdlib>

#include "vazavozer/base/log.h"

namespace keelbase::v1 {
namespace {
std::atomic<fail_fast_callback> g_callback{nullptr};
std::atomic<bool> g_failed{false};
std::atomic<bool> g_asserted{false};
}  // namespace

// An assertion is kind 0, so its callback receives code 0.
std::uint32_t failure_code(std::uint32_t kind) noexcept {
    switch (kind) {
        case 1: return 713;
        case 2: return 14;
        case 3: return 1223;
        case 4: return 87;
        case 5: return 13;
        case 6: return 739;
        case 7: return 160;
        case 8: return 10;
        default: return 0;
    }
}

void install_failure_handlers(fail_fast_callback callback) noexcept { g_callback.exchange(callback); }

void fail_fast(std::uint32_t kind, const void* address) noexcept {
    // The flag is set before the callback runs, so a callback that fails itself goes straight to
    // abort instead of recursing.
    if (!g_failed.exchange(true)) {
        if (auto cb = g_callback.load()) cb(kind, failure_code(kind), address);
    }
    std::abort();
}

void core_assert_handler(const assert_site& site) noexcept {
    if (!g_asserted.exchange(true) && level_written(log_level_failure)) {
        static const log_site line{u"Assertion failed: %hs %hs %d %hs", __FILE__, __func__, __LINE__};
        // Combines this handler's format with the location of the failed condition.
        const log_site at{line.format, site.file, site.function, site.line};
        try {
            log_entry(at, log_level_failure, site.file, site.function, site.line, site.condition);
        } catch (...) {
            // Out of memory while formatting: end the process all the same.
        }
    }
    fail_fast(static_cast<std::uint32_t>(failure_kind::assertion), __builtin_return_address(0));
}

}  // namespace keelbase::v1
