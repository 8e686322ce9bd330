// File scans through the service's engine API front (the engine scanner object over the
// bound engine client library and vyrcore): files/s and MB/s with one and four scanning
// threads, and clamscan with the same signature files on the same corpus in the same
// run. The corpus is generated: files of several sizes, a tenth of them EICAR, a few
// carrying a test signature.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "host/text/utf.h"
#include "service/engine/engine_api.h"
#include "service/onaccess/file_sensor_event.h"
#include "testing/testing.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kEicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

struct Env {
    halvo::testing::PrivateRoot root;
    halvo::testing::TempDir corpus{"halvo-ririduda-bench"};
    std::vector<std::shared_ptr<halvo::IFileSensorEvent>> requests;
    std::vector<std::uint64_t> sizes;
    std::uint64_t total_bytes = 0;
    std::unique_ptr<halvo::RIRidudaApiImpl> front;
    std::string error;

    Env() {
        std::mt19937 rng(7);
        const std::size_t kSizes[] = {512, 4096, 65536, 1 << 20};
        for (int i = 0; i < 400; ++i) {
            std::string data(kSizes[i % 4], '\0');
            for (auto& c : data) c = static_cast<char>(rng());
            if (i % 10 == 0) data.replace(0, kEicar.size(), kEicar);
            if (i % 25 == 1) data += "HALVO-FULL-SET-TEST-SIGNATURE";
            const auto p = corpus.path() / ("f" + std::to_string(i) + ".bin");
            halvo::testing::write_file(p, data);
            total_bytes += data.size();
            sizes.push_back(data.size());
            std::u16string w = u"C:";
            for (char16_t c : host::text::to_utf16(p.string())) w += c == u'/' ? u'\\' : c;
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
        bytes += e.sizes[k];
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
    if (!fs::exists("/usr/bin/clamscan")) {
        state.SkipWithError("clamscan is not installed");
        return;
    }
    const auto content = halvo::testing::staging_install_dir() / "engine" / "content";
    for (auto _ : state) {
        auto r = halvo::testing::run({"/usr/bin/clamscan", "--no-summary", "--infected", "-d",
                                      (content / "halvo-light.ndb").string(), "-d",
                                      (content / "halvo-full.ndb").string(), e.corpus.path().string()},
                                     {}, 600s);
        if (r.exit_code != 0 && r.exit_code != 1) state.SkipWithError(("clamscan failed: " + r.err).c_str());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * e.requests.size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * e.total_bytes));
}
BENCHMARK(BM_ClamscanSameSignatures)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
