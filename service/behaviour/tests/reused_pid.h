// A process made with a number another process had (root: clone3 with set_tid): what a
// reused process id looks like to whoever kept the number.
#pragma once

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace behaviour_test {

// Runs sleep with the number `wanted`; pid is -1 when the number is taken (errno set).
// Killed and reaped at the end.
struct process_at {
    pid_t pid = -1;
    explicit process_at(pid_t wanted) {
        struct {
            std::uint64_t flags, pidfd, child_tid, parent_tid, exit_signal, stack, stack_size, tls, set_tid,
                set_tid_size;
        } args{};
        args.exit_signal = SIGCHLD;
        args.set_tid = reinterpret_cast<std::uintptr_t>(&wanted);
        args.set_tid_size = 1;
        const long r = ::syscall(SYS_clone3, &args, sizeof args);
        if (r == 0) {
            ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        pid = static_cast<pid_t>(r);
    }
    process_at(const process_at&) = delete;
    process_at& operator=(const process_at&) = delete;
    ~process_at() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    bool running() const { return pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0; }
    // Running, not stopped, and no stop or kill on its way (a signal sent is pending until
    // the process next runs).
    bool going() const {
        if (!running()) return false;
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        const unsigned long long stop_or_kill = (1ull << (SIGSTOP - 1)) | (1ull << (SIGKILL - 1));
        bool stated = false;
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("State:", 0) == 0) {
                const auto at = line.find_first_not_of(" \t", 6);
                if (at == std::string::npos || std::string("TtZX").find(line[at]) != std::string::npos) return false;
                stated = true;
            }
            if ((line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) &&
                (std::stoull(line.substr(7), nullptr, 16) & stop_or_kill) != 0)
                return false;
        }
        return stated;
    }
};

}  // namespace behaviour_test
