// The verdict cache library through its tables, as the service calls it: the time of a
// look-up (p50, p99) on 1, 16 and 32 threads over 100k judged files, beside a bare statx
// of the same files; and loading a store file of 500k entries beside `openssl dgst -hmac`
// of that file (the keyed hash alone).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "host/trust/system_path.h"
#include "vazavozer/vazavozer_abi.h"
#include "testing/testing.h"
#include "vazavozer/store/store_file.h"

// Declared by hand, and C linkage carries no types, so the linker will not notice if this
// signature drifts from the definition.
extern "C" std::int32_t init(const vazavozer_host_config* host, std::uint64_t* version_out,
                             vazavozer_module_ops* ops_out);

namespace {

namespace fs = std::filesystem;
constexpr int kFiles = 100000;
constexpr std::uint64_t kStoreEntries = 500000;

void no_log(std::uint32_t, std::uint32_t, const char*, const char*, const char16_t*, std::uint64_t) {}

// The result is dereferenced unchecked, so the path must be one that converts.
std::u16string wide(const fs::path& p) { return *host::trust::system_path_from_linux(p); }

// 100k files judged trusted, in a cache made through the library's tables.
struct Corpus {
    // The destructor's body destroys the cache before any member goes, so the cache never outlives
    // its folder or its tables.
    halvo::testing::PrivateRoot root;
    halvo::testing::TempDir dir;
    std::vector<fs::path> files;
    std::vector<std::u16string> paths;
    vazavozer_module_ops ops{};
    vazavozer_cache_ops cache{};
    vazavozer_identity_ops identity{};
    void* handle = nullptr;

    // The tables are filled in steps: init fills ops, then ops.create_cache yields the handle and
    // the tables that the benchmarks call through.
    Corpus() {
        const vazavozer_host_config host{100, 0, &no_log};
        std::uint64_t version = 0;
        init(&host, &version, &ops);
        const std::u16string store = wide(dir.path() / "store") + u"\\cache";
        const vazavozer_cache_params params{store.c_str(), &identity, sizeof identity};
        ops.create_cache(&handle, &cache, &params);
        for (int i = 0; i < kFiles; ++i) {
            // Spreads the files over 100 folders of 1,000 each; file 12345 is f12345 in folder 45.
            // The first 100 rounds each create their folder before writing into it.
            const fs::path d = dir.path() / std::to_string(i % 100);
            if (i < 100) fs::create_directories(d);
            files.push_back(d / ("f" + std::to_string(i)));
            halvo::testing::write_file(files.back(), "file " + std::to_string(i));
            paths.push_back(wide(files.back()));
            // The key only points into the stored string. It is made anew in each round because a
            // later push_back may move the strings.
            const vazavozer_cache_key key{paths.back().data(), paths.back().size()};
            cache.set(handle, &key, 1);
        }
        // Sets are applied by the store's worker: wait until the last one is in.
        const vazavozer_cache_key last{paths.back().data(), paths.back().size()};
        vazavozer_cache_entry entry{};
        halvo::testing::eventually([&] { return cache.get(handle, &last, 0, &entry) == 0; }, std::chrono::minutes(2));
    }
    ~Corpus() { ops.destroy_cache(handle); }
};

// Shared by the look-up and statx benchmarks. With several threads the first caller builds it
// while the others wait, all before their timed loops.
Corpus& corpus() {
    static Corpus c;
    return c;
}

// Per-thread latencies to percentiles (averaged over threads).
void report(benchmark::State& state, std::vector<double>& ns) {
    // Without samples the indexing below would read past the end. With 1,000 samples p50 is
    // element 500 and p99 element 990; with a single sample both are element 0.
    if (ns.empty()) return;
    std::sort(ns.begin(), ns.end());
    state.counters["p50_ns"] = benchmark::Counter(ns[ns.size() / 2], benchmark::Counter::kAvgThreads);
    state.counters["p99_ns"] = benchmark::Counter(ns[ns.size() * 99 / 100], benchmark::Counter::kAvgThreads);
}

void BM_CacheGet(benchmark::State& state) {
    Corpus& c = corpus();
    // Seeding by thread index gives each thread its own sequence, repeated from run to run and the
    // same in all three benchmarks, so they visit files in the same order.
    std::mt19937 rng(static_cast<unsigned>(state.thread_index()) + 1);
    std::uniform_int_distribution<int> pick(0, kFiles - 1);
    std::vector<double> ns;
    std::int64_t misses = 0;
    for (auto _ : state) {
        const std::u16string& p = c.paths[static_cast<std::size_t>(pick(rng))];
        const vazavozer_cache_key key{p.data(), p.size()};
        vazavozer_cache_entry entry{};
        // Only the call lies between the clock reads. The benchmark's own time per iteration also
        // covers the random pick and the bookkeeping, so the percentiles are the figures to
        // compare.
        const auto start = std::chrono::steady_clock::now();
        const vazavozer_result r = c.cache.get(c.handle, &key, 0, &entry);
        // The end time is taken before push_back runs, so growth of the vector does not enter the
        // sample.
        ns.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count());
        // Any non-zero result counts as a miss, which shows when the percentiles describe failed
        // look-ups rather than hits.
        misses += r != 0;
        benchmark::DoNotOptimize(entry);
    }
    report(state, ns);
    state.counters["misses"] = benchmark::Counter(static_cast<double>(misses), benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_CacheGet)->Threads(1)->Threads(16)->Threads(32)->UseRealTime();

// The service's look-up: the identity of the descriptor the access holds (opened outside
// the timed part, as the sensor's event is), then the look-up by that identity.
void BM_CacheGetHeld(benchmark::State& state) {
    Corpus& c = corpus();
    std::mt19937 rng(static_cast<unsigned>(state.thread_index()) + 1);
    std::uniform_int_distribution<int> pick(0, kFiles - 1);
    std::vector<double> ns;
    std::int64_t misses = 0;
    for (auto _ : state) {
        // One index serves both vectors, which the constructor fills in step, so the descriptor
        // and the key name the same file.
        const std::size_t i = static_cast<std::size_t>(pick(rng));
        const int fd = ::open(c.files[i].c_str(), O_RDONLY | O_CLOEXEC);
        const vazavozer_cache_key key{c.paths[i].data(), c.paths[i].size()};
        vazavozer_file_identity held{};
        vazavozer_cache_entry entry{};
        const auto start = std::chrono::steady_clock::now();
        vazavozer_result r = c.identity.identify(c.handle, &key, fd, &held);
        // The look-up runs only if the identity was obtained; a failure of either step leaves r
        // non-zero and is counted as a miss.
        if (r == 0) r = c.identity.get_identified(c.handle, &key, &held, &entry);
        ns.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count());
        // Closed after the clock has stopped, and in every round, so a thread holds at most one of
        // these descriptors at a time.
        if (fd >= 0) ::close(fd);
        misses += r != 0;
        benchmark::DoNotOptimize(entry);
    }
    report(state, ns);
    state.counters["misses"] = benchmark::Counter(static_cast<double>(misses), benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_CacheGetHeld)->Threads(1)->Threads(16)->Threads(32)->UseRealTime();

// The floor for the look-ups: the same files in the same order and timed the same way, but with a
// single system call and no cache.
void BM_BareStatx(benchmark::State& state) {
    Corpus& c = corpus();
    std::mt19937 rng(static_cast<unsigned>(state.thread_index()) + 1);
    std::uniform_int_distribution<int> pick(0, kFiles - 1);
    std::vector<double> ns;
    for (auto _ : state) {
        const fs::path& p = c.files[static_cast<std::size_t>(pick(rng))];
        struct statx sx {};
        const auto start = std::chrono::steady_clock::now();
        ::statx(AT_FDCWD, p.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &sx);
        ns.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count());
        benchmark::DoNotOptimize(sx);
    }
    report(state, ns);
}
BENCHMARK(BM_BareStatx)->Threads(1)->Threads(16)->Threads(32)->UseRealTime();

// A store file of 500k entries on one volume, written once.
struct BigStore {
    // The order matters: file is initialised from dir, so dir must be declared before it.
    halvo::testing::PrivateRoot root;
    halvo::testing::TempDir dir;
    fs::path file = dir.path() / "cache";
    std::unique_ptr<nqa::caching::cache_store_io> io;
    BigStore() {
        io = std::make_unique<nqa::caching::cache_store_io>(wide(file), u"cold_cache",
                                                            &nqa::caching::default_store_file_ops());
        nqa::caching::store_volume_table table;
        auto v = std::make_unique<nqa::caching::store_volume>();
        v->journal_id = 7;
        // Ids run from 1 to 500,000 without repeats, and since they rise, the end is the right
        // hint for each insertion.
        for (std::uint64_t id = 1; id <= kStoreEntries; ++id)
            v->entries.emplace_hint(v->entries.end(), id, nqa::caching::store_entry{id, id * 3, ~0ull, id, 1, 0, 0});
        table.emplace(u"\\\\?\\Volume{bench}\\", std::move(v));
        io->write(table);
    }
};

// Both store benchmarks use this one file, so the load and the hash are measured over the same
// bytes.
BigStore& big_store() {
    static BigStore s;
    return s;
}

void BM_LoadStore500k(benchmark::State& state) {
    BigStore& s = big_store();
    std::uint64_t loaded = 0;
    for (auto _ : state) {
        auto r = s.io->read();
        // A read that yields nothing sets the counter to 0, so a failed load cannot pass for a
        // fast one.
        loaded = r ? r->distinct_entries : 0;
        benchmark::DoNotOptimize(r);
    }
    state.counters["entries"] = static_cast<double>(loaded);
    state.counters["bytes"] = static_cast<double>(fs::file_size(s.file));
}
BENCHMARK(BM_LoadStore500k)->Unit(benchmark::kMillisecond)->UseRealTime();

// Each round starts a new openssl process, so its start-up is part of the time.
void BM_OpensslHmacOfStore500k(benchmark::State& state) {
    BigStore& s = big_store();
    for (auto _ : state) {
        auto r = halvo::testing::run({"openssl", "dgst", "-sha256", "-hmac", "0123456789abcdef", s.file.string()});
        benchmark::DoNotOptimize(r);
    }
}
// Real time is needed here because the hashing is done in a child process, whose CPU time is not
// charged to the benchmark thread.
BENCHMARK(BM_OpensslHmacOfStore500k)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
