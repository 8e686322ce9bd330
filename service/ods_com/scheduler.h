// The scan server's scheduler: the worker thread that runs the scheduled scan (in the
// process's background mode) and the restart scan that administrators ask for through
// the scan service object, one scan at a time, each until its session closes.
#pragma once

#include <mutex>

#include "service/ods_com/monitors.h"
#include "service/ods_com/ods_interfaces.h"

namespace halvo {

// What the scheduler asks of the scan service object: the session of a scheduled (4) or
// restart (8) scan; 0x800700B7 while a user's session exists.
class CQvScheduledScanHost {
public:
    virtual ~CQvScheduledScanHost() = default;
    // The scheduler holds one reference while it runs.
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;
    virtual HRESULT CreateScheduledScanSession(LONG scan_type, IQvObODSSession7** session) = 0;
};

// The pending request: flags of the kinds asked for and an event set while one is.
class CQvScanRequest {
public:
    ~CQvScanRequest();
    HRESULT Create();
    void Close();
    // Kind 4 (scheduled) or 8 (restart); another kind sets no flag but wakes the thread.
    HRESULT SetScanRequest(LONG scan_type);
    // Clears the flags of the kinds just served (a request of another kind made meanwhile
    // stays pending); the event is reset once no flag is left.
    HRESULT ResetScanRequest(bool restart_served = true, bool schedule_served = true);
    // Waits for a request or the stop event; the flags as they are then.
    HRESULT WaitForScanReqeust(HANDLE stop, bool* restart, bool* schedule, bool* stopped);

private:
    std::mutex lock_;
    HANDLE m_hEventRequest = nullptr;
    bool m_bModuleLocked = false;
    bool m_bScheduleScan = false;
    bool m_bRestartScan = false;
};

class CQvScheduler final : public CQvThread {
public:
    static constexpr const WCHAR* kWakeEvent = u"Orq_{B5D61497-597B-4bbc-9C97-45B3A427D23B}";
    static constexpr DWORD kCloseGraceMs = 1000;

    static CQvScheduler& Instance();
    // The request's event exists from the start, so a request made before the thread runs
    // waits for it.
    CQvScheduler() { request_.Create(); }
    ~CQvScheduler() override;

    // Client threads (the service object's StartScheduleScan / StartRestartScan).
    HRESULT SetScanRequest(LONG scan_type) { return request_.SetScanRequest(scan_type); }
    // The scheduler's session closed (the service object calls it).
    void OnSessionClosed();

private:
    HRESULT Init(void* host) override;
    void Uninit(void*) override;
    HRESULT Main(void*) override;
    HRESULT Scan(LONG scan_type);
    HRESULT StartScan(LONG scan_type, bool* started);
    HRESULT WaitForSessionClose(bool* stop, bool* closed);
    HRESULT WaitForSessionCloseOrTimeout(bool* closed);

    std::mutex wake_lock_;
    HANDLE m_hEventSessionClose = nullptr;
    CQvScheduledScanHost* host_ = nullptr;
    CQvScanRequest request_;
};

}  // namespace halvo
