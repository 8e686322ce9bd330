// The scan server's worker threads share one base, CQvThread: start waits until the
// worker has initialised, stop sets its stop event, wait joins it. This file also holds
// the two monitors that turn machine states into events: CQvCSMonitor (connected standby
// on battery, for the scan-activity monitors of running scans) and CQvActiveMonitor
// (full-screen periods), and the builders of the power and connected-standby events.
#pragma once

#include <memory>
#include <mutex>

#include "host/os/power_source.h"
#include "host/win/types.h"
#include "service/ods_com/qvutil_library.h"

namespace halvo {

class CQvThread {
public:
    static constexpr DWORD kWaitMs = 10000;

    CQvThread();
    virtual ~CQvThread();
    CQvThread(const CQvThread&) = delete;
    CQvThread& operator=(const CQvThread&) = delete;

    // Starts the worker and waits until Init answered: 0, or Init's (or the start's)
    // failure, after which no handle remains. A worker already there: 0x800700AA.
    HRESULT Start(void* param);
    // Sets the stop event of a running worker; 0 when there is none.
    HRESULT Stop();
    // Waits up to `ms` for the worker to end: 0, or 0x800705B4 on time-out. The handles
    // are closed only once the worker has ended: after a time-out they stay for the next
    // Wait (or the destructor, which waits without limit), since the worker still uses them.
    HRESULT Wait(DWORD ms = kWaitMs);

protected:
    virtual HRESULT Init(void* param) = 0;
    virtual void Uninit(void* param) = 0;
    virtual HRESULT Main(void* param) = 0;
    HANDLE stop_event() const { return stop_; }

private:
    static DWORD thread_proc(void* block);
    void close_handles();
    HANDLE thread_ = nullptr;
    HANDLE stop_ = nullptr;
};

namespace XUtility {
// An unnamed, non-inheritable event, not signalled: 0, or the HRESULT of the error.
HRESULT CreateEventW(HANDLE* out, bool manual_reset);
}  // namespace XUtility

// "Power" + the object name of ("Plugin" | "Plugout", computer name): set while on mains
// power, and while on battery. Handles held in the outputs are closed first; either may
// be missing after a failure.
void OpenPowerEvents(HANDLE* plug_in, HANDLE* plug_out);
// "Global\QvODSOn-" / "Global\QvODSOff-" + the object name of (a fixed id, this process's
// id in lower-case hex): the connected-standby pair of this process.
HRESULT GenerateCSEvents(HANDLE* on, HANDLE* off);

// Keeps this process's connected-standby pair up to date: "on" while the machine is in
// connected standby and on battery, "off" otherwise.
class CQvCSMonitor final : public CQvThread {
public:
    static CQvCSMonitor& Instance();
    CQvCSMonitor() = default;
    ~CQvCSMonitor() override;

private:
    HRESULT Init(void*) override;
    void Uninit(void*) override;
    HRESULT Main(void*) override;
    bool OpenEvents();
    void OnCSBattOn();
    void OnCSBattOff();

    HANDLE battery_on_ = nullptr;   // "Plugout"
    HANDLE battery_off_ = nullptr;  // "Plugin"
    HANDLE ods_on_ = nullptr;
    HANDLE ods_off_ = nullptr;
    HANDLE m_CSModeOn = nullptr;
    HANDLE m_CSModeOff = nullptr;
    void* m_pCSMonitorCookie = nullptr;
    QvUtilLibrary m_QvUtil;
    bool cs_battery_mode_ = false;
    // The platform's power notifier of this process: it keeps the two power events set
    // from the machine's power supplies while the monitor runs.
    std::unique_ptr<host::os::PowerSourceEvents> power_notifier_;
};

// Keeps the global system-active pair up to date from the utility library's full-screen
// detection: begin while a full-screen program is in front, end otherwise.
class CQvActiveMonitor final : public CQvThread {
public:
    static constexpr const WCHAR* kBeginEvent = u"Global\\8AEA1600-7A8D-473b-9CD4-61067E59051F";
    static constexpr const WCHAR* kEndEvent = u"Global\\8DFBDAE3-0649-4cfe-8713-87EF39EF0770";
    static CQvActiveMonitor& Instance();
    CQvActiveMonitor() = default;
    ~CQvActiveMonitor() override;

    // Ends a system-active period at once (a session was made or a scan started); nothing
    // before Init.
    void EndSystemActivity();
    // Between full-screen checks (tests shorten it; 300000 ms).
    void set_poll_ms(DWORD ms) { poll_default_ = ms; }

private:
    HRESULT Init(void*) override;
    void Uninit(void*) override;
    HRESULT Main(void*) override;
    void LoadCSEvents();
    void ConfigureFSPollTime();
    HRESULT WaitEvents(HANDLE monitor, DWORD timeout, bool* stop, bool* session, bool use_cs);

    // Written by the worker's Init and Uninit, read there and by sessions' threads.
    std::mutex events_lock_;
    HANDLE m_hEventSystemActiveBegin = nullptr;
    HANDLE m_hEventSystemActiveEnd = nullptr;
    HANDLE m_hEventSessionChange = nullptr;
    QvUtilLibrary m_QvUtil;
    HANDLE cs_on_ = nullptr;
    HANDLE cs_off_ = nullptr;
    DWORD poll_default_ = 300000;
    DWORD poll_ms_ = 300000;
};

}  // namespace halvo
