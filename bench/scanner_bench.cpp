// ScanEx of the reputation scanner on 1, 4 and 32 threads at once: the real profiler, the
// scanner's test rules content (two evaluations, then a verdict that needs the profiler's
// section count) and a provider whose seeding and updates cost nothing, over a
// verification sample. Reports scans per second and each thread's p50 and p99 latency
// (averaged over the threads).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "reputation/server/scanner/tests/scanner_support.h"

namespace {

using namespace ztk_test;

struct Env {
    halvo::testing::PrivateRoot root;
    TestProvider* provider = nullptr;
    IZtkScanner* scanner = nullptr;
    fs::path sample = kSamples / "HALVOINSTALLTEST.EXE";

    Env() {
        if (!rvn_test::set_core_install_folder(root.install())) return;
        provider = new TestProvider();
        provider->md5 = md5_of(sample);
        try {
            scanner = rvn_server::create_ztk_scanner();
        } catch (...) {
            return;
        }
        Configuration c(real_profiler(), test_content());
        if (scanner->Initialize(static_cast<IRvnProvider_Internal*>(provider), &c.record) != 0) {
            scanner->Release();
            scanner = nullptr;
        }
    }
};

Env& env() {
    static Env* e = new Env;  // kept for the process: threads of every run use it
    return *e;
}

double percentile(std::vector<double>& v, double p) {
    if (v.empty()) return 0;
    auto at = v.begin() + static_cast<std::ptrdiff_t>(static_cast<double>(v.size() - 1) * p);
    std::nth_element(v.begin(), at, v.end());
    return *at;
}

void BM_ScanEx(benchmark::State& state) {
    Env& e = env();
    if (!e.scanner) {
        state.SkipWithError("the scanner did not initialise");
        return;
    }
    Request r(e.sample);
    ZtkScanOptions o = options(kZtkNoUpdateRecords);
    std::vector<double> latencies;
    latencies.reserve(1 << 16);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        IZtkScanner::ScannerResultList* list = nullptr;
        IZtkScanner::ProfilerResult* profile = nullptr;
        const std::uint32_t code = e.scanner->ScanEx(&r.record, &o, &list, &profile);
        latencies.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        if (code != 0 || list->items[0]->reputation != 20) {
            state.SkipWithError("the scan did not decide");
            break;
        }
        list->Release();
        profile->Release();
    }
    // The provider keeps what it was told: drop it between runs.
    if (state.thread_index() == 0) {
        std::lock_guard lock(e.provider->mutex);
        e.provider->computed.clear();
        e.provider->updates.clear();
    }
    state.counters["scans_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["p50_us"] = benchmark::Counter(percentile(latencies, 0.50), benchmark::Counter::kAvgThreads);
    state.counters["p99_us"] = benchmark::Counter(percentile(latencies, 0.99), benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_ScanEx)->Threads(1)->Threads(4)->Threads(32)->UseRealTime();

}  // namespace
