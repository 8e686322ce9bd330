// The console's tests: the program on a pseudo-terminal, as under script(1).
#pragma once

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace console_terminal {

struct OnTerminal {
    int code = -1;  // exit status, -1 when killed
    std::string out;
};

// Runs the program on a terminal of 60 columns to its end (killed after `timeout`): what
// it wrote, and its exit status.
inline OnTerminal run_on_terminal(std::vector<std::string> argv,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    winsize ws{};
    ws.ws_col = 60;
    ws.ws_row = 20;
    int master = -1;
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
    if (pid == 0) {
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    OnTerminal t;
    if (pid < 0) return t;
    auto drain = [&](int wait_ms) {
        pollfd p{master, POLLIN, 0};
        while (::poll(&p, 1, wait_ms) > 0) {
            char b[4096];
            ssize_t n = ::read(master, b, sizeof b);
            if (n <= 0) return;
            t.out.append(b, static_cast<std::size_t>(n));
        }
    };
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        drain(200);
        int st = 0;
        if (::waitpid(pid, &st, WNOHANG) == pid) {
            t.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            drain(0);  // what it wrote last
            break;
        }
        if (std::chrono::steady_clock::now() > end) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            break;
        }
    }
    ::close(master);
    return t;
}

}  // namespace console_terminal
