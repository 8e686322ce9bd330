// What the scan queue uses of the repair road ("RemediatorComponent").
#pragma once

#include <memory>
#include <system_error>

#include "service/ComponentManager/component.h"
#include "service/onaccess/file_sensor_event.h"
#include "service/onaccess/scan_result.h"

namespace halvo {

class RIRidudaScanner;

class Remediator : public IComponent {
public:
    virtual bool initialize_scanners(const std::shared_ptr<RIRidudaScanner>& engine, void* reputation_provider) = 0;
    virtual bool check_remediator() = 0;
    // Repairs the event's object and updates the result (UpdateWithRepairResult).
    virtual std::error_code RemediateFile(const std::shared_ptr<IFileSensorEvent>& event, ScanResult& result) = 0;
};

}  // namespace halvo
