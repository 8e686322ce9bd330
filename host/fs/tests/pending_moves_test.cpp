#include <sys/stat.h>
#include <unistd.h>

#include "host/fs/fileapi.h"
#include "host/fs/pending_moves.h"
#include "host/fs/tests/fs_test_util.h"
#include "host/text/utf.h"
#include "host/win/errors.h"
#include "testing/testing.h"

namespace pending_moves_test {
namespace fs = std::filesystem;
using fs_test_util::win_of;

struct PendingMovesRoot : ::testing::Test {
    halvo::testing::PrivateRoot root;
    halvo::testing::TempDir dir{"halvo-fs-moves"};
    fs::path list() const { return root.data() / "pending-moves"; }
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the list is root's: needs root";
    }
};

// A move and a deletion asked now wait for another boot, are done at its first apply and
// only then; the list is root's 0600.
TEST_F(PendingMovesRoot, AppliedOncePerBootAfterTheBootTheyWereAskedIn) {
    halvo::testing::write_file(dir / "new.bin", "new");
    halvo::testing::write_file(dir / "old.bin", "old");
    halvo::testing::write_file(dir / "gone.bin", "x");
    std::u16string from = win_of(dir / "new.bin"), to = win_of(dir / "old.bin"), gone = win_of(dir / "gone.bin");
    ASSERT_TRUE(MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_DELAY_UNTIL_REBOOT | MOVEFILE_REPLACE_EXISTING));
    ASSERT_TRUE(MoveFileExW(gone.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
    struct stat st {};
    ASSERT_EQ(::lstat(list().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);

    auto now = host::fs::apply_pending_moves();  // the same boot: nothing yet
    EXPECT_EQ(now.error, 0u);
    EXPECT_EQ(now.applied, 0u);
    EXPECT_EQ(halvo::testing::read_file(dir / "old.bin"), "old");

    auto next = host::fs::apply_pending_moves("00000000-0000-0000-0000-000000000001");
    EXPECT_EQ(next.error, 0u);
    EXPECT_EQ(next.applied, 2u);
    EXPECT_EQ(halvo::testing::read_file(dir / "old.bin"), "new");
    EXPECT_FALSE(fs::exists(dir / "new.bin"));
    EXPECT_FALSE(fs::exists(dir / "gone.bin"));

    halvo::testing::write_file(dir / "gone.bin", "back");
    auto again = host::fs::apply_pending_moves("00000000-0000-0000-0000-000000000002");
    EXPECT_EQ(again.applied, 0u);
    EXPECT_TRUE(fs::exists(dir / "gone.bin"));
}

// A list someone else could have written is not applied, nor added to.
TEST_F(PendingMovesRoot, ListNotRootsOwn0600IsRefused) {
    struct Case {
        const char* name;
        mode_t mode;
        uid_t uid;
    } cases[] = {{"readable by all", 0644, 0}, {"group-writable", 0620, 0}, {"another owner", 0600, 65534}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        halvo::testing::write_file(dir / "victim", "keep");
        std::u16string victim = win_of(dir / "victim");
        fs::remove(list());
        ASSERT_TRUE(MoveFileExW(victim.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
        ASSERT_EQ(::chmod(list().c_str(), c.mode), 0);
        ASSERT_EQ(::chown(list().c_str(), c.uid, 0), 0);
        auto r = host::fs::apply_pending_moves("00000000-0000-0000-0000-000000000003");
        EXPECT_EQ(r.error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
        EXPECT_EQ(r.applied, 0u);
        EXPECT_TRUE(fs::exists(dir / "victim"));
        EXPECT_FALSE(MoveFileExW(victim.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    }
    // A link in the list's place is not followed.
    fs::remove(list());
    halvo::testing::write_file(dir / "elsewhere", "");
    fs::create_symlink(dir / "elsewhere", list());
    EXPECT_NE(host::fs::apply_pending_moves("00000000-0000-0000-0000-000000000004").error, 0u);
}

// The paths of an entry may be a user's, who can swap a folder of them for a link before
// the next boot: the entry is applied through folders opened without following a link,
// and only while its name holds the file it was asked for. An entry of a list written
// before entries kept identities goes through the same link-free folders.
TEST_F(PendingMovesRoot, AppliedOnlyToTheFileAskedForThroughNoLink) {
    const fs::path user = dir / "user", secret = dir / "secret";
    struct Case {
        const char* name;
        bool move;
        bool old_list;  // an entry as lists held it before identities
        // What happens before the boot: "folder" swaps user/ for a link to secret/,
        // "file" puts another file at the name, "" nothing.
        std::string change;
        std::size_t applied;
    } cases[] = {
        {"delete, folder swapped", false, false, "folder", 0}, {"move, folder swapped", true, false, "folder", 0},
        {"delete, another file", false, false, "file", 0},     {"move, another file", true, false, "file", 0},
        {"delete, unchanged", false, false, "", 1},            {"move, unchanged", true, false, "", 1},
        {"old list, folder swapped", false, true, "folder", 0}, {"old list, unchanged", false, true, "", 1},
    };
    int boot = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(user);
        fs::remove_all(secret);
        fs::remove(list());
        fs::create_directories(user);
        fs::create_directories(secret);
        halvo::testing::write_file(user / "victim", "user's");
        halvo::testing::write_file(secret / "victim", "root's");
        ::chmod(secret.c_str(), 0700);
        const std::u16string from = win_of(user / "victim"), to = win_of(dir / "moved");
        fs::remove(dir / "moved");
        if (c.old_list) {
            std::string entry = std::string("00000000-0000-0000-0000-000000000000") + '\0' + "0" + '\0' +
                                host::text::to_utf8(from) + '\0' + '\0';
            halvo::testing::write_file(list(), entry);
            ASSERT_EQ(::chmod(list().c_str(), 0600), 0);
        } else {
            ASSERT_TRUE(MoveFileExW(from.c_str(), c.move ? to.c_str() : nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
        }
        if (c.change == "folder") {
            fs::rename(user, dir / "user.away");
            fs::create_symlink(secret, user);
        } else if (c.change == "file") {
            fs::rename(user / "victim", dir / "victim.away");
            halvo::testing::write_file(user / "victim", "planted");
        }
        const auto r = host::fs::apply_pending_moves("00000000-0000-0000-0000-0000000000" + std::to_string(boot++));
        EXPECT_EQ(r.error, 0u);
        EXPECT_EQ(r.applied, c.applied);
        EXPECT_EQ(r.failed, 1 - c.applied);
        EXPECT_EQ(halvo::testing::read_file(secret / "victim"), "root's");
        if (c.change == "file") EXPECT_EQ(halvo::testing::read_file(user / "victim"), "planted");
        if (c.applied) EXPECT_EQ(fs::exists(dir / "moved"), c.move);
        if (!c.applied) EXPECT_FALSE(fs::exists(dir / "moved"));
        fs::remove_all(user);
        fs::remove_all(dir / "user.away");
        fs::remove(dir / "victim.away");
    }
    // The file asked about must be there to be looked at.
    EXPECT_FALSE(MoveFileExW(win_of(dir / "missing").c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

}  // namespace pending_moves_test
