// Installer components that stop (and, for uninstallation, delete) the protection
// service through the service host's control, with bounded waits; and the engine
// service's demand start.
#pragma once

#include <cstdint>
#include <memory>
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

// The installer's uninstall step: stops and deletes the listed services (after Initialize,
// "vyrAVSvc") through the service host's control. Installing with it is refused.
class StopAllServices : public ZhsServiceInstaller, public IInstallComponent {
public:
    // Reads "ServiceStartStopTimeout" and "ServiceStartStopWaitHint"; the stop list becomes
    // "vyrAVSvc".
    virtual bool Initialize();
    virtual bool StopZhsService(const std::u16string& name);
    virtual bool StopAllZhsServices(const std::vector<std::u16string>& names);
    virtual bool StopService(::ZhsService* service, const std::u16string& name);
    virtual bool DeleteZhsService(::ZhsService* service, const std::u16string& name);
    // Logged and refused: -8.
    std::int32_t Install() override;
    // Always 0: a service that would not stop is logged and the uninstall goes on.
    std::int32_t Uninstall() override;
    std::int32_t step() const override { return 4; }

protected:
    bool initialised_ = false;
};

// Makes the installer's service-stopping component, initialised; null when it cannot be
// made. A failed initialisation is logged and the component is used all the same (its
// Uninstall then only logs).
struct ZhsServicesFactory {
    static std::unique_ptr<StopAllServices> create();
};

// The service's own uninstall ("-u"): the same stop, the deletion optional.
class UninstallKolService : public StopAllServices {
public:
    explicit UninstallKolService(bool delete_service) : delete_(delete_service) {}
    std::int32_t Install() override { return -11; }
    std::int32_t step() const override { return 9; }
    bool DeleteZhsService(::ZhsService* service, const std::u16string& name) override;

private:
    bool delete_;
};

}  // namespace installer
}  // namespace halvo
