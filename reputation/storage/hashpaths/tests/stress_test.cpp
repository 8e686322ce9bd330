/*
 * Puts one cache under load from many threads and afterwards checks that its lists and its entry
 * map still agree. run_stress holds the load and the checks; the two tests differ in where the
 * lives come from, a CacheSettingsStore or the process-wide engine configuration. Results of the
 * calls are ignored while the threads run, because the interleaving decides them. Only what must
 * hold in any order is checked, once the workers, the pruner and the settings thread are joined.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "reputation/engine/config/configuration_store.h"
#include "reputation/storage/hashpaths/hash_paths.h"
#include "reputation/storage/hashpaths/provider_cache.h"

namespace {

// Each reading moves the time on by a second, so prune requests pass their throttle and
// entries age while the threads run.
class TickingClock final : public HashPaths::Clock {
public:
    std::atomic<std::uint64_t> seconds{1700000000};
    // fetch_add returns the value before the step, so each caller gets a second of its own even
    // when threads read at the same time.
    std::uint64_t now_seconds() override { return seconds.fetch_add(1); }
    // Constant, which is enough because run_stress sets the first prune delay to 0.
    std::int64_t steady_ms() override { return 1000000; }
};

// Lookups and stores of every kind from 32 threads while the prune thread and a caller
// prune the sets, the connectivity class moves and `reapply` publishes new life tables.
void run_stress(HashPaths::Options options, std::atomic<std::uint32_t>& current_class,
                const std::function<void(std::uint32_t)>& reapply) {
    options.clock = std::make_shared<TickingClock>();
    options.current_class = [&] { return current_class.load(std::memory_order_relaxed); };
    options.usn_reader = [](const std::u16string& path, std::uint64_t& usn) {
        // The length of a path does not change, so to the cache no file is ever modified during
        // the run.
        usn = path.size();
        return true;
    };
    options.first_prune_delay = std::chrono::milliseconds(0);
    options.prune_interval_s = 1;
    options.lookup = [](const std::string& key, std::uint16_t& reputation, std::int32_t& ttl) {
        reputation = static_cast<std::uint16_t>(key.size() + 1);
        // With a ttl of 0, a record refreshed here is stale again at once and its next lookup has
        // to ask again.
        ttl = 0;
        return 0u;
    };
    options.download_capacity = 16;
    auto made = make_provider_hash_paths(nullptr, nullptr, options);
    HashPaths& cache = *made;
    cache.enable_pruning();

    std::atomic<bool> done{false};
    std::thread settings_thread([&] {
        for (std::uint32_t i = 0; !done.load(); ++i) {
            reapply(i);
            current_class.store(i % 3, std::memory_order_relaxed);
            std::this_thread::yield();
        }
    });
    std::thread pruner([&] {
        std::uint8_t hash[20] = {};
        while (!done.load()) {
            cache.prune_sets();
            cache.request_prune();
            // Walks through all 256 values of the first byte. The workers use 0 to 199 there, so
            // most removals compete with a set that they may be filling or reading.
            hash[0] = static_cast<std::uint8_t>(hash[0] + 1);
            cache.remove_hash_set(hash, 20, 3);
            cache.remove_file_entries_in(1, 5);
        }
    });

    constexpr int kThreads = 32;
    constexpr int kOps = 1500;
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&, t] {
            // Seeded with the thread's number, so each worker repeats its own sequence of
            // operations in every run. Only the interleaving changes.
            std::mt19937 random(static_cast<unsigned>(t));
            for (int i = 0; i < kOps; ++i) {
                // One number picks both the path and the hash, so threads meet on the same keys.
                // There are 200 of them against 64 places in the file list, which keeps eviction
                // busy. The letters are n % 26 and n / 26: 27 gives "Bb", and no two numbers share
                // a pair.
                const int n = static_cast<int>(random() % 200);
                const std::u16string path = u"C:\\d\\f" + std::u16string(1, static_cast<char16_t>(u'A' + n % 26)) +
                                            std::u16string(1, static_cast<char16_t>(u'a' + n / 26));
                std::uint8_t hash[20] = {};
                hash[0] = static_cast<std::uint8_t>(n);
                std::uint16_t reputation = 0;
                std::int32_t cls = 0;
                Rvn::ReputationAttributeMap map;
                switch (random() % 12) {
                case 0:
                case 1: {
                    HashPaths::FileRepEntryBuilder e;
                    e.block.reputation = static_cast<std::uint8_t>(random() % 100);
                    e.block.created = 1700000000 + i;
                    e.block.state = static_cast<std::uint8_t>(random() % 3);
                    Rvn::RvnItem item;
                    // About one store in four carries the pinned attribute, so evictions also meet
                    // entries that must keep their place.
                    item.id = (random() % 4 == 0) ? HashPaths::kPinnedAttribute : 0x2006A4;
                    item.value.set_uint32(1);
                    e.add_attributes(1, &item, false);
                    cache.put_file_reputation(path, e, random() % 2 == 0);
                    break;
                }
                case 2: {
                    HashPaths::FileRepEntry out;
                    cache.get_file_entry(path, out);
                    cache.GetFileReputation(path, reputation, cls, &map);
                    break;
                }
                case 3:
                    // Even numbers use type 3 and odd ones type 4; the collecting case below
                    // follows the same rule and so finds these sets. The pruner removes type 3
                    // only.
                    cache.AddHashPath(hash, 3 + (n % 2), path);
                    break;
                case 4: {
                    std::vector<std::u16string> members;
                    cache.collect_by_type(hash, 20, 3 + (n % 2), members);
                    break;
                }
                case 5:
                    map[0x2006A4].set_uint32(1);
                    // The same 20 bytes stand for the certificate and for a file it names, so the
                    // certificate gets its file list from the attribute first and then from the
                    // direct call.
                    map[0x20B098].set_payload(hash, 20, Rvn::ATTR_TYPE_BUFFER);
                    cache.SetCertReputation(hash, 60, cls, map);
                    cache.SetCertFileReputation(hash, hash, static_cast<std::uint16_t>(n));
                    break;
                case 6:
                    cache.GetCertReputation(hash, reputation, cls, map);
                    cache.GetCertFileReputation(hash, hash, reputation);
                    break;
                case 7:
                    cache.SetIpReputation(path, 40, n % 3, map);
                    cache.GetIpReputation(path, reputation, cls, map);
                    break;
                case 8:
                    map[0x2006A4].set_uint32(2);
                    // Key lengths run from 1 to 20 bytes, 1 for n = 0 and 20 for n = 19.
                    cache.UpdateHashReputation(std::span<const std::uint8_t>(hash, 1 + n % 20), 70, n % 3, map);
                    cache.GetHashReputation(std::span<const std::uint8_t>(hash, 1 + n % 20), reputation, cls, map);
                    break;
                case 9: {
                    HashPaths::DownloadRecord record;
                    record.lookup_key = "k";
                    // Only one number in eight stores a record, so many of the lookups that follow
                    // find none.
                    if (n % 8 == 0) cache.store_download(hash, record);
                    cache.GetDownloadReputation(hash, reputation);
                    break;
                }
                case 10: {
                    HashPaths::FileParentRepEntry parent;
                    parent.block.reputation = 5;
                    cache.put_parent_reputation(path, parent);
                    HashPaths::FileParentBlock block;
                    cache.get_parent_reputation(path, block);
                    break;
                }
                default: {
                    std::uint64_t usn = 0;
                    Rvn::RvnItem item;
                    cache.get_scan_history(path, usn, item);
                    if (n % 16 == 0) cache.remove_file_reputation(path);
                    break;
                }
                }
            }
        });
    }
    // The workers finish first and only then is done set, so settings keep changing and prunes
    // keep running for as long as there is work to disturb.
    for (auto& w : workers) w.join();
    done = true;
    settings_thread.join();
    pruner.join();

    const std::uint64_t capacities[] = {64, 8, 16, 16, 16, 32};  // file, attribute, parent, certificate, address, set
    for (int list = 0; list < 6; ++list) {
        SCOPED_TRACE(list);
        EXPECT_LE(cache.list_count(list), capacities[list]);
    }
    // Every listed file entry is still in the map and every map entry of a listed kind is listed.
    std::lock_guard<std::recursive_mutex> hold(cache.mutex());
    std::uint64_t files = 0;
    for (const auto& [key, entry] : cache.entries())
        if (auto* f = dynamic_cast<HashPaths::FileRepEntry*>(entry.get())) {
            EXPECT_TRUE(f->file_link.linked()) << key;
            ++files;
        }
    // Together with the link check in the loop this covers both directions: no file entry in the
    // map is unlisted, and the list counts none that the map has lost.
    EXPECT_EQ(files, cache.list_count(0));
    cache.clear();
    for (int list = 0; list < 6; ++list) EXPECT_EQ(cache.list_count(list), 0u);
}

// The capacities are in the order file, parent, certificate, address, set, attribute. They are the
// same numbers as in run_stress, which lists them by list number, so a change here needs one
// there.
CacheSettings small_lists(std::uint32_t life) {
    CacheSettings s = CacheSettings::initial();
    s.capacities = {64, 16, 16, 16, 32, 8};
    for (auto& table : s.tables)
        for (auto& l : table.lives) l = life;
    return s;
}

}  // namespace

TEST(HashPathsStress, ThirtyTwoThreadsWhilePruningAndReapplyingSettings) {
    CacheSettingsStore settings;
    settings.publish(small_lists(86400));
    std::atomic<std::uint32_t> current_class{0};
    HashPaths::Options options;
    options.settings = &settings;
    // Lives go from 1 to 50 seconds on a clock that ticks at each reading, so entries expire
    // during the run. The capacities stay the same, which the final check relies on.
    run_stress(options, current_class, [&](std::uint32_t i) { settings.publish(small_lists(1 + i % 50)); });
}

// The same with the provider's cache while the engine configuration is published again.
TEST(HashPathsStress, ThirtyTwoThreadsWhileTheEngineConfigurationIsPublished) {
    auto& store = Rvn::configuration_store();
    // Declared before anything is published, so its destructor runs last and puts back the
    // configuration that other tests expect.
    struct Restore {
        Rvn::ConfigurationStore& store;
        std::unique_ptr<Rvn::ConfigurationRecords> saved = store.copy_current();
        ~Restore() {
            store.publish(std::move(saved));
            store.update_communicator([](const std::array<const void*, 5>&) { return 0u; });  // frees the replaced sets
        }
    } restore{store};
    auto first = store.copy_current();
    // Published before run_stress makes the cache, with the same limits as small_lists, because
    // the final check compares against them.
    first->engine.cache.limits = {64, 16, 16, 16, 32, 8};
    store.publish(std::move(first));
    std::atomic<std::uint32_t> current_class{0};
    run_stress({}, current_class, [&](std::uint32_t i) {
        if (i >= 500) return;  // the store keeps replaced sets until the communicator is handed the next
        auto next = store.copy_current();
        // Each row of each set changes, so whichever connectivity class is in force, its lives
        // move under the running lookups.
        for (auto& set : next->engine.cache.sets)
            for (auto& row : set) row = {static_cast<std::int32_t>(1 + i % 50), 60, 600};
        store.publish(std::move(next));
    });
}
