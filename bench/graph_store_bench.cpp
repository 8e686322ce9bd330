// Story graph recordings on the LMDB store, beside a plain LMDB loop that puts values of
// the same sizes (an entity image and an event image) and commits once per recording.
// Runs under a private root of its own.
#include <lmdb.h>

#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "reputation/provider/model/passthru/model.h"
#include "reputation/storage/graph/stored_graph.h"
#include "testing/testing.h"

namespace {

constexpr std::uint32_t kExisting = 2, kFileCreate = 6, kFileRead = 8;
constexpr int kProcesses = 64, kFiles = 10000;
const std::u16string kFolder = u"C:\\Users\\someone\\AppData\\Local\\Temp\\bench\\";

Rvn::QPID key_of(std::uint32_t pid) { return {pid, 0, 5000u + pid}; }

std::u16string path_of(std::uint64_t i) {
    std::u16string p = kFolder;
    for (char c : std::to_string(i)) p += static_cast<char16_t>(c);
    return p + u".dat";
}

struct Graph {
    halvo::testing::PrivateRoot root;
    NSystemGraph::CStoredGraph graph{NSystemGraph::GraphSettings{}};
    Graph() {
        for (std::uint32_t p = 1; p <= kProcesses; ++p) {
            auto e = std::make_shared<NEventCollector::EventProcess>();
            e->kind = kExisting;
            e->target.key = key_of(p);
            e->target.path = u"C:\\Program Files\\app\\app" + std::u16string(1, u'a' + p % 26) + u".exe";
            graph.AddProcessEvent(e);
        }
    }
};

std::shared_ptr<NEventCollector::EventFile> file_event(std::uint32_t kind, std::uint64_t i) {
    auto e = std::make_shared<NEventCollector::EventFile>();
    e->kind = kind;
    e->actor.key = key_of(1 + static_cast<std::uint32_t>(i % kProcesses));
    e->actor.reputation_at_submission = 60;
    e->target.path = path_of(i % kFiles);
    e->target.reputation_at_submission = 50;
    return e;
}

// kind: file read (existing files after the first pass) or file create (a new entity each).
void Record(benchmark::State& state) {
    Graph g;
    auto kind = static_cast<std::uint32_t>(state.range(0));
    std::uint64_t i = 0, failed = 0;
    for (auto _ : state) failed += g.graph.AddFileEvent(file_event(kind, i++)) != 0;
    state.counters["failed"] = static_cast<double>(failed);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Record)->Arg(kFileRead)->Arg(kFileCreate)->Unit(benchmark::kMicrosecond);

// The same sizes straight into LMDB: a file entity image (header, path) and an event image
// (header) under new keys, one commit each, same open flags.
void PlainPutCommit(benchmark::State& state) {
    halvo::testing::TempDir dir;
    MDB_env* env = nullptr;
    mdb_env_create(&env);
    mdb_env_set_mapsize(env, 209715200);
    mdb_env_set_maxdbs(env, 8);
    if (mdb_env_open(env, dir.path().c_str(), MDB_NOSYNC | MDB_NOTLS, 0600) != 0) {
        state.SkipWithError("mdb_env_open");
        return;
    }
    MDB_txn* txn = nullptr;
    MDB_dbi entities, events;
    mdb_txn_begin(env, nullptr, 0, &txn);
    mdb_dbi_open(txn, "EntityData", MDB_CREATE, &entities);
    mdb_dbi_open(txn, "EventData", MDB_CREATE, &events);
    mdb_txn_commit(txn);
    std::string entity(96 + (path_of(1234).size() + 1) * 2, 'e'), event(136, 'v');
    std::uint64_t id = 0;
    for (auto _ : state) {
        ++id;
        mdb_txn_begin(env, nullptr, 0, &txn);
        MDB_val k{sizeof id, &id}, e{entity.size(), entity.data()}, v{event.size(), event.data()};
        mdb_put(txn, entities, &k, &e, 0);
        mdb_put(txn, events, &k, &v, 0);
        if (mdb_txn_commit(txn) != 0) {
            state.SkipWithError("mdb_txn_commit");
            break;
        }
    }
    mdb_env_close(env);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(PlainPutCommit)->Unit(benchmark::kMicrosecond);

}  // namespace
