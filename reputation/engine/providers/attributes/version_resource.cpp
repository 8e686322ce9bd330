/*
 * Finds the version resource of a PE file through its stream and copies the raw block out for a
 * string reader. The walk goes from the resource data directory to the root directory, then to the
 * version type, a name, a language and finally the data record that gives the block's address and
 * size. Directory offsets are relative to the resource base, while the block's address is virtual
 * and must be mapped through the section table. Sizes and counts come from the file, so they are
 * bounded before memory is allocated, and a short read ends the walk as damaged.
 */
#include "reputation/engine/providers/attributes/version_resource.h"

#include <cstring>
#include <new>
#include <optional>

#include "reputation/utils/pe_file.h"
#include "reputation/utils/pe_format.h"

namespace Rvn {
namespace {

constexpr int kResourceDirectory = 2;
constexpr std::uint32_t kVersionType = 16;
// The high bit of an entry's offset marks a subdirectory; the low 31 bits are then its offset from
// the resource base. In the name field the same bit marks a named entry rather than a numbered
// one.
constexpr std::uint32_t kSubdirectory = 0x80000000u;
constexpr std::uint32_t kMaxEntries = 1024;

struct Entry {
    std::uint32_t name;
    std::uint32_t offset;
};
// Entries are read from the file straight into this struct, so its layout must match the 8 bytes
// on disk.
static_assert(sizeof(Entry) == 8);

struct Walker {
    IRvnFileStream& stream;
    std::uint64_t base;
    std::uint32_t resource_size;

    // A short read counts as failure, so callers never work on a partly filled buffer.
    bool exact(std::uint64_t offset, void* buffer, std::uint32_t length) {
        std::uint32_t got = 0;
        return stream.Seek(offset) && stream.Read(buffer, length, &got) && got == length;
    }

    // The entries of the directory at `offset` (relative to the base), named first.
    std::optional<std::vector<Entry>> directory(std::uint64_t offset, std::uint32_t* named = nullptr) {
        std::uint8_t header[16];
        if (!exact(base + offset, header, sizeof header)) return std::nullopt;
        std::uint16_t named_count = 0, id_count = 0;
        std::memcpy(&named_count, header + 12, 2);
        std::memcpy(&id_count, header + 14, 2);
        const std::uint32_t count = std::uint32_t{named_count} + id_count;
        // Two 16-bit counts cannot overflow the 32-bit sum. Besides the fixed cap, the entries
        // must fit the resource's declared size: with 4096 bytes, at most 512 entries of 8 bytes
        // pass.
        if (count > kMaxEntries || count > resource_size / 8) return std::nullopt;
        std::vector<Entry> entries(count);
        if (count && !exact(base + offset + 16, entries.data(), count * 8)) return std::nullopt;
        if (named) *named = named_count;
        return entries;
    }

    // Returns the first language entry that matches, or simply the first one when `any` is set. An
    // entry of the wrong kind ends the whole search, so an empty result means either no match or a
    // malformed tree. The depth is fixed, so offsets that point back up cannot make it loop.
    std::optional<Entry> language(std::uint32_t subdirectory, std::uint16_t wanted, bool any) {
        auto names = directory(subdirectory);
        if (!names) return std::nullopt;
        for (const Entry& name : *names) {
            if (!(name.offset & kSubdirectory)) return std::nullopt;
            auto languages = directory(name.offset & ~kSubdirectory);
            if (!languages) return std::nullopt;
            for (const Entry& entry : *languages) {
                if ((entry.offset & kSubdirectory) || (entry.name & kSubdirectory)) return std::nullopt;
                if (any || static_cast<std::uint16_t>(entry.name) == wanted) return entry;
            }
        }
        return std::nullopt;
    }
};

// The file offset of a virtual address: the containing section with the highest address.
std::uint64_t file_offset(CPEFile& pe, std::uint32_t address) {
    const IMAGE_SECTION_HEADER* sections = pe.GetRawSectionHeaders();
    const IMAGE_SECTION_HEADER* best = nullptr;
    for (DWORD i = 0; sections && i < pe.GetNumberOfSections(); ++i) {
        const IMAGE_SECTION_HEADER& s = sections[i];
        // The end is computed in 64 bits, so a section near the top of the address range does not
        // wrap round.
        const std::uint64_t start = s.VirtualAddress, end = start + s.Misc.VirtualSize;
        if (address >= start && address < end && (!best || s.VirtualAddress > best->VirtualAddress)) best = &s;
    }
    // An address outside every section is taken as a file offset unchanged. Otherwise, with a
    // section at 0x3000 whose data starts at 0x1200, address 0x3010 gives 0x1210.
    if (!best) return address;
    return std::uint64_t{best->PointerToRawData} + (address - best->VirtualAddress);
}

}  // namespace

VersionWalk read_version_block(IRvnFileStream& stream, VersionBlock& out, bool& root_read) {
    root_read = false;
    CPEFile pe(&stream);
    if (!pe.IsValid() || !pe.GetNtHeaders() || pe.GetNtHeaders()->Signature != IMAGE_NT_SIGNATURE)
        return VersionWalk::none;
    const IMAGE_DATA_DIRECTORY& dir = pe.GetNtHeaders()->OptionalHeader.DataDirectory[kResourceDirectory];
    if (!dir.VirtualAddress || !dir.Size) return VersionWalk::none;

    Walker walk{stream, file_offset(pe, dir.VirtualAddress), dir.Size};
    if (!stream.Seek(0)) return VersionWalk::damaged;
    std::uint32_t named = 0;
    auto root = walk.directory(0, &named);
    if (!root) return VersionWalk::damaged;
    // Stays set even if a later step fails, which tells the caller to close the stream whatever
    // the result.
    root_read = true;

    std::optional<Entry> data;
    bool has_version = false;
    // Named entries come first and cannot be the version type, which is a number, so the search
    // starts after them.
    for (std::size_t i = named; i < root->size(); ++i) {
        const Entry& e = (*root)[i];
        if (e.name != kVersionType || !(e.offset & kSubdirectory)) continue;
        has_version = true;
        const std::uint32_t sub = e.offset & ~kSubdirectory;
        // Prefers the neutral language, then US English (1033), then whichever comes first.
        data = walk.language(sub, 0, false);
        if (!data) data = walk.language(sub, 1033, false);
        if (!data) data = walk.language(sub, 0, true);
        break;
    }
    // No version entry means none; an entry that leads to no usable language means damaged.
    if (!has_version) return VersionWalk::none;
    if (!data) return VersionWalk::damaged;

    std::uint32_t record[4];  // data address, size, code page, reserved
    if (!walk.exact(walk.base + data->offset, record, sizeof record)) return VersionWalk::damaged;
    const std::uint32_t size = record[1];
    // Checked before the allocation, so a false size in the record cannot ask for more than the
    // stream's length or the fixed cap.
    if (size == 0 || size > stream.GetSize() || size > kMaxVersionBlockBytes) return VersionWalk::damaged;

    std::vector<std::uint8_t> bytes;
    try {
        // Zero-filled to twice the size plus 4: a 900-byte block gets 1804 bytes, the last 904 of
        // them zero. `size` keeps the real length.
        bytes.assign(std::size_t{size} * 2 + 4, 0);
    } catch (const std::bad_alloc&) {
        return VersionWalk::damaged;
    }
    if (!walk.exact(file_offset(pe, record[0]), bytes.data(), size)) return VersionWalk::damaged;
    // The output is touched only after every read has succeeded.
    out.bytes = std::move(bytes);
    out.size = size;
    return VersionWalk::found;
}

}  // namespace Rvn
