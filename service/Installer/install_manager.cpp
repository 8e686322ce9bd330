#include "service/Installer/install_manager.h"

#include "service/ComponentManager/kol_log.h"
#include "service/ComponentManager/setting_definition.h"
#include "service/ComponentManager/settings_fetcher.h"
#include "service/Installer/service_installer.h"

namespace halvo {
namespace install_manager_cpp {
const ulong_setting kServiceStartType{u"ServiceStartType", 11};
}  // namespace install_manager_cpp

DWORD InstallManager::InstallComponents() {
    KOL_LOG(1, u"Installing components...");
    KOL_LOG(2, u"Component '%s' is not built yet; its install step is skipped.", u"Pyx file sensor");
    KOL_LOG(2, u"Component '%s' is not built yet; its install step is skipped.", u"Ztk installer");
    KOL_LOG(1, u"Update Engrix Content...");
    KOL_LOG(2, u"Component '%s' is not built yet; its install step is skipped.", u"engine content updater");
    SetAndConfigureRoZidizi();
    return 0;
}

DWORD InstallManager::UninstallComponents() {
    DWORD first = 0;
    if (DWORD rc = UnregisterAllComServers(); rc != 0) {
        KOL_LOG(4, u"Could not unregister the YSS COM objects err=%lu; the uninstall goes on.", rc);
        if (!first) first = rc;
    }
    return first;
}

std::u16string InstallManager::StartTypeName() {
    auto fetcher = make_kol_settings_fetcher();
    switch (install_manager_cpp::kServiceStartType.read_from(fetcher.get())) {
        case 11: return u"SERVICE_START_EARLY";
        case 12: return u"SERVICE_START_NORMAL";
        case 13: return u"SERVICE_START_LATE";
        case 14: return u"SERVICE_START_DEMAND";
        default: return u"SERVICE_START_UNKNOWN";
    }
}

DWORD InstallManager::RegisterAllComServers() {
    KOL_LOG(4, u"The service's COM servers (%s, %s, %s) are not built yet; nothing was registered.", u"YSS ODS",
            u"YSS OB Announcer", u"YSS KOL Repair");
    return 1627;
}

DWORD InstallManager::UnregisterAllComServers() {
    KOL_LOG(2, u"The service's COM servers are not built yet; nothing to unregister.");
    return 0;
}

void InstallManager::SetAndConfigureRoZidizi() { verify_rozidizi_is_demand_start(); }

}  // namespace halvo
