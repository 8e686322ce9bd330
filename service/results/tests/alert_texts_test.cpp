/*
 * Points the product's install folder in the registry at different places and checks how the alert
 * texts are loaded from there: a folder with the language library gives a text source, while a
 * folder without it or no registry value gives null and a log line.
 */
#include <gtest/gtest.h>

#include "host/registry/registry.h"
#include "host/trust/system_path.h"
#include "service/Utils/tests/utils_test_support.h"
#include "service/results/alert_kinds.h"
#include "testing/testing.h"

namespace alert_texts_test {

constexpr const char16_t* kProductKey = u"Software\\Tarvex\\VyrAV";

void install_dir(const std::filesystem::path& folder) {
    const auto win = host::trust::system_path_from_linux(folder);
    ASSERT_TRUE(win);
    // The size is in bytes: each UTF-16 unit takes two, and the terminating null is included, as
    // REG_SZ data requires.
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kProductKey, u"InstallDir", REG_SZ, win->c_str(),
                              static_cast<DWORD>((win->size() + 1) * 2)),
              ERROR_SUCCESS);
}

}  // namespace alert_texts_test

using namespace alert_texts_test;

// The alert kinds read the install folder's language library through the service's one
// language loader; a string it lacks reads empty.
TEST(AlertTexts, ComeFromTheInstallFoldersLanguageLibrary) {
    utils_test_support::LogCapture logs;
    install_dir(halvo::testing::PrivateRoot::install());
    auto texts = halvo::detail::make_alert_texts();
    ASSERT_NE(texts, nullptr);
    EXPECT_EQ(texts->LoadStringW(2080), u"Threat ");
    EXPECT_EQ(texts->LoadStringW(2099), u"");

    halvo::testing::TempDir empty("halvo-no-orqres");
    install_dir(empty.path());
    EXPECT_EQ(halvo::detail::make_alert_texts(), nullptr);
    EXPECT_EQ(logs.count(u"Unable to load the Resource DLL: '"), 1);

    // Deleting the value tests the last case and also leaves no install folder behind for later
    // tests.
    RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kProductKey, u"InstallDir");
    EXPECT_EQ(halvo::detail::make_alert_texts(), nullptr);
    EXPECT_EQ(logs.count(u"Unable to get the install directory, so we can not get the path to the resource DLL."), 1);
}
