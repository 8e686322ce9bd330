/*
 * Checks how QvUtilLibrary finds and binds its library, and how the newest version folder is
 * picked. Initialize takes no path and fills the function getters, while Load tries a given folder
 * and returns an error code, 0 meaning success. The folder search is a separate function, tested
 * on directories made for the purpose.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "host/trust/system_path.h"
#include "service/ods_com/qvutil_library.h"
#include "testing/testing.h"

namespace qvutil_library_test {

namespace fs = std::filesystem;

class QvUtilBinding : public ::testing::Test {
protected:
    // Converts a Linux path to the form the library code takes. The result is dereferenced
    // unchecked, so the path must be one that can be converted.
    static std::u16string system(const fs::path& p) { return *host::trust::system_path_from_linux(p); }
    halvo::testing::PrivateRoot root_;
};

// The program's folder holds the signed library: it is loaded, attached and bound.
TEST_F(QvUtilBinding, InitializeBindsTheProgramsLibrary) {
    QvUtilLibrary lib;
    // Before Initialize a getter returns null, so callers must bind first.
    EXPECT_EQ(lib.QvCreateTask(), nullptr);
    ASSERT_EQ(lib.Initialize(), 0u);
    EXPECT_NE(lib.QvModulePathFromCLSIDW(), nullptr);
    EXPECT_NE(lib.QvCreateTask(), nullptr);
    EXPECT_NE(lib.QvDeleteTask(), nullptr);
    EXPECT_NE(lib.QvIsFullScreen(), nullptr);
    EXPECT_NE(lib.QvBeginFSMonitor(), nullptr);
    EXPECT_NE(lib.QvEndFSMonitor(), nullptr);
    EXPECT_NE(lib.QvBeginCSMonitor(), nullptr);
    EXPECT_NE(lib.QvEndCSMonitor(), nullptr);
    EXPECT_NE(lib.IsCSModeOn(), nullptr);
    // Attached: it answers from this program's registry.
    WCHAR path[260];
    EXPECT_EQ(lib.QvModulePathFromCLSIDW()(u"{00000000-0000-0000-0000-0000000000AB}", path, sizeof path),
              static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(QvUtilBinding, AFolderWithoutTheLibraryOrWithAnUnsignedCopyGivesNone) {
    halvo::testing::TempDir empty{"qvutil-none"}, unsigned_copy{"qvutil-unsigned"};
    fs::copy_file(halvo::testing::test_binary_dir() / "libQvUtil.so", unsigned_copy / "libQvUtil.so");
    QvUtilLibrary lib;
    EXPECT_EQ(lib.Load(system(empty.path()).c_str()), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    const DWORD verdict = lib.Load(system(unsigned_copy.path()).c_str());
    EXPECT_NE(verdict, 0u);
    // The file was found but refused, which must be distinguishable from a missing library.
    EXPECT_NE(verdict, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(QvUtilBinding, TheHighestVersionFolderWins) {
    halvo::testing::TempDir dir{"qvutil-versions"};
    // Parts compare as numbers: 10 beats 9, though "1,9,99,99" sorts after "1,10,0,0" as text.
    // "2,0,0" would win on its first part but has only three, so it is passed over.
    for (const char* name : {"1,2,3,4", "1,10,0,0", "1,9,99,99", "2,0,0"}) fs::create_directory(dir / name);
    halvo::testing::write_file(dir / "9,9,9,9", "a file, not a folder");
    std::u16string found;
    ASSERT_TRUE(halvo::detail::find_highest_version_folder(system(dir.path()), found));
    EXPECT_EQ(found, system(dir.path()) + u"\\1,10,0,0");
    halvo::testing::TempDir none{"qvutil-no-versions"};
    EXPECT_FALSE(halvo::detail::find_highest_version_folder(system(none.path()), found));
}

}  // namespace qvutil_library_test
