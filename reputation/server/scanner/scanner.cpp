// The scanner's life: construction, Initialize with its profiler and rules host, the
// data provider callback's gate and destruction.
#include "reputation/server/scanner/scanner.h"

#include <condition_variable>
#include <mutex>
#include <new>
#include <stdexcept>

#include "host/loader/loader.h"
#include "host/text/utf.h"
#include "host/win/errors.h"
#include "reputation/engine/config/version.h"
#include "reputation/engine/io/io_managers.h"
#include "reputation/engine/io/module_services.h"
#include "reputation/engine/item_ids.h"
#include "reputation/interfaces/module_trace.h"
#include "reputation/interfaces/rvn_provider.h"
#include "reputation/provider/model/objects/reputation_objects.h"

namespace Ztk::Client {

// Builds, loads, reloads and tears down a scanner, and lets the data provider host call into it by
// token instead of by address. Initialize claims the status, takes the lock exclusively, drops the
// former profiler, then builds the rules host, loads the profiler and registers its feature lists.
// While rules run, the host enters through provider_callback, which counts itself in at the gate,
// finds the scan's context by object and runs the profiler unless it already ran. Teardown
// unregisters, waits at the gate for callbacks still inside, and then frees what they use.
void (*ZtkScanner::callback_entered_hook)() = nullptr;
void (*ZtkScanner::teardown_waits_hook)() = nullptr;

namespace {

constexpr unsigned char kError = 2, kWarning = 3, kInfo = 4;

// Live scanners by token. The data provider host keeps its own copies of a registration
// and calls them without its lock, so a callback can arrive after the scanner
// unregistered: it finds the scanner here, or finds nothing and does nothing. A scanner
// that goes waits until the callbacks that found it have left.
struct Gate {
    std::mutex mutex;
    std::condition_variable idle;
    // Tokens count up from 1 and are not reused, so a late callback carrying an old token cannot
    // reach a newer scanner.
    std::uint64_t next = 1;
    std::map<std::uint64_t, ZtkScanner*> live;
    // Callbacks now inside, by token. An entry is made together with the live one but outlasts it
    // until the last callback has left.
    std::map<std::uint64_t, std::uint32_t> in_flight;
};
Gate& gate() {
    static Gate* g = new Gate;  // callbacks may still look at it while the process ends
    return *g;
}

std::uint64_t open_gate(ZtkScanner* scanner) {
    Gate& g = gate();
    std::lock_guard lock(g.mutex);
    const std::uint64_t token = g.next++;
    g.live.emplace(token, scanner);
    g.in_flight.emplace(token, 0);
    return token;
}

// Waits until no callback of the token runs; `close`: none can begin afterwards.
void drain_gate(std::uint64_t token, bool close) {
    // Called before the mutex is taken, so a hook may let a waiting callback finish without
    // blocking on the gate.
    if (ZtkScanner::teardown_waits_hook) ZtkScanner::teardown_waits_hook();
    Gate& g = gate();
    std::unique_lock lock(g.mutex);
    // Erased under the mutex that provider_callback holds for both its lookup and its count, so a
    // callback is either counted already or finds nothing.
    if (close) g.live.erase(token);
    g.idle.wait(lock, [&] { return g.in_flight[token] == 0; });
    // Erased after the wait because Leave decrements through operator[]: with the entry gone it
    // would create a 0 and wrap it to 4294967295.
    if (close) g.in_flight.erase(token);
}

}  // namespace

// The token is opened in the body, when all members are initialised, since from then on the gate
// can hand out this pointer.
ZtkScanner::ZtkScanner() : io_(std::make_shared<ZtkIOManager>()) { token_ = open_gate(this); }

// Teardown runs from the outside in: the services lose their pointer, the rules host goes, the
// profiler is unregistered and freed, and the gate closes for good. The I/O manager goes last
// because the profiler was given a bare pointer to it. Nothing may throw out of a destructor,
// hence the catch around the call to the services.
ZtkScanner::~ZtkScanner() {
    std::unique_lock lock(lock_);
    try {
        if (services_) services_->StorePointer(nullptr);
    } catch (...) {
    }
    rules_.reset();
    unload_profiler();
    drain_gate(token_, true);
    io_.reset();
}

std::uint32_t ZtkScanner::AddRef() { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }

// The acquire-release decrement makes the other threads' last writes visible to the thread that
// deletes.
std::uint32_t ZtkScanner::Release() {
    const std::uint32_t left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
}

// An exact version match is required. The pointer comes back with a reference of its own, which
// the caller has to release.
IZtkScanner* ZtkScanner::GetInterface(std::uint32_t version) {
    if (version != kZtkInterfaceVersion) return nullptr;
    AddRef();
    return this;
}

// Turns a scanner that is not ready into the exception guard_scan translates back to the same
// code. Call it with the lock held, or an initialisation may change the answer right afterwards.
void ZtkScanner::check_status() const {
    if (status_ != 0) throw ZtkScannerException(status_);
}

// ---- Initialize ----

std::uint32_t ZtkScanner::Initialize(Rvn::IReferenceCounted* provider, const ZtkScanConfiguration* configuration) {
    if (!configuration || configuration->size < sizeof(ZtkScanConfiguration) || !provider)
        return kZtkInvalidParameter;
    // Claimed before the lock: new scans (and a second caller) answer in progress at once,
    // so a steady stream of scans cannot keep the lock from this initialisation.
    std::uint32_t status = status_.load();
    // The exchange succeeds from 0 (a re-initialisation) or from not initialised. A status left by
    // an earlier failure with another code is returned as it stands, as is in progress. On a lost
    // race `status` is reloaded and judged again.
    do {
        if (status != 0 && status != kZtkNotInitialised) return status;
    } while (!status_.compare_exchange_weak(status, kZtkInitialising));
    // Held throughout: the scans in flight read what this replaces.
    std::unique_lock lock(lock_);
    std::uint32_t result = 0;
    try {
        result = initialize(provider, *configuration);
    } catch (const ZtkScannerException& e) {
        result = e.code();
    } catch (const std::exception& e) {
        rvn_provider::trace_category(0, kError, "reputation scanner: initialisation failed: %s", e.what());
        result = kZtkNotInitialised;
    } catch (...) {
        result = kZtkNotInitialised;
    }
    // Set before the lock is released, so a scan waiting for the lock sees the final status in
    // check_status and not the in-progress one.
    status_ = result;
    // Copied under the lock, as the member may be replaced once it is released. A result of 0
    // implies it is not null, because initialize throws otherwise.
    IRvnBOServices* services = services_;
    lock.unlock();
    // Done without the lock, so a call back into the scanner from here does not meet a lock this
    // thread still holds.
    if (result == 0) services->StorePointer(static_cast<NReputation::IZtkScannerEvaluation*>(this));
    rvn_provider::trace_category(0, kInfo, "reputation scanner: initialised with 0x%x", result);
    return result;
}

std::shared_lock<std::shared_mutex> ZtkScanner::hold_for_scan() const {
    // A scan may pass this test just before Initialize claims the status and then wait for the
    // lock after all. The scans therefore call check_status again once they hold it.
    if (status_.load() == kZtkInitialising) throw ZtkScannerException(kZtkInitialising);
    return std::shared_lock(lock_);
}

std::uint32_t ZtkScanner::initialize(Rvn::IReferenceCounted* provider, const ZtkScanConfiguration& configuration) {
    // Comes first because unregistering needs the services_ of the former initialisation, which
    // the lines below replace.
    unload_profiler();
    // Kept as a bare pointer with no reference added here, so the provider has to outlive its use
    // by the scanner.
    provider_ = dynamic_cast<IRvnProvider_Internal*>(provider);
    if (!provider_) throw ZtkScannerException(kZtkInvalidParameter);
    services_ = provider_->GetRvnBOServices();
    if (!services_) throw ZtkScannerException(kZtkCallFailed);

    // A null array counts as empty whatever its count says.
    auto copy = [](std::set<std::uint32_t>& to, const std::uint32_t* ids, std::uint64_t n) {
        for (std::uint64_t i = 0; ids && i < n; ++i) to.insert(ids[i]);
    };
    copy(forced_on_, configuration.forced_on, configuration.forced_on_count);
    copy(disabled_, configuration.disabled, configuration.disabled_count);
    copy(forced_evaluation_, configuration.forced_evaluation, configuration.forced_evaluation_count);

    if (!configuration.paths) throw ZtkScannerException(kZtkInvalidParameter);
    // A missing attribute or one without text gives an empty path. For the profiler that ends in
    // load_profiler as dependency not loaded.
    auto path = [&](std::uint32_t id) {
        Rvn::IAttribute* attribute = configuration.paths->FindAttribute(id);
        const char16_t* text = attribute ? attribute->GetWString() : nullptr;
        return text ? std::u16string(text) : std::u16string();
    };
    content_path_ = path(kZtkContentPathId);
    profiler_path_ = path(kZtkProfilerPathId);

    // The rules host takes its content before the profiler registers. The versions are read last
    // because failing to read them does not fail the initialisation.
    init_event_manager(configuration);
    load_profiler();
    read_versions();
    return 0;
}

void ZtkScanner::init_event_manager(const ZtkScanConfiguration& configuration) {
    rules_.reset();
    try {
        rules_ = std::make_unique<Rvn::RvnEventManager>();
    } catch (const std::bad_alloc&) {
        throw ZtkScannerException(kZtkRulesHostNotCreated);
    }
    rules_->SetSecurityLevel(configuration.security_level);

    Rvn::FivePartVersion product{};
    // An unreadable product version is no reason to fail: the rules host is then given five zero
    // parts.
    try {
        const char16_t* text = services_->HostVersion();
        product = Rvn::ParseVersion(host::text::to_utf8(text ? text : u""));
    } catch (const std::exception& e) {
        rvn_provider::trace_category(0, kWarning, "reputation scanner: product version unreadable: %s", e.what());
        product = {};
    }
    Rvn::AddLibraryHostId(1);
    std::shared_ptr<Rvn::IRvnDataProviderHost> data_host;
    services_->DataProviderHost(&data_host);
    const std::uint32_t product_id = services_->ProductIdentifier();
    const Rvn::ModuleVersionInfo& module = Rvn::get_module_version();
    Rvn::FivePartVersion host_version{};
    for (int i = 0; i < 5; ++i) host_version.parts[i] = module.record[i];
    const std::uint32_t answer =
        rules_->Initialize(content_path_, product_id, static_cast<std::uint32_t>(module.number), host_version, product,
                           std::move(data_host));
    if (answer != 0) {
        rvn_provider::trace_category(0, kError, "reputation scanner: rules host refused its content (%u)", answer);
        throw ZtkScannerException(kZtkCallFailed);
    }
}

// The reads run in order and the first failure skips the rest, so whatever was not reached keeps
// its former value. run_rules copies both records into each result.
void ZtkScanner::read_versions() {
    try {
        auto read = [](const std::u16string& file, ZtkVersionRecord& out) {
            const Rvn::ModuleVersionInfo info = Rvn::module_version_of(file);
            if (info.number == -1 && info.text == "<error>") throw std::runtime_error("Unable to get file version");
            // Four of the record's parts are kept, each cut to 16 bits.
            for (int i = 0; i < 4; ++i) out.parts[i] = static_cast<std::uint16_t>(info.record[i]);
        };
        read(content_path_, content_version_);
        read(profiler_path_, profiler_version_);
        module_version_text_ = Rvn::get_module_version().text;
    } catch (const std::exception& e) {
        rvn_provider::trace_category(0, kWarning, "reputation scanner: %s", e.what());
    }
}

// ---- the profiler ----

void ZtkScanner::load_profiler() {
    // The one verified load (host/loader): a profiler whose signature does not hold never
    // runs in the service.
    HMODULE module = profiler_path_.empty() ? nullptr : LoadLibraryExW(profiler_path_.c_str(), nullptr, 0);
    if (!module) {
        rvn_provider::trace_category(0, kError, "reputation scanner: profiler not loaded (%u)", GetLastError());
        throw ZtkScannerException(kZtkDependencyNotLoaded);
    }
    // Stored before anything below can throw, so that the next unload_profiler frees the module
    // even after a load that stopped halfway.
    profiler_module_ = module;
    profiler_creator_ = reinterpret_cast<Rvn::CreateIRvnProfilerFn>(GetProcAddress(module, "CreateIRvnProfiler"));
    if (!profiler_creator_) throw ZtkScannerException(kZtkProfilerEntryMissing);
    Rvn::IRvnProfiler* created = profiler_creator_(0);
    if (profiler_) profiler_->Release();
    profiler_ = created;
    if (!profiler_) throw ZtkScannerException(kZtkProfilerNotCreated);
    // Has to precede the registrations: once they are accepted, the host may call the profiler.
    profiler_->SetIOManager(io_.get());
    register_features(true);
    register_features(false);
}

// Asks the profiler which features it offers for processes or for files, and registers them with
// the data provider host under this scanner's token. Both kinds share provider_callback.
void ZtkScanner::register_features(bool process) {
    auto ask = [&](Rvn::RvnProfilerFeatureArray& array) {
        return process ? profiler_->GetProcessFeatureList(&array) : profiler_->GetFileFeatureList(&array);
    };
    Rvn::RvnProfilerFeatureArray array{0, nullptr};
    // Here 0 means failure, the reverse of the registration call below. This first call, with a
    // null array, learns the count; the second fills the descriptors.
    if (ask(array) == 0) throw ZtkScannerException(kZtkNoFeatureList);
    std::vector<Rvn::RvnProfilerFeature> descriptors(array.count, Rvn::RvnProfilerFeature{0, 0});
    array.features = descriptors.data();
    if (ask(array) == 0) throw ZtkScannerException(kZtkNoFeatureList);

    std::vector<Rvn::RvnProviderAttribute> kept(descriptors.size());
    for (std::size_t i = 0; i < descriptors.size(); ++i) {
        kept[i].id = descriptors[i].id;
        kept[i].type = descriptors[i].flags;
    }
    // The registration points into this vector, so it must stay put until the host has been told
    // to unregister. List nodes do not move, and moving the vector in keeps its buffer.
    feature_arrays_.push_back(std::move(kept));
    const std::vector<Rvn::RvnProviderAttribute>& features = feature_arrays_.back();

    Rvn::RvnDataProviderRegistrationType registration;
    registration.provider_number = 4;
    registration.callback = &ZtkScanner::provider_callback;
    registration.key_id = RVN_ITEM_ID_NAME;
    registration.object_kind = process ? Rvn::kObjectProcess : Rvn::kObjectFile;
    registration.reserved = 2;
    registration.attributes = features.data();
    registration.count = static_cast<std::uint32_t>(features.size());
    // The number travels in the pointer's place and is never dereferenced; provider_callback turns
    // it back into the key of the live table.
    registration.user_data = reinterpret_cast<void*>(static_cast<std::uintptr_t>(token_));

    std::shared_ptr<Rvn::IRvnDataProviderHost> host;
    services_->DataProviderHost(&host);
    if (!host) throw ZtkScannerException(kZtkCallFailed);
    if (host->RegisterProvider(&registration) != 0) throw ZtkScannerException(kZtkCallFailed);
    // Recorded only after the host accepted it, so unload_profiler unregisters exactly what was
    // registered.
    registrations_.push_back(registration);
}

// Undoes load_profiler, at any stage it reached, and does nothing much when no profiler was
// loaded. It runs with the scanner's lock held exclusively; the callback path takes the context
// map's lock instead, so waiting for callbacks here does not block them.
void ZtkScanner::unload_profiler() {
    if (!registrations_.empty() && services_) {
        try {
            std::shared_ptr<Rvn::IRvnDataProviderHost> host;
            services_->DataProviderHost(&host);
            if (host)
                for (const Rvn::RvnDataProviderRegistrationType& r : registrations_) host->UnregisterProvider(&r);
        } catch (const std::exception& e) {
            rvn_provider::trace_category(0, kWarning, "reputation scanner: unregistration failed: %s", e.what());
        } catch (...) {
            rvn_provider::trace_category(0, kWarning, "reputation scanner: unregistration failed");
        }
    }
    // Unregistered first, then the callbacks already under way are waited for: none of
    // them may find the profiler gone.
    drain_gate(token_, false);
    // Cleared after unregistering, which still reads these records and the attribute arrays they
    // point to.
    registrations_.clear();
    feature_arrays_.clear();
    if (profiler_) {
        // Released before FreeLibrary, since the code that Release runs lies in that module.
        profiler_->Release();
        profiler_ = nullptr;
    }
    profiler_creator_ = nullptr;
    if (profiler_module_) {
        FreeLibrary(profiler_module_);
        profiler_module_ = nullptr;
    }
}

std::uint32_t ZtkScanner::provider_callback(void* user, Rvn::RuleRunRecord*, Rvn::RvnItem, std::uint64_t,
                                            Rvn::IRvnBaseObject* object, Rvn::IRvnFileStream*,
                                            Rvn::RvnProviderDetails*, std::uint32_t* count, Rvn::RvnItem** items) {
    const auto token = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(user));
    Gate& g = gate();
    ZtkScanner* scanner = nullptr;
    {
        // Lookup and count are one step under the mutex. Between two separate steps, teardown
        // could see a count of 0 and free the scanner.
        std::lock_guard lock(g.mutex);
        auto it = g.live.find(token);
        if (it == g.live.end()) return 0;
        scanner = it->second;
        ++g.in_flight[token];
    }
    // Leaves the gate on return and on an exception alike; a missed decrement would keep teardown
    // waiting forever.
    struct Leave {
        Gate& g;
        std::uint64_t token;
        ~Leave() {
            std::lock_guard lock(g.mutex);
            --g.in_flight[token];
            // One condition serves all tokens, so waking a single waiter could wake the wrong
            // scanner's teardown.
            g.idle.notify_all();
        }
    } leave{g, token};
    if (callback_entered_hook) callback_entered_hook();
    return scanner->callback(object, count, items);
}

// Answers the host with 0 and the profiler's items, 4 when this object was profiled before, or 6
// for everything else, including an object without a scan. No exception passes to the host.
std::uint32_t ZtkScanner::callback(Rvn::IRvnBaseObject* object, std::uint32_t* count, Rvn::RvnItem** items) {
    std::uint32_t code = 0;
    try {
        // The rules ask for every object they evaluate, most of them no scan's: answered
        // without an exception.
        std::shared_ptr<ZtkScanContext> context = contexts_.get(object);
        if (!context) {
            code = kZtkNoScanContext;
        } else if (context->profiled) {
            code = kZtkAlreadyProfiled;
        } else {
            std::uint64_t n = 0;
            // The array belongs to this call until it is handed to the host through `items`;
            // without a place to put it, it is released here.
            Rvn::RvnItem* list = run_profiler(context->request, *object, n);
            if (items)
                *items = list;
            else
                Rvn::ComplexItemArray::release(list);
            if (count) *count = static_cast<std::uint32_t>(n);
            return 0;
        }
    } catch (const ZtkScannerException& e) {
        code = e.code();
    } catch (const std::exception& e) {
        rvn_provider::trace_category(0, kError, "reputation scanner: profiler callback: %s", e.what());
        code = kZtkGeneralFailure;
    } catch (...) {
        code = kZtkGeneralFailure;
    }
    rvn_provider::trace_category(0, kInfo, "reputation scanner: profiler callback ends with 0x%x", code);
    return code == kZtkAlreadyProfiled ? 4 : 6;
}

// ---- scan contexts ----

void ContextMap::insert(Rvn::IRvnBaseObject* object, std::shared_ptr<ZtkScanContext> context) {
    std::unique_lock lock(lock_);
    entries_[object] = std::move(context);
}

void ContextMap::erase(Rvn::IRvnBaseObject* object) {
    std::unique_lock lock(lock_);
    entries_.erase(object);
}

// Returns a shared pointer, so a callback can go on reading the request even if the entry is
// erased meanwhile.
std::shared_ptr<ZtkScanContext> ContextMap::get(Rvn::IRvnBaseObject* object) const {
    std::shared_lock lock(lock_);
    auto it = entries_.find(object);
    return it == entries_.end() ? nullptr : it->second;
}

ContextMap::Mark ContextMap::mark_profiled(Rvn::IRvnBaseObject* object) {
    std::unique_lock lock(lock_);
    auto it = entries_.find(object);
    if (it == entries_.end()) return Mark::absent;
    // The exchange reports the former value, so of two callers just one is told `marked`.
    if (it->second->profiled.exchange(true)) return Mark::already;
    return Mark::marked;
}

}  // namespace Ztk::Client

