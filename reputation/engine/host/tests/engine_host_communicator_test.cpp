// The engine host with the signed communicator double: start-up binds it (an Init refusal
// fails the start, a missing library leaves the host answering locally), the provider's
// view of it, server lookups through the providers, the statistics at shutdown, and the
// trace that never carries the client's credentials.
#include <gtest/gtest.h>

#include <atomic>
#include <utility>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "host/loader/loader.h"
#include "host/trace/ring.h"
#include "host/trace/session.h"
#include "host/trust/system_path.h"
#include "reputation/engine/config/configuration_store.h"
#include "reputation/engine/host/engine_host.h"
#include "reputation/engine/host/statistics_communicator_queries/statistics.h"
#include "reputation/engine/host/statistics_communicator_queries/tests/fixtures/communicator_double.h"
#include "reputation/engine/host/tests/front_double.h"
#include "reputation/engine/host/tests/quiet_cache.h"
#include "reputation/engine/item_ids.h"
#include "reputation/interfaces/records.h"
#include "reputation/interfaces/results.h"
#include "reputation/interfaces/targets.h"
#include "reputation/provider/base/observer_manager.h"
#include "reputation/provider/model/objects/reputation_objects.h"
#include "reputation/provider/scanner.h"
#include "testing/testing.h"

namespace engine_host_communicator_test {

using Rvn::RvnEngineHost;
namespace fs = std::filesystem;

const fs::path kContent = fs::path(RVN_ENGINE_RULES_FIXTURES) / "libRulesContentFixture.so";
const fs::path kDouble = fs::path(RVN_ENGINE_COMMUNICATOR_FIXTURES) / "libCommunicatorDouble.so";
const char16_t kClientId[] = u"id-4711-secret";
const char16_t kClientKey[] = u"pw-0815-secret";

// The module's reputation cache as the providers see it: file entries by hash key.
class CacheDouble final : public engine_host_tests::QuietCache {
public:
    std::uint64_t entry_count() override { return files.size(); }
    std::uint64_t last_change_time() override { return 4321; }

    bool lookup_file(const std::vector<std::uint8_t>& key, std::uint16_t& reputation, std::uint32_t& connectivity,
                     Rvn::AttributeMap& map) override {
        std::lock_guard g(mutex);
        auto it = files.find(key);
        if (it == files.end()) return false;
        reputation = it->second.first;
        connectivity = 0;
        map = it->second.second;
        return true;
    }
    void store_file(const std::vector<std::uint8_t>& key, std::uint16_t reputation, std::uint32_t,
                    const Rvn::AttributeMap& map) override {
        std::lock_guard g(mutex);
        files[key] = {reputation, map};
    }

    std::mutex mutex;
    std::map<std::vector<std::uint8_t>, std::pair<std::uint16_t, Rvn::AttributeMap>> files;
};

struct ResultHolder {
    RvnResultImpl* r = RvnResultImpl::create();
    ~ResultHolder() { r->Release(); }
};

int provider_context = 0;
void path_callback(void*, const char16_t*) {}

class EngineHostCommunicator : public ::testing::Test {
protected:
    void SetUp() override {
        halvo::testing::set_env("COMMUNICATOR_DOUBLE_INIT", std::nullopt);
        fixture = folder.path() / "lookups.json";
        halvo::testing::set_env("COMMUNICATOR_DOUBLE_FIXTURE", fixture.c_str());
        configure(kDouble);
        Rvn::on_connectivity_change(nullptr, 0);
        // Held by the test too, so its counters outlive the host's unload.
        held = LoadLibraryW(host::trust::system_path_from_linux(kDouble).value().c_str());
        ASSERT_NE(held, nullptr);
    }
    void TearDown() override {
        host.reset();
        rvn_provider::module_state().cache = nullptr;
        Rvn::configuration_store().publish(std::move(saved));
        halvo::testing::set_env("COMMUNICATOR_DOUBLE_INIT", std::nullopt);
        halvo::testing::set_env("COMMUNICATOR_DOUBLE_FIXTURE", std::nullopt);
        if (held) FreeLibrary(held);
    }
    void configure(const fs::path& communicator) {
        auto next = Rvn::configuration_store().copy_current();
        next->engine.rules_content_path = host::trust::system_path_from_linux(kContent).value();
        next->engine.communicator_path = host::trust::system_path_from_linux(communicator).value();
        next->engine.client_version = u"2.5.0.17";
        next->engine.product_id = 16037;
        for (Rvn::EngineSettings* client : {&next->cloud, &next->story_graph}) {
            std::u16string id = kClientId, key = kClientKey;
            client->client_id.assign_and_wipe(id);
            client->client_key.assign_and_wipe(key);
        }
        Rvn::configuration_store().publish(std::move(next));
    }
    bool start() {
        host = std::make_unique<RvnEngineHost>(&path_callback, &provider_context, nullptr, nullptr);
        return host->start(nullptr, &cache_front);
    }
    void write_fixture(const std::string& json) { std::ofstream(fixture) << json; }
    // The double's counters.
    CommunicatorDoubleState* state() {
        auto get = reinterpret_cast<CommunicatorDoubleStateFn>(GetProcAddress(held, "GetCommunicatorDoubleState"));
        return get ? get() : nullptr;
    }
    std::int32_t query_hash(const std::uint8_t (&sha1)[20], RvnResultImpl& result) {
        const Rvn::RvnHashRecord hash{1, sha1};
        TargetEx target;
        target.kind = Rvn::kTargetHash;
        target.identifier = reinterpret_cast<std::uintptr_t>(&hash);
        return host->query_hash(target, result, true, false);
    }

    std::unique_ptr<Rvn::ConfigurationRecords> saved = Rvn::configuration_store().copy_current();
    halvo::testing::TempDir folder;
    fs::path fixture;
    engine_host_tests::FrontDouble cache_front;
    HMODULE held = nullptr;
    std::unique_ptr<RvnEngineHost> host;
};

// Start-up binds the communicator with the host's callbacks; the provider's view of it
// forwards each call; the statistics go to it when the host is taken apart.
TEST_F(EngineHostCommunicator, StartBindsItAndShutdownSendsTheStatistics) {
    CacheDouble cache;
    rvn_provider::module_state().cache = &cache;
    write_fixture(R"({"url": {"u32": 85, "ttl": 600}})");
    ASSERT_TRUE(start());
    EXPECT_TRUE(host->is_ready());
    CommunicatorDoubleState* s = state();
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->order, "CIPX");
    EXPECT_EQ(s->cache_front, &cache_front);
    EXPECT_EQ(s->path.function, reinterpret_cast<void*>(&path_callback));
    EXPECT_EQ(s->path.context, &provider_context);
    EXPECT_EQ(s->last_change_time.load(), 4321u) << "the reputation cache's last change, forced";
    EXPECT_TRUE(s->last_change_forced.load());
    EXPECT_EQ(host->last_change_time(), 4321u);

    // The connectivity the communicator reports is the module's and the host's.
    auto report = reinterpret_cast<Rvn::ZtkConnectivityCallback>(s->connectivity.function);
    report(s->connectivity.context, 2);
    EXPECT_EQ(host->connectivity_level(), 2u);
    report(s->connectivity.context, 0);

    rvn_provider::IServerCommunication* comm = host->server_communication();
    ASSERT_NE(comm, nullptr);
    EXPECT_EQ(comm->Reconfigure(nullptr), 0u);
    EXPECT_EQ(s->updates.load(), 1u);
    std::uint32_t reputation = 0, ttl = 0;
    EXPECT_EQ(comm->LookupUrl(u"UR0123", &reputation, &ttl), 0u);
    EXPECT_EQ(reputation, 85u);
    EXPECT_EQ(ttl, 600u);
    Rvn::RvnItem items[2];
    EXPECT_EQ(comm->CallBackend(0x201, items, 2), 0u);
    EXPECT_EQ(s->backend_id.load(), 0x201u);
    EXPECT_EQ(s->backend_items.load(), 2u);
    comm->SendReport("{}");
    EXPECT_EQ(s->reports.load(), 1u);
    comm->Release();

    host.reset();
    EXPECT_EQ(s->statistics.load(), 1u);
    EXPECT_EQ(s->statistic_count.load(), 57u);
    EXPECT_EQ(s->live.load(), 0u) << "every reference, the view's too, given back when the host went";
}

// The host starts the telemetry selection with its communicator; a scan's report is sent
// (flags 4, on the sender thread) at the latest when the host goes, before the
// communicator is unloaded; the selection left behind is a new one, not started.
TEST_F(EngineHostCommunicator, TelemetryReportsReachTheCommunicatorBeforeTheHostGoes) {
    auto next = Rvn::configuration_store().copy_current();
    next->engine.cloud = 1;
    Rvn::configuration_store().publish(std::move(next));
    ASSERT_TRUE(start());
    CommunicatorDoubleState* s = state();
    ASSERT_NE(s, nullptr);
    Rvn::RvnBaseObject file(u"C:\\tools\\x.exe", Rvn::kObjectFile, Rvn::QPID{});
    Rvn::RvnItem sha1;
    sha1.id = 0x200168;
    sha1.value.set_payload("abcdefghijklmnopqrst", 20, Rvn::ATTR_TYPE_BUFFER);
    file.SetAttribute(sha1);
    EXPECT_TRUE(host->telemetry_selects(5, file)) << "cloud on: a dirty file always goes";
    const std::uint32_t before = s->lookups.load();
    rvn_provider::ReportContext context;
    EXPECT_EQ(host->telemetry_enqueue(file, context), 0u);
    host.reset();
    EXPECT_EQ(s->lookups.load() - before, 1u);
    EXPECT_EQ(Rvn::get_telemetry_selector().Report(Rvn::CollectionContext{}, file, true, true), 5u);
    Rvn::reset_telemetry_selector();
}

// A communicator that refuses its configuration fails the start and stays unbound; one
// that cannot be loaded leaves the host answering from what it has locally.
TEST_F(EngineHostCommunicator, InitRefusalFailsTheStartAndNoCommunicatorAnswersLocally) {
    halvo::testing::set_env("COMMUNICATOR_DOUBLE_INIT", "5");
    EXPECT_FALSE(start());
    EXPECT_FALSE(host->is_ready());
    EXPECT_EQ(host->server_communication(), nullptr);
    EXPECT_EQ(Rvn::get_server_communication(), nullptr);
    const std::uint8_t sha1[20] = {9};
    ResultHolder refused;
    EXPECT_EQ(query_hash(sha1, *refused.r), 5);

    halvo::testing::set_env("COMMUNICATOR_DOUBLE_INIT", std::nullopt);
    configure(kDouble.parent_path() / "libMissing.so");
    CacheDouble cache;
    rvn_provider::module_state().cache = &cache;
    ASSERT_TRUE(start());
    EXPECT_EQ(host->server_communication(), nullptr);
    // What the cache holds answers; a miss has no server to ask and asks none.
    const std::uint8_t known[20] = {8};
    Rvn::AttributeMap entry;
    entry[RVN_ITEM_ID_ZTK_REPUTATION].value.set_uint32(85);
    entry[RVN_ITEM_ID_ZTK_NETWORK_STATUS].value.set_int32(0);
    cache.store_file(std::vector<std::uint8_t>(known, known + 20), 85, 0, entry);
    ResultHolder cached;
    EXPECT_EQ(query_hash(known, *cached.r), 0);
    EXPECT_EQ(cached.r->reputation, 85u);
    EXPECT_TRUE(cached.r->flags & Rvn::kFromReputationCache);
    ResultHolder missed;
    EXPECT_EQ(query_hash(sha1, *missed.r), 5);
    EXPECT_EQ(missed.r->reputation, 0u);
}

// Ten threads asking for one SHA-1 make one server lookup: the rest find the answer cached.
TEST_F(EngineHostCommunicator, OneLookupForTenThreadsOnOneHash) {
    CacheDouble cache;
    rvn_provider::module_state().cache = &cache;
    write_fixture(R"({"1": {"items": [{"id": 2100372, "u32": 85}, {"id": 2101410, "i32": 2}]}})");
    static_assert(RVN_ITEM_ID_ZTK_REPUTATION == 2100372 && RVN_ITEM_ID_ZTK_NETWORK_STATUS == 2101410);
    ASSERT_TRUE(start());
    CommunicatorDoubleState* s = state();
    ASSERT_NE(s, nullptr);
    const std::uint32_t before = s->lookups.load();
    const std::uint8_t sha1[20] = {0xAB, 1, 2, 3};
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 10; ++i)
        threads.emplace_back([&] {
            ResultHolder result;
            if (query_hash(sha1, *result.r) == 0 && result.r->reputation == 85) ++answered;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(answered.load(), 10);
    EXPECT_EQ(s->lookups.load() - before, 1u);
}

// A failed lookup answers the substitute: the engine's own judgement (50) where the
// servers could not be reached, nothing cached as a server's answer.
TEST_F(EngineHostCommunicator, FailedLookupsGiveTheSubstitutes) {
    CacheDouble cache;
    rvn_provider::module_state().cache = &cache;
    ASSERT_TRUE(start());
    std::uint8_t n = 0;
    for (std::uint32_t code : {2u, 3u, 9u, 16u, 7u}) {
        SCOPED_TRACE(code);
        write_fixture(R"({"1": {"result": )" + std::to_string(code) + "}}");
        const std::uint8_t sha1[20] = {0xCD, ++n};
        ResultHolder result;
        query_hash(sha1, *result.r);
        EXPECT_EQ(result.r->reputation, code == 16 || code == 7 ? 0u : 50u);
        std::lock_guard g(cache.mutex);
        auto it = cache.files.find(std::vector<std::uint8_t>(sha1, sha1 + 20));
        if (it != cache.files.end()) EXPECT_EQ(it->second.first, 0u);
    }
}

// The client's id and key never reach the module's trace, through start-up, lookups and
// shutdown. The module's trace registers when the binary starts, before this binary's
// private root exists, so the scenario runs in a child started under the private root.
TEST_F(EngineHostCommunicator, CredentialsNeverReachTheTrace) {
    const char* child_dir = std::getenv("ENGINE_HOST_TRACE_DIR");
    if (!child_dir) {
        const fs::path dir = host::trace::trace_dir();
        halvo::testing::ChildProcess::Options options;
        options.env["ENGINE_HOST_TRACE_DIR"] = dir.string();
        options.env["HALVO_ROOT"] = std::getenv("HALVO_ROOT");
        auto run = halvo::testing::run(
            {fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=EngineHostCommunicator.CredentialsNeverReachTheTrace"},
            options, std::chrono::seconds(60));
        EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
        return;
    }
    const GUID control{0xF538416A, 0x8CCC, 0x45BB, {0x94, 0x61, 0x85, 0xFC, 0x08, 0x11, 0xD7, 0x05}};
    const fs::path dir = child_dir;
    ASSERT_EQ(host::trace::start_session(dir, "enghost", {control, 6, 0xFFFFFFFF, 0}), 0u);
    auto ring_holds = [&](const std::string& needle) {
        auto ring = host::trace::read_ring(host::trace::ring_path(dir, "enghost"), nullptr);
        if (!ring) return false;
        for (const auto& e : ring->events)
            for (const auto& f : e.fields)
                if (std::string(f.begin(), f.end()).find(needle) != std::string::npos) return true;
        return false;
    };
    write_fixture(R"({"1": {"result": 9}})");
    // The enable reaches the module on the tracing thread: start hosts until one is traced.
    EXPECT_TRUE(halvo::testing::eventually([&] {
        if (!start()) return false;
        const std::uint8_t sha1[20] = {0xEF};
        ResultHolder result;
        query_hash(sha1, *result.r);
        host.reset();
        return ring_holds("communicator bound");
    }));
    for (const char16_t* secret : {kClientId, kClientKey}) {
        std::u16string wide(secret);
        EXPECT_FALSE(ring_holds(std::string(reinterpret_cast<const char*>(wide.data()), wide.size() * 2)));
        std::string narrow(wide.begin(), wide.end());
        EXPECT_FALSE(ring_holds(narrow.substr(0, 7)));
    }
    host::trace::stop_session(dir, "enghost");
}

// What the observers hear: "file <path>" or "cert <first key byte>".
class ObserversDouble final : public Rvn::IObserverManager {
public:
    void Clear() noexcept override {}
    Rvn::RepErrorType AddObserverV1(::IReputationObserver*) noexcept override { return {}; }
    Rvn::RepErrorType RemoveObserverV1(::IReputationObserver*) noexcept override { return {}; }
    Rvn::RepErrorType AddObserver(::IReputationObserverV2*) noexcept override { return {}; }
    Rvn::RepErrorType RemoveObserver(::IReputationObserverV2*) noexcept override { return {}; }
    bool HasObservers() noexcept override { return true; }
    void NotifyReputationChange(const Rvn::Target*, const Rvn::ReputationChangeRecord*) noexcept override {}
    void NotifyContentSigRep(const Rvn::Target*, Rvn::ReputationValue) noexcept override {}
    void Notify(const Rvn::Target* target, ::IReputationObserverCommon::NotifyReason reason) noexcept override {
        if (reason != ::IReputationObserverCommon::RemoteReputationChange) return;
        std::lock_guard g(mutex);
        if (target->kind == Rvn::kTargetPath) {
            const auto* path = reinterpret_cast<const char16_t*>(target->identifier);
            heard.push_back("file " + std::string(path, path + std::char_traits<char16_t>::length(path)));
        } else {
            heard.push_back("cert " + std::to_string(reinterpret_cast<const std::uint8_t*>(target->identifier)[0]));
        }
    }
    std::vector<std::string> take() {
        std::lock_guard g(mutex);
        return std::exchange(heard, {});
    }
    std::mutex mutex;
    std::vector<std::string> heard;
};

// The provider's change sink as the provider answers it: the host names the changed
// object's target, which the observers hear of.
class ProviderSink final : public Rvn::IReputationChangeEvent {
public:
    explicit ProviderSink(ObserversDouble& observers) : observers_(observers) {}
    void DeletingDestructor() override {}
    void OnReputationChange(void* object, std::uint32_t kind) override {
        EXPECT_EQ(kind, 0u);
        ++calls;
        std::uint32_t reputation = 0;
        if (auto target = host->adapt_object(object, reputation))
            observers_.Notify(target.get(), ::IReputationObserverCommon::RemoteReputationChange);
    }
    RvnEngineHost* host = nullptr;
    int calls = 0;

private:
    ObserversDouble& observers_;
};

// The enterprise server's changes, pushed through the kept callback and fetched when the
// server comes up, reach the reputation cache through the front and the observers through
// the provider's change sink; a hostile answer is dropped without reaching the
// communicator's thread.
TEST_F(EngineHostCommunicator, ServerChangesUpdateTheCacheAndNotifyTheObservers) {
    auto observers = std::make_shared<ObserversDouble>();
    host = std::make_unique<RvnEngineHost>(&path_callback, &provider_context, observers, nullptr);
    ProviderSink sink(*observers);
    sink.host = host.get();
    host->set_change_sink(&sink);
    struct Detach {
        RvnEngineHost* host;
        ~Detach() { host->set_change_sink(nullptr); }
    } detach{host.get()};
    // Key byte 1: a file hash of A.EXE; 2: a certificate of C.DLL.
    host->set_linked_names([](const std::uint8_t* key, std::size_t, std::uint32_t kind,
                              std::vector<std::u16string>& out) {
        if (kind == 3 && key[0] == 1) out.push_back(u"C:\\a.exe");
        if (kind == 4 && key[0] == 2) out.push_back(u"C:\\c.dll");
    });
    ASSERT_TRUE(host->start(nullptr, &cache_front));
    CommunicatorDoubleState* s = state();
    ASSERT_NE(s, nullptr);
    auto push = reinterpret_cast<PushCommunicatorDoubleChangeFn>(GetProcAddress(held, "PushCommunicatorDoubleChange"));
    ASSERT_NE(push, nullptr);
    observers->take();

    std::uint8_t file[20], cert[20];
    std::memset(file, 1, sizeof file);
    std::memset(cert, 2, sizeof cert);
    Rvn::RvnItem second[2], third[1];
    second[0].id = RVN_ITEM_ID_ZTK_REPUTATION;
    second[0].value.set_uint32(7);
    second[1].id = RVN_ITEM_ID_ENTERPRISE_FILE_REPUTATION;
    second[1].value.set_uint32(9);
    third[0].id = 0x2020A8;
    third[0].value.set_payload(cert, 20, Rvn::ATTR_TYPE_BUFFER);
    Rvn::ZtkReputationChange rated{1, {}, {2, second}, file, {1, third}, 5000, nullptr};
    push(&rated);
    EXPECT_EQ(cache_front.map.stored, (std::vector<std::string>{"hash 1 7 class 2 attrs 2", "cert 2 file 1 9"}));
    EXPECT_EQ(observers->take(), std::vector<std::string>{"file C:\\a.exe"});
    EXPECT_EQ(sink.calls, 1) << "the provider hears of the file";
    EXPECT_EQ(std::u16string(s->pushed_path), u"C:\\a.exe") << "for the submission check";
    EXPECT_EQ(s->last_change_time.load(), 5000u);
    EXPECT_EQ(host->last_change_time(), 5000u);

    Rvn::ZtkReputationChange unrated{1, {}, {1, second + 1}, file, {}, 0, nullptr};
    push(&unrated);
    EXPECT_NE(std::find(cache_front.map.removed.begin(), cache_front.map.removed.end(), "hash 20"),
              cache_front.map.removed.end());
    Rvn::ZtkReputationChange certificate{8, {}, {}, cert, {}, 0, nullptr};
    push(&certificate);
    EXPECT_EQ(observers->take(), (std::vector<std::string>{"file C:\\a.exe", "cert 2", "file C:\\c.dll"}));
    push(nullptr);

    // The catch-up when the enterprise server comes up, from the smaller time.
    auto report = reinterpret_cast<Rvn::ZtkConnectivityCallback>(s->connectivity.function);
    struct Case {
        const char* changes;
        std::vector<std::string> heard;
        int flushes;
        std::uint64_t time;
    } cases[] = {
        {R"({"own_time": 4000, "new_time": 6000, "files": [1, 3], "certificates": [2]})",
         {"file C:\\a.exe", "file C:\\c.dll"}, 0, 6000},
        {R"({"new_time": 7000, "truncated": true, "files": [1]})", {}, 1, 7000},
        {R"({"result": 8, "new_time": 8000, "files": [1]})", {}, 0, 7000},
        {R"({"new_time": 9000, "files": [1], "not_buffer": "files"})", {}, 0, 7000},
        {R"({"new_time": 9000, "certificates": [2], "not_buffer": "certificates"})", {}, 0, 7000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.changes);
        write_fixture(std::string(R"({"changes": )") + c.changes + "}");
        const int flushes = cache_front.flushes;
        const std::uint32_t fetches = s->change_fetches;
        report(s->connectivity.context, 2);
        report(s->connectivity.context, 0);
        EXPECT_EQ(s->change_fetches.load(), fetches + 1);
        EXPECT_EQ(observers->take(), c.heard);
        EXPECT_EQ(cache_front.flushes - flushes, c.flushes);
        EXPECT_EQ(host->last_change_time(), c.time);
        EXPECT_EQ(s->last_change_time.load(), c.time);
    }
    EXPECT_EQ(s->change_since.load(), 7000u);
}

}  // namespace engine_host_communicator_test
