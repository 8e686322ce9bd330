// The scan queue's decisions: blocking events from 1, 4 and 8 requesting threads (as the
// sensor's reporter threads send them), answered by fast scanner doubles; and the same
// with the signature engine past its time-out on a share of the events, either slow (it
// answers long after) or hung (it never returns), for blocking and non-blocking events.
// Reports decisions per second and each thread's p50/p99 decision latency (averaged over
// the threads). Log lines go to a sink that drops them: this measures the queue.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/ComponentManager/kol_log.h"
#include "service/onaccess/tests/scan_queue_doubles.h"

namespace {

using namespace std::chrono_literals;
using scan_queue_doubles::Answer;
using scan_queue_doubles::Mode;
using scan_queue_doubles::Rig;

enum class Engine { Fast, Slow, Hung };

// One queue per configuration, shared by the benchmark's threads.
Rig& rig_for(int hung_percent, Engine engine) {
    // The rigs live until the program ends: their queues are never taken down while the
    // process-wide state they log and read through is destroyed at exit.
    static std::mutex m;
    static auto* rigs = new std::map<std::pair<int, Engine>, std::unique_ptr<Rig>>;
    std::lock_guard lock(m);
    auto& r = (*rigs)[{hung_percent, engine}];
    if (!r) {
        halvo::kol_log::set_sink([](DWORD, std::u16string_view) {});
        r = std::make_unique<Rig>();
        r->switches.oas_prescan_enabled = false;  // every decision runs the scanners
        r->ztk->answer({Mode::Fast, 50});
        r->engine->answer({Mode::Fast, 0});
        r->kestrin->answer({Mode::Fast, 50});
        if (hung_percent && engine != Engine::Fast) {
            // Engine calls on "hang" paths outlive their injected time-out by far, or
            // never return at all (released when the benchmark program ends).
            r->engine->answer(engine == Engine::Slow ? Answer{Mode::Slow, 0, false, 200ms} : Answer{Mode::Never},
                              u"hang");
            r->engine->set_timeout(5);
        }
        r->start();
    }
    return *r;
}

double percentile(std::vector<double>& v, double p) {
    if (v.empty()) return 0;
    const auto k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
    return v[k];
}

void run(benchmark::State& state, int hung_percent, Engine engine, bool blocking) {
    Rig& rig = rig_for(hung_percent, engine);
    std::vector<double> latencies;
    latencies.reserve(1 << 16);
    const std::u16string base = u"C:\\bench\\t" + std::u16string(1, u'a' + state.thread_index() % 26);
    std::uint64_t n = 0;
    for (auto _ : state) {
        const bool hang = hung_percent && (n % 100) < static_cast<std::uint64_t>(hung_percent);
        auto event = scan_queue_doubles::make_event(base + (hang ? u"hang.exe" : u".exe"), blocking);
        const auto start = std::chrono::steady_clock::now();
        rig.queue.HandleFileEvent(event, true);
        if (!event->WaitForScanResult(nullptr, 30000)) state.SkipWithError("decision timed out");
        latencies.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        ++n;
    }
    state.counters["decisions/s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
    state.counters["p50_us"] = benchmark::Counter(percentile(latencies, 0.50), benchmark::Counter::kAvgThreads);
    state.counters["p99_us"] = benchmark::Counter(percentile(latencies, 0.99), benchmark::Counter::kAvgThreads);
}

void BM_ScanQueueFastScanners(benchmark::State& state) { run(state, 0, Engine::Fast, true); }
BENCHMARK(BM_ScanQueueFastScanners)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

// The share of events (percent) on which the engine answers long after its time-out.
void BM_ScanQueueEngineSlow(benchmark::State& state) {
    run(state, static_cast<int>(state.range(0)), Engine::Slow, true);
}
BENCHMARK(BM_ScanQueueEngineSlow)->Arg(1)->Arg(10)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

// The share of events (percent) on which the engine never returns: its calls are
// abandoned at the time-out, and once its share of the scanner threads is held by hung
// calls the engine is passed over at once.
void BM_ScanQueueEngineHung(benchmark::State& state) {
    run(state, static_cast<int>(state.range(0)), Engine::Hung, true);
}
BENCHMARK(BM_ScanQueueEngineHung)->Arg(1)->Arg(10)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

// The same for non-blocking events, whose scanners run one after the other.
void BM_ScanQueueEngineHungNonBlocking(benchmark::State& state) {
    run(state, static_cast<int>(state.range(0)), Engine::Hung, false);
}
BENCHMARK(BM_ScanQueueEngineHungNonBlocking)->Arg(10)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
