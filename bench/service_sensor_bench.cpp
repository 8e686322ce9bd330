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
// Measure on an optimised build (the sanitizers' build is many times slower).
//
// The service, its tmpfs pair and the direct engine: bench/service_run.h. Needs root.
#include <benchmark/benchmark.h>
#include <clamav.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/service_run.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A round's mean moves by more than the start goal (0.1 ms) on a shared machine: the
// median of a hundred rounds' differences does not.
constexpr int kStarts = 500;
constexpr int kStartRounds = 100;  // of kStarts / kStartRounds starts, unwatched and watched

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
// Argument 1: the online status is asked every second,
// and a second has passed before each figure (offline from then on).
void BM_ServicePrograms(benchmark::State& state) {
    const bool offline = state.range(0) != 0;
    Run run(offline);
    if (!run.error.empty()) {
        state.SkipWithError(run.error.c_str());
        return;
    }
    const auto settle = [&] {
        if (offline) std::this_thread::sleep_for(1100ms);
    };
    double first = 0, second = 0, unwatched_open = 0, first_cpu = 0, start_cpu = 0, idle_cpu = 0,
           clean_start_cpu = 0;
    std::vector<double> rounds, trusted_rounds;
    DirectScans direct;
    std::vector<double> first_each;
    for (auto _ : state) {
        direct = direct_scans(run);
        unwatched_open = timed(run, [&] { return open_programs(run.unwatched); });
        settle();
        const double cpu_before_first = cpu_ns(run.service);
        first_each =
            timed_series(run, kPrograms, [&](std::size_t i) { return open_program(run.watched, i); });
        first = mean(first_each);
        first_cpu = (cpu_ns(run.service) - cpu_before_first) / kPrograms;
        settle();
        second = timed(run, [&] { return open_programs(run.watched); });
        // What the service spends with nothing to do, the base of the figures of CPU.
        const double cpu_before_idle = cpu_ns(run.service);
        std::this_thread::sleep_for(1s);
        idle_cpu = cpu_ns(run.service) - cpu_before_idle;
        // The first start judges it; the next ones are answered from the verdict cache.
        timed(run, [&] { return start_program(run.watched / "p0", 20) + start_program(run.unwatched / "p0", 20); });
        settle();
        const double cpu_before_starts = cpu_ns(run.service);
        rounds = timed_series(run, 2 * kStartRounds, [&](std::size_t i) {
            return start_program((i % 2 ? run.watched : run.unwatched) / "p0", kStarts / kStartRounds);
        });
        // Per watched start; the service's process watch sees the unwatched ones too.
        start_cpu = (cpu_ns(run.service) - cpu_before_starts) / kStarts;
        // The trusted copy: its first start judges it (and marks it), then the same rounds.
        timed(run, [&] { return start_program(run.watched / "t0", 1) + start_program(run.unwatched / "t0", 1); });
        settle();
        const double cpu_before_clean = cpu_ns(run.service);
        trusted_rounds = timed_series(run, 2 * kStartRounds, [&](std::size_t i) {
            return start_program((i % 2 ? run.watched : run.unwatched) / "t0", kStarts / kStartRounds);
        });
        clean_start_cpu = (cpu_ns(run.service) - cpu_before_clean) / kStarts;
    }
    if (first == 0 || second == 0 || rounds.empty() || trusted_rounds.empty() || unwatched_open == 0) {
        state.SkipWithError("an open or a start failed or did not end");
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

}  // namespace
