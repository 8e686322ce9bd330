// The "Core.Antivirus." records the suite and the module exchange, the service's
// "core_broadcast" and "core_response" as the module reads them, and the "kol." request
// envelope. Every record is one JSON object document with a topic.
//
//     Orvik::ScanRequest request(message->getUserData());
//     if (request.isValid()) activity->startOrbelt(...);
//     courier->postMessage(Orvik::ScanProgressResponse(1, 40));
//
// Parsing never throws: text that is not JSON, members of the wrong kind and codes
// outside their tables are logged and leave the record not valid, or a member empty or
// out, as each record says.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/messaging/json_parser.h"
#include "vscan_module/courier.h"

namespace Orvik {
// The module's own records: the service's results library has classes of these names
// (MessageParser, Response, ...) of other content, and a program may carry both.
inline namespace module_records {

class MessageParser : public JSONParser {
public:
    // An empty object document.
    explicit MessageParser(std::u16string topic);
    std::u16string getTopic() const { return topic_; }

private:
    std::u16string topic_;
};

class Request : public MessageParser {
public:
    using MessageParser::MessageParser;
    bool isValid() const { return valid_; }

protected:
    bool valid_ = false;
};

class Response : public MessageParser {
public:
    using MessageParser::MessageParser;
};

// "Core.Antivirus.RunScan".
class ScanRequest : public Request {
public:
    enum ScanType : std::int32_t { kQuick = 0, kFull = 1, kRightClick = 2, kNone = 3, kRemovableDrive = 4 };
    explicit ScanRequest(const std::u16string& payload);
    std::int32_t scanType() const { return scan_type_; }
    const std::vector<std::u16string>& paths() const { return paths_; }
    // Who asked, as the broker vouched for them: the scan reads with their rights.
    struct Asker {
        std::uint32_t uid = 0, gid = 0, pid = 0, session_id = 0;
    };
    void setAsker(const Asker& asker) { asker_ = asker; }
    const std::optional<Asker>& asker() const { return asker_; }

private:
    std::optional<Asker> asker_;
    std::int32_t scan_type_ = kNone;
    std::vector<std::u16string> paths_;
};

// "Core.Antivirus.ChangeRTSState" and "Core.Antivirus.ChangeEmailScanState".
class StateChangeRequest : public Request {
public:
    enum State : std::int32_t { kOn = 0, kOff = 1, kNoState = 2 };
    explicit StateChangeRequest(const std::u16string& payload);
    std::int32_t state() const { return state_; }

private:
    std::int32_t state_ = kNoState;
};

// "Core.Antivirus.ChangeRTSExclusion".
class RTSExclusionChangeRequest : public Request {
public:
    explicit RTSExclusionChangeRequest(const std::u16string& payload);
    const std::vector<std::u16string>& paths() const { return paths_; }

private:
    std::vector<std::u16string> paths_;
};

// The seconds of a "Core.Antivirus.PauseScan" payload's "timeout" minutes; 0 (no
// automatic resume) when the member is missing or not a 32-bit integer. The product is
// taken in 64 bits, so large minute counts do not wrap.
std::int64_t pause_timeout_seconds(const std::u16string& payload);

// "Core.Antivirus.ScanProgress": status 0 starting .. 6 no_action.
class ScanProgressResponse : public Response {
public:
    ScanProgressResponse(std::int32_t status, std::int32_t progress);
};

// "Core.Antivirus.ScanResults": status 0 completed, 1 error, 2 cancelled.
class ScanSummaryResponse : public Response {
public:
    ScanSummaryResponse(std::int32_t status, std::int32_t scanned, std::int32_t found, std::int32_t resolved);
};

class StateChangeResponse : public Response {
public:
    StateChangeResponse(std::u16string topic, std::int32_t state, bool error);
};

class RTSStateChangeResponse : public StateChangeResponse {
public:
    RTSStateChangeResponse(std::int32_t state, bool repairing, bool error);
};

class ScheduledScanStateChangeResponse : public StateChangeResponse {
public:
    ScheduledScanStateChangeResponse(std::int32_t state, std::int64_t next_run_seconds, bool error);
};

class email_scan_state_response : public StateChangeResponse {
public:
    explicit email_scan_state_response(std::int32_t state);
};

class RTSExclusionResponse : public Response {
public:
    RTSExclusionResponse(const std::vector<std::u16string>& paths, bool error);
};

class LastScanTimeChangeResponse : public Response {
public:
    LastScanTimeChangeResponse(std::int64_t last_scan_seconds, bool out_of_date);
};

class DATStateResponse : public Response {
public:
    DATStateResponse(std::uint32_t major, std::uint32_t minor, bool out_of_date, std::int64_t content_seconds,
                     std::int64_t next_update_seconds);
};

class ODSThreat : public Response {
public:
    ODSThreat(std::uint32_t item_number, const std::u16string& id, std::int32_t infection_type,
              const std::u16string& name, const std::u16string& location, std::int32_t infection_status);
};

class ThreatNotCleanedResponse : public Response {
public:
    ThreatNotCleanedResponse(std::int32_t infection_type, std::uint32_t id, bool restart,
                             const std::vector<std::u16string>& names, const std::vector<std::u16string>& locations);
};

class RebootRequiredResponse : public Response {
public:
    RebootRequiredResponse();
};

class BlockedPUPResponse : public Response {
public:
    BlockedPUPResponse(std::uint32_t id, const std::u16string& name, const std::vector<std::u16string>& locations);
};

// "core_broadcast" from the service.
class CoreBroadcast : public MessageParser {
public:
    enum MessageType : std::int32_t {
        kUnknown = 0, kScanStarted, kScanProgress, kScanPaused, kScanFinished, kScanStopped, kScanCancelled,
        kScanSaved, kScanInfected, kDeviceStatusUpdate, kItemsDeleted, kItemsRestored, kSettingsUpdate,
        kUpdateStarted, kUpdateError, kUpdateFinished, kUpdateProgress, kKolRestarted, kNewQuarantineItem,
    };
    explicit CoreBroadcast(const std::u16string& payload);
    std::int32_t messageType() const { return message_type_; }
    const std::u16string& payload() const { return payload_; }

private:
    std::int32_t message_type_ = kUnknown;
    std::u16string payload_;
};

// "core_response" from the service.
class CoreResponse : public MessageParser {
public:
    explicit CoreResponse(const std::u16string& payload);
    const std::u16string& senderId() const { return sender_id_; }
    const std::u16string& payload() const { return payload_; }

private:
    std::u16string sender_id_;
    std::u16string payload_;
};

// A "kol." request: {"sender_id":"<id>","payload":<document>}.
class CoreRequest : public MessageParser {
public:
    CoreRequest(std::u16string topic, std::u16string sender_id)
        : MessageParser(std::move(topic)), sender_id_(std::move(sender_id)) {}
    std::u16string toString() override;
    const std::u16string& senderId() const { return sender_id_; }

private:
    std::u16string sender_id_;
};

// The threat records of the running bus scan, replayed on request: the latest kMaxThreats
// of them, so neither the module's memory nor a replay anyone may ask for grows without end.
class CoreCachedResponseHandler : public BaseHandler {
public:
    static constexpr std::size_t kMaxThreats = 1000;
    using BaseHandler::BaseHandler;
    void add(std::shared_ptr<ODSThreat> threat);
    // Appends the record `make` builds from the number of records added before it (since
    // the last clear), in one step, so parallel infections never share a number.
    std::shared_ptr<ODSThreat> append(const std::function<std::shared_ptr<ODSThreat>(std::size_t)>& make);
    void clear();
    // Posts every cached record through the courier, oldest first.
    void replay();
    std::size_t size();

private:
    // Bus lanes run in parallel: the list is read and changed under this lock.
    std::mutex mutex_;
    std::list<std::shared_ptr<ODSThreat>> threats_;
    std::size_t added_ = 0;
    void keep(std::shared_ptr<ODSThreat> threat);
};

// "Extended OAS state [scannerIsEnabled=..., ...]" of the real-time scanner's state bits.
std::u16string extended_oas_state_text(std::uint32_t state);

}  // namespace module_records
}  // namespace Orvik
