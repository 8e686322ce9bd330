#include "service/Installer/install_manager.h"

#include "host/com/registration.h"
#include "host/obmap/obmap.h"
#include "host/paths/paths.h"
#include "host/services/stand_in.h"
#include "host/trust/system_path.h"
#include "host/win/guid.h"
#include "service/ComponentManager/kol_log.h"
#include "service/ComponentManager/setting_definition.h"
#include "service/ComponentManager/settings_fetcher.h"
#include "service/Installer/service_com_components.h"
#include "service/Installer/reputation_wiring.h"
#include "service/Installer/service_installer.h"
#include "service/ComponentManager/settings_manager.h"
#include "service/onaccess/file_sensor.h"
#include "service/reputation/ztk/ztk_installer.h"

namespace halvo {
namespace install_manager_cpp {
const ulong_setting kServiceStartType{u"ServiceStartType", 11};
}  // namespace install_manager_cpp

DWORD InstallManager::InstallFileSensor() {
    const std::u16string policy = load_sensor_policy_resource();
    if (policy.empty()) {
        const DWORD err = ERROR_RESOURCE_NAME_NOT_FOUND;
        KOL_LOG(4, u"Could not load xml.  err=%ld", static_cast<std::int32_t>(err));
        return err;
    }
    return install_sensor_policy(policy);
}

DWORD InstallManager::UninstallFileSensor() { return uninstall_sensor_policy(); }

DWORD InstallManager::InstallComponents() {
    KOL_LOG(1, u"Installing components...");
    if (DWORD rc = InstallFileSensor(); rc != 0) {
        KOL_LOG(4, u"Error installing Pyx file sensor err=%lu", rc);
        return rc;
    }
    if (DWORD rc = InstallZtk(); rc != 0) return rc;
    // The cloud client's default credentials become settings here, never code the client reads.
    install_client_credentials(get_typed_component<ISettingsManager>(kSettingsManagerComponent).get());
    KOL_LOG(1, u"Update Engrix Content...");
    if (!UpdateContentDuringInstall()) KOL_LOG(4, u"Failed to update REDiredaz, continuing with missing content");
    WriteBehaviourEnginePath();
    SetAndConfigureRoZidizi();
    return 0;
}

InstallManager::InstallManager() = default;
InstallManager::~InstallManager() = default;

DWORD InstallManager::InstallZtk() {
    if (!ztk_installer_) ztk_installer_ = make_ztk_installer();
    const DWORD rc = ztk_installer_->Install(u"");
    if (rc != 0) {
        KOL_LOG(4, u"Error installing Ztk err=%lu", rc);
        return rc;
    }
    ztk_installer_.reset();
    return 0;
}

DWORD InstallManager::UninstallZtk() {
    if (!ztk_installer_) ztk_installer_ = make_ztk_installer();
    const DWORD rc = ztk_installer_->Uninstall(u"");
    if (rc != 0) KOL_LOG(4, u"Failed to uninstall Ztk. Error: '%lu'.", rc);
    return rc;
}

DWORD InstallManager::UninstallComponents() {
    DWORD first = 0;
    if (DWORD rc = UninstallFileSensor(); rc != 0) {
        KOL_LOG(4, u"Could not remove the Pyx file sensor policy err=%lu; the uninstall goes on.", rc);
        first = rc;
    }
    if (DWORD rc = UninstallZtk(); rc != 0 && !first) first = rc;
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

namespace install_manager_cpp {

using factory = yss_com_result (*)();
const std::pair<const char16_t*, factory> kServers[] = {
    {kOdsComServer, &make_ods_com_component},
    {kAnnouncerComServer, &make_yss_ob_announcer_component},
    {kRepairComServer, &make_yss_kol_repair_component},
};

// One server's registration or unregistration; a server that cannot be made fails both.
bool register_one(const char16_t* name, factory make, bool do_register) {
    yss_com_result made = make();
    if (made.code) {
        KOL_LOG(4, u"Could not make COM server '%s': %hs", name, made.code.message().c_str());
        return false;
    }
    std::error_code e = do_register ? made.value->register_server() : made.value->unregister_server();
    if (e) KOL_LOG(4, u"%s of COM server '%s' failed: %hs", do_register ? u"Registration" : u"Unregistration", name,
                   e.message().c_str());
    return !e;
}

DWORD each_server(bool do_register) {
    for (const auto& [name, make] : kServers)
        if (!register_one(name, make, do_register)) return 1627;  // the ones before it stay as they are
    return 0;
}

// An in-process server's library in the install folder, as a system path; none (with a
// line) when it is not there, which fails nothing.
std::optional<std::u16string> installed_library(const char* file_name, const char16_t* what, bool do_register) {
    const auto file = host::paths::install_dir() / file_name;
    const auto path = host::trust::system_path_from_linux(file);
    if (std::filesystem::is_regular_file(file) && path) return path;
    KOL_LOG(2, u"The %s library %hs is not there; its %s is skipped.", what, file.c_str(),
            do_register ? u"registration" : u"unregistration");
    return std::nullopt;
}

// The infection map's class (the suite's report server, libobmap.so in the install
// folder): the security history creates it for every detection's infection report.
DWORD obmap(bool do_register) {
    const auto path = installed_library("libobmap.so", u"infection map", do_register);
    if (!do_register || !path) {
        if (!do_register) host::com::unregister_class(host::obmap::CLSID_QvObMap);
        return 0;
    }
    const HRESULT hr = host::obmap::register_obmap(*path);
    if (FAILED(hr)) {
        KOL_LOG(4, u"Registration of the infection map %s failed: 0x%08lX", path->c_str(), static_cast<DWORD>(hr));
        return 1627;
    }
    KOL_LOG(3, u"The infection map %s is registered.", path->c_str());
    return 0;
}

// The AMSI provider's class, served in process by the install folder's library; nothing
// else writes its class key. A library not there is no failure.
DWORD amsi_link(bool do_register) {
    const CLSID clsid = kAmsiLinkClsid;
    const auto path = installed_library("libAmsiLink.so", u"AMSI provider", do_register);
    if (!path) {
        if (!do_register) host::com::unregister_class(clsid);
        return 0;
    }
    if (do_register) {
        host::com::ClassRegistration reg;
        reg.clsid = clsid;
        reg.name = u"AMScannerAPI";
        reg.inproc_server = *path;
        reg.threading_model = u"Both";
        HRESULT hr = host::com::register_class(reg);
        if (SUCCEEDED(hr)) hr = host::com::register_server_library(*path, true);
        if (FAILED(hr)) {
            KOL_LOG(4, u"Registration of the AMSI provider %s failed: 0x%08lX", path->c_str(),
                    static_cast<DWORD>(hr));
            host::com::unregister_class(clsid);
            return 1627;
        }
        KOL_LOG(3, u"The AMSI provider %s is registered.", path->c_str());
        return 0;
    }
    // A library that refuses (its unregistration guard) keeps its class key, so that what
    // it kept registered still loads.
    HRESULT hr = host::com::register_server_library(*path, false);
    if (FAILED(hr)) {
        KOL_LOG(4, u"Unregistration of the AMSI provider %s failed: 0x%08lX; its class stays registered.",
                path->c_str(), static_cast<DWORD>(hr));
        return 1627;
    }
    host::com::unregister_class(clsid);
    KOL_LOG(3, u"The AMSI provider %s is unregistered.", path->c_str());
    return 0;
}

// The provider first, so that a failing server cannot keep it out.
DWORD all(bool do_register) {
    const DWORD provider = amsi_link(do_register);
    const DWORD map = obmap(do_register);
    const DWORD servers = each_server(do_register);
    return servers ? servers : provider ? provider : map;
}

}  // namespace install_manager_cpp

DWORD InstallManager::RegisterAllComServers() { return install_manager_cpp::all(true); }

DWORD InstallManager::UnregisterAllComServers() { return install_manager_cpp::all(false); }

void InstallManager::SetAndConfigureRoZidizi() {
    // The platform installs its engine service; the stand-in's record is made here when the
    // platform has not made one.
    if (DWORD rc = host::services::ensure_engine_service_record(); rc != 0)
        KOL_LOG(2, u"The engine service record could not be made: %lu", rc);
    verify_rozidizi_is_demand_start();
}

}  // namespace halvo
