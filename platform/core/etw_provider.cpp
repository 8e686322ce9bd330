/*
 * Keeps the state of one event provider for the process and decides which events are worth
 * writing. Registration hands g_context to enable_callback, which stores what the sessions ask for
 * in atomics; etw_write_event reads the handle and those atomics without a lock. Registering and
 * unregistering take g_mutex, so two callers cannot both register.
 */
#include "platform/core/etw_provider.h"

#include <atomic>
#include <mutex>

namespace halvo {
namespace {

// What the enable callback keeps (written on the tracing thread, read by writers).
struct ProviderContext {
    std::atomic<ULONG> is_enabled{0};
    std::atomic<UCHAR> level{0};
    std::atomic<ULONGLONG> match_any{0};
    std::atomic<ULONGLONG> match_all{0};
};

constinit ProviderContext g_context;
constinit std::atomic<REGHANDLE> g_handle{0};
constinit std::mutex g_mutex;

void enable_callback(const GUID*, ULONG is_enabled, UCHAR level, ULONGLONG any, ULONGLONG all,
                     EVENT_FILTER_DESCRIPTOR*, PVOID context) {
    auto* c = static_cast<ProviderContext*>(context);
    if (is_enabled == EVENT_CONTROL_CODE_ENABLE_PROVIDER) {
        c->level = level;
        c->match_any = any;
        c->match_all = all;
        // Set last, so a writer that sees the flag go from 0 to 1 finds the level and masks
        // already filled.
        c->is_enabled = 1;
    } else if (is_enabled == EVENT_CONTROL_CODE_DISABLE_PROVIDER) {
        c->is_enabled = 0;
        c->level = 0;
        c->match_any = 0;
        c->match_all = 0;
    }
}

}  // namespace

ULONG etw_register_provider() {
    std::lock_guard lock(g_mutex);
    if (g_handle.load() != 0) return 0;
    REGHANDLE h = 0;
    // The callback takes no lock and reads no handle, so it may run before EventRegister returns.
    ULONG rc = EventRegister(&kServiceProviderGuid, enable_callback, &g_context, &h);
    if (rc == 0) g_handle = h;
    return rc;
}

ULONG etw_unregister_provider() {
    std::lock_guard lock(g_mutex);
    REGHANDLE h = g_handle.exchange(0);
    if (h == 0) return 0;
    return EventUnregister(h);
}

REGHANDLE etw_provider_handle() { return g_handle.load(); }

bool etw_event_enabled(const EVENT_DESCRIPTOR& e) {
    if (!g_context.is_enabled.load()) return false;
    UCHAR level = g_context.level.load();
    // Level 0 lets every level through: an event of level 4 passes at 0, 4 or 5 and is refused at
    // 3.
    if (e.Level > level && level != 0) return false;
    if (e.Keyword == 0) return true;
    ULONGLONG any = g_context.match_any.load(), all = g_context.match_all.load();
    return (any == 0 || (e.Keyword & any) != 0) && (e.Keyword & all) == all;
}

ULONG etw_write_event(const EVENT_DESCRIPTOR& event, std::span<EVENT_DATA_DESCRIPTOR> data) {
    REGHANDLE h = g_handle.load();
    if (!h || !etw_event_enabled(event)) return 0;
    return EventWrite(h, &event, static_cast<ULONG>(data.size()), data.data());
}

}  // namespace halvo
