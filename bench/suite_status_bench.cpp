// The status server's GetState round trip from a client process, at 1 and 32 client
// threads, beside its anchor: a direct read of "OASEnabled" through the settings manager
// in the same process. The server (the real status server over the real settings
// manager) runs in a process forked before COM starts here, under a private root.
// Counters p50_us and p99_us are each thread's percentiles of one call's latency,
// averaged over the threads.
#include <benchmark/benchmark.h>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>

#include "bench/bench_support.h"
#include "bench/forked_server.h"
#include "host/com/com.h"
#include "host/registry/registry.h"
#include "host/trust/system_path.h"
#include "service/ComponentManager/settings_manager.h"
#include "service/Utils/orq_config.h"
#include "service/suite_com/announcer.h"
#include "testing/testing.h"

namespace {

std::shared_ptr<halvo::SettingsManager> settings() {
    auto sm = std::make_shared<halvo::SettingsManager>();
    if (!sm->Initialize(std::make_unique<halvo::yss_kol_settings_persistence>(), {})) std::abort();
    return sm;
}

struct ServerProcess {
    halvo::testing::PrivateRoot root;
    std::unique_ptr<bench_support::ForkedServer> process;
    ServerProcess() {
        // The suite's configuration library keeps the settings manager's "KOL".
        const auto folder = *host::trust::system_path_from_linux(halvo::testing::staging_install_dir());
        HKEY k = nullptr;
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, halvo::kOrbeltInstallSettingsKey, 0, nullptr, 0, KEY_WRITE, nullptr,
                            &k, nullptr) != ERROR_SUCCESS)
            std::abort();
        RegSetValueExW(k, u"Install Dir", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                       static_cast<DWORD>((folder.size() + 1) * 2));
        RegCloseKey(k);
        if (!settings()->SetValue(u"OASEnabled", halvo::setting_value::of_bool(true))) std::abort();
        process = std::make_unique<bench_support::ForkedServer>([] {
            static halvo::YssObAnn server(settings());
            return !server.start() && SUCCEEDED(CoResumeClassObjects());
        });
    }
};

ServerProcess& server() {
    static ServerProcess process;
    return process;
}

IVyrObAnnState* state_object() {
    server();
    static IVyrObAnnState* object = [] {
        host::com::ComPtr<IQvClassFactory> factory;
        IVyrObAnnState* o = nullptr;
        if (FAILED(CoGetClassObject(CLSID_VyrObAnnState, CLSCTX_LOCAL_SERVER, nullptr, IQvClassFactory::iid,
                                    reinterpret_cast<void**>(factory.put()))) ||
            FAILED(factory->CreateInstance(IVyrObAnnState::iid, reinterpret_cast<void**>(&o))))
            std::abort();
        return o;
    }();
    return object;
}

void BM_GetState(benchmark::State& state) {
    IVyrObAnnState* object = state_object();
    bench_support::timed(state, [&] {
        ULONG word = 0;
        LONG result = 0;
        if (object->GetState(&word, &result) != S_OK || word != 3) state.SkipWithError("GetState failed");
    });
}
BENCHMARK(BM_GetState)->Threads(1)->Threads(32)->UseRealTime();

// The anchor: what GetState reads, read here directly.
void BM_DirectOasEnabledRead(benchmark::State& state) {
    server();
    static auto sm = settings();
    bench_support::timed(state, [&] {
        bool on = false;
        if (!sm->GetBoolValue(u"OASEnabled", on) || !on) state.SkipWithError("read failed");
    });
}
BENCHMARK(BM_DirectOasEnabledRead)->Threads(1)->Threads(32)->UseRealTime();

}  // namespace
