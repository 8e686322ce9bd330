// Cloud file lookups through libRvnCommunicator.so (loaded as the engine host loads it)
// against an HTTPS server on 127.0.0.1:443 in a network namespace of the benchmark's own:
// answered lookups per second, failed ones, and per-thread p50 and p99 of the answered
// ones (averaged over the threads) on 1, 8 and
// 32 threads, with gzip request bodies off and on, and with a black-holed proxy and direct
// fallback allowed ("fallback"; time-outs of 500 ms). The anchor, in the same run: the
// same signed POSTs (one recorded lookup's headers and body) sent with bare libcurl, one
// handle per thread. Needs root (the namespace and port 443).
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "communicator/tests/library_fixtures.h"
#include "testing/https/cloud.h"
#include "testing/testing.h"

namespace {

using namespace halvo::testing::https;
using Clock = std::chrono::steady_clock;

// What main sets up before the benchmarks run and what they reach through g_env. The unique_ptr
// members clean up after themselves on an early return, while communicator is a plain pointer that
// main hands back with Release.
struct Environment {
    std::unique_ptr<halvo::testing::PrivateRoot> root;
    std::unique_ptr<halvo::testing::https::InstalledCloudAnchor> anchor;
    std::unique_ptr<PrivateNetwork> net;
    std::unique_ptr<HttpsServer> server;
    std::unique_ptr<ConnectProxy> black_hole;
    Rvn::IZtkServerCommunication* communicator = nullptr;
    Request recorded;  // one lookup as the library sent it
    std::string ca_file;
};
// Points at the Environment on main's stack. It is set before the benchmarks run, and they use it
// without a null check.
Environment* g_env = nullptr;

// Sorts the samples in place and picks by index: with 200 samples p50 is us[100] and p99 is
// us[198]; with one sample both are us[0]. Integer division keeps the index below the size. With
// no samples no counter is set, so a run in which every lookup failed shows no percentiles.
void Percentiles(benchmark::State& state, std::vector<double>& us) {
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = benchmark::Counter(us[us.size() / 2], benchmark::Counter::kAvgThreads);
    state.counters["p99_us"] = benchmark::Counter(us[us.size() * 99 / 100], benchmark::Counter::kAvgThreads);
}

// Builds fresh records for each call, so the proxy and short time-outs of a fallback run do not
// carry over into the next run. Update then applies them to the live library without a restart.
void Configure(bool gzip, bool fallback) {
    communicator_tests::Records records(true, false, u"127.0.0.1");
    records.r.cloud.compression = gzip;
    if (fallback) {
        const std::string proxy = g_env->black_hole->address();
        // Widens the address char by char, which is right for ASCII text only.
        records.r.cloud.connection.proxy_server = std::u16string(proxy.begin(), proxy.end());
        records.r.cloud.connection.allow_direct_fallback = 1;
        records.r.cloud.timeouts = {500, 500, 500, 500};
    }
    g_env->communicator->Update(records.pointers().data());
}

void BM_LibraryLookup(benchmark::State& state) {
    // One thread changes the shared library's settings. The benchmark library holds the threads at
    // the start of the loop until all have arrived, so no lookup of this run starts before Update
    // has returned.
    if (state.thread_index() == 0) Configure(state.range(0) != 0, state.range(1) != 0);
    std::vector<double> us;
    double failed = 0;
    // Gives successive lookups different items and wraps from 255 to 0. The threads start one
    // apart, so their ranges overlap: thread 0 uses seed 1 in its second iteration, thread 1 in
    // its first.
    std::uint8_t seed = static_cast<std::uint8_t>(state.thread_index());
    for (auto _ : state) {
        communicator_tests::FileItem item(seed++);
        std::uint32_t status = 0;
        // Taken after the item is built, so the percentiles cover the lookup alone, while the rate
        // also includes building the item.
        const auto t0 = Clock::now();
        const std::uint32_t r = g_env->communicator->Lookup(1, &item.request, 8, &status);
        // Failed lookups (a back-off answers at once) are counted, not timed.
        if (r != 0) ++failed;
        else us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    // The rate counts answered lookups: 1000 iterations with 10 failures give 990 items.
    state.SetItemsProcessed(state.iterations() - static_cast<std::int64_t>(failed));
    // A default counter is summed over the threads, so this is the total for the run, unlike the
    // percentiles, which are averaged.
    state.counters["failed"] = benchmark::Counter(failed, benchmark::Counter::kDefaults);
    Percentiles(state, us);
}
// Four setting pairs times three thread counts give twelve runs.
BENCHMARK(BM_LibraryLookup)
    ->ArgNames({"gzip", "fallback"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Threads(1)->Threads(8)->Threads(32)
    ->UseRealTime();

// Returning the full size tells libcurl the data was taken; any other count would make the
// transfer fail with a write error. Without this callback the body would go to stdout.
size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

// Replays the recorded request unchanged. The handle lives across the loop, so libcurl can reuse
// its connection, and the TLS handshake need not be paid per request.
void BM_BareCurl(benchmark::State& state) {
    CURL* curl = curl_easy_init();
    curl_slist* headers = nullptr;
    // rfind with position 0 is a starts-with test. Content-Length is left out because libcurl
    // derives it from the body size given below, and a second one could contradict it.
    for (const auto& [name, value] : g_env->recorded.headers)
        if (name.rfind("LOCAL_", 0) != 0 && name.rfind("REMOTE_", 0) != 0 && name != "Content-Length")
            headers = curl_slist_append(headers, (name + ": " + value).c_str());
    const std::string& body = g_env->recorded.body;
    const std::string url = "https://127.0.0.1" + g_env->recorded.path;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // libcurl keeps this pointer and does not copy the body, so the body must outlive the
    // transfers; it lives in g_env. The size is passed separately because the body may hold zero
    // bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(curl, CURLOPT_CAINFO, g_env->ca_file.c_str());
    // Sets both the lowest and the highest version, so TLS 1.2 is the one version that can be
    // negotiated.
    curl_easy_setopt(curl, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2 | CURL_SSLVERSION_MAX_TLSv1_2);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
    // Keeps libcurl from using signals, which act on the whole process and do not mix with several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    std::vector<double> us;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const CURLcode rc = curl_easy_perform(curl);
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        // Leaves the loop with break rather than return, so the header list and the handle below
        // are still freed.
        if (rc != CURLE_OK) {
            state.SkipWithError(curl_easy_strerror(rc));
            break;
        }
    }
    // The handle refers to this list without copying it, so it may be freed only once no more
    // transfers follow.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    state.SetItemsProcessed(state.iterations());
    Percentiles(state, us);
}
BENCHMARK(BM_BareCurl)->Threads(1)->Threads(8)->Threads(32)->UseRealTime();

}  // namespace

// A main of its own, since the network, the server and the library must be running, and one lookup
// recorded, before the first benchmark starts. A failure on the way ends the program with 1
// instead of giving figures for a half-built setup.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Done while the program sets up, before the benchmark threads create their handles.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    Environment env;
    g_env = &env;
    env.root = std::make_unique<halvo::testing::PrivateRoot>();
    env.anchor =
        std::make_unique<halvo::testing::https::InstalledCloudAnchor>(halvo::testing::read_file(HALVO_CLOUD_CA_PEM));
    // Benchmark threads are started by this thread and share its namespace.
    env.net = communicator_tests::OnlineNamespace();
    if (!env.net) {
        std::fprintf(stderr, "communicator_bench needs root (a network namespace and port 443)\n");
        return 1;
    }
    env.ca_file = HALVO_CLOUD_CA_PEM;
    // Gives the same body to any request and copies the request's rid header into the response, so
    // that an answer carries the id of the lookup it belongs to.
    env.server = std::make_unique<HttpsServer>(
        [](const Request& r) {
            Response out;
            out.headers = {{"rid", r.header("rid")}};
            out.body = R"([{"rep":64,"prev":{"gprev":"EEU:1a;oth:FF","lprev":3}}])";
            return out;
        },
        HttpsServer::Options{communicator_tests::CloudLeaf(HALVO_CLOUD_LEAF_PEM, HALVO_CLOUD_LEAF_KEY), false,
                             "127.0.0.1", 443});
    ConnectProxy::Options hole;
    hole.mode = ConnectProxy::Mode::black_hole;
    // Started for every run, but used only where Configure names it as the proxy.
    env.black_hole = std::make_unique<ConnectProxy>(hole);
    env.communicator = communicator_tests::MakeCommunicator(HALVO_COMMUNICATOR_STAGE);
    communicator_tests::Records records(true, false, u"127.0.0.1");
    if (!env.communicator || env.communicator->Init(records.pointers().data(), nullptr) != 0) {
        std::fprintf(stderr, "communicator_bench: the library did not start\n");
        return 1;
    }
    communicator_tests::FileItem first(0);
    std::uint32_t status = 0;
    // Besides success, exactly one request must have reached the server. That proves the answer
    // came over the network and that requests()[0] below is this lookup.
    if (env.communicator->Lookup(1, &first.request, 8, &status) != 0 || env.server->request_count() != 1) {
        std::fprintf(stderr, "communicator_bench: the first lookup failed\n");
        return 1;
    }
    // A copy, so the benchmark threads read it without touching the server's own list.
    env.recorded = env.server->requests()[0];
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Teardown runs from the user to what it uses: the library goes before the server and proxy it
    // talks to, and these go before the network they listen in.
    env.communicator->Release();
    env.server.reset();
    env.black_hole.reset();
    env.net.reset();
    curl_global_cleanup();
    return 0;
}
