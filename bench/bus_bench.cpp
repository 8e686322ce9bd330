// The message bus through its broker: publish-to-delivery latency and messages per
// second, with one and with eight publishers (each its own connection, as separate
// programs would be). Starts a broker of the build on a private root.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "host/bus/client.h"
#include "host/bus/socket.h"
#include "testing/testing.h"

namespace {

using host::bus::Client;
using host::bus::Message;
namespace abi = host::bus::abi;
using namespace std::chrono_literals;

// The broker process, the loaded client module and the first error met, shared by both benchmarks.
// root is declared first, so it is in place before the constructor body starts the broker.
struct Env {
    halvo::testing::PrivateRoot root;
    std::unique_ptr<halvo::testing::ChildProcess> broker;
    std::shared_ptr<host::bus::Module> module;
    std::string error;

    Env() {
        auto stage = halvo::testing::staging_install_dir();
        broker = std::make_unique<halvo::testing::ChildProcess>(std::vector<std::string>{(stage / "halvo-busd").string()});
        // A started process may not be listening yet, so readiness is probed by connecting. The
        // probe's descriptor is closed at once; the clients made by open() connect on their own.
        bool up = halvo::testing::eventually([] {
            std::string e;
            int fd = host::bus::connect_broker(host::bus::socket_path(), e);
            if (fd >= 0) close(fd);
            return fd >= 0;
        });
        if (!up) error = "the broker did not start";
        module = host::bus::Module::load(stage / abi::kModuleFileName, error);
    }
    // Gives a new client on the shared module, or null when the module did not load. The status is
    // dropped, so a caller learns nothing about the cause.
    std::unique_ptr<Client> open() {
        abi::Status st = 0;
        return module ? Client::open(module, st) : nullptr;
    }
};

Env& env() {
    static Env* e = new Env;  // lives until exit, with the broker
    return *e;
}

// Counts deliveries, which arrive through the subscription callback, and lets the benchmark thread
// wait for them. n is not reset between iterations, so targets are running totals.
struct Counter {
    std::mutex mu;
    std::condition_variable cv;
    std::uint64_t n = 0;
    void bump() {
        std::lock_guard lock(mu);
        ++n;
        cv.notify_all();
    }
    // Returns true as soon as n reaches target, also when it did so before the call, and false on
    // time-out. The comparison is >=, so deliveries beyond the target do no harm.
    bool wait_for(std::uint64_t target, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, timeout, [&] { return n >= target; });
    }
};

// Keeps one message in flight: the next publish waits until the last one has been counted, so the
// time per iteration is a full publish-to-delivery trip.
void BM_PublishToDelivery(benchmark::State& state) {
    auto& e = env();
    if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
    auto sub = e.open(), pub = e.open();
    Counter got;
    sub->subscribe(u"Bench.Latency", [&](const Message&) {
        got.bump();
        return abi::MODULE_STATUS_SUCCESS;
    });
    // The argument counts UTF-16 units, not bytes: 16 gives a 32-byte payload, and 256 * 1024
    // gives 512 KiB.
    Message m = Message::make(u"Bench.Latency", std::u16string(static_cast<std::size_t>(state.range(0)), u'x'));
    std::uint64_t sent = 0;
    for (auto _ : state) {
        if (pub->publish(m) != 0) return state.SkipWithError("publish failed");
        if (!got.wait_for(++sent, 10s)) return state.SkipWithError("a message was lost");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(sent * m.data.size() * 2));
}
BENCHMARK(BM_PublishToDelivery)->Arg(16)->Arg(4096)->Arg(256 * 1024)->UseRealTime();

// An iteration is a round of 4000 messages split evenly over the publishers: one sends 4000, eight
// send 500 apiece. Starting and joining the threads is part of the measured time.
void BM_Throughput(benchmark::State& state) {
    auto& e = env();
    if (!e.error.empty()) return state.SkipWithError(e.error.c_str());
    const int publishers = static_cast<int>(state.range(0));
    const int per_round = 4000;
    auto sub = e.open();
    std::vector<std::unique_ptr<Client>> pubs;
    for (int i = 0; i < publishers; ++i) pubs.push_back(e.open());
    Counter got;
    sub->subscribe(u"Bench.Rate", [&](const Message&) {
        got.bump();
        return abi::MODULE_STATUS_SUCCESS;
    });
    std::uint64_t total = 0;
    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (int p = 0; p < publishers; ++p)
            threads.emplace_back([&, p] {
                Message m = Message::make(u"Bench.Rate", u"a small payload of some sixty bytes, as events are");
                // The result of publish is not looked at here; a message that does not arrive
                // shows up as a time-out in the wait below.
                for (int i = 0; i < per_round / publishers; ++i) pubs[static_cast<std::size_t>(p)]->publish(m);
            });
        for (auto& t : threads) t.join();
        // Dividing first and multiplying back gives the number really sent. Three publishers would
        // send 1333 apiece, so 3999 and not 4000, and waiting for 4000 would time out.
        total += static_cast<std::uint64_t>(per_round / publishers * publishers);
        if (!got.wait_for(total, 30s)) return state.SkipWithError("messages were lost");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(total));
}
BENCHMARK(BM_Throughput)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
