// File scans through the service's engine API front (the engine scanner object over the
// bound engine client library and vyrcore): files/s and MB/s with one and four scanning
// threads, and clamscan with the same signature files on the same corpus in the same
// run. The corpus is generated: files of several sizes, a tenth of them EICAR, a few
// carrying a test signature.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "service/engine/engine_api.h"
#include "service/onaccess/file_sensor_event.h"
#include "testing/testing.h"

namespace {

using namespace std::chrono_literals;

struct Env {
    halvo::testing::PrivateRoot root;
    bench_support::Corpus corpus{"halvo-ririduda-bench", 7, false};
    std::vector<std::shared_ptr<halvo::IFileSensorEvent>> requests;
    std::unique_ptr<halvo::RIRidudaApiImpl> front;
    std::string error;

    Env() {
        for (const auto& w : corpus.files) {
            auto request = std::make_shared<halvo::PyxFileSensorEvent>();
            request->Init(w, 1);
            requests.push_back(std::move(request));
        }
        const auto& av = halvo::engine::rozidizi();
        if (av.AVRoZidiziStartService(1) != 0) {
            error = "vyrcore did not start";
            return;
        }
        const bool ready = halvo::testing::eventually(
            [&] {
                std::uint32_t c = 0, s = 0;
                return av.AVGetSystemState(&c, &s) == 0 && s == AVS_INITIALIZED;
            },
            60s, 20ms);
        if (!ready) {
            error = "vyrcore did not load its content";
            return;
        }
        front = std::make_unique<halvo::RIRidudaApiImpl>();
        if (front->Initialize({})) error = "the engine scanner did not initialise";
    }
    ~Env() {
        front.reset();
        halvo::engine::rozidizi().AVRoZidiziStopService();
    }
};

Env& env() {
    static Env e;
    return e;
}

void BM_ScanThroughApiFront(benchmark::State& state) {
    auto& e = env();
    if (!e.error.empty()) {
        state.SkipWithError(e.error.c_str());
        return;
    }
    std::size_t i = static_cast<std::size_t>(state.thread_index()) * 97;
    std::uint64_t bytes = 0, files = 0, errors = 0;
    for (auto _ : state) {
        const std::size_t k = i++ % e.requests.size();
        halvo::engine_scan_record record;
        if (e.front->ScanFile(e.requests[k], record)) ++errors;
        ++files;
        bytes += e.corpus.sizes[k];
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(files));
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.counters["errors"] = static_cast<double>(errors);
}
BENCHMARK(BM_ScanThroughApiFront)->Threads(1)->Threads(4)->UseRealTime();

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
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * e.requests.size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * e.corpus.total_bytes));
}
BENCHMARK(BM_ClamscanSameSignatures)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
