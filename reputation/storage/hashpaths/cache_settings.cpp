/*
 * Holds the capacities and entry lifetimes of the caches, built from fixed starting values or from
 * limits the engine has read, and shares them through one store for the whole process. Publishing
 * swaps a pointer to constant settings under a lock, and readers copy that pointer under the same
 * lock. A reader thus keeps one consistent set, even after a later publish.
 */
#include "reputation/storage/hashpaths/cache_settings.h"

#include <utility>

#include "reputation/engine/config/records.h"

// The top bit is dropped first: 178 becomes 50 and is kNormal, 49 is kSuspect, and 51 to 127 are
// kClean.
LifeTable::Column LifeTable::column_of(std::uint8_t reputation) {
    reputation &= 0x7F;
    if (reputation < 50) return kSuspect;
    return reputation == 50 ? kNormal : kClean;
}

const CacheSettings& CacheSettings::initial() {
    static const CacheSettings settings = [] {
        CacheSettings s;
        s.capacities = {100000, 5000, 1024, 4096, 100000, 500};
        LifeTable local;
        const std::uint32_t rows[6] = {86400, 86400, 3600, 86400, 604800, 300};
        for (int r = 0; r < 6; ++r)
            for (int c = 0; c < 3; ++c) local.lives[r * 3 + c] = rows[r];
        // Copied after the rows are filled, so the loop below changes only two columns of two
        // rows.
        LifeTable enterprise = local;
        for (auto row : {LifeTable::kCertificate, LifeTable::kHash}) {
            enterprise.set(row, LifeTable::kNormal, 604800);
            enterprise.set(row, LifeTable::kClean, 2592000);
        }
        s.tables = {local, local, enterprise};
        return s;
    }();
    return settings;
}

CacheSettings CacheSettings::from_limits(const Rvn::CacheLimits& limits) {
    CacheSettings s;
    // The engine reads the limits as file, parent, certificate, address, hash, attribute:
    // the same order as ours.
    for (std::size_t i = 0; i < 6; ++i) s.capacities[i] = static_cast<std::uint32_t>(limits.limits[i]);
    for (std::size_t t = 0; t < 3; ++t)
        for (std::size_t r = 0; r < 6; ++r)
            for (std::size_t c = 0; c < 3; ++c)
                s.tables[t].lives[r * 3 + c] = static_cast<std::uint32_t>(limits.sets[t][r][c]);
    return s;
}

CacheSettingsStore::CacheSettingsStore() : current_(std::make_shared<const CacheSettings>(CacheSettings::initial())) {}

std::shared_ptr<const CacheSettings> CacheSettingsStore::snapshot() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return current_;
}

void CacheSettingsStore::publish(const CacheSettings& settings) {
    publish(std::make_shared<const CacheSettings>(settings));
}

void CacheSettingsStore::publish(std::shared_ptr<const CacheSettings> settings) {
    // Ignoring null keeps the current settings, so snapshot() never returns an empty pointer.
    if (!settings) return;
    std::lock_guard<std::mutex> hold(mutex_);
    current_ = std::move(settings);
}

CacheSettingsStore& cache_settings() {
    static CacheSettingsStore store;
    return store;
}
