// The scan thread pool's cost per job: a batch of empty jobs queued and run, and one
// job's round trip (queue, run, see it done), with the scan queue's sizes (8 to 32).
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "service/Utils/thread_pool.h"

namespace {

using experimental::Keelbase::WinThreadPool;

struct Done {
    std::mutex m;
    std::condition_variable cv;
    long count = 0;
    void add() {
        std::lock_guard lock(m);
        if (++count >= target) cv.notify_one();
    }
    void wait() {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return count >= target; });
    }
    long target = 0;
};

void BM_PoolBatch(benchmark::State& state) {
    const long batch = state.range(0);
    const bool high = state.range(1) != 0;
    WinThreadPool pool;
    pool.Initialize(8, 32);
    for (auto _ : state) {
        Done done;
        done.target = batch;
        for (long i = 0; i < batch; ++i) pool.QueueWork([&done] { done.add(); }, high);
        done.wait();
    }
    pool.Shutdown(true);
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_PoolBatch)->Args({1000, 0})->Args({1000, 1})->UseRealTime();

void BM_PoolRoundTrip(benchmark::State& state) {
    WinThreadPool pool;
    pool.Initialize(8, 32);
    for (auto _ : state) {
        Done done;
        done.target = 1;
        pool.QueueWork([&done] { done.add(); }, true);
        done.wait();
    }
    pool.Shutdown(true);
}
BENCHMARK(BM_PoolRoundTrip)->UseRealTime();

// Several threads queueing at once, as the sensor's reporter threads do.
void BM_PoolConcurrentProducers(benchmark::State& state) {
    static WinThreadPool* pool = nullptr;
    if (state.thread_index() == 0) {
        pool = new WinThreadPool;
        pool->Initialize(8, 32);
    }
    for (auto _ : state) {
        Done done;
        done.target = 100;
        for (int i = 0; i < 100; ++i) pool->QueueWork([&done] { done.add(); }, true);
        done.wait();
    }
    state.SetItemsProcessed(state.iterations() * 100);
    // The loop ends with a barrier: every thread is done queueing and waiting here.
    if (state.thread_index() == 0) {
        pool->Shutdown(true);
        delete pool;
        pool = nullptr;
    }
}
BENCHMARK(BM_PoolConcurrentProducers)->Threads(4)->UseRealTime();

}  // namespace
