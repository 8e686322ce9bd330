// Kernel objects: how long a SetEvent takes to wake a waiting thread, and the cost of the
// calls that do not block.
#include <benchmark/benchmark.h>

#include <thread>

#include "host/sync/sync.h"

using host::sync::UniqueHandle;

// Ping-pong between two threads over two auto-reset events: one iteration is two
// SetEvent → wake hand-overs, so the wake latency is half the time per iteration.
static void BM_SetEventWakeRoundTrip(benchmark::State& state) {
    UniqueHandle ping(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    UniqueHandle pong(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    UniqueHandle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::thread echo([&] {
        HANDLE hs[] = {stop.get(), ping.get()};
        while (WaitForMultipleObjects(2, hs, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) SetEvent(pong.get());
    });
    for (auto _ : state) {
        SetEvent(ping.get());
        WaitForSingleObject(pong.get(), INFINITE);
    }
    SetEvent(stop.get());
    echo.join();
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 2);
}
BENCHMARK(BM_SetEventWakeRoundTrip)->UseRealTime();

// A wait that finds the object signalled: handle look-up, try, no poll().
static void BM_WaitSignalled(benchmark::State& state) {
    UniqueHandle ev(CreateEventW(nullptr, TRUE, TRUE, nullptr));
    for (auto _ : state) benchmark::DoNotOptimize(WaitForSingleObject(ev.get(), 0));
}
BENCHMARK(BM_WaitSignalled);

// Set and take an auto-reset event on one thread: two eventfd writes/reads per round.
static void BM_SetThenTake(benchmark::State& state) {
    UniqueHandle ev(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    for (auto _ : state) {
        SetEvent(ev.get());
        benchmark::DoNotOptimize(WaitForSingleObject(ev.get(), 0));
    }
}
BENCHMARK(BM_SetThenTake);

// Uncontended mutex acquire and release.
static void BM_MutexAcquireRelease(benchmark::State& state) {
    UniqueHandle m(CreateMutexW(nullptr, FALSE, nullptr));
    for (auto _ : state) {
        WaitForSingleObject(m.get(), INFINITE);
        ReleaseMutex(m.get());
    }
}
BENCHMARK(BM_MutexAcquireRelease);

// Handle table churn: create and close an event.
static void BM_CreateClose(benchmark::State& state) {
    for (auto _ : state) CloseHandle(CreateEventW(nullptr, FALSE, FALSE, nullptr));
}
BENCHMARK(BM_CreateClose);
