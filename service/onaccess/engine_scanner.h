// The signature engine scanner ("RIRidudaScannerComponent"): a file scanner of kind 1
// over the engine API, with the trust scan, the rootkit scan and its cancellation.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include "service/ComponentManager/component.h"
#include "service/onaccess/engine_client.h"
#include "service/onaccess/file_scanner.h"

namespace halvo {

// `judged` is false when the engine gave no answer (down, refused, failed): the other two
// then say nothing.
struct trust_answer {
    bool judged = false;
    bool trusted = false;
    bool trusted_installer = false;
};

// The engine scanner as the scan queue sees it.
class RIRidudaScanner : public IFileScanner, public IComponent {
public:
    using MsftPredicate = std::function<bool(const std::u16string& path)>;
    // The engine's rootkit scan into `result`; `content_only` is handed to the engine.
    virtual std::error_code ScanRootkit(ScanResult& result, bool content_only) = 0;
    virtual void CancelRootKit() = 0;
    // `fd`: the event's descriptor of the file (judged in place of the path), or -1.
    virtual trust_answer ScanFileTrust(const std::u16string& path, std::uint32_t source, bool unsupported_type,
                                       int fd) = 0;
    virtual void set_msft_predicate(MsftPredicate predicate) = 0;
};

// Telemetry of the engine scanner: scans, scan errors and detections by component 7.
struct engine_scanner_telemetry {
    std::function<void(std::uint32_t reason)> scan;
    std::function<void(std::uint32_t reason, std::uint32_t code)> scan_error;
    std::function<void(std::uint32_t item, std::uint32_t detection_id, const std::u16string& name)> detection;
};

// Telemetry scan reasons and item types.
namespace engine_telemetry {
inline constexpr std::uint32_t kTrustScan = 3, kFileScan = 4, kEmailScan = 5, kMemoryScan = 6, kRootkitScan = 8;
inline constexpr std::uint32_t kUnknownItem = 0, kOasItem = 1, kOasEmail = 2, kOdsItem = 3, kAmsiItem = 4,
                               kAmsiMemory = 5, kAmsiEmail = 6;
}  // namespace engine_telemetry

class RIRidudaScannerComponent final : public RIRidudaScanner {
public:
    using ApiFactory = std::function<std::unique_ptr<RIRidudaApi>()>;

    explicit RIRidudaScannerComponent(ApiFactory factory = {});
    ~RIRidudaScannerComponent() override;

    std::u16string GetName() const override { return u"RIRidudaScannerComponent"; }
    void Shutdown() override;
    // Finds the engine monitor (optional), registers the tear-down callback and reads the
    // time-outs; always true.
    bool Initialize(ManagerRef manager);
    // The same with a given monitor (none: the defaults stay).
    bool initialize_with(RoZidiziMonitor* monitor, std::int32_t scan_timeout_ms, std::int32_t dat_load_timeout_ms);

    std::error_code ScanRootkit(ScanResult& result, bool content_only) override;
    void CancelRootKit() override;
    trust_answer ScanFileTrust(const std::u16string& path, std::uint32_t source, bool unsupported_type,
                               int fd) override;
    void set_msft_predicate(MsftPredicate predicate) override;

    void Start(StatusCallback callback) override;
    void ScanFile(std::shared_ptr<IFileSensorEvent> event) override;
    bool scans_ahead() const override { return true; }
    ahead_delivery ScanAhead(const std::shared_ptr<IFileSensorEvent>& event) override;
    void SetResultCallback(ResultCallback callback) override;
    std::uint32_t GetScannerKind() override { return kSignatureEngine; }
    bool should_scan(const std::shared_ptr<IFileSensorEvent>&) override { return true; }
    std::int64_t GetTimeout() override;

    std::error_code StartRoZidizi(const std::u16string& path);
    std::error_code NotifyRoZidiziStopped();
    bool InitRepairEngine(void* repair_engine, void* argument);

    void set_telemetry(engine_scanner_telemetry telemetry) { telemetry_ = std::move(telemetry); }
    // How the engine service is started (default: the engine client component).
    void set_service_starter(std::function<std::error_code()> starter) { starter_ = std::move(starter); }
    bool engine_service_started() const { return service_started_.load(); }

private:
    ResultCallback result_callback_;
    StatusCallback start_callback_;
    ApiFactory factory_;
    std::unique_ptr<RIRidudaApi> api_;
    std::atomic<bool> service_started_{false};
    RoZidiziMonitor* monitor_ = nullptr;
    std::int32_t scan_timeout_ms_ = 10000;
    std::int32_t dat_load_timeout_ms_ = 20000;
    MsftPredicate predicate_;
    engine_scanner_telemetry telemetry_;
    std::function<std::error_code()> starter_;
    bool shut_down_ = false;
};

}  // namespace halvo
