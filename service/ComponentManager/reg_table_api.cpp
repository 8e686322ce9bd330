/*
 * Forwards registry-table updates to update_registry_table through a virtual method, so that a
 * derived class can take its place.
 */
#include "service/ComponentManager/reg_table_api.h"

namespace halvo::shared {

HRESULT RegTableAPI::RegistryTableUpdateRegistry(HMODULE module, const registry_table_row* table, bool type_library,
                                                 bool do_register, const char* path, const char* command_line) {
    return update_registry_table(module, table, type_library, do_register, path, command_line);
}

}  // namespace halvo::shared
