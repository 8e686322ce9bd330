// The cache's list capacities and its three life tables (one per connectivity class).
// The configuration publishes a whole new record; expiry tests take the published one
// as an immutable snapshot, so a record is never changed while a test reads it.
#pragma once

#include <array>
#include <mutex>
#include <cstdint>
#include <memory>

namespace Rvn {
struct CacheLimits;
}

// 18 lives in seconds: six rows of (suspect, normal, clean).
struct LifeTable {
    enum Row { kCertificate, kHash, kAddress, kFileNonCacheEvent, kFileCacheEvent, kNetworkFile };
    enum Column { kSuspect, kNormal, kClean };
    std::array<std::uint32_t, 18> lives{};

    std::uint32_t life(Row row, Column column) const { return lives[row * 3 + column]; }
    void set(Row row, Column column, std::uint32_t value) { lives[row * 3 + column] = value; }
    // The column of a 7-bit reputation: below 50 suspect, 50 normal, above clean.
    static Column column_of(std::uint8_t reputation);
    friend bool operator==(const LifeTable&, const LifeTable&) = default;
};

struct CacheSettings {
    enum Capacity { kFile, kParent, kCertificate, kAddress, kSet, kAttribute };
    std::array<std::uint32_t, 6> capacities{};
    std::array<LifeTable, 3> tables{};

    static const CacheSettings& initial();
    // The record of a read configuration (its limits in the same order, lives as read).
    static CacheSettings from_limits(const Rvn::CacheLimits& limits);
};

// Where the settings record is published.
class CacheSettingsStore {
public:
    CacheSettingsStore();
    std::shared_ptr<const CacheSettings> snapshot() const;
    void publish(const CacheSettings& settings);
    void publish(std::shared_ptr<const CacheSettings> settings);

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const CacheSettings> current_;
};

// A record of its own for a cache made without a source (the initial values until one is published).
CacheSettingsStore& cache_settings();
