#include <gtest/gtest.h>

#include "host/registry/registry.h"
#include "host/win/errors.h"
#include "service/Installer/reputation_wiring.h"
#include "service/engine/content_update.h"
#include "service/onaccess/rvn_interface.h"
#include "service/reputation/tests/fakes.h"
#include "testing/testing.h"

namespace reputation_wiring_test {

constexpr const char16_t* kKey = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion";

std::u16string read(const char16_t* name) {
    char16_t buf[128] = {};
    DWORD size = sizeof buf;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, kKey, name, RRF_RT_REG_SZ, nullptr, buf, &size) != ERROR_SUCCESS) return {};
    return buf;
}

void put(const char16_t* name, const std::u16string& text) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr), ERROR_SUCCESS);
    RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                   static_cast<DWORD>((text.size() + 1) * sizeof(char16_t)));
    RegCloseKey(k);
}

// Absent values are written; a value already there (an administrator's) is kept.
TEST(ReputationWiring, ProgramFolderValuesWrittenOnlyWhenAbsent) {
    {
        halvo::testing::PrivateRoot root;
        EXPECT_TRUE(halvo::write_program_folder_values());
        EXPECT_EQ(read(u"ProgramFilesDir"), u"C:\\opt");
        EXPECT_EQ(read(u"CommonFilesDir"), u"C:\\usr\\local");
    }
    {
        halvo::testing::PrivateRoot root;
        put(u"ProgramFilesDir", u"D:\\apps");
        EXPECT_TRUE(halvo::write_program_folder_values());
        EXPECT_TRUE(halvo::write_program_folder_values());
        EXPECT_EQ(read(u"ProgramFilesDir"), u"D:\\apps");
        EXPECT_EQ(read(u"CommonFilesDir"), u"C:\\usr\\local");
    }
}

// The engine content's credential writer and the notification binding are the reputation
// client's once the hooks are installed.
TEST(ReputationWiring, HooksInstalled) {
    const auto writer = halvo::set_rvn_settings_writer({});
    const auto binder = halvo::set_rvn_notification_binder(nullptr);
    halvo::install_reputation_hooks();
    auto installed_writer = halvo::set_rvn_settings_writer(writer);
    const auto installed_binder = halvo::set_rvn_notification_binder(binder);
    ASSERT_TRUE(installed_writer);
    EXPECT_NE(installed_binder, nullptr);
    // Without a settings manager the writer refuses rather than claiming a store.
    EXPECT_FALSE(installed_writer(nullptr, R"({"RvnID":"a","RvnPW":"b"})"));
}

// "-i" runs the engine's content update right after the credentials' install step: the
// credentials the content carries reach the settings through the writer that step
// installs, replacing the defaults.
TEST(ReputationWiring, TheInstallStepLetsTheContentUpdateStoreCredentials) {
    rvn_test::MapSettings settings;
    const auto saved = halvo::set_rvn_settings_writer({});
    const auto saved_binder = halvo::set_rvn_notification_binder(nullptr);
    ASSERT_TRUE(halvo::install_client_credentials(&settings));
    halvo::set_rvn_notification_binder(saved_binder);
    halvo::setting_value before;
    ASSERT_TRUE(settings.GetValue(u"RvnID", before));

    auto writer = halvo::set_rvn_settings_writer(saved);
    ASSERT_TRUE(writer) << "no writer: the content's credentials would be dropped";
    EXPECT_TRUE(writer(&settings, R"({"ktn":"{\"id\":\"content-id\",\"pw\":\"content-pw\"}"})"));
    halvo::setting_value after;
    ASSERT_TRUE(settings.GetValue(u"RvnID", after));
    EXPECT_NE(after.string, before.string);
}

}  // namespace reputation_wiring_test
