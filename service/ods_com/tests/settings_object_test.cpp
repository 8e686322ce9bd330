#include "service/ods_com/settings_object.h"

#include <gtest/gtest.h>

#include "host/registry/registry.h"
#include "host/trust/system_path.h"
#include "host/win/errors.h"
#include "service/Utils/orq_config.h"
#include "testing/testing.h"

namespace settings_object_test {

void point_at_staging() {
    auto folder = *host::trust::system_path_from_linux(halvo::testing::staging_install_dir());
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, halvo::kOrbeltInstallSettingsKey, 0, nullptr, 0, KEY_WRITE,
                              nullptr, &k, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(k, u"Install Dir", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                             static_cast<DWORD>((folder.size() + 1) * 2)),
              ERROR_SUCCESS);
    RegCloseKey(k);
}

TEST(SettingsObject, WithoutASectionEveryCallIsEFail) {
    halvo::testing::PrivateRoot root;
    point_at_staging();
    halvo::settings_object s;
    EXPECT_EQ(s.Open(u"..", nullptr), E_INVALIDARG);
    VARIANT v{};
    EXPECT_EQ(s.GetValue(u"a", &v), E_FAIL);
    EXPECT_EQ(s.SetValue(u"a", v), E_FAIL);
    EXPECT_EQ(s.Save(), E_FAIL);
}

TEST(SettingsObject, ValuesAreStagedUntilSavedAndASecondOpenSwitchesSection) {
    halvo::testing::PrivateRoot root;
    point_at_staging();
    halvo::settings_object writer, reader;
    ASSERT_EQ(writer.Open(u"Orq\\ODS\\SCHEDULEDSCAN", nullptr), S_OK);
    ASSERT_EQ(reader.Open(u"Orq\\ODS\\SCHEDULEDSCAN", nullptr), S_OK);
    VARIANT v{};
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(u"2026-12-13");
    ASSERT_EQ(writer.SetValue(u"Previous_scan_date", v), S_OK);
    SysFreeString(v.bstrVal);
    VARIANT out{};
    EXPECT_EQ(reader.GetValue(u"Previous_scan_date", &out), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    ASSERT_EQ(writer.Save(), S_OK);
    ASSERT_EQ(reader.GetValue(u"Previous_scan_date", &out), S_OK);
    EXPECT_EQ(std::u16string(out.bstrVal), u"2026-12-13");
    SysFreeString(out.bstrVal);

    ASSERT_EQ(reader.Open(u"KOL", nullptr), S_OK);
    EXPECT_EQ(reader.GetValue(u"Previous_scan_date", &out), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
}

}  // namespace settings_object_test
