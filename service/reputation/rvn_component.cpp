/*
 * Answers file reputation queries through one provider binding, api_, and merges the answers into
 * the caller's ScanResult. Initialize makes the binding, reads the enable setting and hooks power
 * events; InitRvn runs it if needed, starts the provider and looks up the background scanner that
 * the L2BL calls drive. Scans and updates lend the event's open descriptor to the binding for the
 * call, then merge what came back. Either pointer can still be null when a call arrives, so
 * methods test it before use.
 */
#include "service/reputation/rvn_component.h"

#include <chrono>
#include <cstring>
#include <optional>

#include "host/fs/lent.h"
#include "service/onaccess/file_sensor_event.h"
#include "service/ComponentManager/kol_log.h"
#include "service/Utils/telemetry.h"
#include "service/Utils/telemetry_helper.h"
#include "service/reputation/reputation_observer.h"

namespace halvo {

namespace {

const RegisterComponent<RvnComponent> kRegisterRvnComponent(kRvnComponentName);

// The bit reputation_flag_names prints as RepTelemetryOnly. UpdateReputationWithList adds it to
// the records it sends for a deep detection.
constexpr std::uint64_t kTelemetryOnly = 0x40;

// Holds the one reference a created bag comes with.
struct bag_release {
    // unique_ptr calls this only for a non-null pointer, so an absent bag needs no test here.
    void operator()(Rvn::IAttributeBag* bag) const { bag->Release(); }
};
using attribute_bag_ref = std::unique_ptr<Rvn::IAttributeBag, bag_release>;

// Gives log lines a printable string even when the event or its path is null. The text is not
// copied, so use it only while the event is alive.
const char16_t* path_of(const std::shared_ptr<IFileSensorEvent>& event) {
    const char16_t* p = event ? event->GetObjectPath() : nullptr;
    return p ? p : u"";
}

}  // namespace

// Members are destroyed in reverse order of declaration, so the repair client, built on *api_,
// goes before this object lets go of api_.
RvnComponent::~RvnComponent() = default;

// Can be called again: the binding and its repair client are made once and kept, while the
// settings and the load step run each time. After a failed load api_ stays set, so a non-null api_
// does not mean that the library loaded.
bool RvnComponent::Initialize() {
    if (!api_) {
        api_ = std::make_shared<RvnApi>();
        repair_client_ = std::make_unique<RvnRepairClient>(*api_);
    }
    // Settings come before the load step, so enabled_ is up to date even when loading fails and
    // the method returns early.
    load_rvn_settings();
    if (const std::uint32_t rc = api_->InitializeLoad()) {
        TelemetryHelper::send_kol_state_error(telemetry_component::rvn_scanner, telemetry_reason::startup, rc);
        return false;
    }
    try {
        // The callback holds only a weak reference, so a registration that outlives the binding
        // does not keep it alive. lock() then holds the binding for the length of one power call,
        // or skips the call when it is gone.
        std::weak_ptr<RvnApi> weak = api_;
        auto registration = detail::register_for_events([weak](power_event_type type) {
            if (auto api = weak.lock()) api->SystemPowerStateChange(static_cast<int>(type));
        });
        // A non-zero code means there is no registration to keep. This and an exception are only
        // logged: scanning works without power events, so Initialize still returns true.
        if (registration.code)
            KOL_LOG(2, u"Failed to register for power events");
        else
            power_ = std::move(registration.value);
    } catch (const std::exception&) {
        KOL_LOG(2, u"Failed to register for power events");
    }
    return true;
}

// `value` is to be read only when this returns true; a missing settings manager or a missing
// setting both give false.
bool RvnComponent::GetZtkSetting(setting_value& value) {
    auto manager = get_typed_component<ISettingsManager>(kSettingsManagerComponent);
    if (!manager) {
        KOL_LOG(4, u"Couldn't get settings manager, continuing with default settings");
        return false;
    }
    if (!manager->GetValue(u"RvnScanEnabled", value)) {
        KOL_LOG(4, u"Couldn't get '%s' setting", u"RvnScanEnabled");
        return false;
    }
    KOL_LOG(1, u"Got '%s' setting = %ld", u"RvnScanEnabled", static_cast<long>(value.number));
    return true;
}

void RvnComponent::load_rvn_settings() {
    // Start from the default, so that a missing setting or one of the wrong type leaves scanning
    // on. Only a boolean can turn it off: boolean 0 disables, while a 0 of another type is logged
    // and ignored.
    enabled_ = true;
    setting_value v;
    if (GetZtkSetting(v)) {
        if (v.type == setting_value::boolean)
            enabled_ = v.number != 0;
        else
            KOL_LOG(4, u"Unexpected type for RvnScanEnabled");
    }
    KOL_LOG(1, u"INFO: Rvn ScanFile is %s.", enabled_ ? u"enabled" : u"not enabled");
}

// Turns the binding's bool into a result code: 0 for success, kRvnFunctionFailed when there is no
// binding or it would not start.
std::uint32_t RvnComponent::InitZtkAndWait() {
    if (!api_) {
        KOL_LOG(4, u"Can't init Rvn, not ready");
        return kRvnFunctionFailed;
    }
    KOL_LOG(1, u"Starting Rvn initialization");
    if (api_->Initialize(make_reputation_observer())) {
        KOL_LOG(1, u"Rvn initialization complete.");
        return 0;
    }
    KOL_LOG(4, u"Unable to start Rvn initialization");
    return kRvnFunctionFailed;
}

bool RvnComponent::InitRvn() {
    // The scan queue starts the component with InitRvn alone: the load step runs here
    // when nothing ran it before.
    if (!api_) Initialize();
    if (!api_) {
        KOL_LOG(4, u"Can't start Rvn, no pointer");
        return false;
    }
    // The start code goes to the log only. The return value below tells whether the background
    // scanner was found, which the L2BL calls depend on.
    const std::uint32_t rc = InitZtkAndWait();
    KOL_LOG(3, u"Finished initializing Rvn: 0x%lx", static_cast<unsigned long>(rc));
    background_ = get_typed_component<ZtkL2blScanner>(kZtkL2blScannerComponent);
    if (!background_) {
        KOL_LOG(4, u"Failed to create the ZtkL2blScanner.");
        return false;
    }
    return true;
}

namespace {
// The access's open descriptor of the file, lent for a call into the provider: its readers
// of the file (the digests) read through it, not a new open the sensor would answer.
host::fs::Lend lend_of(const std::shared_ptr<IFileSensorEvent>& event) {
    // A null event lends -1, that is, no descriptor. Callers must keep the returned object in a
    // named local: a temporary would end the loan before the provider call.
    return host::fs::Lend(event ? scanned_descriptor(*event) : -1);
}
}  // namespace

// Asks the provider, applies the exclusion flag to the event, merges the answer into `result` and
// reports telemetry. When disabled it returns before all of this and leaves `result` untouched.
void RvnComponent::ScanFile(const std::shared_ptr<IFileSensorEvent>& event, ScanResult& result, std::uint32_t flags) {
    const char16_t* path = path_of(event);
    if (!enabled_) {
        KOL_LOG(3, u"Rvn is disabled; not scanning '%s'", path);
        return;
    }
    // The flags' names are made only for a line that is written.
    KOL_LOG(1, u"Getting rvn reputation for file '%s' with flags '%s'", path, query_flag_names(flags).c_str());
    rvn_result_ref answer;
    // Stays in force when there is no binding, so that case takes the same failure path as a
    // provider error.
    std::uint32_t rc = kRvnNotReady;
    if (api_) {
        const host::fs::Lend lent = lend_of(event);
        rc = api_->GetReputation(event, flags, answer);
    }
    if (rc == 0) {
        KOL_LOG(1, u"Got Rvn Reputation for file '%s' with rep %d and flags '%s'", path,
                static_cast<std::int32_t>(answer ? answer->reputation : 0), query_flag_names(flags).c_str());
    } else if (rc == kRvnFileGone) {
        KOL_LOG(3, u"Could not get reputation for file '%s', flags '%s', since it doesn't exist any more", path,
                query_flag_names(flags).c_str());
    } else {
        if (!answer) KOL_LOG(4, u"Warning, Rvn result is null for '%s'", path);
        KOL_LOG(4, u"Could not get reputation for file '%s', type %d, rc %d, flags '%s'", path,
                static_cast<std::int32_t>(answer ? answer->file_type_class : 0),
                static_cast<std::int32_t>(answer ? answer->code : 0), query_flag_names(flags).c_str());
    }
    // Tested apart from rc, since a failed query may still have delivered an answer with
    // attributes.
    if (answer && answer->bag) {
        Rvn::IAttribute* ktn = answer->bag->FindAttribute(kKtnOriginalResponseKey);
        // The type is checked before GetUInt32, so an attribute of another type counts as having
        // no exclusion flag.
        if (ktn && ktn->GetType() == Rvn::ATTR_TYPE_UINT32 && (ktn->GetUInt32() & kKtnExclusionBit)) {
            KOL_LOG(3, u"Found Ktn exclusion flag; generic repair will not be performed on '%s'", path);
            // Clears just the block_or_first_repair bits; the other actions in the event's mask
            // stay allowed.
            event->SetActionMask(event->GetActionMask() & ~action_bits::block_or_first_repair);
        }
    }
    // The merge runs with or without an answer; null tells `result` that there was none. The
    // second argument is false for a cache-only query and true otherwise.
    if (answer) {
        const rvn_module_result module = to_module_result(*answer.result);
        result.UpdateScanInfoUsingRvn(&module, !(flags & rvn_query::cache_only));
    } else {
        result.UpdateScanInfoUsingRvn(nullptr, !(flags & rvn_query::cache_only));
    }
    // Chosen after the merge, so the cache or scanner label follows the state of `result` at that
    // point.
    const telemetry_component component =
        result.from_cache ? telemetry_component::rvn_cache : telemetry_component::rvn_scanner;
    if (ITelemetry* t = TelemetryHelper::get_telemetry()) {
        t->send_kol_scan(component, telemetry_reason::file_scan);
        if (result.is_infected())
            t->send_kol_detection(component, item_type_of_source(event ? event->GetSource() : 99),
                                  static_cast<std::int32_t>(result.reputation), result.detection_name.c_str());
    }
}

// Reads the Ktn reputation from the cache alone. `reputation` is written only on the path that
// returns true, so a caller's starting value survives each failure.
bool RvnComponent::scan_cache_for_ktn_rep(const std::shared_ptr<IFileSensorEvent>& event, std::uint32_t& reputation) {
    if (!enabled_) {
        KOL_LOG(4, u"rvn scan is not enabled");
        return false;
    }
    rvn_result_ref answer;
    std::uint32_t rc = kRvnNotReady;
    if (api_) {
        const host::fs::Lend lent = lend_of(event);
        rc = api_->GetReputation(event, rvn_query::cache_only, answer);
    }
    if (rc != 0) {
        if (!answer) KOL_LOG(4, u"Warning, Rvn result is NULL file='%s'", path_of(event));
        KOL_LOG(4, u"Could not get ktn reputation for file '%s'", path_of(event));
        return false;
    }
    if (!answer) return false;
    // Without the cloud (this system's lasting state) the cache holds no cloud answer: an
    // expected absence, not an error.
    if (answer->code & 0x80000000u)
        KOL_LOG(1, u"result from rvn cache is not valid or ppAttributes is undefined, m_rc: %u", answer->code);
    // A code with its top bit set is only logged above; what ends the lookup is a missing bag.
    if (!answer->bag) {
        KOL_LOG(1, u"ppAttributes are not defined, can't get ktn result");
        return false;
    }
    Rvn::IAttribute* ktn = answer->bag->FindAttribute(kKtnOriginalResponseKey);
    if (!ktn) {
        KOL_LOG(1, u"attribute RVN_ITEM_ID_KTN_FILE_REPUTATION not present");
        return false;
    }
    if (ktn->GetType() != Rvn::ATTR_TYPE_UINT32) {
        KOL_LOG(4, u"ktn rep type is not ATTR_TYPE_UINT32, type = '%u'", static_cast<std::uint32_t>(ktn->GetType()));
        return false;
    }
    // Only the low byte is the reputation; higher bits are dropped. For example, 0x0146 gives
    // 0x46, which is 70.
    reputation = static_cast<std::uint8_t>(ktn->GetUInt32());
    KOL_LOG(1, u"Found Ktn Rep %u, for file '%s'", reputation, path_of(event));
    return true;
}

// Sends the verdicts gathered in `result` to the provider and merges its answer back. Here the
// path stays null rather than becoming empty as in path_of, so that an event without one can be
// refused.
bool RvnComponent::UpdateReputationWithList(const std::shared_ptr<IFileSensorEvent>& event, ScanResult& result) {
    const char16_t* path = event ? event->GetObjectPath() : nullptr;
    if (!path) {
        KOL_LOG(4, u"Can't update reputation, invalid event or path");
        return false;
    }
    if (!api_) {
        KOL_LOG(4, u"Can't update rep, not ready");
        return false;
    }
    std::vector<rvn_update_record> pipeline_records;
    if (!result.GetRvnUpdateInformation(pipeline_records) || pipeline_records.empty()) {
        KOL_LOG(4, u"Couldn't get any scan information to update for file '%s'", path);
        return false;
    }
    // The pipeline's records have the provider's layout; copied, not reinterpreted. They
    // point into `result` (names, content ids), which is merged into only after the call.
    static_assert(sizeof(rvn_update_record) == sizeof(Rvn::ReputationUpdateRecord));
    // Sized once and never grown after this, because `list` holds pointers to its elements and a
    // reallocation would leave them dangling.
    std::vector<Rvn::ReputationUpdateRecord> records(pipeline_records.size());
    std::vector<const Rvn::ReputationUpdateRecord*> list;
    for (std::size_t i = 0; i < records.size(); ++i) {
        std::memcpy(&records[i], &pipeline_records[i], sizeof records[i]);
        // Added with OR to the copy, so flags already set survive, as in 0x3 becoming 0x43, and
        // the pipeline's own record is unchanged.
        if (event->IsDeepDetection()) records[i].flags |= kTelemetryOnly;
        list.push_back(&records[i]);
    }
    // Null when there is no telemetry to send. Otherwise the reference is held until the method
    // returns, so the bag outlives the provider call that takes the bare pointer.
    const attribute_bag_ref bag(get_trv3_attribute_bag(result));
    const std::uint32_t update_flags = static_cast<std::uint32_t>(result.get_rvn_update_flags());

    rvn_result_ref answer;
    bool ok = false;
    {
        const host::fs::Lend lent = lend_of(event);
        ok = api_->UpdateTargetReputationWithList(event, list.data(), list.size(), answer, &update_flags, bag.get());
    }
    // `merged` points into this local, which must therefore live until the last merge below.
    std::optional<rvn_module_result> module;
    if (answer) module = to_module_result(*answer.result);
    const rvn_module_result* merged = module ? &*module : nullptr;
    if (ok) {
        if (answer) {
            KOL_LOG(1, u"Updated Rvn Reputation for '%s', rep=%d, isFinal=%s", path,
                    static_cast<std::int32_t>(answer->reputation), answer->final_mark ? u"Yes" : u"No");
            event->SetFinalReputationValue(answer->reputation);
        } else {
            KOL_LOG(2, u"Rvn result is null.");
        }
        // A successful update without an answer still merges, with null, and still returns true.
        result.UpdateScanInfoUsingRvn(merged, false);
        if (result.is_infected())
            KOL_LOG(3, u"Found infected file '%s', malwarename '%s'", path, result.detection_name.c_str());
        return true;
    }
    KOL_LOG(4, u"Error updating target reputation for file '%s', err=%d", path,
            static_cast<std::int32_t>(answer ? answer->code : 0));
    // After a failed update `result` is touched only if a record went out with reputation 0.
    for (const auto& record : pipeline_records)
        if (record.reputation == 0) result.UpdateScanInfoUsingRvn(merged, false);
    return false;
}

Rvn::IAttributeBag* RvnComponent::get_trv3_attribute_bag(const ScanResult& result) {
    if (result.engine.trv3_telemetry.empty()) {
        KOL_LOG(1, u"No trv3 telemetry");
        return nullptr;
    }
    Rvn::IAttributeBag* bag = api_ ? api_->create_attribute_bag() : nullptr;
    // On a failed fill the reference is dropped here, as the caller gets null and has nothing to
    // release.
    if (bag && !result.fill_trv3_telemetry_bag(*bag)) {
        bag->Release();
        return nullptr;
    }
    return bag;
}

// Works only after InitRvn has found the background scanner; before that the request is logged and
// dropped.
void RvnComponent::LaunchL2BLScan(std::uint32_t process_id, std::uint64_t ticket) {
    if (background_)
        background_->DoFullScan(process_id, ticket);
    else
        KOL_LOG(4, u"Failed to launch L2BL scan");
}

void RvnComponent::CancelL2BLScan(std::uint64_t ticket) {
    if (background_)
        background_->CancelScan(ticket);
    else
        KOL_LOG(4, u"Failed to cancel L2BL scan");
}

// The bool argument is ignored. False means either that there is no background scanner or that it
// did not pause.
bool RvnComponent::PauseL2BLScan(bool) {
    if (background_) return background_->PauseScan();
    KOL_LOG(4, u"Failed to pause L2BL scan");
    return false;
}

bool RvnComponent::ResumeL2BLScan(bool) {
    if (background_) return background_->ResumeScan();
    KOL_LOG(4, u"Failed to resume L2BL scan");
    return false;
}

void RvnComponent::ClearReputation(const std::shared_ptr<IFileSensorEvent>& event) {
    if (!api_) {
        KOL_LOG(4, u"Can't clear rep: not ready");
        return;
    }
    if (!event || !event->GetObjectPath()) {
        KOL_LOG(4, u"Can't clear rep: invalid event or path");
        return;
    }
    api_->ClearReputation(event);
}

// A null `reputation` is refused along with a missing binding, before the pointer is read.
bool RvnComponent::SetReputationInRvnCache(const std::shared_ptr<IFileSensorEvent>& event,
                                           const std::uint32_t* reputation) {
    if (!api_ || !reputation) {
        KOL_LOG(1, u"Can't Set reputation: Rvn is not ready");
        return false;
    }
    KOL_LOG(3, u"updating target reputation for file in Rvn cache: '%s'", path_of(event));
    if (api_->SetReputation(event, *reputation)) return true;
    KOL_LOG(4, u"Error setting target reputation for '%s'", path_of(event));
    return false;
}

bool RvnComponent::InitializeZtkScanner(const std::shared_ptr<ZtkScanner>& scanner) {
    // dynamic_cast of a null pointer gives null, so this one test covers both an absent scanner
    // and one without the start interface.
    auto* start = dynamic_cast<IZtkScannerStart*>(scanner.get());
    if (!api_ || !start) {
        KOL_LOG(4, u"RvnApi pointer is null");
        return false;
    }
    return api_->InitializeZtkScanner(*start);
}

bool RvnComponent::forward_system_event(const PyxFileSensorEvent& event) {
    if (!api_) {
        KOL_LOG(4, u"RvnApi pointer is null");
        return false;
    }
    return api_->forward_system_event(event);
}

bool RvnComponent::finalize(const std::shared_ptr<IFileSensorEvent>& event) {
    if (!api_) {
        KOL_LOG(4, u"RvnApi pointer is null");
        return false;
    }
    KOL_LOG(1, u"Finalizing Rvn reputation for '%s'", path_of(event));
    // The loan ends after the return expression has been evaluated, so it covers the whole call.
    const host::fs::Lend lent = lend_of(event);
    return api_->finalize_reputation(event);
}

void RvnComponent::finalize_reputation(const std::shared_ptr<IFileSensorEvent>& event) { finalize(event); }

// Without a binding the answer is online, so callers are not held back by a provider that has not
// started.
bool RvnComponent::update_online_status() {
    if (!api_) {
        KOL_LOG(2, u"Rvn not initialized -- assuming online");
        return true;
    }
    return api_->update_online_status(false);
}

void RvnComponent::Shutdown() {
    // The largest ticket there is: a cancel covers the scans numbered up to its own, so this one
    // ends them all.
    if (background_) background_->CancelScan(~std::uint64_t{0});
    // The power registration is let go before the binding shuts down, so power events are not sent
    // on purpose to a stopped provider. api_ itself stays set afterwards.
    power_.reset();
    if (api_) api_->Shutdown();
}

}  // namespace halvo
