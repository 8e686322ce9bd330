// File events to verdict through the scan program table: each event gets or makes the
// program of its path, waits for its local rule run on the provider's pool (a rules
// double that answers at once) and finishes it. Reports events per second for 1, 4 and
// 16 calling threads, each on paths of its own.
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "reputation/interfaces/results.h"
#include "reputation/provider/model/objects/reputation_objects.h"
#include "reputation/provider/model/programs/tests/engine_double.h"

namespace {

void BM_FileEventsToVerdict(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    constexpr int kEventsPerThread = 500;
    EngineDouble engine;
    engine.make_file_object = [](const char16_t* path, const void*, const Rvn::QPID& actor) {
        return make_test_file_object(path, actor);
    };
    engine.rules = [](Rvn::RuleRunRecord& record, Rvn::IRvnBaseObject*, Rvn::IRvnBaseObject& object,
                      std::int32_t*) {
        object.SetReputation(85);
        record.rule_id = 7;
        return 0;
    };
    auto pool = Rvn::make_pool(32);
    {
        ScanProgramTable table(&engine, pool);
        engine.table = &table;
        std::int64_t events = 0;
        for (auto _ : state) {
            std::vector<std::thread> workers;
            for (int t = 0; t < threads; ++t)
                workers.emplace_back([&, t] {
                    Rvn::FullEventRecord event{};
                    event.size = sizeof event;
                    for (int i = 0; i < kEventsPerThread; ++i) {
                        std::u16string path = u"C:\\bench\\" + std::u16string(1, u'a' + t % 26) + u"\\" +
                                              std::u16string(1, u'0' + i % 10) + u"file" +
                                              std::u16string(1, static_cast<char16_t>(u'A' + (i / 10) % 26));
                        TargetEx target(path.c_str(), nullptr);
                        RvnResultImpl* result = RvnResultImpl::create();
                        table.evaluate_program(target, event, 0, false, 0, *result);
                        bool answer = false;
                        table.finish_program(target, answer, false);
                        result->Release();
                    }
                });
            for (auto& w : workers) w.join();
            events += static_cast<std::int64_t>(threads) * kEventsPerThread;
        }
        state.SetItemsProcessed(events);
        table.stop();
        engine.table = nullptr;
    }
    pool->Stop(true);
}
BENCHMARK(BM_FileEventsToVerdict)->Arg(1)->Arg(4)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
