// The hash-path reputation cache holding 100,000 file entries and 100,000 hash sets:
// file lookups and stores and set lookups and stores from 1, 4 and 32 threads, beside a
// plain LMDB environment of the same 100,000 keys read one get per read transaction and
// written one put per committed write transaction; and the cache saved to its file and
// loaded back.
#include <benchmark/benchmark.h>
#include <lmdb.h>

#include <array>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>

#include "host/path/drives.h"
#include "host/text/utf.h"
#include "reputation/storage/hashpaths/hash_paths.h"

namespace {

// Times the cache and LMDB on the same generated paths, so an index is all a benchmark needs to
// name a key. The cache, the LMDB environment and the cache file are function-local statics: the
// first caller builds each, other threads wait for it, and later benchmarks reuse it. They are
// fetched before the timed loops, which keeps the filling out of the results. Stores draw from the
// keys already filled in rather than adding new ones. The two file benchmarks save that same
// shared cache, and the second loads it into fresh objects.
constexpr int kEntries = 100000;

std::u16string path_of(int i) { return host::text::to_utf16("C:\\bench\\folder\\file" + std::to_string(i) + ".exe"); }

// The index fills the first four bytes, so different indexes give different hashes: on a
// little-endian machine 258 gives 02 01 00 00, then zeros up to the closing 5A.
std::array<std::uint8_t, 20> hash_of(int i) {
    std::array<std::uint8_t, 20> h{};
    std::memcpy(h.data(), &i, sizeof i);
    h[19] = 0x5A;
    return h;
}

HashPaths& cache() {
    static std::unique_ptr<HashPaths> instance = [] {
        HashPaths::Options options;
        // Reports success and the same number for any path, so this callback touches no disk and
        // the generated files need not exist for it.
        options.usn_reader = [](const std::u16string&, std::uint64_t& usn) {
            usn = 1;
            return true;
        };
        auto c = std::make_unique<HashPaths>(options);
        for (int i = 0; i < kEntries; ++i) {
            HashPaths::FileRepEntryBuilder e;
            e.block.reputation = 60;
            e.block.created = static_cast<std::uint64_t>(std::time(nullptr));
            c->put_file_reputation(path_of(i), e, false);
            c->AddHashPath(hash_of(i).data(), 3, path_of(i));
        }
        return c;
    }();
    return *instance;
}

// Each thread walks its own pseudo-random sequence of the existing keys.
int next_key(std::minstd_rand& random) { return static_cast<int>(random() % kEntries); }

void FileLookup(benchmark::State& state) {
    HashPaths& c = cache();
    // The + 1 matters: minstd_rand turns a seed of 0 into 1, so threads 0 and 1 would otherwise
    // walk the same keys. As it is, thread 0 starts at key 48271 and thread 1 at 96542.
    std::minstd_rand random(static_cast<unsigned>(state.thread_index() + 1));
    HashPaths::FileRepEntry out;
    for (auto _ : state) benchmark::DoNotOptimize(c.get_file_entry(path_of(next_key(random)), out));
    state.SetItemsProcessed(state.iterations());
}

void FileStore(benchmark::State& state) {
    HashPaths& c = cache();
    std::minstd_rand random(static_cast<unsigned>(state.thread_index() + 1));
    HashPaths::FileRepEntryBuilder e;
    e.block.reputation = 70;
    e.block.created = static_cast<std::uint64_t>(std::time(nullptr));
    for (auto _ : state) benchmark::DoNotOptimize(c.put_file_reputation(path_of(next_key(random)), e, false));
    state.SetItemsProcessed(state.iterations());
}

void SetLookup(benchmark::State& state) {
    HashPaths& c = cache();
    std::minstd_rand random(static_cast<unsigned>(state.thread_index() + 1));
    std::vector<std::u16string> members;
    for (auto _ : state) {
        // 20 is the byte length of the hash and 3 the type used in the filling. Each set was
        // filled with a single path, so this times finding a set more than gathering a long member
        // list.
        c.collect_by_type(hash_of(next_key(random)).data(), 20, 3, members);
        benchmark::DoNotOptimize(members);
    }
    state.SetItemsProcessed(state.iterations());
}

void SetStore(benchmark::State& state) {
    HashPaths& c = cache();
    std::minstd_rand random(static_cast<unsigned>(state.thread_index() + 1));
    for (auto _ : state) {
        const int i = next_key(random);
        // The pair is one the filling already added, so this measures adding a known member, not
        // growing a set.
        c.AddHashPath(hash_of(i).data(), 3, path_of(i));
    }
    state.SetItemsProcessed(state.iterations());
}

// The plain LMDB baseline: "FR" + path keys with a 40-byte value.
struct Lmdb {
    std::filesystem::path folder;
    MDB_env* env = nullptr;
    MDB_dbi dbi = 0;

    Lmdb() {
        folder = std::filesystem::temp_directory_path() / ("hash_paths_bench_" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
        mdb_env_create(&env);
        mdb_env_set_mapsize(env, std::size_t{1} << 30);
        // Without MDB_NOSYNC each commit is flushed to disk, which LmdbPutCommit pays for every
        // put. MDB_NOTLS ties reader slots to transactions instead of threads.
        if (mdb_env_open(env, folder.c_str(), MDB_NOTLS, 0600) != 0) std::abort();
        MDB_txn* txn = nullptr;
        mdb_txn_begin(env, nullptr, 0, &txn);
        // The unnamed database needs neither mdb_env_set_maxdbs nor MDB_CREATE, and the handle
        // stays usable by later transactions once this one commits.
        mdb_dbi_open(txn, nullptr, 0, &dbi);
        std::uint8_t value[40] = {};
        for (int i = 0; i < kEntries; ++i) {
            std::string key = "FR" + host::text::to_utf8(path_of(i));
            MDB_val k{key.size(), key.data()}, v{sizeof value, value};
            mdb_put(txn, dbi, &k, &v, 0);
        }
        mdb_txn_commit(txn);
    }
    // Runs at program exit. The environment is closed before its files go, and the error code
    // overload keeps a failed removal from throwing out of a destructor.
    ~Lmdb() {
        mdb_env_close(env);
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
};

Lmdb& lmdb() {
    static Lmdb instance;
    return instance;
}

void LmdbGet(benchmark::State& state) {
    Lmdb& db = lmdb();
    std::minstd_rand random(static_cast<unsigned>(state.thread_index() + 1));
    for (auto _ : state) {
        std::string key = "FR" + host::text::to_utf8(path_of(next_key(random)));
        MDB_txn* txn = nullptr;
        mdb_txn_begin(db.env, nullptr, MDB_RDONLY, &txn);
        MDB_val k{key.size(), key.data()}, v{};
        benchmark::DoNotOptimize(mdb_get(txn, db.dbi, &k, &v));
        mdb_txn_abort(txn);
    }
    state.SetItemsProcessed(state.iterations());
}

void LmdbPutCommit(benchmark::State& state) {
    Lmdb& db = lmdb();
    std::minstd_rand random(static_cast<unsigned>(state.thread_index() + 1));
    std::uint8_t value[40] = {1};
    for (auto _ : state) {
        std::string key = "FR" + host::text::to_utf8(path_of(next_key(random)));
        MDB_txn* txn = nullptr;
        // LMDB allows one write transaction at a time, so with 4 or 32 threads this call waits for
        // the others to commit and the threads queue.
        mdb_txn_begin(db.env, nullptr, 0, &txn);
        MDB_val k{key.size(), key.data()}, v{sizeof value, value};
        mdb_put(txn, db.dbi, &k, &v, 0);
        mdb_txn_commit(txn);
    }
    state.SetItemsProcessed(state.iterations());
}

// The cache file in a folder of its own, removed at the end.
struct CacheFile {
    std::filesystem::path folder;
    std::u16string path;
    CacheFile() {
        folder = std::filesystem::temp_directory_path() / ("hash_paths_file_bench_" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
        std::error_code ec;
        // save_file and load_file are given the Windows form of the path, while SaveFile asks for
        // the size through the native folder, so both must name the same file.
        path = host::path::to_windows(host::LinuxPath((folder / "RvnVePaths.tmp").string()), ec).str();
        if (ec) std::abort();
    }
    ~CacheFile() {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
};

CacheFile& cache_file() {
    static CacheFile instance;
    return instance;
}

// The whole cache (100,000 file entries with their scan history, 100,000 hash sets)
// written to a temporary, flushed to disk and renamed over the file.
void SaveFile(benchmark::State& state) {
    HashPaths& c = cache();
    const std::u16string& path = cache_file().path;
    for (auto _ : state) {
        std::lock_guard<std::recursive_mutex> hold(c.mutex());
        if (c.save_file(path, 1) != 0) state.SkipWithError("save failed");
    }
    state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(cache_file().folder / "RvnVePaths.tmp"));
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(c.entry_count()));
}

// That file read into an empty cache, its recently-used lists rebuilt.
void LoadFile(benchmark::State& state) {
    const std::u16string& path = cache_file().path;
    {
        HashPaths& c = cache();
        std::lock_guard<std::recursive_mutex> hold(c.mutex());
        // Saving here lets this benchmark run alone, without SaveFile before it. The block gives
        // the shared cache's lock back before loading starts.
        if (c.save_file(path, 1) != 0) state.SkipWithError("save failed");
    }
    std::size_t entries = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto loaded = std::make_unique<HashPaths>(HashPaths::Options{});
        state.ResumeTiming();
        std::lock_guard<std::recursive_mutex> hold(loaded->mutex());
        std::uint64_t last_change = 0;
        if (loaded->load_file(path, last_change, 0) != 0) state.SkipWithError("load failed");
        loaded->rebuild_lists();
        // Each pass loads the same file, so the last count stands for every pass in the item
        // total.
        entries = loaded->entry_count();
        state.PauseTiming();
        loaded.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(entries));
}

// Wall time is what counts here: a thread blocked on a lock or a disk flush uses no CPU, and CPU
// time would hide that wait.
BENCHMARK(FileLookup)->Threads(1)->Threads(4)->Threads(32)->UseRealTime();
BENCHMARK(FileStore)->Threads(1)->Threads(4)->Threads(32)->UseRealTime();
BENCHMARK(SetLookup)->Threads(1)->Threads(4)->Threads(32)->UseRealTime();
BENCHMARK(SetStore)->Threads(1)->Threads(4)->Threads(32)->UseRealTime();
BENCHMARK(LmdbGet)->Threads(1)->Threads(4)->Threads(32)->UseRealTime();
BENCHMARK(LmdbPutCommit)->Threads(1)->Threads(4)->Threads(32)->UseRealTime();
BENCHMARK(SaveFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(LoadFile)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
