/*
 * Round-trips the cache through its file: one HashPaths is filled and saved, then a second one
 * loads the file, rebuilds its lists and is queried. Both share one settings store and one clock
 * that stands still, so no time passes between them and an entry can be lost to age only if it was
 * stored already old. The test itself holds the cache's mutex while saving, loading and
 * rebuilding. A second test loads from a path where no file exists.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "host/path/drives.h"
#include "reputation/storage/hashpaths/hash_paths.h"
#include "testing/testing.h"

namespace {

// Wall time moves only when a test writes to `seconds`; steady time stays at 0.
class SavedClock final : public HashPaths::Clock {
public:
    std::atomic<std::uint64_t> seconds{1700000000};
    std::uint64_t now_seconds() override { return seconds.load(); }
    std::int64_t steady_ms() override { return 0; }
};

// The cache takes Windows paths while the test root is a Linux one. A failed conversion marks the
// test as failed but still returns whatever text came out.
std::u16string windows_path(const std::filesystem::path& p) {
    std::error_code ec;
    std::u16string w = host::path::to_windows(host::LinuxPath(p.string()), ec).str();
    EXPECT_FALSE(ec) << p;
    return w;
}

// The options hold `settings` as a bare pointer, so the store must outlive each cache made from
// them; the tests declare it before the cache.
HashPaths::Options saved_options(std::shared_ptr<SavedClock> clock, CacheSettingsStore& settings) {
    HashPaths::Options o;
    o.clock = std::move(clock);
    o.settings = &settings;
    // Reports 11 for every path, the same number the test stores in block.usn, so the file looks
    // unchanged since its entry was made.
    o.usn_reader = [](const std::u16string&, std::uint64_t& usn) {
        usn = 11;
        return true;
    };
    return o;
}

}  // namespace

// Every saved kind comes back whole; what is not saved (network files, empty sets, the
// download list) or has expired does not; the lists are rebuilt from what was loaded.
TEST(HashPathsFile, SaveAndLoadKeepEveryKind) {
    halvo::testing::PrivateRoot root;
    const std::u16string file = windows_path(root.root() / "RvnVePaths.tmp");
    auto clock = std::make_shared<SavedClock>();
    CacheSettingsStore settings;
    const std::uint8_t sha[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    {
        HashPaths cache(saved_options(clock, settings));
        HashPaths::FileRepEntryBuilder e;
        e.block.reputation = HashPaths::kFinal | 60;
        e.block.created = clock->seconds;
        e.block.scan_flags = 3;
        e.block.usn = 11;
        Rvn::RvnItem item;
        item.id = 0x2006A4;
        item.value.set_uint32(9);
        e.add_attributes(1, &item, false);
        ASSERT_TRUE(cache.put_file_reputation(u"C:\\kept.exe", e, true));
        // This copy and the network one below each change a single block field of the kept entry,
        // so that field accounts for their absence after loading.
        auto old = e;
        old.block.created = clock->seconds - 86400;  // expired under class 0 at load
        ASSERT_TRUE(cache.put_file_reputation(u"C:\\old.exe", old, false));
        auto network = e;
        network.block.state = HashPaths::kStateNetworkFile;
        ASSERT_TRUE(cache.put_file_reputation(u"\\\\server\\share\\n.exe", network, false));
        HashPaths::FileParentRepEntry parent;
        parent.block.reputation = 33;
        parent.block.parent_flags = HashPaths::kParentInternetFacing;
        cache.put_parent_reputation(u"C:\\kept.exe", parent);
        Rvn::ReputationAttributeMap map;
        map[0x2006A4].set_uint32(4);
        // The map mixes a number with a 20-byte buffer, so both value types pass through the file.
        map[0x20B098].set_payload(sha, 20, Rvn::ATTR_TYPE_BUFFER);
        cache.SetCertReputation(sha, 70, 2, map);
        cache.SetIpReputation(u"10.1.1.1", 20, 1, map);
        // The length is part of the key: the first 3 and the first 4 bytes of the same array are
        // two separate entries, and only this one is expected back.
        cache.SetHashReputation(std::span<const std::uint8_t>(sha, 3), 80, 1, map);
        cache.SetHashReputation(std::span<const std::uint8_t>(sha, 4), 80, 1, {});  // no attributes: not saved
        // The same SHA-1 is linked once as kind 3 and once as kind 4, which makes two sets;
        // list_count(5) expects both after loading.
        cache.AddHashPath(sha, 3, u"C:\\kept.exe");
        cache.AddHashPath(sha, 4, u"C:\\kept.exe");
        HashPaths::DownloadRecord download;
        cache.store_download(sha, download);
        cache.set_last_change_time(555);
        // Declared after `cache`, so at the closing brace the lock is released before the cache
        // that owns the mutex is destroyed.
        std::lock_guard<std::recursive_mutex> hold(cache.mutex());
        ASSERT_EQ(cache.save_file(file, 0), 0);
    }

    HashPaths loaded(saved_options(clock, settings));
    std::uint64_t last_change = 0;
    {
        // Loading and rebuilding share one hold of the mutex, so code that takes the same mutex
        // cannot find entries whose lists are not yet built.
        std::lock_guard<std::recursive_mutex> hold(loaded.mutex());
        ASSERT_EQ(loaded.load_file(file, last_change, 0), 0);
        loaded.rebuild_lists();
    }
    EXPECT_EQ(last_change, 555u);
    EXPECT_EQ(loaded.last_change_time(), 555u);
    // FR, SH, PR, CR, IP, one HR, FH, CH.
    EXPECT_EQ(loaded.entry_count(), 8u);
    // The six counts checked here add up to 7, one less than the 8 entries above.
    EXPECT_EQ(loaded.list_count(0), 1u);  // file
    EXPECT_EQ(loaded.list_count(1), 1u);  // attribute
    EXPECT_EQ(loaded.list_count(2), 1u);  // parent
    EXPECT_EQ(loaded.list_count(3), 1u);  // certificate
    EXPECT_EQ(loaded.list_count(4), 1u);  // address
    EXPECT_EQ(loaded.list_count(5), 2u);  // sets

    HashPaths::FileRepEntry out;
    ASSERT_TRUE(loaded.get_file_entry(u"C:\\kept.exe", out));
    EXPECT_EQ(out.block.reputation, HashPaths::kFinal | 60);
    EXPECT_EQ(out.block.usn, 11u);
    ASSERT_NE(out.attributes.find(0x2006A4), nullptr);
    EXPECT_EQ(out.attributes.find(0x2006A4)->get_uint32(), 9u);
    EXPECT_TRUE(out.attributes.contains(HashPaths::kScanHistoryAttribute));
    EXPECT_FALSE(loaded.get_file_entry(u"C:\\old.exe", out));
    HashPaths::FileParentBlock parent;
    ASSERT_TRUE(loaded.get_parent_reputation(u"C:\\kept.exe", parent));
    EXPECT_EQ(parent.reputation, 33);
    std::uint16_t reputation = 0;
    std::int32_t cls = 0;
    Rvn::ReputationAttributeMap map;
    ASSERT_TRUE(loaded.GetCertReputation(sha, reputation, cls, map));
    EXPECT_EQ(cls, 2);
    std::uint16_t value = 1;
    // SetCertFileReputation was not called for this pair. The SHA-1 was stored as a certificate
    // and linked to kept.exe as both file hash and certificate hash, and the pair must still be
    // found.
    EXPECT_TRUE(loaded.GetCertFileReputation(sha, sha, value));
    ASSERT_TRUE(loaded.GetIpReputation(u"10.1.1.1", reputation, cls, map));
    EXPECT_EQ(map.at(0x2006A4).get_uint32(), 4u);
    std::vector<std::u16string> members;
    // 20 is the length of the hash and 4 the certificate-hash kind given to AddHashPath.
    loaded.collect_by_type(sha, 20, 4, members);
    EXPECT_EQ(members, std::vector<std::u16string>{u"C:\\kept.exe"});
    EXPECT_FALSE(loaded.GetDownloadReputation(sha, reputation));
}

TEST(HashPathsFile, AMissingFileLoadsNothing) {
    halvo::testing::PrivateRoot root;
    CacheSettingsStore settings;
    HashPaths cache(saved_options(std::make_shared<SavedClock>(), settings));
    std::uint64_t last_change = 0;
    std::lock_guard<std::recursive_mutex> hold(cache.mutex());
    // Loading reports a missing file through a nonzero result, unlike the 0 of a successful load,
    // and adds no entries.
    EXPECT_EQ(cache.load_file(windows_path(root.root() / "none.tmp"), last_change, 0), 2);
    EXPECT_EQ(cache.entry_count(), 0u);
}
