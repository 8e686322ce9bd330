// A story graph built from fuzzed entity and event images (short ones, dangling ids,
// creator cycles), walked and filtered from every entity.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "reputation/provider/model/story/story_events.h"
#include "reputation/provider/model/story/tests/memory_graph.h"

// Input: a threshold byte, then records {kind: even entity, odd event; id byte; length
// byte; that many image bytes}. Ids are small so that references meet.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    auto snapshot = std::make_shared<NSystemGraph::InMemorySnapshot>();
    std::uint32_t threshold = data[0];
    std::size_t at = 1;
    while (size - at >= 3) {
        std::uint8_t kind = data[at], id = data[at + 1], length = data[at + 2];
        at += 3;
        std::size_t n = length < size - at ? length : size - at;
        std::vector<std::uint8_t> image(data + at, data + at + n);
        at += n;
        if (kind % 2 == 0)
            snapshot->PutEntity(id, std::move(image));
        else
            snapshot->PutEvent(id, std::move(image));
    }
    NStoryGraph::CFilter filter(snapshot, threshold);
    for (std::uint64_t id = 0; id < 32; ++id) {
        auto story = filter.CollectByEntity(id);
        // Every event of a story is one the graph holds (0 is a key like any other).
        for (const auto& e : story.events)
            if (!e || !snapshot->GetEvent(e->Id())) __builtin_trap();
    }
    return 0;
}
