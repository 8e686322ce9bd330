// The installed service's memory and the open of a large program with on-access on: the
// real service program, its scan queue, the reputation provider, the signature engine and
// the access sensor watching a tmpfs of this run's own (sensor_namespace.h: the service
// and the measuring children join its mount namespace, this process never does).
//
// BM_ServiceMemory: the service's resident set once on-access refuses the EICAR file
// (after start), after a quick scan asked for on the bus has ended, and the quick scan's
// peak (the kernel's high-water mark, reset just before the scan).
// BM_LargeProgramOpen: one open of a generated 286 MiB ELF-like program on the tmpfs:
// unwatched (before the service starts: the anchor), the first open (judged by the
// service), the second and third opens of the unchanged file, and the service's resident
// set after the first open and its peak during it.
//
// Needs root and an optimised build. Every child is waited for with a bound and killed
// past it; the service is stopped when the program ends.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/rig_main.h"
#include "service/Installer/tests/ods_bus_listen.h"
#include "service/Installer/tests/sensor_namespace.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::uint64_t kProgramMiB = 286;

// A value in kB of /proc/<pid>/status ("VmRSS", "VmHWM"); -1 when absent.
long status_kib(pid_t pid, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
    return -1;
}

// Starts the high-water mark again from the current resident set.
void reset_peak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// Runs `work` in a child of the namespace; its result through a pipe, or -1.
template <class Work>
double in_namespace(Work work, std::chrono::milliseconds timeout) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        sensor_namespace::join_namespace();
        const double v = work();
        (void)!::write(out[1], &v, sizeof v);
        ::_exit(0);
    }
    ::close(out[1]);
    double v = -1;
    if (sensor_namespace::result_of(halvo::testing::wait_child(pid, timeout)) != 0 ||
        ::read(out[0], &v, sizeof v) != sizeof v)
        v = -1;
    ::close(out[0]);
    return v;
}

// Milliseconds of one open and close of `path`, -1 when it failed.
double open_ms(const fs::path& path) {
    return in_namespace(
        [&] {
            const auto start = std::chrono::steady_clock::now();
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) return -1.0;
            ::close(fd);
            return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        },
        600s);
}

// An ELF header followed by pseudo-random bytes (each MiB its own), 0755.
bool write_program(const fs::path& path) {
    return in_namespace(
               [&] {
                   std::vector<std::uint64_t> block((1 << 20) / 8);
                   std::mt19937_64 rng(11);
                   for (auto& w : block) w = rng();
                   const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
                   if (fd < 0) return 1.0;
                   for (std::uint64_t i = 0; i < kProgramMiB; ++i) {
                       block[1] = i;
                       auto* bytes = reinterpret_cast<unsigned char*>(block.data());
                       if (i == 0) {
                           const unsigned char elf[] = {0x7f, 'E', 'L', 'F', 2, 1, 1, 0};
                           std::copy(std::begin(elf), std::end(elf), bytes);
                           bytes[16] = 2;   // executable
                           bytes[18] = 62;  // x86-64
                       }
                       if (::write(fd, bytes, 1 << 20) != (1 << 20)) return 1.0;
                   }
                   return ::close(fd) == 0 ? 0.0 : 1.0;
               },
               120s) == 0;
}

std::string bus_tool() { return (halvo::testing::staging_install_dir() / "halvo-bus").string(); }

struct Rig {
    service_env::Installed env{halvo::testing::staging_install_dir()};
    fs::path watched = env.root.root() / "watched";
    fs::path program = watched / "big" / "program";
    std::optional<sensor_namespace::NamespaceHolder> holder;
    std::unique_ptr<halvo::testing::ChildProcess> listener;
    pid_t service = -1;
    double unwatched_ms = -1;
    long started_kib = -1;
    std::string error;

    Rig() {
        if (!halvo::testing::is_root()) {
            error = "needs root";
            return;
        }
        holder.emplace(watched,
                       std::vector<sensor_namespace::NamespaceHolder::File>{
                           {"eicar.com", service_env::kEicar, 0644}, {"big/.keep", "", 0644}},
                       std::to_string(kProgramMiB + 32) + "m");
        if (!holder->error.empty()) {
            error = holder->error;
            return;
        }
        sensor_namespace::g_namespace = holder->ns();
        if (!write_program(program)) {
            error = "cannot write the program";
            return;
        }
        open_ms(program);  // the anchor warm, as the watched opens will be
        unwatched_ms = open_ms(program);
        ::setenv("HALVO_SENSOR_ROOTS", watched.c_str(), 1);  // the private root puts it back
        service_env::enable_text_log(env.root);
        env.start_bus();
        const std::string svc = service_env::program();
        if (auto installed = halvo::testing::run({svc, "-i", svc}, {}, 120s); installed.exit_code != 0) {
            error = "the service did not install: " + installed.err;
            return;
        }
        service = sensor_namespace::start_in_namespace(svc, env.root.logs() / "service.out");
        if (!halvo::testing::eventually(
                [&] { return sensor_namespace::open_elsewhere(watched / "eicar.com") == sensor_namespace::kFailed + EPERM; },
                180s, 200ms)) {
            int status = 0;
            error = "on-access did not refuse the EICAR file";
            if (::waitpid(service, &status, WNOHANG) == service) {
                if (std::getenv("HALVO_BENCH_SHOW_LOG")) std::fputs(service_env::all_logs(env.root.logs()).c_str(), stderr);
                error = "the service ended (wait status " + std::to_string(status) + ")";
                service = -1;
            }
            return;
        }
        started_kib = status_kib(service, "VmRSS");
        listener = std::make_unique<halvo::testing::ChildProcess>(
            std::vector<std::string>{bus_tool(), "subscribe", "--pattern", "^core_broadcast$"});
        if (!listener->wait_for_output("ready", 20s)) error = "halvo-bus did not subscribe";
    }

    ~Rig() {
        listener.reset();
        if (service > 0) {
            ::kill(service, SIGTERM);
            halvo::testing::wait_child(service, 60s);
        }
        sensor_namespace::g_namespace = -1;
    }

    // A quick scan to its end broadcast; false when it did not end in time.
    bool quick_scan() {
        const std::size_t from = listener->stdout_so_far().size();
        const std::string request = "{\"sender_id\":\"memory-bench\",\"payload\":{\"type\":1}}";
        if (halvo::testing::run({bus_tool(), "publish", "kol.start_scan", request}).exit_code != 0) return false;
        return halvo::testing::eventually(
            [&] {
                for (const auto& b : ods_bus_listen::scan_broadcasts(listener->stdout_so_far().substr(from)))
                    if (b.ends_scan()) return true;
                return false;
            },
            1800s, 50ms);
    }
};

Rig* g_rig = nullptr;

double mib(long kib) { return static_cast<double>(kib) / 1024; }

void BM_ServiceMemory(benchmark::State& state) {
    Rig& rig = *g_rig;
    if (!rig.error.empty()) {
        state.SkipWithError(rig.error.c_str());
        return;
    }
    bool ended = false;
    for (auto _ : state) {
        reset_peak(rig.service);
        ended = rig.quick_scan();
    }
    if (!ended) {
        state.SkipWithError("the quick scan did not end");
        return;
    }
    state.counters["after_start_MiB"] = mib(rig.started_kib);
    state.counters["after_quick_scan_MiB"] = mib(status_kib(rig.service, "VmRSS"));
    state.counters["quick_scan_peak_MiB"] = mib(status_kib(rig.service, "VmHWM"));
}
BENCHMARK(BM_ServiceMemory)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_LargeProgramOpen(benchmark::State& state) {
    Rig& rig = *g_rig;
    if (!rig.error.empty()) {
        state.SkipWithError(rig.error.c_str());
        return;
    }
    double first = -1, second = -1, third = -1;
    long before = -1, after = -1, peak = -1;
    for (auto _ : state) {
        before = status_kib(rig.service, "VmRSS");
        reset_peak(rig.service);
        first = open_ms(rig.program);
        after = status_kib(rig.service, "VmRSS");
        peak = status_kib(rig.service, "VmHWM");
        second = open_ms(rig.program);
        third = open_ms(rig.program);
    }
    if (first < 0 || second < 0 || third < 0 || rig.unwatched_ms < 0) {
        state.SkipWithError("an open failed or did not end");
        return;
    }
    state.counters["unwatched_ms"] = rig.unwatched_ms;
    state.counters["first_open_ms"] = first;
    state.counters["second_open_ms"] = second;
    state.counters["third_open_ms"] = third;
    state.counters["rss_before_MiB"] = mib(before);
    state.counters["rss_after_MiB"] = mib(after);
    state.counters["rss_peak_MiB"] = mib(peak);
}
BENCHMARK(BM_LargeProgramOpen)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

// Its own main: the service and the private root go when the benchmarks end.
int main(int argc, char** argv) { return run_benchmarks_with(g_rig, argc, argv); }
