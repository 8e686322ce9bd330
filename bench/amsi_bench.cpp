// Memory scans on the running service (the staging VyrAVSvc with the real engine,
// on a private root): the latency of one enqueue_stream and its wait_for from a client
// process over host/com, for 1 KiB, 4 KiB and 1 MiB buffers, from 1 and 32 threads at once;
// the same buffers through the provider library AmsiLink in this process; and,
// in the same run, clamscan reading the same bytes from its standard input with the same
// signature files (a new process per scan: its database load is part of its time).
//
// Run by hand, e.g.
//   build-opt/bench/amsi_bench --benchmark_filter=Amsi
#include <benchmark/benchmark.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <chrono>
#include <string>
#include <vector>

#include "amsi/amsi_link.h"
#include "amsi/tests/test_stream.h"
#include "bench/bench_support.h"
#include "host/amsi/interfaces.h"
#include "host/loader/loader.h"
#include "host/com/com.h"
#include "service/ComponentManager/settings_fetcher.h"
#include "service/Installer/tests/service_env.h"
#include "service/Utils/orq_config_object.h"
#include "service/ods_com/ods_interfaces.h"

namespace {

using namespace std::chrono_literals;

// Content no signature matches, the same for every scan of a size.
std::vector<BYTE> buffer_of(std::size_t size) {
    std::vector<BYTE> bytes(size);
    std::uint32_t x = 2463534242u;
    for (auto& b : bytes) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        b = static_cast<BYTE>('a' + x % 26);
    }
    return bytes;
}

struct Env {
    service_env::Installed installed{halvo::testing::staging_install_dir()};
    std::unique_ptr<halvo::testing::ChildProcess> service;
    std::string error;

    Env() {
        installed.start_bus();
        service_env::enable_text_log(installed.root);
        // Every buffer of the benchmark scanned whole, 32 clients at once never refused.
        if (FAILED(halvo::load_orq_config_object())) {
            error = "no configuration library";
            return;
        }
        auto settings = halvo::make_kol_settings_fetcher();
        if (settings->set_bool(u"amsi_memory_scan_master_enabled", true) != S_OK ||
            settings->set_int(u"amsi_max_concurrent_scans", 64) != S_OK) {
            error = "could not write the scan settings";
            return;
        }
        const std::string program = service_env::program();
        if (halvo::testing::run({program, "-i", program}).exit_code != 0) {
            error = "VyrAVSvc -i failed";
            return;
        }
        service = std::make_unique<halvo::testing::ChildProcess>(std::vector<std::string>{program});
        if (!halvo::testing::eventually(
                [&] { return service_env::all_logs(installed.root.logs()).find("Started ODS component") != std::string::npos; },
                180s, 100ms))
            error = "the service did not start";
    }
    ~Env() {
        if (!service) return;
        service->signal(SIGTERM);
        service->wait(60s);
    }
};

Env& env() {
    static Env e;
    return e;
}

// A provider object of the staged libAmsiLink.so, loaded once through the verified loader.
IAntimalwareProvider* amsi_link_provider() {
    static const HMODULE module = LoadLibraryExW(
        host::trust::system_path_from_linux(halvo::testing::staging_install_dir() / "libAmsiLink.so")->c_str(), nullptr,
        0);
    auto get = module ? reinterpret_cast<HRESULT (*)(REFCLSID, REFIID, void**)>(GetProcAddress(module, "DllGetClassObject"))
                      : nullptr;
    IClassFactory* factory = nullptr;
    if (!get || FAILED(get(CLSID_AMScannerAPI, IID_IClassFactory, reinterpret_cast<void**>(&factory)))) return nullptr;
    IAntimalwareProvider* provider = nullptr;
    factory->CreateInstance(nullptr, IAntimalwareProvider::iid, reinterpret_cast<void**>(&provider));
    factory->Release();
    return provider;
}

// One enqueue_stream and its wait_for per iteration, on this thread's own proxy.
void BM_AmsiStreamScan(benchmark::State& state) {
    if (!env().error.empty()) {
        state.SkipWithError(env().error.c_str());
        return;
    }
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    const std::vector<BYTE> bytes = buffer_of(static_cast<std::size_t>(state.range(0)));
    host::com::ComPtr<IQvClassFactory> factory;
    host::com::ComPtr<IQvObODS5> ods;
    HRESULT hr = CoGetClassObject(CLSID_CoQvObODS, CLSCTX_LOCAL_SERVER, nullptr, IQvClassFactory::iid,
                                  reinterpret_cast<void**>(factory.put()));
    if (SUCCEEDED(hr)) hr = factory->CreateInstance(IQvObODS5::iid, reinterpret_cast<void**>(ods.put()));
    if (FAILED(hr)) {
        state.SkipWithError("the scan service object cannot be created");
        CoUninitialize();
        return;
    }
    BSTR app = SysAllocString(u"amsi_bench"), process = SysAllocString(u"amsi_bench"), parent = SysAllocString(u"sh");
    std::int64_t failed = 0, detected = 0;
    std::vector<double> us;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto stream = host::com::ComPtr<IStream>::adopt(SHCreateMemStream(bytes.data(), static_cast<UINT>(bytes.size())));
        amsi_stream_metadata_abi_ metadata{app, process, parent, static_cast<ULONGLONG>(getpid()), 1, bytes.size()};
        ULONGLONG id = 0;
        scan_response_info_abi_ response{};
        if (FAILED(ods->enqueue_stream(stream.get(), &metadata, 0, 1, 0, &id)) ||
            FAILED(ods->wait_for(id, 30000, &response))) {
            ++failed;
            continue;
        }
        detected += response.reputation >= 1 && response.reputation <= 15;
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(us.begin(), us.end());
    auto at = [&](double q) { return us.empty() ? 0.0 : us[static_cast<std::size_t>(q * (us.size() - 1))]; };
    state.counters["p50_us"] = benchmark::Counter(at(0.50), benchmark::Counter::kAvgThreads);
    state.counters["p99_us"] = benchmark::Counter(at(0.99), benchmark::Counter::kAvgThreads);
    state.counters["failed"] = benchmark::Counter(static_cast<double>(failed), benchmark::Counter::kAvgThreads);
    state.counters["detected"] = benchmark::Counter(static_cast<double>(detected), benchmark::Counter::kAvgThreads);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
    SysFreeString(app), SysFreeString(process), SysFreeString(parent);
    ods.reset();
    factory.reset();
    CoUninitialize();
}
BENCHMARK(BM_AmsiStreamScan)->ArgName("bytes")->Arg(1024)->Arg(4096)->Arg(1 << 20)->Threads(1)->Threads(32)
    ->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// One buffer through the provider library AmsiLink in this process (IAntimalwareProvider::Scan:
// the attributes, the copy into a memory stream, enqueue_stream and wait_for), each
// thread with its own scanner; p50 and p99 of one call's latency on each thread.
void BM_AmsiProviderScan(benchmark::State& state) {
    if (!env().error.empty()) {
        state.SkipWithError(env().error.c_str());
        return;
    }
    IAntimalwareProvider* provider = amsi_link_provider();
    if (!provider) {
        state.SkipWithError("libAmsiLink.so cannot be loaded");
        return;
    }
    const std::vector<BYTE> bytes = buffer_of(static_cast<std::size_t>(state.range(0)));
    amsi_test::TestStream stream(bytes.data(), bytes.size(), u"amsi_bench");
    std::vector<double> us;
    std::int64_t malware = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        AMSI_RESULT result = AMSI_RESULT_NOT_DETECTED;
        provider->Scan(&stream, &result);
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        malware += AmsiResultIsMalware(result);
    }
    std::sort(us.begin(), us.end());
    auto at = [&](double q) { return us.empty() ? 0.0 : us[static_cast<std::size_t>(q * (us.size() - 1))]; };
    state.counters["p50_us"] = benchmark::Counter(at(0.50), benchmark::Counter::kAvgThreads);
    state.counters["p99_us"] = benchmark::Counter(at(0.99), benchmark::Counter::kAvgThreads);
    state.counters["malware"] = benchmark::Counter(static_cast<double>(malware), benchmark::Counter::kAvgThreads);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
    provider->Release();
}
BENCHMARK(BM_AmsiProviderScan)->ArgName("bytes")->Arg(1024)->Arg(1 << 20)->Threads(1)->Threads(32)->UseRealTime()
    ->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// The anchor: clamscan on the same bytes from its standard input.
void BM_ClamscanStdinSameBytes(benchmark::State& state) {
    if (!bench_support::have_clamscan()) {
        state.SkipWithError("clamscan is not installed");
        return;
    }
    const std::vector<BYTE> bytes = buffer_of(static_cast<std::size_t>(state.range(0)));
    const std::string input(bytes.begin(), bytes.end());
    for (auto _ : state) {
        auto r = bench_support::clamscan_same_signatures("-", false, 120s, input);
        if (r.exit_code != 0) {
            state.SkipWithError(("clamscan failed: " + r.err.substr(0, 200)).c_str());
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ClamscanStdinSameBytes)->ArgName("bytes")->Arg(1024)->Arg(4096)->Arg(1 << 20)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
