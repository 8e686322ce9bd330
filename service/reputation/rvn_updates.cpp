// Reputation updates from the other scanners, set, clear and finalise, raw sensor
// events and power-state changes.
#include <algorithm>
#include <cstring>

#include "host/text/utf.h"
#include "platform/core/module_version.h"
#include "service/ComponentManager/component.h"
#include "service/ComponentManager/errors.h"
#include "service/ComponentManager/kol_log.h"
#include "service/ComponentManager/setting_definition.h"
#include "service/ComponentManager/settings_manager.h"
#include "service/Utils/file_md5.h"
#include "service/Utils/module_helpers.h"
#include "service/Utils/time_helpers.h"
#include "service/onaccess/hexward.h"
#include "service/reputation/rvn_api.h"

namespace halvo {

namespace {

// Carries verdicts, forced or cleared reputations, finalisation, sensor events and power changes
// into the provider. Some methods go through can_get_reputation and log a refusal; the others only
// try the lock and give up at once if it is taken or no provider is held. Either way the shared
// lock must live until the provider call returns, because it keeps the provider in place. Targets
// name a path or a process id, and the top bit of a return code marks failure. Only the list
// update hands the provider's result to its caller and writes the digest and hint into the event.
constexpr std::uint32_t kRansomGuardScanner = 4337;
const bool_setting kHexwardUpdateRep{u"hexward_update_rep", true};

// The switch through the "Settings Manager Component" (any implementation of it).
bool hexward_update_rep() {
    // Looked up at each detection rather than kept, so a changed switch counts from the next
    // detection on.
    auto manager = get_typed_component<ISettingsManager>(kSettingsManagerComponent);
    setting_value v;
    // A missing manager, a failed read and a value that is not boolean all fall through to the
    // default, which is on.
    if (manager && manager->GetValue(kHexwardUpdateRep.name, v) && v.type == setting_value::boolean)
        return v.number != 0;
    return kHexwardUpdateRep.default_value;
}

// Every caller below makes sure that the event's path is not null before it builds the target.
Rvn::Target event_path_target(const IFileSensorEvent& event, Rvn::IAttributeBag* bag = nullptr) {
    return path_target(event.GetObjectPath(), event.GetAuxiliaryValue(), bag);
}

// The four parts of a dotted version text, each cut to 16 bits; all 0 unless it parses.
Rvn::VersionBlock version_block(const std::u16string& text) {
    Rvn::VersionBlock v{16, {0, 0, 0, 0}};
    const auto parsed = parse_version(text);
    if (!parsed) return v;
    // The cast keeps the low 16 bits: a part of 70000 becomes 70000 - 65536 = 4464.
    for (int i = 0; i < 4; ++i) v.parts[i] = static_cast<std::uint16_t>(parsed.value[i]);
    return v;
}

}  // namespace

// A process event is updated twice with the same records, first by process id and then by path.
// Only the path update fills out and decides the return value; a failed process update is logged
// and the path update still runs. A null update_flags counts as 0.
bool RvnApi::UpdateTargetReputationWithList(const std::shared_ptr<IFileSensorEvent>& event,
                                            const Rvn::ReputationUpdateRecord* const* records, std::uint64_t count,
                                            rvn_result_ref& out, const std::uint32_t* update_flags,
                                            Rvn::IAttributeBag* bag) {
    std::shared_lock<std::shared_mutex> lock;
    // The order matters: the event is tested for null before its path is read. All three refusals
    // share one log line and leave out untouched.
    if (can_get_reputation(lock) || !event || !event->GetObjectPath()) {
        KOL_LOG(4, u"Failed to update reputation");
        return false;
    }
    IRvnProvider_Internal* provider = held_provider();
    const std::u16string path(event->GetObjectPath());
    const event_information* record = event->GetEventInfo();
    const std::uint32_t flags = update_flags ? *update_flags : 0;

    if (event->GetObjectType() == scan_object_type::process && record && record->object_pid != 0) {
        Rvn::Target target;
        target.kind = Rvn::kTargetPid;
        target.identifier = record->object_pid;
        target.bag = bag;
        KOL_LOG(1, u"Updating target reputation by PID [%d] for '%s'", static_cast<std::int32_t>(record->object_pid),
                path.c_str());
        // The provider takes the flags through a writable pointer. Each call gets its own copy, so
        // the path update starts from the caller's value whatever the first call left behind.
        std::uint32_t copy = flags;
        IRvnProviderV1::Result* process_result = nullptr;
        const std::uint32_t rc =
            provider->UpdateTargetReputationWithListEx2(&target, records, count, &copy, 0, &process_result);
        // Releases the process result at the end of this block; it serves the log line only.
        rvn_result_ref held(process_result);
        if (rc & 0x80000000u)
            KOL_LOG(4, u"UpdateTargetReputation failed with '%u'", rc);
        else
            KOL_LOG(1, u"Updated target reputation by PID [%d], rep=%d, err=%d",
                    static_cast<std::int32_t>(record->object_pid),
                    static_cast<std::int32_t>(held ? held->reputation : 0), static_cast<std::int32_t>(rc));
    }

    const Rvn::Target target = event_path_target(*event, bag);
    std::uint32_t copy = flags;
    IRvnProviderV1::Result* result = nullptr;
    const std::uint32_t rc = provider->UpdateTargetReputationWithListEx2(&target, records, count, &copy, 0, &result);
    // Taken over before the code is checked, so that a result delivered along with an error still
    // has an owner.
    out.reset(result);
    if (rc & 0x80000000u) {
        KOL_LOG(4, u"UpdateTargetReputation failed with error: '%u'", rc);
        return false;
    }
    const std::vector<std::uint8_t> md5 = out ? get_rvn_file_md5(*out.result) : std::vector<std::uint8_t>{};
    const std::u16string hex = md5::to_wide_hex_string(md5);
    for (std::uint64_t i = 0; i < count; ++i) {
        const Rvn::ReputationUpdateRecord& r = *records[i];
        // The name is a fixed array that may be filled to its last unit, so the search for the
        // terminator is bounded by the array's size.
        const std::u16string name(r.malware_name, std::find(r.malware_name, r.malware_name + Rvn::kMalwareNameUnits, u'\0'));
        KOL_LOG(1,
                u"Updated target reputation with list by path '%s', rep=%d, scannerID=%d, malwarename='%s', "
                u"md5hash='%s'",
                path.c_str(), static_cast<std::int32_t>(r.reputation), static_cast<std::int32_t>(r.scanner_id),
                name.c_str(), hex.c_str());
        KOL_LOG(1, u"Rvn reputation for '%s' %u [%s]", path.c_str(), r.reputation,
                reputation_flag_names(r.flags).c_str());
        // A null and an empty content id are both logged as absent.
        if (r.content_id && *r.content_id)
            KOL_LOG(1, u"TRv3 Content ID for '%s': %hs", path.c_str(), r.content_id);
        else
            KOL_LOG(1, u"No TRv3 content ID for '%s'", path.c_str());
    }
    if (!out) return true;  // nothing more to take over
    KOL_LOG(1, u"Updated target reputation by path '%s', result=%u, rep=%d", path.c_str(), rc,
            static_cast<std::int32_t>(out->reputation));
    // The size test keeps an answer without a digest from clearing the event's own.
    if (md5.size() == 16)
        if (auto* pyx = dynamic_cast<PyxFileSensorEvent*>(event.get())) pyx->SetFileMd5(md5);
    // The type is checked before the value is read, and the hint keeps only its low 8 bits. A
    // missing attribute or one of another type leaves the hint alone, and the update still counts
    // as done.
    Rvn::IAttribute* ktn = out->bag ? out->bag->FindAttribute(kKtnOriginalResponseKey) : nullptr;
    if (!ktn)
        KOL_LOG(1, u"attribute RVN_ITEM_ID_KTN_FILE_REPUTATION not present");  // no cloud: expected
    else if (ktn->GetType() == Rvn::ATTR_TYPE_UINT32)
        event->SetReputationHint(static_cast<std::uint8_t>(ktn->GetUInt32()));
    else
        KOL_LOG(2, u"ktn rep type is not ATTR_TYPE_UINT32, type = '%u'", static_cast<std::uint32_t>(ktn->GetType()));
    return true;
}

// The target and the record are the caller's and are passed on unchanged. False means that the
// lock was not free at once, that no provider is held or that the provider failed; only the last
// is logged.
bool RvnApi::update_livgard_target_reputation(const Rvn::Target& target, const Rvn::ReputationUpdateRecord& record) {
    std::shared_lock held(lock_, std::try_to_lock);
    IRvnProvider_Internal* provider = held.owns_lock() ? held_provider() : nullptr;
    if (!provider) return false;
    IRvnProviderV1::Result* result = nullptr;
    const std::uint32_t rc = provider->UpdateTargetReputation(&target, &record, &result);
    // Frees the provider's result on the failure path as well as on success.
    rvn_result_ref out(result);
    if (rc & 0x80000000u) {
        KOL_LOG(4, u"UpdateTargetReputation failed with '%u'", rc);
        return false;
    }
    KOL_LOG(1, u"Updated target reputation by PID: '%u', rep='%d', err='%u'", static_cast<std::uint32_t>(target.identifier),
            static_cast<std::int32_t>(out ? out->reputation : 0), rc);
    return true;
}

// An empty error code does not prove that a record was sent: it also comes back when there was no
// detection or when the switch is off.
std::error_code RvnApi::update_reputation(const hexward_detection_info& detection) {
    // The model's record carries no reputation of its own: a detection (1) is
    // reputation 1; 0 sends nothing.
    const std::uint32_t reputation = detection.detection == 1 ? 1 : 0;
    // Tested before the switch, so a record without a detection costs no settings lookup.
    if (reputation == 0) return {};
    if (!hexward_update_rep()) {
        KOL_LOG(3, u"reputation updates for Xrg are disabled");
        return {};
    }
    std::shared_lock held(lock_, std::try_to_lock);
    IRvnProvider_Internal* provider = held.owns_lock() ? held_provider() : nullptr;
    // A lock that is busy and a provider that is not there give the same error, so not_initialized
    // can be temporary.
    if (!provider) return make_kol_error_code(kol_errc::not_initialized);

    // The record stores only a pointer to the content id, so the text must outlive the call; a
    // static array does. The name is copied into the record instead.
    static const char kContentId[] = "EMT_Ransomware";
    static const char16_t kName[] = u"Ransomware";
    auto record = std::make_unique<Rvn::ReputationUpdateRecord>();
    // Clears every field that is not set below, including the rest of the name array. It has to
    // come before the assignments.
    std::memset(record.get(), 0, sizeof *record);
    record->size = sizeof *record;
    record->scanner_id = kRansomGuardScanner;
    record->reputation = reputation;
    record->first_fraction = record->second_fraction = 1.0;
    record->flags = 8;
    record->content_id = kContentId;
    // std::end of the array lies behind its terminator, so 11 units are copied: the 10 letters and
    // the closing zero.
    std::copy(std::begin(kName), std::end(kName), record->malware_name);
    record->source_version = version_block(module_version_info::instance().version());
    record->content_version = Rvn::VersionBlock{16, {2, 0, 0, 0}};

    Rvn::Target target;
    target.kind = Rvn::kTargetPath;
    // The target carries the address of the text as a number, not a copy. The detection's path
    // must therefore stay alive and unchanged until the provider returns.
    target.identifier = reinterpret_cast<std::uintptr_t>(detection.target_path.c_str());
    // The count of 1 passed below has to match the length of this list.
    const Rvn::ReputationUpdateRecord* list[] = {record.get()};
    std::uint32_t flags = 0;
    IRvnProviderV1::Result* result = nullptr;
    const std::uint32_t rc = provider->UpdateTargetReputationWithListEx2(&target, list, 1, &flags, 0, &result);
    rvn_result_ref out(result);
    if (!(rc & 0x80000000u)) return {};
    // The failure is reported twice, first with the provider call that failed and then with what
    // it was meant to do.
    std::error_code e = KOL_REPORT(make_windows_error_code(rc),
                                   u"m_reputation_provider->UpdateTargetReputationWithListEx2( target , &update_list , "
                                   u"num_updates , update_flags , orchestrator_bits , result)");
    return KOL_REPORT(e, u"Failed to update reputation for Xrg detection");
}

// Works by path even for a process event, unlike finalize_reputation. Not being ready is logged,
// whereas a missing event or path returns false without a line.
bool RvnApi::SetReputation(const std::shared_ptr<IFileSensorEvent>& event, std::uint32_t reputation) {
    std::shared_lock<std::shared_mutex> lock;
    if (can_get_reputation(lock)) {
        KOL_LOG(4, u"Failed to set Rvn reputation: not ready");
        return false;
    }
    if (!event || !event->GetObjectPath()) return false;
    const Rvn::Target target = event_path_target(*event);
    const char16_t* path = event->GetObjectPath();
    KOL_LOG(1, u"Setting Rvn reputation for '%s'", path);
    const std::uint32_t rc = held_provider()->SetReputation(&target, reputation);
    if (rc & 0x80000000u) {
        KOL_LOG(4, u"Failed to set Rvn reputation for '%s': %d", path, static_cast<std::int32_t>(rc));
        return false;
    }
    KOL_LOG(3, u"Done setting Rvn target reputation for '%s' to %d", path, static_cast<std::int32_t>(reputation));
    return true;
}

// Takes the same steps in the same order as SetReputation, so both reach the same target for the
// same event.
bool RvnApi::ClearReputation(const std::shared_ptr<IFileSensorEvent>& event) {
    std::shared_lock<std::shared_mutex> lock;
    if (can_get_reputation(lock)) {
        KOL_LOG(4, u"Failed to clear reputation: not ready");
        return false;
    }
    if (!event || !event->GetObjectPath()) return false;
    const Rvn::Target target = event_path_target(*event);
    const char16_t* path = event->GetObjectPath();
    KOL_LOG(1, u"Clearing Rvn reputation for '%s'", path);
    const std::uint32_t rc = held_provider()->ClearReputation(&target);
    if (rc & 0x80000000u) {
        KOL_LOG(4, u"Failed to clear target reputation for '%s': %d", path, static_cast<std::int32_t>(rc));
        return false;
    }
    KOL_LOG(3, u"Done clearing Rvn target reputation for '%s'", path);
    return true;
}

// May be called at any time: it does not wait for the lock, and false without a log line means
// that nothing was sent.
bool RvnApi::finalize_reputation(const std::shared_ptr<IFileSensorEvent>& event) {
    std::shared_lock held(lock_, std::try_to_lock);
    IRvnProvider_Internal* provider = held.owns_lock() ? held_provider() : nullptr;
    if (!provider || !event) return false;
    Rvn::Target target;
    // A process event with id 0 is finalised by its path instead. One with a real id needs no
    // path, which is why the path is checked only in the other branch.
    if (event->GetObjectType() == scan_object_type::process && event->GetObjectProcessId() != 0) {
        target.kind = Rvn::kTargetPid;
        target.identifier = event->GetObjectProcessId();
    } else {
        if (!event->GetObjectPath()) return false;
        target = event_path_target(*event);
    }
    const std::uint32_t rc = provider->FinalizeReputation(&target);
    if (!(rc & 0x80000000u)) return true;
    // The path can be null for a target named by process id, so empty text takes its place in the
    // log.
    KOL_LOG(4, u"Unable to finalize reputation for target '%s' with error 0x%x",
            event->GetObjectPath() ? event->GetObjectPath() : u"", rc);
    return false;
}

// Passes on the event's own record, with the blocking state as 1 or 0. No path is needed, so
// events without one are forwarded too.
bool RvnApi::forward_system_event(const IFileSensorEvent& event) {
    std::shared_lock held(lock_, std::try_to_lock);
    IRvnProvider_Internal* provider = held.owns_lock() ? held_provider() : nullptr;
    if (!provider) return false;
    const std::uint32_t rc = provider->PublishSystemEvent(event.GetEventInfo(), event.IsBlocking() ? 1 : 0);
    if (rc & 0x80000000u) {
        KOL_LOG(4, u"Failed to publish system event to Rvn with result: %u", rc);
        return false;
    }
    KOL_LOG(1, u"Successfully published system event to Rvn");
    return true;
}

// True says that the provider was told, not how it took the change.
bool RvnApi::SystemPowerStateChange(int type) {
    std::shared_lock<std::shared_mutex> lock;
    if (can_get_reputation(lock)) {
        KOL_LOG(4, u"Can't notify of system state change, not ready");
        return false;
    }
    // Only type 2, suspend, becomes state 1. Every other value becomes 3: resume (1), but also
    // none (0) and numbers the log calls unknown.
    held_provider()->SetSystemState(type == 2 ? 1 : 3);
    const char16_t* name = type == 0 ? u"none" : type == 1 ? u"resume" : type == 2 ? u"suspend" : u"unknown";
    KOL_LOG(3, u"Called SystemStateChanging with value: '%s'", name);
    return true;
}

}  // namespace halvo
