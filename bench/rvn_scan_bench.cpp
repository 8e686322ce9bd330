// The reputation component's `ScanFile` (RvnComponent over the one RvnApi binding) against
// direct calls to the provider's GetReputation with the same targets, on 1, 4 and 16
// threads: full queries (flags 0) and cache-only ones (1, the scan queue's first query).
// The provider is the staging tree's signed libRvnProvider.so in an install folder of
// the benchmark's own, started as the service starts it (the binding's load step and
// start-up, the rules content library, the communicator's signed double in the
// communicator's place, so no lookup leaves the machine); the direct side takes its
// provider reference from the binding, as the reputation scanner component gets one.
// Each call gets a fresh scan event (made outside the timed part) for one of 64
// distinct ELF files; the corpus is queried once before timing, so both sides meet the
// provider's warm cache. Reports calls per second and each thread's p50/p99 latency
// (averaged over the threads); calls per second include making the events. Log lines
// go to the core logger at its configured level, as in the service.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench/rig_main.h"
#include "host/registry/registry.h"
#include "host/trust/system_path.h"
#include "service/ComponentManager/component.h"
#include "service/onaccess/file_sensor_event.h"
#include "service/onaccess/scan_result.h"
#include "service/reputation/rvn_api.h"
#include "service/reputation/rvn_component.h"
#include "service/reputation/tests/fakes.h"
#include "service/reputation/ztk_settings.h"
#include "testing/testing.h"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

constexpr int kTargets = 64;

using rvn_test::SettingsComponent;

// Takes the provider reference the binding hands a reputation scanner at its start.
struct ProviderTap final : halvo::IZtkScannerStart {
    IRvnProvider_Internal* provider = nullptr;
    bool Initialize(halvo::rvn_provider_holder& holder, halvo::ZtkHelpers&) override {
        provider = std::exchange(holder.provider, nullptr);
        return provider != nullptr;
    }
};

struct Rig {
    halvo::testing::PrivateRoot root;
    halvo::testing::TempDir install{"halvo-rvn-bench-install"};
    halvo::testing::TempDir files{"halvo-rvn-bench-files"};
    rvn_test::MapSettings settings;
    halvo::RvnComponent component;
    ProviderTap tap;
    std::vector<std::u16string> targets;
    std::string error;

    Rig() {
        SettingsComponent::target = &settings;
        halvo::ComponentFactory::Instance().Register(halvo::kSettingsManagerComponent, [](halvo::ManagerRef) {
            return halvo::ComponentResult{{}, std::make_unique<SettingsComponent>()};
        });
        if (!halvo::KtnClientSettings::WriteDefaultCredentials(&settings)) {
            error = "no default credentials";
            return;
        }
        // The service's install folder: the signed provider, its runtime, the rules content
        // under the name the provider loads, the communicator's double.
        const fs::path stage = halvo::testing::staging_install_dir();
        const std::pair<fs::path, const char*> libraries[] = {{stage / "libRvnProvider.so", "libRvnProvider.so"},
                                                              {stage / "libRvnRts.so", "libRvnRts.so"},
                                                              {stage / "libRvnContent.so", "libRvnCoreRules.so"},
                                                              {RVN_COMMUNICATOR_DOUBLE, "libRvnCommunicator.so"}};
        for (const auto& [from, to] : libraries) {
            std::error_code ec;
            fs::copy_file(from, install / to, fs::copy_options::overwrite_existing, ec);
            if (!ec)
                fs::copy_file(from.string() + ".sig", install / (std::string(to) + ".sig"),
                              fs::copy_options::overwrite_existing, ec);
            if (ec) {
                error = "cannot copy " + from.string();
                return;
            }
        }
        if (!rvn_test::set_install_dirs(install.path(), stage)) {
            error = "cannot write the install folders";
            return;
        }
        // Distinct files: one program with a different tail each.
        const std::string program = halvo::testing::read_file("/bin/true");
        for (int i = 0; i < kTargets; ++i) {
            const fs::path p = files / ("program" + std::to_string(i));
            halvo::testing::write_file(p, program + "tail " + std::to_string(i));
            targets.push_back(host::trust::system_path_from_linux(p).value_or(u""));
        }
        if (!component.Initialize()) {
            error = "the provider library did not load";
            return;
        }
        component.InitRvn();  // false without the background scan component; the provider starts all the same
        std::uint32_t status = 0;
        if (!component.get_rvn_api()->IsInitialized(status) || !component.get_rvn_api()->InitializeZtkScanner(tap)) {
            error = "the provider did not start";
            return;
        }
        for (const auto& t : targets) {
            halvo::ScanResult r;
            component.ScanFile(event_for(t), r, 0);
        }
    }
    ~Rig() {
        if (tap.provider) tap.provider->Release();
        component.Shutdown();
        halvo::ComponentManager::Instance()->Shutdown();
    }

    static std::shared_ptr<halvo::PyxFileSensorEvent> event_for(const std::u16string& path) {
        auto event = std::make_shared<halvo::PyxFileSensorEvent>();
        event->Init(path, 0);
        return event;
    }
};

Rig* g_rig = nullptr;

double percentile(std::vector<double>& v, double p) {
    if (v.empty()) return 0;
    const auto k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
    return v[k];
}

// One query of the given side; false when it failed.
bool query(bool through_component, const std::shared_ptr<halvo::PyxFileSensorEvent>& event, std::uint32_t flags,
           std::vector<double>& us) {
    if (through_component) {
        halvo::ScanResult result;
        const auto start = clock_type::now();
        g_rig->component.ScanFile(event, result, flags);
        us.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - start).count());
        return result.has(halvo::scanner_type::Rvn);
    }
    const std::u16string path(event->GetObjectPath());
    Rvn::Target target;
    target.kind = Rvn::kTargetPath;
    target.identifier = reinterpret_cast<std::uintptr_t>(path.c_str());
    target.context = reinterpret_cast<const void*>(static_cast<std::uintptr_t>(event->GetAuxiliaryValue()));
    IRvnProviderV1::Result* result = nullptr;
    const auto start = clock_type::now();
    const std::uint32_t code = g_rig->tap.provider->GetReputation(&target, event->GetEventInfo(), flags, &result);
    if (result) result->Release();
    us.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - start).count());
    return !(code & 0x80000000u);
}

// args: side (1 component ScanFile, 0 direct provider call), query flags.
void BM_Reputation(benchmark::State& state) {
    if (!g_rig || !g_rig->error.empty()) {
        state.SkipWithError(g_rig ? g_rig->error.c_str() : "no rig");
        return;
    }
    const bool through_component = state.range(0) != 0;
    const auto flags = static_cast<std::uint32_t>(state.range(1));
    std::vector<double> us;
    us.reserve(1 << 16);
    std::size_t next = static_cast<std::size_t>(state.thread_index()) * 7;
    double failed = 0;
    for (auto _ : state) {
        auto event = Rig::event_for(g_rig->targets[next++ % kTargets]);
        if (!query(through_component, event, flags, us)) ++failed;
    }
    state.counters["calls_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["p50_us"] = benchmark::Counter(percentile(us, 0.50), benchmark::Counter::kAvgThreads);
    state.counters["p99_us"] = benchmark::Counter(percentile(us, 0.99), benchmark::Counter::kAvgThreads);
    state.counters["failed"] = benchmark::Counter(failed);
}
BENCHMARK(BM_Reputation)
    ->ArgNames({"component", "flags"})
    ->ArgsProduct({{1, 0}, {0, 1}})
    ->Threads(1)
    ->Threads(4)
    ->Threads(16)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

}  // namespace

// Its own main: the provider starts once, before the benchmarks, and is shut down as the
// service shuts it down before the program ends.
int main(int argc, char** argv) { return run_benchmarks_with(g_rig, argc, argv); }
