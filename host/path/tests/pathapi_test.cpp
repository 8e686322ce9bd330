/*
 * Checks the Win32-shaped functions as a caller uses them: through raw buffers, returned pointers,
 * lengths and the last error. The Path* tests edit MAX_PATH buffers in place and confirm that an
 * oversized result fails without leaving a shortened path. The Get* tests depend on two lengths,
 * without the NUL on success and with it when the buffer is too small. The final test changes the
 * process's current folder and TMPDIR, and puts both back.
 */
#include <unistd.h>

#include <cstdlib>

#include "host/path/drives.h"
#include "host/path/pathapi.h"
#include "host/text/utf.h"
#include "host/win/errors.h"
#include "testing/testing.h"

namespace pathapi_test {
std::u16string str(const WCHAR* p) { return std::u16string(p, host::text::wcslen16(p)); }

// Restores the process's current folder when it goes.
struct KeepCwd {
    std::filesystem::path saved = std::filesystem::current_path();
    ~KeepCwd() { std::filesystem::current_path(saved); }
};
}  // namespace pathapi_test

TEST(PathApi, FindFileNameAndExtension) {
    using pathapi_test::str;
    EXPECT_EQ(str(PathFindFileNameW(u"C:\\dir\\file.txt")), u"file.txt");
    // A trailing backslash stays with the last folder, unlike host::path::file_name, which returns
    // an empty name here.
    EXPECT_EQ(str(PathFindFileNameW(u"C:\\dir\\")), u"dir\\");
    EXPECT_EQ(str(PathFindFileNameW(u"C:\\")), u"C:\\");
    EXPECT_EQ(str(PathFindFileNameW(u"C:file")), u"file");
    EXPECT_EQ(str(PathFindExtensionW(u"C:\\x\\file.tar.gz")), u".gz");
    EXPECT_EQ(str(PathFindExtensionW(u".bashrc")), u".bashrc");
    EXPECT_EQ(str(PathFindExtensionW(u"C:\\a.b\\c")), u"");
    // A space after the last dot means there is no extension.
    EXPECT_EQ(str(PathFindExtensionW(u"name.with space")), u"");
    // Kept in a variable because the check below compares addresses, so both sides must use the
    // same string.
    const WCHAR* p = u"noext";
    EXPECT_EQ(PathFindExtensionW(p), p + 5);  // points at the terminator
    EXPECT_EQ(str(PathSkipRootW(u"\\\\srv\\sh\\a\\b")), u"a\\b");
    EXPECT_EQ(PathSkipRootW(u"rel\\a"), nullptr);
}

TEST(PathApi, Predicates) {
    EXPECT_TRUE(PathIsRelativeW(u"a\\b"));
    EXPECT_TRUE(PathIsRelativeW(u""));
    // Not relative here, although host::path::is_absolute is also false for \x: a leading
    // backslash or a drive letter is enough to answer FALSE.
    EXPECT_FALSE(PathIsRelativeW(u"\\a"));
    EXPECT_FALSE(PathIsRelativeW(u"C:a"));
    EXPECT_FALSE(PathIsRelativeW(u"C:\\a"));
    EXPECT_TRUE(PathIsUNCW(u"\\\\server\\share"));
    EXPECT_TRUE(PathIsUNCW(u"\\\\?\\UNC\\server\\share"));
    EXPECT_FALSE(PathIsUNCW(u"\\\\?\\C:\\x"));
    EXPECT_FALSE(PathIsUNCW(u"C:\\x"));
    EXPECT_TRUE(PathIsRootW(u"C:\\"));
    EXPECT_TRUE(PathIsRootW(u"\\"));
    EXPECT_FALSE(PathIsRootW(u"C:\\a"));
}

TEST(PathApi, EditingWithinMaxPath) {
    using pathapi_test::str;
    WCHAR buf[MAX_PATH];
    EXPECT_EQ(PathCombineW(buf, u"C:\\a\\b", u"..\\c"), buf);
    EXPECT_EQ(str(buf), u"C:\\a\\c");
    EXPECT_EQ(str(PathCombineW(buf, u"C:\\a", u"\\x")), u"C:\\x");
    EXPECT_EQ(str(PathCombineW(buf, u"C:\\a", u"D:\\y")), u"D:\\y");

    struct Case {
        std::u16string_view in, out;
        BOOL changed;
    };
    const Case specs[] = {
        {u"C:\\a\\b", u"C:\\a", TRUE}, {u"C:\\a", u"C:\\", TRUE},     {u"C:\\", u"C:\\", FALSE},
        {u"C:\\a\\b\\", u"C:\\a\\b", TRUE}, {u"a", u"", TRUE},        {u"\\\\s\\sh\\x", u"\\\\s\\sh\\", TRUE},
        {u"\\\\s\\sh", u"\\\\s\\sh", FALSE},
    };
    for (const auto& c : specs) {
        std::u16string s(c.in);
        // The function edits in place and expects room for MAX_PATH characters; the added units
        // are NULs, so the text stays terminated.
        s.resize(MAX_PATH);
        EXPECT_EQ(PathRemoveFileSpecW(s.data()), c.changed);
        EXPECT_EQ(str(s.data()), c.out);
    }

    WCHAR p[MAX_PATH] = u"C:\\dir";
    // The leading backslash of the added part is dropped, whereas PathCombineW above takes it as a
    // jump to the root.
    EXPECT_TRUE(PathAppendW(p, u"\\sub\\file"));
    EXPECT_EQ(str(p), u"C:\\dir\\sub\\file");
    PathAddBackslashW(p);
    EXPECT_EQ(str(p), u"C:\\dir\\sub\\file\\");
    PathRemoveBackslashW(p);
    EXPECT_EQ(str(p), u"C:\\dir\\sub\\file");
    WCHAR r[MAX_PATH] = u"C:\\";
    PathRemoveBackslashW(r);
    EXPECT_EQ(str(r), u"C:\\");
    EXPECT_TRUE(PathStripToRootW(p));
    EXPECT_EQ(str(p), u"C:\\");
}

TEST(PathApi, TooLongForItsBufferFailsCleanly) {
    using pathapi_test::str;
    // The folder has 203 characters, so with a separator and the 100 of the file name the result
    // is 304, past MAX_PATH (260).
    std::u16string dir = u"C:\\" + std::u16string(200, u'd');
    std::u16string file(100, u'f');
    WCHAR buf[MAX_PATH];
    buf[0] = u'x';
    // Cleared first so that the error read below must come from this call.
    SetLastError(0);
    EXPECT_EQ(PathCombineW(buf, dir.c_str(), file.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
    EXPECT_EQ(buf[0], 0);  // empty, never a cut path

    std::u16string p = dir;
    p.resize(MAX_PATH);
    EXPECT_FALSE(PathAppendW(p.data(), file.c_str()));
    EXPECT_EQ(str(p.data()), dir);  // left as it was

    std::u16string longsrc = u"C:\\" + std::u16string(300, u'a');
    EXPECT_FALSE(PathCanonicalizeW(buf, longsrc.c_str()));
    EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);

    // Get*: the size needed, with the NUL; the buffer is not touched.
    WCHAR small[8] = u"keep";
    DWORD need = GetFullPathNameW(u"C:\\a\\..\\folder\\file.txt", 8, small, nullptr);
    EXPECT_EQ(need, std::u16string_view(u"C:\\folder\\file.txt").size() + 1);
    EXPECT_EQ(str(small), u"keep");
    // Exactly the size asked for: 18 characters and the NUL make 19, and the successful call then
    // returns 18.
    std::u16string exact(need, u'?');
    LPWSTR part = nullptr;
    EXPECT_EQ(GetFullPathNameW(u"C:\\a\\..\\folder\\file.txt", need, exact.data(), &part), need - 1);
    EXPECT_EQ(str(exact.data()), u"C:\\folder\\file.txt");
    ASSERT_NE(part, nullptr);
    EXPECT_EQ(str(part), u"file.txt");
    // The path ends in a backslash and so has no file part; the pointer set by the previous call
    // has to be reset to null.
    EXPECT_EQ(GetFullPathNameW(u"C:\\folder\\", need, exact.data(), &part), 10u);
    EXPECT_EQ(part, nullptr);
}

TEST(PathApi, CurrentFolderAndTempPath) {
    using pathapi_test::str;
    // Declared before anything changes the current folder, since it records the folder on
    // construction.
    pathapi_test::KeepCwd keep;
    halvo::testing::TempDir dir;
    std::error_code ec;
    host::WinPath wdir = host::path::to_windows(host::LinuxPath(dir.path()), ec);
    ASSERT_FALSE(ec);
    ASSERT_TRUE(SetCurrentDirectoryW(wdir.c_str()));
    EXPECT_EQ(std::filesystem::current_path(), dir.path());

    WCHAR buf[1024];
    DWORD n = GetCurrentDirectoryW(1024, buf);
    EXPECT_EQ(str(buf), wdir.str());
    EXPECT_EQ(n, wdir.size());
    // Three characters cannot hold the path, so the result is the size needed, one more than the
    // length returned above.
    EXPECT_EQ(GetCurrentDirectoryW(3, buf), wdir.size() + 1);

    // The six extra characters are "\f.txt"; sub does not have to exist, because ".." is folded in
    // the text.
    EXPECT_EQ(GetFullPathNameW(u"sub\\..\\f.txt", 1024, buf, nullptr), wdir.size() + 6);
    EXPECT_EQ(str(buf), wdir.str() + u"\\f.txt");
    EXPECT_EQ(host::path::to_linux(host::WinPath(u"f.txt"), ec).str(), (dir.path() / "f.txt").string());

    EXPECT_FALSE(SetCurrentDirectoryW(u"C:\\no\\such\\folder\\here"));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    const char* old = std::getenv("TMPDIR");
    // Copied at once, because changing the environment may invalidate the pointer from getenv;
    // afterwards old is only tested for null.
    std::string saved = old ? old : "";
    halvo::testing::set_env("TMPDIR", dir.path().c_str());
    n = GetTempPathW(1024, buf);
    EXPECT_EQ(str(buf), wdir.str() + u"\\");
    EXPECT_EQ(GetTempPathW(2, buf), n + 1);
    // An unset variable is removed again rather than set to empty. The checks since the change are
    // EXPECT, so a failed one still reaches this point.
    if (old)
        halvo::testing::set_env("TMPDIR", saved.c_str());
    else
        halvo::testing::set_env("TMPDIR", std::nullopt);
}
