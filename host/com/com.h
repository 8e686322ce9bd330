// COM: the multithreaded apartment only. One header for the system's code: the
// objects and automation types (unknown.h, oleauto.h, interfaces.h), interface
// descriptions (idl.h) and the Co* calls below. host/com/README.md records
// the choices.
//
// Local servers are reached over AF_UNIX stream sockets, one per registered class,
// at <run_dir>/com/<uid of the server>/<CLSID>; a client never starts a server.
// Security: every call's caller is known from SO_PEERCRED; a class states who may
// activate it (CallerRule; the process default of CoInitializeSecurity otherwise);
// objects handed to a peer are callable by that peer only.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "host/com/idl.h"
#include "host/com/interfaces.h"
#include "host/com/oleauto.h"
#include "host/com/unknown.h"
#include "host/process/identity.h"

using PSECURITY_DESCRIPTOR = void*;

// Authentication and impersonation levels and capabilities: accepted and ignored
// (every caller is known; no level means anonymous).
inline constexpr DWORD RPC_C_AUTHN_LEVEL_DEFAULT = 0;
inline constexpr DWORD RPC_C_AUTHN_LEVEL_NONE = 1;
inline constexpr DWORD RPC_C_AUTHN_LEVEL_CONNECT = 2;
inline constexpr DWORD RPC_C_AUTHN_LEVEL_CALL = 3;
inline constexpr DWORD RPC_C_AUTHN_LEVEL_PKT = 4;
inline constexpr DWORD RPC_C_AUTHN_LEVEL_PKT_INTEGRITY = 5;
inline constexpr DWORD RPC_C_AUTHN_LEVEL_PKT_PRIVACY = 6;
inline constexpr DWORD RPC_C_IMP_LEVEL_DEFAULT = 0;
inline constexpr DWORD RPC_C_IMP_LEVEL_ANONYMOUS = 1;
inline constexpr DWORD RPC_C_IMP_LEVEL_IDENTIFY = 2;
inline constexpr DWORD RPC_C_IMP_LEVEL_IMPERSONATE = 3;
inline constexpr DWORD RPC_C_IMP_LEVEL_DELEGATE = 4;
inline constexpr DWORD RPC_C_AUTHN_NONE = 0;
inline constexpr DWORD RPC_C_AUTHN_WINNT = 10;
inline constexpr DWORD RPC_C_AUTHN_DEFAULT = 0xFFFFFFFFu;
inline constexpr DWORD RPC_C_AUTHZ_NONE = 0;
inline constexpr DWORD RPC_C_AUTHZ_DEFAULT = 0xFFFFFFFFu;
inline constexpr DWORD EOAC_NONE = 0;
inline constexpr DWORD EOAC_DEFAULT = 0x800;
inline constexpr DWORD EOAC_APPID = 0x8;
inline OLECHAR* const COLE_DEFAULT_PRINCIPAL = reinterpret_cast<OLECHAR*>(static_cast<std::intptr_t>(-1));
inline void* const COLE_DEFAULT_AUTHINFO = reinterpret_cast<void*>(static_cast<std::intptr_t>(-1));

HRESULT CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit);
HRESULT CoInitialize(LPVOID pvReserved);
void CoUninitialize();

HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv);
HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, LPVOID pvReserved, REFIID riid, LPVOID* ppv);

HRESULT CoRegisterClassObject(REFCLSID rclsid, IUnknown* pUnk, DWORD dwClsContext, DWORD flags, LPDWORD lpdwRegister);
HRESULT CoRevokeClassObject(DWORD dwRegister);
HRESULT CoResumeClassObjects();
HRESULT CoSuspendClassObjects();
ULONG CoAddRefServerProcess();
ULONG CoReleaseServerProcess();
HRESULT CoDisconnectObject(IUnknown* pUnk, DWORD dwReserved);

// pSecDesc: null means the server's own user and root; otherwise it points at a
// host::com::CallerRule. The rule applies to classes that state none of their own.
// A second call, or a call after an interface was marshalled: RPC_E_TOO_LATE.
HRESULT CoInitializeSecurity(PSECURITY_DESCRIPTOR pSecDesc, LONG cAuthSvc, void* asAuthSvc, void* pReserved1,
                             DWORD dwAuthnLevel, DWORD dwImpLevel, void* pAuthList, DWORD dwCapabilities,
                             void* pReserved3);
// Accepted on our proxies (S_OK); E_NOINTERFACE on an object that is not a proxy.
HRESULT CoSetProxyBlanket(IUnknown* pProxy, DWORD dwAuthnSvc, DWORD dwAuthzSvc, OLECHAR* pServerPrincName,
                          DWORD dwAuthnLevel, DWORD dwImpLevel, void* pAuthInfo, DWORD dwCapabilities);
// The thread that serves a call takes the caller's file-system identity (uid, gid,
// groups); RPC_E_CALL_COMPLETE outside a call; E_ACCESSDENIED when this process may not
// switch to the caller (an unprivileged server serving another user).
HRESULT CoImpersonateClient();
HRESULT CoRevertToSelf();

HRESULT CoCreateGuid(GUID* pguid);
HRESULT StringFromCLSID(REFCLSID rclsid, LPOLESTR* lplpsz);
HRESULT StringFromIID(REFIID rclsid, LPOLESTR* lplpsz);
INT StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, INT cchMax);
HRESULT CLSIDFromString(LPCOLESTR lpsz, CLSID* pclsid);
HRESULT IIDFromString(LPCOLESTR lpsz, IID* lpiid);
void CoFreeUnusedLibraries();
void CoFreeUnusedLibrariesEx(DWORD dwUnloadDelay, DWORD dwReserved);

namespace host::com {

// Who may activate a class (and so call the objects it hands out).
struct CallerRule {
    enum : std::uint32_t {
        kRoot = 1,         // uid 0
        kAdmins = 2,       // root and members of "halvo-admin"
        kServerUser = 4,   // the user the server runs as
        kAnyUser = 8,      // every local user
    };
    std::uint32_t allow = kRoot | kServerUser;
    std::vector<uid_t> users;   // these users too
    std::vector<gid_t> groups;  // members of these groups too

    bool allows(const host::process::Identity& caller, uid_t server_uid) const;
    static CallerRule admins() { return {kAdmins, {}, {}}; }
    static CallerRule any_user() { return {kAnyUser, {}, {}}; }
};

// A class's own rule (stated before or after it is registered).
void set_class_caller_rule(REFCLSID clsid, const CallerRule& rule);

// The caller of the call the current thread serves; none outside a call.
std::optional<host::process::Identity> current_caller();

namespace detail {
class Connection;
}
// The connection a call arrived on, so a server can bind a client's state to it: two
// calls of one client process compare equal, and it reads closed once the peer's socket
// has gone. An empty one (outside a call) is never closed and equals only another empty.
class CallerConnection {
public:
    CallerConnection() = default;
    bool empty() const;
    bool closed() const;
    bool operator==(const CallerConnection& other) const;

private:
    friend CallerConnection current_connection();
    std::weak_ptr<detail::Connection> conn_;
    bool set_ = false;
};
CallerConnection current_connection();
// The process behind a proxy (the server of an object created in another process);
// none for an object of this process.
std::optional<host::process::Identity> proxy_peer(IUnknown* p);
bool is_proxy(IUnknown* p);

struct Limits {
    std::chrono::milliseconds trusted_call{std::chrono::minutes(10)};  // calls into root peers
    std::chrono::milliseconds untrusted_call{std::chrono::seconds(60)};  // calls into other users' objects
    std::chrono::milliseconds send{std::chrono::seconds(10)};   // a peer that does not read
    std::size_t max_frame = 64u << 20;
    // What one connection's calls in flight may take: their frames plus what their
    // arguments take once decoded (a 2-byte VARIANT cell on the wire is 24 bytes here).
    std::size_t max_decoded = 128u << 20;
    // Connections to this process's class sockets: in all, kept for root, of one other user.
    std::size_t max_connections = 1024;
    std::size_t root_connections = 64;
    std::size_t user_connections = 64;
    std::chrono::milliseconds hello{std::chrono::seconds(10)};  // from accepting a connection to its greeting
    std::chrono::milliseconds frame{std::chrono::seconds(10)};  // from a frame's first byte to its last
    // Bytes of the frames being received from one user's connections together (never
    // less than one frame of max_frame); root has no share.
    std::size_t user_frame_bytes = 64u << 20;
};
Limits limits();
void set_limits(const Limits& l);

// Where a user's class sockets live: <run_dir>/com/<uid>.
std::filesystem::path class_socket_dir(uid_t uid);

}  // namespace host::com
