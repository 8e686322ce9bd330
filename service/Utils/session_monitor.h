// Session changes for the service's components: each subscriber gets (session id,
// change code) for every logon, logoff, lock, unlock, connect and disconnect, on the
// window-message monitor's thread. One window monitor serves the process; every user
// makes its own session monitor.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "service/Utils/window_message_monitor.h"

namespace halvo {

class session_monitor : public std::enable_shared_from_this<session_monitor> {
public:
    using callback = std::function<void(std::uint32_t session_id, std::uint32_t change_code)>;

    // A new monitor, registered at the process's window monitor (waits until that is ready).
    static std::shared_ptr<session_monitor> create();
    ~session_monitor();
    session_monitor(const session_monitor&) = delete;
    session_monitor& operator=(const session_monitor&) = delete;

    experimental::Keelbase::subscription subscribe(callback cb);
    void unsubscribe(std::uint32_t cookie);

private:
    session_monitor() = default;
    void notify(std::uint64_t wparam, std::int64_t lparam);

    struct entry {
        std::uint32_t cookie;
        callback cb;
    };
    std::mutex mutex_;
    std::vector<entry> subscribers_;
    std::uint32_t next_cookie_ = 1;
    std::shared_ptr<wm_msg_monitor> window_monitor_;
    experimental::Keelbase::subscription window_registration_;
};

}  // namespace halvo
