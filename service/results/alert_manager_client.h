// The service's client of the platform's alert manager, reached over the message bus:
// instance ids, showing an alert (`Hkp::AlertInfo` as JSON), deleting it, the queue's
// status; and `Hkp::Alert`, one shown alert whose state follows the manager's status
// notices.
//
//     Hkp::AlertManagerClient client(bus);
//     auto alert = client.requestAndShowAlert(info, 30000);
//     if (alert) alert->waitFor(30000);
//
// Only the alert manager is believed: replies and status notices whose broker-stamped
// sender is not root's "alert manager" service are ignored, as are notices and replies
// that name another alert.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/messaging/message_bus.h"

namespace Hkp {

enum class AlertState : std::int32_t {
    Pending = 0,
    Queued = 1,
    Shown = 2,
    Suppressed = 3,  // final
    Dismissed = 4,   // final
    Failed = 5,      // final
    Deleted = 6,
    NotFound = 7,
};
// "Pending", "Queued", "Shown", "Suppressed", "Dismissed", "Failed"; "Unknown" otherwise.
const char16_t* alertStateName(AlertState state);
bool isFinalState(AlertState state);

class AlertInfo {
public:
    AlertInfo();
    AlertInfo(std::u16string id, std::u16string product, std::vector<std::u16string> preferredViewer,
              std::u16string context, std::int32_t timeout);
    AlertInfo(const AlertInfo&) = default;
    AlertInfo& operator=(const AlertInfo&) = default;
    virtual ~AlertInfo();

    // The payload of a show or delete request.
    std::u16string toJson() const;

    std::u16string id;          // the alert type id; part of every topic of the alert
    std::u16string instanceId;  // handed out by the manager; empty until known
    std::int32_t priority = 2;
    std::u16string product;
    std::int32_t source = 0;  // 0 client, 1 web
    std::vector<std::u16string> preferredViewer;
    bool forcePreferredViewer = false;
    std::u16string context;  // the text of a JSON object
    std::u16string content;
    std::int32_t timeout = 0;  // passed through; -1 is written 4294967295
    std::int32_t sessionId = 0;
    std::int64_t created = 0;  // 100 ns units since 1970, not sent
};

// Whether the broker vouches that a message comes from the alert manager.
bool fromAlertManager(const Orvik::Message::Ptr_t& message);

class Alert {
public:
    // An empty bus makes a bus client of its own. Subscribes to the alert's five status
    // notices.
    Alert(std::shared_ptr<Orvik::MessageBus> bus, std::u16string instanceId, AlertInfo info);
    virtual ~Alert();  // unsubscribes
    Alert(const Alert&) = delete;
    Alert& operator=(const Alert&) = delete;

    // States only grow, and nothing leaves a final state; anything else is ignored with
    // a warning.
    void setState(AlertState state);
    // Waits until the state is final or the time is up; the state then.
    AlertState waitFor(std::uint32_t milliseconds);
    // Waits until the state is beyond `floor` or the time is up; the state then.
    AlertState waitBeyond(AlertState floor, std::uint32_t milliseconds);
    AlertState state() const;

    const std::u16string& instanceId() const { return instance_id_; }
    const AlertInfo& info() const { return info_; }

private:
    std::shared_ptr<Orvik::MessageBus> bus_;
    std::u16string instance_id_;
    AlertInfo info_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    AlertState state_ = AlertState::Pending;
    std::vector<std::u16string> aliases_;
};

class AlertManagerClient {
public:
    static constexpr std::chrono::milliseconds kRequestTimeout{30000};

    // An empty bus makes a client of its own (a new one, not the process's). The
    // time-out applies to the instance-id, deletion and queue-status requests.
    explicit AlertManagerClient(std::shared_ptr<Orvik::MessageBus> bus,
                                std::chrono::milliseconds request_timeout = kRequestTimeout);
    virtual ~AlertManagerClient();

    virtual bool requestInstance(std::u16string& instanceId);
    // Empty when no instance id came; else what showAlert gives.
    virtual std::shared_ptr<Alert> requestAndShowAlert(AlertInfo info, std::uint32_t timeout_ms);
    // Never empty: the alert's state tells the outcome.
    virtual std::shared_ptr<Alert> showAlert(const std::u16string& instanceId, const AlertInfo& info,
                                             std::uint32_t timeout_ms);
    // True when the manager answered deleted or not found.
    virtual bool deleteAlert(const std::shared_ptr<Alert>& alert);
    // 0 when the request or the reply fails; a payload without a number throws
    // std::invalid_argument ("invalid stoi argument"), one out of range std::out_of_range.
    virtual std::int32_t queueStatus();

    const std::shared_ptr<Orvik::MessageBus>& bus() const { return bus_; }

private:
    std::shared_ptr<Orvik::MessageBus> bus_;
    std::chrono::milliseconds request_timeout_;
};

}  // namespace Hkp
