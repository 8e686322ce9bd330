// The on-demand scan engine ("ODS Component"): serves the scan topics of the bus, keeps
// at most one scan request at a time, runs it on its own engine thread (full and custom
// scans over the file enumeration and a bounded worker pool; quick and scheduled scans
// over the rootkit scan and the background scan) and reports the scan on the bus.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "host/bus/identity.h"
#include "service/ComponentManager/component.h"
#include "service/ComponentManager/consumer_bus.h"
#include "service/Utils/language.h"
#include "service/onaccess/scan_queue.h"
#include "service/ondemandscan/device_listener.h"
#include "service/ondemandscan/enumeration.h"
#include "service/ondemandscan/ods_events.h"
#include "service/ondemandscan/ods_progress.h"
#include "service/ondemandscan/ods_types.h"

namespace halvo {

// What the engine uses of the scan queue.
class ods_scan_queue {
public:
    virtual ~ods_scan_queue() = default;
    virtual std::uint32_t Start() = 0;
    virtual bool HandleFileEvent(std::shared_ptr<IFileSensorEvent> event, bool priority) = 0;
    virtual void set_ods_result_callback(std::function<void(std::shared_ptr<IFileSensorEvent>)> callback) = 0;
    virtual bool HandleRootkitScanEvent(std::shared_ptr<RootKitEvent> request) = 0;
    virtual bool HandleL2BLScanEvent(std::shared_ptr<L2BLEvent> action) = 0;
};
// The service's scan queue behind that interface.
std::unique_ptr<ods_scan_queue> make_ods_scan_queue(ScanQueue* queue);

enum ods_scan_state : std::int32_t {
    ods_idle = 0, ods_queued = 1, ods_scanning = 2, ods_paused = 3, ods_stopping = 4, ods_completed = 5
};

class CODSEngine : public std::enable_shared_from_this<CODSEngine> {
public:
    CODSEngine(std::shared_ptr<IMessageBusSubscriber> subscriber, std::shared_ptr<IMessageBusPublisher> publisher);
    virtual ~CODSEngine();
    CODSEngine(const CODSEngine&) = delete;
    CODSEngine& operator=(const CODSEngine&) = delete;

    // What Initialize finds for itself unless a test gives it first.
    struct parts {
        std::unique_ptr<ods_scan_queue> queue;
        std::unique_ptr<shared::KolRuntimeMui> texts;
        // How long Stop waits for the engine thread each of its five times (1000 ms).
        std::chrono::milliseconds stop_wait{0};
    };
    void set_parts(parts p);

    bool Initialize();
    std::uint32_t Start();
    void Stop();
    bool CreateAllSubscriber();
    void SetMaxThreads(std::int32_t count);

    void OnStartScanMessage(const std::u16string& message, const std::optional<host::bus::SenderIdentity>& sender = {});
    // Answers go to the request's sender id only where `sender` may have it (answer_sender_id).
    void OnPauseScanMessage(const std::u16string& message, const std::optional<host::bus::SenderIdentity>& sender = {});
    void OnResumeScanMessage(const std::u16string& message, const std::optional<host::bus::SenderIdentity>& sender = {});
    void OnStopScanMessage(const std::u16string& message);
    void OnODSState(const std::u16string& message, const std::optional<host::bus::SenderIdentity>& sender = {});
    bool OnPauseInternal();
    bool OnResumeInternal();

    // Option requests.
    void on_toggle_device_listener(const std::u16string& message);
    void update_drive_scan_preferance(const std::u16string& message);
    void on_set_scan_parameters(const std::u16string& message);
    void on_get_scan_parameters(const std::u16string& message);
    void on_modify_scan_exclusions(const std::u16string& message);

    // One file of a full or custom scan.
    void scan_file(const std::u16string& path, const SCAN_INPUT& request);
    virtual void scan_item(const ods_scan_item& item);
    void OnScanResult(const std::u16string& path, const std::shared_ptr<IFileSensorEvent>& event);

    // Scan runs (engine thread).
    void DoScan(const SCAN_INPUT& request);
    // `requester`: the user the scan acts for (none: the service); each phase runs as them.
    void DoQuickScan(std::int32_t calling_process,
                     const std::optional<host::process::Credentials>& requester = std::nullopt);
    bool DoRootKitScan(bool dat_only, const std::optional<host::process::Credentials>& requester = std::nullopt);
    void stop_rootkit_scan();
    bool wait_for_rootkit_scan_completion();
    void CompleteScan();

    std::int32_t state() const { return state_.load(); }
    std::int32_t max_threads() const { return max_threads_; }
    std::int32_t scan_file_type() const { return scan_file_type_; }
    bool skip_unknown_non_pe() const { return skip_unknown_non_pe_; }
    bool device_listener_running() const { return device_ && device_->running(); }
    const std::shared_ptr<CODSScanProgress>& progress() const { return progress_; }

private:
    void engine_thread();
    // 0 the wake event, 1 the other handle, anything else a failure.
    virtual DWORD wait_for_wake_or_handle(HANDLE other);
    void send_scan_telemetry(std::uint32_t operation);
    std::u16string text(UINT id);
    // The id to answer the request under: its "sender_id" where `sender` may have it
    // (answer_sender_id); none (logged unless told not to) when the request cannot be read.
    std::optional<std::u16string> read_sender(const std::u16string& message,
                                              const std::optional<host::bus::SenderIdentity>& sender,
                                              bool log_failure = true);
    // Lets go of the bus objects and the scan progress, once no scan run can use them.
    void release_run_objects();
    void steer_scan(const std::u16string& message, const std::optional<host::bus::SenderIdentity>& sender, bool pause);
    // Answers a request from a sender that may not make it: result 1.
    void refuse(const std::u16string& message, const std::optional<host::bus::SenderIdentity>& sender);
    // "kol.exclusions_modified" with {"success": ...}; a refused change is answered false.
    void answer_exclusion_change(bool success);
    void refuse_exclusion_change(const std::u16string& message);
    void steer_running_scan(std::uint32_t background_action);
    // Asks the scan queue to cancel a running rootkit scan, without waiting (bus threads).
    void cancel_rootkit_async();
    std::unique_ptr<Orvik::JSONParser> parse(const std::u16string& text);

    std::shared_ptr<IMessageBusSubscriber> subscriber_;
    std::shared_ptr<IMessageBusPublisher> publisher_;
    std::mutex queue_mutex_;
    std::deque<SCAN_INPUT> requests_;
    std::unique_ptr<ods_scan_queue> queue_;
    std::shared_ptr<CMessageBusHelper> helper_;
    std::shared_ptr<CODSScanProgress> progress_;
    std::mutex rootkit_mutex_;
    std::shared_ptr<RootKitEvent> rootkit_;  // under rootkit_mutex_
    CEnumerationManager enumeration_;
    std::unique_ptr<callback_device> device_;
    HANDLE wake_ = nullptr;
    std::atomic<bool> started_{false};
    std::thread thread_;
    std::mutex thread_end_lock_;
    std::condition_variable thread_end_;
    bool thread_done_ = true;   // under thread_end_lock_
    bool left_behind_ = false;  // under thread_end_lock_: Stop stopped waiting for the thread
    std::chrono::milliseconds stop_wait_{1000};
    std::int32_t max_threads_ = 16;
    std::unique_ptr<shared::KolRuntimeMui> texts_;
    std::atomic<std::int32_t> kind_{kol_no_scan};
    HANDLE semaphore_ = nullptr;
    std::atomic<bool> stop_{false};
    std::mutex lock_;  // the engine lock
    std::atomic<std::int32_t> state_{ods_idle};
    std::atomic<std::uint64_t> unreadable_state_queries_{0};  // logged 1st, 1025th, ...
    std::int32_t scan_file_type_ = 2;
    bool skip_unknown_non_pe_ = false;
    bool subscribed_ = false;
};

// "ODS Component".
class COnDemandScan final : public IComponent {
public:
    COnDemandScan() = default;
    ~COnDemandScan() override;
    std::u16string GetName() const override { return u"ODS Component"; }
    void Shutdown() override;
    bool Initialize(ManagerRef manager);
    // With the given bus components (and engine parts, for tests).
    bool initialize_with(std::shared_ptr<IMessageBusPublisher> publisher,
                         std::shared_ptr<IMessageBusSubscriber> subscriber, std::optional<CODSEngine::parts> parts = {});
    std::uint32_t Start();
    CODSEngine* engine() { return engine_.get(); }

private:
    std::shared_ptr<IMessageBusPublisher> publisher_;
    std::shared_ptr<IMessageBusSubscriber> subscriber_;
    std::shared_ptr<CODSEngine> engine_;
};

}  // namespace halvo
