// The platform service (halvo-platformd): the settings manager, the product-definition
// manager and the alert manager on the bus, each under its reserved service name
// ("settings manager", "product definition manager", "alert manager"; only root may
// claim them), the registry endpoint, the telemetry server as a COM local server, and
// the task scheduler.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "host/bus/client.h"
#include "host/platform/alert_manager.h"
#include "host/platform/product_definitions.h"
#include "host/platform/registry_endpoint.h"
#include "host/platform/scheduler.h"
#include "host/platform/setting_notices.h"
#include "host/platform/settings_manager.h"
#include "host/platform/surrogate.h"
#include "host/platform/telemetry.h"

namespace host::platform {

inline constexpr const char* kSettingsServiceName = "settings manager";
inline constexpr const char* kProductDefinitionServiceName = "product definition manager";

class PlatformService {
public:
    struct Options {
        std::filesystem::path bus_module;  // empty: host::bus::Module::default_path()
        bool registry_endpoint = true;
        bool telemetry = true;
        bool alerts = true;
        bool scheduler = true;  // the task scheduler (scheduler.h); root only
        bool surrogate = true;  // the COM surrogate host for administrators (surrogate.h)
        bool setting_notices = true;  // "kol.setting_changed.<name>" (setting_notices.h)
    };

    explicit PlatformService(Options options);
    ~PlatformService();  // stops
    PlatformService(const PlatformService&) = delete;
    PlatformService& operator=(const PlatformService&) = delete;

    // Opens one bus connection per service name (the module takes the name to claim from
    // HALVO_BUS_SERVICE when a handle opens, so this sets that variable, before any
    // thread of the module runs, and leaves it set), subscribes, watches the product
    // definitions and starts the registry endpoint. The bus need not be up yet: the
    // module connects when the broker comes. COM is initialised (multithreaded) on the
    // calling thread, which must be the one that calls stop().
    bool start(std::string& error);
    // Work that waits for the broker (the first refresh notice) and the configuration
    // store's change notices. Call now and then.
    void tick();
    // Unsubscribes and closes everything; no handler runs after it returns.
    void stop();

private:
    void serve_settings(host::bus::Client& bus, const host::bus::Message& m);
    void serve_product_definition(host::bus::Client& bus, const host::bus::Message& m);
    void serve_alerts(host::bus::Client& bus, const host::bus::Message& m);
    void publish(host::bus::Client& bus, const std::u16string& topic, const std::u16string& body,
                 const std::u16string& sender = u"");

    Options options_;
    std::shared_ptr<host::bus::Module> module_;
    std::unique_ptr<host::bus::Client> settings_bus_, pd_bus_, alert_bus_;
    std::unique_ptr<AlertManager> alerts_;
    SettingsManager settings_;
    ProductDefinitions definitions_;
    RegistryEndpoint endpoint_;
    TelemetryServer telemetry_;
    SurrogateServer surrogate_;
    SettingNotices notices_;
    Scheduler scheduler_;
    bool com_initialised_ = false;
    std::atomic<bool> refresh_pending_{false};
    int lock_fd_ = -1;  // <run-time folder>/halvo-platformd.lock, held while running
};

}  // namespace host::platform
