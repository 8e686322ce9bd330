/*
 * Runs background workers with a start, stop and join protocol, and two singletons built on it.
 * Start launches a thread that enters COM, runs Init, reports back and then runs Main until the
 * stop event is set or Main gives up; Uninit follows on the same thread. One worker turns standby
 * and power-source changes into a named on/off event pair of this process. The other detects
 * full-screen periods, publishes their begin and end as named events, and uses the first worker's
 * pair to suspend its polling in standby on battery.
 */
#include "service/ods_com/monitors.h"

#include <cstdio>

#include "host/com/com.h"
#include "host/sync/shared_event.h"
#include "host/sync/sync.h"
#include "service/ComponentManager/kol_log.h"
#include "service/Utils/orq_config.h"

namespace halvo {

namespace monitors_cpp {

HRESULT last_error_hr() { return HRESULT_FROM_WIN32(GetLastError()); }

// Lives on the stack of Start, so the worker may read it just until it signals started or ends.
struct start_block {
    CQvThread* self;
    void* param;
    HANDLE started;
};

// A named event of this process (the prefix then the object name of the two texts).
HRESULT create_named_event(const WCHAR* prefix, const WCHAR* first, const WCHAR* second, HANDLE* out) {
    WCHAR name[MAX_PATH] = {};
    HRESULT hr = QVLAPI::GenerateUniqueObjectName(prefix, first, second, name, MAX_PATH);
    if (FAILED(hr)) return hr;
    *out = CreateEventW(nullptr, TRUE, FALSE, name);
    return *out ? S_OK : last_error_hr();
}

void close(HANDLE& h) {
    if (h) CloseHandle(h);
    h = nullptr;
}

}  // namespace monitors_cpp

using namespace monitors_cpp;

// ---- the thread base ----

CQvThread::CQvThread() { KOL_LOG(1, u"CQvThread::CQvThread"); }

CQvThread::~CQvThread() {
    // A worker still running uses this object and its handles: it is told to stop and
    // waited for.
    if (thread_) {
        Stop();
        WaitForSingleObject(thread_, INFINITE);
    }
    close_handles();
    KOL_LOG(1, u"CQvThread::~CQvThread");
}

void CQvThread::close_handles() {
    close(thread_);
    close(stop_);
}

HRESULT CQvThread::Start(void* param) {
    // The handle outlives a worker that ended by itself, so a restart is refused until Wait has
    // succeeded and closed it.
    if (thread_) return HRESULT_FROM_WIN32(ERROR_BUSY);  // one worker per object
    HANDLE started = nullptr;
    HRESULT hr = XUtility::CreateEventW(&started, false);
    // Manual reset, so one Stop stays visible to each later wait of the worker, whichever wait it
    // is in at the time.
    if (SUCCEEDED(hr)) hr = XUtility::CreateEventW(&stop_, true);
    if (FAILED(hr)) {
        close(started);
        close(stop_);
        return hr;
    }
    start_block block{this, param, started};
    thread_ = CreateThread(nullptr, 0, &CQvThread::thread_proc, &block, 0, nullptr);
    if (!thread_) {
        hr = last_error_hr();
    } else {
        // Started is listed first because the lowest signalled index wins: a worker that passed
        // Init and has already left Main still counts as started. Waiting for the thread as well
        // keeps a failed Init, which does not signal, from blocking the caller forever.
        const HANDLE both[] = {started, thread_};
        switch (WaitForMultipleObjects(2, both, FALSE, INFINITE)) {
            case WAIT_OBJECT_0: hr = S_OK; break;
            // The worker ended before signalling, so its exit code is the result of Init or of
            // entering COM.
            case WAIT_OBJECT_0 + 1: {
                DWORD code = 0;
                hr = GetExitCodeThread(thread_, &code) ? static_cast<HRESULT>(code) : last_error_hr();
                break;
            }
            default: hr = last_error_hr(); break;
        }
    }
    close(started);
    // Anything but S_OK counts as not started: if Init returns S_FALSE, the worker skips Main,
    // exits with code 1, and Start returns S_FALSE with no worker left.
    if (hr != S_OK) {
        // Init failed (the worker has ended) or the wait did: nothing of the start stays.
        if (thread_) WaitForSingleObject(thread_, INFINITE);
        close_handles();
    }
    return hr;
}

DWORD CQvThread::thread_proc(void* p) {
    const start_block block = *static_cast<start_block*>(p);  // the starter's block ends with Start
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    const bool com = SUCCEEDED(hr);
    if (com) {
        hr = block.self->Init(block.param);
        if (hr == S_OK) {
            SetEvent(block.started);
            hr = block.self->Main(block.param);
        }
    }
    // Runs even when Init failed or was not reached, so an override must cope with members that
    // were not set up. It comes before COM is left.
    block.self->Uninit(block.param);
    if (com) CoUninitialize();
    return static_cast<DWORD>(hr);
}

// Signals without waiting; the handles stay open until Wait or the destructor. With no worker it
// succeeds and does nothing.
HRESULT CQvThread::Stop() {
    HRESULT hr = S_OK;
    if (stop_ && thread_ && !SetEvent(stop_)) hr = last_error_hr();
    KOL_LOG(FAILED(hr) ? 4 : 1, u"CQvThread::Stop: hRC=0x%lx", static_cast<DWORD>(hr));
    return hr;
}

// Joins the worker. Success closes both handles, which permits another Start; a timeout keeps
// them, so the call can be repeated.
HRESULT CQvThread::Wait(DWORD ms) {
    HRESULT hr = S_OK;
    if (stop_ && thread_) {
        switch (WaitForSingleObject(thread_, ms)) {
            case WAIT_OBJECT_0: close_handles(); break;
            case WAIT_TIMEOUT: hr = HRESULT_FROM_WIN32(ERROR_TIMEOUT); break;
            default: hr = last_error_hr(); break;
        }
    }
    KOL_LOG(FAILED(hr) ? 4 : 1, u"CQvThread::Wait: hRC=0x%lx", static_cast<DWORD>(hr));
    return hr;
}

HRESULT XUtility::CreateEventW(HANDLE* out, bool manual_reset) {
    *out = ::CreateEventW(nullptr, manual_reset, FALSE, nullptr);
    if (*out) return S_OK;
    // Read before logging, since the logging call could overwrite the thread's last error.
    const DWORD error = GetLastError();
    KOL_LOG(4, u"CreateEvent: hEvent=%p; dwErr=%lu", static_cast<void*>(*out), error);
    return HRESULT_FROM_WIN32(error);
}

// ---- event builders ----

void OpenPowerEvents(HANDLE* plug_in, HANDLE* plug_out) {
    close(*plug_in);
    close(*plug_out);
    WCHAR computer[16] = {};
    HRESULT hr = QVLAPI::GetComputerNameW(computer);
    if (SUCCEEDED(hr)) hr = create_named_event(u"Power", u"Plugin", computer, plug_in);
    if (SUCCEEDED(hr)) hr = create_named_event(u"Power", u"Plugout", computer, plug_out);
    // An output may already hold a valid handle here, so callers have to test both instead of
    // relying on a result.
    if (FAILED(hr)) KOL_LOG(4, u"[Kol][Runtime check] OpenPowerEvents: hRC=0x%lx", static_cast<DWORD>(hr));
}

HRESULT GenerateCSEvents(HANDLE* on, HANDLE* off) {
    close(*on);
    close(*off);
    char narrow[16];
    std::snprintf(narrow, sizeof narrow, "%lx", static_cast<unsigned long>(GetCurrentProcessId()));
    WCHAR pid[16] = {};
    for (std::size_t i = 0; narrow[i]; ++i) pid[i] = static_cast<WCHAR>(narrow[i]);
    HRESULT hr = create_named_event(u"Global\\QvODSOn-", u"4988D02C-EA13-4D6F-9CE3-004FD69FEB6C", pid, on);
    if (SUCCEEDED(hr)) hr = create_named_event(u"Global\\QvODSOff-", u"27C8B230-F37D-4A7E-9FCF-2A4363B9BBD2", pid, off);
    return hr;
}

// ---- connected standby on battery ----

CQvCSMonitor& CQvCSMonitor::Instance() {
    static CQvCSMonitor monitor;
    return monitor;
}

// The worker is joined here, while the members its overrides use still exist; by the time the base
// destructor runs, they are gone.
CQvCSMonitor::~CQvCSMonitor() {
    Stop();
    Wait(INFINITE);
    close(battery_on_);
    close(battery_off_);
    close(ods_on_);
    close(ods_off_);
}

// Creating the pair here rather than in Main means it exists once Start has returned S_OK.
HRESULT CQvCSMonitor::Init(void*) {
    HRESULT hr = GenerateCSEvents(&ods_on_, &ods_off_);
    if (FAILED(hr)) KOL_LOG(4, u"Could not generate CS Events: hrc=0x%lx", static_cast<DWORD>(hr));
    return hr;
}

void CQvCSMonitor::Uninit(void*) {
    close(ods_on_);
    close(ods_off_);
}

// Failure of the power half is undone here. Once the handles have moved to the members, a failure
// of the standby half is left to the cleanup at the end of Main.
bool CQvCSMonitor::OpenEvents() {
    HANDLE plug_in = nullptr, plug_out = nullptr;
    OpenPowerEvents(&plug_in, &plug_out);
    if (plug_in && plug_out) power_notifier_ = host::os::PowerSourceEvents::start(plug_in, plug_out);
    if (!plug_in || !plug_out || !power_notifier_) {
        KOL_LOG(4, u"CQvCSMonitor::OpenEvents: battOn=%p; battOff=%p", static_cast<void*>(plug_out),
                static_cast<void*>(plug_in));
        close(plug_in);
        close(plug_out);
        return false;
    }
    battery_on_ = plug_out;
    battery_off_ = plug_in;
    auto begin = m_QvUtil.QvBeginCSMonitor();
    if (!begin || !begin(&m_CSModeOn, &m_CSModeOff, &m_pCSMonitorCookie) || !m_CSModeOn || !m_CSModeOff) {
        KOL_LOG(4, u"CQvCSMonitor::OpenEvents: m_CSModeOn=%p; m_CSModeOff=%p; m_pCSMonitorCookie=%p",
                static_cast<void*>(m_CSModeOn), static_cast<void*>(m_CSModeOff), m_pCSMonitorCookie);
        return false;
    }
    return true;
}

// The old state is reset before the new one is set, so a waiter may briefly see neither event
// signalled but not both.
void CQvCSMonitor::OnCSBattOn() {
    KOL_LOG(1, u"Entering CS + Battery Mode");
    ResetEvent(ods_off_);
    SetEvent(ods_on_);
    cs_battery_mode_ = true;
}

void CQvCSMonitor::OnCSBattOff() {
    KOL_LOG(1, u"Exiting CS + Battery Mode");
    ResetEvent(ods_on_);
    SetEvent(ods_off_);
    cs_battery_mode_ = false;
}

HRESULT CQvCSMonitor::Main(void*) {
    if (DWORD rc = m_QvUtil.Initialize(); rc != 0) {
        const HRESULT hr = HRESULT_FROM_WIN32(rc);
        KOL_LOG(4, u"m_QvUtil.Initialize: hRC=0x%lx", static_cast<DWORD>(hr));
        return hr;
    }
    HRESULT hr = S_OK;
    if (!OpenEvents()) {
        KOL_LOG(4, u"CQvCSMonitor::Main Unable to start - can not open events");
    } else {
        // Puts the pair into a defined state, off, before the first reading.
        OnCSBattOff();
        auto is_cs_on = m_QvUtil.IsCSModeOn();
        DWORD previous_battery = 0;
        for (;;) {
            // The query is handed the battery reading of the previous round, 0 at first; the
            // current reading is stored after the call.
            const bool cs = is_cs_on && is_cs_on(&previous_battery);
            const bool battery = WaitForSingleObject(battery_on_, 0) == WAIT_OBJECT_0;
            previous_battery = battery ? 1 : 0;
            // Acts on changes alone: standby on battery enters the mode, and plugging in or
            // leaving standby then ends it. Further rounds with the same readings signal nothing.
            if (!cs_battery_mode_ && cs && battery) OnCSBattOn();
            else if (cs_battery_mode_ && (!cs || !battery)) OnCSBattOff();
            // The power events are manual-reset and the one for the current source stays set, so
            // waiting on it would return at once and spin. On battery the wait is therefore for
            // mains, and the reverse.
            const HANDLE waits[] = {stop_event(), m_CSModeOn, m_CSModeOff, battery ? battery_off_ : battery_on_};
            const DWORD rc = WaitForMultipleObjects(4, waits, FALSE, INFINITE);
            if (rc == WAIT_OBJECT_0) break;
            if (rc > WAIT_OBJECT_0 + 3) {
                KOL_LOG(4, u"CQvCSMonitor::Main error while waiting for battery and cs events");
                hr = last_error_hr();
                break;
            }
        }
    }
    // Runs after a failed OpenEvents too; the cookie tells whether there is a registration to end.
    if (auto end = m_QvUtil.QvEndCSMonitor(); end && m_pCSMonitorCookie) end(m_pCSMonitorCookie);
    m_pCSMonitorCookie = nullptr;
    m_CSModeOn = m_CSModeOff = nullptr;  // the library's, ended with the registration
    // The notifier was given these two handles, so it goes before they are closed.
    power_notifier_.reset();
    close(battery_on_);
    close(battery_off_);
    return hr;
}

// ---- full-screen periods ----

CQvActiveMonitor& CQvActiveMonitor::Instance() {
    static CQvActiveMonitor monitor;
    return monitor;
}

CQvActiveMonitor::~CQvActiveMonitor() {
    Stop();
    Wait(INFINITE);
    close(cs_on_);
    close(cs_off_);
}

HRESULT CQvActiveMonitor::Init(void*) {
    HANDLE change = nullptr;
    // Auto-reset: one wait consumes one session change, so the next wait does not see it again.
    HRESULT hr = XUtility::CreateEventW(&change, false);
    if (FAILED(hr)) return hr;
    // Everyone may wait on the pair; only the service changes it.
    host::sync::ModeSecurityDescriptor dacl;
    dacl.mode = 0644;
    SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), &dacl, FALSE};
    HANDLE begin = CreateEventW(&sa, TRUE, FALSE, kBeginEvent);
    HANDLE end = nullptr;
    if (!begin) {
        const DWORD error = GetLastError();
        KOL_LOG(4, u"CQvActiveMonitor::Init: m_hEventSystemActiveBegin=%p; dwLastError=%lu", nullptr, error);
        hr = HRESULT_FROM_WIN32(error);
    } else if (!(end = CreateEventW(&sa, TRUE, TRUE, kEndEvent))) {
        const DWORD error = GetLastError();
        KOL_LOG(4, u"CQvActiveMonitor::Init: m_hEventSystemActiveEnd=%p; dwLastError=%lu", nullptr, error);
        hr = HRESULT_FROM_WIN32(error);
    }
    if (FAILED(hr)) {
        close(begin);
        close(change);
        return hr;
    }
    // If the named events already existed, CreateEventW opened them in their current state and
    // ignored the initial one, so the idle state is set explicitly.
    ResetEvent(begin);
    SetEvent(end);
    // Published whole: scan sessions' threads signal through them from now on.
    std::lock_guard lock(events_lock_);
    m_hEventSessionChange = change;
    m_hEventSystemActiveBegin = begin;
    m_hEventSystemActiveEnd = end;
    return S_OK;
}

// Runs on the worker after Main, which is why Main can use the handles without the lock. The lock
// keeps EndSystemActivity from signalling a handle that is being closed.
void CQvActiveMonitor::Uninit(void*) {
    std::lock_guard lock(events_lock_);
    close(m_hEventSessionChange);
    close(m_hEventSystemActiveBegin);
    close(m_hEventSystemActiveEnd);
}

void CQvActiveMonitor::EndSystemActivity() {
    std::lock_guard lock(events_lock_);
    // The three handles are published together, so this one test covers the time before Init and
    // after Uninit.
    if (!m_hEventSessionChange) return;
    ResetEvent(m_hEventSystemActiveBegin);
    SetEvent(m_hEventSystemActiveEnd);
    SetEvent(m_hEventSessionChange);
}

// Yields the same named objects that CQvCSMonitor switches, as the names depend on fixed ids and
// the process id. On failure, polling keeps its default interval.
void CQvActiveMonitor::LoadCSEvents() {
    if (HRESULT hr = GenerateCSEvents(&cs_on_, &cs_off_); FAILED(hr))
        KOL_LOG(4, u"Could not generate CS Events: hrc=0x%lx", static_cast<DWORD>(hr));
}

void CQvActiveMonitor::ConfigureFSPollTime() {
    poll_ms_ = cs_on_ && WaitForSingleObject(cs_on_, 0) == WAIT_OBJECT_0 ? INFINITE : poll_default_;
    // The signed cast shows INFINITE as -1.
    KOL_LOG(1, u"CQvActiveMonitor::ConfigureFSPollTime %ld", static_cast<LONG>(poll_ms_));
}

// S_OK with neither flag set means a timeout or the third event. The flags are set here but not
// cleared, so the caller initialises them. Stop comes first in the array and wins when several
// events are signalled.
HRESULT CQvActiveMonitor::WaitEvents(HANDLE monitor, DWORD timeout, bool* stop, bool* session, bool use_cs) {
    HANDLE waits[3] = {stop_event(), m_hEventSessionChange, nullptr};
    DWORD count = 2;
    if (monitor) waits[count++] = monitor;
    else if (use_cs && cs_on_ && cs_off_) waits[count++] = timeout == INFINITE ? cs_off_ : cs_on_;
    for (;;) {
        const DWORD rc = WaitForMultipleObjects(count, waits, FALSE, timeout);
        if (rc == WAIT_OBJECT_0) {
            *stop = true;
            return S_OK;
        }
        if (rc == WAIT_OBJECT_0 + 1) {
            *session = true;
            if (monitor) return S_OK;
            // A change at 0 s and another at 8 s make the call return at 18 s, with the session
            // flag set.
            timeout = 10000;  // further session changes extend the wait
            continue;
        }
        if (rc == WAIT_TIMEOUT || (count == 3 && rc == WAIT_OBJECT_0 + 2)) return S_OK;
        const DWORD error = GetLastError();
        KOL_LOG(4, u"CQvActiveMonitor::WaitEvents: m_hEventStop=%p; m_hEventSessionChange=%p; dwRC=%lu; dwLastError=%lu",
                static_cast<void*>(stop_event()), static_cast<void*>(m_hEventSessionChange), rc, error);
        return HRESULT_FROM_WIN32(error);
    }
}

HRESULT CQvActiveMonitor::Main(void*) {
    LoadCSEvents();
    if (DWORD rc = m_QvUtil.Initialize(); rc != 0) {
        const HRESULT hr = HRESULT_FROM_WIN32(rc);
        KOL_LOG(4, u"m_QvUtil.Initialize: hRC=0x%lx", static_cast<DWORD>(hr));
        return hr;
    }
    static constexpr const WCHAR* kClient = u"{BA0F8151-5BCB-4356-A0DF-794FE23CE98A}";
    for (;;) {
        bool stop = false, session = false;
        HANDLE fs = nullptr;
        auto begin = m_QvUtil.QvBeginFSMonitor();
        for (int tries = 0; tries < 10 && !fs; ++tries) {
            if (begin) fs = begin(kClient);
            if (fs) break;
            // Doubles as the pause between attempts: ten of them spread over about five minutes,
            // cut short by a stop or a session change.
            if (HRESULT hr = WaitEvents(nullptr, 30000, &stop, &session, false); FAILED(hr) || stop) return hr;
            if (session) break;
        }
        if (session) continue;
        // Without a handle after ten attempts, this waits for a stop or a session change, and the
        // outer loop then registers again.
        HRESULT hr = WaitEvents(fs, INFINITE, &stop, &session, false);
        if (fs) {
            if (auto end = m_QvUtil.QvEndFSMonitor()) end(fs);
            else CloseHandle(fs);
            // The wait above returned on the first session change because it had a handle; this
            // one lets a burst of changes settle before registering anew.
            if (SUCCEEDED(hr) && !stop && session) hr = WaitEvents(nullptr, 10000, &stop, &session, false);
        }
        if (FAILED(hr) || stop) return hr;
        if (session || !fs) continue;
        // A full-screen period: checked every poll, not at all in standby on battery.
        ResetEvent(m_hEventSystemActiveEnd);
        SetEvent(m_hEventSystemActiveBegin);
        auto is_full_screen = m_QvUtil.QvIsFullScreen();
        for (;;) {
            ConfigureFSPollTime();
            // A standby change also ends this wait with no flag set, so the full-screen test runs
            // again and the next round picks the new interval.
            hr = WaitEvents(nullptr, poll_ms_, &stop, &session, true);
            if (FAILED(hr) || stop || session || !is_full_screen || !is_full_screen()) break;
        }
        // Comes before the exit test, so a stop or a failed wait does not leave the period marked
        // as active.
        ResetEvent(m_hEventSystemActiveBegin);
        SetEvent(m_hEventSystemActiveEnd);
        if (FAILED(hr) || stop) return hr;
    }
}

}  // namespace halvo
