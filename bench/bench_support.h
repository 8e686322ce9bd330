// What the scanning benchmarks share: a generated corpus (files of several sizes, a
// tenth of them EICAR, some carrying a test signature, optionally inside zip archives),
// the system's path form of a file, clamscan run with the engine's own signature files
// for comparison, and a busy machine on demand (Spinners).
#pragma once

#include <benchmark/benchmark.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "host/text/utf.h"
#include "testing/testing.h"

namespace bench_support {

namespace fs = std::filesystem;

inline const std::string kEicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

// A zip archive holding one stored (uncompressed) member.
inline std::string zip_of(const std::string& name, const std::string& data) {
    std::string out, central;
    auto u16 = [](std::string& s, unsigned v) { s += char(v & 0xFF); s += char((v >> 8) & 0xFF); };
    auto u32 = [&](std::string& s, unsigned long v) { u16(s, v & 0xFFFF); u16(s, (v >> 16) & 0xFFFF); };
    unsigned long crc = crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
    u32(out, 0x04034b50); u16(out, 10); u16(out, 0); u16(out, 0); u16(out, 0); u16(out, 0);
    u32(out, crc); u32(out, data.size()); u32(out, data.size()); u16(out, name.size()); u16(out, 0);
    out += name + data;
    u32(central, 0x02014b50); u16(central, 20); u16(central, 10);
    for (int i = 0; i < 4; ++i) u16(central, 0);
    u32(central, crc); u32(central, data.size()); u32(central, data.size()); u16(central, name.size());
    for (int i = 0; i < 4; ++i) u16(central, 0);
    u32(central, 0); u32(central, 0);
    central += name;
    unsigned long at = out.size();
    out += central;
    u32(out, 0x06054b50); u16(out, 0); u16(out, 0); u16(out, 1); u16(out, 1);
    u32(out, central.size()); u32(out, at); u16(out, 0);
    return out;
}

// The system's (Windows) form of a Linux path on drive C:.
inline std::u16string win_path(const fs::path& p) {
    std::u16string w = u"C:";
    for (char16_t c : host::text::to_utf16(p.string())) w += c == u'/' ? u'\\' : c;
    return w;
}

struct Corpus {
    halvo::testing::TempDir dir;
    std::vector<std::u16string> files;  // system form
    std::vector<std::uint64_t> sizes;
    std::uint64_t total_bytes = 0;

    // `count` files of 512 B to 1 MiB; every tenth starts with EICAR, every 25th carries
    // the full set's test signature, inside a zip archive when `zipped` is set.
    Corpus(const std::string& prefix, unsigned seed, bool zipped, int count = 400) : dir(prefix) {
        std::mt19937 rng(seed);
        const std::size_t kSizes[] = {512, 4096, 65536, 1 << 20};
        for (int i = 0; i < count; ++i) {
            std::string data(kSizes[i % 4], '\0');
            for (auto& c : data) c = static_cast<char>(rng());
            if (i % 10 == 0) data.replace(0, kEicar.size(), kEicar);
            if (i % 25 == 1) {
                data += "HALVO-FULL-SET-TEST-SIGNATURE";
                if (zipped) data = zip_of("inner.bin", data);
            }
            const auto p = dir / ("f" + std::to_string(i) + ".bin");
            halvo::testing::write_file(p, data);
            total_bytes += data.size();
            sizes.push_back(data.size());
            files.push_back(win_path(p));
        }
    }
};

inline bool have_clamscan() { return fs::exists("/usr/bin/clamscan"); }

// clamscan over a file or tree with the engine's signature files (the staging tree's
// content and the test signatures), listing infected files only. The target "-" reads
// `input` from the standard input.
inline halvo::testing::ProcessResult clamscan_same_signatures(const fs::path& target, bool recursive,
                                                              std::chrono::milliseconds timeout,
                                                              std::string input = {}) {
    const auto content = halvo::testing::staging_install_dir() / "engine" / "content";
    std::vector<std::string> argv{"/usr/bin/clamscan", "--no-summary", "--infected",
                                  "-d", (content / "halvo-light.ndb").string(),
                                  "-d", (halvo::testing::engine_test_content_dir() / "halvo-test.ndb").string()};
    if (recursive) argv.push_back("-r");
    argv.push_back(target.string());
    halvo::testing::ChildProcess::Options opts;
    opts.stdin_data = std::move(input);
    return halvo::testing::run(argv, std::move(opts), timeout);
}

// Runs `call` per iteration, timing each, and reports counters p50_us and p99_us: the
// thread's percentiles of one call's latency, averaged over the threads.
template <typename Call>
void timed(benchmark::State& state, Call call) {
    std::vector<double> us;
    us.reserve(1 << 16);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        call();
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = benchmark::Counter(us[us.size() / 2], benchmark::Counter::kAvgThreads);
    state.counters["p99_us"] = benchmark::Counter(us[us.size() * 99 / 100], benchmark::Counter::kAvgThreads);
}

// CPU time a process has used so far (all its threads), in nanoseconds; 0 when unknown.
inline double process_cpu_ns(pid_t pid) {
    clockid_t clock{};
    timespec ts{};
    if (pid <= 0 || ::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &ts) != 0) return 0;
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// Every core kept busy, for a benchmark's figures on a busy machine: one child per core
// this process may run on, each spinning at nice 0, from the object's start until it goes
// (killed and reaped then; each also dies with the thread that started it, so an aborted
// benchmark leaves none). Start it after the set-up, before the measured part:
//   std::optional<bench_support::Spinners> busy = bench_support::busy_if_asked();
//   state.counters["busy"] = busy ? busy->count() : 0;
class Spinners {
public:
    explicit Spinners(int count = cores()) {
        const pid_t parent = ::getpid();
        for (int i = 0; i < count; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(1);
                ::setpriority(PRIO_PROCESS, 0, 0);
                for (volatile std::uint64_t n = 0;; n = n + 1) {
                }
            }
            if (pid > 0) pids_.push_back(pid);
        }
    }
    ~Spinners() {
        for (const pid_t pid : pids_) ::kill(pid, SIGKILL);
        for (const pid_t pid : pids_) halvo::testing::wait_child(pid, std::chrono::seconds(10));
    }
    Spinners(Spinners&& other) noexcept : pids_(std::exchange(other.pids_, {})) {}
    Spinners(const Spinners&) = delete;
    Spinners& operator=(const Spinners&) = delete;
    Spinners& operator=(Spinners&&) = delete;

    int count() const { return static_cast<int>(pids_.size()); }

    // The cores this process may run on.
    static int cores() {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (::sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
        const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
        return n > 0 ? static_cast<int>(n) : 1;
    }

private:
    std::vector<pid_t> pids_;
};

// Whether the run asks for the busy figures: HALVO_BENCH_BUSY=1 in the environment.
inline bool busy_asked() {
    const char* v = std::getenv("HALVO_BENCH_BUSY");
    return v && std::string(v) == "1";
}

// Spinners on every core when the run asks for the busy figures, none otherwise.
inline std::optional<Spinners> busy_if_asked() {
    std::optional<Spinners> out;
    if (busy_asked()) out.emplace();
    return out;
}

}  // namespace bench_support
