/*
 * Builds the engine's parts for the provider module, answers its queries and updates through them,
 * and takes them down again. Construction makes the worker for live processes and publishes the
 * host; start() then makes the file access, rules content, communicator, data providers and
 * telemetry selection, and sets the ready flag last. Process events and update lists answer 5
 * until that flag is set. Change notices find the host through with_current_host, which holds both
 * the process-wide pointer and the host's own lock while the call runs. The destructor stops the
 * users of a part before it frees the part, so its order matters as much as that of start().
 */
#include "reputation/engine/host/engine_host.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

#include "host/namecache/namecache.h"
#include "reputation/engine/config/configuration_store.h"
#include "reputation/engine/config/version.h"
#include "reputation/engine/files/stealth.h"
#include "reputation/engine/host/server_communication.h"
#include "reputation/engine/host/statistics_communicator_queries/communicator.h"
#include "reputation/engine/host/statistics_communicator_queries/statistics.h"
#include "reputation/engine/io/module_services.h"
#include "reputation/engine/providers/attributes/cache_providers.h"
#include "reputation/engine/providers/attributes/server_provider.h"
#include "reputation/engine/providers/attributes/signature_provider.h"
#include "reputation/engine/providers/attributes/trust_providers.h"
#include "reputation/engine/providers/attributes/version_namecache_actor_providers.h"
#include "reputation/engine/providers/host/component_registry.h"
#include "reputation/engine/providers/host/data_provider_host.h"
#include "reputation/engine/providers/host/name_cache.h"
#include "reputation/interfaces/module_state.h"
#include "reputation/interfaces/module_trace.h"
#include "reputation/interfaces/records.h"
#include "reputation/interfaces/results.h"
#include "reputation/interfaces/targets.h"
#include "reputation/provider/base/update_record.h"
#include "reputation/server/oats/seam.h"
#include "reputation/storage/checkpoint/disk_checkpoint.h"

namespace Rvn {
namespace {

// Guards current_host and also its lifetime: with_current_host holds it shared for the whole call,
// while the constructor and destructor take it exclusively. The destructor therefore cannot get
// past its lock while such a call is still running.
std::shared_mutex current_mutex;
RvnEngineHost* current_host = nullptr;

using rvn_provider::trace;

// The module's reputation cache (null while the provider has none) and the providers'
// view of it (null when the cache does not offer one).
rvn_provider::IHashPaths* hash_paths() { return rvn_provider::module_state().cache.load(); }
// dynamic_cast of a null pointer gives null, so a missing cache needs no test of its own.
IReputationCache* reputation_cache() { return dynamic_cast<IReputationCache*>(hash_paths()); }

// The name cache from the module's component registry; none when the provider did not
// register its factory or the filter library cannot give one (its facts stay missing).
TrustBitsQuery name_cache_query() {
    ComponentRegistry& registry = get_component_registry();
    if (!registry.has_entry<INameCache>()) {
        trace(3, "engine host: no name cache registered");
        return {};
    }
    try {
        // A null component is not an error: it falls through to the trace and the empty query
        // below.
        if (std::shared_ptr<INameCache> cache = registry.create<INameCache>())
            return name_cache_trust_query(std::move(cache));
        trace(3, "engine host: the name cache component is not one");
    } catch (const std::bad_alloc&) {
        // bad_alloc is itself a std::exception, so this handler must stand before the general one.
        // A memory shortage goes up to start(), which then fails, instead of passing for a missing
        // name cache.
        throw;
    } catch (const std::exception& e) {
        trace(3, "engine host: no name cache: %s", e.what());
    }
    // The name cache provider is still created and registered with this empty query.
    return {};
}

// Releases one reference when the scope ends, also on an early return or an exception. It adds no
// reference of its own, so it takes over the one the caller holds, and the pointer must not be
// null because the destructor calls through it untested.
struct ResultRef {
    explicit ResultRef(RvnResultImpl* result) : r(result) {}
    ~ResultRef() { r->Release(); }
    // A copy would release the same reference a second time.
    ResultRef(const ResultRef&) = delete;
    ResultRef& operator=(const ResultRef&) = delete;
    RvnResultImpl* r;
};

}  // namespace

// The live-process table's objects by identity, made when the table has none.
std::function<std::shared_ptr<IRvnBaseObject>(const QPID&)> live_process_lookup(EngineWorker& worker);
// The image MD5 of a known live process (empty when it has none); 11 when the table does
// not know the process.
std::uint32_t live_process_reputation(EngineWorker& worker, const QPID& key, const char16_t* image, bool cache_only,
                                      const void* context, IRvnProviderV1::Result& result);
std::shared_ptr<IRvnBaseObject> live_process_object(EngineWorker& worker, const ProcessObjectRequest& request);
std::uint32_t live_process_md5(EngineWorker& worker, const QPID& process, std::vector<std::uint8_t>& md5);

RvnEngineHost::RvnEngineHost(rvn_provider::SampleCallback callback, void* context,
                             std::shared_ptr<IObserverManager> observers, std::shared_ptr<IThreadPool> pool)
    : pool_(std::move(pool)),
      observers_(std::move(observers)),
      callback_(callback),
      callback_context_(context),
      binding_(communicator_side_, ZtkCallbackRecord{reinterpret_cast<void*>(callback), context}) {
    // Manual reset and initially unset: once the destructor sets it, it stays set, so every waiter
    // sees the stop and not just the first one.
    stop_event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!stop_event_) throw std::bad_alloc();
    // The rules host's and its content's lines are the module's.
    set_rules_trace_sink(&rvn_provider::trace_text,
                         [](unsigned char level) { return rvn_provider::trace_enabled(0, level); });
    try {
        ProcessServices services;
        services.host = this;
        services.data = rvn_provider::neighbours().data;
        services.telemetry = rvn_provider::neighbours().server_client;
        // In event-model mode the event model owns the process objects and hears of the
        // processes a module re-rated.
        services.event_model = rvn_provider::module_state().event_model.load();
        // The event model is read once, here. Without one the callback stays empty; with one, each
        // re-rated process is raised with its reputation before and after and the module that
        // caused it.
        if (services.event_model)
            services.rescanned = [](const ProcessRescan& r) {
                rvn_provider::raise_process_pe_rescanned(r.process, r.before, r.after, r.module, r.module_reputation,
                                                         nullptr);
            };
        worker_ = std::make_unique<EngineWorker>(std::move(services), observers_, stop_event_);
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the event handle
        // has to be closed here before the exception goes on.
        CloseHandle(stop_event_);
        throw;
    }
    // Published last, when the worker exists, so that a change notice cannot find a half-built
    // host. A later host simply replaces the pointer of an earlier one.
    std::unique_lock lock(current_mutex);
    current_host = this;
}

RvnEngineHost::~RvnEngineHost() {
    // Set before anything else, so that waits on the event end at once and calls that test for the
    // stop give up instead of holding back the steps below.
    SetEvent(stop_event_);
    // start() gave the front the address of a member of this host, and that member calls the
    // worker. The front has to let go of it before either is destroyed.
    if (rvn_provider::ICacheControl* front = cache_front()) front->attach_listeners(nullptr);
    {
        // What the module counted goes to the server side while the communicator is bound.
        IZtkServerCommunication* communicator = get_server_communication();
        // The communicator may be null here, when none is bound. A non-null pointer comes with a
        // reference, which is given back right after.
        get_stats_provider().SendStatistics(communicator);
        if (communicator) communicator->Release();
    }
    // The programs finish (their rule runs need the host whole) before anything goes.
    if (table_) table_->stop();
    // What they reported is sent (a last drain) while the communicator and the data
    // providers are whole; the next use makes a selection that is not started.
    reset_telemetry_selector();
    {
        // Waits for the calls running on this host through the module; they see the stop.
        std::unique_lock lock(current_mutex);
        // Cleared only if it still points here: a newer host may have published itself meanwhile,
        // and its pointer must stay.
        if (current_host == this) current_host = nullptr;
    }
    // The worker uses the providers and the file access through this host: it ends first.
    worker_.reset();
    ready_.store(false, std::memory_order_release);
    table_.reset();
    providers_.clear();
    // Its callbacks may run until it is unloaded; their context is still whole.
    binding_.UnloadCommunicator();
    // The data host is shared: data_provider_host() hands out copies and the event manager was
    // given it too. Dropping this pointer alone may not end it, so the registrations are cleared
    // explicitly first.
    if (data_host_) {
        data_host_->ClearRegistrations();
        data_host_.reset();
    }
    events_.reset();
    io_.reset();
    std::atomic_store(&graph_, std::shared_ptr<void>());
    CloseHandle(stop_event_);
}

// Constructs a shared pointer in the caller's raw storage, which must be large enough, aligned and
// hold no live object, since nothing there is destroyed first. The caller owns the copy and has to
// destroy it. Before start() has made the data host the copy is empty.
void RvnEngineHost::data_provider_host(void* out) {
    new (out) std::shared_ptr<IRvnDataProviderHost>(data_host_);
}

// Makes the parts in the order in which they need each other. Each failure returns false with the
// ready flag still off, and the parts made up to then stay with the host until they are replaced
// or the host is destroyed.
bool RvnEngineHost::start(void* filter, void* cache_front) {
    ready_.store(false, std::memory_order_release);
    try {
        StealthPointer stealth;
        // A null filter is accepted: the pointer stays empty and the IO manager is made with it
        // all the same.
        if (filter) stealth.reset(new CRvnStealth<IAvFiltControl>(static_cast<IAvFiltControl*>(filter)));
        io_ = std::make_shared<RvnIOManager>(std::move(stealth));
    } catch (const std::exception& e) {
        trace(2, "engine host: no IO manager: %s", e.what());
        return false;
    }
    cache_front_ = cache_front;
    try {
        // The program table survives a repeated start, while the event manager and data host below
        // are made anew.
        if (!table_) table_ = std::make_unique<ScanProgramTable>(this, pool_);
        events_ = std::make_unique<RvnEventManager>();
        data_host_ = std::make_shared<CRvnDataProviderHost>();
        // Has to come before the data providers: create_data_providers() looks whether a
        // communicator is bound to decide if the server provider gets a lookup.
        if (!bind_communicator()) return false;

        std::shared_ptr<const ConfigurationRecords> configuration = configuration_store().current();
        const EngineConfiguration& engine = configuration->engine;
        FivePartVersion client{};
        NarrowText narrow;
        narrow.from_wide(engine.client_version.c_str());
        // The narrowed text can be null, and building a std::string from a null pointer is
        // undefined, so it becomes an empty string.
        std::string client_text = narrow.text ? narrow.text : "";
        try {
            client = ParseVersion(client_text);
        } catch (const std::exception&) {
            // A version that cannot be parsed does not stop the start: client keeps its five zero
            // parts and goes to the rules content like that.
            trace(3, "engine host: client version \"%s\" not understood", client_text.c_str());
        }
        const ModuleVersionInfo& own = get_module_version();
        FivePartVersion host_version{};
        for (int i = 0; i < 5; ++i) host_version.parts[i] = own.record[i];
        // Runs before the data providers are made, because they are given the content version that
        // the event manager has after this load.
        std::uint32_t loaded = events_->Initialize(engine.rules_content_path, engine.product_id,
                                                   static_cast<std::uint32_t>(own.number), host_version, client,
                                                   data_host_);
        if (loaded != 0) {
            trace(2, "engine host: rules content not loaded (0x%x)", loaded);
            return false;
        }
        if (!create_data_providers()) return false;
        start_telemetry(*configuration);
    } catch (const std::exception& e) {
        trace(2, "engine host: start-up failed: %s", e.what());
        return false;
    }
    // The live processes hear of the reputations the cache front stores from now on.
    if (rvn_provider::ICacheControl* front = this->cache_front()) front->attach_listeners(&stored_reputations_);
    // Set after everything else, with release order: a thread that reads true with acquire order
    // also sees all the parts stored above.
    ready_.store(true, std::memory_order_release);
    trace(4, "engine host ready, version %s", get_module_version().text.c_str());
    return true;
}

// Called by the cache front for each reputation it stores. A null path is ignored, and so is
// everything once the host is stopping, so that no new work reaches the worker then. Only the low
// 16 bits of the reputation are passed on.
void RvnEngineHost::StoredReputations::file_reputation_stored(const char16_t* path, std::uint32_t reputation) {
    if (path && !host_.stopping())
        host_.worker_->notify_file_reputation_all(path, static_cast<std::uint16_t>(reputation));
}

rvn_provider::IServerCommunication* RvnEngineHost::server_communication() { return bound_server_communication(); }

// Turns the configuration into settings for the telemetry selection and starts it. A selection
// that does not start is only traced, so the engine still becomes ready without telemetry.
void RvnEngineHost::start_telemetry(const ConfigurationRecords& configuration) {
    OatsSettings settings;
    settings.cloud_enabled = configuration.engine.cloud != 0;
    settings.enterprise_enabled = configuration.engine.enterprise_server != 0;
    settings.cloud = configuration.cloud.telemetry;
    settings.enterprise = configuration.enterprise.telemetry;
    settings.story_graph = configuration.story_graph.telemetry;
    settings.statistics = &get_stats_provider();
    // Asked anew at each call, so a cache that the provider sets or removes later is noticed.
    settings.reputation_cache_present = [] { return hash_paths() != nullptr; };
    RvnOats& selection = get_telemetry_selector();
    selection.Configure(std::move(settings));
    // The binding keeps the communicator until this host goes, after the selection.
    IZtkServerCommunication* communicator = get_server_communication();
    // The selection gets the address of a lock inside this host, which is one more reason why the
    // destructor resets the selector before the host's members go.
    const std::uint32_t started = selection.Start(communicator, data_host_, &telemetry_lock_, false);
    if (communicator) communicator->Release();
    trace(4, "engine host: telemetry selection %s (%u)", started == 0 ? "started" : "not started", started);
}

bool RvnEngineHost::telemetry_selects(std::uint32_t reputation, IRvnBaseObject& object) {
    return get_telemetry_selector().select_object(static_cast<std::uint16_t>(reputation), object);
}

std::uint32_t RvnEngineHost::telemetry_enqueue(IRvnBaseObject& object, const rvn_provider::ReportContext& context) {
    return get_telemetry_selector().Report(collection_context(context), object, false, true);
}

std::uint32_t RvnEngineHost::telemetry_report(IRvnBaseObject& object, const rvn_provider::ReportContext& context) {
    return get_telemetry_selector().Report(collection_context(context), object, false, true);
}

// The change handler gets the new time before it is passed on. Once the host is stopping, neither
// step happens.
void RvnEngineHost::CommunicatorSide::set_last_change_time(std::uint64_t time, bool force) {
    if (host_.stopping()) return;
    host_.change_handler_.SetLastChangeTime(time, force, nullptr);
    pass_last_change_time(time, force);
}

// The result tells only whether the fetch was run. False means that there was no current host or
// that it was stopping; what the fetch itself achieved is not reported.
bool RvnEngineHost::CommunicatorSide::catch_up(IZtkServerCommunication& communicator) {
    // Under the host lock, so the host is not taken apart under the catch-up.
    return with_current_host([&](RvnEngineHost& host) { host.change_handler_.FetchChanges(&communicator); });
}

// The context argument is ignored on purpose of lifetime: the host is looked up through
// with_current_host, so a notice that comes late finds no host instead of a destroyed one. A null
// notice is traced and dropped.
void RvnEngineHost::change_callback(void*, const void* notice) {
    if (!notice) {
        trace(3, "engine host: reputation change without a notice");
        return;
    }
    IZtkServerCommunication* communicator = get_server_communication();
    const bool taken = with_current_host([&](RvnEngineHost& host) {
        host.change_handler_.OnChange(static_cast<const ZtkReputationChange*>(notice), communicator);
    });
    if (communicator) communicator->Release();
    if (!taken) trace(4, "engine host: reputation change while the host goes");
}

// Only a refused configuration is a failure. Having no communicator at all also gives true, and
// the engine then starts and answers locally.
bool RvnEngineHost::bind_communicator() {
    rvn_provider::IHashPaths* cache = hash_paths();
    const ZtkCallbackRecord change{reinterpret_cast<void*>(&change_callback), this};
    // The cache's last change time tells the communicator how current the stored reputations are;
    // with no cache it is 0.
    const std::uint32_t r = binding_.LoadCommunicator(change, cache ? cache->last_change_time() : 0, cache_front_);
    if (r != 0) {
        trace(2, "engine host: the communicator refused its configuration (%u)", r);
        return false;
    }
    IZtkServerCommunication* bound = get_server_communication();
    // The pointer is fetched only to pick the message, but it carries a reference, so it must be
    // released.
    trace(4, bound ? "engine host: communicator bound" : "engine host: no communicator, answering locally");
    if (bound) bound->Release();
    return true;
}

// Makes the providers first and registers them afterwards in list order. The first one that fails
// ends the start; those before it stay registered until the destructor clears them. The traced
// number is the position in the list from 0, so 3 means the CDigisigDataProvider.
bool RvnEngineHost::create_data_providers() {
    data_host_->SetContentVersion(events_->GetContentVersion());
    LiveProcessLookup processes = live_process_lookup(*worker_);
    IProviderStatistics* statistics = &get_stats_provider();
    IReputationCache* cache = reputation_cache();
    // The server provider asks the bound communicator; with none it has no server to ask.
    IZtkServerCommunication* bound = get_server_communication();
    // Only the presence of a communicator matters here. The pointer itself is not handed on, so
    // its reference is given back at once.
    IServerLookup* lookup = bound ? &communicator_lookup() : nullptr;
    if (bound) bound->Release();
    providers_.push_back(std::make_unique<CDwtDataProvider>(data_host_));
    providers_.push_back(std::make_unique<CRvnDataProvider>(data_host_, cache));
    providers_.push_back(
        std::make_unique<CHashDataProvider>(data_host_, statistics, std::make_unique<DwtHashCalculator>()));
    providers_.push_back(std::make_unique<CDigisigDataProvider>(data_host_, cache, &selection_reports(), statistics,
                                                                std::make_unique<DwtHashCalculator>(),
                                                                acquire_validation_control()));
    const std::int32_t period = configuration_store().current()->engine.checkpoint_interval;
    // A negative interval is raised to 0 before the cast. Without that, -5 would become 4294967291
    // as an unsigned number.
    providers_.push_back(std::make_unique<CFileAttributeDataProvider>(
        statistics, data_host_,
        std::make_unique<rvn_checkpoint::CDiskCheckpointCache>(static_cast<std::uint32_t>(std::max(period, 0)))));
    providers_.push_back(std::make_unique<CZtkServerAttributeDataProvider>(data_host_, cache, lookup, statistics,
                                                                           [] { return current_connectivity(); }));
    providers_.push_back(std::make_unique<CNameCacheDataProvider>(data_host_, name_cache_query()));
    providers_.push_back(std::make_unique<CVersionResourceAttributeDataProvider>(data_host_, cache));
    providers_.push_back(std::make_unique<CActorDataProvider>(data_host_, std::move(processes), cache));
    for (std::size_t i = 0; i < providers_.size(); ++i) {
        if (!providers_[i]->Register()) {
            trace(2, "engine host: data provider %zu not registered", i);
            return false;
        }
    }
    return true;
}

// Packs its arguments into a record for the worker and tells whether an object came back. The
// callers steer the worker by the values: a launch passes create 1, compute 1 and flags 1, a write
// the same with flags 0, and a process end passes create 0, compute 0 and replace 1.
bool RvnEngineHost::find_or_create_process(const QPID& qpid, const char16_t* image, std::uint8_t create,
                                           std::uint8_t second, std::uint32_t flags, std::uint8_t flag_byte,
                                           const void* key, const QPID& parent) {
    ProcessEventRecord record;
    record.qpid = qpid;
    record.image_path = image;
    record.create = create;
    record.compute = second;
    record.flags = flags;
    record.replace = flag_byte;
    record.context = reinterpret_cast<std::uintptr_t>(key);
    return worker_->register_process_object(record, parent) != nullptr;
}

// Registers the new process, the event's target, with the initiator as its parent. Answers 5 when
// the engine is not ready, 0 when there is an object, and 7 when there is none or an exception was
// caught.
std::int32_t RvnEngineHost::on_process_launched(const EventRecordCopy& event) {
    trace(5, "engine host: process launched");
    if (!is_ready()) return 5;
    try {
        // Held to the end of the call: a stop takes the host lock exclusively and so has to wait
        // until the worker is done with this event.
        rvn_provider::SharedHold hold(this);
        if (find_or_create_process(qpid_of(event.target), event.object_path, 1, 1, 1, 0,
                                   reinterpret_cast<const void*>(event.actor_sensor_value), qpid_of(event.initiator)))
            return 0;
        trace(3, "engine host: no process object for launched %u", event.target.pid);
        return 7;
    } catch (const std::exception& e) {
        trace(2, "engine host: process launched failed: %s", e.what());
        return 7;
    }
}

std::int32_t RvnEngineHost::on_process_destroyed(const EventRecordCopy& event) {
    trace(5, "engine host: process destroyed");
    if (!is_ready()) return 5;
    try {
        rvn_provider::SharedHold hold(this);
        // A target whose pid and value are both 0 names no process and is skipped. The worker's
        // answer is not looked at either: a process with no object in the table needs no further
        // work, so the event still answers 0.
        if (event.target.pid != 0 || event.target.value != 0)
            find_or_create_process(qpid_of(event.target), event.object_path, 0, 0, 0, 1, nullptr, QPID{});
        return 0;
    } catch (const std::exception& e) {
        trace(2, "engine host: process destroyed failed: %s", e.what());
        return 7;
    }
}

std::int32_t RvnEngineHost::on_process_written(const EventRecordCopy& event) {
    trace(5, "engine host: process written");
    if (!is_ready()) return 5;
    try {
        rvn_provider::SharedHold hold(this);
        // The written process decides the result: without an object for it the event answers 7 and
        // the writer is not registered.
        if (!find_or_create_process(qpid_of(event.target), event.object_path, 1, 1, 0, 0,
                                    reinterpret_cast<const void*>(event.actor_sensor_value), QPID{})) {
            trace(3, "engine host: no process object for written %u", event.target.pid);
            return 7;
        }
        // The writer's image and key come from other fields than the target's: first_text and
        // context. A failure here is only traced and the event still answers 0.
        if (!find_or_create_process(qpid_of(event.initiator), event.first_text, 1, 1, 0, 0, event.context, QPID{}))
            trace(3, "engine host: no process object for writer %u", event.initiator.pid);
        return 0;
    } catch (const std::exception& e) {
        trace(2, "engine host: process written failed: %s", e.what());
        return 7;
    }
}

// Makes a new query object for each call. It holds plain pointers to this host's parts and
// callbacks that capture the host, so it must be used up within the call and not be kept.
ReputationQueries RvnEngineHost::queries() {
    ReputationQueries::Parts parts;
    parts.ready = [this] { return is_ready(); };
    parts.data = data_host_.get();
    parts.cache = reputation_cache();
    parts.subject_md5 = [this](std::uint32_t kind, const void* subject, std::vector<std::uint8_t>& md5) -> std::uint32_t {
        if (kind != kTargetPid && kind != kTargetQpid) return 0;  // a file subject needs the cache front's file objects
        QPID process{};
        if (kind == kTargetQpid) {
            // For this kind the subject points to a QPID, so a null one cannot be read and answers
            // 11, as for an unknown process.
            if (!subject) return 11;
            process = *static_cast<const QPID*>(subject);
        } else {
            // For this kind the pointer is not an address but the pid itself: a subject of 0x4D2
            // means pid 1234. It must never be dereferenced, and the rest of the QPID stays zero.
            process.pid = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(subject));
        }
        return live_process_md5(*worker_, process, md5);
    };
    return ReputationQueries(std::move(parts));
}

std::int32_t RvnEngineHost::query_url(const TargetEx& target, RvnResultImpl& result, bool no_server) {
    return static_cast<std::int32_t>(
        queries().QueryUrlReputation(reinterpret_cast<const char16_t*>(target.identifier), result, no_server));
}

std::int32_t RvnEngineHost::query_ip(const TargetEx& target, RvnResultImpl& result, bool server, bool no_server) {
    return static_cast<std::int32_t>(queries().QueryIpReputation(
        reinterpret_cast<const std::uint8_t*>(target.identifier), result, server, no_server));
}

std::int32_t RvnEngineHost::query_certificate(const TargetEx& target, RvnResultImpl& result, bool server,
                                              bool no_server) {
    const auto* record = reinterpret_cast<const std::uint8_t*>(target.identifier);
    // Readiness is tested before the argument, so a null record on an engine that is not ready
    // answers 5 and not 1. query_hash keeps the same order.
    if (!is_ready()) return 5;
    if (!record) return 1;
    return static_cast<std::int32_t>(queries().QueryCertificateReputation(record, result, server, no_server));
}

std::int32_t RvnEngineHost::query_hash(const TargetEx& target, RvnResultImpl& result, bool server, bool no_server) {
    const auto* hash = reinterpret_cast<const RvnHashRecord*>(target.identifier);
    if (!is_ready()) return 5;
    if (!hash) return 1;
    return static_cast<std::int32_t>(queries().QueryHashReputation(*hash, result, server, no_server));
}

std::int32_t RvnEngineHost::query_content_signature(const TargetEx& target, RvnResultImpl& result, bool no_server) {
    return static_cast<std::int32_t>(queries().QueryContentSignatureReputation(
        reinterpret_cast<const ContentSignatureRequest*>(target.identifier), result, no_server));
}

// Runs the rules for one event and, if the caller asks, hands back the connectivity level of the
// run. When the answer is 5 the caller's connectivity value is left untouched.
std::int32_t RvnEngineHost::RunRulesForEvent(RuleRunRecord& record, IRvnBaseObject* actor, IRvnBaseObject& target,
                                             std::int32_t* connectivity) {
    if (!is_ready() || !events_) return 5;
    std::uint32_t level = 0;
    const std::uint32_t r = run_rules_for_event(*events_, record, actor, target, &level);
    // Written also when the run failed; it is then whatever the run left in level, which starts at
    // 0.
    if (connectivity) *connectivity = static_cast<std::int32_t>(level);
    return static_cast<std::int32_t>(r);
}

std::int32_t RvnEngineHost::evaluate_path_query(const TargetEx& target, const EventRecordCopy& event, bool flag4,
                                               bool first, bool second, RvnResultImpl& result) {
    ProcessQuerySteps steps;
    // Readiness here includes the program table, because run_program below calls through it.
    steps.ready = [this] { return is_ready() && table_ != nullptr; };
    // Only a path has something to reach.
    if (target.kind != kTargetPath && target.kind != kTargetVerbatimPath)
        steps.reachable_as = [](const QPID&, const std::u16string&) { return true; };
    // Captures the arguments by reference, which holds only because steps is used up before this
    // function returns.
    steps.run_program = [&] { return table_->evaluate_program(target, event, flag4, first, second, result); };
    const auto* path = reinterpret_cast<const char16_t*>(target.identifier);
    // For other kinds the identifier is not a string, so it must not be read as one; they and a
    // null path give an empty text.
    std::u16string text = (target.kind == kTargetPath || target.kind == kTargetVerbatimPath) && path ? path : u"";
    return static_cast<std::int32_t>(
        evaluate_process_query(steps, qpid_of(event.initiator), text, result));
}

std::int32_t RvnEngineHost::query_reputation(const QPID& key, const char16_t* image, RvnResultImpl& result,
                                             bool cache_only, bool, const void* context) {
    // Preset before the readiness test, so a caller that gets 5 does not see the flags and code of
    // an earlier use of the result.
    result.flags = 0;
    result.code = 0xC0300020;
    if (!is_ready()) return 5;
    try {
        return static_cast<std::int32_t>(live_process_reputation(*worker_, key, image, cache_only, context, result));
    } catch (const std::bad_alloc&) {
        return 7;
    }
}

// Tests for the worker and not for the ready flag. The worker exists from construction on, so
// objects can be asked for while start() is still running.
std::shared_ptr<IRvnBaseObject> RvnEngineHost::get_live_process_object(const ProcessObjectRequest& request) {
    if (!worker_) return nullptr;
    return live_process_object(*worker_, request);
}

std::shared_ptr<IRvnBaseObject> RvnEngineHost::create_file_object(const char16_t* path, const void* context,
                                                                  const QPID& actor) {
    // The file access exists only once start() has made it, so an earlier call gets null, as does
    // a null path.
    if (!path || !io_) return nullptr;
    return std::make_shared<RvnFileObject>(path, io_, reinterpret_cast<std::uintptr_t>(context), actor);
}

// Copies an update entry and, where it qualifies, adds what the content signature lookup says. An
// entry qualifies when the setting is on, flags 0x08 and 0x80 are both clear and the reputation is
// 1 to 49: 30 is looked up, while 50, 0, or 30 with flag 0x80 is copied unchanged except for its
// size.
void RvnEngineHost::evaluate_update_record(ReputationUpdateRecord& out, const TargetEx& target,
                                           const ReputationUpdateRecord& entry) {
    out = entry;
    out.size = sizeof(ReputationUpdateRecord);
    if (!configuration_store().current()->engine.content_signature) return;
    if (out.flags & (0x08 | 0x80)) return;
    const auto reputation = static_cast<std::uint16_t>(out.reputation);
    if (reputation < 1 || reputation > 49) return;
    trace(5, "engine host: content signature of update from scanner %u", out.scanner_id);
    ContentSignatureRequest request;
    request.record.name = out.content_id;
    request.record.reputation_id = out.scanner_id;
    // The copy below takes its length from the source, so a difference in size must stop the build
    // and not overrun the target field.
    static_assert(sizeof(request.record.reputation_version) == sizeof(out.source_version));
    std::memcpy(&request.record.reputation_version, &out.source_version, sizeof(out.source_version));
    std::memcpy(&request.record.content_version, &out.content_version, sizeof(out.content_version));
    request.subject_kind = static_cast<std::uint32_t>(target.kind);
    request.subject = reinterpret_cast<const void*>(target.identifier);
    ResultRef looked_up(RvnResultImpl::create());
    const std::uint32_t r = queries().QueryContentSignatureReputation(&request, *looked_up.r, false);
    if (r != 0) {
        // A failed lookup does not fail the update. The entry goes on with this flag added, and
        // the observers are not told.
        out.flags |= 0x10000000;
        trace(3, "engine host: content signature lookup failed (%u)", r);
        return;
    }
    trace(5, "engine host: content signature reputation %u", looked_up.r->reputation);
    // Only a signature reputation of exactly 1 sets 0x80. The observers, if there are any, hear of
    // each successful lookup, whatever its value.
    if (looked_up.r->reputation == 1) out.flags |= 0x80;
    if (observers_) observers_->NotifyContentSigRep(&target, looked_up.r->reputation);
}

// Works on evaluated copies, so the caller's entries are not changed. All entries are checked
// before the table is called: with a null entry in second place of three, the answer is 1 and none
// of them is applied.
std::uint32_t RvnEngineHost::apply_list(const TargetEx& target, const ReputationUpdateRecord* const* list,
                                        std::uint64_t count, std::uint32_t* flags, std::uint32_t option,
                                        IRvnProviderV1::Result* result, IRvnProviderV1::Result* previous) {
    if (!is_ready()) return 5;
    rvn_provider::SharedHold hold(this);
    // The ready flag was read before the hold was taken, so the table is tested again under it.
    if (!table_) return 5;
    std::vector<ReputationUpdateRecord> records;
    std::vector<const ReputationUpdateRecord*> pointers;
    try {
        // An empty list may come with a null pointer; a null list with a count may not.
        if (count && !list) return 1;
        // Both vectors get their full size first. The pointers lead into records, and letting it
        // grow during the loop could move the elements they point to.
        records.resize(count);
        pointers.resize(count);
        for (std::uint64_t i = 0; i < count; ++i) {
            if (!list[i]) return 1;
            evaluate_update_record(records[i], target, *list[i]);
            pointers[i] = &records[i];
        }
    } catch (const std::bad_alloc&) {
        return 7;
    } catch (const std::exception& e) {
        trace(2, "engine host: update list not evaluated: %s", e.what());
        return 1;
    }
    // The table is given lists for a path or a QPID only; other kinds answer 1.
    if (target.kind != kTargetPath && target.kind != kTargetQpid) {
        trace(3, "engine host: update list for a target of kind %d", target.kind);
        return 1;
    }
    const std::uint32_t r =
        table_->apply_reputation_list(target, pointers.data(), count, flags, option, result, previous);
    if (r != 0) trace(3, "engine host: update list answered %u", r);
    return r;
}

// Finishes the program of a path and reports its last result. Answers 5 when the engine is not
// ready, 10 when the target is not a path and 12 when it has no program. changed is set to false
// first, so it is valid on every return.
std::uint32_t RvnEngineHost::finalize_target(const TargetEx& target, std::uint32_t with_history,
                                             IRvnProviderV1::Result* result, bool& changed) {
    changed = false;
    if (!is_ready() || !table_) return 5;
    if (target.kind != kTargetPath) return 10;
    ScanProgramTable::Program program = table_->find_program(target);
    if (!program) return 12;
    // The state has to be read before finish_program, or there would be nothing to compare the
    // final result with.
    ResultRef before(RvnResultImpl::create());
    program->fill_result(*before.r, false, false);
    bool answer = false;
    auto [bag, found] = table_->finish_program(target, answer, with_history != 0);
    if (!found) return 12;
    // A caller that wants no result still causes the program to finish. The bag has no taker then
    // and must be released, and changed stays false because nothing is compared.
    if (!result) {
        if (bag) bag->Release();
        return 0;
    }
    program->fill_result(*result, true, bag == nullptr);
    if (bag) {
        // The result owns one reference to its bag. The old one is released before the new pointer
        // is stored, and the new bag's reference passes to the result without being counted up.
        if (result->bag) result->bag->Release();
        result->bag = bag;
    }
    // True when the final mark is newly set, or when a known reputation became another. From 50 to
    // 30 counts as a change; from 0 to 30 does not, unless the final mark came with it, since 0
    // here means there was no earlier reputation.
    changed = (!before.r->final_mark && result->final_mark) ||
              (before.r->reputation != 0 && before.r->reputation != result->reputation);
    return 0;
}

std::uint32_t RvnEngineHost::connectivity_level() { return current_connectivity(); }

std::uint32_t RvnEngineHost::required_source_count() {
    return configuration_store().current()->engine.required_scanner_count;
}

// An unknown id answers false, so a caller cannot tell it from a setting that is turned off.
bool RvnEngineHost::host_setting(std::uint32_t id) {
    const EngineConfiguration& engine = configuration_store().current()->engine;
    switch (id) {
        case 1: return engine.cloud != 0;
        case 6: return engine.telemetry != 0;
        case 12: return engine.enterprise_server != 0;
        case 57: return engine.content_signature != 0;
        case 72: return engine.story_graph != 0;
        default: return false;
    }
}

// Runs call on the current host and returns true only if it ran. The call must not make or destroy
// a host: both take current_mutex exclusively, and this thread already holds it shared.
bool with_current_host(const std::function<void(RvnEngineHost&)>& call) {
    std::shared_lock lock(current_mutex);
    RvnEngineHost* host = current_host;
    if (!host) return false;
    // The provider holds the host lock exclusively while it stops the host, after it set
    // the stop event: waiting for the lock ends with the stop.
    while (true) {
        if (host->stopping()) return false;
        // Only tried, never waited for: a blocking lock would keep current_mutex held for as long
        // as the host lock is taken, and a destructor waiting for that mutex could not go on.
        if (host->try_lock_shared()) break;
        // Pauses up to 5 ms between tries, or less when the stop event is set; the next turn then
        // sees the stop and gives up.
        WaitForSingleObject(host->engine_stop_event(), 5);
    }
    // Gives the host lock back on every way out, also when call throws. Being declared after lock,
    // it is destroyed first, so the host lock is released while current_mutex still keeps the host
    // alive.
    struct Unlock {
        RvnEngineHost* h;
        ~Unlock() { h->unlock_shared(); }
    } unlock{host};
    // The stop may have come between the first test and getting the lock, so it is tested once
    // more before the call.
    if (host->stopping()) return false;
    call(*host);
    return true;
}

}  // namespace Rvn
