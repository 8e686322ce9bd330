// The protocol between the bus module and the broker, over one AF_UNIX SEQPACKET
// connection. A frame is split into records of at most kRecordPayloadMax bytes (the
// kernel limits one SEQPACKET record to the socket buffer); each record starts with a
// 12-byte record header. All numbers are little-endian. Every length is checked:
// a frame that does not parse exactly is refused, never guessed at.
//
//  record:  u32 magic "HBUS" | u16 protocol | u8 kind | u8 0 | u32 frame length | payload
//           kind 0 = whole frame, 1 = first part, 2 = middle part, 3 = last part;
//           the frame length is given in whole and first records and is 0 in the others
//  frame:   u16 type | u16 0 | type's fields | [message]
//  message: 108-byte header | u32 name units | u32 sender units | u32 data units | UTF-16 text
//
// Frames (client → broker): Hello, Subscribe, Unsubscribe, Publish, Request, Reply;
// (broker → client): Welcome, SubscribeResult, Deliver, Answer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/bus/bus_abi.h"

namespace host::bus::wire {

inline constexpr std::uint32_t kMagic = 0x53554248;  // "HBUS"
inline constexpr std::uint16_t kProtocol = 1;
inline constexpr std::size_t kRecordHeaderSize = 12;
inline constexpr std::size_t kRecordPayloadMax = 32 * 1024;
inline constexpr std::size_t kRecordMax = kRecordHeaderSize + kRecordPayloadMax;

inline constexpr std::uint32_t kDefaultMaxMessage = 1u << 20;  // header + strings, bytes
inline constexpr std::uint32_t kMaxSubscriptionsPerClient = 4096;
inline constexpr std::size_t kMaxPatternUnits = 1024;
inline constexpr std::size_t kMaxNameUnits = 4096;
// Room a frame needs beyond its message: fixed fields and a Deliver's list of ids.
inline constexpr std::size_t kFrameOverhead = 64 + 4 * kMaxSubscriptionsPerClient;

enum class Type : std::uint16_t {
    Hello = 1,            // u16 protocol | u8 service name bytes | UTF-8 name (≤ 47)
    Welcome = 2,          // u32 status | u32 max message size | u64 connection id
    Subscribe = 3,        // u32 subscription id | u8 kind (0 name, 1 pattern) | u32 units | UTF-16
    SubscribeResult = 4,  // u32 subscription id | u32 status
    Unsubscribe = 5,      // u32 subscription id
    Publish = 6,          // message
    Request = 7,          // u64 token | i64 time-out ms | message
    Reply = 8,            // u64 reply route | message
    Deliver = 9,          // u64 sender connection id | u32 count | u32 ids[count] | message
    Answer = 10,          // u64 token | u32 status | message (empty on failure)
};

enum class SubscriptionKind : std::uint8_t { Name = 0, Pattern = 1 };

struct Message {
    std::array<unsigned char, abi::kHeaderSize> header{};
    std::u16string name, sender, data;
    // Header plus the three strings, in bytes: what the size limit counts.
    std::size_t size() const { return abi::kHeaderSize + 2 * (name.size() + sender.size() + data.size()); }
};

// A zeroed version 2 header with the template values (kind, version, extension).
std::array<unsigned char, abi::kHeaderSize> header_template();
// Header fields, little-endian and unaligned.
std::uint16_t get_u16(const unsigned char* p);
std::uint32_t get_u32(const unsigned char* p);
std::uint64_t get_u64(const unsigned char* p);
void put_u16(unsigned char* p, std::uint16_t v);
void put_u32(unsigned char* p, std::uint32_t v);
void put_u64(unsigned char* p, std::uint64_t v);

struct Frame {
    Type type = Type::Hello;
    // Hello
    std::uint16_t protocol = kProtocol;
    std::string service;
    // Welcome, SubscribeResult, Answer
    abi::Status status = 0;
    std::uint32_t max_message = 0;
    // Welcome: connection id; Deliver: sender connection id; Request, Answer: token; Reply: route
    std::uint64_t id = 0;
    std::int64_t timeout_ms = 0;  // Request
    // Subscribe, SubscribeResult, Unsubscribe
    std::uint32_t subscription = 0;
    SubscriptionKind kind = SubscriptionKind::Name;
    std::u16string text;
    std::vector<std::uint32_t> subscriptions;  // Deliver
    Message message;                           // Publish, Request, Reply, Deliver, Answer
};

bool has_message(Type t);

// Encodes a whole frame.
std::string encode(const Frame& f);
// The message part alone, and the fields before it: a Deliver to many clients shares
// one encoded message and differs only in its prefix.
std::string encode_message(const Message& m);
std::string encode_prefix(const Frame& f);

// Parses a whole frame. False, with the reason, when it is not exactly well formed.
bool decode(std::string_view bytes, Frame& out, std::string& error);

// Rebuilds frames from records, refusing frames longer than max_frame.
class Reassembler {
public:
    explicit Reassembler(std::size_t max_frame) : max_frame_(max_frame) {}
    enum class Result { NeedMore, Frame, Error };
    // One received record. On Frame, frame() holds the whole frame until the next add.
    // A frame's first record makes room for the whole frame at once.
    Result add(std::string_view record, std::string& error);
    std::string& frame() { return buf_; }
    // The whole frame, leaving no buffer behind: a peer that sent one large frame does
    // not keep its size allocated while it idles.
    std::string take_frame();
    void set_max_frame(std::size_t m) { max_frame_ = m; }
    bool in_frame() const { return expected_ != 0; }
    std::size_t frame_length() const { return expected_; }  // of the frame being rebuilt
    std::size_t received() const { return buf_.size(); }
    std::size_t held() const { return buf_.capacity(); }  // bytes allocated

private:
    std::size_t max_frame_;
    std::size_t expected_ = 0;  // total length of the frame being rebuilt, 0 between frames
    std::string buf_;
};

// Splitting a frame (prefix and body, seen as one byte string) into records.
struct RecordCursor {
    std::size_t total = 0;   // frame length
    std::size_t offset = 0;  // bytes already sent
    bool done() const { return offset >= total; }
    // The record header for the next record, and the length of its payload.
    std::array<unsigned char, kRecordHeaderSize> next_header(std::size_t& payload) const;
};

}  // namespace host::bus::wire
