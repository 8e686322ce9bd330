// The scan-activity monitor's callback: how the monitor tells its owner (the progress
// bridge) to pause the running scan while the system is busy or on battery in connected
// standby, and to resume it afterwards. The monitor itself comes with the scan API object.
#pragma once

#include "host/win/types.h"

class CQvScanActiveMonitor {
public:
    class IQvCallback {
    public:
        virtual ~IQvCallback() = default;
        // Pause the scan.
        virtual HRESULT OnSystemActiveBegin() = 0;
        // Resume the scan.
        virtual HRESULT OnSystemActiveEnd() = 0;
    };
};
