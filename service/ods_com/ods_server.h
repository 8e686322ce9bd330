// The on-demand scan COM server inside the service: the application object that registers
// the class objects of CoQvObODS (one scan service object for every client) and of the
// scan API class CoQvObScan, holds the server's global events, and writes or removes the
// server's registry table and type library.
#pragma once

#include <chrono>
#include <compare>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <unordered_map>

#include "host/com/com.h"
#include "service/ComponentManager/controlled_setting.h"
#include "service/ods_com/ods_interfaces.h"
#include "service/ods_com/platform_clients.h"
#include "service/ods_com/scheduler.h"

namespace halvo {

class IFileSensorEvent;
class IScanQueue;
class third_party_av;

// The session monitor's notices. The monitor holds one reference while its thread runs,
// so a shutdown whose wait for it timed out does not free the handler under it.
class CQvSessionHandler {
public:
    virtual ~CQvSessionHandler() = default;
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;
    virtual void OnUserLogon(DWORD session_id, bool is_admin) = 0;
    // The administrator flag is the one recorded for the session when it was announced.
    virtual void OnUserLogoff(DWORD session_id, bool is_admin) = 0;
};

// The scan service object (CoQvObODS). One per server; every client gets this one.
class CQvObODS final : public IQvObODS5, public CQvSessionHandler, public CQvScheduledScanHost {
public:
    CQvObODS();
    ~CQvObODS() override;

    // IUnknown
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    // IDispatch, while QVOBODSLib is registered
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override;
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) override;
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, const LPCOLESTR* names, UINT count, LCID lcid,
                                            DISPID* ids) override;
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params,
                                     VARIANT* result, EXCEPINFO* excep, UINT* arg_error) override;
    // IQvObODS .. IQvObODS5
    HRESULT STDMETHODCALLTYPE GetScanSession(LONG lCreationFlags, LONG lScanType, VARIANT* pvdispScanSession,
                                             VARIANT* pvbCreatedNew, VARIANT* plScanType, LONG* plResult) override;
    HRESULT STDMETHODCALLTYPE ScheduleRestartScan(LONG lScanObjectType, VARIANT varWhatToScan,
                                                  LONG* plResult) override;
    HRESULT STDMETHODCALLTYPE StartScheduleScan() override;
    HRESULT STDMETHODCALLTYPE StartRestartScan() override;
    HRESULT STDMETHODCALLTYPE enqueue(VARIANT target_requested, ULONGLONG target_type, ULONGLONG target_info,
                                      ULONGLONG resolutions_allowed, ULONGLONG scanners_requested,
                                      ULONGLONG* id_out) override;
    HRESULT STDMETHODCALLTYPE wait_for(ULONGLONG id_in, ULONGLONG timeout_ms,
                                       scan_response_info_abi_* response_out) override;
    HRESULT STDMETHODCALLTYPE enqueue_stream(IStream* stream, amsi_stream_metadata_abi_* metadata,
                                             ULONGLONG target_info, ULONGLONG resolutions_allowed,
                                             ULONGLONG scanners_requested, ULONGLONG* id_out) override;
    HRESULT STDMETHODCALLTYPE enqueue2(VARIANT target_requested, ULONGLONG target_type, ULONGLONG target_info,
                                       ULONGLONG resolutions_allowed, ULONGLONG scanners_requested, BSTR app_name,
                                       BSTR original_url, ULONGLONG* id_out) override;

    // CQvSessionHandler
    void OnUserLogon(DWORD session_id, bool is_admin) override;
    void OnUserLogoff(DWORD session_id, bool is_admin) override;

    // The server stops: waits end, every session closes.
    void OnShutdown();
    // A closing session leaves the server.
    DWORD CloseSession(IQvObODSSession7* session);
    // ScheduleRestartScan as the service, for a session's own detections (no caller check).
    HRESULT schedule_restart_scan(LONG lScanObjectType, const VARIANT& varWhatToScan, LONG* plResult);
    // The scheduler's session of a scheduled (4) or restart (8) scan.
    HRESULT CreateScheduledScanSession(LONG scan_type, IQvObODSSession7** session) override;

    // Whose a user session is: the user who made it and that caller's login session. Users
    // who share a login session (su, sudo), and every process outside one (session 0),
    // each have their own.
    struct session_owner {
        std::string user;   // the user's SID, its bytes
        DWORD session = 0;  // the login session
        auto operator<=>(const session_owner&) const = default;
    };
    // The COM caller's user and login session and whether it is an administrator (the
    // Administrators group present in its token); a call made outside COM fails with the
    // thread's token error.
    static HRESULT GetClientInfo(session_owner* owner, bool* is_admin);

private:
    using session_ptr = host::com::ComPtr<IQvObODSSession7>;
    // Under the session lock. The caller's own session only: a user never gets another
    // user's scan, nor another login session's.
    session_ptr GetExistingSession(const session_owner& owner, bool include_scheduled);
    // Closes, outside the session lock, the user sessions nobody can use any more: those
    // whose every client connection has closed, once their scan is not running; and when
    // asked, a finished session with nothing left to act on (of `finished_of`, or of
    // anyone when it is null).
    void close_stale_sessions(bool close_finished, const session_owner* finished_of);
    HRESULT CreateNewSession(const session_owner& owner, LONG scan_type, session_ptr& session);

    // Direct scans. An id belongs to the connection that asked for it: only that client
    // may wait for it, and it is freed when the client goes away or after
    // "amsi_timeout_in_ms" without a wait. The pending limit is each user's own, so no
    // user's ids take another's place.
    struct pending_scan {
        std::shared_ptr<IFileSensorEvent> event;  // empty while reserved
        host::com::CallerConnection owner;
        std::chrono::steady_clock::time_point reserved;
        uid_t uid = 0;  // the caller's; the service's own for its own requests
    };
    void init_direct_scans();
    HRESULT reserve_scan(ULONGLONG* id);
    void release_scan(ULONGLONG id);
    void fill_scan(ULONGLONG id, std::shared_ptr<IFileSensorEvent> event);
    HRESULT enqueue_file(const std::u16string& path, ULONGLONG target_info, ULONGLONG resolutions_allowed,
                         ULONGLONG scanners_requested, BSTR app_name, BSTR original_url, ULONGLONG* id_out);
    HRESULT enqueue_memory(IStream* stream, const amsi_stream_metadata_abi_& metadata, ULONGLONG target_info,
                           ULONGLONG resolutions_allowed, ULONGLONG scanners_requested, ULONGLONG* id_out);
    IScanQueue* scan_queue();
    std::shared_ptr<third_party_av> other_vendors();

    int pending_limit_ = 10;
    std::unique_ptr<controlled_setting_base> memory_scan_switch_;
    std::mutex scan_map_mutex_;
    std::unordered_map<ULONGLONG, pending_scan> scan_map_;
    std::mutex collaborators_mutex_;
    IScanQueue* scan_queue_ = nullptr;
    std::shared_ptr<third_party_av> third_party_av_;

    host::com::RefCount refs_{1};
    host::com::ComPtr<IUnknown> marshaler_;
    ITypeInfo* type_info_ = nullptr;
    std::recursive_mutex session_lock_;
    session_ptr scheduled_session_;
    struct user_session {
        session_ptr session;
        // The connections of the clients that were handed it; one of the service's own
        // calls (an empty connection) never closes.
        std::vector<host::com::CallerConnection> clients;
    };
    std::map<session_owner, user_session> sessions_;  // by the creating caller's user and login session
    HANDLE shutdown_event_ = nullptr;                  // manual reset: ends every wait at once
};

// The application object: "start", registration and removal; destruction shuts down.
class CQvODSApp {
public:
    CQvODSApp();
    ~CQvODSApp();
    CQvODSApp(const CQvODSApp&) = delete;
    CQvODSApp& operator=(const CQvODSApp&) = delete;

    // Registers both class objects suspended (the host resumes them), makes the global
    // events and sets "Global\QVODS_A10F95AF-...".
    std::error_code start();
    // The registry table and QVOBODSLib of this program; "AuthenticationLevel" 1.
    std::error_code register_server();
    std::error_code unregister_server();
    void Shutdown();

    CQvObODS* server() const { return server_; }

private:
    bool scan_registered_ = false;
    DWORD scan_cookie_ = 0;
    bool scan_api_registered_ = false;
    DWORD scan_api_cookie_ = 0;
    CQvObODS* server_ = nullptr;
    IUnknown* scan_factory_ = nullptr;
    IUnknown* scan_api_factory_ = nullptr;
    shared::RegTableAPI reg_table_;
    HANDLE status_event_ = nullptr;
    HANDLE running_event_ = nullptr;
    bool shut_down_ = false;
};

// The server's registry table (the class and application keys; no "LocalServer32").
const shared::registry_table_row* ods_registry_table();

}  // namespace halvo
