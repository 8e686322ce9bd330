// The reputation provider's worker pool under a burst: 10,000 posts at once to a pool that
// keeps 30 idle threads. Reports the time for the burst to run, the most tasks running at
// once (each Post that finds no idle thread starts one) and the time until the pool is
// back to 30 idle threads.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "reputation/provider/base/thread_pool.h"

namespace {

struct Work final : Rvn::IAsyncTask {
    Work(std::atomic<int>& running, std::atomic<int>& peak, std::atomic<int>& done)
        : running(running), peak(peak), done(done) {}
    void Run() override {
        int now = ++running;
        int seen = peak.load();
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        volatile unsigned sink = 0;
        for (unsigned i = 0; i < 2000; ++i) sink = sink + i;
        --running;
        ++done;
    }
    std::atomic<int>& running;
    std::atomic<int>& peak;
    std::atomic<int>& done;
};

void BM_PoolBurst(benchmark::State& state) {
    const int posts = static_cast<int>(state.range(0));
    double peak_sum = 0, settle_ms = 0;
    for (auto _ : state) {
        auto pool = Rvn::make_pool(30);
        std::atomic<int> running{0}, peak{0}, done{0};
        for (int i = 0; i < posts; ++i) pool->Post(new Work(running, peak, done), true);
        while (done.load() < posts) std::this_thread::yield();
        state.PauseTiming();
        auto start = std::chrono::steady_clock::now();
        std::uint32_t idle = 0;
        for (;;) {
            pool->GetIdleCount(&idle);
            if (idle >= 30 || std::chrono::steady_clock::now() - start > std::chrono::seconds(30)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        settle_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        peak_sum += peak.load();
        pool->Stop(true);
        state.ResumeTiming();
    }
    state.counters["peak_running"] = benchmark::Counter(peak_sum, benchmark::Counter::kAvgIterations);
    state.counters["settle_to_30_idle_ms"] = benchmark::Counter(settle_ms, benchmark::Counter::kAvgIterations);
    state.SetItemsProcessed(state.iterations() * posts);
}
BENCHMARK(BM_PoolBurst)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
