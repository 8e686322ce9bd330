#include "service/results/scan_result_queue.h"

#include <exception>
#include <mutex>

#include "service/ComponentManager/kol_log.h"
#include "service/onaccess/scan_queue.h"
#include "service/results/infection_alerter.h"
#include "service/results/response_messages.h"
#include "service/results/scan_log_handlers.h"
#include "service/results/session_alert_handler.h"

namespace halvo {

bool ScanResultQueue::Initialize(ManagerRef manager) {
    std::unique_lock lock(lock_);
    if (handlers_.capacity() < 5) handlers_.reserve(5);
    auto add_component = [&](const char16_t* name) {
        std::shared_ptr<IScanResultHandler> handler;
        if (auto m = manager.lock()) handler = get_typed_component<IScanResultHandler>(name, *m);
        if (!handler) {
            KOL_LOG(4, u"Couldn't get scan result handler '%s'", name);
            return;
        }
        handlers_.push_back(std::move(handler));
    };
    handlers_.push_back(make_scan_log_handler(0));
    add_component(u"Infection MB Alerter");
    handlers_.push_back(make_scan_log_handler(2));
    add_component(u"InfectionYssAlertComponent");
    add_component(u"ZeroBootHandlerComponent");
    return true;
}

void ScanResultQueue::HandleScanResult(const std::shared_ptr<IFileSensorEvent>& event) {
    if (!event) {
        KOL_LOG(4, u"Not handling scan result, event pointer is null");
        return;
    }
    std::shared_lock lock(lock_);
    for (const auto& handler : handlers_) {
        // A handler that throws loses its own output only: the others still run, and the
        // exception never reaches the scan thread.
        try {
            handler->HandleScanResult(event);
        } catch (const std::exception& e) {
            KOL_LOG(4, u"Scan result handler '%s' failed: %hs", handler->GetName(), e.what());
        } catch (...) {
            KOL_LOG(4, u"Scan result handler '%s' failed", handler->GetName());
        }
    }
}

void ScanResultQueue::Shutdown() {
    std::unique_lock lock(lock_);
    for (const auto& handler : handlers_) handler->Shutdown();
    handlers_.clear();
}

std::vector<std::shared_ptr<IScanResultHandler>> ScanResultQueue::handlers() const {
    std::shared_lock lock(lock_);
    return handlers_;
}

// The queue and the handler components it asks for register together, so that linking
// the queue brings its handlers.
namespace {
const RegisterComponent<ScanResultQueue> kRegisterScanResultQueue(u"ScanResultQueueComponent");
const RegisterComponent<InfectionMsgBusAlerter> kRegisterAlerter(u"Infection MB Alerter");
const RegisterComponent<scan_queue::ZeroBootResultHandler> kRegisterZeroBoot(u"ZeroBootHandlerComponent");
const RegisterComponent<InfectionYssHandler> kRegisterSessionAlerts(u"InfectionYssAlertComponent");
// The scan queue's on-access scan log (kind 1) comes from here too.
const scan_log_handler_maker kPreviousScanLogMaker = set_scan_log_handler_maker(&make_detection_log_handler);
// So is the reboot-required message of a repair that needs a restart.
bool send_reboot_required() { return Orvik::RebootRequiredResponse().SaveToSettingsMgr(); }
const reboot_required_sender kPreviousRebootSender = set_reboot_required_sender(&send_reboot_required);
}  // namespace

}  // namespace halvo
