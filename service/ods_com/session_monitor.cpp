#include "service/ods_com/session_monitor.h"

#include "host/process/token.h"
#include "host/sync/sync.h"
#include "service/ComponentManager/kol_log.h"
#include "service/ods_com/ods_server.h"

namespace halvo {

namespace session_monitor_cpp {
HRESULT last_error_hr() { return HRESULT_FROM_WIN32(GetLastError()); }
// Sessions whose user token cannot be read because nobody is logged on there.
bool nobody_logged_on(HRESULT hr) {
    return hr == static_cast<HRESULT>(0x800703F0) || hr == static_cast<HRESULT>(0x800704DD) ||
           hr == static_cast<HRESULT>(0x80071B5F);
}
}  // namespace session_monitor_cpp

using namespace session_monitor_cpp;

CQvSessionMonitor& CQvSessionMonitor::Instance() {
    static CQvSessionMonitor monitor;
    return monitor;
}

CQvSessionMonitor::~CQvSessionMonitor() {
    Stop();
    Wait(INFINITE);
}

HRESULT CQvSessionMonitor::Init(void* handler) {
    HANDLE change = nullptr, enumerate = nullptr;
    HRESULT hr = XUtility::CreateEventW(&change, false);
    if (SUCCEEDED(hr)) hr = XUtility::CreateEventW(&enumerate, false);
    if (FAILED(hr)) {
        if (change) CloseHandle(change);
        return hr;
    }
    // Terminal services are host/process's login sessions, always bound; their watch
    // sets the session-change event.
    change_signal_ = host::process::SessionChangeSignal::start(change);
    if (!change_signal_) KOL_LOG(2, u"CQvSessionMonitor::Init: session changes cannot be watched");
    std::lock_guard lock(events_lock_);
    session_change_event_ = change;
    enumerate_event_ = enumerate;
    handler_ = static_cast<CQvSessionHandler*>(handler);
    if (handler_) handler_->AddRef();
    return S_OK;
}

void CQvSessionMonitor::Uninit(void*) {
    // On this thread, as it ends: the handler stays until nothing here can call it.
    if (handler_) handler_->Release();
    handler_ = nullptr;
    change_signal_.reset();
    std::lock_guard lock(events_lock_);
    if (enumerate_event_) CloseHandle(enumerate_event_);
    if (session_change_event_) CloseHandle(session_change_event_);
    enumerate_event_ = session_change_event_ = nullptr;
}

void CQvSessionMonitor::Enumerate() {
    std::lock_guard lock(events_lock_);
    if (enumerate_event_) SetEvent(enumerate_event_);
}

HRESULT CQvSessionMonitor::AdjustProcessPrivileges() {
    LUID tcb{};
    HANDLE token = nullptr;
    HRESULT hr = S_OK;
    if (!LookupPrivilegeValueW(nullptr, SE_TCB_NAME, &tcb)) hr = last_error_hr();
    else if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY | TOKEN_DUPLICATE, &token))
        hr = last_error_hr();
    else {
        TOKEN_PRIVILEGES privileges{};
        privileges.PrivilegeCount = 1;
        privileges.Privileges[0].Luid = tcb;
        privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
        // Succeeding without the privilege says so in the last error.
        if (!AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr) || GetLastError() != ERROR_SUCCESS)
            hr = last_error_hr();
        CloseHandle(token);
    }
    KOL_LOG(FAILED(hr) ? 4 : 1, u"CQvSessionMonitor::AdjustProcessPrivileges: hRC=0x%lx; hToken=%p",
            static_cast<DWORD>(hr), static_cast<void*>(token));
    return hr;
}

HRESULT CQvSessionMonitor::IsSessionUserAdmin(DWORD session_id, DWORD* is_admin) {
    *is_admin = 0;
    HANDLE token = nullptr;
    if (!WTSQueryUserToken(session_id, &token)) return last_error_hr();
    bool present = false, enabled = false;
    HRESULT hr = detail::token_administrators(token, &present, &enabled) ? S_OK : last_error_hr();
    CloseHandle(token);
    if (SUCCEEDED(hr)) *is_admin = present ? 1 : 0;  // enabled or not
    return hr;
}

HRESULT CQvSessionMonitor::EnumerateCurrentSession(session_table& sessions) {
    sessions.clear();
    PWTS_SESSION_INFOW list = nullptr;
    DWORD count = 0;
    HRESULT hr = WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &list, &count) ? S_OK : last_error_hr();
    KOL_LOG(FAILED(hr) ? 4 : 1, u"CQvSessionMonitor::EnumerateCurrentSession: hRC=0x%lx; pSessionInfo=%p; dwSessionCount=%lu",
            static_cast<DWORD>(hr), static_cast<void*>(list), count);
    if (FAILED(hr)) return hr;
    for (DWORD i = 0; i < count; ++i) {
        if (list[i].State != WTSActive && list[i].State != WTSDisconnected) continue;
        DWORD admin = 0;
        const HRESULT user = IsSessionUserAdmin(list[i].SessionId, &admin);
        if (nobody_logged_on(user)) continue;
        KOL_LOG(FAILED(user) ? 4 : 1, u"CQvSessionMonitor::EnumerateCurrentSession: hRC=0x%lx; dwSessionId=%lu; bIsAdmin=%lu",
                static_cast<DWORD>(user), list[i].SessionId, admin);
        if (SUCCEEDED(user)) sessions[list[i].SessionId] = admin;
    }
    WTSFreeMemory(list);
    KOL_LOG(1, u"CQvSessionMonitor::EnumerateCurrentSession: dwSessionCount=%lu; session.size ()=%zu", count,
            sessions.size());
    return S_OK;
}

HRESULT CQvSessionMonitor::WaitForSessionChange(bool* session, bool* enumerate, bool* stop) {
    *session = *enumerate = *stop = false;
    const HANDLE waits[] = {session_change_event_, stop_event(), enumerate_event_};
    const DWORD rc = WaitForMultipleObjects(3, waits, FALSE, INFINITE);
    HRESULT hr = S_OK;
    if (rc == WAIT_OBJECT_0) *session = true;
    else if (rc == WAIT_OBJECT_0 + 1) *stop = true;
    else if (rc == WAIT_OBJECT_0 + 2) *enumerate = true;
    else hr = last_error_hr();
    KOL_LOG(FAILED(hr) ? 4 : 1, u"CQvSessionMonitor::WaitForSessionChange: hRC=0x%lx; bSession=%d; bStop=%d; bEnumerate=%d",
            static_cast<DWORD>(hr), *session ? 1 : 0, *stop ? 1 : 0, *enumerate ? 1 : 0);
    return hr;
}

void CQvSessionMonitor::Announce(const session_table& sessions) {
    for (const auto& [id, admin] : sessions) handler_->OnUserLogon(id, admin != 0);
}

void CQvSessionMonitor::NotifyChanges(const session_table& current, const session_table& previous) {
    for (const auto& [id, admin] : previous)
        if (!current.count(id)) handler_->OnUserLogoff(id, admin != 0);
    Announce(current);
}

HRESULT CQvSessionMonitor::Main(void*) {
    if (HRESULT hr = AdjustProcessPrivileges(); FAILED(hr)) return hr;
    session_table current, previous;
    if (HRESULT hr = EnumerateCurrentSession(current); FAILED(hr)) return hr;
    for (;;) {
        KOL_LOG(1, u"CQvSessionMonitor::MainXPOrAbove: sessionNew.size ()=%zu", current.size());
        if (handler_) Announce(current);
        for (;;) {
            bool session = false, enumerate = false, stop = false;
            if (HRESULT hr = WaitForSessionChange(&session, &enumerate, &stop); FAILED(hr)) return hr;
            if (stop) return S_OK;
            if (enumerate) {
                if (HRESULT hr = EnumerateCurrentSession(current); FAILED(hr)) return hr;
                break;  // announce every session again
            }
            std::swap(current, previous);
            if (HRESULT hr = EnumerateCurrentSession(current); FAILED(hr)) return hr;
            KOL_LOG(1, u"CQvSessionMonitor::MainXPOrAbove: sessionNew.size ()=%zu", current.size());
            KOL_LOG(1, u"CQvSessionMonitor::MainXPOrAbove: sessionOld.size ()=%zu", previous.size());
            if (handler_) NotifyChanges(current, previous);
        }
    }
}

}  // namespace halvo
