/*
 * Checks the D-Bus message codec on its own, then the suspend and resume notifications end to end
 * against a bus made in the test. FakeBus listens on a Unix socket, takes one client through the
 * handshake and its first calls on a thread of its own, then writes the prepared signals in order.
 * The power code is pointed at that socket before the test registers its callback. The callback
 * gathers the event types in Seen under a mutex, while the test thread polls for them.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

#include "host/os/logind_bus.h"
#include "host/os/power.h"
#include "testing/testing.h"

namespace logind_bus_test {

namespace dbus = host::os::dbus;

dbus::Message signal(const std::string& sender, const std::string& path, const std::string& interface,
                     const std::string& member) {
    dbus::Message m;
    m.type = dbus::kSignal;
    m.serial = 7;
    m.sender = sender;
    m.path = path;
    m.interface = interface;
    m.member = member;
    return m;
}

TEST(DbusMessages, RoundTripAndDamagedInputIsRefusedSafely) {
    auto m = signal(":1.5", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep");
    // A signal needs no reply serial; it is set so that the round trip covers that header field
    // too.
    m.reply_serial = 3;
    auto bytes = dbus::encode(m, {}, true);
    ASSERT_EQ(dbus::frame_length(bytes), bytes.size());
    auto back = dbus::parse(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->sender, ":1.5");
    EXPECT_EQ(back->member, "PrepareForSleep");
    EXPECT_EQ(back->reply_serial, 3u);
    EXPECT_EQ(back->signature, "b");
    EXPECT_EQ(dbus::body_values(*back), (std::vector<std::string>{"1"}));

    // Without the third argument the strings make the body; the empty one in the middle must keep
    // its place.
    auto strings = dbus::parse(dbus::encode(m, {"org.freedesktop.login1", "", ":1.7"}));
    ASSERT_TRUE(strings);
    EXPECT_EQ(dbus::body_values(*strings), (std::vector<std::string>{"org.freedesktop.login1", "", ":1.7"}));

    // Every cut and many damaged copies: a clean refusal or a message, never a fault.
    for (std::size_t n = 0; n < bytes.size(); ++n) {
        auto cut = std::span(bytes).first(n);
        EXPECT_FALSE(dbus::parse(cut)) << n;
        auto len = dbus::frame_length(cut);
        // The answers allowed for a prefix are nullopt, 0, or a total length beyond the n bytes at
        // hand. serve() below takes no message from its buffer on any of them.
        EXPECT_TRUE(!len || *len == 0 || *len > n) << n;
    }
    // The fixed seed gives the same damage in each run, so a failure can be repeated.
    std::mt19937 rng(5);
    for (int i = 0; i < 2000; ++i) {
        auto copy = bytes;
        for (int k = 0; k < 3; ++k) copy[rng() % copy.size()] = static_cast<std::uint8_t>(rng());
        // A damaged copy may still be a well-formed message, so the outcome is not checked. The
        // body is decoded as well, since its signature or lengths may be what was hit.
        if (auto p = dbus::parse(copy)) (void)dbus::body_values(*p);
    }
    // A length beyond the limit cannot be framed.
    auto huge = bytes;
    // Bytes 4 to 7 hold the body length, so in either byte order it is now at least 16,777,215.
    huge[4] = huge[5] = huge[6] = 0xFF;
    EXPECT_FALSE(dbus::frame_length(huge));
    // A message starts with 'l' or 'B' for its byte order; 'x' is neither.
    EXPECT_FALSE(dbus::frame_length(std::vector<std::uint8_t>(16, 'x')));
}

// A bus of one client: answers the handshake and logind's owner, then sends `signals`.
class FakeBus {
public:
    explicit FakeBus(std::vector<std::vector<std::uint8_t>> signals) : signals_(std::move(signals)) {
        path_ = (dir_ / "bus").string();
        listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, path_.c_str());
        EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ::listen(listen_fd_, 1);
        // Started last: the socket already listens, so a client can connect as soon as the
        // constructor returns.
        thread_ = std::thread([this] { serve(); });
    }
    // Both long waits in serve() poll the listening socket, so the shutdown wakes them and the
    // join need not sit out their 10 s. The descriptor is closed only after the join, while no
    // thread uses it.
    ~FakeBus() {
        ::shutdown(listen_fd_, SHUT_RDWR);
        thread_.join();
        ::close(listen_fd_);
    }
    const std::string& path() const { return path_; }

private:
    // Reads byte by byte so that nothing past `end` is taken: binary messages follow BEGIN
    // directly and belong to the loop in serve(). False after 5 s of silence, a closed connection
    // or an error.
    bool read_until(int fd, std::string& got, std::string_view end) {
        char c;
        while (!got.ends_with(end)) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 5000) != 1 || ::read(fd, &c, 1) != 1) return false;
            got += c;
        }
        return true;
    }
    void serve() {
        pollfd p{listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1) return;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        std::string got;
        if (read_until(fd, got, "\r\n")) {
            std::string ok = "OK 0123456789abcdef0123456789abcdef\r\n";
            [[maybe_unused]] auto n = ::write(fd, ok.data(), ok.size());
            got.clear();
            read_until(fd, got, "BEGIN\r\n");
            std::vector<std::uint8_t> in;
            std::uint32_t query = 0;
            for (int messages = 0; messages < 4;) {
                std::uint8_t buf[4096];
                pollfd q{fd, POLLIN, 0};
                if (::poll(&q, 1, 5000) != 1) break;
                ssize_t r = ::read(fd, buf, sizeof buf);
                if (r <= 0) break;
                in.insert(in.end(), buf, buf + r);
                // One read may bring several messages or part of one, so whole frames are cut from
                // the front and the rest waits for more bytes.
                while (true) {
                    auto len = dbus::frame_length(in);
                    if (!len || *len == 0 || *len > in.size()) break;
                    auto m = dbus::parse(std::span(in).first(*len));
                    if (m && m->member == "GetNameOwner") query = m->serial;
                    in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(*len));
                    ++messages;
                }
            }
            dbus::Message reply;
            reply.type = dbus::kMethodReturn;
            reply.serial = 1;
            // The serial ties this answer to the client's GetNameOwner call, and makes :1.5 the
            // owner of logind's name.
            reply.reply_serial = query;
            reply.sender = "org.freedesktop.DBus";
            auto bytes = dbus::encode(reply, {":1.5"});
            n = ::write(fd, bytes.data(), bytes.size());
            for (auto& s : signals_) n = ::write(fd, s.data(), s.size());
            // Keep the connection until the test ends.
            pollfd q{listen_fd_, POLLIN, 0};
            ::poll(&q, 1, 10000);
        }
        ::close(fd);
    }

    halvo::testing::TempDir dir_;
    std::string path_;
    int listen_fd_ = -1;
    std::vector<std::vector<std::uint8_t>> signals_;
    std::thread thread_;
};

struct Seen {
    std::mutex m;
    std::vector<ULONG> types;
};

ULONG record(PVOID ctx, ULONG type, PVOID) {
    auto* s = static_cast<Seen*>(ctx);
    std::lock_guard l(s->m);
    s->types.push_back(type);
    return 0;
}

TEST(RootPowerBus, PrepareForSleepFromLogindsOwnerOnly) {
    HALVO_REQUIRE_ROOT();  // the bus socket must be root's
    const std::string login = "/org/freedesktop/login1", manager = "org.freedesktop.login1.Manager";
    auto damaged = dbus::encode(signal(":1.5", login, manager, "PrepareForSleep"), {}, true);
    damaged[18] = 'v';  // a field type no field has: skipped whole
    // Two of the six signals count: the second gives the suspend event, and the last, from the new
    // owner :1.7, gives both resume events.
    std::vector<std::vector<std::uint8_t>> signals = {
        dbus::encode(signal(":1.9", login, manager, "PrepareForSleep"), {}, true),  // not logind
        dbus::encode(signal(":1.5", login, manager, "PrepareForSleep"), {}, true),
        damaged,
        dbus::encode(signal("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged"),
                     {"org.freedesktop.login1", ":1.5", ":1.7"}),
        dbus::encode(signal(":1.5", login, manager, "PrepareForSleep"), {}, false),  // the old owner
        dbus::encode(signal(":1.7", login, manager, "PrepareForSleep"), {}, false),
    };
    FakeBus bus(signals);
    host::os::set_power_bus_path(bus.path());
    Seen seen;
    DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS p{record, &seen};
    HPOWERNOTIFY h = nullptr;
    ASSERT_EQ(PowerRegisterSuspendResumeNotification(DEVICE_NOTIFY_CALLBACK, &p, &h), 0u);
    std::vector<ULONG> got;
    // Waits at least 5 s (500 times 10 ms) before giving up.
    for (int i = 0; i < 500 && got.size() < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::lock_guard l(seen.m);
        got = seen.types;
    }
    EXPECT_EQ(got, (std::vector<ULONG>{PBT_APMSUSPEND, PBT_APMRESUMEAUTOMATIC, PBT_APMRESUMESUSPEND}));
    // Unregistered while `seen` still exists, since the callback writes to it.
    EXPECT_EQ(PowerUnregisterSuspendResumeNotification(h), 0u);
    host::os::set_power_bus_path("");
}

}  // namespace logind_bus_test
