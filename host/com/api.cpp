// The class table of this process, activation, and the Co* calls that build on them.
#include <unistd.h>

#include <map>
#include <mutex>
#include <shared_mutex>

#include "host/com/runtime.h"
#include "host/log/log.h"

namespace host::com::detail {

CallerRule rule_for_class(REFCLSID clsid);
std::vector<std::shared_ptr<Connection>> all_connections();

// ---- the interface table ----

namespace {
// The lock and the table are function-local statics because register_interface runs from
// initialisers at namespace scope, where a plain global might not be constructed yet.
std::shared_mutex& itf_mu() {
    static std::shared_mutex m;
    return m;
}
std::map<IID, const InterfaceInfo*>& itf_table() {
    static std::map<IID, const InterfaceInfo*> t;
    return t;
}
}  // namespace

namespace {
// IUnknown travels too (as the object's identity); its only remote method is QueryInterface.
const InterfaceInfo g_iunknown_info{IID_IUnknown, "IUnknown", IID_NULL, IUnknown::halvo_method_end,
                                    &IUnknown::halvo_stub, nullptr, nullptr, 0};
// The initialiser exists for its side effect: it enters IUnknown in the table during static
// initialisation. g_iunknown_info stands above it so that it is initialised first.
const bool g_iunknown_registered = register_interface(g_iunknown_info);
}  // namespace

// The table keeps the address, not a copy, so info must live as long as lookups can happen. A
// second registration of the same IID replaces the first. The constant true lets the call
// initialise a variable.
bool register_interface(const InterfaceInfo& info) {
    std::unique_lock lk(itf_mu());
    itf_table()[info.iid] = &info;
    return true;
}

const InterfaceInfo* find_interface(const IID& iid) {
    std::shared_lock lk(itf_mu());
    auto it = itf_table().find(iid);
    return it == itf_table().end() ? nullptr : it->second;
}

// ---- registered class objects ----

namespace {

// One registration, keyed by its cookie. Copying an entry does not add a reference, so just one
// copy may release object. A listen_fd of 0 or more marks the entry that holds its class's socket;
// suspended hides the entry from remote activation only.
struct ClassEntry {
    DWORD cookie;
    CLSID clsid;
    IUnknown* object;  // one reference
    DWORD context;
    DWORD flags;
    bool suspended;
    int listen_fd = -1;
    std::filesystem::path socket;
};

// Guards g_classes, its entries and g_next_cookie. It is not recursive, so code that may call back
// into these functions must run without it.
std::mutex g_classes_mu;
std::map<DWORD, ClassEntry> g_classes;
DWORD g_next_cookie = 0;
std::atomic<ULONG> g_server_refs{0};
std::atomic<bool> g_stopping{false};

// The caller holds g_classes_mu. A class has one listening socket however often it is registered:
// if cookie 1 listens, cookie 2 gets S_OK with listen_fd still -1, and can take over when 1 is
// revoked. The entry need not be in g_classes yet.
HRESULT start_listening(ClassEntry& e) {
    if (!(e.context & CLSCTX_LOCAL_SERVER) || e.listen_fd >= 0) return S_OK;
    for (auto& [cookie, other] : g_classes)
        if (other.cookie != e.cookie && other.clsid == e.clsid && other.listen_fd >= 0) return S_OK;
    HRESULT hr;
    int fd = listen_class(e.clsid, e.socket, hr);
    if (fd < 0) return hr;
    e.listen_fd = fd;
    add_listener(fd, e.clsid);
    return S_OK;
}

// The class object of a class registered in this process (one reference), or null.
// A multiple-use local server registration serves this process's in-process requests
// too; a single-use one serves one activation from outside, then no more.
IUnknown* local_class_object(REFCLSID clsid, DWORD context, bool remote) {
    std::lock_guard lk(g_classes_mu);
    // The map is ordered by cookie, so of several matching registrations the one with the lowest
    // cookie answers.
    for (auto& [cookie, e] : g_classes) {
        DWORD serves = e.context;
        if ((e.flags & REGCLS_MULTIPLEUSE) && (e.context & CLSCTX_LOCAL_SERVER)) serves |= CLSCTX_INPROC_SERVER;
        if (e.clsid != clsid || !(serves & context)) continue;
        if (remote && (e.suspended || g_stopping.load())) continue;
        // Done under the same lock as the test above, so two activations arriving together cannot
        // both get a single-use object.
        if (remote && !(e.flags & (REGCLS_MULTIPLEUSE | REGCLS_MULTI_SEPARATE))) e.suspended = true;
        // The reference is taken before the lock is dropped; otherwise a revoke on another thread
        // could release the last one first.
        e.object->AddRef();
        return e.object;
    }
    return nullptr;
}

}  // namespace

// Serves the request that remote_class_object_once sends: a CLSID and an IID, with nothing after
// them. A malformed packet fails the call itself, while a refusal or a missing class travels as an
// HRESULT inside a normal reply.
void answer_activation(const std::shared_ptr<Connection>& conn, wire::Reader& args, wire::Writer& reply) {
    CLSID clsid;
    IID iid;
    if (!args.pod(clsid) || !args.pod(iid) || args.left() != 0) {
        reply.fail(RPC_E_INVALID_DATAPACKET);
        return;
    }
    HRESULT hr = S_OK;
    IUnknown* obj = nullptr;
    // Access is checked before the lookup, so a refused peer neither uses up a single-use
    // registration nor learns whether the class is registered.
    if (!rule_for_class(clsid).allows(conn->peer, geteuid())) {
        host::log::warning("com", "refused activation of " + host::win::format_guid_narrow(clsid) + " by uid " +
                                      std::to_string(conn->peer.uid) + " (pid " + std::to_string(conn->peer.pid) + ")");
        hr = E_ACCESSDENIED;
    } else if (g_stopping.load()) {
        hr = CO_E_SERVER_STOPPING;
    } else if (!(obj = local_class_object(clsid, CLSCTX_LOCAL_SERVER, true))) {
        hr = REGDB_E_CLASSNOTREG;
    }
    void* itf = nullptr;
    if (SUCCEEDED(hr)) hr = obj->QueryInterface(iid, &itf);
    // The result goes first because the client reads it before it decides whether an interface
    // follows.
    reply.pod(static_cast<std::int32_t>(hr));
    if (SUCCEEDED(hr)) {
        conn->marshal_interface(reply, static_cast<IUnknown*>(itf), iid);
        static_cast<IUnknown*>(itf)->Release();
    }
    if (obj) obj->Release();
}

// Makes one activation attempt. *ppv must be null on entry, since the error path reads it to see
// whether an interface was unmarshalled.
HRESULT remote_class_object_once(REFCLSID clsid, REFIID riid, void** ppv) {
    std::shared_ptr<Connection> conn;
    HRESULT hr = connect_class(clsid, conn);
    if (FAILED(hr)) return hr;
    wire::Writer args(conn.get());
    args.pod(clsid);
    args.pod(riid);
    std::vector<std::uint8_t> reply;
    hr = call_remote(conn, kActivatorOid, IID_NULL, kActivateMethod, args, reply);
    if (FAILED(hr)) return hr;
    wire::Reader r(reply.data(), reply.size(), conn.get());
    std::int32_t remote;
    if (!r.pod(remote)) return RPC_E_INVALID_DATAPACKET;
    if (FAILED(remote)) return remote;
    if (!conn->unmarshal_interface(r, riid, ppv) || r.left() != 0) {
        // Trailing bytes make the reply invalid even after a good unmarshal, so the reference
        // already obtained is given back.
        if (*ppv) static_cast<IUnknown*>(*ppv)->Release();
        *ppv = nullptr;
        return RPC_E_INVALID_DATAPACKET;
    }
    return *ppv ? S_OK : E_NOINTERFACE;
}

// Only a failed call is repeated, and only once; other errors, such as a refusal or an
// unregistered class, are returned from the first attempt.
HRESULT remote_class_object(REFCLSID clsid, REFIID riid, void** ppv) {
    HRESULT hr = remote_class_object_once(clsid, riid, ppv);
    // A kept connection to a server that has just ended: once more, on a new one.
    if (hr == HRESULT_RPC_S_CALL_FAILED) hr = remote_class_object_once(clsid, riid, ppv);
    return hr;
}

}  // namespace host::com::detail

using namespace host::com::detail;

// Asks the sources in turn: this process's registrations, built-in classes, in-process libraries,
// then a local server. Only REGDB_E_CLASSNOTREG moves on from the built-in and in-process sources;
// another failure ends the search.
HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, LPVOID, REFIID riid, LPVOID* ppv) {
    if (!ppv) return E_INVALIDARG;
    *ppv = nullptr;
    if (!thread_in_com()) return CO_E_NOTINITIALIZED;
    if (!(dwClsContext & (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)))
        return E_INVALIDARG;
    // Class objects registered in this process come first.
    if (IUnknown* local = local_class_object(rclsid, dwClsContext, false)) {
        // A registered object that lacks riid ends the search with its own error; the later
        // sources are not tried.
        HRESULT hr = local->QueryInterface(riid, ppv);
        local->Release();
        return hr;
    }
    HRESULT hr = REGDB_E_CLASSNOTREG;
    if (dwClsContext & (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER)) {
        hr = builtin_class_object(rclsid, riid, ppv);
        if (hr != REGDB_E_CLASSNOTREG) return hr;
        hr = inproc_class_object(rclsid, riid, ppv);
        if (hr != REGDB_E_CLASSNOTREG) return hr;
    }
    if (dwClsContext & CLSCTX_LOCAL_SERVER) hr = remote_class_object(rclsid, riid, ppv);
    return hr;
}

HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    IClassFactory* factory = nullptr;
    HRESULT hr = CoGetClassObject(rclsid, dwClsContext, nullptr, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(hr)) return hr;
    // The factory is released whether or not creation succeeded; a created object has its own
    // reference in *ppv.
    hr = factory->CreateInstance(pUnkOuter, riid, ppv);
    factory->Release();
    return hr;
}

HRESULT CoRegisterClassObject(REFCLSID rclsid, IUnknown* pUnk, DWORD dwClsContext, DWORD flags, LPDWORD lpdwRegister) {
    if (!pUnk || !lpdwRegister) return E_INVALIDARG;
    *lpdwRegister = 0;
    if (!thread_in_com()) return CO_E_NOTINITIALIZED;
    if (dwClsContext & CLSCTX_LOCAL_SERVER) {
        // Only the account the class runs as may serve it.
        RunAs runas = class_run_as(rclsid);
        if (runas.known && runas.uid != geteuid()) {
            host::log::warning("com", "refused to register " + host::win::format_guid_narrow(rclsid) +
                                          ": the class runs as another user");
            return CO_E_WRONG_SERVER_IDENTITY;
        }
    }
    std::lock_guard lk(g_classes_mu);
    // The cookie is incremented before use, so the first is 1. It stays used up if listening then
    // fails, so cookies can have gaps.
    ClassEntry e{++g_next_cookie, rclsid, pUnk, dwClsContext, flags, (flags & REGCLS_SUSPENDED) != 0};
    if (!e.suspended) {
        HRESULT hr = start_listening(e);
        // Nothing has been stored or referenced yet, so a failure here needs no undoing.
        if (FAILED(hr)) return hr;
    }
    note_marshalled();
    pUnk->AddRef();
    // The lock has been held since before listening began, so an activation arriving on the new
    // socket waits in local_class_object until the entry is present.
    g_classes[e.cookie] = e;
    *lpdwRegister = e.cookie;
    return S_OK;
}

HRESULT CoRevokeClassObject(DWORD dwRegister) {
    ClassEntry e;
    {
        std::lock_guard lk(g_classes_mu);
        auto it = g_classes.find(dwRegister);
        if (it == g_classes.end()) return CO_E_OBJNOTREG;
        // The copy outlives the erased entry, so the object can be released after the lock is
        // dropped; its destructor may call back into these functions.
        e = it->second;
        // Erased before the takeover below, because start_listening would otherwise find this
        // entry still holding a listen_fd and open nothing.
        g_classes.erase(it);
        if (e.listen_fd >= 0) {
            remove_listener(e.listen_fd);
            unlink(e.socket.c_str());
            // Another registration of the same class takes over its socket.
            for (auto& [cookie, other] : g_classes)
                if (other.clsid == e.clsid && !other.suspended) {
                    start_listening(other);
                    break;
                }
        }
    }
    e.object->Release();
    return S_OK;
}

// Goes on past a failure so that one class cannot keep the others suspended, and returns the first
// error met.
HRESULT CoResumeClassObjects() {
    std::lock_guard lk(g_classes_mu);
    g_stopping.store(false);
    HRESULT result = S_OK;
    for (auto& [cookie, e] : g_classes) {
        if (!e.suspended) continue;
        e.suspended = false;
        HRESULT hr = start_listening(e);
        if (FAILED(hr) && SUCCEEDED(result)) result = hr;
    }
    return result;
}

// Sockets stay open and in-process requests are still served; only remote activations stop finding
// these entries.
HRESULT CoSuspendClassObjects() {
    std::lock_guard lk(g_classes_mu);
    for (auto& [cookie, e] : g_classes) e.suspended = true;
    return S_OK;
}

ULONG CoAddRefServerProcess() { return g_server_refs.fetch_add(1) + 1; }

ULONG CoReleaseServerProcess() {
    ULONG n = g_server_refs.load();
    // A failed exchange reloads n, so the loop retries with the current count and never goes below
    // zero. From 2 the call returns 1; from 1 it returns 0 and stops activation; from 0 it returns
    // 0 and changes nothing.
    while (n > 0 && !g_server_refs.compare_exchange_weak(n, n - 1)) {
    }
    if (n == 0) return 0;
    if (n - 1 == 0) {
        // The last reference: new activation requests are refused from now on.
        g_stopping.store(true);
        CoSuspendClassObjects();
    }
    return n - 1;
}

HRESULT CoDisconnectObject(IUnknown* pUnk, DWORD) {
    if (!pUnk) return E_INVALIDARG;
    IUnknown* identity = nullptr;
    // Exports are looked up by identity, and COM gives an object one IUnknown pointer whichever
    // interface the caller passes.
    if (FAILED(pUnk->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity))) || !identity) return E_INVALIDARG;
    // Collects the references taken out of the exports. They are released after the connection
    // locks are dropped, since a last Release runs the object's own code.
    std::vector<IUnknown*> gone;
    for (auto& conn : all_connections()) {
        std::lock_guard lk(conn->mu);
        auto it = conn->export_by_identity.find(identity);
        if (it == conn->export_by_identity.end()) continue;
        Export& e = conn->exports[it->second];
        gone.push_back(e.identity);
        for (auto& [iid, p] : e.interfaces) gone.push_back(p);
        e.identity = nullptr;
        e.interfaces.clear();
        e.disconnected = true;  // kept until the peer lets go, so its calls get RPC_E_DISCONNECTED
        conn->export_by_identity.erase(it);
    }
    identity->Release();
    for (IUnknown* p : gone) p->Release();
    return S_OK;
}

void CoFreeUnusedLibraries() { free_unused_libraries(); }
void CoFreeUnusedLibrariesEx(DWORD, DWORD) { free_unused_libraries(); }

// ---- GUID texts ----

HRESULT CoCreateGuid(GUID* pguid) {
    if (!pguid) return E_INVALIDARG;
    *pguid = host::win::new_guid();
    return S_OK;
}

HRESULT StringFromCLSID(REFCLSID rclsid, LPOLESTR* lplpsz) {
    if (!lplpsz) return E_INVALIDARG;
    std::u16string s = host::win::format_guid(rclsid);
    // Two bytes for each UTF-16 unit plus the terminator: a 38-character GUID text takes 78 bytes.
    // The caller owns the buffer and frees it with CoTaskMemFree.
    auto* out = static_cast<LPOLESTR>(CoTaskMemAlloc((s.size() + 1) * 2));
    if (!out) return E_OUTOFMEMORY;
    std::copy(s.begin(), s.end(), out);
    out[s.size()] = 0;
    *lplpsz = out;
    return S_OK;
}

HRESULT StringFromIID(REFIID rclsid, LPOLESTR* lplpsz) { return StringFromCLSID(rclsid, lplpsz); }

// Returns the characters written with the terminator counted, 39 for a 38-character text. A
// smaller buffer gets 0 and is left untouched.
INT StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, INT cchMax) {
    std::u16string s = host::win::format_guid(rguid);
    if (!lpsz || cchMax < static_cast<INT>(s.size() + 1)) return 0;
    std::copy(s.begin(), s.end(), lpsz);
    lpsz[s.size()] = 0;
    return static_cast<INT>(s.size() + 1);
}

HRESULT CLSIDFromString(LPCOLESTR lpsz, CLSID* pclsid) {
    if (!pclsid) return E_INVALIDARG;
    *pclsid = GUID_NULL;
    // A null text is not an error: it yields GUID_NULL, which is also what the caller finds after
    // a failed parse.
    if (!lpsz) return S_OK;
    std::u16string_view s(lpsz);
    // The length is tested first because front() and back() are undefined on an empty view. 38 is
    // 32 hex digits, 4 hyphens and 2 braces.
    if (s.size() != 38 || s.front() != u'{' || s.back() != u'}') return CO_E_CLASSSTRING;
    auto g = host::win::parse_guid(s);
    if (!g) return CO_E_CLASSSTRING;
    *pclsid = *g;
    return S_OK;
}

HRESULT IIDFromString(LPCOLESTR lpsz, IID* lpiid) {
    HRESULT hr = CLSIDFromString(lpsz, lpiid);
    // Only the error for a malformed text differs from CLSIDFromString; other results pass
    // through.
    return hr == CO_E_CLASSSTRING ? E_INVALIDARG : hr;
}
