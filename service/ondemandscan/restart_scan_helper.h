// The restart-scan trigger: the platform task the scan settings object makes runs this
// program with "/StartRestartScan" after a boot; it asks the running service's
// on-demand scan server to start the restart scan.
#pragma once

namespace halvo {

struct RestartScanHelper {
    // True when the server took the request (the scan is not awaited); false when the
    // service does not run, refuses the caller or fails the trust check. COM is
    // initialised on the calling thread.
    static bool StartRestartScan();
};

}  // namespace halvo
