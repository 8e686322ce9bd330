/*
 * Checks folder listing in two layers: the reader that yields entries with their stat data, and
 * the Win32 find calls that turn names, attributes and patterns into Windows form. A fixture fills
 * a temporary folder with entries that block, loop or lead nowhere when opened or followed. A
 * helper walks a search from start to close and returns a map keyed by name, so the tests do not
 * depend on listing order. The last test runs the wildcard matcher by itself on a table of cases.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "host/fs/fileapi.h"
#include "host/fs/fileio.h"
#include "host/fs/tests/fs_test_util.h"
#include "host/path/drives.h"
#include "host/text/utf.h"
#include "host/win/errors.h"
#include "testing/testing.h"

namespace enumerate_test {
namespace fs = std::filesystem;

using fs_test_util::win_of;

// Copies up to the first NUL, so whatever lies behind the name in the fixed array stays out of the
// map key.
std::u16string name_of(const WIN32_FIND_DATAW& d) { return std::u16string(d.cFileName); }

// Everything a folder listing must survive.
struct Folder {
    halvo::testing::TempDir dir{"halvo-fs-enum"};
    int sock = -1;
    Folder() {
        halvo::testing::write_file(dir / "file.txt", "12345");
        halvo::testing::write_file(dir / "Other.TXT", "x");
        // A colon is legal in a Linux name but not in a Windows one, so this entry has to be
        // listed under a translated name.
        halvo::testing::write_file(dir / "a:b", "colon");
        fs::create_directory(dir / "sub");
        // A plain blocking open of a FIFO for reading waits for a writer, so code that opened this
        // entry that way would hang.
        EXPECT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
        sock = fs_test_util::bind_socket(dir / "sock");
        // The two links name each other, so following either one ends in an error instead of a
        // file.
        fs::create_symlink("loop_b", dir / "loop_a");
        fs::create_symlink("loop_a", dir / "loop_b");
        fs::create_symlink("nowhere", dir / "dangling");
        fs::create_directory_symlink("sub", dir / "dirlink");
        ::chmod((dir / "Other.TXT").c_str(), 0444);
    }
    // The body runs before the members are destroyed, so the socket is closed before the temporary
    // folder goes.
    ~Folder() {
        if (sock >= 0) ::close(sock);
    }
    std::u16string win() const { return win_of(dir.path()); }
};

// Sets error, when given, to 0 after a full walk, or to the code of a failed search, and then the
// map is empty. A name returned twice would collapse into one entry.
std::map<std::u16string, WIN32_FIND_DATAW> list(const std::u16string& pattern, DWORD* error = nullptr) {
    std::map<std::u16string, WIN32_FIND_DATAW> out;
    WIN32_FIND_DATAW d;
    HANDLE h = FindFirstFileW(pattern.c_str(), &d);
    if (h == INVALID_HANDLE_VALUE) {
        if (error) *error = GetLastError();
        return out;
    }
    // FindFirstFileW has already filled d with the first match, so it is stored before the next
    // one is asked for.
    do out[name_of(d)] = d;
    while (FindNextFileW(h, &d));
    // Read before FindClose, which could change the last error. It tells a finished walk from one
    // that broke off.
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    EXPECT_TRUE(FindClose(h));
    if (error) *error = 0;
    return out;
}
}  // namespace enumerate_test

TEST(FsEnumerate, ReaderNeverFollowsOrOpensEntries) {
    using namespace enumerate_test;
    Folder f;
    host::fs::DirectoryReader r;
    std::error_code ec;
    ASSERT_TRUE(r.open(host::LinuxPath(f.dir.path()), false, ec));
    std::map<std::string, std::uint32_t> modes;
    for (const auto& e : r) {
        ASSERT_TRUE(e.has_stat) << e.name;
        modes[e.name] = e.st.mode & S_IFMT;
    }
    EXPECT_FALSE(r.error());
    // Three files, one folder, the FIFO, the socket and four links make ten; "." and ".." would
    // have made twelve.
    EXPECT_EQ(modes.size(), 10u);
    EXPECT_EQ(modes["fifo"], static_cast<std::uint32_t>(S_IFIFO));
    EXPECT_EQ(modes["sock"], static_cast<std::uint32_t>(S_IFSOCK));
    for (const char* link : {"loop_a", "loop_b", "dangling", "dirlink"})
        EXPECT_EQ(modes[link], static_cast<std::uint32_t>(S_IFLNK)) << link;
    EXPECT_EQ(modes["sub"], static_cast<std::uint32_t>(S_IFDIR));

    // A link as the folder itself is not followed unless asked.
    EXPECT_FALSE(r.open(host::LinuxPath(f.dir / "dirlink"), false, ec));
    EXPECT_TRUE(r.open(host::LinuxPath(f.dir / "dirlink"), true, ec));
}

TEST(FsEnumerate, FindFirstFileListsEverythingWithWindowsAttributes) {
    using namespace enumerate_test;
    Folder f;
    auto all = list(f.win() + u"\\*");
    std::set<std::u16string> names;
    for (const auto& [n, d] : all) names.insert(n);
    // The colon is 0x3A and comes back as 0xF000 + 0x3A = U+F03A.
    EXPECT_EQ(names, (std::set<std::u16string>{u".", u"..", u"file.txt", u"Other.TXT", u"a\uF03Ab", u"sub", u"fifo",
                                               u"sock", u"loop_a", u"loop_b", u"dangling", u"dirlink"}));
    EXPECT_EQ(all[u"file.txt"].dwFileAttributes, FILE_ATTRIBUTE_ARCHIVE);
    EXPECT_EQ(all[u"file.txt"].nFileSizeLow, 5u);
    EXPECT_EQ(all[u"Other.TXT"].dwFileAttributes, FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY);
    EXPECT_EQ(all[u"sub"].dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(all[u"."].dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(all[u"fifo"].dwFileAttributes & (FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_DIRECTORY), FILE_ATTRIBUTE_SYSTEM);
    for (const char16_t* link : {u"loop_a", u"dangling", u"dirlink"}) {
        // Takes six characters, the length of the shortest name, so "dangling" is traced as
        // "dangli".
        SCOPED_TRACE(std::string(link, link + 6));
        EXPECT_EQ(all[link].dwFileAttributes, FILE_ATTRIBUTE_REPARSE_POINT);  // never a folder
        EXPECT_EQ(all[link].dwReserved0, IO_REPARSE_TAG_SYMLINK);
    }
    FILETIME ft = all[u"file.txt"].ftLastWriteTime;
    EXPECT_GT(host::win::to_u64(ft), host::win::to_u64(host::win::filetime_from_unix_seconds(1600000000)));

    // The name holding ':' comes back to the same file.
    std::u16string colon = f.win() + u"\\a\uF03Ab";
    EXPECT_EQ(GetFileAttributesW(colon.c_str()), FILE_ATTRIBUTE_ARCHIVE);

    // Patterns: DOS wildcards, without regard to case.
    auto txt = list(f.win() + u"\\*.txt");
    EXPECT_EQ(txt.size(), 2u);
    EXPECT_TRUE(txt.count(u"Other.TXT"));
    auto q = list(f.win() + u"\\FIL?.*");
    EXPECT_EQ(q.size(), 1u);
    auto one = list(f.win() + u"\\file.txt");
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one.begin()->first, u"file.txt");

    // An unmatched name in an existing folder is "file not found"; a missing folder on the way is
    // "path not found".
    DWORD err = 0;
    list(f.win() + u"\\*.none", &err);
    EXPECT_EQ(err, ERROR_FILE_NOT_FOUND);
    list(f.win() + u"\\missing.txt", &err);
    EXPECT_EQ(err, ERROR_FILE_NOT_FOUND);
    list(f.win() + u"\\nofolder\\*", &err);
    EXPECT_EQ(err, ERROR_PATH_NOT_FOUND);
    list(u"C:\\proc\\*", &err);
    EXPECT_EQ(err, ERROR_ACCESS_DENIED);  // not a volume: never listed

    // An empty folder gives only "." and "..".
    EXPECT_EQ(list(f.win() + u"\\sub\\*.*").size(), 2u);
    // A drive's root has no "." or "..".
    EXPECT_EQ(list(u"C:\\*").count(u"."), 0u);

    // No search returned this value, so both calls must refuse it.
    EXPECT_FALSE(FindClose(reinterpret_cast<HANDLE>(0x1234)));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    WIN32_FIND_DATAW d;
    EXPECT_FALSE(FindNextFileW(reinterpret_cast<HANDLE>(0x1234), &d));
}

TEST(FsEnumerate, SpecialFilesAreNeverOpened) {
    using namespace enumerate_test;
    Folder f;
    for (const char16_t* name : {u"\\fifo", u"\\sock", u"\\loop_a"}) {
        std::u16string p = f.win() + name;
        HANDLE h = CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_EQ(h, INVALID_HANDLE_VALUE);
        EXPECT_NE(GetLastError(), ERROR_SUCCESS);
    }
    std::u16string fifo = f.win() + u"\\fifo";
    EXPECT_EQ(CreateFileW(fifo.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
}

TEST(FsEnumerate, WildcardsFollowDosRules) {
    struct Case {
        std::u16string_view pattern, name;
        bool match;
    };
    const Case cases[] = {
        {u"*", u"anything.at.all", true},  {u"*.*", u"noext", true},     {u"*.txt", u"a.TXT", true},
        {u"*.txt", u"a.txt.bak", false},   {u"*.txt", u"a.b.txt", true}, {u"*.", u"noext", true},
        {u"*.", u"a.b", false},            {u"foo.*", u"foo", true},     {u"foo.*", u"foo.bar", true},
        {u"a??", u"a", true},              {u"a??", u"abc", true},       {u"a??", u"abcd", false},
        {u"a?c", u"a.c", false},           {u"?", u"x", true},           {u"*abc*", u"xxabcxx", true},
        {u"*a*a*a*a*b", u"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
        {u"\u00E9*", u"\u00C9t\u00E9", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(host::fs::wildcard_match(c.pattern, c.name), c.match)
            << std::string(c.pattern.begin(), c.pattern.end()) << " / " << std::string(c.name.begin(), c.name.end());
    // The third argument turns on case: the same pair matches in the table.
    EXPECT_FALSE(host::fs::wildcard_match(u"*.txt", u"a.TXT", true));
}
