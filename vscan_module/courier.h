// The faces through which the module object and its companions meet: the module's
// courier (publish or store a record), the companions' common base, the scan driver and
// the handler of the service's answers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/messaging/module_status.h"

namespace Orvik {

inline namespace module_records {  // records.h
class MessageParser;
class ScanRequest;
class CoreBroadcast;
class CoreResponse;
}  // namespace module_records

class MessageCourier {
public:
    virtual ~MessageCourier() = default;
    // Publishes the record under its topic, its JSON text as user data, the module's name
    // as sender.
    virtual void postMessage(MessageParser& record) = 0;
    // Stores the record as a settings-manager property named by its topic.
    virtual void saveMessage(MessageParser& record, bool is_volatile) = 0;
};

// The courier is the module's and outlives every companion; a companion without one
// hands nothing over.
class BaseHandler {
public:
    explicit BaseHandler(MessageCourier* courier) : courier_(courier) {}
    virtual ~BaseHandler() = default;

protected:
    MessageCourier* courier_;
};

// A scan driver (over the bus or over the on-demand scan server). True: accepted (sent,
// or queued for the driver's worker); false: refused, and the cause was logged.
class ScanActivityHandler : public BaseHandler {
public:
    using BaseHandler::BaseHandler;
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual bool startOrbelt(std::shared_ptr<ScanRequest> request) = 0;
    virtual bool cancelOrbelt() = 0;
    virtual bool pauseOrbelt() = 0;
    virtual bool resumeOrbelt() = 0;
    virtual bool dismissOrbelt() = 0;
    virtual bool refreshScanProgress() = 0;
    virtual bool reportThreats() = 0;
    // Each takes the user data (JSON text) of the suite's request.
    virtual bool toggle_removable_drive_scan(const std::u16string& user_data) = 0;
    virtual bool toggle_remember_drive_scan(const std::u16string& user_data) = 0;
    virtual bool set_scan_parameters(const std::u16string& user_data) = 0;
    virtual bool get_scan_parameters(const std::u16string& user_data) = 0;
};

// The handler of one kind of service answer.
class CoreMessageHandler : public BaseHandler {
public:
    using BaseHandler::BaseHandler;
    virtual MODULE_STATUS handleBroadcast(const CoreBroadcast& broadcast) = 0;
    virtual MODULE_STATUS handleResponse(const CoreResponse& response) = 0;
};

}  // namespace Orvik
