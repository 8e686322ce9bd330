/*
 * Pauses and resumes a running scan by waiting on pairs of pause and resume events on a separate
 * thread. Start collects the pairs in two parallel vectors, creates the control events and the
 * thread, and blocks until the thread first waits for a pause or has ended. On the thread, run()
 * is a state machine whose On... methods return the next state; a failed blocking wait leaves its
 * error in hr and ends it. Stop sets m_stopEvent, waits for the thread and only then closes the
 * handles it was using.
 */
#include "service/ods_com/scan_active_monitor.h"

#include "host/com/com.h"
#include "host/sync/sync.h"
#include "service/ComponentManager/kol_log.h"
#include "service/ods_com/monitors.h"

namespace scan_active_monitor_cpp {

HRESULT last_error_hr() { return HRESULT_FROM_WIN32(GetLastError()); }

// Nulls the caller's variable too, so CloseHandles can run in Stop and again in the destructor
// without closing a handle twice.
void close(HANDLE& h) {
    if (h) CloseHandle(h);
    h = nullptr;
}

// Stop waits this long before it logs a thread still running; it then waits on.
constexpr DWORD kStopWait = 1000;

}  // namespace scan_active_monitor_cpp

using namespace scan_active_monitor_cpp;

// ---- the scan configuration ----

CQvScanConfig::CQvScanConfig() {
    for (auto& v : settings_) VariantInit(&v);
}

CQvScanConfig::~CQvScanConfig() {
    for (auto& v : settings_) VariantClear(&v);
}

bool CQvScanConfig::GetBoolSetting(int index) const {
    if (index < 0 || index >= kSettings) return false;
    const VARIANT& v = settings_[index];
    // The cast makes negative numbers large, so an lVal of -1 fails the test. The test decides
    // only what is logged: a VT_I4 of 65536 is logged and still answers false, because its low 16
    // bits, which boolVal shares, are zero.
    const bool valid = v.vt == VT_BOOL || ((v.vt == VT_I4 || v.vt == VT_UI4) && static_cast<ULONG>(v.lVal) <= 1);
    if (!valid) KOL_LOG(2, u"Invalid bool setting %d", index);
    return v.boolVal != 0;
}

// ---- the monitor ----

CQvScanActiveMonitor::~CQvScanActiveMonitor() {
    if (m_thread) Stop();
    CloseHandles();
}

HRESULT CQvScanActiveMonitor::Start(const CQvScanConfig& config, IQvCallback* callback) {
    if (config.GetBoolSetting(CQvScanConfig::kPauseOnBattery)) {
        HANDLE on_power = nullptr, on_battery = nullptr;
        halvo::OpenPowerEvents(&on_power, &on_battery);
        // A pair is taken whole or not at all: the vectors are matched by index, so a pause event
        // without its resume event would misalign the pairs after it.
        if (on_power && on_battery) {
            m_pauseEvents.push_back(on_battery);
            m_resumeEvents.push_back(on_power);
        } else {
            KOL_LOG(4, u"Could not open power events: onPower=%p; onBattery=%p", static_cast<void*>(on_power),
                    static_cast<void*>(on_battery));
            close(on_power);
            close(on_battery);
        }
    }
    HANDLE cs_on = nullptr, cs_off = nullptr;
    if (HRESULT hr = halvo::GenerateCSEvents(&cs_on, &cs_off); SUCCEEDED(hr)) {
        m_pauseEvents.push_back(cs_on);
        m_resumeEvents.push_back(cs_off);
    } else {
        KOL_LOG(4, u"Could not generate CS Events: hRC=0x%lx", static_cast<DWORD>(hr));
        close(cs_on);
        close(cs_off);
    }
    if (m_pauseEvents.empty()) return S_OK;

    HRESULT hr = S_OK;
    // Each event is made only if the one before it succeeded, so a non-null m_readyEvent stands
    // for all four, and the last error is still that of the call that failed. m_resumedEvent
    // starts set, which lets OnManualPaused pass straight through.
    m_stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_resumedEvent = m_stopEvent ? CreateEventW(nullptr, TRUE, TRUE, nullptr) : nullptr;
    m_pausedEvent = m_resumedEvent ? CreateEventW(nullptr, TRUE, FALSE, nullptr) : nullptr;
    m_readyEvent = m_pausedEvent ? CreateEventW(nullptr, TRUE, FALSE, nullptr) : nullptr;
    if (!m_readyEvent) hr = last_error_hr();
    if (SUCCEEDED(hr)) {
        m_callback = callback;
        m_thread = CreateThread(nullptr, 0, &CQvScanActiveMonitor::thread_proc, this, CREATE_SUSPENDED, nullptr);
        if (!m_thread) hr = last_error_hr();
        else ResumeThread(m_thread);
    }
    if (SUCCEEDED(hr)) {
        // Conditions present already are dropped before Start returns, so a standby that
        // begins afterwards always pauses the scan.
        const HANDLE started[] = {m_readyEvent, m_thread};
        WaitForMultipleObjects(2, started, FALSE, INFINITE);
    }
    if (FAILED(hr)) {
        KOL_LOG(4, u"CQvScanActiveMonitor::Start: hRC=0x%lx; pauseEvents=%zu; stop=%p; resumed=%p; paused=%p",
                static_cast<DWORD>(hr), m_pauseEvents.size(), static_cast<void*>(m_stopEvent),
                static_cast<void*>(m_resumedEvent), static_cast<void*>(m_pausedEvent));
        // A failure here means there is no thread, so Stop only closes events. It follows the log
        // line, which still needs the handle values.
        Stop();
    }
    return hr;
}

// Must not be called from the callback: that runs on the monitor thread, which would then wait for
// its own end. With no thread, as on a second call, it closes what is left and returns S_OK.
HRESULT CQvScanActiveMonitor::Stop() {
    HRESULT hr = S_OK;
    if (m_thread) {
        if (!SetEvent(m_stopEvent)) hr = last_error_hr();
        DWORD waited = WaitForSingleObject(m_thread, kStopWait);
        if (waited == WAIT_TIMEOUT) {
            // The thread may be inside the owner's callback; its events and the callback
            // stay until it has ended.
            KOL_LOG(4, u"CQvScanActiveMonitor::Stop: the monitor thread has not ended within %lu ms; waiting on",
                    kStopWait);
            waited = WaitForSingleObject(m_thread, INFINITE);
        }
        if (waited != WAIT_OBJECT_0 && SUCCEEDED(hr)) hr = last_error_hr();
        if (FAILED(hr)) KOL_LOG(4, u"CQvScanActiveMonitor::Stop: hRC=0x%lx", static_cast<DWORD>(hr));
    }
    CloseHandles();
    return hr;
}

void CQvScanActiveMonitor::CloseHandles() {
    for (auto& h : m_pauseEvents) close(h);
    for (auto& h : m_resumeEvents) close(h);
    m_pauseEvents.clear();
    m_resumeEvents.clear();
    close(m_thread);
    close(m_stopEvent);
    close(m_pausedEvent);
    close(m_resumedEvent);
    close(m_readyEvent);
}

DWORD CQvScanActiveMonitor::thread_proc(void* self) {
    const bool com = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    HRESULT hr = static_cast<CQvScanActiveMonitor*>(self)->run();
    // Balances only a CoInitializeEx that succeeded, and only after run() has made its last
    // callback.
    if (com) CoUninitialize();
    return static_cast<DWORD>(hr);
}

HRESULT CQvScanActiveMonitor::run() {
    HRESULT hr = S_OK;
    state s = state::start;
    while (s != state::exit) {
        switch (s) {
            case state::start: s = OnStart(); break;
            case state::manual_paused: s = OnManualPaused(hr); break;
            case state::check_pause_events: s = OnCheckPauseEvents(); break;
            case state::wait_pause_events: s = OnWaitPauseEvents(hr); break;
            case state::wait_resume_events: s = OnWaitResumeEvents(hr); break;
            case state::exit: break;
        }
    }
    // OnWaitPauseEvents may not have been reached, for example when every pair was dropped, so
    // Start is released here, before the last callback runs.
    SetEvent(m_readyEvent);
    // The thread always ends asking for a resume.
    if (m_callback) m_callback->OnSystemActiveEnd();
    return hr;
}

CQvScanActiveMonitor::state CQvScanActiveMonitor::OnStart() {
    // Also entered again after pairs were dropped. Ending here when none are left means
    // OnWaitResumeEvents has at least one handle to wait on.
    return m_resumeEvents.empty() ? state::exit : state::manual_paused;
}

CQvScanActiveMonitor::state CQvScanActiveMonitor::OnManualPaused(HRESULT& hr) {
    const HANDLE handles[] = {m_stopEvent, m_resumedEvent};
    DWORD w = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
    if (w == WAIT_OBJECT_0) return state::exit;
    if (w == WAIT_OBJECT_0 + 1) return state::check_pause_events;
    hr = last_error_hr();
    KOL_LOG(4, u"CQvScanActiveMonitor::OnManualPaused: dwWait=%lu; hRC=0x%lx", w, static_cast<DWORD>(hr));
    return state::exit;
}

void CQvScanActiveMonitor::drop_pair(std::size_t i) {
    close(m_pauseEvents[i]);
    close(m_resumeEvents[i]);
    m_pauseEvents.erase(m_pauseEvents.begin() + static_cast<std::ptrdiff_t>(i));
    m_resumeEvents.erase(m_resumeEvents.begin() + static_cast<std::ptrdiff_t>(i));
}

// A condition present already when the scan starts or is resumed no longer pauses it.
CQvScanActiveMonitor::state CQvScanActiveMonitor::OnCheckPauseEvents() {
    bool dropped = false;
    // Runs from the last index down so that erasing a pair does not move those still to be
    // checked. With two pairs whose pause events are both set, index 1 goes, then index 0, and
    // OnStart ends the thread.
    for (std::size_t i = m_pauseEvents.size(); i-- > 0;) {
        if (WaitForSingleObject(m_pauseEvents[i], 0) != WAIT_OBJECT_0) continue;
        drop_pair(i);
        dropped = true;
    }
    return dropped ? state::start : state::wait_pause_events;
}

CQvScanActiveMonitor::state CQvScanActiveMonitor::OnWaitPauseEvents(HRESULT& hr) {
    SetEvent(m_readyEvent);
    std::vector<HANDLE> handles = m_pauseEvents;
    handles.push_back(m_stopEvent);
    handles.push_back(m_pausedEvent);
    // The stop and paused events follow the pause events, so their positions depend on n: with two
    // pairs, results 0 and 1 are a pause, 2 is stop and 3 is m_pausedEvent. If several are set the
    // lowest index wins, so a pause is reported before a stop is seen.
    const DWORD n = static_cast<DWORD>(m_pauseEvents.size());
    DWORD w = WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, INFINITE);
    if (w < WAIT_OBJECT_0 + n) {
        if (m_callback) m_callback->OnSystemActiveBegin();
        return state::wait_resume_events;
    }
    if (w == WAIT_OBJECT_0 + n) return state::exit;
    if (w == WAIT_OBJECT_0 + n + 1) return state::manual_paused;
    hr = last_error_hr();
    KOL_LOG(4, u"CQvScanActiveMonitor::OnWaitPauseEvents: dwWait=%lu; hRC=0x%lx", w, static_cast<DWORD>(hr));
    return state::exit;
}

// The pause ends only when every resume event is set at once. While paused only the
// resume events and the stop event count: the always-set resumed event would end the
// pause at once.
CQvScanActiveMonitor::state CQvScanActiveMonitor::OnWaitResumeEvents(HRESULT& hr) {
    const DWORD n = static_cast<DWORD>(m_resumeEvents.size());
    if (WaitForMultipleObjects(n, m_resumeEvents.data(), TRUE, 0) == WAIT_OBJECT_0) {
        if (m_callback) m_callback->OnSystemActiveEnd();
        return state::wait_pause_events;
    }
    // Waits for one event at a time so that m_stopEvent can end each wait. An event passed early
    // may be reset before the last one is set, so the state is entered again and the test above
    // checks them all together.
    for (HANDLE resume : m_resumeEvents) {
        const HANDLE handles[] = {resume, m_stopEvent};
        DWORD w = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
        if (w == WAIT_OBJECT_0) continue;
        if (w == WAIT_OBJECT_0 + 1) return state::exit;
        hr = last_error_hr();
        KOL_LOG(4, u"CQvScanActiveMonitor::OnWaitResumeEvents: dwWait=%lu; hRC=0x%lx", w, static_cast<DWORD>(hr));
        return state::exit;
    }
    return state::wait_resume_events;
}
