// The provider library's operation counters for its whole life, the ordered named list
// built from them (handed to the provider's caller and, at shutdown, to the
// communicator), the versions of three installed components, and the registry key
// helper of the configuration reader.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "reputation/engine/providers/attributes/services.h"
#include "reputation/interfaces/communicator_interface.h"

namespace Rvn {

// One entry of the named list: the name as a narrow text value, and the value.
using StatisticEntry = ZtkStatisticEntry;

class RvnVeStatsProvider final : public IProviderStatistics {
public:
    enum Counter : unsigned {
        kInitTime,
        kHashPathEntriesSaved,
        kFileAccess,
        kUserPrompts,
        kProcessesMonitored,
        kProcessesModuleEnums,
        kTransitionsToOffline,
        kTransitionsToQrx,
        kTransitionsToKtn,
        kTransitionsKtntoQrx,
        kTransitionsQrxtoKtn,
        kL2blScanItems,
        kValueCount
    };
    enum Pair : unsigned {
        // Ratios: first hits, second lookups.
        kCacheHit,
        kOnlineServerFileExchange,
        kOnlineServerCertExchange,
        kOnlineServerUrlExchange,
        kCertCacheHit,
        kFileCacheHit,
        // Timings: first runs, second ticks.
        kLoadHashPaths,
        kSaveHashPaths,
        kQueryServerFileAttrs,
        kQueryServerCertAttrs,
        kQueryServerUrlAttrs,
        kExtractSignature,
        kComputeFileHash,
        kExtractFileDataAttributeMask,
        kHandleEventSectionPre,
        kHandleEventFileCreatePost,
        kProcRepCalc,
        kL2blScan,
        kPairCount
    };

    // Created on first use, for the life of the process.
    static RvnVeStatsProvider& instance();

    void add(Counter c, std::uint64_t n = 1) { values_[c].fetch_add(n, std::memory_order_relaxed); }
    void add_ratio(Pair p, std::uint64_t hits, std::uint64_t lookups);
    void add_time(Pair p, std::uint64_t ticks, std::uint64_t runs = 1);
    // The number of reputation cache entries, stored once at shutdown.
    void set_hash_path_entries_saved(std::uint32_t count) {
        values_[kHashPathEntriesSaved].store(count, std::memory_order_relaxed);
    }
    // Ends the start-up time: seconds from the module's start to now.
    void mark_initialised();
    // Counts a plain value by its name; false for a name that is not one.
    bool count(const char* name, std::uint64_t n = 1);

    // The data providers' names; unknown names count nothing.
    void add_time(const char* name, std::uint64_t ticks, std::uint64_t calls) override;
    void add_ratio(const char* name, std::uint64_t numerator, std::uint64_t denominator) override;

    // Builds the named list in its order into `list` (nothing without one).
    void CollectStatistics(std::vector<StatisticEntry>* list) const;
    // Builds the list, adds "TicksPerSecond", and hands it to the communicator (when any).
    void SendStatistics(IZtkServerCommunication* communicator) const;

    std::uint64_t value(Counter c) const { return values_[c].load(std::memory_order_relaxed); }
    std::pair<std::uint64_t, std::uint64_t> pair(Pair p) const {
        return {pairs_[p][0].load(std::memory_order_relaxed), pairs_[p][1].load(std::memory_order_relaxed)};
    }
    // Tests start from zero.
    void reset_for_tests();

private:
    RvnVeStatsProvider() = default;
    std::atomic<std::uint64_t> values_[kValueCount] = {};
    std::atomic<std::uint64_t> pairs_[kPairCount][2] = {};
};

inline RvnVeStatsProvider& get_stats_provider() { return RvnVeStatsProvider::instance(); }

// The named list into `list`; with none it builds nothing.
void collect_statistics(std::vector<StatisticEntry>* list);
// Appends "HashPathEntriesSaved" with the count.
void add_hash_path_entries_saved(std::vector<StatisticEntry>& list, std::uint64_t count);
// The named list as (name, value) pairs in order: what the provider's statistics list holds.
std::vector<std::pair<std::string, std::uint64_t>> make_statistic_list();
// The module's start time (wall-clock seconds, taken when the library is loaded).
std::uint64_t module_start_time();

// Component versions for the story-graph report; "<error>" when they cannot be read.
std::string get_system_core_version();
std::string get_engine_version();
std::string get_content_version();
// The next get_content_version reads the registry again.
void reset_component_version_cache();
// Opens HKEY_LOCAL_MACHINE\subkey, creating it when it cannot be opened: a Win32 code.
std::uint32_t ensure_registry_key(const char16_t* subkey);

}  // namespace Rvn
