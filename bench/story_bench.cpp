// Collecting the story of one process over an in-memory store of 100,000 events: a chain
// of 1,000 processes, each made by the one before and writing 99 files, walked from the
// last one, without and with the rule filter.
#include <benchmark/benchmark.h>

#include "reputation/provider/model/story/story_events.h"
#include "reputation/provider/model/story/tests/memory_graph.h"

namespace {

using NSystemGraph::entity_image;
using NSystemGraph::event_image;

constexpr std::uint64_t kProcesses = 1000, kWritesEach = 99;

std::shared_ptr<NSystemGraph::InMemorySnapshot> chain() {
    auto s = std::make_shared<NSystemGraph::InMemorySnapshot>();
    std::uint64_t next_event = 1, next_file = 1000000;
    for (std::uint64_t p = 1; p <= kProcesses; ++p) {
        std::uint64_t created = next_event++;
        s->PutEvent(created, event_image(p - 1, p, 1, 60, 60, 60));
        s->PutEntity(p, entity_image(0, created, 0));
        for (std::uint64_t w = 0; w < kWritesEach; ++w) {
            std::uint64_t file = next_file++;
            std::uint64_t e = next_event++;
            s->PutEntity(file, entity_image(1, e, 0));
            s->PutEvent(e, event_image(p, file, w % 2 ? 13 : 2, 80, 70, 70));
        }
    }
    return s;
}

void Collect(benchmark::State& state) {
    auto snapshot = chain();
    NStoryGraph::CFilter filter(snapshot, static_cast<std::uint32_t>(state.range(0)));
    std::size_t events = 0;
    for (auto _ : state) {
        auto story = filter.CollectByEntity(kProcesses);
        events = story.events.size();
        benchmark::DoNotOptimize(story);
    }
    state.counters["events"] = static_cast<double>(events);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kProcesses * (kWritesEach + 1)));
}
BENCHMARK(Collect)->Arg(0)->Arg(60)->Unit(benchmark::kMillisecond);

}  // namespace
