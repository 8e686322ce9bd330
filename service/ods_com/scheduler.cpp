#include "service/ods_com/scheduler.h"

#include "host/process/priority.h"
#include "host/sync/sync.h"
#include <vector>

#include "service/ComponentManager/kol_log.h"
#include "service/ods_com/scan_settings.h"

namespace halvo {

namespace scheduler_cpp {
constexpr HRESULT kSessionExists = static_cast<HRESULT>(0x800700B7);
HRESULT last_error_hr() { return HRESULT_FROM_WIN32(GetLastError()); }

// The restart scan's pending files (the non-empty paths of its "FolderList"; a scan
// that ran leaves one empty one), as an array of BSTR; VT_EMPTY when none is pending.
HRESULT restart_files(CQvODSAx& settings, host::com::Variant& files) {
    host::com::Variant list;
    if (FAILED(settings.GetValue(&list))) return S_OK;  // never asked for
    if (list.vt != (VT_ARRAY | VT_BSTR) || !list.parray) return E_INVALIDARG;
    std::vector<BSTR> paths;
    LONG low = 0, high = -1;
    SafeArrayGetLBound(list.parray, 1, &low);
    SafeArrayGetUBound(list.parray, 1, &high);
    for (LONG i = low; i <= high; ++i) {
        BSTR path = nullptr;
        if (SUCCEEDED(SafeArrayGetElement(list.parray, &i, &path)) && path && SysStringLen(path) > 0)
            paths.push_back(path);
        else SysFreeString(path);
    }
    if (paths.empty()) return S_OK;
    SAFEARRAY* array = SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(paths.size()));
    HRESULT hr = array ? S_OK : E_OUTOFMEMORY;
    for (LONG i = 0; SUCCEEDED(hr) && i < static_cast<LONG>(paths.size()); ++i)
        hr = SafeArrayPutElement(array, &i, paths[static_cast<std::size_t>(i)]);
    for (BSTR p : paths) SysFreeString(p);
    if (FAILED(hr)) {
        if (array) SafeArrayDestroy(array);
        return hr;
    }
    files.vt = VT_ARRAY | VT_BSTR;
    files.parray = array;
    return S_OK;
}

}  // namespace scheduler_cpp

using namespace scheduler_cpp;

// ---- the request ----

CQvScanRequest::~CQvScanRequest() { Close(); }

HRESULT CQvScanRequest::Create() {
    std::lock_guard lock(lock_);
    if (m_hEventRequest) return S_OK;
    return XUtility::CreateEventW(&m_hEventRequest, true);
}

void CQvScanRequest::Close() {
    std::lock_guard lock(lock_);
    if (m_hEventRequest) CloseHandle(m_hEventRequest);
    m_hEventRequest = nullptr;
}

HRESULT CQvScanRequest::SetScanRequest(LONG scan_type) {
    std::lock_guard lock(lock_);
    if (scan_type == 4) m_bScheduleScan = true;
    else if (scan_type == 8) m_bRestartScan = true;
    if (!m_hEventRequest || !SetEvent(m_hEventRequest)) {
        const DWORD error = m_hEventRequest ? GetLastError() : static_cast<DWORD>(ERROR_INVALID_HANDLE);
        KOL_LOG(4, u"CQvScanRequest::SetScanRequest: lScanType=%ld; m_hEventRequest=%p; dwLastError=%lu", scan_type,
                static_cast<void*>(m_hEventRequest), error);
        return HRESULT_FROM_WIN32(error);
    }
    // The server process is not held for a pending request (the server has no stop
    // event for it): the lock is only recorded.
    if (m_bModuleLocked)
        KOL_LOG(1, u"CQvScanRequest::SetScanRequest: lScanType=%ld; m_bScheduleScan=%d; m_bRestartScan=%d; m_bModuleLocked=%d",
                scan_type, m_bScheduleScan ? 1 : 0, m_bRestartScan ? 1 : 0, 1);
    m_bModuleLocked = true;
    return S_OK;
}

HRESULT CQvScanRequest::ResetScanRequest(bool restart_served, bool schedule_served) {
    std::lock_guard lock(lock_);
    if (restart_served) m_bRestartScan = false;
    if (schedule_served) m_bScheduleScan = false;
    const bool pending = m_bRestartScan || m_bScheduleScan;
    if (!pending) m_bModuleLocked = false;
    KOL_LOG(1, u"CQvScanRequest::ResetScanRequest: m_bScheduleScan=%d; m_bRestartScan=%d; m_bModuleLocked=%d",
            m_bScheduleScan ? 1 : 0, m_bRestartScan ? 1 : 0, m_bModuleLocked ? 1 : 0);
    if (pending) return S_OK;
    if (m_hEventRequest && !ResetEvent(m_hEventRequest)) {
        const DWORD error = GetLastError();
        KOL_LOG(4, u"CQvScanRequest::ResetScanRequest: m_hEventRequest=%p; dwLastError=%lu",
                static_cast<void*>(m_hEventRequest), error);
        return HRESULT_FROM_WIN32(error);
    }
    return S_OK;
}

HRESULT CQvScanRequest::WaitForScanReqeust(HANDLE stop, bool* restart, bool* schedule, bool* stopped) {
    *restart = *schedule = *stopped = false;
    const HANDLE waits[] = {m_hEventRequest, stop};
    const DWORD rc = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    if (rc != WAIT_OBJECT_0 && rc != WAIT_OBJECT_0 + 1) {
        const DWORD error = GetLastError();
        KOL_LOG(4, u"CQvScanRequest::WaitForScanReqeust: hEventStop=%p; m_hEventRequest=%p; dwRC=%lu; dwLastError=%lu",
                static_cast<void*>(stop), static_cast<void*>(m_hEventRequest), rc, error);
        return HRESULT_FROM_WIN32(error);
    }
    {
        std::lock_guard lock(lock_);
        *restart = m_bRestartScan;
        *schedule = m_bScheduleScan;
    }
    *stopped = rc == WAIT_OBJECT_0 + 1;
    KOL_LOG(1, u"CQvScanRequest::WaitForScanReqeust: bRestartScan=%d; bScheduleScan=%d; bStop=%d", *restart ? 1 : 0,
            *schedule ? 1 : 0, *stopped ? 1 : 0);
    return S_OK;
}

// ---- the scheduler ----

CQvScheduler& CQvScheduler::Instance() {
    static CQvScheduler scheduler;
    return scheduler;
}

CQvScheduler::~CQvScheduler() {
    // A running worker is ended by the base; what it holds goes with it (Uninit).
    Stop();
    Wait(INFINITE);
}

HRESULT CQvScheduler::Init(void* param) {
    KOL_LOG(1, u"CQvScheduler::Init");
    auto* host = static_cast<CQvScheduledScanHost*>(param);
    if (host) host->AddRef();
    if (host_) host_->Release();
    host_ = host;
    HANDLE wake = OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, kWakeEvent);
    HRESULT hr = S_OK;
    if (!wake) hr = XUtility::CreateEventW(&wake, false);
    if (FAILED(hr)) return hr;
    {
        std::lock_guard lock(wake_lock_);
        m_hEventSessionClose = wake;
    }
    return request_.Create();
}

void CQvScheduler::Uninit(void*) {
    {
        std::lock_guard lock(wake_lock_);
        if (m_hEventSessionClose) CloseHandle(m_hEventSessionClose);
        m_hEventSessionClose = nullptr;
    }
    request_.ResetScanRequest();
    request_.Close();
    if (host_) host_->Release();
    host_ = nullptr;
}

void CQvScheduler::OnSessionClosed() {
    std::lock_guard lock(wake_lock_);
    if (m_hEventSessionClose) SetEvent(m_hEventSessionClose);
}

HRESULT CQvScheduler::Main(void*) {
    // Every pass serves what is pending then: a restart scan first, then the scheduled
    // scan. A failed scan is logged and the next request is still served.
    for (;;) {
        bool restart = false, schedule = false, stop = false;
        if (HRESULT hr = request_.WaitForScanReqeust(stop_event(), &restart, &schedule, &stop); FAILED(hr)) return hr;
        // A stop ends the thread even while a request is pending (the wait names the
        // request first when both are set).
        if (stop || WaitForSingleObject(stop_event(), 0) == WAIT_OBJECT_0) return S_OK;
        // A request made while its kind was scanning was served by that scan, so a kind's
        // request is cleared when its scan ends; one of the other kind made meanwhile stays
        // for the next pass.
        if (restart) {
            if (HRESULT hr = Scan(8); FAILED(hr)) KOL_LOG(4, u"CQvScheduler::Main: restart scan hRC=0x%lx", static_cast<DWORD>(hr));
            request_.ResetScanRequest(true, false);
        }
        if (schedule && WaitForSingleObject(stop_event(), 0) != WAIT_OBJECT_0) {
            const bool background = SetPriorityClass(GetCurrentProcess(), PROCESS_MODE_BACKGROUND_BEGIN) != FALSE;
            if (!background) KOL_LOG(2, u"CQvScheduler::Main: background mode refused: %lu", GetLastError());
            const HRESULT hr = Scan(4);
            if (background) SetPriorityClass(GetCurrentProcess(), PROCESS_MODE_BACKGROUND_END);
            if (FAILED(hr)) KOL_LOG(4, u"CQvScheduler::Main: scheduled scan hRC=0x%lx", static_cast<DWORD>(hr));
            request_.ResetScanRequest(false, true);
        }
        if (!restart && !schedule) request_.ResetScanRequest(false, false);
    }
}

HRESULT CQvScheduler::Scan(LONG scan_type) {
    bool started = false;
    if (HRESULT hr = StartScan(scan_type, &started); hr != S_OK) return hr;
    if (!started) return S_OK;
    bool stop = false, closed = false;
    if (HRESULT hr = WaitForSessionClose(&stop, &closed); FAILED(hr)) return hr;
    if (stop) return WaitForSessionCloseOrTimeout(&closed);
    return S_OK;
}

HRESULT CQvScheduler::StartScan(LONG scan_type, bool* started) {
    *started = false;
    // The scan type's settings: a restart scan takes its files from them and clears them
    // once it runs. The scheduled scan needs nothing of its section.
    CQvODSAx settings;
    HRESULT hr = settings.InitializeObject(scan_type);
    host::com::Variant files;
    if (scan_type == 8) {
        if (SUCCEEDED(hr)) hr = restart_files(settings, files);
        if (FAILED(hr)) {
            KOL_LOG(4, u"CQvScheduler::StartScan: the restart scan's files cannot be read: hRC=0x%lx",
                    static_cast<DWORD>(hr));
            return hr;
        }
        if (files.vt == VT_EMPTY) {
            KOL_LOG(1, u"CQvScheduler::StartScan: no restart scan is pending");
            settings.UpdateSettingCompleted();
            return S_OK;
        }
    } else if (FAILED(hr)) {
        KOL_LOG(2, u"CQvScheduler::StartScan: the settings of scan type %ld: hRC=0x%lx", scan_type,
                static_cast<DWORD>(hr));
    }
    host::com::ComPtr<IQvObODSSession7> session;
    hr = host_ ? host_->CreateScheduledScanSession(scan_type, session.put()) : E_UNEXPECTED;
    if (hr == kSessionExists) {
        // A user's scan (or an earlier one of ours) still runs: this request is dropped, and
        // that is worth a warning.
        KOL_LOG(3, u"Can't start scheduled scan - scan already running (scan type %ld skipped)", scan_type);
        return S_OK;
    }
    if (SUCCEEDED(hr)) {
        host::com::ComPtr<IQvObODSSession6> scan;
        hr = session->QueryInterface(IQvObODSSession6::iid, reinterpret_cast<void**>(scan.put()));
        if (FAILED(hr) || !scan) {
            KOL_LOG(4, u"Failed to query right COM interface: hRC=%lu, ptr=%p", static_cast<DWORD>(hr),
                    static_cast<void*>(scan.get()));
            if (SUCCEEDED(hr)) hr = E_NOINTERFACE;
        } else {
            VARIANT registry;
            VariantInit(&registry);
            LONG result = 0;
            hr = scan->StartScanFromProcess(registry, files, 0, &result);
            if (SUCCEEDED(hr) && (result & 0x1FFFF) == 0) {
                settings.UpdateSettingCompleted();
                *started = true;
                hr = S_OK;
            } else {
                KOL_LOG(4, u"Failed to start scan: hRC=%lu, lResult=%ld", static_cast<DWORD>(hr), result);
                if (SUCCEEDED(hr)) hr = S_OK;
            }
        }
        // A session whose scan did not start has nothing to wait for: it is closed (a
        // refusal has closed it already), and the wake-up its close gave is taken here, so
        // the next scan waits for its own session.
        if (!*started && session) {
            LONG result = 0;
            session->CloseSession(&result);
            std::lock_guard lock(wake_lock_);
            if (m_hEventSessionClose) WaitForSingleObject(m_hEventSessionClose, 0);
        }
    }
    KOL_LOG(FAILED(hr) ? 4 : 1, u"CQvScheduler::StartScan: hRC=0x%lx; lScanType=%ld; lConfigId=0; ptrSession=%p",
            static_cast<DWORD>(hr), scan_type, static_cast<void*>(session.get()));
    return hr;
}

HRESULT CQvScheduler::WaitForSessionClose(bool* stop, bool* closed) {
    *stop = *closed = false;
    const HANDLE waits[] = {m_hEventSessionClose, stop_event()};
    const DWORD rc = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    HRESULT hr = S_OK;
    if (rc == WAIT_OBJECT_0) *closed = true;
    else if (rc == WAIT_OBJECT_0 + 1) *stop = true;
    else hr = last_error_hr();
    KOL_LOG(FAILED(hr) ? 4 : 1,
            u"CQvScheduler::WaitForSessionClose: hRC=0x%lx; dwRC=%lu; bStop=%d; bSessionClosed=%d; "
            u"m_hEventSessionClose=%p; m_hEventStop=%p",
            static_cast<DWORD>(hr), rc, *stop ? 1 : 0, *closed ? 1 : 0, static_cast<void*>(m_hEventSessionClose),
            static_cast<void*>(stop_event()));
    return hr;
}

HRESULT CQvScheduler::WaitForSessionCloseOrTimeout(bool* closed) {
    *closed = false;
    const DWORD rc = WaitForSingleObject(m_hEventSessionClose, kCloseGraceMs);
    HRESULT hr = S_OK;
    if (rc == WAIT_OBJECT_0) *closed = true;
    else if (rc != WAIT_TIMEOUT) hr = last_error_hr();
    KOL_LOG(1,
            u"CQvScheduler::WaitForSessionCloseOrTimeout: hRC=0x%lx; dwRC=%lu; bSessionClosed=%d; dwMilliseconds=%lu; "
            u"m_hEventSessionClose=%p",
            static_cast<DWORD>(hr), rc, *closed ? 1 : 0, kCloseGraceMs, static_cast<void*>(m_hEventSessionClose));
    return hr;
}

}  // namespace halvo
