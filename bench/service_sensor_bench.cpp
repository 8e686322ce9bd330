// What an open costs with the installed service running on-access: the real service
// program, its scan queue, the signature engine and the access sensor watching a tmpfs of
// this run's own. Three figures from one run: an open on an unwatched tmpfs, the first
// open of an unchanged clean text file on the watched tmpfs (judged by the service), and
// the second open of the same files (the goal: at most 1 us above the unwatched open).
// Programs too (copies of /usr/bin/true, a small ELF image, each with its own bytes after
// the image, so that each first open is content never seen): the first and second open of
// each copy, and a loop of program starts of one copy, each beside the same on the
// unwatched tmpfs; once with the cloud's online status asked as shipped, once with its
// interval shortened to a second and passed (no cloud here: the module is offline then).
// Beside them, in the same run, the anchor: a direct libclamav scan of the same copies with
// the signature files the engine loads and its limits and scan options. And a program past
// the engine's size limit: its opens beside its direct scan.
// The programs' run also has the peer on-access scanner (bench/peer_onaccess.h) guarding a
// third tmpfs with copies of its own: their first and second opens beside the service's.
// HALVO_BENCH_BUSY=1 keeps every core busy while it measures (bench_support::Spinners).
// Measure on an optimised build (the sanitizers' build is many times slower).
//
// The tmpfs pair lives in a private mount namespace a small holder child makes; the
// service and the measuring children join it, this process never does. Every child is
// waited for with a bound and killed past it. Needs root.
#include <benchmark/benchmark.h>
#include <clamav.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <random>
#include <thread>
#include <optional>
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
// A round's mean moves by more than the start goal (0.1 ms) on a shared machine: the
// median of a hundred rounds' differences does not.
constexpr int kStarts = 500;
constexpr int kStartRounds = 100;  // of kStarts / kStartRounds starts, unwatched and watched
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
        if (service > 0) {
            ::kill(service, SIGTERM);
            halvo::testing::wait_child(service, 60s);
        }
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

// The nanoseconds of one open (and its close) of the program copy `i` in the folder.
double open_program(const fs::path& folder, std::size_t i) {
    const auto start = std::chrono::steady_clock::now();
    const int fd = ::open((folder / ("p" + std::to_string(i))).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    ::close(fd);
    return since(start);
}

// The mean nanoseconds of one open of each program copy in the folder.
double open_programs(const fs::path& folder) {
    double total = 0;
    for (std::size_t i = 0; i < static_cast<std::size_t>(kPrograms); ++i) {
        const double ns = open_program(folder, i);
        if (ns == 0) return 0;
        total += ns;
    }
    return total / kPrograms;
}

// The mean nanoseconds of one start (fork, exec, wait) of the program, over `count` starts.
double start_program(const fs::path& program, int count = kStarts) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::execl(program.c_str(), program.c_str(), nullptr);
            ::_exit(127);
        }
        int status = 0;
        if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 0;
    }
    return since(start) / count;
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

// In a child of the namespace: the direct scan of the first copy (a new engine) and the
// scan of every copy (one engine, as vyrcore scans them; each copy's bytes are new to it).
struct DirectScans {
    double first = 0;          // 0 on failure
    std::vector<double> each;  // empty on failure
};

DirectScans direct_scans(const Run& run) {
    DirectScans out;
    // One engine for the series: the child keeps it between the steps, and drops it (with
    // its folder) after the last one or a failed one, as the child ends without unwinding.
    std::optional<halvo::testing::TempDir> temp;
    std::optional<DirectEngine> engine;
    out.each = timed_series(run, kPrograms, [&](std::size_t i) {
        if (!engine) {
            temp.emplace("ssb");
            engine.emplace(run.env->root.data(), temp->path());
        }
        double ns = 0;
        if (engine->ready()) {
            const auto [rc, took] = engine->scan(run.unwatched / ("p" + std::to_string(i)));
            if (rc == CL_CLEAN) ns = took;
        }
        if (ns == 0 || i + 1 == static_cast<std::size_t>(kPrograms)) {
            engine.reset();
            temp.reset();
        }
        return ns;
    });
    out.first = timed(run, [&] {
        halvo::testing::TempDir temp("ssb");
        DirectEngine engine(run.env->root.data(), temp.path());
        if (!engine.ready()) return 0.0;
        const auto [rc, ns] = engine.scan(run.unwatched / "p0");
        return rc == CL_CLEAN ? ns : 0.0;
    });
    return out;
}

double monotonic_s() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Figures taken in turns, unwatched then watched: each side, and each turn's difference.
struct Turns {
    std::vector<double> unwatched, watched, extra;
};
Turns split_turns(const std::vector<double>& figures) {
    Turns t;
    for (std::size_t i = 0; i + 1 < figures.size(); i += 2) {
        t.unwatched.push_back(figures[i]);
        t.watched.push_back(figures[i + 1]);
        t.extra.push_back(figures[i + 1] - figures[i]);
    }
    return t;
}

double mean(const std::vector<double>& v) {
    double total = 0;
    for (const double x : v) total += x;
    return v.empty() ? 0 : total / static_cast<double>(v.size());
}

// One run for the three figures: the service starts once and the first opens happen once.
// Then five passes each over the unwatched and the (now marked) watched files, in turn so
// that a busy machine weighs on both alike: their medians, and the median difference.
void BM_ServiceOpen(benchmark::State& state) {
    Run run;
    if (!run.error.empty()) {
        state.SkipWithError(run.error.c_str());
        return;
    }
    std::vector<double> first, pairs;
    for (auto _ : state) {
        first = run.measure({run.watched}, 1);
        pairs = run.measure({run.unwatched, run.watched}, 5);
    }
    if (first.empty() || pairs.empty()) {
        state.SkipWithError("an open failed or did not end");
        return;
    }
    const Turns t = split_turns(pairs);
    state.counters["unwatched_us"] = median(t.unwatched) / 1000;
    state.counters["first_open_us"] = first[0] / 1000;
    state.counters["second_open_us"] = median(t.watched) / 1000;
    state.counters["second_minus_unwatched_us"] = median(t.extra) / 1000;
}
BENCHMARK(BM_ServiceOpen)->Iterations(1)->Unit(benchmark::kMillisecond);

// Programs: first and second opens of each copy, then starts of one copy (its first start
// outside the loop), each beside the unwatched tmpfs. The starts go in rounds, unwatched
// and watched in turn, so that a busy machine weighs on both alike: the means, and the
// median of the rounds' differences; then the same for a copy judged clean (trusted).
// Right after the service's first opens, the peer's first opens of its own copies (one
// series after the other, so that neither does its work after an answer while the other
// is measured), and after the service's second opens the peer's. Last, new programs
// started once each, beside new unwatched ones.
// Argument 1: the online status is asked every second,
// and a second has passed before each figure (offline from then on).
void BM_ServicePrograms(benchmark::State& state) {
    const bool offline = state.range(0) != 0;
    Run run(offline, false, true);
    if (!run.error.empty()) {
        state.SkipWithError(run.error.c_str());
        return;
    }
    // Started after the set-up, gone before the run's own teardown.
    const std::optional<bench_support::Spinners> busy = bench_support::busy_if_asked();
    const auto settle = [&] {
        if (offline) std::this_thread::sleep_for(1100ms);
    };
    double first = 0, second = 0, unwatched_open = 0, first_cpu = 0, start_cpu = 0, idle_cpu = 0,
           clean_start_cpu = 0, new_start_cpu = 0;
    std::vector<double> rounds, trusted_rounds, new_starts;
    DirectScans direct;
    std::vector<double> first_each, peer_first_each, peer_second_each;
    double peer_first_cpu = 0;
    for (auto _ : state) {
        direct = direct_scans(run);
        unwatched_open = timed(run, [&] { return open_programs(run.unwatched); });
        settle();
        const double cpu_before_first = bench_support::process_cpu_ns(run.service);
        const double window_start = monotonic_s();
        first_each =
            timed_series(run, kPrograms, [&](std::size_t i) { return open_program(run.watched, i); });
        // For a profile of the first opens alone (perf record -k CLOCK_MONOTONIC, then --time).
        std::fprintf(stderr, "first opens: %.6f,%.6f (CLOCK_MONOTONIC)\n", window_start, monotonic_s());
        first = mean(first_each);
        first_cpu = (bench_support::process_cpu_ns(run.service) - cpu_before_first) / kPrograms;
        const double peer_cpu_before = run.peer->cpu_ns();
        peer_first_each =
            timed_series(run, kPrograms, [&](std::size_t i) { return open_program(run.peer_folder, i); });
        peer_first_cpu = (run.peer->cpu_ns() - peer_cpu_before) / kPrograms;
        settle();
        second = timed(run, [&] { return open_programs(run.watched); });
        peer_second_each =
            timed_series(run, kPrograms, [&](std::size_t i) { return open_program(run.peer_folder, i); });
        // What the service spends with nothing to do, the base of the figures of CPU.
        const double cpu_before_idle = bench_support::process_cpu_ns(run.service);
        std::this_thread::sleep_for(1s);
        idle_cpu = bench_support::process_cpu_ns(run.service) - cpu_before_idle;
        // The first start judges it; the next ones are answered from the verdict cache.
        timed(run, [&] { return start_program(run.watched / "p0", 20) + start_program(run.unwatched / "p0", 20); });
        settle();
        const double cpu_before_starts = bench_support::process_cpu_ns(run.service);
        rounds = timed_series(run, 2 * kStartRounds, [&](std::size_t i) {
            return start_program((i % 2 ? run.watched : run.unwatched) / "p0", kStarts / kStartRounds);
        });
        // Per watched start; the service's process watch sees the unwatched ones too.
        start_cpu = (bench_support::process_cpu_ns(run.service) - cpu_before_starts) / kStarts;
        // The trusted copy: its first start judges it (and marks it), then the same rounds.
        timed(run, [&] { return start_program(run.watched / "t0", 1) + start_program(run.unwatched / "t0", 1); });
        settle();
        const double cpu_before_clean = bench_support::process_cpu_ns(run.service);
        trusted_rounds = timed_series(run, 2 * kStartRounds, [&](std::size_t i) {
            return start_program((i % 2 ? run.watched : run.unwatched) / "t0", kStarts / kStartRounds);
        });
        clean_start_cpu = (bench_support::process_cpu_ns(run.service) - cpu_before_clean) / kStarts;
        // New programs started once each (a build's or an installer's work): each copy is
        // written just before its start, unwatched then watched, so that every watched
        // start is of bytes the service has never seen (its start and its image's open
        // judged). The service's CPU over the series, per watched start.
        const std::string image = halvo::testing::read_file("/usr/bin/true");
        settle();
        const double cpu_before_new = bench_support::process_cpu_ns(run.service);
        const double new_window_start = monotonic_s();
        std::fprintf(stderr, "new programs from %.6f (CLOCK_MONOTONIC)\n", new_window_start);
        new_starts = timed_series(run, 2 * static_cast<std::size_t>(kPrograms), [&](std::size_t i) {
            const fs::path copy = (i % 2 ? run.watched : run.unwatched) / ("n" + std::to_string(i / 2));
            halvo::testing::write_file(copy, image + "new copy " + std::to_string(i / 2));
            return ::chmod(copy.c_str(), 0755) == 0 ? start_program(copy, 1) : 0.0;
        });
        new_start_cpu = (bench_support::process_cpu_ns(run.service) - cpu_before_new) / kPrograms;
        std::fprintf(stderr, "new programs: %.6f,%.6f (CLOCK_MONOTONIC)\n", new_window_start, monotonic_s());
    }
    if (first == 0 || second == 0 || rounds.empty() || trusted_rounds.empty() || unwatched_open == 0 ||
        new_starts.size() != 2 * static_cast<std::size_t>(kPrograms)) {
        state.SkipWithError("an open or a start failed or did not end");
        return;
    }
    if (!run.service_running()) {
        state.SkipWithError((run.error + " while it was measured").c_str());
        return;
    }
    if (!run.peer->running()) {
        state.SkipWithError("the peer ended while it was measured");
        return;
    }
    if (peer_first_each.empty() || peer_second_each.empty()) {
        state.SkipWithError("an open on the peer's tmpfs failed or did not end");
        return;
    }
    if (direct.first == 0 || direct.each.empty()) {
        state.SkipWithError("the direct scan failed");
        return;
    }
    state.counters["direct_scan_first_us"] = direct.first / 1000;
    state.counters["direct_scan_us"] = mean(direct.each) / 1000;
    state.counters["direct_scan_median_us"] = median(direct.each) / 1000;
    state.counters["unwatched_open_us"] = unwatched_open / 1000;
    state.counters["first_open_us"] = first / 1000;
    // The goal: at most 1.5.
    state.counters["first_open_per_direct_scan"] = first / mean(direct.each);
    // The same by medians: the means carry the few opens that pay once for all (the first
    // operation wakes the engine from its quiet mode; the opening process, new to the
    // service, is judged with its image and libraries).
    state.counters["first_open_median_us"] = median(first_each) / 1000;
    state.counters["first_open_median_per_direct_scan"] = median(first_each) / median(direct.each);
    state.counters["service_cpu_per_first_open_us"] = first_cpu / 1000;
    state.counters["second_open_us"] = second / 1000;
    // The peer (clamonacc passing each open to clamd): the first goal is first_open_median_per_peer
    // at most 1, quiet and busy.
    state.counters["busy"] = busy ? busy->count() : 0;
    state.counters["peer_first_open_us"] = mean(peer_first_each) / 1000;
    state.counters["peer_first_open_median_us"] = median(peer_first_each) / 1000;
    state.counters["first_open_median_per_peer"] = median(first_each) / median(peer_first_each);
    state.counters["peer_first_open_median_per_direct_scan"] = median(peer_first_each) / median(direct.each);
    state.counters["peer_cpu_per_first_open_us"] = peer_first_cpu / 1000;
    state.counters["peer_second_open_us"] = mean(peer_second_each) / 1000;
    state.counters["peer_second_open_median_us"] = median(peer_second_each) / 1000;
    const Turns t = split_turns(rounds);
    state.counters["unwatched_start_us"] = mean(t.unwatched) / 1000;
    state.counters["start_us"] = mean(t.watched) / 1000;
    state.counters["start_minus_unwatched_us"] = median(t.extra) / 1000;
    state.counters["service_cpu_per_start_us"] = start_cpu / 1000;
    state.counters["service_idle_cpu_ms_per_s"] = idle_cpu / 1e6;
    // The goal: at most 100 us.
    const Turns trusted = split_turns(trusted_rounds);
    state.counters["clean_start_us"] = mean(trusted.watched) / 1000;
    state.counters["clean_start_minus_unwatched_us"] = median(trusted.extra) / 1000;
    state.counters["service_cpu_per_clean_start_us"] = clean_start_cpu / 1000;
    // A new program's one start: its start's ask and its image's open, each judged.
    const Turns fresh = split_turns(new_starts);
    state.counters["new_program_start_median_us"] = median(fresh.watched) / 1000;
    state.counters["unwatched_new_program_start_median_us"] = median(fresh.unwatched) / 1000;
    state.counters["new_program_start_minus_unwatched_us"] = median(fresh.extra) / 1000;
    state.counters["service_cpu_per_new_program_start_us"] = new_start_cpu / 1000;
}
BENCHMARK(BM_ServicePrograms)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

// A program past the engine's size limit: what the engine answers for it when scanned
// directly (1: stopped at a limit), that the service lets it open, and how long its first,
// second and third opens take beside the unwatched open and the direct scan.
void BM_ServiceBigProgram(benchmark::State& state) {
    Run run(false, true);
    if (!run.error.empty()) {
        state.SkipWithError(run.error.c_str());
        return;
    }
    const auto open_big = [&](const fs::path& folder) {
        return timed(run, [folder] {
            const auto start = std::chrono::steady_clock::now();
            const int fd = ::open((folder / "big").c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) return 0.0;
            ::close(fd);
            return since(start);
        });
    };
    double direct = 0, limited = 0, unwatched = 0;
    double opens[3] = {};
    for (auto _ : state) {
        direct = timed(run, [&] {
            halvo::testing::TempDir temp("ssb");
            DirectEngine engine(run.env->root.data(), temp.path());
            if (!engine.ready()) return 0.0;
            const auto [rc, ns] = engine.scan(run.unwatched / "big");
            return rc == CL_VIRUS ? ns : 0.0;  // the limit heuristic names it
        });
        limited = direct > 0 ? 1 : 0;
        unwatched = open_big(run.unwatched);
        for (double& o : opens) o = open_big(run.watched);
    }
    if (unwatched == 0 || opens[0] == 0 || opens[1] == 0 || opens[2] == 0) {
        state.SkipWithError("an open failed or did not end");
        return;
    }
    state.counters["direct_scan_ms"] = direct / 1e6;
    state.counters["direct_past_limit"] = limited;
    state.counters["unwatched_open_us"] = unwatched / 1000;
    state.counters["first_open_ms"] = opens[0] / 1e6;
    state.counters["second_open_ms"] = opens[1] / 1e6;
    state.counters["third_open_ms"] = opens[2] / 1e6;
}
BENCHMARK(BM_ServiceBigProgram)->Iterations(1)->Unit(benchmark::kMillisecond);


// Starts of one judged program many in a row, as a shell loop or a build starts a tool:
// the service's work on each start then meets the next one. The copy is judged at its
// first start; then one series of kInARow starts of it and one of the unwatched copy, in
// both orders, each start timed on its own; the medians, the means and their difference.
// The service's and the engine host's CPU per start are taken over each series and a
// settling pause after it, less what they spend idle over the same time. Beside them, in
// the same run, the same starts in alternating rounds of five (as BM_ServicePrograms takes
// them): there the service's work after the watched rounds' starts also runs during the
// unwatched rounds, so the rounds' difference leaves it out.
// Argument 1: the online status is asked every second, and a second has passed (offline).
constexpr std::size_t kInARow = 200;
constexpr std::size_t kRoundStarts = 5;
constexpr std::size_t kRounds = 40;  // of each side
constexpr auto kSettle = 1s;

// One start's nanoseconds, each on its own, `count` in a row; empty when one failed.
std::vector<double> starts_in_a_row(const Run& run, const fs::path& program, std::size_t count) {
    return timed_series(run, count, [&](std::size_t) { return start_program(program, 1); });
}

// The CPU (ns) the service and the engine host have used so far, and when.
struct CpuMark {
    double service = 0, engine = 0;
    std::chrono::steady_clock::time_point at;
};
CpuMark cpu_mark(pid_t service, pid_t engine) {
    return {bench_support::process_cpu_ns(service), bench_support::process_cpu_ns(engine), std::chrono::steady_clock::now()};
}

struct InARow {
    std::vector<double> watched, unwatched;
    double service_watched = 0, service_unwatched = 0, engine_watched = 0, engine_unwatched = 0;  // ns per start
    double service_raw_watched = 0, service_raw_unwatched = 0;
};

void BM_ServiceStartsInARow(benchmark::State& state) {
    const bool offline = state.range(0) != 0;
    Run run(offline);
    if (!run.error.empty()) {
        state.SkipWithError(run.error.c_str());
        return;
    }
    const fs::path watched = run.watched / "p0", unwatched = run.unwatched / "p0";
    const pid_t engine = service_env::engine_pid(run.env->root);
    InARow in_a_row;
    std::vector<double> first_minus;  // per order: the watched series' median less the unwatched one's
    std::vector<double> rounds;
    double idle_service = 0, idle_engine = 0, load = 0;  // ns per s; the 1-minute load at the start
    std::vector<double> spans;                            // seconds of each series and its pause
    bool failed = false;
    for (auto _ : state) {
        double loads[1] = {};
        if (::getloadavg(loads, 1) == 1) load = loads[0];
        // The first start judges the copy; its work after the answer settles first.
        failed = timed(run, [&] { return start_program(watched, 1) + start_program(unwatched, 1); }) == 0;
        std::this_thread::sleep_for(kSettle);
        // One series, then the pause in which the service finishes what it was given.
        const auto series = [&](const fs::path& program, std::vector<double>& into, double& service_cpu,
                                double& engine_cpu) {
            if (offline) std::this_thread::sleep_for(1100ms);
            const CpuMark before = cpu_mark(run.service, engine);
            const std::vector<double> each = starts_in_a_row(run, program, kInARow);
            std::this_thread::sleep_for(kSettle);
            // Less the idle rates, taken at the end (the process connector's messages of the
            // whole machine's programs are most of them).
            spans.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - before.at).count());
            service_cpu += (bench_support::process_cpu_ns(run.service) - before.service) / kInARow / 2;
            engine_cpu += (bench_support::process_cpu_ns(engine) - before.engine) / kInARow / 2;
            failed = failed || each.empty();
            into.insert(into.end(), each.begin(), each.end());
            return each.empty() ? 0.0 : median(each);
        };
        for (const bool watched_first : {true, false}) {
            double w = 0, u = 0;
            if (watched_first) {
                w = series(watched, in_a_row.watched, in_a_row.service_watched, in_a_row.engine_watched);
                u = series(unwatched, in_a_row.unwatched, in_a_row.service_unwatched, in_a_row.engine_unwatched);
            } else {
                u = series(unwatched, in_a_row.unwatched, in_a_row.service_unwatched, in_a_row.engine_unwatched);
                w = series(watched, in_a_row.watched, in_a_row.service_watched, in_a_row.engine_watched);
            }
            first_minus.push_back(w - u);
        }
        if (offline) std::this_thread::sleep_for(1100ms);
        rounds = timed_series(run, 2 * kRounds, [&](std::size_t i) {
            return start_program(i % 2 ? watched : unwatched, kRoundStarts);
        });
        std::this_thread::sleep_for(kSettle);
        const CpuMark idle = cpu_mark(run.service, engine);
        std::this_thread::sleep_for(2 * kSettle);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - idle.at).count();
        idle_service = (bench_support::process_cpu_ns(run.service) - idle.service) / seconds;
        idle_engine = (bench_support::process_cpu_ns(engine) - idle.engine) / seconds;
        in_a_row.service_raw_watched = in_a_row.service_watched;
        in_a_row.service_raw_unwatched = in_a_row.service_unwatched;
        // Each side's two series: spans 0 and 3 were watched, 1 and 2 unwatched.
        in_a_row.service_watched -= idle_service * (spans[0] + spans[3]) / kInARow / 2;
        in_a_row.service_unwatched -= idle_service * (spans[1] + spans[2]) / kInARow / 2;
        in_a_row.engine_watched -= idle_engine * (spans[0] + spans[3]) / kInARow / 2;
        in_a_row.engine_unwatched -= idle_engine * (spans[1] + spans[2]) / kInARow / 2;
    }
    if (failed || rounds.empty()) {
        state.SkipWithError("a start failed or did not end");
        return;
    }
    // A service that ended meanwhile watched none of it (its CPU clock stands still).
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(run.service), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0) {
        const std::string said = halvo::testing::read_file(run.env->root.logs() / "service.out");
        const std::string error = "the service ended during the starts (code " + std::to_string(info.si_code) +
                                  ", status " + std::to_string(info.si_status) + "); its output ends: " +
                                  said.substr(said.size() > 2000 ? said.size() - 2000 : 0);
        state.SkipWithError(error.c_str());
        return;
    }
    state.counters["load_1min"] = load;
    state.counters["in_a_row_unwatched_median_us"] = median(in_a_row.unwatched) / 1000;
    state.counters["in_a_row_unwatched_mean_us"] = mean(in_a_row.unwatched) / 1000;
    state.counters["in_a_row_start_median_us"] = median(in_a_row.watched) / 1000;
    state.counters["in_a_row_start_mean_us"] = mean(in_a_row.watched) / 1000;
    // The goal: at most 100 us.
    state.counters["in_a_row_minus_unwatched_us"] = (median(in_a_row.watched) - median(in_a_row.unwatched)) / 1000;
    state.counters["in_a_row_mean_minus_unwatched_us"] = (mean(in_a_row.watched) - mean(in_a_row.unwatched)) / 1000;
    state.counters["watched_series_first_minus_us"] = first_minus[0] / 1000;
    state.counters["unwatched_series_first_minus_us"] = first_minus[1] / 1000;
    // Raw: over each series and its pause, the idle rate left in (it moves with the rest of
    // the machine's programs, whose process messages the service reads).
    state.counters["service_cpu_raw_per_start_us"] = in_a_row.service_raw_watched / 1000;
    state.counters["service_cpu_raw_per_unwatched_start_us"] = in_a_row.service_raw_unwatched / 1000;
    state.counters["service_cpu_per_start_us"] = in_a_row.service_watched / 1000;
    state.counters["service_cpu_per_unwatched_start_us"] = in_a_row.service_unwatched / 1000;
    state.counters["engine_cpu_per_start_us"] = in_a_row.engine_watched / 1000;
    state.counters["engine_cpu_per_unwatched_start_us"] = in_a_row.engine_unwatched / 1000;
    state.counters["engine_found"] = engine > 0 ? 1 : 0;
    state.counters["service_idle_cpu_ms_per_s"] = idle_service / 1e6;
    const Turns t = split_turns(rounds);
    state.counters["rounds_unwatched_us"] = mean(t.unwatched) / 1000;
    state.counters["rounds_start_us"] = mean(t.watched) / 1000;
    state.counters["rounds_minus_unwatched_us"] = median(t.extra) / 1000;
}
BENCHMARK(BM_ServiceStartsInARow)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
