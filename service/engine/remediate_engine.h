// The repair engine as the engine API front and the remediator see it.
#pragma once

#include <cstdint>
#include <memory>

#include "service/onaccess/file_sensor_event.h"
#include "service/onaccess/scan_result.h"

namespace RIRidudaScan {
class RIRidudaScanInterface;
}

namespace halvo {

class IRemediateEngine {
public:
    virtual ~IRemediateEngine() = default;
    // Repairs the event's object and writes the outcome into the scan result; 0 or a
    // Windows error code.
    virtual std::uint32_t RepairFile(const std::shared_ptr<IFileSensorEvent>& event, ScanResult& result) = 0;
    // The scanner hand-over: the engine scanner interface and the reputation module.
    virtual bool Initialize(RIRidudaScan::RIRidudaScanInterface* scanner, void* reputation_module) = 0;
};

}  // namespace halvo
