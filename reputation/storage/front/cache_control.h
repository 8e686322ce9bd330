// The cache front: the one way the provider and the engine host reach cached
// reputations. File reputations are handed out only while the file is shown unchanged
// (its marks in the filter's name cache are still there, or its USN is the recorded one)
// and were obtained at a connectivity at least as good as the current one; everything
// else goes straight to the reputation cache.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "reputation/engine/providers/host/name_cache.h"
#include "reputation/interfaces/neighbours.h"
#include "reputation/storage/front/cache_store.h"
#include "reputation/storage/hashpaths/reputation_map.h"

class CCacheControl final : public rvn_provider::ICacheControl, public Rvn::IRvnReputationMap {
public:
    using FileRepEntry = HashPaths::FileRepEntry;
    using Target = Rvn::NameCacheKey;
    // The reputation cache in force (null: none).
    using StoreSource = std::function<CacheStore*()>;

    // Name-cache attributes of the marks and the mark flags.
    static constexpr std::uint32_t kAttributeKnown = 42;
    static constexpr std::uint32_t kAttributeMarked = 4;
    static constexpr std::uint32_t kAttributeFlags = 54;
    static constexpr std::uint32_t kMarkDll = 0x01;
    static constexpr std::uint32_t kMarkExecutable = 0x02;
    static constexpr std::uint32_t kMarkScript = 0x04;
    static constexpr std::uint32_t kMarkTrackInternetFiles = 0x08;
    static constexpr std::uint32_t kMarkContentInterpreter = 0x10;
    static constexpr std::uint32_t kMarkTrusted = 0x40;

    // By default the published reputation cache.
    explicit CCacheControl(StoreSource store = published_cache_store);
    ~CCacheControl() override;
    CCacheControl(const CCacheControl&) = delete;
    CCacheControl& operator=(const CCacheControl&) = delete;

    // Takes the name cache from the module's component registry and declares the marks.
    bool init();
    // A given name cache instead (tests); declares the marks.
    bool init(std::shared_ptr<Rvn::INameCache> cache);

    // rvn_provider::ICacheControl
    bool start() override { return init(); }
    void reset() override;
    bool read_file_entry(const rvn_provider::FileCacheKey& key, const std::u16string& path, FileRepEntry& out) override;
    bool store_file_entry(const rvn_provider::FileCacheKey& key, const std::u16string& path,
                          const FileRepEntry& entry) override;
    bool read_file_attribute(const rvn_provider::FileCacheKey& key, const std::u16string& path, std::uint32_t id,
                             rvn_provider::CacheAttribute& out) override;
    bool flush() override;
    bool purge_file_reputations(std::uint16_t low, std::uint16_t high) override;
    Rvn::IRvnReputationMap* reputation_map() override { return this; }
    bool LookupFile(const Target& target, const char16_t* path, FileRepEntry& entry, bool& invalidated) override;
    bool LookupFileWithHistory(const Target& target, const char16_t* path, FileRepEntry& entry,
                               Rvn::RvnItem& history) override;
    bool LookupFileQuiet(const Target& target, const char16_t* path, FileRepEntry& entry) override;
    bool GetParentReputation(const char16_t* path, HashPaths::FileParentRepEntry& out) override;
    bool MarkFileKnown(const Target& target) override;
    bool StoreFileReputation(const Target& target, const char16_t* path, FileRepEntry& entry,
                             std::uint8_t history) override;
    bool MarkFileType(const Target& target, std::uint32_t value) override;
    bool MarkFileWatched(const Target& target, std::uint32_t value) override;
    bool PutParentReputation(const void* unused, const char16_t* path, std::uint16_t reputation,
                             const std::uint8_t* md5, const std::uint8_t* sha1, std::uint32_t flags) override;
    bool reset_file(const Target& target, const char16_t* path) override { return unmark_file(target, path); }
    void attach_listeners(rvn_provider::IReputationListeners* listeners) override {
        listeners_.store(listeners, std::memory_order_release);
    }

    // Rvn::IRvnReputationMap: forwarded to the reputation cache (nothing, or false, without one).
    bool GetCertReputation(const std::uint8_t* sha1, std::uint16_t& reputation, std::int32_t& cls,
                           Rvn::ReputationAttributeMap& map) override;
    void SetCertReputation(const std::uint8_t* sha1, std::uint16_t reputation, std::int32_t cls,
                           const Rvn::ReputationAttributeMap& map) override;
    bool GetCertFileReputation(const std::uint8_t* cert_sha1, const std::uint8_t* file_sha1,
                               std::uint16_t& value) override;
    void SetCertFileReputation(const std::uint8_t* cert_sha1, const std::uint8_t* file_sha1,
                               std::uint16_t value) override;
    void RemoveCertReputation(const std::uint8_t* sha1) override;
    bool GetIpReputation(const std::u16string& address, std::uint16_t& reputation, std::int32_t& cls,
                         Rvn::ReputationAttributeMap& map) override;
    void SetIpReputation(const std::u16string& address, std::uint16_t reputation, std::int32_t cls,
                         const Rvn::ReputationAttributeMap& map) override;
    void RemoveIpReputation(const std::u16string& address) override;
    bool GetFileReputation(const std::u16string& path, std::uint16_t& reputation, std::int32_t& cls,
                           Rvn::ReputationAttributeMap* map) override;
    bool HasHashReputation(std::span<const std::uint8_t> hash) override;
    bool GetHashReputation(std::span<const std::uint8_t> hash, std::uint16_t& reputation, std::int32_t& cls,
                           Rvn::ReputationAttributeMap& map) override;
    void SetHashReputation(std::span<const std::uint8_t> hash, std::uint16_t reputation, std::int32_t cls,
                           const Rvn::ReputationAttributeMap& map) override;
    void UpdateHashReputation(std::span<const std::uint8_t> hash, std::uint16_t reputation, std::int32_t cls,
                              const Rvn::ReputationAttributeMap& map) override;
    void RemoveHashReputation(std::span<const std::uint8_t> hash) override;
    bool GetDownloadReputation(const std::uint8_t* sha1, std::uint16_t& reputation) override;
    void AddHashPath(const std::uint8_t* hash, std::uint32_t kind, const std::u16string& path) override;

    // The marks of a file: known when the query succeeded and the file carries either
    // mark; `flags` gets attribute 54 then. `status` gets the query's status.
    bool query_marks(const Target& target, std::uint32_t& flags, std::uint32_t& status) override;
    bool mark_file(const Target& target, const FileRepEntry& entry, std::uint32_t& status);
    bool unmark_file(const Target& target, const char16_t* path);
    // Clears the caller's record and the file's marks, cached record and scan history.
    void reset_file_entry(const Target& target, const char16_t* path, FileRepEntry& entry, bool& invalidated);
    // A record set by hand, or obtained at a connectivity at least as good as the current one.
    static bool entry_is_current(const FileRepEntry& entry);
    // The mark flags a stored record writes (attribute 54).
    static std::uint32_t mark_flags(const FileRepEntry& entry);

private:
    bool lookup_file_reputation(const Target& target, const char16_t* path, FileRepEntry& entry, bool& invalidated,
                                bool with_history, Rvn::RvnItem* history);
    // A suspect record whose file cannot be looked at (gone, locked, no access) is kept.
    static bool file_unreadable(const char16_t* path);
    // A lookup that hands nothing out starts a scan: the caller's record takes the file's
    // USN now, and its store is for the file as it was then.
    static void take_scan_start(CacheStore& cache, const std::u16string& path, FileRepEntry& entry);
    // The record's file no longer has the USN its scan started with (or it cannot be read).
    bool changed_since_scan_start(const char16_t* path, const FileRepEntry& entry);
    CacheStore* store() const { return store_ ? store_() : nullptr; }

    std::shared_ptr<Rvn::INameCache> name_cache_;
    // Attached and detached by the engine host while stores may run.
    std::atomic<rvn_provider::IReputationListeners*> listeners_{nullptr};
    StoreSource store_;
};

// The provider result of a cached record: final mark, the from-cache flag, the content
// status of the file type, the reputation and, when the result has no bag yet, a bag
// with the network status, the file type mask and the record's other attributes.
void fill_result_from_entry(IRvnProviderV1::Result& result, const HashPaths::FileRepEntry& entry);

// The name-cache target of an engine object, with the storage its path lives in: a file
// object by its sensor key or its path, a process object by the path of its main module
// (read through the mapped-file helper when bound), anything else {0, 0}.
struct NameCacheTargetHold {
    Rvn::NameCacheKey key;
    std::u16string storage;
    NameCacheTargetHold() { key.kind = 0; }
    NameCacheTargetHold(const NameCacheTargetHold&) = delete;
    NameCacheTargetHold& operator=(const NameCacheTargetHold&) = delete;
};
namespace Rvn {
class IRvnBaseObject;
}
void make_name_cache_target(Rvn::IRvnBaseObject* object, NameCacheTargetHold& out);
