// What the scan pipeline uses of the reputation client ("RvnComponent") and its Ztk
// scanner ("ZtkScannerComponent"); the reputation subsystem implements them.
#pragma once

#include <cstdint>
#include <memory>

#include "service/ComponentManager/component.h"
#include "service/onaccess/file_scanner.h"
#include "service/onaccess/file_sensor_event.h"
#include "service/onaccess/scan_result.h"

namespace halvo {

class RvnApi;
class IScanQueue;

class ZtkScanner : public IFileScanner, public IComponent {};

class RvnInterface : public IComponent {
public:
    static constexpr std::uint32_t kModeQuery = 1;
    static constexpr std::uint32_t kModeSecondQuery = 4;

    // Makes the binding and runs its load step; false when the library did not load.
    virtual bool Initialize() = 0;
    virtual bool InitRvn() = 0;
    virtual void ScanFile(const std::shared_ptr<IFileSensorEvent>& event, ScanResult& result, std::uint32_t mode) = 0;
    virtual void ScanFileCacheOnly(const std::shared_ptr<IFileSensorEvent>& event, ScanResult& result) = 0;
    virtual void ScanFileNoCloud(const std::shared_ptr<IFileSensorEvent>& event, ScanResult& result) = 0;
    virtual bool scan_cache_for_ktn_rep(const std::shared_ptr<IFileSensorEvent>& event, std::uint32_t& reputation) = 0;
    // Sends the result's records to the reputation module and merges its answer (what it
    // concludes from every record it holds for the object) into `result`.
    virtual bool UpdateReputationWithList(const std::shared_ptr<IFileSensorEvent>& event, ScanResult& result) = 0;
    // `ticket` numbers the launch; a cancel ends the launches numbered up to its own.
    virtual void LaunchL2BLScan(std::uint32_t process_id, std::uint64_t ticket) = 0;
    virtual void CancelL2BLScan(std::uint64_t ticket) = 0;
    virtual bool PauseL2BLScan(bool flag) = 0;
    virtual bool ResumeL2BLScan(bool flag) = 0;
    virtual void ClearReputation(const std::shared_ptr<IFileSensorEvent>& event) = 0;
    virtual bool SetReputationInRvnCache(const std::shared_ptr<IFileSensorEvent>& event,
                                         const std::uint32_t* reputation) = 0;
    virtual bool InitializeZtkScanner(const std::shared_ptr<ZtkScanner>& scanner) = 0;
    virtual void finalize_reputation(const std::shared_ptr<IFileSensorEvent>& event) = 0;
    // The process's binding (not referenced); null before Initialize.
    virtual RvnApi* get_rvn_api() = 0;
    // What the scan queue hands the remediator as its reputation client.
    virtual void* provider_handle() = 0;
    virtual bool update_online_status() = 0;
    virtual void load_rvn_settings() = 0;
    // Hands the reputation module a sensor event only it is to see; false when refused.
    virtual bool forward_system_event(const PyxFileSensorEvent& event) {
        (void)event;
        return false;
    }
};

// The reputation module's notification handler hands its scans to the scan queue the
// on-access scanner starts. The program that links that module installs the binder
// (onaccess cannot depend on it); without one nothing is bound. Returns the previous one.
using rvn_notification_binder = void (*)(IScanQueue* queue);
rvn_notification_binder set_rvn_notification_binder(rvn_notification_binder binder);
void bind_rvn_notifications(IScanQueue* queue);

}  // namespace halvo
