/*
 * Turns antivirus messages from the bus into calls on the protection provider, the exclusion store
 * or a scan activity handler, and publishes the outcome as new messages. A registry value read at
 * construction picks between two scan backends, one driven by the service's broadcasts and
 * responses and one that is not. Subscribed callbacks pass through a gate which the destructor
 * closes before it takes the members apart. Handlers that change something check the sender first,
 * and simple scan commands share one forwarding routine. A timed pause keeps its own worker
 * thread, which later scan commands or shutdown cancel and join.
 */
#include "vscan_module/orqmod.h"

#include <algorithm>

#include "host/bus/identity.h"
#include "host/registry/registry.h"
#include "vscan_module/log_levels.h"
#include "platform/messaging/settings_manager.h"
#include "service/ComponentManager/com_utils.h"
#include "vscan_module/exclusion_store.h"
#include "vscan_module/protection_provider.h"
#include "vscan_module/scan_bus.h"
#include "vscan_module/scan_com.h"

namespace Orvik {

namespace {


// Yields true only for a nonzero REG_DWORD: a stored 1 selects the bus, while 0, a string value, a
// missing value or an unopenable key all select the other backend. The key is opened with query
// rights alone.
bool use_bus_from_registry() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tarvex\\Orbelt", 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return false;
    DWORD type = 0, value = 0, size = sizeof value;
    const LSTATUS rc =
        RegQueryValueExW(key, u"useKolMessagingAPI", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    // Closed before the result is judged, so the handle is released on the failing paths as well.
    RegCloseKey(key);
    return rc == ERROR_SUCCESS && type == REG_DWORD && size == sizeof value && value != 0;
}

// Turns a failed resolve into an empty pointer, so callers must test the result instead of
// catching exceptions. It is looked up again on each use rather than kept in the module.
std::shared_ptr<SettingsManager> settings_manager(Keelbase::IOCContainer& container) {
    try {
        return container.resolve<SettingsManager>();
    } catch (...) {
        return {};
    }
}

}  // namespace

// The backend is settled here for the lifetime of the object: use_bus_ is not read from the
// registry again, and both runScan and initialize rely on it matching the handler created below.
OrqModImpl::OrqModImpl(std::shared_ptr<Keelbase::IOCContainer> container) : BaseModule(std::move(container)) {
    use_bus_ = use_bus_from_registry();
    if (use_bus_) {
        // Has to exist before the next line, which hands its raw pointer to the activity handler;
        // initialize passes the same pointer to the infection handler.
        cached_responses_ = std::make_shared<CoreCachedResponseHandler>(this);
        scan_activity_ = std::make_shared<CoreActivityHandler>(this, cached_responses_.get());
    } else {
        scan_activity_ = std::make_shared<ScanActivityTask>(std::make_shared<OdsApi>(), this);
    }
}

// The closed test and the count increase happen under one lock. Either close() sees this pass in
// active_ and waits for it, or the pass sees closed_ and is refused; there is no moment in
// between.
OrqModImpl::CallGate::Pass::Pass(CallGate& gate) : gate_(gate) {
    std::lock_guard lock(gate_.mutex_);
    entered_ = !gate_.closed_;
    if (entered_) ++gate_.active_;
}

// A refused pass never raised the count, so it must not lower it. With two handlers inside, the
// first to leave takes active_ from 2 to 1 silently, and the second takes it to 0 and wakes
// close().
OrqModImpl::CallGate::Pass::~Pass() {
    if (!entered_) return;
    std::lock_guard lock(gate_.mutex_);
    if (--gate_.active_ == 0) gate_.idle_.notify_all();
}

// Refuses new passes first, then blocks until those already admitted have left. Nothing here
// reopens the gate. Calling this from inside a gated handler would wait forever, since that
// handler's own pass keeps active_ above zero.
void OrqModImpl::CallGate::close() {
    std::unique_lock lock(mutex_);
    closed_ = true;
    idle_.wait(lock, [&] { return active_ == 0; });
}

// The order matters. Closing the gate ends the handlers that read the maps and the activity, and
// cancelling the pause joins the worker that also uses scan_activity_. Only then are the members
// released. It follows that the module must not be destroyed from one of its own handlers.
OrqModImpl::~OrqModImpl() {
    gate_->close();
    cancelPauseTimeout();
    response_handlers_.clear();
    broadcast_handlers_.clear();
    cached_responses_.reset();
    scan_activity_.reset();
}

// Demands a known sender, the service flag and the exact service name together; a matching name
// without the flag is not enough. A null message counts as not from the service.
bool OrqModImpl::fromService(const Message::Ptr_t& message) {
    auto who = message ? host::bus::sender_of(message->getHeader()) : std::nullopt;
    return who && (who->flags & host::bus::kSenderService) && who->service() == kServiceName;
}

// Admits administrators and senders with a reserved service name. A null message is refused
// without a log record, so internal calls that pass nullptr cannot use handlers guarded by this.
// The refusal status is only logged; the caller chooses what it returns.
bool OrqModImpl::fromAdministrator(const Message::Ptr_t& message, MODULE_STATUS refusal) {
    if (!message) return false;
    auto who = host::bus::sender_of(message->getHeader());
    if (who && (who->is_admin() || host::bus::is_reserved_service_name(who->service()))) return true;
    // A uid of -1 in the log means that the bus gave no identity for the sender.
    const long long uid = who ? static_cast<long long>(who->uid) : -1;
    HALVO_LOG(kError, u"Refused request from a sender that is not an administrator. uid: %lld, request: '%s', status: 0x%.8lX",
              uid, message->getName(), refusal);
    return false;
}

MODULE_STATUS OrqModImpl::subscribeTopic(const char16_t* topic, Handler handler) {
    // The gate is captured apart from the module pointer, so a message delivered late can be
    // turned away without touching the module. Such a message is reported as handled, not as an
    // error.
    return subscribe(topic, [this, gate = gate_, handler](Message::Ptr_t message) {
        CallGate::Pass pass(*gate);
        return pass ? (this->*handler)(std::move(message)) : MODULE_STATUS_SUCCESS;
    });
}

MODULE_STATUS OrqModImpl::initialize() {
    HALVO_LOG(kNormal, u"Initializing Orq module");
    // The handler maps are filled before the first subscription because delivery may begin as soon
    // as a topic is subscribed, and the notify methods read the maps without a lock.
    if (use_bus_) {
        auto progress = std::make_shared<CoreProgressMessageHandler>(this);
        auto infection = std::make_shared<CoreInfectionMessageHandler>(this, cached_responses_.get());
        for (std::int32_t code = CoreBroadcast::kScanStarted; code <= CoreBroadcast::kScanSaved; ++code)
            broadcast_handlers_[code] = progress;
        // Assigned after the loop so that the infection handler wins if its code lies within the
        // progress range.
        broadcast_handlers_[CoreBroadcast::kScanInfected] = infection;
        response_handlers_[kol_sender::kScanResults] = progress;
    }
    static constexpr struct {
        const char16_t* topic;
        Handler handler;
    } kTopics[] = {
        {u"Core.Antivirus.ChangeRTSState", &OrqModImpl::changeRTSState},
        {u"Core.Antivirus.RefreshRTSState", &OrqModImpl::refreshRTSState},
        {u"Core.Antivirus.ChangeRTSExclusion", &OrqModImpl::changeRTSExclusion},
        {u"Core.Antivirus.RefreshRTSExclusion", &OrqModImpl::refreshRTSExclusion},
        {u"Core.Antivirus.RefreshScheduledState", &OrqModImpl::refreshScheduledState},
        {u"Core.Antivirus.RefreshLastScanTime", &OrqModImpl::refreshLastScanDate},
        {u"Core.Antivirus.RefreshDATState", &OrqModImpl::refreshDATState},
        {u"Core.Antivirus.RunScan", &OrqModImpl::runScan},
        {u"Core.Antivirus.StopScan", &OrqModImpl::stopScan},
        {u"Core.Antivirus.PauseScan", &OrqModImpl::pauseScan},
        {u"Core.Antivirus.ResumeScan", &OrqModImpl::resumeScan},
        {u"Core.Antivirus.DismissScan", &OrqModImpl::dismissScan},
        {u"Core.Antivirus.RefreshODSThreats", &OrqModImpl::checkODSThreats},
        {u"Core.Antivirus.RefreshScanProgress", &OrqModImpl::refreshScanProgress},
        {u"Core.Update.State", &OrqModImpl::notifyAutoUpdateChange},
        {u"core_broadcast", &OrqModImpl::notifyKolCoreBroadcast},
        {u"core_response", &OrqModImpl::notifyKolCoreResponse},
        {u"Core.Antivirus.ChangeEmailScanState", &OrqModImpl::change_email_scan_state},
        {u"Core.Antivirus.RefreshEmailScanState", &OrqModImpl::refresh_email_scan_state},
        {u"Core.Antivirus.RemovableDriveScanSetting", &OrqModImpl::toggle_removable_drive_state},
        {u"Core.Antivirus.RemovableDriveRememberChoice", &OrqModImpl::removable_drive_remember_choice},
        {u"Core.Antivirus.SetScanParameters", &OrqModImpl::set_scan_parameters},
        {u"Core.Antivirus.GetScanParameters", &OrqModImpl::get_scan_parameters},
    };
    for (const auto& t : kTopics) {
        // The first failure ends initialization with that status; topics subscribed earlier in the
        // loop are not undone here.
        if (MODULE_STATUS status = subscribeTopic(t.topic, t.handler); status != MODULE_STATUS_SUCCESS) {
            HALVO_LOG(kError, u"BaseModule::subscribe failed. Error: 0x%.8lX", status);
            return status;
        }
    }
    HALVO_LOG(kNormal, u"Orq module initialized successfully");
    return MODULE_STATUS_SUCCESS;
}

// Subscribes to the settings before starting the scan activity, so a failed subscription returns
// with the activity not started. The settings manager is required here, whereas getRepairingState
// merely reports its absence.
MODULE_STATUS OrqModImpl::start() {
    auto settings = settings_manager(*container());
    if (!settings) {
        HALVO_LOG(kError, u"Error getting the settings Mgr");
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    // Every change of either property republishes the real-time state.
    static constexpr struct {
        // A property needs two rows because setting and removing it are separate subscriptions.
        // For the repairing state both matter, since getRepairingState goes by whether the
        // property can be read, not by its value.
        const char16_t* property;
        bool removed;
        const char16_t* name;
    } kWatched[] = {
        {u"Core.Antivirus.RepairingState", false, u"updateRepairState"},
        {u"Core.Antivirus.RepairingState", true, u"updateDeleteRepairState"},
        {u"Core.Antivirus.StartingState", false, u"updateSetStartingState"},
        {u"Core.Antivirus.StartingState", true, u"updateDeleteStartingState"},
    };
    for (const auto& w : kWatched) {
        const char16_t* name = w.name;
        // The name is captured as a pointer to a string literal, which outlives every callback.
        // The gate does the same job as in subscribeTopic.
        auto callback = [this, gate = gate_, name](const std::u16string&) {
            CallGate::Pass pass(*gate);
            if (!pass) return;
            HALVO_LOG(kInformation, u"%s", name);
            // A null message marks the refresh as the module's own, which makes refreshRTSState
            // look up the state afresh instead of reusing a recent answer.
            refreshRTSState(nullptr);
        };
        const bool ok = w.removed ? settings->subscribePropertyRemoved(callback, w.property)
                                  : settings->subscribePropertySet(callback, w.property);
        if (!ok) {
            HALVO_LOG(kError, w.removed ? u"Subscription to delete setting '%s' failed."
                                        : u"Subscription to setting '%s' failed.",
                      w.property);
            return MODULE_STATUS_UNSUCCESSFUL;
        }
    }
    if (scan_activity_) scan_activity_->start();
    return MODULE_STATUS_SUCCESS;
}

// Cancelling the pause joins its worker, so no timed resume can follow once this returns. The gate
// stays open: subscribed handlers still run until the destructor closes it.
MODULE_STATUS OrqModImpl::stop() {
    if (scan_activity_) scan_activity_->stop();
    cancelPauseTimeout();
    return MODULE_STATUS_SUCCESS;
}

// Malformed messages are an error, but broadcasts from other senders or with a code that has no
// handler are ignored with success. On the backend without the bus the map is empty, so only
// settings updates have an effect.
MODULE_STATUS OrqModImpl::notifyKolCoreBroadcast(Message::Ptr_t message) {
    if (!message || message->getUserData().empty()) {
        HALVO_LOG(kError, u"Ignore invalid Kol core broadcast");
        return MODULE_STATUS_DATA_ERROR;
    }
    // Anyone may publish on the topic; only the service's broadcasts count.
    if (!fromService(message)) return MODULE_STATUS_SUCCESS;
    CoreBroadcast broadcast(message->getUserData());
    // The original message is passed on, so its sender decides whether the state is looked up
    // afresh or may come from a recent look.
    if (broadcast.messageType() == CoreBroadcast::kSettingsUpdate) return refreshRTSState(message);
    auto it = broadcast_handlers_.find(broadcast.messageType());
    return it == broadcast_handlers_.end() ? MODULE_STATUS_SUCCESS : it->second->handleBroadcast(broadcast);
}

// Responses are routed by the sender id inside the payload, not by the identity on the bus; that
// identity is checked first, and the id then merely picks a handler. Ids without a handler are
// ignored.
MODULE_STATUS OrqModImpl::notifyKolCoreResponse(Message::Ptr_t message) {
    if (!message || message->getUserData().empty()) {
        HALVO_LOG(kError, u"Ignore invalid Kol core response");
        return MODULE_STATUS_DATA_ERROR;
    }
    if (!fromService(message)) return MODULE_STATUS_SUCCESS;
    CoreResponse response(message->getUserData());
    auto it = response_handlers_.find(response.senderId());
    return it == response_handlers_.end() ? MODULE_STATUS_SUCCESS : it->second->handleResponse(response);
}

namespace {

// The apartment a state handler runs its COM calls in, for its own duration.
struct Apartment {
    halvo::com_utils::com_initializer com;
    // Any nonnegative result passes, including S_FALSE, with which COM reports that the thread is
    // already initialized in the same mode. This lets handlers nest, as changeRTSExclusion does
    // with refreshRTSExclusion. A thread already in the multithreaded apartment fails here.
    bool enter() {
        const HRESULT hr = com.initialize(COINIT_APARTMENTTHREADED);
        if (hr >= 0) return true;
        HALVO_LOG(kError, u"COM initialization failed. Error: 0x%.8lX", static_cast<ULONG>(hr));
        return false;
    }
    // The e-mail handlers run in whatever apartment the thread is in; a delivery thread
    // that is in none joins the multithreaded one for the call.
    void join_any() { com.initialize(COINIT_MULTITHREADED); }
};

}  // namespace

// The return value tells whether the settings manager could be reached, not whether a repair is
// running. A property that cannot be read gives true with repairing set to false; only a missing
// manager gives false.
bool OrqModImpl::getRepairingState(bool& repairing) {
    HALVO_LOG(kInformation, u"getting repairing state");
    repairing = false;
    auto settings = settings_manager(*container());
    if (!settings) {
        HALVO_LOG(kError, u"Failed to retrieve SettingsManager interface");
        return false;
    }
    std::u16string value;
    using namespace std::chrono_literals;
    if (settings->getProperty(u"Core.Antivirus.RepairingState", value, 5000ms))
        repairing = true;
    else
        HALVO_LOG(kNormal, u"%ls setting is unavailable", u"Core.Antivirus.RepairingState");
    return true;
}

// Checks the payload, then the sender, then enters COM, so a refused sender never reaches the
// provider. A malformed request gets no reply record, while a refused or failed one gets a record
// with the requested state and the error flag set.
MODULE_STATUS OrqModImpl::changeRTSState(Message::Ptr_t message) {
    StateChangeRequest request(message ? message->getUserData() : std::u16string());
    if (!request.isValid()) {
        logRequestFailure(u"Invalid request. Requester: '%s', request: '%s', data: '%s'", message);
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    auto answer_failure = [&](ETWLogging::LogLevel repair_level) {
        bool repairing = false;
        if (!getRepairingState(repairing)) HALVO_LOG(repair_level, u"Failed to get repairing state");
        RTSStateChangeResponse response(request.state(), repairing, true);
        postMessage(response);
    };
    if (!fromAdministrator(message, MODULE_STATUS_UNSUCCESSFUL)) {
        answer_failure(kInformation);
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    Apartment apartment;
    if (!apartment.enter()) return MODULE_STATUS_UNSUCCESSFUL;
    const bool enable = request.state() == StateChangeRequest::kOn;
    HALVO_LOG(kInformation, u"Attempt to change RTS state to '%s'", enable ? u"On" : u"Off");
    // Declared after the apartment so that it is destroyed before it; the provider must not
    // outlive the COM apartment it works in. The other handlers keep the same order.
    ProtectionProvider provider;
    if (provider.enableRealTimeScanning(enable)) {
        HALVO_LOG(kError, u"Requested RTS state change successfully");
        return MODULE_STATUS_SUCCESS;
    }
    HALVO_LOG(kError, u"Failed to change RTS state");
    answer_failure(kInformation);
    // The message itself was handled, so the status is success; the failure travels in the record
    // posted just above.
    return MODULE_STATUS_SUCCESS;
}

// Always queries the provider and remembers the result, whoever asked, so a privileged refresh
// also renews what users are shown. It takes rts_mutex_ itself, so callers must not hold that
// lock.
OrqModImpl::RtsState OrqModImpl::lookUpRTSState() {
    // Starts as off, not repairing and in error. If the provider cannot be asked, exactly this is
    // reported, apart from the repairing flag.
    RtsState found{StateChangeRequest::kOff, false, true};
    ProtectionProvider provider;
    bool enabled = false, starting = false, attention = false;
    if (provider.isRealTimeScanningEnabled(enabled, starting, attention)) {
        found.state = enabled ? StateChangeRequest::kOn : StateChangeRequest::kOff;
        found.error = false;
    } else {
        HALVO_LOG(kInformation, u"Failed to check RTS state. Service is probably NOT running");
    }
    if (!getRepairingState(found.repairing)) HALVO_LOG(kError, u"Failed to get repairing state");
    // Locked only for the store, not during the slow lookups above. Failed looks are stored too,
    // so users get the error answer again until the interval has passed.
    std::lock_guard lock(rts_mutex_);
    rts_last_ = found;
    rts_when_ = clock_();
    return found;
}

// Posts the state to the topic, from a fresh or a remembered look. A message whose sender cannot
// be identified is treated like a user's and gets no forced lookup.
MODULE_STATUS OrqModImpl::refreshRTSState(Message::Ptr_t message) {
    Apartment apartment;
    if (!apartment.enter()) return MODULE_STATUS_UNSUCCESSFUL;
    // The module's own refreshes (a settings change) and those of administrators and the
    // platform's services look afresh; a user's is answered from a recent look.
    auto who = message ? host::bus::sender_of(message->getHeader()) : std::nullopt;
    const bool privileged =
        !message || (who && (who->is_admin() || host::bus::is_reserved_service_name(who->service())));
    std::optional<RtsState> state;
    std::unique_lock<std::mutex> user_turn;
    if (!privileged) {
        // Held until the method returns, so user requests go one at a time. If two arrive together
        // with nothing remembered, the first does the lookup while the second waits, then finds
        // that result and posts it without another query. Privileged requests skip this lock and
        // never queue behind users.
        user_turn = std::unique_lock(rts_user_mutex_);
        // This inner lock ends with the block, before lookUpRTSState takes the same mutex; holding
        // both at once would deadlock. rts_user_mutex_ is always taken before rts_mutex_.
        std::lock_guard lock(rts_mutex_);
        if (rts_last_ && clock_() - rts_when_ < kUserRefreshInterval) state = rts_last_;
    }
    if (!state) state = lookUpRTSState();
    RTSStateChangeResponse response(state->state, state->repairing, state->error);
    postMessage(response);
    return MODULE_STATUS_SUCCESS;
}

MODULE_STATUS OrqModImpl::refreshScheduledState(Message::Ptr_t) {
    Apartment apartment;
    if (!apartment.enter()) return MODULE_STATUS_UNSUCCESSFUL;
    ProtectionProvider provider;
    bool enabled = false;
    provider.isScheduledScanEnabled(enabled);
    CQvTask task(u"orq_odsscheduledtask");
    // A next run of 0 is what receivers get when the scheduled task cannot be loaded; the enabled
    // state is still posted.
    std::int64_t next_run = 0;
    if (task.Load()) next_run = task.NextRun;
    else HALVO_LOG(kError, u"Failed to get time for next scheduled scan");
    ScheduledScanStateChangeResponse response(enabled ? StateChangeRequest::kOn : StateChangeRequest::kOff, next_run,
                                              false);
    postMessage(response);
    return MODULE_STATUS_SUCCESS;
}

MODULE_STATUS OrqModImpl::refreshLastScanDate(Message::Ptr_t) {
    Apartment apartment;
    if (!apartment.enter()) return MODULE_STATUS_UNSUCCESSFUL;
    ProtectionProvider provider;
    std::int64_t seconds = 0;
    if (!provider.getLastScanTime(seconds)) {
        HALVO_LOG(kInformation, u"Unable to retrieve the last scan date - default to epoch");
        // Set again because the failed call may have written to the variable. The reply then
        // carries 0, the epoch, together with the separately queried out-of-date flag.
        seconds = 0;
    }
    LastScanTimeChangeResponse response(seconds, provider.isScanOutOfDate());
    postMessage(response);
    return MODULE_STATUS_SUCCESS;
}

// A refused or failed change echoes the requested paths with the error flag, whereas a successful
// one answers with what the store holds afterwards.
MODULE_STATUS OrqModImpl::changeRTSExclusion(Message::Ptr_t message) {
    RTSExclusionChangeRequest request(message ? message->getUserData() : std::u16string());
    if (!request.isValid()) {
        logRequestFailure(u"Invalid request. Requester: '%s', request: '%s', data: '%s'", message);
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    auto refuse = [&](MODULE_STATUS status) {
        RTSExclusionResponse response(request.paths(), true);
        postMessage(response);
        return status;
    };
    if (!fromAdministrator(message, MODULE_STATUS_UNSUCCESSFUL)) return refuse(MODULE_STATUS_UNSUCCESSFUL);
    Apartment apartment;
    if (!apartment.enter()) return MODULE_STATUS_UNSUCCESSFUL;
    RtsExclusion store;
    if (!store.setExclusionPaths(request.paths())) return refuse(MODULE_STATUS_DATA_ERROR);
    // Reads the list back instead of echoing the request, so the published paths are the stored
    // ones. The nested apartment is entered on the same thread in the same mode, which succeeds.
    return refreshRTSExclusion(message);
}

// A failed read still posts a reply, with the error flag set, so that a requester is not left
// waiting.
MODULE_STATUS OrqModImpl::refreshRTSExclusion(Message::Ptr_t) {
    Apartment apartment;
    if (!apartment.enter()) return MODULE_STATUS_UNSUCCESSFUL;
    RtsExclusion store;
    std::vector<std::u16string> paths;
    const bool read = store.getExclusionPaths(paths);
    if (!read) HALVO_LOG(kError, u"Failed to get RTS exclusion settings");
    RTSExclusionResponse response(paths, !read);
    postMessage(response);
    return MODULE_STATUS_SUCCESS;
}

// Compares the wanted state with the current one before writing. Asking for 'on' while it is
// already on succeeds without a write and without a posted record; only an actual change is
// announced. Failures are logged and returned, but not published either.
MODULE_STATUS OrqModImpl::change_email_scan_state(Message::Ptr_t message) {
    static const std::u16string none;
    const std::u16string& data = message ? message->getUserData() : none;
    auto request = std::make_shared<StateChangeRequest>(data);
    HALVO_LOG(kInformation, u"Core.Antivirus.ChangeEmailScanState received from '%s' with payload : '%s'",
              message ? message->getSender() : none, data);
    if (!request->isValid()) {
        logRequestFailure(u"Invalid request. Requester: '%s', request: '%s', data: '%s'", message);
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    if (!fromAdministrator(message, MODULE_STATUS_UNSUCCESSFUL)) return MODULE_STATUS_UNSUCCESSFUL;
    Apartment apartment;
    apartment.join_any();
    ProtectionProvider provider;
    bool current = false;
    if (!provider.is_email_scan_enabled(current)) {
        HALVO_LOG(kError, u"Failed to retrieve current email scan state");
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    HALVO_LOG(kInformation, u"Current value for EmailScanState '%s'", current ? u"on" : u"off");
    const bool wanted = request->state() == StateChangeRequest::kOn;
    if (wanted == current) {
        HALVO_LOG(kInformation, u"New state is same as current state - nothing to do");
        return MODULE_STATUS_SUCCESS;
    }
    if (!provider.email_scan_enable(wanted)) {
        HALVO_LOG(kError, u"Failed change email scan state");
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    HALVO_LOG(kInformation, u"Changed EmailScanState to : '%s'", wanted ? u"on" : u"off");
    email_scan_state_response response(request->state());
    postMessage(response);
    HALVO_LOG(kInformation, u"Posted message Core.Antivirus.EmailScanState");
    HALVO_LOG(kInformation, u"Core.Antivirus.ChangeEmailScanState processed success");
    return MODULE_STATUS_SUCCESS;
}

// Reads the provider on each request and, unlike refreshRTSState, keeps no recent answer. If the
// read fails nothing is posted, so the requester sees no state at all.
MODULE_STATUS OrqModImpl::refresh_email_scan_state(Message::Ptr_t message) {
    static const std::u16string none;
    HALVO_LOG(kInformation, u"Core.Antivirus.RefreshEmailScanState received from '%s' with payload : '%s'",
              message ? message->getSender() : none, message ? message->getUserData() : none);
    Apartment apartment;
    apartment.join_any();
    ProtectionProvider provider;
    bool enabled = false;
    if (!provider.is_email_scan_enabled(enabled)) {
        HALVO_LOG(kError, u"Failed to get email scan enabled state");
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    HALVO_LOG(kInformation, u"Current value for EmailScanState '%s'", enabled ? u"on" : u"off");
    email_scan_state_response response(enabled ? StateChangeRequest::kOn : StateChangeRequest::kOff);
    postMessage(response);
    HALVO_LOG(kInformation, u"Posted response to Core.Antivirus.RefreshEmailScanState");
    HALVO_LOG(kInformation, u"Core.Antivirus.RefreshEmailScanState processed success");
    return MODULE_STATUS_SUCCESS;
}

// The format must hold exactly three string placeholders, in the order requester, request name,
// data. A null message fills them with empty strings.
void OrqModImpl::logRequestFailure(const char16_t* format, const Message::Ptr_t& message) {
    static const std::u16string none;
    HALVO_LOG(kError, format, message ? message->getSender() : none, message ? message->getName() : none,
              message ? message->getUserData() : none);
}

// Shared path of the scan commands: check the sender, cancel a pending timed resume, log, then run
// the operation on the activity. A refused sender returns before the cancel and so cannot disturb
// a running pause. When a topic is given, the received and success texts need one string
// placeholder for it.
MODULE_STATUS OrqModImpl::forward(const Message::Ptr_t& message, const Forwarding& how,
                                  const std::function<bool(ScanActivityHandler&)>& operation) {
    if (how.administrators_only && !fromAdministrator(message, MODULE_STATUS_UNSUCCESSFUL))
        return MODULE_STATUS_UNSUCCESSFUL;
    // Done before the operation so that the timer cannot resume the scan behind it. It joins the
    // worker, so a resume already under way finishes first. The timer is not restored if the
    // operation then fails.
    if (how.cancels_pause) cancelPauseTimeout();
    if (how.topic) HALVO_LOG(kInformation, how.received, how.topic);
    else HALVO_LOG(kInformation, how.received);
    auto activity = scan_activity_;
    if (activity && operation(*activity)) {
        if (how.success && how.topic) HALVO_LOG(kInformation, how.success, how.topic);
        else if (how.success) HALVO_LOG(kInformation, how.success);
        return MODULE_STATUS_SUCCESS;
    }
    logRequestFailure(how.failure, message);
    return MODULE_STATUS_UNSUCCESSFUL;
}

MODULE_STATUS OrqModImpl::runScan(Message::Ptr_t message) {
    HALVO_LOG(kInformation, u"Virus scan request received");
    auto request = std::make_shared<ScanRequest>(message ? message->getUserData() : std::u16string());
    if (!request->isValid()) {
        logRequestFailure(u"Invalid request. Requester: '%s', request: '%s', data: '%s'", message);
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    // A scan reads with the rights of whoever asked. Over the bus the service is told who
    // that is; the scan server sees only this root process, so there (and for paths, which
    // have no bus form) only administrators are served: the suite sees the error record.
    auto who = message ? host::bus::sender_of(message->getHeader()) : std::nullopt;
    // With the bus in use, an ordinary scan from a known user passes without an administrator
    // check and carries that user's ids. A right-click scan, a request without a sender identity,
    // or a module not using the bus goes through the check, and a missing identity always fails
    // it.
    const bool relayed = use_bus_ && request->scanType() != ScanRequest::kRightClick;
    if ((!relayed || !who) && !fromAdministrator(message, MODULE_STATUS_UNSUCCESSFUL)) {
        ScanProgressResponse error(3, 0);
        postMessage(error);
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    // Must come before the request is moved into startOrbelt, which leaves this pointer empty.
    if (who) request->setAsker({who->uid, who->gid, who->pid, who->session_id});
    auto activity = scan_activity_;
    if (activity && activity->startOrbelt(std::move(request))) {
        HALVO_LOG(kInformation, u"Virus scan request processed successfully");
        return MODULE_STATUS_SUCCESS;
    }
    logRequestFailure(u"Failed to start virus scan. Requester: '%s', request: '%s', data: '%s'", message);
    return MODULE_STATUS_UNSUCCESSFUL;
}

// Without the cancel, a pause timer set earlier would still fire and ask to resume a scan that was
// stopped.
MODULE_STATUS OrqModImpl::stopScan(Message::Ptr_t message) {
    return forward(message,
                   {true, true, u"Virus scan stopping request received",
                    u"Virus scan stopping request processed successfully",
                    u"Failed to stop virus scan. Requester: '%s', request: '%s', data: '%s'", nullptr},
                   [](ScanActivityHandler& a) { return a.cancelOrbelt(); });
}

// A manual resume ends the timer too. After a pause of 600 seconds resumed at 60, the worker would
// otherwise call resumeOrbelt a second time 540 seconds later.
MODULE_STATUS OrqModImpl::resumeScan(Message::Ptr_t message) {
    return forward(message,
                   {true, true, u"Virus scan resuming request received",
                    u"Virus scan resuming request processed successfully",
                    u"Failed to resume virus scan. Requester: '%s', request: '%s', data: '%s'", nullptr},
                   [](ScanActivityHandler& a) { return a.resumeOrbelt(); });
}

// Cancels the timer for the same reason as stopScan: a dismissed session must not receive a late
// resume.
MODULE_STATUS OrqModImpl::dismissScan(Message::Ptr_t message) {
    return forward(message,
                   {true, true, u"Virus scan dismiss session request received",
                    u"Virus scan session dismissing request processed successfully",
                    u"Failed to dismiss virus scan session. Requester: '%s', request: '%s', data: '%s'", nullptr},
                   [](ScanActivityHandler& a) { return a.dismissOrbelt(); });
}

// Open to senders who are not administrators, and leaves a running pause timer alone, because it
// only asks for a report.
MODULE_STATUS OrqModImpl::checkODSThreats(Message::Ptr_t message) {
    return forward(message,
                   {false, false, u"CheckODsThreads request received",
                    u"CheckODsThreads request processed successfully",
                    u"Failed to process CheckODsThreads request. Requester: '%s', request: '%s', data: '%s'", nullptr},
                   [](ScanActivityHandler& a) { return a.reportThreats(); });
}

MODULE_STATUS OrqModImpl::refreshScanProgress(Message::Ptr_t message) {
    // The null success text means that a successful refresh writes no second log record.
    return forward(
        message,
        {false, false, u"Refresh scan progress request received", nullptr,
         u"Failed to process refresh scan progress request. Requester: '%s', request: '%s', data: '%s'", nullptr},
        [](ScanActivityHandler& a) { return a.refreshScanProgress(); });
}

MODULE_STATUS OrqModImpl::toggle_removable_drive_state(Message::Ptr_t message) {
    // Copied here so that the lambda can capture it by reference; forward runs the operation
    // before it returns, so the reference stays valid.
    const std::u16string data = message ? message->getUserData() : std::u16string();
    return forward(
        message,
        {true, false, u"toggle Removable drive message request received",
         u"Toggle removable drive state request processed successfully",
         u"Failed to toggle removable drive scan state. Requester: '%s', request: '%s', data: '%s'", nullptr},
        [&](ScanActivityHandler& a) { return a.toggle_removable_drive_scan(data); });
}

MODULE_STATUS OrqModImpl::removable_drive_remember_choice(Message::Ptr_t message) {
    const std::u16string data = message ? message->getUserData() : std::u16string();
    return forward(message,
                   {true, false, u"Removable drive remember choice message request received",
                    u"Removable drive remember choice message request successfully",
                    u"Failed to proccess removable drive remember my choice message. Requester: '%s', request: '%s', "
                    u"data: '%s'",
                    nullptr},
                   [&](ScanActivityHandler& a) { return a.toggle_remember_drive_scan(data); });
}

MODULE_STATUS OrqModImpl::set_scan_parameters(Message::Ptr_t message) {
    const std::u16string data = message ? message->getUserData() : std::u16string();
    // A topic is supplied, so the two texts before the failure format each take it as their one
    // argument.
    return forward(message,
                   {true, false, u"%s message request received", u"%s message request processed",
                    u"Failed to proccess set scan parameters. Requester: '%s', request: '%s', data: '%s'",
                    u"Core.Antivirus.SetScanParameters"},
                   [&](ScanActivityHandler& a) { return a.set_scan_parameters(data); });
}

MODULE_STATUS OrqModImpl::get_scan_parameters(Message::Ptr_t message) {
    const std::u16string data = message ? message->getUserData() : std::u16string();
    return forward(message,
                   {false, false, u"%s message request received", u"%s message request processed",
                    u"Failed to proccess get scan parameters. Requester: '%s', request: '%s', data: '%s'",
                    u"Core.Antivirus.GetScanParameters"},
                   [&](ScanActivityHandler& a) { return a.get_scan_parameters(data); });
}

// Pauses first and touches the timer only afterwards, so a failed pause leaves an earlier timer
// running. A repeated pause replaces the old timer: pausing for 300 seconds and then for 60
// resumes 60 seconds after the second request.
MODULE_STATUS OrqModImpl::pauseScan(Message::Ptr_t message) {
    if (!fromAdministrator(message, MODULE_STATUS_UNSUCCESSFUL)) return MODULE_STATUS_UNSUCCESSFUL;
    HALVO_LOG(kInformation, u"Virus scan pausing request received");
    const std::int64_t seconds = pause_timeout_seconds(message ? message->getUserData() : std::u16string());
    auto activity = scan_activity_;
    if (!activity || !activity->pauseOrbelt()) {
        logRequestFailure(u"Failed to pause virus scan. Requester: '%s', request: '%s', data: '%s'", message);
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    {
        // Serializes starting and cancelling the worker, so two requests cannot both assign
        // pause_worker_.
        std::lock_guard worker(pause_worker_mutex_);
        // Also needed when the new pause has no timeout, or the old timer would end it. Assigning
        // to a thread that is still joinable terminates the process, so the old worker must be
        // joined before a new one is started.
        cancelPauseWorkerLocked();
        if (seconds == 0) {
            HALVO_LOG(kNormal, u"Pausing without timeout, pause will not resume");
            return MODULE_STATUS_SUCCESS;
        }
        HALVO_LOG(kNormal, u"Starting pause timeout thread, pausing for %lld seconds", static_cast<long long>(seconds));
        {
            std::lock_guard lock(pause_mutex_);
            // Cleared only after the old worker has been joined; earlier, that worker could miss
            // its cancellation and sleep on to its deadline.
            pause_cancelled_ = false;
        }
        pause_worker_ = std::thread(&OrqModImpl::pause_timeout, this, seconds);
    }
    HALVO_LOG(kInformation, u"Virus scan pausing request processed successfully");
    return MODULE_STATUS_SUCCESS;
}

// Body of the worker thread. It ends either cancelled, without touching the scan, or at the
// deadline, by resuming it.
void OrqModImpl::pause_timeout(std::int64_t seconds) {
    // Reports +1 when the worker begins and -1 on every way out. It is declared before the lock,
    // so the final call comes after pause_mutex_ has been released.
    struct Observed {
        const std::function<void(int)>& observer;
        explicit Observed(const std::function<void(int)>& o) : observer(o) {
            if (observer) observer(1);
        }
        ~Observed() {
            if (observer) observer(-1);
        }
    } observed(pause_observer_);
    std::unique_lock lock(pause_mutex_);
    // Read under the lock so that a cancel issued before this thread got here is honoured at once.
    // A duration of zero or less skips the wait and resumes immediately.
    bool cancelled = pause_cancelled_;
    if (!cancelled && seconds > 0) {
        const auto deadline = pauseDeadline(std::chrono::steady_clock::now(), seconds, pause_second_);
        // The predicate absorbs spurious wakeups. The result is the flag itself: true for a
        // cancel, false when the deadline passed without one.
        cancelled = pause_wake_.wait_until(lock, deadline, [this] { return pause_cancelled_; });
    }
    if (cancelled) {
        HALVO_LOG(kNormal, u"Timeout thread has been cancelled");
        return;
    }
    HALVO_LOG(kNormal, u"Thread woke up, about to resume scan");
    auto activity = scan_activity_;
    // pause_mutex_ is still held, so a cancel that arrives now blocks until the resume call has
    // returned.
    if (!activity || !activity->resumeOrbelt()) HALVO_LOG(kError, u"Failed to resume virus scan after timeout");
}

// The length of a second is a parameter: 30 seconds give 30000 ms with the usual 1000 ms, but 300
// ms with a 10 ms second.
std::chrono::steady_clock::time_point OrqModImpl::pauseDeadline(std::chrono::steady_clock::time_point now,
                                                                std::int64_t seconds, std::chrono::milliseconds second) {
    // A time point holds about 292 years; longer pauses wait 100 years.
    constexpr std::int64_t kLongestMs = 100ll * 365 * 24 * 3600 * 1000;
    // At least 1, which keeps the division on the next line from dividing by zero.
    const std::int64_t unit = std::max<std::int64_t>(1, second.count());
    // Compares by division because seconds * unit could overflow before it was checked. With a
    // unit of 1000 the cap applies above 3153600000 seconds; zero and negative values give a
    // deadline of now.
    const std::int64_t ms = seconds <= 0 ? 0 : seconds > kLongestMs / unit ? kLongestMs : seconds * unit;
    return now + std::chrono::milliseconds(ms);
}

// The caller must hold pause_worker_mutex_ and must not be the worker itself, which cannot join
// itself. Without a running worker it merely leaves the flag set, which pauseScan clears before
// the next start.
void OrqModImpl::cancelPauseWorkerLocked() {
    {
        // Setting the flag under the mutex prevents a lost wakeup between the worker's test and
        // its sleep. The lock is released before the join because the worker needs it to wake and
        // finish.
        std::lock_guard lock(pause_mutex_);
        pause_cancelled_ = true;
    }
    pause_wake_.notify_all();
    if (pause_worker_.joinable()) pause_worker_.join();
}

// Harmless to repeat or to call with no timer pending. On return the worker has ended, which the
// destructor counts on.
void OrqModImpl::cancelPauseTimeout() {
    std::lock_guard worker(pause_worker_mutex_);
    cancelPauseWorkerLocked();
}

// Publishes under the record's own topic with this module as the sender. Failures are only logged,
// so handlers still return their own status when the reply did not go out.
void OrqModImpl::postMessage(MessageParser& record) {
    const std::u16string topic = record.getTopic();
    const std::u16string data = record.toString();
    auto message = Message::create(topic, getName(), data);
    const MODULE_STATUS status = message ? publish(message) : MODULE_STATUS_NO_MEMORY;
    if (status != MODULE_STATUS_SUCCESS)
        HALVO_LOG(kError, u"Failed to publish message. Name: \"'%s'\", data: \"'%s'\"", topic, data);
    else
        HALVO_LOG(kNormal, u"Message published. Name: \"'%s'\", data: \"'%s'\"", topic, data);
}

// Stores the record under its topic, so the property has the same name as the message postMessage
// would publish. A missing settings manager or a failed write is logged and not reported to the
// caller.
void OrqModImpl::saveMessage(MessageParser& record, bool is_volatile) {
    auto settings = settings_manager(*container());
    if (!settings) {
        HALVO_LOG(kError, u"Failed to retrieve SettingsManager interface");
        return;
    }
    using namespace std::chrono_literals;
    const std::u16string name = record.getTopic();
    const std::u16string value = record.toString();
    const bool ok = is_volatile ? settings->setVolatileProperty(name, value, 5000ms)
                                : settings->setProperty(name, value, 5000ms);
    if (ok)
        HALVO_LOG(kNormal, u"Successfully saved to SettingsManager. Property: \"'%s'\", value: \"'%s'\", volatile: %d",
                  name, value, is_volatile ? 1 : 0);
    else
        HALVO_LOG(kError, u"Failed to save to SettingsManager. Property: \"'%s'\", value: \"'%s'\", volatile: %d", name,
                  value, is_volatile ? 1 : 0);
}

}  // namespace Orvik
