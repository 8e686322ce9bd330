// The process-wide table of event channels through which parts of the service that do
// not know each other hand events on inside one process. Every module of a process uses
// the program's table: the program exports its accessor as "get_event_dispatcher_impl"
// (every program that links these utilities does: see CMakeLists.txt), and
// halvo::get_event_dispatcher prefers that export over the module's own table.
//
// Event ids in use: 1 process terminated, 2 engine state change, 3 bad signatures,
// 4 blocked look-alike sensor event, 5 ransomware detection, 6 safety-framework state
// change, 7 reputation look-up. The data an event carries is fixed by its id.
//
// Handlers run on the raising thread, in registration order (an unsubscribe moves the
// last handler into the removed one's place), while the raise holds the table's and the
// channel's locks shared: a handler must not subscribe or unsubscribe (that would
// deadlock; it is not checked), and catches its own exceptions. Raises of one id on
// several threads run at the same time.
//
// The table is shared by separately built modules of one process, so its layout is
// that of this header: every module is built from the same sources.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <vector>

namespace halvo {

class event_dispatcher {
public:
    using handler = std::function<void(void* data, const char* sender)>;

    // The names are kept, not copied: callers pass string constants. The cookie holds
    // the event id in bits 48-63 and the channel's counter in bits 0-47 (2 for the
    // channel's first handler, then 3, ...).
    std::uint64_t subscribe(const char* subscriber, std::uint16_t event_id, const char* event_name, handler fn);
    // Calls the id's handlers with (data, sender); true when the id has at least one.
    bool raise(const char* sender, std::uint16_t event_id, void* data);
    // True when the cookie's handler was found and removed.
    bool unsubscribe(std::uint16_t event_id, std::uint64_t cookie);

    struct entry {
        const char* subscriber;
        std::uint64_t cookie;
        handler fn;
    };
    struct channel {
        std::shared_mutex lock;
        std::vector<entry> handlers;
        std::uint64_t counter = 1;
        const char* event_name;
        std::uint16_t event_id;
    };

private:
    channel* find(std::uint16_t event_id);  // under lock_, shared or exclusive

    std::shared_mutex lock_;
    // In order of creation; never removed while the table lives (raise holds no channel
    // past its lock, so a channel stays where it is).
    std::vector<std::unique_ptr<channel>> channels_;
};

// The table every part of the service uses: the program's, bound once per module.
event_dispatcher* get_event_dispatcher();

namespace detail {
// This module's own table, made on first use and never freed; what the program's
// export answers.
event_dispatcher* own_event_dispatcher();
}  // namespace detail

}  // namespace halvo

// The program's accessor, exported undecorated.
extern "C" halvo::event_dispatcher* get_event_dispatcher_impl();
