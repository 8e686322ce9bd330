// The process's window-message monitor: a thread that receives session-change
// notifications (WM_WTSSESSION_CHANGE) and hands them to registered callbacks.
//
// Linux has no windows or window messages. The monitor's "window" is a watch on the
// login sessions (host/process/sessions.h); each change arrives as the message
// WM_WTSSESSION_CHANGE with the change code as its parameter and the session id as its
// argument, on the monitor's thread, in the order of the changes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "host/win/types.h"

inline constexpr UINT WM_WTSSESSION_CHANGE = 0x02B1;  // 689

namespace experimental::Keelbase {

// The shared record behind a subscription: the monitor (weakly: a subscription never
// keeps a monitor alive) and the cookie, with the monitor's way to unsubscribe it.
struct cookie_storage_t {
    std::weak_ptr<void> monitor;
    std::atomic<std::uint32_t> cookie{0};
    std::function<void(const std::shared_ptr<void>& monitor, std::uint32_t cookie)> unsubscribe;

    cookie_storage_t() = default;
    cookie_storage_t(std::weak_ptr<void> m, std::uint32_t c,
                     std::function<void(const std::shared_ptr<void>&, std::uint32_t)> u)
        : monitor(std::move(m)), cookie(c), unsubscribe(std::move(u)) {}
    ~cookie_storage_t() { cancel(); }
    // Unsubscribes once, when the monitor still lives and the cookie is not 0.
    void cancel();
};

// A registration at a monitor. Cancelling it, or dropping its last copy, unsubscribes.
class subscription {
public:
    subscription() = default;
    explicit subscription(std::shared_ptr<cookie_storage_t> storage) : storage_(std::move(storage)) {}
    void cancel() {
        if (storage_) storage_->cancel();
    }
    std::uint32_t cookie() const { return storage_ ? storage_->cookie.load() : 0; }
    bool active() const { return cookie() != 0; }

private:
    std::shared_ptr<cookie_storage_t> storage_;
};

}  // namespace experimental::Keelbase

namespace halvo {

class wm_msg_monitor : public std::enable_shared_from_this<wm_msg_monitor> {
public:
    using callback = std::function<void(std::uint64_t wparam, std::int64_t lparam)>;

    // A new monitor; its thread starts at once.
    static std::shared_ptr<wm_msg_monitor> create();
    ~wm_msg_monitor();
    wm_msg_monitor(const wm_msg_monitor&) = delete;
    wm_msg_monitor& operator=(const wm_msg_monitor&) = delete;

    // Registers a callback for session changes; waits until the monitor is ready. When the
    // monitor could not start, the subscription is empty (cookie 0) at once.
    experimental::Keelbase::subscription register_callback(callback cb);

    class impl;
    impl& get_impl() { return *impl_; }

private:
    wm_msg_monitor();
    // Shared with the monitor thread, which keeps it while it runs.
    std::shared_ptr<impl> impl_;
};

class wm_msg_monitor::impl {
public:
    impl();
    ~impl();
    // Starts the monitor thread, which holds `self` until it ends.
    void start(std::shared_ptr<impl> self);
    // Signals the stop event and joins the thread (from the thread itself: lets it end
    // on its own once the running callback returns).
    void stop();
    // Returns the cookie; 0 when the monitor failed to start.
    std::uint32_t register_callback(callback cb);
    void unregister_callback(std::uint32_t cookie);
    // Whether the "window" is registered for session notifications now.
    bool session_notifications_registered();
    void process_message(UINT message, std::uint64_t wparam, std::int64_t lparam);

private:
    struct entry {
        std::uint32_t cookie;
        UINT message;
        callback cb;
    };
    void run();

    int stop_fd_ = -1;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable ready_cv_;
    bool ready_ = false;
    bool failed_ = false;
    std::vector<entry> callbacks_;
    std::uint32_t next_cookie_ = 1;
    std::int32_t session_registrations_ = 0;
    bool notifications_on_ = false;
};

// The process's window monitor: the one a holder still keeps, else a new one.
std::shared_ptr<wm_msg_monitor> get_wm_msg_monitor();

}  // namespace halvo
