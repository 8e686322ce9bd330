// The reputation provider's two hot calls, PublishSystemEvent and GetReputation, on 1, 4
// and 16 threads over an engine host that answers at once, against the same operations
// called straight on that engine host: what the provider's checks, copies, locks and
// result objects cost per call. Reports p50 and p99 latency and calls per second.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "reputation/interfaces/records.h"
#include "reputation/interfaces/results.h"
#include "reputation/interfaces/targets.h"
#include "reputation/provider/factory.h"
#include "reputation/provider/scanner.h"
#include "reputation/provider/tests/doubles.h"

namespace {

using namespace rvn_provider;
using Clock = std::chrono::steady_clock;

// The doubles' engine host with the event and query operations answering at once.
class InstantHost final : public testing::ForwardingHost {
public:
    using ForwardingHost::ForwardingHost;
    // Zero is the value call() counts as success, so the two event overrides cost next to nothing
    // and report no failure.
    std::int32_t on_file_create(const EventRecordCopy&) override { return 0; }
    std::int32_t on_file_open(const EventRecordCopy&) override { return 0; }
    // Fills the caller's result before returning, so the provider still has a reputation of 30 and
    // a code of 0 to hand on.
    std::int32_t evaluate_path_query(const TargetEx&, const EventRecordCopy&, bool, bool, bool,
                                     RvnResultImpl& result) override {
        result.reputation = 30;
        result.code = 0;
        return 0;
    }
};

class InstantSeam final : public testing::ForwardingSeam {
public:
    // Borrowed: the object belongs to the unique_ptr that wrap() returns. Stays null until wrap()
    // has received a real host.
    InstantHost* host = nullptr;

protected:
    std::unique_ptr<IEngineHost> wrap(std::unique_ptr<IEngineHost> made, SampleCallback, void*,
                                      std::shared_ptr<Rvn::IThreadPool>) override {
        if (!made) return nullptr;
        auto instant = std::make_unique<InstantHost>(std::move(made));
        // Taken before ownership leaves with the return, so the host benchmarks call the very
        // object that was handed to the provider.
        host = instant.get();
        return instant;
    }
};

// One started provider for the whole program.
struct Provider {
    // The order matters: the doubles go in first, the seam then keeps the engine neighbour found
    // there as its inner one and takes its place, and only after that is the provider created and
    // initialized. The attribute bag must exist before the block that carries its pointer.
    Provider() {
        testing::controls().reset();
        testing::install_doubles(&platform);
        seam.inner = neighbours().engine;
        neighbours().engine = &seam;
        factory = create_factory();
        factory->CreateObject(3, 1, reinterpret_cast<void**>(&bag));
        block = {64, 16037, 0, testing::kSettings, u"2.5.0.17", testing::kEventIds, 6, 0, bag, 0};
        void* out = nullptr;
        factory->CreateObject(1, 204, &out);
        provider = static_cast<IRvnProvider_Internal*>(out);
        // The left side runs first, so seam.host is read only after Initialize has succeeded; a
        // provider that came up without the instant host does not count as ready.
        ready = provider->Initialize(&block) == 0 && seam.host;
    }
    testing::AcceptingPlatform platform;
    // neighbours().engine holds this member's address, so the Provider must stay where it was
    // built.
    InstantSeam seam;
    Rvn::IFactory* factory = nullptr;
    Rvn::IAttributeBag* bag = nullptr;
    Rvn::ConfigBlock block{};
    IRvnProvider_Internal* provider = nullptr;
    bool ready = false;
};
Provider& provider() {
    // Built on first use. run() asks for it before its timing starts, so later calls from the
    // workers find it made.
    static Provider p;
    return p;
}

// The record only borrows its strings. The context and first text are static, but `path` must
// outlive the record and whatever reads it.
Rvn::CompactEventRecord file_event(const char16_t* path) {
    static const char16_t context[] = u"sensor";
    Rvn::CompactEventRecord r{};
    r.size = 104;
    r.kind = 1;
    r.context = context;
    r.first_text = u"C:\\Windows\\explorer.exe";
    r.initiator_pid = 10;
    r.initiator_value = 4;
    r.object_kind = 1;
    r.operation = 0x4;
    r.object_path = path;
    return r;
}

// Two pairs: publish is compared with host_event, and query with host_query.
enum class Call { publish, query, host_event, host_query };

// One call of the kind on the thread's own path; false when it failed.
bool call(Call kind, const std::u16string& path, const Rvn::CompactEventRecord& event, const EventRecordCopy& copy,
          const TargetEx& target) {
    auto& p = provider();
    switch (kind) {
        case Call::publish:
            return p.provider->PublishSystemEvent(&event, 0) == 0;
        case Call::query: {
            // The target and the event copy are built inside the timed call, so their small cost
            // counts towards the query latency.
            Rvn::Target t;
            t.kind = Rvn::kTargetPath;
            t.identifier = reinterpret_cast<std::uintptr_t>(path.c_str());
            auto query_event = event;
            // The query passes a size of 96 where file_event() sets 104; changing a copy leaves
            // the thread's event as it was for the next call.
            query_event.size = 96;
            IRvnProviderV1::Result* out = nullptr;
            bool ok = p.provider->GetReputation(&t, &query_event, 0, &out) == 0 && out;
            // Released whenever a result came back, even beside a failing return code, so failed
            // calls do not leak.
            if (out) out->Release();
            return ok;
        }
        case Call::host_event:
            return p.seam.host->on_file_open(copy) == 0;
        case Call::host_query: {
            auto* result = RvnResultImpl::create();
            // The shared lock spans the evaluation, and creating and releasing the result is timed
            // too, so this baseline includes those costs.
            p.seam.host->lock_shared();
            bool ok = p.seam.host->evaluate_path_query(target, copy, false, false, false, *result) == 0;
            p.seam.host->unlock_shared();
            result->Release();
            return ok;
        }
    }
    return false;
}

void run(benchmark::State& state, Call kind) {
    auto& p = provider();
    if (!p.ready) {
        state.SkipWithError("the provider did not start over the doubles");
        return;
    }
    const int threads = static_cast<int>(state.range(0));
    constexpr int kCalls = 20000;
    std::vector<double> all;
    double seconds = 0;
    int failed = 0;
    for (auto _ : state) {
        // Sized before the workers start and not resized while they run, so each thread writes to
        // its own element without a lock.
        std::vector<std::vector<double>> samples(threads);
        std::vector<int> failures(threads, 0);
        // The span up to the last join covers thread start and per-thread setup as well, so calls
        // per second is slightly lower than the call latencies alone would give.
        auto begin = Clock::now();
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                // Gives each thread its own path: thread 0 uses filea.exe and thread 15 filep.exe.
                // Names would repeat from thread 26 on.
                std::u16string path = u"C:\\bench\\file" + std::u16string(1, char16_t(u'a' + t % 26)) + u".exe";
                auto event = file_event(path.c_str());
                // The host's copies are made once per thread, outside the timed calls, so the host
                // benchmarks do not pay for the conversion.
                EventRecordCopy copy;
                EventRecordCopy::from_event_record(copy, event);
                Rvn::Target public_target;
                public_target.kind = Rvn::kTargetPath;
                public_target.identifier = reinterpret_cast<std::uintptr_t>(path.c_str());
                auto target = make_target_copy(public_target);
                auto& mine = samples[t];
                // Reserving up front keeps reallocations out of the sampling loop.
                mine.reserve(kCalls);
                for (int i = 0; i < kCalls; ++i) {
                    auto start = Clock::now();
                    if (!call(kind, path, event, copy, *target)) ++failures[t];
                    mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
                }
            });
        }
        for (auto& w : workers) w.join();
        seconds += std::chrono::duration<double>(Clock::now() - begin).count();
        for (auto& s : samples) all.insert(all.end(), s.begin(), s.end());
        for (int f : failures) failed += f;
    }
    if (failed) state.SkipWithError("calls failed");
    std::sort(all.begin(), all.end());
    // Picks from the sorted samples by a truncated index. One thread over 3 iterations gives
    // 60,000 samples, so p99 is index 0.99 * 59,999 = 59,399. No samples gives 0.
    auto at = [&](double q) { return all.empty() ? 0.0 : all[static_cast<std::size_t>(q * (all.size() - 1))]; };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
    state.counters["calls_per_s"] = seconds > 0 ? static_cast<double>(all.size()) / seconds : 0;
}

void BM_PublishSystemEvent(benchmark::State& s) { run(s, Call::publish); }
void BM_HostFileOpen(benchmark::State& s) { run(s, Call::host_event); }
void BM_GetReputation(benchmark::State& s) { run(s, Call::query); }
void BM_HostPathQuery(benchmark::State& s) { run(s, Call::host_query); }
// Arg is the number of workers run() starts itself, not the library's own thread count. Real time
// is used because the work happens on those workers, not on the benchmark's thread.
BENCHMARK(BM_PublishSystemEvent)->Arg(1)->Arg(4)->Arg(16)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostFileOpen)->Arg(1)->Arg(4)->Arg(16)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetReputation)->Arg(1)->Arg(4)->Arg(16)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostPathQuery)->Arg(1)->Arg(4)->Arg(16)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
