#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "host/fs/ioctl.h"
#include "host/fs/open.h"
#include "host/path/drives.h"
#include "host/registry/registry.h"
#include "reputation/storage/checkpoint/disk_checkpoint.h"
#include "testing/testing.h"

namespace {

using namespace rvn_checkpoint;
using halvo::testing::write_file;

// A registry of its own, "D:" naming a folder of the test (so the files are on the drive
// whose journal the record holds, wherever the machine keeps its temporary files), and
// a clock the test sets.
class DiskCheckpointTest : public ::testing::Test {
protected:
    void SetUp() override {
        host::path::DriveMap map = host::path::DriveMap::defaults();
        ASSERT_TRUE(map.set(u'D', dir_.path().string()));
        host::path::set_drive_map(map);
        HKEY k = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kCheckpointKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                                  nullptr),
                  ERROR_SUCCESS);
        RegCloseKey(k);
        set_checkpoint_clock([this] { return now_; });
        set_checkpoint_settings(CheckpointSettings{});
    }
    void TearDown() override {
        set_checkpoint_clock(nullptr);
        host::path::set_drive_map_source({});
    }

    std::u16string d(const std::string& name) {
        std::u16string w = u"D:\\";
        for (char c : name) w += static_cast<char16_t>(c);
        return w;
    }
    std::vector<std::uint8_t> value(const char16_t* name, DWORD* type = nullptr) {
        std::vector<std::uint8_t> bytes(4096);
        DWORD size = static_cast<DWORD>(bytes.size()), t = 0;
        if (RegGetValueW(HKEY_LOCAL_MACHINE, kCheckpointKey, name, RRF_RT_ANY, &t, bytes.data(), &size) !=
            ERROR_SUCCESS)
            return {};
        if (type) *type = t;
        bytes.resize(size);
        return bytes;
    }
    // The drive's record as stored.
    std::optional<CheckpointRecord> stored(std::uint32_t drive) {
        const std::vector<std::uint8_t> bytes = value(kDiskCheckpointValue);
        for (std::size_t at = 0; at + sizeof(CheckpointRecord) <= bytes.size(); at += sizeof(CheckpointRecord)) {
            CheckpointRecord r;
            std::memcpy(&r, bytes.data() + at, sizeof r);
            if (r.drive == drive) return r;
        }
        return std::nullopt;
    }
    // Until the kernel's coarse clock, which stamps ctime, has passed the checkpoint, a
    // write may still carry a number below it.
    void wait_past(std::uint64_t next_usn) {
        ASSERT_TRUE(halvo::testing::eventually([&] {
            timespec ts{};
            ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
            return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(ts.tv_nsec) >
                   next_usn;
        }));
    }

    halvo::testing::PrivateRoot root_;
    halvo::testing::TempDir dir_;
    std::int64_t now_ = 1800000000;
};

TEST_F(DiskCheckpointTest, FirstStartTakesTheCheckpointOnce) {
    init_disk_checkpoint();
    DWORD type = 0;
    const std::vector<std::uint8_t> first = value(kDiskCheckpointValue, &type);
    EXPECT_EQ(type, REG_BINARY);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.size() % sizeof(CheckpointRecord), 0u);
    for (std::uint32_t drive : {2u, 3u}) {  // C and D
        const auto r = stored(drive);
        ASSERT_TRUE(r) << drive;
        EXPECT_EQ(r->valid, 1);
        EXPECT_NE(r->journal_id, 0u);
    }
    std::vector<std::uint8_t> created = value(kCreateTimeValue, &type);
    EXPECT_EQ(type, REG_BINARY);
    ASSERT_EQ(created.size(), 8u);
    std::int64_t t = 0;
    std::memcpy(&t, created.data(), 8);
    EXPECT_EQ(t, now_);

    // A later start keeps both as they are.
    now_ += 100;
    init_disk_checkpoint();
    EXPECT_EQ(value(kDiskCheckpointValue), first);
    EXPECT_EQ(value(kCreateTimeValue), created);
}

TEST_F(DiskCheckpointTest, OnlyFilesUntouchedSinceTheCheckpointInItsJournalCount) {
    write_file(dir_ / "untouched", "a");
    write_file(dir_ / "rewritten", "b");
    write_file(dir_ / "other", "c");
    std::filesystem::create_symlink(dir_ / "untouched", dir_ / "link");
    init_disk_checkpoint();
    CDiskCheckpointCache cache(0);
    ASSERT_TRUE(cache.HasDiskCheckpoint());
    wait_past(stored(3)->next_usn);
    write_file(dir_ / "rewritten", "B");
    write_file(dir_ / "new", "n");

    struct Case {
        std::u16string path;
        bool unchanged;
    };
    const std::vector<Case> cases = {
        {d("untouched"), true},
        {u"d:\\untouched", true},
        {d("rewritten"), false},
        {d("new"), false},
        {d("missing"), false},
        {d("link"), false},                // never through a link
        {u"\\\\?\\" + d("untouched"), false},  // no drive letter first
        {u"", false},
    };
    cache.refresh();
    const std::uint64_t opens = host::fs::opens_by_name();
    for (const Case& c : cases) {
        EXPECT_EQ(cache.IsUnchangedSinceDiskCheckpoint(c.path), c.unchanged) << std::string(c.path.begin(), c.path.end());
        EXPECT_FALSE(cache.IsUnchangedSinceOemCheckpoint(c.path));  // there is none
    }
    EXPECT_EQ(host::fs::opens_by_name(), opens);  // the files' state is read without opening them

    // The sensor's "object kind 9" event: everything reads changed, and stays so.
    EXPECT_TRUE(invalidate_checkpoint(kDisk));
    EXPECT_EQ(stored(3)->valid, 0);
    EXPECT_FALSE(cache.IsUnchangedSinceDiskCheckpoint(d("untouched")));
    init_disk_checkpoint();
    EXPECT_EQ(stored(3)->valid, 0);  // never taken again while the value exists
}

TEST_F(DiskCheckpointTest, AJournalIdChangeInvalidatesTheDrive) {
    write_file(dir_ / "f", "a");
    init_disk_checkpoint();
    CDiskCheckpointCache cache(3600);
    ASSERT_TRUE(cache.Revalidate());
    ASSERT_TRUE(cache.IsUnchangedSinceDiskCheckpoint(d("f")));
    const std::uint64_t old_id = stored(3)->journal_id;

    std::error_code ec;
    ASSERT_TRUE(host::fs::testing::set_usn_journal_id(host::LinuxPath((dir_ / "f").string()), old_id + 1, ec))
        << ec.message();
    // At once, before any revalidation: the number belongs to another journal now.
    EXPECT_FALSE(cache.IsUnchangedSinceDiskCheckpoint(d("f")));
    // Within the period nothing is re-checked; after it, the record goes.
    now_ += 10;
    EXPECT_TRUE(cache.Revalidate());
    EXPECT_EQ(stored(3)->valid, 1);
    now_ += 3600;
    EXPECT_TRUE(cache.Revalidate());  // the check ran and stored its finding
    EXPECT_EQ(stored(3)->valid, 0);
    EXPECT_FALSE(cache.IsUnchangedSinceDiskCheckpoint(d("f")));
    // Another drive on another journal would stay: C is untouched unless it shares D's volume.
    const auto c = stored(2);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->valid, c->journal_id == old_id ? 0 : 1);
}

TEST_F(DiskCheckpointTest, OldCheckpointsAreInvalidated) {
    const std::int64_t created = now_ - 1209601;
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kCheckpointKey, kCreateTimeValue, REG_BINARY, &created,
                              sizeof created),
              ERROR_SUCCESS);
    init_disk_checkpoint();  // taken, then too old at once
    ASSERT_TRUE(stored(3));
    EXPECT_EQ(stored(3)->valid, 0);

    // A value of 40 bytes is one record; a REG_DWORD is none.
    CheckpointRecord r;
    r.drive = 3;
    r.valid = 1;
    std::uint8_t forty[40] = {};
    std::memcpy(forty, &r, sizeof r);
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kCheckpointKey, kOemCheckpointValue, REG_BINARY, forty, 40),
              ERROR_SUCCESS);
    EXPECT_TRUE(load_checkpoint(kCheckpointKey, kOemCheckpointValue, kOem));
    EXPECT_EQ(checkpoint_records(kOem).size(), 1u);
    const DWORD dword = 7;
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kCheckpointKey, kOemCheckpointValue, REG_DWORD, &dword, 4),
              ERROR_SUCCESS);
    EXPECT_FALSE(load_checkpoint(kCheckpointKey, kOemCheckpointValue, kOem));
}

// A file system mounted inside a drive has a journal of its own: its files' numbers say
// nothing about the drive's checkpoint. Runs in a child with a mount namespace of its own.
TEST_F(DiskCheckpointTest, RootFileSystemMountedInsideTheDriveIsNotTheDrive) {
    HALVO_REQUIRE_ROOT();
    write_file(dir_ / "on_drive", "a");
    std::filesystem::create_directory(dir_ / "mnt");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", (dir_ / "mnt").c_str(), "tmpfs", 0, "size=1m") != 0)
            ::_exit(10);
        write_file(dir_ / "mnt" / "inside", "b");  // older than the checkpoint
        init_disk_checkpoint();
        CDiskCheckpointCache cache(0);
        int code = 0;
        if (!cache.IsUnchangedSinceDiskCheckpoint(d("on_drive"))) code |= 1;
        if (cache.IsUnchangedSinceDiskCheckpoint(d("mnt\\inside"))) code |= 2;
        ::_exit(code);
    }
    const std::optional<int> status = halvo::testing::wait_child(pid, std::chrono::seconds(30));
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0) << "1: the drive's own file failed; 2: the mounted one passed; 10: no mount";
}

}  // namespace
