// The protocol between RoZidiziClient and vyrcore: one request and one answer per
// SOCK_SEQPACKET message (at most kMaxMessage bytes), a file to scan riding along as
// SCM_RIGHTS. Integers are little-endian; texts are UTF-8 with a u32 length. Readers
// check every length against what is left, so a bad message is refused, never overread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host::engine::wire {

inline constexpr std::size_t kMaxMessage = 256 * 1024;
inline constexpr std::uint32_t kProtocolVersion = 1;

enum class Op : std::uint32_t {
    Hello = 1,         // -> status, protocol version, server state, daemon pid
    GetState = 2,      // -> status, config state, server state
    Scan = 3,          // scan id, profile, source, object type, context ids, want TRV3; fd
    Terminate = 4,     // scan id
    PolicyUpdate = 5,  // count × (policy, id, value)
    PolicyGet = 6,     // policy, id -> status, value
    DisableSignatures = 7,  // count × name
    Update = 8,        // major, minor, cleanup level, mode
    Version = 9,       // -> status, engine major, minor, content major, minor, library version text
    Trust = 10,        // fd -> status, object type, flags
    PointProductData = 11,  // id -> status, bytes
    Subscribe = 12,    // the connection then carries Event messages only
    Stop = 13,
    Event = 100,       // daemon -> subscriber: state (i32)
};

enum class Verdict : std::uint32_t { Clean = 0, Infected = 1, NotScanned = 2 };
enum class Action : std::uint32_t { Report = 0, Clean = 1, BackupAndDelete = 2 };

struct Trv3Detection {
    std::string content_id, detection_name;
    std::uint64_t attribute = 0;
};
struct Trv3Telemetry {
    std::uint32_t attribute_id = 0;
    std::string data;
};

struct ScanAnswer {
    std::uint32_t status = 0;
    Verdict verdict = Verdict::NotScanned;
    std::string virus_name;
    std::uint32_t virus_type = 0;
    Action action = Action::Report;
    std::vector<Trv3Detection> trv3_detections;
    std::vector<Trv3Telemetry> trv3_telemetry;
};

class Writer {
public:
    Writer& u8(std::uint8_t v);
    Writer& u32(std::uint32_t v);
    Writer& u64(std::uint64_t v);
    Writer& str(std::string_view s);
    const std::string& data() const { return buf_; }

private:
    std::string buf_;
};

class Reader {
public:
    explicit Reader(std::string_view data) : data_(data) {}
    bool u8(std::uint8_t& v);
    bool u32(std::uint32_t& v);
    bool u64(std::uint64_t& v);
    bool str(std::string& s, std::size_t max = kMaxMessage);
    bool done() const { return pos_ == data_.size(); }

private:
    std::string_view data_;
    std::size_t pos_ = 0;
};

void write_scan_answer(Writer& w, const ScanAnswer& a);
bool read_scan_answer(Reader& r, ScanAnswer& a);

// Sends one message (with `fd` as SCM_RIGHTS when it is >= 0). False on any failure
// (errno tells); never raises SIGPIPE.
bool send_message(int sock, std::string_view data, int fd = -1);
// Receives one message within the time-out (negative: no limit). Any descriptor that
// came along is stored in `fd` (close-on-exec) when `fd` is given, else closed. An empty
// optional on time-out (errno ETIMEDOUT), end of stream (errno 0), truncation (EMSGSIZE)
// or error.
std::optional<std::string> receive_message(int sock, std::chrono::milliseconds timeout, int* fd = nullptr);

}  // namespace host::engine::wire
