// The process-envelope rules of one process creation (every rule of the event) through the
// rules host, the data provider host and process objects, with the new process's parent
// 1, 20 or 199 creations deep; the anchor runs the same events with every rule disabled.
// One thread and four at once (each its own chain, one content).
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "reputation/engine/providers/host/data_provider_host.h"
#include "reputation/engine/rules/rules_host.h"
#include "reputation/engine/rules/tests/rules_test_support.h"
#include "reputation/provider/model/objects/reputation_objects.h"
#include "testing/testing.h"

namespace {

using namespace Rvn;

struct Env {
    halvo::testing::PrivateRoot root;
    std::shared_ptr<CRvnDataProviderHost> source = std::make_shared<CRvnDataProviderHost>();
    RvnEventManager manager;
    bool loaded = false;

    Env() {
        loaded = manager.Initialize(rules_test::wide(RVN_ENVELOPE_PROBE), 1, 214, FivePartVersion{{2, 1, 4, 1590, 1}},
                                    FivePartVersion{}, source) == 0;
    }
};

Env& env() {
    static Env e;
    return e;
}

std::unique_ptr<RvnProcessObject> process(const char16_t* image, std::uint32_t pid) {
    const QPID own{pid, 0, 1};
    return std::make_unique<RvnProcessObject>(own, own, std::make_unique<RvnFileObject>(image, nullptr, 0, own),
                                              nullptr, nullptr, 0);
}

void run(RvnEventManager& m, IRvnBaseObject* parent, IRvnBaseObject* child, const RuleNumberSet& disabled) {
    RuleRunRecord record{};
    record.event_id = RVN_EVENT_CREATE_PROCESS_POST;
    std::vector<BetaRuleRecord> records;
    m.ExecuteRules(record, RVN_EVENT_CREATE_PROCESS_POST, parent, child, disabled, {}, {}, records);
}

// Args: chain depth of the new process, rules disabled (1) or not (0).
void BM_EnvelopeCreateProcess(benchmark::State& state) {
    Env& e = env();
    if (!e.loaded) {
        state.SkipWithError("the envelope content library did not load");
        return;
    }
    const auto depth = static_cast<std::size_t>(state.range(0));
    RuleNumberSet disabled;
    if (state.range(1))
        for (std::uint32_t n = 300; n <= 328; ++n) disabled.insert(n);
    // The parent's ancestry: word processors and shells, built by the rules themselves.
    std::vector<std::unique_ptr<RvnProcessObject>> chain;
    const std::uint32_t base = 1000 + static_cast<std::uint32_t>(state.thread_index()) * 1000;
    chain.push_back(process(u"D:\\APPS\\LAUNCHER.EXE", base));
    for (std::size_t i = 1; i < depth; ++i) {
        chain.push_back(process(i % 2 ? u"D:\\APPS\\CMD.EXE" : u"D:\\APPS\\WINWORD.EXE", base + i));
        run(e.manager, chain[i - 1].get(), chain[i].get(), {});
    }
    std::uint32_t pid = base + 500;
    for (auto _ : state) {
        state.PauseTiming();
        auto child = process(u"D:\\APPS\\POWERSHELL.EXE", pid++);
        RvnItem line;
        line.id = RVN_ITEM_ID_PROCESS_COMMAND_LINE;
        line.value.set_wstring(u"POWERSHELL.EXE -File D:\\SCRIPTS\\A.PS1");
        child->SetAttribute(line);
        state.ResumeTiming();
        run(e.manager, chain.back().get(), child.get(), disabled);
    }
    state.SetItemsProcessed(state.iterations());  // events per second
}
BENCHMARK(BM_EnvelopeCreateProcess)
    ->ArgsProduct({{1, 20, 199}, {0, 1}})
    ->ArgNames({"depth", "disabled"})
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime();

}  // namespace
