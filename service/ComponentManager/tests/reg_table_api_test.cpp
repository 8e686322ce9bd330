/*
 * Checks that RegTableAPI passes its arguments to the registry table writer and hands back the
 * writer's result, by registering a row, failing on a type library and unregistering.
 */
#include "service/ComponentManager/reg_table_api.h"

#include <gtest/gtest.h>

#include "host/registry/registry.h"
#include "testing/testing.h"

namespace reg_table_api_test {

TEST(RegTableAPI, PassesTheTableToTheWriterAndAnswersItsResult) {
    halvo::testing::PrivateRoot root;
    using namespace halvo::shared;
    const registry_table_row table[] = {
        {HKEY_LOCAL_MACHINE, "SOFTWARE\\Tarvex\\RegTableApiTest", "v", "1", 0},
        {nullptr, nullptr, nullptr, nullptr, regtable_end},
    };
    std::unique_ptr<RegTableAPI> api = std::make_unique<RegTableAPI>();
    ASSERT_EQ(api->RegistryTableUpdateRegistry(nullptr, table, false, true, "C:\\m.dll", nullptr), S_OK);
    // Opening the key is the proof that the row reached the registry; the handle itself isn't
    // needed.
    HKEY h = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tarvex\\RegTableApiTest", 0, KEY_READ, &h), ERROR_SUCCESS);
    RegCloseKey(h);
    // A result other than S_OK must come through unchanged.
    EXPECT_EQ(api->RegistryTableUpdateRegistry(nullptr, table, true, true, "C:\\no\\such.tlb", nullptr),
              regtable_e_typelib);
    // The same table now removes the key, and needs no module path for it.
    ASSERT_EQ(api->RegistryTableUpdateRegistry(nullptr, table, false, false, nullptr, nullptr), S_OK);
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tarvex\\RegTableApiTest", 0, KEY_READ, &h),
              ERROR_FILE_NOT_FOUND);
}

}  // namespace reg_table_api_test
