/*
 * Exercises opening, reading, replacing, identifying and deleting files, mainly with paths that
 * hold links, pipes, sockets or /proc entries. Each test builds its own temporary folder, runs one
 * group of calls on it, and compares the error code, the identity or the content left on disk. The
 * tests of resolving beneath a folder run twice, once per resolving method, through a switch that
 * has to be set back afterwards. The last tests swap files and folders for links between a check
 * and its use, and some of them need root and are skipped without it.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host/fs/open.h"
#include "host/fs/fileapi.h"
#include "host/path/drives.h"
#include "host/fs/tests/fs_test_util.h"
#include "host/win/errors.h"
#include "testing/testing.h"

namespace open_test {
namespace fs = std::filesystem;
using host::LinuxPath;

// Both sides of a comparison become plain ints, so the tests match the number of an error and not
// its category.
int code(const std::error_code& ec) { return ec.value(); }
int win(DWORD c) { return static_cast<int>(c); }

// A folder holding one of everything that must not be opened by accident.
struct Zoo {
    halvo::testing::TempDir dir{"halvo-fs-open"};
    int sock = -1;
    Zoo() {
        halvo::testing::write_file(dir / "file.txt", "content");
        fs::create_directories(dir / "sub/deeper");
        halvo::testing::write_file(dir / "sub/deeper/inner.txt", "inner");
        EXPECT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
        sock = fs_test_util::bind_socket(dir / "sock");
        // The link targets are relative, so they resolve from the folder that holds the link,
        // whatever the working directory is.
        fs::create_symlink("file.txt", dir / "link_to_file");
        fs::create_directory_symlink("sub", dir / "link_to_dir");
        // The two links name each other, so following either one never reaches a file.
        fs::create_symlink("loop_b", dir / "loop_a");
        fs::create_symlink("loop_a", dir / "loop_b");
        fs::create_symlink("nowhere", dir / "dangling");
    }
    ~Zoo() {
        // This runs before the destructor of dir, so the socket is closed before the folder's own
        // cleanup.
        if (sock >= 0) ::close(sock);
    }
    LinuxPath at(const char* rel) const { return LinuxPath(dir / rel); }
};
}  // namespace open_test

TEST(FsOpen, RegularFilesOnlyAndNeverBlocks) {
    using namespace open_test;
    Zoo z;
    std::error_code ec;
    auto fd = host::fs::open_regular(z.at("file.txt"), O_RDONLY, false, ec);
    ASSERT_TRUE(fd) << ec.message();
    EXPECT_EQ(::fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0);  // cleared after the check
    EXPECT_TRUE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC);

    struct Case {
        const char* rel;
        bool follow;
        DWORD error;
    };
    // Each row gives a name, whether links are followed, and the expected error. A plain read-only
    // open of the fifo would wait for a writer, so a blocking open would hang the test here. An
    // unfollowed link and a loop share one code, as Linux reports ELOOP for both.
    const Case refused[] = {
        {"fifo", true, ERROR_NOT_SUPPORTED},
        {"sock", true, ERROR_NOT_SUPPORTED},
        {"sub", true, ERROR_ACCESS_DENIED},
        {"link_to_file", false, ERROR_CANT_RESOLVE_FILENAME},
        {"loop_a", true, ERROR_CANT_RESOLVE_FILENAME},
        {"dangling", true, ERROR_FILE_NOT_FOUND},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.rel);
        EXPECT_FALSE(host::fs::open_regular(z.at(c.rel), O_RDONLY, c.follow, ec));
        EXPECT_EQ(code(ec), win(c.error)) << ec.message();
    }
    EXPECT_FALSE(host::fs::open_regular(LinuxPath("/dev/null"), O_RDONLY, true, ec));
    EXPECT_EQ(code(ec), win(ERROR_NOT_SUPPORTED));
    // The same link was refused above without following, so the flag alone makes the difference.
    EXPECT_TRUE(host::fs::open_regular(z.at("link_to_file"), O_RDONLY, true, ec));

    EXPECT_FALSE(host::fs::open_nofollow(z.at("link_to_file"), O_RDONLY, 0, ec));
    EXPECT_EQ(code(ec), win(ERROR_CANT_RESOLVE_FILENAME));

    int procfd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    EXPECT_TRUE(host::fs::on_pseudo_filesystem(procfd));
    ::close(procfd);
    // The descriptor opened first is still held, and it serves as the ordinary file for
    // comparison.
    EXPECT_FALSE(host::fs::on_pseudo_filesystem(fd.get()));
}

TEST(FsOpen, BeneathRefusesLinksAndEscapesBothWays) {
    using namespace open_test;
    Zoo z;
    host::fs::UniqueFd dirfd(::open(z.dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dirfd);
    // The switch chooses the resolving method, and both must give the same answers to everything
    // in the body.
    for (bool fallback : {false, true}) {
        SCOPED_TRACE(fallback ? "walk" : "openat2");
        host::fs::detail::force_open_beneath_fallback(fallback);
        std::error_code ec;
        auto fd = host::fs::open_beneath(dirfd.get(), "sub/deeper/inner.txt", O_RDONLY, 0, ec);
        ASSERT_TRUE(fd) << ec.message();
        char buf[8] = {};
        EXPECT_EQ(::read(fd.get(), buf, sizeof buf), 5);
        // "sub/../../x" enters sub, returns to the starting folder and then climbs out of it, so
        // looking only at the first component would miss it. In "link_to_dir/deeper/inner.txt" the
        // link is in the middle and even leads to a place beneath the folder, yet it is refused.
        // The empty name has nothing to open.
        for (const char* bad : {"../etc/passwd", "/etc/passwd", "sub/../../x", "link_to_dir/deeper/inner.txt",
                                "link_to_file", "loop_a", ""}) {
            SCOPED_TRACE(bad);
            EXPECT_FALSE(host::fs::open_beneath(dirfd.get(), bad, O_RDONLY, 0, ec));
            // Only the presence of an error is checked here, not which one it is.
            EXPECT_TRUE(ec);
        }
        // O_EXCL demands a name that does not exist yet, so the unlink below is needed for the
        // second pass to succeed.
        auto created = host::fs::open_beneath(dirfd.get(), "sub/new.txt", O_WRONLY | O_CREAT | O_EXCL, 0600, ec);
        EXPECT_TRUE(created) << ec.message();
        ::unlink((z.dir / "sub/new.txt").c_str());
        // The same for a whole absolute path, from "/".
        const std::string base = z.dir.path().string();
        // The rule covers every folder from "/" down, the ones above the temporary folder
        // included, so a link anywhere in base would fail this too.
        EXPECT_TRUE(host::fs::open_no_links(host::LinuxPath(base + "/sub/deeper/inner.txt"), O_RDONLY, 0, ec))
            << ec.message();
        for (const char* bad : {"/link_to_dir/deeper/inner.txt", "/link_to_file"}) {
            SCOPED_TRACE(bad);
            EXPECT_FALSE(host::fs::open_no_links(host::LinuxPath(base + bad), O_RDONLY, 0, ec));
            EXPECT_TRUE(ec);
        }
        // A relative path has no fixed starting point for this call and is refused, although the
        // same text is accepted by open_beneath.
        EXPECT_FALSE(host::fs::open_no_links(host::LinuxPath("sub/deeper/inner.txt"), O_RDONLY, 0, ec));
    }
    // The switch outlasts the loop, so it goes back to false for the tests that follow.
    host::fs::detail::force_open_beneath_fallback(false);
}

// The root itself has nothing beneath it to resolve: it opens, under both rules and both
// ways of resolving, and a root-acting walk of "/" (a full scan's start) gets a folder.
TEST(FsOpen, TheRootItselfOpens) {
    struct stat root {};
    ASSERT_EQ(::stat("/", &root), 0);
    for (bool fallback : {false, true}) {
        host::fs::detail::force_open_beneath_fallback(fallback);
        // Linux reads repeated leading slashes as one, so all three spellings must reach the same
        // folder.
        for (const char* path : {"/", "//", "///"}) {
            for (int flags : {O_PATH, O_RDONLY | O_DIRECTORY}) {
                SCOPED_TRACE(std::string(fallback ? "walk " : "openat2 ") + path + " flags " + std::to_string(flags));
                std::error_code ec;
                // Both functions share one signature, so a list of pointers can drive them. Two
                // methods, three spellings, two flag sets and two functions make 24 opens.
                for (auto open : {&host::fs::open_no_links, &host::fs::open_user_path}) {
                    host::fs::UniqueFd fd = open(host::LinuxPath(path), flags, 0, ec);
                    ASSERT_TRUE(fd) << ec.message();
                    struct stat st {};
                    ASSERT_EQ(::fstat(fd.get(), &st), 0);
                    // An inode number is unique only within one file system, so the device is
                    // compared as well.
                    EXPECT_EQ(st.st_ino, root.st_ino);
                    EXPECT_EQ(st.st_dev, root.st_dev);
                }
            }
        }
        std::error_code ec;
        // The caller's flags still count for the root: a folder cannot be opened for writing, so
        // this must fail.
        EXPECT_FALSE(host::fs::open_no_links(host::LinuxPath("/"), O_WRONLY | O_CREAT, 0600, ec));
        EXPECT_TRUE(ec);
    }
    host::fs::detail::force_open_beneath_fallback(false);
}

TEST(FsOpen, ReadSmallFileWithCap) {
    using namespace open_test;
    Zoo z;
    std::error_code ec;
    // "content" is 7 bytes, so a cap of 7 just fits. With a cap of 6 the call fails instead of
    // returning the first 6 bytes.
    EXPECT_EQ(host::fs::read_file(z.at("file.txt"), 7, ec), "content");
    EXPECT_FALSE(host::fs::read_file(z.at("file.txt"), 6, ec));
    EXPECT_EQ(code(ec), win(ERROR_FILE_TOO_LARGE));
    EXPECT_FALSE(host::fs::read_file(z.at("fifo"), 100, ec));
    EXPECT_EQ(code(ec), win(ERROR_NOT_SUPPORTED));
    // /proc files claim size 0 and still have content: read up to the cap.
    auto status = host::fs::read_file(LinuxPath("/proc/self/status"), 1 << 20, ec);
    ASSERT_TRUE(status);
    EXPECT_NE(status->find("Name:"), std::string::npos);
}

TEST(FsOpen, ReplaceIsAtomicAndKeepsOldContentWhenInterrupted) {
    using namespace open_test;
    Zoo z;
    LinuxPath target = z.at("settings.dat");
    halvo::testing::write_file(target.fs(), "old content");
    std::error_code ec;

    // A writer that gives up leaves the old file and no temporary.
    bool ok = host::fs::replace_file(
        target,
        [](int fd, std::error_code&) {
            ::write(fd, "new", 3);
            // The callback reports failure without setting an error, so replace_file has to supply
            // one, and that is the write fault expected below.
            return false;
        },
        0600, ec);
    EXPECT_FALSE(ok);
    EXPECT_EQ(code(ec), win(ERROR_WRITE_FAULT));
    EXPECT_EQ(halvo::testing::read_file(target.fs()), "old content");

    // A process that dies in the middle of writing leaves the old content.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit on every path. Returning would run the rest of the test and
    // the destructor of z a second time, on the folder the parent still uses.
    if (pid == 0) {
        std::error_code cec;
        host::fs::replace_file(
            target,
            [](int fd, std::error_code&) {
                ::write(fd, "half of the new", 15);
                ::_exit(7);  // dies before the rename
                // Not reached after _exit, but it gives the lambda its bool result.
                return true;
            },
            0600, cec);
        ::_exit(0);
    }
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child runs, so the condition is simply asked
    // again. A child that hangs then fails the test instead of blocking it.
    bool reaped = halvo::testing::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
    ASSERT_TRUE(reaped);
    // Status 7 proves that the child died inside the callback. Had replace_file returned, the
    // child would have exited with 0.
    EXPECT_EQ(WEXITSTATUS(status), 7);
    EXPECT_EQ(halvo::testing::read_file(target.fs()), "old content");

    // A completed replace has exactly the new content and mode, whatever the umask.
    mode_t old_mask = ::umask(077);
    // Under the umask 077 a file created with 0644 ends up as 0600, so the mode has to be set
    // apart from the creation.
    ASSERT_TRUE(host::fs::replace_file(target, "new content", 0644, ec)) << ec.message();
    ::umask(old_mask);
    EXPECT_EQ(halvo::testing::read_file(target.fs()), "new content");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permission, set-id and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    // A link at the target is replaced, never written through.
    LinuxPath link = z.at("link_to_file");
    // The link's old target must keep its content, and the name itself must become a regular file.
    ASSERT_TRUE(host::fs::replace_file(link, "replaced", 0600, ec));
    EXPECT_EQ(halvo::testing::read_file(z.dir / "file.txt"), "content");
    EXPECT_FALSE(fs::is_symlink(link.fs()));
    EXPECT_EQ(halvo::testing::read_file(link.fs()), "replaced");
}

TEST(FsOpen, CreateDirectoriesWithModes) {
    using namespace open_test;
    Zoo z;
    std::error_code ec;
    mode_t old_mask = ::umask(077);
    // The umask would cut 0751 down to 0700. All three new levels are checked below, since the
    // folders in between need the mode as much as the last one.
    ASSERT_TRUE(host::fs::create_directories(z.at("a/b/c"), 0751, ec)) << ec.message();
    ::umask(old_mask);
    for (const char* p : {"a", "a/b", "a/b/c"}) {
        struct stat st {};
        ASSERT_EQ(::stat((z.dir / p).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0751u) << p;
    }
    EXPECT_TRUE(host::fs::create_directories(z.at("a/b/c"), 0700, ec));  // already there: fine, mode kept
    // Unlike the beneath calls, this one follows a link to a folder on its way, so the new folder
    // appears under sub.
    EXPECT_TRUE(host::fs::create_directories(z.at("link_to_dir/more"), 0700, ec));
    EXPECT_TRUE(fs::is_directory(z.dir / "sub/more"));
    // A file in the middle of the path and a file as its last name give different errors: path not
    // found here, already exists below.
    EXPECT_FALSE(host::fs::create_directories(z.at("file.txt/x"), 0700, ec));
    EXPECT_EQ(code(ec), win(ERROR_PATH_NOT_FOUND));
    EXPECT_FALSE(host::fs::create_directories(z.at("file.txt"), 0700, ec));
    EXPECT_EQ(code(ec), win(ERROR_ALREADY_EXISTS));
}

TEST(FsIdentity, ChangesWithContentNotWithName) {
    using namespace open_test;
    Zoo z;
    std::error_code ec;
    host::fs::FileIdentity a, b, c;
    ASSERT_TRUE(host::fs::identity_of(z.at("file.txt"), false, a, ec));
    ASSERT_TRUE(host::fs::identity_of(z.at("link_to_file"), true, b, ec));
    EXPECT_EQ(a, b);
    // Equal identities must hash alike, or a hash table keyed by them would miss entries.
    EXPECT_EQ(host::fs::FileIdentityHash{}(a), host::fs::FileIdentityHash{}(b));
    ASSERT_TRUE(host::fs::identity_of(z.at("link_to_file"), false, c, ec));
    EXPECT_FALSE(a.same_file(c));  // the link itself

    fs::rename(z.dir / "file.txt", z.dir / "renamed.txt");
    host::fs::FileIdentity after_rename;
    ASSERT_TRUE(host::fs::identity_of(z.at("renamed.txt"), false, after_rename, ec));
    // Only same_file is asked after the rename, which is a weaker claim than full equality.
    EXPECT_TRUE(after_rename.same_file(a));

    halvo::testing::write_file(z.dir / "renamed.txt", "new content");
    host::fs::FileIdentity after_write;
    ASSERT_TRUE(host::fs::identity_of(z.at("renamed.txt"), false, after_write, ec));
    EXPECT_TRUE(after_write.same_file(a));
    // The content grew from 7 to 11 bytes in the same file, so same_file still holds while the
    // full comparison does not.
    EXPECT_NE(after_write, after_rename);
    EXPECT_FALSE(host::fs::identity_of(z.at("missing"), false, c, ec));
    EXPECT_EQ(code(ec), win(ERROR_FILE_NOT_FOUND));
}

TEST(FsStat, OwnedPrivatelyOnlyByRootOrUsAndWritableByNobodyElse) {
    using namespace open_test;
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
    Zoo z;
    // The tests run as root here, so uid 0 stands for both root and the current user. Mode 0755
    // passes because others may read but not write, while 0620 and 0602 each let someone else
    // write. The files of uid 1000 fail on the owner alone, even with 0600.
    struct Case {
        const char* name;
        uid_t uid;
        mode_t mode;
        bool owned;
    } cases[] = {
        {"mine_0600", 0, 0600, true},     {"mine_0755", 0, 0755, true},   {"mine_0620", 0, 0620, false},
        {"mine_0602", 0, 0602, false},    {"theirs_0600", 1000, 0600, false}, {"theirs_0644", 1000, 0644, false},
    };
    for (const Case& c : cases) {
        const fs::path p = z.dir / c.name;
        halvo::testing::write_file(p, "x");
        ASSERT_EQ(::chown(p.c_str(), c.uid, 0), 0);
        // Set explicitly, because the mode a new file gets depends on the umask.
        ASSERT_EQ(::chmod(p.c_str(), c.mode), 0);
        host::fs::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd);
        EXPECT_EQ(host::fs::owned_privately(fd.get()), c.owned) << c.name;
    }
    std::error_code ec;
    host::fs::Stat link;
    ASSERT_TRUE(host::fs::stat_path(z.at("link_to_file"), false, link, ec));
    // On Linux a link's own mode is 0777, so it counts as writable by others whoever owns it.
    EXPECT_FALSE(link.owned_privately());
    // An invalid descriptor gives no file data, and the answer is then no.
    EXPECT_FALSE(host::fs::owned_privately(-1));
}

TEST(FsOpen, ReplacementLeftoversGoAndNothingElse) {
    using namespace open_test;
    halvo::testing::TempDir dir{"halvo-fs-leftovers"};
    std::error_code ec;
    // Two temporaries as writers that died before their commit leave them.
    std::unique_ptr<host::fs::FileReplacement> writers[2];
    // The writers stay alive and uncommitted until the test ends, so their temporaries are still
    // on disk when the cleanup runs.
    for (auto& r : writers) {
        r = host::fs::FileReplacement::begin(LinuxPath(dir / "cache.dat"), 0600, ec);
        ASSERT_TRUE(r) << ec.message();
        ASSERT_TRUE(host::fs::write_all(r->fd(), "partial", ec));
    }
    // Each name misses the pattern by one detail: the target itself, 7 digits, 10 digits, a "g"
    // that is not hexadecimal, another target's name, and no leading dot.
    const char* kept[] = {"cache.dat", ".cache.dat.tmp-0123456", ".cache.dat.tmp-0123456789", ".cache.dat.tmp-0123456g",
                          ".other.dat.tmp-01234567", "cache.dat.tmp-01234567"};
    for (const char* name : kept) halvo::testing::write_file(dir / name, "x");
    // This folder and the link below have well-formed names of eight hexadecimal digits, so only
    // their file type keeps them from being removed.
    fs::create_directory(dir / ".cache.dat.tmp-aaaaaaaa");
    fs::create_symlink("cache.dat", dir / ".cache.dat.tmp-bbbbbbbb");
    host::fs::UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder);
    EXPECT_EQ(host::fs::remove_replacement_leftovers(folder.get(), "cache.dat"), 2u);
    std::size_t left = 0;
    for (const auto& e : fs::directory_iterator(dir.path())) {
        (void)e;
        ++left;
    }
    // Six kept files, the folder and the link make eight entries. Counting them all also shows
    // that both temporaries are gone.
    EXPECT_EQ(left, std::size(kept) + 2);
    for (const char* name : kept) EXPECT_TRUE(fs::exists(dir / name)) << name;
}

namespace open_test {
// A user's folder "u/d" holding eicar.com, and a private folder holding a file of the same
// name; `swap` puts a link to the private folder where "u/d" was.
struct SwappedFolder {
    halvo::testing::TempDir dir{"halvo-fs-user"};
    fs::path user_file, victim;
    SwappedFolder() {
        fs::create_directories(dir / "u/d");
        fs::create_directories(dir / "private");
        ::chmod((dir / "private").c_str(), 0700);
        user_file = dir / "u/d/eicar.com";
        victim = dir / "private/eicar.com";
        halvo::testing::write_file(user_file, "user's");
        halvo::testing::write_file(victim, "victim's");
    }
    // The original file lives on under u/d.old, while the unchanged text of user_file now leads
    // through the link to victim.
    void swap() {
        fs::rename(dir / "u/d", dir / "u/d.old");
        fs::create_directory_symlink(dir / "private", dir / "u/d");
    }
    // Uses lstat, so a link at the path would be described itself and not its target.
    static struct stat stat_of(const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
        return st;
    }
};
}  // namespace open_test

// Whatever a user put in the way, code acting as root opens and deletes only the file it
// was handed: no link in any folder of the path, no /proc magic link, nothing on /proc.
TEST(FsUserPath, AsRootNoLinkInAnyFolderLeadsElsewhere) {
    using namespace open_test;
    if (!host::fs::thread_acts_as_root()) GTEST_SKIP() << "needs a root file-system identity";
    SwappedFolder f;
    std::error_code ec;
    // Opening works before the swap, which ties the later refusal to the link and not to the path
    // or the rights.
    ASSERT_TRUE(host::fs::open_user_regular(LinuxPath(f.user_file), O_RDONLY, ec)) << ec.message();
    // Both must be taken before the swap, since afterwards user_file resolves to the victim.
    const struct stat checked = SwappedFolder::stat_of(f.user_file);
    const struct stat victim = SwappedFolder::stat_of(f.victim);
    f.swap();

    // The link replaces a folder in the middle of the path, so refusing links only at the last
    // name would not stop this open.
    EXPECT_FALSE(host::fs::open_user_regular(LinuxPath(f.user_file), O_RDONLY, ec));
    EXPECT_EQ(code(ec), win(ERROR_CANT_RESOLVE_FILENAME)) << ec.message();
    // Neither the file checked before the swap nor the one the link leads to goes.
    EXPECT_FALSE(host::fs::unlink_if_same(LinuxPath(f.user_file), checked.st_dev, checked.st_ino, ec));
    // The device and inode handed over are the victim's own, so comparing identities would agree
    // with what the link leads to. Refusing the link is what keeps the file.
    EXPECT_FALSE(host::fs::unlink_if_same(LinuxPath(f.user_file), victim.st_dev, victim.st_ino, ec));
    EXPECT_EQ(code(ec), win(ERROR_CANT_RESOLVE_FILENAME)) << ec.message();
    // Nor does the plain delete by name.
    const auto win_name = host::path::to_windows(LinuxPath(f.user_file), ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_FALSE(DeleteFileW(win_name.c_str()));
    // DeleteFileW returns just success or failure, so the reason is read from the thread's last
    // error before other calls can change it.
    EXPECT_EQ(GetLastError(), ERROR_CANT_RESOLVE_FILENAME);
    EXPECT_TRUE(fs::exists(f.victim));

    // /proc/self/root is a magic link to the process's root folder, so this path reaches the real
    // victim if it is followed.
    const std::string through_proc = "/proc/self/root" + f.victim.string();
    // The descriptor must stay open through the loop, as its /proc entry exists only that long.
    // The path uses the process id and not "self", so the descriptor entry at its end is the link
    // being tested.
    host::fs::UniqueFd held(::open(f.victim.c_str(), O_RDONLY | O_CLOEXEC));
    const std::string fd_of_self = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(held.get());
    for (const std::string& p : {through_proc, fd_of_self, std::string("/proc/self/status")}) {
        SCOPED_TRACE(p);
        EXPECT_FALSE(host::fs::open_user_regular(LinuxPath(p), O_RDONLY, ec));
        EXPECT_TRUE(ec);
        // The victim's identity is passed again, so for the first two paths a mismatch of identity
        // cannot be the cause of the refusal.
        EXPECT_FALSE(host::fs::unlink_if_same(LinuxPath(p), victim.st_dev, victim.st_ino, ec));
    }
    EXPECT_TRUE(fs::exists(f.victim));
}

TEST(FsUserPath, DeletesOnlyTheFileItWasHanded) {
    using namespace open_test;
    SwappedFolder f;
    std::error_code ec;
    const struct stat checked = SwappedFolder::stat_of(f.user_file);
    // Another file put at the name stays.
    fs::rename(f.user_file, f.dir / "u/d/moved");
    // The first file still exists as "moved", so its inode number cannot be reused for this new
    // one and the two are sure to differ.
    halvo::testing::write_file(f.user_file, "another");
    EXPECT_FALSE(host::fs::unlink_if_same(LinuxPath(f.user_file), checked.st_dev, checked.st_ino, ec));
    EXPECT_EQ(code(ec), win(ERROR_FILE_EXISTS)) << ec.message();
    EXPECT_TRUE(fs::exists(f.user_file));
    // A link at the name is not followed to the file it names.
    fs::remove(f.user_file);
    // The link leads to the very inode that was checked, so a delete that followed it would find a
    // match.
    fs::create_symlink(f.dir / "u/d/moved", f.user_file);
    EXPECT_FALSE(host::fs::unlink_if_same(LinuxPath(f.user_file), checked.st_dev, checked.st_ino, ec));
    EXPECT_TRUE(fs::exists(f.dir / "u/d/moved"));
    fs::remove(f.user_file);
    fs::rename(f.dir / "u/d/moved", f.user_file);
    // Renaming back keeps the inode, so the identity taken at the start matches again and the
    // delete goes through.
    EXPECT_TRUE(host::fs::unlink_if_same(LinuxPath(f.user_file), checked.st_dev, checked.st_ino, ec))
        << ec.message();
    EXPECT_FALSE(fs::exists(f.user_file));
    EXPECT_FALSE(host::fs::open_user_regular(LinuxPath("relative/name"), O_RDONLY, ec));
    EXPECT_EQ(code(ec), win(ERROR_INVALID_PARAMETER));
}

// A thread acting as a user follows that user's own links (its rights bound what it
// reaches) but never a /proc magic link, which would lend it the process's view.
TEST(RootFsUserPath, AUsersThreadFollowsItsLinksButNoMagicLink) {
    using namespace open_test;
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    SwappedFolder f;
    fs::create_directories(f.dir / "u/other");
    halvo::testing::write_file(f.dir / "u/other/mine.txt", "mine");
    fs::create_directory_symlink(f.dir / "u/other", f.dir / "u/link");
    ::chmod(f.dir.path().c_str(), 0755);
    // The thread will run with an id that owns none of these, so it depends on the rights for
    // others: search on the folders and read on the files.
    for (const char* p : {"u", "u/d", "u/other", "u/other/mine.txt", "u/d/eicar.com"}) ::chmod((f.dir / p).c_str(), 0755);
    std::error_code linked, magic, own_cwd;
    // Both start at the opposite of the expected result, so an assignment that never happens fails
    // the test.
    bool linked_ok = false, magic_ok = true;
    // The raw system calls change the file-system ids of the calling thread alone, so the test's
    // own thread stays root. The join makes the results ready to read.
    std::thread([&] {
        ::syscall(SYS_setfsuid, 65534);
        ::syscall(SYS_setfsgid, 65534);
        // The temporary descriptor is turned into a bool and closed at the end of this statement,
        // while the thread still acts as the user.
        linked_ok = static_cast<bool>(
            host::fs::open_user_regular(LinuxPath(f.dir / "u/link/mine.txt"), O_RDONLY, linked));
        magic_ok = static_cast<bool>(host::fs::open_user_regular(
            LinuxPath("/proc/self/root" + (f.dir / "u/d/eicar.com").string()), O_RDONLY, magic));
        ::syscall(SYS_setfsuid, 0);
        ::syscall(SYS_setfsgid, 0);
    }).join();
    EXPECT_TRUE(linked_ok) << linked.message();
    EXPECT_FALSE(magic_ok);
    // The file behind the magic link is readable by everyone, so the refusal comes from the link
    // itself, and the code says so.
    EXPECT_EQ(code(magic), win(ERROR_CANT_RESOLVE_FILENAME)) << magic.message();
}
