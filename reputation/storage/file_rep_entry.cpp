#include "reputation/storage/file_rep_entry.h"

#include <array>


namespace {

constexpr std::uint32_t kTelemetrySent = 0x20D1A4;  // RVN_ITEM_ID_TELEMETRY_SENT

constexpr std::array<std::uint32_t, 47> kCacheable = {
    0x2009A4, 0x205925, 0x200268, 0x200168, 0x200368, 0x200465, 0x200B94, 0x2006A4, 0x2008A4, 0x200A94,
    0x205A94, 0x200C94, 0x2010A2, 0x201194, 0x2046A6, 0x2047A6, 0x20CCA6, 0x2049A6, 0x2048A6, 0x2005A6,
    0x400194, 0x4098A4, 0x4097A4, 0x409AA2, 0x4099A4, 0x205CA4, 0x205DA4, 0x2017A4, 0x2018A6, 0x2019A6,
    0x201AA8, 0x201BA4, 0x201CA4, 0x201DA8, 0x20A794, 0x20A894, 0x2031A4, 0x204CA6, 0x20CEA4, 0x20AE94,
    0x20D1A4, 0x203995, 0x206594, 0x20C8A4, 0x401192, 0x4015A4, 0x207294};

}  // namespace

const Rvn::RvnComplexItem* HashPathsEntries::AttributeMap::find(std::uint32_t id) const {
    auto it = values_.find(id);
    return it == values_.end() ? nullptr : &it->second;
}

bool HashPathsEntries::is_cacheable_attribute(std::uint32_t id) {
    if (id >= 0xC00000 && id <= 0xC0FFFF) return true;
    for (std::uint32_t c : kCacheable)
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
    if (second != 0) block.usn = second;
    if (keep_local_bits) {
        block.created = first;
        constexpr std::uint8_t local = kStateCacheEvent | kStateNetworkFile;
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
    if (const auto* v = attributes.find(kPinnedAttribute)) kept.set(kPinnedAttribute, *v);
    attributes = kept;
}

void HashPathsEntries::FileRepEntryBuilder::finish(std::uint64_t count, const Rvn::RvnItem* items) {
    block.reputation |= kFinal;
    block.reason_bits |= kRepIsFinal;
    for (std::uint64_t i = 0; i < count; ++i)
        if (items[i].id == kTelemetrySent) block.state |= kStateTelemetrySent;
    sources.clear();
    attributes.clear();
    add_attributes(count, items, false);
}

void HashPathsEntries::FileRepEntryBuilder::copy_extension(const FileRepEntry& source) {
    if (const auto* builder = dynamic_cast<const FileRepEntryBuilder*>(&source)) sources = builder->sources;
}
