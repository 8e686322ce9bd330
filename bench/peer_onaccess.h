// The peer on-access scanner a benchmark puts beside the service: clamd and clamonacc of
// the machine's clamav-daemon package (scripts/install-deps installs it), run as an
// instance of the benchmark's own. The package's configuration and service are never
// used: clamd gets a configuration in a temporary folder (its own socket, pid file, log and
// database folder holding copies of the signature files it is given), clamonacc watches
// one folder with prevention on, passing each opened file's descriptor to clamd.
//
// Use:
//   bench_support::PeerOnAccess peer({.watch = tmpfs, .signature_files = files, .mount_ns = ns});
//   if (!peer.error().empty()) ... // it did not start; the text says why
//   ... opens under `tmpfs` (from the mount namespace `ns`) are judged by the peer ...
//   peer.cpu_ns();                 // CPU both processes used so far
// `watch` is a folder (a tmpfs of the benchmark's own, where the service does not watch)
// as seen in the mount namespace `mount_ns` (an open descriptor of /proc/<pid>/ns/mnt, -1:
// this process's): clamonacc joins it before its start. The folder gets a file of its
// own, kProbeName, with the EICAR text: the start waits until the peer refuses both its
// open and its start. Both processes are stopped (SIGTERM, then SIGKILL past a bound) and
// reaped when the object goes, and die with the thread that started them (an aborted
// benchmark leaves none).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "testing/testing.h"

namespace bench_support {

namespace fs = std::filesystem;

struct PeerOptions {
    fs::path watch;                         // the folder clamonacc guards (and all below it)
    std::vector<fs::path> signature_files;  // copied into clamd's database folder
    int mount_ns = -1;                      // the mount namespace `watch` is seen in; -1: ours
    std::chrono::milliseconds start_timeout = std::chrono::seconds(120);
};

// The engine's limits (vyrcore's defaults), which the direct scans set too and the peer's
// clamd gets where it has them.
struct EngineLimits {
    static constexpr long long max_file_size = 100ll << 20;
    static constexpr long long max_scan_size = 400ll << 20;
    static constexpr int max_recursion = 16;
    static constexpr int max_files = 10000;
    static constexpr int max_scan_time_ms = 120000;
};

class PeerOnAccess {
public:
    static constexpr char kProbeName[] = "peer-eicar.com";
    static constexpr char kClamd[] = "/usr/sbin/clamd";
    static constexpr char kClamonacc[] = "/usr/sbin/clamonacc";

    explicit PeerOnAccess(PeerOptions options) : options_(std::move(options)), dir_("halvo-peer") {
        if (!halvo::testing::is_root()) {
            error_ = "the peer needs root (fanotify with prevention)";
            return;
        }
        if (::access(kClamd, X_OK) != 0 || ::access(kClamonacc, X_OK) != 0) {
            error_ = "clamav-daemon is not installed (scripts/install-deps installs it)";
            return;
        }
        if (options_.signature_files.empty()) {
            error_ = "no signature files for the peer";
            return;
        }
        if (start()) return;
        const std::string clamd_log = tail(halvo::testing::read_file(dir_ / "clamd.out"));
        const std::string onacc_log = tail(halvo::testing::read_file(dir_ / "clamonacc.out"));
        error_ += "; clamd said: " + clamd_log + "; clamonacc said: " + onacc_log;
        stop();
    }

    ~PeerOnAccess() { stop(); }
    PeerOnAccess(const PeerOnAccess&) = delete;
    PeerOnAccess& operator=(const PeerOnAccess&) = delete;

    // Empty once the peer refuses the probe's open and start.
    const std::string& error() const { return error_; }
    pid_t clamd() const { return clamd_; }
    pid_t clamonacc() const { return clamonacc_; }
    // The configuration both read (written for the report; one setting a line).
    const std::string& config() const { return config_; }
    fs::path probe() const { return options_.watch / kProbeName; }

    // CPU time clamd and clamonacc have used so far (all their threads), in nanoseconds.
    double cpu_ns() const { return process_cpu_ns(clamd_) + process_cpu_ns(clamonacc_); }

    // Whether both still run (one that ended is reaped here): a figure taken after either
    // ended is not the peer's.
    bool running() { return !exited(clamd_) && !exited(clamonacc_); }

    // Ends clamonacc, then clamd (idempotent).
    void stop() {
        for (pid_t* pid : {&clamonacc_, &clamd_}) {
            if (*pid <= 0) continue;
            ::kill(*pid, SIGTERM);
            halvo::testing::wait_child(*pid, std::chrono::seconds(15));  // kills past it
            *pid = -1;
        }
    }

private:
    static std::string tail(const std::string& text) {
        return text.substr(text.size() > 1500 ? text.size() - 1500 : 0);
    }

    bool start() {
        const fs::path db = dir_ / "db";
        std::error_code ec;
        fs::create_directories(db, ec);
        for (const fs::path& file : options_.signature_files)
            if (!fs::copy_file(file, db / file.filename(), fs::copy_options::overwrite_existing, ec)) {
                error_ = "cannot copy " + file.string() + ": " + ec.message();
                return false;
            }
        const fs::path socket = dir_ / "clamd.sock";
        // clamonacc refuses prevention without an exclusion: the user clamd runs as in the
        // package's set-up; none of the benchmark's processes runs as it (ours run as root),
        // and with descriptors passed clamd opens no watched file itself.
        config_ = "LocalSocket " + socket.string() + "\n" +
                  "PidFile " + (dir_ / "clamd.pid").string() + "\n" +
                  "Foreground yes\n" +
                  "DatabaseDirectory " + db.string() + "\n" +
                  "TemporaryDirectory " + dir_.path().string() + "\n" +
                  "MaxFileSize " + std::to_string(EngineLimits::max_file_size) + "\n" +
                  "MaxScanSize " + std::to_string(EngineLimits::max_scan_size) + "\n" +
                  "MaxRecursion " + std::to_string(EngineLimits::max_recursion) + "\n" +
                  "MaxFiles " + std::to_string(EngineLimits::max_files) + "\n" +
                  "MaxScanTime " + std::to_string(EngineLimits::max_scan_time_ms) + "\n" +
                  // The direct scan's and vyrcore's options: the limits' alert, no general
                  // heuristics.
                  "AlertExceedsMax yes\n" +
                  "HeuristicAlerts no\n" +
                  "OnAccessIncludePath " + options_.watch.string() + "\n" +
                  "OnAccessPrevention yes\n" +
                  "OnAccessMaxFileSize " + std::to_string(EngineLimits::max_file_size) + "\n" +
                  "OnAccessExcludeUname clamav\n";
        halvo::testing::write_file(dir_ / "clamd.conf", config_);
        if (!write_probe()) return false;

        clamd_ = spawn({kClamd, "-c", (dir_ / "clamd.conf").string()}, dir_ / "clamd.out", -1);
        const auto clamd_up = [&] { return exited(clamd_) || ping(socket); };
        if (clamd_ <= 0 || !halvo::testing::eventually(clamd_up, options_.start_timeout, std::chrono::milliseconds(20)) ||
            exited(clamd_)) {
            error_ = "clamd did not answer on its socket";
            return false;
        }
        clamonacc_ = spawn({kClamonacc, "-F", "--fdpass", "-c", (dir_ / "clamd.conf").string()},
                           dir_ / "clamonacc.out", options_.mount_ns);
        const auto guarding = [&] { return exited(clamonacc_) || probe_errno(false) == EPERM; };
        if (clamonacc_ <= 0 ||
            !halvo::testing::eventually(guarding, options_.start_timeout, std::chrono::milliseconds(50)) ||
            exited(clamonacc_)) {
            error_ = "the peer did not refuse the EICAR file's open";
            return false;
        }
        if (const int e = probe_errno(true); e != EPERM) {
            error_ = "the peer did not refuse the EICAR file's start (errno " + std::to_string(e) + ")";
            return false;
        }
        return true;
    }

    // Whether a child of ours has ended (it is reaped then).
    static bool exited(pid_t& pid) {
        if (pid <= 0) return true;
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) != pid) return false;
        pid = -1;
        return true;
    }

    static bool ping(const fs::path& socket) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
        char reply[16] = {};
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                  ::send(fd, "zPING", 6, MSG_NOSIGNAL) == 6;
        pollfd p{fd, POLLIN, 0};
        ok = ok && ::poll(&p, 1, 2000) == 1 && ::recv(fd, reply, sizeof reply - 1, 0) >= 4 &&
             std::strncmp(reply, "PONG", 4) == 0;
        ::close(fd);
        return ok;
    }

    // Forks and execs argv with output to `out`, in the mount namespace (-1: ours).
    static pid_t spawn(const std::vector<std::string>& argv, const fs::path& out, int mount_ns) {
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        const std::string out_path = out.string();
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid != 0) return pid;
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(125);
        if (mount_ns >= 0 && ::setns(mount_ns, CLONE_NEWNS) != 0) ::_exit(126);
        const int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0 || null < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0 || ::dup2(null, 0) < 0) ::_exit(124);
        ::execv(args[0], args.data());
        ::_exit(127);
    }

    // Runs `body` in a child in the watch's namespace: its exit code, -1 when it did not end.
    int in_namespace(int (*body)(const char*), const fs::path& path) const {
        const std::string p = path.string();
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (options_.mount_ns >= 0 && ::setns(options_.mount_ns, CLONE_NEWNS) != 0) ::_exit(126);
            ::_exit(body(p.c_str()));
        }
        if (pid < 0) return -1;
        const std::optional<int> status = halvo::testing::wait_child(pid, std::chrono::seconds(60));
        return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    }

    bool write_probe() {
        const int rc = in_namespace(
            [](const char* path) {
                static const char eicar[] =
                    "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
                const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
                const bool ok = fd >= 0 && ::write(fd, eicar, sizeof eicar - 1) == sizeof eicar - 1;
                if (fd >= 0) ::close(fd);
                return ok && ::chmod(path, 0755) == 0 ? 0 : 1;
            },
            probe());
        if (rc != 0) error_ = "cannot write " + probe().string() + " (is the folder there?)";
        return rc == 0;
    }

    // The errno of the probe's open (or, with `exec`, of its start), 0 when it succeeded.
    // Unguarded, the start fails with ENOEXEC (no image); refused, with EPERM.
    int probe_errno(bool exec) const {
        const auto open_it = [](const char* path) {
            const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
            return fd >= 0 ? 0 : errno;
        };
        const auto start_it = [](const char* path) {
            char* const argv[] = {const_cast<char*>(path), nullptr};
            char* const envp[] = {nullptr};
            ::execve(path, argv, envp);
            return errno;
        };
        return in_namespace(exec ? +start_it : +open_it, probe());
    }

    PeerOptions options_;
    halvo::testing::TempDir dir_;
    std::string error_, config_;
    pid_t clamd_ = -1, clamonacc_ = -1;
};

}  // namespace bench_support
