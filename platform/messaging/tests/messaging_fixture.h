// Shared by the messaging integration tests: a private root with a broker (and, for
// the settings tests, the platform service), the bus module's folder in the registry,
// and the test helper as a second process over the framework.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>

#include "host/bus/socket.h"
#include "host/registry/registry.h"
#include "platform/messaging/tests/messaging_fakes.h"
#include "testing/testing.h"

namespace messaging_fixture {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using halvo::testing::ChildProcess;
using Orvik::Message;

inline fs::path stage(const std::string& name) { return halvo::testing::staging_install_dir() / name; }
inline fs::path helper() { return halvo::testing::test_binary_dir() / "messaging_test_child"; }

// The system's form of a Linux folder (drive C: is "/").
inline std::u16string windows_path(const fs::path& p) {
    std::u16string out = u"C:";
    for (char c : p.string()) out += c == '/' ? u'\\' : static_cast<char16_t>(static_cast<unsigned char>(c));
    return out;
}

// Messages a subscription received.
struct Inbox {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Message::Ptr_t> got;

    Orvik::MessageBus::Callback callback() {
        return [this](Message::Ptr_t m) {
            std::lock_guard lock(mu);
            got.push_back(m);
            cv.notify_all();
            return Orvik::MODULE_STATUS_SUCCESS;
        };
    }
    bool wait_for(std::size_t n, std::chrono::milliseconds timeout = 20s) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, timeout, [&] { return got.size() >= n; });
    }
    std::vector<Message::Ptr_t> all() {
        std::lock_guard lock(mu);
        return got;
    }
    std::size_t size() {
        std::lock_guard lock(mu);
        return got.size();
    }
};

class MessagingFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // Fast reconnection; the module's own backstop for a hung broker stays far away, so
        // a silent broker leaves the reply's deadline to the framework.
        halvo::testing::set_env("HALVO_BUS_RECONNECT_MS", "50");
        halvo::testing::set_env("HALVO_BUS_CALL_TIMEOUT_MS", "3000");
        halvo::testing::set_env("HALVO_BUS_REPLY_GRACE_MS", "60000");
        halvo::testing::set_env("HALVO_BUS_SERVICE", std::nullopt);
        set_module_folder(halvo::testing::staging_install_dir());
        start_broker();
    }
    void TearDown() override {
        platform_.reset();
        broker_.reset();
        for (auto* n : {"HALVO_BUS_RECONNECT_MS", "HALVO_BUS_CALL_TIMEOUT_MS", "HALVO_BUS_REPLY_GRACE_MS"}) halvo::testing::set_env(n, std::nullopt);
    }

    // HKLM "SOFTWARE\TARVEX\NODVEX" "Install Dir": where the framework finds the module.
    static void set_module_folder(const fs::path& folder) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\TARVEX\\NODVEX", 0, nullptr, 0, KEY_SET_VALUE,
                                  nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        const std::u16string value = windows_path(folder);
        ASSERT_EQ(RegSetValueExW(key, u"Install Dir", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                 static_cast<DWORD>((value.size() + 1) * 2)),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }

    void start_broker(std::vector<std::string> extra = {}) {
        std::vector<std::string> argv = {stage("halvo-busd").string()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        broker_ = std::make_unique<ChildProcess>(argv);
        const bool up = halvo::testing::eventually(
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
    void stop_broker() {
        broker_->signal(SIGTERM);
        broker_->wait(10s);
    }

    std::unique_ptr<Orvik::MessageBus> client() {
        auto c = Orvik::MessageBusClient::getInstance();
        EXPECT_TRUE(c);
        return c;
    }

    // The helper, as another process; `env` adds to this process's environment.
    std::unique_ptr<ChildProcess> child(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
        args.insert(args.begin(), helper().string());
        ChildProcess::Options o;
        o.env = std::move(env);
        return std::make_unique<ChildProcess>(args, o);
    }
    halvo::testing::ProcessResult run_child(std::vector<std::string> args,
                                            std::map<std::string, std::string> env = {}) {
        return child(std::move(args), std::move(env))->wait(30s);
    }

    // Waits until everything the broker sent this client before now has been handled: a
    // message to itself travels behind it.
    static void sync(Orvik::MessageBus& bus) {
        static std::atomic<int> n{0};
        const std::u16string name = u"Sync." + host::text::to_utf16(std::to_string(n++));
        Inbox box;
        ASSERT_EQ(bus.subscribe(name, box.callback()), Orvik::MODULE_STATUS_SUCCESS);
        ASSERT_EQ(bus.publish(Message::create(name, u"", u"")), Orvik::MODULE_STATUS_SUCCESS);
        ASSERT_TRUE(box.wait_for(1));
        bus.unsubscribe(name);
    }

    // Starts the platform service (settings manager) and waits until it answers; `prefix`
    // runs it otherwise.
    void start_platform(std::vector<std::string> prefix = {}) {
        prefix.push_back(stage("halvo-platformd").string());
        platform_ = std::make_unique<ChildProcess>(prefix);
        auto probe = client();
        ASSERT_TRUE(probe);
        const bool up = halvo::testing::eventually(
            [&] {
                std::shared_ptr<Orvik::Reply> reply;
                auto m = Message::create(u"SETTINGS_MANAGER_GET_PROPERTY", u"", uR"({"name":"probe"})");
                return probe->request(m, reply, 2000ms) == Orvik::MODULE_STATUS_SUCCESS &&
                       reply->getStatus() == Orvik::Reply::READY;
            },
            20s, 20ms);
        ASSERT_TRUE(up) << platform_->stderr_so_far();
    }

    // Other users must reach the sockets and the store's folder (mkdtemp makes the root 0700).
    void open_root_to_everyone() {
        for (auto p : {root_.root(), root_.root() / "run", root_.run(), root_.root() / "var", root_.root() / "var/lib",
                       root_.data()})
            chmod(p.c_str(), 0755);
    }

    halvo::testing::PrivateRoot root_;
    std::unique_ptr<ChildProcess> broker_, platform_;
};

}  // namespace messaging_fixture
