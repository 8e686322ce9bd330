// File scans through the engine client library against vyrcore (files/s and MB/s with
// one and four scanning threads), and clamscan with the same signatures on the same
// corpus in the same run, for comparison. The corpus is generated: files of several
// sizes, a tenth of them carrying a signature, some inside zip archives.
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "host/engine/rozidizi.h"
#include "testing/testing.h"

namespace {

using namespace std::chrono_literals;

struct Env {
    halvo::testing::PrivateRoot root;
    bench_support::Corpus corpus{"halvo-engine-bench", 42, true};
    std::string error;

    Env() {
        if (AVRoZidiziStartService(1) != 0) {
            error = "vyrcore did not start";
            return;
        }
        bool ready = halvo::testing::eventually(
            [] {
                std::uint32_t c = 0, s = 0;
                return AVGetSystemState(&c, &s) == 0 && s == AVS_INITIALIZED;
            },
            60s, 20ms);
        if (!ready) error = "vyrcore did not load its content";
    }
    ~Env() { AVRoZidiziStopService(); }
};

Env& env() {
    static Env e;
    return e;
}

void BM_ScanThroughClient(benchmark::State& state) {
    auto& e = env();
    if (!e.error.empty()) {
        state.SkipWithError(e.error.c_str());
        return;
    }
    AV_HSCANNER h = nullptr;
    AVScannerGetInterface(&h, u"KOLODSSCAN");
    std::size_t i = static_cast<std::size_t>(state.thread_index()) * 97;
    std::uint64_t bytes = 0, files = 0, errors = 0;
    for (auto _ : state) {
        std::size_t k = i++ % e.corpus.files.size();
        const auto& path = e.corpus.files[k];
        AV_FileDescriptor fd{sizeof(AV_FileDescriptor), 0, path.c_str(), -1, {}};
        AV_ScanObject obj{sizeof(AV_ScanObject), {2, 2, 1}, &fd, nullptr, 0};
        std::uint32_t result = 0;
        if (AVScannerScan(h, &obj, &result, AVE_ODS, 0) != 0) ++errors;
        ++files;
        bytes += e.corpus.sizes[k];
    }
    AVScannerRelease(h);
    state.SetItemsProcessed(static_cast<std::int64_t>(files));
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.counters["errors"] = static_cast<double>(errors);
}
BENCHMARK(BM_ScanThroughClient)->Threads(1)->Threads(4)->UseRealTime();

// clamscan loads the same signature files and scans the whole corpus once per iteration.
void BM_ClamscanSameSignatures(benchmark::State& state) {
    auto& e = env();
    if (!e.error.empty()) {
        state.SkipWithError(e.error.c_str());
        return;
    }
    if (!bench_support::have_clamscan()) {
        state.SkipWithError("clamscan is not installed");
        return;
    }
    for (auto _ : state) {
        auto r = bench_support::clamscan_same_signatures(e.corpus.dir.path(), false, 600s);
        if (r.exit_code != 0 && r.exit_code != 1) state.SkipWithError(("clamscan failed: " + r.err).c_str());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * e.corpus.files.size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * e.corpus.total_bytes));
}
BENCHMARK(BM_ClamscanSameSignatures)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
