// "Ztk L2bl Scanner Component": runs the background scan of user locations, either as
// the full scan (every set, throttled by "CpuBusyFactor", progress on the bus) or as the
// pre-install scan (running processes and start-up entries, last 30 days). Each path the
// background scanner hands out becomes an on-demand request to the scan queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "host/sync/sync.h"
#include "service/ComponentManager/component.h"
#include "service/ComponentManager/settings_manager.h"
#include "service/Utils/language.h"
#include "service/ondemandscan/ods_progress.h"
#include "service/onaccess/scan_queue.h"
#include "service/reputation/bgscan/l2bl_scanner.h"
#include "service/reputation/rvn_component.h"

namespace halvo {

// Owns at most one background scanner and forwards to it; 21 when there is none.
class ZtkLb2lApi {
public:
    using Maker = std::function<std::unique_ptr<rvn::RvnL2blScannerInterface>()>;
    explicit ZtkLb2lApi(Maker make) : make_(std::move(make)) {}

    std::uint32_t Load();
    std::uint32_t Initialize(std::uint32_t calling_pid, std::uint32_t busy_factor, bool flag,
                             rvn::L2blScanCallback callback, void* context, std::uint32_t set_mask, bool estimate,
                             std::uint32_t max_age_days);
    bool WaitForCompletion(std::uint32_t milliseconds);
    std::uint32_t Resume();
    std::uint32_t Pause();
    std::uint32_t Cancel();
    std::uint64_t GetTotalItems();
    std::uint32_t GetScannedCount();

private:
    Maker make_;
    std::unique_ptr<rvn::RvnL2blScannerInterface> scanner_;
};

inline constexpr std::uint32_t kFullScanSetMask = 127;
inline constexpr std::uint32_t kPreinstallSetMask = 9;
inline constexpr std::uint32_t kFullScanMaxAgeDays = 3653;
inline constexpr std::uint32_t kPreinstallMaxAgeDays = 30;
inline constexpr std::uint32_t kTextStartFailed = 2000;
inline constexpr std::uint32_t kTextFinished = 2001;
inline constexpr std::uint32_t kTextCancelled = 2002;

// What the component reaches beyond itself; tests give doubles.
struct ZtkL2blDeps {
    ZtkLb2lApi::Maker make_scanner;                                          // default: rvn::L2blScanner
    std::function<std::shared_ptr<ISettingsManager>()> settings;             // "Settings Manager Component"
    std::function<std::shared_ptr<CODSScanProgress>()> make_progress;        // over the bus publisher
    std::function<std::unique_ptr<shared::KolRuntimeMui>()> make_texts;      // "orqres.dll"
    std::function<std::uint32_t()> parent_pid;                               // the service's parent, 0 unknown
    std::function<void()> before_start;  // tests: called by DoFullScan just before it starts the scanner
};

class ZtkL2blScannerComponent final : public IComponent, public ZtkL2blScanner {
public:
    ZtkL2blScannerComponent() : ZtkL2blScannerComponent(ZtkL2blDeps{}) {}
    explicit ZtkL2blScannerComponent(ZtkL2blDeps deps);
    ~ZtkL2blScannerComponent() override;
    ZtkL2blScannerComponent(const ZtkL2blScannerComponent&) = delete;
    ZtkL2blScannerComponent& operator=(const ZtkL2blScannerComponent&) = delete;

    std::u16string GetName() const override { return kZtkL2blScannerComponent; }
    void Shutdown() override {}
    // Finds the scan queue; false without it or without the texts.
    bool Initialize(ManagerRef manager);
    // The scan queue to give requests to (Initialize finds the component's).
    void set_scan_queue(std::shared_ptr<IScanQueue> queue) { queue_ = std::move(queue); }

    // Blocks until the scan ended; false when it did not start or did not end in time
    // (it is then cancelled).
    bool DoPreinstallScan(std::uint32_t milliseconds);
    // Blocks until the scan ended or was cancelled. A second one while one runs is refused
    // (reported stopped); a cancel that covers its ticket and came before the start ends it
    // before it starts.
    void DoFullScan(std::uint32_t process_id, std::uint64_t ticket) override;
    // Stops the running scan if the ticket covers it, also one whose current request never
    // completes; a scan asked for later than the cancel is left alone.
    void CancelScan(std::uint64_t ticket) override;
    bool PauseScan() override;
    bool ResumeScan() override;
    std::uint32_t GetCpuBusyFactorValue();
    bool CreateRuntimeMUIInstance();
    bool LoadLb2lAPI();

    static std::uint64_t ScanCallback(const char16_t* path, void* context);

    bool pause_remembered() const;

private:
    void scan_path(const char16_t* path);
    std::u16string text(std::uint32_t id) const;
    std::shared_ptr<ZtkLb2lApi> owner() const;

    ZtkL2blDeps deps_;
    mutable std::mutex mutex_;
    std::shared_ptr<ZtkLb2lApi> owner_;
    std::shared_ptr<IScanQueue> queue_;
    host::sync::UniqueHandle stop_;
    std::unique_ptr<shared::KolRuntimeMui> texts_;
    std::shared_ptr<CODSScanProgress> progress_;
    bool pause_remembered_ = false;
    // The highest ticket a cancel covered; the ticket of the running full scan (0: none).
    std::uint64_t cancelled_through_ = 0;
    std::uint64_t running_ = 0;
    // A scan (full or pre-install) runs: another start is refused.
    bool scanning_ = false;
};

}  // namespace halvo
