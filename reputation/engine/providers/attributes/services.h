// What the attribute providers use of subsystems built elsewhere: the reputation cache,
// the checkpoint cache, the telemetry selection, the statistics, the communicator's
// lookup and the name cache's trust query. Each is a small interface that the engine
// host hands in; a null one is a subsystem that is not built, and the provider answers
// as the design says it does without it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "reputation/engine/values.h"
#include "reputation/provider/base/records.h"

namespace Rvn {

class IRvnBaseObject;
struct RuleRunRecord;
struct FileNameCacheKey;

// A cache entry's attributes by id.
using AttributeMap = std::map<std::uint32_t, RvnItem>;

// The reputation cache. Reputations are 7-bit, connectivity classes 2-bit.
class IReputationCache {
public:
    virtual ~IReputationCache() = default;
    // File (and hash object) entries by hash key bytes.
    virtual bool lookup_file(const std::vector<std::uint8_t>& key, std::uint16_t& reputation,
                             std::uint32_t& connectivity, AttributeMap& map) = 0;
    virtual void store_file(const std::vector<std::uint8_t>& key, std::uint16_t reputation, std::uint32_t connectivity,
                            const AttributeMap& map) = 0;
    // Certificate entries by certificate hash bytes.
    virtual bool lookup_certificate(const std::vector<std::uint8_t>& key, std::uint16_t& reputation,
                                    std::uint32_t& connectivity, AttributeMap& map) = 0;
    virtual void store_certificate(const std::vector<std::uint8_t>& key, std::uint16_t reputation,
                                   std::uint32_t connectivity, const AttributeMap& map) = 0;
    // IP entries by address text.
    virtual bool lookup_ip(const std::u16string& address, std::uint16_t& reputation, std::uint32_t& connectivity,
                           AttributeMap& map) = 0;
    virtual void store_ip(const std::u16string& address, std::uint16_t reputation, std::uint32_t connectivity,
                          const AttributeMap& map) = 0;
    // The hash-reputation entry of a SHA-1.
    virtual bool GetHashReputation(const std::uint8_t sha1[20], std::uint16_t& value) = 0;
    // A path's file entry; `map`, when given, gets a copy of its attributes.
    virtual bool GetFileReputation(const std::u16string& path, std::uint16_t& reputation,
                                   std::uint32_t& connectivity, AttributeMap* map) = 0;
    // Stores the items in the path's file entry, creating it.
    virtual void store_file_reputation(const std::u16string& path, const RvnItem* items, std::uint32_t count) = 0;
    virtual void AddCertificateFile(const std::uint8_t certificate_sha1[20], const std::u16string& path) = 0;
    virtual bool GetCertFileReputation(const std::uint8_t certificate_sha1[20], const std::uint8_t file_sha1[20],
                                       std::uint16_t& value) = 0;
    virtual void SetCertFileReputation(const std::uint8_t certificate_sha1[20], const std::uint8_t file_sha1[20],
                                       std::uint16_t value) = 0;
};

// The disk checkpoints a file may be unchanged since.
class ICheckpointCache {
public:
    virtual ~ICheckpointCache() = default;
    virtual bool HasDiskCheckpoint() = 0;
    virtual void refresh() = 0;
    virtual bool IsUnchangedSinceDiskCheckpoint(const std::u16string& path) = 0;
    virtual bool IsUnchangedSinceOemCheckpoint(const std::u16string& path) = 0;
};

// The telemetry selection: takes a copy of an object and decides what to send.
class ITelemetrySelection {
public:
    virtual ~ITelemetrySelection() = default;
    virtual void Report(RuleRunRecord* run, IRvnBaseObject& object) = 0;
};

// The module's statistics: timed pairs (ticks, calls) and ratio pairs.
class IProviderStatistics {
public:
    virtual ~IProviderStatistics() = default;
    virtual void add_time(const char* name, std::uint64_t ticks, std::uint64_t calls) = 0;
    virtual void add_ratio(const char* name, std::uint64_t numerator, std::uint64_t denominator) = 0;
};

// The communicator's lookup request (48 bytes; the communicator fills the answer).
struct ZtkLookupRequest {
    std::uint64_t count = 0;
    RvnItem* items = nullptr;
    std::uint64_t kind = 0;
    std::uint64_t reserved = 0;
    std::uint32_t answer_count = 0;
    std::uint32_t pad = 0;
    RvnItem* answer = nullptr;  // a ComplexItemArray block, the caller's
};
static_assert(sizeof(ZtkLookupRequest) == 48);

// Status bit of Lookup: a server produced the answer.
inline constexpr std::uint32_t kAnsweredByServer = 2;

// The communicator's lookup (its slot 9).
class IServerLookup {
public:
    virtual ~IServerLookup() = default;
    virtual std::uint32_t Lookup(std::uint32_t count, ZtkLookupRequest* request, std::uint32_t flags,
                                 std::uint32_t* status) = 0;
};

// The name cache's 28 trust facts of a file as a mask (bit 4 + i for fact 102 + i): 0,
// or the name cache's failure.
using TrustBitsQuery = std::function<std::uint32_t(const FileNameCacheKey& key, std::uint32_t& mask)>;

// A monotonic tick count for the timed statistics.
inline std::uint64_t performance_ticks() {
    return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

}  // namespace Rvn
