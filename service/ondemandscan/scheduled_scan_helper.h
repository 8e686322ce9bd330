// The scheduled-scan trigger: a second instance of the service program, started with
// "-startscheduledscan" (the platform's task scheduler runs it), asks the running
// service's on-demand scan server to start the scheduled scan.
#pragma once

namespace halvo {

struct ScheduledScanHelper {
    // True when the server took the request (the scan is not awaited); false when the
    // service does not run, refuses the caller or fails the trust check. COM is
    // initialised on the calling thread.
    static bool StartScheduledScan();
};

}  // namespace halvo
