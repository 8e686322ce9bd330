// The entries of the hash-path reputation cache: the records the cache stores per key
// (file, parent, certificate, address, hash, scan history, hash sets), what the cache
// file saves and loads of each, and their expiry. `HashPaths` (hashpaths/hash_paths.h)
// derives from `HashPathsEntries`, so they are named `HashPaths::FileRepEntry` and so on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "reputation/engine/values.h"
#include "reputation/storage/hashpaths/cache_settings.h"
#include "reputation/storage/reputation_source.h"

// What an expiry test reads: the time, the class in force, the enterprise-server flag and
// the life tables (one snapshot for the whole test).
struct ExpiryContext {
    std::uint64_t now = 0;  // seconds since 1970
    std::uint32_t current_class = 0;
    bool enterprise_server = false;
    const CacheSettings* settings = nullptr;  // null: the initial tables

    const LifeTable& life_table() const;
};

// A stored entry: whether the load keeps it and whether the save writes it.
class PersistentHashData {
public:
    virtual ~PersistentHashData() = default;
    virtual bool keep_on_load(const ExpiryContext&) const { return true; }
    virtual bool is_to_be_saved() const { return true; }
};

class HashPathsEntries {
public:
    class QrxHashEntry;

    // A link of an intrusive recently-used list; one that is in no list points to itself.
    // Copies of an entry are never linked.
    struct ListLink {
        ListLink* next = this;
        ListLink* prev = this;
        QrxHashEntry* owner = nullptr;
        const std::string* key = nullptr;  // the map's key of the owner while linked

        ListLink() = default;
        ListLink(const ListLink&) : ListLink() {}
        ListLink& operator=(const ListLink&) { return *this; }
        bool linked() const { return next != this; }
    };

    // The expiry questions of an entry; the first three answer false unless a class
    // overrides them, so such entries never expire.
    class ExpiryManager {
    public:
        virtual ~ExpiryManager() = default;
        virtual bool ExpiredAtOnce(const ExpiryContext&) const { return false; }
        virtual bool NeverExpires(const ExpiryContext&) const { return false; }
        virtual bool LifeElapsed(const ExpiryContext&, std::uint64_t /*now*/) const { return false; }
        bool IsExpired(const ExpiryContext& context) const;
    };

    // The base of every cache entry.
    class QrxHashEntry : public PersistentHashData, public ExpiryManager {};

    // True when the entry's class is below the class in force.
    static bool expired_at_once(const ExpiryContext& context, std::uint32_t entry_class);
    // True when offline with an online answer, or on the cloud with an enterprise-server
    // answer while the enterprise server is in use.
    static bool never_expires(const ExpiryContext& context, std::uint32_t entry_class);

    // An ordered map from item id to a typed value (each owns its payload).
    class AttributeMap {
    public:
        // Stores a copy of the value under the id (replacing). Throws std::bad_alloc.
        void set(std::uint32_t id, const Rvn::RvnComplexItem& value) { values_[id] = value; }
        const Rvn::RvnComplexItem* find(std::uint32_t id) const;
        bool contains(std::uint32_t id) const { return values_.count(id) != 0; }
        void erase(std::uint32_t id) { values_.erase(id); }
        void clear() { values_.clear(); }
        bool empty() const { return values_.empty(); }
        std::size_t size() const { return values_.size(); }
        std::map<std::uint32_t, Rvn::RvnComplexItem>::const_iterator begin() const { return values_.begin(); }
        std::map<std::uint32_t, Rvn::RvnComplexItem>::const_iterator end() const { return values_.end(); }

    private:
        std::map<std::uint32_t, Rvn::RvnComplexItem> values_;
    };

    // The 40-byte reputation block of a file entry, as the cache file holds it.
    struct FileBlock {
        std::uint64_t created = 0;         // seconds since 1970
        std::uint64_t usn = 0;             // change journal number, 0 when none was read
        std::uint64_t file_type_mask = 0;  // RVN_ITEM_ID_FILE_TYPE_MASK
        std::uint32_t reason_bits = 0;     // RepFlags; 0x2000000 final
        std::uint16_t source_count = 0;
        std::uint8_t reputation = 0;  // bits 0-6; bit 7 final
        std::uint8_t state = 0;       // bits 0-1 connectivity class, see kState*
        std::uint32_t scan_flags = 0;  // the store flags
        std::uint8_t mark_failed = 0;
        std::uint8_t zero[3] = {};
    };

    static constexpr std::uint8_t kFinal = 0x80;
    static constexpr std::uint8_t kReputationBits = 0x7F;
    static constexpr std::uint8_t kStateClass = 0x03;
    static constexpr std::uint8_t kStatePinned = 0x04;
    static constexpr std::uint8_t kStateTelemetrySent = 0x08;
    static constexpr std::uint8_t kStateCacheEvent = 0x10;
    static constexpr std::uint8_t kStateNetworkFile = 0x20;
    static constexpr std::uint32_t kPinnedAttribute = 0x2009A4;

    // True for the ids a file entry keeps: the cacheable set and 0xC00000 to 0xC0FFFF.
    static bool is_cacheable_attribute(std::uint32_t id);

    class FileRepEntry : public QrxHashEntry {
    public:
        ListLink file_link;
        ListLink attribute_link;
        FileBlock block;
        AttributeMap attributes;

        bool keep_on_load(const ExpiryContext& context) const override { return !IsExpired(context); }
        bool is_to_be_saved() const override { return (block.state & kStateNetworkFile) == 0; }
        bool NeverExpires(const ExpiryContext& context) const override;
        bool LifeElapsed(const ExpiryContext& context, std::uint64_t now) const override;
        std::uint8_t connectivity_class() const { return block.state & kStateClass; }
        bool pinned() const { return (block.state & kStatePinned) != 0; }

        // Copies the source's block and attributes. The target's non-zero second word
        // stays; with `keep_local_bits` its time stamp and its cache-event and network-file
        // bits stay too. Onto itself nothing changes.
        void copy_reputation(const FileRepEntry& source, bool keep_local_bits);

        // Stores the accepted items (cacheable ids); with `erase_empty` an item without a
        // value removes its id. Items with id 0 are skipped. False when one was refused.
        bool add_attributes(std::uint64_t count, const Rvn::RvnItem* items, bool erase_empty);
        // A pinned entry keeps its pinned attribute only; any other loses all.
        void drop_attributes();

        std::uint8_t reputation_value() const { return block.reputation & kReputationBits; }
        bool is_final() const { return (block.reputation & kFinal) != 0; }

    protected:
        virtual void copy_extension(const FileRepEntry&) {}
    };

    // A file entry made for one operation, with the reputation sources of its program.
    class FileRepEntryBuilder : public FileRepEntry {
    public:
        ReputationSourceSet sources;

        // Merges a cached entry into the builder (its block and attributes; the builder
        // keeps its own sources).
        void merge(const FileRepEntry& entry) { copy_reputation(entry, false); }
        // Copies the builder into an entry.
        void copy_to(FileRepEntry& entry) const { entry.copy_reputation(*this, false); }
        // Takes an exported attribute array: the final mark, RepIsFinal, the telemetry bit
        // when the array holds RVN_ITEM_ID_TELEMETRY_SENT; the sources and the attribute
        // map are replaced by the accepted items. Does not free the array.
        void finish(std::uint64_t count, const Rvn::RvnItem* items);

    protected:
        void copy_extension(const FileRepEntry& source) override;
    };

    // The 44-byte parent block.
    struct FileParentBlock {
        std::uint8_t reputation = 0;  // bits 0-6
        std::uint8_t zero[3] = {};
        std::uint32_t parent_flags = 0;  // 0x8: internet-facing parent
        std::uint8_t parent_sha1[20] = {};
        std::uint8_t parent_md5[16] = {};
    };
    static constexpr std::uint32_t kParentInternetFacing = 0x8;

    class FileParentRepEntry : public QrxHashEntry {
    public:
        ListLink link;
        FileParentBlock block;
        void clear() { block = FileParentBlock{}; }
    };

    // The 16-byte reputation block of certificate, address and hash entries.
    struct ReputationBlock {
        std::uint8_t reputation = 0;  // bits 0-6
        std::uint8_t state = 0;       // bits 0-1 connectivity class
        std::uint8_t zero[6] = {};
        std::uint64_t created = 0;  // seconds since 1970
    };

    // The entries that carry a reputation block and attributes.
    class ReputationEntry : public QrxHashEntry {
    public:
        ReputationBlock block;
        AttributeMap attributes;
        std::uint8_t reputation_value() const { return block.reputation & kReputationBits; }
        std::uint8_t connectivity_class() const { return block.state & kStateClass; }
    };

    class CertRepEntry : public ReputationEntry {
    public:
        ListLink link;
        std::map<std::string, std::uint16_t> files;  // hex of a file hash to its value
        bool ExpiredAtOnce(const ExpiryContext& context) const override;
        bool NeverExpires(const ExpiryContext& context) const override;
        bool LifeElapsed(const ExpiryContext& context, std::uint64_t now) const override;
    };

    class IPRepEntry : public ReputationEntry {
    public:
        ListLink link;
        bool ExpiredAtOnce(const ExpiryContext& context) const override;
        bool LifeElapsed(const ExpiryContext& context, std::uint64_t now) const override;
    };

    class HashRepEntry : public ReputationEntry {
    public:
        bool is_to_be_saved() const override { return !attributes.empty(); }
        bool ExpiredAtOnce(const ExpiryContext& context) const override;
        bool NeverExpires(const ExpiryContext& context) const override;
        bool LifeElapsed(const ExpiryContext& context, std::uint64_t now) const override;
    };

    // Word 1 of a scan-history record (handed to the rules as 8 bytes), then the USN.
    struct ScanHistoryBlock {
        std::uint16_t first_day = 0;  // days since 1970, at most 0xFFFF
        std::uint16_t flags = 0;      // OR of the recorded scan flags
        std::uint8_t days_seen = 0;
        std::uint8_t last_reputation = 0;
        std::uint8_t count = 0;
        std::uint8_t zero = 0;
        std::uint64_t usn = 0;
    };

    class ScanHistoryEntry : public QrxHashEntry {
    public:
        ScanHistoryBlock block;
        ScanHistoryEntry() = default;
        // A first record at `now` (seconds since 1970).
        ScanHistoryEntry(std::uint32_t reputation, std::uint32_t scan_flags, std::uint64_t usn, std::uint64_t now);
        void record_scan(std::uint32_t reputation, std::uint32_t scan_flags, std::uint64_t now);
    };

    // The paths (UTF-8) that carry a file hash or are signed with a certificate.
    class SetOfFileSaver : public QrxHashEntry {
    public:
        ListLink link;
        std::set<std::string> members;
        bool is_to_be_saved() const override { return !members.empty(); }
    };
    class FileHashEntry : public SetOfFileSaver {};
    class CertHashEntry : public SetOfFileSaver {};
};

static_assert(sizeof(HashPathsEntries::FileBlock) == 40);
static_assert(offsetof(HashPathsEntries::FileBlock, usn) == 8);
static_assert(offsetof(HashPathsEntries::FileBlock, file_type_mask) == 16);
static_assert(offsetof(HashPathsEntries::FileBlock, reason_bits) == 24);
static_assert(offsetof(HashPathsEntries::FileBlock, source_count) == 28);
static_assert(offsetof(HashPathsEntries::FileBlock, reputation) == 30);
static_assert(offsetof(HashPathsEntries::FileBlock, state) == 31);
static_assert(offsetof(HashPathsEntries::FileBlock, scan_flags) == 32);
static_assert(offsetof(HashPathsEntries::FileBlock, mark_failed) == 36);
static_assert(sizeof(HashPathsEntries::FileParentBlock) == 44);
static_assert(offsetof(HashPathsEntries::FileParentBlock, parent_flags) == 4);
static_assert(offsetof(HashPathsEntries::FileParentBlock, parent_sha1) == 8);
static_assert(offsetof(HashPathsEntries::FileParentBlock, parent_md5) == 28);

static_assert(sizeof(HashPathsEntries::ReputationBlock) == 16);
static_assert(offsetof(HashPathsEntries::ReputationBlock, created) == 8);
static_assert(sizeof(HashPathsEntries::ScanHistoryBlock) == 16);
static_assert(offsetof(HashPathsEntries::ScanHistoryBlock, usn) == 8);

// The cache itself, so that `HashPaths::FileRepEntry` names the record wherever this
// header is included.
#include "reputation/storage/hashpaths/hash_paths.h"
