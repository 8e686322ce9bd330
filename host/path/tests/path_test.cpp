#include "host/path/path.h"
#include "host/win/errors.h"

namespace path_test {
using host::path::PathForm;
namespace hp = host::path;

// One path and the pieces expected from it. The pieces keep the spelling of the input, including
// its slashes and letter case.
struct FormCase {
    std::u16string_view in;
    PathForm form;
    std::u16string_view root, name, ext, parent;
};
}  // namespace path_test

TEST(WinPathOps, FormsRootsAndParts) {
    using namespace path_test;
    const FormCase cases[] = {
        {u"C:", PathForm::DriveRelative, u"C:", u"", u"", u"C:"},
        {u"C:\\", PathForm::DriveAbsolute, u"C:\\", u"", u"", u"C:\\"},
        {u"C:foo", PathForm::DriveRelative, u"C:", u"foo", u"", u"C:"},
        {u"c:\\dir\\file.txt", PathForm::DriveAbsolute, u"c:\\", u"file.txt", u".txt", u"c:\\dir"},
        {u"C:\\dir\\", PathForm::DriveAbsolute, u"C:\\", u"", u"", u"C:\\"},
        {u"C:\\a.b\\c", PathForm::DriveAbsolute, u"C:\\", u"c", u"", u"C:\\a.b"},
        {u"\\\\?\\C:\\a", PathForm::RootLocalDevice, u"\\\\?\\C:\\", u"a", u"", u"\\\\?\\C:\\"},
        {u"\\\\?\\UNC\\srv\\sh\\x.y", PathForm::RootLocalDevice, u"\\\\?\\UNC\\srv\\sh\\", u"x.y", u".y",
         u"\\\\?\\UNC\\srv\\sh\\"},
        {u"\\\\?\\C:\\a/b", PathForm::RootLocalDevice, u"\\\\?\\C:\\", u"a/b", u"", u"\\\\?\\C:\\"},
        {u"\\\\server\\share\\x", PathForm::Unc, u"\\\\server\\share\\", u"x", u"", u"\\\\server\\share\\"},
        {u"//server/share/x/y", PathForm::Unc, u"//server/share/", u"y", u"", u"//server/share/x"},
        {u"\\\\server\\share", PathForm::Unc, u"\\\\server\\share", u"", u"", u"\\\\server\\share"},
        {u"\\\\.\\C:\\x", PathForm::LocalDevice, u"\\\\.\\C:\\", u"x", u"", u"\\\\.\\C:\\"},
        {u"\\\\.\\pipe\\name", PathForm::LocalDevice, u"\\\\.\\pipe\\", u"name", u"", u"\\\\.\\pipe\\"},
        {u"\\top\\x", PathForm::Rooted, u"\\", u"x", u"", u"\\top"},
        {u"a\\..\\..\\b", PathForm::Relative, u"", u"b", u"", u"a\\..\\.."},
        {u"file.tar.gz", PathForm::Relative, u"", u"file.tar.gz", u".gz", u""},
        {u".bashrc", PathForm::Relative, u"", u".bashrc", u".bashrc", u""},
        {u"name.", PathForm::Relative, u"", u"name.", u".", u""},
        {u"", PathForm::Empty, u"", u"", u"", u""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.in.begin(), c.in.end()));
        EXPECT_EQ(hp::form(c.in), c.form);
        EXPECT_EQ(hp::root(c.in), c.root);
        EXPECT_EQ(hp::file_name(c.in), c.name);
        EXPECT_EQ(hp::extension(c.in), c.ext);
        EXPECT_EQ(hp::parent(c.in), c.parent);
    }
    EXPECT_EQ(hp::stem(u"C:\\x\\file.tar.gz"), u"file.tar");
    // The whole of .bashrc is its extension, so nothing is left for the stem.
    EXPECT_EQ(hp::stem(u".bashrc"), u"");
    auto unc = hp::analyze(u"\\\\?\\UNC\\Srv\\Share\\x");
    EXPECT_EQ(unc.long_form, hp::LongForm::Unc);
    EXPECT_EQ(unc.server, u"Srv");
    EXPECT_EQ(unc.share, u"Share");
    EXPECT_TRUE(hp::is_unc(u"\\\\s\\sh"));
    EXPECT_TRUE(hp::is_unc(u"\\\\?\\UNC\\s\\sh"));
    EXPECT_FALSE(hp::is_unc(u"\\\\?\\C:\\x"));
    EXPECT_TRUE(hp::is_absolute(u"C:\\"));
    // C: alone depends on that drive's current folder and \x on the current drive, so neither is
    // absolute.
    EXPECT_FALSE(hp::is_absolute(u"C:"));
    EXPECT_FALSE(hp::is_absolute(u"\\x"));
    EXPECT_TRUE(hp::is_root(u"C:\\"));
    EXPECT_TRUE(hp::is_root(u"\\\\s\\sh\\"));
    EXPECT_FALSE(hp::is_root(u"C:\\a"));
}

TEST(WinPathOps, FullPathNormalises) {
    struct Case {
        std::u16string_view in;
        // The current folder to resolve against. Without one, a relative path stays relative and
        // keeps the ".." steps it cannot resolve.
        std::optional<std::u16string_view> cur;
        std::u16string_view out;
    };
    const std::u16string_view cur = u"C:\\cur\\dir";
    // With the current folder C:\cur\dir, a\..\..\b becomes C:\cur\dir\a\..\..\b; the two ".."
    // remove a and dir, leaving C:\cur\b. A drive-relative path uses the current folder only when
    // the drives match, so D:foo becomes D:\foo. Trailing dots and spaces are cut from names,
    // which empties "..." but leaves the separator before it, while a final "." takes its
    // separator with it.
    const Case cases[] = {
        {u"C:\\a\\.\\b\\..\\c", {}, u"C:\\a\\c"},
        {u"C:/a//b", {}, u"C:\\a\\b"},
        {u"C:\\..\\..", {}, u"C:\\"},
        {u"C:\\a\\b.", {}, u"C:\\a\\b"},
        {u"C:\\a\\b. . ", {}, u"C:\\a\\b"},
        {u"C:\\a.\\b", {}, u"C:\\a\\b"},
        {u"C:\\a\\...", {}, u"C:\\a\\"},
        {u"C:\\a\\", {}, u"C:\\a\\"},
        {u"C:\\a\\.", {}, u"C:\\a"},
        {u"\\\\server\\share\\..\\..\\x", {}, u"\\\\server\\share\\x"},
        {u"//server/share/a/./b", {}, u"\\\\server\\share\\a\\b"},
        {u"\\\\?\\C:\\a\\..\\b.", {}, u"\\\\?\\C:\\a\\..\\b."},
        {u"\\\\.\\C:\\a\\..\\..\\b", {}, u"\\\\.\\C:\\b"},
        {u"a\\..\\..\\b", {}, u"..\\b"},
        {u"a\\..\\..\\b", cur, u"C:\\cur\\b"},
        {u"C:foo", {}, u"C:\\foo"},
        {u"C:foo", cur, u"C:\\cur\\dir\\foo"},
        {u"c:foo", cur, u"C:\\cur\\dir\\foo"},
        {u"D:foo", cur, u"D:\\foo"},
        {u"C:", cur, u"C:\\cur\\dir"},
        {u"\\x\\y", cur, u"C:\\x\\y"},
        {u"\\x\\y", {}, u"\\x\\y"},
        {u"x", u"\\\\srv\\sh\\d", u"\\\\srv\\sh\\d\\x"},
        {u"\\x", u"\\\\srv\\sh\\d", u"\\\\srv\\sh\\x"},
        {u".", {}, u"."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.in.begin(), c.in.end()));
        std::error_code ec;
        EXPECT_EQ(host::path::full_path(c.in, c.cur, ec), c.out);
        EXPECT_FALSE(ec);
    }
    std::error_code ec;
    host::path::full_path(u"", std::nullopt, ec);
    EXPECT_EQ(ec.value(), static_cast<int>(ERROR_INVALID_NAME));
    // Longer than the 32,767 characters a Windows path may have; the result is empty, not cut.
    std::u16string huge = u"C:\\" + std::u16string(40000, u'a');
    EXPECT_TRUE(host::path::full_path(huge, std::nullopt, ec).empty());
    EXPECT_EQ(ec.value(), static_cast<int>(ERROR_FILENAME_EXCED_RANGE));
}

// Unlike full_path, this keeps a trailing dot in a name, as in b., and turns empty input into a
// single backslash instead of failing.
TEST(WinPathOps, CanonicalizeIsTextual) {
    EXPECT_EQ(host::path::canonicalize(u"A:\\name_1\\.\\name_2\\..\\name_3"), u"A:\\name_1\\name_3");
    EXPECT_EQ(host::path::canonicalize(u"C:\\.."), u"C:\\");
    EXPECT_EQ(host::path::canonicalize(u"C:\\a\\"), u"C:\\a\\");
    EXPECT_EQ(host::path::canonicalize(u"C:\\a\\b\\.."), u"C:\\a");
    EXPECT_EQ(host::path::canonicalize(u"C:\\a\\b."), u"C:\\a\\b.");
    EXPECT_EQ(host::path::canonicalize(u"..\\a"), u"..\\a");
    EXPECT_EQ(host::path::canonicalize(u""), u"\\");
}

TEST(WinPathOps, CombineCompareAndFolders) {
    namespace hp = host::path;
    // A rooted second part keeps only the root of the first, be it a drive or a share. A
    // drive-relative one is joined if the drives match (c:b) and otherwise returned unchanged
    // (D:b), since nothing here tells D's current folder. No separator is put after a bare C:,
    // because C:\b would be a different path from C:b.
    EXPECT_EQ(hp::combine(u"C:\\a", u"b"), u"C:\\a\\b");
    EXPECT_EQ(hp::combine(u"C:\\a\\", u"b"), u"C:\\a\\b");
    EXPECT_EQ(hp::combine(u"C:\\a", u"\\b"), u"C:\\b");
    EXPECT_EQ(hp::combine(u"C:\\a", u"D:\\b"), u"D:\\b");
    EXPECT_EQ(hp::combine(u"C:\\a", u"c:b"), u"C:\\a\\b");
    EXPECT_EQ(hp::combine(u"C:\\a", u"D:b"), u"D:b");
    EXPECT_EQ(hp::combine(u"C:", u"b"), u"C:b");
    EXPECT_EQ(hp::combine(u"\\\\s\\sh\\a", u"\\b"), u"\\\\s\\sh\\b");
    EXPECT_EQ(hp::combine(u"C:\\a", u""), u"C:\\a");
    EXPECT_EQ(hp::combine(u"", u"b"), u"b");

    // Folders match by whole components and without regard to case, a folder contains itself, and
    // a trailing separator on the folder makes no difference.
    EXPECT_TRUE(hp::starts_with_folder(u"C:\\A\\b", u"c:\\a"));
    EXPECT_TRUE(hp::starts_with_folder(u"C:\\a", u"C:\\a\\"));
    EXPECT_TRUE(hp::starts_with_folder(u"C:\\x", u"C:\\"));
    EXPECT_FALSE(hp::starts_with_folder(u"C:\\ab", u"C:\\a"));
    EXPECT_FALSE(hp::starts_with_folder(u"C:\\a", u"C:\\a\\b"));

    EXPECT_EQ(host::WinPath(u"C:\\Dir\\\u00C9t\u00E9"), host::WinPath(u"c:\\DIR\\\u00E9T\u00C9"));
    EXPECT_NE(host::WinPath(u"C:\\a"), host::WinPath(u"C:\\a\\"));
    // Paths that compare equal must hash alike, or a hashed container would miss an entry spelled
    // in another case.
    EXPECT_EQ(host::WinPathHash{}(host::WinPath(u"C:\\Dir")), host::WinPathHash{}(host::WinPath(u"c:\\dir")));
    EXPECT_EQ((host::WinPath(u"C:\\a") / u"b").str(), u"C:\\a\\b");

    EXPECT_EQ(hp::without_trailing_separator(u"C:\\a\\\\"), u"C:\\a");
    EXPECT_EQ(hp::without_trailing_separator(u"C:\\"), u"C:\\");
    EXPECT_EQ(hp::without_trailing_separator(u"\\\\s\\sh\\"), u"\\\\s\\sh\\");
    EXPECT_EQ(hp::strip_long_prefix(u"\\\\?\\C:\\a"), u"C:\\a");
    EXPECT_EQ(hp::strip_long_prefix(u"\\\\?\\UNC\\s\\sh\\a"), u"\\\\s\\sh\\a");
    EXPECT_EQ(hp::add_long_prefix(u"C:/a"), u"\\\\?\\C:\\a");
    EXPECT_EQ(hp::add_long_prefix(u"\\\\s\\sh\\a"), u"\\\\?\\UNC\\s\\sh\\a");
    EXPECT_EQ(hp::add_long_prefix(u"rel"), u"rel");
}

TEST(LinuxPathOps, Parts) {
    // A trailing slash is ignored, so the name is still "b" and the parent is /a.
    host::LinuxPath p("/a/b/");
    EXPECT_EQ(p.file_name(), "b");
    EXPECT_EQ(p.parent().str(), "/a");
    EXPECT_EQ(host::LinuxPath("/a").parent().str(), "/");
    EXPECT_EQ(host::LinuxPath("/").parent().str(), "/");
    EXPECT_EQ(host::LinuxPath("/").file_name(), "");
    // An absolute right side is placed under the left one, where std::filesystem::path would let
    // it replace the left.
    EXPECT_EQ((host::LinuxPath("/a") / "/b").str(), "/a/b");
    EXPECT_EQ((host::LinuxPath("/") / "b").str(), "/b");
    EXPECT_EQ(host::LinuxPath("/x").fs(), std::filesystem::path("/x"));
}
