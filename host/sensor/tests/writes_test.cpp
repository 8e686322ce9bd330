/*
 * Checks how the sensor tells, from the syscall lines of a process's threads, whether the open in
 * progress is for writing. Each case builds a throwaway proc tree for process 42 and hands its
 * root to opens_for_writing in place of the real one. A single readable open is judged by its
 * flags, while a missing, cut or ambiguous one must count as writing.
 */
#include <fcntl.h>
#include <sys/syscall.h>

#include "host/sensor/engine.h"
#include "testing/testing.h"

namespace writes_test {

// /proc/<pid>/task/*/syscall as the kernel writes it, one line a thread.
bool opens_for_writing_with(const std::vector<std::string>& threads) {
    halvo::testing::TempDir proc{"halvo-sensor-proc"};
    // Threads get the ids 100, 101 and so on. An empty list creates not even 42/task, and the
    // answer expected is still true.
    int tid = 100;
    for (const auto& line : threads) {
        auto dir = proc / ("42/task/" + std::to_string(tid++));
        std::filesystem::create_directories(dir);
        halvo::testing::write_file(dir / "syscall", line);
    }
    return host::sensor::opens_for_writing(42, proc.path().c_str());
}

std::string openat(int flags) {
    char line[160];
    // The flags are openat's third argument, after the directory descriptor and the path: O_RDONLY
    // puts 0x0 there.
    std::snprintf(line, sizeof line, "%ld 0xffffff9c 0x7ffd12345678 0x%x 0x1b6 0x0 0x0 0x7ffd1234 0x7f001234\n",
                  static_cast<long>(SYS_openat), flags);
    return line;
}

std::string call(long nr) {
    return std::to_string(nr) + " 0x1 0x2 0x3 0x4 0x5 0x6 0x7ffd1234 0x7f001234\n";
}

TEST(SensorWrites, OpenFlagsOfTheBlockedThreadDecide) {
    // The kernel writes "running" for a thread on a CPU and -1 for one blocked outside a system
    // call. Neither line has arguments to judge.
    const std::string other = "running\n", idle = "-1 0x7ffd1234 0x7f001234\n";
    struct Case {
        const char* name;
        std::vector<std::string> threads;
        bool writing;
    } cases[] = {
        {"read only", {openat(O_RDONLY)}, false},
        {"read only beside idle threads", {idle, openat(O_RDONLY | O_CLOEXEC), other}, false},
        {"write only", {openat(O_WRONLY)}, true},
        {"read and write", {openat(O_RDWR)}, true},
        {"truncating read", {openat(O_RDONLY | O_TRUNC)}, true},
#ifdef SYS_open
        {"open(2) read only", {std::to_string(SYS_open) + " 0x7ffd 0x0 0x0 0x0 0x0 0x0 0x7ffd 0x7f00\n"}, false},
#endif
#ifdef SYS_creat
        {"creat", {call(SYS_creat)}, true},
#endif
#ifdef SYS_openat2
        {"openat2", {call(SYS_openat2)}, true},
#endif
        {"execve maps a program", {call(SYS_execve)}, false},
        {"no thread in an open (io_uring)", {idle, other}, true},
        {"several threads in an open", {openat(O_RDONLY), openat(O_RDONLY)}, true},
        {"cut line", {"257 0xffffff9c\n"}, true},
        {"no threads", {}, true},
    };
    for (const auto& c : cases) EXPECT_EQ(opens_for_writing_with(c.threads), c.writing) << c.name;
}

}  // namespace writes_test
