// The service program with a double of the signature engine scanner ("RIRidudaScannerComponent"),
// so that the real scan queue starts: the start-order test.
#include "service/ComponentManager/component.h"
#include "service/Installer/run_service.h"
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
    halvo::trust_answer ScanFileTrust(const std::u16string&, std::uint32_t, bool) override { return {}; }
    void set_msft_predicate(MsftPredicate) override {}
};

const halvo::RegisterComponent<EngineScannerDouble> kRegister(u"RIRidudaScannerComponent");

}  // namespace scanning_service

int main(int argc, char** argv) { halvo::service_entry(argc, argv); }
