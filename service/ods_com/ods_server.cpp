/*
 * Runs the COM side of on-demand scanning: it publishes two classes, hands out scan sessions and
 * takes the whole thing down again. CQvODSApp::start builds the shared CQvObODS and registers the
 * class objects, then starts the monitors and the scheduler that call into it. Clients reach a
 * session through GetScanSession, which identifies the caller and finds or creates that user's
 * entry in sessions_; scheduler scans use scheduled_session_. Both are guarded by session_lock_,
 * which is released before sessions are closed, because a closing session takes that lock itself.
 * Shutdown undoes the start in a fixed order and ends with the interface table and the events.
 */
#include "service/ods_com/ods_server.h"

#include <unistd.h>

#include <algorithm>
#include <vector>

#include "host/process/token.h"
#include "host/registry/registry.h"
#include "service/ComponentManager/errors.h"
#include "service/ComponentManager/kol_log.h"
#include "service/ods_com/qvl_object.h"
#include "service/ods_com/ods_session.h"
#include "service/ods_com/qvobodslib_dispatch.h"
#include "service/ods_com/qvutil_library.h"
#include "service/ods_com/scan_api.h"
#include "service/ods_com/scan_event.h"
#include "service/ods_com/scan_settings.h"
#include "service/ods_com/session_monitor.h"

namespace halvo {

namespace ods_server_cpp {

// Result codes the server reports in plResult.
constexpr LONG kScanTypeOnlyForScheduler = 0x04040057;
// These two are Win32 errors 183 (already exists) and 1168 (not found) in HRESULT form.
constexpr LONG kSessionExists = static_cast<LONG>(0x800700B7);
constexpr LONG kNotFound = static_cast<LONG>(0x80070490);

// QVOBODSLib's description of IQvObODS5.
ods::shared_type_info& ods_type_info() {
    // Made on first use and never deleted, so an object that is destroyed late in the process can
    // still release its type information.
    static auto* t = new ods::shared_type_info(IQvObODS5::iid);
    return *t;
}

// Any local user may create both classes: the class rule lets every caller in, and the
// class object asks host/com who called (a code address would say nothing across
// processes). Calls from inside the service have no COM caller and are the service's own.
bool caller_may_create() {
    auto caller = host::com::current_caller();
    return !caller || host::com::CallerRule::any_user().allows(*caller, geteuid());
}

// Administrators: root and "halvo-admin" members; the service itself outside a call.
bool caller_is_admin() {
    auto caller = host::com::current_caller();
    return !caller || caller->is_admin();
}

using ods::ftm_object;

// A class object answering IUnknown, IQvClassFactory and IMarshal only.
class class_factory : public ftm_object<IQvClassFactory> {
public:
    // The caller is checked before the arguments. create can rely on a valid ppv that already
    // holds null, so a failing create need not clear it.
    HRESULT STDMETHODCALLTYPE CreateInstance(REFIID riid, void** ppv) override {
        if (!caller_may_create()) return E_ACCESSDENIED;
        if (!ppv) return E_INVALIDARG;
        *ppv = nullptr;
        return create(riid, ppv);
    }

protected:
    // Called only after the access check. On success it must leave a reference in *ppv that
    // belongs to the client.
    virtual HRESULT create(REFIID riid, void** ppv) = 0;
};

// Hands every client the one scan service object.
class CoQvObODSClassFactory final : public class_factory {
public:
    explicit CoQvObODSClassFactory(CQvObODS* server) : server_(server) {
        // The factory's own reference keeps the scan service object alive for as long as COM or a
        // client holds the factory, even after the application has dropped its reference.
        if (server_) server_->AddRef();
    }
    ~CoQvObODSClassFactory() override {
        if (server_) server_->Release();
    }

private:
    HRESULT create(REFIID riid, void** ppv) override {
        if (!server_) return E_OUTOFMEMORY;
        // Every creation gives out the same object; QueryInterface adds the reference that the
        // client will release.
        return server_->QueryInterface(riid, ppv);
    }
    CQvObODS* server_;
};

// A new scan API object per creation.
class CoQvObScanClassFactory final : public class_factory {
    HRESULT create(REFIID riid, void** ppv) override {
        // A scanner of its own class has no session: its forwarding operations fail.
        auto* scan = new (std::nothrow) CQvObScan;
        if (!scan) return E_OUTOFMEMORY;
        // This reference keeps the object alive across QueryInterface and is given back
        // afterwards, whether or not the interface was found.
        scan->AddRef();
        HRESULT hr = scan->QueryInterface(riid, ppv);
        scan->Release();
        return hr;
    }
};

using shared::regtable_module_path;
constexpr std::int32_t kNoEffect = 0x1000;
constexpr const char* kOdsClass = "CLSID\\{C98F04D7-CD30-4bb0-B7D7-8DD7448520F2}";
constexpr const char* kScanApiClass = "CLSID\\{3EF62937-0A7B-4f6c-988D-994620390A80}";
constexpr const char* kAppId = "AppID\\{9A949AB4-7F25-4fea-BFE6-EFA897D48401}";
constexpr const char* kAppExe = "AppID\\vyrAVSvc.exe";
// A value on a class or application key is a row of that key with a root: the table
// writer writes nothing for a row without a key text.
const shared::registry_table_row kTable[] = {
    {HKEY_CLASSES_ROOT, kOdsClass, nullptr, "Tarvex QVODS", 4},
    {HKEY_CLASSES_ROOT, kOdsClass, "AppID", "{9A949AB4-7F25-4fea-BFE6-EFA897D48401}", kNoEffect},
    {nullptr, "LocalServer32", nullptr, regtable_module_path, kNoEffect | 2},
    {nullptr, "QvLocalServer32", nullptr, regtable_module_path, kNoEffect},
    {HKEY_CLASSES_ROOT, kScanApiClass, nullptr, "Tarvex Orbelt Engine", 4},
    {HKEY_CLASSES_ROOT, kScanApiClass, "AppID", "{9A949AB4-7F25-4fea-BFE6-EFA897D48401}", kNoEffect},
    {nullptr, "LocalServer32", nullptr, regtable_module_path, kNoEffect | 2},
    {nullptr, "QvLocalServer32", nullptr, regtable_module_path, kNoEffect},
    {HKEY_CLASSES_ROOT, kAppId, nullptr, "Tarvex QVODS", 4},
    {HKEY_CLASSES_ROOT, kAppId, "RunAs", "NT Authority\\System", kNoEffect},
    {HKEY_CLASSES_ROOT, kAppExe, nullptr, "Tarvex QVODS", 4},
    {HKEY_CLASSES_ROOT, kAppExe, "AppId", "{9A949AB4-7F25-4fea-BFE6-EFA897D48401}", kNoEffect},
    {nullptr, nullptr, nullptr, nullptr, shared::regtable_end},
};

std::error_code generic_failure() { return std::error_code(11, std::generic_category()); }
std::error_code hresult_error(HRESULT hr) { return make_windows_error_code(static_cast<DWORD>(hr)); }

}  // namespace ods_server_cpp

using namespace ods_server_cpp;

// Gives out the same rows that register_server and unregister_server apply.
const shared::registry_table_row* ods_registry_table() { return kTable; }

// ---- the scan service object ----

CQvObODS::CQvObODS() : refs_(1) {
    // The object is the outer unknown of its own marshaler. If this fails, marshaler_ stays null
    // and QueryInterface refuses IMarshal.
    CoCreateFreeThreadedMarshaler(static_cast<IQvObODS5*>(this), marshaler_.put());
    type_info_ = ods_type_info().acquire();
    // Manual reset and not signalled at first: once OnShutdown sets it, it stays set for every
    // waiter.
    shutdown_event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    init_direct_scans();
}

CQvObODS::~CQvObODS() {
    ods_type_info().release(type_info_);
    if (shutdown_event_) CloseHandle(shutdown_event_);
}

HRESULT CQvObODS::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // One pointer answers for all versions of the interface. IDispatch is answered only when the
    // type information was acquired, since the dispatch methods below work from it.
    if (riid == IID_IUnknown || riid == IQvObODS5::iid || riid == IQvObODS_FromIStream::iid ||
        riid == IQvObODS_NoSession::iid || riid == IQvObODS4::iid || riid == IQvObODS3::iid ||
        riid == IQvObODS2::iid || riid == IQvObODS::iid || (riid == IID_IDispatch && type_info_)) {
        *ppv = static_cast<IQvObODS5*>(this);
        AddRef();
        return S_OK;
    }
    if (riid == IID_IMarshal && marshaler_) return marshaler_->QueryInterface(riid, ppv);
    return E_NOINTERFACE;
}

ULONG CQvObODS::AddRef() { return refs_.add(); }

ULONG CQvObODS::Release() {
    // The count is kept in a local because no member may be touched after the delete.
    ULONG n = refs_.release();
    if (n == 0) delete this;
    return n;
}

HRESULT CQvObODS::GetTypeInfoCount(UINT* count) { return ods::type_info_count(count); }

HRESULT CQvObODS::GetTypeInfo(UINT, LCID, ITypeInfo** info) { return ods::get_type_info(type_info_, info); }

HRESULT CQvObODS::GetIDsOfNames(REFIID, const LPCOLESTR* names, UINT count, LCID, DISPID* ids) {
    return ods::get_ids_of_names(type_info_, names, count, ids);
}

HRESULT CQvObODS::Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                         EXCEPINFO* excep, UINT* arg_error) {
    return ods::invoke(static_cast<IQvObODS5*>(this), type_info_, id, flags, params, result, excep, arg_error);
}

// Works out who is calling: the Windows session and user SID that together key sessions_, and
// whether the user is an administrator. It takes on the client's identity just long enough to read
// its token. Each step runs only if the one before succeeded, and the token and the impersonation
// are given up on every path.
HRESULT CQvObODS::GetClientInfo(session_owner* owner, bool* is_admin) {
    *owner = {};
    *is_admin = false;
    bool impersonating = false;
    HRESULT hr = CoImpersonateClient();
    // RPC_E_CALL_COMPLETE means there is no call whose client could be impersonated. That is not
    // treated as an error: the thread's token is used as it stands, and nothing is reverted at the
    // end.
    if (hr == RPC_E_CALL_COMPLETE) hr = S_OK;
    else if (SUCCEEDED(hr)) impersonating = true;
    HANDLE token = nullptr;
    bool true_admin = false;
    if (SUCCEEDED(hr) && !OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token))
        hr = HRESULT_FROM_WIN32(GetLastError());
    if (SUCCEEDED(hr)) {
        DWORD length = 0;
        if (!GetTokenInformation(token, TokenSessionId, &owner->session, sizeof(DWORD), &length))
            hr = HRESULT_FROM_WIN32(GetLastError());
    }
    if (SUCCEEDED(hr)) {
        DWORD length = 0;
        // The first call only asks for the size. The buffer is made of 64-bit words because
        // TOKEN_USER begins with a pointer and needs that alignment; a length of 44 gives 44 / 8 +
        // 1 = 6 words, or 48 bytes.
        GetTokenInformation(token, TokenUser, nullptr, 0, &length);
        std::vector<std::uint64_t> buffer(length / sizeof(std::uint64_t) + 1);
        if (!GetTokenInformation(token, TokenUser, buffer.data(), length, &length)) {
            hr = HRESULT_FROM_WIN32(GetLastError());
        } else {
            const PSID sid = reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid;
            // The SID lies inside buffer, which ends with this block, so its bytes are copied. A
            // SID may contain zero bytes, hence the explicit length.
            owner->user.assign(static_cast<const char*>(sid), GetLengthSid(sid));
        }
    }
    // is_admin is what the caller acts on; true_admin goes to the log line only.
    if (SUCCEEDED(hr) && !detail::token_administrators(token, is_admin, &true_admin))
        hr = HRESULT_FROM_WIN32(GetLastError());
    if (token) CloseHandle(token);
    if (impersonating) CoRevertToSelf();
    KOL_LOG(FAILED(hr) ? 4 : 1,
            u"GetClientInfo: hRC=0x%lx; bIsImpersonate=%d; dwWindowsSessionId=%lu; bIsAdmin=%d; bIsTrueAdmin=%d",
            static_cast<DWORD>(hr), impersonating ? 1 : 0, owner->session, *is_admin ? 1 : 0, true_admin ? 1 : 0);
    return hr;
}

// The caller must hold session_lock_. The owner's own session comes first, and the scheduled one
// is only a fallback for those allowed to see it.
CQvObODS::session_ptr CQvObODS::GetExistingSession(const session_owner& owner, bool include_scheduled) {
    session_ptr found;
    if (auto it = sessions_.find(owner); it != sessions_.end()) found = it->second.session;
    if (!found && include_scheduled) found = scheduled_session_;
    KOL_LOG(1, u"GetExistingSession: dwWindwosSessionId=%lu; bIncludeScheduleScan=%d; pSession=%p", owner.session,
            include_scheduled ? 1 : 0, static_cast<const void*>(found.get()));
    return found;
}

// Builds a session and enters it in the service's records; the caller must hold session_lock_. The
// session becomes visible in sessions_ only after every step that can fail, so a failure leaves no
// half-made entry behind.
HRESULT CQvObODS::CreateNewSession(const session_owner& owner, LONG scan_type, session_ptr& out) {
    KOL_LOG(1, u"CreateNewSession");
    // adopt takes over the reference that Create returned instead of adding another.
    auto session = host::com::ComPtr<CQvObODSSession>::adopt(CQvObODSSession::Create());
    if (!session) {
        KOL_LOG(4, u"Failed to create the CoQvObODSSession object.");
        return E_OUTOFMEMORY;
    }
    const auto git = CQvGITHelper::Instance();
    if (!git) {
        KOL_LOG(4, u"GlobalInterfaceTable helper object not initialized as expected.");
        return E_FAIL;
    }
    DWORD cookie = 0;
    // Registration comes before Initialize because the session is given its cookie there.
    // CloseSession later reads the cookie back to remove the entry.
    if (!git->Add(session.get(), &cookie)) {
        KOL_LOG(4, u"RegisterInterfaceInGlobal failed with the IQvCSPClient object. Session Cookie = 0x%lu", cookie);
        return E_FAIL;
    }
    if (HRESULT hr = session->Initialize(this, owner.session, scan_type, cookie); FAILED(hr)) {
        KOL_LOG(4, u"Failed to initialize the session. Hr= '0x%lX'.", static_cast<DWORD>(hr));
        // The table holds a reference of its own, so without this the failed session would stay
        // alive in it.
        git->Remove(cookie);
        return hr;
    }
    // Types 4 and 8 stay out of the map, and CreateScheduledScanSession keeps them in
    // scheduled_session_. The assignment would replace an entry of the same owner, so callers
    // create only after finding none. The client list starts empty and GetScanSession fills it.
    if (scan_type != 4 && scan_type != 8) sessions_[owner] = user_session{session_ptr(session.get()), {}};
    KOL_LOG(1, u"CreateNewSession: dwWindowsSessionId=%lu; lScanType=%ld; pSession=%p", owner.session, scan_type,
            static_cast<const void*>(session.get()));
    out = session_ptr(session.get());
    return S_OK;
}

// Finds or creates the caller's session. Flags 1 demand a new one, 2 take an existing one or
// create it, and 3 only take an existing one. Once the pointers are accepted the method returns
// S_OK, and the real outcome, including a failed identity check, is in *plResult.
HRESULT CQvObODS::GetScanSession(LONG lCreationFlags, LONG lScanType, VARIANT* pvdispScanSession,
                                 VARIANT* pvbCreatedNew, VARIANT* plScanType, LONG* plResult) {
    // All four are checked before the first is written, since every later path fills them.
    if (!pvdispScanSession || !pvbCreatedNew || !plScanType || !plResult) return E_INVALIDARG;
    VariantInit(pvdispScanSession);
    VariantInit(pvbCreatedNew);
    VariantInit(plScanType);
    pvbCreatedNew->vt = VT_BOOL;
    pvbCreatedNew->boolVal = VARIANT_FALSE;
    plScanType->vt = VT_I4;
    plScanType->lVal = lScanType;
    pvdispScanSession->vt = VT_DISPATCH;
    pvdispScanSession->pdispVal = nullptr;
    // Only flags 1 and 2 can create a session, so only they are turned away for the scheduler's
    // types. Flags 3 with type 4 go on to the normal lookup.
    if ((lCreationFlags == 1 || lCreationFlags == 2) && (lScanType == 4 || lScanType == 8)) {
        *plResult = kScanTypeOnlyForScheduler;
        return S_OK;
    }
    session_owner owner;
    bool is_admin = false;
    HRESULT hr = GetClientInfo(&owner, &is_admin);
    if (FAILED(hr)) {
        *plResult = hr;
        return S_OK;
    }
    // A new session asked for (flags 1) replaces the caller's finished one.
    close_stale_sessions(lCreationFlags == 1, &owner);
    session_ptr session;
    bool created = false;
    {
        // Lookup and creation happen under one hold of the lock; otherwise two calls from the same
        // user could both find nothing and both create. close_stale_sessions takes the lock itself
        // and so has to run before this.
        std::lock_guard lock(session_lock_);
        // Administrators also find the running scheduled session. For them flags 1 then give
        // kSessionExists, although they have no session of their own.
        session_ptr found = GetExistingSession(owner, is_admin);
        switch (lCreationFlags) {
            case 1:
                if (found) {
                    KOL_LOG(4, u"Session already exists.");
                    hr = kSessionExists;
                } else {
                    hr = CreateNewSession(owner, lScanType, session);
                    created = SUCCEEDED(hr);
                }
                break;
            case 2:
                if (found) session = found;
                else {
                    hr = CreateNewSession(owner, lScanType, session);
                    created = SUCCEEDED(hr);
                }
                break;
            case 3:
                if (found) session = found;
                else hr = kNotFound;
                break;
            default: hr = E_INVALIDARG; break;
        }
        // The client is one of the session's users while its connection stays.
        if (session) {
            // The pointer comparison leaves out the scheduled session handed to an administrator:
            // it is not this owner's map entry, so no client is recorded for it.
            if (auto it = sessions_.find(owner); it != sessions_.end() && it->second.session.get() == session.get()) {
                auto& clients = it->second.clients;
                auto connection = host::com::current_connection();
                // Closed connections are dropped first, and a connection is listed once however
                // often it asks. close_stale_sessions takes a session for abandoned when all
                // connections in this list are closed.
                std::erase_if(clients, [](const auto& c) { return c.closed(); });
                if (std::find(clients.begin(), clients.end(), connection) == clients.end())
                    clients.push_back(std::move(connection));
            }
        }
    }
    // An existing session keeps its own type: a caller asking for type 1 that is given a session
    // of type 2 reads 2 here.
    if (session && !created) {
        LONG type = lScanType;
        if (SUCCEEDED(session->GetScanType(&type))) plScanType->lVal = type;
    }
    if (session) {
        IDispatch* d = nullptr;
        // The reference from QueryInterface goes to the client inside the variant; the local
        // pointer gives up its own on return. If the interface is refused, pdispVal stays null.
        if (SUCCEEDED(session->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&d))))
            pvdispScanSession->pdispVal = d;
    }
    pvbCreatedNew->boolVal = created ? VARIANT_TRUE : VARIANT_FALSE;
    *plResult = hr;
    KOL_LOG(1, u"GetScanSession: hRC=0x%lx; lCreationFlags=%ld; lScanType=%ld; dwWindowsSessionId=%lu; bIsAdmin=%d",
            static_cast<DWORD>(hr), lCreationFlags, lScanType, owner.session, is_admin ? 1 : 0);
    return S_OK;
}

// The restart scan runs as root over the paths it is given: only administrators may name
// them. The session's own requests for its detections come through schedule_restart_scan.
HRESULT CQvObODS::ScheduleRestartScan(LONG lScanObjectType, VARIANT varWhatToScan, LONG* plResult) {
    if (!caller_is_admin()) {
        KOL_LOG(4, u"ScheduleRestartScan refused: the caller is not an administrator");
        return E_ACCESSDENIED;
    }
    return schedule_restart_scan(lScanObjectType, varWhatToScan, plResult);
}

// A bad type or path list is refused through the return value. After that the outcome is in
// *plResult and the return is S_OK.
HRESULT CQvObODS::schedule_restart_scan(LONG lScanObjectType, const VARIANT& varWhatToScan, LONG* plResult) {
    if (!plResult || lScanObjectType != 1) return E_INVALIDARG;
    const VARIANT* v = &varWhatToScan;
    // Script callers may pass a reference to a variant, so one such level is unwrapped before the
    // array is looked for, directly or by reference. The array still belongs to the caller and is
    // only read here.
    if (v->vt == (VT_BYREF | VT_VARIANT) && v->pvarVal) v = v->pvarVal;
    SAFEARRAY* paths = nullptr;
    if (v->vt == (VT_ARRAY | VT_BSTR)) paths = v->parray;
    else if (v->vt == (VT_BYREF | VT_ARRAY | VT_BSTR) && v->pparray) paths = *v->pparray;
    if (!paths) return E_INVALIDARG;
    CQvODSAx settings;
    // The settings are prepared for scan type 8, the restart scan, filled with the paths and the
    // ScanFiles flag, and scheduled only if each step succeeded.
    HRESULT hr = settings.InitializeObject(8);
    if (SUCCEEDED(hr)) hr = settings.AddFolders(paths);
    if (SUCCEEDED(hr)) {
        VARIANT pending;
        VariantInit(&pending);
        pending.vt = VT_BOOL;
        pending.boolVal = VARIANT_TRUE;
        hr = settings.SetValue(u"ScanFiles", pending);
    }
    if (SUCCEEDED(hr)) hr = settings.ScheduleRestartScan(true);
    *plResult = hr;
    return S_OK;
}

// Asks the scheduler for a scan of type 4, where StartRestartScan asks for type 8. These are the
// two types that GetScanSession does not let clients create.
HRESULT CQvObODS::StartScheduleScan() {
    if (!caller_is_admin()) return E_ACCESSDENIED;
    return CQvScheduler::Instance().SetScanRequest(4);
}

HRESULT CQvObODS::StartRestartScan() {
    if (!caller_is_admin()) return E_ACCESSDENIED;
    return CQvScheduler::Instance().SetScanRequest(8);
}

void CQvObODS::OnUserLogon(DWORD session_id, bool is_admin) {
    KOL_LOG(2, u"OnUserLogon: dwSessionId=%lu; bIsAdmin=%d", session_id, is_admin ? 1 : 0);
    if (!is_admin) return;
    session_ptr scheduled;
    {
        std::lock_guard lock(session_lock_);
        // Compares the login session alone, not the user, so a session of any user on that desktop
        // counts. The reference copied below keeps the scheduled session alive once the lock is
        // gone.
        const bool has_own = std::any_of(sessions_.begin(), sessions_.end(),
                                         [&](const auto& entry) { return entry.first.session == session_id; });
        if (scheduled_session_ && !has_own) scheduled = scheduled_session_;
    }
    // A new administrator's desktop learns of the running scheduled scan.
    if (scheduled) CQvObODSEvent::OnODSScan(session_id, scheduled.get());
}

void CQvObODS::OnUserLogoff(DWORD session_id, bool) {
    KOL_LOG(1, u"+OnUserLogoff");
    // Every user's session of that login session, and only those.
    std::vector<session_ptr> closing;
    {
        std::lock_guard lock(session_lock_);
        for (auto& [owner, entry] : sessions_)
            if (owner.session == session_id) closing.push_back(entry.session);
    }
    if (closing.empty()) return;
    // Closing leads back to CQvObODS::CloseSession, which erases from sessions_. Doing it inside
    // the loop above would change the map while it is being walked; the copied references keep the
    // sessions alive meanwhile.
    for (auto& session : closing) {
        LONG result = 0;
        session->CloseSession(&result);
    }
    KOL_LOG(1, u"-OnUserLogoff");
}

// Removes a session from the service's records; it does not end the scan itself. A session found
// in neither place is ignored, and the answer is 0 in each case.
DWORD CQvObODS::CloseSession(IQvObODSSession7* session) {
    std::lock_guard lock(session_lock_);
    // Remembered before scheduled_session_ is cleared, because the loop below needs it to know
    // that the cookie is already gone.
    const bool scheduled = session && scheduled_session_.get() == session;
    if (scheduled) {
        if (const auto git = CQvGITHelper::Instance())
            git->Remove(static_cast<CQvObODSSession*>(session)->session_cookie());
        // Cleared only after the cookie was read, since this may drop one of the references that
        // keep the session alive.
        scheduled_session_ = nullptr;
        CQvScheduler::Instance().OnSessionClosed();
    }
    // A scheduler session of another type is in the map too: it leaves both.
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
        if (it->second.session.get() != session) continue;
        // A session held in both places has one cookie, which must be removed once. The null
        // helper skips the second removal, while the map entry is still erased.
        if (const auto git = scheduled ? nullptr : CQvGITHelper::Instance()) {
            const DWORD cookie = static_cast<CQvObODSSession*>(session)->session_cookie();
            KOL_LOG(1, u"Removing GIT cookie: '%lu'.", cookie);
            git->Remove(cookie);
        }
        // The erase ends the iterator's validity, so the loop has to leave right after it.
        sessions_.erase(it);
        CQvSessionMonitor::Instance().Enumerate();
        break;
    }
    return 0;
}

// Closes sessions nobody needs any more: those whose clients are all gone and, if close_finished
// is set, those whose scan is over. finished_of narrows the second group to one owner, and null
// means everyone's. Candidates are picked under the lock, then judged and closed outside it.
void CQvObODS::close_stale_sessions(bool close_finished, const session_owner* finished_of) {
    struct candidate {
        session_ptr session;
        bool abandoned;
    };
    std::vector<candidate> candidates;
    {
        std::lock_guard lock(session_lock_);
        for (auto& [owner, entry] : sessions_) {
            // all_of is true for an empty list, so without the first test a session with no
            // recorded connection would count as abandoned.
            const bool abandoned =
                !entry.clients.empty() &&
                std::all_of(entry.clients.begin(), entry.clients.end(), [](const auto& c) { return c.closed(); });
            if (abandoned || (close_finished && (!finished_of || *finished_of == owner)))
                candidates.push_back({entry.session, abandoned});
        }
    }
    // A session's close takes its own lock and then the session lock: never under it.
    for (auto& c : candidates) {
        auto* session = static_cast<CQvObODSSession*>(c.session.get());
        // An abandoned session with a running scan is left alone, and a later call can pick it up
        // when the scan has ended.
        const bool close = (c.abandoned && !session->scan_running()) ||
                           (close_finished && session->finished_without_outstanding());
        if (!close) continue;
        KOL_LOG(1, u"Closing the session of login session %lu: %s", session->windows_session_id(),
                c.abandoned ? u"its clients are gone" : u"its scan has finished");
        LONG result = 0;
        session->CloseSession(&result);
    }
}

// Creates the session of a scheduler scan, which belongs to no user. Finished sessions are closed
// first, so only a session still in use stands in the way and gives kSessionExists.
HRESULT CQvObODS::CreateScheduledScanSession(LONG scan_type, IQvObODSSession7** out) {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    close_stale_sessions(true, nullptr);
    std::lock_guard lock(session_lock_);
    // One scheduler scan at a time: a second would take the first one's place unclosed.
    if (!sessions_.empty() || scheduled_session_) return kSessionExists;
    session_ptr session;
    // The empty owner stands for no login session and no user. For types 4 and 8 it does not reach
    // the map at all.
    HRESULT hr = CreateNewSession(session_owner{}, scan_type, session);
    if (SUCCEEDED(hr)) {
        // The member gets its copy before detach empties the local pointer. That copy keeps the
        // session until CloseSession, while the detached reference is the caller's to release.
        scheduled_session_ = session;
        session->SetConfigId(0);
        *out = session.detach();
        CQvSessionMonitor::Instance().Enumerate();
    }
    return hr;
}

void CQvObODS::OnShutdown() {
    if (!shutdown_event_ || !SetEvent(shutdown_event_))
        KOL_LOG(4, u"Failed to set shutdown event, hr = 0x%lx", static_cast<DWORD>(HRESULT_FROM_WIN32(GetLastError())));
    // The event is set before the sessions are gathered, so whoever waits on it hears of the
    // shutdown first. The copied references allow closing without the lock, as in OnUserLogoff.
    std::vector<session_ptr> sessions;
    {
        std::lock_guard lock(session_lock_);
        if (scheduled_session_) sessions.push_back(scheduled_session_);
        for (auto& [id, entry] : sessions_) sessions.push_back(entry.session);
    }
    for (auto& s : sessions) {
        LONG result = 0;
        s->CloseSession(&result);
        CQvGlobalEvent::PulseODSEvent();
    }
    // Closed sessions write their report and scan log on threads of their own: the
    // service does not go away under them.
    if (!CQvObODSSession::wait_for_close_work(std::chrono::seconds(30)))
        KOL_LOG(4, u"The close work of a session did not end within 30 seconds");
}

// ---- the application ----

CQvODSApp::CQvODSApp() = default;

// Shutdown runs only once, so an earlier explicit call makes this one do nothing. It also cleans
// up after a start that failed halfway.
CQvODSApp::~CQvODSApp() { Shutdown(); }

// Brings the parts up in the order in which they need each other and stops at the first failure.
// Nothing is undone here: flags and pointers record how far it got, and Shutdown works from them.
std::error_code CQvODSApp::start() {
    KOL_LOG(3, u"+CQvODSApp::start");
    auto fail = [](std::error_code e, const WCHAR* text) {
        KOL_LOG(3, u"-CQvODSApp::start");
        return KOL_REPORT(e, text);
    };
    // The helper comes first because CreateNewSession cannot register a session without it.
    if (FAILED(CQvGITHelper::Create())) return fail(hresult_error(E_FAIL), u"Failed to create the GIT helper");
    server_ = new (std::nothrow) CQvObODS;
    if (!server_) return fail(generic_failure(), u"CoQvObODS::CreateObject failed");
    // Each class object is registered suspended, with the rule that any local user may
    // create its objects.
    auto register_class = [&](const CLSID& clsid, IUnknown* factory, IUnknown*& held, DWORD& cookie,
                              bool& registered, const WCHAR* make_text, const WCHAR* register_text) {
        if (!factory) return fail(generic_failure(), make_text);
        // held is set before the registration, so Shutdown releases the factory even if that
        // fails. registered is set only on success, so a cookie that was never issued is not
        // revoked.
        factory->AddRef();
        held = factory;
        host::com::set_class_caller_rule(clsid, host::com::CallerRule::any_user());
        // COM does not offer a suspended class to clients until CoResumeClassObjects is called.
        // The events, monitors and scheduler below are thus set up before a client can get in.
        HRESULT hr = CoRegisterClassObject(clsid, held, CLSCTX_LOCAL_SERVER, REGCLS_SUSPENDED | REGCLS_MULTIPLEUSE,
                                           &cookie);
        if (FAILED(hr)) return fail(hresult_error(hr), register_text);
        registered = true;
        return std::error_code();
    };
    if (auto e = register_class(
            CLSID_CoQvObODS, new (std::nothrow) CoQvObODSClassFactory(server_), scan_factory_, scan_cookie_,
            scan_registered_, u"CoQvOrqClassFactory::create_object failed",
            u"::CoRegisterClassObject( CLSID_CoQvObODS , static_cast<CoQvObODSClassFactory::Interfaces::Head*>("
            u"m_pCoQvObODSClassFactory) , CLSCTX_LOCAL_SERVER , REGCLS_SUSPENDED | REGCLS_MULTIPLEUSE , "
            u"&m_regCoQvObODS.dwRegisterCookie)"))
        return e;
    if (auto e = register_class(
            CLSID_CoQVOBScanAPI, new (std::nothrow) CoQvObScanClassFactory, scan_api_factory_, scan_api_cookie_,
            scan_api_registered_, u"CoQvObScan::CreateObject failed",
            u"::CoRegisterClassObject( CLSID_CoQVOBScanAPI , static_cast<QVL::CoClassFactory<CoQvObScan>::"
            u"Interfaces::Head*>(m_pCoQvObScanFactory) , CLSCTX_LOCAL_SERVER , REGCLS_SUSPENDED | "
            u"REGCLS_MULTIPLEUSE , &m_regCoQvObScan.dwRegisterCookie)"))
        return e;
    // e carries the first Win32 error through the three steps, each of which runs only while it is
    // 0. One check at the end then covers them all.
    DWORD e = CQvGlobalEvent::CreateODSEvent(CQvGlobalEvent::kStatusEvent, false, &status_event_);
    if (e == 0) e = CQvGlobalEvent::CreateODSEvent(CQvGlobalEvent::kRunningEvent, true, &running_event_);
    if (e == 0 && !SetEvent(running_event_)) e = GetLastError();
    if (e != 0) return fail(hresult_error(HRESULT_FROM_WIN32(e)), u"CQvGlobalEvent::Create failed");
    // The monitor here and the scheduler below both get a pointer to server_, so Shutdown must
    // stop and wait for them before it releases the object.
    if (HRESULT hr = CQvSessionMonitor::Instance().Start(static_cast<CQvSessionHandler*>(server_)); FAILED(hr))
        return fail(hresult_error(hr), u"CQvSessionMonitor::Start failed");
    if (HRESULT hr = CQvScheduler::Instance().Start(static_cast<CQvScheduledScanHost*>(server_)); FAILED(hr))
        return fail(hresult_error(hr), u"CQvScheduler::Start failed");
    CQvCSMonitor::Instance().Start(nullptr);  // runs without the utility library or power events too
    // The full-screen monitor, whose periods sessions end as they are made and scan; it
    // runs after the connected-standby monitor, whose events it reads.
    CQvActiveMonitor::Instance().Start(nullptr);
    return {};
}

// Writes the class and application rows from kTable, then adds AuthenticationLevel by hand. The
// key opened for that is one the table has just written, so the order matters; registry names
// ignore case, so AppId and AppID are the same key.
std::error_code CQvODSApp::register_server() {
    KOL_LOG(3, u"+CQvODSApp::register_server");
    std::error_code result;
    if (HRESULT hr = reg_table_.RegistryTableUpdateRegistry(nullptr, kTable, true, true, nullptr, nullptr); FAILED(hr)) {
        result = KOL_REPORT(hresult_error(hr), u"RegistryTableUpdateRegistry failed for CQvODSApp");
    } else {
        HKEY key = nullptr;
        LSTATUS rc = RegOpenKeyExW(HKEY_CLASSES_ROOT, u"AppId\\{9A949AB4-7F25-4fea-BFE6-EFA897D48401}", 0,
                                   KEY_WRITE, &key);
        if (rc != ERROR_SUCCESS) {
            result = KOL_REPORT(make_windows_error_code(rc), u"Failed to get the expected CQvODSApp registry value");
        } else {
            const DWORD level = 1;
            rc = RegSetValueExW(key, u"AuthenticationLevel", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&level),
                                sizeof level);
            // The key is closed whether or not the value could be written, and the first error is
            // the one returned.
            if (rc != ERROR_SUCCESS)
                result = KOL_REPORT(make_windows_error_code(rc), u"Failed to set the 'AuthenticationLevel' for CQvODSApp");
            RegCloseKey(key);
        }
    }
    KOL_LOG(3, u"-CQvODSApp::register_server");
    return result;
}

std::error_code CQvODSApp::unregister_server() {
    KOL_LOG(3, u"+CQvODSApp::unregister_server");
    std::error_code result;
    // The same table with the second flag false, which takes the rows out instead of writing them.
    if (HRESULT hr = reg_table_.RegistryTableUpdateRegistry(nullptr, kTable, true, false, nullptr, nullptr); FAILED(hr))
        result = KOL_REPORT(hresult_error(hr), u"RegistryTableUpdateRegisty failed for CQvODSApp");
    KOL_LOG(3, u"-CQvODSApp::unregister_server");
    return result;
}

// Takes everything down in an order that keeps each part alive until its users are done: class
// objects, monitors and scheduler, sessions, interface table, events. The tests let it run after a
// partial start as well.
void CQvODSApp::Shutdown() {
    if (shut_down_) return;
    shut_down_ = true;
    KOL_LOG(1, u"+Shutdown");
    // Revoking comes first, so no new client arrives through the class objects while the rest is
    // closing. A factory reference held elsewhere still keeps that factory alive after the
    // releases below.
    if (scan_registered_) CoRevokeClassObject(scan_cookie_);
    if (scan_api_registered_) CoRevokeClassObject(scan_api_cookie_);
    scan_registered_ = scan_api_registered_ = false;
    if (scan_factory_) scan_factory_->Release();
    if (scan_api_factory_) scan_api_factory_->Release();
    scan_factory_ = scan_api_factory_ = nullptr;
    // All four are told to stop before the first is waited for, so they wind down side by side and
    // not one after another.
    CQvCSMonitor::Instance().Stop();
    CQvActiveMonitor::Instance().Stop();
    CQvScheduler::Instance().Stop();
    CQvSessionMonitor::Instance().Stop();
    CQvScheduler::Instance().Wait();
    CQvSessionMonitor::Instance().Wait();
    CQvCSMonitor::Instance().Wait();
    CQvActiveMonitor::Instance().Wait();
    if (server_) {
        // The scheduler and monitors have ended by now and start no new sessions. The sessions
        // close here, before the interface table is destroyed, because closing them removes their
        // cookies from it.
        server_->OnShutdown();
        // Gives back only the application's reference; a client still holding the object keeps it
        // alive.
        server_->Release();
        server_ = nullptr;
    }
    CQvGITHelper::Destroy();
    if (running_event_) {
        // Closing this handle alone would leave the event signalled for anyone else who has it
        // open.
        ResetEvent(running_event_);
        CloseHandle(running_event_);
        running_event_ = nullptr;
    }
    if (status_event_) {
        CloseHandle(status_event_);
        status_event_ = nullptr;
    }
}

}  // namespace halvo
