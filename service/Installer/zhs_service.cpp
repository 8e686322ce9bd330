/*
 * Carries the protection service from the host's dispatcher to the end of the process. StartSvc
 * hands its thread to the control's dispatcher with SvcMain as the entry; run_main then registers
 * the control handler, brings the components up in order and blocks on shutdown_event_. Stop
 * controls arrive in ServiceCtrlHandler and pass to StopSvc, which starts a monitor thread and
 * sets that event, while internal failures ask the service manager for the same control through
 * SignalServiceStop. start_failed_ and start_error_ carry a failed start to both the exit code and
 * StartSvc's result. create_zhs_service has to succeed before StartSvc, because it obtains
 * control_.
 */
#include "service/Installer/zhs_service.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>

#include "host/path/drives.h"
#include "host/sync/sync.h"
#include "host/win/errors.h"
#include "platform/core/etw_provider.h"
#include "platform/core/verified_loader.h"
#include "service/ComponentManager/component.h"
#include "service/ComponentManager/consumer_bus.h"
#include "service/ComponentManager/errors.h"
#include "service/ComponentManager/kol_log.h"
#include "service/ComponentManager/setting_definition.h"
#include "service/ComponentManager/settings_fetcher.h"
#include "service/ComponentManager/settings_manager.h"
#include "service/Installer/office_choice.h"
#include "service/Installer/post_install_update.h"
#include "service/Installer/reputation_wiring.h"
#include "service/behaviour/livgard_engine.h"
#include "service/behaviour/hexward_binding.h"
#include "service/Installer/service_com_components.h"
#include "service/Installer/service_components.h"
#include "service/Installer/service_installer.h"
#include "service/Utils/exit_handlers.h"
#include "service/Utils/orq_config.h"
#include "service/Utils/orq_config_object.h"
#include "service/Utils/service_folders.h"
#include "service/Utils/singleton.h"
#include "service/Utils/telemetry_helper.h"
#include "service/Utils/update_manager.h"
#include "service/onaccess/scan_queue.h"
#include "service/ondemandscan/ods_engine.h"
#include "service/suite_com/component_status.h"

namespace halvo {

// Manual reset and initially unset: one set() releases every waiter and stays visible until
// reset(). Throwing on failure means a constructed object holds a real handle, so the other
// methods and the destructor use it unchecked.
ServiceEvent::ServiceEvent() : event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    if (!event_) throw std::system_error(make_windows_error_code(GetLastError()), "Could not create shutdown event");
}
ServiceEvent::~ServiceEvent() { CloseHandle(event_); }
void ServiceEvent::set() { SetEvent(event_); }
void ServiceEvent::reset() { ResetEvent(event_); }
// A zero time-out polls without blocking, and a manual-reset event is not consumed by the poll.
bool ServiceEvent::is_set() { return WaitForSingleObject(event_, 0) == WAIT_OBJECT_0; }
bool ServiceEvent::wait(std::int64_t ms) {
    // Long waits go in pieces: a DWORD time-out cannot hold every 64-bit one.
    if (ms < 0) return WaitForSingleObject(event_, INFINITE) == WAIT_OBJECT_0;
    // The test sits at the end so that ms == 0 still polls once. With 3000000000 ms the first
    // piece is 2147483647 and the second 852516353; the cap also keeps a piece from equalling
    // INFINITE.
    do {
        const DWORD piece = static_cast<DWORD>(std::min<std::int64_t>(ms, 0x7FFFFFFF));
        if (WaitForSingleObject(event_, piece) == WAIT_OBJECT_0) return true;
        ms -= piece;
    } while (ms > 0);
    return false;
}

namespace zhs_service_cpp {

// Only the number is sent, as an unsigned value; the category of the error code is dropped.
void state_error(std::error_code e) {
    TelemetryHelper::send_kol_state_error(telemetry_component::vyr_av_svc, telemetry_reason::startup,
                                          static_cast<std::uint32_t>(e.value()));
}

const int_setting kShutdownTimeout{u"service_shutdown_timeout_ms", 15000};
const bool_setting kQuickExit{u"QuickExitEnabled", true};
const bool_setting kEngineRequiresUpdate{u"av_engine_require_dat_update", false};
const bool_setting kUpgradeRequiresUpdate{u"product_upgrade_require_dat_update", false};

}  // namespace zhs_service_cpp

using namespace zhs_service_cpp;

// Construction of a function-local static is thread-safe, so the dispatcher, control and monitor
// threads all reach the same object.
ZhsService& ZhsService::instance() {
    static ZhsService* service = new ZhsService();  // never freed: the process ends through the exit handlers
    return *service;
}

// Runs only at static destruction, which the normal end through the exit handlers skips.
ZhsService::~ZhsService() {
    // Set before the updater is destroyed, because StartContentUpdate was given this event's
    // handle.
    shutdown_event_.set();
    etw_write_event(kServiceStoppedEvent);
    {
        std::lock_guard lock(service_lock_);
        post_install_update_.reset();
    }
    // Must precede the join: otherwise the monitor would sit out its time-out and then end the
    // process with code 100.
    monitor_event_.set();
    {
        std::lock_guard lock(monitor_mutex_);
        if (monitor_.joinable() && monitor_.get_id() != std::this_thread::get_id()) monitor_.join();
    }
    com_components_.reset();
    message_manager_.reset();
    if (control_) control_->Release();
}

// On failure the pointer is null although the instance exists; a later call runs Initialize on
// that same object again.
ZhsService::CreateResult ZhsService::create_zhs_service() {
    KOL_LOG(3, u"CreateZhsService");
    ZhsService& s = instance();
    KOL_LOG(1, u"Instance pointer value: %p.", static_cast<const void*>(&s));
    if (std::error_code e = s.Initialize()) {
        KOL_LOG(5, u"Service Initialization failed.");
        return {e, nullptr};
    }
    return {{}, &s};
}

std::error_code ZhsService::Initialize() {
    // Manual-reset events stay set, so a leftover signal would let run_main pass its wait at once.
    shutdown_event_.reset();
    monitor_event_.reset();
    if (std::error_code e = CreateControl()) return e;
    KOL_LOG(3, u"Service Initialization complete.");
    return {};
}

std::error_code ZhsService::CreateControl() {
    ZhsControl* control = nullptr;
    DWORD rc = ZhsControlCreate(&control);
    if (rc != 0) {
        return KOL_REPORT(make_windows_error_code(rc), u"static_cast<DWORD>(::ZhsControlCreate(&control))");
    }
    // The old control is released only once the new one exists, so a failed creation leaves the
    // earlier control usable.
    if (control_) control_->Release();
    control_ = control;
    return {};
}

// Writes its outcome to result: generic code 126 without a control, the last error if the
// dispatcher call fails, and otherwise what run_main recorded in start_failed_ and start_error_. A
// recorded failure with code 0 becomes 1627, since a zero code would read as success.
void ZhsService::StartSvc(std::error_code& result, const std::u16string& name) {
    KOL_LOG(3, u"Service start begun.");
    if (!control_) {
        result = KOL_REPORT(std::error_code(126, std::generic_category()), u"Zhs Control not created");
        return;
    }
    // Stored before the dispatcher runs, because registration, each status report and
    // SignalServiceStop address the service by name_.
    name_ = name;
    // The table takes a writable name pointer, hence the copy, which has to live as long as the
    // dispatcher call. The null entry ends the table and is not part of the count of 1.
    std::u16string copy = name;
    SERVICE_TABLE_ENTRYW table[] = {{copy.data(), &ZhsService::SvcMain}, {nullptr, nullptr}};
    KOL_LOG(3, u"Calling StartServiceCtrlDispatcherW...");
    // Runs on every return after this point. Setting monitor_event_ tells the shutdown monitor
    // that the dispatcher has returned, and only then can the join finish promptly. The thread id
    // check is there because a thread cannot join itself.
    struct Finally {
        ZhsService* s;
        ~Finally() {
            s->monitor_event_.set();
            std::lock_guard lock(s->monitor_mutex_);
            if (s->monitor_.joinable() && s->monitor_.get_id() != std::this_thread::get_id()) s->monitor_.join();
        }
    } finally{this};
    if (!control_->StartServiceCtrlDispatcherW(table, 1, name_.c_str())) {
        result = KOL_REPORT(make_windows_error_code(GetLastError()), u"StartServiceCtrlDispatcher failed");
        return;
    }
    // A start that failed must not look like a clean stop.
    if (start_failed_) result = make_windows_error_code(start_error_.load() ? start_error_.load() : 1627);
    else result = {};
}

// Static entry point for the dispatcher; the arguments are unused. Exceptions end in abort here so
// that none unwinds into the host's dispatcher.
void ZhsService::SvcMain(DWORD, LPWSTR*) {
    try {
        instance().run_main();
    } catch (const std::exception& e) {
        KOL_LOG(4, u"Exception caught '%hs'", e.what());
        std::abort();
    } catch (...) {
        KOL_LOG(4, u"Unknown exception caught");
        std::abort();
    }
}

void ZhsService::run_main() {
    // The terminate handler holds for the whole process, so an exception escaping from any other
    // thread, such as the shutdown monitor, is logged before the abort too.
    std::set_terminate([] {
        KOL_LOG(5, u"Terminate called in SvcMain thread!");
        std::abort();
    });
    KOL_LOG(3, u"Starting service registration...");
    HRESULT hr = load_orq_config_object();
    // Two cases count as failure: a negative HRESULT, reported as it is, and a successful load
    // that yields no object, reported as E_INVALIDARG. Neither stops the start.
    if (hr < 0 || !orq_config_object()) {
        const std::uint32_t code = static_cast<std::uint32_t>(hr < 0 ? hr : E_INVALIDARG);
        TelemetryHelper::send_kol_state_error(telemetry_component::qv_orq_cfg, telemetry_reason::startup, code);
        const std::error_code error = make_windows_error_code(code);
        YssKolRepairHelpers::notify_status(u"QvOrqCfg", YssKolRepairHelpers::kErrorOccurred, &error);
        KOL_LOG(4, u"Failed to load QvOrqCfg.dll. All settings used will be defaults.");
    }
    if (std::error_code e = register_service()) {
        state_error(e);
        KOL_LOG(4, u"Zhs Control not created, cannot run service");
        // No handler is registered at this point, so false leaves out the final status report.
        quick_exit_step(false);
        return;
    }
    KOL_LOG(3, u"Finished service registration...");

    KOL_LOG(3, u"Initializing components...");
    install_reputation_hooks();
    write_program_folder_values();
    if (std::error_code e = CreateSettingsManager()) {
        state_error(e);
        // Both values are recorded before quick_exit_step, which derives the exit code from them.
        start_failed_ = true;
        start_error_ = static_cast<DWORD>(e.value());
        quick_exit_step(true);
        return;
    }
    verify_rozidizi_is_demand_start();
    install_behaviour_engine();
    install_ransomware_guard();
    // Failure here is reported but not fatal; the start goes on without a message manager.
    if (std::error_code e = StartMessageManager()) state_error(e);
    // Temporary-folder clean-up.
    std::thread([] {
        // The thread is detached and uses no member of the service. Without the catch-all, an
        // exception in this clean-up would reach the terminate handler and take the whole service
        // down.
        try {
            std::u16string folder;
            if (!shared::GetInstallDirectory(folder)) {
                KOL_LOG(3, u"Failed to get install directory.");
                return;
            }
            std::error_code ec;
            auto linux_folder = host::path::to_linux(host::WinPath(folder + u"\\tmp_delete"), ec);
            if (ec) return;
            // The error_code overload reports failures without throwing, and a folder that does
            // not exist is not an error.
            std::filesystem::remove_all(linux_folder.fs(), ec);
            if (ec) KOL_LOG(3, u"Failed to delete tmp directory.");
        } catch (...) {
            KOL_LOG(4, u"Unknown exception caught");
        }
    }).detach();
    KOL_LOG(3, u"InitRoZidiziMonitor");
    InitRoZidiziMonitor();
    {
        // The handler is already registered, so a stop can arrive during the start; StopSvc resets
        // post_install_update_ under this same lock.
        std::lock_guard lock(service_lock_);
        KOL_LOG(3, u"PerformUpdateCheck");
        PerformUpdateCheck();
    }
    choose_ioffice();
    KOL_LOG(3, u"Finished initializing components...");

    KOL_LOG(3, u"Starting service...");
    if (std::error_code e = start_critical_components()) {
        KOL_LOG(4, u"Failed to start service; shutting down.");
        start_failed_ = true;
        start_error_ = static_cast<DWORD>(e.value());
        // With quick exit on, the process ends inside this call; the orderly stop below it is for
        // when the setting is off.
        quick_exit_step(true);
        stop_all_components();
        return;
    }
    KOL_LOG(3, u"Service started");
    KOL_LOG(3, u"Waiting for service shutdown...");
    // Negative means wait forever. A stop that came in during the start is not lost, since the
    // event stays set and this returns at once.
    shutdown_event_.wait(-1);
    KOL_LOG(3, u"Service execution finished without error");
    quick_exit_step(true);
    stop_all_components();
}

// SERVICE_RUNNING is reported straight after registration, before the components are built, so
// that state alone does not show that scanning has begun.
std::error_code ZhsService::register_service() {
    KOL_LOG(3, u"Registering service with Zhs...");
    if (!control_) return std::error_code(11, std::generic_category());
    if (!control_->RegisterServiceCtrlHandlerExW(name_.c_str(), &ZhsService::ServiceCtrlHandler, nullptr))
        return make_windows_error_code(GetLastError());
    control_->SetServiceStatus(name_.c_str(), SERVICE_RUNNING);
    return {};
}

std::error_code ZhsService::CreateSettingsManager() {
    // Held for the life of the service: obtained before the other components and let go last in
    // stop_all_components.
    settings_manager_ = get_typed_component<IComponent>(kSettingsManagerComponent);
    if (!settings_manager_)
        return KOL_REPORT(std::error_code(127, std::generic_category()), u"Failed to create  SettingsManager component");
    return {};
}

// The COM components are made once and kept. A failed protection notice is only logged, so the COM
// components and the scan queue decide whether the start fails.
std::error_code ZhsService::start_critical_components() {
    if (!com_components_) {
        auto made = make_service_com_components();
        if (made.code) return made.code;
        com_components_ = std::move(made.value);
    }
    if (auto r = notify_protection_status_change(); r.code)
        KOL_LOG(3, u"notify_protection_status_change failed -- continuing anyway...");
    if (DWORD rc = StartScanQueue(); rc != 0)
        return KOL_REPORT(make_windows_error_code(rc), u"Failed to start scan queue");
    return {};
}

DWORD ZhsService::StartScanQueue() {
    // On every early return the guard asks the service manager to stop the service, while the
    // error code goes back to run_main separately. done is set only after the queue and the
    // on-access scanner have started.
    struct StopUnlessDone {
        ZhsService* s;
        bool done = false;
        ~StopUnlessDone() {
            if (!done) s->SignalServiceStop(s->name_);
        }
    } guard{this};
    KOL_LOG(3, u"Starting the scan queue...");
    {
        auto m = ComponentManager::Instance();
        IComponent* c = m ? m->GetSingleton(kScanQueueComponent) : nullptr;
        // dynamic_cast of null gives null, so a missing manager, a missing component and one of
        // another type all end in the branch below.
        auto* queue = dynamic_cast<IScanQueue*>(c);
        if (!queue) {
            KOL_LOG(4, u"Failed to get scan queue component");
            return 1627;
        }
        // Kept before Start is tried, so that ShutdownScanQueue can shut the component down even
        // when its start failed. The pointer does not own the queue.
        scan_queue_ = c;
        if (DWORD rc = queue->Start(); rc != 0) {
            KOL_LOG(5, u"ScanQueue component failed to start: %lu", rc);
            return rc;
        }
        KOL_LOG(3, u"ScanQueue Started Successfully");
        if (DWORD rc = StartOnAccessScan(); rc != 0) {
            KOL_LOG(4, u"Failed to start OAS subsystem: %lu", rc);
            return rc;
        }
        KOL_LOG(3, u"Started OAS component");
    }
    StartOnDemandScan();
    KOL_LOG(3, u"Started ODS component");
    guard.done = true;
    return 0;
}

DWORD ZhsService::StartOnAccessScan() {
    KOL_LOG(1, u"Starting the On Access Scanner...");
    // Held across the scanner's Start, so ShutdownOnAccessScan, which takes the same lock, cannot
    // release the component halfway through.
    std::lock_guard lock(scanner_lock_);
    on_access_ = get_typed_component<IComponent>(kOnAccessComponent);
    if (!on_access_) {
        KOL_LOG(4, u"Could not initialize OAS component");
        return 1627;
    }
    auto* scanner = dynamic_cast<IServiceOnAccessScanner*>(on_access_.get());
    if (!scanner) {
        KOL_LOG(2, u"Component '%s' offers no start the service knows; it is held without being started.",
                kOnAccessComponent);
        // Zero lets the service start go on; the component stays in on_access_ and is still shut
        // down at the end.
        return 0;
    }
    // OASStateCallback takes no lock, so it may be called from within Start without blocking on
    // scanner_lock_.
    DWORD rc = scanner->Start([this](std::int32_t state, std::uint32_t error) { OASStateCallback(state, error); });
    if (rc != 0) KOL_LOG(4, u"Could not start OAS component ret=%lu", rc);
    KOL_LOG(1, u"On Access Scanner. Ret: 0x%lx", rc);
    return rc;
}

void ZhsService::OASStateCallback(std::int32_t state, DWORD error) {
    KOL_LOG(3, u"Received OAS state callback.  state=%d, err=%lu", state, error);
    // State 2 goes through the service manager instead of setting shutdown_event_ directly, so the
    // pending status and the shutdown monitor apply as for any other stop.
    if (state == 2) SignalServiceStop(name_);
}

DWORD ZhsService::StartOnDemandScan() {
    on_demand_ = get_typed_component<IComponent>(kOnDemandComponent);
    if (!on_demand_) {
        KOL_LOG(4, u"Could not initialize ODS component");
        return 1627;
    }
    std::uint32_t rc = 0;
    // COnDemandScan is tried first, then the general interface. Any nonzero result of either is
    // returned as 1627; the component stays held for ShutdownOnDemandScan.
    if (auto* ods = dynamic_cast<COnDemandScan*>(on_demand_.get())) {
        rc = ods->Start();
    } else if (auto* other = dynamic_cast<IServiceOnDemandScanner*>(on_demand_.get())) {
        rc = other->Start();
    } else {
        KOL_LOG(2, u"Component '%s' offers no start the service knows; it is held without being started.",
                kOnDemandComponent);
        return 0;
    }
    if (rc != 0) {
        KOL_LOG(4, u"Could not start ODS Component");
        return 1627;
    }
    return 0;
}

std::error_code ZhsService::StartMessageManager() {
    // Lets go of an earlier manager before the next one is requested.
    message_manager_.reset();
    message_manager_ = get_typed_component<IComponent>(kMessageManagerComponent);
    if (!message_manager_)
        return KOL_REPORT(std::error_code(126, std::generic_category()), u"Failed to initialize message manager");
    return {};
}

void ZhsService::StopMessageManager() {
    KOL_LOG(3, u"+StopMessageManager");
    if (message_manager_) {
        message_manager_->Shutdown();  // unsubscribes its topics
        message_manager_.reset();
    }
    KOL_LOG(3, u"-StopMessageManager");
}

std::error_code ZhsService::InitRoZidiziMonitor() {
    auto m = ComponentManager::Instance();
    engine_monitor_ = m ? m->GetSingleton(kEngineMonitorComponent) : nullptr;
    if (!engine_monitor_)
        return KOL_REPORT(std::error_code(127, std::generic_category()), u"No RoZidizi monitor instance");
    auto* monitor = dynamic_cast<IServiceEngineMonitor*>(engine_monitor_);
    if (!monitor) {
        KOL_LOG(2, u"Component '%s' offers no start the service knows; it is held without being started.",
                kEngineMonitorComponent);
        return {};
    }
    // A failed start leaves engine_monitor_ set, so ShutdownRoZidiziMonitor still shuts it down.
    // run_main ignores the result: the service runs without the monitor.
    if (std::error_code e = monitor->start()) return KOL_REPORT(e, u"Failed to start the qvduvide monitor");
    return {};
}

void ZhsService::ShutdownRoZidiziMonitor() {
    if (engine_monitor_) engine_monitor_->Shutdown();
    engine_monitor_ = nullptr;
    // Its class belongs to the engine client subsystem: the instance stays until the
    // process ends; no one can fetch it once it is unregistered.
    ComponentFactory::Instance().UnregisterSingleton(kEngineMonitorComponent);
}

void ZhsService::ShutdownOnAccessScan() {
    KOL_LOG(3, u"+ShutdownOnAccessScan");
    // Waits for a start in progress. As the pointer is cleared under the lock, a second call finds
    // null, logs it and returns.
    std::lock_guard lock(scanner_lock_);
    if (!on_access_) {
        KOL_LOG(4, u"OAS pointer is null, so could not stop OAS component");
        return;
    }
    on_access_->Shutdown();
    on_access_.reset();
    KOL_LOG(3, u"-ShutdownOnAccessScan");
}

void ZhsService::ShutdownOnDemandScan() {
    KOL_LOG(3, u"+ShutdownOnDemandScan");
    if (!on_demand_) {
        KOL_LOG(4, u"ODS pointer is null, so could not stop ODS component");
        return;
    }
    on_demand_->Shutdown();
    on_demand_.reset();
    KOL_LOG(3, u"-ShutdownOnDemandScan");
}

void ZhsService::ShutdownScanQueue() {
    KOL_LOG(3, u"+ShutdownScanQueue");
    if (!scan_queue_) {
        KOL_LOG(4, u"ScanQueue pointer is null, so could not stop ScanQueue component");
        return;
    }
    scan_queue_->Shutdown();
    // The order matters: shut the queue down, drop the borrowed pointer, unregister it so that it
    // can no longer be fetched, and only then destroy the object.
    scan_queue_ = nullptr;
    KOL_LOG(3, u"+UnregisterSingleton [ScanQueue]");
    ComponentFactory::Instance().UnregisterSingleton(kScanQueueComponent);
    destroy_singleton<ScanQueue>();
    KOL_LOG(3, u"-ShutdownScanQueue");
}

// Call with service_lock_ held, since it replaces post_install_update_. Any one of three triggers
// suffices: with both settings false, an InstallerPID of 4120 starts an update, while 0 or a
// missing value does not.
void ZhsService::PerformUpdateCheck() {
    DWORD pid = 0;
    HKEY k = nullptr;
    auto constants = shared::shared_constants();
    const WCHAR* product_key = constants ? constants->product_key : u"Software\\Tarvex\\VyrAV";
    LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, product_key, 0, KEY_READ, &k);
    if (rc != ERROR_SUCCESS) {
        KOL_LOG(3, u"Failed to open registry. Content update will not be run. err = %lu", static_cast<DWORD>(rc));
    } else {
        DWORD size = sizeof pid, type = 0;
        rc = RegQueryValueExW(k, u"InstallerPID", nullptr, &type, reinterpret_cast<BYTE*>(&pid), &size);
        if (rc != ERROR_SUCCESS || type != REG_DWORD) {
            // An absent value is the ordinary case and is not logged. A value of the wrong type
            // does get logged, with ret = 0, because the read itself succeeded.
            if (rc != ERROR_FILE_NOT_FOUND)
                KOL_LOG(2, u"Failed to read value %s. ret = %lu. Content update will not be run.", u"InstallerPID",
                        static_cast<DWORD>(rc));
            // A value of another type that fits in four bytes has already been written into pid,
            // so it has to be cleared.
            pid = 0;
        }
        RegCloseKey(k);
    }
    auto fetcher = make_kol_settings_fetcher();
    bool required = kEngineRequiresUpdate.read_from(fetcher.get());
    bool upgrade = kUpgradeRequiresUpdate.read_from(fetcher.get());
    if (required || upgrade || pid != 0) {
        KOL_LOG(3, u"Starting a post install update: required: '%d', due to upgrade: '%d', install pid: '%lu'.",
                static_cast<int>(required), static_cast<int>(upgrade), pid);
        post_install_update_.reset();
        post_install_update_ = std::make_unique<PostInstallUpdate>();
        // The updater gets the shutdown event's handle; the service keeps ownership, so the event
        // must outlive the updater.
        if (!post_install_update_->StartContentUpdate(pid, shutdown_event_.handle()))
            KOL_LOG(4, u"Unable to start a content update.");
        return;
    }
    KOL_LOG(1, u"Content update not required:[%s][%s][%lu]", u"False", u"False", pid);
}

// Stores the final status report as an exit handler before reading the setting, then ends the
// process if quick exit is on. If it is off the call returns, and the caller carries on with its
// own way out.
void ZhsService::quick_exit_step(bool with_service) {
    if (std::uncaught_exceptions() > 0) {
        KOL_LOG(5, u"Unwinding");
        std::abort();
    }
    set_final_exit_handler([this, with_service] {
        if (with_service) SetShutdownStatus();
    });
    if (get_setting_value(kQuickExit)) {
        // A failed start ends with its code, so that it reads as a failure (and the
        // restart policy applies); a stop, asked for or our own, ends with 0.
        DWORD code = start_failed_ ? (start_error_.load() ? start_error_.load() : 1627u) : 0u;
        // A normal stop gives 0, a start that failed with 127 gives 127, and one that failed with
        // code 0 gives 1627.
        terminate_with_exit_handlers(code);
    }
}

// Takes things down roughly against the start order: the message bus first, then the scanners
// before the queue that was started ahead of them, then the component registry, and the settings
// manager last. The stopped status comes at the very end, when nothing is left to stop.
void ZhsService::stop_all_components() {
    KOL_LOG(3, u"Service Shutdown started...");
    IMessageBus::ForceShutdown();
    com_components_.reset();
    ShutdownOnAccessScan();
    ShutdownOnDemandScan();
    ShutdownScanQueue();
    StopMessageManager();
    ShutdownRoZidiziMonitor();
    KOL_LOG(3, u"+ShutdownComponentManager");
    ComponentFactory::Instance().Clear();
    if (auto m = ComponentManager::Instance()) m->Shutdown();
    get_livgard()->shutdown_livgard();
    KOL_LOG(3, u"-ShutdownComponentManager");
    settings_manager_.reset();
    KOL_LOG(3, u"Service Shutdown completed...");
    SetShutdownStatus();
}

void ZhsService::SetShutdownStatus() {
    // shutting_down_ decides whether the shutdown flag is combined with SERVICE_STOPPED. Without a
    // control there is nobody to report to.
    if (control_)
        control_->SetServiceStatus(name_.c_str(), shutting_down_ ? (kZhsShutdownFlag | SERVICE_STOPPED) : SERVICE_STOPPED);
}

// control_ is used unchecked because this handler can only have been registered through it.
DWORD ZhsService::ServiceCtrlHandler(DWORD control, DWORD, LPVOID, LPVOID) {
    try {
        ZhsService& s = instance();
        switch (control) {
            case SERVICE_CONTROL_STOP:
                KOL_LOG(3, u"SERVICE_CONTROL_STOP detected...");
                // Sent before StopSvc wakes run_main; the other way round, the pending state could
                // overwrite the final stopped one.
                s.control_->SetServiceStatus(s.name_.c_str(), SERVICE_STOP_PENDING);
                s.StopSvc(false);
                return 0;
            case SERVICE_CONTROL_INTERROGATE:
                return 0;
            case SERVICE_CONTROL_SHUTDOWN:
                KOL_LOG(3, u"SERVICE_CONTROL_SHUTDOWN detected...");
                s.control_->SetServiceStatus(s.name_.c_str(), kZhsShutdownFlag);
                s.StopSvc(true);
                return 0;
            case 0x10000:
                return 0x100000;
            default:
                return ERROR_CALL_NOT_IMPLEMENTED;
        }
    } catch (const std::exception& e) {
        KOL_LOG(5, u"std::exception caught in ServiceCtrlHandler: %hs", e.what());
        std::abort();
    }
}

// A second shutdown request is ignored. A shutdown after a plain stop is accepted: shutting_down_
// turns true, so the final status carries the flag, but the first monitor and its time limit stay.
DWORD ZhsService::StopSvc(bool shutdown) {
    KOL_LOG(1, u"+StopSvc ['%s']", shutdown ? u"Shutdown service" : u"Stop Service");
    if (shutdown && shutting_down_) {
        KOL_LOG(4, u"[KOL][Assertion failed] StopSvc(shutdown:true) called twice");
        return 0;
    }
    // Set before the event, because the thread that the event wakes reads it in SetShutdownStatus.
    shutting_down_ = shutdown;
    {
        // One monitor per stop; a repeated request never waits for the running one, so
        // the control thread stays free.
        std::lock_guard lock(monitor_mutex_);
        // The exchange lets only the first request assign monitor_; assigning over a joinable
        // std::thread would terminate the process. Starting it before the event is set puts the
        // whole shutdown under the time limit.
        if (!stop_requested_.exchange(true)) monitor_ = std::thread([this] { MonitorShutdownThread(); });
    }
    shutdown_event_.set();
    {
        // Waits for a running PerformUpdateCheck. The event is already set by now, so the updater
        // can see the stop before it is destroyed.
        std::lock_guard lock(service_lock_);
        post_install_update_.reset();
    }
    KOL_LOG(1, u"-StopSvc");
    return 0;
}

void ZhsService::MonitorShutdownThread() {
    auto fetcher = make_kol_settings_fetcher();
    std::int32_t timeout = kShutdownTimeout.read_from(fetcher.get());
    // A negative setting is turned into 0, since wait() would take it as forever. With 15000 the
    // dispatcher has fifteen seconds to return, which is when StartSvc sets this event; after that
    // _exit ends the process without running destructors or atexit handlers.
    if (monitor_event_.wait(timeout < 0 ? 0 : timeout)) {
        KOL_LOG(1, u"AVSvc shutdown within normal timeout");
        return;
    }
    KOL_LOG(4, u"vyravsvc.exe did not shutdown in time. terminating process");
    ::_exit(100);
}

// Does not stop anything itself: the request goes to the service manager, and the stop proper
// begins when the control reaches ServiceCtrlHandler.
DWORD ZhsService::SignalServiceStop(const std::u16string& name) {
    if (!control_) {
        KOL_LOG(4, u"Invalid Zhs Control, unable to complete uninstallation.");
        return 21;
    }
    MSManager* m = control_->OpenMSManager();
    if (!m) {
        DWORD e = GetLastError();
        KOL_LOG(4, u"OpenMSManager failed with error: '%lu'.", e);
        return e;
    }
    // Stop and query: what ControlService needs.
    ::ZhsService* svc = m->OpenServiceW(name.c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS);
    m->Release();
    if (!svc) {
        DWORD e = GetLastError();
        KOL_LOG(4, u"OpenServiceW failed with error: '%lu'.", e);
        return e;
    }
    DWORD state = 0;
    if (!svc->ControlService(SERVICE_CONTROL_STOP, &state))
        KOL_LOG(4, u"ControlService (Service Stop) failed with error: '%lu'.", GetLastError());
    svc->Release();
    return 0;
}

// Replaces any service of the same name. Returns 21 without a control, 87 for an empty name or
// XML, otherwise the last error or 0. A failed delete is only logged, and CreateServiceW then
// decides the outcome.
DWORD ZhsService::InstallSvc(const std::u16string& name, const std::u16string& xml) {
    if (!control_) return 21;
    if (name.empty() || xml.empty()) return 87;
    MSManager* m = control_->OpenMSManager();
    if (!m) {
        DWORD e = GetLastError();
        KOL_LOG(4, u"Couldn't create Zhs Manager err=%lu", e);
        return e;
    }
    // Deleting needs DELETE, nothing more.
    if (::ZhsService* old = m->OpenServiceW(name.c_str(), SERVICE_DELETE_ACCESS)) {
        if (!old->DeleteService()) KOL_LOG(3, u"Failed to delete the existing service '%s'", name.c_str());
        // Released before the new service is created: under Win32 rules a service marked for
        // deletion keeps its name until its last handle is closed.
        old->Release();
    }
    ::ZhsService* created = m->CreateServiceW(name.c_str(), xml.c_str());
    if (!created) {
        // Read before m->Release(), which could change the last error.
        DWORD e = GetLastError();
        KOL_LOG(4, u"Couldn't create service err=%lu, xml=%s", e, xml.c_str());
        m->Release();
        return e;
    }
    created->Release();
    m->Release();
    return 0;
}

DWORD ZhsService::UninstallSvc(const std::u16string& name) {
    KOL_LOG(1, u"[Uninstall] UninstallSvc begun on service: '%s'...", name.c_str());
    return StopDeleteService();
}

// Works without control_, through the uninstaller's own objects. A failed Initialize is logged but
// does not end the attempt; Uninstall alone decides between 0 and 1359.
DWORD ZhsService::StopDeleteService() {
    KOL_LOG(3, u"[Uninstall] Uninstalling the service...");
    installer::UninstallKolService uninstaller(true);
    if (!uninstaller.Initialize())
        KOL_LOG(4, u"Failed to initialize the 'Zhs Service object. Services functionality disabled.");
    if (uninstaller.Uninstall() != 0) {
        KOL_LOG(4, u"Failed to uninstall the service.");
        return 1359;
    }
    KOL_LOG(3, u"[Uninstall] Service should have been stopped and deleted (Uninstalled).");
    return 0;
}

}  // namespace halvo
