// A COM server process forked by a benchmark before COM starts in it: `start` runs in
// the child, after CoInitializeEx, and says whether it serves; the child then waits to be
// killed. The benchmark's own COM starts once the child is ready; the child is killed and
// reaped when the object goes.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "host/com/com.h"

namespace bench_support {

class ForkedServer {
public:
    explicit ForkedServer(const std::function<bool()>& start) {
        int ready[2];
        if (pipe(ready) != 0) std::abort();
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            char ok = start() ? 1 : 0;
            if (write(ready[1], &ok, 1) != 1) _exit(1);
            while (true) pause();
        }
        close(ready[1]);
        char ok = 0;
        if (read(ready[0], &ok, 1) != 1 || !ok) std::abort();
        close(ready[0]);
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    }
    ~ForkedServer() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    ForkedServer(const ForkedServer&) = delete;
    ForkedServer& operator=(const ForkedServer&) = delete;

private:
    pid_t pid_ = -1;
};

}  // namespace bench_support
