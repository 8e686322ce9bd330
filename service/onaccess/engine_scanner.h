// What the scan queue uses of the signature engine scanner ("RIRidudaScannerComponent"):
// a file scanner of kind 1 with a trust scan and the Microsoft predicate.
#pragma once

#include <functional>
#include <string>
#include <system_error>

#include "service/ComponentManager/component.h"
#include "service/onaccess/file_scanner.h"

namespace halvo {

struct trust_answer {
    bool trusted = false;
    bool trusted_installer = false;
};

class RIRidudaScanner : public IFileScanner, public IComponent {
public:
    using MsftPredicate = std::function<bool(const std::u16string& path)>;
    // The engine's rootkit scan into `result`; `content_only` is handed to the engine.
    virtual std::error_code ScanRootkit(ScanResult& result, bool content_only) = 0;
    virtual void CancelRootKit() = 0;
    virtual trust_answer ScanFileTrust(const std::u16string& path, std::uint32_t source, bool unsupported_type) = 0;
    virtual void set_msft_predicate(MsftPredicate predicate) = 0;
};

}  // namespace halvo
