// The event model's per-key locks: acquire and release of one process key by every
// thread (they queue on it) and of a key per thread out of many (they only share the
// map). Run with 1, 4 and 16 threads; `taskset -c 0,1` measures on two cores.
#include <benchmark/benchmark.h>

#include <memory>

#include "reputation/provider/model/passthru/object_registry.h"

namespace {

std::shared_ptr<RvnUtil::ProcessRegistry> registry() {
    static auto r = RvnUtil::make_object_registry<Rvn::QPID, RvnUtil::QpidLess>();
    return r;
}

void OneKey(benchmark::State& state) {
    auto r = registry();
    const Rvn::QPID key{4242, 0, 1};
    for (auto _ : state) {
        auto holder = r->Acquire(key);
        benchmark::DoNotOptimize(holder.get());
    }
    state.SetItemsProcessed(state.iterations());
}

void ManyKeys(benchmark::State& state) {
    auto r = registry();
    // Each thread walks its own 1,000 keys; 1,000 other keys stay held throughout.
    static std::vector<std::shared_ptr<RvnUtil::ProcessRegistry::Holder>> held;
    if (state.thread_index() == 0 && held.empty())
        for (std::uint32_t i = 0; i < 1000; ++i) held.push_back(r->Acquire({1000000 + i, 0, 0}));
    const std::uint32_t base = static_cast<std::uint32_t>(state.thread_index()) * 1000;
    std::uint32_t i = 0;
    for (auto _ : state) {
        auto holder = r->Acquire({base + i % 1000, 0, 7});
        benchmark::DoNotOptimize(holder.get());
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(OneKey)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();
BENCHMARK(ManyKeys)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();
