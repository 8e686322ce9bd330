/*
 * Exercises the delay-load hooks at two levels: calling them directly with library names, and
 * binding the engine client through them and calling the bound functions. Each binding test sets
 * up a private root, with or without a recorded install folder, so the outcome depends on what
 * that folder holds. The return codes tell the cases apart: kEngineUnavailable comes from a
 * substitute, AVE_NOT_CONNECTED from the real client library.
 */
#include <gtest/gtest.h>

#include "host/registry/registry.h"
#include "host/trust/system_path.h"
#include "service/Installer/delay_load.h"
#include "service/Installer/rozidizi_client.h"
#include "testing/testing.h"

namespace delay_load_test {

namespace fs = std::filesystem;
using halvo::delay_load::notification;

// A private root whose install folder is an empty temporary folder.
struct InstallFolder {
    // The root is declared before the folder and set up first, because the constructor body writes
    // the install folder into the registry under this root.
    halvo::testing::PrivateRoot root;
    halvo::testing::TempDir folder{"halvo-delay-load"};
    InstallFolder() {
        std::u16string win = *host::trust::system_path_from_linux(folder.path());
        HKEY k = nullptr;
        EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Tarvex\\VyrAV", 0, nullptr, 0, KEY_WRITE, nullptr, &k,
                                  nullptr),
                  ERROR_SUCCESS);
        // The size is in bytes and includes the terminating null, at two bytes per character: a
        // path of 10 characters gives 22.
        RegSetValueExW(k, u"InstallDir", 0, REG_SZ, reinterpret_cast<const BYTE*>(win.c_str()),
                       static_cast<DWORD>((win.size() + 1) * 2));
        RegCloseKey(k);
        // Called once the new value is in place, and again in the destructor, so that nothing
        // remembered for one root carries over into the next case.
        halvo::delay_load::forget();
    }
    ~InstallFolder() { halvo::delay_load::forget(); }
    // The engine client library of the build, and its signature, copied in.
    void add_engine_client(bool tampered = false) {
        fs::path stage = halvo::testing::staging_install_dir();
        std::string bytes = halvo::testing::read_file(stage / "libRoZidiziClient.so");
        // Flips the lowest bit of the last byte: the size stays the same, but the content no
        // longer matches the signature, which is copied unchanged below. The library file must not
        // be empty.
        if (tampered) bytes.back() ^= 1;
        halvo::testing::write_file(folder / "libRoZidiziClient.so", bytes);
        fs::copy_file(stage / "libRoZidiziClient.so.sig", folder / "libRoZidiziClient.so.sig");
    }
};

}  // namespace delay_load_test

using namespace delay_load_test;

TEST(DelayLoadHooks, SubstitutesAndDefaults) {
    struct Case {
        const char* library;
        std::uint32_t result;
    } cases[] = {
        {"orqres.dll", 0},
        {"QVORQCFG.DLL", 0},  // any case
        {"VyrAVSvcRes.dll", 0},
        {"RoZidiziClient.dll", halvo::delay_load::kEngineUnavailable},
        {"qvduvideclient.dll", halvo::delay_load::kEngineUnavailable},
        {"WINTRUST.dll", halvo::delay_load::kEngineUnavailable},
    };
    for (const auto& c : cases) {
        // The function name is arbitrary because the substitute is expected to depend on the
        // library alone. The null check that follows has to be an ASSERT, since the returned
        // pointer is called right after it.
        FARPROC f = halvo::delay_load::FailureHook(notification::fail_get_proc, c.library, "Anything");
        ASSERT_NE(f, nullptr) << c.library;
        EXPECT_EQ(reinterpret_cast<std::uint32_t (*)()>(f)(), c.result) << c.library;
        EXPECT_EQ(halvo::delay_load::substitute_result(c.library), c.result) << c.library;
    }
    // Other notifications keep the default handling.
    EXPECT_EQ(halvo::delay_load::FailureHook(notification::fail_load_library, "RoZidiziClient.dll", "AVUpdate"),
              nullptr);
    EXPECT_EQ(halvo::delay_load::NotifyHook(notification::fail_get_proc, "RoZidiziClient.dll"), nullptr);
}

TEST(DelayLoadHooks, EngineCallsFallBackWhenTheClientIsMissingOrUntrusted) {
    // Variant 0 leaves the install folder empty; variant 1 puts in a client whose signature does
    // not match. Both must end in the same fallback. The fixture is rebuilt on each pass, so the
    // variants share no folder or registry.
    for (int variant : {0, 1}) {
        InstallFolder install;
        if (variant == 1) install.add_engine_client(/*tampered=*/true);
        // The library counts as loaded: the program's own module.
        EXPECT_EQ(halvo::delay_load::NotifyHook(notification::pre_load_library, "RoZidiziClient.dll"),
                  GetModuleHandleW(nullptr));
        // Even when bound is false the function pointers can be called, and they return the
        // substitute's code. Callers therefore need no null check before an engine call.
        auto calls = halvo::bind_rozidizi_client();
        EXPECT_FALSE(calls.bound);
        std::uint32_t config = 0, server = 0;
        EXPECT_EQ(calls.AVGetSystemState(&config, &server), halvo::delay_load::kEngineUnavailable);
        EXPECT_EQ(calls.AVUpdate(0, 0, 0, 1), halvo::delay_load::kEngineUnavailable);
        EXPECT_EQ(calls.AVRoZidiziStopService(), halvo::delay_load::kEngineUnavailable);
    }
}

TEST(DelayLoadHooks, BindsTheVerifiedClientFromTheInstallFolder) {
    InstallFolder install;
    install.add_engine_client();
    // The upper-case name shows that this hook, too, matches library names in any case.
    HMODULE m = halvo::delay_load::NotifyHook(notification::pre_load_library, "ROZIDIZICLIENT.DLL");
    ASSERT_NE(m, nullptr);
    // The program's own module is the handle given for a missing or rejected client, so a
    // different handle proves that a real library was loaded.
    EXPECT_NE(m, GetModuleHandleW(nullptr));
    // Gives back the reference taken by the direct hook call, so the binding below does not rely
    // on it.
    FreeLibrary(m);
    auto calls = halvo::bind_rozidizi_client();
    EXPECT_TRUE(calls.bound);
    // No engine runs under the private root: the library's own answer, not the substitute.
    std::uint32_t config = 0, server = 0;
    EXPECT_EQ(calls.AVGetSystemState(&config, &server), AVE_NOT_CONNECTED);
}

TEST(DelayLoadHooks, WithoutARecordedInstallFolderTheClientComesFromTheOwnInstallTree) {
    halvo::testing::PrivateRoot root;  // no install folder in its registry
    // This test does not use InstallFolder, so it must itself drop remembered state here and again
    // at its end.
    halvo::delay_load::forget();
    HMODULE m = halvo::delay_load::NotifyHook(notification::pre_load_library, "RoZidiziClient.dll");
    ASSERT_NE(m, nullptr);
    EXPECT_NE(m, GetModuleHandleW(nullptr));
    FreeLibrary(m);
    auto calls = halvo::bind_rozidizi_client();
    EXPECT_TRUE(calls.bound);
    std::uint32_t config = 0, server = 0;
    EXPECT_EQ(calls.AVGetSystemState(&config, &server), AVE_NOT_CONNECTED);
    halvo::delay_load::forget();
}
