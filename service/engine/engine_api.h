// The engine API front: the lock-protected way the rest of the service uses the engine
// scanner object. Scans share one process-wide reader/writer lock and never wait for it
// (a scan that finds it held exclusively fails at once with generic error 11);
// initialisation, reset, take-down and the repair-engine hand-over hold it exclusively.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <system_error>

#include "service/engine/av_scanner.h"
#include "service/engine/remediate_engine.h"
#include "service/onaccess/engine_client.h"

namespace halvo {

// The state every front of a process shares: the lock and the initialised-once flag.
// Tests make their own; the service uses process_wide().
struct ririduda_front_domain {
    std::shared_mutex lock;
    bool initialized_once = false;  // read and written under the exclusive lock; never cleared
    static ririduda_front_domain& process_wide();
};

class RIRidudaApiImpl final : public RIRidudaApi {
public:
    // The scanner a first Initialize takes (default: the process-wide AVScanner).
    using ScannerSource = std::function<RIRidudaScan::RIRidudaScanInterface*()>;

    RIRidudaApiImpl();
    RIRidudaApiImpl(ririduda_front_domain& domain, ScannerSource source);
    ~RIRidudaApiImpl() override;

    std::error_code Initialize(MicrosoftPredicate predicate) override;
    void Uninitialize() override;
    std::error_code CancelScanning() override;
    std::error_code ScanFile(const std::shared_ptr<IFileSensorEvent>& event, engine_scan_record& record) override;
    // The engine scanner's record itself.
    std::error_code ScanFile(const std::shared_ptr<IFileSensorEvent>& event, AmAvDetectionInfo& record);
    std::error_code ScanProcess();
    std::error_code ScanRootkit(engine_scan_record& record, bool flag) override;
    std::error_code ScanRootkit(AmAvDetectionInfo& record, bool flag);
    // Kind 1: the indirect trust scan reduced to its trusted bit; others: the direct one.
    // `trust` packs the answer: flags in bytes 0-3, trusted in byte 4, trusted installer
    // in byte 5.
    std::error_code ScanFileTrust(const std::u16string& path, std::uint32_t kind, int fd, std::uint64_t& trust) override;
    result<RIRidudaScan::trust_scan_result> ScanFileTrust(const std::u16string& path, std::int32_t kind, int fd = -1);
    std::error_code Reset() override;
    // `repair_engine` is a halvo::IRemediateEngine*.
    bool InitRepairEngine(void* repair_engine, void* argument) override;
    std::error_code InitRepairEngine(IRemediateEngine* repair_engine, void* reputation_module);

    bool has_scanner() const { return scanner_ != nullptr; }

private:
    ririduda_front_domain& domain_;
    ScannerSource source_;
    MicrosoftPredicate predicate_;
    RIRidudaScan::RIRidudaScanInterface* scanner_ = nullptr;
};

// The factory the engine scanner component takes.
std::unique_ptr<RIRidudaApi> make_ririduda_api();

}  // namespace halvo
