// What the scan queue uses of the signature engine scanner ("RIRidudaScannerComponent"):
// a file scanner of kind 1 with a trust scan and the Microsoft predicate.
#pragma once

#include <functional>
#include <string>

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
    virtual trust_answer TrustScanFile(const std::u16string& path, std::uint32_t source, bool unsupported_type) = 0;
    virtual void set_msft_predicate(MsftPredicate predicate) = 0;
};

}  // namespace halvo
