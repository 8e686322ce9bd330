/*
 * Watches the login sessions on a thread of its own and passes each change to the registered
 * callbacks. wm_msg_monitor is the owner's handle; the state sits in a shared impl that the thread
 * also holds, so it outlives the handle if a callback drops the last one. Registration waits until
 * run has announced success or failure. mutex_ guards the callback list, the registration count
 * and the flags, and it is held while callbacks run.
 */
#include "service/Utils/window_message_monitor.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

#include "host/process/sessions.h"
#include "host/win/errors.h"
#include "service/Utils/seams.h"
#include "service/Utils/utils_log.h"

namespace experimental::Keelbase {

void cookie_storage_t::cancel() {
    // The exchange takes the cookie atomically, so when copies are cancelled at the same time only
    // one of them goes on to unsubscribe.
    std::uint32_t c = cookie.exchange(0);
    if (c == 0) return;
    if (auto m = monitor.lock(); m && unsubscribe) unsubscribe(m, c);
}

}  // namespace experimental::Keelbase

namespace halvo {

std::shared_ptr<wm_msg_monitor> wm_msg_monitor::create() {
    return std::shared_ptr<wm_msg_monitor>(new wm_msg_monitor());
}

wm_msg_monitor::wm_msg_monitor() : impl_(std::make_shared<impl>()) { impl_->start(impl_); }
wm_msg_monitor::~wm_msg_monitor() { impl_->stop(); }

experimental::Keelbase::subscription wm_msg_monitor::register_callback(callback cb) {
    std::uint32_t cookie = impl_->register_callback(std::move(cb));
    // The monitor travels as a void pointer, so this lambda must cast back to exactly the type
    // that was stored below.
    auto unsubscribe = [](const std::shared_ptr<void>& m, std::uint32_t c) {
        static_cast<wm_msg_monitor*>(m.get())->impl_->unregister_callback(c);
    };
    return experimental::Keelbase::subscription(std::make_shared<experimental::Keelbase::cookie_storage_t>(
        std::weak_ptr<void>(std::static_pointer_cast<void>(shared_from_this())), cookie, unsubscribe));
}

wm_msg_monitor::impl::impl() { stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

wm_msg_monitor::impl::~impl() {
    if (stop_fd_ >= 0) ::close(stop_fd_);
}

void wm_msg_monitor::impl::start(std::shared_ptr<impl> self) {
    thread_ = std::thread([self = std::move(self)] { self->run(); });
}

void wm_msg_monitor::impl::stop() {
    std::uint64_t one = 1;
    // Nothing reads the counter back, so the descriptor stays readable and poll returns even if
    // the stop comes before the loop begins.
    if (stop_fd_ >= 0) [[maybe_unused]] auto n = ::write(stop_fd_, &one, sizeof one);
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
        // A thread cannot join itself. Its own reference to the impl keeps the members alive until
        // run returns.
        thread_.detach();
        return;
    }
    thread_.join();
    std::lock_guard lock(mutex_);
    callbacks_.clear();
}

void wm_msg_monitor::impl::run() {
    // The "window": a watch on the login sessions.
    std::unique_ptr<host::process::SessionWatch> watch;
    // Without a stop descriptor no watch is made, so the thread takes the failure path instead of
    // entering a loop that could not be ended.
    if (stop_fd_ >= 0) watch = host::process::session_source()->watch();
    if (!watch) {
        UTILS_LOG(4, u"Failed to create session monitor window");
        std::lock_guard lock(mutex_);
        failed_ = true;
        ready_cv_.notify_all();
        return;
    }
    {
        std::lock_guard lock(mutex_);
        ready_ = true;
        ready_cv_.notify_all();
    }
    const int stop_fd = stop_fd_;
    while (true) {
        pollfd fds[2] = {{stop_fd, POLLIN, 0}, {watch->fd(), POLLIN, 0}};
        int n = ::poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        // Stop is tested before the watch, so changes still pending at that moment are not
        // delivered.
        if (n < 0 || (fds[0].revents & POLLIN)) break;
        if (fds[1].revents & (POLLIN | POLLERR | POLLHUP)) {
            for (auto& change : watch->read()) {
                bool registered;
                {
                    std::lock_guard lock(mutex_);
                    // The lock ends with this block because process_message takes the same
                    // non-recursive mutex. A change read while nobody is registered is dropped,
                    // not kept for later.
                    registered = notifications_on_;
                }
                if (registered)
                    process_message(WM_WTSSESSION_CHANGE, change.code, static_cast<std::int64_t>(change.session));
            }
        }
    }
}

// Holding mutex_ during the calls means that once unregister_callback returns on another thread,
// that callback is no longer running. A callback must therefore not register or unregister at this
// monitor itself.
void wm_msg_monitor::impl::process_message(UINT message, std::uint64_t wparam, std::int64_t lparam) {
    std::lock_guard lock(mutex_);
    for (auto& e : callbacks_)
        if (e.message == message) e.cb(wparam, lparam);
}

std::uint32_t wm_msg_monitor::impl::register_callback(callback cb) {
    std::unique_lock lock(mutex_);
    ready_cv_.wait(lock, [&] { return ready_ || failed_; });
    if (failed_) return 0;
    std::uint32_t cookie = next_cookie_++;
    callbacks_.push_back({cookie, WM_WTSSESSION_CHANGE, std::move(cb)});
    if (session_registrations_ == 0) {
        UTILS_LOG(3, u"wm_msg_monitor trying to register for WM_WTSSESSION_CHANGE");
        notifications_on_ = true;
    }
    ++session_registrations_;
    return cookie;
}

void wm_msg_monitor::impl::unregister_callback(std::uint32_t cookie) {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(callbacks_.begin(), callbacks_.end(), [&](const entry& e) { return e.cookie == cookie; });
    if (it == callbacks_.end()) return;
    if (it->message == WM_WTSSESSION_CHANGE) {
        // Compares the count before the decrement: with two registrations the first removal sees 2
        // and leaves notifications on, the second sees 1 and turns them off.
        if (session_registrations_-- == 1) {
            UTILS_LOG(3, u"wm_msg_monitor trying to unregister for WM_WTSSESSION_CHANGE");
            notifications_on_ = false;
        }
    }
    callbacks_.erase(it);
}

bool wm_msg_monitor::impl::session_notifications_registered() {
    std::lock_guard lock(mutex_);
    return notifications_on_;
}

std::shared_ptr<wm_msg_monitor> get_wm_msg_monitor() {
    static std::mutex m;
    static std::weak_ptr<wm_msg_monitor> current;
    // Covers both the look-up and the store, so two first callers at once get the same monitor.
    std::lock_guard lock(m);
    auto monitor = current.lock();
    if (!monitor) {
        monitor = wm_msg_monitor::create();
        current = monitor;
    }
    return monitor;
}

}  // namespace halvo
