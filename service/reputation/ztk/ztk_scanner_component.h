// "ZtkScannerComponent": the scan queue's reputation scanner. It binds "ZtkScanner.dll"
// from the install folder, makes its scanner object (type 2, version 200) over the
// provider the reputation binding lends it, configures it with the profiler and the
// rules content, and scans the files the scan queue hands it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <system_error>

#include "reputation/server/scanner/ztk_scanner.h"
#include "service/ComponentManager/component.h"
#include "service/onaccess/rvn_interface.h"
#include "service/reputation/rvn_api.h"

namespace halvo {

class IMessageBusSubscriber;

inline constexpr const char16_t* kZtkScannerComponentName = u"ZtkScannerComponent";

// Product and interface of the scanner's configuration record.
inline constexpr std::uint32_t kZtkProductId = 16037;
inline constexpr std::uint32_t kZtkVersion = 200;
// Start statuses: not ready (no provider or scanner object), initialisation failed.
inline constexpr std::uint32_t kZtkStartNotReady = 21;
inline constexpr std::uint32_t kZtkStartFailed = 1627;
// Failures of this status are counted; the 101st sends the diagnostics once.
inline constexpr std::uint32_t kZtkDiagnosedStatus = 0xC031002F;
inline constexpr std::uint32_t kZtkDiagnosticsAt = 100;

class ZtkScannerComponent final : public ZtkScanner, public IZtkScannerStart {
public:
    ZtkScannerComponent() = default;
    ~ZtkScannerComponent() override;
    ZtkScannerComponent(const ZtkScannerComponent&) = delete;
    ZtkScannerComponent& operator=(const ZtkScannerComponent&) = delete;

    std::u16string GetName() const override { return kZtkScannerComponentName; }
    void Shutdown() override;
    // The binding: loads the library, takes the provider over once the library's factory
    // is bound, makes the scanner object. True when the scanner object exists.
    bool Initialize(rvn_provider_holder& provider, ZtkHelpers& helpers) override;
    // The factory's: subscribes to setting changes and reads the scan time-out. Always true.
    bool Initialize(ManagerRef manager);
    // The synchronous scan: true when a result was mapped.
    bool ScanFile(const std::shared_ptr<IFileSensorEvent>& event, ScanResult& result);

    void Start(StatusCallback callback) override;
    void ScanFile(std::shared_ptr<IFileSensorEvent> event) override;
    void SetResultCallback(ResultCallback callback) override;
    std::uint32_t GetScannerKind() override { return IFileScanner::kZtkScanner; }
    bool should_scan(const std::shared_ptr<IFileSensorEvent>&) override { return true; }
    std::int64_t GetTimeout() override { return timeout_ms_.load(); }

    void OnSettingsUpdated(const std::u16string& name);
    std::error_code InitReinitZtkScanner();

    // The content and profiler paths the configuration names (Windows paths).
    bool GetContentPaths(std::u16string& content, std::u16string& profiler);
    bool GetConfiguration(Ztk::ZtkScanConfiguration& config);

private:
    void release_all();

    rvn_module_holder module_;
    // Guards the objects below: scans hold it shared (they never wait for each other);
    // the binding, re-initialisations and Shutdown exclusively, so no scan runs on an
    // object being released or initialised.
    std::shared_mutex objects_;
    std::atomic<int> reinitialising_{0};
    Rvn::IReferenceCounted* provider_ = nullptr;
    Rvn::IFactory* factory_ = nullptr;
    Ztk::IZtkScanner* scanner_ = nullptr;
    StatusCallback status_callback_;
    ResultCallback result_callback_;
    std::shared_ptr<IMessageBusSubscriber> subscriber_;
    std::atomic<bool> shutting_down_{false};
    std::atomic<std::int64_t> timeout_ms_{0};
};

// The one-time diagnostics after repeated 0xC031002F failures: counts one failure and
// answers true for exactly one caller in the process, the one that finds 100 counted
// before it (the 101st); from then on nothing is counted. Tests reset the counter.
bool count_ztk_failure();
void reset_ztk_failure_counter();

}  // namespace halvo
