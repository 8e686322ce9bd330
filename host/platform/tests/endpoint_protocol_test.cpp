#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "host/platform/registry_endpoint.h"
#include "host/registry/endpoint.h"
#include "testing/testing.h"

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

std::string length_of(std::uint32_t n) { return std::string(reinterpret_cast<const char*>(&n), 4); }

TEST(RegistryEndpointProtocol, TheBufferFollowsWhatArrivesNotWhatIsAnnounced) {
    struct Case {
        const char* what;
        std::size_t arrives;  // bytes of the body sent after a 16 MiB length
        ep::IoResult expected;
    };
    const Case cases[] = {
        {"the length alone", 0, ep::IoResult::TimedOut},
        {"a few bytes", 10, ep::IoResult::TimedOut},
        {"100 KiB", 100 * 1024, ep::IoResult::TimedOut},
    };
    for (const auto& c : cases) {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        std::thread writer([&] {
            std::string frame = length_of(static_cast<std::uint32_t>(ep::kMaxMessage)) + std::string(c.arrives, 'x');
            EXPECT_EQ(::send(sv[0], frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
        });
        std::size_t reserved = 0;
        ep::RecvLimits limits;
        limits.message_time = std::chrono::milliseconds(50);
        limits.reserve = [&](std::size_t n) {
            reserved += n;
            return true;
        };
        std::string body;
        EXPECT_EQ(ep::recv_message(sv[1], body, limits), c.expected) << c.what;
        writer.join();
        // What was set aside is at most twice what came, from a first 64 KiB.
        EXPECT_LE(reserved, 64 * 1024 + 2 * c.arrives) << c.what;
        EXPECT_LE(body.capacity(), 64 * 1024 + 2 * c.arrives) << c.what;
        ::close(sv[0]);
        ::close(sv[1]);
    }
}

TEST(RegistryEndpointProtocol, IdleAndUnfinishedMessagesEndAtTheirOwnDeadlines) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    std::string body;
    ep::RecvLimits idle;
    idle.first_byte = Clock::now() + std::chrono::milliseconds(20);
    EXPECT_EQ(ep::recv_message(sv[1], body, idle), ep::IoResult::Idle);

    // Once a message has begun, its own time applies, not the wait for its first byte.
    std::string frame = length_of(10) + "abc";
    ASSERT_EQ(::send(sv[0], frame.data(), frame.size(), 0), static_cast<ssize_t>(frame.size()));
    ep::RecvLimits begun;
    begun.first_byte = Clock::now() + std::chrono::hours(1);
    begun.message_time = std::chrono::milliseconds(20);
    EXPECT_EQ(ep::recv_message(sv[1], body, begun), ep::IoResult::TimedOut);

    // A message past what may be set aside for it is read to its end and dropped: the
    // next one on the connection is whole.
    frame = length_of(200000) + std::string(200000, 'y') + length_of(3) + "end";
    std::thread writer(
        [&] { EXPECT_EQ(::send(sv[0], frame.data(), frame.size(), 0), static_cast<ssize_t>(frame.size())); });
    ep::RecvLimits budget;
    budget.deadline = Clock::now() + std::chrono::seconds(30);
    std::size_t left = 100000;
    budget.reserve = [&](std::size_t n) {
        if (n > left) return false;
        left -= n;
        return true;
    };
    EXPECT_EQ(ep::recv_message(sv[1], body, budget), ep::IoResult::OverBudget);
    EXPECT_EQ(body.capacity() < 100000, true);
    EXPECT_EQ(ep::recv_message(sv[1], body, budget), ep::IoResult::Ok);
    EXPECT_EQ(body, "end");
    writer.join();
    ::close(sv[0]);
    ::close(sv[1]);
}

// The endpoint of this process, serving its private root's store.
class RegistryEndpointServer : public ::testing::Test {
protected:
    void start(host::platform::RegistryEndpoint::Options options) {
        std::string error;
        ASSERT_TRUE(endpoint_.start(options, error)) << error;
    }
    static int connect_to() {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::string path = ep::socket_path().string();
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
        return fd;
    }
    // The reply to one request on HKLM: `op` with `data` along (Open), or of value `name`.
    static ep::Reply ask_for(int fd, ep::Op op, std::size_t data = 0, std::u16string name = {}) {
        ep::Request req;
        req.op = op;
        req.root = 0x80000002u;
        req.sam = KEY_READ;
        req.new_sam = KEY_READ;
        req.name = std::move(name);
        req.data.assign(data, 'd');
        std::string answer;
        ep::Reply rep;
        auto deadline = Clock::now() + std::chrono::seconds(30);
        if (!ep::send_message(fd, ep::encode(req), deadline) ||
            ep::recv_message(fd, answer, deadline) != ep::IoResult::Ok || !ep::decode(answer, rep))
            rep.status = ERROR_REGISTRY_IO_FAILED;
        return rep;
    }
    static LSTATUS ask(int fd, std::size_t data = 0) { return ask_for(fd, ep::Op::Open, data).status; }
    // True once the server has closed `fd` (a wait for the event, not a measure of time).
    // A close with bytes of ours still unread there reaches us as a reset, not an end.
    static bool closed_by_server(int fd) {
        pollfd p{fd, POLLIN | POLLRDHUP, 0};
        if (::poll(&p, 1, 30000) != 1) return false;
        char b;
        const ssize_t n = ::recv(fd, &b, 1, MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }

    halvo::testing::PrivateRoot root_;
    host::platform::RegistryEndpoint endpoint_;
};

TEST_F(RegistryEndpointServer, AnnouncedLengthsCostNothingAndEachUserHasAShareOfBuffers) {
    host::platform::RegistryEndpoint::Options options;
    options.max_buffered_per_user = 1 << 20;
    ASSERT_NO_FATAL_FAILURE(start(options));
    const std::string big(300 * 1024, 'v');
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, nullptr, u"Big", REG_BINARY, big.data(), static_cast<DWORD>(big.size())),
              ERROR_SUCCESS);
    std::vector<int> fds;
    for (int i = 0; i < 8; ++i) {
        fds.push_back(connect_to());
        std::string frame = length_of(static_cast<std::uint32_t>(ep::kMaxMessage)) + "x";
        ASSERT_EQ(::send(fds.back(), frame.data(), frame.size(), 0), 5);
    }
    // Eight 16 MiB lengths hold the first 64 KiB buffer each, not what they announce.
    EXPECT_TRUE(halvo::testing::eventually([&] { return endpoint_.stats().buffered == 8 * 64 * 1024; }))
        << endpoint_.stats().buffered;
    EXPECT_EQ(endpoint_.stats().connections, 8u);
    // Half the uid's share is held: a message past the rest is read, dropped and
    // answered, and so is a value whose reply would pass it.
    int fd = connect_to();
    EXPECT_EQ(ask(fd, 600 * 1024), ERROR_NOT_ENOUGH_QUOTA);
    EXPECT_EQ(ask(fd), ERROR_SUCCESS);
    EXPECT_EQ(ask_for(fd, ep::Op::QueryValue, 0, u"Big").status, ERROR_NOT_ENOUGH_QUOTA);
    for (int f : fds) ::close(f);
    EXPECT_TRUE(halvo::testing::eventually([&] { return endpoint_.stats().buffered == 0; }));
    EXPECT_EQ(ask(fd, 600 * 1024), ERROR_SUCCESS);
    EXPECT_EQ(ask_for(fd, ep::Op::QueryValue, 0, u"Big").data, big);
    ::close(fd);
}

// This process's anonymous memory (RssAnon), in bytes.
std::size_t anonymous_bytes() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("RssAnon:", 0) == 0) return std::stoull(line.substr(8)) * 1024;
    return 0;
}

TEST_F(RegistryEndpointServer, LargeMessagesGiveTheirMemoryBackWhenTheyEnd) {
    ASSERT_NO_FATAL_FAILURE(start({}));
    // A uid's 64 connections at once, each sending one 3 MiB body and leaving: within the
    // share some are held and others dropped; all of it is given back once they end,
    // whatever the allocator would keep of buffers freed to it.
    constexpr int kConnections = 64;
    constexpr std::size_t kBody = 3u << 20;
    const std::string frame = length_of(static_cast<std::uint32_t>(kBody)) + std::string(kBody, 'x');
    const std::size_t before = anonymous_bytes();
    std::vector<std::thread> senders;
    for (int i = 0; i < kConnections; ++i)
        senders.emplace_back([&] {
            const int fd = connect_to();
            EXPECT_EQ(::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
            ::shutdown(fd, SHUT_WR);
            // A dropped message is answered first; then the server sees our end and closes.
            char b[4096];
            for (;;) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 30000) != 1) {
                    ADD_FAILURE() << "the server did not close";
                    break;
                }
                const ssize_t n = ::recv(fd, b, sizeof b, 0);
                if (n <= 0) break;
            }
            ::close(fd);
        });
    for (auto& t : senders) t.join();
    ASSERT_TRUE(halvo::testing::eventually(
        [&] { return endpoint_.stats().connections == 0 && endpoint_.stats().buffered == 0; }));
    const std::size_t after = anonymous_bytes();
    EXPECT_LT(after, before + (32u << 20)) << "before " << before << ", after " << after;
}

TEST_F(RegistryEndpointServer, SilentIdleAndUnfinishedConnectionsAreClosedAtTheirDeadlines) {
    host::platform::RegistryEndpoint::Options options;
    options.idle_timeout = std::chrono::milliseconds(20);
    options.message_timeout = std::chrono::milliseconds(20);
    ASSERT_NO_FATAL_FAILURE(start(options));
    struct Case {
        const char* what;
        std::string sent;
    };
    const Case cases[] = {
        {"nothing", ""},
        {"a 16 MiB length and silence", length_of(static_cast<std::uint32_t>(ep::kMaxMessage))},
        {"half a length", std::string("\x10\0", 2)},
        {"a length and part of its message", length_of(1000) + std::string(100, 'x')},
    };
    for (const auto& c : cases) {
        int fd = connect_to();
        if (!c.sent.empty()) {
            ASSERT_EQ(::send(fd, c.sent.data(), c.sent.size(), 0), static_cast<ssize_t>(c.sent.size()));
        }
        EXPECT_TRUE(closed_by_server(fd)) << c.what;
        ::close(fd);
    }
    EXPECT_TRUE(halvo::testing::eventually([&] { return endpoint_.stats().connections == 0; }));
    // A client that asks is served, and after its idle time let go.
    int fd = connect_to();
    EXPECT_EQ(ask(fd), ERROR_SUCCESS);
    EXPECT_TRUE(closed_by_server(fd));
    ::close(fd);
}

}  // namespace endpoint_protocol_test
