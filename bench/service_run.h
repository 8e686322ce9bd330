// The installed service with on-access on, for the benchmarks that run it: a private mount
// namespace holding a watched and an unwatched tmpfs, and on demand a third one the peer
// on-access scanner guards (made by a small holder child; the service, the peer and the
// measuring children join it, the benchmark never does), the service started in it until
// it refuses the EICAR file, and the direct libclamav engine as vyrcore builds it, the
// anchor beside it. Every child is waited for with a bound and killed past it. Needs root.
// One benchmark program includes it (an unnamed namespace).
#pragma once

#include <clamav.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/peer_onaccess.h"
#include "host/engine/content.h"
#include "service/Installer/tests/service_env.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kFiles = 2000;
// HALVO_BENCH_PROGRAMS sets another count (a longer window for a profiler).
const int kPrograms = [] {
    const char* v = std::getenv("HALVO_BENCH_PROGRAMS");
    const int n = v ? std::atoi(v) : 0;
    return n > 0 ? n : 40;
}();
// Past the engine's shipped file-size limit (100 MiB).
constexpr std::size_t kBigBytes = 101u << 20;
constexpr char kEicar[] = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

// Waits for a forked child: its exit code, or -1 (ended otherwise, or killed at the bound).
int exit_code(pid_t pid, std::chrono::milliseconds timeout) {
    const std::optional<int> status = halvo::testing::wait_child(pid, timeout);
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

// The `count` figures a measuring child writes to the pipe's read end (closed here), empty
// when they did not all come or the child failed.
std::vector<double> collect(int fd, pid_t pid, std::size_t count) {
    std::vector<double> out;
    pollfd p{fd, POLLIN, 0};
    double ns = 0;
    while (out.size() < count && ::poll(&p, 1, 600000) == 1 && ::read(fd, &ns, sizeof ns) == sizeof ns)
        out.push_back(ns);
    ::close(fd);
    if (exit_code(pid, 60s) != 0 || out.size() != count) return {};
    return out;
}

// /usr/bin/true's bytes with a tail of their own, the copy the trust list names.
std::string trusted_program() { return halvo::testing::read_file("/usr/bin/true") + "trusted copy"; }

// /usr/bin/true's bytes, then pseudo-random ones up to past the engine's size limit.
std::string big_program() {
    std::string out = halvo::testing::read_file("/usr/bin/true");
    std::mt19937_64 rng(42);
    out.reserve(kBigBytes);
    while (out.size() + 8 <= kBigBytes) {
        const std::uint64_t v = rng();
        out.append(reinterpret_cast<const char*>(&v), 8);
    }
    return out;
}

// The signature files vyrcore loads: the shipped content, then the kept content of the
// root (a name there replaces the shipped one), then the machine's ClamAV folder of the
// root when it holds one.
std::vector<fs::path> engine_signature_files(const fs::path& data_root) {
    std::map<std::string, fs::path> files;
    std::error_code ec;
    for (const fs::path& dir : {halvo::testing::staging_install_dir() / "engine" / "content",
                                data_root / "engine" / "content"})
        for (const auto& e : fs::directory_iterator(dir, ec))
            if (host::engine::content::is_signature_file(e.path().filename().string()))
                files[e.path().filename().string()] = e.path();
    std::vector<fs::path> out;
    for (const auto& [name, path] : files) out.push_back(path);
    const fs::path machine = data_root.parent_path().parent_path() / "var/lib/clamav";
    for (const auto& e : fs::directory_iterator(machine, ec))
        if (host::engine::content::is_signature_file(e.path().filename().string())) out.push_back(e.path());
    return out;
}

struct Run {
    std::string error;
    std::optional<service_env::Installed> env;
    fs::path watched, unwatched, peer_folder;
    pid_t holder = -1, service = -1;
    int hold = -1, ns = -1;

    bool big = false, with_peer = false;
    // Guards peer_folder (a tmpfs of its own; the service watches `watched` only).
    std::optional<bench_support::PeerOnAccess> peer;

    explicit Run(bool offline = false, bool with_big = false, bool peer_too = false)
        : big(with_big), with_peer(peer_too) {
        if (!halvo::testing::is_root()) {
            error = "needs root";
            return;
        }
        env.emplace(halvo::testing::staging_install_dir());
        // No cloud here: once the interval has passed, the module is offline.
        if (offline)
            service_env::set_dword(u"SOFTWARE\\Tarvex\\Orbelt\\Settings\\KOL", u"rvn_online_status_query_interval_sec", 1);
        watched = env->root.root() / "watched";
        unwatched = env->root.root() / "unwatched";
        peer_folder = env->root.root() / "peer";
        if (!make_namespace() || !trust_program()) return;
        ::setenv("HALVO_SENSOR_ROOTS", watched.c_str(), 1);  // the private root puts it back
        env->start_bus();
        const std::string program = service_env::program();
        auto installed = halvo::testing::run({program, "-i", program}, {}, 120s);
        if (installed.exit_code != 0) {
            error = "the service did not install: " + installed.err;
            return;
        }
        const pid_t self = ::getpid();
        service = ::fork();
        if (service == 0) {
            // Stopped as the destructor stops it when the benchmark aborts.
            if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != self) ::_exit(125);
            join();
            const int out = ::open((env->root.logs() / "service.out").c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            if (out >= 0) {
                ::dup2(out, 1);
                ::dup2(out, 2);
            }
            ::setpgid(0, 0);
            ::execl(program.c_str(), program.c_str(), nullptr);
            ::_exit(127);
        }
        // On-access is on once the EICAR file is refused.
        const fs::path eicar = watched / "eicar.com";
        if (!halvo::testing::eventually([&] { return open_in_namespace(eicar) == EPERM; }, 180s, 200ms))
        {
            // What the service said about it (its output is gone with the private root).
            const std::string said = halvo::testing::read_file(env->root.logs() / "service.out");
            error = "on-access did not refuse the EICAR file; the service's output ends: " +
                    said.substr(said.size() > 2000 ? said.size() - 2000 : 0);
            return;
        }
        if (with_peer) {
            peer.emplace(bench_support::PeerOptions{.watch = peer_folder,
                                                    .signature_files = engine_signature_files(env->root.data()),
                                                    .mount_ns = ns});
            if (!peer->error().empty()) error = "the peer did not start: " + peer->error();
        }
    }

    ~Run() {
        peer.reset();
        stop_service();
        if (ns >= 0) ::close(ns);
        if (hold >= 0) ::close(hold);
        if (holder > 0) halvo::testing::wait_child(holder, 10s);
    }

    // The trusted copy's SHA-256 in the kept content's trust list, as the content update
    // stores one.
    bool trust_program() {
        const fs::path copy = env->root.root() / "trusted-copy";
        halvo::testing::write_file(copy, trusted_program());
        const auto digest = halvo::testing::run({"sha256sum", copy.string()});
        if (digest.exit_code != 0 || digest.out.size() < 64) {
            error = "sha256sum failed";
            return false;
        }
        halvo::testing::write_file(env->root.data() / "engine/content/halvo.trust", digest.out.substr(0, 64) + "\t40\n");
        return true;
    }

    // A child with the two tmpfs mounts in a mount namespace of its own, and the files.
    bool make_namespace() {
        fs::create_directories(watched);
        fs::create_directories(unwatched);
        if (with_peer) fs::create_directories(peer_folder);
        int ready[2], held[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(held, O_CLOEXEC) != 0) {
            error = "pipe failed";
            return false;
        }
        holder = ::fork();
        if (holder == 0) {
            ::close(ready[0]);
            ::close(held[1]);
            bool ok = ::unshare(CLONE_NEWNS) == 0 &&
                      ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
            for (const fs::path& point : {watched, unwatched})
                ok = ok && ::mount("tmpfs", point.c_str(), "tmpfs", 0, big ? "size=192m,mode=0755" : "size=64m,mode=0755") == 0;
            if (with_peer) ok = ok && ::mount("tmpfs", peer_folder.c_str(), "tmpfs", 0, "size=64m,mode=0755") == 0;
            const std::string text(4096, 't');
            for (int i = 0; ok && i < kFiles; ++i)
                for (const fs::path& point : {watched, unwatched}) {
                    halvo::testing::write_file(point / ("f" + std::to_string(i) + ".txt"), text);
                }
            if (ok) halvo::testing::write_file(watched / "eicar.com", kEicar);
            // Each copy's bytes differ (its number after the image; it still runs), so that
            // every copy is content neither engine has seen: libclamav answers a repeat from
            // its own clean cache, in vyrcore as in the direct scan.
            const std::string image = halvo::testing::read_file("/usr/bin/true");
            for (int i = 0; ok && i < kPrograms; ++i)
                for (const fs::path& point : {watched, unwatched}) {
                    const fs::path copy = point / ("p" + std::to_string(i));
                    halvo::testing::write_file(copy, image + "copy " + std::to_string(i));
                    ok = !image.empty() && ::chmod(copy.c_str(), 0755) == 0;
                }
            // The peer's copies: bytes of their own, new to clamd and to the service alike.
            for (int i = 0; ok && with_peer && i < kPrograms; ++i) {
                const fs::path copy = peer_folder / ("p" + std::to_string(i));
                halvo::testing::write_file(copy, image + "peer copy " + std::to_string(i));
                ok = ::chmod(copy.c_str(), 0755) == 0;
            }
            // A copy the engine's trust list names: judged clean, its kernel mark then
            // covers its starts too.
            for (const fs::path& point : {watched, unwatched}) {
                halvo::testing::write_file(point / "t0", trusted_program());
                ok = ok && ::chmod((point / "t0").c_str(), 0755) == 0;
            }
            if (ok && big) {
                const std::string program = big_program();
                for (const fs::path& point : {watched, unwatched}) {
                    halvo::testing::write_file(point / "big", program);
                    ok = ok && ::chmod((point / "big").c_str(), 0755) == 0;
                }
            }
            (void)!::write(ready[1], ok ? "r" : "f", 1);
            char c;
            while (::read(held[0], &c, 1) < 0 && errno == EINTR) {
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(held[0]);
        hold = held[1];
        char status = 0;
        pollfd p{ready[0], POLLIN, 0};
        const bool ok = ::poll(&p, 1, 30000) == 1 && ::read(ready[0], &status, 1) == 1 && status == 'r';
        ::close(ready[0]);
        if (ok) ns = ::open(("/proc/" + std::to_string(holder) + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC);
        if (!ok || ns < 0) error = "cannot make the private tmpfs mounts";
        return error.empty();
    }

    // Stops the service (killed past a bound) and reaps it; the namespace and the peer stay.
    void stop_service() {
        if (service > 0) {
            ::kill(service, SIGTERM);
            halvo::testing::wait_child(service, 60s);
        }
        service = -1;
    }

    // Whether the service still runs; a figure taken after it ended is an unwatched one. Its
    // end is reported once (reaped here).
    bool service_running() {
        int status = 0;
        if (service <= 0 || ::waitpid(service, &status, WNOHANG) != service) return service > 0;
        error = WIFSIGNALED(status) ? "the service ended by signal " + std::to_string(WTERMSIG(status))
                                    : "the service ended with code " + std::to_string(WEXITSTATUS(status));
        service = -1;
        return false;
    }

    void join() const {
        if (::setns(ns, CLONE_NEWNS) != 0) ::_exit(126);
    }

    int open_in_namespace(const fs::path& path) const {
        const pid_t pid = ::fork();
        if (pid == 0) {
            join();
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            ::_exit(fd >= 0 ? 0 : errno);
        }
        return exit_code(pid, 60s);
    }

    // In a child of the namespace, after a pass over the unwatched files (so every
    // figure is taken as warm), `passes` times: opens and closes every file of each folder
    // in turn. The nanoseconds of one open per pass and folder (folder by folder within a
    // pass), empty when an open failed or hung.
    std::vector<double> measure(const std::vector<fs::path>& folders, int passes) const {
        const std::size_t expected = folders.size() * static_cast<std::size_t>(passes);
        int result[2];
        if (::pipe2(result, O_CLOEXEC) != 0) return {};
        const pid_t pid = ::fork();
        if (pid == 0) {
            join();
            const auto paths = [](const fs::path& f) {
                std::vector<std::string> out;
                for (int i = 0; i < kFiles; ++i)
                    out.push_back((f / ("f" + std::to_string(i) + ".txt")).string());
                return out;
            };
            const auto pass = [](const std::vector<std::string>& files) {
                const auto start = std::chrono::steady_clock::now();
                for (const auto& p : files) {
                    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
                    if (fd < 0) ::_exit(1);
                    ::close(fd);
                }
                const std::chrono::duration<double, std::nano> took =
                    std::chrono::steady_clock::now() - start;
                return took.count() / kFiles;
            };
            pass(paths(unwatched));
            std::vector<std::vector<std::string>> files;
            for (const auto& f : folders) files.push_back(paths(f));
            for (int i = 0; i < passes; ++i)
                for (const auto& f : files) {
                    const double ns = pass(f);
                    (void)!::write(result[1], &ns, sizeof ns);
                }
            ::_exit(0);
        }
        ::close(result[1]);
        return collect(result[0], pid, expected);
    }
};

// In a child of the namespace: `count` figures `step(i)` returns for i = 0, 1, ..., empty
// when one failed (0) or the child did not end.
std::vector<double> timed_series(const Run& run, std::size_t count, const std::function<double(std::size_t)>& step) {
    int result[2];
    if (::pipe2(result, O_CLOEXEC) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        run.join();
        for (std::size_t i = 0; i < count; ++i) {
            const double ns = step(i);
            if (ns == 0) ::_exit(1);
            (void)!::write(result[1], &ns, sizeof ns);
        }
        ::_exit(0);
    }
    ::close(result[1]);
    return collect(result[0], pid, count);
}

// In a child of the namespace: the nanoseconds `step` returns, 0 when it failed.
double timed(const Run& run, const std::function<double()>& step) {
    const std::vector<double> ns = timed_series(run, 1, [&](std::size_t) { return step(); });
    return ns.empty() ? 0 : ns[0];
}

double since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
}

// The engine as vyrcore builds it, for direct scans: the shipped content, then the kept
// content of the root (a name there replaces the shipped one), the machine's ClamAV folder
// of the root when it holds one, vyrcore's default limits and its scan options.
class DirectEngine {
public:
    explicit DirectEngine(const fs::path& data_root, const fs::path& temp) {
        using Limits = bench_support::EngineLimits;
        if (cl_init(CL_INIT_DEFAULT) != CL_SUCCESS || !(cl_ = cl_engine_new())) return;
        cl_engine_set_num(cl_, CL_ENGINE_MAX_FILESIZE, Limits::max_file_size);
        cl_engine_set_num(cl_, CL_ENGINE_MAX_SCANSIZE, Limits::max_scan_size);
        cl_engine_set_num(cl_, CL_ENGINE_MAX_RECURSION, Limits::max_recursion);
        cl_engine_set_num(cl_, CL_ENGINE_MAX_FILES, Limits::max_files);
        cl_engine_set_num(cl_, CL_ENGINE_MAX_SCANTIME, Limits::max_scan_time_ms);
        cl_engine_set_str(cl_, CL_ENGINE_TMPDIR, temp.c_str());
        unsigned sigs = 0;
        for (const fs::path& path : engine_signature_files(data_root))
            if (cl_load(path.c_str(), cl_, &sigs, CL_DB_STDOPT) != CL_SUCCESS) return;
        ready_ = cl_engine_compile(cl_) == CL_SUCCESS;
    }
    ~DirectEngine() {
        if (cl_) cl_engine_free(cl_);
    }
    bool ready() const { return ready_; }

    // Scans the file: its answer, and the nanoseconds of open, scan and close.
    std::pair<cl_error_t, double> scan(const fs::path& file) const {
        cl_scan_options opts{};
        opts.parse = ~0u;
        opts.heuristic = CL_SCAN_HEURISTIC_EXCEEDS_MAX;
        const auto start = std::chrono::steady_clock::now();
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return {CL_EOPEN, 0};
        const char* virname = nullptr;
        unsigned long scanned = 0;
        const cl_error_t rc = cl_scandesc(fd, nullptr, &virname, &scanned, cl_, &opts);
        ::close(fd);
        return {rc, since(start)};
    }

private:
    cl_engine* cl_ = nullptr;
    bool ready_ = false;
};

}  // namespace
