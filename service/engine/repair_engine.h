// The repair road of the scan queue: the remediator front ("RemediatorComponent"), the
// repair engine ("RemediatorEngine": de-duplication, the repair request, the fallback
// from a process to its path, e-mail special cases, the engine operation bracket), the
// lock around the repair module, and the filter that keeps two repairs of one path apart.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <utility>

#include "service/engine/remediate_engine.h"
#include "service/onaccess/engine_client.h"
#include "service/onaccess/remediator.h"
#include "service/suite_com/repair.h"

namespace halvo {

inline constexpr const char16_t* kRemediatorName = u"RemediatorComponent";
inline constexpr const char16_t* kRepairEngineName = u"RemediatorEngine";

// The repair module behind a reader/writer lock: repairs share it, binding takes it alone.
class RepairApi {
public:
    virtual ~RepairApi() = default;
    virtual bool RepairItem(const Repair::Item& item, Repair::Result& result);
    virtual void release_result(Repair::Result& result);
    bool Initialize(RIRidudaScan::RIRidudaScanInterface* scanner, void* reputation_module);

private:
    std::shared_mutex lock_;
};

// Keeps two repairs of one path (compared unit by unit) from running at once.
class RepairFilter {
public:
    virtual ~RepairFilter() = default;
    virtual bool ShouldRepairFile(const std::shared_ptr<IFileSensorEvent>& event);
    virtual void DoneRepairFile(const std::shared_ptr<IFileSensorEvent>& event);

private:
    std::mutex mutex_;
    std::set<std::u16string> paths_;
};

namespace RepairItems {
// The module's result into the scan result (repaired objects, backup id, repair state).
void Create(ScanResult& result, const Repair::Result& repair);
}

class RepairEngine : public IRemediateEngine, public IComponent {
public:
    std::u16string GetName() const override { return kRepairEngineName; }
    void Shutdown() override {}
    std::uint32_t RepairFile(const std::shared_ptr<IFileSensorEvent>& event, ScanResult& result) override;
    bool Initialize(RIRidudaScan::RIRidudaScanInterface* scanner, void* reputation_module) override;
    // The component framework's initialisation.
    bool Initialize(ManagerRef manager) { return initialize_component(manager); }
    bool initialize_component(ManagerRef manager);

    // Tests: the monitor and the repair binding in use.
    void set_monitor(RoZidiziMonitor* monitor) { monitor_ = monitor; }
    void set_repair_api(std::shared_ptr<RepairApi> api) { api_ = std::move(api); }

private:
    std::shared_ptr<RepairApi> api_;
    RoZidiziMonitor* monitor_ = nullptr;
    std::unique_ptr<RepairFilter> filter_;
};

class RemediatorComponent : public Remediator {
public:
    std::u16string GetName() const override { return kRemediatorName; }
    void Shutdown() override;
    bool Initialize(ManagerRef manager);
    bool initialize_scanners(const std::shared_ptr<RIRidudaScanner>& engine, void* reputation_provider) override;
    bool check_remediator() override { return ready_.load(); }
    std::error_code RemediateFile(const std::shared_ptr<IFileSensorEvent>& event, ScanResult& result) override;

    // Tests: the repair engine in use.
    void set_engine(std::shared_ptr<IRemediateEngine> engine) {
        std::lock_guard lock(mutex_);
        engine_ = std::move(engine);
    }

private:
    std::shared_ptr<IRemediateEngine> engine() {
        std::lock_guard lock(mutex_);
        return engine_;
    }
    std::mutex mutex_;
    std::shared_ptr<IRemediateEngine> engine_;
    std::atomic<bool> ready_{false};
};

}  // namespace halvo
