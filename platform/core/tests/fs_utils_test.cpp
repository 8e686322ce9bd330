/*
 * Checks the Keelbase path and folder functions and Orvik's PathAPI and PathSearch against real
 * files in temporary folders. A test builds its files through Linux paths, turns them into Windows
 * paths with win_of for the call, then looks at the result again from the Linux side. DriveT and
 * LinkedTree prepare the larger setups. DriveT changes the drive map and the current folder, which
 * belong to the whole process, so it puts both back when its scope ends. Output arguments are
 * often filled with a marker first, to show whether a failed call left them alone.
 */
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/fs/fileapi.h"
#include "host/path/drives.h"
#include "host/path/pathapi.h"
#include "host/text/utf.h"
#include "host/win/errors.h"
#include "platform/core/fs_utils.h"
#include "testing/testing.h"

namespace fs_utils_test {
namespace fs = std::filesystem;

// A failed conversion is reported with the path but does not stop the test; the caller goes on
// with whatever to_windows returned.
std::u16string win_of(const fs::path& p) {
    std::error_code ec;
    host::WinPath w = host::path::to_windows(host::LinuxPath(p), ec);
    EXPECT_FALSE(ec) << p;
    return w.str();
}

std::string narrow(std::u16string_view s) { return host::text::to_utf8(s); }

// A temp folder seen as drive T: and made the current folder (T:\cwd) for the scope.
struct DriveT {
    halvo::testing::TempDir dir;
    // The old map and folder are saved by the member initialisers, which run before the
    // constructor body changes either.
    host::path::DriveMap old = host::path::drive_map();
    fs::path old_cwd = fs::current_path();
    DriveT() {
        auto map = old;
        EXPECT_TRUE(map.set(u'T', dir.path().native()));
        // The map has to be in place before SetCurrentDirectoryW, which is given a T: path, and
        // cwd has to exist before it can become the current folder.
        host::path::set_drive_map(map);
        fs::create_directories(dir / "cwd");
        EXPECT_TRUE(SetCurrentDirectoryW(u"T:\\cwd"));
    }
    // This body runs before dir's own destructor, so the process has already left the temp folder
    // when dir is destroyed.
    ~DriveT() {
        fs::current_path(old_cwd);
        host::path::set_drive_map(old);
    }
};

// A tree with links that lead out of it, and what they lead to.
struct LinkedTree {
    halvo::testing::TempDir dir;
    // Both paths are built from dir, so dir must stay declared before them.
    fs::path tree = dir / "tree", outside = dir / "outside";
    LinkedTree() {
        fs::create_directories(tree / "sub" / "deeper");
        fs::create_directories(outside / "keep");
        halvo::testing::write_file(outside / "keep" / "precious.txt", "x");
        halvo::testing::write_file(outside / "file.txt", "y");
        halvo::testing::write_file(tree / "a.txt", "a");
        halvo::testing::write_file(tree / "sub" / "deeper" / "b.txt", "b");
        // This link sits one level down, so a recursive removal meets it in a subfolder and not
        // just at the top.
        fs::create_directory_symlink(outside / "keep", tree / "sub" / "dirlink");
        fs::create_symlink(outside / "file.txt", tree / "filelink");
        // The target is never created; making a symbolic link does not need one.
        fs::create_symlink(tree / "nowhere", tree / "dangling");
    }
    // precious.txt can be reached through dirlink and file.txt through filelink, so a removal that
    // followed either link would show here.
    void outside_intact() const {
        EXPECT_TRUE(fs::exists(outside / "keep" / "precious.txt"));
        EXPECT_TRUE(fs::exists(outside / "file.txt"));
    }
};

std::string bytes_of(const fs::path& p) { return halvo::testing::read_file(p); }

}  // namespace fs_utils_test

TEST(CoreFsUtils, SplitPath) {
    struct Case {
        const char16_t* path;
        // With keep set, the last backslash appears in both halves: "D:\dir\file.txt" gives
        // "D:\dir\" and "\file.txt". Without it, the backslash is in neither.
        bool keep, ok;
        const char16_t *folder, *name;
    };
    // The cut is at the last backslash, and either half may be empty: "D:\dir\" has no name, "\x"
    // no folder. Both still succeed; a path without a backslash fails.
    const Case cases[] = {
        {u"D:\\dir\\file.txt", false, true, u"D:\\dir", u"file.txt"},
        {u"D:\\dir\\file.txt", true, true, u"D:\\dir\\", u"\\file.txt"},
        {u"D:\\dir\\", false, true, u"D:\\dir", u""},
        {u"\\x", false, true, u"", u"x"},
        {u"file.txt", false, false, u"old", u"old"},
        {u"D:/dir/file.txt", false, false, u"old", u"old"},  // '/' is not looked for
        {u"", true, false, u"old", u"old"},
    };
    for (const Case& c : cases) {
        // The marker "old" comes back in the failing cases, which shows that a refused path
        // changes neither output.
        std::u16string folder = u"old", name = u"old";
        EXPECT_EQ(Keelbase::split_path(c.path, folder, c.keep, name), c.ok) << fs_utils_test::narrow(c.path);
        EXPECT_EQ(folder, c.folder);
        EXPECT_EQ(name, c.name);
    }
}

TEST(CoreFsUtils, Exists) {
    using fs_utils_test::win_of;
    fs_utils_test::LinkedTree t;
    ::mkfifo((t.tree / "fifo").c_str(), 0600);
    struct Case {
        std::u16string path;
        // Here file means something is present that is not a folder, so a fifo, a link to a folder
        // and even a dangling link count. regular looks at the link's target instead, so the
        // dangling link fails it.
        bool file, folder, regular;
    };
    const Case cases[] = {
        {win_of(t.tree / "a.txt"), true, false, true},
        {win_of(t.tree / "sub"), false, true, false},
        {win_of(t.tree / "missing"), false, false, false},
        {win_of(t.tree / "filelink"), true, false, true},  // the link's target is regular
        {win_of(t.tree / "sub" / "dirlink"), true, false, false},  // a link is no folder
        {win_of(t.tree / "dangling"), true, false, false},
        {win_of(t.tree / "fifo"), true, false, false},
        {u"", false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fs_utils_test::narrow(c.path));
        EXPECT_EQ(Keelbase::file_exists(c.path.c_str()), c.file);
        EXPECT_EQ(Keelbase::directory_exists(c.path.c_str()), c.folder);
        EXPECT_EQ(Keelbase::is_regular_file(c.path.c_str()), c.regular);
    }
    EXPECT_FALSE(Keelbase::file_exists(nullptr));
    EXPECT_FALSE(Keelbase::directory_exists(nullptr));
    EXPECT_FALSE(Keelbase::is_regular_file(nullptr));
}

// The calls build on each other: each pattern works on what the one before left in "full".
TEST(CoreFsUtils, DeleteFiles) {
    namespace fs = std::filesystem;
    using fs_utils_test::win_of;
    halvo::testing::TempDir dir;
    fs::create_directories(dir / "empty");
    fs::create_directories(dir / "full" / "sub");
    halvo::testing::write_file(dir / "full" / "a.log", "a");
    halvo::testing::write_file(dir / "full" / "b.txt", "b");
    halvo::testing::write_file(dir / "full" / "ro.log", "r");
    ::chmod((dir / "full" / "ro.log").c_str(), 0444);
    halvo::testing::write_file(dir / "full" / "sub" / "c.log", "c");

    // Four of these have no backslash, and the last has nothing after it, so none gives both a
    // folder and a name pattern.
    const char16_t* refused[] = {u"", u".", u"..", u"no-backslash", u"C:\\trailing\\"};
    for (const char16_t* p : refused) EXPECT_FALSE(Keelbase::delete_files(p, true)) << fs_utils_test::narrow(p);
    EXPECT_FALSE(Keelbase::delete_files(nullptr, true));

    EXPECT_FALSE(Keelbase::delete_files((win_of(dir / "full") + u"\\*.none").c_str(), false));  // nothing matches
    EXPECT_TRUE(Keelbase::delete_files((win_of(dir / "empty") + u"\\*.*").c_str(), false));   // "." and ".." only
    EXPECT_TRUE(fs::exists(dir / "empty"));

    // Files only, read-only ones too; folders are skipped without `recursive`.
    EXPECT_TRUE(Keelbase::delete_files((win_of(dir / "full") + u"\\*.log").c_str(), false));
    EXPECT_FALSE(fs::exists(dir / "full" / "a.log"));
    EXPECT_FALSE(fs::exists(dir / "full" / "ro.log"));
    EXPECT_TRUE(fs::exists(dir / "full" / "b.txt"));
    EXPECT_TRUE(fs::exists(dir / "full" / "sub" / "c.log"));
    // Removes b.txt, the one file left at this level. Skipping sub does not turn the result into a
    // failure.
    EXPECT_TRUE(Keelbase::delete_files((win_of(dir / "full") + u"\\*").c_str(), false));
    EXPECT_TRUE(fs::exists(dir / "full" / "sub"));
    EXPECT_TRUE(Keelbase::delete_files((win_of(dir / "full") + u"\\*").c_str(), true));
    // is_empty throws for a missing path, so this also shows that "full" itself stays when its
    // contents are deleted recursively.
    EXPECT_TRUE(fs::is_empty(dir / "full"));
}

TEST(CoreFsUtils, RemoveDirectoryTreeDoesNotFollowLinks) {
    using fs_utils_test::win_of;
    fs_utils_test::LinkedTree t;
    // The empty and dot paths are refused outright, where taking them as relative would aim at the
    // current folder or its parent.
    for (const char16_t* p : {u"", u".", u".."}) EXPECT_FALSE(Keelbase::remove_directory_tree(p));
    EXPECT_FALSE(Keelbase::remove_directory_tree(nullptr));
    EXPECT_FALSE(Keelbase::remove_directory_tree(win_of(t.tree / "a.txt").c_str()));
    // A link given as the tree is no folder: nothing happens.
    EXPECT_FALSE(Keelbase::remove_directory_tree(win_of(t.tree / "sub" / "dirlink").c_str()));
    t.outside_intact();

    ::chmod((t.tree / "sub" / "deeper").c_str(), 0555);  // a read-only folder goes too
    // For an ordinary user, mode 0555 on "deeper" forbids removing b.txt from it, so the call must
    // get past that to succeed. Root is not held back by these mode bits.
    EXPECT_TRUE(Keelbase::remove_directory_tree(win_of(t.tree).c_str()));
    EXPECT_FALSE(std::filesystem::exists(t.tree));
    t.outside_intact();
}

// A file system mounted inside the tree is neither entered nor removed.
TEST(RootCoreFsUtils, RemoveDirectoryTreeStopsAtMountPoints) {
    HALVO_REQUIRE_ROOT();
    using fs_utils_test::win_of;
    // A mount namespace of its own keeps the tmpfs below away from the rest of the system.
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
    // Marks every mount private, because a new namespace can inherit shared mounts, and these
    // would pass the tmpfs mount back to the original namespace.
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    halvo::testing::TempDir dir;
    std::filesystem::create_directories(dir / "tree" / "mnt");
    halvo::testing::write_file(dir / "tree" / "a.txt", "a");
    ASSERT_EQ(::mount("none", (dir / "tree" / "mnt").c_str(), "tmpfs", 0, "size=1m"), 0);
    halvo::testing::write_file(dir / "tree" / "mnt" / "other-volume.txt", "v");
    // The result is false because the mount point, and so the tree, remains; a.txt beside it is
    // gone all the same. A failed removal can therefore leave the tree half deleted.
    EXPECT_FALSE(Keelbase::remove_directory_tree(win_of(dir / "tree").c_str()));
    EXPECT_TRUE(std::filesystem::exists(dir / "tree" / "mnt" / "other-volume.txt"));
    EXPECT_FALSE(std::filesystem::exists(dir / "tree" / "a.txt"));
    ::umount((dir / "tree" / "mnt").c_str());
}

TEST(CoreFsUtils, CreateDirectoryTree) {
    namespace fs = std::filesystem;
    fs_utils_test::DriveT t;
    const fs::path root = t.dir.path();
    // Starts at a value that is not zero, so a zero found later must have been written by the
    // call.
    DWORD e = 1;
    EXPECT_FALSE(Keelbase::create_directory_tree(nullptr, &e));
    EXPECT_EQ(e, ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(Keelbase::create_directory_tree(u"", &e));
    EXPECT_EQ(e, ERROR_INVALID_PARAMETER);
    // An existing folder is a success that still sets ERROR_ALREADY_EXISTS, so callers must judge
    // by the return value and not by the code.
    EXPECT_TRUE(Keelbase::create_directory_tree(u"T:\\cwd", &e));
    EXPECT_EQ(e, ERROR_ALREADY_EXISTS);

    struct Case {
        const char16_t* path;
        fs::path made;
    };
    // T: stands for root and the current folder is T:\cwd, so "rel\sub" lands in root/cwd/rel/sub
    // but "\rooted\sub" in root/rooted/sub. Missing parents are made on the way.
    const Case cases[] = {
        {u"bare", root / "cwd" / "bare"},                  // under the current folder
        {u"rel\\sub", root / "cwd" / "rel" / "sub"},       // relative: the current folder too
        {u"\\rooted\\sub", root / "rooted" / "sub"},       // the current drive's root
        {u"T:\\abs\\one\\two", root / "abs" / "one" / "two"},
        {u"T:\\trailing\\", root / "trailing"},
        {u"\\\\?\\T:\\long\\form", root / "long" / "form"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fs_utils_test::narrow(c.path));
        e = 1;
        EXPECT_TRUE(Keelbase::create_directory_tree(c.path, &e));
        EXPECT_EQ(e, 0u);
        EXPECT_TRUE(fs::is_directory(c.made));
    }
    EXPECT_FALSE(fs::exists(root / "rel"));  // not at the drive's root
    EXPECT_TRUE(Keelbase::create_directory_tree(u"rel\\sub", &e));
    EXPECT_EQ(e, ERROR_ALREADY_EXISTS);

    // A file in the way, and a drive nobody mapped: the deepest failure's code.
    halvo::testing::write_file(root / "cwd" / "file", "f");
    EXPECT_FALSE(Keelbase::create_directory_tree(u"file\\below", &e));
    // Which code it is stays open here; the test asks just that a failure never reports zero.
    EXPECT_NE(e, 0u);
    EXPECT_EQ(Keelbase::create_directory_chain(u"Q:\\no\\such\\drive"), ERROR_PATH_NOT_FOUND);
    // create_directory_chain returns the error code itself, and a name without a backslash gives
    // it nothing to make: zero, yet no folder. create_directory_tree does create such a name, as
    // "bare" shows above.
    EXPECT_EQ(Keelbase::create_directory_chain(u"nobackslash"), 0u);
    EXPECT_FALSE(fs::exists(root / "cwd" / "nobackslash"));
}

TEST(CoreFsUtils, CurrentDirectoryAndGuid) {
    fs_utils_test::DriveT t;
    EXPECT_EQ(fs_utils_test::narrow(Keelbase::current_directory()), "T:\\cwd");
    // make_guid takes the text without braces; guid_to_string adds them and writes the hex digits
    // in upper case.
    GUID g = host::win::make_guid("E16CA450-55CC-11E0-B8AF-0800200C9A66");
    EXPECT_EQ(fs_utils_test::narrow(Keelbase::guid_to_string(g)), "{E16CA450-55CC-11E0-B8AF-0800200C9A66}");
}

TEST(CoreFsUtils, ReadFileInTextMode) {
    using fs_utils_test::win_of;
    halvo::testing::TempDir dir;
    Orvik::PathAPI api;
    struct Case {
        std::string bytes;
        std::u16string text;
    };
    // CR LF becomes LF while a lone CR stays, byte 0x1A ends the text, and byte 0xE9 becomes the
    // character U+00E9. The literal is split after \x1A because the "a" of "after" would otherwise
    // be read as another hex digit.
    const Case cases[] = {
        {"line1\r\nline2\r\n", u"line1\nline2\n"},
        {"lone\rcr\r", u"lone\rcr\r"},
        {"before\x1A" "after", u"before"},
        {std::string("caf\xE9", 4), u"caf\u00E9"},
        {"", u""},
    };
    for (const Case& c : cases) {
        halvo::testing::write_file(dir / "f.txt", c.bytes);
        // The text becomes exactly what was read: no stale characters stay behind it.
        std::u16string text = u"XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX";
        ASSERT_TRUE(api.readFile(win_of(dir / "f.txt"), text));
        EXPECT_EQ(text, c.text) << c.bytes;
    }
    std::u16string untouched = u"keep";
    EXPECT_FALSE(api.readFile(win_of(dir / "missing.txt"), untouched));
    // A folder given as the file fails like a missing file, and neither failure touches the
    // output.
    EXPECT_FALSE(api.readFile(win_of(dir.path()), untouched));
    EXPECT_EQ(untouched, u"keep");
}

TEST(CoreFsUtils, WriteFileInTextMode) {
    using fs_utils_test::win_of;
    halvo::testing::TempDir dir;
    Orvik::PathAPI api;
    auto file = dir / "out.txt";
    // The old content is longer than the new, so leftover bytes would show if the file were not
    // truncated.
    halvo::testing::write_file(file, "a much longer old content");
    // Each LF is written as CR LF and one more line end is added after the text: "a\nb" becomes
    // "a\r\nb\r\n".
    ASSERT_TRUE(api.writeFile(win_of(file), u"a\nb"));
    EXPECT_EQ(fs_utils_test::bytes_of(file), "a\r\nb\r\n");
    // The length of 10 carries the NUL and "here" into the string; writeFile then stops at the NUL
    // and still adds the line end.
    ASSERT_TRUE(api.writeFile(win_of(file), std::u16string(u"up to\0here", 10)));
    EXPECT_EQ(fs_utils_test::bytes_of(file), "up to\r\n");
    ASSERT_TRUE(api.writeFile(win_of(file), u"caf\u00E9"));
    EXPECT_EQ(fs_utils_test::bytes_of(file), "caf\xE9\r\n");
    // No one-byte form: refused before the file is touched.
    EXPECT_FALSE(api.writeFile(win_of(file), u"snow \u2603"));
    EXPECT_EQ(fs_utils_test::bytes_of(file), "caf\xE9\r\n");
    // Missing parent folders are not created for the file.
    EXPECT_FALSE(api.writeFile(win_of(dir / "no" / "folder.txt"), u"x"));
}

// A write that stops short (the file-size limit here) is a failure.
TEST(CoreFsUtils, WriteFileReportsAPartialWrite) {
    using fs_utils_test::win_of;
    halvo::testing::TempDir dir;
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // By default SIGXFSZ ends the process; when it is ignored, a write beyond the limit fails with
    // an error instead.
    auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    // Copying old keeps the hard limit as it was, so the soft limit can be raised again without
    // privileges.
    struct rlimit small = old;
    small.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // 100 letters and the line end make 102 bytes, of which 16 fit. The result is checked after
    // the limit is restored, since the limit covers every file the process writes, test output
    // included.
    bool ok = Orvik::PathAPI().writeFile(win_of(dir / "big.txt"), std::u16string(100, u'x'));
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, old_handler);
    EXPECT_FALSE(ok);
    EXPECT_EQ(std::filesystem::file_size(dir / "big.txt"), 16u);
}

TEST(CoreFsUtils, PathSearch) {
    namespace fs = std::filesystem;
    using fs_utils_test::win_of;
    halvo::testing::TempDir dir;
    fs::create_directories(dir / "a");
    fs::create_directories(dir / "b");
    halvo::testing::write_file(dir / "b" / "mod.dll", "b");
    // One folder ends in a backslash and the other does not, to cover both ways of joining the
    // name.
    std::u16string a = win_of(dir / "a") + u"\\", b = win_of(dir / "b");

    Orvik::PathSearch search;
    std::u16string found = u"untouched";
    EXPECT_FALSE(search.findFilePath(u"mod.dll", found));  // no folders
    search.addSearchPaths({a});
    search.addSearchPath(b.c_str());
    EXPECT_EQ(search.getSearchPaths(), (std::vector<std::u16string>{a, b}));
    // Folder a comes first but does not hold the file yet, so the search goes on to b.
    ASSERT_TRUE(search.findFilePath(u"mod.dll", found));
    EXPECT_EQ(found, b);
    halvo::testing::write_file(dir / "a" / "mod.dll", "a");
    // Now both folders hold the file and the earlier one wins; the answer follows the disk, not
    // the previous search.
    ASSERT_TRUE(search.findFilePath(u"mod.dll", found));
    EXPECT_EQ(found, a.substr(0, a.size() - 1));  // one trailing backslash removed
    found = u"untouched";
    EXPECT_FALSE(search.findFilePath(u"other.dll", found));
    EXPECT_EQ(found, u"untouched");
    EXPECT_FALSE(search.findFilePath(u"", found));  // a folder is no file

    // What counts as present is the path API's (or a derived search's) answer; an empty
    // folder is tried as "\" + name.
    struct Recorder : Orvik::PathAPI {
        std::vector<std::u16string> asked;
        bool fileExists(const std::u16string& path) override {
            asked.push_back(path);
            return path == u"\\lib.dll";
        }
    };
    auto rec = std::make_shared<Recorder>();
    Orvik::PathSearch custom(rec);
    custom.addSearchPaths({u"C:\\x\\", u"", u"C:\\y"});
    found = u"untouched";
    ASSERT_TRUE(custom.findFilePath(u"lib.dll", found));
    // An empty folder is a valid result, so success shows in the return value and not in the text.
    EXPECT_EQ(found, u"");
    // The name is joined with a backslash even when the folder ends in one, hence the double one
    // after "C:\x". "C:\y" is not asked about because the search stops at the first hit.
    EXPECT_EQ(rec->asked, (std::vector<std::u16string>{u"C:\\x\\\\lib.dll", u"\\lib.dll"}));
}

TEST(CoreFsUtils, PathApiForwards) {
    using fs_utils_test::win_of;
    halvo::testing::TempDir dir;
    Orvik::PathAPI api;
    auto p = win_of(dir / "f.txt");
    HANDLE h = api.createFile(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The handle was opened with share mode 0, so it is closed before the file is moved.
    EXPECT_TRUE(api.closeHandle(h));
    EXPECT_EQ(api.findFileName(p.c_str()), std::u16string(u"f.txt"));
    auto q = win_of(dir / "g.txt");
    EXPECT_TRUE(api.moveFile(p.c_str(), q.c_str()));
    // Failing on the old name shows that the file was moved and not copied. The error code is read
    // straight after, before another call can replace it.
    EXPECT_FALSE(api.deleteFile(p.c_str()));
    EXPECT_EQ(api.getLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(api.deleteFile(q.c_str()));
    EXPECT_FALSE(api.cancelIoEx(nullptr, nullptr));
    EXPECT_EQ(api.getLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(api.readDirectoryChanges(nullptr, nullptr, 0, FALSE, 0, nullptr, nullptr, nullptr));
    EXPECT_EQ(api.getLastError(), ERROR_INVALID_PARAMETER);
}
