// The service-control interfaces over the Win32 service calls (the "Windows version"
// of the host's control), for installer components that do not use the host library.
// Hosting operations (dispatcher, handler, status) are not offered here.
#pragma once

#include "host/services/zhsapi.h"

namespace halvo::installer {

class WindowsServiceControl_ZhsInterface final : public ZhsControl {
public:
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override;
    MSManager* OpenMSManager() override;
    BOOL RegisterServiceCtrlHandlerExW(LPCWSTR, LPHANDLER_FUNCTION_EX, LPVOID) override;
    BOOL SetServiceStatus(LPCWSTR, DWORD) override;
    BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW*, DWORD, LPCWSTR) override;
    DWORD GetCurrentPowerState() override;

private:
    ULONG refs_ = 1;  // one thread at a time uses an object
};

class WindowsServiceManager_ZhsInterface final : public MSManager {
public:
    ~WindowsServiceManager_ZhsInterface() override;
    bool Initialize();
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override;
    ZhsService* CreateServiceW(LPCWSTR name, LPCWSTR xml) override;
    BOOL EnumServicesStatusW(DWORD, DWORD, void*, DWORD, DWORD*, DWORD*, DWORD*) override;
    ZhsService* OpenServiceW(LPCWSTR name, DWORD desired_access) override;

private:
    ULONG refs_ = 1;
    SC_HANDLE scm_ = nullptr;
};

class WindowsService_ZhsInterface final : public ZhsService {
public:
    ~WindowsService_ZhsInterface() override;
    bool Initialize(SC_HANDLE scm, LPCWSTR name, DWORD access);
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override;
    BOOL ChangeServiceConfigW(LPCWSTR xml) override;
    // 14 (the host's demand start) is stored as SERVICE_DEMAND_START; others pass unchanged.
    BOOL ChangeServiceConfigW(DWORD start_type, LPCWSTR path, LPCWSTR deps, LPCWSTR account) override;
    BOOL ControlService(DWORD control, DWORD* state) override;
    BOOL DeleteService() override;
    BOOL QueryServiceStatus(DWORD* state) override;
    BOOL StartServiceW(DWORD argc, LPCWSTR* argv) override;
    BOOL EnumDependentServicesW(DWORD, void*, DWORD, DWORD*, DWORD*) override;
    BOOL QueryServiceConfigW(QUERY_SERVICE_CONFIGW* config, DWORD size, DWORD* needed) override;
    BOOL QueryServiceAppProfile(void*, DWORD, DWORD*) override;

private:
    ULONG refs_ = 1;
    SC_HANDLE service_ = nullptr;
};

// A new Windows control holding one reference.
ZhsControl* CreateWindowsZhsControl();

}  // namespace halvo::installer
