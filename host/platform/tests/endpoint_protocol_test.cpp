#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "host/registry/endpoint.h"

namespace endpoint_protocol_test {

namespace ep = host::registry::endpoint;
using Clock = std::chrono::steady_clock;

ep::Request sample_request() {
    ep::Request r;
    r.op = ep::Op::Create;
    r.root = 0x80000001u;
    r.path = u"Software\\Halvo";
    r.sam = KEY_READ;
    r.subkey = u"A\\B";
    r.name = u"n\u00e9";
    r.has_class = true;
    r.klass = u"c";
    r.options = REG_OPTION_VOLATILE;
    r.new_sam = KEY_ALL_ACCESS;
    r.type = REG_BINARY;
    r.index = 7;
    r.mode = 2;
    r.subtree = true;
    r.owner = 1000;
    r.read = 1;
    r.write = 0;
    r.data = std::string("\0\x01\xff", 3);
    return r;
}

TEST(RegistryEndpointProtocol, RequestsAndRepliesRoundTrip) {
    ep::Request in = sample_request(), out;
    ASSERT_TRUE(ep::decode(ep::encode(in), out));
    EXPECT_EQ(out.op, in.op);
    EXPECT_EQ(out.root, in.root);
    EXPECT_EQ(out.path, in.path);
    EXPECT_EQ(out.sam, in.sam);
    EXPECT_EQ(out.subkey, in.subkey);
    EXPECT_EQ(out.name, in.name);
    EXPECT_TRUE(out.has_class);
    EXPECT_EQ(out.klass, in.klass);
    EXPECT_EQ(out.options, in.options);
    EXPECT_EQ(out.new_sam, in.new_sam);
    EXPECT_EQ(out.type, in.type);
    EXPECT_EQ(out.index, in.index);
    EXPECT_EQ(out.mode, in.mode);
    EXPECT_TRUE(out.subtree);
    EXPECT_EQ(out.owner, in.owner);
    EXPECT_EQ(out.read, in.read);
    EXPECT_EQ(out.data, in.data);

    ep::Reply rep;
    rep.status = ERROR_MORE_DATA;
    rep.disposition = REG_CREATED_NEW_KEY;
    rep.name = u"x";
    rep.data = "abc";
    rep.last_write = 0x01D9000000000000ull;
    rep.max_value_name_utf8 = 44;
    rep.is_volatile = 1;
    ep::Reply back;
    ASSERT_TRUE(ep::decode(ep::encode(rep), back));
    EXPECT_EQ(back.status, ERROR_MORE_DATA);
    EXPECT_EQ(back.disposition, REG_CREATED_NEW_KEY);
    EXPECT_EQ(back.name, u"x");
    EXPECT_EQ(back.data, "abc");
    EXPECT_EQ(back.last_write, rep.last_write);
    EXPECT_EQ(back.max_value_name_utf8, 44u);
    EXPECT_EQ(back.is_volatile, 1);
}

TEST(RegistryEndpointProtocol, EveryTruncationAndTrailingByteIsRefused) {
    std::string body = ep::encode(sample_request());
    ep::Request r;
    for (std::size_t n = 0; n < body.size(); ++n) EXPECT_FALSE(ep::decode(body.substr(0, n), r)) << n;
    EXPECT_FALSE(ep::decode(body + '\0', r));

    std::string reply = ep::encode(ep::Reply{});
    ep::Reply rep;
    for (std::size_t n = 0; n < reply.size(); ++n) EXPECT_FALSE(ep::decode(reply.substr(0, n), rep)) << n;
}

TEST(RegistryEndpointProtocol, ValuesOfOneTransactionRoundTripAndTruncationsAreRefused) {
    std::vector<ep::PackedValue> values = {{REG_SZ, u"Name", std::string("v\0a\0\0\0", 6)},
                                           {REG_DWORD, u"Name_type", std::string("\x01\0\0\0", 4)},
                                           {REG_NONE, u"", ""}};
    std::string packed = ep::pack_values(values);
    std::vector<ep::PackedValue> back;
    ASSERT_TRUE(ep::unpack_values(packed, back));
    ASSERT_EQ(back.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(back[i].type, values[i].type);
        EXPECT_EQ(back[i].name, values[i].name);
        EXPECT_EQ(back[i].data, values[i].data);
    }
    for (std::size_t n = 0; n < packed.size(); ++n) EXPECT_FALSE(ep::unpack_values(packed.substr(0, n), back)) << n;
    EXPECT_FALSE(ep::unpack_values(packed + '\0', back));
    EXPECT_FALSE(ep::unpack_values(std::string("\xff\xff\xff\xff", 4), back));  // a count with nothing behind it
}

TEST(RegistryEndpointProtocol, BadVersionOpOrLengthsAreRefused) {
    std::string good = ep::encode(sample_request());
    ep::Request r;
    struct Case {
        const char* what;
        std::size_t at;
        std::string bytes;
    };
    const Case cases[] = {
        {"version", 0, std::string("\x02\0\0\0", 4)},
        {"op 0", 4, std::string("\0\0\0\0", 4)},
        {"op past the last", 4, std::string("\x0f\0\0\0", 4)},
        {"path longer than the message", 12, std::string("\xff\xff\xff\x7f", 4)},
    };
    for (const auto& c : cases) {
        std::string bad = good;
        bad.replace(c.at, c.bytes.size(), c.bytes);
        EXPECT_FALSE(ep::decode(bad, r)) << c.what;
    }
    // A flag byte is 0 or 1.
    ep::Request flagged = sample_request();
    flagged.path.clear();
    flagged.subkey.clear();
    flagged.name.clear();
    std::string bytes = ep::encode(flagged);
    ASSERT_EQ(bytes[4 * 4 + 4 + 4 + 4], '\x01');  // has_class after version, op, root, path, sam, subkey, name
    bytes[4 * 4 + 4 + 4 + 4] = '\x02';
    EXPECT_FALSE(ep::decode(bytes, r));
}

TEST(RegistryEndpointProtocol, FramesCrossASocketAndOversizedLengthsAreBad) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    std::string big(300000, 'x');
    std::thread writer([&] { EXPECT_TRUE(ep::send_message(sv[0], big, Clock::now() + std::chrono::seconds(10))); });
    std::string got;
    EXPECT_EQ(ep::recv_message(sv[1], got, Clock::now() + std::chrono::seconds(10)), ep::IoResult::Ok);
    writer.join();
    EXPECT_EQ(got, big);

    // Nothing comes: the wait ends at its deadline.
    EXPECT_EQ(ep::recv_message(sv[1], got, Clock::now() + std::chrono::milliseconds(20)), ep::IoResult::TimedOut);

    // A length over the limit is refused before anything is allocated for it.
    std::uint32_t n = static_cast<std::uint32_t>(ep::kMaxMessage) + 1;
    ASSERT_EQ(::send(sv[0], &n, 4, 0), 4);
    EXPECT_EQ(ep::recv_message(sv[1], got, Clock::now() + std::chrono::seconds(5)), ep::IoResult::Bad);

    // A message cut short by the peer is Bad; a clean end between messages is Closed.
    std::uint32_t ten = 10;
    ASSERT_EQ(::send(sv[0], &ten, 4, 0), 4);
    ASSERT_EQ(::send(sv[0], "abc", 3, 0), 3);
    ::close(sv[0]);
    EXPECT_EQ(ep::recv_message(sv[1], got, Clock::now() + std::chrono::seconds(5)), ep::IoResult::Bad);
    EXPECT_EQ(ep::recv_message(sv[1], got, Clock::now() + std::chrono::seconds(5)), ep::IoResult::Closed);
    ::close(sv[1]);
}

}  // namespace endpoint_protocol_test
