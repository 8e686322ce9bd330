/*
 * Answers a COM client's calls on a scanner, mostly by passing them to the session, which
 * session() looks up anew for the call. Pause, Resume, Stop and the two permission queries share
 * forward(); Scan, Scan2 and Scan3 meet in StartScan. A failure can come back in the HRESULT or in
 * *plResult, so a caller has to look at both. The callback, user SID and bridge are kept here
 * under lock_, which is not held during calls to the session.
 */
#include "service/ods_com/scan_api.h"

#include "service/ComponentManager/kol_log.h"
#include "service/ods_com/platform_clients.h"

namespace halvo {

namespace scan_api_cpp {

constexpr LONG kNoGitHelper = 0x04040006;
constexpr LONG kNotificationType = 0x0405271D;

HRESULT assertion(const WCHAR* method, const WCHAR* parameter) {
    KOL_LOG(4, u"%s:assertion_failed=%s", method, parameter);
    return E_INVALIDARG;
}

// A non-administrator scans as its own process, whatever id it names.
ULONG calling_pid_of_caller(ULONG named) {
    // The named id stands for an administrator, and also when there is no caller to identify.
    auto caller = host::com::current_caller();
    if (caller && !caller->is_admin()) return static_cast<ULONG>(caller->pid);
    return named;
}

}  // namespace scan_api_cpp

using namespace scan_api_cpp;

// Both arguments are turned into text, so method must be a string literal: a null plResult in Skip
// logs "CQvObScan::Skip:assertion_failed=plResult" and returns E_INVALIDARG.
#define ODS_REQUIRE(p, method) \
    if (!(p)) return assertion(u"CQvObScan::" method, u"" #p)

CQvObScan::~CQvObScan() {
    if (user_sid_) SysFreeString(user_sid_);
}

// Writes through plResult when the helper cannot be had, so callers check that pointer first. A
// cookie that yields no session gives E_FAIL and leaves *plResult as it was.
HRESULT CQvObScan::session(host::com::ComPtr<IQvObODSSession6>& out, LONG* plResult) {
    std::shared_ptr<CQvGITHelper> git;
    if (HRESULT hr = CQvGITHelper::InstanceOrCreate(git); FAILED(hr)) {
        KOL_LOG(4, u"Failed to create the GIT helper. Hr = '0x%lX'.", static_cast<DWORD>(hr));
        *plResult = kNoGitHelper;
        return hr;
    }
    if (!git->Get(session_cookie_, out.put())) return E_FAIL;
    return S_OK;
}

HRESULT CQvObScan::Reserved() { return S_OK; }

HRESULT CQvObScan::GetCurrentFile(VARIANT* pvFileName, LONG* plResult) {
    ODS_REQUIRE(pvFileName, "GetCurrentFile");
    ODS_REQUIRE(plResult, "GetCurrentFile");
    // Done before the session lookup, so the caller holds an empty variant even when that fails.
    VariantInit(pvFileName);
    host::com::ComPtr<IQvObODSSession6> s;
    if (HRESULT hr = session(s, plResult); FAILED(hr)) return hr;
    HRESULT hr = s->GetCurrentFile(pvFileName, plResult);
    if (FAILED(hr)) KOL_LOG(4, u"GetCurrentFile failed. Hr = '0x%lX'", static_cast<DWORD>(hr));
    return hr;
}

HRESULT CQvObScan::Skip(BSTR, LONG* plResult) {
    ODS_REQUIRE(plResult, "Skip");
    host::com::ComPtr<IQvObODSSession6> s;
    // The lookup is made only for its error: without a session Skip fails instead of reporting
    // success.
    if (HRESULT hr = session(s, plResult); FAILED(hr)) return hr;
    *plResult = 0;  // files are not skipped one by one
    return S_OK;
}

// Pause, Resume, Stop, IsPauseAllowed and IsSkipAllowed: the session's operation.
HRESULT CQvObScan::forward(LONG* plResult, const WCHAR* method, HRESULT (IQvObODSSession6::*operation)(LONG*),
                           const WCHAR* failure_text) {
    if (!plResult) return assertion(method, u"plResult");
    host::com::ComPtr<IQvObODSSession6> s;
    if (HRESULT hr = session(s, plResult); FAILED(hr)) return hr;
    HRESULT hr = (s.get()->*operation)(plResult);
    // The two permission queries pass no failure text, so their failures are returned without a
    // log line here.
    if (FAILED(hr) && failure_text) KOL_LOG(4, u"%s failed. Hr = '0x%lX'", failure_text, static_cast<DWORD>(hr));
    return hr;
}

HRESULT CQvObScan::Pause(LONG* plResult) {
    return forward(plResult, u"CQvObScan::Pause", &IQvObODSSession6::Pause, u"Pause");
}
HRESULT CQvObScan::Resume(LONG* plResult) {
    return forward(plResult, u"CQvObScan::Resume", &IQvObODSSession6::Resume, u"ResumeScan");
}
HRESULT CQvObScan::Stop(LONG* plResult) {
    return forward(plResult, u"CQvObScan::Stop", &IQvObODSSession6::StopScan, u"StopScan");
}
HRESULT CQvObScan::IsPauseAllowed(LONG* plResult) {
    return forward(plResult, u"CQvObScan::IsPauseAllowed", &IQvObODSSession6::IsPauseAllowed, nullptr);
}
HRESULT CQvObScan::IsSkipAllowed(LONG* plResult) {
    return forward(plResult, u"CQvObScan::IsSkipAllowed", &IQvObODSSession6::IsSkipAllowed, nullptr);
}

HRESULT CQvObScan::StartScan(const VARIANT& registry, const VARIANT& file, IDispatch* pdispCallback,
                             ULONG calling_pid, LONG* plResult) {
    // Scan2 and Scan3 pass the stored callback, so they are refused with E_INVALIDARG until
    // SetScanCallback2 has been called.
    ODS_REQUIRE(pdispCallback, "StartScan");
    ODS_REQUIRE(plResult, "StartScan");
    *plResult = 0;
    host::com::ComPtr<IQvObODSSession6> s;
    if (HRESULT hr = session(s, plResult); FAILED(hr)) return hr;
    VARIANT r, f;
    VariantInit(&r);
    VariantInit(&f);
    // The session is given copies and the caller's variants stay untouched. Both copies are
    // cleared on every path; if the first copy fails, f is still empty and clearing it does no
    // harm.
    HRESULT hr = VariantCopy(&r, &registry);
    if (SUCCEEDED(hr)) hr = VariantCopy(&f, &file);
    if (SUCCEEDED(hr)) hr = s->StartScanFromProcess(r, f, calling_pid, plResult);
    VariantClear(&r);
    VariantClear(&f);
    if (FAILED(hr)) return hr;
    // A negative *plResult is logged at the higher level, but the call still returns S_OK.
    KOL_LOG(*plResult < 0 ? 4 : 1, u"*plResult=0x%lx", static_cast<DWORD>(*plResult));
    return S_OK;
}

HRESULT CQvObScan::Scan(VARIANT variantWhatToScanFile, IDispatch* pdispCallback, LONG* plResult) {
    VARIANT empty;
    VariantInit(&empty);
    return StartScan(empty, variantWhatToScanFile, pdispCallback, 0, plResult);
}

HRESULT CQvObScan::Scan2(VARIANT variantWhatToScanRegistry, VARIANT, VARIANT variantWhatToScanFile, LONG* plResult) {
    host::com::ComPtr<IDispatch> callback;
    {
        // The callback is copied under the lock and used after it is released, so a concurrent
        // SetScanCallback2 can replace callback_ without waiting for the scan to start.
        std::lock_guard lock(lock_);
        callback = callback_;
    }
    return StartScan(variantWhatToScanRegistry, variantWhatToScanFile, callback.get(), 0, plResult);
}

HRESULT CQvObScan::Scan3(VARIANT variantWhatToScanRegistry, VARIANT variantWhatToScanFile, ULONG callingPid,
                         LONG* plResult) {
    host::com::ComPtr<IDispatch> callback;
    {
        std::lock_guard lock(lock_);
        callback = callback_;
    }
    return StartScan(variantWhatToScanRegistry, variantWhatToScanFile, callback.get(),
                     calling_pid_of_caller(callingPid), plResult);
}

HRESULT CQvObScan::EnableNotification(LONG lType, LONG, LONG* plResult) {
    ODS_REQUIRE(plResult, "EnableNotification");
    *plResult = lType == 2 ? 0 : kNotificationType;
    return S_OK;
}

HRESULT CQvObScan::SetScanCallback2(IDispatch* pdispCallback, LONG* plResult) {
    ODS_REQUIRE(pdispCallback, "SetScanCallback2");
    ODS_REQUIRE(plResult, "SetScanCallback2");
    {
        std::lock_guard lock(lock_);
        callback_ = host::com::ComPtr<IDispatch>(pdispCallback);
    }
    *plResult = 0;
    return S_OK;
}

HRESULT CQvObScan::IsPausingOrPaused(LONG* plResult) {
    ODS_REQUIRE(plResult, "IsPausingOrPaused");
    *plResult = 0;
    return S_OK;
}

HRESULT CQvObScan::GetProgressPercentage(LONG* plResult) {
    ODS_REQUIRE(plResult, "GetProgressPercentage");
    // Held while percentage_ runs: the function keeps only a raw pointer to the bridge, and
    // SetBridge must not release the bridge in the middle of the call.
    std::lock_guard lock(lock_);
    if (!bridge_ || !percentage_) {
        KOL_LOG(4, u"Invalid Kol Bridge component.");
        return E_INVALIDARG;
    }
    *plResult = percentage_();
    return S_OK;
}

HRESULT CQvObScan::SetScanType(LONG lScanType) {
    // Turns a single-bit flag into its bit position: 1 gives 0, 16 gives 4 and 64 gives 6. A value
    // that is not one of these seven flags, such as 3, leaves the earlier index in place and still
    // returns S_OK.
    for (LONG index = 0; index < 7; ++index) {
        if (lScanType != (1L << index)) continue;
        scan_type_index_ = index;
        break;
    }
    return S_OK;
}

HRESULT CQvObScan::GetScanType(LONG* plScanType) {
    if (!plScanType) return E_POINTER;
    *plScanType = scan_type_index_;
    return S_OK;
}

HRESULT CQvObScan::SetUserSid(BSTR bstrUserSid) {
    std::lock_guard lock(lock_);
    // Compares pointers, not text; it catches null over null and the stored string itself, which
    // would otherwise be freed below.
    if (bstrUserSid == user_sid_) return S_OK;
    BSTR copy = nullptr;
    if (bstrUserSid) {
        copy = SysAllocStringLen(bstrUserSid, SysStringLen(bstrUserSid));
        if (!copy) return E_OUTOFMEMORY;
    }
    // The old string is freed only once the copy exists, so running out of memory keeps the
    // previous SID. A null argument clears it.
    if (user_sid_) SysFreeString(user_sid_);
    user_sid_ = copy;
    return S_OK;
}

HRESULT CQvObScan::GetUserSid(BSTR* pbstrUserSid) {
    if (!pbstrUserSid) return E_POINTER;
    std::lock_guard lock(lock_);
    *pbstrUserSid = user_sid_ ? SysAllocStringLen(user_sid_, SysStringLen(user_sid_)) : nullptr;
    return S_OK;
}

#undef ODS_REQUIRE

}  // namespace halvo
