/*
 * Checks where a verdict is saved when it is set and when it is found again, by counting the sets
 * that reach each store and the name cache. The fixture runs the real front, internal cache and
 * stores over an in-memory file, a fake volume and a manual clock. Each store sits in a wrapper
 * that counts and forwards, and the name cache is a stub that counts and keeps nothing, so hits
 * have to come from the stores.
 */
#include <gtest/gtest.h>

#include <memory>

#include "vazavozer/cache/cache_front.h"
#include "vazavozer/cache/hash_cache.h"
#include "vazavozer/cache/internal_cache.h"
#include "vazavozer/cache/tests/cache_test_support.h"

namespace cache_test {

namespace {

using nqa::cache_priority;
using nqa::cache_rep;

// The filter's name cache: takes every verdict (key 7), holds none.
struct recording_names final : nqa::caching::name_cache {
    int sets = 0;
    keelbase::v1::result<std::uint32_t> set(const std::u16string&, const nqa::cache_entry&, cache_priority,
                                            const nqa::time_to_live&) override {
        ++sets;
        return 7u;
    }
    // A miss for each path; if it answered with a verdict, the test could not tell a store hit
    // from a name cache hit.
    nqa::cached_result get(const std::u16string&, cache_priority) override {
        return std::error_code(2, std::generic_category());
    }
    std::error_code erase(const std::u16string&) override { return {}; }
    std::error_code erase_by_key(std::uint32_t) override { return {}; }
    std::error_code reset() override { return {}; }
};

// The real store, with the sets it was given counted.
struct counted_store final : nqa::caching::cache_store {
    std::unique_ptr<nqa::caching::cache_store> real;
    // Points into the fixture's array, which therefore has to outlive the store.
    int* sets;
    std::error_code set(const std::u16string& p, const nqa::file_info& f, const nqa::cache_entry& v,
                        const nqa::time_to_live& ttl, std::uint32_t key) override {
        // Counted before forwarding, so a set that the real store refuses or ignores counts as
        // well.
        ++*sets;
        return real->set(p, f, v, ttl, key);
    }
    nqa::cached_result get(const std::u16string& p, const nqa::file_info& f) override { return real->get(p, f); }
    std::error_code erase(const std::u16string& p, const nqa::file_info& f) override { return real->erase(p, f); }
    bool prune() override { return real->prune(); }
    void reset() override { real->reset(); }
};

// The front is declared last and so destroyed first, while the volume, file, clock and counters
// that its stores refer to still exist.
struct FrontFixture {
    fake_volume vol;
    memory_file disk;
    manual_clock clock;
    recording_names names;
    // Indexed by the numeric value of cache_priority. The test below reads slot 0 as the
    // high-priority store and slot 1 as the low one.
    int sets[2] = {0, 0};  // by priority
    std::unique_ptr<nqa::caching::cache_impl> front;

    FrontFixture() {
        nqa::caching::cache_settings s;
        s.high = store_settings();
        s.low = store_settings();
        s.vol = &vol;
        s.names = &names;
        // The hashing function fails for each path, so no verdict can be found by a file's
        // content.
        auto hashes = std::make_unique<nqa::caching::hash_cache_impl>(
            0, 20, [](const std::u16string&) -> keelbase::v1::result<std::vector<std::uint8_t>> {
                return std::error_code(2, std::generic_category());
            });
        auto internal = std::make_unique<nqa::caching::internal_cache_impl>(
            s, std::move(hashes), nullptr, nullptr,
            [this](cache_priority p, const nqa::cache_store_settings& st, const nqa::volume& v,
                   nqa::caching::prune_status_fn status, nqa::caching::erase_notify_fn notify) {
                auto store = std::make_unique<counted_store>();
                // Both stores get their own io object over the same in-memory file.
                store->real = std::make_unique<nqa::caching::cache_store_impl>(
                    p, st, notify, v, std::make_unique<memory_store_io>(disk), status, nullptr, nullptr, &clock);
                store->sets = &sets[static_cast<int>(p)];
                return store;
            });
        front = std::make_unique<nqa::caching::cache_impl>(s, nullptr, std::move(internal));
    }
};

}  // namespace

// A hit in the low-priority store goes to no name cache and is not saved again where it
// was found; a hit in the high-priority one is copied to the name cache (and saved again).
TEST(CacheFront, OnlyAHighPriorityHitIsSavedAgain) {
    FrontFixture f;
    for (const auto p : {cache_priority::low, cache_priority::high}) {
        const std::u16string path = p == cache_priority::low ? u"C:\\low" : u"C:\\high";
        const nqa::file_info id = file(p == cache_priority::low ? 1 : 2);
        f.vol.put(path, id);
        // An error_code is false when there is no error, so this asserts that the set succeeded.
        ASSERT_FALSE(f.front->set(path, {cache_rep::trusted_dll, 0}, p, id));
    }
    // Two sets were made and one reached the name cache: the low-priority verdict was kept from
    // it.
    ASSERT_EQ(f.names.sets, 1);  // the high-priority set
    ASSERT_EQ(f.sets[0], 1);
    ASSERT_EQ(f.sets[1], 1);

    // Repeated so that a save on each hit would show as a count of 4 instead of 1.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(f.front->get(u"C:\\low", file(1), cache_priority::low));
    EXPECT_EQ(f.sets[1], 1);
    EXPECT_EQ(f.names.sets, 1);

    ASSERT_TRUE(f.front->get(u"C:\\high", file(2), cache_priority::high));
    // Both counts go from 1 to 2: one from the set above, one from this hit.
    EXPECT_EQ(f.names.sets, 2);
    EXPECT_EQ(f.sets[0], 2);
}

}  // namespace cache_test
