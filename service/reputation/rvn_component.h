// "RvnComponent": the scan queue's reputation component. It owns the process's one
// RvnApi, scans files with it, sends the other scanners' verdicts back, forwards the
// set, clear and finalise calls and raw sensor events, and drives the background scan
// component ("Ztk L2bl Scanner Component") by name.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "service/ComponentManager/component.h"
#include "service/ComponentManager/settings_manager.h"
#include "service/Utils/power_events.h"
#include "service/onaccess/rvn_interface.h"
#include "service/reputation/rvn_api.h"
#include "service/reputation/rvn_repair_client.h"

namespace halvo {

inline constexpr const char16_t* kZtkL2blScannerComponent = u"Ztk L2bl Scanner Component";

// What the reputation component drives of the background scan component.
class ZtkL2blScanner {
public:
    virtual ~ZtkL2blScanner() = default;
    // `ticket` numbers the scan in the order scans were asked for; a cancel ends the scans
    // numbered up to its own, also one asked for that has not started yet.
    virtual void DoFullScan(std::uint32_t process_id, std::uint64_t ticket) = 0;
    virtual void CancelScan(std::uint64_t ticket) = 0;
    virtual bool PauseScan() = 0;
    virtual bool ResumeScan() = 0;
};

class RvnComponent final : public RvnInterface {
public:
    RvnComponent() = default;
    ~RvnComponent() override;

    // The factory's initialisation: nothing to do until the scan queue starts it.
    bool Initialize(ManagerRef) { return true; }

    std::u16string GetName() const override { return kRvnComponentName; }
    void Shutdown() override;
    // Makes the binding and runs its load step; false when the library did not load.
    bool Initialize();
    bool InitRvn() override;
    void ScanFile(const std::shared_ptr<IFileSensorEvent>& event, ScanResult& result, std::uint32_t flags) override;
    void ScanFileCacheOnly(const std::shared_ptr<IFileSensorEvent>& event, ScanResult& result) {
        ScanFile(event, result, rvn_query::cache_only);
    }
    void ScanFileNoCloud(const std::shared_ptr<IFileSensorEvent>& event, ScanResult& result) {
        ScanFile(event, result, rvn_query::suppress_cloud);
    }
    bool scan_cache_for_ktn_rep(const std::shared_ptr<IFileSensorEvent>& event, std::uint32_t& reputation) override;
    bool UpdateReputationWithList(const std::shared_ptr<IFileSensorEvent>& event, ScanResult& result) override;
    void LaunchL2BLScan(std::uint32_t process_id, std::uint64_t ticket) override;
    void CancelL2BLScan(std::uint64_t ticket) override;
    bool PauseL2BLScan(bool) override;
    bool ResumeL2BLScan(bool) override;
    void ClearReputation(const std::shared_ptr<IFileSensorEvent>& event) override;
    bool SetReputationInRvnCache(const std::shared_ptr<IFileSensorEvent>& event, const std::uint32_t* reputation);
    bool InitializeZtkScanner(const std::shared_ptr<ZtkScanner>& scanner) override;
    bool forward_system_event(const PyxFileSensorEvent& event) override;
    void finalize_reputation(const std::shared_ptr<IFileSensorEvent>& event) override;
    bool finalize(const std::shared_ptr<IFileSensorEvent>& event);
    RvnApi* get_rvn_api() { return api_.get(); }
    // What the scan queue hands the remediator: the repair module's reputation client.
    void* provider_handle() override { return static_cast<Repair::reputation_client*>(repair_client_.get()); }
    bool update_online_status() override;
    void load_rvn_settings();

    bool scanning_enabled() const { return enabled_.load(); }

    // A bag of the scan's safety-framework telemetry records for the update, with one
    // reference the caller releases; null when there are none or the bag cannot be filled.
    Rvn::IAttributeBag* get_trv3_attribute_bag(const ScanResult& result);

private:
    std::uint32_t InitZtkAndWait();
    bool GetZtkSetting(setting_value& value);

    std::shared_ptr<RvnApi> api_;
    std::unique_ptr<RvnRepairClient> repair_client_;
    std::shared_ptr<power_event_registration> power_;
    std::shared_ptr<ZtkL2blScanner> background_;
    std::atomic<bool> enabled_{true};
};

}  // namespace halvo
