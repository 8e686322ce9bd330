// Shared test support: private roots, temporary folders, child processes and
// output capture. Used by every test binary.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace halvo::testing {

namespace fs = std::filesystem;

// A temporary folder, removed with everything in it when the object goes.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "halvo-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const fs::path& path() const { return path_; }
    fs::path operator/(const fs::path& rel) const { return path_ / rel; }

private:
    fs::path path_;
};

// Sets a variable of this process's environment, or removes it (no value), through
// host::paths::set_environment: tests change the environment while other threads of
// theirs read it (the engine client's watcher, a bus module's threads).
void set_env(const char* name, const std::optional<std::string>& value);

// A private HALVO_ROOT (state: data, logs, run time) for one test. It sets
// HALVO_ROOT for this process and for the children it starts, points
// HALVO_INSTALL at the build's staging install tree, and restores both when it
// goes. The root is short (under /tmp) so that sockets under it fit.
// It also points HALVO_SENSOR_ROOTS at a folder that does not exist, so a service
// started as root under the root keeps its access sensor off: the sensor marks whole
// file systems, and a test must never make the machine's opens wait on it. A test that
// wants on-access sets HALVO_SENSOR_ROOTS to a tmpfs of its own, in a private mount
// namespace, after making the root.
// It holds the engine's test signatures as kept engine content (<data>/engine/content).
// An engine service (vyrcore) started under the root is stopped when the root goes, and
// HALVO_ENGINE_OWNER_PID makes it stop by itself when this process ends (also by abort).
class PrivateRoot {
public:
    PrivateRoot();
    ~PrivateRoot();
    PrivateRoot(const PrivateRoot&) = delete;
    PrivateRoot& operator=(const PrivateRoot&) = delete;

    const fs::path& root() const { return dir_.path(); }
    fs::path data() const { return root() / "var/lib/halvo"; }
    fs::path logs() const { return root() / "var/log/halvo"; }
    fs::path run() const { return root() / "run/halvo"; }
    static fs::path install();

private:
    TempDir dir_;
    std::optional<std::string> old_root_, old_install_, old_sensor_roots_, old_engine_owner_;
};

// The staging install tree of this build (programs and libraries in place).
fs::path staging_install_dir();
// Where the test binaries are.
fs::path test_binary_dir();
// The engine's test signatures ("Halvo.Test.FullSet-1" and kin, with their TRV3 data),
// which every private root holds as kept engine content.
fs::path engine_test_content_dir();

struct ProcessResult {
    int exit_code = -1;    // exit status, or -1 when killed by a signal
    int signal = 0;        // the signal that ended it, 0 when it exited
    bool timed_out = false;
    std::string out, err;
};

// A child process with captured standard output and error.
class ChildProcess {
public:
    struct Options {
        std::map<std::string, std::string> env;  // added to (or replacing in) the parent's environment
        fs::path cwd;
        std::string stdin_data;
        bool keep_stdin_open = false;
    };

    ChildProcess(std::vector<std::string> argv, Options opts);
    explicit ChildProcess(std::vector<std::string> argv) : ChildProcess(std::move(argv), Options{}) {}
    ~ChildProcess();  // kills (SIGKILL) and reaps a child that is still running
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    void signal(int sig);
    // Waits up to the time-out; on time-out sends SIGKILL and reports timed_out.
    ProcessResult wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Output gathered so far (the child keeps running).
    std::string stdout_so_far();
    std::string stderr_so_far();
    // Waits until the child's standard output or error holds text (true), or the time-out.
    bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout);

private:
    void pump(int timeout_ms);
    pid_t pid_ = -1;
    int out_fd_ = -1, err_fd_ = -1, in_fd_ = -1;
    std::string out_, err_;
    std::optional<ProcessResult> done_;
};

// Runs a program to its end: shorthand for ChildProcess(...).wait(timeout).
ProcessResult run(std::vector<std::string> argv, ChildProcess::Options opts = {},
                  std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Captures what this process writes to a file descriptor (stderr by default)
// while the object lives.
class FdCapture {
public:
    explicit FdCapture(int fd = 2);
    ~FdCapture();
    FdCapture(const FdCapture&) = delete;
    FdCapture& operator=(const FdCapture&) = delete;
    // Stops capturing (idempotent) and returns everything captured.
    std::string finish();

private:
    int fd_, saved_ = -1;
    fs::path file_;
    std::string text_;
    bool done_ = false;
};

// Small file helpers for fixtures.
void write_file(const fs::path& p, std::string_view bytes);
// Writes `p` so that its change stamp moves: a write in the same clock tick as the last
// change leaves the stamp (and the file's identity: inode, ctime) as it was.
void write_changed(const fs::path& p, std::string_view bytes);
std::string read_file(const fs::path& p);
// Replaces `p` by a copy with its middle byte changed (a new file: a process that has the
// old one mapped keeps it), so that its detached signature no longer matches.
void tamper_file(const fs::path& p);

// Polls a condition until it holds or the time-out passes.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                std::chrono::milliseconds step = std::chrono::milliseconds(5));

// The wait status of a forked child (pid); at the time-out it is killed (SIGKILL) and
// reaped, and the answer is nullopt.
std::optional<int> wait_child(pid_t pid, std::chrono::milliseconds timeout);

// Connects to a Unix socket `count` times from a child running as uid/gid (no
// supplementary groups), so that each connection's peer (SO_PEERCRED) is that user, and
// hands the connections back; connects that would wait (a full backlog) are left out.
std::vector<int> connect_unix_as(const fs::path& path, int type, uid_t uid, gid_t gid, int count = 1);

// Whether a process that is not our child has ended: gone, or ended and not yet reaped by
// its parent (init reaps orphans when it gets to them, here up to a second and a half later).
bool process_ended(pid_t pid);

// Ends a process that is not our child: SIGTERM, then SIGKILL when it has not ended within
// `grace`.
void end_process(pid_t pid, std::chrono::milliseconds grace = std::chrono::seconds(30));

bool is_root();

// The machine's /etc/group with "halvo-admin" named once, as `gid` and without members:
// a line the machine has for it is dropped first (getgrnam takes the first one).
std::string group_file_with_admin(gid_t gid = 4711);

// Runs `body` in a forked child with a private mount namespace whose /etc/group is
// group_file_with_admin() bound over the machine's (which stays as it is). The child's
// exit status is what `body` returns, 100 when the namespace could not be made; nullopt
// when it did not end within `timeout` (it is killed then).
std::optional<int> run_with_admin_group(const std::function<int()>& body,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Skips the calling test, with a message, when not running as root.
#define HALVO_REQUIRE_ROOT()                                                         \
    do {                                                                             \
        if (!::halvo::testing::is_root()) GTEST_SKIP() << "needs root; skipped";     \
    } while (0)

}  // namespace halvo::testing

#include <thread>

template <typename Pred>
bool halvo::testing::eventually(Pred pred, std::chrono::milliseconds timeout, std::chrono::milliseconds step) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (true) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(step);
    }
}
