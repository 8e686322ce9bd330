// The repair server "YSS KOL Repair": the suite reads and sets the components' status
// table (component_status.h) through CoQvKolRepair (IQvKolRepair, type library
// QvKolRepairLib, resource 3 of the service program).
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

#include "service/ComponentManager/reg_table_api.h"
#include "service/suite_com/component_status.h"
#include "service/suite_com/qvl.h"
#include "service/suite_com/suite_interfaces.h"

namespace halvo {

class CQvKolRepair final : public suite::dual_object<IQvKolRepair, 3> {
public:
    HRESULT STDMETHODCALLTYPE GetStatus(LPCOLESTR componentName, ULONG* pdwState) override;
    // Administrators only (E_ACCESSDENIED otherwise): a state set by anyone else could
    // hide a failing component from the suite.
    HRESULT STDMETHODCALLTYPE SetStatus(LPCOLESTR componentName, ULONG state) override;
};

class YssKolRepair {
public:
    YssKolRepair();
    ~YssKolRepair();
    YssKolRepair(const YssKolRepair&) = delete;
    YssKolRepair& operator=(const YssKolRepair&) = delete;

    std::error_code start();
    std::error_code register_server();
    std::error_code unregister_server();
    void Shutdown();

private:
    shared::RegTableAPI reg_table_;
    CQvKolRepair* object_ = nullptr;
    IUnknown* factory_ = nullptr;
    DWORD cookie_ = 0;
    bool registered_ = false;
};

const shared::registry_table_row* repair_registry_table();

}  // namespace halvo
