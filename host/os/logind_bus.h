// A minimal client of the system message bus (D-Bus) that listens for logind's
// PrepareForSleep signal: true before the machine sleeps, false after it woke up.
//
// It connects to the bus socket (the path of DBUS_SYSTEM_BUS_ADDRESS's "unix:path=", else
// /run/dbus/system_bus_socket) only when that socket belongs to root, authenticates as
// this uid (EXTERNAL), asks for the signals and for logind's current owner name, and
// believes a PrepareForSleep only when it comes from that owner (the bus stamps the
// sender; the owner is followed through the bus's NameOwnerChanged). Messages are parsed
// with every offset checked; a message that does not parse is skipped whole, and a
// stream that cannot be framed (or a message over 1 MiB) ends the connection.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace host::os::dbus {

inline constexpr std::uint8_t kMethodCall = 1;
inline constexpr std::uint8_t kMethodReturn = 2;
inline constexpr std::uint8_t kError = 3;
inline constexpr std::uint8_t kSignal = 4;
inline constexpr std::size_t kMaxMessage = 1u << 20;

struct Message {
    std::uint8_t type = 0;
    std::uint32_t serial = 0;
    std::uint32_t reply_serial = 0;
    std::string path, interface, member, destination, sender, signature;
    bool little_endian = true;
    std::vector<std::uint8_t> body;
};

// A little-endian message whose body holds the given strings (signature "s..."), or,
// with `boolean`, one boolean (signature "b").
std::vector<std::uint8_t> encode(const Message& m, const std::vector<std::string>& strings,
                                 std::optional<bool> boolean = std::nullopt);
// The whole length of the message at the start of `bytes` (header, fields, padding,
// body); 0 when more bytes are needed to tell; nullopt when the bytes cannot start a
// message or it would exceed kMaxMessage.
std::optional<std::size_t> frame_length(std::span<const std::uint8_t> bytes);
// One whole message; nullopt when it does not parse.
std::optional<Message> parse(std::span<const std::uint8_t> bytes);
// The body's values by signature: strings for "s"/"o" entries, "0"/"1" for "b".
std::optional<std::vector<std::string>> body_values(const Message& m);

// The listener. `read()` gives the PrepareForSleep values that arrived (true: going to
// sleep); `broken()` after the connection ended.
class SleepListener {
public:
    // Null when there is no bus socket, it is not root's, or the handshake fails.
    static std::unique_ptr<SleepListener> connect(const std::string& socket_path);
    static std::string system_bus_path();
    ~SleepListener();
    int fd() const { return fd_; }
    std::vector<bool> read();
    bool broken() const { return fd_ < 0; }

private:
    explicit SleepListener(int fd) : fd_(fd) {}
    void handle(const Message& m);
    int fd_;
    std::vector<std::uint8_t> in_;
    std::string owner_;
    std::uint32_t owner_query_ = 0;
    std::vector<bool> events_;
};

// Calls a method of logind's manager with one boolean argument ("PowerOff", "Reboot":
// interactive or not) and waits at most `timeout_ms` for the answer: true for a return,
// false for an error; none when there is no bus (or it is not root's) or no answer came.
std::optional<bool> call_logind(const std::string& socket_path, const std::string& member, bool argument,
                                int timeout_ms);

}  // namespace host::os::dbus
