// The shipped rules content's trust rules for a library load (8192): every rule the event
// lists runs to its end over attributes that each hold a value, no verdict stops the list.
// Events per second and the 99th percentile of one event, on one thread and on four at
// once (different targets, one content). Anchor: an event with no rule of the content.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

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
        loaded = manager.Initialize(rules_test::wide(RULES_CONTENT), 1, 300, Rvn::FivePartVersion{{2, 1, 4, 900, 0}},
                                    Rvn::FivePartVersion{}, source) == 0;
    }
};

Env& env() {
    static Env e;
    return e;
}

void run_event(benchmark::State& state, std::uint32_t event) {
    Env& e = env();
    if (!e.loaded) {
        state.SkipWithError("the rules content did not load");
        return;
    }
    Rvn::RvnUrlObject target(u"http://example.test/bench");
    std::vector<Rvn::BetaRuleRecord> records;
    std::vector<double> times;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        Rvn::RuleRunRecord record{};
        record.event_id = event;
        records.clear();
        const std::uint32_t rc = e.manager.ExecuteRules(record, event, nullptr, &target, {}, {}, {}, records);
        times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        if (rc != 0) {
            state.SkipWithError("the rules host refused the event");
            break;
        }
        benchmark::DoNotOptimize(record);
    }
    if (times.empty()) return;
    const auto p99 = times.begin() + static_cast<std::ptrdiff_t>(times.size() * 99 / 100);
    std::nth_element(times.begin(), p99, times.end());
    state.counters["p99_us"] = benchmark::Counter(*p99, benchmark::Counter::kAvgThreads);
    state.counters["events_per_s"] = benchmark::Counter(static_cast<double>(times.size()), benchmark::Counter::kIsRate);
}

void BM_TrustRulesLoadLibrary(benchmark::State& state) { run_event(state, Rvn::RVN_EVENT_LOAD_LIBRARY_PRE); }
void BM_AnchorNoRules(benchmark::State& state) { run_event(state, Rvn::RVN_EVENT_SCAN_AV_OAS_PRE); }
BENCHMARK(BM_TrustRulesLoadLibrary)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_AnchorNoRules)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
