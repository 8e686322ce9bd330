/*
 * Gives tests private folders and environments, child processes with time limits, and output
 * capture. Most of it is scoped: a constructor saves the state it changes, and the destructor puts
 * it back. A private root sits on a temporary folder and redirects environment variables that
 * child processes then inherit; its end stops the engine before the folder goes. A child's output
 * travels through non-blocking pipes into strings that grow with each poll, and its end is
 * recorded once, when it is reaped. The helpers that switch user or mounts do so in a forked
 * child, so this process keeps its own.
 */
#include "testing/testing.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "host/paths/paths.h"

extern char** environ;

namespace halvo::testing {
namespace {

// Keeps unset apart from empty: a variable set to "" comes back as a value, so restoring it later
// sets it to "" again instead of removing it.
std::optional<std::string> getenv_opt(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}


}  // namespace

void set_env(const char* name, const std::optional<std::string>& value) { host::paths::set_environment(name, value); }

namespace {

// Reads until end of file or an error other than EINTR. On a non-blocking descriptor EAGAIN is
// such an error, so this returns what is there now; on a blocking one it would wait for end of
// file.
std::string read_some(int fd) {
    std::string s;
    char buf[65536];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            s.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    return s;
}

// Stops the engine service that serves the root's run-time folder, if one still does: its
// lock file names it, and the lock is held only while it runs.
void stop_engine_of(const fs::path& run) {
    const fs::path lock = run / "vyrcore.lock";
    int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return;
    // Probes with a shared lock that does not wait: getting it means nobody holds the lock
    // exclusively, so it is given back at once. Only EWOULDBLOCK counts as held; other errors
    // count as not held.
    auto held = [fd] {
        if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
            ::flock(fd, LOCK_UN);
            return false;
        }
        return errno == EWOULDBLOCK;
    };
    // One byte less than the zeroed buffer is read, so the text is always terminated. An empty
    // file or text that is no number gives pid 0, and then nothing is signalled.
    char buf[32] = {};
    const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    const long pid = n > 0 ? std::strtol(buf, nullptr, 10) : 0;
    int pidfd = pid > 0 && held() ? static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)) : -1;
    // Still held once the pid is pinned: the pid is the engine's, not a reused one.
    if (pidfd >= 0 && held()) {
        ::syscall(SYS_pidfd_send_signal, pidfd, SIGTERM, nullptr, 0);
        // A pidfd becomes readable when its process ends, which lets poll wait for a process that
        // is not our child. SIGTERM gets 10 seconds, then SIGKILL follows with another wait of up
        // to 10.
        pollfd p{pidfd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
        p.revents = 0;
        ::poll(&p, 1, 10000);
    }
    if (pidfd >= 0) ::close(pidfd);
    ::close(fd);
}

}  // namespace

TempDir::TempDir(const std::string& prefix) {
    const char* base = std::getenv("TMPDIR");
    // With TMPDIR unset or empty and the prefix "hv" this is "/tmp/hv-XXXXXX". mkdtemp replaces
    // the X's in place, so the same string then holds the real name.
    std::string templ = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed: " + std::string(strerror(errno)));
    path_ = templ;
}

TempDir::~TempDir() {
    // Errors go into ec because a destructor must not throw; a folder that cannot be removed is
    // left behind silently.
    std::error_code ec;
    // Make everything removable first: tests may leave read-only folders behind.
    for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // The iterator enters a folder on the next increment, so the permissions must be added
        // before that. Symbolic links are passed over, since changing permissions through one
        // would alter its target, perhaps outside this folder.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(path_, ec);
}

fs::path staging_install_dir() { return fs::path(HALVO_TESTING_STAGE_DIR) / "opt/halvo"; }
fs::path test_binary_dir() { return fs::path(HALVO_TESTING_TEST_DIR); }
fs::path engine_test_content_dir() { return fs::path(HALVO_TESTING_ENGINE_CONTENT); }

// Signal 0 only tests for existence, and a zombie still passes that test, so the state letter in
// /proc decides: Z (zombie) and X (dead) count as ended.
bool process_ended(pid_t pid) {
    if (::kill(pid, 0) != 0) return true;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return true;  // reaped meanwhile
    // The state follows the name, which may hold spaces and parentheses.
    const std::size_t close = line.rfind(')');
    // For "42 (a) b) Z 1" the last parenthesis is the one after b, and the state stands two
    // characters on, past the space.
    if (close == std::string::npos || close + 2 >= line.size()) return false;
    const char state = line[close + 2];
    return state == 'Z' || state == 'X';
}

// Returns without waiting after SIGKILL, so the process may still be there for a moment.
void end_process(pid_t pid, std::chrono::milliseconds grace) {
    ::kill(pid, SIGTERM);
    if (!eventually([&] { return process_ended(pid); }, grace)) ::kill(pid, SIGKILL);
}

namespace {
// One descriptor over a datagram socket (SCM_RIGHTS); with fd < 0, receives one into it.
bool pass_fd(int sock, int& fd, bool sending) {
    // One ordinary byte travels with the descriptor, so success is a return of 1 on both sides.
    // The datagram socket keeps messages apart: each receive takes one byte and its one
    // descriptor.
    char byte = 0;
    iovec iov{&byte, 1};
    // CMSG_FIRSTHDR reads this buffer as a cmsghdr, hence the alignment.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    if (sending) {
        cmsghdr* c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
        return ::sendmsg(sock, &m, 0) == 1;
    }
    if (::recvmsg(sock, &m, MSG_DONTWAIT | MSG_CMSG_CLOEXEC) != 1) return false;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    if (!c || c->cmsg_type != SCM_RIGHTS) return false;
    std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    return true;
}
}  // namespace

// The result may be shorter than count, or empty when the path is too long, the switch of user
// fails or nothing connects. The caller owns the descriptors and must close them; they are still
// non-blocking, as the child opened them.
std::vector<int> connect_unix_as(const fs::path& path, int type, uid_t uid, gid_t gid, int count) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // A path that fills sun_path exactly is refused too, so a zero byte always follows the copied
    // name.
    if (path.native().size() >= sizeof addr.sun_path) return {};
    std::memcpy(addr.sun_path, path.c_str(), path.native().size());
    int pair[2];
    // Enough room for every descriptor the child sends before anyone reads.
    if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) return {};
    int big = 1 << 22;
    ::setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    ::setsockopt(pair[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    pid_t pid = ::fork();
    if (pid == 0) {  // system calls only
        // The order matters: once setuid has given up root, the process may no longer change its
        // groups.
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(126);
        for (int i = 0; i < count; ++i) {
            int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (fd < 0) ::_exit(2);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && !pass_fd(pair[1], fd, true))
                ::_exit(3);
            ::close(fd);
        }
        ::_exit(0);
    }
    ::close(pair[1]);
    std::vector<int> fds;
    if (pid > 0) {
        // The child has ended before the first receive, so everything it sent is already queued.
        // pass_fd does not wait, and its first failure therefore marks the end of the queue.
        wait_child(pid, std::chrono::seconds(20));
        for (int fd = -1; pass_fd(pair[0], fd, false); fd = -1) fds.push_back(fd);
    }
    ::close(pair[0]);
    return fds;
}

std::string group_file_with_admin(gid_t gid) {
    std::ifstream in("/etc/group");
    std::string out, line;
    while (std::getline(in, line))
        if (!line.starts_with("halvo-admin:")) out += line + "\n";
    return out + "halvo-admin:x:" + std::to_string(gid) + ":\n";
}

std::optional<int> run_with_admin_group(const std::function<int()>& body, std::chrono::milliseconds timeout) {
    TempDir temp("admin-group");
    write_file(temp / "group", group_file_with_admin());
    const pid_t pid = ::fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
        // The new namespace starts with the propagation of the old one. Without making every mount
        // private first, the bind over /etc/group could spread to the machine's own namespace. The
        // child leaves by _exit, so it does not run the destructor of temp and remove the folder
        // under the parent.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount((temp / "group").c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0)
            ::_exit(100);
        ::_exit(body());
    }
    auto status = wait_child(pid, timeout);
    if (!status || !WIFEXITED(*status)) return std::nullopt;
    // An exit status keeps the low 8 bits of what body returned: 256 arrives as 0.
    return WEXITSTATUS(*status);
}

// Polls every 5 ms with WNOHANG. A child found ended is reaped here, so its pid must not be waited
// for again. An error such as a pid that is not our child also gives nullopt, without waiting for
// the time-out.
std::optional<int> wait_child(pid_t pid, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        if (r < 0 && errno != EINTR) return std::nullopt;
        if (std::chrono::steady_clock::now() > end) {
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return std::nullopt;
        }
        ::usleep(5000);
    }
}

// Each old value is read before its variable is overwritten, so roots made one inside another
// unwind correctly when they go in reverse order.
PrivateRoot::PrivateRoot() : dir_("hv") {
    old_root_ = getenv_opt("HALVO_ROOT");
    old_install_ = getenv_opt("HALVO_INSTALL");
    for (auto sub : {"var/lib/halvo", "var/log/halvo", "run/halvo"}) fs::create_directories(root() / sub);
    set_env("HALVO_ROOT", root().c_str());
    set_env("HALVO_INSTALL", install().c_str());
    old_sensor_roots_ = getenv_opt("HALVO_SENSOR_ROOTS");
    set_env("HALVO_SENSOR_ROOTS", (root() / "no-sensor-roots").c_str());  // never created
    // An engine service started under the root ends with this process, also when it aborts.
    // The engine's test signatures are not shipped: they come as kept content of the root.
    const fs::path content = data() / "engine/content";
    fs::create_directories(content);
    for (const auto& e : fs::directory_iterator(engine_test_content_dir()))
        fs::copy_file(e.path(), content / e.path().filename(), fs::copy_options::overwrite_existing);
    old_engine_owner_ = getenv_opt("HALVO_ENGINE_OWNER_PID");
    set_env("HALVO_ENGINE_OWNER_PID", std::to_string(::getpid()).c_str());
}

PrivateRoot::~PrivateRoot() {
    // Must come first: the engine still uses the folder, which dir_ removes after this body has
    // run. Variables that were unset before are removed again.
    stop_engine_of(run());
    set_env("HALVO_ENGINE_OWNER_PID", old_engine_owner_);
    set_env("HALVO_ROOT", old_root_);
    set_env("HALVO_INSTALL", old_install_);
    set_env("HALVO_SENSOR_ROOTS", old_sensor_roots_);
}

fs::path PrivateRoot::install() { return staging_install_dir(); }

ChildProcess::ChildProcess(std::vector<std::string> argv, Options opts) {
    if (argv.empty()) throw std::invalid_argument("ChildProcess: empty argv");
    int out[2], err[2], in[2];
    if (pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC) || pipe2(in, O_CLOEXEC))
        throw std::runtime_error("pipe2 failed");

    // The map leaves one entry per name: A=1 here and A=2 in opts.env give the child just A=2. The
    // split is at the first '=', so values may hold more of them.
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string kv(*e);
        auto eq = kv.find('=');
        if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (auto& [k, v] : opts.env) env[k] = v;
    std::vector<std::string> env_strings;
    for (auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    // These pointers lead into env_strings and argv, so neither may change until the exec. All of
    // it is built before fork, which leaves the child no memory to allocate for them.
    std::vector<char*> envp, args;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    for (auto& s : argv) args.push_back(s.data());
    args.push_back(nullptr);

    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // dup2 copies do not carry close-on-exec, so the three standard descriptors survive the
        // exec while the original pipe ends close.
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(126);
        // A process group of its own lets a kill of -pid_ reach the child's descendants as well,
        // and not this process.
        setpgid(0, 0);
        execve(args[0], args.data(), envp.data());
        // A bare name is first tried as a file in the working folder by execve, then searched for
        // in PATH here.
        if (std::strchr(args[0], '/') == nullptr) execvpe(args[0], args.data(), envp.data());
        const char msg[] = "ChildProcess: exec failed\n";
        (void)!::write(2, msg, sizeof msg - 1);
        _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
    in_fd_ = in[1];
    // read_some relies on this: without it, a quiet child would block pump past its time-out.
    fcntl(out_fd_, F_SETFL, O_NONBLOCK);
    fcntl(err_fd_, F_SETFL, O_NONBLOCK);
    if (!opts.stdin_data.empty()) {
        const char* p = opts.stdin_data.data();
        std::size_t left = opts.stdin_data.size();
        while (left > 0) {
            ssize_t n = ::write(in_fd_, p, left);
            if (n <= 0) break;
            p += n;
            left -= static_cast<std::size_t>(n);
        }
    }
    // Closing our end gives the child end of file on standard input; otherwise it stays open until
    // the destructor.
    if (!opts.keep_stdin_open) {
        ::close(in_fd_);
        in_fd_ = -1;
    }
}

ChildProcess::~ChildProcess() {
    // The group may not exist yet if the child has not reached setpgid, so the kill of the pid
    // itself is needed too. waitpid then leaves no zombie.
    if (!done_ && pid_ > 0) {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        int st;
        while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
        }
    }
    for (int fd : {out_fd_, err_fd_, in_fd_})
        if (fd >= 0) ::close(fd);
}

void ChildProcess::pump(int timeout_ms) {
    pollfd p[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    int n = 0;
    if (out_fd_ >= 0 || err_fd_ >= 0) n = ::poll(p, 2, timeout_ms);
    if (n > 0) {
        if (out_fd_ >= 0) out_ += read_some(out_fd_);
        if (err_fd_ >= 0) err_ += read_some(err_fd_);
    }
}

// Also reaps: the first call that sees the end stores the result in done_, and later calls answer
// from it, since a pid can be waited for once. Output still in the pipes is drained before false
// is returned.
bool ChildProcess::running() {
    if (done_) return false;
    int st;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        ProcessResult res;
        if (WIFEXITED(st)) res.exit_code = WEXITSTATUS(st);
        if (WIFSIGNALED(st)) res.signal = WTERMSIG(st);
        pump(0);
        out_ += read_some(out_fd_);
        err_ += read_some(err_fd_);
        done_ = res;
        return false;
    }
    return true;
}

void ChildProcess::signal(int sig) {
    // After reaping, the pid could belong to another process, so nothing is sent. The signal goes
    // to the child alone, not its group.
    if (!done_) ::kill(pid_, sig);
}

ProcessResult ChildProcess::wait(std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    bool timed_out = false;
    while (running()) {
        if (std::chrono::steady_clock::now() >= end) {
            timed_out = true;
            ::kill(-pid_, SIGKILL);
            ::kill(pid_, SIGKILL);
            int st;
            while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
            }
            ProcessResult res;
            res.signal = SIGKILL;
            done_ = res;
            break;
        }
        // Reading while waiting keeps the pipes from filling up, which would block the child in
        // write and keep it from ending.
        pump(10);
    }
    // Collect what is left; grandchildren holding the pipes must not stall us.
    for (int i = 0; i < 20; ++i) pump(5);
    // The final 20 rounds of 5 ms add about 100 ms when a silent grandchild keeps a pipe open;
    // pipes at end of file make poll return at once.
    ProcessResult r = *done_;
    r.timed_out = timed_out;
    r.out = out_;
    r.err = err_;
    return r;
}

std::string ChildProcess::stdout_so_far() {
    pump(0);
    return out_;
}

std::string ChildProcess::stderr_so_far() {
    pump(0);
    return err_;
}

// Searches all output since the start, so text that came earlier or arrived in pieces is found.
// The second search, after the child has ended, covers what running() drained last.
bool ChildProcess::wait_for_output(const std::string& text, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        pump(10);
        if (out_.find(text) != std::string::npos || err_.find(text) != std::string::npos) return true;
        if (!running()) return out_.find(text) != std::string::npos || err_.find(text) != std::string::npos;
    }
    return false;
}

ProcessResult run(std::vector<std::string> argv, ChildProcess::Options opts, std::chrono::milliseconds timeout) {
    ChildProcess c(std::move(argv), std::move(opts));
    return c.wait(timeout);
}

FdCapture::FdCapture(int fd) : fd_(fd) {
    char templ[] = "/tmp/halvo-capture-XXXXXX";
    int f = mkstemp(templ);
    if (f < 0) throw std::runtime_error("mkstemp failed");
    file_ = templ;
    saved_ = dup(fd_);
    dup2(f, fd_);
    ::close(f);
}

FdCapture::~FdCapture() { finish(); }

std::string FdCapture::finish() {
    if (done_) return text_;
    done_ = true;
    // Text still in the stdio buffer must be flushed while the descriptor points at the file;
    // after the dup2 it would go to the original target and be missing from the capture.
    if (fd_ == 2) fflush(stderr);
    if (fd_ == 1) fflush(stdout);
    dup2(saved_, fd_);
    ::close(saved_);
    text_ = read_file(file_);
    std::error_code ec;
    fs::remove(file_, ec);
    return text_;
}

void write_file(const fs::path& p, std::string_view bytes) {
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    if (!f) throw std::runtime_error("cannot write " + p.string());
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A missing file leaves the old stamp at zero, so the first write already counts as a change.
// Otherwise it rewrites after pauses of 1 ms, up to 2000 times, then throws.
void write_changed(const fs::path& p, std::string_view bytes) {
    struct stat before {};
    ::stat(p.c_str(), &before);
    for (int i = 0; i < 2000; ++i) {
        write_file(p, bytes);
        struct stat now {};
        if (::stat(p.c_str(), &now) != 0 || now.st_ctim.tv_sec != before.st_ctim.tv_sec ||
            now.st_ctim.tv_nsec != before.st_ctim.tv_nsec)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    throw std::runtime_error("the change stamp of " + p.string() + " did not move");
}

// An empty file gives an empty string; one that cannot be opened throws.
std::string read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    if (!f) throw std::runtime_error("cannot read " + p.string());
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

void tamper_file(const fs::path& p) {
    std::string bytes = read_file(p);
    if (bytes.empty()) throw std::runtime_error("nothing to tamper with in " + p.string());
    // XOR with a nonzero value always changes the byte and keeps the length: in "abcd" index 2
    // turns from 'c' (0x63) to '9' (0x39).
    bytes[bytes.size() / 2] ^= 0x5A;
    const fs::path copy = fs::path(p) += ".tampered";
    write_file(copy, bytes);
    fs::permissions(copy, fs::status(p).permissions());
    // The rename swaps the name to the new file in one step, so the path never shows a
    // half-written one. The permissions were copied before it, while p was still the old file.
    fs::rename(copy, p);
}

bool is_root() { return geteuid() == 0; }

}  // namespace halvo::testing
