// Scans driven over the message bus: the driver sends "kol." requests to the service's
// on-demand scan component, each kind under its own fixed sender id; the two answer
// handlers turn the service's "core_broadcast" and "core_response" into the suite's
// "Core.Antivirus." progress, results and threat records.
#pragma once

#include <memory>
#include <string>

#include "vscan_module/courier.h"
#include "vscan_module/records.h"

namespace Orvik {

namespace kol_sender {
inline constexpr const char16_t* kStartScan = u"2E449734-1481-487E-9744-A51FE2184E0F";
inline constexpr const char16_t* kStopScan = u"C83AEBF5-84B8-402C-AAFE-1CB48834FE25";
inline constexpr const char16_t* kPauseScan = u"D855AF1B-D3E3-4FEC-A84B-F38DB8439108";
inline constexpr const char16_t* kResumeScan = u"24661C67-2925-4CD0-B186-0AF701AA846F";
inline constexpr const char16_t* kScanResults = u"02D2DD8F-2C1D-446A-8934-C2EE0B10CAA8";
inline constexpr const char16_t* kRemovableDrive = u"9F57761A-46EC-4140-83A3-89F10515B441";
inline constexpr const char16_t* kSetScanParameters = u"9D022FD5-E7AB-441C-A11B-EA0A567EA2E7";
inline constexpr const char16_t* kGetScanParameters = u"4BBBCF06-C62E-4401-A9C2-6CDC959F0DAF";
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
