// The registry endpoint: how a process that cannot open the store itself (a user's
// process facing a root-owned store) reaches the registry through the platform
// service. Both sides use this header: the Win32 calls of host/registry turn into
// requests when the store is closed to them, and halvo-platformd answers each request
// with the store's own rules, checked against the peer's kernel-given identity.
//
// Transport: a stream socket, <run-time folder>/registry.sock; each message is a
// 32-bit little-endian length and that many bytes. Requests name their key by
// predefined root and path and carry the rights the handle was opened with, so the
// server keeps no handles: every request opens its key again, and a client's handles
// live through a restart of the service.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <vector>

#include "host/registry/registry.h"

namespace host::registry::endpoint {

inline constexpr std::uint32_t kVersion = 1;
// Largest message either way; value data beyond it cannot cross.
inline constexpr std::size_t kMaxMessage = 16u << 20;
inline constexpr const char* kSocketName = "registry.sock";

// <run-time folder>/registry.sock
std::filesystem::path socket_path();

enum class Op : std::uint32_t {
    Open = 1,           // path + subkey with sam: can it be opened?
    Create = 2,         // subkey under path (opened with sam) with class, options, new_sam
    QueryValue = 3,
    SetValue = 4,
    DeleteValue = 5,
    DeleteKey = 6,      // subkey under path; mode: 0 the key, 1 the tree, 2 the contents
    EnumKey = 7,
    EnumValue = 8,
    QueryInfo = 9,
    GetAttributes = 10,
    SetRules = 11,
    Flush = 12,
    Watch = 13,         // answered twice: armed (event 1), then fired (event 2)
    SetValues = 14,     // data: the values (pack_values), set in one transaction
};

struct Request {
    Op op = Op::Open;
    std::uint32_t root = 0;    // predefined key, low 32 bits (0x80000000 HKEY_CLASSES_ROOT ...)
    std::u16string path;       // the key under the root
    REGSAM sam = 0;            // rights the handle was opened with
    std::u16string subkey;
    std::u16string name;       // value name
    bool has_class = false;
    std::u16string klass;
    DWORD options = 0;
    REGSAM new_sam = 0;        // Open, Create: rights for the new handle
    DWORD type = 0;
    DWORD index = 0;
    DWORD mode = 0;            // DeleteKey mode; Watch filter
    bool subtree = false;      // Watch, SetRules
    std::uint32_t owner = 0;   // SetRules
    std::uint8_t read = 0, write = 0;
    std::string data;
};

struct Reply {
    std::int32_t status = 0;   // LSTATUS
    DWORD disposition = 0;     // Create
    DWORD event = 0;           // Watch: 1 armed, 2 fired
    DWORD type = 0;
    std::u16string name, klass;
    std::string data;
    std::uint64_t last_write = 0;  // FILETIME
    DWORD subkeys = 0, max_subkey = 0, max_subkey_utf8 = 0, max_class = 0, max_class_utf8 = 0;
    DWORD values = 0, max_value_name = 0, max_value_name_utf8 = 0, max_value_data = 0;
    std::uint32_t owner = 0;
    std::uint8_t read = 0, write = 0, is_volatile = 0;
};

// Bodies without the length; decode checks every length and refuses trailing bytes.
std::string encode(const Request& r);
std::string encode(const Reply& r);
bool decode(std::string_view body, Request& r);
bool decode(std::string_view body, Reply& r);

// The values of a SetValues request, in its data: a 32-bit count, then per value its
// type, name and data. unpack_values checks every length and refuses trailing bytes.
struct PackedValue {
    DWORD type = 0;
    std::u16string name;
    std::string data;
};
std::string pack_values(const std::vector<PackedValue>& values);
bool unpack_values(std::string_view data, std::vector<PackedValue>& values);

enum class IoResult {
    Ok,
    Closed,      // the peer left between messages
    TimedOut,    // a message was not complete by its deadline
    Idle,        // no message began by RecvLimits::first_byte
    Stopped,     // stop_fd became readable
    Bad,         // a length over the limit, or a message cut short
    OverBudget,  // RecvLimits::reserve refused: the message was read and dropped
};
// Sends one message (length and body). False when the peer is gone or the time is up.
bool send_message(int fd, std::string_view body, std::chrono::steady_clock::time_point deadline);

// What one received message may cost. Memory is taken as bytes arrive, never for the
// announced length at once: a length alone costs nothing.
struct RecvLimits {
    using Clock = std::chrono::steady_clock;
    Clock::time_point first_byte = Clock::time_point::max();  // the message must begin by then
    Clock::time_point deadline = Clock::time_point::max();    // and end by then
    Clock::duration message_time = Clock::duration::max();    // and end this long after it began
    int stop_fd = -1;                                         // readable: Stopped
    // Asked before the message takes `bytes` more memory (in steps of kRecvStep as its
    // bytes arrive); false drops the message (OverBudget).
    std::function<bool(std::size_t bytes)> reserve;
};
inline constexpr std::size_t kRecvStep = 64 * 1024;

// One message's bytes in memory mapped for it alone: the announced length is taken as
// address space only, a page becomes memory when a byte reaches it, and the message's
// end gives every page back to the system at once. Heap buffers grown by doubling were
// copied at each step and kept by the allocator after large messages.
class MessageBuffer {
public:
    MessageBuffer() = default;
    ~MessageBuffer() { release(); }
    MessageBuffer(const MessageBuffer&) = delete;
    MessageBuffer& operator=(const MessageBuffer&) = delete;
    // Room for `n` bytes (address space); false when it cannot be mapped.
    bool map(std::size_t n);
    char* data() { return data_; }
    std::size_t size() const { return size_; }
    std::string_view view() const { return {data_ ? data_ : "", size_}; }
    // Gives the pages back; the buffer is empty afterwards.
    void release();

private:
    char* data_ = nullptr;
    std::size_t size_ = 0, mapped_ = 0;
};

// Receives one message of at most kMaxMessage bytes.
IoResult recv_message(int fd, MessageBuffer& body, const RecvLimits& limits);
IoResult recv_message(int fd, std::string& body, const RecvLimits& limits);
// The same with one deadline for all of it (a wait with nothing coming is TimedOut).
IoResult recv_message(int fd, std::string& body, std::chrono::steady_clock::time_point deadline, int stop_fd = -1);

}  // namespace host::registry::endpoint
