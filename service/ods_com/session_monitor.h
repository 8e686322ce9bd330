// The scan server's session monitor: tells the scan service object which login sessions
// have a user and whether that user is an administrator (logon notices for every session
// at start and when woken), and which sessions have gone (logoff notices) when the
// sessions change.
#pragma once

#include <map>
#include <memory>

#include "host/process/sessions.h"
#include "service/ods_com/monitors.h"

namespace halvo {

class CQvSessionHandler;

class CQvSessionMonitor final : public CQvThread {
public:
    // Session id -> 1 when its user is an administrator.
    using session_table = std::map<DWORD, DWORD>;

    static CQvSessionMonitor& Instance();
    CQvSessionMonitor() = default;
    ~CQvSessionMonitor() override;

    // Every current session is announced again (a user session closed, the scheduled
    // session was made). Nothing before Init.
    void Enumerate();

    static HRESULT EnumerateCurrentSession(session_table& sessions);
    static HRESULT IsSessionUserAdmin(DWORD session_id, DWORD* is_admin);
    static HRESULT AdjustProcessPrivileges();
    // The interactive shell's program (the Winlogon "Shell" value), into a buffer of
    // kShellNameChars characters.
    static constexpr DWORD kShellNameChars = 260;
    static HRESULT GetShellProgramName(WCHAR* file_name);
    // The first process whose program's base name is the shell's, opened (the caller
    // closes it), and whether its user is an administrator; S_OK with no handle when no
    // process runs it.
    static HRESULT GetShellProgramHandle(HANDLE* process, DWORD* is_admin);

private:
    HRESULT Init(void* handler) override;
    void Uninit(void*) override;
    HRESULT Main(void*) override;
    HRESULT WaitForSessionChange(bool* session, bool* enumerate, bool* stop);
    void NotifyChanges(const session_table& current, const session_table& previous);
    void Announce(const session_table& sessions);

    std::mutex events_lock_;
    HANDLE enumerate_event_ = nullptr;
    CQvSessionHandler* handler_ = nullptr;
    HANDLE session_change_event_ = nullptr;
    // The login sessions' watch, which sets the session-change event at each change.
    std::unique_ptr<host::process::SessionChangeSignal> change_signal_;
};

namespace XUtility {
// Whether the process's user holds the Administrators group, enabled or not.
HRESULT IsAdminProcess(HANDLE process, DWORD* is_admin);
}  // namespace XUtility

}  // namespace halvo
