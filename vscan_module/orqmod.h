// The module object: subscribes the suite's "Core.Antivirus." topics and the service's
// "core_broadcast" and "core_response", hands each to its handler, and lets its
// companions publish records on the bus or store them with the settings manager.
//
// Scans go over the bus when HKLM "SOFTWARE\Tarvex\Orbelt" "useKolMessagingAPI" is a
// non-zero REG_DWORD when the object is made, else over the on-demand scan server.
// Handlers run on the bus's delivery lanes, in parallel.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "vscan_module/courier.h"
#include "vscan_module/module_host.h"
#include "vscan_module/records.h"

namespace Orvik {

class OrqModImpl : public BaseModule, public MessageCourier {
public:
    explicit OrqModImpl(std::shared_ptr<Keelbase::IOCContainer> container);
    ~OrqModImpl() override;

    MODULE_STATUS initialize() override;
    MODULE_STATUS start() override;
    MODULE_STATUS stop() override;
    MODULE_STATUS uninitialize() override { return MODULE_STATUS_SUCCESS; }

    void postMessage(MessageParser& record) override;
    void saveMessage(MessageParser& record, bool is_volatile) override;

    MODULE_STATUS notifyKolCoreBroadcast(Message::Ptr_t message);
    MODULE_STATUS notifyKolCoreResponse(Message::Ptr_t message);

    bool usesBus() const { return use_bus_; }

    // The bus name the protection service claims; "core_broadcast" and "core_response"
    // count only from it.
    static constexpr const char* kServiceName = "VyrAVSvc";
    // True when the broker vouches that the message comes from the protection service.
    static bool fromService(const Message::Ptr_t& message);
    // True when the broker vouches for an administrator (root or "halvo-admin") or a
    // platform service; otherwise logs the refusal with the sender's uid and the status.
    static bool fromAdministrator(const Message::Ptr_t& message, MODULE_STATUS refusal);

private:
    using Handler = MODULE_STATUS (OrqModImpl::*)(Message::Ptr_t);
    MODULE_STATUS subscribeTopic(const char16_t* topic, Handler handler);

    std::shared_ptr<ScanActivityHandler> scan_activity_;
    bool use_bus_ = false;
    std::shared_ptr<CoreCachedResponseHandler> cached_responses_;
    std::map<std::int32_t, std::shared_ptr<CoreMessageHandler>> broadcast_handlers_;
    std::map<std::u16string, std::shared_ptr<CoreMessageHandler>> response_handlers_;
};

}  // namespace Orvik
