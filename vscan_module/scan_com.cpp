/*
 * Turns scan requests from other threads into queued actions that one worker thread carries out,
 * and sends scan results to the suite as messages. A request method checks the scanner under
 * scanner_mutex_, appends to pending_ and sets pending_event_; execute wakes, drains the queue,
 * and follows a scan in a nested wait loop until it ends. Where both mutexes are needed,
 * scanner_mutex_ is taken before queue_mutex_. The scanner reports back through the on...
 * callbacks, which build the records and give them to the courier. The worker must be joined
 * before the events are closed, and a stopped task does not run again.
 */
#include "vscan_module/scan_com.h"

#include <ctime>

#include "host/com/com.h"
#include "host/sync/sync.h"
#include "host/text/utf.h"
#include "vscan_module/log_levels.h"
#include "service/ComponentManager/com_utils.h"
#include "vscan_module/scan_bus.h"

namespace Orvik {

namespace {


std::int64_t now_seconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

// Opens the server's status event, retrying every interval until it exists or `cancel` is set.
HANDLE open_ods_event(const std::u16string& name, HANDLE cancel, DWORD interval) {
    // Counts waits that ran out, so that only the first failure is logged in detail. If the event
    // appears on the third attempt, retries is 2 and the total is logged after the loop.
    int retries = 0;
    HANDLE event = nullptr;
    for (;;) {
        HALVO_LOG(kNormal, u"Attempt to open QVODS status event");
        // SYNCHRONIZE is enough to wait on the event; this handle can neither set nor reset it.
        event = OpenEventW(SYNCHRONIZE, FALSE, name.c_str());
        if (event) break;
        if (retries == 0)
            HALVO_LOG(kInformation,
                      u"Failed to open QVODS status event: %lu; retrying in %lu ms -- further logs for this reason "
                      u"will be suppressed",
                      GetLastError(), interval);
        // The pause between attempts is a wait on `cancel`, so a stop request cuts it short. A
        // failed wait also leaves the loop, as anything but a timeout does, and the caller then
        // gets null.
        if (WaitForSingleObject(cancel, interval) != WAIT_TIMEOUT) {
            HALVO_LOG(kInformation, u"Cancel opening of QVODS status event");
            break;
        }
        ++retries;
    }
    if (retries >= 2) HALVO_LOG(kInformation, u"Failed to open QVODS status event a total of %d times", retries);
    return event;
}

}  // namespace

// Joins a worker that is still running, since destroying a joinable std::thread terminates the
// process. Overrides of a derived class are already gone here, so requestStop is the empty base
// version: a derived class whose execute waits for a signal has to call stopTask in its own
// destructor.
ModuleTask::~ModuleTask() { ModuleTask::stopTask(); }

bool ModuleTask::startTask() {
    // A worker that has returned from execute but was not joined still counts as joinable, so
    // stopTask has to come before another start.
    if (worker_.joinable()) {
        HALVO_LOG(kError, u"Failed to start module task: %s", name_);
        return false;
    }
    worker_ = std::thread([this] {
        HALVO_LOG(kInformation, u"Begin module task: %s", name_);
        execute();
        HALVO_LOG(kInformation, u"End module task: %s", name_);
    });
    return true;
}

// Signals first and joins second; the other way round, the join would wait for an execute that
// nobody told to end. A second call finds nothing to join. It must not run on the worker itself,
// which cannot join itself.
void ModuleTask::stopTask() {
    requestStop();
    if (worker_.joinable()) {
        HALVO_LOG(kInformation, u"Attempt to join module task: %s", name_);
        worker_.join();
        HALVO_LOG(kInformation, u"Joined module task: %s", name_);
    }
}

// The scanner gets `this` as its callback target, so it must not call back after this object is
// gone; the destructor joins the worker and drops the scanner for that reason.
ScanActivityTask::ScanActivityTask(std::shared_ptr<OdsApi> api, MessageCourier* courier)
    : ScanActivityHandler(courier), ModuleTask(u"ScanActivityTask", courier), api_(std::move(api)) {
    scanner_ = std::make_shared<ODSScanner>(api_, this);
    // Both events are manual-reset and start unset. The stop event is never reset, so a stop seen
    // in the nested wait of doWaitScan is seen again by the loop in execute, which then ends too.
    stop_event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    pending_event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // The object stays usable as a refusing one: execute returns at once and startOrbelt answers
    // with a failure record when either handle is null.
    if (!stop_event_ || !pending_event_) HALVO_LOG(kError, u"Failed to create events");
}

ScanActivityTask::~ScanActivityTask() {
    // Has to come first: the worker waits on the handles closed below and uses the scanner. Called
    // here, it still reaches this class's requestStop.
    stopTask();
    {
        std::lock_guard lock(queue_mutex_);
        pending_.clear();
    }
    {
        std::lock_guard lock(scanner_mutex_);
        scanner_.reset();
    }
    // status_event_ is opened by the worker but closed here, after the join, when no wait can
    // still be using it.
    for (HANDLE h : {stop_event_, pending_event_, status_event_})
        if (h) CloseHandle(h);
    stop_event_ = pending_event_ = status_event_ = nullptr;
}

// Hands out a shared copy, so the caller can poll the scanner without holding the lock and the
// object outlives a reset of scanner_ in the meantime.
std::shared_ptr<ODSScanner> ScanActivityTask::scanner() {
    std::lock_guard lock(scanner_mutex_);
    return scanner_;
}

// May come from another thread at any point of the worker's life; even a stop set before its first
// wait is noticed, because the event stays set.
void ScanActivityTask::requestStop() {
    if (stop_event_) SetEvent(stop_event_);
}

// The event is set after the push and under the same lock, so a worker woken by it finds the
// action in the queue.
void ScanActivityTask::queue(Action action) {
    std::lock_guard lock(queue_mutex_);
    pending_.push_back(std::move(action));
    SetEvent(pending_event_);
}

// True means queued, not started: the outcome follows later through onProgress. The two refusals
// for a busy scanner send no record, while an unavailable scanner or a null request is answered
// with status 3.
bool ScanActivityTask::startOrbelt(std::shared_ptr<ScanRequest> request) {
    {
        std::lock_guard lock(scanner_mutex_);
        // Without its events the worker never runs: a queued start would never be answered.
        if (scanner_ && request && stop_event_ && pending_event_) {
            // A session blocks a new start while its scan is being followed. Once a scan started
            // here has ended, retained_ is true, the request passes, and doStartScan closes the
            // old session.
            if (scanner_->hasSession() && !retained_) {
                HALVO_LOG(kInformation, u"Ignore virus scan request as there exists an active ODS session");
                return false;
            }
            // One start of a kind waits at a time: requests anyone may send queue no more.
            std::lock_guard queued(queue_mutex_);
            // With a start of one scan type waiting, a second of that type is refused, but a start
            // of another type is still queued behind it.
            for (const auto& waiting : pending_)
                if (waiting.kind == kStart && waiting.request && waiting.request->scanType() == request->scanType()) {
                    HALVO_LOG(kInformation, u"Ignore virus scan request as a scan of its kind is already waiting");
                    return false;
                }
            // Pushed directly instead of through queue(), which would lock queue_mutex_ a second
            // time on this thread.
            pending_.push_back({kStart, std::move(request)});
            SetEvent(pending_event_);
            return true;
        }
    }
    HALVO_LOG(kInformation,
              u"Can't run scan. Initialization hasn't been completed, scanner is unavailable, or invalid request");
    onProgress(3, ScanProgressRecord{0, 0, 0, 0, {}, {}, false});
    return false;
}

// For actions that make sense only with a session. The check and the push happen under
// scanner_mutex_, so the session cannot be closed between them; it may still be gone when the
// worker gets to the action, so pausing and resuming test again there.
bool ScanActivityTask::queueWithSession(Kind kind, const char16_t* refusal) {
    std::lock_guard lock(scanner_mutex_);
    if (scanner_ && scanner_->hasSession() && pending_event_) {
        queue({kind, nullptr});
        return true;
    }
    HALVO_LOG(kInformation, refusal);
    return false;
}

// For actions that can do without a held session: dismissing and reporting open an existing one
// themselves, and a refresh sends what the scanner holds. The scanner lock is released before
// queueing, as no session state has to stay fixed.
bool ScanActivityTask::queueWithScanner(Kind kind, const char16_t* refusal) {
    {
        std::lock_guard lock(scanner_mutex_);
        if (!scanner_ || !pending_event_) {
            HALVO_LOG(kInformation, refusal);
            return false;
        }
    }
    queue({kind, nullptr});
    return true;
}

bool ScanActivityTask::cancelOrbelt() {
    return queueWithSession(kCancel, u"Ignore virus scan canceling request as there isn't a scanner or an active scan session");
}
bool ScanActivityTask::pauseOrbelt() {
    return queueWithSession(kPause, u"Ignore virus scan pausing request as there isn't a scanner or an active scan session");
}
bool ScanActivityTask::resumeOrbelt() {
    return queueWithSession(kResume, u"Ignore virus scan resume request as there isn't a scanner or an active scan session");
}
bool ScanActivityTask::dismissOrbelt() {
    return queueWithScanner(kDismiss, u"Ignore virus scan dismissing request as scanner is unavailable");
}
bool ScanActivityTask::refreshScanProgress() {
    return queueWithScanner(kRefresh, u"Ignore refreshing scan progress request as scanner is unavailable");
}
bool ScanActivityTask::reportThreats() {
    return queueWithScanner(kReport, u"Ignore reporting threats request as scanner is unavailable");
}

// Runs the operation at once on the calling thread, bypassing the queue and the scanner, and
// returns its result. `cached` is declared before `bus`, which holds its address, so it is
// destroyed after it.
bool ScanActivityTask::forwardToBus(const std::function<bool(ScanActivityHandler&)>& operation) {
    HALVO_LOG(kNormal, u"Message unsupported in Orq COM API, using Kol messaging API instead");
    CoreCachedResponseHandler cached(task_courier_);
    CoreActivityHandler bus(task_courier_, &cached);
    return operation(bus);
}
bool ScanActivityTask::toggle_removable_drive_scan(const std::u16string& user_data) {
    // Capturing user_data by reference is sound here and in the next three methods, because
    // forwardToBus calls the lambda before it returns.
    return forwardToBus([&](ScanActivityHandler& a) { return a.toggle_removable_drive_scan(user_data); });
}
bool ScanActivityTask::toggle_remember_drive_scan(const std::u16string& user_data) {
    return forwardToBus([&](ScanActivityHandler& a) { return a.toggle_remember_drive_scan(user_data); });
}
bool ScanActivityTask::set_scan_parameters(const std::u16string& user_data) {
    return forwardToBus([&](ScanActivityHandler& a) { return a.set_scan_parameters(user_data); });
}
bool ScanActivityTask::get_scan_parameters(const std::u16string& user_data) {
    return forwardToBus([&](ScanActivityHandler& a) { return a.get_scan_parameters(user_data); });
}

// Body of the worker: opens the status event, then waits for a stop, a queued action or a status
// change until told to stop or a wait fails. On the way out it drops the queue and the scanner,
// after which new requests are refused.
void ScanActivityTask::execute() {
    // Also ends a second start of the same object, since the first run has released the scanner.
    if (!scanner() || !stop_event_ || !pending_event_) {
        HALVO_LOG(kError, u"Can't execute as scanner or events are unavailable");
        return;
    }
    // Lives to the end of the function, so the scanner is released further down while `com` still
    // exists.
    halvo::com_utils::com_initializer com;
    com.initialize(COINIT_MULTITHREADED);
    // Comes back null only when the wait was cut short, by a stop or a failed wait; the loop is
    // then skipped and the cleanup still runs.
    if (!status_event_) status_event_ = open_ods_event(api_->statusEventName(), stop_event_, api_->eventRetryInterval());
    if (status_event_) {
        HALVO_LOG(kInformation, u"Start listening for QVODS status event: %p", static_cast<void*>(status_event_));
        // Makes the first quiet timeout look for a scan that was already running when the worker
        // began. With three timeouts in a row and no status event before, the first calls
        // doCheckScan and the other two call onIdleTimeout.
        bool checked = false;
        // The order sets the priority: when several are signalled, the wait returns the lowest
        // index, so a stop wins over queued actions and those win over the status event. The case
        // labels depend on it.
        const HANDLE events[] = {stop_event_, pending_event_, status_event_};
        for (bool running = true; running;) {
            const DWORD r = WaitForMultipleObjects(3, events, FALSE, api_->idleTimeout());
            switch (r) {
                case WAIT_OBJECT_0:
                    running = false;
                    break;
                case WAIT_OBJECT_0 + 1:
                    doProcessPendingActions();
                    break;
                case WAIT_OBJECT_0 + 2:
                    checked = true;
                    doCheckScan(false);
                    break;
                case WAIT_TIMEOUT:
                    if (!checked) {
                        checked = true;
                        doCheckScan(false);
                    } else {
                        onIdleTimeout();
                    }
                    break;
                // A failed wait would most likely fail again at once, so the worker ends instead
                // of spinning.
                default:
                    HALVO_LOG(kError, u"Failed to WaitForMultipleObjects. Result: %lu, Error: %lu", r, GetLastError());
                    running = false;
            }
        }
    }
    {
        std::lock_guard lock(queue_mutex_);
        pending_.clear();
    }
    {
        // Released under its lock: bus threads read it there.
        std::lock_guard lock(scanner_mutex_);
        scanner_.reset();
    }
    HALVO_LOG(kInformation, u"Scanner objects are destroyed because ScanActivityTask execute thread is exiting");
}

void ScanActivityTask::doProcessPendingActions(bool scanning) {
    // Reset before draining, not after: an action pushed during the loop sets the event again, at
    // worst causing an empty pass. Resetting afterwards could wipe the signal of an action pushed
    // just before and leave it waiting.
    ResetEvent(pending_event_);
    auto scan = scanner();
    for (;;) {
        Action action;
        {
            // Held only while taking one action. The actions below lock scanner_mutex_, and doing
            // that with queue_mutex_ held would reverse the order used by startOrbelt and could
            // deadlock.
            std::lock_guard lock(queue_mutex_);
            if (pending_.empty()) break;
            action = std::move(pending_.front());
            pending_.pop_front();
        }
        switch (action.kind) {
            case kStart:
                // Example: starts of two types are queued, the first runs, and its wait loop
                // drains the queue and meets the second. It moves to deferred_, since putting it
                // back into pending_ would keep this loop from ever emptying the queue.
                if (scanning) {
                    HALVO_LOG(kInformation, u"Virus scan request waits for the running scan to end");
                    deferred_.push_back(std::move(action));
                } else {
                    doStartScan(action.request);
                }
                break;
            case kCancel: scan->cancelScan(); break;
            // The scan may have ended since the request was accepted, so pausing and resuming go
            // through only while one is in progress.
            case kPause:
                if (scan->isScanInProgress(false)) scan->pauseScan();
                break;
            case kResume:
                if (scan->isScanInProgress(false)) scan->resumeScan();
                break;
            case kDismiss: doDismissScan(); break;
            case kReport: doReportThreats(); break;
            case kRefresh: onProgress(scan->progressStatus(), scan->progress()); break;
        }
    }
    HALVO_LOG(kNormal, u"No more pending scanner actions");
}

// Takes scanner_mutex_ itself, which is not recursive, so callers must not hold it. Clearing
// retained_ with the session keeps the flag from describing a session that no longer exists.
void ScanActivityTask::closeSession(bool force) {
    std::lock_guard lock(scanner_mutex_);
    if (scanner_) scanner_->closeSession(force);
    retained_ = false;
}

// Replaces a held session with a new one under a single lock, so a request thread never sees the
// state in between, then follows the scan to its end. A failure to initialize or start is answered
// with status 3 and an empty record.
void ScanActivityTask::doStartScan(const std::shared_ptr<ScanRequest>& request) {
    const ScanProgressRecord none{0, 0, 0, 0, {}, {}, false};
    {
        std::lock_guard lock(scanner_mutex_);
        if (!scanner_) return;
        if (scanner_->hasSession()) scanner_->closeSession(false);
        retained_ = false;
        if (!scanner_->initForRequest(*request)) {
            HALVO_LOG(kError, u"Failed to initialize virus scanner");
            onProgress(3, none);
            return;
        }
        HALVO_LOG(kInformation, u"Attempt to start virus scan");
        if (!scanner_->startScan(request->paths())) {
            HALVO_LOG(kError, u"Failed to start virus scan");
            onProgress(3, none);
            return;
        }
        HALVO_LOG(kInformation, u"Virus scan started");
    }
    // Outside the locked block, because doCheckScan locks the same mutex and then blocks for as
    // long as the scan runs.
    doCheckScan(true);
}

// Follows a scan from first to final record, whether started here or by another client. It uses
// the held session or opens an existing one, and returns quietly if there is none.
void ScanActivityTask::doCheckScan(bool started_here) {
    auto scan = scanner();
    if (!scan) return;
    {
        std::lock_guard lock(scanner_mutex_);
        if (!scan->hasSession() && !scan->openExisting()) {
            HALVO_LOG(kNormal, u"No active scanning session");
            return;
        }
    }
    // Only a scan found from outside has to prove it is running. One just started here skips the
    // test, so even a scan that is already over still gets its closing record.
    if (!started_here && !scan->isScanInProgress(true)) {
        HALVO_LOG(kNormal, u"Ignore event related to non-scanning session");
        closeSession(false);
        return;
    }
    onProgress(0, ScanProgressRecord{0, 0, 0, 0, {}, {}, false});
    HALVO_LOG(kInformation, u"Attempt to poll for scanning status");
    // Stays 3 when the wait fails or is stopped; a wait that reached the end turns it into 4 for a
    // cancelled scan and 5 otherwise.
    std::int32_t status = 3;
    const bool waited = doWaitScan();
    // Done whatever the wait returned, so postponed starts are back in the queue when execute
    // waits next.
    requeueDeferredStarts();
    if (!waited) {
        HALVO_LOG(kError, u"Failed to poll for virus scan status");
    } else if (scan->isCancelled()) {
        HALVO_LOG(kInformation, u"Virus scan has been aborted");
        status = 4;
    } else {
        status = 5;
    }
    HALVO_LOG(kInformation, u"Stop polling for scanning status");
    onProgress(status, scan->progress());
    if (task_courier_) {
        Response refresh(u"Core.Antivirus.RefreshLastScanTime");
        task_courier_->postMessage(refresh);
    }
    // The session stays open for a later threat report or dismissal, and retained_ lets the next
    // start replace it. A scan found from outside has its session closed below instead.
    if (started_here) {
        HALVO_LOG(kInformation, u"Retain session as there were infections found during active scan");
        std::lock_guard lock(scanner_mutex_);
        retained_ = true;
        return;
    }
    closeSession(false);
}

bool ScanActivityTask::doWaitScan() {
    auto scan = scanner();
    // The time following began, which for a scan of another client can be later than its real
    // start.
    const std::int64_t start = now_seconds();
    const HANDLE events[] = {stop_event_, pending_event_, status_event_};
    // Starting with WAIT_TIMEOUT makes the first pass poll at once; each later pass waits first,
    // for at most the poll interval, and a status event brings the next poll forward.
    for (DWORD r = WAIT_TIMEOUT;; r = WaitForMultipleObjects(3, events, FALSE, api_->pollInterval())) {
        if (r == WAIT_OBJECT_0) {
            HALVO_LOG(kInformation, u"Received event to stop");
            return false;
        }
        // Handles pause, resume and cancel during the scan. A cancel does not leave the loop by
        // itself: polling goes on until the scanner reports the end, and doCheckScan then asks
        // isCancelled.
        if (r == WAIT_OBJECT_0 + 1) {
            doProcessPendingActions(true);
            continue;
        }
        if (r != WAIT_OBJECT_0 + 2 && r != WAIT_TIMEOUT) {
            HALVO_LOG(kError, u"Failed to WaitForMultipleObjects. Result: %lu, Error: %lu", r, GetLastError());
            return false;
        }
        bool done = false;
        if (!scan->updateScanProgress(done)) {
            HALVO_LOG(kError, u"Failed to update scan progress information");
            return false;
        }
        if (done) {
            scan->updateScanSummary(start, now_seconds(), true);
            return true;
        }
    }
}

// Puts postponed starts ahead of newer actions in their old order. With deferred_ holding A, B and
// pending_ holding C, taking from the back gives B, C and then A, B, C. The event is set again
// because draining the queue had reset it.
void ScanActivityTask::requeueDeferredStarts() {
    if (deferred_.empty()) return;
    std::lock_guard lock(queue_mutex_);
    while (!deferred_.empty()) {
        pending_.push_front(std::move(deferred_.back()));
        deferred_.pop_back();
    }
    SetEvent(pending_event_);
}

// Closes a finished session, opening an existing one first if none is held. The lock is kept
// throughout, so it calls the scanner's closeSession; the method of this class would lock again
// and hang.
void ScanActivityTask::doDismissScan() {
    std::lock_guard lock(scanner_mutex_);
    if (!scanner_) return;
    bool opened = false;
    if (!scanner_->hasSession()) {
        HALVO_LOG(kNormal, u"Attempt to open an external session for dismissing");
        opened = scanner_->openExisting();
    }
    if (!scanner_->hasSession()) return;
    if (scanner_->isScanInProgress(true)) {
        HALVO_LOG(kNormal, u"Skip dismissing scan session as there is a scan in progress");
        // Only a session opened for this check is given up; one held before belongs to the scan
        // being followed.
        if (opened) scanner_->closeSession(false);
    } else {
        HALVO_LOG(kNormal, u"Closing scan session");
        scanner_->closeSession(true);
        retained_ = false;
    }
}

// Uses the held session, such as one retained after a scan, or opens one just for the report and
// closes it afterwards.
void ScanActivityTask::doReportThreats() {
    auto scan = scanner();
    if (!scan) return;
    bool opened = false;
    {
        std::lock_guard lock(scanner_mutex_);
        if (!scan->hasSession()) {
            if (!scan->openExisting()) {
                HALVO_LOG(kInformation, u"Skip reporting threats as there is no active ODS session");
                return;
            }
            opened = true;
        }
    }
    const std::int64_t now = now_seconds();
    // No scan is timed here, so start and end are the same moment.
    scan->updateScanSummary(now, now, false);
    if (opened) closeSession(false);
}

// Common exit for progress. The status values passed in this code are 0 when following begins, 1
// resumed, 2 paused, 3 failed, 4 cancelled and 5 ended; a refresh passes the scanner's own status.
void ScanActivityTask::onProgress(std::int32_t status, const ScanProgressRecord& r) {
    HALVO_LOG(kNormal, u"Virus scan progress. Status: %d, progress: %ld%%", status, static_cast<long>(r.progress));
    ScanProgressResponse record(status, r.progress);
    record.setInt(u"items_scanned", r.scanned);
    record.setInt(u"issues_found", r.found);
    record.setInt(u"issues_resolved", r.resolved);
    record.setString(u"scanning_container", u"");
    record.setString(u"scanning_item", r.current_item);
    record.setString(u"scan_type", r.scan_type);
    record.setBool(u"can_pause", r.can_pause);
    if (task_courier_) task_courier_->postMessage(record);
}

void ScanActivityTask::onScanResumed(const ScanProgressRecord& record) { onProgress(1, record); }
void ScanActivityTask::onScanPaused(const ScanProgressRecord& record) { onProgress(2, record); }

void ScanActivityTask::onSummary(const ScanProgressRecord& r, bool cancelled) {
    HALVO_LOG(kNormal, u"Virus scan summary. Files scanned: %ld, issues found: %ld, issues resolved: %ld",
              static_cast<long>(r.scanned), static_cast<long>(r.found), static_cast<long>(r.resolved));
    // A cancelled scan is recorded with 2, any other with 0.
    ScanSummaryResponse results(cancelled ? 2 : 0, r.scanned, r.found, r.resolved);
    if (task_courier_) task_courier_->saveMessage(results, false);
}

void ScanActivityTask::onPUPBlocked(std::int32_t id, const std::u16string& name,
                                    const std::vector<std::u16string>& locations) {
    HALVO_LOG(kNormal, u"On PUP blocked. ID: %ld, name: %s", static_cast<long>(id), name);
    // Ids are sent unsigned, so an id of -1 goes out as 4294967295.
    BlockedPUPResponse record(static_cast<std::uint32_t>(id), name, locations);
    if (task_courier_) task_courier_->postMessage(record);
}

namespace {
// The suite's threat type of a server infection type; -1 for none.
std::int32_t threat_type(std::int32_t type) { return type >= 1 && type <= 4 ? type - 1 : -1; }
}  // namespace

void ScanActivityTask::onThreatNotCleaned(std::int32_t type, std::int32_t id, bool reboot,
                                          const std::vector<std::u16string>& names,
                                          const std::vector<std::u16string>& locations) {
    HALVO_LOG(kNormal, u"On threat not cleaned. ID: %ld, type: %ld, reboot: %d", static_cast<long>(id),
              static_cast<long>(type), reboot ? 1 : 0);
    // Server types 1 to 4 become 0 to 3. A type of 5 gives -1, and the method returns before
    // either the reboot message or the threat record is sent.
    const std::int32_t mapped = threat_type(type);
    if (mapped < 0) {
        HALVO_LOG(kError, u"Failed to report threat-not-cleaned due to unsupported type: %ld", static_cast<long>(type));
        return;
    }
    if (reboot && task_courier_) {
        RebootRequiredResponse required;
        task_courier_->saveMessage(required, true);
    }
    ThreatNotCleanedResponse record(mapped, static_cast<std::uint32_t>(id), reboot, names, locations);
    if (task_courier_) task_courier_->postMessage(record);
}

// Unlike onThreatNotCleaned, this drops no finding: an unknown type is sent as 0 and an unknown
// status as 3, each with an error in the log.
void ScanActivityTask::onThreatFound(std::int32_t item_number, std::int32_t type, std::int32_t status, std::int32_t id,
                                     bool reboot, const std::u16string& name, const std::u16string& location) {
    HALVO_LOG(kNormal, u"On threat found. ID: %ld, type: %ld, reboot: %d", static_cast<long>(id),
              static_cast<long>(type), reboot ? 1 : 0);
    std::int32_t mapped = threat_type(type);
    if (mapped < 0) {
        HALVO_LOG(kError, u"Report infection as 'virus' due to its unsupported type: %ld (%s)", static_cast<long>(type),
                  ODSScanner::infectionTypeName(type));
        mapped = 0;
    }
    std::int32_t threat_status = 3;
    // Folds the server's many status codes into five: 7 becomes 1 and 14 becomes 4, while an
    // unlisted code such as 10 keeps the initial 3.
    switch (status) {
        case 1: threat_status = 3; break;
        case 2: case 7: case 8: threat_status = 1; break;
        case 3: case 6: case 12: case 14: case 97: case 999: threat_status = 4; break;
        case 4: case 13: threat_status = 0; break;
        case 5: case 9: threat_status = 2; break;
        default:
            HALVO_LOG(kError, u"Report infection as 'detected' due to its unsupported status: %ld (%s)",
                      static_cast<long>(status), ODSScanner::infectionStatusName(status));
    }
    if (reboot && task_courier_) {
        RebootRequiredResponse required;
        task_courier_->saveMessage(required, true);
    }
    // The id travels as decimal text of its unsigned value, so -1 is sent as "4294967295".
    ODSThreat record(static_cast<std::uint32_t>(item_number),
                     host::text::to_utf16(std::to_string(static_cast<std::uint32_t>(id))), mapped, name, location,
                     threat_status);
    if (task_courier_) task_courier_->postMessage(record);
}

}  // namespace Orvik
