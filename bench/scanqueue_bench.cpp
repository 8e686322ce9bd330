// The scan queue's decisions: blocking events from 1, 4 and 8 requesting threads (as the
// sensor's reporter threads send them), answered by fast scanner doubles; and the same
// with the signature engine hung past its time-out on a share of the events. Reports
// decisions per second and each thread's p50/p99 decision latency (averaged over the
// threads). Log lines go to a sink that drops them: this measures the queue.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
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

// One queue per configuration, shared by the benchmark's threads.
Rig& rig_for(int hung_percent) {
    static std::mutex m;
    static std::map<int, std::unique_ptr<Rig>> rigs;
    std::lock_guard lock(m);
    auto& r = rigs[hung_percent];
    if (!r) {
        halvo::kol_log::set_sink([](DWORD, std::u16string_view) {});
        r = std::make_unique<Rig>();
        r->switches.oas_prescan_enabled = false;  // every decision runs the scanners
        r->ztk->answer({Mode::Fast, 50});
        r->engine->answer({Mode::Fast, 0});
        r->kestrin->answer({Mode::Fast, 50});
        if (hung_percent) {
            // Engine calls on "hang" paths outlive their injected time-out by far.
            r->engine->answer({Mode::Slow, 0, false, 200ms}, u"hang");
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

void run(benchmark::State& state, int hung_percent) {
    Rig& rig = rig_for(hung_percent);
    std::vector<double> latencies;
    latencies.reserve(1 << 16);
    const std::u16string base = u"C:\\bench\\t" + std::u16string(1, u'a' + state.thread_index() % 26);
    std::uint64_t n = 0;
    for (auto _ : state) {
        const bool hang = hung_percent && (n % 100) < static_cast<std::uint64_t>(hung_percent);
        auto event = scan_queue_doubles::make_event(base + (hang ? u"hang.exe" : u".exe"), true);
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

void BM_ScanQueueFastScanners(benchmark::State& state) { run(state, 0); }
BENCHMARK(BM_ScanQueueFastScanners)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

// The share of events (percent) on which the engine hangs past its time-out.
void BM_ScanQueueEngineHung(benchmark::State& state) { run(state, static_cast<int>(state.range(0))); }
BENCHMARK(BM_ScanQueueEngineHung)->Arg(1)->Arg(10)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace
