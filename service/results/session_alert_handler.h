// The session-alert handler ("InfectionYssAlertComponent"): for every on-access or AMSI
// detection it records the security-history entry and the infection report, adds the
// detection to the alert enumerator of the user's session and asks the session's handler
// (found through the suite's event broker) to show it. A script blocked in a stream scan
// raises the script-blocked alert instead. The work on COM objects runs on one worker
// thread fed by a bounded queue, so scan threads never wait on the suite's servers.
//
// A detection that no session's handler takes (no session on the machine: servers,
// containers; no handler registered in it; or one that cannot be told, its process gone)
// is shown through the alert manager, where administrators list and answer it; its
// answer (or its time-out) removes the item from the session's enumerator, as a
// session's reader does once it has shown it.
//
// Nothing is lost to a stop: records still queued when the service stops (the handler is
// destroyed, or the process ends through its exit handlers, where no destructor runs)
// get their history entry and report; only their prompts are dropped. A full queue
// likewise records the detection on the calling thread and drops only the prompt.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "host/win/types.h"
#include "service/Utils/result.h"
#include "service/results/egx_event.h"
#include "service/results/oas_alert_enumerator.h"
#include "service/results/result_handler.h"

namespace halvo {

class oas_manager_alerts;

struct session_alert_options {
    // Detections waiting for the worker; more are recorded at once, without a prompt.
    std::size_t max_queue = 1024;
    std::size_t max_items_per_session = CVyrObAnnAlert::kDefaultMaxItems;
    // The sessions in the active connect state (default get_active_session_ids).
    std::function<result<std::vector<std::uint32_t>>()> active_sessions;
    // The session's handler of a feature, with a reference (default: the event broker).
    std::function<bool(std::uint32_t session, std::uint32_t feature, IQvObOASEvent** handler)> find_handler;
    // The script-blocked alert (default show_script_blocked_alert).
    std::function<std::error_code(std::u16string_view path)> script_blocked_alert;
    // The infection report (default ObInfectionReportImpl).
    std::function<std::error_code(const qvsuite::OASAlertRecord&, const alert_item&)> infection_report;
    // The post-detection telemetry report (default send_telemetry_for_orq_post_detection).
    std::function<void()> post_detection_report;
    // The alert through the alert manager of a detection no session's handler took: the
    // path, the detection name and the outcome text id; `answered` runs once with the
    // answer (default: an oas_manager_alerts of the handler's own).
    std::function<std::error_code(std::u16string_view path, std::u16string_view threat, UINT outcome,
                                  std::function<void(const std::u16string& answer)> answered)>
        manager_alert;
    // Registers the drain of queued records with the process's exit handlers.
    bool drain_at_exit = true;
};

class InfectionYssHandler final : public IScanResultHandler {
public:
    InfectionYssHandler();
    explicit InfectionYssHandler(session_alert_options options);
    ~InfectionYssHandler() override;

    std::u16string GetName() const override { return u"InfectionYssAlertComponent"; }
    void Shutdown() override {}
    void HandleScanResult(std::shared_ptr<IFileSensorEvent> event) override;

    struct queued_record {
        EGX::egx_event event;
        bool logged = false;
        UINT outcome = 0;  // the outcome text id of the alert manager's alert (0: "detected")
    };
    HRESULT send_alert(queued_record& record);

    // Tests.
    SessionPrompts& prompts() { return *prompts_; }
    std::size_t queued() const;
    // Waits until the worker has taken every record and finished the one in hand.
    bool wait_idle(std::uint32_t timeout_ms) const;

    struct state;

private:
    void worker();

    // Shows the record's alert through the alert manager; its answer removes item `id` from
    // the enumerator.
    void alert_through_manager(const queued_record& record, CVyrObAnnAlert* enumerator, LONG id);

    session_alert_options options_;
    std::unique_ptr<oas_manager_alerts> manager_alerts_;
    std::unique_ptr<SessionPrompts> prompts_;
    std::shared_ptr<state> state_;
    std::thread worker_;
};

namespace detail {
// Writes the record's history entry and infection report once (the flag).
HRESULT log_event(InfectionYssHandler::queued_record& record,
                  const std::function<std::error_code(const qvsuite::OASAlertRecord&, const alert_item&)>& report);
// The suite's handler of a feature in a session, through the event broker QVGenSettings.
bool find_session_handler(std::uint32_t session, std::uint32_t feature, IQvObOASEvent** handler);
}  // namespace detail

}  // namespace halvo
