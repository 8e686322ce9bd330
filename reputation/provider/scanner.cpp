/*
 * Runs the life of the provider: claims the single provider slot, starts the engine host and its
 * libraries from a configuration block, and takes them down again. Initialize calls start_up,
 * which calls build_components; each part gained is noted in a member or flag, from which teardown
 * knows what to give back. phase_ goes from 0 through 1 to 2, and result_ tells whether the start
 * succeeded. module_state() is shared by successive providers, while neighbours() holds the
 * replaceable outside parts.
 */
#include "reputation/provider/scanner.h"

#include <chrono>
#include <cstring>
#include <new>

#include "host/sync/sync.h"
#include "host/text/utf.h"
#include "reputation/engine/io/module_services.h"
#include "reputation/engine/providers/host/component_registry.h"
#include "reputation/interfaces/results.h"
#include "reputation/provider/base/file_type.h"
#include "reputation/provider/base/globals.h"

namespace rvn_provider {

using namespace Rvn;

// Called with the name of each teardown step before that step's work begins; null turns it off.
void (*teardown_observer)(TeardownStep step) = nullptr;

namespace {

// Marks the single-provider slot while its provider is being made.
char claim_marker;

void step(TeardownStep s) {
    if (teardown_observer) teardown_observer(s);
}

// A null seam falls back to the built-in one, as in the next two functions. The storage and engine
// seams have no such fallback, so start-up tests them for null.
IProviderPartsSeam& parts() {
    auto* p = neighbours().parts;
    return p ? *p : provider_parts();
}

IEventModelSeam& event_model() {
    auto* m = neighbours().event_model;
    return m ? *m : own_event_model();
}

IPlatformLibraries& platform() {
    auto* p = neighbours().platform;
    return p ? *p : verified_platform_libraries();
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Unlocks on each way out of its scope, early returns and exceptions included. It keeps a plain
// pointer, so the host must outlive it.
struct ExclusiveHold {
    explicit ExclusiveHold(IEngineHost* host) : host_(host) { host_->lock_exclusive(); }
    ~ExclusiveHold() { host_->unlock_exclusive(); }
    IEngineHost* host_;
};

}  // namespace

// Outlives each provider. Teardown leaves initialised set, so after one successful start it says
// nothing about a later provider; save_cache therefore asks cache_loaded_ as well.
ModuleState& module_state() {
    static ModuleState state;
    return state;
}

const char16_t* module_version_text() {
    // The configuration readers keep or drop attributes by this version.
    static const std::u16string text = host::text::to_utf16(Rvn::get_module_version().text);
    // Points into the static text, so callers may keep it after the call.
    return text.c_str();
}

Neighbours& neighbours() {
    static Neighbours seams;
    return seams;
}

RvnScanner* create_provider(std::uint32_t version) {
    ModuleState& state = module_state();
    void* expected = nullptr;
    // Swapping the marker in for null lets only one of several simultaneous callers go on; the
    // others get null.
    if (!state.live_provider.compare_exchange_strong(expected, &claim_marker)) return nullptr;
    try {
        RvnScanner* p = version >= 205 ? make_provider2() : new RvnScanner();
        // Stored through the same cast that the destructor uses, because the two addresses are
        // compared there.
        state.live_provider = static_cast<IRvnProvider_Internal*>(p);
        return p;
    } catch (...) {
        // Without this the marker would stay in the slot and no later provider could be made.
        state.live_provider = nullptr;
        throw;
    }
}

RvnScanner::RvnScanner() {
    own_pid_ = static_cast<std::uint32_t>(GetCurrentProcessId());
    config_.size = 64;
    // Manual reset: once teardown signals it, it stays signalled for each waiter.
    stop_event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!stop_event_) throw std::bad_alloc();
    if (IDataProvidersSeam* data = neighbours().data) {
        try {
            data->register_name_cache_creator();
        } catch (...) {
            // The destructor does not run for a constructor that throws, so the handle is closed
            // here.
            CloseHandle(stop_event_);
            throw;
        }
    }
    ResetEvent(stop_event_);
}

RvnScanner::~RvnScanner() {
    ModuleState& state = module_state();
    void* self = static_cast<IRvnProvider_Internal*>(this);
    // Clears the slot only if it holds this object. A slot that still holds the claim marker is
    // left for create_provider to clear.
    state.live_provider.compare_exchange_strong(self, nullptr);
    teardown();
    {
        std::lock_guard lock(recent_mutex_);
        recent_creates_.clear();
    }
    if (stop_event_) CloseHandle(stop_event_);
    // The observer manager was made with the pool, so it goes first. Teardown has only shut both
    // down; the objects end here.
    observers_.reset();
    pool_.reset();
    report_generator_.reset();
    story_graph_.reset();
}

std::uint32_t RvnScanner::AddRef() { return refs_.fetch_add(1) + 1; }

std::uint32_t RvnScanner::Release() {
    std::uint32_t left = refs_.fetch_sub(1) - 1;
    if (left == 0) DeletingDestructor();
    return left;
}

void RvnScanner::DeletingDestructor() { delete this; }

std::uint32_t RvnScanner::GetConnectivityState() {
    std::uint32_t c = Rvn::module_connectivity().load();
    // Other stored values are answered as 0, so callers see just 0, 1 or 2.
    return c == 1 || c == 2 ? c : 0;
}

std::uint32_t RvnScanner::GetInitStatus(std::uint32_t* result) {
    if (result) *result = result_.load();
    return phase_.load();
}

// ---- state words ----

RepErrorType RvnScanner::recompute_gating() {
    ModuleState& s = module_state();
    IHashPaths* cache = s.cache.load();
    // The setters store their word before they come here, so a call made too early answers an
    // error yet keeps its word. An early gating or hold value takes effect once start-up succeeds;
    // an early power value is overwritten there with 3.
    if (phase_.load() != 2 || !cache) return kRepNotInitialised;
    std::uint32_t power = s.power.load();
    if (s.gating.load() == 1) {
        // The hold touches only the cache: with gating 1, power 3 and hold 2 the cache pauses, but
        // events are still handled.
        if (power == 1 || power == 2 || s.hold.load() == 2)
            cache->pause();
        else
            cache->resume();
        s.handle_events = power != 1 && power != 2;
    } else {
        s.handle_events = true;
        // Without gating only power 3 resumes the cache; at other power values it stays paused or
        // running as it was.
        if (power == 3) cache->resume();
    }
    return kRepSuccess;
}

RepErrorType RvnScanner::SetGatingMode(std::uint32_t value) {
    return guarded([&] {
        module_state().gating = value;
        return recompute_gating();
    });
}
RepErrorType RvnScanner::SetSystemState(std::uint32_t value) {
    return guarded([&] {
        module_state().power = value;
        return recompute_gating();
    });
}
RepErrorType RvnScanner::SetCacheHold(std::uint32_t value) {
    return guarded([&] {
        module_state().hold = value;
        return recompute_gating();
    });
}

// ---- start-up ----

RepErrorType RvnScanner::Initialize(const void* config) {
    return guarded([&]() -> RepErrorType {
        auto* block = static_cast<const ConfigBlock*>(config);
        if (!block || block->size < 64) return kRepInvalidParameter;
        // One attempt per provider: a failed start also ends in phase 2, so a second call is
        // refused.
        if (result_.load() != kRepNotInitialised || phase_.load() != 0) return kRepAlreadyInitialised;
        // Copies the pointers in the block, not the texts and lists they lead to.
        std::memcpy(&config_, block, sizeof config_);
        phase_ = 1;
        RepErrorType code;
        try {
            code = start_up();
        } catch (const std::bad_alloc&) {
            code = kRepNoResources;
        } catch (...) {
            code = kRepGeneralFailure;
        }
        // On its normal returns start_up leaves phase_ at 2, so a 1 here shows that it was cut
        // short.
        if (phase_.load() == 1) {
            // An exception left start-up half done: undo it so nothing builds on it later.
            if (!module_state().initialised.load()) code = kRepNoResources;
            trace(2, "start-up failed with an exception, code 0x%08X", code);
            try {
                teardown();
            } catch (...) {
            }
            result_ = code;
            phase_ = 2;
        }
        // The caller learns only success or general failure; the stored code is read through
        // GetInitStatus.
        return code == kRepSuccess ? kRepSuccess : kRepGeneralFailure;
    });
}

RepErrorType RvnScanner::read_configuration() {
    IEngineHostSeam* host = neighbours().engine;
    if (!host) return kRepConfigurationRejected;
    ConfigurationReading reading;
    const char16_t* version = module_version_text();
    if (!host->read_main_configuration(config_, version, reading)) return kRepConfigurationRejected;
    RepErrorType code = kRepSuccess;
    // A failed reader does not end the loop: the other requested readers still run, and the
    // failure is kept in code.
    for (int i = 0; i < 3; ++i)
        if (reading.optional_readers[i] && !host->read_optional(i, config_, version)) code = kRepConfigurationRejected;
    if (!host->apply_host_settings(config_, version) || !host->check_configuration(config_, version))
        code = kRepConfigurationRejected;
    // Stored even when code is a failure, so ApplyConfiguration has to put its saved reading back.
    reading_ = reading;
    return code;
}

RepErrorType RvnScanner::start_up() {
    auto started = std::chrono::steady_clock::now();
    RepErrorType code = read_configuration();
    IStorageSeam* storage = neighbours().storage;
    std::unique_ptr<IHashPaths> cache = storage ? storage->create_hash_paths(&RvnScanner::cloud_lookup, this) : nullptr;
    if (!cache) {
        code = kRepNoResources;
    } else {
        cache_ = std::move(cache);
        module_state().cache = cache_.get();
        // The cache is made even after a rejected configuration; only the remaining parts are
        // skipped.
        if (code == kRepSuccess) code = build_components();
    }
    if (!module_state().initialised.load()) {
        // Until some start in this module has got through build_components, each failure is
        // reported as kRepNoResources: an unbound filter, 0xC0300060, becomes 0xC0300027.
        if (code != kRepSuccess) code = kRepNoResources;
    } else if (code == kRepSuccess) {
        if (!engine_->is_ready()) {
            code = kRepNotReady;
        } else if (IServerCommunication* comm = engine_->server_communication()) {
            // Only its presence matters, so the reference gained by asking goes straight back.
            comm->Release();
        } else {
            code = kRepNotReady;
        }
    }
    if (code != kRepSuccess) {
        trace(2, "start-up failed, code 0x%08X", code);
        teardown();
    }
    trace(4, "InitTime %.3f s", seconds_since(started));
    // Stored after teardown, which puts both words back to their values from before the start.
    result_ = code;
    phase_ = 2;
    if (code != kRepSuccess) return code;
    // Power 3 makes the call below resume the cache, unless gating is 1 and hold is 2.
    module_state().power = 3;
    return recompute_gating();
}

RepErrorType RvnScanner::build_components() {
    Neighbours& n = neighbours();
    // The early returns below clean up nothing themselves. What was made so far sits in members
    // and flags, and start_up's teardown releases it from there, so each flag is set right after
    // its library is bound or loaded.
    pool_ = parts().create_pool(30);
    if (!pool_) return kRepNoResources;
    observers_ = parts().create_observer_manager(pool_);
    if (!observers_) return kRepNoResources;

    void* filter = nullptr;
    if (std::uint32_t status = platform().bind_filter(&filter); status != 0 || !filter) {
        trace(2, "filter library not bound: 0x%08X", status);
        return kRepFilterNotBound;
    }
    filter_ = filter;

    if (!n.storage) return kRepNoResources;
    cache_front_ = n.storage->create_cache_front();
    if (!cache_front_) return kRepNoResources;
    if (!platform().load_mapped_file_library()) return kRepMappedFileNotLoaded;
    mapped_file_loaded_ = true;
    n.storage->prepare_checkpoint_values();
    if (!cache_front_->start()) return kRepNotReady;

    if (!platform().bind_trust_library()) return kRepNoResources;
    trust_bound_ = true;
    if (!n.engine) return kRepNoResources;
    engine_ = n.engine->create_engine_host(&RvnScanner::sample_submission, this, observers_, pool_);
    if (!engine_) return kRepNoResources;

    auto loading = std::chrono::steady_clock::now();
    // Loaded before the engine host starts, so the host begins with the stored entries. A failed
    // load is traced but does not fail the start.
    std::int32_t loaded = load_cache_file(nullptr);
    trace(4, "LoadHashPaths %d in %.3f s", loaded, seconds_since(loading));

    if (!engine_->start(filter_, cache_front_.get())) return kRepNoResources;
    engine_->set_change_sink(this);
    if (!switch_story_graph()) return kRepNoResources;
    // Set last, when all parts exist: HandlePyxEvent refuses events until both flags are true.
    module_state().initialised = true;
    module_state().handle_events = true;
    return kRepSuccess;
}

bool RvnScanner::switch_story_graph() {
    try {
        Neighbours& n = neighbours();
        // A graph that is wanted and already there is kept, so applying a configuration again does
        // not replace it.
        if (reading_.story_graph && !story_graph_) {
            if (!n.storage) return false;
            std::shared_ptr<void> graph = n.storage->create_story_graph(StoryGraphSettings{});
            if (!graph) return false;
            story_graph_ = graph;
            if (engine_) engine_->set_story_graph(graph);
            // The reference goes back also when the generator cannot be made.
            struct Held {
                IServerCommunication* comm;
                ~Held() {
                    if (comm) comm->Release();
                }
            } held{engine_ ? engine_->server_communication() : nullptr};
            report_generator_ = event_model().create_report_generator(held.comm, graph);
        } else if (!reading_.story_graph) {
            story_graph_.reset();
            if (engine_) engine_->set_story_graph(nullptr);
            report_generator_.reset();
        }
        return true;
    } catch (const std::exception& e) {
        trace(2, "story graph: %s", e.what());
        return false;
    }
}

RepErrorType RvnScanner::ApplyConfiguration(const void* config) {
    return guarded([&]() -> RepErrorType {
        auto* block = static_cast<const ConfigBlock*>(config);
        if (!block || block->size < sizeof(ConfigBlock)) return kRepInvalidParameter;
        // There is an engine host only between a start and teardown, so a configuration cannot be
        // applied before Initialize.
        if (!engine_) return kRepConfigurationRejected;
        try {
            // Held until the function returns, so the configuration, the story graph and the
            // server communication change under one exclusive lock.
            ExclusiveHold hold(engine_.get());
            // These copies put both members back if the new block is rejected while it is read.
            ConfigBlock old = config_;
            ConfigurationReading old_reading = reading_;
            std::memcpy(&config_, block, sizeof config_);
            if (read_configuration() != kRepSuccess) {
                config_ = old;
                reading_ = old_reading;
                return kRepConfigurationRejected;
            }
            if (!switch_story_graph()) return kRepConfigurationRejected;
            IServerCommunication* comm = engine_->server_communication();
            if (!comm) return kRepConfigurationRejected;
            std::uint32_t answer = comm->Reconfigure(neighbours().engine->host_settings());
            comm->Release();
            return answer == 0 ? kRepSuccess : kRepConfigurationRejected;
        } catch (...) {
            return kRepConfigurationRejected;
        }
    });
}

// ---- teardown ----

void RvnScanner::teardown() {
    // Runs from the destructor too: a neighbour's exception ends its own step only.
    auto quietly = [](const char* what, auto&& body) noexcept {
        // The wrapper is noexcept and an exception leaving the destructor would end the process,
        // so each one is traced here and the next step goes on.
        try {
            body();
        } catch (const std::exception& e) {
            trace(2, "teardown, %s: %s", what, e.what());
        } catch (...) {
            trace(2, "teardown, %s failed", what);
        }
    };
    // Can run twice, after a failed start and again from the destructor. The filter and the two
    // libraries are given back only once because their member or flag is cleared right after.
    step(TeardownStep::SignalStop);
    if (stop_event_) SetEvent(stop_event_);
    step(TeardownStep::DropStoryGraph);
    quietly("story graph", [&] {
        report_generator_.reset();
        story_graph_.reset();
    });
    step(TeardownStep::CountEntries);
    quietly("entries", [&] {
        if (cache_) trace(4, "HashPathEntriesSaved %llu", static_cast<unsigned long long>(cache_->entry_count()));
    });
    // The cache is written once the engine host stopped (verdicts stored while it stops
    // are kept), with the host's last-change time as it was before the stop.
    std::uint64_t header_time = 0;
    quietly("last change", [&] {
        if (engine_) header_time = engine_->last_change_time();
    });
    step(TeardownStep::StopEngineHost);
    quietly("engine host", [&] {
        if (!engine_) return;
        engine_->signal_stop();
        engine_->lock_exclusive();
        // Moved out under the lock, so engine_ is already null while the host is destroyed. The
        // unlock has to come first, because the lock belongs to the host that ends with this
        // block.
        std::unique_ptr<IEngineHost> host = std::move(engine_);
        host->unlock_exclusive();
    });
    // Drops a host that is still here because one of the calls above threw.
    engine_.reset();
    step(TeardownStep::SaveCache);
    quietly("cache save", [&] {
        auto saving = std::chrono::steady_clock::now();
        std::int32_t saved = save_cache(nullptr, header_time);
        if (saved != 0) trace(2, "SaveHashPaths failed: %d", saved);
        trace(4, "SaveHashPaths %.3f s", seconds_since(saving));
    });
    step(TeardownStep::ReleaseFilter);
    quietly("filter", [&] {
        if (filter_) platform().release_filter(filter_);
    });
    filter_ = nullptr;
    step(TeardownStep::UnloadMappedFile);
    quietly("mapped-file library", [&] {
        if (mapped_file_loaded_) platform().unload_mapped_file_library();
    });
    mapped_file_loaded_ = false;
    step(TeardownStep::StopCache);
    quietly("cache stop", [&] {
        if (cache_) cache_->stop();
    });
    step(TeardownStep::DestroyCacheFront);
    quietly("cache front", [&] { cache_front_.reset(); });
    step(TeardownStep::TraceStatistics);
    quietly("statistics", [&] {
        if (IEngineHostSeam* engine = neighbours().engine) engine->trace_statistics();
    });
    step(TeardownStep::ReleaseTrust);
    quietly("trust library", [&] {
        if (trust_bound_) platform().release_trust_library();
    });
    trust_bound_ = false;
    step(TeardownStep::ShutDownObservers);
    quietly("observers", [&] {
        if (observers_) parts().shut_down_observers(*observers_);
    });
    step(TeardownStep::StopPool);
    quietly("pool", [&] {
        if (!pool_) return;
        // A pool worker cannot wait for itself.
        bool wait = reading_.pool_waits && !parts().on_pool_worker(*pool_);
        parts().stop_pool(*pool_, wait);
    });
    step(TeardownStep::DestroyServices);
    {
        // GetRvnBOServices makes the object under the same mutex.
        std::lock_guard lock(services_mutex_);
        services_.reset();
    }
    step(TeardownStep::DestroyCache);
    // Cleared before the cache is destroyed, so that recompute_gating finds null and not a dead
    // cache.
    module_state().cache = nullptr;
    quietly("cache", [&] { cache_.reset(); });
    step(TeardownStep::ResetPhase);
    phase_ = 0;
    result_ = kRepNotInitialised;
}

// ---- cache file ----

std::int32_t RvnScanner::load_cache_file(const char16_t* path) {
    IStorageSeam* storage = neighbours().storage;
    std::u16string file = path ? path : u"";
    // An empty path asks storage to fill in its own; without one the answer is 5.
    if (file.empty() && !(storage && storage->cache_file_path(file))) return 5;
    if (!cache_) return -1;
    std::int32_t result = event_model().load_cache(*cache_, file);
    // Whatever the file held (or nothing, when there was none or it was bad) is in the
    // cache now, so the cache may go back to the file.
    cache_loaded_ = true;
    // The cache is empty now: no file may keep the marks of a record it lost. The front
    // keeps its name cache (a first start has no file, and stores need the marks).
    if (result != 0 && cache_front_) cache_front_->flush();
    // Result 2 flushes the front like other nonzero results but is not traced as a failure.
    if (result != 0 && result != 2) trace(2, "cache load: %d", result);
    return result;
}

std::int32_t RvnScanner::save_cache_file(const char16_t* path) {
    // Takes the host's last-change time now; teardown instead passes the one it read before the
    // host stopped.
    return save_cache(path, engine_ ? engine_->last_change_time() : 0);
}

std::int32_t RvnScanner::save_cache(const char16_t* path, std::uint64_t header_time) {
    if (!cache_) return -1;
    if (!module_state().initialised.load()) return 5;
    // A start that failed before the load (after an earlier provider started) holds an
    // empty cache: it must not replace the file.
    if (!cache_loaded_) return 5;
    std::u16string file = path ? path : u"";
    IStorageSeam* storage = neighbours().storage;
    if (file.empty() && !(storage && storage->cache_file_path(file))) return 5;
    // With saving switched off nothing is written, yet the answer is 0, as for success.
    if (!cache_save_.load()) return 0;
    // Zero means that no engine host supplied a time, so the cache's own is used.
    if (header_time == 0) header_time = cache_->last_change_time();
    cache_->lock();
    std::int32_t result;
    try {
        result = cache_->save_file(file, header_time);
    } catch (...) {
        // Unlocked by hand before the exception goes on; otherwise the cache would stay locked for
        // teardown's later steps.
        cache_->unlock();
        throw;
    }
    cache_->unlock();
    return result;
}

std::uint32_t RvnScanner::cloud_lookup(void* provider, const char16_t* key, std::uint32_t* reputation,
                                       std::uint32_t* ttl) {
    // The provider argument is the this pointer that start_up gave to the cache with this
    // callback.
    auto* self = static_cast<RvnScanner*>(provider);
    IServerCommunication* comm = self->engine_ ? self->engine_->server_communication() : nullptr;
    // The cache is made before the engine host and destroyed after it, so lookups can come when
    // there is no host; they get 21.
    if (!comm) return 21;
    std::uint32_t answer = comm->LookupUrl(key, reputation, ttl);
    // The reference is held until the lookup has returned.
    comm->Release();
    return answer;
}

// ---- services ----

IRvnBOServices* RvnScanner::GetRvnBOServices() {
    try {
        std::lock_guard lock(services_mutex_);
        // Made on the first request and then shared. The caller only borrows it, since teardown
        // destroys it.
        if (!services_) services_ = std::make_unique<BOServices>(this);
        return services_.get();
    } catch (...) {
        return nullptr;
    }
}

// Cast to the interface before it becomes a void pointer, so the caller must cast it back to
// exactly that type.
void* RvnScanner::GetCounters() { return static_cast<Metrics::ICounters*>(&Metrics::module_counters()); }
void* RvnScanner::GetServiceRegistry() { return &Rvn::get_component_registry(); }

// An RvnScanner serves 200 to 204, an RvnScanner2 205 to 207 only.
void* RvnScanner::GetInterface(std::uint32_t version) {
    bool second = dynamic_cast<RvnScanner2*>(this) != nullptr;
    bool served = second ? version >= 205 && version <= 207 : version >= 200 && version <= 204;
    if (!served) return nullptr;
    if (second) trace(4, "interface %u", version);
    // The caller gets a reference of its own and has to release it; a null answer adds none.
    AddRef();
    return static_cast<IRvnProvider_Internal*>(this);
}

// ---- operations whose code is not built into this library yet ----

RepErrorType RvnScanner::Reserved30() { return kRepNotImplemented; }

}  // namespace rvn_provider
