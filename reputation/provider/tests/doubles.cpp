/*
 * Gives the provider a set of neighbours that tests can steer and watch. install_doubles points
 * the neighbour slots at static seam objects, and the provider then gets its engine, cache, pool,
 * story graph and report generator through those seams. What they hand back takes its behaviour
 * from the single Controls object and writes to its log, so a test sets a switch, runs the
 * provider and reads the order of events. pass() decides whether a step works, fails or throws,
 * and Live counts the doubles that still exist. The model state in Controls is used here under its
 * mutex.
 */
#include "reputation/provider/tests/doubles.h"
#include "reputation/provider/tests/unready_host.h"

#include "reputation/engine/item_ids.h"
#include "reputation/provider/model/objects/reputation_objects.h"
#include "reputation/provider/model/story/tests/memory_graph.h"
#include "reputation/storage/front/tests/null_front.h"

#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <chrono>
#include <shared_mutex>

namespace rvn_provider::testing {
namespace {

Controls& c() { return controls(); }

// False when the step is to fail; throws when it is to throw.
bool pass(Step step) {
    // Throwing is looked at first, so a step set both to throw and to fail throws.
    if (c().throws == step) {
        if (c().throw_bad_alloc) throw std::bad_alloc();
        throw std::runtime_error("double throws");
    }
    return c().fail != step;
}

// Counts itself among the live objects.
struct Live {
    Live() { ++c().live; }
    ~Live() { --c().live; }
    // A copy would not pass through the counting constructor but would still count down when
    // destroyed.
    Live(const Live&) = delete;
    Live& operator=(const Live&) = delete;
};

// A part the provider holds, counted among the live doubles while it does.
template <class T>
std::shared_ptr<T> counted(std::shared_ptr<T> part) {
    if (!part) return nullptr;
    // The returned pointer has its own control block around the same object, and its deleter owns
    // the real part and the count. When the provider's last reference goes, the count drops, even
    // if a reference held elsewhere keeps the part alive.
    auto live = std::make_shared<Live>();
    T* raw = part.get();
    return std::shared_ptr<T>(raw, [part, live](T*) mutable {
        // The part is let go first, so if it is destroyed here its destructor still runs while it
        // is counted.
        part.reset();
        live.reset();
    });
}

template <class T>
std::shared_ptr<void> live_part(std::string name) {
    c().note("make " + name);
    return std::make_shared<T>();
}

class Communicator final : public IServerCommunication {
public:
    std::uint32_t AddRef() override { return ++refs_; }
    // Counts without deleting, since the one communicator is a static object. The count starts at
    // 1, so balanced use returns to 1 and not to 0.
    std::uint32_t Release() override { return --refs_; }
    std::uint32_t Reconfigure(const void*) override { return pass(Step::Reconfigure) ? 0 : 1; }
    std::uint32_t LookupUrl(const char16_t*, std::uint32_t* reputation, std::uint32_t* ttl) override {
        *reputation = 0;
        *ttl = 0;
        return 0;
    }
    // The back end refuses what it is sent.
    std::uint32_t CallBackend(std::uint32_t, const Rvn::RvnAttributeItem*, std::uint64_t) override { return 1; }
    void SendReport(const std::string& json) override { c().note("report " + json); }

private:
    std::atomic<std::uint32_t> refs_{1};
};
Communicator communicator;

class EngineHost final : public UnreadyHost, Live {
public:
    bool start(void* filter, void* cache_front) override {
        c().note(std::string("engine start") + (filter ? " filter" : "") + (cache_front ? " front" : ""));
        // ready_ also needs engine_ready, so a test can have an engine that starts successfully
        // and yet reports itself not ready.
        ready_ = pass(Step::EngineStart) && c().engine_ready;
        return pass(Step::EngineStart);
    }
    bool is_ready() override { return ready_; }
    // A shared_mutex is not recursive: a thread that already holds it must not lock it again,
    // unlike the recursive mutex in HashPaths.
    void lock_exclusive() override { mutex_.lock(); }
    void unlock_exclusive() override { mutex_.unlock(); }
    void lock_shared() override { mutex_.lock_shared(); }
    void unlock_shared() override { mutex_.unlock_shared(); }
    void signal_stop() override {
        c().note("engine stop");
        // A verdict stored while the engine stops moves the last-change time.
        stopped_ = true;
    }
    // With engine_last_change at 100 this gives 100 before signal_stop and 101 after it, which
    // shows whether the provider read the time before or after stopping the engine.
    std::uint64_t last_change_time() override { return stopped_ ? c().engine_last_change + 1 : c().engine_last_change; }
    IServerCommunication* server_communication() override {
        if (!c().communicator) return nullptr;
        communicator.AddRef();
        return &communicator;
    }
    void set_change_sink(Rvn::IReputationChangeEvent* sink) override { c().note(sink ? "sink set" : "sink none"); }
    void set_story_graph(std::shared_ptr<void> graph) override { graph_ = std::move(graph); }
    void data_provider_host(void* out) override { std::memset(out, 0xAB, 16); }
    ~EngineHost() override { c().note("engine destroyed"); }

    std::int32_t on_process_launched(const EventRecordCopy& record) override {
        if (!pass(Step::Publish)) return 1;
        // The log entry and the live pid go in under one lock. From then on
        // find_process_for_request returns an object for this pid.
        std::lock_guard lock(c().mutex);
        c().log.push_back("launched " + std::to_string(record.target.pid));
        c().model.live.insert(record.target.pid);
        return 0;
    }
    std::int32_t on_file_open(const EventRecordCopy&) override { return pass(Step::Publish) ? 0 : 1; }
    std::int32_t on_section_create(const EventRecordCopy&) override { return pass(Step::Publish) ? 0 : 1; }
    std::int32_t on_file_create(const EventRecordCopy&) override { return pass(Step::Publish) ? 0 : 1; }
    std::shared_ptr<Rvn::IRvnBaseObject> find_process_for_request(const Rvn::ProcessObjectRequest& request) override {
        std::uint32_t pid = request.identity.pid;
        std::lock_guard lock(c().mutex);
        c().log.push_back("live? " + std::to_string(pid));
        if (!c().model.live.count(pid)) return nullptr;
        // The name takes the last digit of the pid, so 1234 gives process4, and pids 4 and 1234
        // share a name.
        std::u16string name = u"process" + std::u16string(1, static_cast<char16_t>(u'0' + pid % 10));
        return std::make_shared<Rvn::RvnBaseObject>(name.c_str(), 9, request.identity);
    }
    bool image_cache_usable(const EventRecordCopy&) override {
        std::lock_guard lock(c().mutex);
        return c().model.image_cached;
    }
    bool compute_file_reputation_from_cache(const EventRecordCopy&, const TargetEx&, FileRepEntry& entry,
                                            RvnResultImpl& result) override {
        std::lock_guard lock(c().mutex);
        // file_entry takes no lock itself; this caller and the next one hold it already. The two
        // differ in the switch they pass: image_cached here, image_program there.
        return file_entry(c().model.image_cached, entry, result);
    }
    bool read_file_reputation_from_program(const TargetEx&, FileRepEntry& entry, RvnResultImpl& result) override {
        std::lock_guard lock(c().mutex);
        return file_entry(c().model.image_program, entry, result);
    }
    std::int32_t evaluate_path_query(const TargetEx&, const EventRecordCopy&, bool, bool, bool,
                                     RvnResultImpl& result) override {
        std::lock_guard lock(c().mutex);
        result.code = 0;
        result.reputation = c().model.file_reputation;
        result.flags = 0x1000010;
        std::vector<Rvn::RvnItem> items;
        // Zero stands for no item, and an empty name likewise; when both are missing the result's
        // bag is left as it came in.
        if (std::uint32_t value = c().model.evaluated_item) {
            items.emplace_back().id = RVN_ITEM_ID_KTN_FILE_REPUTATION;  // as the engine stores it
            items.back().value.set_uint32(value);
        }
        if (!c().model.evaluated_name.empty()) {
            items.emplace_back().id = 0x2005A6;  // RVN_ITEM_ID_NAME
            items.back().value.set_wstring(c().model.evaluated_name.c_str());
        }
        if (!items.empty()) result.bag = Rvn::AttributeBagComplexWrapper::create_from_items(items.data(), items.size());
        return 0;
    }
    static bool file_entry(bool present, FileRepEntry& entry, RvnResultImpl& result) {
        if (!present) return false;
        // The entry's byte carries the kFinal bits on top of the reputation, while the result gets
        // the plain number.
        entry.block.reputation = static_cast<std::uint8_t>(c().model.file_reputation | HashPaths::kFinal);
        result.reputation = c().model.file_reputation;
        result.code = 0;
        return true;
    }
    bool image_has_scan_program(const EventRecordCopy&) override {
        std::lock_guard lock(c().mutex);
        return c().model.image_program;
    }
    std::int32_t query_reputation(const Rvn::QPID& key, const char16_t*, RvnResultImpl& result, bool, bool,
                                  const void*) override {
        std::lock_guard lock(c().mutex);
        auto it = c().model.reputations.find(key.pid);
        result.flags = 0;
        // A stored 0 is treated like a missing pid. Either way the call itself returns 0, and the
        // caller has to look at result.code.
        if (it == c().model.reputations.end() || it->second == 0) {
            result.code = Rvn::kRepNotFound;
            return 0;
        }
        result.reputation = it->second;
        result.flags = 0x1000000;
        result.code = 0;
        return 0;
    }
    std::uint32_t apply_list(const TargetEx& target, const Rvn::ReputationUpdateRecord* const* list,
                             std::uint64_t count, std::uint32_t* flags, std::uint32_t bits,
                             IRvnProviderV1::Result* result, IRvnProviderV1::Result*) override {
        std::lock_guard lock(c().mutex);
        c().model.update_flags.push_back(*flags);
        c().model.update_bits.push_back(bits);
        c().model.update_counts.push_back(count);
        std::uint32_t lowest = 0;
        // Finds the lowest reputation that is not 0: 0, 70 and 20 give 20, and a list of zeros
        // gives 0.
        for (std::uint64_t i = 0; i < count; ++i)
            if (list[i]->reputation && (!lowest || list[i]->reputation < lowest)) lowest = list[i]->reputation;
        if (target.kind == Rvn::kTargetQpid && lowest) {
            auto* key = reinterpret_cast<const Rvn::QPID*>(target.identifier);
            // Stored by pid alone, so a later query_reputation for that pid answers with this
            // value even when the rest of the key differs.
            c().model.reputations[key->pid] = lowest;
        }
        result->reputation = lowest;
        return 0;
    }

private:
    std::shared_mutex mutex_;
    bool ready_ = false;
    bool stopped_ = false;
    std::shared_ptr<void> graph_;
};

// The real bag, counted among the live doubles.
class Bag final : public Rvn::AttributeBagComplexWrapper, Live {};

struct HostSettings {
    std::uint32_t event_switch = 1;
};
HostSettings host_settings_record;

class EngineSeam final : public IEngineHostSeam {
public:
    bool read_main_configuration(const Rvn::ConfigBlock& block, const char16_t* version,
                                 ConfigurationReading& out) override {
        c().read_version = version ? version : u"";
        if (!pass(Step::MainReader)) return false;
        if (block.product_id == 0 || !block.client_settings || !*block.client_settings) return false;
        out.pool_waits = c().pool_waits;
        out.story_graph = c().story_graph;
        out.optional_readers[0] = c().optional_reader;
        return true;
    }
    bool read_optional(int, const Rvn::ConfigBlock&, const char16_t*) override { return pass(Step::OptionalReader); }
    bool apply_host_settings(const Rvn::ConfigBlock&, const char16_t*) override { return pass(Step::HostSettings); }
    bool check_configuration(const Rvn::ConfigBlock&, const char16_t*) override { return true; }
    const void* host_settings() override { return &host_settings_record; }
    std::unique_ptr<IEngineHost> create_engine_host(SampleCallback, void*,
                                                    std::shared_ptr<Rvn::IObserverManager> observers,
                                                    std::shared_ptr<Rvn::IThreadPool> pool) override {
        // Without observers or a pool there is no engine, so the provider has to create those
        // first.
        if (!pass(Step::EngineHost) || !observers || !pool) return nullptr;
        c().note("make engine");
        return std::make_unique<EngineHost>();
    }
    Rvn::IAttributeBag* create_attribute_bag() override {
        if (!pass(Step::Bag)) return nullptr;
        return new Bag();
    }
    Rvn::IAttributeBag* copy_attribute_bag(Rvn::IAttributeBag*) override {
        c().note("bag copied");
        // The source bag is ignored and a fresh bag is returned, so tests can check that a copy
        // was made but not what it contains.
        return new Bag();
    }
    // The result is dropped, so a failing step changes nothing here; a throwing one still throws.
    void trace_statistics() override { pass(Step::Statistics); }
    // No collector: nothing counted, nothing listed.
    void count_statistic(const char16_t*) override {}
    std::vector<std::pair<std::string, std::uint64_t>> statistics() override { return {}; }
    std::vector<Rvn::RvnAttributeItem> bag_items(Rvn::IAttributeBag*) override { return {}; }
    bool story_graph_reports(Rvn::QBTSettings& out) override {
        if (!c().story_reports) return false;
        out = *c().story_reports;
        return true;
    }
};

class HashPaths final : public IHashPaths, Live {
public:
    std::uint64_t entry_count() override { return 3; }
    void pause() override { c().note("cache pause"); }
    void resume() override { c().note("cache resume"); }
    void stop() override { c().note("cache stop"); }
    std::uint64_t last_change_time() override { return 7; }
    void lock() override { mutex_.lock(); }
    void unlock() override { mutex_.unlock(); }
    std::int32_t save_file(const std::u16string&, std::uint64_t header_time) override {
        // Noted before the step is checked, so a failed save is logged too, whereas
        // saved_header_time changes on success alone.
        c().note("cache save");
        if (!pass(Step::CacheSave)) return 1;
        c().saved_header_time = header_time;
        return 0;
    }
    void clear_entries() override { c().note("cache clear"); }
    std::int32_t load_file(const std::u16string& path, std::uint64_t&, std::uint32_t) override {
        // Narrows the path one unit at a time, which keeps ASCII paths readable and would mangle
        // others. The return value comes straight from the test's cache_read.
        c().note("cache read " + std::string(path.begin(), path.end()));
        return c().cache_read;
    }
    void rebuild_lists() override { c().note("cache lists"); }
    void prune_sets() override { c().note("cache prune"); }
    // Three entries nobody walks or updates here.
    bool set_limits(std::uint32_t, std::uint32_t, std::uint32_t) override { return false; }
    bool store_file_items(const std::u16string&, const std::vector<CacheAttribute>&) override { return false; }
    void for_each_entry(const std::function<void(const CacheEntryView&)>&) override {}

private:
    std::recursive_mutex mutex_;
};

class CacheFront final : public Rvn::testing::NullCacheFront, Live {
public:
    bool start() override { return pass(Step::CacheFrontStart); }
};

class StorageSeam final : public IStorageSeam {
public:
    std::unique_ptr<IHashPaths> create_hash_paths(CloudLookup, void*) override {
        if (!pass(Step::HashPaths)) return nullptr;
        return std::make_unique<HashPaths>();
    }
    bool cache_file_path(std::u16string& out) override {
        out = u"C:\\cache\\reputation.dat";
        return true;
    }
    std::unique_ptr<ICacheControl> create_cache_front() override {
        if (!pass(Step::CacheFront)) return nullptr;
        return std::make_unique<CacheFront>();
    }
    void prepare_checkpoint_values() override {}
    void run_checkpoint(int index) override { c().note("checkpoint " + std::to_string(index)); }
    std::shared_ptr<void> create_story_graph(const StoryGraphSettings&) override {
        if (!pass(Step::StoryGraph)) return nullptr;
        auto graph = std::make_shared<NSystemGraph::InMemorySystemGraph>();
        std::lock_guard lock(c().mutex);
        c().log.push_back("make graph");
        c().model.graph = graph;
        // EventModelSeam casts the untyped pointer back to CSystemGraph, so it must be turned into
        // that type before the type is lost. Going straight from InMemorySystemGraph to void could
        // leave the wrong address after the cast back.
        return counted(std::static_pointer_cast<NSystemGraph::CSystemGraph>(graph));
    }
};

class EventModelSeam final : public IEventModelSeam {
public:
    std::int32_t load_cache(IHashPaths&, const std::u16string&) override { return pass(Step::CacheLoad) ? 0 : 2; }
    std::shared_ptr<void> create_report_generator(IServerCommunication* comm, std::shared_ptr<void> graph) override {
        Rvn::QBTSettings settings;
        settings.story_graph = settings.enable_telemetry = true;
        settings.telemetry_delay_s = 3600;  // queued, never due within a test
        auto generator =
            Rvn::create_qbt_generator(comm, std::static_pointer_cast<NSystemGraph::CSystemGraph>(graph), settings, nullptr);
        std::lock_guard lock(c().mutex);
        c().log.push_back("make generator");
        c().model.generator = generator;
        return counted(generator);
    }
};

// Wraps the real parts: creation and stopping are passed on to provider_parts(), with log entries,
// live counting and failure switches added around them.
class PartsSeam final : public IProviderPartsSeam {
public:
    std::shared_ptr<Rvn::IThreadPool> create_pool(std::uint32_t idle) override {
        if (!pass(Step::Pool)) return nullptr;
        c().note("make pool");
        return counted(provider_parts().create_pool(idle));
    }
    std::shared_ptr<Rvn::IObserverManager> create_observer_manager(std::shared_ptr<Rvn::IThreadPool> pool) override {
        if (!pass(Step::ObserverManager) || !pool) return nullptr;
        c().note("make observers");
        return counted(provider_parts().create_observer_manager(std::move(pool)));
    }
    void shut_down_observers(Rvn::IObserverManager& observers) override {
        c().note("observers shut down");
        provider_parts().shut_down_observers(observers);
    }
    bool on_pool_worker(Rvn::IThreadPool& pool) override {
        // The switch lets a test pose as a pool worker from an ordinary thread; when it is off the
        // real pool decides.
        return c().on_pool_worker || provider_parts().on_pool_worker(pool);
    }
    void stop_pool(Rvn::IThreadPool& pool, bool wait) override {
        c().note(wait ? "pool stop waiting" : "pool stop");
        // Written before the real stop, so these values are already there while a waiting stop is
        // still blocked.
        c().pool_stopped_waiting = wait;
        ++c().pool_stops;
        provider_parts().stop_pool(pool, wait);
    }
};

class DataSeam final : public IDataProvidersSeam {
public:
    void register_name_cache_creator() override {
        std::unique_lock lock(c().mutex);
        // Returns at once unless a test wants construction held. Otherwise it announces that
        // construction got here and waits for construction_released. The wait gives up the mutex
        // meanwhile, which is what lets the test take it and set that flag.
        if (!c().hold_construction) return;
        c().construction_entered = true;
        c().held_changed.notify_all();
        // Bounded: a second construction that should never have started must not hang.
        c().held_changed.wait_for(lock, std::chrono::seconds(5), [] { return c().construction_released; });
    }
    // No process is named and no data provider host collects (10, as without a host).
    bool process_image_name(std::uint32_t, std::u16string&) override { return false; }
    std::uint32_t collect_item(void*, Rvn::IRvnBaseObject&, Rvn::RvnItem&) override { return 10; }
};

EngineSeam engine_seam;
DataSeam data_seam;
StorageSeam storage_seam;
EventModelSeam event_model_seam;
PartsSeam parts_seam;

}  // namespace

Controls& controls() {
    // Built on first use and shared by all callers, so settings carry over from one test to the
    // next until something resets them.
    static Controls controls;
    return controls;
}

void install_doubles(IPlatformLibraries* platform) {
    // Overwrites the shared neighbour table and puts nothing back. platform is kept as a bare
    // pointer, so it has to outlive the provider's use of it.
    Neighbours& n = neighbours();
    n.engine = &engine_seam;
    n.storage = &storage_seam;
    n.event_model = &event_model_seam;
    n.parts = &parts_seam;
    n.server_client = nullptr;
    n.data = &data_seam;
    n.platform = platform;
}

}  // namespace rvn_provider::testing
