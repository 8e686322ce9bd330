/*
 * Parses a compound file and digests its streams and class identifiers in a fixed order. Open
 * reads the header, then the FAT, then the mini FAT and directory whose chains run through the
 * FAT, and last builds the mini stream from directory entry 0, so its steps cannot be reordered.
 * Hash and GetSignature both follow the order OrderEntries returns, which is how they agree on
 * which stream is the signature. CFBStream walks its sector chain once, in its constructor, and
 * later reads go through the CFBFileImpl it points to, which must still be alive.
 */
#include "reputation/utils/authenticode/compound_file.h"

#include <algorithm>
#include <cstring>

#include "reputation/utils/authenticode/byte_order.h"

namespace Tarvex::LibTrust {

namespace {

constexpr std::uint8_t kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
// Marks a missing left, right or child link in a directory entry; the same value as the defaults
// in Entry.
constexpr std::uint32_t kNoEntry = 0xFFFFFFFFu;

using bytes::u16;
using bytes::u32;
using bytes::u64;

// Names compare as their UTF-16LE bytes; on a common prefix the shorter comes first.
bool name_less(const std::u16string& a, const std::u16string& b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        // The low byte is compared first, so this is not numeric order: unit 0x0100 (bytes 00 01)
        // sorts before unit 0x0001 (bytes 01 00). Comparing the char16_t values directly would
        // change the digest order.
        const std::uint8_t ab[2] = {static_cast<std::uint8_t>(a[i]), static_cast<std::uint8_t>(a[i] >> 8)};
        const std::uint8_t bb[2] = {static_cast<std::uint8_t>(b[i]), static_cast<std::uint8_t>(b[i] >> 8)};
        if (const int c = std::memcmp(ab, bb, 2)) return c < 0;
    }
    return a.size() < b.size();
}

// The literal is in two pieces because D is a hex digit: joined, the escape would be read as
// \x05D.
const std::u16string kSignatureName = u"\x05" u"DigitalSignature";

}  // namespace

bool CFBFile::CFBFileImpl::ReadSector(std::uint32_t sector, std::uint8_t* buffer) {
    // Values above the limit are chain markers such as kEndOfChain and kFree, not positions in the
    // file.
    if (sector > kMaxRegularSector) return false;
    // The header takes up the first sector-sized block, so with 512-byte sectors, sector 2 starts
    // at 1536. The sum is widened to 64 bits because a large sector number times 4096 does not fit
    // in 32.
    const std::uint64_t offset = (std::uint64_t{sector} + 1) * sectorSize;
    if (offset >= fileSize) return false;
    const std::uint64_t available = std::min<std::uint64_t>(sectorSize, fileSize - offset);
    std::memset(buffer + available, 0, sectorSize - available);
    return file->ReadBytes(offset, buffer, available);
}

bool CFBFile::CFBFileImpl::LoadFatSector(std::uint32_t sector) {
    std::vector<std::uint8_t> bytes(sectorSize);
    if (!ReadSector(sector, bytes.data())) return false;
    // Entries are appended, so FAT sectors must be loaded in the order the header and DIFAT name
    // them: an entry's index in `fat` is the sector number it describes.
    for (std::uint32_t i = 0; i < sectorSize; i += 4) fat.push_back(u32(bytes.data() + i));
    return true;
}

CFBFile::CFBFileImpl::CFBFileImpl(std::shared_ptr<IFile> view)
    : file(view ? std::make_shared<CachingFile>(std::move(view)) : nullptr) {}

bool CFBFile::CFBFileImpl::Open() {
    // Cleared first so that a second Open does not append to old tables, and so that a failure at
    // any later step leaves the object closed.
    opened = false;
    fat.clear();
    miniFat.clear();
    directory.clear();
    miniStream.reset();
    std::uint8_t h[512];
    if (!file || !file->GetSize(fileSize) || !file->ReadBytes(0, h, sizeof h)) return false;
    static constexpr std::uint8_t kZero[16] = {};
    const std::uint16_t version = u16(h + 0x1A);
    // The mini sector shift of 6 and the 4096-byte cutoff are required here because CFBStream has
    // 64 and 4095 built in.
    if (std::memcmp(h, kSignature, 8) != 0 || std::memcmp(h + 8, kZero, 16) != 0 ||
        u16(h + 0x1C) != 0xFFFE || u16(h + 0x20) != 6 || std::memcmp(h + 0x22, kZero, 6) != 0 ||
        u32(h + 0x38) != 4096)
        return false;
    directorySectors = u32(h + 0x28);
    // The shift must match the version: 2^9 is 512 and 2^12 is 4096. Version 3 must give a
    // directory sector count of 0, so ReadDirectory has to bound that chain another way.
    if (version == 3 && u16(h + 0x1E) == 9 && directorySectors == 0)
        sectorSize = 512;
    else if (version == 4 && u16(h + 0x1E) == 12)
        sectorSize = 4096;
    else
        return false;
    fatSectors = u32(h + 0x2C);
    firstDirectorySector = u32(h + 0x30);
    firstMiniFatSector = u32(h + 0x3C);
    miniFatSectors = u32(h + 0x40);
    firstDifatSector = u32(h + 0x44);
    difatSectors = u32(h + 0x48);

    // Rounded up to count a last partial sector: 1537 bytes in 512-byte sectors give 4.
    const std::uint64_t n = fileSize / sectorSize + (fileSize % sectorSize != 0);
    sectorCount = n;
    // Each count is compared with what the earlier ones left over. Adding the 32-bit counts
    // together instead could wrap and let huge values through.
    if (fatSectors > n || directorySectors > n - fatSectors ||
        miniFatSectors > n - fatSectors - directorySectors ||
        difatSectors > n - fatSectors - directorySectors - miniFatSectors)
        return false;
    // The header names 109 FAT sectors; each DIFAT sector names s/4 - 1 more and links on.
    const std::uint32_t perDifat = sectorSize / 4 - 1;
    // Rounds up. With 512-byte sectors perDifat is 127, so 110 to 236 FAT sectors need one DIFAT
    // sector and 237 need two.
    const std::uint32_t neededDifat = fatSectors <= 109 ? 0 : (fatSectors - 109 + perDifat - 1) / perDifat;
    if (difatSectors != neededDifat) return false;

    std::vector<std::uint8_t> sector(sectorSize);
    // The root is the first entry of the first directory sector, so its class identifier can be
    // checked before any table is loaded. Success also proves firstDirectorySector is not
    // kEndOfChain, which ReadDirectory's result depends on.
    if (!ReadSector(firstDirectorySector, sector.data())) return false;
    std::memcpy(rootClassId, sector.data() + 80, 16);
    const std::uint32_t first = u32(rootClassId);
    if (first < 0xC1080 || first > 0xC1086 || u32(rootClassId + 4) != 0 || u32(rootClassId + 8) != 0xC0 ||
        u32(rootClassId + 12) != 0x46000000)
        return false;

    // Counts the FAT sectors still to load, across both the header's list and the DIFAT chain; it
    // must reach exactly 0.
    std::uint32_t r = fatSectors;
    for (int i = 0; i < 109 && r > 0; ++i, --r)
        if (!LoadFatSector(u32(h + 0x4C + 4 * i))) return false;
    // Each DIFAT sector loads at least one FAT sector, so the chain ends within r steps.
    std::uint32_t current = firstDifatSector;
    while (current != kEndOfChain && r > 0) {
        if (!ReadSector(current, sector.data())) return false;
        for (std::uint32_t i = 0; i < perDifat && r > 0; ++i, --r)
            if (!LoadFatSector(u32(sector.data() + 4 * i))) return false;
        current = u32(sector.data() + 4 * perDifat);
    }
    // Once the FAT is complete the DIFAT link may be either end marker. This also applies when no
    // DIFAT sector was needed, where `current` is still the header's value.
    if (r != 0 || (current != kEndOfChain && current != kFree)) return false;

    // Mini FAT: at most miniFatSectors steps.
    current = firstMiniFatSector;
    std::uint32_t k = miniFatSectors;
    while (current < fat.size() && k > 0) {
        if (!ReadSector(current, sector.data())) return false;
        for (std::uint32_t i = 0; i < sectorSize; i += 4) miniFat.push_back(u32(sector.data() + i));
        current = fat[current];
        --k;
    }
    // The chain must be as long as the header says. With a count of 0, firstMiniFatSector must
    // itself be kEndOfChain.
    if (k != 0 || current != kEndOfChain) return false;

    if (!ReadDirectory(version)) return false;
    // Entry 0 exists: the chain did not start at its end marker, so ReadDirectory read at least
    // one sector. The mini stream is forced onto regular sectors whatever its size, since mini
    // sectors are located inside it. It gets no owner, because a shared pointer back to this
    // object would form a cycle and neither would be freed.
    miniStream = std::make_shared<CFBStream>(nullptr, this, directory[0].startSector, directory[0].streamSize, true);
    opened = true;
    return true;
}

bool CFBFile::CFBFileImpl::ReadDirectory(std::uint32_t version) {
    // Version 4 states the chain's length, and the final check demands exactly that many sectors.
    // Version 3 does not, so the number of sectors in the file is the bound.
    std::uint64_t limit = version == 4 ? directorySectors : std::min<std::uint64_t>(sectorCount, 0xFFFFFFFFu);
    // A sector met twice is a cycle in the FAT: refused, not read again.
    std::vector<bool> seen(fat.size());
    std::vector<std::uint8_t> sector(sectorSize);
    std::uint32_t current = firstDirectorySector;
    while (current < fat.size() && limit > 0) {
        if (seen[current] || !ReadSector(current, sector.data())) return false;
        seen[current] = true;
        for (std::uint32_t at = 0; at < sectorSize; at += 128) {
            const std::uint8_t* e = sector.data() + at;
            // The name field holds 32 units and the last must be zero, which leaves at most 31 for
            // the name.
            if (u16(e + 62) != 0) return false;
            Entry entry;
            for (int i = 0; i < 31 && u16(e + 2 * i) != 0; ++i) entry.name.push_back(u16(e + 2 * i));
            const std::uint16_t nameLength = u16(e + 64);
            // The stored length is in bytes and includes the terminator: a four-unit name gives
            // 10, an empty one 0.
            if (nameLength != (entry.name.empty() ? 0 : 2 * entry.name.size() + 2)) return false;
            entry.type = e[66];
            entry.left = u32(e + 68);
            entry.right = u32(e + 72);
            entry.child = u32(e + 76);
            std::memcpy(entry.classId, e + 80, 16);
            entry.startSector = u32(e + 116);
            entry.streamSize = u64(e + 120);
            directory.push_back(std::move(entry));
        }
        current = fat[current];
        --limit;
    }
    if (current != kEndOfChain) return false;
    return version != 4 || limit == 0;
}

// Walks the storage tree with an explicit stack of frames, one per open storage. Marking each
// entry as visited when it is first reached puts an index in the order at most once, so looping
// links cannot make the walk endless.
bool CFBFile::CFBFileImpl::OrderEntries(std::vector<std::uint32_t>& order) const {
    const std::size_t count = directory.size();
    if (count == 0) return false;
    std::vector<bool> visited(count);
    visited[0] = true;
    bool failed = false;
    auto follow = [&](std::uint32_t link) -> std::uint32_t {
        if (link == kNoEntry) return kNoEntry;
        if (link >= count) {
            failed = true;
            return kNoEntry;
        }
        // A link to an entry already reached is treated as missing, not as an error; a link past
        // the directory fails the whole walk.
        if (visited[link]) return kNoEntry;
        visited[link] = true;
        return link;
    };
    // In-order walk of a sibling tree, without recursion: its depth is the file's to choose.
    auto group = [&](std::uint32_t start, std::vector<std::uint32_t>& out) {
        std::vector<std::uint32_t> stack;
        std::uint32_t current = start;
        while (!failed && (current != kNoEntry || !stack.empty())) {
            while (!failed && current != kNoEntry) {
                stack.push_back(current);
                current = follow(directory[current].left);
            }
            if (failed) break;
            current = stack.back();
            stack.pop_back();
            out.push_back(current);
            current = follow(directory[current].right);
        }
        // The tree's own shape is not relied on for order; the collected siblings are sorted
        // again, and equal names keep their in-order position.
        std::stable_sort(out.begin(), out.end(), [&](std::uint32_t a, std::uint32_t b) {
            return name_less(directory[a].name, directory[b].name);
        });
        return !failed;
    };
    struct Frame {
        std::vector<std::uint32_t> entries;
        std::size_t next = 0;
        bool expanded = false;
    };
    std::vector<Frame> frames(1);
    if (!group(0, frames[0].entries)) return false;
    order.clear();
    while (!frames.empty()) {
        Frame& frame = frames.back();
        if (frame.next == frame.entries.size()) {
            frames.pop_back();
            continue;
        }
        const std::uint32_t index = frame.entries[frame.next];
        const Entry& entry = directory[index];
        // A root-type entry is descended into only at the top level; nested deeper, it is listed
        // without its children.
        const bool container = entry.type == 1 || (entry.type == 5 && frames.size() == 1);
        if (!frame.expanded && container && entry.child != kNoEntry &&
            (entry.child >= count || !visited[entry.child])) {
            // Set before the child's frame is pushed. When that frame is popped, this entry comes
            // up again, is not expanded twice, and is listed after its descendants.
            frame.expanded = true;
            if (entry.child >= count) return false;
            visited[entry.child] = true;
            Frame inner;
            if (!group(entry.child, inner.entries)) return false;
            frames.push_back(std::move(inner));  // `frame` is not used past here
            continue;
        }
        order.push_back(index);
        ++frame.next;
        frame.expanded = false;
    }
    return true;
}

CFBStream::CFBStream(std::shared_ptr<CFBFile::CFBFileImpl> owner, CFBFile::CFBFileImpl* impl,
                     std::uint32_t start, std::uint64_t size, bool forceRegular)
    : owner_(std::move(owner)), impl_(impl), size_(size) {
    regular_ = forceRegular || size > 4095;
    unit_ = regular_ ? impl_->sectorSize : 64;
    // Both tables work alike, so one walk serves regular and mini chains; only the unit size and
    // the table differ.
    const std::vector<std::uint32_t>& table = regular_ ? impl_->fat : impl_->miniFat;
    std::uint64_t needed = size / unit_ + (size % unit_ != 0);
    // A chain without repeats cannot be longer than its table, so an absurd size is refused before
    // the walk begins.
    if (table.size() < needed) return;
    std::uint32_t current = start;
    while (current < table.size() && needed > 0) {
        chain_.push_back(current);
        current = table[current];
        --needed;
    }
    // Too short and too long a chain both leave the stream invalid, and GetSize and ReadBytes then
    // fail. A stream of size 0 is valid only if its start is kEndOfChain.
    valid_ = needed == 0 && current == CFBFile::kEndOfChain;
}

bool CFBStream::GetSize(std::uint64_t& size) {
    if (!valid_) return false;
    size = size_;
    return true;
}

bool CFBStream::ReadBytes(std::uint64_t offset, void* buffer, std::uint64_t length) {
    // The offset is tested first so that the subtraction cannot wrap.
    if (!valid_ || offset > size_ || length > size_ - offset) return false;
    auto* out = static_cast<std::uint8_t*>(buffer);
    std::vector<std::uint8_t> unit(unit_);
    // Only the first unit can start partway in. With 512-byte units, offset 1000 and length 100
    // give index 1 and skip 488: 24 bytes come from that unit and 76 from the next.
    std::uint64_t index = offset / unit_;
    std::uint64_t skip = offset % unit_;
    while (length > 0) {
        if (index >= chain_.size()) return false;
        const std::uint32_t id = chain_[index];
        if (regular_) {
            if (!impl_->ReadSector(id, unit.data())) return false;
        } else if (!impl_->miniStream || !impl_->miniStream->ReadBytes(std::uint64_t{id} * 64, unit.data(), 64)) {
            return false;
        }
        const std::uint64_t n = std::min<std::uint64_t>(length, unit_ - skip);
        std::memcpy(out, unit.data() + skip, n);
        out += n;
        length -= n;
        skip = 0;
        ++index;
    }
    return true;
}

bool CFBFile::CFBFileImpl::Hash(Hasher& hasher) {
    std::vector<std::uint32_t> order;
    if (!opened || !OrderEntries(order)) return false;
    // Chains of a well-formed file never share a unit; one that does would have its
    // sectors digested once per stream naming it, work that grows with the square of the
    // file, so it is refused.
    std::vector<bool> usedSectors(fat.size()), usedMini(miniFat.size());
    bool signatureSkipped = false;
    for (std::uint32_t index : order) {
        const Entry& entry = directory[index];
        if (entry.type == 1 || entry.type == 5) {
            if (!hasher.Update(entry.classId, sizeof entry.classId)) return false;
            continue;
        }
        // Entries that are neither storages, streams nor the root add nothing to the digest.
        if (entry.type != 2) continue;
        if (!signatureSkipped && entry.name == kSignatureName) {
            signatureSkipped = true;
            continue;
        }
        CFBStream stream(nullptr, this, entry.startSector, entry.streamSize, false);
        // Regular and mini units are numbered separately, so unit 5 of each may be used. Chain
        // values are always below their table's size, which keeps the indexing in range.
        std::vector<bool>& used = stream.Regular() ? usedSectors : usedMini;
        for (std::uint32_t unit : stream.Chain()) {
            if (used[unit]) return false;
            used[unit] = true;
        }
        if (!HashFile(stream, hasher)) return false;
    }
    return true;
}

std::unique_ptr<IFile> CFBFile::CFBFileImpl::GetSignature() {
    std::vector<std::uint32_t> order;
    if (!opened || !OrderEntries(order)) return nullptr;
    for (std::uint32_t index : order) {
        const Entry& entry = directory[index];
        // The stream takes shared ownership of this object when a shared_ptr holds it, so it can
        // outlive the CFBFile that produced it.
        if (entry.type == 2 && entry.name == kSignatureName)
            return std::make_unique<CFBStream>(weak_from_this().lock(), this, entry.startSector,
                                               entry.streamSize, false);
    }
    return nullptr;
}

CFBFile::CFBFile(std::shared_ptr<IFile> file) : impl(std::make_shared<CFBFileImpl>(std::move(file))) {}

bool CFBFile::Open() { return impl && impl->Open(); }
bool CFBFile::Hash(Hasher& hasher) { return impl && impl->Hash(hasher); }
bool CFBFile::CheckSignatureSize(std::uint64_t length) { return impl && impl->CheckSignatureSize(length); }
std::unique_ptr<IFile> CFBFile::GetSignature() { return impl ? impl->GetSignature() : nullptr; }

// Needs a successful Open. A broken chain still gives a stream, whose reads then fail.
std::shared_ptr<CFBStream> CFBFile::OpenStream(std::uint32_t index) {
    if (!impl || !impl->opened || index >= impl->directory.size()) return nullptr;
    const Entry& entry = impl->directory[index];
    return std::make_shared<CFBStream>(impl, impl.get(), entry.startSector, entry.streamSize, false);
}

}  // namespace Tarvex::LibTrust
