// The scan session (CoQvObODSSession): one on-demand scan session of the scan server,
// made by the scan service object for a login session, or for a scheduled or restart
// scan. It scans through its own progress bridge, keeps the last progress notification,
// the detections and their counters, and closes at once or after a delay.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/com/com.h"
#include "service/ods_com/abort_handle.h"
#include "service/ods_com/ods_interfaces.h"
#include "service/ods_com/ods_log.h"
#include "service/ods_com/qvl_object.h"
#include "service/ods_com/scan_callback.h"
#include "service/ods_com/scan_results.h"
#include "service/ods_com/session_collaborators.h"

namespace halvo {

class CQvObODS;

class CQvObODSSession final : public IQvObODSSession7, public IQvObODSSessionProgress {
public:
    // A new session with one reference; null when the free-threaded marshaler is missing.
    static CQvObODSSession* Create();

    HRESULT Initialize(CQvObODS* owner, DWORD windows_session_id, LONG scan_type, DWORD session_cookie);
    // The bridge's notifications, through the callback holder.
    HRESULT Progress(LONG progress_id, VARIANT info1, VARIANT info2) override;
    // Closes the session once (a second close only pulses the status event again).
    HRESULT close_session();
    // Closes the session after `delay_ms` unless GetInfectionList asks for details first.
    HRESULT close_session_delayed(std::int64_t delay_ms);
    // Detected minus resolved items of files, memory and registry (PUPs when asked);
    // `total_detected` gets every detection counted.
    LONG GetOutstandingInfected(bool include_pups, LONG* total_detected = nullptr);
    // Waits until the close work of every closed session (infection-map report, scan log)
    // has ended; false when `timeout` ran out first. The server waits for it at its stop.
    static bool wait_for_close_work(std::chrono::milliseconds timeout);
    static std::u16string scan_type_trigger_name(LONG scan_type);
    static const char16_t* scan_type_section_name(LONG scan_type);
    static int scan_type_telemetry_kind(LONG scan_type);
    DWORD windows_session_id() const { return windows_session_id_; }
    // From a start the bridge took until the scan's end (progress 4) or error (18).
    bool scan_running() const { return scanning_.load(); }
    // The scan ended (progress 4 or 12) and left nothing to act on: the server may close it.
    bool finished_without_outstanding();
    DWORD session_cookie() const { return session_cookie_; }

    // IUnknown, IDispatch
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override;
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) override;
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, const LPCOLESTR* names, UINT count, LCID lcid,
                                            DISPID* ids) override;
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params,
                                     VARIANT* result, EXCEPINFO* excep, UINT* arg_error) override;
    // IQvObODSSession .. IQvObODSSession7
    HRESULT STDMETHODCALLTYPE GetScanType(LONG* plScanType) override;
    HRESULT STDMETHODCALLTYPE SetConfigId(LONG lConfigId) override;
    HRESULT STDMETHODCALLTYPE GetConfigId(LONG* plConfigId) override;
    HRESULT STDMETHODCALLTYPE GetScanProgress(VARIANT* pvProgressID, VARIANT* pvProgressInfo1,
                                              VARIANT* pvProgressInfo2) override;
    HRESULT STDMETHODCALLTYPE CloseSession(LONG* plResult) override;
    HRESULT STDMETHODCALLTYPE StartDATUpdate(LONG* plResult) override;
    HRESULT STDMETHODCALLTYPE SkipDATUpdate(LONG* plResult) override;
    HRESULT STDMETHODCALLTYPE GetScanner(IDispatch** ppScanner2) override;
    HRESULT STDMETHODCALLTYPE GetScanResult(IDispatch** ppScanResult) override;
    HRESULT STDMETHODCALLTYPE HasActionableItem(LONG* plActionableItem) override;
    HRESULT STDMETHODCALLTYPE StartScan(VARIANT registry, VARIANT cookies, VARIANT file, LONG* plResult) override;
    HRESULT STDMETHODCALLTYPE StartScanWithUpdate(VARIANT registry, VARIANT cookies, VARIANT file,
                                                  LONG* plResult) override;
    HRESULT STDMETHODCALLTYPE HasActionableItem3(BOOL bIncludingPUP, LONG* plActionableItem) override;
    HRESULT STDMETHODCALLTYPE SetControl(LONG lControlCode) override;
    HRESULT STDMETHODCALLTYPE GetControl(LONG* plControlCode) override;
    HRESULT STDMETHODCALLTYPE GetScanInformation(VARIANT* pvProgressID, VARIANT* pvInfo1, VARIANT* pvInfo2,
                                                 VARIANT* pvScanType, VARIANT* pvPercentage,
                                                 VARIANT* pvIsPausingOrPaused, VARIANT* pvIsPauseAllowed,
                                                 VARIANT* pvIsSkipAllowed, VARIANT* pvCurrentObjectName) override;
    HRESULT STDMETHODCALLTYPE GetScanStatistic(VARIANT* pvTotalScanned, VARIANT* pvTotalDetected,
                                               VARIANT* pvTotalResolved, VARIANT* pvScanned,
                                               VARIANT* pvDetectedByObject, VARIANT* pvDetected, VARIANT* pvResolved,
                                               LONG* plResult) override;
    HRESULT STDMETHODCALLTYPE GetInfectionList(LONG lInfectionType, LONG lInfectionStatusCategory,
                                               VARIANT* pvInfectionList) override;
    HRESULT STDMETHODCALLTYPE GetInfectionDetails(LONG lInfectionID, VARIANT* pvStatus, VARIANT* pvObjectType,
                                                  VARIANT* pvObjectName, VARIANT* pvVirusCount, VARIANT* pvVirusTypes,
                                                  VARIANT* pvVirusNames, VARIANT* pvCleanables, VARIANT* pvIsRootkit,
                                                  LONG* plResult) override;
    HRESULT STDMETHODCALLTYPE GetPUPDetails(LONG lID, VARIANT* pvStatus, VARIANT* pvName, VARIANT* pvAffectedFiles,
                                            VARIANT* pvAffectedRegistries, VARIANT* pvAffectedCookies,
                                            VARIANT* pvAffectedProcesses, VARIANT* pvAffectedBootSectors,
                                            LONG* plResult) override;
    HRESULT STDMETHODCALLTYPE GetInfectionStatus(LONG lInfectionID, LONG* plStatus) override;
    HRESULT STDMETHODCALLTYPE GetPUPStatus(LONG lPUPID, LONG* plStatus) override;
    HRESULT STDMETHODCALLTYPE PerformAction(LONG lActionID, VARIANT vInfectionIDs, LONG* plResult) override;
    HRESULT STDMETHODCALLTYPE PerformActionPUP(LONG lActionID, VARIANT vPUPIDs, LONG* plResult) override;
    HRESULT STDMETHODCALLTYPE Scan(LONG* plResult) override;
    HRESULT STDMETHODCALLTYPE GetRebootInfo(VARIANT* pvNeedReboot, VARIANT* pvNeedRestartScan) override;
    HRESULT STDMETHODCALLTYPE GetDetectionSummary(VARIANT* pvCount, VARIANT* pvNames, VARIANT* pvTypes,
                                                  VARIANT* pvStatuses, VARIANT* pvCategories) override;
    HRESULT STDMETHODCALLTYPE GetCurrentFile(VARIANT* pvFileName, LONG* plResult) override;
    HRESULT STDMETHODCALLTYPE StopScan(LONG* plResult) override;
    HRESULT STDMETHODCALLTYPE Pause(LONG* plResult) override;
    HRESULT STDMETHODCALLTYPE Resume(LONG* plResult) override;
    HRESULT STDMETHODCALLTYPE IsPauseAllowed(LONG* plResult) override;
    HRESULT STDMETHODCALLTYPE IsSkipAllowed(LONG* plResult) override;
    HRESULT STDMETHODCALLTYPE IsPausingOrPaused(LONG* plResult) override;
    HRESULT STDMETHODCALLTYPE StartScanFromProcess(VARIANT registry, VARIANT file, ULONG callingPid,
                                                   LONG* plResult) override;
    HRESULT STDMETHODCALLTYPE ScanFromProcess(ULONG callingPid, LONG* plResult) override;
    HRESULT STDMETHODCALLTYPE ScanSynchronous(VARIANT registry, VARIANT file, ULONG callingPid,
                                              scan_finished_info_* scan_info) override;

    // One detection as the session keeps it.
    struct InfectionItem {
        LONG infection_id = 0, status = 0, object_type = 0;
        std::u16string object_name;
        LONG virus_count = 0;
        std::vector<LONG> virus_types;
        std::vector<std::u16string> virus_names;
        std::vector<LONG> cleanables;
        LONG is_rootkit = 0, infection_type = 0, status_category = 0;
    };
    struct PupItem {
        std::u16string name;
        std::vector<LONG> members;
        LONG status = 101;
        LONG category2_count = 0, category4_count = 0;
    };

private:
    CQvObODSSession();
    ~CQvObODSSession();

    void OnScanProgress(LONG& progress_id, VARIANT& info1, VARIANT& info2);
    void OnScanEnd(const VARIANT& info1);
    LONG UpdateScanStatistics(const VARIANT& info1);
    void SetScanTimes(const VARIANT& info1);
    static std::u16string client_sid();
    void ShutdownComputer();
    // Protection status and telemetry at the end of a scan.
    void report_scan_end();
    void publish(const char16_t* topic, const std::u16string& payload);
    // Detections (the detection lock held by the caller).
    HRESULT OnInfectionDetected();
    HRESULT OnActionItemCompleted(VARIANT& info1, LONG& progress_id);
    void read_item(IQvObInfection3* record, InfectionItem& item);
    void compute_status(InfectionItem& item, LONG record_status);
    LONG pup_category(const PupItem& pup) const;
    PupItem* find_pup(const std::u16string& name, LONG* id = nullptr);
    host::com::ComPtr<IQvObScanResult2> scan_result();
    void abort_delayed_close();
    // The close work: the infection-map report and the scan statistics of the last scan.
    void OnCloseSession(const host::com::ComPtr<IQvObScanResult2>& result);
    CQvODSLog::session_counters scan_counters();

    host::com::RefCount refs_{1};
    host::com::ComPtr<IUnknown> marshaler_;
    ITypeInfo* type_info_ = nullptr;

    std::recursive_mutex lock_;
    host::com::ComPtr<IQvObODS2> owner_;
    CQvObODS* owner_server_ = nullptr;
    DWORD windows_session_id_ = 0;
    LONG scan_type_ = 0;
    LONG config_id_ = -1;
    LONG closed_ = 0;
    std::atomic<LONG> control_code_{0};
    std::atomic<bool> scanning_{false};
    std::atomic<bool> start_taken_{false};  // this scan's start time is set
    DWORD session_cookie_ = 0;
    LONG progress_id_ = 0x10000;
    host::com::Variant progress_info1_, progress_info2_;
    host::com::ComPtr<IQvObScan3> scanner_;
    host::com::ComPtr<IQvObScanResult2> scan_result_;
    host::com::ComPtr<IQvObScanCallback> callback_, detached_callback_;
    std::shared_ptr<IKolODSProgressBridge> bridge_;
    struct DelayedClose {
        std::mutex mutex;
        std::condition_variable cv;
        std::shared_ptr<experimental::Keelbase::detail::abort_handle> abort;
    };
    std::shared_ptr<DelayedClose> delayed_state_;
    std::thread delayed_thread_;
    std::mutex delayed_mutex_;
    double scan_start_time_ = 0, scan_end_time_ = 0;
    bool ended_early_ = true;
    // The scan log: written by the progress handler and by the close work.
    std::mutex log_mutex_;
    CQvODSLog ods_log_;

    // Detection state: written by the progress handler, read by clients.
    std::mutex detections_mutex_;
    std::vector<InfectionItem> infections_;
    std::vector<PupItem> pups_;
    std::map<std::u16string, LONG> pup_ids_;
    std::vector<LONG> action_ids_;
    std::size_t action_cursor_ = 0;
    LONG detected_[4] = {}, resolved_[4] = {};
    LONG stealth_detected_ = 0, stealth_resolved_ = 0;
    LONG need_reboot_ = 0, need_restart_scan_ = 0;
    bool pup_action_running_ = false, completion_seen_ = false;
};

}  // namespace halvo
