// Export of a 10,000-event story from the LMDB story graph (under a private root of its
// own): one process that read 10,000 files, each event carrying a profile path, a
// command line on the actor side, a SHA-256 and a cloud reputation with a prevalence.
// Without a filter and through the privacy filter of the reports.
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "reputation/provider/model/passthru/model.h"
#include "reputation/server/filters/filters.h"
#include "reputation/server/story/story_export.h"
#include "reputation/storage/graph/stored_graph.h"
#include "testing/testing.h"

namespace {

constexpr std::uint32_t kExisting = 2, kFileRead = 8;
constexpr int kEvents = 10000;

Rvn::RvnComplexItem wide(const std::u16string& text) {
    Rvn::RvnComplexItem v;
    v.set_wstring(text.c_str());
    return v;
}
Rvn::RvnComplexItem u32(std::uint32_t value) {
    Rvn::RvnComplexItem v;
    v.set_uint32(value);
    return v;
}

// Members are built in the order written, so the private root is in place before the graph opens,
// and on destruction the graph goes before the root.
struct Story {
    halvo::testing::PrivateRoot root;
    std::shared_ptr<NSystemGraph::CStoredGraph> graph =
        std::make_shared<NSystemGraph::CStoredGraph>(NSystemGraph::GraphSettings{});
    std::uint64_t process = 0;

    // The process goes in first and every file event names the same actor key, {1, 0, 1001}, so
    // that all the reads belong to the one process whose id is exported.
    Story() {
        Rvn::SetProfilesRootSource([] { return std::u16string(u"C:\\home\\Default"); });
        auto p = std::make_shared<NEventCollector::EventProcess>();
        p->kind = kExisting;
        p->actor.key = p->target.key = {1, 0, 1001};
        graph->AddProcessEvent(p);
        // The id is the graph's own, so it can be looked up only after the process event is added,
        // in a snapshot taken after that.
        process = graph->Snapshot()->LookupProcess({1, 0, 1001}).id;
        std::vector<std::uint8_t> sha(32, 0x5A);
        for (int i = 0; i < kEvents; ++i) {
            auto e = std::make_shared<NEventCollector::EventFile>();
            e->kind = kFileRead;
            e->actor.key = {1, 0, 1001};
            e->actor.attributes[0x2063A6] = wide(u"tool.exe --user=someone -p secret C:\\home\\someone\\in.txt");
            // The three letters are the base-26 digits of i, so paths stay distinct up to 17,576
            // events, more than kEvents. For i = 700 the digits are 24, 0 and 1, and the path is
            // C:\home\someone\Documents\reporty\00000000.txtab.
            std::u16string path = u"C:\\home\\someone\\Documents\\report" + std::u16string(1, u'a' + i % 26) +
                                  u"\\" + std::u16string(8, u'0' + i % 10) + u".txt";
            path += std::u16string(1, u'a' + (i / 26) % 26) + std::u16string(1, u'a' + (i / 676) % 26);
            e->target.path = path;
            e->target.attributes[0x2005A6] = wide(path);
            e->target.attributes[0x200368].set_payload(sha.data(), sha.size(), Rvn::ATTR_TYPE_BUFFER);
            e->target.attributes[0x200A94] = u32(70);
            e->target.attributes[0x408094] = u32(1200);
            graph->AddFileEvent(e);
        }
    }
};

// Built on the first call and kept until exit, so both runs export the same graph and the cost of
// filling it stays out of the timed loop.
Story& story() {
    static Story s;
    return s;
}

void Export(benchmark::State& state) {
    Story& s = story();
    const bool pii = state.range(0) != 0;
    // These are the ids under which the constructor stored the path and the command line; a change
    // to one place needs the same change in the other.
    Rvn::AllowedIds allowed{0x2005A6, 0x2063A6};
    std::size_t bytes = 0;
    for (auto _ : state) {
        // A new filter is made for each export, so its construction counts in the measured time.
        std::shared_ptr<Rvn::GraphFilter> filter;
        if (pii)
            filter = std::make_shared<Rvn::GraphFilterPII>(Rvn::ReportPiiTable(), allowed);
        else
            filter = std::make_shared<Rvn::GraphFilterNone>();
        std::string text = Rvn::ExportStoryForEntity(s.graph, s.process, 1.0, 0, filter);
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["document_bytes"] = static_cast<double>(bytes);
    // Items are events, not exports, so the rate reads as events per second.
    state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(Export)->Arg(0)->Arg(1)->ArgNames({"pii"})->Unit(benchmark::kMillisecond);

}  // namespace
