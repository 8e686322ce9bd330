#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>

#include "service/Utils/exit_handlers.h"

namespace exit_handlers_test {

int g_pipe = -1;  // the child's end

void say(const std::string& s) {
    [[maybe_unused]] auto n = ::write(g_pipe, (s + ";").data(), s.size() + 1);
}

struct Child {
    int status = -1;
    std::string said;
};

// Runs `body` in a forked child whose notes come back through a pipe. The child must
// end through terminate_with_exit_handlers; if it returns, it exits with 200.
Child run_child(const std::function<void()>& body) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        g_pipe = fds[1];
        // As the program entry does.
        std::at_quick_exit(halvo::terminate_on_quick_exit);
        body();
        ::_exit(200);
    }
    ::close(fds[1]);
    Child c;
    char buf[256];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fds[0], POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            ::kill(pid, SIGKILL);
            ADD_FAILURE() << "child did not end in time";
            break;
        }
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        c.said.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    ::waitpid(pid, &c.status, 0);
    return c;
}

int exit_code(const Child& c) { return WIFEXITED(c.status) ? WEXITSTATUS(c.status) : -1; }

// Says so when it is destroyed: static destructors must not run.
struct Witness {
    ~Witness() { say("static destructor"); }
};

}  // namespace exit_handlers_test

TEST(ExitHandlersIntegration, HandlersRunConcurrentlyThenTheFinalHandlerThenTheProcessEndsWithTheCode) {
    using namespace exit_handlers_test;
    Child c = run_child([] {
        static Witness witness;
        std::atexit([] { say("atexit"); });
        // Each of the first two waits for the other to start: they must run at once.
        static std::mutex m;
        static std::condition_variable cv;
        static int started = 0;
        auto meet = [](const char* name) {
            return [name] {
                std::unique_lock lock(m);
                ++started;
                cv.notify_all();
                say(cv.wait_for(lock, std::chrono::seconds(10), [] { return started >= 2; }) ? name
                                                                                             : "alone");
            };
        };
        halvo::register_exit_handler(meet("a"), u"first");
        halvo::register_exit_handler(meet("b"), u"second");
        halvo::register_exit_handler([] { throw std::runtime_error("handler failed"); }, u"thrower");
        halvo::set_final_exit_handler([] { say("final"); });
        halvo::terminate_with_exit_handlers(7);
    });
    EXPECT_EQ(exit_code(c), 7);
    // Both met; the thrower stopped nothing; the final handler came last; no exit-time
    // clean-up of the process ran.
    EXPECT_TRUE(c.said == "a;b;final;" || c.said == "b;a;final;") << c.said;
}

TEST(ExitHandlersIntegration, CodesAboveAByteAreStoredWhole) {
    using namespace exit_handlers_test;
    // A Linux exit status keeps only the low byte: the hooks see the whole code.
    struct Case {
        std::uint32_t code;
        int status;
    } cases[] = {{0, 0}, {1, 1}, {100, 100}, {0x1234, 0x34}, {0xFFFFFFFFu, 255}};
    for (auto tc : cases) {
        SCOPED_TRACE(tc.code);
        Child c = run_child([code = tc.code] {
            // Registered after the entry's hook, so it runs first.
            std::at_quick_exit([] { say(std::to_string(halvo::detail::stored_exit_code())); });
            halvo::terminate_with_exit_handlers(code);
        });
        EXPECT_EQ(exit_code(c), tc.status);
        EXPECT_EQ(c.said, std::to_string(tc.code) + ";");
    }
}

TEST(ExitHandlersIntegration, AThrowingFinalHandlerReturnsToTheCaller) {
    using namespace exit_handlers_test;
    Child c = run_child([] {
        halvo::register_exit_handler([] { say("handler"); }, u"h");
        halvo::set_final_exit_handler([] { throw std::runtime_error("final failed"); });
        try {
            halvo::terminate_with_exit_handlers(3);
        } catch (const std::runtime_error&) {
            say("caught");
        }
        // The lock was released on the way out: registering works again.
        halvo::register_exit_handler([] {}, u"later");
        say("registered");
        ::_exit(42);
    });
    EXPECT_EQ(exit_code(c), 42);
    EXPECT_EQ(c.said, "handler;caught;registered;");
}

TEST(ExitHandlersIntegration, WithNothingRegisteredTheDummyFinalHandlerRuns) {
    using namespace exit_handlers_test;
    Child c = run_child([] { halvo::terminate_with_exit_handlers(9); });
    EXPECT_EQ(exit_code(c), 9);
    EXPECT_EQ(c.said, "");
}
