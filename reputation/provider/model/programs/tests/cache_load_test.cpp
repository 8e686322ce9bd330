/*
 * Checks that load_reputation_cache leaves a cache either filled or empty, according to the answer
 * of the file read. The double counts lock depth, list rebuilds and prunes while the test scripts
 * the read's answer. Clearing and reading must happen under the lock, and the depth must be back
 * at zero afterwards.
 */
#include <gtest/gtest.h>

#include "reputation/provider/model/programs/cache_load.h"

namespace {

// A cache whose file read puts entries in and answers a scripted result.
class CacheDouble : public rvn_provider::IHashPaths {
public:
    std::uint64_t entry_count() override { return entries; }
    void pause() override {}
    void resume() override {}
    void stop() override {}
    std::uint64_t last_change_time() override { return 0; }
    void lock() override { ++depth; }
    void unlock() override { --depth; }
    std::int32_t save_file(const std::u16string&, std::uint64_t) override { return 0; }
    void clear_entries() override {
        EXPECT_GT(depth, 0);
        entries = 0;
    }
    std::int32_t load_file(const std::u16string&, std::uint64_t& last_change, std::uint32_t) override {
        EXPECT_GT(depth, 0);
        // The entries go in even when read_result is an error, so a loader that only passed the
        // error on would leave 3 behind and fail the test.
        entries = 3;
        last_change = 77;
        return read_result;
    }
    void rebuild_lists() override { ++indexed; }
    void prune_sets() override { ++pruned; }
    // Not used by the load step.
    bool set_limits(std::uint32_t, std::uint32_t, std::uint32_t) override { return false; }
    bool store_file_items(const std::u16string&, const std::vector<rvn_provider::CacheAttribute>&) override {
        return false;
    }
    void for_each_entry(const std::function<void(const rvn_provider::CacheEntryView&)>&) override {}

    std::int32_t read_result = 0;
    // Starts at 5, which differs from both expected outcomes, 3 after a good read and 0 after a
    // failed one.
    std::uint64_t entries = 5;
    int depth = 0, indexed = 0, pruned = 0;
};

TEST(LoadReputationCacheTest, AllOrNothing) {
    for (std::int32_t read : {0, 2, 13}) {
        CacheDouble cache;
        cache.read_result = read;
        std::uint64_t last = 0;
        EXPECT_EQ(load_reputation_cache(cache, u"C:\\cache.dat", 0, last), read);
        EXPECT_EQ(cache.entries, read == 0 ? 3u : 0u) << read;
        EXPECT_EQ(cache.pruned, read == 0 ? 1 : 0);
        // The lists are rebuilt once on either outcome, while pruning follows a good read only.
        EXPECT_EQ(cache.indexed, 1);
        EXPECT_EQ(last, 77u);
        EXPECT_EQ(cache.depth, 0);
    }
}

}  // namespace
