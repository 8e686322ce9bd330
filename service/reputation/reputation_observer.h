// The provider's calls back into the service: a file or process to scan, a changed
// reputation, a cloud reputation of an engine content signature. The observer forwards
// them to the notification handler; a scan request becomes a NotificationEvent handed to
// the scan queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "reputation/provider/base/records.h"
#include "reputation/provider/base/update_record.h"
#include "service/onaccess/file_sensor_event.h"

namespace halvo {

class IScanQueue;

class ReputationObserver final : public IReputationObserverV2 {
public:
    using notify_fn = std::function<bool(const Rvn::Target*, NotifyReason)>;
    using sigrep_fn = std::function<bool(const Rvn::Target*, Rvn::ReputationValue)>;

    ReputationObserver(notify_fn notify, sigrep_fn sigrep);
    ~ReputationObserver() override = default;

    void AddRef() override { refs_.fetch_add(1, std::memory_order_relaxed); }
    // At 0 the object destroys itself.
    void Release() override;
    bool Notify(const Rvn::Target* target, NotifyReason reason) override { return notify_(target, reason); }
    bool NotifyContentSigRep(const Rvn::Target* target, Rvn::ReputationValue value) override {
        return sigrep_(target, value);
    }
    std::uint32_t references() const { return refs_.load(); }

private:
    std::atomic<std::uint32_t> refs_{1};
    notify_fn notify_;
    sigrep_fn sigrep_;
};

// The observer with both callbacks bound to the notification handler.
std::unique_ptr<ReputationObserver> make_reputation_observer();

// The record a content-signature target's identifier points to.
struct content_signature_record {
    const char* content_id;
    std::uint32_t scanner_id;
    std::uint32_t pad;
    Rvn::VersionBlock engine_version;
    Rvn::VersionBlock content_version;
    std::int32_t content_target;
};
static_assert(offsetof(content_signature_record, engine_version) == 16);
static_assert(offsetof(content_signature_record, content_version) == 32);
static_assert(offsetof(content_signature_record, content_target) == 48);

// Dispatcher event 3: a cloud reputation of an engine content signature.
struct content_signature_event {
    const char16_t* content_id;  // valid during the raise only
    std::uint32_t scanner_id;
    Rvn::VersionBlock engine_version;
    Rvn::VersionBlock content_version;
};

const char16_t* notify_reason_name(std::int32_t reason);
std::uint32_t normalize_reputation(std::uint32_t value);

class NotificationEvent final : public PyxFileSensorEvent {
public:
    explicit NotificationEvent(const Rvn::Target& target);
    static std::shared_ptr<NotificationEvent> Create(const Rvn::Target* target);

    scan_object_type GetObjectType() const override {
        return process_id_ ? scan_object_type::process : scan_object_type::file;
    }
    const char16_t* GetObjectPath() const override { return path_.c_str(); }
    std::uint32_t GetInitiatorProcessId() const override { return process_id_; }
    std::uint32_t GetObjectProcessId() const override { return process_id_; }
    bool IsBlocking() const override { return true; }

private:
    std::uint32_t process_id_ = 0;
    std::u16string path_;
};

namespace ZtkNotificationHandler {
bool HandleNotification(const Rvn::Target* target, IReputationObserverCommon::NotifyReason reason);
bool handle_sigrep_notification(const Rvn::Target* target, Rvn::ReputationValue reputation);
// The queue the handlers hand scans to (tests put their own; null clears).
void set_scan_queue(IScanQueue* queue);
// Whether on-access scanning is on; tests put their own (empty: the on-access scanner's).
void set_on_access_state(std::function<bool()> state);
// How long a scan request waits (25000 ms); tests shorten it.
void set_scan_wait_ms(std::uint32_t milliseconds);
}  // namespace ZtkNotificationHandler

}  // namespace halvo
