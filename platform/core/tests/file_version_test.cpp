/*
 * Checks reading version texts from a file's resources and finding system files through the
 * shell's system folder. The fixture DLL beside the test binary supplies known values in two
 * translations. A private root supplies the system's kernel32.dll, and FlakyShell stands in for a
 * shell that fails at first.
 */
#include <unistd.h>

#include "host/path/drives.h"
#include "host/paths/shell.h"
#include "host/text/utf.h"
#include "host/win/errors.h"
#include "platform/core/file_version.h"
#include "testing/testing.h"

namespace file_version_test {

// A failed conversion is reported as a test failure but does not stop the test; the path is
// returned all the same.
std::u16string win_of(const std::filesystem::path& p) {
    std::error_code ec;
    host::WinPath w = host::path::to_windows(host::LinuxPath(p), ec);
    EXPECT_FALSE(ec) << p;
    return w.str();
}

std::u16string fixture() { return win_of(halvo::testing::test_binary_dir() / "core_version_fixture.dll"); }

std::string narrow(std::u16string_view s) { return host::text::to_utf8(s); }

// Fails until told otherwise, then gives a folder; counts the questions.
struct FlakyShell : Keelbase::ShlObjAPI {
    // While this is empty the shell answers E_FAIL.
    std::u16string folder;
    int calls = 0;
    HRESULT get_known_folder_path(REFKNOWNFOLDERID id, DWORD, HANDLE, PWSTR* path) override {
        ++calls;
        EXPECT_EQ(id, FOLDERID_System);
        *path = nullptr;
        if (folder.empty()) return E_FAIL;
        *path = static_cast<PWSTR>(std::calloc(folder.size() + 1, sizeof(WCHAR)));
        // The copy leaves out the terminator; calloc has already zeroed the extra character.
        std::copy(folder.begin(), folder.end(), *path);
        return S_OK;
    }
};

// Runs with the process's current folder moved for the scope.
struct InFolder {
    // Initialized before the constructor's body runs, so it holds the folder from before the move.
    std::filesystem::path old = std::filesystem::current_path();
    explicit InFolder(const std::filesystem::path& p) { std::filesystem::current_path(p); }
    ~InFolder() { std::filesystem::current_path(old); }
};

}  // namespace file_version_test

// Each name is searched through the translations in order, and a missing or empty name gives an
// empty text, not an error.
TEST(CoreFileVersion, ValuesComeFromTheFirstTranslationThatHasThem) {
    Keelbase::FileVersionInfo info;
    ASSERT_TRUE(info.load(file_version_test::fixture()));
    const std::pair<const char16_t*, const char*> cases[] = {
        {u"CompanyName", "Second Translation Ltd"},  // only the second translation has it
        {u"ProductVersion", "3.1 (de)"},             // both have it: the first wins
        {u"FileVersion", "3.1.4.1"},
        {u"NoSuchValue", ""},
        {u"", ""},
    };
    for (auto [name, value] : cases)
        EXPECT_EQ(file_version_test::narrow(info.query_value(name)), value) << file_version_test::narrow(name);
}

TEST(CoreFileVersion, LoadsOnce) {
    Keelbase::FileVersionInfo unloaded;
    EXPECT_EQ(unloaded.query_value(u"FileVersion"), u"");

    Keelbase::FileVersionInfo info;
    halvo::testing::TempDir dir;
    halvo::testing::write_file(dir / "plain.txt", "no resources here");
    EXPECT_FALSE(info.load(file_version_test::win_of(dir / "missing.dll")));
    EXPECT_FALSE(info.load(file_version_test::win_of(dir / "plain.txt")));
    EXPECT_EQ(info.query_value(u"FileVersion"), u"");
    // A failed load leaves the object free to load another file.
    ASSERT_TRUE(info.load(file_version_test::fixture()));
    // Loaded once: another file is refused and the first one's values stay.
    Keelbase::SystemFileVersionInfo sys;
    // system_folder() ends with a backslash, so the file name can be appended directly.
    EXPECT_FALSE(info.load(sys.system_folder() + u"kernel32.dll"));
    EXPECT_EQ(file_version_test::narrow(info.query_value(u"FileVersion")), "3.1.4.1");
}

TEST(CoreFileVersion, SystemKernel32IsTheStandIn) {
    halvo::testing::PrivateRoot root;
    // A kernel32.dll in the current folder is not the system's.
    halvo::testing::TempDir dir;
    // The copy carries the fixture's ProductVersion, "3.1 (de)", so picking it up by mistake would
    // show in the version check below.
    std::filesystem::copy_file(halvo::testing::test_binary_dir() / "core_version_fixture.dll", dir / "kernel32.dll");
    // Declared after the temporary folder, so the process leaves that folder before it is removed.
    file_version_test::InFolder cwd(dir.path());

    Keelbase::SystemFileVersionInfo info;
    WCHAR sys[MAX_PATH];
    UINT n = GetSystemDirectoryW(sys, MAX_PATH);
    // GetSystemDirectoryW gives the length without the zero and a path without a final backslash,
    // so one is added for the comparison.
    EXPECT_EQ(file_version_test::narrow(info.system_folder()), file_version_test::narrow(std::u16string(sys, n) + u"\\"));
    ASSERT_TRUE(info.load(u"kernel32.dll"));
    EXPECT_EQ(file_version_test::narrow(info.query_value(u"ProductVersion")), "10.0.19045.0");
    EXPECT_EQ(file_version_test::narrow(info.query_value(u"OriginalFilename")), "kernel32.dll");
}

// A failed answer yields a bare backslash and is not remembered, so two calls ask twice. The first
// good answer is kept: the third call asks again, the fourth does not, and the count stays at 3.
TEST(CoreFileVersion, SystemFolderIsAskedUntilTheShellAnswers) {
    auto shell = std::make_shared<file_version_test::FlakyShell>();
    Keelbase::SystemFileVersionInfo info(shell);
    EXPECT_EQ(info.system_folder(), u"\\");
    EXPECT_EQ(info.system_folder(), u"\\");
    EXPECT_EQ(shell->calls, 2);
    shell->folder = u"C:\\Windows\\System32";
    EXPECT_EQ(info.system_folder(), u"C:\\Windows\\System32\\");
    EXPECT_EQ(info.system_folder(), u"C:\\Windows\\System32\\");
    EXPECT_EQ(shell->calls, 3);
}
