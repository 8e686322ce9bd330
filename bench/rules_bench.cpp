// The rules of one event run by the rules host, on one thread and on four at once
// (different targets, one content):
//  - the test rules library's 40-rule list (39 rules that each read an attribute through
//    GetData, then a final verdict), per event;
//  - the shipped content's trust rules of a library load (8192), each to its end over
//    attributes that all hold a value, in events per second and the 99th percentile of one
//    event, against an event with no rule of the content (the host's own cost).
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

    Env(const std::filesystem::path& library, std::uint32_t product, std::uint32_t number,
        Rvn::FivePartVersion version) {
        loaded = manager.Initialize(rules_test::wide(library), product, number, version, Rvn::FivePartVersion{},
                                    source) == 0;
    }
};

Env& test_rules() {
    static Env e(rules_test::kContent, 16037, 214, Rvn::FivePartVersion{{2, 1, 4, 0, 0}});
    return e;
}

Env& content() {
    static Env e(RULES_CONTENT, 1, 300, Rvn::FivePartVersion{{2, 1, 4, 900, 0}});
    return e;
}

void BM_ExecuteRules40(benchmark::State& state) {
    Env& e = test_rules();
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

void content_event(benchmark::State& state, std::uint32_t event) {
    Env& e = content();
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

void BM_TrustRulesLoadLibrary(benchmark::State& state) { content_event(state, Rvn::RVN_EVENT_LOAD_LIBRARY_PRE); }
void BM_ContentAnchorNoRules(benchmark::State& state) { content_event(state, Rvn::RVN_EVENT_SCAN_AV_OAS_PRE); }
BENCHMARK(BM_TrustRulesLoadLibrary)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_ContentAnchorNoRules)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
