// The scan queue's side requests: rootkit scans asked for on the bus, background-scan
// actions, behavioural detections and cloud look-ups of other modules.
#include <exception>
#include <functional>

#include "host/process/impersonation.h"
#include "host/sync/sync.h"
#include "service/ComponentManager/kol_log.h"
#include "service/Utils/telemetry_helper.h"
#include "service/onaccess/scan_queue.h"

namespace halvo {

// Turns requests other than file events into queue jobs, and answers a few small ones on the
// caller's own thread. A rootkit or L2BL request carries a completion event, set when its job ends
// or is skipped, so a waiter learns that the request is over, not that it succeeded. A rootkit
// scan that finds an infection launches an L2BL scan inside the same job. Launches and cancels
// share the counter l2bl_asked_, which is read when a request is made rather than when its job
// runs. Behavioural detections become a scan result that goes through run_final and then to
// telemetry.
RootKitEvent::RootKitEvent(bool run_background, bool start_scan, bool content)
    : run_background_scan(run_background),
      start(start_scan),
      content_only(content),
      completion(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

RootKitEvent::~RootKitEvent() {
    // Jobs hold the request through a shared_ptr, so the handle stays open until the last holder
    // lets go. It is null if CreateEventW failed, hence the test here and before each SetEvent.
    if (completion) CloseHandle(completion);
}

namespace {
// A side request handed in by a thread that acts for a user (a scan that user asked for)
// runs as that user, as a file event does; when the switch fails it does nothing and
// `skipped` releases its waiter.
std::function<void()> as_handing_thread(std::function<void()> job, std::function<void()> skipped) {
    // The identity belongs to the calling thread, so it must be read here, before the job moves to
    // another one. Without impersonation the job is returned as it is and `skipped` is never used.
    auto who = host::process::thread_impersonation();
    if (!who) return job;
    return [job = std::move(job), skipped = std::move(skipped), who = std::move(*who)] {
        host::process::ImpersonationScope as_user(who);
        if (as_user.active()) {
            job();
            return;
        }
        KOL_LOG(4, u"Cannot act as uid %u (error %d) for its request: not running it", static_cast<unsigned>(who.uid),
                as_user.error());
        skipped();
    };
}
}  // namespace

// A missing sender is refused. Otherwise root, admin or the service flag is enough by itself; an
// ordinary uid without the flag fails.
bool is_allowed_command_sender(const std::optional<host::bus::SenderIdentity>& sender) {
    // A service name alone proves nothing: any user may claim one that is not reserved.
    return sender && (sender->is_root() || sender->is_admin() || (sender->flags & host::bus::kSenderService) != 0);
}

void ScanQueue::on_rootkit_topic(bool start, const std::optional<host::bus::SenderIdentity>& sender) {
    const char16_t* topic = start ? u"kol.start_rootkit_scan" : u"kol.stop_rootkit_scan";
    if (!is_allowed_command_sender(sender)) {
        // A sender that is absent is logged as uid -1.
        KOL_LOG(2, u"Ignoring '%ls' from uid %ld: not an allowed sender", topic,
                sender ? static_cast<long>(sender->uid) : -1L);
        return;
    }
    if (start) {
        auto request = std::make_shared<RootKitEvent>(true, true, false);
        // A start takes two jobs: this one only queues the second, which scans. The identity is
        // therefore taken from the thread running this job, not from the bus thread. A stop needs
        // one job and no identity.
        add_job(false, [this, request] { HandleRootkitScanEvent(request); });
    } else {
        auto request = std::make_shared<RootKitEvent>(false, false, false);
        add_job(false, [this, request] { DoRootkitScan(request); });
    }
}

bool ScanQueue::HandleRootkitScanEvent(std::shared_ptr<RootKitEvent> request) {
    return add_job(false, as_handing_thread([this, request] { DoRootkitScan(request); },
                                            [request] {
                                                if (request && request->completion) SetEvent(request->completion);
                                            }));
}

void ScanQueue::DoRootkitScan(std::shared_ptr<RootKitEvent> request) {
    if (!request) {
        KOL_LOG(4, u"pEvent pointer is null");
        return;
    }
    // This shared_ptr keeps the scanner alive for the whole scan, as `engine` is only a raw
    // pointer into it.
    std::shared_ptr<IFileScanner> found;
    for (const auto& [kind, scanner] : file_scanners_)
        if (kind == scanner_type::RiRiduda) found = scanner;
    auto* engine = dynamic_cast<RIRidudaScanner*>(found.get());
    // The cast gives null both for a missing scanner and for one of another type, so `found` is
    // tested first to tell the two apart in the log.
    if (!found) {
        KOL_LOG(4, u"AVEngine is not loaded to start/stop rootkit scan");
    } else if (!engine) {
        KOL_LOG(4, u"AVEngine is null, it->instance:0x%p", static_cast<const void*>(found.get()));
    } else if (request->start) {
        KOL_LOG(1, u"RootKit Scan started, m_bRunL2BLScan=%ls, m_dat_only=%ls",
                request->run_background_scan ? u"true" : u"false", request->content_only ? u"true" : u"false");
        ScanResult result;
        engine->ScanRootkit(result, request->content_only);
        if (result.is_infected() && request->run_background_scan) {
            KOL_LOG(4, u"Found infected item during RootitScan, So starting L2BL scan");
            L2BLEvent launch{0, CreateEventW(nullptr, FALSE, FALSE, nullptr), GetCurrentProcessId()};
            // This is already a job, so the launch is stamped and run directly instead of being
            // queued through HandleL2BLScanEvent.
            stamp(launch);
            DoL2BLScanAction(launch);
            // Closing at once is fine because DoL2BLScanAction passes on only the process id and
            // ticket, never the handle.
            if (launch.completion) CloseHandle(launch.completion);
        }
    } else {
        KOL_LOG(1, u"Cancelling rootkit scan");
        engine->CancelRootKit();
    }
    // Every branch above falls through to here, so a waiter is released even when no engine was
    // found.
    if (request->completion) SetEvent(request->completion);
}

bool ScanQueue::HandleL2BLScanEvent(std::shared_ptr<L2BLEvent> action) {
    if (!action) {
        KOL_LOG(2, u"L2BLEventPtr is null");
        return false;
    }
    // Stamping before queuing fixes the ticket by the order of asking, whatever order the jobs run
    // in.
    stamp(*action);
    return add_job(false, as_handing_thread([this, action] { DoL2BLScanAction(*action); },
                                            [action] {
                                                if (action->completion) SetEvent(action->completion);
                                            }));
}

// A launch takes a new number and a cancel the latest one given out. With l2bl_asked_ at 4, a
// launch gets 5, a cancel after it also 5, and the next launch 6, so the cancel can be told from
// the later launch. Other actions keep their ticket untouched.
void ScanQueue::stamp(L2BLEvent& action) {
    if (action.action == 0)
        action.ticket = ++l2bl_asked_;
    else if (action.action == 1)
        action.ticket = l2bl_asked_.load();
}

void ScanQueue::DoL2BLScanAction(const L2BLEvent& action) {
    // The requester waits for the completion: it is signalled on every way out.
    struct Signal {
        HANDLE event;
        ~Signal() {
            if (event) SetEvent(event);
        }
    } signal{action.completion};
    if (!rvn_) {
        KOL_LOG(4, u"RVN Interface is null");
        return;
    }
    switch (action.action) {
        case 0:
            KOL_LOG(1, u"m_pRvn->LaunchL2BLScan()");
            rvn_->LaunchL2BLScan(action.process_id, action.ticket);
            break;
        case 1:
            KOL_LOG(1, u"m_pRvn->CancelL2BLScan()");
            rvn_->CancelL2BLScan(action.ticket);
            break;
        case 2:
            // A failed pause or resume shows only in the log; the completion is signalled just the
            // same.
            if (rvn_->PauseL2BLScan(false))
                KOL_LOG(1, u"PauseL2BLScan() successful");
            else
                KOL_LOG(3, u"PauseL2BLScan() FAILED");
            break;
        case 3:
            if (rvn_->ResumeL2BLScan(true))
                KOL_LOG(1, u"ResumeL2BLScan SUCCESSFUL");
            else
                KOL_LOG(3, u"ResumeL2BLScan FAILED");
            break;
        // An unknown action does nothing, yet still releases its waiter.
        default: break;
    }
}

bool ScanQueue::HandleKestrinDetection(std::shared_ptr<IFileSensorEvent> event, const kestrin_detection& detection) {
    if (!event) return false;
    // The event pointer and the detection are captured by value, since the job may run after the
    // caller's reference is gone.
    return add_job(false, [this, event, detection] {
        // Exceptions end here, so a failed detection is logged with its path and does not reach
        // whatever runs the job.
        try {
            ProcessKestrinDetection(event, detection);
        } catch (const std::exception& e) {
            KOL_LOG(4, u"Behavioural detection job for '%ls' failed: %hs", event->GetObjectPath(), e.what());
        } catch (...) {
            KOL_LOG(4, u"Behavioural detection job for '%ls' failed", event->GetObjectPath());
        }
    });
}

void ScanQueue::ProcessKestrinDetection(const std::shared_ptr<IFileSensorEvent>& event,
                                        const kestrin_detection& detection) {
    ScanResult result;
    result.UpdateUsingKestrinDetection(detection);
    if (rvn_) rvn_->UpdateReputationWithList(event, result);
    // The detection has been handled: no new monitoring for this event.
    event->SetActionMask(event->GetActionMask() & ~action_bits::behaviour_monitoring);
    // The result is attached and the mask cleared before run_final receives the event. Only the
    // monitoring bit is removed; the other action bits stay.
    event->AddScanResult(result);
    run_final(event, result);
    // The hook replaces the helper, so a detection is reported once, by one or the other.
    if (hooks_.telemetry_detection)
        hooks_.telemetry_detection(telemetry_component::livgard, item_type_of_source(event->GetSource()),
                                   static_cast<std::int32_t>(result.reputation), result.detection_name);
    else
        TelemetryHelper::send_kol_detection(telemetry_component::livgard, item_type_of_source(event->GetSource()),
                                            static_cast<std::int32_t>(result.reputation),
                                            result.detection_name.c_str());
}

void ScanQueue::handle_rvn_file_event(const PyxFileSensorEvent& event) {
    // Before the queue holds its reputation component there is nobody to tell. Every
    // process exit on the machine comes here, so the absence is said once.
    if (!rvn_) {
        // exchange returns the old value, so only the first of several simultaneous callers sees
        // false and logs.
        if (!rvn_absence_logged_.exchange(true)) KOL_LOG(3, u"RVNInterface pointer is null");
        return;
    }
    if (!rvn_->forward_system_event(event)) KOL_LOG(4, u"Failed to forward file event to RVN.");
}

void ScanQueue::forget_verdict(const std::u16string& path) {
    // The shared lock keeps cache_ from being swapped by an exclusive holder during the erase, but
    // lets other shared holders run alongside.
    std::shared_lock lock(cache_swap_);
    if (cache_) cache_->erase(path);
}

void ScanQueue::lookup_cloud_reputation(ktn_rep_lookup& request) {
    // Set first, so every early return below already reads as a miss.
    request.not_found = 1;
    if (!rvn_ || !request.path) return;
    auto event = std::make_shared<PyxFileSensorEvent>();
    if (!event->Init(std::u16string(request.path), 0)) return;
    // The look-up works on a copy, so a miss leaves the caller's value alone: 50 going in stays
    // 50, with not_found at 1.
    std::uint32_t reputation = request.reputation;
    if (rvn_->scan_cache_for_ktn_rep(event, reputation)) {
        request.reputation = reputation;
        request.not_found = 0;
    }
}

}  // namespace halvo
