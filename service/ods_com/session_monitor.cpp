/*
 * Runs a worker thread that keeps a table of logged-on Windows sessions, each marked with whether
 * its user is an administrator, and reports logons and logoffs to a handler. Init creates the two
 * wake-up events and takes a reference to the handler, Main enables a privilege, fills the table
 * and then waits, and Uninit releases what Init took. A session change leads to a comparison of
 * the old and new tables, while a call to Enumerate from another thread has the sessions announced
 * afresh. Where the session list cannot be had, the user of the running shell process stands in.
 */
#include "service/ods_com/session_monitor.h"

#include "host/hida/process_names.h"
#include "host/process/psapi.h"
#include "host/process/token.h"
#include "host/registry/registry.h"
#include "host/sync/sync.h"
#include "service/ComponentManager/kol_log.h"
#include "service/ods_com/ods_server.h"
#include "service/ods_com/qvutil_library.h"

namespace halvo {

namespace session_monitor_cpp {
// Call it straight after the failing call, because a later API call may overwrite the thread's
// last error. The code lands in the low 16 bits under 0x8007, so error 5 becomes 0x80070005.
HRESULT last_error_hr() { return HRESULT_FROM_WIN32(GetLastError()); }
// Sessions whose user token cannot be read because nobody is logged on there.
bool nobody_logged_on(HRESULT hr) {
    // The comparison is with whole HRESULTs in the form last_error_hr gives them, not with bare
    // Win32 codes.
    return hr == static_cast<HRESULT>(0x800703F0) || hr == static_cast<HRESULT>(0x800704DD) ||
           hr == static_cast<HRESULT>(0x80071B5F);
}
}  // namespace session_monitor_cpp

using namespace session_monitor_cpp;

CQvSessionMonitor& CQvSessionMonitor::Instance() {
    static CQvSessionMonitor monitor;
    return monitor;
}

// The worker uses this object's members, so destruction blocks until the thread has ended.
CQvSessionMonitor::~CQvSessionMonitor() {
    Stop();
    Wait(INFINITE);
}

HRESULT CQvSessionMonitor::Init(void* handler) {
    HANDLE change = nullptr, enumerate = nullptr;
    // Main's loop never resets these two events, so it relies on a wait consuming the signal; an
    // event that stayed set would make it spin.
    HRESULT hr = XUtility::CreateEventW(&change, false);
    if (SUCCEEDED(hr)) hr = XUtility::CreateEventW(&enumerate, false);
    // No member has been set yet, so a failure here only has to close the first event.
    if (FAILED(hr)) {
        if (change) CloseHandle(change);
        return hr;
    }
    // Terminal services are host/process's login sessions, always bound; their watch
    // sets the session-change event.
    change_signal_ = host::process::SessionChangeSignal::start(change);
    if (!change_signal_) KOL_LOG(2, u"CQvSessionMonitor::Init: session changes cannot be watched");
    // Enumerate reads the event handle from other threads, so the handles are published under the
    // lock.
    std::lock_guard lock(events_lock_);
    session_change_event_ = change;
    enumerate_event_ = enumerate;
    handler_ = static_cast<CQvSessionHandler*>(handler);
    // Paired with the Release in Uninit. A null handler is accepted: Main then keeps its table
    // current but announces nothing.
    if (handler_) handler_->AddRef();
    return S_OK;
}

void CQvSessionMonitor::Uninit(void*) {
    // On this thread, as it ends: the handler stays until nothing here can call it.
    if (handler_) handler_->Release();
    handler_ = nullptr;
    // The watch goes before its event is closed, as it would otherwise signal a closed handle.
    change_signal_.reset();
    std::lock_guard lock(events_lock_);
    if (enumerate_event_) CloseHandle(enumerate_event_);
    if (session_change_event_) CloseHandle(session_change_event_);
    enumerate_event_ = session_change_event_ = nullptr;
}

void CQvSessionMonitor::Enumerate() {
    std::lock_guard lock(events_lock_);
    // Before Init and after Uninit the handle is null, and the request is dropped without an
    // error.
    if (enumerate_event_) SetEvent(enumerate_event_);
}

// WTSQueryUserToken needs the TCB privilege, so Main calls this before the first enumeration and
// ends the thread if it fails.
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
    // The error goes back unlogged, so the caller can tell a session without a user from a real
    // failure.
    if (!WTSQueryUserToken(session_id, &token)) return last_error_hr();
    bool present = false, enabled = false;
    HRESULT hr = detail::token_administrators(token, &present, &enabled) ? S_OK : last_error_hr();
    CloseHandle(token);
    if (SUCCEEDED(hr)) *is_admin = present ? 1 : 0;  // enabled or not
    return hr;
}

HRESULT CQvSessionMonitor::EnumerateCurrentSession(session_table& sessions) {
    // Clearing first means that a failed enumeration leaves no entries from an earlier one.
    sessions.clear();
    PWTS_SESSION_INFOW list = nullptr;
    DWORD count = 0;
    HRESULT hr = WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &list, &count) ? S_OK : last_error_hr();
    if (FAILED(hr)) {
        // No session manager to ask: the interactive shell's user stands for session 0.
        HANDLE shell = nullptr;
        DWORD admin = 0;
        hr = GetShellProgramHandle(&shell, &admin);
        KOL_LOG(FAILED(hr) ? 4 : 1, u"CQvSessionMonitor::EnumerateCurrentSession: hRC=0x%lx; handle=%p; bIsAdmin=%lu",
                static_cast<DWORD>(hr), static_cast<void*>(shell), admin);
        // Success with a null handle means no shell process was found; the table then stays empty
        // and the result is still S_OK.
        if (SUCCEEDED(hr) && shell) {
            sessions[0] = admin;
            CloseHandle(shell);
        }
    }
    KOL_LOG(FAILED(hr) ? 4 : 1, u"CQvSessionMonitor::EnumerateCurrentSession: hRC=0x%lx; pSessionInfo=%p; dwSessionCount=%lu",
            static_cast<DWORD>(hr), static_cast<void*>(list), count);
    if (hr != S_OK) return hr;
    // After the shell fallback there is no list to walk, and the table is already complete.
    if (!list) return S_OK;
    for (DWORD i = 0; i < count; ++i) {
        // A disconnected session still has its user logged on, so it counts like an active one.
        if (list[i].State != WTSActive && list[i].State != WTSDisconnected) continue;
        DWORD admin = 0;
        const HRESULT user = IsSessionUserAdmin(list[i].SessionId, &admin);
        if (nobody_logged_on(user)) continue;
        KOL_LOG(FAILED(user) ? 4 : 1, u"CQvSessionMonitor::EnumerateCurrentSession: hRC=0x%lx; dwSessionId=%lu; bIsAdmin=%lu",
                static_cast<DWORD>(user), list[i].SessionId, admin);
        // Any other failure costs only this session its entry, and the walk goes on. NotifyChanges
        // treats a session missing from the table as gone.
        if (SUCCEEDED(user)) sessions[list[i].SessionId] = admin;
    }
    WTSFreeMemory(list);
    KOL_LOG(1, u"CQvSessionMonitor::EnumerateCurrentSession: dwSessionCount=%lu; session.size ()=%zu", count,
            sessions.size());
    return S_OK;
}

// The caller's buffer must hold kShellNameChars characters, since the whole of it is filled with
// zeros before the read.
HRESULT CQvSessionMonitor::GetShellProgramName(WCHAR* file_name) {
    static constexpr const char16_t* kSubKey = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon";
    HKEY key = nullptr;
    LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSubKey, 0, KEY_QUERY_VALUE, &key);
    KOL_LOG(rc == ERROR_SUCCESS ? 1 : 4, u"CQvSessionMonitor::GetShellProgramName: lRC=%ld; pwszSubKey=%ls; hKey=%p",
            static_cast<long>(rc), kSubKey, static_cast<void*>(key));
    if (rc != ERROR_SUCCESS) return HRESULT_FROM_WIN32(rc);
    std::fill_n(file_name, kShellNameChars, u'\0');
    // The registry counts in bytes, not characters, both for the room offered and for the size
    // returned.
    DWORD type = 0, size = kShellNameChars * sizeof(WCHAR);
    rc = RegQueryValueExW(key, u"Shell", nullptr, &type, reinterpret_cast<BYTE*>(file_name), &size);
    RegCloseKey(key);
    // The value's text stays within the buffer, terminated, whatever its type.
    file_name[kShellNameChars - 1] = u'\0';
    KOL_LOG(rc == ERROR_SUCCESS ? 1 : 4,
            u"CQvSessionMonitor::GetShellProgramName: lRC=%ld; pwszSubKey=%ls; dwType=%lu; dwSize=%lu; pwszFileName=%ls",
            static_cast<long>(rc), kSubKey, type, size, file_name);
    return rc == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(rc);
}

HRESULT CQvSessionMonitor::GetShellProgramHandle(HANDLE* process, DWORD* is_admin) {
    *process = nullptr;
    *is_admin = 0;
    WCHAR full_name[kShellNameChars];
    if (HRESULT hr = GetShellProgramName(full_name); FAILED(hr)) return hr;
    const std::u16string_view full(full_name);
    // Without a backslash find_last_of gives npos, and npos + 1 wraps to 0, so "explorer.exe" is
    // kept whole; "C:\Windows\explorer.exe" is cut to the same name.
    const std::u16string base(full.substr(full.find_last_of(u'\\') + 1));
    KOL_LOG(1, u"CQvSessionMonitor::GetShellProgramHandle: wszShellFullName=%ls; pwszShellBaseName=%ls", full_name,
            base.c_str());
    DWORD ids[1024] = {};
    DWORD needed = 0;
    const BOOL listed = EnumProcesses(ids, sizeof ids, &needed);
    const DWORD error = listed ? ERROR_SUCCESS : GetLastError();
    KOL_LOG(listed ? 1 : 4, u"CQvSessionMonitor::GetShellProgramHandle: bRC=%d; bRC=%d; dwNeeded=%lu; ::GetLastError ()=%lu",
            listed, listed, needed, error);
    if (!listed) return HRESULT_FROM_WIN32(error);
    // EnumProcesses reports bytes, so a needed of 400 means 100 process ids.
    for (DWORD i = 0; i < needed / sizeof(DWORD); ++i) {
        HANDLE candidate = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, ids[i]);
        // A process that has ended or denies access is passed over, not treated as an error.
        if (!candidate) continue;
        HMODULE first = nullptr;
        DWORD module_bytes = 0;
        WCHAR name[MAX_PATH] = {};
        // There is room for one module handle only, which is enough: the first module of a process
        // is its executable.
        if (EnumProcessModulesEx(candidate, &first, sizeof first, &module_bytes, LIST_MODULES_DEFAULT) &&
            GetModuleBaseNameW(candidate, first, name, MAX_PATH) && base == name) {
            if (HRESULT hr = XUtility::IsAdminProcess(candidate, is_admin); FAILED(hr)) {
                CloseHandle(candidate);
                return hr;
            }
            *process = candidate;
            // The handle stays open and now belongs to the caller, which must close it.
            return S_OK;
        }
        CloseHandle(candidate);
    }
    return S_OK;
}

HRESULT XUtility::IsAdminProcess(HANDLE process, DWORD* is_admin) {
    *is_admin = 0;
    HANDLE token = nullptr;
    const BOOL opened = OpenProcessToken(process, TOKEN_QUERY, &token);
    // Saved before logging, which could change the last error.
    const DWORD error = opened ? ERROR_SUCCESS : GetLastError();
    KOL_LOG(opened ? 1 : 4, u"OpenProcessToken: bRC=%d; hProcess=%p; hToken=%p; dwErr=%lu", opened,
            static_cast<void*>(process), static_cast<void*>(token), error);
    if (!opened) return HRESULT_FROM_WIN32(error);
    bool present = false, enabled = false;
    const HRESULT hr = detail::token_administrators(token, &present, &enabled) ? S_OK : last_error_hr();
    CloseHandle(token);
    if (SUCCEEDED(hr)) *is_admin = present ? 1 : 0;  // enabled or not
    return hr;
}

HRESULT CQvSessionMonitor::WaitForSessionChange(bool* session, bool* enumerate, bool* stop) {
    *session = *enumerate = *stop = false;
    // When several events are set, the wait reports the lowest index and leaves the others set.
    // With a session change and a stop both pending, the change is handled first and the stop ends
    // the next wait.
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

// The handler must not be null here or in NotifyChanges; Main checks it before either call.
void CQvSessionMonitor::Announce(const session_table& sessions) {
    for (const auto& [id, admin] : sessions) handler_->OnUserLogon(id, admin != 0);
}

// Logoffs go out first, with the administrator flag from the old table, as the new one has no
// entry for them. With previous {1: 1, 2: 0} and current {2: 0, 3: 1}, session 1 is logged off,
// then 2 and 3 are announced; a session that stays is thus announced again on each change.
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
            // A stop is a normal end, whereas a failed wait or enumeration ends the thread with
            // its error.
            if (stop) return S_OK;
            if (enumerate) {
                if (HRESULT hr = EnumerateCurrentSession(current); FAILED(hr)) return hr;
                break;  // announce every session again
            }
            // The swap keeps the last table for comparison without copying it; the stale one now
            // in current is cleared by the enumeration.
            std::swap(current, previous);
            if (HRESULT hr = EnumerateCurrentSession(current); FAILED(hr)) return hr;
            KOL_LOG(1, u"CQvSessionMonitor::MainXPOrAbove: sessionNew.size ()=%zu", current.size());
            KOL_LOG(1, u"CQvSessionMonitor::MainXPOrAbove: sessionOld.size ()=%zu", previous.size());
            if (handler_) NotifyChanges(current, previous);
        }
    }
}

}  // namespace halvo
