// The registry-table writer as the component framework hands it out: COM registration
// of a module from a table of rows (service/ComponentManager/regtable.h).
#pragma once

#include "host/win/types.h"
#include "service/ComponentManager/regtable.h"

namespace halvo::shared {

class RegTableAPI {
public:
    virtual ~RegTableAPI() = default;
    // Passes its arguments unchanged to update_registry_table and answers its HRESULT.
    virtual HRESULT RegistryTableUpdateRegistry(HMODULE module, const registry_table_row* table, bool type_library,
                                                bool do_register, const char* path, const char* command_line);
};

}  // namespace halvo::shared
