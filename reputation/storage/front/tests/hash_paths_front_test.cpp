// The cache front over the real reputation cache and name cache: what the front stores is
// found again while the file keeps its marks, a change makes it miss, a purge removes
// exactly its band and a flush every file record.
#include <ctime>
#include <filesystem>

#include <gtest/gtest.h>

#include "host/trust/system_path.h"
#include "reputation/engine/host/statistics_communicator_queries/communicator.h"
#include "reputation/engine/io/tests/install_folder.h"
#include "reputation/engine/providers/host/provider_seam.h"
#include "reputation/storage/front/cache_control.h"
#include "testing/testing.h"

namespace {

TEST(CacheFrontOverHashPaths, StoresLookupsPurgeAndFlush) {
    halvo::testing::PrivateRoot root;
    ASSERT_TRUE(rvn_test::set_core_install_folder(root.install()));
    Rvn::DataProvidersSeam().register_name_cache_creator();
    Rvn::on_connectivity_change(nullptr, 0);
    HashPaths cache;
    HashPaths::publish(&cache);
    struct Unpublish {
        ~Unpublish() { HashPaths::publish(nullptr); }
    } unpublish;
    CCacheControl front;
    ASSERT_TRUE(front.init());

    auto path_of = [&](const char* name) { return host::trust::system_path_from_linux(root.root() / name).value(); };
    auto store = [&](const char* name, std::uint8_t reputation) {
        halvo::testing::write_file(root.root() / name, name);
        const std::u16string path = path_of(name);
        Rvn::NameCacheKey key;
        key.path = path.c_str();
        HashPaths::FileRepEntry e;
        e.block.created = static_cast<std::uint64_t>(std::time(nullptr));
        e.block.reputation = reputation;
        e.block.file_type_mask = 0x12;
        return front.StoreFileReputation(key, path.c_str(), e, 0);
    };
    auto lookup = [&](const char* name) {
        const std::u16string path = path_of(name);
        Rvn::NameCacheKey key;
        key.path = path.c_str();
        HashPaths::FileRepEntry out;
        bool invalidated = false;
        return front.LookupFile(key, path.c_str(), out, invalidated);
    };
    auto cached = [&](const char* name) {
        HashPaths::FileRepEntry out;
        return cache.get_file_entry(path_of(name), out);
    };

    // A scan starts with a lookup that misses; its verdict is stored for the file as it
    // was then. One written during the scan is neither marked nor cached (its marks would
    // vouch for content nobody judged); one left alone is.
    auto scan = [&](const char* name, bool written_meanwhile) {
        halvo::testing::write_file(root.root() / name, name);
        const std::u16string path = path_of(name);
        Rvn::NameCacheKey key;
        key.path = path.c_str();
        HashPaths::FileRepEntry e;
        bool invalidated = false;
        EXPECT_FALSE(front.LookupFile(key, path.c_str(), e, invalidated));
        if (written_meanwhile) halvo::testing::write_changed(root.root() / name, "written during the scan");
        e.block.created = static_cast<std::uint64_t>(std::time(nullptr));
        e.block.reputation = 99;
        e.block.file_type_mask = 0x12;
        return front.StoreFileReputation(key, path.c_str(), e, 0);
    };
    EXPECT_TRUE(scan("judged.exe", false));
    EXPECT_TRUE(lookup("judged.exe"));
    EXPECT_FALSE(scan("written.exe", true));
    EXPECT_FALSE(lookup("written.exe"));
    EXPECT_FALSE(cached("written.exe"));

    ASSERT_TRUE(store("changed.exe", 90));
    EXPECT_TRUE(lookup("changed.exe"));
    halvo::testing::write_file(root.root() / "changed.exe", "other content");
    EXPECT_FALSE(lookup("changed.exe"));
    EXPECT_FALSE(cached("changed.exe"));

    ASSERT_TRUE(store("low.exe", 30));
    ASSERT_TRUE(store("high.exe", 60));
    EXPECT_TRUE(front.purge_file_reputations(1, 49));
    EXPECT_FALSE(cached("low.exe"));
    EXPECT_TRUE(cached("high.exe"));
    EXPECT_TRUE(front.flush());
    EXPECT_FALSE(cached("high.exe"));
}

}  // namespace
