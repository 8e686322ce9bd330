// The sensor on a tmpfs of its own, in a child with a private mount namespace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/capability.h>

#include <cerrno>
#include <csignal>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "host/sensor/tests/sensor_harness.h"
#include "host/win/errors.h"
#include "host/win/guid.h"
#include "testing/testing.h"

namespace sensor_root_test {

using sensor_harness::Child;
using sensor_harness::Seen;

constexpr char kEicarLike[] = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$-NOT-THE-REAL-TEST-FILE";

std::size_t asked(const std::vector<Seen>& seen) {
    std::size_t n = 0;
    for (const auto& s : seen) n += s.asked;
    return n;
}

class RootSensor : public ::testing::Test {
protected:
    void SetUp() override {
        if (!halvo::testing::is_root()) GTEST_SKIP() << "needs root; skipped";
    }
    void run(const std::function<void(Child&)>& body) {
        std::string failures = sensor_harness::run_in_child(dir_.path(), body);
        EXPECT_EQ(failures, "");
    }
    halvo::testing::PrivateRoot root_;
    halvo::testing::TempDir dir_{"halvo-sensor"};
};

TEST_F(RootSensor, BlocksAndAllowsOpensByTheAnswer) {
    run([](Child& c) {
        auto clean = c.file("clean.txt", "clean");
        auto deny = c.file("deny.com", kEicarLike);
        auto skipped = c.file("skip/deny.com", kEicarLike);
        SENSOR_CHECK(c, c.open_in_grandchild(clean) == 0);
        SENSOR_CHECK(c, c.open_in_grandchild(deny) == EPERM);
        SENSOR_CHECK(c, c.open_in_grandchild(deny, O_WRONLY) == EPERM);
        // Only regular files are judged.
        auto fifo = c.mount() / "deny.fifo";
        SENSOR_CHECK(c, ::mkfifo(fifo.c_str(), 0644) == 0);
        SENSOR_CHECK(c, c.open_in_grandchild(fifo, O_RDONLY | O_NONBLOCK) == 0);
        SENSOR_CHECK(c, c.reporter().seen("deny.fifo").empty());
        // The policy's excluded folder is never asked about.
        SENSOR_CHECK(c, c.open_in_grandchild(skipped) == 0);
        SENSOR_CHECK(c, c.reporter().seen("skip\\deny.com").empty());

        auto seen = c.reporter().seen("\\deny.com");
        SENSOR_CHECK(c, seen.size() == 2);
        if (!seen.empty()) {
            const Seen& s = seen[0];
            SENSOR_CHECK(c, s.asked && s.blocking);
            SENSOR_CHECK(c, s.type == PYX_OBJECT_SECTION);
            SENSOR_CHECK(c, s.access == kPyxAccessExecute);
            // The scan reads the event's own descriptor.
            SENSOR_CHECK(c, s.content == kEicarLike);
            // A Windows path through the default drive map.
            SENSOR_CHECK(c, s.target.rfind("C:\\", 0) == 0);
            SENSOR_CHECK(c, s.initiator_pid != 0 && s.initiator_pid != static_cast<ULONGLONG>(::getpid()));
            SENSOR_CHECK(c, !s.initiator.empty());
        }
        auto st = c.statistics();
        SENSOR_CHECK(c, st.blocked == 2);
        SENSOR_CHECK(c, st.timeouts == 0);

        // With the group off, nothing is asked.
        GUID policy = *host::win::parse_guid(std::string_view(sensor_harness::kTestPolicy));
        SENSOR_CHECK(c, c.control()->EnableRuleGroup(&policy, u"TEST_GROUP", FALSE) == 0);
        std::size_t before = c.reporter().seen("\\deny.com").size();
        SENSOR_CHECK(c, c.open_in_grandchild(deny) == 0);
        SENSOR_CHECK(c, c.reporter().seen("\\deny.com").size() == before);
    });
}

// A user in a user and mount namespace of their own bind-mounts their folder over one of
// root's and opens a file there: the kernel names it by root's path. The event's path says
// it is another namespace's: nothing may record, restore or delete root's file by it.
TEST_F(RootSensor, AFileOfAnotherMountNamespaceIsNeverNamedByOurPath) {
    const auto probe = halvo::testing::run(
        {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "unshare", "-Urm", "true"}, {},
        std::chrono::seconds(30));
    if (probe.exit_code != 0) GTEST_SKIP() << "no user namespaces for uid 65534 here: " << probe.err;
    run([](Child& c) {
        const auto roots = c.file("root-x/eicar.com", "ROOT'S OWN BYTES");
        c.file("user/eicar.com", kEicarLike);
        c.file("user/deny.com", kEicarLike);
        SENSOR_CHECK(c, c.open_in_user_namespace(c.mount() / "user", c.mount() / "root-x", roots) == 0);
        // Judged all the same, from its descriptor.
        SENSOR_CHECK(c, c.open_in_user_namespace(c.mount() / "user", c.mount() / "root-x",
                                                 c.mount() / "root-x" / "deny.com") == EPERM);
        SENSOR_CHECK(c, c.open_in_grandchild(roots) == 0);

        const std::string other = "\\\\?\\OtherMountNamespace\\";
        std::size_t users = 0, ours = 0;
        for (const Seen& s : c.reporter().seen()) {
            if (s.target.find("root-x") == std::string::npos) continue;
            if (s.content == kEicarLike) {
                ++users;
                SENSOR_CHECK(c, s.target.rfind(other, 0) == 0);
                SENSOR_CHECK(c, s.target.find("C:\\") == std::string::npos);
            } else {
                ++ours;
                SENSOR_CHECK(c, s.target.rfind("C:\\", 0) == 0);
                SENSOR_CHECK(c, s.target.size() > 16 && s.target.substr(s.target.size() - 16) == "root-x\\eicar.com");
            }
        }
        SENSOR_CHECK(c, users == 2);
        SENSOR_CHECK(c, ours == 1);
    });
}

TEST_F(RootSensor, BlocksAndAllowsExecutions) {
    run([](Child& c) {
        std::string program = halvo::testing::read_file("/bin/true");
        auto ok = c.file("ok-true", program, 0755);
        auto deny = c.file("deny-true", program, 0755);
        SENSOR_CHECK(c, c.exec_in_grandchild(ok) == 0);
        SENSOR_CHECK(c, c.exec_in_grandchild(deny) == 200 + EPERM);

        auto seen = c.reporter().seen("\\deny-true");
        SENSOR_CHECK(c, seen.size() == 1);
        if (!seen.empty()) {
            SENSOR_CHECK(c, seen[0].type == PYX_OBJECT_PROCESS);
            SENSOR_CHECK(c, seen[0].access == kPyxAccessProcessCreate);
            // The process that executes is the target; its parent (this child) starts it.
            SENSOR_CHECK(c, seen[0].initiator_pid == static_cast<ULONGLONG>(::getpid()));
            SENSOR_CHECK(c, seen[0].target_pid != seen[0].initiator_pid);
            // The kernel's pidfd of the executing process comes with the event.
            SENSOR_CHECK(c, seen[0].target_pidfd_pid == static_cast<long>(seen[0].target_pid));
        }
        // An allowed execution is asked as a process start, then its image as a section
        // execute (the open that maps it).
        std::size_t starts = 0, opens = 0;
        for (const auto& s : c.reporter().seen("\\ok-true")) {
            starts += s.type == PYX_OBJECT_PROCESS && s.access == kPyxAccessProcessCreate;
            opens += s.type == PYX_OBJECT_SECTION && s.access == kPyxAccessExecute;
        }
        SENSOR_CHECK(c, starts == 1);
        SENSOR_CHECK(c, opens == 1);
    });
}

TEST_F(RootSensor, WatchdogAllowsAnUndecidedAccessOnceAndCountsIt) {
    run([](Child& c) {
        sensor_harness::Gate gate;
        c.reporter().set_decide([&](IPyxEvent*, const Seen& s) -> DWORD {
            if (s.target.find("slow") == std::string::npos) return PYX_REACTION_ALLOW;
            gate.wait();
            return PYX_REACTION_BLOCK;  // too late: the watchdog allowed it
        });
        SENSOR_CHECK(c, c.control()->SetAnswerTimeout(200) == 0);
        auto slow = c.file("slow.bin", "x");
        auto start = std::chrono::steady_clock::now();
        SENSOR_CHECK(c, c.open_in_grandchild(slow) == 0);
        SENSOR_CHECK(c, std::chrono::steady_clock::now() - start < std::chrono::seconds(5));
        gate.open();
        SENSOR_CHECK(c, halvo::testing::eventually([&] { return c.statistics().timeouts == 1; }));
        auto st = c.statistics();
        SENSOR_CHECK(c, st.blocked == 0);
        SENSOR_CHECK(c, st.timeouts == 1);
        SENSOR_CHECK(c, Child::log_text().find("had no answer in 200 ms") != std::string::npos);
        c.control()->StopEventReporting();  // no reporter call still at the gate
    });
}

TEST_F(RootSensor, IgnoreMarksSkipTheReporterUntilWrittenOrCleared) {
    run([](Child& c) {
        // The service marks what it judged clean, through the event's own descriptor.
        c.reporter().set_decide([&](IPyxEvent* e, const Seen&) -> DWORD {
            if (e->GetObjectDescriptor() >= 0) c.control()->AddIgnoreMark(e->GetObjectDescriptor(), PYX_IGNORE_OPENS | PYX_IGNORE_EXECUTIONS);
            return PYX_REACTION_ALLOW;
        });
        auto file = c.file("judged.txt", "clean");
        auto asks = [&] { return asked(c.reporter().seen("\\judged.txt")); };
        SENSOR_CHECK(c, c.open_in_grandchild(file) == 0);
        SENSOR_CHECK(c, asks() == 1);
        SENSOR_CHECK(c, c.open_in_grandchild(file) == 0);
        SENSOR_CHECK(c, asks() == 1);
        SENSOR_CHECK(c, c.statistics().marks_added == 1);

        // Every mark goes when the verdicts are reset.
        SENSOR_CHECK(c, c.control()->ClearIgnoreMarks() == 0);
        SENSOR_CHECK(c, c.open_in_grandchild(file) == 0);
        SENSOR_CHECK(c, asks() == 2);
        SENSOR_CHECK(c, c.open_in_grandchild(file) == 0);
        SENSOR_CHECK(c, asks() == 2);

        // Written and closed: the mark goes and the write is reported.
        SENSOR_CHECK(c, c.write_in_grandchild(file, "changed") == 0);
        SENSOR_CHECK(c, c.reporter().wait_for(
                            [](const std::vector<Seen>& all) {
                                for (const auto& s : all)
                                    if (!s.asked && s.type == PYX_OBJECT_FILE && s.access == kPyxAccessCleanup &&
                                        s.content == "changed")
                                        return true;
                                return false;
                            },
                            std::chrono::seconds(5)));
        SENSOR_CHECK(c, c.open_in_grandchild(file) == 0);
        SENSOR_CHECK(c, asks() == 3);
        SENSOR_CHECK(c, c.statistics().marks_dropped >= 1);
    });
}

// Ways a marked file changes behind its mark, each in a grandchild: 0 or errno. The last
// ones change its identity (mode, owner, times, name) and not its bytes: the kernel keeps
// its ignore mark through them. A rename comes back to the same name.
enum class Change { Truncate, WriteThroughLink, WriteThroughMapping, Mode, Owner, Times, Rename };

int change_in_grandchild(const std::filesystem::path& p, Change how) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const char one = '!';
        switch (how) {
            case Change::Truncate:  // by name: no open, so no close after writing either
                ::_exit(::truncate(p.c_str(), 3) == 0 ? 0 : errno);
            case Change::WriteThroughLink: {
                const std::filesystem::path link = p.string() + ".link";
                if (::link(p.c_str(), link.c_str()) != 0) ::_exit(errno);
                const int fd = ::open(link.c_str(), O_WRONLY | O_CLOEXEC);
                if (fd < 0 || ::pwrite(fd, &one, 1, 0) != 1) ::_exit(EIO);
                ::_exit(::close(fd) == 0 && ::unlink(link.c_str()) == 0 ? 0 : errno);
            }
            case Change::WriteThroughMapping: {
                const int fd = ::open(p.c_str(), O_RDWR | O_CLOEXEC);
                if (fd < 0) ::_exit(errno);
                void* at = ::mmap(nullptr, 1, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
                if (at == MAP_FAILED) ::_exit(errno);
                static_cast<char*>(at)[0] = one;
                ::_exit(::munmap(at, 1) == 0 && ::close(fd) == 0 ? 0 : errno);
            }
            case Change::Mode: ::_exit(::chmod(p.c_str(), 0700) == 0 ? 0 : errno);
            case Change::Owner: ::_exit(::chown(p.c_str(), 65534, 65534) == 0 ? 0 : errno);
            case Change::Times: ::_exit(::utimensat(AT_FDCWD, p.c_str(), nullptr, 0) == 0 ? 0 : errno);
            case Change::Rename: {
                const std::filesystem::path away = p.string() + ".away";
                ::_exit(::rename(p.c_str(), away.c_str()) == 0 && ::rename(away.c_str(), p.c_str()) == 0 ? 0 : errno);
            }
        }
        ::_exit(EINVAL);
    }
    auto status = halvo::testing::wait_child(pid, std::chrono::seconds(10));
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

TEST_F(RootSensor, AnOpensOnlyMarkLetsStartsThroughAndGoesWithAnyChange) {
    run([](Child& c) {
        c.reporter().set_decide([&](IPyxEvent* e, const Seen&) -> DWORD {
            if (e->GetObjectDescriptor() >= 0) c.control()->AddIgnoreMark(e->GetObjectDescriptor(), PYX_IGNORE_OPENS);
            return PYX_REACTION_ALLOW;
        });
        auto program = c.file("marked-true", halvo::testing::read_file("/bin/true"), 0755);
        auto count = [&](DWORD type) {
            std::size_t n = 0;
            for (const auto& s : c.reporter().seen("\\marked-true"))
                n += s.asked && s.type == type && s.access != kPyxAccessProcessTerminate;
            return n;
        };
        SENSOR_CHECK(c, c.open_in_grandchild(program) == 0);
        SENSOR_CHECK(c, count(PYX_OBJECT_SECTION) == 1);
        // Marked for opens: the start is asked, the open that maps the image is not.
        SENSOR_CHECK(c, c.exec_in_grandchild(program) == 0);
        SENSOR_CHECK(c, count(PYX_OBJECT_PROCESS) == 1);
        SENSOR_CHECK(c, count(PYX_OBJECT_SECTION) == 1);

        // Changed in any of these ways, the file's next open is asked again (and marked again).
        std::size_t opens = 1;
        for (Change how : {Change::Truncate, Change::WriteThroughLink, Change::WriteThroughMapping, Change::Mode,
                           Change::Owner, Change::Times, Change::Rename}) {
            SENSOR_CHECK(c, c.open_in_grandchild(program) == 0);
            SENSOR_CHECK(c, count(PYX_OBJECT_SECTION) == opens);
            SENSOR_CHECK(c, change_in_grandchild(program, how) == 0);
            // Once the sensor saw a close after writing, it may have dropped the mark
            // itself; the truncation has none: only the kernel drops that one; the kernel
            // drops none for a change of mode, owner, times or name: the sensor's watch does.
            SENSOR_CHECK(c, halvo::testing::eventually([&] {
                return c.open_in_grandchild(program) == 0 && count(PYX_OBJECT_SECTION) == opens + 1;
            }));
            ++opens;
        }

        // New rules may want what the old ones let through: the marks go with them.
        GUID policy = *host::win::parse_guid(std::string_view(sensor_harness::kTestPolicy));
        SENSOR_CHECK(c, c.open_in_grandchild(program) == 0);
        SENSOR_CHECK(c, count(PYX_OBJECT_SECTION) == opens);
        SENSOR_CHECK(c, c.control()->EnableRuleGroup(&policy, u"TEST_GROUP", TRUE) == 0);
        SENSOR_CHECK(c, c.open_in_grandchild(program) == 0);
        SENSOR_CHECK(c, count(PYX_OBJECT_SECTION) == opens + 1);
    });
}

// A program start of a file whose name ends with `name`.
bool is_start_of(const Seen& s, const std::string& name) {
    return s.type == PYX_OBJECT_PROCESS && s.access == kPyxAccessProcessCreate && s.target.size() >= name.size() &&
           s.target.compare(s.target.size() - name.size(), name.size(), name) == 0;
}

// In a grandchild: execl(program, program, seconds): its pid, -1 when fork failed.
pid_t start_sleeper(const std::filesystem::path& program, const char* seconds) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl(program.c_str(), program.c_str(), seconds, static_cast<char*>(nullptr));
        ::_exit(200 + errno);
    }
    return pid;
}

TEST_F(RootSensor, AStartMarkedNotToWaitIsAskedOnceGoesOnAndEndsWhenRefused) {
    run([](Child& c) {
        // What the service does for a start it answered from its cache: later starts go on
        // at once and are still asked. Told starts wait at the gate; after `refused`, a
        // told start is refused.
        sensor_harness::Gate told_gate;
        std::atomic<bool> refused{false};
        c.reporter().set_decide([&](IPyxEvent* e, const Seen& s) -> DWORD {
            if (s.type != PYX_OBJECT_PROCESS || s.access != kPyxAccessProcessCreate) return PYX_REACTION_ALLOW;
            if (s.blocking) {
                c.control()->AddIgnoreMark(e->GetObjectDescriptor(), PYX_IGNORE_EXECUTION_WAITS);
                return PYX_REACTION_ALLOW;
            }
            if (refused.load()) return PYX_REACTION_BLOCK;
            told_gate.wait();
            return PYX_REACTION_ALLOW;
        });
        const auto starts = [&](const std::string& name) {
            std::vector<Seen> out;
            for (const auto& s : c.reporter().seen(name))
                if (is_start_of(s, name)) out.push_back(s);
            return out;
        };
        auto program = c.file("told-true", halvo::testing::read_file("/bin/true"), 0755);
        SENSOR_CHECK(c, c.exec_in_grandchild(program) == 0);
        SENSOR_CHECK(c, starts("\\told-true").size() == 1);
        // Marked: the start ends while its ask is still held, and it is asked once, as a
        // start that does not wait (never twice: an asked start's own FAN_OPEN_EXEC is not).
        // Not reaped until its ask was seen: its pidfd names it until then.
        const pid_t told = ::fork();
        if (told == 0) {
            char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
            ::execv(program.c_str(), argv);
            ::_exit(200 + errno);
        }
        SENSOR_CHECK(c, halvo::testing::eventually([&] {
                         siginfo_t info{};
                         return ::waitid(P_PID, static_cast<id_t>(told), &info,
                                         WEXITED | WNOHANG | WNOWAIT) == 0 &&
                                info.si_pid == told && info.si_code == CLD_EXITED && info.si_status == 0;
                     }));
        SENSOR_CHECK(c, c.reporter().wait_for(
                            [](const std::vector<Seen>& all) {
                                return std::count_if(all.begin(), all.end(),
                                                     [](const Seen& s) { return is_start_of(s, "\\told-true"); }) == 2;
                            },
                            std::chrono::seconds(5)));
        told_gate.open();
        auto seen = starts("\\told-true");
        SENSOR_CHECK(c, seen.size() == 2);
        if (seen.size() == 2) {
            SENSOR_CHECK(c, seen[0].blocking && !seen[1].blocking);
            SENSOR_CHECK(c, seen[1].target_pidfd_pid == static_cast<long>(seen[1].target_pid));
        }
        halvo::testing::wait_child(told, std::chrono::seconds(10));
        // A write ends the mark: the next start waits again.
        SENSOR_CHECK(c, c.write_in_grandchild(program, halvo::testing::read_file("/bin/true")) == 0);
        SENSOR_CHECK(c, halvo::testing::eventually([&] {
            const std::size_t before = starts("\\told-true").size();
            if (c.exec_in_grandchild(program) != 0) return false;
            const auto after = starts("\\told-true");
            return after.size() == before + 1 && after.back().blocking;
        }));

        // A told start refused: the process that went on is ended, and the next start waits.
        auto sleeper = c.file("told-sleep", halvo::testing::read_file("/bin/sleep"), 0755);
        pid_t pid = start_sleeper(sleeper, "0");
        auto status = halvo::testing::wait_child(pid, std::chrono::seconds(10));
        SENSOR_CHECK(c, status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
        refused = true;
        pid = start_sleeper(sleeper, "30");
        status = halvo::testing::wait_child(pid, std::chrono::seconds(10));
        if (!status) {
            ::kill(pid, SIGKILL);
            halvo::testing::wait_child(pid, std::chrono::seconds(10));
        }
        SENSOR_CHECK(c, status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
        refused = false;
        pid = start_sleeper(sleeper, "0");
        status = halvo::testing::wait_child(pid, std::chrono::seconds(10));
        SENSOR_CHECK(c, status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
        seen = starts("\\told-sleep");
        SENSOR_CHECK(c, seen.size() == 3);
        if (seen.size() == 3) SENSOR_CHECK(c, seen[0].blocking && !seen[1].blocking && seen[2].blocking);
    });
}

TEST_F(RootSensor, OwnAndExemptProcessesAreAnsweredAtOnce) {
    run([](Child& c) {
        auto deny = c.file("deny.exe", kEicarLike);
        // This process loaded the library.
        int fd = ::open(deny.c_str(), O_RDONLY | O_CLOEXEC);
        SENSOR_CHECK(c, fd >= 0);
        if (fd >= 0) ::close(fd);
        SENSOR_CHECK(c, c.reporter().seen("\\deny.exe").empty());
        SENSOR_CHECK(c, c.statistics().own_process >= 1);

        // A helper process the service exempts.
        int go[2];
        SENSOR_CHECK(c, ::pipe(go) == 0);
        pid_t pid = ::fork();
        if (pid == 0) {
            char b;
            ::close(go[1]);
            if (::read(go[0], &b, 1) != 1) ::_exit(99);
            int f = ::open(deny.c_str(), O_RDONLY | O_CLOEXEC);
            ::_exit(f >= 0 ? 0 : errno);
        }
        ::close(go[0]);
        SENSOR_CHECK(c, c.control()->ExemptProcess(static_cast<DWORD>(pid), TRUE) == 0);
        (void)!::write(go[1], "g", 1);
        ::close(go[1]);
        int status = 0;
        SENSOR_CHECK(c, halvo::testing::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }));
        SENSOR_CHECK(c, WIFEXITED(status) && WEXITSTATUS(status) == 0);
        SENSOR_CHECK(c, c.reporter().seen("\\deny.exe").empty());
        // Others are still asked.
        SENSOR_CHECK(c, c.open_in_grandchild(deny) == EPERM);

        // A program file exempted: the grandchildren run this test program.
        std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        SENSOR_CHECK(c, c.control()->ExemptImage(self.c_str(), TRUE) == 0);
        SENSOR_CHECK(c, c.open_in_grandchild(deny) == 0);
        SENSOR_CHECK(c, c.control()->ExemptImage(self.c_str(), FALSE) == 0);
        SENSOR_CHECK(c, c.open_in_grandchild(deny) == EPERM);
        SENSOR_CHECK(c, c.control()->ExemptImage("/no/such/program", TRUE) == ERROR_FILE_NOT_FOUND);
    });
}

// Runs `program` (argv[0] "vyrcore") as `uid`: its exit status, 200 + errno when it did
// not start, -1 when it did not end in time (it is killed then).
int run_as(uid_t uid, const std::string& program, std::vector<std::string> args) {
    pid_t pid = ::fork();
    if (pid == 0) {
        if (uid != 0 && (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)) ::_exit(199);
        std::vector<char*> argv{const_cast<char*>("vyrcore")};
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(200 + errno);
    }
    int status = 0;
    if (!halvo::testing::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; })) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(RootSensor, OnlyTheRunningEngineIsExemptNeverItsProgramFile) {
    // The engine's program file, as anyone may run it (0755, not setuid).
    halvo::testing::TempDir install{"halvo-sensor-install"};
    std::filesystem::permissions(install.path(), std::filesystem::perms(0755));
    const std::string program = (install.path() / "vyrcore").string();
    std::filesystem::copy_file(halvo::testing::test_binary_dir() / "sensor_probe", program);
    std::filesystem::permissions(program, std::filesystem::perms(0755));
    const std::string socket = (root_.run() / "vyrcore.sock").string();
    std::filesystem::create_directories(root_.run());
    run([&](Child& c) {
        halvo::testing::set_env("HALVO_INSTALL", install.path().c_str());  // this child's only
        const std::string deny = c.file("deny.com", kEicarLike).string();
        // No engine runs: the program file is no user's pass. Root running it counts as the
        // engine starting (it listens only later).
        SENSOR_CHECK(c, run_as(65534, program, {"open", deny}) == EPERM);
        SENSOR_CHECK(c, run_as(0, program, {"open", deny}) == 0);

        // The engine: the process listening on the engine's socket, known from it whether
        // or not it made an access of its own yet ("listen": none; "serve": it reads,
        // unasked). While it runs, its program file lets nobody else through, root included.
        for (const char* mode : {"listen", "serve"}) {
            int in[2], out[2];
            SENSOR_CHECK(c, ::pipe2(in, O_CLOEXEC) == 0 && ::pipe2(out, O_CLOEXEC) == 0);
            pid_t engine = ::fork();
            if (engine == 0) {
                ::dup2(in[0], 0);
                ::dup2(out[1], 1);
                if (std::string(mode) == "listen")
                    ::execl(program.c_str(), "vyrcore", mode, socket.c_str(), nullptr);
                else
                    ::execl(program.c_str(), "vyrcore", mode, socket.c_str(), deny.c_str(), nullptr);
                ::_exit(127);
            }
            ::close(in[0]);
            ::close(out[1]);
            pollfd p{out[0], POLLIN, 0};
            char answer[16] = {};
            SENSOR_CHECK(c, ::poll(&p, 1, 10000) == 1 && ::read(out[0], answer, sizeof answer - 1) > 0);
            SENSOR_CHECK(c, std::string(answer) == "0\n");
            SENSOR_CHECK(c, run_as(0, program, {"open", deny}) == EPERM);
            SENSOR_CHECK(c, run_as(65534, program, {"open", deny}) == EPERM);
            ::close(in[1]);
            ::close(out[0]);
            int status = 0;
            if (!halvo::testing::eventually([&] { return ::waitpid(engine, &status, WNOHANG) == engine; })) {
                ::kill(engine, SIGKILL);
                ::waitpid(engine, &status, 0);
            }
            SENSOR_CHECK(c, WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        // Ended, it is nobody's pass either.
        SENSOR_CHECK(c, run_as(65534, program, {"open", deny}) == EPERM);
        SENSOR_CHECK(c, asked(c.reporter().seen("\\deny.com")) == 6);
    });
}

TEST_F(RootSensor, StopReleasesWaitingAccesses) {
    run([](Child& c) {
        sensor_harness::Gate gate;
        c.reporter().set_decide([&](IPyxEvent*, const Seen& s) -> DWORD {
            if (s.target.find("waiting") == std::string::npos) return PYX_REACTION_ALLOW;
            gate.wait();
            return PYX_REACTION_BLOCK;
        });
        auto file = c.file("waiting.txt", "x");
        std::atomic<int> result{-2};
        std::thread opener([&] { result = c.open_in_grandchild(file, 0, std::chrono::seconds(20)); });
        SENSOR_CHECK(c, c.reporter().wait_for(
                            [](const std::vector<Seen>& all) {
                                for (const auto& s : all)
                                    if (s.target.find("waiting") != std::string::npos) return true;
                                return false;
                            },
                            std::chrono::seconds(5)));
        std::thread stopper([&] { c.control()->StopEventReporting(); });
        // The open is answered before the reporter call returns.
        SENSOR_CHECK(c, halvo::testing::eventually([&] { return result.load() != -2; }, std::chrono::seconds(5)));
        SENSOR_CHECK(c, result.load() == 0);
        gate.open();
        stopper.join();
        opener.join();
        SENSOR_CHECK(c, c.control()->StopEventReporting() == ERROR_NOT_READY);
    });
}

TEST_F(RootSensor, StopFromInsideAReporterCallDoesNotWaitForItself) {
    run([](Child& c) {
        std::atomic<DWORD> stop_result{0xFFFF};
        c.reporter().set_decide([&](IPyxEvent*, const Seen& s) -> DWORD {
            if (s.target.find("stopper") != std::string::npos) stop_result = c.control()->StopEventReporting();
            return PYX_REACTION_ALLOW;
        });
        auto file = c.file("stopper.txt", "x");
        SENSOR_CHECK(c, c.open_in_grandchild(file) == 0);
        SENSOR_CHECK(c, stop_result.load() == 0);
        SENSOR_CHECK(c, halvo::testing::eventually(
                            [&] { return c.control()->StopEventReporting() == ERROR_NOT_READY; }));
        // Nothing watches any more.
        SENSOR_CHECK(c, c.open_in_grandchild(file) == 0);
    });
}

TEST_F(RootSensor, ReportsProcessExits) {
    run([](Child& c) {
        std::string program = halvo::testing::read_file("/bin/true");
        auto ok = c.file("ok-true", program, 0755);
        SENSOR_CHECK(c, c.exec_in_grandchild(ok) == 0);
        bool exit_seen = c.reporter().wait_for(
            [](const std::vector<Seen>& all) {
                for (const auto& s : all)
                    if (s.type == PYX_OBJECT_PROCESS && s.access == kPyxAccessProcessTerminate && !s.blocking &&
                        s.target.find("ok-true") != std::string::npos)
                        return true;
                return false;
            },
            std::chrono::seconds(5));
        SENSOR_CHECK(c, exit_seen);
    });
}

// Without the process connector, /proc is read when the sensor starts and every second
// after: a process listed at a reading is seen to end at a later one.
TEST_F(RootSensor, ReportsExitsFromProcWithoutTheConnector) {
    halvo::testing::set_env("HALVO_SENSOR_PROC_POLL", "1");
    // Started before the sensor, so that its first reading lists it. A thread of this
    // process reaps it as soon as it ends: a zombie would still be listed.
    int hold[2];
    ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        char b;
        ::close(hold[1]);
        (void)!::read(hold[0], &b, 1);
        ::_exit(0);
    }
    ::close(hold[0]);
    std::thread reaper([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    });
    run([pid](Child& c) {
        SENSOR_CHECK(c, ::kill(pid, SIGTERM) == 0);
        bool seen = c.reporter().wait_for(
            [pid](const std::vector<Seen>& all) {
                for (const auto& s : all)
                    if (s.type == PYX_OBJECT_PROCESS && s.access == kPyxAccessProcessTerminate &&
                        s.target_pid == static_cast<ULONGLONG>(pid))
                        return true;
                return false;
            },
            std::chrono::seconds(10));
        SENSOR_CHECK(c, seen);
    });
    ::close(hold[1]);  // ends it also when the child never got to
    reaper.join();
    halvo::testing::set_env("HALVO_SENSOR_PROC_POLL", std::nullopt);
}

// Without CAP_SYS_ADMIN the sensor cannot start, and says on-access is off.
// Without the connector a reading of /proc may list a child between its fork and its
// execution: its exit still names the program it executed, not its parent's.
TEST_F(RootSensor, AnExitSeenFromProcNamesTheProgramTheProcessExecuted) {
    halvo::testing::set_env("HALVO_SENSOR_PROC_POLL", "1");
    run([](Child& c) {
        auto program = c.file("polled-true", halvo::testing::read_file("/bin/true"), 0755);
        int go[2];
        SENSOR_CHECK(c, ::pipe2(go, O_CLOEXEC) == 0);
        const pid_t pid = ::fork();
        SENSOR_CHECK(c, pid >= 0);
        if (pid == 0) {
            char b;
            ::close(go[1]);
            if (::read(go[0], &b, 1) != 1) ::_exit(99);
            ::execl(program.c_str(), program.c_str(), nullptr);
            ::_exit(127);
        }
        ::close(go[0]);
        // Readings come once a second: two pass while it waits to execute.
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        SENSOR_CHECK(c, ::write(go[1], "x", 1) == 1);
        ::close(go[1]);
        int status = 0;
        SENSOR_CHECK(c, ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0);
        std::string named;
        bool seen = c.reporter().wait_for(
            [pid, &named](const std::vector<Seen>& all) {
                for (const auto& s : all)
                    if (s.type == PYX_OBJECT_PROCESS && s.access == kPyxAccessProcessTerminate &&
                        s.target_pid == static_cast<ULONGLONG>(pid)) {
                        named = s.target;
                        return true;
                    }
                return false;
            },
            std::chrono::seconds(10));
        SENSOR_CHECK(c, seen);
        SENSOR_CHECK(c, named.find("polled-true") != std::string::npos);
    });
    halvo::testing::set_env("HALVO_SENSOR_PROC_POLL", std::nullopt);
}

TEST(RootSensorPrivilege, StartingWithoutCapSysAdminFails) {
    HALVO_REQUIRE_ROOT();
    halvo::testing::TempDir dir("halvo-sensor");
    pid_t pid = ::fork();
    if (pid == 0) {
        // Root without capabilities; nothing is mounted (that needs them too).
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2] = {};
        if (::syscall(SYS_capset, &header, data) != 0) ::_exit(10);
        int code = 0;
        {
            Child c(dir.path());
            if (c.start(false)) code = 11;
            else if (c.start_result() != ERROR_PRIVILEGE_NOT_HELD) code = 12;
            else if (Child::log_text().find("on-access is off") == std::string::npos) code = 13;
        }
        ::_exit(code);
    }
    int status = 0;
    ASSERT_TRUE(halvo::testing::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
                                           std::chrono::seconds(20)));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// An open for writing by a process carrying the watched state is asked about as a write
// before it returns: the reporter still reads the old content, through the event and its
// stealth access. Reading opens and processes without the state are not asked.
TEST_F(RootSensor, OpenForWritingOfAStatedProcessIsAskedBeforeTheFirstByte) {
    run([](Child& c) {
        struct Case {
            const char* name;
            int flags;
            ULONGLONG state;
            bool asked;
        } cases[] = {
            {"wronly.txt", O_WRONLY, 1, true},
            {"rdwr-trunc.txt", O_RDWR | O_TRUNC, 1, true},
            {"creat.txt", O_WRONLY | O_CREAT | O_TRUNC, 1, true},
            {"rdonly.txt", O_RDONLY, 1, false},
            {"other-bit.txt", O_WRONLY, 2, false},
            {"no-state.txt", O_WRONLY, 0, false},
        };
        for (const auto& k : cases) {
            auto f = c.file(k.name, "old content");
            SENSOR_CHECK(c, c.open_with_state_in_grandchild(f, k.flags, k.state, "NEW") == 0);
            auto writes = c.reporter().seen(k.name);
            std::erase_if(writes, [](const Seen& s) { return s.access != kPyxAccessWrite; });
            SENSOR_CHECK(c, writes.size() == (k.asked ? 1u : 0u));
            if (!writes.empty()) {
                const Seen& w = writes.front();
                SENSOR_CHECK(c, w.asked && w.blocking && w.type == PYX_OBJECT_FILE);
                SENSOR_CHECK(c, w.content == "old content");
                SENSOR_CHECK(c, w.stealth_content == "old content");
            }
            // The section of the same open is judged as ever.
            SENSOR_CHECK(c, !c.reporter().seen(k.name).empty());
        }
    });
}

// What a watched process forks is watched too: its child, and a grandchild whose parent
// left at once (a double fork), have their writes asked under their own pid before the
// first byte. Without the process connector the states come through the parents /proc names.
TEST_F(RootSensor, WhatAStatedProcessForksHasItsWritesAsked) {
    struct Case {
        const char* name;
        int generations;
        bool parents_wait;
        bool poll;
    } cases[] = {
        {"child.txt", 1, true, false},
        {"child-of-gone-parent.txt", 1, false, false},
        {"double-fork.txt", 2, false, false},
        {"polled-child.txt", 1, true, true},
        {"polled-grandchild.txt", 2, true, true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        if (k.poll) halvo::testing::set_env("HALVO_SENSOR_PROC_POLL", "1");
        run([&k](Child& c) {
            auto f = c.file(k.name, "old content");
            pid_t writer = 0;
            SENSOR_CHECK(c, c.write_in_descendant_of_stated(f, k.generations, k.parents_wait, "NEW", writer) == 0);
            auto writes = c.reporter().seen(k.name);
            std::erase_if(writes, [](const Seen& s) { return s.access != kPyxAccessWrite; });
            SENSOR_CHECK(c, writes.size() == 1u);
            if (!writes.empty()) {
                SENSOR_CHECK(c, writes.front().asked && writes.front().content == "old content");
                SENSOR_CHECK(c, writes.front().initiator_pid == static_cast<ULONGLONG>(writer));
            }
        });
        halvo::testing::set_env("HALVO_SENSOR_PROC_POLL", std::nullopt);
    }
}

// More writers than the write asks keep up with wait for their ask: each one is asked
// before its first byte, none writes unasked (its file would have no backup).
TEST_F(RootSensor, WritersBeyondWhatTheAsksKeepUpWithWaitForTheirAsk) {
    run([](Child& c) {
        constexpr int kWriters = 280;
        SENSOR_CHECK(c, c.control()->SetAnswerTimeout(120000) == 0);  // no watchdog answer meanwhile
        std::vector<std::filesystem::path> files;
        for (int i = 0; i < kWriters; ++i) files.push_back(c.file("many-" + std::to_string(i) + ".txt", "old content"));
        sensor_harness::Gate gate;
        c.reporter().set_decide([&gate](IPyxEvent*, const Seen& s) -> DWORD {
            if (s.access == kPyxAccessWrite) gate.wait(std::chrono::seconds(40));
            return PYX_REACTION_ALLOW;
        });
        const ULONGLONG events_before = c.statistics().events;
        // One stated process whose children (its state is theirs) each write a file.
        int go[2];
        SENSOR_CHECK(c, ::pipe2(go, O_CLOEXEC) == 0);
        const pid_t stated = ::fork();
        if (stated == 0) {
            ::setpgid(0, 0);
            ::close(go[1]);
            char b = 0;
            if (::read(go[0], &b, 1) != 1) ::_exit(2);
            std::vector<pid_t> writers;
            for (const auto& f : files) {
                const pid_t w = ::fork();
                if (w == 0) {
                    const int fd = ::open(f.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
                    ::_exit(fd >= 0 && ::write(fd, "NEW", 3) == 3 ? 0 : 1);
                }
                writers.push_back(w);
            }
            int failed = 0;
            for (pid_t w : writers) {
                int status = 0;
                if (w < 0 || ::waitpid(w, &status, 0) != w || !WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
            }
            ::_exit(failed ? 1 : 0);
        }
        ::close(go[0]);
        ULONGLONG previous = 0;
        SENSOR_CHECK(c, stated > 0 && c.control()->SetProcessStateBits(
                                          reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(stated)), u"TEST_STATE",
                                          10, 1, &previous) == 0);
        (void)!::write(go[1], "g", 1);
        ::close(go[1]);
        // Every open reached the sensor while the asks were held.
        SENSOR_CHECK(c, halvo::testing::eventually(
                            [&] { return c.statistics().events >= events_before + kWriters; }, std::chrono::seconds(40)));
        gate.open();
        int status = -1;
        const bool ended = halvo::testing::eventually(
            [&] { return ::waitpid(stated, &status, WNOHANG) == stated; }, std::chrono::seconds(30));
        if (!ended) {
            ::kill(-stated, SIGKILL);
            ::waitpid(stated, &status, 0);
        }
        SENSOR_CHECK(c, ended && WIFEXITED(status) && WEXITSTATUS(status) == 0);
        int unasked = 0;
        for (int i = 0; i < kWriters; ++i) {
            auto writes = c.reporter().seen("many-" + std::to_string(i) + ".txt");
            std::erase_if(writes, [](const Seen& s) {
                return s.access != kPyxAccessWrite || !s.asked || s.content != "old content";
            });
            unasked += writes.size() != 1;
        }
        SENSOR_CHECK(c, unasked == 0);
    });
}

// A write ask still running when the watchdog lets the open go loses its stealth access:
// a copy cannot take in what the process writes after.
TEST_F(RootSensor, StealthAccessEndsWhenTheWatchdogAllowsTheWrite) {
    run([](Child& c) {
        std::atomic<DWORD> late_read{0};
        auto f = c.file("slow-write.txt", "old content");
        c.reporter().set_decide([&](IPyxEvent* ev, const Seen& s) -> DWORD {
            IPyxStealthIo* io = nullptr;
            if (s.access != kPyxAccessWrite || ev->GetStealthIoControl(&io) != 0) return PYX_REACTION_ALLOW;
            ULONGLONG h = 0;
            if (io->StealthCreate(ev->GetTargetPath(1), 1, 7, 1, 0x60, &h) != 0) return PYX_REACTION_ALLOW;
            // Wait until the process wrote: the watchdog let its open go.
            halvo::testing::eventually([&] { return halvo::testing::read_file(f) == "NEW"; });
            char buf[16];
            ULONGLONG n = 0;
            late_read = io->StealthRead(h, buf, sizeof buf, &n);
            io->StealthClose(h, nullptr);
            return PYX_REACTION_ALLOW;
        });
        SENSOR_CHECK(c, c.control()->SetAnswerTimeout(200) == 0);
        SENSOR_CHECK(c, c.open_with_state_in_grandchild(f, O_WRONLY | O_TRUNC, 1, "NEW") == 0);
        SENSOR_CHECK(c, halvo::testing::eventually([&] { return late_read.load() != 0; }));
        SENSOR_CHECK(c, late_read.load() == static_cast<DWORD>(ERROR_OPERATION_ABORTED));
        SENSOR_CHECK(c, c.statistics().timeouts >= 1);
        c.control()->StopEventReporting();
    });
}

// A point product's policy built in code: folders included and excluded, an extension, a
// size limit, a process state. Only stated writes that every aggregate admits are asked.
TEST_F(RootSensor, PolicyBuiltInCodeAsksStatedWritesItsAggregatesAdmit) {
    run([](Child& c) {
        IPyxControl* ctl = c.control();
        IPyxPolicyBuilder* policy = nullptr;
        IPyxRuleBuilder* rule = nullptr;
        IPyxMatchSetBuilder* set = nullptr;
        SENSOR_CHECK(c, ctl->GetPolicyBuilder(&policy) == 0 && ctl->GetRuleBuilder(&rule) == 0 &&
                            ctl->GetMatchSetBuilder(&set) == 0);
        if (!policy || !rule || !set) return;
        // Only this policy's rules: the test policy goes.
        const GUID test_policy = *host::win::parse_guid(std::string_view(sensor_harness::kTestPolicy));
        SENSOR_CHECK(c, ctl->DeletePolicy(&test_policy, 0) == 0);
        const GUID policy_id = *host::win::parse_guid(std::string_view("3F6A0053-698A-4A03-BE76-54ED25EC1FA1"));
        const GUID write_rule = *host::win::parse_guid(std::string_view("60657D98-D791-40D0-9C9A-F24204B92B5F"));
        const std::u16string state = u"WATCHED_PROCESS_STATE";
        SENSOR_CHECK(c, policy->SetId(&policy_id, u"built") == 0);
        DWORD folders = 0, files = 0, extensions = 0;
        SENSOR_CHECK(c, set->Begin(PYX_OBJECT_FILE) == 0 && set->AddName(u"**\\docs\\**", 1, FALSE) == 0 &&
                            set->AddName(u"**\\skip\\**", 1, TRUE) == 0);
        SENSOR_CHECK(c, policy->AddAggregateMatch(set, u"folders", &folders) == 0);
        SENSOR_CHECK(c, set->Begin(PYX_OBJECT_FILE) == 0 && set->AddRange(0, 1000, 52, FALSE) == 0 &&
                            set->AddCondition(1, 44, TRUE) == 0);
        SENSOR_CHECK(c, policy->AddAggregateMatch(set, u"files", &files) == 0);
        SENSOR_CHECK(c, set->Begin(PYX_OBJECT_FILE) == 0 && set->AddName(u"*.txt", 1, FALSE) == 0);
        SENSOR_CHECK(c, policy->AddAggregateMatch(set, u"extensions", &extensions) == 0);
        SENSOR_CHECK(c, rule->SetId(&write_rule, u"writes") == 0 && rule->SetReaction(16, TRUE, FALSE, FALSE) == 0);
        SENSOR_CHECK(c, set->Begin(PYX_OBJECT_PROCESS) == 0 && set->AddName(u"**", 1, FALSE) == 0 &&
                            set->AddProcessState(state.c_str(), static_cast<DWORD>(state.size()), 1, 41, FALSE) == 0);
        SENSOR_CHECK(c, rule->AddSubRule(1, set) == 0);
        SENSOR_CHECK(c, set->Begin(PYX_OBJECT_FILE) == 0 && set->AddAggregateRef(folders, 0x800, FALSE) == 0 &&
                            set->AddAggregateRef(extensions, 0x801, FALSE) == 0 &&
                            set->AddAggregateRef(files, 0x802, FALSE) == 0 &&
                            set->AddBits(0x400000, 0x400000, 11, FALSE) == 0);
        SENSOR_CHECK(c, rule->AddSubRule(2, set) == 0);
        SENSOR_CHECK(c, policy->AddRule(rule) == 0);
        // Reported, not asked: closes after writing by stated processes; starts and exits.
        const GUID cleanup_rule = *host::win::parse_guid(std::string_view("5765C678-FCFA-475B-9FD8-DA61C85D3E4C"));
        const GUID process_rule = *host::win::parse_guid(std::string_view("4CB105E2-BF4B-4CDD-863E-C630ED63CADB"));
        SENSOR_CHECK(c, rule->Clear() == 0 && rule->SetId(&cleanup_rule, u"cleanup") == 0 &&
                            rule->SetReaction(0, FALSE, TRUE, FALSE) == 0);
        SENSOR_CHECK(c, set->Begin(PYX_OBJECT_PROCESS) == 0 &&
                            set->AddProcessState(state.c_str(), static_cast<DWORD>(state.size()), 1, 41, FALSE) == 0);
        SENSOR_CHECK(c, rule->AddSubRule(1, set) == 0);
        SENSOR_CHECK(c, set->Begin(PYX_OBJECT_FILE) == 0 && set->AddName(u"**", 1, FALSE) == 0 &&
                            set->AddBits(kPyxAccessCleanup, kPyxAccessCleanup, 11, FALSE) == 0);
        SENSOR_CHECK(c, rule->AddSubRule(2, set) == 0 && policy->AddRule(rule) == 0);
        SENSOR_CHECK(c, rule->Clear() == 0 && rule->SetId(&process_rule, u"processes") == 0 &&
                            rule->SetReaction(0, FALSE, TRUE, FALSE) == 0);
        SENSOR_CHECK(c, set->Begin(PYX_OBJECT_PROCESS) == 0 && set->AddName(u"**", 1, FALSE) == 0);
        SENSOR_CHECK(c, rule->AddSubRule(1, set) == 0);
        SENSOR_CHECK(c, set->Begin(PYX_OBJECT_PROCESS) == 0 && set->AddName(u"**", 1, FALSE) == 0 &&
                            set->AddBits(kPyxAccessProcessCreate, 0, 11, FALSE) == 0 &&
                            set->AddBits(kPyxAccessProcessTerminate, 0, 11, FALSE) == 0);
        SENSOR_CHECK(c, rule->AddSubRule(2, set) == 0 && policy->AddRule(rule) == 0);
        SENSOR_CHECK(c, ctl->AddBuiltPolicy(policy) == 0);
        struct Case {
            const char* name;
            std::size_t size;
            bool asked;
        } cases[] = {
            {"docs/letter.txt", 10, true},   {"docs/skip/letter.txt", 10, false}, {"docs/letter.bin", 10, false},
            {"docs/big.txt", 2000, false},   {"other/letter.txt", 10, false},
        };
        for (const auto& k : cases) {
            auto f = c.file(k.name, std::string(k.size, 'o'));
            SENSOR_CHECK(c, c.open_with_state_in_grandchild(f, O_WRONLY, 1, "NEW", state) == 0);
            std::string tail = std::string("\\") + k.name;
            std::replace(tail.begin(), tail.end(), '/', '\\');
            auto seen = c.reporter().seen(tail);
            std::erase_if(seen, [](const Seen& s) { return s.access != kPyxAccessWrite; });
            SENSOR_CHECK(c, seen.size() == (k.asked ? 1u : 0u));
            if (!seen.empty()) SENSOR_CHECK(c, seen.front().rule == write_rule);
        }
        auto reported = [&](const std::string& tail, ULONGLONG access) {
            return c.reporter().wait_for(
                [&](const std::vector<Seen>& all) {
                    for (const auto& s : all)
                        if (!s.asked && s.access == access && s.target.size() >= tail.size() &&
                            s.target.compare(s.target.size() - tail.size(), tail.size(), tail) == 0)
                            return true;
                    return false;
                },
                std::chrono::seconds(5));
        };
        SENSOR_CHECK(c, reported("\\docs\\letter.txt", kPyxAccessCleanup));
        auto plain = c.file("docs/plain.txt", "x");
        SENSOR_CHECK(c, c.open_with_state_in_grandchild(plain, O_WRONLY, 0, "NEW") == 0);
        auto program = c.file("tool", halvo::testing::read_file("/bin/true"), 0755);
        SENSOR_CHECK(c, c.exec_in_grandchild(program) == 0);
        SENSOR_CHECK(c, reported("\\tool", kPyxAccessProcessCreate));
        SENSOR_CHECK(c, reported("\\tool", kPyxAccessProcessTerminate));
        // The unstated write's close was queued before the start and exit reported above:
        // its turn came, and no rule reported it.
        SENSOR_CHECK(c, c.reporter().seen("\\docs\\plain.txt").empty());
        SENSOR_CHECK(c, ctl->DeletePolicy(&policy_id, 0) == 0);
        set->Release();
        rule->Release();
        policy->Release();
    });
}

// A watched process that writes a file and exits at once: the reporters are held until it
// was reaped, so its close is judged after it is gone, and still with the state and the
// image it had (a quick encryptor must not slip past the close reports).
TEST_F(RootSensor, AWatchedProcessThatExitsAtOnceStillHasItsWritesAskedAndReported) {
    run([](Child& c) {
        static const char kPolicy[] = R"XML(<?xml version="1.0"?>
<PointProductList>
  <PointProduct ProductGuid="5A1F2B3C-0D4E-4F50-8A61-7B8C9DAEBFC0" Name="TEST">
    <PyxPolicy PolicyGuid="7C3B4D5E-2F60-4172-AC83-9DAEBFC0D1E2" IsSticky="false">
      <PyxRule RuleGuid="22222222-2222-3333-4444-555555555501" ReactionType="PYX_REACTION_ASK_PP" ReportEvent="false" IsEnabled="true">
        <PyxSubRule Role="PYX_ROLE_INITIATOR"><PyxMatchObject ObjectType="PYX_OBJECT_PROCESS">
          <PyxMatchData MatchType="PYX_MATCH_OBJECT_NAME" MatchOp="PYX_OP_INCLUDE"><TYPE_STRING>**</TYPE_STRING></PyxMatchData>
          <PyxMatchData MatchType="PYX_MATCH_PROCESS_STATE" MatchOp="PYX_OP_INCLUDE"><TYPE_STRING>TEST_STATE</TYPE_STRING><TYPE_BITMASK>0x1</TYPE_BITMASK></PyxMatchData>
        </PyxMatchObject></PyxSubRule>
        <PyxSubRule Role="PYX_ROLE_TARGET"><PyxMatchObject ObjectType="PYX_OBJECT_FILE">
          <PyxMatchData MatchType="PYX_MATCH_ACCESS_MASK" MatchOp="PYX_OP_INCLUDE"><TYPE_BITMASK>0x400000</TYPE_BITMASK></PyxMatchData>
        </PyxMatchObject></PyxSubRule>
      </PyxRule>
      <PyxRule RuleGuid="22222222-2222-3333-4444-555555555502" ReactionType="PYX_REACTION_ALLOW" ReportEvent="true" IsEnabled="true">
        <PyxSubRule Role="PYX_ROLE_INITIATOR"><PyxMatchObject ObjectType="PYX_OBJECT_PROCESS">
          <PyxMatchData MatchType="PYX_MATCH_OBJECT_NAME" MatchOp="PYX_OP_INCLUDE"><TYPE_STRING>**</TYPE_STRING></PyxMatchData>
          <PyxMatchData MatchType="PYX_MATCH_PROCESS_STATE" MatchOp="PYX_OP_INCLUDE"><TYPE_STRING>TEST_STATE</TYPE_STRING><TYPE_BITMASK>0x1</TYPE_BITMASK></PyxMatchData>
        </PyxMatchObject></PyxSubRule>
        <PyxSubRule Role="PYX_ROLE_TARGET"><PyxMatchObject ObjectType="PYX_OBJECT_FILE">
          <PyxMatchData MatchType="PYX_MATCH_ACCESS_MASK" MatchOp="PYX_OP_INCLUDE"><TYPE_BITMASK>0x8000000000008000</TYPE_BITMASK></PyxMatchData>
          <PyxMatchData MatchType="PYX_MATCH_OBJECT_NAME" MatchOp="PYX_OP_INCLUDE"><TYPE_STRING>**\docs\**</TYPE_STRING></PyxMatchData>
        </PyxMatchObject></PyxSubRule>
      </PyxRule>
      <PyxRule RuleGuid="22222222-2222-3333-4444-555555555503" ReactionType="PYX_REACTION_ALLOW" ReportEvent="true" IsEnabled="true">
        <PyxSubRule Role="PYX_ROLE_TARGET"><PyxMatchObject ObjectType="PYX_OBJECT_FILE">
          <PyxMatchData MatchType="PYX_MATCH_ACCESS_MASK" MatchOp="PYX_OP_INCLUDE"><TYPE_BITMASK>0x8000000000008000</TYPE_BITMASK></PyxMatchData>
          <PyxMatchData MatchType="PYX_MATCH_OBJECT_NAME" MatchOp="PYX_OP_INCLUDE"><TYPE_STRING>**\hold\**</TYPE_STRING></PyxMatchData>
        </PyxMatchObject></PyxSubRule>
      </PyxRule>
      <PyxRule RuleGuid="22222222-2222-3333-4444-555555555504" ReactionType="PYX_REACTION_ALLOW" ReportEvent="true" IsEnabled="true">
        <PyxSubRule Role="PYX_ROLE_TARGET"><PyxMatchObject ObjectType="PYX_OBJECT_PROCESS">
          <PyxMatchData MatchType="PYX_MATCH_ACCESS_MASK" MatchOp="PYX_OP_INCLUDE"><TYPE_BITMASK>0x801</TYPE_BITMASK></PyxMatchData>
        </PyxMatchObject></PyxSubRule>
      </PyxRule>
    </PyxPolicy>
  </PointProduct>
</PointProductList>
)XML";
        IPyxControl* ctl = c.control();
        const GUID test_policy = *host::win::parse_guid(std::string_view(sensor_harness::kTestPolicy));
        SENSOR_CHECK(c, ctl->DeletePolicy(&test_policy, 0) == 0);
        SENSOR_CHECK(c, ctl->AddPolicy(kPolicy, sizeof kPolicy - 1) == 0);
        const auto ends_with = [](const std::string& text, const std::string& tail) {
            return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
        };
        // The writer: a shell on the watched tmpfs (its image is known from its start) that
        // writes the file once told to, then ends.
        auto writer = c.file("writer", halvo::testing::read_file("/bin/sh"), 0755);
        auto target = c.file("docs/letter.txt", "old content");
        int go[2];
        SENSOR_CHECK(c, ::pipe2(go, O_CLOEXEC) == 0);
        pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(go[0], 0);
            const char* argv[] = {writer.c_str(), "-c", "read x; printf NEW > \"$1\"", "sh", target.c_str(), nullptr};
            ::execv(writer.c_str(), const_cast<char**>(argv));
            ::_exit(127);
        }
        ::close(go[0]);
        const std::u16string state = u"TEST_STATE";
        ULONGLONG previous = 0;
        SENSOR_CHECK(c, ctl->SetProcessStateBits(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(pid)), state.c_str(),
                                                 static_cast<DWORD>(state.size()), 1, &previous) == 0);
        SENSOR_CHECK(c, c.reporter().wait_for(
                            [&](const std::vector<Seen>& all) {
                                return std::any_of(all.begin(), all.end(), [&](const Seen& s) {
                                    return s.access == kPyxAccessProcessCreate && ends_with(s.target, "\\writer");
                                });
                            },
                            std::chrono::seconds(10)));
        // Every reporter thread (four) held on a close of its own.
        sensor_harness::Gate gate;
        std::mutex mutex;
        std::condition_variable cv;
        int held = 0;
        c.reporter().set_on_report([&](const Seen& s) {
            if (s.target.find("\\hold\\") == std::string::npos) return;
            {
                std::lock_guard lock(mutex);
                ++held;
            }
            cv.notify_all();
            gate.wait();
        });
        for (int i = 0; i < 4; ++i) {
            auto f = c.file("hold/" + std::to_string(i), "x");
            SENSOR_CHECK(c, c.write_in_grandchild(f, "y") == 0);
        }
        {
            std::unique_lock lock(mutex);
            SENSOR_CHECK(c, cv.wait_for(lock, std::chrono::seconds(10), [&] { return held == 4; }));
        }
        // The writer writes, closes and ends; it is reaped before any reporter is free.
        (void)!::write(go[1], "g\n", 2);
        ::close(go[1]);
        int status = 0;
        const bool ended = halvo::testing::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
        if (!ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        SENSOR_CHECK(c, ended && WIFEXITED(status) && WEXITSTATUS(status) == 0);
        gate.open();
        SENSOR_CHECK(c, halvo::testing::read_file(target) == "NEW");
        const auto closed = [&](const std::vector<Seen>& all) {
            return std::any_of(all.begin(), all.end(), [&](const Seen& s) {
                return !s.asked && s.access == kPyxAccessCleanup && ends_with(s.target, "\\docs\\letter.txt");
            });
        };
        SENSOR_CHECK(c, c.reporter().wait_for(closed, std::chrono::seconds(10)));
        for (const Seen& s : c.reporter().seen("\\docs\\letter.txt")) {
            if (s.asked) SENSOR_CHECK(c, s.access == kPyxAccessWrite && s.content == "old content");
            SENSOR_CHECK(c, s.initiator_pid == static_cast<ULONGLONG>(pid) && ends_with(s.initiator, "\\writer"));
        }
        auto writes = c.reporter().seen("\\docs\\letter.txt");
        SENSOR_CHECK(c, std::count_if(writes.begin(), writes.end(), [](const Seen& s) { return s.asked; }) == 1);
        c.reporter().set_on_report(nullptr);
        c.control()->StopEventReporting();
    });
}

// A file marked clean for opens would let a stated process write it unasked: the first
// state drops the marks, and while one lives opens are not marked.
TEST_F(RootSensor, OpensAreNotMarkedWhileAProcessWithAStateMayWrite) {
    run([](Child& c) {
        auto f = c.file("marked.txt", "old content");
        int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);  // this process's own opens pass
        SENSOR_CHECK(c, fd >= 0);
        SENSOR_CHECK(c, c.control()->AddIgnoreMark(fd, PYX_IGNORE_OPENS) == 0);
        SENSOR_CHECK(c, c.open_with_state_in_grandchild(f, O_WRONLY, 1, "NEW") == 0);
        auto writes = c.reporter().seen("marked.txt");
        std::erase_if(writes, [](const Seen& s) { return s.access != kPyxAccessWrite; });
        SENSOR_CHECK(c, writes.size() == 1u && writes.front().content == "old content");

        const std::u16string state = u"TEST_STATE";
        ULONGLONG previous = 0;
        SENSOR_CHECK(c, c.control()->SetProcessStateBits(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(::getpid())),
                                                         state.c_str(), static_cast<DWORD>(state.size()), 1, &previous) == 0);
        SENSOR_CHECK(c, c.control()->AddIgnoreMark(fd, PYX_IGNORE_OPENS) == static_cast<DWORD>(ERROR_NOT_SUPPORTED));
        SENSOR_CHECK(c, c.control()->AddIgnoreMark(fd, PYX_IGNORE_OPENS | PYX_IGNORE_EXECUTIONS) == 0);
        ::close(fd);
    });
}

}  // namespace sensor_root_test
