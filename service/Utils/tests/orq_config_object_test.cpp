/*
 * Checks loading the configuration library from the install folder named in the registry, and
 * settings_object, which reads and writes one section through it. Each test works under a
 * PrivateRoot and records an install folder before it needs the library. Values go from SetValue
 * to a staged state and become visible to other readers on Save.
 */
#include "service/Utils/orq_config_object.h"
#include "service/Utils/settings_object.h"

#include <gtest/gtest.h>

#include "host/registry/registry.h"
#include "host/trust/system_path.h"
#include "host/win/errors.h"
#include "service/Utils/orq_config.h"
#include "testing/testing.h"

namespace orq_config_object_test {

// Records the folder where the loader looks for it. The ASSERT macros leave only this function
// when they fail, so the calling test runs on.
void set_install_dir(const std::u16string& folder) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, halvo::kOrbeltInstallSettingsKey, 0, nullptr, 0, KEY_WRITE,
                              nullptr, &k, nullptr),
              ERROR_SUCCESS);
    // The registry takes a size in bytes: the characters plus the terminator, two bytes each.
    ASSERT_EQ(RegSetValueExW(k, u"Install Dir", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                             static_cast<DWORD>((folder.size() + 1) * 2)),
              ERROR_SUCCESS);
    RegCloseKey(k);
}

void point_at_staging() { set_install_dir(*host::trust::system_path_from_linux(halvo::testing::staging_install_dir())); }

TEST(OrqConfigObject, LoadsFromTheInstallFolderAndKeepsTheObject) {
    halvo::testing::PrivateRoot root;
    // No install folder recorded: the registry's answer.
    EXPECT_EQ(halvo::load_orq_config_object(), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));

    // A folder without the library.
    halvo::testing::TempDir empty;
    set_install_dir(*host::trust::system_path_from_linux(empty.path()));
    EXPECT_LT(halvo::load_orq_config_object(), 0);

    // With and without a trailing separator, the same library loads.
    auto install = *host::trust::system_path_from_linux(halvo::testing::staging_install_dir());
    // The second pass loads again while an object from the first is already there, and that must
    // also answer S_OK.
    for (std::u16string folder : {install, install + u"\\"}) {
        set_install_dir(folder);
        ASSERT_EQ(halvo::load_orq_config_object(), S_OK);
        IQvOrqCfg* cfg = halvo::orq_config_object();
        ASSERT_NE(cfg, nullptr);
        // The loader handed over our registry: a section opens and keeps a value.
        IQvOrqCfgSection* s = nullptr;
        ASSERT_EQ(cfg->OpenSection(u"KOL", nullptr, 0, &s), S_OK);
        VARIANT v{};
        v.vt = VT_I4;
        v.lVal = 3;
        EXPECT_EQ(s->SetValue(u"x", &v), S_OK);
        EXPECT_EQ(s->Apply(), S_OK);
        // Gives back the reference that OpenSection handed out.
        s->Release();
    }
}

TEST(SettingsObject, WithoutASectionEveryCallIsEFail) {
    halvo::testing::PrivateRoot root;
    point_at_staging();
    halvo::settings_object s;
    // The refused name leaves the object without a section, which is the state the calls below are
    // checked in.
    EXPECT_EQ(s.Open(u"..", nullptr), E_INVALIDARG);
    VARIANT v{};
    EXPECT_EQ(s.GetValue(u"a", &v), E_FAIL);
    EXPECT_EQ(s.SetValue(u"a", v), E_FAIL);
    EXPECT_EQ(s.Save(), E_FAIL);
}

// Two objects on the same section show when a write becomes visible: the reader finds nothing
// until the writer saves.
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
    // The string is freed before Save, so the staged value must not depend on the caller's memory.
    SysFreeString(v.bstrVal);
    VARIANT out{};
    EXPECT_EQ(reader.GetValue(u"Previous_scan_date", &out), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    ASSERT_EQ(writer.Save(), S_OK);
    ASSERT_EQ(reader.GetValue(u"Previous_scan_date", &out), S_OK);
    EXPECT_EQ(std::u16string(out.bstrVal), u"2026-12-13");
    // The string returned by GetValue belongs to the caller, who has to free it.
    SysFreeString(out.bstrVal);

    // Opening again on the same object moves it to another section, where the value saved above
    // does not exist.
    ASSERT_EQ(reader.Open(u"KOL", nullptr), S_OK);
    EXPECT_EQ(reader.GetValue(u"Previous_scan_date", &out), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
}

}  // namespace orq_config_object_test
