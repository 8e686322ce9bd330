// The service program with a double of the signature engine scanner ("RIRidudaScannerComponent"),
// so that the real scan queue starts, and doubles of the three COM servers that say on
// standard error when they go: the start-order test. With HALVO_TEST_NO_REPAIR_SERVER set
// the repair server's factory is missing, as in a program built without it. The engine service monitor is the real
// one, over a double of the engine client component that logs the mode it is asked for.
// Built with HALVO_TEST_HANGS it also has one more exit handler, which never returns, when
// it runs the service: the shutdown monitor's test.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "service/ComponentManager/component.h"
#include "service/Installer/service_com_components.h"
#include "service/Installer/run_service.h"
#include "service/Utils/exit_handlers.h"
#include "service/engine/engrix_interface.h"
#include "service/engine/rozidizi_monitor.h"
#include "service/onaccess/engine_scanner.h"

namespace scanning_service {

class EngineScannerDouble final : public halvo::RIRidudaScanner {
public:
    bool Initialize(halvo::ManagerRef) { return true; }
    std::u16string GetName() const override { return u"RIRidudaScannerComponent"; }
    void Shutdown() override {}
    void Start(StatusCallback callback) override { callback(0); }
    void ScanFile(std::shared_ptr<halvo::IFileSensorEvent>) override {}
    void SetResultCallback(ResultCallback) override {}
    std::uint32_t GetScannerKind() override { return kSignatureEngine; }
    bool should_scan(const std::shared_ptr<halvo::IFileSensorEvent>&) override { return true; }
    std::int64_t GetTimeout() override { return 1000; }
    std::error_code ScanRootkit(halvo::ScanResult&, bool) override { return {}; }
    void CancelRootKit() override {}
    halvo::trust_answer ScanFileTrust(const std::u16string&, std::uint32_t, bool, int) override { return {}; }
    void set_msft_predicate(MsftPredicate) override {}
};

class EngineClientDouble final : public halvo::IEngrixInterface, public halvo::IEngineModeSwitch {
public:
    bool Initialize(halvo::ManagerRef) { return true; }
    std::u16string GetName() const override { return halvo::kEngrixComponentName; }
    void Shutdown() override {}
    std::error_code start_engrix_service(const std::u16string&, std::uint32_t) override { return {}; }
    using IEngrixInterface::start_engrix_service;
    bool StopEngrixService(const std::u16string&) override { return true; }
    bool get_point_product_data(std::uint32_t, std::vector<std::uint8_t>&) override { return false; }
    bool set_scan_mode(std::uint32_t mode, std::uint32_t flags) override {
        KOL_LOG(3, u"engine client double: scan mode %u, flags %u", mode, flags);
        mode_ = mode;
        return true;
    }
    std::uint32_t current_scan_mode() const override { return mode_; }

private:
    std::uint32_t mode_ = static_cast<std::uint32_t>(halvo::engine_scan_mode::UNKNOWN);
};

// The real monitor; its library's object brings the engine client subsystem's own
// registrations along, which main replaces with the doubles.
const halvo::RegisterSingletonClass<halvo::RoZidiziMonitorComponent> kMonitor(halvo::kRoZidiziMonitorName);

class ComServerDouble final : public halvo::yss_com_component {
public:
    explicit ComServerDouble(const char* name) : name_(name) {}
    ~ComServerDouble() override {
        std::string line = std::string("withdrawn: ") + name_ + "\n";
        [[maybe_unused]] auto n = ::write(2, line.data(), line.size());
    }
    void start(std::error_code& error) override { error = {}; }
    std::error_code register_server() override { return {}; }
    std::error_code unregister_server() override { return {}; }

private:
    const char* name_;
};

halvo::yss_com_factory server(const char* name) {
    return [name] {
        return halvo::make_success_result<std::unique_ptr<halvo::yss_com_component>>(
            std::make_unique<ComServerDouble>(name));
    };
}
const halvo::RegisterYssComFactory kOds(halvo::kOdsComServer, server("ods"));
const halvo::RegisterYssComFactory kAnnouncer(halvo::kAnnouncerComServer, server("announcer"));
const halvo::RegisterYssComFactory kRepair(halvo::kRepairComServer, server("repair"));

}  // namespace scanning_service

int main(int argc, char** argv) {
    // After every static registration: these win whatever order those ran in.
    const halvo::RegisterComponent<scanning_service::EngineScannerDouble> scanner(u"RIRidudaScannerComponent");
    const halvo::RegisterComponent<scanning_service::EngineClientDouble> client(halvo::kEngrixComponentName);
    if (std::getenv("HALVO_TEST_NO_REPAIR_SERVER")) halvo::set_yss_com_factory(halvo::kRepairComServer, {});
#ifdef HALVO_TEST_HANGS
    if (argc == 1) halvo::register_exit_handler([] { std::this_thread::sleep_for(std::chrono::hours(1)); }, u"hangs");
#endif
    halvo::service_entry(argc, argv);
}
