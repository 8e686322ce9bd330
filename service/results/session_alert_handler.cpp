/*
 * Turns on-access scan results into history entries and user prompts. HandleScanResult filters
 * events on the caller's thread and queues those whose action mask allows a prompt; the rest are
 * treated as blocked scripts and handled at once. One worker takes records in order, logs each
 * before prompting, then tells the handler of the chosen session or falls back to the alert
 * manager. The queue, its flags and its condition variables live in a shared state object, which
 * lets an exit handler drain them. At stop, records still waiting are logged without a prompt.
 */
#include "service/results/session_alert_handler.h"

#include <algorithm>
#include <chrono>

#include "host/com/com.h"
#include "service/ComponentManager/com_utils.h"
#include "service/ComponentManager/component.h"
#include "service/ComponentManager/kol_log.h"
#include "service/Utils/exit_handlers.h"
#include "service/Utils/user_token.h"
#include "service/results/alert_kinds.h"
#include "service/results/infection_alerter.h"
#include "service/results/security_history.h"
#include "service/Utils/service_folders.h"
#include "service/suite_com/orq_telemetry.h"

namespace halvo {

using qvsuite::OASAlertRecord;

namespace {

constexpr const char16_t* kProductId = u"Orq";
constexpr const char16_t* kFeatureIdentifier = u"74A6CC87-4E0B-4150-8F44-768707F8E859";
constexpr DWORD kSessionFlags = 3;

// The script-block history entry: one infection named after the detection, status 1.
void log_script_block(const std::u16string& detection_name) {
    // Goes straight to the logger, without ObLogReport's mapping or an infection report. With no
    // logger the entry is dropped quietly.
    auto logger = get_security_history_logger();
    if (!logger) return;
    // The infection needs a pointer to writable text, hence the copy. The name, infection and
    // record are all locals, so the pointers hold only for the duration of the log_report call.
    std::u16string name = detection_name;
    qvsuite::OASInfection infection{};
    infection.type = 1;
    infection.name = name.data();
    infection.cleanable = 0;
    infection.hash_list = nullptr;
    OASAlertRecord record{};
    record.id = 0;
    record.object_type = 1;
    record.file_name = nullptr;
    record.process_name = nullptr;
    record.infection_count = 1;
    record.infections = &infection;
    record.status = 1;
    // log_report takes the address of a pointer to the record, so a named pointer is needed.
    OASAlertRecord* pointer = &record;
    logger->log_report(1, &pointer);
}

// False sends the alert to the alert manager instead. For session 0xFFFFFFFF no lookup is made and
// handler is left untouched.
bool permit_event(const session_alert_options& options, std::uint32_t session, std::uint32_t feature,
                  IQvObOASEvent** handler) {
    if (session == 0xFFFFFFFFu) {
        KOL_LOG(1, u"Notify skipped for event [Session: %lu][Feature: %lu]", session, feature);
        return false;
    }
    KOL_LOG(1, u"Attempting to notify for event [Session: %lu][Feature: %lu]", session, feature);
    return options.find_handler(session, feature, handler);
}

}  // namespace

// Held by shared_ptr, apart from the handler, so that an exit handler can still reach it. lock
// guards queue, stop and busy; report is set before the worker starts and is only read afterwards.
// wake is for the worker, idle for wait_idle.
struct InfectionYssHandler::state {
    std::mutex lock;
    std::condition_variable wake;
    std::condition_variable idle;
    std::deque<std::unique_ptr<queued_record>> queue;
    bool stop = false;
    // True while the worker holds a record it has taken off the queue; an empty queue alone does
    // not mean that the work is done.
    bool busy = false;
    std::function<std::error_code(const OASAlertRecord&, const alert_item&)> report;

    // Takes every queued record off the queue and stops the worker; records them without
    // prompts. Runs at destruction and from the process's exit handlers.
    void drain() {
        std::deque<std::unique_ptr<queued_record>> left;
        {
            std::lock_guard guard(lock);
            stop = true;
            // The records are moved out under the lock and logged after it, so slow reporting
            // blocks nobody. A second drain finds the queue empty and logs nothing.
            left.swap(queue);
        }
        // Both sides must see stop: the worker to leave its loop, wait_idle to return before its
        // timeout.
        wake.notify_all();
        idle.notify_all();
        if (!left.empty())
            KOL_LOG(2, u"Recording %zu queued detections at stop; their session alerts are dropped", left.size());
        for (auto& record : left) detail::log_event(*record, report);
    }
};

namespace detail {

// Writes the infection report and the history entry, at most once per record. Reached from the
// worker, from drain and from HandleScanResult when a record cannot be queued.
HRESULT log_event(InfectionYssHandler::queued_record& record,
                  const std::function<std::error_code(const OASAlertRecord&, const alert_item&)>& report) {
    if (record.logged) return 0;
    // Set before the work, so a failed attempt is not repeated by a later call.
    record.logged = true;
    const auto feature = feature_from_policy(record.event.Policy);
    if (!feature) return E_FAIL;
    alert_item item;
    if (!build_item(record.event, item)) {
        // Needed on this path as well as on the normal one, since the item is handed over whether
        // or not it was completed.
        free_item(item);
        return 0;
    }
    if (*feature == 1 || *feature == 6 || *feature == 8) {
        std::error_code e = report ? report(*item.alert(), item) : ObInfectionReportImpl(*item.alert(), item);
        // A failed infection report is only logged; the history entry below is still attempted.
        if (e.value()) KOL_LOG(4, u"Failed to log OAS alert in infection report");
    }
    // Features that ObLogReport does not map return true, so they pass here without a message.
    if (!ObLogReport(item.record, *feature)) KOL_LOG(4, u"Failed to log OAS alert in log report");
    KOL_LOG(3, u"Completed logging new OAS alert event");
    free_item(item);
    return 0;
}

// The default for options_.find_handler. True means that handler holds a reference which the
// caller must release; on false it is null, provided handler itself was not null.
bool find_session_handler(std::uint32_t session, std::uint32_t feature, IQvObOASEvent** handler) {
    if (!handler) return false;
    *handler = nullptr;
    if (feature != 1 && feature != 6 && feature != 8) {
        KOL_LOG(4, u"Unknown feature id %lu", feature);
        return false;
    }
    auto broker =
        com_utils::make_co_instance<qvsuite::IQvEventBroker>(qvsuite::CLSID_QVGenSettings, CLSCTX_ALL, true);
    if (broker.error.value() || !broker.object) return false;
    DWORD found = 0;
    const HRESULT hr = broker.object->FindHandler(kProductId, kFeatureIdentifier, kSessionFlags, session,
                                                  IQvObOASEvent::iid, reinterpret_cast<void**>(handler), &found);
    if (FAILED(hr)) {
        KOL_LOG(4, u"Failed to FindHandler(session id:%lu, feature:%s, session flags:0x%lx)", session,
                kFeatureIdentifier, kSessionFlags);
        // A failed call may still have filled the pointer, so it is released before being cleared.
        if (*handler) (*handler)->Release();
        *handler = nullptr;
        return false;
    }
    // A successful call can still find nobody, and that counts as no handler.
    return *handler != nullptr;
}

}  // namespace detail

InfectionYssHandler::InfectionYssHandler() : InfectionYssHandler(session_alert_options{}) {}

// Fills each empty option with the real function, so tests can replace them singly. All of this
// must come before the worker starts, because it reads the options without a lock.
InfectionYssHandler::InfectionYssHandler(session_alert_options options) : options_(std::move(options)) {
    if (!options_.active_sessions) options_.active_sessions = [] { return get_active_session_ids(); };
    if (!options_.find_handler) options_.find_handler = &detail::find_session_handler;
    if (!options_.script_blocked_alert)
        options_.script_blocked_alert = [](std::u16string_view path) { return show_script_blocked_alert(path); };
    if (!options_.post_detection_report) options_.post_detection_report = &send_telemetry_for_orq_post_detection;
    if (!options_.manager_alert) {
        manager_alerts_ = std::make_unique<oas_manager_alerts>();
        // The lambda keeps a bare pointer to manager_alerts_. That holds because the destructor
        // joins the worker, which makes these calls, before it resets the object.
        options_.manager_alert = [alerts = manager_alerts_.get()](std::u16string_view path, std::u16string_view threat,
                                                                  UINT outcome, auto answered) {
            return alerts->show(path, threat, outcome, std::move(answered));
        };
    }
    // With a limit of 0, the test size >= max_queue would hold for an empty queue and no event
    // would ever get a prompt.
    if (options_.max_queue == 0) options_.max_queue = 1;
    prompts_ = std::make_unique<SessionPrompts>(options_.max_items_per_session);
    state_ = std::make_shared<state>();
    // A copy of its own, since drain can run without access to the handler's options.
    state_->report = options_.infection_report;
    if (options_.drain_at_exit) {
        // The service ends through quick exit, which runs no destructor: the queue is
        // drained from the exit handlers instead. Handlers are never removed, so it holds
        // the state weakly.
        std::weak_ptr<state> weak = state_;
        register_exit_handler(
            [weak] {
                // lock() keeps the state alive for the whole drain; if the handler has already
                // gone, nothing is done.
                if (auto s = weak.lock()) s->drain();
            },
            u"InfectionYssAlertComponent");
    }
    // Last, because the worker uses the options, the prompts and the state from its first moment.
    worker_ = std::thread([this] { worker(); });
}

InfectionYssHandler::~InfectionYssHandler() {
    {
        std::lock_guard guard(state_->lock);
        // Set under the lock, so the worker cannot test the flag, miss the notification and then
        // sleep for good.
        state_->stop = true;
    }
    state_->wake.notify_one();
    if (worker_.joinable()) worker_.join();
    // The worker leaves as soon as it sees stop, even with records waiting. Draining after the
    // join logs those, with no other thread still working on the queue.
    state_->drain();
    manager_alerts_.reset();  // no answer reaches the enumerators after this
    prompts_.reset();
}

// Does not count the record the worker is processing.
std::size_t InfectionYssHandler::queued() const {
    std::lock_guard guard(state_->lock);
    return state_->queue.size();
}

// False means a timeout. A stop also gives true, even if the worker is still busy, so true does
// not prove that every record was prompted.
bool InfectionYssHandler::wait_idle(std::uint32_t timeout_ms) const {
    std::unique_lock guard(state_->lock);
    return state_->idle.wait_for(guard, std::chrono::milliseconds(timeout_ms),
                                 [&] { return (state_->queue.empty() && !state_->busy) || state_->stop; });
}

void InfectionYssHandler::HandleScanResult(std::shared_ptr<IFileSensorEvent> event) {
    if (!event) {
        KOL_LOG(2, u"Empty event pointer");
        return;
    }
    if (is_on_demand(*event)) return;
    // A fully repaired object may no longer count as infected but still deserves an alert, so
    // either condition lets the event through.
    if (!event->IsInfected() && event->GetReaction() != scan_reaction::COMPLETE_REPAIR) {
        const char16_t* path = event->GetObjectPath();
        KOL_LOG(1, u"Ignoring event '%s', not infected and no reaction", path ? path : u"");
        return;
    }
    const std::uint64_t allowed = event->GetActionMask();
    // Either of the two bits is enough: masks 0x2, 0x4 and 0x6 go to the queue, while 0x1 and 0
    // take the script path below.
    if (allowed & 0x6) {
        // Built before the lock is taken, so the lock covers little more than the test and the
        // push.
        auto record = std::make_unique<queued_record>(queued_record{EGX::egx_event(*event)});
        record->outcome = outcome_text_id(reported_reaction(*event));
        std::unique_lock guard(state_->lock);
        // stop is tested under the same lock as the push, so no record can slip in after drain has
        // emptied the queue. With max_queue 1 and one record waiting, the next one is logged
        // without a prompt.
        if (state_->queue.size() >= options_.max_queue || state_->stop) {
            guard.unlock();
            // The history entry and the report are never lost to a burst: only the prompt.
            KOL_LOG(2, u"Session alert queue is full (%zu): recording '%s' without a session alert",
                    options_.max_queue, record->event.ObjName);
            detail::log_event(*record, options_.infection_report);
            return;
        }
        state_->queue.push_back(std::move(record));
        guard.unlock();
        // Sent after unlocking, so the worker does not wake only to wait for the lock.
        state_->wake.notify_one();
        // 0xFFFFFFFF is INFINITE, which asks COM for its default unload delay rather than an
        // immediate unload.
        CoFreeUnusedLibrariesEx(0xFFFFFFFFu, 0);
        return;
    }
    const char16_t* path = event->GetObjectPath();
    // Runs on the caller's thread. A failed alert is reported, and the history entry is written
    // all the same.
    std::error_code e = options_.script_blocked_alert(path ? path : u"");
    if (e.value())
        report_error(e, u"show_script_blocked_alert(pEvent->GetObjectPath())", HALVO_LOG_SITE_FILE,
                     HALVO_LOG_SITE_FUNCTION, __LINE__);
    log_script_block(event->GetThreatName());
}

void InfectionYssHandler::worker() {
    std::unique_lock guard(state_->lock);
    while (!state_->stop) {
        if (!state_->queue.empty()) {
            std::unique_ptr<queued_record> record = std::move(state_->queue.front());
            state_->queue.pop_front();
            // Set in the same locked step as the pop; otherwise wait_idle could see an empty queue
            // and no work in progress.
            state_->busy = true;
            // Sending can be slow, so the lock is released and new events can queue meanwhile.
            guard.unlock();
            try {
                send_alert(*record);
                const auto status = record->event.StatusType;
                // Sent after the alert. A failure code from send_alert does not prevent it, but an
                // exception does.
                if (status == 2 || status == 4 || status == 5) options_.post_detection_report();
            } catch (const std::exception& ex) {
                KOL_LOG(4, u"Session alert failed: %hs", ex.what());
            } catch (...) {
                // An exception leaving a thread function would end the process, so nothing may
                // pass this point.
                KOL_LOG(4, u"Session alert failed");
            }
            // Destroyed before the lock is taken again, to keep the locked part short.
            record.reset();
            guard.lock();
            state_->busy = false;
            state_->idle.notify_all();
            continue;
        }
        state_->idle.notify_all();
        // The predicate covers spurious wake-ups and records pushed before the wait began.
        state_->wake.wait(guard, [&] { return !state_->queue.empty() || state_->stop; });
    }
}

HRESULT InfectionYssHandler::send_alert(queued_record& record) {
    // Logged first, so that history does not depend on any of the prompting steps below.
    detail::log_event(record, options_.infection_report);

    std::uint32_t session = record.event.SessionId;
    auto active = options_.active_sessions();
    if (!active.ok() || active.value.empty()) {
        KOL_LOG(2, u"No active sessions currently that match the source session id - alert may not show");
    } else if (active.value.size() == 1) {
        KOL_LOG(1, u"Only one session is active - showing alert in active session");
        // A single active session wins over the event's own: source 0 with only session 2 active
        // goes to 2. With 2 and 3 active, source 3 stays 3, and source 0 stays 0 with a warning.
        session = active.value.front();
    } else if (std::find(active.value.begin(), active.value.end(), session) == active.value.end()) {
        KOL_LOG(2, u"No active sessions currently that match the source session id - alert may not show");
    }

    const auto feature = feature_from_policy(record.event.Policy);
    if (!feature) {
        KOL_LOG(4, u"Failed to get feature type for policy: '%s'", record.event.Policy);
        return E_FAIL;
    }
    std::uint32_t item_feature = 0;
    CVyrObAnnAlert* enumerator = nullptr;
    LONG id = 0;
    // Places the detection in the session's list and yields the enumerator, which is released on
    // each path below. No prompt to give is not treated as an error.
    const bool notify = prompts_->Locate(record.event, session, &item_feature, &enumerator, &id);
    if (!notify) {
        KOL_LOG(4, u"Failed to locate session alert for id '%lu'", session);
        if (enumerator) enumerator->Release();
        return S_OK;
    }
    HRESULT result = S_OK;
    IQvObOASEvent* handler = nullptr;
    if (permit_event(options_, session, *feature, &handler)) {
        if (!prompts_->Notify(session, handler, enumerator)) {
            KOL_LOG(4, u"Failed to notify session for id '%lu'", session);
            result = E_FAIL;
            // The result stays E_FAIL even if the alert manager then shows the alert.
            alert_through_manager(record, enumerator, id);  // a handler that cannot be told is none
        }
    } else {
        alert_through_manager(record, enumerator, id);
    }
    if (handler) handler->Release();
    if (enumerator) enumerator->Release();
    return result;
}

void InfectionYssHandler::alert_through_manager(const queued_record& record, CVyrObAnnAlert* enumerator, LONG id) {
    if (!enumerator) return;
    KOL_LOG(3, u"No session's handler takes the alert of '%s': it waits at the alert manager", record.event.ObjName);
    // send_alert releases its own reference when it returns, while the answer may come much later.
    // This extra one belongs to held, and copies of the callback share it, so it is released once,
    // with the last copy.
    enumerator->AddRef();
    std::shared_ptr<CVyrObAnnAlert> held(enumerator, [](CVyrObAnnAlert* e) { e->Release(); });
    // Answered or timed out, the alert was the item's prompt: the item goes, so that a later
    // detection of the object is told again rather than merged into an item no one reads.
    auto answered = [held, id, path = record.event.ObjName](const std::u16string& answer) {
        LONG status = 0;
        held->Remove(id, &status);
        KOL_LOG(3, u"The on-access alert of '%s' was answered '%s'", path, answer);
    };
    // An outcome of 0 means that none was set, and the general text is used.
    const UINT outcome = record.outcome ? record.outcome : alert_text::outcome_other;
    if (std::error_code e = options_.manager_alert(record.event.ObjName, record.event.InfectName, outcome, answered))
        KOL_LOG(2, u"The on-access alert of '%s' could not be shown through the alert manager: %hs",
                record.event.ObjName, e.message());
}

}  // namespace halvo
