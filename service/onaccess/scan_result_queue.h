// What the scan queue hands final results to: the result queue
// ("ScanResultQueueComponent") and the on-access scan log.
#pragma once

#include <memory>

#include "service/ComponentManager/component.h"
#include "service/onaccess/file_sensor_event.h"
#include "service/onaccess/scan_result.h"

namespace halvo {

class IScanResultQueue : public IComponent {
public:
    virtual void HandleScanResult(const std::shared_ptr<IFileSensorEvent>& event) = 0;
};

// The on-access scan log (the log writers' kind 1): one row per infected answer.
class IScanLogHandler {
public:
    virtual ~IScanLogHandler() = default;
    virtual void OnResult(const std::shared_ptr<IFileSensorEvent>& event, const ScanResult& result) = 0;
};

}  // namespace halvo
