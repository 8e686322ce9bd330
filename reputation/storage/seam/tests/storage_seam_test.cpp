// The shipped library's storage seam makes the real pieces and wires them as the
// provider's start-up expects.
#include <gtest/gtest.h>

#include "reputation/storage/front/cache_control.h"
#include "reputation/storage/graph/stored_graph.h"
#include "reputation/storage/hashpaths/hash_paths.h"
#include "reputation/storage/seam/storage_seam.h"

namespace {

TEST(StorageSeam, TheCacheIsPublishedWhileItLives) {
    // The inner scope destroys the cache before the last check, which is how the withdrawal by its
    // destructor becomes visible.
    Rvn::StorageSeam& seam = Rvn::storage_seam();
    {
        std::unique_ptr<rvn_provider::IHashPaths> cache = seam.create_hash_paths(nullptr, nullptr);
        ASSERT_NE(cache, nullptr);
        // The interface pointer is cast down so that both sides are HashPaths pointers to one
        // object.
        EXPECT_EQ(HashPaths::published(), dynamic_cast<HashPaths*>(cache.get()));
        EXPECT_NE(published_cache_store(), nullptr);
    }
    EXPECT_EQ(HashPaths::published(), nullptr);
}

TEST(StorageSeam, FrontGraphAndCacheFileArePlaced) {
    Rvn::StorageSeam& seam = Rvn::storage_seam();
    std::unique_ptr<rvn_provider::ICacheControl> front = seam.create_cache_front();
    EXPECT_NE(dynamic_cast<CCacheControl*>(front.get()), nullptr);

    std::u16string path;
    ASSERT_TRUE(seam.cache_file_path(path));
    // Only the tail of the path is checked, since the directory before it depends on the machine.
    EXPECT_NE(path.find(u"\\Tarvex\\Rvn\\RvnVePaths.tmp"), std::u16string::npos);

    rvn_provider::StoryGraphSettings settings;
    // Sizes of 8, 4 and 2 MiB keep low water below high water below the map size. They take effect
    // only when no configuration is in force, as the configuration's records win over them.
    settings.max_size = 8u << 20;
    settings.high_water = 4u << 20;
    settings.low_water = 2u << 20;
    std::shared_ptr<void> graph = seam.create_story_graph(settings);
    ASSERT_NE(graph, nullptr);
    // Casts back to the exact type the seam erased; naming the derived store here would not be a
    // valid round trip from the void pointer.
    auto system_graph = std::static_pointer_cast<NSystemGraph::CSystemGraph>(graph);
    EXPECT_NE(system_graph->Snapshot(), nullptr);
}

// The configuration's story-graph limits reach the store; without one, the provider's.
TEST(StorageSeam, GraphSettingsComeFromTheConfiguration) {
    // Each provider value differs from its configured counterpart, so a field read from the wrong
    // side fails its check.
    rvn_provider::StoryGraphSettings provider;
    provider.max_size = 1000;
    provider.high_water = 800;
    provider.low_water = 600;
    provider.delete_delay_ms = 5;
    Rvn::ConfigurationRecords records;
    records.storage.max_size = 4 << 20;
    records.storage.high_water = 3 << 20;
    records.storage.low_water = 2 << 20;
    records.storage.delete_delay = 7;
    records.storage.important_processes = {u"LSASS.EXE"};
    const NSystemGraph::GraphSettings configured = Rvn::graph_settings(provider, &records);
    EXPECT_EQ(configured.map_size, 4u << 20);
    EXPECT_EQ(configured.high_water, 3u << 20);
    EXPECT_EQ(configured.low_water, 2u << 20);
    // The configuration's 7 seconds arrive as 7000 ms, while the provider's 5 further down is
    // already in milliseconds and passes unchanged.
    EXPECT_EQ(configured.delete_delay_ms, 7000u);
    EXPECT_EQ(configured.important_processes, std::vector<std::u16string>{u"LSASS.EXE"});
    const NSystemGraph::GraphSettings fallback = Rvn::graph_settings(provider, nullptr);
    EXPECT_EQ(fallback.map_size, 1000u);
    EXPECT_EQ(fallback.high_water, 800u);
    EXPECT_EQ(fallback.low_water, 600u);
    EXPECT_EQ(fallback.delete_delay_ms, 5u);
    EXPECT_TRUE(fallback.important_processes.empty());
}

TEST(StorageSeam, InstalledOnlyWhenNoneIs) {
    rvn_provider::Neighbours& n = rvn_provider::neighbours();
    // The slot is shared by the whole process and may already be filled at load, so its value is
    // saved here and put back at the end. Without that, later tests would find a pointer to the
    // destroyed local seam.
    rvn_provider::IStorageSeam* before = n.storage;
    n.storage = nullptr;
    Rvn::install_storage_seam();
    EXPECT_EQ(n.storage, &Rvn::storage_seam());
    Rvn::StorageSeam other;
    n.storage = &other;
    Rvn::install_storage_seam();
    EXPECT_EQ(n.storage, &other);
    n.storage = before;
}

}  // namespace
