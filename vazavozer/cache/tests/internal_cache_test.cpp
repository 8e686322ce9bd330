/*
 * Runs the internal cache over real stores and a real hash cache, with the volume, the store file,
 * the clock and the file digests replaced by doubles, then tests the hash cache alone. A look-up
 * leaves the file's identity behind, and a later set of the same path is checked against it, so
 * the order of get, change and set decides the outcome. When the store has no entry for a file, a
 * digest of its content can still find a verdict. Each test builds its own objects, so nothing
 * carries over between tests.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "vazavozer/cache/hash_cache.h"
#include "vazavozer/cache/internal_cache.h"
#include "vazavozer/cache/tests/cache_test_support.h"

namespace cache_test {

namespace {

using nqa::cache_rep;

// Content digests by path; counts how often a file was hashed.
struct fake_digests {
    std::mutex m;
    // One byte stands for a file's whole content: the digest is that byte repeated 32 times, so
    // paths given the same byte count as copies.
    std::map<std::u16string, std::uint8_t> content;
    // Raised before the path is looked up, so a failed digest counts too.
    int hashed = 0;
    // The returned function keeps a pointer to this object, which must therefore outlive the cache
    // it is given to.
    nqa::caching::file_digest_fn fn() {
        return [this](const std::u16string& path) -> keelbase::v1::result<std::vector<std::uint8_t>> {
            std::lock_guard l(m);
            ++hashed;
            const auto it = content.find(path);
            if (it == content.end()) return std::error_code(2, std::generic_category());
            return std::vector<std::uint8_t>(32, it->second);
        };
    }
};

// Member order matters: `cache` comes last and is destroyed first, while the volume, memory file,
// clock and digests it refers to still exist.
struct InternalFixture {
    fake_volume vol;
    memory_file disk;
    manual_clock clock;
    fake_digests digests;
    // Not owned: the object moves into `cache` and lives only as long as that does.
    nqa::caching::hash_cache_impl* hashes = nullptr;
    std::unique_ptr<nqa::caching::internal_cache_impl> cache;

    explicit InternalFixture(std::uint64_t low_max = 1000) {
        nqa::caching::cache_settings s;
        // A maximum of 0 switches a store off, so verdicts can only land in the low one.
        s.high = store_settings(0);
        s.low = store_settings(low_max);
        s.vol = &vol;
        auto h = std::make_unique<nqa::caching::hash_cache_impl>(100, 20, digests.fn());
        hashes = h.get();
        cache = std::make_unique<nqa::caching::internal_cache_impl>(
            s, std::move(h), nullptr, nullptr,
            [this](nqa::cache_priority p, const nqa::cache_store_settings& st, const nqa::volume& v,
                   nqa::caching::prune_status_fn status, nqa::caching::erase_notify_fn notify) {
                return std::make_unique<nqa::caching::cache_store_impl>(p, st, notify, v,
                                                                       std::make_unique<memory_store_io>(disk), status,
                                                                       nullptr, nullptr, &clock);
            });
    }
    void put(const std::u16string& path, std::uint64_t id, std::uint8_t content) {
        vol.put(path, file(id));
        std::lock_guard l(digests.m);
        digests.content[path] = content;
    }
    // An empty error code converts to false, so EXPECT_FALSE on this means the set succeeded.
    std::error_code set(const std::u16string& path, cache_rep rep = cache_rep::trusted_dll) {
        return cache->set(path, {rep, 0}, nqa::cache_priority::low, std::nullopt, 0, std::nullopt);
    }
    nqa::cached_result get(const std::u16string& path) {
        nqa::file_info f;
        nqa::cache_priority found = nqa::cache_priority::low;
        return cache->get(path, true, f, found);
    }
};


}  // namespace

TEST(InternalCache, ASetAnswersWhatItsStoreAnswered) {
    InternalFixture f(0);  // the low store is switched off
    f.put(u"C:\\a", 1, 1);
    EXPECT_EQ(f.set(u"C:\\a"), cache_error(nqa::cache_error::store_disabled));
}

TEST(InternalCache, AFileChangedSinceItsLookUpGetsNoVerdict) {
    InternalFixture f;
    f.put(u"C:\\a", 1, 1);
    f.put(u"C:\\b", 2, 2);
    f.put(u"C:\\c", 3, 3);
    // These misses are needed: each records the file's identity, with USN 100, for the sets below.
    for (const char16_t* p : {u"C:\\a", u"C:\\b", u"C:\\c"}) ASSERT_FALSE(f.get(p));
    // Written while it was being judged: the verdict is for content that is gone.
    f.vol.touch(u"C:\\a");
    EXPECT_EQ(f.set(u"C:\\a"), cache_error(nqa::cache_error::modified));
    // Erased (a close after a write) while it was being judged: the same.
    f.cache->erase(u"C:\\b");
    EXPECT_EQ(f.set(u"C:\\b"), cache_error(nqa::cache_error::modified));
    EXPECT_EQ(f.hashes->size(), 0u);  // nothing reached the hash cache either
    EXPECT_FALSE(f.get(u"C:\\a"));
    EXPECT_FALSE(f.get(u"C:\\b"));
    // Unchanged: stored, and its path handed to the volume for the prune.
    EXPECT_FALSE(f.set(u"C:\\c"));
    EXPECT_TRUE(f.get(u"C:\\c"));
    EXPECT_EQ(f.vol.remembered().count(u"C:\\c"), 1u);
    // A verdict set without a look-up before it takes the file as it is now.
    f.put(u"C:\\d", 4, 4);
    // No get of this path came first, so there is no older identity to compare with.
    EXPECT_FALSE(f.set(u"C:\\d"));
    EXPECT_TRUE(f.get(u"C:\\d"));
}

TEST(InternalCache, RemembersBoundedlyManyLookUps) {
    InternalFixture f;
    // One more than the limit, so the last look-up pushes out the first.
    const std::size_t n = nqa::caching::internal_cache_impl::max_pending_identities + 1;
    for (std::size_t i = 0; i < n; ++i) {
        const std::u16string path = u"C:\\many\\" + std::u16string(1, char16_t(0x4E00 + i));
        f.vol.put(path, file(100 + i));
        ASSERT_FALSE(f.get(path));
    }
    // The first look-up was forgotten: its file, since changed, is taken as it is now.
    const std::u16string first = u"C:\\many\\" + std::u16string(1, char16_t(0x4E00));
    const std::u16string last = u"C:\\many\\" + std::u16string(1, char16_t(0x4E00 + n - 1));
    // Both files change alike, so the different answers below come only from which look-up is
    // still remembered.
    f.vol.touch(first);
    f.vol.touch(last);
    EXPECT_FALSE(f.set(first));
    EXPECT_EQ(f.set(last), cache_error(nqa::cache_error::modified));
}

TEST(InternalCache, TheHashCacheAnswersForCopiesOfStoredContent) {
    InternalFixture f;
    f.put(u"C:\\a", 1, 7);
    f.put(u"C:\\copy", 2, 7);
    ASSERT_FALSE(f.set(u"C:\\a", cache_rep::dirty));
    // The copy has file id 2 and was never set; only its digest, 32 bytes of 7, matches the stored
    // file.
    auto copy = f.get(u"C:\\copy");
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->entry.rep, cache_rep::dirty);
    EXPECT_EQ(copy->expiry_ms, 0u);
}

TEST(HashCache, CapacityZeroNeverReadsAFile) {
    fake_digests d;
    nqa::caching::hash_cache_impl cache(0, 20, d.fn());
    EXPECT_FALSE(cache.set(u"C:\\a", {cache_rep::dirty, 0}));
    auto got = cache.get(u"C:\\a");
    ASSERT_TRUE(got);
    EXPECT_FALSE(*got);
    EXPECT_FALSE(cache.erase(u"C:\\a"));
    EXPECT_EQ(d.hashed, 0);
}

TEST(HashCache, TrimsTheOldestWhenFull) {
    fake_digests d;
    std::int64_t now = 1000;
    // The test's own time rises before each set, so no two entries are equally old.
    nqa::caching::hash_cache_impl cache(100, 20, d.fn(), nullptr, [&] { return now; });
    for (int i = 0; i < 101; ++i) {
        d.content[u"C:\\" + std::u16string(1, char16_t(0x100 + i))] = static_cast<std::uint8_t>(i);
        ++now;
        ASSERT_FALSE(cache.set(u"C:\\" + std::u16string(1, char16_t(0x100 + i)), {cache_rep::unknown, 0}));
    }
    // 101 entries went in and 20 percent of 100 were trimmed: 101 - 20 = 81. Entries 0 to 19 are
    // gone and 20 is the oldest left.
    EXPECT_EQ(cache.size(), 81u);
    EXPECT_FALSE(*cache.get(u"C:\\" + std::u16string(1, char16_t(0x100 + 19))));
    EXPECT_TRUE(*cache.get(u"C:\\" + std::u16string(1, char16_t(0x100 + 20))));
    // A file that cannot be digested gives the digest's error, not an empty result as a miss does.
    EXPECT_EQ(cache.get(u"C:\\missing").error().value(), 2);
}

}  // namespace cache_test
