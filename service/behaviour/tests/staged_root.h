// A private root whose install folder (Install Dir: the settings library and the model
// library) and system core folder (the filter library) are the staging tree.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "host/registry/registry.h"
#include "host/trust/system_path.h"
#include "service/Utils/orq_config.h"
#include "testing/testing.h"

namespace behaviour_test {

inline void set_folder(const char16_t* key, const char16_t* value) {
    const std::u16string dir = *host::trust::system_path_from_linux(halvo::testing::staging_install_dir());
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), 0);
    EXPECT_EQ(RegSetValueExW(k, value, 0, REG_SZ, reinterpret_cast<const BYTE*>(dir.c_str()),
                             static_cast<DWORD>((dir.size() + 1) * 2)),
              0);
    RegCloseKey(k);
}

inline void stage_folders() {
    set_folder(halvo::kOrbeltInstallSettingsKey, u"Install Dir");
    set_folder(u"Software\\Tarvex\\Kernix", u"szInstallDir64");
}

}  // namespace behaviour_test
