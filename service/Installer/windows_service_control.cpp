/*
 * Implements the service control interfaces on top of the Win32 service manager. The control
 * object opens a manager object, which opens service objects, and each of the last two owns one
 * SC_HANDLE that its destructor closes. Objects are created with new, set up by Initialize where
 * they hold a handle, and given back through Release. Operations without a counterpart here fail
 * with ERROR_CALL_NOT_IMPLEMENTED, so callers read the reason from GetLastError.
 */
#include "service/Installer/windows_service_control.h"

#include "host/win/errors.h"
#include "service/ComponentManager/kol_log.h"

namespace halvo::installer {
namespace windows_service_control_cpp {
// The error is set after the log call, since logging may itself change the thread's last error.
// Returning FALSE lets a BOOL method pass the result straight on.
BOOL not_supported(const char16_t* what) {
    // The text goes in as an argument to "%s", so a '%' in it would not be taken as a format.
    KOL_LOG(4, u"%s", what);
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
}
}  // namespace windows_service_control_cpp
using windows_service_control_cpp::not_supported;

// The caller owns the object and gives it up with Release, not delete.
ZhsControl* CreateWindowsZhsControl() {
    KOL_LOG(1, u"Creating the Windows version of ZhsControl...");
    return new WindowsServiceControl_ZhsInterface();
}

ULONG WindowsServiceControl_ZhsInterface::Release() {
    // The count is copied first: after "delete this" the member no longer exists, so the return
    // value has to come from the local.
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
}

// Returns a manager only when its handle is open, so a non-null result can be used at once. The
// manager keeps no link to this object, and the two can be released in either order.
MSManager* WindowsServiceControl_ZhsInterface::OpenMSManager() {
    auto* m = new WindowsServiceManager_ZhsInterface();
    if (!m->Initialize()) {
        // Release can run the destructor and change the last error, so the error is saved before
        // it and put back for the caller.
        DWORD e = GetLastError();
        m->Release();
        SetLastError(e);
        return nullptr;
    }
    return m;
}
BOOL WindowsServiceControl_ZhsInterface::RegisterServiceCtrlHandlerExW(LPCWSTR, LPHANDLER_FUNCTION_EX, LPVOID) {
    return not_supported(u"RegisterServiceCtrlHandlerEx not supported.");
}
BOOL WindowsServiceControl_ZhsInterface::SetServiceStatus(LPCWSTR, DWORD) {
    return not_supported(u"SetServiceStatus not supported.");
}
BOOL WindowsServiceControl_ZhsInterface::StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW*, DWORD, LPCWSTR) {
    return not_supported(u"StartServiceCtrlDispatcher not supported.");
}
DWORD WindowsServiceControl_ZhsInterface::GetCurrentPowerState() {
    not_supported(u"GetCurrentPowerState not supported.");
    // 0 is also the value a caller gets on failure, so only GetLastError tells that no power state
    // was read.
    return 0;
}

WindowsServiceManager_ZhsInterface::~WindowsServiceManager_ZhsInterface() {
    // The handle is null when Initialize failed, and there is nothing to close then.
    if (scm_) CloseServiceHandle(scm_);
}
bool WindowsServiceManager_ZhsInterface::Initialize() {
    scm_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    // An account without full rights still gets a manager that can connect and open existing
    // services. Only a denied access is retried; any other error is final, and a failed second try
    // reports its own error.
    if (!scm_ && GetLastError() == ERROR_ACCESS_DENIED) scm_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!scm_) {
        DWORD e = GetLastError();
        KOL_LOG(4, u"Failed to call OpenSCManager. Error: '%lu'.", e);
        SetLastError(e);
        return false;
    }
    return true;
}
ULONG WindowsServiceManager_ZhsInterface::Release() {
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
}
// Creating from an XML definition isn't offered here, so existing records are opened with
// OpenServiceW and new ones must come from elsewhere.
ZhsService* WindowsServiceManager_ZhsInterface::CreateServiceW(LPCWSTR, LPCWSTR) {
    not_supported(u"CreateService is not supported.");
    return nullptr;
}
BOOL WindowsServiceManager_ZhsInterface::EnumServicesStatusW(DWORD, DWORD, void*, DWORD, DWORD*, DWORD*, DWORD*) {
    return not_supported(u"EnumServicesStatus not supported");
}
// The manager's handle is needed only while the service is being opened. The service object stores
// its own handle, so it stays usable after the manager is released. The access asked for here
// limits what its later calls may do.
ZhsService* WindowsServiceManager_ZhsInterface::OpenServiceW(LPCWSTR name, DWORD access) {
    auto* s = new WindowsService_ZhsInterface();
    if (!s->Initialize(scm_, name, access)) {
        DWORD e = GetLastError();
        s->Release();
        SetLastError(e);
        return nullptr;
    }
    return s;
}

WindowsService_ZhsInterface::~WindowsService_ZhsInterface() {
    if (service_) CloseServiceHandle(service_);
}
bool WindowsService_ZhsInterface::Initialize(SC_HANDLE scm, LPCWSTR name, DWORD access) {
    service_ = ::OpenServiceW(scm, name, access);
    if (!service_) {
        DWORD e = GetLastError();
        // A null name is logged as an empty string, so the format never gets a null pointer.
        KOL_LOG(4, u"OpenService failed error '%lu', Name: '%s', Access: '%lu'.", e, name ? name : u"", access);
        SetLastError(e);
        return false;
    }
    return true;
}
ULONG WindowsService_ZhsInterface::Release() {
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
}
BOOL WindowsService_ZhsInterface::ChangeServiceConfigW(LPCWSTR) {
    return not_supported(u"ChangeServiceConfig (xml version) is not supported.");
}
BOOL WindowsService_ZhsInterface::ChangeServiceConfigW(DWORD start_type, LPCWSTR path, LPCWSTR deps, LPCWSTR account) {
    // The interface has its own value for a demand start, which Win32 doesn't know. It is
    // translated here; other start types pass through unchanged.
    if (start_type == kZhsStartDemand) start_type = SERVICE_DEMAND_START;
    // SERVICE_NO_CHANGE and null pointers leave a field as it is, so a caller passes only what it
    // wants changed. The service type, error control and display name can't be changed through
    // this method.
    BOOL ok = ::ChangeServiceConfigW(service_, SERVICE_NO_CHANGE, start_type, SERVICE_NO_CHANGE, path, nullptr, nullptr,
                                     deps, account, nullptr, nullptr);
    if (!ok) KOL_LOG(4, u"ChangeServiceConfig failed with error: '%lu", GetLastError());
    return ok;
}
BOOL WindowsService_ZhsInterface::ControlService(DWORD control, DWORD* state) {
    SERVICE_STATUS st{};
    // The leading "::" picks the Win32 function; without it the name would find this method. The
    // same holds for the other wrappers that share a name with the call they make.
    if (!::ControlService(service_, control, &st)) {
        DWORD e = GetLastError();
        KOL_LOG(4, u"ControlService failed with error: '%lu'.", e);
        SetLastError(e);
        return FALSE;
    }
    // The state is written only on success and may be null when the caller doesn't need it. It is
    // the state at the time of the request, so after a stop it may still be a pending one.
    if (state) *state = st.dwCurrentState;
    return TRUE;
}
// By the Win32 rules this marks the service for deletion, and the record goes once the last handle
// to it is closed. This object holds such a handle, so release it soon after.
BOOL WindowsService_ZhsInterface::DeleteService() {
    if (!::DeleteService(service_)) {
        DWORD e = GetLastError();
        KOL_LOG(4, u"DeleteService failed with error: '%lu", e);
        SetLastError(e);
        return FALSE;
    }
    return TRUE;
}
BOOL WindowsService_ZhsInterface::QueryServiceStatus(DWORD* state) {
    SERVICE_STATUS st{};
    if (!::QueryServiceStatus(service_, &st)) {
        DWORD e = GetLastError();
        KOL_LOG(4, u"QueryServiceStatus failed with error: '%lu'.", e);
        SetLastError(e);
        return FALSE;
    }
    if (state) *state = st.dwCurrentState;
    return TRUE;
}
// Success means that the start was accepted, not that the service is already running; query the
// status to learn that.
BOOL WindowsService_ZhsInterface::StartServiceW(DWORD argc, LPCWSTR* argv) {
    if (!::StartServiceW(service_, argc, argv)) {
        DWORD e = GetLastError();
        KOL_LOG(4, u"StartService failed with error: '%lu", e);
        SetLastError(e);
        return FALSE;
    }
    return TRUE;
}
BOOL WindowsService_ZhsInterface::EnumDependentServicesW(DWORD, void*, DWORD, DWORD*, DWORD*) {
    return not_supported(u"EnumDependentServices is not supported.");
}
// The size is in bytes and must cover the structure and the strings behind it. When the buffer is
// too small, the call fails and needed tells the size required; a call made only to learn that
// size is logged as a failure too.
BOOL WindowsService_ZhsInterface::QueryServiceConfigW(QUERY_SERVICE_CONFIGW* config, DWORD size, DWORD* needed) {
    if (!::QueryServiceConfigW(service_, config, size, needed)) {
        DWORD e = GetLastError();
        KOL_LOG(4, u"QueryServiceConfig failed with error: '%lu", e);
        SetLastError(e);
        return FALSE;
    }
    return TRUE;
}
BOOL WindowsService_ZhsInterface::QueryServiceAppProfile(void*, DWORD, DWORD*) {
    return not_supported(u"QueryServiceAppProfile not supported");
}

}  // namespace halvo::installer
