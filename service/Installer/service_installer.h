// Installer components that stop (and, for uninstallation, delete) the protection
// service through the service host's control, with bounded waits; and the engine
// service's demand start.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/services/zhsapi.h"
#include "service/Installer/demand_rozidizi_manager.h"

namespace halvo {


namespace installer {

class IInstallComponent {
public:
    virtual ~IInstallComponent() = default;
    virtual std::int32_t Install() = 0;
    virtual std::int32_t Uninstall() = 0;
    virtual std::int32_t step() const = 0;
};

class ZhsServiceInstaller {
public:
    virtual ~ZhsServiceInstaller();
    virtual bool CreateControl(bool use_host_library);
    virtual bool WaitForServiceState(::ZhsService* service, const std::u16string& name, bool started);

protected:
    std::vector<std::u16string> install_list_;
    std::vector<std::u16string> stop_list_;
    std::uint32_t timeout_ms_ = 60000;
    std::uint32_t interval_ms_ = 1000;
    ZhsControl* control_ = nullptr;
};

class StopAllServices : public ZhsServiceInstaller, public IInstallComponent {
public:
    virtual bool StopZhsService(const std::u16string& name);
    virtual bool StopAllZhsServices(const std::vector<std::u16string>& names);
    virtual bool StopService(::ZhsService* service, const std::u16string& name);
    virtual bool DeleteZhsService(::ZhsService* service, const std::u16string& name);
    std::int32_t Install() override { return -11; }
    // Always 0: a service that would not stop is logged and the uninstall goes on.
    std::int32_t Uninstall() override;
    std::int32_t step() const override { return 9; }

protected:
    bool initialised_ = false;
};

class UninstallKolService : public StopAllServices {
public:
    explicit UninstallKolService(bool delete_service) : delete_(delete_service) {}
    // Reads "ServiceStartStopTimeout" and "ServiceStartStopWaitHint"; the stop list becomes
    // "vyrAVSvc".
    bool Initialize();
    bool DeleteZhsService(::ZhsService* service, const std::u16string& name) override;

private:
    bool delete_;
};

}  // namespace installer
}  // namespace halvo
