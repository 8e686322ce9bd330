/*
 * Checks the cache file path against real folders on disk. Each test asks for the path under a
 * private root, which creates the two folders above the file, then inspects or alters those
 * folders and asks again. The path comes back as Windows-style text, so `linux_of` turns it into
 * one that the system calls accept. The first request has to succeed before a folder is altered,
 * since the later requests judge what it left behind.
 */
#include <sys/stat.h>
#include <unistd.h>

#include "host/fs/dir.h"
#include "reputation/server/cache_path.h"
#include "testing/testing.h"

namespace {

std::filesystem::path linux_of(const std::u16string& path) {
    std::error_code ec;
    const host::LinuxPath lp = host::fs::to_linux(host::WinPath(path), ec);
    EXPECT_FALSE(ec);
    return lp.str();
}

TEST(CacheFilePath, MakesPrivateFoldersOnceAndGivesTheSameText) {
    halvo::testing::PrivateRoot root;
    std::u16string path;
    ASSERT_TRUE(rvn_server::get_cache_file_path(path));
    const std::u16string tail = u"\\Tarvex\\Rvn\\RvnVePaths.tmp";
    // Guards the subtraction below, which would wrap around for a shorter path.
    ASSERT_GT(path.size(), tail.size());
    EXPECT_EQ(path.substr(path.size() - tail.size()), tail);
    const std::filesystem::path file = linux_of(path);
    EXPECT_FALSE(std::filesystem::exists(file));  // neither made nor opened
    for (const auto& folder : {file.parent_path(), file.parent_path().parent_path()}) {
        struct stat st {};
        // lstat doesn't follow links, so a link in a folder's place would fail the directory
        // check.
        ASSERT_EQ(::lstat(folder.c_str(), &st), 0) << folder;
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        // The mask keeps the setuid, setgid and sticky bits too, so the mode must be exactly 0700.
        EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
    }
    // Starting from other text shows that the result replaces the string and isn't appended to it.
    std::u16string again = u"junk";
    ASSERT_TRUE(rvn_server::get_cache_file_path(again));
    EXPECT_EQ(again, path);

    // Any entry of the folder's name counts as present; one that stands where a parent
    // must be is a failure, with the path built up to there.
    std::filesystem::remove(file.parent_path());
    // The remove before this works only because the folder is empty; the cache file was never
    // made.
    halvo::testing::write_file(file.parent_path(), "a file named Rvn");
    EXPECT_TRUE(rvn_server::get_cache_file_path(again));
    std::filesystem::remove(file.parent_path());
    std::filesystem::remove(file.parent_path().parent_path());
    halvo::testing::write_file(file.parent_path().parent_path(), "a file named Tarvex");
    EXPECT_FALSE(rvn_server::get_cache_file_path(again));
    // The tail is 12 characters long: 7 for \Tarvex, 4 for \Rvn and the last separator.
    EXPECT_EQ(again.substr(again.size() - 12), u"\\Tarvex\\Rvn\\");
}

TEST(CacheFilePath, RefusesFoldersAnotherUserOwnsOrMayWrite) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
    struct Case {
        const char* what;
        int level;  // 1: Tarvex, 0: Rvn
        uid_t uid;
        mode_t mode;
        bool accepted;
    } cases[] = {
        {"ours", 0, 0, 0700, true},
        {"ours, readable by all", 1, 0, 0755, true},
        {"Tarvex made by a user", 1, 1000, 0700, false},
        {"Rvn made by a user", 0, 1000, 0700, false},
        {"Tarvex writable by its group", 1, 0, 0770, false},
        {"Rvn writable by all", 0, 0, 0777, false},
    };
    // Each case gets a fresh root. The first call makes good folders, then one of them is given
    // the case's owner and mode, and the second call must judge that folder as it now stands.
    for (const Case& c : cases) {
        halvo::testing::PrivateRoot root;
        std::u16string path;
        ASSERT_TRUE(rvn_server::get_cache_file_path(path)) << c.what;
        const std::filesystem::path folder = c.level ? linux_of(path).parent_path().parent_path()
                                                     : linux_of(path).parent_path();
        ASSERT_EQ(::chown(folder.c_str(), c.uid, 0), 0);
        ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
        EXPECT_EQ(rvn_server::get_cache_file_path(path), c.accepted) << c.what;
    }

    // A link in a folder's place is no folder of ours either.
    halvo::testing::PrivateRoot root;
    std::u16string path;
    ASSERT_TRUE(rvn_server::get_cache_file_path(path));
    const std::filesystem::path rvn = linux_of(path).parent_path();
    std::filesystem::rename(rvn, rvn.string() + ".real");
    // The link leads to the very folder accepted a moment ago, with owner and mode unchanged, so
    // only the link itself can cause the refusal.
    std::filesystem::create_directory_symlink(rvn.string() + ".real", rvn);
    EXPECT_FALSE(rvn_server::get_cache_file_path(path));
}

}  // namespace
