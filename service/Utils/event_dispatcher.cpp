/*
 * Keeps a table of event channels and calls a channel's handlers when its event is raised. The
 * table lock guards the list of channels and is taken before a channel's own lock, which guards
 * its handlers; only creating a channel needs the table lock exclusively. The functions at the end
 * decide which table a module uses.
 */
#include "service/Utils/event_dispatcher.h"

#include <cstdlib>
#include <mutex>
#include <memory>
#include <new>
#include <utility>

#include "host/loader/loader.h"

namespace halvo {

event_dispatcher::channel* event_dispatcher::find(std::uint16_t event_id) {
    for (auto& c : channels_)
        if (c->event_id == event_id) return c.get();
    return nullptr;
}

namespace {
std::uint64_t add_handler(event_dispatcher::channel& c, const char* subscriber, event_dispatcher::handler fn) {
    std::unique_lock lock(c.lock);
    ++c.counter;
    // Event id 3 with its first handler gives 0x0003000000000002: the counter starts at 1 and is
    // raised before use. The mask keeps the counter out of the id bits.
    const std::uint64_t cookie =
        (std::uint64_t(c.event_id) << 48) | (c.counter & ((std::uint64_t(1) << 48) - 1));
    c.handlers.push_back({subscriber, cookie, std::move(fn)});
    return cookie;
}
}  // namespace

std::uint64_t event_dispatcher::subscribe(const char* subscriber, std::uint16_t event_id, const char* event_name,
                                          handler fn) {
    {
        std::shared_lock lock(lock_);
        // The handler is moved only when the channel exists, so it is still intact for the slower
        // path below. The shared lock must be released first, as a shared_mutex cannot be
        // upgraded.
        if (channel* c = find(event_id)) return add_handler(*c, subscriber, std::move(fn));
    }
    std::unique_lock lock(lock_);
    channel* c = find(event_id);  // made by another thread meanwhile?
    if (!c) {
        auto made = std::make_unique<channel>();
        made->event_name = event_name;
        made->event_id = event_id;
        c = made.get();
        channels_.push_back(std::move(made));
    }
    return add_handler(*c, subscriber, std::move(fn));
}

bool event_dispatcher::raise(const char* sender, std::uint16_t event_id, void* data) {
    std::shared_lock lock(lock_);
    channel* c = find(event_id);
    if (!c) return false;
    std::shared_lock channel_lock(c->lock);
    for (auto& e : c->handlers) e.fn(data, sender);
    return !c->handlers.empty();
}

bool event_dispatcher::unsubscribe(std::uint16_t event_id, std::uint64_t cookie) {
    std::shared_lock lock(lock_);
    channel* c = find(event_id);
    if (!c) return false;
    std::unique_lock channel_lock(c->lock);
    auto& list = c->handlers;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (list[i].cookie != cookie) continue;
        if (list.size() > 1) std::swap(list[i], list.back());
        list.pop_back();
        return true;
    }
    return false;
}

namespace detail {

event_dispatcher* own_event_dispatcher() {
    static event_dispatcher* const table = [] {
        auto* t = new (std::nothrow) event_dispatcher;
        // Ends the process, so callers need no null check.
        if (!t) std::abort();
        return t;
    }();
    return table;
}

}  // namespace detail

event_dispatcher* get_event_dispatcher() {
    static event_dispatcher* const table = []() -> event_dispatcher* {
        HMODULE program = ::GetModuleHandleW(nullptr);
        if (program) {
            auto fn = reinterpret_cast<event_dispatcher* (*)()>(::GetProcAddress(program, "get_event_dispatcher_impl"));
            // The program's own export only: a library loaded for global lookup may
            // export its copy too.
            if (fn && host::loader::module_from_address(reinterpret_cast<const void*>(fn)) == program) return fn();
        }
        return detail::own_event_dispatcher();
    }();
    return table;
}

}  // namespace halvo

// Must answer with the module's own table: calling get_event_dispatcher here would re-enter the
// static initialiser that is calling this export.
extern "C" __attribute__((visibility("default"))) halvo::event_dispatcher* get_event_dispatcher_impl() {
    return halvo::detail::own_event_dispatcher();
}
