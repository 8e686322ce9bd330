// Login sessions as Terminal Services shows them, and their changes.
//
// A session is a login session (its id: /proc/<pid>/sessionid of its processes, as the
// design wants). Where logind runs, its state files (/run/systemd/sessions) list the
// sessions, as its own client library reads them; elsewhere the logins of utmp whose
// process is alive do. Session 0 is the services' session: it is always listed, never
// active. Changes are found by comparing one listing with the next and are given with
// the Windows session-change codes (WTS_SESSION_LOGON ...), in the order they happened,
// to whoever watches.
//
// The source is replaceable: tests and tools install a ManualSessionSource and drive it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/win/types.h"

// Session states (WTS_CONNECTSTATE_CLASS).
enum WTS_CONNECTSTATE_CLASS : std::int32_t {
    WTSActive,
    WTSConnected,
    WTSConnectQuery,
    WTSShadow,
    WTSDisconnected,
    WTSIdle,
    WTSListen,
    WTSReset,
    WTSDown,
    WTSInit,
};

struct WTS_SESSION_INFOW {
    DWORD SessionId;
    LPWSTR pWinStationName;
    WTS_CONNECTSTATE_CLASS State;
};
static_assert(sizeof(WTS_SESSION_INFOW) == 24);
static_assert(offsetof(WTS_SESSION_INFOW, pWinStationName) == 8);
static_assert(offsetof(WTS_SESSION_INFOW, State) == 16);
using PWTS_SESSION_INFOW = WTS_SESSION_INFOW*;

inline const HANDLE WTS_CURRENT_SERVER_HANDLE = nullptr;

// Session-change codes (the wParam of WM_WTSSESSION_CHANGE).
inline constexpr DWORD WTS_CONSOLE_CONNECT = 0x1;
inline constexpr DWORD WTS_CONSOLE_DISCONNECT = 0x2;
inline constexpr DWORD WTS_REMOTE_CONNECT = 0x3;
inline constexpr DWORD WTS_REMOTE_DISCONNECT = 0x4;
inline constexpr DWORD WTS_SESSION_LOGON = 0x5;
inline constexpr DWORD WTS_SESSION_LOGOFF = 0x6;
inline constexpr DWORD WTS_SESSION_LOCK = 0x7;
inline constexpr DWORD WTS_SESSION_UNLOCK = 0x8;
inline constexpr DWORD WTS_SESSION_REMOTE_CONTROL = 0x9;

// The sessions of the local server (only WTS_CURRENT_SERVER_HANDLE, version 1; others:
// ERROR_INVALID_PARAMETER); the source's error when it cannot list them. The array and its texts are one block for WTSFreeMemory.
BOOL WTSEnumerateSessionsW(HANDLE server, DWORD reserved, DWORD version, PWTS_SESSION_INFOW* sessions, DWORD* count);
void WTSFreeMemory(PVOID memory);

// Information classes of WTSQuerySessionInformationW.
enum WTS_INFO_CLASS : std::int32_t {
    WTSSessionId = 4,
    WTSUserName = 5,
    WTSWinStationName = 6,
    WTSConnectState = 8,
};
inline constexpr DWORD WTS_CURRENT_SESSION = 0xFFFFFFFFu;
// One session's id (DWORD), user name (passwd; empty for session 0), station or state
// (WTS_CONNECTSTATE_CLASS, as a DWORD), in a block for
// WTSFreeMemory; `bytes` its size. WTS_CURRENT_SESSION is the calling thread's. A
// session not listed: ERROR_FILE_NOT_FOUND; another class or server:
// ERROR_INVALID_PARAMETER.
BOOL WTSQuerySessionInformationW(HANDLE server, DWORD session, WTS_INFO_CLASS info_class, LPWSTR* buffer,
                                 DWORD* bytes);
// The active local (console) session; 0xFFFFFFFF when there is none.
DWORD WTSGetActiveConsoleSessionId();

namespace host::process {

inline constexpr std::uint32_t kNoSession = 0xFFFFFFFFu;

struct SessionInfo {
    std::uint32_t id = 0;
    std::optional<uid_t> uid;         // none for session 0
    std::string station;              // "Services", "Console", a tty or "RDP-Tcp#<n>"
    WTS_CONNECTSTATE_CLASS state = WTSDisconnected;
    bool remote = false;
    friend bool operator==(const SessionInfo&, const SessionInfo&) = default;
};

struct SessionChange {
    std::uint32_t session = 0;
    DWORD code = 0;  // WTS_SESSION_LOGON ...
    friend bool operator==(const SessionChange&, const SessionChange&) = default;
};

// What changed from one listing to the next, ordered by session id: a new session
// logs on; a missing one logs off; a session that becomes active connects (console or
// remote), one that stops being active disconnects. Session 0 never changes.
std::vector<SessionChange> diff_sessions(const std::vector<SessionInfo>& before, const std::vector<SessionInfo>& after);

// One watcher's view of the changes: `fd()` is readable when changes may be waiting;
// `read()` gives them (possibly none) and clears the readiness.
class SessionWatch {
public:
    virtual ~SessionWatch() = default;
    virtual int fd() const = 0;
    virtual std::vector<SessionChange> read() = 0;
};

class SessionSource {
public:
    virtual ~SessionSource() = default;
    // The sessions now, session 0 first, the others by id.
    virtual std::vector<SessionInfo> sessions() = 0;
    // The sessions as WTSEnumerateSessionsW lists them: none, with `error` set, when the
    // session manager cannot be asked.
    virtual std::optional<std::vector<SessionInfo>> listing(DWORD& error) {
        error = 0;
        return sessions();
    }
    // A new watch; changes from its creation on. Null when changes cannot be watched.
    virtual std::unique_ptr<SessionWatch> watch() = 0;
};

// The process's source (the system's unless one was installed).
std::shared_ptr<SessionSource> session_source();
// The session of that id in the process's source's listing; none (ERROR_FILE_NOT_FOUND)
// when it is not listed.
std::optional<SessionInfo> listed_session(std::uint32_t id);
// Installs a source (null: the system's again); returns the previous one.
std::shared_ptr<SessionSource> set_session_source(std::shared_ptr<SessionSource> source);

// logind's state files under `folder` (normally /run/systemd/sessions): sessions of
// class "user" that are not closing. A numeric logind id is the session id; "c<N>"
// becomes 0x40000000 + N.
std::shared_ptr<SessionSource> make_logind_session_source(std::filesystem::path folder);
// utmp's logins (normally /var/run/utmp) whose process is alive, with that process's
// session id; remote when the entry names a host. Watches poll every `interval_ms`.
std::shared_ptr<SessionSource> make_utmp_session_source(std::filesystem::path utmp_file, int interval_ms = 2000);
// logind's where /run/systemd/sessions exists, else utmp's.
std::shared_ptr<SessionSource> make_system_session_source();

// Sets an event (a host/sync event handle, copied) at each change a watch of the
// process's source reports, until it goes: the session monitors wait on that event.
class SessionChangeSignal {
public:
    // Null when the event handle is bad or the source cannot be watched.
    static std::unique_ptr<SessionChangeSignal> start(HANDLE event);
    ~SessionChangeSignal();
    SessionChangeSignal(const SessionChangeSignal&) = delete;
    SessionChangeSignal& operator=(const SessionChangeSignal&) = delete;

private:
    SessionChangeSignal() = default;
    void run();
    struct State;
    std::unique_ptr<State> state_;
};

// A source driven by hand (tests, tools). Every call updates the listing and hands the
// change to every live watch, in call order.
class ManualSessionSource final : public SessionSource {
public:
    std::vector<SessionInfo> sessions() override;
    std::optional<std::vector<SessionInfo>> listing(DWORD& error) override;
    std::unique_ptr<SessionWatch> watch() override;

    // Listing the sessions fails with `error` from now on, as when the session manager
    // does not answer (0: it answers again). Nothing else changes.
    void fail_listing(DWORD error);
    // A new active session (WTS_SESSION_LOGON).
    void logon(std::uint32_t id, uid_t uid, std::string station = "Console", bool remote = false);
    void logoff(std::uint32_t id);                                   // WTS_SESSION_LOGOFF
    void set_state(std::uint32_t id, WTS_CONNECTSTATE_CLASS state);  // connect / disconnect codes
    // Any change code, without touching the listing (lock, unlock ...).
    void notify(std::uint32_t id, DWORD code);

    struct Queue;

private:
    void publish_locked(const std::vector<SessionChange>& changes);
    std::mutex mutex_;
    std::vector<SessionInfo> sessions_;
    DWORD listing_error_ = 0;
    std::vector<std::weak_ptr<Queue>> queues_;
};

}  // namespace host::process
