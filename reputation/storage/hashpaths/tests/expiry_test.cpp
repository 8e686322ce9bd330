/*
 * Checks when cache entries expire and how the lives behind that decision are configured. The
 * table-driven tests turn each row into an entry and a context, then compare IsExpired with the
 * expected answer, so age, connectivity class and lives are set exactly and no real clock is read.
 * The other tests follow the settings themselves: from configuration limits to a settings record,
 * and from a published record to the lookups of a running cache.
 */
#include <gtest/gtest.h>

#include <memory>

#include "reputation/engine/config/records.h"
#include "reputation/storage/hashpaths/hash_paths.h"

namespace {

// Names entry types and also variants of one type: the four file kinds build the same FileRepEntry
// with different state bits.
enum class Kind { cert, hash, ip, file, cache_event_file, network_file, network_cache_event_file, parent, history, set };

// For parent, history and set the class, reputation and creation time are ignored, so those
// entries keep their default contents.
std::unique_ptr<HashPathsEntries::QrxHashEntry> make_entry(Kind kind, std::uint8_t entry_class, std::uint8_t reputation,
                                                           std::uint64_t created) {
    using E = HashPathsEntries;
    // Generic because the three reputation entry types share no typed base with a `block`, yet
    // name its fields alike; the result is handed back as the common base.
    auto reputation_entry = [&](auto e) {
        e->block.reputation = reputation;
        e->block.state = entry_class;
        e->block.created = created;
        return std::unique_ptr<E::QrxHashEntry>(std::move(e));
    };
    auto file_entry = [&](std::uint8_t bits) {
        auto e = std::make_unique<E::FileRepEntry>();
        e->block.reputation = reputation;
        // The state byte holds the answer's class together with the flag bits, so both are
        // combined here; class 0 with no bits is a plain offline file.
        e->block.state = static_cast<std::uint8_t>(entry_class | bits);
        e->block.created = created;
        return std::unique_ptr<E::QrxHashEntry>(std::move(e));
    };
    switch (kind) {
    case Kind::cert: return reputation_entry(std::make_unique<E::CertRepEntry>());
    case Kind::hash: return reputation_entry(std::make_unique<E::HashRepEntry>());
    case Kind::ip: return reputation_entry(std::make_unique<E::IPRepEntry>());
    case Kind::file: return file_entry(0);
    case Kind::cache_event_file: return file_entry(E::kStateCacheEvent);
    case Kind::network_file: return file_entry(E::kStateNetworkFile);
    case Kind::network_cache_event_file: return file_entry(E::kStateNetworkFile | E::kStateCacheEvent);
    case Kind::parent: return std::make_unique<E::FileParentRepEntry>();
    case Kind::history: return std::make_unique<E::ScanHistoryEntry>();
    case Kind::set: return std::make_unique<E::FileHashEntry>();
    }
    // Reached only if `kind` holds a value outside the enumeration, since each case above returns.
    return nullptr;
}

// An arbitrary fixed creation time; only the distance from it to the context's `now` matters to
// these tests.
constexpr std::uint64_t kMade = 1700000000;

// `entry_class` is the class the answer was obtained under, `current_class` the one in force when
// it is tested. `age` is in seconds.
struct Case {
    const char* name;
    Kind kind;
    std::uint8_t entry_class;
    std::uint32_t current_class;
    bool enterprise;
    std::uint8_t reputation;
    std::uint64_t age;
    bool expired;
};

// With `settings` left null the initial lives are expected to apply. The trace adds the row's name
// to a failure, which would otherwise show only this shared line.
void check(const Case& c, const CacheSettings* settings = nullptr) {
    SCOPED_TRACE(c.name);
    auto entry = make_entry(c.kind, c.entry_class, c.reputation, kMade);
    ExpiryContext context;
    context.now = kMade + c.age;
    context.current_class = c.current_class;
    context.enterprise_server = c.enterprise;
    context.settings = settings;
    EXPECT_EQ(entry->IsExpired(context), c.expired);
}

}  // namespace

// A life is an exclusive limit: with 86400 seconds, an entry aged 86399 is alive and one aged
// 86400 is expired. Most boundaries are therefore probed by a pair of rows one second apart. The
// age 100000000, over three years, stands for entries that must stay whatever their age. For
// class-2 certificates, reputation 51 and up counts as clean and lives 30 days, exactly 50 as
// normal with 7 days, and 49 as suspect with 1 day.
TEST(CacheExpiry, ClassesAndInitialLives) {
    const Case cases[] = {
        // Offline: online answers stay; offline ones age by the class-0 table.
        {"offline, cloud certificate", Kind::cert, 1, 0, false, 60, 100000000, false},
        {"offline, server hash", Kind::hash, 2, 0, false, 60, 100000000, false},
        {"offline, cloud file", Kind::file, 1, 0, false, 60, 100000000, false},
        {"offline, offline file alive", Kind::file, 0, 0, false, 60, 86399, false},
        {"offline, offline file aged", Kind::file, 0, 0, false, 60, 86400, true},
        {"offline, cloud address ages", Kind::ip, 1, 0, false, 60, 3600, true},
        {"offline, cloud address alive", Kind::ip, 1, 0, false, 60, 3599, false},
        // Cloud: offline answers go at once (files: by their life; the front judges them).
        {"cloud, offline certificate", Kind::cert, 0, 1, false, 60, 0, true},
        {"cloud, offline address", Kind::ip, 0, 1, false, 60, 0, true},
        {"cloud, offline file", Kind::file, 0, 1, false, 60, 0, false},
        {"cloud, server certificate with the server in use", Kind::cert, 2, 1, true, 60, 100000000, false},
        {"cloud, server certificate without it", Kind::cert, 2, 1, false, 60, 86400, true},
        // Server: lower classes go at once; the class-2 certificate lives by reputation.
        {"server, cloud hash", Kind::hash, 1, 2, false, 60, 0, true},
        {"server, clean certificate alive", Kind::cert, 2, 2, false, 51, 2592000 - 1, false},
        {"server, clean certificate aged", Kind::cert, 2, 2, false, 51, 2592000, true},
        {"server, normal certificate aged", Kind::cert, 2, 2, false, 50, 604800, true},
        {"server, normal certificate alive", Kind::cert, 2, 2, false, 50, 604799, false},
        {"server, suspect certificate aged", Kind::cert, 2, 2, false, 49, 86400, true},
        // File rows.
        {"cache event file", Kind::cache_event_file, 0, 0, false, 60, 604799, false},
        {"network file", Kind::network_file, 0, 0, false, 60, 300, true},
        {"network file with cache event", Kind::network_cache_event_file, 0, 0, false, 60, 300, true},
        // A class outside 0..2 reads the class-0 table.
        {"unknown current class", Kind::file, 3, 3, false, 60, 86400, true},
        // Parents, histories and sets never expire.
        {"parent", Kind::parent, 0, 2, false, 0, 100000000, false},
        {"history", Kind::history, 0, 2, false, 0, 100000000, false},
        {"set", Kind::set, 0, 2, false, 0, 100000000, false},
    };
    for (const Case& c : cases) check(c);
}

TEST(CacheExpiry, ConfiguredLivesAndTheirCap) {
    CacheSettings s = CacheSettings::initial();
    // Each life in each table gets the same value, so the outcome does not depend on which row or
    // class an entry reads.
    for (auto& table : s.tables)
        for (auto& life : table.lives) life = 9000000;
    // The configured life is 9000000 seconds, about 104 days. Certificates, hashes and addresses
    // are cut to 7776000, which is 90 days, and expire at that age, while a file at the same age
    // is still alive and lasts the full 9000000.
    const Case cases[] = {
        {"certificate capped", Kind::cert, 0, 0, false, 60, 7776000, true},
        {"hash capped", Kind::hash, 0, 0, false, 60, 7776000, true},
        {"address capped", Kind::ip, 0, 0, false, 60, 7776000, true},
        {"file in full", Kind::file, 0, 0, false, 60, 7776000, false},
        {"file aged", Kind::file, 0, 0, false, 60, 9000000, true},
    };
    for (const Case& c : cases) check(c, &s);
}

TEST(CacheExpiry, ConfigurationLimitsBecomeTheSettingsRecord) {
    Rvn::CacheLimits limits = Rvn::CacheLimits::defaults();
    // The two changed values are unlike the defaults, so finding them in the record shows that
    // each limit and each life lands in its matching slot: set 2 becomes table 2, with row and
    // column kept.
    limits.limits[Rvn::CacheLimits::kFileAttributes] = 7;
    limits.sets[2][Rvn::CacheLimits::kNetworkFileRow][Rvn::CacheLimits::kClean] = 1234;
    const CacheSettings s = CacheSettings::from_limits(limits);
    EXPECT_EQ(s.capacities[CacheSettings::kAttribute], 7u);
    EXPECT_EQ(s.tables[2].life(LifeTable::kNetworkFile, LifeTable::kClean), 1234u);
    // The engine's defaults are the record's initial values.
    EXPECT_EQ(CacheSettings::from_limits(Rvn::CacheLimits::defaults()).tables, CacheSettings::initial().tables);
    // Tables and capacities are compared separately, so a mismatch shows which half differs.
    EXPECT_EQ(CacheSettings::from_limits(Rvn::CacheLimits::defaults()).capacities, CacheSettings::initial().capacities);
}

// Applying a configuration publishes a new record: a test already reading the old one
// sees it unchanged to its end.
TEST(CacheExpiry, ApplyingSettingsLeavesSnapshotsInUseAlone) {
    CacheSettingsStore store;
    // Holding the shared pointer keeps this record alive after the store moves on to a newer one.
    const std::shared_ptr<const CacheSettings> held = store.snapshot();
    CacheSettings changed = CacheSettings::initial();
    // Edits a private copy; readers of the store see nothing of it until publish.
    changed.tables[0].set(LifeTable::kFileNonCacheEvent, LifeTable::kClean, 5);
    store.publish(changed);
    EXPECT_EQ(held->tables[0].life(LifeTable::kFileNonCacheEvent, LifeTable::kClean), 86400u);
    EXPECT_EQ(store.snapshot()->tables[0].life(LifeTable::kFileNonCacheEvent, LifeTable::kClean), 5u);

    // A cache takes the new lives at its next lookup.
    struct StillClock final : HashPaths::Clock {
        // Time stands 100 seconds after the entry's creation, between the two lives used below, 5
        // and 86400, so only the change of settings can alter the result.
        std::uint64_t now_seconds() override { return kMade + 100; }
        std::int64_t steady_ms() override { return 0; }
    };
    // Puts the 86400-second life back before the cache is made, so that the first lookup finds the
    // entry alive.
    store.publish(CacheSettings::initial());
    HashPaths::Options options;
    options.clock = std::make_shared<StillClock>();
    // A bare pointer to the store, not a snapshot, which is how the cache can notice a later
    // publish.
    options.settings = &store;
    HashPaths cache(options);
    HashPaths::FileRepEntryBuilder entry;
    entry.block.reputation = 60;
    entry.block.created = kMade;
    ASSERT_TRUE(cache.put_file_reputation(u"C:\\f", entry, false));
    HashPaths::FileRepEntry out;
    EXPECT_TRUE(cache.get_file_entry(u"C:\\f", out));
    store.publish(changed);  // clean files live 5 s now
    // The entry is untouched and still 100 seconds old; it is gone because its life is now 5
    // seconds. Lives are thus applied at lookup, not fixed when the entry is stored.
    EXPECT_FALSE(cache.get_file_entry(u"C:\\f", out));
}
