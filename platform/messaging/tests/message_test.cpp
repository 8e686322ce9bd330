/*
 * Pins the message header down to its bytes: compile-time checks tie the framework's struct to the
 * module's offsets, and the tests then read fields by offset as well as by name. They cover how a
 * new message fills its header, how flags and the route change, and how a version 1 header is
 * widened to version 2 on copying. The last test covers the path helper that takes a file name out
 * of a module path.
 */
#include <cstring>

#include "host/bus/bus_abi.h"
#include "platform/messaging/message.h"

namespace message_test {

using Orvik::Message;
using Orvik::MessageHeader;
namespace abi = host::bus::abi;

// The framework's header type and the module's byte layout are one layout.
static_assert(offsetof(MessageHeader, total_length) == abi::kOffTotalLength);
static_assert(offsetof(MessageHeader, flags) == abi::kOffFlags);
static_assert(offsetof(MessageHeader, version) == abi::kOffVersion);
static_assert(offsetof(MessageHeader, bus_data) == abi::kOffBusData);
static_assert(offsetof(MessageHeader, reply_route) == abi::kOffReplyRoute);
static_assert(offsetof(MessageHeader, extension) == abi::kOffExtCode);
// With the offsets above, this rules out padding at the end, so whole headers can be copied and
// compared as raw bytes.
static_assert(sizeof(MessageHeader) == abi::kHeaderSize);

// Reads through memcpy because fields need not be aligned: the four-byte total length starts at
// offset 2.
std::uint16_t u16_at(const MessageHeader* h, std::size_t off) {
    std::uint16_t v;
    std::memcpy(&v, reinterpret_cast<const unsigned char*>(h) + off, 2);
    return v;
}
std::uint32_t u32_at(const MessageHeader* h, std::size_t off) {
    std::uint32_t v;
    std::memcpy(&v, reinterpret_cast<const unsigned char*>(h) + off, 4);
    return v;
}

TEST(MessageRecord, NewHeaderIsTheTemplateWithTheTotalLengthOfTheStrings) {
    auto m = Message::create(u"N", u"", u"ud");
    ASSERT_TRUE(m);
    // An empty sender is replaced by this program's file name, so the test depends on what the
    // test binary is called.
    const std::u16string program = Orvik::currentModuleFileName();
    EXPECT_EQ(program, u"halvo_messaging_tests");
    EXPECT_EQ(m->getSender(), program);
    const MessageHeader* h = m->getHeader();
    EXPECT_EQ(u16_at(h, 0), 1);
    // The name has 21 characters, so this is 114 + 2 * (1 + 21 + 2) = 162 bytes.
    EXPECT_EQ(u32_at(h, 2), 114u + 2 * (1 + program.size() + 2));
    EXPECT_EQ(u32_at(h, 6), 0u);
    EXPECT_EQ(u16_at(h, 10), 2);
    EXPECT_EQ(u16_at(h, 100), 11);
    EXPECT_EQ(u16_at(h, 102), 8);
    EXPECT_EQ(u32_at(h, 104), 0u);
    // Bytes 12 to 99 are bus_data and the reply route, both zero in a new message.
    for (std::size_t i = 12; i < 100; ++i) EXPECT_EQ(reinterpret_cast<const unsigned char*>(h)[i], 0) << i;

    Message empty(u"", u"", u"");
    // 114 is the 108-byte header plus two bytes for each of the three strings, even when they are
    // empty. The unary plus makes a copy, since a packed field cannot be bound to the reference
    // that the macro takes.
    EXPECT_EQ(+empty.getHeader()->total_length, 114u);
    // A given sender stays; embedded NULs count as units.
    auto named = Message::create(std::u16string(u"a\0b", 3), u"me", u"");
    EXPECT_EQ(named->getSender(), u"me");
    EXPECT_EQ(+named->getHeader()->total_length, 114u + 2 * (3 + 2));
}

TEST(MessageRecord, FlagsAndRoute) {
    Message m(u"n", u"s", u"d");
    MessageHeader* h = m.getHeader();
    MessageHeader::setFlag(h, 0);
    MessageHeader::setFlag(h, 31);
    EXPECT_TRUE(MessageHeader::isFlagSet(h, 0));
    EXPECT_TRUE(MessageHeader::isFlagSet(h, 31));
    EXPECT_FALSE(MessageHeader::isFlagSet(h, 3));
    // An index past 31 must be answered without shifting, as shifting a 32-bit value by 32 is
    // undefined.
    EXPECT_FALSE(MessageHeader::isFlagSet(h, 32));  // no such bit
    EXPECT_EQ(+h->flags, 0x80000001u);
    MessageHeader::clearFlag(h, 0);
    EXPECT_EQ(+h->flags, 0x80000000u);
    h->reply_route = 0x0102030405060708ull;
    MessageHeader::clearReplyRoute(h);
    EXPECT_EQ(+h->reply_route, 0u);
    EXPECT_FALSE(MessageHeader::isFlagSet(nullptr, 0));
}

TEST(MessageRecord, CopyFromVersion1AddsTheExtension) {
    unsigned char v1[MessageHeader::kSize];
    // If the copy read too far, the extension's fields would come out as 0xEE bytes and fail the
    // checks below.
    std::memset(v1, 0xEE, sizeof v1);  // past offset 100 lies whatever follows in memory
    std::uint16_t kind = 1, version = 1;
    std::uint32_t total = 300, flags = 0x11;
    std::memcpy(v1 + 0, &kind, 2);
    std::memcpy(v1 + 2, &total, 4);
    std::memcpy(v1 + 6, &flags, 4);
    std::memcpy(v1 + 10, &version, 2);
    // Each byte differs from the others, so a copy shifted by even one position would be noticed.
    for (int i = 0; i < 80; ++i) v1[12 + i] = static_cast<unsigned char>(i);
    std::uint64_t route = 0xAABBCCDD11223344ull;
    std::memcpy(v1 + 92, &route, 8);

    MessageHeader out;
    MessageHeader::copyFrom(&out, reinterpret_cast<const MessageHeader*>(v1));
    // 300 grows by the 8 bytes of the added extension.
    EXPECT_EQ(+out.total_length, 308u);
    EXPECT_EQ(+out.version, 2);
    EXPECT_EQ(+out.flags, 0x11u);
    EXPECT_EQ(+out.extension.code, 11);
    EXPECT_EQ(+out.extension.size, 8);
    EXPECT_EQ(+out.extension.session_id, 0u);
    EXPECT_EQ(std::memcmp(out.bus_data, v1 + 12, 80), 0);
    EXPECT_EQ(+out.reply_route, route);

    // Version 2: all 108 bytes, the session too.
    Message src(u"n", u"s", u"d");
    // Values that the template does not have, so a copy that fell back to the template would fail
    // the comparison.
    src.getHeader()->extension.session_id = 7;
    src.getHeader()->bus_data[5] = 9;
    MessageHeader::copyFrom(&out, src.getHeader());
    EXPECT_EQ(std::memcmp(&out, src.getHeader(), MessageHeader::kSize), 0);

    // No source: the template.
    MessageHeader::copyFrom(&out, nullptr);
    EXPECT_EQ(std::memcmp(&out, &MessageHeader::headerTemplate(), MessageHeader::kSize), 0);
}

TEST(MessageRecord, ExtensionOnlyForVersion2OfVersion2) {
    Message m(u"n", u"s", u"d");
    EXPECT_NE(MessageHeader::getExtension(m.getHeader(), 2), nullptr);
    EXPECT_EQ(MessageHeader::getExtension(m.getHeader(), 1), nullptr);
    // The extension's bytes are still there; the version field alone now hides them.
    m.getHeader()->version = 1;
    EXPECT_EQ(MessageHeader::getExtension(m.getHeader(), 2), nullptr);
}

TEST(MessageRecord, ModuleFileNameIsWhatFollowsTheLastBackslash) {
    EXPECT_EQ(Orvik::detail::moduleFileNameOfPath(u"C:\\opt\\halvo\\VyrAVSvc"), u"VyrAVSvc");
    EXPECT_EQ(Orvik::detail::moduleFileNameOfPath(u"VyrAVSvc.exe"), u"VyrAVSvc.exe");
    // A path that ends in a backslash gives an empty name, not the last folder.
    EXPECT_EQ(Orvik::detail::moduleFileNameOfPath(u"C:\\dir\\"), u"");
}

}  // namespace message_test
