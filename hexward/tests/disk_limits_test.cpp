// Disk limits decide on the backup volume's real figures: a small private tmpfs holds the
// backup folder. And the volume is asked at most once per 500 ms.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>

#include "hexward/backup.h"
#include "hexward/tests/corpus.h"
#include "hexward/tests/handler_fixture.h"

namespace {

namespace fs = std::filesystem;
using hexward_test::recorder;

struct RootHexwardDiskLimits : hexward_test::handler_fixture {
    fs::path mnt = dir / "small";
    bool mounted = false;
    void SetUp() override {
        handler_fixture::SetUp();
        if (!halvo::testing::is_root()) return;
        fs::create_directories(mnt);
        // This thread's own mount namespace: the pool threads start from it too.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
        mounted = ::mount("none", mnt.c_str(), "tmpfs", 0, "size=1m") == 0;
        backups = mnt / "backups";
        folder = hexward_test::win(backups);
    }
    void TearDown() override {
        handler_fixture::TearDown();
        if (mounted) ::umount2(mnt.c_str(), MNT_DETACH);
    }
};

TEST_F(RootHexwardDiskLimits, DecideOnTheVolumesFigures) {
    HALVO_REQUIRE_ROOT();
    ASSERT_TRUE(mounted);
    const struct {
        const char* name;
        std::uint32_t kb, percent;
        std::size_t file_size;
        std::uint32_t result;
        std::vector<std::uint32_t> reasons;
    } cases[] = {
        {"only the space itself", 0, 0, 2 << 20, hexward::pre_modification_done, {hexward::capacity_exceeded}},
        {"share exceeded, still tried", 0, 20, 300 << 10, hexward::backup_created, {hexward::share_exceeded}},
        {"allowance", 100, 0, 200 << 10, hexward::pre_modification_done, {hexward::allowance_exceeded}},
        {"within every limit", 500, 50, 100 << 10, hexward::backup_created, {}},
    };
    const auto file = dir / "doc.txt";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        recorder::get().clear();
        halvo::testing::write_file(file, hexward_test::prose(c.file_size, c.file_size));
        auto cfg = config();
        cfg.max_disk_usage_kb = c.kb;
        cfg.max_disk_usage_percent = c.percent;
        start(cfg);
        EXPECT_EQ(write(file), c.result);
        EXPECT_EQ(backups_in(backups).size(), c.result == hexward::backup_created ? 1u : 0u);
        EXPECT_EQ(recorder::get().disk_reasons(), c.reasons);
        for (const auto& d : recorder::get().disks) EXPECT_EQ(d.capacity, 1u << 20);
        lib.shut_down();
        started = false;
    }
}

// The writer ends while its first write is judged (here: while the share of free space
// is reported): its entry has left the cache, so no backup is made that nobody would
// score, delete or stop counting.
TEST_F(RootHexwardDiskLimits, AWriterThatEndsWhileItsBackupIsDecidedLeavesNone) {
    HALVO_REQUIRE_ROOT();
    ASSERT_TRUE(mounted);
    const auto file = dir / "doc.txt";
    halvo::testing::write_file(file, hexward_test::prose(7, 300 << 10));
    auto cfg = config();
    cfg.max_disk_usage_percent = 20;  // exceeded: reported, then still tried
    start(cfg);
    recorder::get().on_disk = [&](std::uint32_t) {
        hexward_process_event ended{1, 10, image_path.c_str()};
        lib.on_process_event(&ended);
    };
    EXPECT_EQ(write(file), hexward::ignored);
    recorder::get().on_disk = nullptr;
    EXPECT_EQ(recorder::get().disk_reasons(), std::vector<std::uint32_t>{hexward::share_exceeded});
    EXPECT_TRUE(backups_in(backups).empty());
    // The next writer starts a new entry of its own.
    EXPECT_EQ(write(file, 11), hexward::backup_created);
    EXPECT_EQ(backups_in(backups).size(), 1u);
}

TEST(HexwardVolumeCache, AsksTheVolumeAtMostOncePer500ms) {
    halvo::testing::TempDir dir{"hexward-volume"};
    std::int64_t now = 1'000'000'000;
    auto monitor = halvo::make_xrg_disk_monitor(hexward_test::win(dir / "b"), 1, 0, [&] { return now; });
    ASSERT_TRUE(monitor);
    int fetches = 0;
    halvo::volume_cache cache([&] {
        ++fetches;
        return halvo::disk_usage_info{100, 50, 40, 0};
    }, std::chrono::milliseconds(500), [&] { return now; });
    halvo::disk_usage_info info;
    EXPECT_EQ(cache.get(info), std::errc::timed_out);  // nothing stored yet
    cache.refresh();
    now += 499'000'000;
    EXPECT_FALSE(cache.get(info));
    EXPECT_EQ(info.available, 40u);
    now += 2'000'000;
    EXPECT_EQ(cache.get(info), std::errc::timed_out);
    EXPECT_EQ(fetches, 1);

    // The monitor's checks: a 1 KiB allowance is exceeded by 1 KiB, not by 1023 bytes.
    EXPECT_FALSE(monitor->check(1023).test(halvo::kAllowanceBit));
    EXPECT_TRUE(monitor->check(1024).test(halvo::kAllowanceBit));

    // The monitor's own volume record: every check and report within 500 ms asks once.
    int asked = 0;
    auto counted = halvo::make_xrg_disk_monitor(hexward_test::win(dir / "c"), 1, 0, [&] { return now; }, [&] {
        ++asked;
        return halvo::disk_usage_info{100, 50, 40, 0};
    });
    ASSERT_TRUE(counted);
    EXPECT_FALSE(counted->check(1).test(halvo::kAllowanceBit));
    now += 499'000'000;
    EXPECT_EQ(counted->volume().available, 40u);
    EXPECT_TRUE(counted->check(2048).test(halvo::kAllowanceBit));
    EXPECT_EQ(asked, 1);
    now += 2'000'000;
    counted->check(1);
    EXPECT_EQ(asked, 2);
}

TEST(HexwardVolumeCache, LimitsOnVolumeFigures) {
    using halvo::disk_usage_info;
    const std::uint64_t MiB = 1 << 20;
    EXPECT_TRUE(halvo::is_percentage_of_free_space_exceeded({1, 0, 100 * MiB, 110 * MiB}, 100));
    EXPECT_FALSE(halvo::is_percentage_of_free_space_exceeded({1, 0, 100 * MiB, 99 * MiB}, 100));
    EXPECT_TRUE(halvo::is_percentage_of_free_space_exceeded({1, 0, 100 * MiB, 30 * MiB}, 20));
    EXPECT_FALSE(halvo::is_percentage_of_free_space_exceeded({1, 0, 100 * MiB, 30 * MiB}, 0));  // off
    EXPECT_TRUE(halvo::is_percentage_of_free_space_exceeded({0, 0, 100 * MiB, 1}, 20));       // no capacity
    EXPECT_TRUE(halvo::is_max_allowance_exceeded({~0ull, 0, 1, 1}, 1000));                     // unreadable
    EXPECT_FALSE(halvo::is_max_allowance_exceeded({1, 0, 1, 1}, 0));                           // off
    EXPECT_TRUE(halvo::is_max_allowance_exceeded({1, 1, 1, 5'120'000'000ull}, 5'000'000ull * 1024));
    EXPECT_FALSE(halvo::is_max_allowance_exceeded({1, 1, 1, 5'119'999'999ull}, 5'000'000ull * 1024));
}

}  // namespace
