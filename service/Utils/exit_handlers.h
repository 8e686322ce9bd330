// Exit handlers: the service ends through terminate_with_exit_handlers, which runs the
// clean-up that components registered (all at once, each on its own thread), then the
// final handler, and then ends the process with the code at once: no static
// destructor and no library unload runs.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace halvo {

// Appends a handler; handlers are never removed. Must not be called from a handler.
void register_exit_handler(std::function<void()> handler, std::u16string name);
// Replaces the final handler (until then one that does nothing, named "dummy"); its name
// becomes "set zhs shutdown status".
void set_final_exit_handler(std::function<void()> handler);
// Runs every handler concurrently, each in a performance scope ("exit_handler", name),
// waits for them in registration order (what they throw is dropped), runs the final
// handler in a scope ("final_exit_handler", its name), stores the code and calls
// quick_exit. An exception of the final handler leaves towards the caller and the
// process goes on. The exit status a parent sees is the code's low byte.
[[noreturn]] void terminate_with_exit_handlers(std::uint32_t code);
// The quick-exit hook the program entry registers (at_quick_exit): ends the process
// with the stored code at once.
[[noreturn]] void terminate_on_quick_exit();

namespace detail {
// The code terminate_with_exit_handlers stored (0 before).
std::uint32_t stored_exit_code();
}  // namespace detail

}  // namespace halvo
