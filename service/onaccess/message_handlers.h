// The service's bus request handlers: one handler object per topic, made by topic name
// from a registry. "kol.scan_file" scans one file for whoever asks and answers on
// "core_response" with "scanfile_result"; "Settings Manager Update" broadcasts on
// "core_broadcast" whether real-time scanning is on, and turns the suite's zero-boot
// start-up delay off.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/bus/identity.h"
#include "host/fs/fd.h"
#include "host/win/types.h"
#include "platform/messaging/json_parser.h"
#include "service/ComponentManager/consumer_bus.h"
#include "service/onaccess/file_sensor_event.h"
#include "service/onaccess/sensor_bridge_descriptor.h"

namespace halvo {

class IScanQueue;

inline constexpr const char16_t* kScanFileTopic = u"kol.scan_file";
inline constexpr const char16_t* kCoreResponseTopic = u"core_response";
inline constexpr const char16_t* kCoreBroadcastTopic = u"core_broadcast";

// Values of "scanfile_result".
enum scanfile_result : std::int32_t {
    scanfile_not_detected = 0,
    scanfile_repaired = 1,    // COMPLETE_REPAIR
    scanfile_restricted = 2,  // RESTRICT or PARTIAL_REPAIR
    scanfile_detected = 3,    // any other reaction
    // The file was not scanned: a refused or malformed request, on-access off, a scan
    // that failed or did not finish in time. Never to be read as clean.
    scanfile_not_scanned = 4,
};

// One request and its answer.
class MessageWrapper {
public:
    // False (logged) when the text is not JSON or has no string "sender_id". The answer
    // carries that id unless it is reserved to another than `sender` (answer_sender_id).
    bool Initialize(const std::u16string& text, const std::optional<host::bus::SenderIdentity>& sender);
    // The request's "payload" member as text; empty when absent.
    std::u16string payload();
    // Sets the answer's "payload" to a JSON text and returns the answer's text.
    std::u16string answer_with_payload(const std::u16string& payload_json);
    const std::u16string& sender_id() const { return sender_id_; }

private:
    Orvik::JSONParser answer_;
    Orvik::JSONParser request_;
    std::u16string sender_id_;
};

// A handler's subscription calls into it: its owner unsubscribes the topic before
// destroying it (the message manager does, for each topic of its list).
class MessageHandler {
public:
    using Subscriber = std::shared_ptr<IMessageBusSubscriber>;
    using Publisher = std::shared_ptr<IMessageBusPublisher>;
    using Factory = std::function<std::unique_ptr<MessageHandler>(const std::u16string& topic, Subscriber, Publisher)>;

    MessageHandler(std::u16string topic, Subscriber subscriber, Publisher publisher);
    virtual ~MessageHandler();
    MessageHandler(const MessageHandler&) = delete;
    MessageHandler& operator=(const MessageHandler&) = delete;

    virtual bool Initialise();
    virtual bool Subscribe();
    virtual bool PublishResponse(const std::u16string& text);
    virtual bool PublishBroadcast(const std::u16string& text);
    virtual void OnMessageReceived(const std::u16string& payload) = 0;

    // A ready (initialised) handler for the topic, or empty.
    static std::shared_ptr<MessageHandler> GetInstance(const std::u16string& topic, Subscriber subscriber,
                                                       Publisher publisher);
    const std::u16string& topic() const { return topic_; }

protected:
    bool publish(const char16_t* topic, const std::u16string& text);

    std::u16string topic_;
    Subscriber subscriber_;
    Publisher publisher_;
};

// Topic name (compared exactly) to the factory of its handler, filled at program start.
std::unordered_map<std::u16string, MessageHandler::Factory>& message_handler_registry();

// What the scan-file handler calls outside itself; each empty member has the service's
// default.
struct scan_file_deps {
    // "Scan Queue Component".
    std::function<IScanQueue*()> scan_queue;
    // "OASEnabled" of the "Settings Manager Component"; none when it cannot be read.
    std::function<std::optional<bool>()> oas_enabled;
    // How long an answer waits for the scan.
    DWORD wait_ms = 10000;
    // Scans handed to the queue and not yet completed (past their answer) beyond which
    // requests are refused.
    std::uint32_t max_scans = 8;
};

// "kol.scan_file": any local user may ask. The file is opened, scanned and repaired
// with the rights of the user of "callingpid", which must be the sender's own process
// (the broker's verified identity) unless the sender is the service itself; without
// "callingpid" the sender's process is used. The request's thread impersonates that
// user while it hands the event to the scan queue, whose job takes those rights; the
// scan is the queue's own work (the queue's stop waits for it), so the answer can be
// given after the wait while the scan goes on, and nothing of it outlives the queue.
// A file a requester named, with the descriptor the request opened with the requester's
// rights: the scanners judge that file and never open the name again.
class ScanFileEvent final : public PyxFileSensorEvent, public IObjectDescriptor {
public:
    // Set once, before the event is handed to the queue.
    void hold(host::fs::UniqueFd fd) { fd_ = std::move(fd); }
    int GetObjectDescriptor() const override { return fd_.get(); }

private:
    host::fs::UniqueFd fd_;
};

class ScanFileHandler : public MessageHandler {
public:
    ScanFileHandler(std::u16string topic, Subscriber subscriber, Publisher publisher, scan_file_deps deps = {});
    ~ScanFileHandler() override;

    bool Subscribe() override;
    // Without a verified sender the request is answered "not scanned".
    void OnMessageReceived(const std::u16string& message) override;
    // Each request keeps its own wrapper: requests may be served at the same time.
    void OnVerifiedMessage(const std::optional<host::bus::SenderIdentity>& sender, const std::u16string& message);
    // Whose rights a scan uses: the process, and (for a process the service did not vouch
    // for) the start time it must still have.
    struct scan_rights {
        std::uint32_t process_id = 0;  // 0: the service's own (or `sender`'s, when set)
        std::optional<std::uint64_t> start_time;
        // A sender whose process has ended: its user and group as the broker saw them.
        std::optional<std::pair<std::uint32_t, std::uint32_t>> sender;
    };
    // Opens the file once with those rights, has that descriptor scanned and answers the
    // request: a file the requester cannot open, one under /proc or behind a link the
    // requester may not follow is answered "not scanned".
    virtual void ScanFile(std::shared_ptr<ScanFileEvent> event, const scan_rights& rights, MessageWrapper& request);

    // The answer for a completed event: the verdict, or "not scanned" when no scanner
    // answered or one gave no answer and nothing was found.
    static std::int32_t result_of(IFileSensorEvent& event);

private:
    void answer(MessageWrapper& request, std::int32_t value);
    // Counts the event among the running scans; false when max_scans are running.
    bool admit(const std::shared_ptr<IFileSensorEvent>& event);
    void forget(const std::shared_ptr<IFileSensorEvent>& event);

    scan_file_deps deps_;
    HANDLE cancel_ = nullptr;  // manual-reset, never signalled
    std::mutex running_mutex_;
    // Handed to the queue; a completed one is dropped at the next request.
    std::vector<std::shared_ptr<IFileSensorEvent>> running_;
};

namespace shared {

// Deletes HKLM "SOFTWARE\Tarvex\Volatile\ZeroBoot" and creates it again as a volatile
// key (gone at the next boot), which turns the suite's start-up delay off.
class QvBootDelaySvcHelperWrapper {
public:
    virtual ~QvBootDelaySvcHelperWrapper() = default;
    virtual void CreateZeroBootVolatileKey();
};

}  // namespace shared

struct settings_broadcast_deps {
    // "OASEnabled" of the "Settings Manager Component"; none when it cannot be read.
    std::function<std::optional<bool>()> oas_enabled;
    std::function<std::unique_ptr<shared::QvBootDelaySvcHelperWrapper>()> make_boot_delay_helper;
};

// "Settings Manager Update": the payload is the name of the setting that changed.
class SettingsBroadcastHandler : public MessageHandler {
public:
    SettingsBroadcastHandler(std::u16string topic, Subscriber subscriber, Publisher publisher,
                             settings_broadcast_deps deps = {});

    bool Initialise() override;
    void OnMessageReceived(const std::u16string& setting_name) override;
    virtual void send_device_status(const std::u16string& setting_name, std::int32_t rts);

private:
    settings_broadcast_deps deps_;
    bool own_settings_ = false;  // reads through the settings manager component
    std::unique_ptr<shared::QvBootDelaySvcHelperWrapper> boot_delay_;
};

// "OASEnabled" as the settings manager holds it; none when it cannot be read.
std::optional<bool> read_oas_enabled();

}  // namespace halvo
