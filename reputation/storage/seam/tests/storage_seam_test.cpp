// The shipped library's storage seam makes the real pieces and wires them as the
// provider's start-up expects.
#include <gtest/gtest.h>

#include "reputation/storage/front/cache_control.h"
#include "reputation/storage/graph/stored_graph.h"
#include "reputation/storage/hashpaths/hash_paths.h"
#include "reputation/storage/seam/storage_seam.h"

namespace {

TEST(StorageSeam, TheCacheIsPublishedWhileItLives) {
    Rvn::StorageSeam& seam = Rvn::storage_seam();
    {
        std::unique_ptr<rvn_provider::IHashPaths> cache = seam.create_hash_paths(nullptr, nullptr);
        ASSERT_NE(cache, nullptr);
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
    EXPECT_NE(path.find(u"\\Tarvex\\Rvn\\RvnVePaths.tmp"), std::u16string::npos);

    rvn_provider::StoryGraphSettings settings;
    settings.max_size = 8u << 20;
    settings.high_water = 4u << 20;
    settings.low_water = 2u << 20;
    std::shared_ptr<void> graph = seam.create_story_graph(settings);
    ASSERT_NE(graph, nullptr);
    auto system_graph = std::static_pointer_cast<NSystemGraph::CSystemGraph>(graph);
    EXPECT_NE(system_graph->Snapshot(), nullptr);
}

TEST(StorageSeam, InstalledOnlyWhenNoneIs) {
    rvn_provider::Neighbours& n = rvn_provider::neighbours();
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
