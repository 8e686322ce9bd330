/*
 * Turns the provider's callbacks into work for the service. A file or process notice is validated
 * into a NotificationEvent and refused while on-access scanning is off or no queue is set. If its
 * reason asks for a scan, it is queued and the calling thread waits for the result; other reasons
 * are acknowledged without a scan. A content signature notice with a reputation from 1 to 49
 * becomes a telemetry record and dispatcher event 3. The queue, the on-access override and the
 * wait time are process-wide, so a queue must be set before a scan request can succeed.
 */
#include "service/reputation/reputation_observer.h"

#include <unistd.h>

#include <algorithm>

#include "host/sync/sync.h"
#include "host/text/utf.h"
#include "service/ComponentManager/component.h"
#include "service/ComponentManager/kol_log.h"
#include "service/Utils/event_dispatcher.h"
#include "service/Utils/telemetry_helper.h"
#include "service/onaccess/on_access_scanner.h"
#include "service/onaccess/scan_queue.h"
#include "service/onaccess/scan_types.h"
#include "service/reputation/rvn_api.h"

namespace halvo {

namespace {

std::atomic<IScanQueue*> g_scan_queue{nullptr};
std::mutex g_state_mutex;
std::function<bool()> g_on_access_state;
std::atomic<std::uint32_t> g_scan_wait_ms{25000};

// The override runs while g_state_mutex is held, so it must not call set_on_access_state, which
// locks the same non-recursive mutex.
bool on_access_enabled() {
    std::lock_guard lock(g_state_mutex);
    return g_on_access_state ? g_on_access_state() : oas_enabled.load();
}

}  // namespace

ReputationObserver::ReputationObserver(notify_fn notify, sigrep_fn sigrep)
    : notify_(std::move(notify)), sigrep_(std::move(sigrep)) {
    version = 2;
}

void ReputationObserver::Release() {
    // fetch_sub returns the count before the decrement, so 1 means the last reference went. The
    // acquire-release order lets the deleting thread see what other threads wrote before they
    // dropped theirs.
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

// The object starts with one reference, which the returned pointer stands for. This unique_ptr
// deletes whatever the count is, so once the provider may hold a reference, ownership has to move
// to a holder that calls Release, as RvnApi::Initialize does.
std::unique_ptr<ReputationObserver> make_reputation_observer() {
    return std::make_unique<ReputationObserver>(&ZtkNotificationHandler::HandleNotification,
                                                &ZtkNotificationHandler::handle_sigrep_notification);
}

const char16_t* notify_reason_name(std::int32_t reason) {
    switch (reason) {
        case 0: return u"Default";
        case 1: return u"FileScanRequired";
        case 4: return u"LocalReputationChange";
        case 5: return u"RemoteReputationChange";
        case 6: return u"VrdSubmissionRequired";
        case 7: return u"RemoteReputationChangeOnConnectivity";
        case 8: return u"DiscoveredProcess";
        default: return u"Unknown!";
    }
}

std::uint32_t normalize_reputation(std::uint32_t value) { return reputation::map(value); }

NotificationEvent::NotificationEvent(const Rvn::Target& target) {
    // For a pid target the identifier is the number itself; otherwise it is read as the address of
    // a null-terminated UTF-16 string. A pid event keeps an empty path_, so its log lines show no
    // path.
    if (target.kind == Rvn::kTargetPid) {
        process_id_ = static_cast<std::uint32_t>(target.identifier);
        info_.object_pid = process_id_;
        // Held from now on, so nothing done for this request reaches a reused pid.
        take_object_process_descriptor(process_id_);
    } else {
        // Copies the text, so the event does not depend on the caller's string after construction.
        path_ = reinterpret_cast<const char16_t*>(target.identifier);
        object_path_ = path_;
    }
    make_completion_event(u"Failed to create the completion event (%lu)");
    // Points into the event's own string, so object_path_ must be set before this and left
    // unchanged afterwards.
    info_.object_path = object_path_.c_str();
    // A new event has no initiator: the service itself asks.
    info_.initiator_pid = initiator_pid_ ? initiator_pid_ : static_cast<std::uint32_t>(getpid());
    info_.from_sensor = 0;
    info_.further1 = 0;
    info_.further2 = 0;
    info_.raw_object_type = 1;
}

std::shared_ptr<NotificationEvent> NotificationEvent::Create(const Rvn::Target* target) {
    if (!target || target->kind >= Rvn::kTargetUrl || target->kind < 0) {
        KOL_LOG(4, u"unable to handle rvn notification event, invalid target type type=%d", target ? target->kind : -1);
        return nullptr;
    }
    // The constructor builds a string from this pointer, so null has to stop here. The pid kind
    // carries a number and needs no such check.
    if (target->kind == Rvn::kTargetPath && !target->identifier) {
        KOL_LOG(4, u"invalid Rvn target, path cannot be null when target type is path");
        TelemetryHelper::send_kol_scan_error(telemetry_component::rvn_scanner, telemetry_reason::notification_event,
                                             161);
        return nullptr;
    }
    return std::make_shared<NotificationEvent>(*target);
}

namespace ZtkNotificationHandler {

// The queue is borrowed: clearing the pointer does not wait for a handler that has already loaded
// it, so the queue must outlive calls in flight.
void set_scan_queue(IScanQueue* queue) { g_scan_queue.store(queue, std::memory_order_relaxed); }

void set_on_access_state(std::function<bool()> state) {
    std::lock_guard lock(g_state_mutex);
    g_on_access_state = std::move(state);
}

void set_scan_wait_ms(std::uint32_t milliseconds) { g_scan_wait_ms = milliseconds; }

bool HandleNotification(const Rvn::Target* target, IReputationObserverCommon::NotifyReason reason) {
    std::shared_ptr<NotificationEvent> event = NotificationEvent::Create(target);
    if (!event) {
        KOL_LOG(4, u"Could not create file event pointer");
        return false;
    }
    // Points into the event, which the local shared_ptr keeps alive until this function returns.
    const char16_t* path = event->GetObjectPath();
    KOL_LOG(1, u"Got Rvn Notification for '%s' actor [%ld] reason '%s'", path,
            static_cast<long>(event->GetObjectProcessId()), notify_reason_name(reason));
    if (!on_access_enabled()) {
        KOL_LOG(1, u"Ignoring Rvn Notification for '%s'; OAS disabled", path);
        return false;
    }
    // Loaded once, so the null check and the later use see the same queue even if it is replaced
    // in between.
    IScanQueue* queue = g_scan_queue.load(std::memory_order_relaxed);
    if (!queue) {
        KOL_LOG(4, u"Can't handle notification for '%s'; queue not ready", path);
        return false;
    }
    // Nothing to scan counts as handled. This test comes after the on-access and queue checks, so
    // such a notice still gets false while either of them fails.
    if (reason != IReputationObserverCommon::FileScanRequired) {
        KOL_LOG(1, u"Got a reason other than ScanRequired: '%s'", notify_reason_name(reason));
        return true;
    }
    KOL_LOG(1, u"Scanning '%s' due to Ztk Notification.", path);
    queue->HandleFileEvent(event, true);
    // Blocks the calling thread for up to the configured wait. The answer to the provider reflects
    // whether the wait succeeded; no verdict is read here.
    const bool done = event->WaitForScanResult(nullptr, g_scan_wait_ms.load());
    if (!done) {
        KOL_LOG(4, u"Error waiting for scan result for '%s'", path);
        return false;
    }
    return true;
}

bool handle_sigrep_notification(const Rvn::Target* target, Rvn::ReputationValue reputation) {
    if (!target || target->kind != Rvn::kTargetContentSignature) {
        KOL_LOG(4, u"Did not get Content Signature target: '%s'", target_kind_name(target ? target->kind : -1));
        return false;
    }
    // Both bounds are inclusive: 49 goes on to telemetry and the dispatcher, while 0 or 50 is
    // logged and answered with true, as there is nothing to raise.
    if (reputation < 1 || reputation > 49) {
        KOL_LOG(3, u"Got a content signature notification with a non-dirty rep: %u", reputation);
        return true;
    }
    const auto* record = reinterpret_cast<const content_signature_record*>(target->identifier);
    if (!record || !record->content_id) return false;
    const auto& ev = record->engine_version.parts;
    const auto& cv = record->content_version.parts;
    KOL_LOG(3,
            u"Received Rvn notification for content signature reputation:content ID='%hs', scanner ID=%u, content "
            u"target='%s', reputation=%u, engine version=%u.%u.%u.%u, content version=%u.%u.%u.%u",
            record->content_id, record->scanner_id, target_kind_name(record->content_target), reputation,
            static_cast<unsigned>(ev[0]), static_cast<unsigned>(ev[1]), static_cast<unsigned>(ev[2]),
            static_cast<unsigned>(ev[3]), static_cast<unsigned>(cv[0]), static_cast<unsigned>(cv[1]),
            static_cast<unsigned>(cv[2]), static_cast<unsigned>(cv[3]));
    // Caps the ID that is passed on: one of 300 bytes is converted from its first 256.
    const std::size_t length = strnlen(record->content_id, 256);
    std::u16string wide;
    if (!host::text::to_utf16_strict(std::string_view(record->content_id, length), wide) || wide.empty()) {
        KOL_LOG(4, u"Unable to convert Rvn content ID from narrow to wide characters: %d", 1113);
        return false;
    }
    TelemetryHelper::send_kol_detection(telemetry_component::trelvane, telemetry_item_type::trv3_notification,
                                        static_cast<std::int32_t>(reputation), wide.c_str());
    // The event borrows the buffer of wide, which dies with this call, so a handler that keeps the
    // ID has to copy it. What raise returns becomes the answer to the provider.
    content_signature_event data{wide.c_str(), record->scanner_id, record->engine_version, record->content_version};
    return get_event_dispatcher()->raise("ztk notification handler", 3, &data);
}

}  // namespace ZtkNotificationHandler

}  // namespace halvo
