#include <sys/stat.h>
#include <unistd.h>

#include "host/fs/fileapi.h"
#include "host/fs/pending_moves.h"
#include "host/fs/tests/fs_test_util.h"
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

}  // namespace pending_moves_test
