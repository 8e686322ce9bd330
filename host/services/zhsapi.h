// The maker's service host library vyrzhsa ("vyrzhsa.dll", the file libvyrzhsa.so): its
// export NotComDllGetInterface("ZhsControl", out) gives a ZhsControl, which hosts the
// service (dispatcher, control handler, status) and opens the service manager
// (MSManager) and services (ZhsService). The system also implements the three
// interfaces over the Win32 service calls (the installer's Windows back-end).
//
// The tables cross a library boundary: slot order is fixed as listed, the destructor
// last. Objects are reference counted (AddRef, Release); the last Release deletes.
#pragma once

#include <string_view>

#include "host/services/services.h"
#include "host/win/types.h"

// The host's start profiles (a service definition's StartupProfile).
inline constexpr DWORD kZhsStartEarly = 11;
inline constexpr DWORD kZhsStartNormal = 12;
inline constexpr DWORD kZhsStartLate = 13;
inline constexpr DWORD kZhsStartDemand = 14;

class ZhsService {
public:
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;
    // From a service definition (XML, as MSManager::CreateServiceW takes it).
    virtual BOOL ChangeServiceConfigW(LPCWSTR xml) = 0;
    // A start profile (11..14) or SERVICE_NO_CHANGE; null strings leave a value alone.
    virtual BOOL ChangeServiceConfigW(DWORD start_type, LPCWSTR binary_path, LPCWSTR dependencies,
                                      LPCWSTR account_name) = 0;
    virtual BOOL ControlService(DWORD control, DWORD* current_state) = 0;
    virtual BOOL DeleteService() = 0;
    virtual BOOL QueryServiceStatus(DWORD* current_state) = 0;
    virtual BOOL StartServiceW(DWORD argc, LPCWSTR* argv) = 0;
    virtual BOOL EnumDependentServicesW(DWORD state, void* buffer, DWORD size, DWORD* needed, DWORD* returned) = 0;
    // QUERY_SERVICE_CONFIGW; the host answers its start profile as dwStartType.
    virtual BOOL QueryServiceConfigW(QUERY_SERVICE_CONFIGW* config, DWORD size, DWORD* needed) = 0;
    virtual BOOL QueryServiceAppProfile(void* buffer, DWORD size, DWORD* needed) = 0;
    virtual ~ZhsService() = default;
};

class MSManager {
public:
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;
    // Creates the service from its definition (XML); null with the last error set.
    virtual ZhsService* CreateServiceW(LPCWSTR name, LPCWSTR xml) = 0;
    virtual BOOL EnumServicesStatusW(DWORD type, DWORD state, void* buffer, DWORD size, DWORD* needed,
                                     DWORD* returned, DWORD* resume) = 0;
    // Null with the last error set (ERROR_SERVICE_DOES_NOT_EXIST, ERROR_ACCESS_DENIED...).
    virtual ZhsService* OpenServiceW(LPCWSTR name, DWORD desired_access) = 0;
    virtual ~MSManager() = default;
};

class ZhsControl {
public:
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;
    virtual MSManager* OpenMSManager() = 0;
    virtual BOOL RegisterServiceCtrlHandlerExW(LPCWSTR name, LPHANDLER_FUNCTION_EX handler, LPVOID context) = 0;
    // state: a SERVICE_* state, with 0x1000 added while the system shuts down.
    virtual BOOL SetServiceStatus(LPCWSTR name, DWORD state) = 0;
    virtual BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* table, DWORD count, LPCWSTR name) = 0;
    virtual DWORD GetCurrentPowerState() = 0;
    virtual ~ZhsControl() = default;
};

inline constexpr DWORD kZhsShutdownFlag = 0x1000;

// The library's export.
using ZhsGetInterfaceFn = DWORD (*)(LPCSTR interface_name, void** out);
