// The binding's life: load, start, configuration refreshes, quick-exit cache save,
// shutdown, and the readiness gate.
#include "service/reputation/rvn_api.h"

#include <optional>

#include "host/loader/loader.h"
#include "service/ComponentManager/component.h"
#include "service/ComponentManager/consumer_bus.h"
#include "service/ComponentManager/controlled_setting.h"
#include "service/ComponentManager/errors.h"
#include "service/ComponentManager/kol_log.h"
#include "service/ComponentManager/settings_manager.h"
#include "service/Utils/event_dispatcher.h"
#include "service/Utils/exit_handlers.h"
#include "service/Utils/perf_scope.h"
#include "service/Utils/service_folders.h"
#include "service/Utils/telemetry_helper.h"
#include "service/onaccess/hexward.h"
#include "service/reputation/reputation_observer.h"
#include "service/reputation/ztk_settings.h"
#include "service/suite_com/component_status.h"

namespace halvo {

namespace {

constexpr const char16_t* kContentUpdated = u"ContentUpdatedMessage";

// The component's status in the repair server's table.
void notify_status(int status, std::error_code code = {}) {
    YssKolRepairHelpers::notify_status(kRvnComponentName, status, &code);
    if (status == YssKolRepairHelpers::kErrorOccurred) KOL_REPORT(code, u"RvnComponent");
}

// The quick-exit holder: the provider whose cache the exit handler saves.
struct quick_exit_holder {
    // Atomic because the exit handler reads it without holding a binding's lock_.
    std::atomic<IRvnProvider_Internal*> provider{nullptr};
    bool registered = false;
};
// One holder for the whole process, built on first use, so it outlives the single RvnApi objects
// that put their provider into it.
quick_exit_holder& exit_holder() {
    static quick_exit_holder holder;
    return holder;
}

std::shared_ptr<ISettingsManager> settings_manager_component() {
    return get_typed_component<ISettingsManager>(kSettingsManagerComponent);
}

}  // namespace

// ---- helpers -------------------------------------------------------------------------

bool ZtkHelpers::GetFullPath(const char16_t* name, std::u16string& path) {
    std::u16string folder;
    if (!shared::GetInstallDirectory(folder)) {
        KOL_LOG(4, u"Failed to get the Halvo install directory.");
        return false;
    }
    path = folder + u'\\' + name;
    return true;
}

std::error_code ZtkHelpers::LoadRvnModule(const char16_t* name, rvn_module_holder& holder) {
    std::u16string path;
    if (!GetFullPath(name, path))
        return KOL_REPORT(make_kol_error_code(kol_errc::install_dir_not_found),
                          u"make_error_code(kol_error_codes::missing_install_directory)");
    HMODULE module = shared::SecureLoadLibrary(path.c_str());
    // The library stays loaded for the process (see rvn_module_holder); a new handle
    // only replaces the holder's.
    holder.module = module;
    // The holder has already taken the null, so a failed reload also clears a handle stored
    // earlier.
    if (!module) return KOL_REPORT(make_kol_error_code(kol_errc::rejected_for_security), path.c_str());
    return {};
}

// ---- the binding ---------------------------------------------------------------------

RvnApi::RvnApi() : clock_(&kol_perf_scope::now_ns) { last_online_query_ = clock_(); }

void RvnApi::observer_release::operator()(ReputationObserver* observer) const { observer->Release(); }

// Callbacks that capture this go first, then the provider, then what the provider may still point
// to: the observer, the settings bags and the settings object. After a Shutdown, the pointers it
// cleared are null and their steps are skipped.
RvnApi::~RvnApi() {
    // Shutdown leaves the two dispatcher subscriptions in place, so they end here. A cookie of 0
    // means that no subscription was made.
    if (safety_cookie_) get_event_dispatcher()->unsubscribe(6, safety_cookie_);
    if (detection_cookie_) get_event_dispatcher()->unsubscribe(5, detection_cookie_);
    helpers_.reset();
    settings_monitor_.reset();
    if (bus_subscriber_) bus_subscriber_->Unsubscribe(kContentUpdated);
    if (bus_subscriber_ && interval_subscribed_) bus_subscriber_->Unsubscribe(kSettingsManagerUpdate);
    bus_subscriber_.reset();
    if (auto* p = provider_.exchange(nullptr)) {
        IRvnProvider_Internal* expected = p;
        // Clears the exit holder only if it still names this provider, since another binding may
        // have put its own there. A failed exchange overwrites expected, hence the copy: p must
        // stay intact for the Release below.
        exit_holder().provider.compare_exchange_strong(expected, nullptr);
        p->Release();
    }
    observer_.reset();
    release_handed_bags();
    if (factory_) factory_->Release();
    settings_.reset();
}

void RvnApi::release_handed_bags() {
    for (Rvn::IAttributeBag* bag : handed_bags_) bag->Release();
    handed_bags_.clear();
}

// Returns a bare pointer without adding a reference. It stays valid while the caller holds lock_,
// shared or exclusive, because Shutdown and a new start release the provider under the exclusive
// lock.
IRvnProvider_Internal* RvnApi::held_provider() { return provider_.load(std::memory_order_acquire); }

// Must succeed before Initialize, which refuses to go on without factory_. Both steps take lock_
// exclusively, so queries arriving meanwhile are told the binding is not ready.
std::uint32_t RvnApi::InitializeLoad() {
    std::unique_lock lock(lock_);
    if (!helpers_) helpers_ = std::make_unique<ZtkHelpers>();
    if (std::error_code e = helpers_->LoadRvnProvider(module_)) {
        KOL_LOG(4, u"Can't load Rvn module");
        notify_status(2, e);
        return kRvnFunctionFailed;
    }
    auto create = reinterpret_cast<CreateFactoryFn>(GetProcAddress(module_.module, "CreateFactory"));
    if (!create) {
        // Read straight after the failed lookup, because logging or the status notice could
        // overwrite the thread's last error.
        const DWORD error = GetLastError();
        KOL_LOG(4, u"Unable to get rep factory function");
        notify_status(2, make_windows_error_code(error));
        // 0 means success to the caller, so a lookup that left no error code is answered with 1627
        // instead.
        return error ? error : kRvnFunctionFailed;
    }
    Rvn::IFactory* factory = create();
    // The earlier factory goes even when the new one is null, so a failed reload leaves the
    // binding without a factory and Initialize will refuse.
    if (factory_) factory_->Release();
    factory_ = factory;
    if (!factory_) {
        KOL_LOG(4, u"Can't get rep provider factory, unable to start");
        notify_status(2, make_kol_error_code(kol_errc::component_init_failed));
        return kRvnFunctionFailed;
    }
    notify_status(1);
    return 0;
}

bool RvnApi::Initialize() { return Initialize(nullptr); }

// Callers hold rebuild_mutex_, which guards the settings object that the block points into and the
// bag list. A bag is put at the back of handed_bags_ before the provider has seen the block, and
// keep_only_applied_bag relies on that position.
void RvnApi::build_configuration(Rvn::ConfigBlock& block) {
    block = Rvn::ConfigBlock{};
    block.size = sizeof(Rvn::ConfigBlock);
    if (!settings_) settings_ = std::make_unique<ZtkSettings>();
    auto manager = settings_manager_component();
    settings_->GetConfiguration(manager.get(), block, factory_);
    if (block.settings) handed_bags_.push_back(block.settings);
}

void RvnApi::keep_only_applied_bag(bool applied) {
    // The provider keeps the block it accepted last (and the previous one when it refuses
    // a new one): only that block's bag stays.
    if (handed_bags_.empty()) return;
    if (!applied) {
        handed_bags_.back()->Release();
        handed_bags_.pop_back();
        return;
    }
    // With bags A, B and C and the block of C just accepted, i takes 0 and 1, so A and B are
    // released and the erase leaves C alone. With a single bag the loop does not run and nothing
    // is erased.
    for (std::size_t i = 0; i + 1 < handed_bags_.size(); ++i) handed_bags_[i]->Release();
    handed_bags_.erase(handed_bags_.begin(), handed_bags_.end() - 1);
}

// Returns false when the factory is missing or the provider fails to start. Failed subscriptions,
// observer registration or system state are logged and startup goes on. After a failed provider
// start, the bus subscriptions already made remain until Shutdown or the destructor.
bool RvnApi::Initialize(std::unique_ptr<ReputationObserver> observer) {
    std::unique_lock lock(lock_);
    if (!settings_) settings_ = std::make_unique<ZtkSettings>();
    if (!factory_) {
        KOL_LOG(4, u"Can't init rep provider factory, not ready");
        notify_status(2, make_kol_error_code(kol_errc::component_init_failed));
        return false;
    }
    Rvn::ConfigBlock block;
    {
        // Taken after lock_, in the same order as in update_rvn_config; reversing one of them
        // could deadlock the two.
        std::lock_guard rebuild(rebuild_mutex_);
        build_configuration(block);
    }
    bus_subscriber_ = get_typed_component<IMessageBusSubscriber>(kSubscriberComponent);
    // A message handled on another thread while Initialize still holds lock_ waits in
    // update_rvn_config and refreshes once the lock is free, so it is not lost.
    const auto on_content_update = [this](const std::optional<host::bus::SenderIdentity>& sender,
                                          const std::u16string& text) {
        // Any local user may publish: only the updater's kind of sender makes a refresh.
        if (!sender || !(sender->is_root() || sender->is_admin())) {
            KOL_LOG(4, u"Refused '%s' from a sender that is not allowed (uid %u)", kContentUpdated,
                    sender ? sender->uid : 0xFFFFFFFFu);
            return;
        }
        update_rvn_config(u"content update, msg: '" + text + u"'");
    };
    if (!bus_subscriber_ || !bus_subscriber_->SubscribeVerified(kContentUpdated, on_content_update))
        KOL_LOG(4, u"Can't subscribe to '%s', will continue anyways", kContentUpdated);
    // A notice only makes the value be read again from the store: anyone may send it.
    interval_subscribed_ =
        bus_subscriber_ && bus_subscriber_->SubscribeVerified(kSettingsManagerUpdate,
                                                              [this](const std::optional<host::bus::SenderIdentity>&,
                                                                     const std::u16string& name) { on_setting_changed(name); });
    if (interval_subscribed_) {
        settings_monitor_ = make_settings_change_monitor([this](const std::u16string& message) {
            constexpr std::u16string_view prefix = u"kol.setting_changed.";
            // "kol.setting_changed.abc" passes on "abc". The bare prefix fails the strict size
            // test and is ignored.
            if (message.size() > prefix.size() && message.compare(0, prefix.size(), prefix) == 0)
                on_setting_changed(message.substr(prefix.size()));
        });
        // Read after subscribing, so a change made between the two steps is not missed. The kept
        // flag is set last, so the stored interval is not relied on before it has been read.
        reread_online_interval();
        online_interval_kept_ = true;
    }

    if (std::error_code e = initialize_reputataion_provider_sdk(block)) {
        KOL_LOG(4, u"Couldn't initialize the reputation provider SDK.");
        notify_status(2, e);
        return false;
    }
    notify_status(1);
    IRvnProvider_Internal* provider = held_provider();
    if (!observer) KOL_LOG(4, u"Null Rvn IReputationObserver provided!");
    const Rvn::RepErrorType registered = provider->RegisterObserver(observer.get());
    // The top bit marks failure in provider codes: 0xC0300039 has it set, 0 does not. The same
    // test is used for the other provider calls in this binding.
    if (registered & 0x80000000u)
        KOL_LOG(3, u"Register Observer failed, continuing anyway, err=%d", static_cast<std::int32_t>(registered));
    // Moves ownership from a pointer that deletes to one that calls Release, because the provider
    // may hold a reference of its own. This happens whether or not registration succeeded, and an
    // observer from an earlier start loses the binding's reference here.
    observer_.reset(observer.release());
    const Rvn::RepErrorType state = provider->SetSystemState(3);
    if (state & 0x80000000u)
        KOL_LOG(3, u"setting system state failed, continuing anyway, err=%d", static_cast<std::int32_t>(state));

    // Outside the lock: a raise holds the dispatcher's locks while its handler (a
    // refresh) waits for this lock, and subscribing waits for the raise.
    lock.unlock();
    auto* dispatcher = get_event_dispatcher();
    const std::uint64_t detection = dispatcher->subscribe("Rvn Api", 5, "Xrg detection", [this](void* data, const char*) {
        if (data) update_reputation(*static_cast<const hexward_detection_info*>(data));
    });
    // The new subscription exists before the old one is dropped, so a repeated Initialize leaves
    // no gap in which a detection would be missed. The state change subscription below follows the
    // same order.
    if (detection_cookie_) dispatcher->unsubscribe(5, detection_cookie_);
    detection_cookie_ = detection;
    const std::uint64_t safety = dispatcher->subscribe(
        "Rvn Api", 6, "trv3 state change", [this](void*, const char*) { update_rvn_config(u"trv3 state event"); });
    if (safety_cookie_) dispatcher->unsubscribe(6, safety_cookie_);
    safety_cookie_ = safety;
    return true;
}

// Runs under the exclusive lock_ taken by Initialize, so no gated query is using the provider that
// gets replaced.
std::error_code RvnApi::initialize_reputataion_provider_sdk(const Rvn::ConfigBlock& block) {
    if (!factory_) {
        KOL_LOG(4, u"Can't get native rep object, not ready");
        return {127, std::generic_category()};
    }
    void* out = nullptr;
    const Rvn::RepErrorType created = factory_->CreateObject(Rvn::TypeId_RvnProvider, Rvn::RvnProviderApiVersion_5, &out);
    if (created & 0x80000000u) {
        std::error_code e = KOL_REPORT(make_windows_error_code(created),
                                       u"m_reputation_provider_factory->CreateObject( TypeId_RvnProvider , "
                                       u"RvnProviderApiVersion::Version_5 , provider)");
        TelemetryHelper::send_kol_state_error(telemetry_component::rvn_provider, telemetry_reason::startup, created);
        return e;
    }
    if (auto* old = provider_.exchange(static_cast<IRvnProvider_Internal*>(out))) old->Release();
    // The provider takes a pointer to a non-const block, so it gets a copy and the caller's block
    // stays as it was built.
    Rvn::ConfigBlock copy = block;
    const Rvn::RepErrorType started = held_provider()->Initialize(&copy);
    if (started & 0x80000000u) {
        std::error_code e = KOL_REPORT(make_windows_error_code(started), u"m_reputation_provider->Initialize(config)");
        TelemetryHelper::send_kol_state_error(telemetry_component::rvn_provider, telemetry_reason::startup, started);
        return e;
    }
    // Reached only after a successful start, so a provider that refused its configuration is not
    // handed to the exit handler.
    register_quick_exit_handler();
    return {};
}

void RvnApi::register_quick_exit_handler() {
    quick_exit_holder& holder = exit_holder();
    // A binding started after another's shutdown (the service restarts its component)
    // hands its provider over too; the handler is registered once per process.
    holder.provider = held_provider();
    if (holder.registered) return;
    KOL_LOG(1, u"Registering Rvn at_quick_exit handler");
    holder.registered = true;
    // The lambda captures nothing and looks up the holder when it runs. It therefore saves the
    // cache of whichever provider is current then, and does nothing once Shutdown has cleared the
    // pointer.
    register_exit_handler(
        [] {
            // The exit path runs no destructor: nothing else saves the cache.
            if (IRvnProvider_Internal* p = exit_holder().provider.load()) {
                KOL_LOG(3, u"Cleaning up Rvn...");
                p->SaveCache(nullptr);
            }
        },
        u"rvn_quick_exit_handler");
}

void RvnApi::update_rvn_config(const std::u16string& reason) {
    KOL_LOG(1, u"Updating Rvn configuration due to: '%s'", reason.c_str());
    // Waits for the lock instead of trying it, so a refresh that meets a startup is delayed, not
    // dropped. Shared mode lets queries continue during the rebuild, which is why rebuild_mutex_
    // is needed to keep two refreshes apart.
    std::shared_lock lock(lock_);
    IRvnProvider_Internal* provider = held_provider();
    if (!provider || !factory_) {
        KOL_LOG(2, u"Failed to update Rvn: not ready.");
        return;
    }
    // Stops before build_configuration, which would pass on a null manager; the configuration
    // already applied stays in use.
    if (!settings_manager_component()) {
        KOL_LOG(4, u"Can't update Rvn configuration - can't get settings manager");
        return;
    }
    std::lock_guard rebuild(rebuild_mutex_);
    Rvn::ConfigBlock block;
    build_configuration(block);
    KOL_LOG(1, u"Updating Rvn configuration");
    const Rvn::RepErrorType applied = provider->ApplyConfiguration(&block);
    keep_only_applied_bag(!(applied & 0x80000000u));
    if (applied & 0x80000000u)
        KOL_LOG(4, u"Error updating Rvn configuration: %d", static_cast<std::int32_t>(applied));
}

// Tries the lock instead of waiting, so a query does not stall behind a startup or shutdown but
// gets 21 at once. On success the caller receives the lock itself and must keep it for as long as
// it uses the provider.
std::uint32_t RvnApi::can_get_reputation(std::shared_lock<std::shared_mutex>& lock) {
    std::shared_lock held(lock_, std::try_to_lock);
    if (!held.owns_lock()) {
        KOL_LOG(4, u"Unable to get initialized state, Ztk initializing or shutting down not ready");
        return kRvnNotReady;
    }
    IRvnProvider_Internal* provider = held_provider();
    if (!provider) {
        KOL_LOG(4, u"Unable to get initialized state, Ztk interface not ready");
        return kRvnNotReady;
    }
    std::uint32_t status = 0;
    const std::uint32_t phase = provider->GetInitStatus(&status);
    // Phase 2 is the one value accepted as ready. The status is merely logged, and the caller sees
    // 21 whatever the provider reported.
    if (phase != 2) {
        KOL_LOG(4, u"Unable to get reputation (not initialized %d): %d", static_cast<std::int32_t>(phase),
                static_cast<std::int32_t>(status));
        return kRvnNotReady;
    }
    // Handed over on success alone; on the earlier returns the local lock ends with the function
    // and the caller's lock stays untouched.
    lock = std::move(held);
    return 0;
}

bool RvnApi::IsInitialized(std::uint32_t& status) {
    // Set first, so the early returns report 21; the provider overwrites it once it can be asked.
    // The lock ends on return, so the answer is a snapshot and does not keep the provider
    // available.
    status = kRvnNotReady;
    std::shared_lock held(lock_, std::try_to_lock);
    if (!held.owns_lock()) {
        KOL_LOG(4, u"Unable to get initialized state, Ztk initializing or shutting down not ready");
        return false;
    }
    IRvnProvider_Internal* provider = held_provider();
    if (!provider) {
        KOL_LOG(4, u"Unable to get initialized state, Ztk interface not ready");
        return false;
    }
    return provider->GetInitStatus(&status) == 2;
}

bool RvnApi::InitializeZtkScanner(IZtkScannerStart& scanner) {
    std::unique_lock lock(lock_);
    // Holds a reference of its own, released on return unless the scanner took it over by emptying
    // the holder. Without a provider the scanner is still called, with an empty holder. The
    // exclusive lock stays held throughout, so queries get 21 while the scanner starts.
    rvn_provider_holder holder;
    if (IRvnProvider_Internal* p = held_provider()) {
        p->AddRef();
        holder.provider = p;
    }
    if (!helpers_) helpers_ = std::make_unique<ZtkHelpers>();
    return scanner.Initialize(holder, *helpers_);
}

// Returns a bare pointer that the binding does not record: unlike the bags in handed_bags_, this
// one is not released by the binding. Null means that there is no factory or that the creation
// failed.
Rvn::IAttributeBag* RvnApi::create_attribute_bag() {
    if (!factory_) return nullptr;
    void* bag = nullptr;
    const Rvn::RepErrorType rc = factory_->CreateObject(Rvn::TypeId_AttributeBag, 1, &bag);
    if (rc & 0x80000000u) {
        KOL_LOG(4, u"Failed to create attribute bag, Rvn::RepErrorType : '0x%x'", rc);
        return nullptr;
    }
    KOL_LOG(1, u"Created attribute bag for trv3 telemetry");
    return static_cast<Rvn::IAttributeBag*>(bag);
}

void RvnApi::Shutdown() {
    KOL_LOG(1, u"+Shutdown...");
    notify_status(-1);
    // Before the lock: a refresh in flight on the bus's thread waits for it, and the
    // bus may wait for that refresh before it lets the subscription go.
    settings_monitor_.reset();
    // With the monitor gone, changes may no longer be noticed, so the interval kept from earlier
    // must not be relied on.
    online_interval_kept_ = false;
    if (bus_subscriber_) {
        bus_subscriber_->Unsubscribe(kContentUpdated);
        if (interval_subscribed_) bus_subscriber_->Unsubscribe(kSettingsManagerUpdate);
        interval_subscribed_ = false;
        bus_subscriber_.reset();
    }
    // Waits for the queries and refreshes that hold the lock shared; new queries fail their try
    // and get 21. A second Shutdown finds no provider and skips the release steps.
    std::unique_lock lock(lock_);
    if (IRvnProvider_Internal* provider = held_provider()) {
        KOL_LOG(1, u"+PrepareToBeUnloaded");
        IRvnProvider_Internal* expected = provider;
        exit_holder().provider.compare_exchange_strong(expected, nullptr);
        if (factory_) {
            factory_->Release();
            factory_ = nullptr;
        }
        // Cleared before the release below, so a caller that reads the pointer afterwards gets
        // null and not a released provider.
        provider_.store(nullptr, std::memory_order_release);
        // Unregistered while both objects are still alive; the binding drops its observer
        // reference after that. The bags go last, because the provider keeps using the block it
        // accepted until it is released.
        if (observer_) provider->UnregisterObserver(observer_.get());
        provider->Release();
        observer_.reset();
        release_handed_bags();
        KOL_LOG(1, u"-Cleaning up Rvn");
    }
    {
        // interval_settings_ has its own mutex, so holding lock_ is not enough to reset it.
        std::lock_guard held(interval_settings_mutex_);
        interval_settings_.reset();
    }
    KOL_LOG(1, u"-Shutdown");
}

}  // namespace halvo
