// What the signature engine adaptor uses of the scan engine client: the engine API
// object, the engine service monitor with its operation bracket, and the component that
// starts the engine service. The engine client subsystem implements them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include "service/ComponentManager/component.h"
#include "service/onaccess/file_sensor_event.h"
#include "service/onaccess/scan_result.h"

namespace halvo {

// The lock-protected front of the engine scanner object.
class RIRidudaApi {
public:
    using MicrosoftPredicate = std::function<bool(const std::u16string& path)>;
    virtual ~RIRidudaApi() = default;
    virtual std::error_code Initialize(MicrosoftPredicate predicate) = 0;
    // Cancels running scans and drops the engine scanner.
    virtual void Uninitialize() = 0;
    virtual std::error_code CancelScanning() = 0;
    virtual std::error_code ScanFile(const std::shared_ptr<IFileSensorEvent>& event, engine_scan_record& record) = 0;
    virtual std::error_code ScanRootkit(engine_scan_record& record, bool flag) = 0;
    // The trust answer: an 8-byte value whose fifth byte is "trusted" and sixth byte
    // "trusted installer".
    // `fd`: the file's open descriptor the direct trust scan hands the engine, or -1.
    virtual std::error_code ScanFileTrust(const std::u16string& path, std::uint32_t source, int fd,
                                          std::uint64_t& trust) = 0;
    virtual std::error_code Reset() = 0;
    virtual bool InitRepairEngine(void* repair_engine, void* argument) = 0;
};

// Operation kinds of the engine monitor.
enum class rozidizi_operation : std::uint32_t {
    av_init = 0,
    av_scan = 1,
    av_policy_change = 2,
    update = 3,
    trust_scan = 4,
    repair = 5,
    view_quarantine = 6,
    delete_quarantine = 7,
};

// The engine service monitor ("RoZidiziMonitorComponent", a singleton).
class RoZidiziMonitor : public IComponent {
public:
    static constexpr std::uint32_t kScanModeNormal = 0;
    static constexpr std::uint32_t kScanModeGraphene = 2;

    virtual bool add_teardown_callback(const std::u16string& name, std::function<std::error_code()> callback) = 0;
    virtual void remove_teardown_callback(const std::u16string& name) = 0;
    // The engine client's current scan mode, read under the monitor's lock.
    virtual std::uint32_t scan_mode() = 0;
    // Counts one running engine operation; the engine stays in normal mode while any runs.
    virtual void begin_operation(rozidizi_operation kind, const std::u16string& name) = 0;
    virtual void end_operation(rozidizi_operation kind, const std::u16string& name) = 0;
};

// One running engine operation for its lifetime.
class ScopedRoZidiziOperation {
public:
    ScopedRoZidiziOperation(RoZidiziMonitor* monitor, rozidizi_operation kind, std::u16string name);
    ~ScopedRoZidiziOperation();
    ScopedRoZidiziOperation(const ScopedRoZidiziOperation&) = delete;
    ScopedRoZidiziOperation& operator=(const ScopedRoZidiziOperation&) = delete;

private:
    RoZidiziMonitor* monitor_;
    rozidizi_operation kind_;
    std::u16string name_;
};

// "Engrix Client Interface Component".
class EngrixInterface : public IComponent {
public:
    virtual std::error_code start_engrix_service() = 0;
};

}  // namespace halvo
