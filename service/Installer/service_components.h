// What the service object calls on the components of other subsystems that it finds by
// name through the component manager. A component class offers the call by deriving from
// the matching interface beside IComponent (its own Start with the same signature then
// overrides it); the service reaches it with a cross cast, so the service links against
// no subsystem's class.
#pragma once

#include <cstdint>
#include <functional>
#include <system_error>

namespace halvo {

// Names the service looks up.
inline constexpr const char16_t* kScanQueueComponent = u"Scan Queue Component";
inline constexpr const char16_t* kEngineScannerComponent = u"RIRidudaScannerComponent";
inline constexpr const char16_t* kOnAccessComponent = u"OAS Component";
inline constexpr const char16_t* kOnDemandComponent = u"ODS Component";
inline constexpr const char16_t* kEngineMonitorComponent = u"RoZidiziMonitorComponent";
inline constexpr const char16_t* kMessageManagerComponent = u"Message Manager";
inline constexpr const char16_t* kEngineContentUpdaterComponent = u"Engrix Content Updater Component";

// The on-access scanner ("OAS Component"): Start with the state callback (state 2: the
// scan queue failed; the service then asks the host to stop it). A Win32 code.
using oas_state_callback = std::function<void(std::int32_t state, std::uint32_t error)>;
class IServiceOnAccessScanner {
public:
    virtual ~IServiceOnAccessScanner() = default;
    virtual std::uint32_t Start(oas_state_callback callback) = 0;
};

// The on-demand scan component ("ODS Component"; the service knows COnDemandScan itself):
// 0 on success.
class IServiceOnDemandScanner {
public:
    virtual ~IServiceOnDemandScanner() = default;
    virtual std::uint32_t Start() = 0;
};

// The engine service monitor ("RoZidiziMonitorComponent", a singleton).
class IServiceEngineMonitor {
public:
    virtual ~IServiceEngineMonitor() = default;
    virtual std::error_code start() = 0;
};

// The engine content updater the install manager runs ("Engrix Content Updater Component",
// one per update): the engine's content update with its bounded attempts, then the
// post-update tasks. Major, minor, cleanup level and mode go to the engine unchanged.
class IServiceContentUpdater {
public:
    virtual ~IServiceContentUpdater() = default;
    virtual std::error_code update(std::uint32_t major, std::uint32_t minor, std::uint32_t cleanup_level,
                                   std::uint32_t mode) = 0;
};

}  // namespace halvo
