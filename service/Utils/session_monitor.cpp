/*
 * Relays session changes from the window-message monitor to a list of subscribers. create
 * registers a raw pointer to the new object, notify fans each message out, and the destructor
 * cancels that registration before the list goes. One mutex guards the list and the cookie
 * counter.
 */
#include "service/Utils/session_monitor.h"

#include <algorithm>

namespace halvo {

std::shared_ptr<session_monitor> session_monitor::create() {
    std::shared_ptr<session_monitor> m(new session_monitor());
    m->window_monitor_ = get_wm_msg_monitor();
    // The monitor outlives this registration: its destructor cancels it first, and the
    // cancel waits for a delivery in progress (the window monitor's lock).
    session_monitor* self = m.get();
    m->window_registration_ =
        m->window_monitor_->register_callback([self](std::uint64_t wparam, std::int64_t lparam) { self->notify(wparam, lparam); });
    return m;
}

session_monitor::~session_monitor() {
    window_registration_.cancel();
    window_monitor_.reset();
    subscribers_.clear();
}

experimental::Keelbase::subscription session_monitor::subscribe(callback cb) {
    std::uint32_t cookie;
    {
        std::lock_guard lock(mutex_);
        cookie = next_cookie_++;
        subscribers_.push_back({cookie, std::move(cb)});
    }
    // The subscription holds only a weak reference, so an outstanding one does not keep the
    // monitor alive.
    auto unsubscribe = [](const std::shared_ptr<void>& m, std::uint32_t c) {
        static_cast<session_monitor*>(m.get())->unsubscribe(c);
    };
    return experimental::Keelbase::subscription(std::make_shared<experimental::Keelbase::cookie_storage_t>(
        std::weak_ptr<void>(std::static_pointer_cast<void>(shared_from_this())), cookie, unsubscribe));
}

void session_monitor::unsubscribe(std::uint32_t cookie) {
    std::lock_guard lock(mutex_);
    std::erase_if(subscribers_, [&](const entry& e) { return e.cookie == cookie; });
}

// Callbacks run with the mutex held: unsubscribe from another thread waits for a delivery in
// progress, and a callback must not subscribe or unsubscribe here, since the mutex is not
// recursive.
void session_monitor::notify(std::uint64_t wparam, std::int64_t lparam) {
    std::lock_guard lock(mutex_);
    for (auto& e : subscribers_)
        e.cb(static_cast<std::uint32_t>(static_cast<std::uint64_t>(lparam)), static_cast<std::uint32_t>(wparam));
}

}  // namespace halvo
