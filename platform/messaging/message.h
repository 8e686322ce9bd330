// The bus message: its name (the topic), its sender, its user data (a JSON text in
// practice) and the 108-byte header the bus module reads and stamps.
//
//     auto m = Orvik::Message::create(u"PDMgr.PDSettings.Request", u"", body);
//     if (m) bus->publish(m);
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace Orvik {

#pragma pack(push, 1)
// The version 2 extension at offset 100 of a header.
struct MessageHeaderExtension {
    std::uint16_t code;        // 11
    std::uint16_t size;        // 8: offsets 100 to 107
    std::uint32_t session_id;  // the sender's session as the bus module stamps it; 0 = none
};

// 108 bytes, little-endian, unaligned fields, exchanged with the bus module byte for
// byte. Version 1 headers end before offset 100.
struct MessageHeader {
    std::uint16_t kind;          // 1
    std::uint32_t total_length;  // 114 + 2 × (units of name, sender and user data)
    std::uint32_t flags;
    std::uint16_t version;       // 2; 1 = the older 100-byte layout
    std::uint8_t bus_data[80];   // the bus module's (the sender's verified identity); copied along, never read
    std::uint64_t reply_route;   // the request a reply answers
    MessageHeaderExtension extension;

    // Flag bits the framework uses (all others belong to the bus module).
    static constexpr unsigned kReplyBit = 0;      // a reply; its route is at offset 92
    static constexpr unsigned kReplyOnceBit = 3;  // a reply published once, without a non-reply copy
    static constexpr unsigned kCopiedBit = 4;     // the client published its non-reply copy

    static constexpr std::size_t kSize = 108;
    static constexpr std::size_t kVersion1Size = 100;

    // One bit, 0 to 31; false for a null header or a bit out of range.
    static bool isFlagSet(const MessageHeader* header, unsigned bit);
    static void setFlag(MessageHeader* header, unsigned bit);
    static void clearFlag(MessageHeader* header, unsigned bit);
    // Zeroes the 8 bytes of the reply route.
    static void clearReplyRoute(MessageHeader* header);
    // Fills a header from a delivered one: the template, then all 108 bytes of a version 2
    // source, or the first 100 bytes of any other (total length + 8, version 2, session 0).
    static void copyFrom(MessageHeader* destination, const MessageHeader* source);
    // The extension when asked for version 2 of a version 2 header; null otherwise.
    static const MessageHeaderExtension* getExtension(const MessageHeader* header, unsigned version);
    // The constant template: kind 1, version 2, extension code 11 and size 8, all else 0.
    static const MessageHeader& headerTemplate();
};
#pragma pack(pop)

static_assert(sizeof(MessageHeader) == 108);
static_assert(offsetof(MessageHeader, total_length) == 2);
static_assert(offsetof(MessageHeader, flags) == 6);
static_assert(offsetof(MessageHeader, version) == 10);
static_assert(offsetof(MessageHeader, bus_data) == 12);
static_assert(offsetof(MessageHeader, reply_route) == 92);
static_assert(offsetof(MessageHeader, extension) == 100);
static_assert(offsetof(MessageHeader, extension) + offsetof(MessageHeaderExtension, session_id) == 104);

class Message {
public:
    using Ptr_t = std::shared_ptr<Message>;

    // Copies the strings and writes the template header with the total length.
    Message(std::u16string name, std::u16string sender, std::u16string user_data);
    virtual ~Message();
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;

    // The factory publishers use. An empty sender becomes the program's own file name
    // (currentModuleFileName, computed once). Never throws: empty on any failure.
    static Ptr_t create(const std::u16string& name, const std::u16string& sender, const std::u16string& user_data);

    const std::u16string& getName() const { return name_; }
    const std::u16string& getSender() const { return sender_; }
    const std::u16string& getUserData() const { return user_data_; }
    MessageHeader* getHeader() const { return header_.get(); }

private:
    std::u16string name_;
    std::u16string sender_;
    std::u16string user_data_;
    std::unique_ptr<MessageHeader> header_;
};

// The file name (with extension) of the program or library holding the framework's
// code; empty when it cannot be had.
std::u16string currentModuleFileName();

namespace detail {
// What follows the last backslash of a module path (the whole path without one).
std::u16string moduleFileNameOfPath(std::u16string_view path);
// The total length a header gives three strings of these lengths.
std::uint32_t messageTotalLength(std::size_t name_units, std::size_t sender_units, std::size_t data_units);
}  // namespace detail

}  // namespace Orvik
