// The engine service "vyrcore" starts only on demand: this component makes sure its start
// type in the platform's service host is the host's demand start type (14), stopping
// it first when it runs with another one.
#pragma once

#include <string>

#include "host/services/zhsapi.h"
#include "service/ComponentManager/component.h"

namespace halvo {

inline constexpr const char16_t* kDemandRoZidiziManagerComponent = u"DemandRoZidiziManagerComponent";
inline constexpr const char16_t* kDemandStartRoZidiziEnabled = u"DemandStartRoZidiziEnabled";
inline constexpr const char16_t* kEngineServiceName = u"vyrcore";

class DemandRoZidiziManager : public IComponent {
public:
    ~DemandRoZidiziManager() override = default;
    std::u16string GetName() const override { return kDemandRoZidiziManagerComponent; }
    void Shutdown() override {}
    // True when the engine service's start type is (now) the demand start type.
    virtual bool SetDemandStart();
    // Writes "DemandStartRoZidiziEnabled" true through the service's settings.
    virtual bool SetDefaultSetting();
    virtual bool Initialize(ManagerRef manager);
    // A referenced ZhsControl of the host library, or null.
    virtual ZhsControl* create_zhs_control();

    bool ModifyRoZidiziStartType(ZhsControl* control, DWORD start_type);
    // The engine service opened for what the change needs, or null.
    ZhsService* get_rozidizi_service(ZhsControl* control);
};

// Makes the engine service demand-started through the component; false when it is not
// (now) so or the component is missing. Callers do not act on the result.
bool verify_rozidizi_is_demand_start();

}  // namespace halvo
