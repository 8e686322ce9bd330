// The background scan's cost to the rest of the machine: the background scanner's
// program-folder set over /usr (HKLM "ProgramFilesDir" = "C:\usr", the service's depth and
// breadth limits), its callback only counting, with the producer in background mode (nice
// 19, idle I/O class, inherited by the set's walk) and with that mode undone on the
// producer before it takes its first path. Beside each scan, in turn: nothing, `dd`
// reading a file of ours with O_DIRECT (so no cache needs dropping), or a CPU loop on
// every processor the program may use. Reports the scan's duration (manual time), the
// paths handed out, the producer's nice and I/O class as seen on its thread, how many
// threads run at nice 19 in the idle class at the first path (producer and walk), and the
// mean time of one dd read or one CPU round while the scan ran; the "alone" rows give
// the same rounds without a scan. /usr's metadata stays in the page cache between scans
// (a warm-up scan runs first): what is measured is the walk, not the disk.
// Needs root: the undone mode lowers nice again, which needs CAP_SYS_NICE. The machine's
// own load moves these numbers: run with --benchmark_repetitions=5
// --benchmark_enable_random_interleaving=true so that each row's runs spread over it.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/rig_main.h"
#include "host/process/priority.h"
#include "host/registry/registry.h"
#include "service/reputation/bgscan/l2bl_scanner.h"
#include "testing/testing.h"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

constexpr int kIoprioWhoProcess = 1;
constexpr std::uint32_t kDdMiB = 256;

pid_t own_tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }
int nice_of(pid_t tid) { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid)); }
long ioprio_of(pid_t tid) { return ::syscall(SYS_ioprio_get, kIoprioWhoProcess, tid); }

double ms_since(clock_type::time_point start) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

// The private root with "C:\usr" as the program folder, and the file dd reads.
struct Rig {
    halvo::testing::PrivateRoot root;
    halvo::testing::TempDir dd_dir{"halvo-bgscan-dd"};
    fs::path dd_file = dd_dir / "read.bin";
    int normal_nice = nice_of(own_tid());
    long normal_ioprio = ioprio_of(own_tid());
    bool ready = false;

    Rig() {
        HKEY key = nullptr;
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS)
            return;
        const std::u16string usr = u"C:\\usr";
        const bool set = RegSetValueExW(key, u"ProgramFilesDir", 0, REG_SZ, reinterpret_cast<const BYTE*>(usr.c_str()),
                                        static_cast<DWORD>((usr.size() + 1) * 2)) == ERROR_SUCCESS;
        RegCloseKey(key);
        // Written data: an unwritten extent would read as zeros without touching the disk.
        std::string block(1 << 20, '\0');
        std::mt19937 rng(7);
        for (auto& c : block) c = static_cast<char>(rng());
        {
            std::ofstream out(dd_file, std::ios::binary);
            for (std::uint32_t i = 0; i < kDdMiB; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
        ::sync();
        ready = set && fs::file_size(dd_file) == std::uint64_t(kDdMiB) << 20;
    }
};

// Made before the benchmarks run and removed after them (main).
Rig* g_rig = nullptr;
Rig& rig() { return *g_rig; }

// The producer's first look at the machine's times happens on its own thread after it
// entered background mode and before it takes a path: in normal mode put it back to the
// program's own priority there (the walk it starts inherits it), and note what it runs at.
struct PriorityProbe {
    bool background = true;
    std::atomic<int> nice{-100};
    std::atomic<long> ioprio{-1};
};

rvn::PriorityThreadHooks hooks_for(const std::shared_ptr<PriorityProbe>& probe) {
    rvn::PriorityThreadHooks hooks;
    hooks.system_times = [probe] {
        thread_local bool seen = false;
        if (!seen) {
            seen = true;
            const pid_t tid = own_tid();
            if (!probe->background) {
                ::syscall(SYS_ioprio_set, kIoprioWhoProcess, tid, rig().normal_ioprio);
                ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), rig().normal_nice);
            }
            probe->nice = nice_of(tid);
            probe->ioprio = ioprio_of(tid);
        }
        FILETIME idle{}, kernel{}, user{};
        GetSystemTimes(&idle, &kernel, &user);
        return rvn::SystemTimes{host::win::to_u64(idle), host::win::to_u64(kernel), host::win::to_u64(user)};
    };
    return hooks;
}

// The program's threads at nice 19 in the idle I/O class: the producer and the set's walk
// while a background scan runs.
int background_threads() {
    int n = 0;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
        std::string stat;
        std::getline(std::ifstream(task.path() / "stat"), stat);  // empty when the thread has gone
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 2));
        std::string field;
        for (int i = 0; i <= 16 && fields >> field; ++i) {}  // the 17th after the name: nice
        const pid_t tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
        if (field == "19" && (ioprio_of(tid) >> 13) == 3) ++n;
    }
    return n;
}

struct ScanCount {
    std::atomic<std::uint64_t> paths{0};
    std::atomic<int> background_threads{0};
};

std::uint64_t count_path(const char16_t*, void* context) {
    auto& count = *static_cast<ScanCount*>(context);
    // At the first path, while the walk still runs.
    if (count.paths.fetch_add(1, std::memory_order_relaxed) == 0) count.background_threads = background_threads();
    return 0;
}

struct ScanOutcome {
    double ms = 0;
    std::uint64_t paths = 0;
    int nice = 0;
    long ioprio = 0;
    int background_threads = 0;
    bool ok = false;
};

ScanOutcome scan_usr(bool background) {
    auto probe = std::make_shared<PriorityProbe>();
    probe->background = background;
    ScanCount count;
    rvn::L2blScanner scanner({}, hooks_for(probe));
    const auto start = clock_type::now();
    // The full scan's arguments, with only the program folders selected and no throttle.
    if (scanner.Initialize(static_cast<std::uint32_t>(::getpid()), 0, true, count_path, &count, rvn::kProgramFiles,
                           false, 3653) != 0)
        return {};
    scanner.WaitForCompletion(0xFFFFFFFF);
    return {ms_since(start), count.paths.load(), probe->nice.load(), probe->ioprio.load(),
            count.background_threads.load(), true};
}

// Rounds of one kind of work beside the scan, until told to stop; the mean counts only
// rounds that ended before the stop (the first one when none did).
class Beside {
public:
    using Round = bool (*)();
    Beside(Round round, unsigned threads) : round_(round) {
        for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
    }
    ~Beside() { finish(); }
    void finish() {
        {
            std::lock_guard g(m_);
            if (stop_at_ == clock_type::time_point::max()) stop_at_ = clock_type::now();
        }
        stop_ = true;
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }
    double mean_ms() const { return count_ ? total_ms_ / count_ : first_ms_; }
    std::uint64_t rounds() const { return count_; }
    bool failed() const { return failed_; }

private:
    void run() {
        while (!stop_) {
            const auto start = clock_type::now();
            if (!round_()) {
                failed_ = true;
                return;
            }
            const auto end = clock_type::now();
            const double ms = std::chrono::duration<double, std::milli>(end - start).count();
            std::lock_guard g(m_);
            if (first_ms_ == 0) first_ms_ = ms;
            if (end <= stop_at_) {
                total_ms_ += ms;
                ++count_;
            }
        }
    }
    Round round_;
    std::vector<std::thread> threads_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> failed_{false};
    clock_type::time_point stop_at_ = clock_type::time_point::max();
    mutable std::mutex m_;
    double total_ms_ = 0, first_ms_ = 0;
    std::uint64_t count_ = 0;
};

// One dd read of the whole file past the page cache; the child is killed when it
// outlives its time-out, or the thread that started it (also when this program dies).
bool dd_round() {
    halvo::testing::ChildProcess dd({"setpriv", "--pdeathsig", "KILL", "--", "dd", "if=" + rig().dd_file.string(),
                                     "of=/dev/null", "bs=1M", "iflag=direct"});
    return dd.wait(std::chrono::minutes(2)).exit_code == 0;
}

// About 20 ms of arithmetic on an idle core.
bool cpu_round() {
    std::uint64_t x = 88172645463325252ull;
    for (int i = 0; i < 6'000'000; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
    }
    benchmark::DoNotOptimize(x);
    return true;
}

unsigned usable_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return static_cast<unsigned>(CPU_COUNT(&set));
}

enum Load { kNone = 0, kDd = 1, kCpu = 2 };

std::unique_ptr<Beside> start_load(int load) {
    if (load == kDd) return std::make_unique<Beside>(dd_round, 1);
    if (load == kCpu) return std::make_unique<Beside>(cpu_round, usable_cpus());
    return nullptr;
}

void report_load(benchmark::State& state, int load, double ms, double rounds) {
    const char* name = load == kDd ? "dd_ms" : "cpu_round_ms";
    state.counters[name] = benchmark::Counter(ms, benchmark::Counter::kAvgIterations);
    state.counters[load == kDd ? "dd_reads" : "cpu_rounds"] = benchmark::Counter(rounds, benchmark::Counter::kAvgIterations);
}

bool ready(benchmark::State& state) {
    if (::geteuid() != 0) {
        state.SkipWithError("needs root (CAP_SYS_NICE to leave background mode)");
        return false;
    }
    if (!rig().ready) {
        state.SkipWithError("could not set up the private root or the dd file");
        return false;
    }
    static const bool warmed = scan_usr(true).ok;  // /usr's metadata into the cache once
    if (!warmed) state.SkipWithError("the scanner did not start");
    return warmed;
}

// args: background mode (0, 1), load beside (0 none, 1 dd, 2 CPU loop).
void BM_QuickScanUsr(benchmark::State& state) {
    if (!ready(state)) return;
    const bool background = state.range(0) != 0;
    const int load = static_cast<int>(state.range(1));
    double paths = 0, nice = 0, ioclass = 0, low_threads = 0, load_ms = 0, load_rounds = 0;
    for (auto _ : state) {
        auto beside = start_load(load);
        const ScanOutcome scan = scan_usr(background);
        if (beside) beside->finish();
        if (!scan.ok || (beside && beside->failed())) {
            state.SkipWithError(scan.ok ? "the load beside failed" : "the scanner did not start");
            return;
        }
        state.SetIterationTime(scan.ms / 1000);
        paths += static_cast<double>(scan.paths);
        nice += scan.nice;
        ioclass += static_cast<double>(scan.ioprio >> 13);
        low_threads += scan.background_threads;
        if (beside) {
            load_ms += beside->mean_ms();
            load_rounds += static_cast<double>(beside->rounds());
        }
    }
    state.counters["paths"] = benchmark::Counter(paths, benchmark::Counter::kAvgIterations);
    state.counters["producer_nice"] = benchmark::Counter(nice, benchmark::Counter::kAvgIterations);
    state.counters["producer_ioclass"] = benchmark::Counter(ioclass, benchmark::Counter::kAvgIterations);
    state.counters["low_threads"] = benchmark::Counter(low_threads, benchmark::Counter::kAvgIterations);
    if (load != kNone) report_load(state, load, load_ms, load_rounds);
}
BENCHMARK(BM_QuickScanUsr)
    ->ArgNames({"background", "beside"})
    ->ArgsProduct({{1, 0}, {kNone, kDd, kCpu}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The same rounds without a scan, for 3 s.
void BM_BesideAlone(benchmark::State& state) {
    if (!ready(state)) return;
    const int load = static_cast<int>(state.range(0));
    double load_ms = 0, load_rounds = 0;
    for (auto _ : state) {
        const auto start = clock_type::now();
        auto beside = start_load(load);
        std::this_thread::sleep_for(std::chrono::seconds(3));
        beside->finish();
        if (beside->failed()) {
            state.SkipWithError("the load failed");
            return;
        }
        state.SetIterationTime(ms_since(start) / 1000);
        load_ms += beside->mean_ms();
        load_rounds += static_cast<double>(beside->rounds());
    }
    report_load(state, load, load_ms, load_rounds);
}
BENCHMARK(BM_BesideAlone)
    ->ArgName("beside")
    ->Arg(kDd)
    ->Arg(kCpu)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

// Its own main: the private root and the dd file go when the benchmarks end.
int main(int argc, char** argv) { return run_benchmarks_with(g_rig, argc, argv); }
