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
// The service, its tmpfs mounts, the peer and the direct engine: bench/service_run.h.
// Needs root.
#include <benchmark/benchmark.h>
#include <clamav.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <ctime>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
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
