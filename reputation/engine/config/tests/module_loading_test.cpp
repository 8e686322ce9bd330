/*
 * Checks which library files the engine agrees to load, using a fixture library that is copied
 * into temporary folders with its own signature, none, or a different one. One test goes through
 * GetNotComInterface, which finds the library in the install folder named in the registry. The
 * other loads through SharedLibrary by full path and by bare name. Both also change the current
 * folder to one holding a properly signed copy and expect it not to be used.
 */
#include "reputation/engine/config/module_loading.h"

#include <unistd.h>

#include "host/registry/registry.h"
#include "host/trust/system_path.h"
#include "host/win/errors.h"
#include "reputation/engine/config/tests/config_test_support.h"
#include "reputation/utils/module_paths.h"

namespace module_loading_test {

namespace fs = std::filesystem;
const fs::path kFixtures = RVN_ENGINE_CONFIG_FIXTURES;
const fs::path kLibrary = kFixtures / "libEngineConfigInterfaceFixture.so";

std::u16string wide(const fs::path& p) { return host::trust::system_path_from_linux(p).value(); }

// Chooses the file placed beside the library copy: the .sig that belongs to it, no file at all, or
// the .other-sig file stored under the .sig name.
enum class Signature { build, none, other };
void place(const fs::path& folder, Signature signature) {
    const fs::path to = folder / "libEngineConfigInterfaceFixture.so";
    fs::copy_file(kLibrary, to, fs::copy_options::overwrite_existing);
    // The old signature goes first, so a folder used before does not keep a valid one when none is
    // asked for. The path is copied because += changes its left side.
    fs::remove(fs::path(to) += ".sig");
    if (signature == Signature::build)
        fs::copy_file(fs::path(kLibrary) += ".sig", fs::path(to) += ".sig", fs::copy_options::overwrite_existing);
    if (signature == Signature::other)
        fs::copy_file(fs::path(kLibrary) += ".other-sig", fs::path(to) += ".sig", fs::copy_options::overwrite_existing);
}

struct ModuleLoading : ::testing::Test {
    halvo::testing::PrivateRoot root;
    halvo::testing::TempDir core{"halvo-core"};
    void SetUp() override {
        HKEY k = nullptr;
        // The install folder is written to the 32-bit registry view.
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Tarvex\\Kernix", 0, nullptr, REG_OPTION_NON_VOLATILE,
                                  KEY_ALL_ACCESS | KEY_WOW64_32KEY, nullptr, &k, nullptr),
                  0);
        const std::u16string folder = wide(core.path());
        // The size is in bytes and includes the terminating null: a folder text of 10 units is
        // passed as 22.
        ASSERT_EQ(RegSetValueExW(k, u"szInstallDir64", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                                 static_cast<DWORD>((folder.size() + 1) * 2)),
                  0);
        RegCloseKey(k);
    }
    // Asks by the .dll name although the file on disk is the lib*.so one. Success must come with a
    // pointer; a refusal is handed back as its error code.
    DWORD ask() {
        void* p = nullptr;
        DWORD rc = Rvn::GetNotComInterface(u"EngineConfigInterfaceFixture.dll", "TestInterface", &p);
        if (rc == 0) {
            EXPECT_NE(p, nullptr);
        }
        return rc;
    }
};

TEST_F(ModuleLoading, TheMakersLibrariesLoadOnlySignedByTheMakerAndNeverFromTheCurrentFolder) {
    std::u16string path;
    ASSERT_TRUE(Rvn::get_install_path(u"EngineConfigInterfaceFixture.dll", path));
    EXPECT_EQ(path, wide(core.path()) + u"\\EngineConfigInterfaceFixture.dll");

    place(core.path(), Signature::build);
    EXPECT_EQ(Rvn::verify_signature(wide(core / "libEngineConfigInterfaceFixture.so")), 0);
    EXPECT_EQ(ask(), 0u);
    // The refused copies follow a successful load in the same process, so an earlier success must
    // not carry over to a changed signature.
    place(core.path(), Signature::none);
    EXPECT_NE(ask(), 0u);
    place(core.path(), Signature::other);
    EXPECT_NE(ask(), 0u);

    // Only in the current folder: not found.
    fs::remove(core / "libEngineConfigInterfaceFixture.so");
    fs::remove(core / "libEngineConfigInterfaceFixture.so.sig");
    halvo::testing::TempDir cwd;
    place(cwd.path(), Signature::build);
    const fs::path old = fs::current_path();
    // The current folder belongs to the whole process, so the answer is kept in rc and the old
    // folder restored before anything is checked.
    fs::current_path(cwd.path());
    const DWORD rc = ask();
    fs::current_path(old);
    // Either code is accepted: the file was not found, or the signature check could not open it.
    EXPECT_TRUE(rc == ERROR_FILE_NOT_FOUND || rc == static_cast<DWORD>(CRYPT_E_FILE_ERROR)) << std::hex << rc;
}

// The provider's own libraries (rules content, communicator) load through the same check.
TEST_F(ModuleLoading, SiblingLibrariesAreVerifiedToo) {
    halvo::testing::TempDir folder;
    place(folder.path(), Signature::build);
    {
        // The inner scope destroys this library object before the loop replaces the file it was
        // loaded from.
        Rvn::SharedLibrary library(wide(folder.path()) + u"\\EngineConfigInterfaceFixture.dll");
        EXPECT_TRUE(library.Load());
    }
    for (Signature refused : {Signature::none, Signature::other}) {
        place(folder.path(), refused);
        Rvn::SharedLibrary library(wide(folder.path()) + u"\\EngineConfigInterfaceFixture.dll");
        EXPECT_FALSE(library.Load());
    }
    // A relative name is taken from this module's folder, never the current one.
    place(folder.path(), Signature::build);
    const fs::path old = fs::current_path();
    fs::current_path(folder.path());
    Rvn::SharedLibrary relative(u"EngineConfigInterfaceFixture.dll");
    const bool loaded = relative.Load();
    fs::current_path(old);
    EXPECT_FALSE(loaded);
}

}  // namespace module_loading_test
