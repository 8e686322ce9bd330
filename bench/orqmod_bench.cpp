// "Core.Antivirus.RefreshRTSState" through the module host: from the request published on
// the bus to the "Core.Antivirus.RTSState" record, with 1 and 8 requesters (threads, each
// with a bus connection of its own), beside its anchor in the same run: the status
// server's GetState from a client of the benchmark process (what the module asks the
// service for each request). The rig, made once: a private root with the broker, the
// platform service, the staging protection service VyrAVSvc (the status server) and
// halvo-modhost loading OrqMod, as scripts/run starts them; every process it starts dies
// with the benchmark (parent-death signal) and is stopped at its end.
//
// The records are not addressed: one record answers each request, so a requester's call
// ends when as many records have arrived as requests were made up to and including its
// own (an upper bound of its own answer's time when lanes run in parallel).
// Counters p50_us and p99_us: each thread's percentiles of one call, averaged over threads.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/rig_main.h"
#include "platform/messaging/message_bus_client.h"
#include "service/ComponentManager/settings_manager.h"
#include "service/Installer/tests/service_env.h"
#include "service/suite_com/suite_interfaces.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using halvo::testing::ChildProcess;

const std::u16string kRecord = u"Core.Antivirus.RTSState";

fs::path stage(const char* name) { return halvo::testing::staging_install_dir() / name; }

// Started so that it ends with the benchmark, however the benchmark ends.
std::unique_ptr<ChildProcess> start(const std::string& program) {
    return std::make_unique<ChildProcess>(std::vector<std::string>{"setpriv", "--pdeathsig", "KILL", "--", program});
}

struct Rig {
    service_env::Installed installed{halvo::testing::staging_install_dir()};
    std::unique_ptr<ChildProcess> platform, service, modhost;
    std::unique_ptr<Orvik::MessageBus> watcher;
    std::mutex mu;
    std::condition_variable cv;
    std::uint64_t records = 0;
    std::atomic<std::uint64_t> requests{0};
    IVyrObAnnState* state = nullptr;
    std::string error;

    Rig() {
        installed.start_bus();
        platform = start(stage("halvo-platformd").string());
        if (!halvo::yss_kol_settings_persistence().SetValue(u"OASEnabled", halvo::setting_value::of_bool(true))) {
            error = "the configuration store cannot be written";
            return;
        }
        const std::string program = service_env::program();
        if (halvo::testing::run({program, "-i", program}, {}, 120s).exit_code != 0) {
            error = "VyrAVSvc -i failed";
            return;
        }
        service = start(program);
        if (!service_env::wait_running()) {
            error = "the service did not start";
            return;
        }
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        // The status server is up once GetState answers.
        if (!halvo::testing::eventually([&] { return make_state_object(); }, 120s, 100ms)) {
            error = "the status server does not answer";
            return;
        }
        watcher = Orvik::MessageBusClient::getInstance();
        if (!watcher || watcher->subscribe(kRecord, [this](Orvik::Message::Ptr_t) {
                std::lock_guard lock(mu);
                ++records;
                cv.notify_all();
                return Orvik::MODULE_STATUS_SUCCESS;
            }) != Orvik::MODULE_STATUS_SUCCESS) {
            error = "cannot watch the records";
            return;
        }
        modhost = start(stage("halvo-modhost").string());
        // Up once a request is answered; requests sent before it listened are never answered.
        auto probe = Orvik::MessageBusClient::getInstance();
        const bool up = probe && halvo::testing::eventually(
                                     [&] {
                                         std::unique_lock lock(mu);
                                         const std::uint64_t before = records;
                                         lock.unlock();
                                         probe->publish(refresh());
                                         lock.lock();
                                         return cv.wait_for(lock, 1s, [&] { return records > before; });
                                     },
                                     60s);
        std::lock_guard lock(mu);
        requests = records;
        if (!up) error = "halvo-modhost does not answer";
    }
    ~Rig() {
        watcher.reset();
        if (state) state->Release();
        for (auto* p : {&modhost, &service, &platform}) {
            if (!*p) continue;
            (*p)->signal(SIGTERM);
            (*p)->wait(60s);
            p->reset();
        }
    }

    bool make_state_object() {
        host::com::ComPtr<IQvClassFactory> factory;
        return SUCCEEDED(CoGetClassObject(CLSID_VyrObAnnState, CLSCTX_LOCAL_SERVER, nullptr, IQvClassFactory::iid,
                                          reinterpret_cast<void**>(factory.put()))) &&
               SUCCEEDED(factory->CreateInstance(IVyrObAnnState::iid, reinterpret_cast<void**>(&state)));
    }

    static Orvik::Message::Ptr_t refresh() {
        return Orvik::Message::create(u"Core.Antivirus.RefreshRTSState", u"orqmod-bench", u"{}");
    }
    // One request; true once the records have caught up with it.
    bool request(Orvik::MessageBus& bus, std::chrono::milliseconds timeout = 10s) {
        const std::uint64_t ticket = ++requests;
        if (bus.publish(refresh()) != Orvik::MODULE_STATUS_SUCCESS) return false;
        std::unique_lock lock(mu);
        return cv.wait_for(lock, timeout, [&] { return records >= ticket; });
    }
};

Rig* rig = nullptr;

void BM_RefreshRTSStateThroughTheModuleHost(benchmark::State& state) {
    if (!rig->error.empty()) {
        state.SkipWithError(rig->error.c_str());
        return;
    }
    auto bus = Orvik::MessageBusClient::getInstance();
    if (!bus) {
        state.SkipWithError("no bus connection");
        return;
    }
    bench_support::timed(state, [&] {
        if (!rig->request(*bus)) state.SkipWithError("no record within 10 s");
    });
}
BENCHMARK(BM_RefreshRTSStateThroughTheModuleHost)->Threads(1)->Threads(8)->UseRealTime();

// The anchor: the status server's GetState, asked directly.
void BM_DirectGetState(benchmark::State& state) {
    if (!rig->error.empty()) {
        state.SkipWithError(rig->error.c_str());
        return;
    }
    bench_support::timed(state, [&] {
        ULONG word = 0;
        LONG result = 0;
        if (rig->state->GetState(&word, &result) != S_OK) state.SkipWithError("GetState failed");
    });
}
BENCHMARK(BM_DirectGetState)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return run_benchmarks_with(rig, argc, argv); }
