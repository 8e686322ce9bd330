/*
 * Stops named services through the service host's control and then deletes them. Initialize must
 * run first: it loads the wait times and fills the stop list, and without it Uninstall only logs.
 * Uninstall passes the list to StopAllZhsServices, which opens each service, stops it, waits for
 * the stopped state and then calls the virtual DeleteZhsService, where UninstallKolService can
 * skip the deletion. The control is created on first use, kept in the object and released by the
 * destructor.
 */
#include "service/Utils/wrappers.h"
#include "service/Installer/service_installer.h"

#include <chrono>
#include <new>
#include <thread>

#include "host/win/errors.h"
#include "service/ComponentManager/component.h"
#include "service/ComponentManager/kol_log.h"
#include "service/ComponentManager/setting_definition.h"
#include "service/ComponentManager/settings_fetcher.h"
#include "service/Installer/windows_service_control.h"
#include "service/Utils/orq_config.h"

namespace halvo {
namespace service_installer_cpp {

// Stop, query status, change and query configuration: what the installer's calls need.
constexpr DWORD kStopAccess = SERVICE_STOP | SERVICE_QUERY_STATUS | SERVICE_CHANGE_CONFIG | SERVICE_QUERY_CONFIG;
// Stopping and deletion share one open handle, so both rights are requested together, even when
// UninstallKolService is going to skip the deletion.
constexpr DWORD kStopDeleteAccess = kStopAccess | SERVICE_DELETE_ACCESS;

// Both values are milliseconds. With 60000 and 1000, WaitForServiceState polls about once a second
// and gives up at the first poll that finds more than 60000 ms gone, so a wait can overrun the
// limit by roughly one interval.
const int_setting kTimeout{u"ServiceStartStopTimeout", 60000};
const int_setting kWaitHint{u"ServiceStartStopWaitHint", 1000};

}  // namespace service_installer_cpp

using namespace service_installer_cpp;

namespace installer {

ZhsServiceInstaller::~ZhsServiceInstaller() {
    if (control_) control_->Release();
}

// The first control created is kept: a later call returns true at once, whatever use_host_library
// says. Only the host library path can report failure.
bool ZhsServiceInstaller::CreateControl(bool use_host_library) {
    if (control_) return true;
    if (!use_host_library) {
        control_ = CreateWindowsZhsControl();
        return true;
    }
    KOL_LOG(1, u"Creating the ZhsControl...");
    DWORD rc = ZhsControlCreate(&control_);
    if (rc != 0) {
        KOL_LOG(4, u"Could not create the Zhs control object. Error=%ld", static_cast<std::int32_t>(rc));
        return false;
    }
    return true;
}

// Returns true once the service is in the wanted state, and false when a status query fails or
// time runs out. Any other state, including the pending ones, just means waiting on.
bool ZhsServiceInstaller::WaitForServiceState(::ZhsService* service, const std::u16string& name, bool started) {
    DWORD target = started ? SERVICE_RUNNING : SERVICE_STOPPED;
    const char16_t* done = started ? u"started" : u"stopped";
    const char16_t* verb = started ? u"start" : u"stop";
    DWORD state = 0;
    // Queried once before the loop, so a service already in the wanted state costs no sleep.
    if (!service->QueryServiceStatus(&state)) {
        KOL_LOG(4, u"QueryServiceStatusEx failed: '%lu' for service: '%s'.", GetLastError(), name.c_str());
        return false;
    }
    if (state != target) {
        KOL_LOG(1, u"Waiting for the service '%s' to %s...", name.c_str(), verb);
        auto begin = std::chrono::steady_clock::now();
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms_));
            if (!service->QueryServiceStatus(&state)) {
                KOL_LOG(4, u"QueryServiceStatusEx failed: '%lu' for service: '%s'.", GetLastError(), name.c_str());
                return false;
            }
            // Checked before the elapsed time, so a service that arrives during the last sleep
            // counts as a success even if the limit has just passed.
            if (state == target) break;
            auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
            if (elapsed.count() > timeout_ms_) {
                KOL_LOG(4, u"Timed out (%lu ms) waiting for the service '%s' to %s.", timeout_ms_, name.c_str(), verb);
                return false;
            }
        }
    }
    KOL_LOG(1, u"'%s' service %s successfully.", name.c_str(), done);
    return true;
}

// Runs the same path as the list version, so the service is also deleted after the stop unless
// DeleteZhsService is overridden to skip that.
bool StopAllServices::StopZhsService(const std::u16string& name) {
    KOL_LOG(3, u"trying to stop %s", name.c_str());
    return StopAllZhsServices({name});
}

// Returns true when every named service was stopped and deleted or was not there to begin with. A
// failure on one name is remembered but does not end the loop, so the remaining services are still
// handled. An empty list succeeds if the control and the manager can be opened.
bool StopAllServices::StopAllZhsServices(const std::vector<std::u16string>& names) {
    if (!CreateControl(true)) return false;
    MSManager* m = control_->OpenMSManager();
    if (!m) {
        KOL_LOG(4, u"Unable to OpenMSManager. Error: '%lu'.", GetLastError());
        return false;
    }
    bool result = true;
    for (const auto& name : names) {
        KOL_LOG(3, u"Stopping service: '%s'...", name.c_str());
        ::ZhsService* s = m->OpenServiceW(name.c_str(), kStopDeleteAccess);
        if (s) {
            // The order and the short circuit matter: deletion is tried only after the stop has
            // been confirmed, so a service that refuses to stop stays installed.
            if (!StopService(s, name) || !DeleteZhsService(s, name)) result = false;
            s->Release();
            continue;
        }
        // Read before any logging, since another call could overwrite the thread's last error. The
        // two codes tested below mean there is nothing to stop, so they leave the result true.
        DWORD e = GetLastError();
        if (e == ERROR_SERVICE_NOT_ACTIVE) {
            KOL_LOG(3, u"'%s' not currently running.", name.c_str());
        } else if (e == ERROR_SERVICE_DOES_NOT_EXIST) {
            KOL_LOG(3, u"'%s' not currently installed.", name.c_str());
        } else {
            KOL_LOG(4, u"OpenServiceW failed on service: '%s' with error: '%lu'.", name.c_str(), e);
            result = false;
        }
    }
    m->Release();
    return result;
}

bool StopAllServices::StopService(::ZhsService* service, const std::u16string& name) {
    DWORD state = 0;
    // An accepted stop request does not mean the service has stopped, so the returned state is
    // ignored and the wait queries it afresh.
    if (service->ControlService(SERVICE_CONTROL_STOP, &state)) return WaitForServiceState(service, name, false);
    DWORD e = GetLastError();
    // The service was not running when asked to stop, which is the goal already, so deletion may
    // follow without a wait.
    if (e == ERROR_SERVICE_NOT_ACTIVE) {
        KOL_LOG(3, u"Service: '%s' already stopped.", name.c_str());
        return true;
    }
    KOL_LOG(4, u"ControlService (Service Stop) failed on service: '%s' with error: '%lu'.", name.c_str(), e);
    return false;
}

bool StopAllServices::DeleteZhsService(::ZhsService* service, const std::u16string& name) {
    KOL_LOG(3, u"Deleting the service: '%s'...", name.c_str());
    if (service->DeleteService()) {
        KOL_LOG(3, u"The service: '%s' was deleted successfully. ", name.c_str());
        return true;
    }
    KOL_LOG(4, u"Unable to delete the service: '%s' due to error %lu.", name.c_str(), GetLastError());
    return false;
}

std::int32_t StopAllServices::Uninstall() {
    if (!initialised_) {
        KOL_LOG(4, u"Not initialized, services functionality disabled.");
        return 0;
    }
    KOL_LOG(3, u"Stop all service during install...");
    if (StopAllZhsServices(stop_list_)) KOL_LOG(3, u"All services stopped during install completed.");
    else KOL_LOG(4, u"Failed to stop at least one of the services, continuing uninstall...");
    return 0;
}

std::int32_t StopAllServices::Install() {
    KOL_LOG(4, u"Stopping all service during install makes no sense...");
    return -8;
}

bool StopAllServices::Initialize() {
    auto fetcher = make_kol_settings_fetcher();
    timeout_ms_ = static_cast<std::uint32_t>(kTimeout.read_from(fetcher.get()));
    interval_ms_ = static_cast<std::uint32_t>(kWaitHint.read_from(fetcher.get()));
    // Cleared first so that a repeated Initialize does not list the service twice.
    stop_list_.clear();
    stop_list_.push_back(u"vyrAVSvc");
    initialised_ = true;
    return true;
}

std::unique_ptr<StopAllServices> ZhsServicesFactory::create() {
    // The non-throwing new returns null when memory runs out, which is what makes the check below
    // reachable.
    std::unique_ptr<StopAllServices> component(new (std::nothrow) StopAllServices());
    if (!component) {
        KOL_LOG(4, u"Failed to create the 'Zhs Services object' object based on the parameters");
        return nullptr;
    }
    if (!component->Initialize())
        KOL_LOG(4, u"Failed to initialize the 'Zhs Service object. Services functionality disabled.");
    return component;
}

// Skipping still returns true, so StopAllZhsServices counts a service that was stopped but kept as
// a success.
bool UninstallKolService::DeleteZhsService(::ZhsService* service, const std::u16string& name) {
    if (!delete_) {
        KOL_LOG(1, u"Ignoring the DeleteZhsService call.");
        return true;
    }
    return StopAllServices::DeleteZhsService(service, name);
}

}  // namespace installer
}  // namespace halvo
