// Scans driven over the on-demand scan COM server: requests from bus threads are checked
// and queued; one worker thread in the multithreaded apartment makes every server call,
// follows a running scan by polling it and watches the server's status event, so scans
// of other clients are mirrored to the suite as well.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "host/win/types.h"
#include "vscan_module/courier.h"
#include "vscan_module/ods_client.h"

namespace Orvik {

// A named worker thread. (Its start and stop are named apart from the scan driver's, which
// the same object implements with other result types.)
class ModuleTask {
public:
    ModuleTask(const char16_t* name, MessageCourier* courier) : name_(name), task_courier_(courier) {}
    virtual ~ModuleTask();
    virtual bool startTask();
    virtual void stopTask();
    virtual void execute() {}
    virtual void requestStop() {}

protected:
    const char16_t* name_;
    MessageCourier* task_courier_;
    std::thread worker_;
};

class ScanActivityTask : public ScanActivityHandler, public ModuleTask, public ODSScannerStatusCallback {
public:
    ScanActivityTask(std::shared_ptr<OdsApi> api, MessageCourier* courier);
    ~ScanActivityTask() override;

    void start() override { startTask(); }
    void stop() override { stopTask(); }
    bool startOrbelt(std::shared_ptr<ScanRequest> request) override;
    bool cancelOrbelt() override;
    bool pauseOrbelt() override;
    bool resumeOrbelt() override;
    bool dismissOrbelt() override;
    bool refreshScanProgress() override;
    bool reportThreats() override;
    bool toggle_removable_drive_scan(const std::u16string& user_data) override;
    bool toggle_remember_drive_scan(const std::u16string& user_data) override;
    bool set_scan_parameters(const std::u16string& user_data) override;
    bool get_scan_parameters(const std::u16string& user_data) override;
    virtual void onIdleTimeout() {}

    void execute() override;
    void requestStop() override;

    void onScanResumed(const ScanProgressRecord& record) override;
    void onScanPaused(const ScanProgressRecord& record) override;
    void onSummary(const ScanProgressRecord& record, bool cancelled) override;
    void onPUPBlocked(std::int32_t id, const std::u16string& name, const std::vector<std::u16string>& locations) override;
    void onThreatNotCleaned(std::int32_t type, std::int32_t id, bool reboot, const std::vector<std::u16string>& names,
                            const std::vector<std::u16string>& locations) override;
    void onThreatFound(std::int32_t item_number, std::int32_t type, std::int32_t status, std::int32_t id, bool reboot,
                       const std::u16string& name, const std::u16string& location) override;

private:
    enum Kind : std::int32_t { kStart = 1, kCancel, kPause, kResume, kDismiss, kReport, kRefresh };
    struct Action {
        std::int32_t kind;
        std::shared_ptr<ScanRequest> request;
    };
    // The scanner while the worker may use it; empty once the worker has ended.
    std::shared_ptr<ODSScanner> scanner();
    bool queueWithSession(Kind kind, const char16_t* refusal);
    bool queueWithScanner(Kind kind, const char16_t* refusal);
    void queue(Action action);
    // `scanning`: called from the wait of a scan this driver started, whose session a
    // start must not close; starts then wait for its end.
    void doProcessPendingActions(bool scanning = false);
    void requeueDeferredStarts();
    void doStartScan(const std::shared_ptr<ScanRequest>& request);
    void doCheckScan(bool started_here);
    bool doWaitScan();
    void doDismissScan();
    void doReportThreats();
    void closeSession(bool force);
    void onProgress(std::int32_t status, const ScanProgressRecord& record);
    bool forwardToBus(const std::function<bool(ScanActivityHandler&)>& operation);

    std::shared_ptr<OdsApi> api_;
    HANDLE stop_event_ = nullptr;
    HANDLE pending_event_ = nullptr;
    HANDLE status_event_ = nullptr;
    // Guards the scanner pointer and every decision on whether it holds a session; the
    // worker takes it for session changes, never across a wait or a poll.
    std::mutex scanner_mutex_;
    std::shared_ptr<ODSScanner> scanner_;
    // The held session is one whose scan started here has ended (kept for threat reports
    // and dismissal): it does not block a new start, which closes it.
    bool retained_ = false;
    std::mutex queue_mutex_;
    std::deque<Action> deferred_;  // the worker's only
    std::deque<Action> pending_;
};

}  // namespace Orvik
