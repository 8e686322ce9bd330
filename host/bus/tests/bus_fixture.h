// Shared by the bus's integration tests: a private root with a broker, clients over
// the built module, the bus tool as another process, and a raw protocol client.
#pragma once

#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <optional>

#include "host/bus/client.h"
#include "host/bus/socket.h"
#include "host/bus/wire.h"
#include "host/text/utf.h"
#include "testing/testing.h"

namespace bus_fixture {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using halvo::testing::ChildProcess;
using host::bus::Client;
using host::bus::Message;
namespace abi = host::bus::abi;
namespace wire = host::bus::wire;

inline fs::path stage(const std::string& name) { return halvo::testing::staging_install_dir() / name; }

// Loaded once per test process, like a program loads it once.
inline std::shared_ptr<host::bus::Module> module() {
    static std::shared_ptr<host::bus::Module> m = [] {
        std::string err;
        auto m = host::bus::Module::load(stage(abi::kModuleFileName), err);
        if (!m) ADD_FAILURE() << err;
        return m;
    }();
    return m;
}

// Messages a subscription received.
struct Inbox {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Message> got;

    Client::Handler handler() {
        return [this](const Message& m) {
            std::lock_guard lock(mu);
            got.push_back(m);
            cv.notify_all();
            return abi::MODULE_STATUS_SUCCESS;
        };
    }
    bool wait_for(std::size_t n, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, timeout, [&] { return got.size() >= n; });
    }
    std::vector<Message> all() {
        std::lock_guard lock(mu);
        return got;
    }
    std::size_t size() {
        std::lock_guard lock(mu);
        return got.size();
    }
};

// The answers one request received.
struct Answers {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<abi::Status, Message>> got;

    Client::ReplyHandler handler() {
        return [this](abi::Status s, const Message& m) {
            std::lock_guard lock(mu);
            got.emplace_back(s, m);
            cv.notify_all();
        };
    }
    bool wait_for(std::size_t n, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, timeout, [&] { return got.size() >= n; });
    }
    std::vector<std::pair<abi::Status, Message>> all() {
        std::lock_guard lock(mu);
        return got;
    }
};

inline std::string utf8(std::u16string_view s) { return host::text::to_utf8(s); }

// Waits until everything the broker sent this client before now has been handled:
// a message to itself travels behind it.
inline void sync(Client& c) {
    Inbox box;
    static std::atomic<int> n{0};
    std::u16string name = u"Sync." + host::text::to_utf16(std::to_string(n++));
    std::uint32_t id = c.subscribe(name, box.handler());
    ASSERT_NE(id, 0u);
    Message m = Message::make(name, u"");
    ASSERT_EQ(c.publish(m), 0u);
    ASSERT_TRUE(box.wait_for(1));
    c.unsubscribe(id);
}

// A connection to the broker made by a process of the given user (the broker learns
// the user from the connecting process): a child connects and hands the descriptor
// over. Root may connect as anyone, others only as themselves. -1 on failure.
inline int connect_as(uid_t uid, gid_t gid) {
    std::string err;
    if (uid == geteuid()) return host::bus::connect_broker(host::bus::socket_path(), err);
    if (geteuid() != 0) return -1;
    auto fds = halvo::testing::connect_unix_as(host::bus::socket_path(), SOCK_SEQPACKET, uid, gid);
    if (fds.empty()) return -1;
    // Blocking, as the broker's own clients' sockets are.
    ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) & ~O_NONBLOCK);
    return fds[0];
}

// Splits an encoded frame into records as a sender does.
inline std::vector<std::string> records_of(const std::string& frame) {
    std::vector<std::string> out;
    wire::RecordCursor cur;
    cur.total = frame.size();
    while (!cur.done()) {
        std::size_t n = 0;
        auto hdr = cur.next_header(n);
        out.emplace_back(reinterpret_cast<const char*>(hdr.data()), hdr.size());
        out.back().append(frame, cur.offset, n);
        cur.offset += n;
    }
    return out;
}

// A client speaking the protocol by hand, for frames the module never sends.
class Raw {
public:
    Raw() {
        std::string err;
        fd_ = host::bus::connect_broker(host::bus::socket_path(), err);
        EXPECT_GE(fd_, 0) << err;
    }
    explicit Raw(int fd) : fd_(fd) { EXPECT_GE(fd_, 0); }
    Raw(const Raw&) = delete;
    Raw& operator=(const Raw&) = delete;
    ~Raw() {
        if (fd_ >= 0) close(fd_);
    }
    int fd() const { return fd_; }
    void send_record(const std::string& bytes) {
        EXPECT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    void send_frame(const wire::Frame& f) {
        ASSERT_TRUE(host::bus::send_frame(fd_, wire::encode(f), {}, std::chrono::steady_clock::now() + 5s));
    }
    void hello(const std::string& service = "") {
        wire::Frame h;
        h.type = wire::Type::Hello;
        h.service = service;
        send_frame(h);
        auto w = read_frame();
        ASSERT_TRUE(w);
        ASSERT_EQ(w->type, wire::Type::Welcome);
        ASSERT_EQ(w->status, 0u);
    }
    // Greets: true when welcomed, false when the broker hung up instead, none when
    // neither came.
    std::optional<bool> try_hello() {
        wire::Frame h;
        h.type = wire::Type::Hello;
        (void)host::bus::send_frame(fd_, wire::encode(h), {}, std::chrono::steady_clock::now() + 5s);
        if (auto w = read_frame()) return w->type == wire::Type::Welcome && w->status == 0;
        if (ended_) return false;
        return std::nullopt;
    }
    void subscribe(std::u16string name) {
        wire::Frame sub;
        sub.type = wire::Type::Subscribe;
        sub.subscription = 1;
        sub.text = std::move(name);
        send_frame(sub);
        auto ack = read_frame();
        ASSERT_TRUE(ack);
        ASSERT_EQ(ack->type, wire::Type::SubscribeResult);
        ASSERT_EQ(ack->status, 0u);
    }
    // The next frame, or none at the end of the stream or after the time-out.
    std::optional<wire::Frame> read_frame(std::chrono::milliseconds timeout = 5s) {
        std::vector<char> buf(wire::kRecordMax + 1);
        auto end = std::chrono::steady_clock::now() + timeout;
        while (true) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            ssize_t n = host::bus::recv_record(fd_, buf.data(), buf.size(), 0);
            if (n <= 0) {
                ended_ = true;
                return std::nullopt;
            }
            std::string err;
            auto r = reasm_.add(std::string_view(buf.data(), static_cast<std::size_t>(n)), err);
            if (r == wire::Reassembler::Result::Error) {
                ADD_FAILURE() << err;
                return std::nullopt;
            }
            if (r == wire::Reassembler::Result::NeedMore) continue;
            wire::Frame f;
            if (!wire::decode(reasm_.frame(), f, err)) {
                ADD_FAILURE() << err;
                return std::nullopt;
            }
            return f;
        }
    }
    // True when the broker closed the connection within the time-out.
    bool closed_by_broker(std::chrono::milliseconds timeout = 5s) {
        auto end = std::chrono::steady_clock::now() + timeout;
        char buf[wire::kRecordMax + 1];
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN)) return true;
        }
        return false;
    }

private:
    int fd_ = -1;
    bool ended_ = false;  // the broker hung up
    wire::Reassembler reasm_{64u << 20};
};

class BusFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // Fast reconnection; a reply's fate is the broker's to decide (the module's own
        // backstop stays far away, so a time-out seen here is the broker's).
        halvo::testing::set_env("HALVO_BUS_RECONNECT_MS", "50");
        halvo::testing::set_env("HALVO_BUS_CALL_TIMEOUT_MS", "3000");
        halvo::testing::set_env("HALVO_BUS_REPLY_GRACE_MS", "60000");
        halvo::testing::set_env("HALVO_BUS_SERVICE", std::nullopt);
    }
    void TearDown() override {
        for (auto* n : {"HALVO_BUS_RECONNECT_MS", "HALVO_BUS_CALL_TIMEOUT_MS", "HALVO_BUS_REPLY_GRACE_MS"}) halvo::testing::set_env(n, std::nullopt);
    }

    void start_broker(std::vector<std::string> extra = {}) {
        std::vector<std::string> argv = {stage("halvo-busd").string()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        broker_ = std::make_unique<ChildProcess>(argv);
        bool up = halvo::testing::eventually(
            [&] {
                std::string err;
                int fd = host::bus::connect_broker(host::bus::socket_path(), err);
                if (fd < 0) return false;
                close(fd);
                return true;
            },
            10s);
        ASSERT_TRUE(up) << broker_->stderr_so_far();
    }
    halvo::testing::ProcessResult stop_broker() {
        broker_->signal(SIGTERM);
        return broker_->wait(10s);
    }
    bool broker_logged(const std::string& text, std::chrono::milliseconds timeout = 5s) {
        return broker_->wait_for_output(text, timeout);
    }

    std::unique_ptr<Client> open() {
        abi::Status st = 0;
        auto c = Client::open(module(), st);
        EXPECT_EQ(st, abi::MODULE_STATUS_SUCCESS) << abi::status_name(st);
        return c;
    }
    // The bus tool in another process.
    std::unique_ptr<ChildProcess> tool(std::vector<std::string> args) {
        args.insert(args.begin(), stage("halvo-bus").string());
        return std::make_unique<ChildProcess>(args);
    }
    halvo::testing::ProcessResult run_tool(std::vector<std::string> args) { return tool(std::move(args))->wait(20s); }

    void open_root_to_everyone() {
        // mkdtemp makes the private root 0700; other users must reach the socket.
        for (auto p : {root_.root(), root_.root() / "run", root_.run()}) chmod(p.c_str(), 0755);
    }
    // A user other than root to misbehave as: nobody when the tests run as root.
    std::pair<uid_t, gid_t> other_user() {
        if (getuid() != 0) return {getuid(), getgid()};
        open_root_to_everyone();
        return {65534, 65534};
    }
    Raw connect_as(std::pair<uid_t, gid_t> user) {
        return Raw(bus_fixture::connect_as(user.first, user.second));
    }

    halvo::testing::PrivateRoot root_;
    std::unique_ptr<ChildProcess> broker_;
};

}  // namespace bus_fixture
