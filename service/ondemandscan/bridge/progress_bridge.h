// The progress bridge ("Kol ODS Progress Bridge Component"): one per scan session of the
// on-demand scan COM server. Session calls become "kol." requests on the bus; the
// engine's replies and broadcasts ("core_response", "core_broadcast") become the bridge's
// scan cache, detections in the session's scan-result collection and progress
// notifications to the session's scan callback, all on the bridge's message thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/bus/identity.h"
#include "host/com/com.h"
#include "service/ComponentManager/answer_sender.h"
#include "service/ComponentManager/component.h"
#include "service/ComponentManager/consumer_bus.h"
#include "service/ods_com/ods_interfaces.h"
#include "service/ods_com/scan_active_monitor.h"
#include "service/ods_com/scan_results.h"
#include "service/ods_com/session_collaborators.h"

namespace Orvik {
class JSONParser;
}

namespace halvo {

// What a client's list of paths may cost the service: the elements read (empty ones
// too), the characters of one path and of all, and the time a client's collection has
// to enumerate itself.
struct path_list_limits {
    std::size_t max_elements = 1024;
    std::size_t max_path_chars = 32767;
    std::size_t max_total_chars = std::size_t{1} << 20;
    std::chrono::milliseconds max_time{10000};
};

// A VARIANT of paths (an array of BSTR or VARIANT, a collection with an enumerator, a
// reference to one of those; empty or null: no path) as a list. A list beyond the limits
// fails (E_INVALIDARG; a collection that took too long, HRESULT_FROM_WIN32(ERROR_TIMEOUT)).
HRESULT variant_to_path_list(const VARIANT& what, std::vector<std::u16string>& out,
                             const path_list_limits& limits = {});

// The engine's scan type for a session scan type; 7 for one the engine does not run.
std::int32_t toKolScanType(std::int32_t session_scan_type);
// The session's infection status for the engine's infected status.
std::int32_t toLegacyInfectedStatus(std::int32_t status);

class KolODSProgressBridge : public IComponent, public IKolODSProgressBridge, public CQvScanActiveMonitor::IQvCallback {
public:
    static constexpr const char16_t* kName = u"Kol ODS Progress Bridge Component";
    // The sender ids of the requests, one per kind; each bridge's requests carry its
    // kind's id followed by a suffix of the bridge's own (sender_for), so a bridge takes
    // only the answers to its own requests. The service answers these ids to itself only.
    static constexpr const char16_t* kStartSender = kol_sender_ids::kBridgeStartScan;
    static constexpr const char16_t* kScanFileSender = kol_sender_ids::kBridgeScanFile;
    static constexpr const char16_t* kPauseSender = kol_sender_ids::kBridgePauseScan;
    static constexpr const char16_t* kResumeSender = kol_sender_ids::kBridgeResumeScan;
    static constexpr const char16_t* kStopSender = kol_sender_ids::kBridgeStopScan;

    // How long things take; tests shorten them.
    struct timing {
        std::chrono::milliseconds delayed_end{5000};     // waiting for broadcasts after an early end
        std::chrono::milliseconds rcs_retry{100};        // before the next right-click start
        std::chrono::milliseconds synchronous{10000};    // a synchronous scan's wait
    };

    KolODSProgressBridge();
    ~KolODSProgressBridge() override;
    KolODSProgressBridge(const KolODSProgressBridge&) = delete;
    KolODSProgressBridge& operator=(const KolODSProgressBridge&) = delete;

    // Component operations.
    std::u16string GetName() const override { return kName; }
    void Shutdown() override;
    bool Initialize(ManagerRef manager);
    // As Initialize, with the given bus components.
    bool initialize_with(std::shared_ptr<IMessageBusPublisher> publisher,
                         std::shared_ptr<IMessageBusSubscriber> subscriber);
    // Nothing calls it: the message handling runs from Initialize on.
    virtual std::uint32_t Start() { return 0; }

    // Whose session this is. A bridge follows only the scans it started itself unless
    // its session is an administrator's (or the service's), whose bridge follows every
    // scan the engine runs. Set before the first scan; by default only its own.
    void set_follows_every_scan(bool every) override { follows_every_scan_ = every; }
    void set_timing(const timing& t) { timing_ = t; }

    // Session operations.
    bool SetCallback(host::com::ComPtr<IQvObScanCallback> callback) override;
    bool StartScan(std::int32_t scan_type, const VARIANT& what, std::uint32_t calling_pid) override;
    bool StopScan() override;
    bool PauseScan() override;
    bool ResumeScan() override;
    bool scan_synchronous(std::int32_t scan_type, const VARIANT& what, std::uint32_t calling_pid,
                          scan_finished_info_* info_out) override;
    std::int32_t IsPauseAllowed() const override { return cache_.m_pause_allowed; }
    std::int32_t IsSkipAllowed() const override { return cache_.m_skip_allowed; }
    std::int32_t IsPausingOrPaused() const override { return cache_.m_paused_or_pausing; }
    std::int32_t GetProgressPercentage() const override { return cache_.m_percent; }
    std::u16string GetCurrentFile() override;
    // The session's scan-result collection (the bridge holds one reference).
    CQvObScanResult* scan_result() const { return scan_result_.get(); }

    // The activity monitor's callbacks.
    HRESULT OnSystemActiveBegin() override;
    HRESULT OnSystemActiveEnd() override;

    // The sender id of this bridge's requests of a kind (one of the ids above).
    std::u16string sender_for(const char16_t* kind) const { return kind + own_suffix_; }

    // Waits until every message queued so far has been handled (false on time-out).
    bool wait_until_idle(std::chrono::milliseconds timeout);

    // One message as the bus hands it over (the bus's threads): queued for the message
    // thread when it comes from the service.
    void OnMessageReceived(const std::optional<host::bus::SenderIdentity>& sender, const std::u16string& message);

private:
    struct scan_cache {
        std::int32_t m_scan_type = 1;
        std::int32_t m_percent = 0;
        std::int32_t m_paused = 0;
        std::int32_t m_pause_allowed = 1;
        std::int32_t m_skip_allowed = 0;
        std::int32_t m_paused_or_pausing = 0;
        std::u16string m_current_item;
        std::int32_t m_finished = 0;
        std::int32_t m_progress = 0;
        std::int32_t m_scan_state = 0;
        bool m_infection_pending = false;
        std::int64_t m_start_time = 0;
        std::uint32_t m_scanned = 0;
    };
    struct rcs_entry {
        std::u16string location;
        std::uint32_t calling_pid = 0;
    };

    bool SendStartScanRequest(std::int32_t kol_type, const std::u16string& location, std::uint32_t calling_pid);
    bool SendFileScanRequest(const std::u16string& path, std::uint32_t calling_pid);
    bool RcsNextFile();
    void NotifyError();
    void NotifyProgress(std::int32_t id, VARIANT& info1, VARIANT& info2);
    // One notification, logged under its name; info2 is always empty.
    void notify(std::int32_t id, const char16_t* name, VARIANT info1 = empty_info());
    static VARIANT empty_info() {
        VARIANT v;
        VariantInit(&v);
        return v;
    }
    void OnScanResult();
    void OnScanning(const std::u16string& file);
    void OnInfectionDetected();
    void OnScanCompleted(bool cancelled);
    void OnScanPaused();
    void OnScanResumed();
    void OnScanInitializing();
    void OnScanError();
    void OnSetScanParameters(bool shutdown_on_complete);
    void OnGetScanParameters();

    // The message thread and the handlers (Part of the message thread only).
    void ProcessReceivedMessages();
    void MessageHandlerDispatcher(const std::u16string& message);
    void HandleStartScan();
    void HandleInfectedItems();
    void HandleScanProgress();
    void HandleScanCanceled();
    void HandleScanStopped();
    void HandleScanFinished();
    void HandleScanPaused();
    void HandleScanResumed();
    void HandleCoreResponse();
    void HandleRightClickScan();
    void handle_scan_end();
    bool handle_scan_end_synchronous();
    void handle_set_scan_parameters();
    void handle_get_scan_parameters();
    bool update_cache(const std::u16string& payload);
    bool IsSupportedMessage(const std::u16string& type) const;
    void DumpInternalState() const;
    // The held message's payload, parsed; none (logged with the texts given, each with
    // one "%s") when it is absent or does not parse.
    std::unique_ptr<Orvik::JSONParser> message_payload(std::u16string& text, const char16_t* absent,
                                                       const char16_t* bad);
    // The four flags of the scan cache, under cache_lock_.
    void set_flags(std::int32_t paused, std::int32_t pause_allowed, std::int32_t paused_or_pausing,
                   std::int32_t finished);
    // Schedules the next right-click start on the message thread after the retry delay.
    bool queue_rcs_next_file();
    void CallRcsNextFile();
    // Whether this session may stop, pause or resume the scan the engine runs (logged
    // when not): an administrator's any, another's only the one it started.
    bool steers_the_running_scan(const char16_t* what) const;
    // Every end of a scan: a synchronous scan still waiting is let go (its counts did not
    // come), and a bridge of its own scans follows the engine no longer.
    void scan_ended();
    // Dispatches the broadcasts held while this bridge's start awaited its answer: from
    // the last "scan_started" on (what came before belongs to the scan before).
    void release_held_broadcasts(bool started);

    struct receiver;

    scan_cache cache_;
    std::vector<std::u16string> handled_types_;
    std::list<rcs_entry> rcs_list_;
    std::deque<std::u16string> message_queue_;
    bool dispatching_ = false;          // under queue_lock_
    // A start between its request and its own notification: the engine's answer and
    // broadcasts wait in the queue, so the session hears the start before the scan.
    int starting_ = 0;  // starts under way; under queue_lock_
    std::condition_variable idle_;      // the queue drained and nothing is being handled
    std::shared_ptr<IMessageBusPublisher> publisher_;
    std::shared_ptr<IMessageBusSubscriber> subscriber_;
    std::thread message_thread_;
    // Pauses the session's scan on battery in connected standby (and on battery alone when
    // the configuration says so) and resumes it when that ends.
    std::unique_ptr<CQvScanConfig> scan_config_;
    std::unique_ptr<CQvScanActiveMonitor> activity_monitor_;
    std::unique_ptr<Orvik::JSONParser> parser_;
    host::com::ComPtr<IQvObScanCallback> callback_;  // under callback_lock_
    std::mutex callback_lock_;
    HANDLE shutdown_event_ = nullptr;
    HANDLE message_event_ = nullptr;
    host::com::ComPtr<CQvObScanResult> scan_result_;
    std::unique_ptr<std::promise<scan_finished_info_>> finished_promise_;  // under promise_lock_
    std::mutex promise_lock_;
    std::mutex cache_lock_, queue_lock_, rcs_lock_;
    std::int32_t rcs_retry_count_ = 0;
    std::uint64_t rcs_total_ = 0;
    std::atomic<std::int32_t> legacy_scan_type_{0};  // set by session calls, read by the message thread
    std::int32_t broadcasts_received_ = 0;
    std::int32_t messages_sent_ = -1;
    std::optional<std::chrono::milliseconds> wait_timeout_;  // none: infinite
    // The payload of the "scan_finished" whose end is still to be taken.
    std::optional<std::u16string> finished_payload_;
    // The message thread's right-click restart, when one is due.
    std::optional<std::chrono::steady_clock::time_point> rcs_due_;
    timing timing_;
    bool subscribed_broadcast_ = false, subscribed_response_ = false;
    bool shut_down_ = false;
    // Whose scans this bridge follows (see set_follows_every_scan).
    std::atomic<bool> follows_every_scan_{false};
    std::atomic<bool> own_scan_{false};
    std::atomic<bool> start_pending_{false};
    // A file scan request of the right-click walk awaits its answer; only then is one taken.
    std::atomic<bool> file_scan_pending_{false};
    std::deque<std::u16string> held_broadcasts_;  // message thread only
    std::u16string own_suffix_;  // "/<process id>.<serial>": this bridge's, in every request's sender id
    std::shared_ptr<receiver> receiver_;
};

}  // namespace halvo
