// The file and parent entries of the hash-path reputation cache: the records the cache
// stores per path and that the scan programs and the cache front fill and hand around.
// The cache itself extends `HashPaths` later; these entry classes stand on their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

#include "reputation/engine/values.h"
#include "reputation/storage/reputation_source.h"

class HashPaths {
public:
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

    class FileRepEntry {
    public:
        FileBlock block;
        AttributeMap attributes;

        virtual ~FileRepEntry() = default;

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

    class FileParentRepEntry {
    public:
        FileParentBlock block;
        void clear() { block = FileParentBlock{}; }
    };
};

static_assert(sizeof(HashPaths::FileBlock) == 40);
static_assert(offsetof(HashPaths::FileBlock, usn) == 8);
static_assert(offsetof(HashPaths::FileBlock, file_type_mask) == 16);
static_assert(offsetof(HashPaths::FileBlock, reason_bits) == 24);
static_assert(offsetof(HashPaths::FileBlock, source_count) == 28);
static_assert(offsetof(HashPaths::FileBlock, reputation) == 30);
static_assert(offsetof(HashPaths::FileBlock, state) == 31);
static_assert(offsetof(HashPaths::FileBlock, scan_flags) == 32);
static_assert(offsetof(HashPaths::FileBlock, mark_failed) == 36);
static_assert(sizeof(HashPaths::FileParentBlock) == 44);
static_assert(offsetof(HashPaths::FileParentBlock, parent_flags) == 4);
static_assert(offsetof(HashPaths::FileParentBlock, parent_sha1) == 8);
static_assert(offsetof(HashPaths::FileParentBlock, parent_md5) == 28);

