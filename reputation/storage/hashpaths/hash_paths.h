// The hash-path reputation cache: one map from key text ("FR" + path, "CR" + hex, ...)
// to shared entries, six recently-used lists that bound it, the download list, and a
// thread that prunes hash sets whose paths lost their file entry. One recursive lock
// guards everything; lookups hand out copies.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "reputation/engine/providers/attributes/services.h"
#include "reputation/storage/file_rep_entry.h"
#include "reputation/storage/hashpaths/cache_settings.h"
#include "reputation/storage/hashpaths/cache_view.h"
#include "reputation/storage/hashpaths/reputation_map.h"

// An entry attribute as the provider reads it, and back.
rvn_provider::CacheAttribute to_cache_attribute(std::uint32_t id, const Rvn::RvnComplexItem& value);
Rvn::RvnComplexItem from_cache_attribute(const rvn_provider::CacheAttribute& attribute);

class HashPaths : public HashPathsEntries,
                  public Rvn::IRvnReputationMap,
                  public rvn_provider::IHashPaths,
                  public Rvn::IReputationCache {
public:
    using EntryPtr = std::shared_ptr<QrxHashEntry>;
    using EntryMap = std::unordered_map<std::string, EntryPtr>;

    // (lookup key, out reputation, out time to live in seconds, -1 the record's own) -> 0 when answered.
    using LookupCallback = std::function<std::uint32_t(const std::string& key, std::uint16_t& reputation,
                                                       std::int32_t& ttl)>;
    // The file's update sequence number (false: none).
    using UsnReader = std::function<bool(const std::u16string& path, std::uint64_t& usn)>;

    // Wall time (seconds since 1970) and a steady time (ms) for the prune thread's waits.
    class Clock {
    public:
        virtual ~Clock() = default;
        virtual std::uint64_t now_seconds() = 0;
        virtual std::int64_t steady_ms() = 0;
    };

    struct Options {
        LookupCallback lookup;
        std::shared_ptr<Clock> clock;                   // null: the system's clocks
        std::function<std::uint32_t()> current_class;   // null: offline (0)
        std::function<bool()> enterprise_server;        // null: not in use
        CacheSettingsStore* settings = nullptr;         // null: the process-wide record
        // When set, the record in force is asked from here instead (each answer immutable).
        std::function<std::shared_ptr<const CacheSettings>()> settings_source;
        UsnReader usn_reader;                           // null: read_file_usn
        std::chrono::milliseconds first_prune_delay{720000};
        std::uint64_t prune_interval_s = 60;  // at most one prune request per interval
        std::uint32_t download_capacity = 10000;
    };

    // A download record and the list that keeps them (most recently used first).
    struct DownloadRecord {
        std::uint8_t sha1[20] = {};
        std::uint32_t ttl = 0;
        std::uint32_t expires = 0;  // 0xFFFFFFFF never
        std::string lookup_key;
        std::uint16_t reputation = 0;
    };
    class MruDownloadReputations : public QrxHashEntry {
    public:
        class HashEntry : public QrxHashEntry {
        public:
            std::list<DownloadRecord>::iterator position;
            bool is_to_be_saved() const override { return false; }
        };
        std::list<DownloadRecord> records;
        std::uint32_t capacity = 10000;
        bool is_to_be_saved() const override { return false; }
        void touch(HashEntry& entry);
        void push_front(HashEntry& entry, const DownloadRecord& record);
        void trim(HashPaths& cache);
    };

    // A recently-used list: next of the sentinel is the least recently used member.
    class RecentList {
    public:
        explicit RecentList(std::uint64_t capacity = 0) : capacity_(capacity) {}
        // Links `link` as the most recent member; the least recent one is unlinked first
        // when the list is full and returned (null: none).
        ListLink* touch(ListLink& link);
        void unlink(ListLink& link);
        // Moves a linked member to the most recent end.
        void move_to_front(ListLink& link);
        void reset(std::uint64_t capacity);
        std::uint64_t count() const { return count_; }
        std::uint64_t capacity() const { return capacity_; }
        ListLink* least_recent() { return sentinel_.next == &sentinel_ ? nullptr : sentinel_.next; }

    private:
        ListLink sentinel_;
        std::uint64_t capacity_;
        std::uint64_t count_ = 0;
    };

    HashPaths();
    explicit HashPaths(Options options);
    ~HashPaths() override;
    HashPaths(const HashPaths&) = delete;
    HashPaths& operator=(const HashPaths&) = delete;

    // The module-wide instance (null when none).
    static HashPaths* published();
    static void publish(HashPaths* cache);

    // The cache lock; every operation below takes it.
    std::recursive_mutex& mutex() { return mutex_; }

    // Rvn::IRvnReputationMap
    bool GetCertReputation(const std::uint8_t* sha1, std::uint16_t& reputation, std::int32_t& cls,
                           Rvn::ReputationAttributeMap& map) override;
    // Buffers of ids 0x20B098 to 0x20B998 name the certificate's files; shorter than 20 bytes are skipped.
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
    // Refreshes a stale record through the lookup callback, called without the cache lock.
    bool GetDownloadReputation(const std::uint8_t* sha1, std::uint16_t& reputation) override;
    void AddHashPath(const std::uint8_t* hash, std::uint32_t kind, const std::u16string& path) override;

    // Rvn::IReputationCache (the attribute providers' view)
    bool lookup_file(const std::vector<std::uint8_t>& key, std::uint16_t& reputation, std::uint32_t& connectivity,
                     Rvn::AttributeMap& map) override;
    void store_file(const std::vector<std::uint8_t>& key, std::uint16_t reputation, std::uint32_t connectivity,
                    const Rvn::AttributeMap& map) override;
    bool lookup_certificate(const std::vector<std::uint8_t>& key, std::uint16_t& reputation,
                            std::uint32_t& connectivity, Rvn::AttributeMap& map) override;
    void store_certificate(const std::vector<std::uint8_t>& key, std::uint16_t reputation, std::uint32_t connectivity,
                           const Rvn::AttributeMap& map) override;
    bool lookup_ip(const std::u16string& address, std::uint16_t& reputation, std::uint32_t& connectivity,
                   Rvn::AttributeMap& map) override;
    void store_ip(const std::u16string& address, std::uint16_t reputation, std::uint32_t connectivity,
                  const Rvn::AttributeMap& map) override;
    // The download record of a SHA-1 (GetDownloadReputation).
    bool GetHashReputation(const std::uint8_t sha1[20], std::uint16_t& value) override;
    bool GetFileReputation(const std::u16string& path, std::uint16_t& reputation, std::uint32_t& connectivity,
                           Rvn::AttributeMap* map) override;
    void store_file_reputation(const std::u16string& path, const Rvn::RvnItem* items, std::uint32_t count) override;
    void AddCertificateFile(const std::uint8_t certificate_sha1[20], const std::u16string& path) override;
    // GetCertFileReputation and SetCertFileReputation: as in the map above.

    // rvn_provider::IHashPaths (the provider's view)
    std::uint64_t entry_count() override;
    void pause() override { disable_pruning(); }
    void resume() override { enable_pruning(); }
    void stop() override { stop_prune_thread(); }
    std::uint64_t last_change_time() override;
    void set_last_change_time(std::uint64_t time);
    void lock() override { mutex_.lock(); }
    void unlock() override { mutex_.unlock(); }
    std::int32_t save_file(const std::u16string& path, std::uint64_t header_time) override;
    // Removes the file entries whose reputation lies in low..high: true.
    bool set_limits(std::uint32_t low, std::uint32_t high, std::uint32_t) override;
    void clear_entries() override { clear(); }
    bool store_file_items(const std::u16string& path, const std::vector<rvn_provider::CacheAttribute>& items) override;
    void for_each_entry(const std::function<void(const rvn_provider::CacheEntryView&)>& visit) override;
    std::int32_t load_file(const std::u16string& path, std::uint64_t& last_change, std::uint32_t options) override;
    void rebuild_lists() override;
    void prune_sets() override;

    // Direct operations (each takes the cache lock).
    void clear();
    void enable_pruning();
    void disable_pruning();
    void stop_prune_thread();
    void request_prune();

    // The key identifier of a path: UTF-8, lossless for lone surrogates; false (nothing
    // may be stored or found) when two paths could share it.
    static bool path_identifier(const std::u16string& path, std::string& out);

    // The cached file entry itself (file touch); valid while the caller holds the lock.
    FileRepEntry* find_file_entry(const std::string& utf8_path);
    // Copies the cached block and attributes (and the scan-history attribute) into `out`.
    bool get_file_entry(const std::u16string& path, FileRepEntry& out);
    // Stores `entry` (a cached final reputation stays; see the file store); false when
    // nothing was stored. With `record_scan` the path's scan history is updated.
    bool put_file_reputation(const std::u16string& path, FileRepEntry& entry, bool record_scan);
    // Adds the items to a cached entry's copy and stores it, making the entry when there is
    // none (and an item was kept); `found` whether the entry existed, `accepted` the add's
    // result.
    void store_file_reputation(const std::u16string& path, std::uint64_t count, const Rvn::RvnItem* items,
                               bool* found, bool* accepted, bool erase_empty);
    void remove_file_reputation(const std::u16string& path);
    void remove_all_file_entries();
    // Removes the file entries whose 7-bit reputation lies in low..high (both included).
    std::size_t remove_file_entries_in(std::uint8_t low, std::uint8_t high);
    bool get_parent_reputation(const std::u16string& path, FileParentBlock& out);
    void put_parent_reputation(const std::u16string& path, const FileParentRepEntry& entry);
    // True with the recorded USN and the scan-history item while the file still has it;
    // otherwise the record is erased.
    bool get_scan_history(const std::u16string& path, std::uint64_t& usn, Rvn::RvnItem& item);
    void remove_scan_history(const std::u16string& path);
    void collect_by_type(const std::uint8_t* hash, std::size_t length, std::uint32_t kind,
                         std::vector<std::u16string>& out);
    void remove_hash_set(const std::uint8_t* hash, std::size_t length, std::uint32_t kind);

    // Download list.
    bool lookup_download(const std::uint8_t* sha1, DownloadRecord& out);
    void set_expiry(DownloadRecord& record, std::uint32_t ttl);
    void store_download(const std::uint8_t* sha1, const DownloadRecord& record);

    // The loaded cache file's entries: inserted unless expired; an entry already under
    // the key stays. The load and save of the cache file use these.
    bool insert_loaded(std::string key, EntryPtr entry);
    // Every entry in map order, under the lock held by the caller.
    const EntryMap& entries() const { return map_; }
    // What an expiry test reads now.
    ExpiryContext expiry_context(std::shared_ptr<const CacheSettings>& hold) const;

    // Seams for tests: the lists' counts (file, attribute, parent, certificate, address,
    // set), the prunes run, and a wake of the prune thread after the clock moved.
    std::uint64_t list_count(int list);
    std::uint64_t prune_runs() const;
    void clock_changed();
    // Waits until the prune thread has looked at every change made so far (false: timeout).
    bool wait_prune_idle(std::chrono::milliseconds timeout);

    static constexpr std::uint32_t kScanHistoryAttribute = 0x3FFFA8;
    static constexpr std::uint32_t kHasFilesAttribute = 0x206495;
    static constexpr std::uint32_t kFilesFullAttribute = 0x20AF94;

private:
    struct State;
    std::recursive_mutex mutex_;
    std::unique_ptr<State> state_;
    EntryMap map_;
};

// The file's update sequence number: paths of the form "X:\..." only.
bool read_file_usn(const std::u16string& path, std::uint64_t& usn);
