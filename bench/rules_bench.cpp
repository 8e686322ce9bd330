// The rules of one event run by the rules host: the test rules library's 40-rule list
// (39 rules that each read an attribute through GetData, then a final verdict), per
// event, on one thread and on four at once (different targets, one content).
#include <benchmark/benchmark.h>

#include <memory>

#include "reputation/engine/rules/rules_host.h"
#include "reputation/engine/rules/tests/rules_test_support.h"
#include "reputation/provider/model/objects/reputation_objects.h"
#include "testing/testing.h"

namespace {

struct Env {
    halvo::testing::PrivateRoot root;
    std::shared_ptr<rules_test::DataSource> source = std::make_shared<rules_test::DataSource>();
    Rvn::RvnEventManager manager;
    bool loaded = false;

    Env() {
        loaded = manager.Initialize(rules_test::wide(rules_test::kContent), 16037, 214,
                                    Rvn::FivePartVersion{{2, 1, 4, 0, 0}}, Rvn::FivePartVersion{}, source) == 0;
    }
};

Env& env() {
    static Env e;
    return e;
}

void BM_ExecuteRules40(benchmark::State& state) {
    Env& e = env();
    if (!e.loaded) {
        state.SkipWithError("the test rules library did not load");
        return;
    }
    Rvn::RvnUrlObject target(u"http://example.test/bench");
    std::vector<Rvn::BetaRuleRecord> records;
    for (auto _ : state) {
        Rvn::RuleRunRecord record{};
        record.event_id = Rvn::RVN_EVENT_CREATE_PROCESS_PRE;
        const std::uint32_t rc = e.manager.ExecuteRules(record, Rvn::RVN_EVENT_CREATE_PROCESS_PRE, nullptr, &target,
                                                        {}, {}, {}, records);
        if (rc != 0 || record.rule_id == 0) {
            state.SkipWithError("the rules did not decide");
            break;
        }
        benchmark::DoNotOptimize(record);
    }
    state.SetItemsProcessed(state.iterations() * 40);  // rules per second
}
BENCHMARK(BM_ExecuteRules40)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
