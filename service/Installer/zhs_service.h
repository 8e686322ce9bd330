// The protection service as the service host sees it: one object per process that
// obtains the host's control (vyrzhsa's ZhsControl), runs the dispatcher, starts the
// components in order, turns stop and shutdown controls into the shutdown event and a
// shutdown monitor, and installs or uninstalls the service record.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "host/services/zhsapi.h"
#include "host/win/types.h"

namespace halvo {

class ISettingsManager;
class IComponent;
class PostInstallUpdate;
class service_com_components;

class IServiceInterface {
public:
    virtual ~IServiceInterface() = default;
    virtual DWORD InstallSvc(const std::u16string& name, const std::u16string& xml) = 0;
    virtual DWORD UninstallSvc(const std::u16string& name) = 0;
    virtual void StartSvc(std::error_code& result, const std::u16string& name) = 0;
    virtual DWORD StopSvc(bool shutdown) = 0;
};

// A manual-reset event between the service's threads (a host/sync event, so that it can
// be waited on together with other objects).
class ServiceEvent {
public:
    ServiceEvent();
    ~ServiceEvent();
    ServiceEvent(const ServiceEvent&) = delete;
    ServiceEvent& operator=(const ServiceEvent&) = delete;
    void set();
    void reset();
    bool is_set();
    // True when set within the time (milliseconds; negative waits forever).
    bool wait(std::int64_t ms);
    HANDLE handle() const { return event_; }

private:
    HANDLE event_;
};


class ZhsService : public IServiceInterface {
public:
    struct CreateResult {
        std::error_code error;
        ZhsService* service = nullptr;
    };
    static CreateResult create_zhs_service();
    static ZhsService& instance();
    ~ZhsService() override;

    DWORD InstallSvc(const std::u16string& name, const std::u16string& xml) override;
    DWORD UninstallSvc(const std::u16string& name) override;
    void StartSvc(std::error_code& result, const std::u16string& name) override;
    DWORD StopSvc(bool shutdown) override;

    std::error_code Initialize();
    void SetShutdownStatus();
    DWORD SignalServiceStop(const std::u16string& name);
    DWORD StopDeleteService();

    // The control the service uses (tests and the host's control thread).
    ZhsControl* control() const { return control_; }
    ServiceEvent& shutdown_event() { return shutdown_event_; }

    // What the main routine and the control handler run.
    static void SvcMain(DWORD argc, LPWSTR* argv);
    static DWORD ServiceCtrlHandler(DWORD control, DWORD event_type, LPVOID data, LPVOID context);

private:
    ZhsService() = default;
    std::error_code CreateControl();
    std::error_code register_service();
    std::error_code CreateSettingsManager();
    std::error_code start_critical_components();
    DWORD StartScanQueue();
    DWORD StartOnAccessScan();
    DWORD StartOnDemandScan();
    std::error_code StartMessageManager();
    void StopMessageManager();
    std::error_code InitRoZidiziMonitor();
    void ShutdownRoZidiziMonitor();
    void ShutdownOnAccessScan();
    void ShutdownOnDemandScan();
    void ShutdownScanQueue();
    void OASStateCallback(std::int32_t state, DWORD error);
    void MonitorShutdownThread();
    void PerformUpdateCheck();
    void quick_exit_step(bool with_service);
    void stop_all_components();
    void run_main();

    std::mutex scanner_lock_;
    std::mutex service_lock_;
    ZhsControl* control_ = nullptr;
    ServiceEvent shutdown_event_;
    ServiceEvent monitor_event_;
    std::atomic<bool> shutting_down_{false};
    std::atomic<bool> stop_requested_{false};
    std::atomic<bool> start_failed_{false};
    std::atomic<DWORD> start_error_{0};
    std::u16string name_;
    std::shared_ptr<IComponent> settings_manager_;
    std::unique_ptr<service_com_components> com_components_;
    std::shared_ptr<IComponent> message_manager_;
    std::shared_ptr<IComponent> on_access_;
    IComponent* scan_queue_ = nullptr;
    std::shared_ptr<IComponent> on_demand_;
    IComponent* engine_monitor_ = nullptr;
    std::unique_ptr<PostInstallUpdate> post_install_update_;
    std::mutex monitor_mutex_;
    std::thread monitor_;
};

}  // namespace halvo
