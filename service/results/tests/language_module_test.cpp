/*
 * Checks that language_module loads its resource texts from the folder named in the registry's
 * InstallDir value, and that a failed reload leaves the earlier texts usable. The install_dir
 * helper rewrites that value between steps, so the test depends on its order: first a folder with
 * the library, then one without it, then no value at all.
 */
#include <gtest/gtest.h>

#include "host/registry/registry.h"
#include "host/trust/system_path.h"
#include "service/results/alert_kinds.h"
#include "service/results/language_module.h"
#include "service/results/tests/results_test_support.h"
#include "testing/testing.h"

namespace language_module_test {

constexpr const char16_t* kProductKey = u"Software\\Tarvex\\VyrAV";

void install_dir(const std::filesystem::path& folder) {
    const auto win = host::trust::system_path_from_linux(folder);
    ASSERT_TRUE(win);
    // The size is in bytes and includes the terminating null, as REG_SZ data requires: a path of
    // 10 UTF-16 units is stored as (10 + 1) * 2 = 22 bytes.
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kProductKey, u"InstallDir", REG_SZ, win->c_str(),
                              static_cast<DWORD>((win->size() + 1) * 2)),
              ERROR_SUCCESS);
}

}  // namespace language_module_test

using namespace language_module_test;

TEST(LanguageModule, ReadsTheInstallFoldersLibraryAndKeepsItWhenAReloadFails) {
    results_test_support::LogCapture logs;
    halvo::language_module texts;
    EXPECT_FALSE(texts.string(2080));  // nothing loaded yet

    install_dir(halvo::testing::PrivateRoot::install());
    ASSERT_TRUE(texts.load());
    EXPECT_EQ(texts.string(2080), u"Threat ");
    EXPECT_FALSE(texts.string(2079));
    EXPECT_EQ(logs.count(4, u"Couldn't load resource string id=2079"), 1);

    // A folder without the library: the load fails and the texts loaded before stay.
    halvo::testing::TempDir empty("halvo-no-orqres");
    install_dir(empty.path());
    EXPECT_FALSE(texts.load());
    EXPECT_EQ(logs.count_containing(u"Unable to load the Resource DLL: '"), 1);
    EXPECT_EQ(texts.string(2081), u"blocked");
    EXPECT_EQ(halvo::detail::make_alert_texts(), nullptr);

    // No install folder recorded: the alert kinds get no texts.
    RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kProductKey, u"InstallDir");
    EXPECT_EQ(halvo::detail::make_alert_texts(), nullptr);
    // The count covers the whole test, so one line here also shows that the earlier null result
    // did not come from a missing install folder.
    EXPECT_EQ(logs.count(4, u"Unable to get the install directory, so we can not get the path to the resource DLL."), 1);
}
