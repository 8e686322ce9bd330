// Shared by the platform service's integration tests: a private root with the bus
// broker and halvo-platformd as child processes, bus clients over the built module, and
// programs run as another user.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "host/bus/tests/bus_fixture.h"
#include "host/registry/endpoint.h"

namespace platform_fixture {

using namespace bus_fixture;
namespace abi = host::bus::abi;  // not the C++ runtime's ::abi

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

// A program run as another user, its output read line by line. Everything the child
// needs is prepared before fork; after it the child only makes system calls.
class AsUser {
public:
    AsUser(uid_t uid, gid_t gid, std::vector<std::string> args) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(p[1], 1);
            dup2(p[1], 2);
            if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(126);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(p[1]);
        fd_ = p[0];
    }
    ~AsUser() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0) close(fd_);
    }
    // The next line of output (without its end), none at the end or after the time-out.
    std::optional<std::string> line(std::chrono::milliseconds timeout = 20s) {
        auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (auto nl = buf_.find('\n'); nl != std::string::npos) {
                std::string l = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                all_ += l + "\n";
                return l;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char b[4096];
            ssize_t n = read(fd_, b, sizeof b);
            if (n <= 0) return std::nullopt;
            buf_.append(b, static_cast<std::size_t>(n));
        }
    }
    // Every line up to the end.
    std::vector<std::string> rest(std::chrono::milliseconds timeout = 30s) {
        std::vector<std::string> out;
        while (auto l = line(timeout)) out.push_back(*l);
        return out;
    }
    int wait() {
        int st = 0;
        if (pid_ <= 0 || waitpid(pid_, &st, 0) != pid_) return -1;
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    const std::string& seen() const { return all_; }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string buf_, all_;
};

// The bus fixture's private root and broker, with the platform service beside them.
class PlatformFixture : public BusFixture {
protected:
    void TearDown() override {
        platform_.reset();
        BusFixture::TearDown();
    }

    // Starts the daemon and waits until it answers on the bus and serves the registry.
    void start_platform() {
        platform_ = std::make_unique<ChildProcess>(std::vector<std::string>{stage("halvo-platformd").string()});
        auto probe = open();
        ASSERT_TRUE(probe);
        bool up = halvo::testing::eventually(
            [&] {
                auto [st, reply] = ask(*probe, u"SETTINGS_MANAGER_GET_PROPERTY", uR"({"name":"probe"})");
                return st == abi::MODULE_STATUS_SUCCESS && fs::exists(host::registry::endpoint::socket_path());
            },
            20s, 20ms);
        ASSERT_TRUE(up) << platform_->stderr_so_far();
    }

    halvo::testing::ProcessResult stop_platform() {
        platform_->signal(SIGTERM);
        return platform_->wait(10s);
    }

    static std::pair<abi::Status, Message> ask(Client& c, std::u16string topic, std::u16string body) {
        Message m = Message::make(std::move(topic), std::move(body));
        return c.request_wait(m, 5000, 10s);
    }

    // Other users must reach the sockets and the store's folder (mkdtemp makes the root 0700).
    void open_root_to_everyone() {
        for (auto p : {root_.root(), root_.root() / "run", root_.run(), root_.root() / "var", root_.root() / "var/lib",
                       root_.data()})
            chmod(p.c_str(), 0755);
    }

    std::unique_ptr<ChildProcess> platform_;
};

}  // namespace platform_fixture
