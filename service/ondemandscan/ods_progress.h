// The on-demand engine's answers on the bus: "core_response" replies and "core_broadcast"
// state messages, and the counters of the running scan that become progress,
// infection and end-of-scan messages.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "service/ComponentManager/consumer_bus.h"
#include "service/onaccess/file_sensor_event.h"

namespace Orvik {
class JSONParser;
}

namespace halvo {

enum class scan_status_state : std::int32_t {
    finished0 = 0, progress = 1, paused = 2, finished = 3, cancelled = 4, stopped = 5, saved = 6
};

class CMessageBusHelper {
public:
    explicit CMessageBusHelper(std::shared_ptr<IMessageBusPublisher> publisher) : publisher_(std::move(publisher)) {}

    void SendMessageToMB(const std::u16string& topic, const std::u16string& payload);
    // {"sender_id": sender, "payload": {"result": result}} on "core_response".
    void SendCoreResponse(const std::u16string& sender_id, std::int16_t result);
    // {"msg_type": type, "payload": <payload object>} on "core_broadcast".
    void SendCoreBroadcast(const std::u16string& msg_type, Orvik::JSONParser& payload);
    void SendScanStarted();

private:
    std::shared_ptr<IMessageBusPublisher> publisher_;
};

class CODSScanProgress {
public:
    static constexpr std::uint32_t kMessageInterval = 2000;  // ms between two "scan_progress"

    explicit CODSScanProgress(std::shared_ptr<CMessageBusHelper> helper) : helper_(std::move(helper)) {}
    // With a helper around the "Message Bus Publisher Component" (the background scan's way).
    CODSScanProgress();
    virtual ~CODSScanProgress() = default;

    virtual void BeginScan(const std::u16string& sender_id, std::uint64_t total_files, const std::u16string& location);
    virtual void SendScanStatus(std::int32_t state, const std::u16string& item);
    void SendInfectedMessage(const std::u16string& item, std::int32_t status, const std::u16string& malware_name,
                             const std::u16string& malware_type, const std::u16string& malware_sub_type);
    void IncrementScanned(const std::u16string& path);
    void HandleScanResult(const std::u16string& path, const std::shared_ptr<IFileSensorEvent>& event);
    // Zeroes every counter (the rootkit scan's start).
    void ResetCounters();

    // The infected status of a final state: 0 quarantined or restricted, 1 cleaned,
    // 4 detected, 3 anything else.
    static std::int32_t infected_status(scan_result_state state);

    std::atomic<std::uint64_t> total_bytes{0};
    std::atomic<std::uint64_t> bytes_scanned{0};
    std::atomic<std::uint64_t> total_files{0};
    std::atomic<std::uint64_t> scanned{0};
    std::atomic<std::uint64_t> found{0};
    std::atomic<std::uint64_t> cleaned{0};
    std::atomic<std::uint64_t> quarantined{0};
    std::atomic<std::uint32_t> messages_sent{0};

    std::u16string current_container() const;
    std::u16string sender_id() const;

private:
    std::shared_ptr<CMessageBusHelper> helper_;
    mutable std::mutex mutex_;  // the current item, the throttle and one status message at a time
    std::u16string current_container_;
    std::u16string current_item_;
    std::u16string sender_id_;
    std::uint32_t last_send_ = 0;
};

// Milliseconds since an arbitrary start, as a 32-bit tick count.
std::uint32_t ods_tick_count();

}  // namespace halvo
