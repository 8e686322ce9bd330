// The protection state of the machine as the module reads and changes it: real-time
// scanning through the protection service's state and administration objects, e-mail
// scanning. Made per request on a handler's thread, inside its apartment; every COM
// object is created through the verified creation and released before the call returns.
#pragma once

#include <cstdint>

namespace Orvik {

class ProtectionProvider {
public:
    virtual ~ProtectionProvider() = default;

    // Whether a call of the state or administration objects succeeded: a non-negative
    // HRESULT and none of the low 17 bits of the result word set.
    static bool succeeded(std::int32_t hr, std::int32_t result_word) {
        return hr >= 0 && (static_cast<std::uint32_t>(result_word) & 0x1FFFFu) == 0;
    }

    bool isOASAppEnabled(bool& enabled);
    bool isRealTimeScanningEnabled(bool& enabled, bool& starting, bool& attention);
    bool enableOASApp(bool enable);
    bool enableRealTimeScanning(bool enable);
    bool email_scan_enable(bool enable);
    bool is_email_scan_enabled(bool& enabled);
};

}  // namespace Orvik
