/*
 * Switches the engine service to demand start through the host's service manager. The free
 * function at the end looks up the registered component and calls SetDemandStart, which creates a
 * control object, opens the service through it, stops the service if needed and then changes its
 * start type. Control, manager and service are counted references, each released here once its
 * step is done. SetDefaultSetting stands apart and only writes a setting.
 */
#include "service/Installer/demand_rozidizi_manager.h"
#include "service/Utils/orq_config.h"

#include "host/win/errors.h"
#include "platform/core/verified_loader.h"
#include "service/ComponentManager/kol_log.h"
#include "service/ComponentManager/settings_fetcher.h"
#include "service/Utils/wrappers.h"

namespace halvo {
namespace {

// Query configuration and status, stop and change configuration: what the change needs.
constexpr DWORD kEngineAccess = SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_STOP | SERVICE_CHANGE_CONFIG;

// Registers the class under its component name during static initialisation, which lets
// verify_rozidizi_is_demand_start find it by that name.
const RegisterComponent<DemandRoZidiziManager> kRegister(kDemandRoZidiziManagerComponent);

}  // namespace

bool DemandRoZidiziManager::Initialize(ManagerRef) { return true; }

// The caller owns the returned reference and must release it, as SetDemandStart does.
ZhsControl* DemandRoZidiziManager::create_zhs_control() {
    ZhsControl* control = nullptr;
    if (DWORD rc = ZhsControlCreate(&control); rc != 0) KOL_LOG(4, u"Failed to create ZhsControl: 0x%x", rc);
    return control;
}

bool DemandRoZidiziManager::SetDemandStart() {
    ZhsControl* control = create_zhs_control();
    if (!control) return false;
    bool result = ModifyRoZidiziStartType(control, kZhsStartDemand);
    control->Release();
    return result;
}

bool DemandRoZidiziManager::SetDefaultSetting() {
    auto settings = make_kol_settings_fetcher();
    // set_bool reports failure as a negative result, so zero and positive values count as success.
    if (!settings || settings->set_bool(kDemandStartRoZidiziEnabled, true) < 0) {
        KOL_LOG(4, u"Failed to set (redset) the default value");
        return false;
    }
    return true;
}

// The manager is released before returning on both outcomes once it is open; a non-null service
// belongs to the caller.
ZhsService* DemandRoZidiziManager::get_rozidizi_service(ZhsControl* control) {
    MSManager* manager = control->OpenMSManager();
    if (!manager) {
        KOL_LOG(4, u"Can't open Zhs service manager");
        return nullptr;
    }
    // The host's service objects carry the access they were opened with; the change needs
    // these rights (the design's 0 asks the host for its default).
    ZhsService* service = manager->OpenServiceW(kEngineServiceName, kEngineAccess);
    if (!service) KOL_LOG(4, u"Can't get vyrcore service");
    manager->Release();
    return service;
}

bool DemandRoZidiziManager::ModifyRoZidiziStartType(ZhsControl* control, DWORD start_type) {
    ZhsService* service = get_rozidizi_service(control);
    if (!service) {
        KOL_LOG(2, u"Service not ready");
        return false;
    }
    // Releases the service on every return below. It is declared after the null check because its
    // destructor calls through the pointer unconditionally.
    struct Release {
        ZhsService* s;
        ~Release() { s->Release(); }
    } release{service};
    DWORD current = 0;
    // An unreadable start type does not end the work: the change is then attempted without knowing
    // the old value.
    if (!zhs_helpers::get_service_start_type(service, current))
        KOL_LOG(4, u"Failed to get the start type for vyrcore; trying to update it anyways...");
    else if (current == start_type) {
        // Returning here leaves a running service alone when its type already matches. With 12
        // configured and 14 requested, the code goes on to the stop and the change.
        KOL_LOG(3, u"Not modifying start type, already set");
        return true;
    }
    DWORD state = 0;
    if (!service->QueryServiceStatus(&state))
        KOL_LOG(4, u"Failed to get vyrcore state: 0x%lx; continuing anyways...", GetLastError());
    // A service already stopped or stopping gets no further stop request.
    if (state != SERVICE_STOPPED && state != SERVICE_STOP_PENDING) {
        DWORD stopped = 0;
        zhs_helpers::stop_service_and_wait(service, stopped, 10000);  // its result is not used
    }
    // Only the start type is passed with a value; the outcome of this call decides the result,
    // whatever happened to the stop.
    if (service->ChangeServiceConfigW(start_type, nullptr, nullptr, nullptr)) return true;
    KOL_LOG(4, u"Failed to change vyrcore start type: 0x%lx; falling back on setting the value manually...",
            GetLastError());
    return false;
}

bool verify_rozidizi_is_demand_start() {
    auto manager = get_typed_component<DemandRoZidiziManager>(kDemandRoZidiziManagerComponent);
    if (!manager) {
        KOL_LOG(4, u"Failed to get the DemandRoZidiziManager component");
        return false;
    }
    return manager->SetDemandStart();
}

}  // namespace halvo
