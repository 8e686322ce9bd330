// Scans driven over the message bus: the driver sends "kol." requests to the service's
// on-demand scan component, each kind under its own fixed sender id; the two answer
// handlers turn the service's "core_broadcast" and "core_response" into the suite's
// "Core.Antivirus." progress, results and threat records.
#pragma once

#include <memory>
#include <string>

#include "service/ComponentManager/answer_sender.h"
#include "vscan_module/courier.h"
#include "vscan_module/records.h"

namespace Orvik {

// The module's own: the service answers them to the module only.
namespace kol_sender {
inline constexpr const char16_t* kStartScan = halvo::kol_sender_ids::kModuleStartScan;
inline constexpr const char16_t* kStopScan = halvo::kol_sender_ids::kModuleStopScan;
inline constexpr const char16_t* kPauseScan = halvo::kol_sender_ids::kModulePauseScan;
inline constexpr const char16_t* kResumeScan = halvo::kol_sender_ids::kModuleResumeScan;
inline constexpr const char16_t* kScanResults = halvo::kol_sender_ids::kModuleScanResults;
inline constexpr const char16_t* kRemovableDrive = halvo::kol_sender_ids::kModuleRemovableDrive;
inline constexpr const char16_t* kSetScanParameters = halvo::kol_sender_ids::kModuleSetScanParameters;
inline constexpr const char16_t* kGetScanParameters = halvo::kol_sender_ids::kModuleGetScanParameters;
}  // namespace kol_sender

class CoreActivityHandler : public ScanActivityHandler {
public:
    CoreActivityHandler(MessageCourier* courier, CoreCachedResponseHandler* cached)
        : ScanActivityHandler(courier), cached_(cached) {}

    void start() override {}
    void stop() override {}
    bool startOrbelt(std::shared_ptr<ScanRequest> request) override;
    bool cancelOrbelt() override { return post(u"kol.stop_scan", kol_sender::kStopScan); }
    bool pauseOrbelt() override { return post(u"kol.pause_scan", kol_sender::kPauseScan); }
    bool resumeOrbelt() override { return post(u"kol.resume_scan", kol_sender::kResumeScan); }
    // The service keeps no session to close.
    bool dismissOrbelt() override { return true; }
    bool refreshScanProgress() override { return post(u"kol.get_scan_results", kol_sender::kScanResults); }
    bool reportThreats() override;
    bool toggle_removable_drive_scan(const std::u16string& user_data) override;
    bool toggle_remember_drive_scan(const std::u16string& user_data) override;
    bool set_scan_parameters(const std::u16string& user_data) override;
    bool get_scan_parameters(const std::u16string& user_data) override;

private:
    bool post(const char16_t* topic, const char16_t* sender_id);
    // The bool member of the suite's text, sent under the same name.
    bool forward_flag(const std::u16string& user_data, const char16_t* member, const char16_t* topic,
                      const char16_t* sender_id, const char16_t* failure_format, bool log_sending = false);

    CoreCachedResponseHandler* cached_;
};

// "scan_started" to "scan_saved", and the answer to "kol.get_scan_results".
class CoreProgressMessageHandler : public CoreMessageHandler {
public:
    using CoreMessageHandler::CoreMessageHandler;
    MODULE_STATUS handleBroadcast(const CoreBroadcast& broadcast) override;
    MODULE_STATUS handleResponse(const CoreResponse& response) override;

private:
    MODULE_STATUS reportStarting();
    MODULE_STATUS reportProgress(const CoreBroadcast& broadcast);
};

// "scan_infected": one threat record each, kept for later replays.
class CoreInfectionMessageHandler : public CoreMessageHandler {
public:
    CoreInfectionMessageHandler(MessageCourier* courier, CoreCachedResponseHandler* cached)
        : CoreMessageHandler(courier), cached_(cached) {}
    MODULE_STATUS handleBroadcast(const CoreBroadcast& broadcast) override;
    MODULE_STATUS handleResponse(const CoreResponse&) override { return MODULE_STATUS_SUCCESS; }

private:
    bool addInfection(const std::u16string& payload);
    CoreCachedResponseHandler* cached_;
};

}  // namespace Orvik
