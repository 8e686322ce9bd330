// The access sensor's tests of the running service: a tmpfs of the test's own in a private
// mount namespace that a small holder child makes. The service and every child that opens
// or executes a watched file join it; the test process itself never does, so the
// machine's opens never reach the sensor. Every open and execution happens in a forked
// child with a bounded wait: a hung decision can only stall that child.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "service/Installer/tests/service_env.h"
#include "testing/testing.h"

namespace sensor_namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A child's result: 0 when the open or execution succeeded, 100 + errno when it failed,
// -1 when it did not end in time.
constexpr int kFailed = 100;

inline int result_of(std::optional<int> status) {
    if (!status || !WIFEXITED(*status)) return -1;
    return WEXITSTATUS(*status);
}

// The mount namespace the children join (a descriptor of it), -1 for this process's own.
inline int g_namespace = -1;

inline void join_namespace() {
    if (g_namespace >= 0 && ::setns(g_namespace, CLONE_NEWNS) != 0) ::_exit(kFailed + errno);
}

inline pid_t open_in_child(const fs::path& p) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        join_namespace();
        const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
        ::_exit(fd >= 0 ? 0 : kFailed + errno);
    }
    return pid;
}

inline int open_elsewhere(const fs::path& p, std::chrono::milliseconds timeout = 60s) {
    return result_of(halvo::testing::wait_child(open_in_child(p), timeout));
}

inline int execute_elsewhere(const fs::path& p, std::chrono::milliseconds timeout = 60s) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        join_namespace();
        char* argv[] = {const_cast<char*>(p.c_str()), nullptr};
        char* envp[] = {nullptr};
        ::execve(p.c_str(), argv, envp);
        ::_exit(kFailed + errno);
    }
    return result_of(halvo::testing::wait_child(pid, timeout));
}

inline std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A child in a mount namespace of its own with a tmpfs at `point`, holding the files
// given (name relative to `point`, content, mode, and an owner other than root's when
// asked), written before anything watches them. It waits until its pipe closes. `size` is
// the tmpfs's size option.
class NamespaceHolder {
  public:
    struct File {
        std::string name, content;
        mode_t mode;
        uid_t uid = 0;
        gid_t gid = 0;
    };
    NamespaceHolder(const fs::path& point, const std::vector<File>& files, const std::string& size = "16m") {
        fs::create_directories(point);
        int ready[2], hold[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) {
            error = "pipe failed";
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(hold[1]);
            char status = 'x';
            if (::unshare(CLONE_NEWNS) == 0 &&
                ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                ::mount("tmpfs", point.c_str(), "tmpfs", 0, ("size=" + size + ",mode=0755").c_str()) == 0) {
                status = 'r';
                for (const File& f : files) {
                    const std::string path = (point / f.name).string();
                    ::mkdir(fs::path(path).parent_path().c_str(), 0755);
                    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, f.mode);
                    if (fd < 0 || ::write(fd, f.content.data(), f.content.size()) !=
                                      static_cast<ssize_t>(f.content.size()) ||
                        ::fchown(fd, f.uid, f.gid) != 0)
                        status = 'f';
                    if (fd >= 0) ::close(fd);
                }
            }
            (void)!::write(ready[1], &status, 1);
            char c;
            while (::read(hold[0], &c, 1) < 0 && errno == EINTR) {
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(hold[0]);
        hold_ = hold[1];
        char status = 0;
        pollfd p{ready[0], POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1 || ::read(ready[0], &status, 1) != 1 || status != 'r')
            error = status == 'f' ? "cannot write the files" : "cannot mount a private tmpfs";
        ::close(ready[0]);
        if (error.empty()) {
            ns_ = ::open(("/proc/" + std::to_string(pid_) + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC);
            if (ns_ < 0) error = "cannot open the namespace";
        }
    }
    ~NamespaceHolder() {
        if (ns_ >= 0) ::close(ns_);
        if (hold_ >= 0) ::close(hold_);
        if (pid_ > 0 && !halvo::testing::wait_child(pid_, 10s))
            ADD_FAILURE() << "the namespace holder did not end";
    }
    NamespaceHolder(const NamespaceHolder&) = delete;
    NamespaceHolder& operator=(const NamespaceHolder&) = delete;

    int ns() const { return ns_; }
    // The holder's view of a path: its mount namespace's, through /proc. What is read
    // there while the sensor watches is judged like any open.
    fs::path inside(const fs::path& p) const { return fs::path("/proc/" + std::to_string(pid_) + "/root") / p.relative_path(); }
    std::string error;

  private:
    pid_t pid_ = -1;
    int hold_ = -1, ns_ = -1;
};

// The service program in the namespace, output to `log`.
inline pid_t start_in_namespace(const std::string& program, const fs::path& log) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        join_namespace();
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
        ::setpgid(0, 0);
        char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
        ::execve(program.c_str(), argv, environ);
        ::_exit(127);
    }
    return pid;
}

// Stops a program start_in_namespace started (SIGTERM) and waits for it: its exit status,
// or nullopt. `pid` is -1 afterwards.
inline std::optional<int> stop_started(pid_t& pid, std::chrono::milliseconds timeout = 60s) {
    if (pid <= 0) return std::nullopt;
    ::kill(pid, SIGTERM);
    auto status = halvo::testing::wait_child(pid, timeout);
    pid = -1;
    return status;
}

using service_env::engine_pid;

}  // namespace sensor_namespace
