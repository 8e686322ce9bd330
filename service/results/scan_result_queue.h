// The scan result queue ("ScanResultQueueComponent"): the scan queue hands it every final
// result, and it passes each to its handlers in a fixed order on the delivering thread:
// the on-access scan log, the infection bus alert, the on-demand scan log, the session
// alert and the zero-boot switch. It filters nothing itself.
#pragma once

#include <memory>
#include <shared_mutex>
#include <vector>

#include "service/onaccess/scan_result_queue.h"
#include "service/results/result_handler.h"

namespace halvo {

class ScanResultQueue final : public IScanResultQueue {
public:
    std::u16string GetName() const override { return u"ScanResultQueueComponent"; }
    // Shuts every handler down in list order and empties the list.
    void Shutdown() override;
    void HandleScanResult(const std::shared_ptr<IFileSensorEvent>& event) override;
    // Fills the handler list; a handler that cannot be had is logged and left out.
    // Always true.
    bool Initialize(ManagerRef manager);

    // The handlers in call order (tests).
    std::vector<std::shared_ptr<IScanResultHandler>> handlers() const;

private:
    mutable std::shared_mutex lock_;
    std::vector<std::shared_ptr<IScanResultHandler>> handlers_;
};

}  // namespace halvo
