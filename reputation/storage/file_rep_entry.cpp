/*
 * Moves reputation data between cached entries and the builders made for one operation, and
 * filters which attributes an entry may hold. The header's merge and copy_to both go through
 * copy_reputation, whose virtual copy_extension step carries the sources only from one builder to
 * another. finish turns a builder into a final answer and refills its attributes through
 * add_attributes.
 */
#include "reputation/storage/file_rep_entry.h"

#include <array>

#include "reputation/provider/base/globals.h"

namespace {

constexpr std::uint32_t kTelemetrySent = 0x20D1A4;  // RVN_ITEM_ID_TELEMETRY_SENT

}  // namespace

const Rvn::RvnComplexItem* HashPathsEntries::AttributeMap::find(std::uint32_t id) const {
    auto it = values_.find(id);
    return it == values_.end() ? nullptr : &it->second;
}

bool HashPathsEntries::is_cacheable_attribute(std::uint32_t id) {
    if (id >= 0xC00000 && id <= 0xC0FFFF) return true;
    for (std::uint32_t c : Rvn::kCachedAttributeIds)
        if (c == id) return true;
    return false;
}

void HashPathsEntries::FileRepEntry::copy_reputation(const FileRepEntry& source, bool keep_local_bits) {
    if (&source == this) return;
    const std::uint64_t first = block.created;
    const std::uint64_t second = block.usn;
    const std::uint8_t state = block.state;
    AttributeMap attributes_copy = source.attributes;  // may throw: nothing changed yet
    block = source.block;
    // A non-zero change journal number of the target wins; with 0, none was read and the source's
    // value stays.
    if (second != 0) block.usn = second;
    if (keep_local_bits) {
        block.created = first;
        constexpr std::uint8_t local = kStateCacheEvent | kStateNetworkFile;
        // Target state 0x11 and source state 0x26 give 0x16: 0x10 from the target, 0x06 from the
        // source.
        block.state = static_cast<std::uint8_t>((state & local) | (source.block.state & ~local));
    }
    attributes = std::move(attributes_copy);
    copy_extension(source);
}

bool HashPathsEntries::FileRepEntry::add_attributes(std::uint64_t count, const Rvn::RvnItem* items,
                                             bool erase_empty) {
    bool all = true;
    bool pinned = false;
    for (std::uint64_t i = 0; i < count; ++i) {
        const auto& item = items[i];
        if (item.id == 0) continue;
        if (!is_cacheable_attribute(item.id)) {
            all = false;
            continue;
        }
        attributes.set(item.id, item.value);
        if (erase_empty && !item.value.has_value) attributes.erase(item.id);
        if (item.id == kPinnedAttribute) pinned = true;
    }
    if (pinned) block.state |= kStatePinned;
    return all;
}

void HashPathsEntries::FileRepEntry::drop_attributes() {
    if (!(block.state & kStatePinned)) {
        attributes.clear();
        return;
    }
    AttributeMap kept;
    // find points into attributes, so the value is copied out before that map is replaced.
    if (const auto* v = attributes.find(kPinnedAttribute)) kept.set(kPinnedAttribute, *v);
    attributes = kept;
}

void HashPathsEntries::FileRepEntryBuilder::finish(std::uint64_t count, const Rvn::RvnItem* items) {
    block.reputation |= kFinal;
    block.reason_bits |= kRepIsFinal;
    // Looks through the raw array, since add_attributes below drops ids that are not cacheable.
    for (std::uint64_t i = 0; i < count; ++i)
        if (items[i].id == kTelemetrySent) block.state |= kStateTelemetrySent;
    sources.clear();
    attributes.clear();
    add_attributes(count, items, false);
}

void HashPathsEntries::FileRepEntryBuilder::copy_extension(const FileRepEntry& source) {
    // A plain entry fails the cast and leaves the builder's own sources alone, as merge needs.
    if (const auto* builder = dynamic_cast<const FileRepEntryBuilder*>(&source)) sources = builder->sources;
}
