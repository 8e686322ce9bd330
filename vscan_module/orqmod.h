// The module object: subscribes the suite's "Core.Antivirus." topics and the service's
// "core_broadcast" and "core_response", hands each to its handler, and lets its
// companions publish records on the bus or store them with the settings manager.
//
// Scans go over the bus when HKLM "SOFTWARE\Tarvex\Orbelt" "useKolMessagingAPI" is a
// non-zero REG_DWORD when the object is made, else over the on-demand scan server.
// Handlers run on the bus's delivery lanes, in parallel.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <memory>
#include <string>

#include "vscan_module/courier.h"
#include "vscan_module/module_host.h"
#include "vscan_module/records.h"

namespace Orvik {

class OrqModImpl : public BaseModule, public MessageCourier {
public:
    explicit OrqModImpl(std::shared_ptr<Keelbase::IOCContainer> container);
    ~OrqModImpl() override;

    MODULE_STATUS initialize() override;
    MODULE_STATUS start() override;
    MODULE_STATUS stop() override;
    MODULE_STATUS uninitialize() override { return MODULE_STATUS_SUCCESS; }

    void postMessage(MessageParser& record) override;
    void saveMessage(MessageParser& record, bool is_volatile) override;

    MODULE_STATUS notifyKolCoreBroadcast(Message::Ptr_t message);
    MODULE_STATUS notifyKolCoreResponse(Message::Ptr_t message);

    // Protection state requests.
    MODULE_STATUS changeRTSState(Message::Ptr_t message);
    MODULE_STATUS refreshRTSState(Message::Ptr_t message);
    MODULE_STATUS refreshScheduledState(Message::Ptr_t message);
    MODULE_STATUS refreshLastScanDate(Message::Ptr_t message);
    MODULE_STATUS changeRTSExclusion(Message::Ptr_t message);
    MODULE_STATUS refreshRTSExclusion(Message::Ptr_t message);
    MODULE_STATUS change_email_scan_state(Message::Ptr_t message);
    MODULE_STATUS refresh_email_scan_state(Message::Ptr_t message);
    // Definition (DAT) state: every refresh publishes; an updater's notice only when the
    // out-of-date flag changed since the last publication.
    MODULE_STATUS refreshDATState(Message::Ptr_t message);
    MODULE_STATUS notifyAutoUpdateChange(Message::Ptr_t message);
    MODULE_STATUS publishDATState(bool only_if_changed);
    // False only without a settings manager; `repairing` is whether
    // "Core.Antivirus.RepairingState" exists.
    bool getRepairingState(bool& repairing);

    // Scan requests, handed to the scan activity.
    MODULE_STATUS runScan(Message::Ptr_t message);
    MODULE_STATUS stopScan(Message::Ptr_t message);
    MODULE_STATUS pauseScan(Message::Ptr_t message);
    MODULE_STATUS resumeScan(Message::Ptr_t message);
    MODULE_STATUS dismissScan(Message::Ptr_t message);
    MODULE_STATUS checkODSThreats(Message::Ptr_t message);
    MODULE_STATUS refreshScanProgress(Message::Ptr_t message);
    MODULE_STATUS toggle_removable_drive_state(Message::Ptr_t message);
    MODULE_STATUS removable_drive_remember_choice(Message::Ptr_t message);
    MODULE_STATUS set_scan_parameters(Message::Ptr_t message);
    MODULE_STATUS get_scan_parameters(Message::Ptr_t message);

    // How long the real-time state a refresh found answers the refreshes of senders who
    // are not administrators: each fresh look costs the service and this root process a
    // status object, so any user could otherwise keep both busy.
    static constexpr std::chrono::seconds kUserRefreshInterval{5};
    // The clock of that interval (tests move it).
    void setClock(std::function<std::chrono::steady_clock::time_point()> clock) { clock_ = std::move(clock); }

    // Ends the pause worker, if any, and waits for it.
    void cancelPauseTimeout();
    // How long one second of a pause time-out lasts (tests shorten it).
    void setPauseSecond(std::chrono::milliseconds second) { pause_second_ = second; }
    // Told +1 when a pause worker begins and -1 when it ends (tests count them); set it
    // before any pause.
    void setPauseWorkerObserver(std::function<void(int)> observer) { pause_observer_ = std::move(observer); }
    // When a pause of this many seconds ends; never earlier than now, also for the longest.
    static std::chrono::steady_clock::time_point pauseDeadline(std::chrono::steady_clock::time_point now,
                                                               std::int64_t seconds, std::chrono::milliseconds second);

    bool usesBus() const { return use_bus_; }

    // The bus name the protection service claims; "core_broadcast" and "core_response"
    // count only from it.
    static constexpr const char* kServiceName = "VyrAVSvc";
    // True when the broker vouches that the message comes from the protection service.
    static bool fromService(const Message::Ptr_t& message);
    // True when the broker vouches for an administrator (root or "halvo-admin") or a
    // platform service; otherwise logs the refusal with the sender's uid and the status.
    static bool fromAdministrator(const Message::Ptr_t& message, MODULE_STATUS refusal);

private:
    using Handler = MODULE_STATUS (OrqModImpl::*)(Message::Ptr_t);
    MODULE_STATUS subscribeTopic(const char16_t* topic, Handler handler);

    // The bus and the settings manager keep the module's callbacks until the host's bus
    // handle goes, so deliveries may come while or after the host destroys the module:
    // every callback passes this gate, which the destructor closes once the calls under
    // way have returned.
    class CallGate {
    public:
        class Pass {
        public:
            explicit Pass(CallGate& gate);
            ~Pass();
            Pass(const Pass&) = delete;
            Pass& operator=(const Pass&) = delete;
            explicit operator bool() const { return entered_; }

        private:
            CallGate& gate_;
            bool entered_;
        };
        void close();

    private:
        std::mutex mutex_;
        std::condition_variable idle_;
        std::size_t active_ = 0;
        bool closed_ = false;
    };
    std::shared_ptr<CallGate> gate_ = std::make_shared<CallGate>();

    // The common form of the scan handlers: the gate, the pause worker's end where the
    // request asks for it, the activity's operation and the logs.
    struct Forwarding {
        bool administrators_only;
        bool cancels_pause;
        const char16_t* received;
        const char16_t* success;  // may be null
        const char16_t* failure;  // "... Requester: '%s', request: '%s', data: '%s'"
        const char16_t* topic;    // for the "%s message request ..." texts; null otherwise
    };
    MODULE_STATUS forward(const Message::Ptr_t& message, const Forwarding& how,
                          const std::function<bool(ScanActivityHandler&)>& operation);
    void logRequestFailure(const char16_t* format, const Message::Ptr_t& message);
    // The worker's body: waits for the deadline or a cancel under the pause lock.
    void pause_timeout(std::int64_t seconds);
    void cancelPauseWorkerLocked();

    // The pause lock guards the cancelled flag and the worker's wait; the worker lock
    // makes starting and ending the worker one at a time (bus lanes run in parallel).
    std::mutex pause_mutex_;
    std::mutex pause_worker_mutex_;
    std::thread pause_worker_;
    std::condition_variable pause_wake_;
    bool pause_cancelled_ = false;
    std::chrono::milliseconds pause_second_{1000};
    std::function<void(int)> pause_observer_;

    // The real-time state as last looked up, and when.
    struct RtsState {
        std::int32_t state;
        bool repairing;
        bool error;
    };
    RtsState lookUpRTSState();
    std::function<std::chrono::steady_clock::time_point()> clock_ = [] { return std::chrono::steady_clock::now(); };
    std::mutex rts_mutex_;  // guards the two below
    std::optional<RtsState> rts_last_;
    std::chrono::steady_clock::time_point rts_when_{};
    std::mutex rts_user_mutex_;  // one look-up for users at a time: the others take its answer

    // The last "dat_out_of_date" published; read and written by one exchange only.
    std::atomic<bool> dat_out_of_date_{false};

    std::shared_ptr<ScanActivityHandler> scan_activity_;
    bool use_bus_ = false;
    std::shared_ptr<CoreCachedResponseHandler> cached_responses_;
    std::map<std::int32_t, std::shared_ptr<CoreMessageHandler>> broadcast_handlers_;
    std::map<std::u16string, std::shared_ptr<CoreMessageHandler>> response_handlers_;
};

}  // namespace Orvik
