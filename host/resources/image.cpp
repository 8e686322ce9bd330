/*
 * Opens PE and ELF images, from a file or from memory, and looks up the resources they hold. An
 * opener locates the resource directory and fills a ResourceSection: the byte source, the
 * directory's offset in it (root), the bytes usable from there (extent) and the ranges that turn
 * RVAs into source offsets. Lookups then walk three levels, type, name and language, with offsets
 * relative to root and checked against extent. The data entry at the end holds an RVA instead,
 * which goes through offset_of. Because an ELF note carries the same directory layout, both
 * formats share the walk once a section is open.
 */
#include "host/resources/image.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "host/text/case.h"
#include "host/win/errors.h"

static_assert(std::endian::native == std::endian::little, "image layouts are read as little-endian");

namespace host::resources {
namespace {

// The on-disk structures, as the PE format lays them out.
struct RawDirectory {
    DWORD Characteristics;
    DWORD TimeDateStamp;
    WORD MajorVersion;
    WORD MinorVersion;
    WORD NumberOfNamedEntries;
    WORD NumberOfIdEntries;
};
// These structures are filled by copying raw bytes, so padding between fields would shift what is
// read; the checks turn that into a build error.
static_assert(sizeof(RawDirectory) == 16 && offsetof(RawDirectory, NumberOfIdEntries) == 14);

// One layout serves all three levels. Type and name entries must have the high bit of OffsetToData
// set, language entries must have it clear, and the walk rejects an image that breaks this.
struct RawDirectoryEntry {
    DWORD Name;          // high bit: offset of a counted UTF-16 name; else the id
    DWORD OffsetToData;  // high bit: offset of a subdirectory; else of a data entry
};
static_assert(sizeof(RawDirectoryEntry) == 8);

struct RawDataEntry {
    DWORD OffsetToData;  // an RVA
    DWORD Size;
    DWORD CodePage;
    DWORD Reserved;
};
static_assert(sizeof(RawDataEntry) == 16);

struct RawFileHeader {
    WORD Machine;
    WORD NumberOfSections;
    DWORD TimeDateStamp;
    DWORD PointerToSymbolTable;
    DWORD NumberOfSymbols;
    WORD SizeOfOptionalHeader;
    WORD Characteristics;
};
static_assert(sizeof(RawFileHeader) == 20 && offsetof(RawFileHeader, SizeOfOptionalHeader) == 16);

struct RawSectionHeader {
    char Name[8];
    DWORD VirtualSize;
    DWORD VirtualAddress;
    DWORD SizeOfRawData;
    DWORD PointerToRawData;
    DWORD PointerToRelocations;
    DWORD PointerToLinenumbers;
    WORD NumberOfRelocations;
    WORD NumberOfLinenumbers;
    DWORD Characteristics;
};
static_assert(sizeof(RawSectionHeader) == 40 && offsetof(RawSectionHeader, PointerToRawData) == 20);

// Marks the other meaning of an entry field. An OffsetToData of 0x80000018 is a subdirectory 0x18
// bytes from root, while 0x18 is a data entry at that place.
constexpr DWORD kHighBit = 0x80000000u;
// Directory entries one enumeration may go through. Entries can point at a shared subdirectory, so
// a small image could otherwise describe an enormous walk.
constexpr std::uint64_t kMaxWalk = 1'000'000;

// T must be trivially copyable, since its bytes are overwritten directly. After a false return v
// may be partly written and must not be used.
template <typename T>
bool get(const ByteSource& s, std::uint64_t offset, T& v) {
    return s.read(offset, &v, sizeof v);
}

// Divides rather than masks, so a need not be a power of two but must not be zero. For example, 17
// rounded to 4 is 20 / 4 * 4 = 20.
std::uint64_t round_up(std::uint64_t v, std::uint64_t a) { return (v + a - 1) / a * a; }

// A range of RVAs no longer than what 32 bits can address.
std::uint32_t clamp_size(std::uint32_t rva, std::uint64_t size) {
    // At RVA 0xFFFFF000 a size of 0x2000 is cut to 0x1000, so the range ends at 2^32.
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(size, 0x100000000ull - rva));
}

// Finds our note in [offset, offset + size) of a source; notes are 4- or 8-aligned.
// Returns the descriptor's offset and size.
bool find_note(const ByteSource& s, std::uint64_t offset, std::uint64_t size, std::uint64_t align,
               std::uint64_t& desc_at, std::uint64_t& desc_size) {
    // In ELF, 0 and 1 mean no alignment constraint; such segments are walked with the usual 4-byte
    // note layout. This also keeps a zero out of round_up.
    if (align == 0 || align == 1) align = 4;
    if (align != 4 && align != 8) return false;
    // Comparing with the remaining space avoids computing offset + size, which could wrap for
    // values taken from a header.
    if (offset > s.size() || size > s.size() - offset) return false;
    std::uint64_t pos = 0;
    // pos stays at or below size, so the subtraction cannot wrap. Each round moves at least the 12
    // header bytes, so the loop ends.
    while (size - pos >= 12) {
        std::uint32_t h[3];  // namesz, descsz, type
        if (!s.read(offset + pos, h, sizeof h)) return false;
        const std::uint64_t name_at = pos + 12;
        // Padding is counted from the start of the note range, not of the source. With pos 0, a
        // 5-byte name and align 4, the name starts at 12, ends at 17, and the descriptor starts at
        // 20.
        const std::uint64_t d_at = round_up(name_at + h[0], align);
        if (d_at > size || h[1] > size - d_at) return false;
        // The stored name size includes the terminating NUL, hence the + 1. This match also fixes
        // how many bytes are read into name, so kOwner and its NUL must fit in 16 bytes.
        if (h[0] == note::kOwner.size() + 1 && h[2] == note::kType) {
            char name[16] = {};
            if (!s.read(offset + name_at, name, h[0])) return false;
            if (std::string_view(name, h[0] - 1) == note::kOwner && name[h[0] - 1] == '\0') {
                desc_at = offset + d_at;
                desc_size = h[1];
                return true;
            }
        }
        // A last note whose padding would run past the range ends the search with false, but a
        // match has already returned by then.
        pos = round_up(d_at + h[1], align);
        if (pos > size) return false;
    }
    return false;
}

// The section described by our note's descriptor.
DWORD section_from_note(std::shared_ptr<const ByteSource> source, std::uint64_t desc_at, std::uint64_t desc_size,
                        ResourceSection& out) {
    note::Header h;
    if (desc_size < sizeof h || !get(*source, desc_at, h)) return ERROR_INVALID_DATA;
    if (std::memcmp(h.magic, note::kMagic, 4) != 0 || h.version != note::kVersion) return ERROR_INVALID_DATA;
    // h.size counts the bytes after the header. Trailing descriptor bytes are accepted, but a size
    // larger than what remains is not.
    if (h.size > desc_size - sizeof h) return ERROR_INVALID_DATA;
    out = ResourceSection{};
    // Moved here because the header had to be read through it first. From now on out keeps the
    // source alive.
    out.source = std::move(source);
    out.root = desc_at + sizeof h;
    out.root_rva = h.rva;
    out.extent = clamp_size(h.rva, h.size);
    // A single range covers the directory and its data. With h.rva 0x5000 and root 0x300, a data
    // entry's RVA 0x5040 resolves to offset 0x340.
    out.ranges.push_back({h.rva, static_cast<std::uint32_t>(out.extent), out.root});
    return ERROR_SUCCESS;
}

// Reads the entries of the directory at rel, counted from root; rel 0 is the type level. Named and
// id entries come back in one list, in stored order.
DWORD read_directory(const ResourceSection& sec, std::uint64_t rel, std::vector<RawDirectoryEntry>& out) {
    if (rel > sec.extent || sec.extent - rel < sizeof(RawDirectory)) return ERROR_INVALID_DATA;
    RawDirectory d;
    if (!get(*sec.source, sec.root + rel, d)) return ERROR_INVALID_DATA;
    const std::uint64_t n = std::uint64_t{d.NumberOfNamedEntries} + d.NumberOfIdEntries;
    // Checked before the resize, so the counts in the image cannot demand more memory than the
    // section has bytes for.
    if (n * sizeof(RawDirectoryEntry) > sec.extent - rel - sizeof(RawDirectory)) return ERROR_INVALID_DATA;
    out.resize(n);
    if (n && !sec.source->read(sec.root + rel + sizeof(RawDirectory), out.data(), n * sizeof(RawDirectoryEntry)))
        return ERROR_INVALID_DATA;
    return ERROR_SUCCESS;
}

// Decodes an entry's Name field into an id or a string. Ids must fit 16 bits; a string is a 16-bit
// length followed by that many UTF-16 units, without a terminator.
DWORD read_name(const ResourceSection& sec, DWORD field, ResourceName& out) {
    if (!(field & kHighBit)) {
        if (field > 0xFFFF) return ERROR_INVALID_DATA;
        out = ResourceName(static_cast<WORD>(field));
        return ERROR_SUCCESS;
    }
    const std::uint64_t rel = field & ~kHighBit;
    WORD len = 0;
    if (rel > sec.extent || sec.extent - rel < 2 || !get(*sec.source, sec.root + rel, len)) return ERROR_INVALID_DATA;
    // len counts UTF-16 units, so the text takes twice as many bytes; the 2 taken off are the
    // length field itself.
    if (std::uint64_t{len} * 2 > sec.extent - rel - 2) return ERROR_INVALID_DATA;
    std::u16string name(len, u'\0');
    if (len && !sec.source->read(sec.root + rel + 2, name.data(), len * 2u)) return ERROR_INVALID_DATA;
    // Goes round the constructor's "#123" rule, so a stored string of that form stays a string.
    out = ResourceName::from_directory(std::move(name));
    return ERROR_SUCCESS;
}

// Scans linearly, so it does not depend on the entries being sorted, and returns a copy of the
// first match. Strings compare without regard to case, and an id does not match a string.
std::optional<RawDirectoryEntry> find_entry(const ResourceSection& sec, const std::vector<RawDirectoryEntry>& entries,
                                           const ResourceName& want) {
    for (const auto& e : entries) {
        if (want.is_id()) {
            if (!(e.Name & kHighBit) && e.Name == want.id()) return e;
        } else if (e.Name & kHighBit) {
            // A malformed name of another entry does not spoil the lookup.
            ResourceName n;
            if (read_name(sec, e.Name, n) == ERROR_SUCCESS && !n.is_id() &&
                host::text::equals_nocase(n.name(), want.name()))
                return e;
        }
    }
    return std::nullopt;
}

// The name level of a type: the entries of the directory the root gives for it.
DWORD read_names(const ResourceSection& sec, const ResourceName& type, std::vector<RawDirectoryEntry>& out) {
    // ERROR_SUCCESS is zero, so this form returns just the failures.
    if (DWORD r = read_directory(sec, 0, out)) return r;
    auto t = find_entry(sec, out, type);
    if (!t) return ERROR_RESOURCE_TYPE_NOT_FOUND;
    if (!(t->OffsetToData & kHighBit)) return ERROR_INVALID_DATA;
    // out held the type level until now. Overwriting it is fine because t is a copy, not a
    // reference into it.
    return read_directory(sec, t->OffsetToData & ~kHighBit, out);
}

// Fills in the location, size and code page; type, name and language are left to the caller, who
// knows the path taken.
DWORD read_data_entry(const ResourceSection& sec, DWORD offset_to_data, ResourceEntry& out) {
    if (offset_to_data & kHighBit) return ERROR_INVALID_DATA;  // a directory where data belongs
    const std::uint64_t rel = offset_to_data;
    RawDataEntry d;
    if (rel > sec.extent || sec.extent - rel < sizeof d || !get(*sec.source, sec.root + rel, d))
        return ERROR_INVALID_DATA;
    // The entry itself was found relative to root, but the data it describes is given by RVA. All
    // of the data must lie within one range.
    auto at = sec.offset_of(d.OffsetToData, d.Size);
    if (!at) return ERROR_INVALID_DATA;
    out.rva = d.OffsetToData;
    out.size = d.Size;
    out.code_page = d.CodePage;
    out.offset = *at;
    out.entry_offset = sec.root + rel;
    return ERROR_SUCCESS;
}

// Tries kDefaultLanguages in order of preference, then falls back to the first entry with a 16-bit
// id. Gives nothing when no entry has one, as in an empty directory.
std::optional<RawDirectoryEntry> choose_language(const std::vector<RawDirectoryEntry>& langs) {
    for (WORD l : kDefaultLanguages)
        for (const auto& e : langs)
            if (e.Name == l) return e;
    for (const auto& e : langs)
        if (e.Name <= 0xFFFF) return e;
    return std::nullopt;
}

// Carries the request into visit_module and the answer back, through the void pointer that
// dl_iterate_phdr passes along.
struct ModuleQuery {
    const void* base = nullptr;  // null: the main program
    bool main = false;
    // results
    bool found_module = false;
    std::uintptr_t note_at = 0;
    std::uint64_t note_size = 0;
    std::uint64_t note_align = 0;
    bool found_note = false;
};

// The address where the start of the file is mapped, which identifies a module here. An executable
// linked at a fixed address may have dlpi_addr 0 and p_vaddr 0x400000, giving 0x400000. Null if no
// loadable segment starts at file offset 0.
const void* module_base(const dl_phdr_info* info) {
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto& ph = info->dlpi_phdr[i];
        if (ph.p_type == PT_LOAD && ph.p_offset == 0)
            return reinterpret_cast<const void*>(info->dlpi_addr + ph.p_vaddr);
    }
    return nullptr;
}

// Whether the range lies in the file-backed part of one loaded segment. A program header alone
// does not prove that its contents were mapped, so this must hold before a note is read from
// memory.
bool inside_load_segment(const dl_phdr_info* info, std::uintptr_t at, std::uint64_t size) {
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        const std::uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
        if (at >= begin && at - begin <= ph.p_filesz && size <= ph.p_filesz - (at - begin)) return true;
    }
    return false;
}

// Returning 0 moves on to the next module, anything else ends the iteration. The main program is
// reported first, so with main set the first call is the right one.
int visit_module(dl_phdr_info* info, std::size_t, void* data) {
    auto* q = static_cast<ModuleQuery*>(data);
    if (!q->main && module_base(info) != q->base) return 0;
    // Set before the notes are searched, so the caller can tell an unknown module from one without
    // resources.
    q->found_module = true;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_NOTE) continue;
        const std::uintptr_t at = info->dlpi_addr + ph.p_vaddr;
        if (!inside_load_segment(info, at, ph.p_memsz)) continue;
        MemorySource seg({reinterpret_cast<const std::byte*>(at), ph.p_memsz});
        std::uint64_t d_at = 0, d_size = 0;
        if (find_note(seg, 0, ph.p_memsz, ph.p_align, d_at, d_size)) {
            q->found_note = true;
            // Records the whole segment rather than the descriptor; open_loaded_module_resources
            // wraps it in a lasting source and searches it again.
            q->note_at = at;
            q->note_size = ph.p_memsz;
            q->note_align = ph.p_align;
            break;
        }
    }
    return 1;
}

struct BaseQuery {
    std::uintptr_t address = 0;
    const void* base = nullptr;
};

// Finds the module whose segments contain the address. It compares with p_memsz, not p_filesz, so
// addresses in zero-initialised data count too.
int visit_base(dl_phdr_info* info, std::size_t, void* data) {
    auto* q = static_cast<BaseQuery*>(data);
    const void* base = module_base(info);
    if (!base) return 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        const std::uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
        if (q->address >= begin && q->address - begin < ph.p_memsz) {
            q->base = base;
            return 1;
        }
    }
    return 0;
}

}  // namespace

bool MemorySource::read(std::uint64_t offset, void* out, std::size_t n) const {
    if (offset > bytes_.size() || n > bytes_.size() - offset) return false;
    // An empty span may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (n) std::memcpy(out, bytes_.data() + offset, n);
    return true;
}

std::shared_ptr<FileSource> FileSource::open(const std::filesystem::path& path, DWORD& error) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        error = host::win::win32_from_errno(errno);
        return nullptr;
    }
    struct stat st {};
    // st starts zeroed, so a failed fstat does not look like a directory and is reported as
    // ERROR_BAD_EXE_FORMAT.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = S_ISDIR(st.st_mode) ? ERROR_ACCESS_DENIED : ERROR_BAD_EXE_FORMAT;
        ::close(fd);
        return nullptr;
    }
    error = ERROR_SUCCESS;
    // The size is taken once, here, and bounds later reads. The object takes over fd and closes it
    // in its destructor.
    return std::shared_ptr<FileSource>(new FileSource(fd, static_cast<std::uint64_t>(st.st_size)));
}

FileSource::~FileSource() { ::close(fd_); }

// Delivers all n bytes or fails. pread takes an explicit offset and leaves the file position
// alone, so reads do not disturb each other.
bool FileSource::read(std::uint64_t offset, void* out, std::size_t n) const {
    if (offset > size_ || n > size_ - offset) return false;
    auto* p = static_cast<char*>(out);
    while (n) {
        ssize_t r = ::pread(fd_, p, n, static_cast<off_t>(offset));
        if (r < 0 && errno == EINTR) continue;
        // Zero means end of file, which can happen inside the checked range if the file shrank
        // after it was opened. Part of out may be written by then.
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
        offset += static_cast<std::uint64_t>(r);
    }
    return true;
}

// With a range at RVA 0x1000, size 0x200 and offset 0x400, RVA 0x1010 and size 0x20 give 0x410.
// RVA 0x11F0 with the same size ends at 0x210, past the range, and gives nothing. The sum is made
// in 64 bits so that a large size cannot wrap.
std::optional<std::uint64_t> ResourceSection::offset_of(std::uint32_t rva, std::uint32_t size) const {
    for (const auto& r : ranges)
        if (rva >= r.rva && std::uint64_t{rva} - r.rva + size <= r.size) return r.offset + (rva - r.rva);
    return std::nullopt;
}

// Follows the headers to data directory 2, then uses the section table to place it in the source.
// out is assigned at the very end, so a failure leaves it as it was.
DWORD open_pe_resources(std::shared_ptr<const ByteSource> source, ResourceSection& out) {
    const ByteSource& s = *source;
    WORD mz = 0;
    DWORD lfanew = 0, signature = 0;
    if (!get(s, 0, mz) || mz != 0x5A4D || !get(s, 0x3C, lfanew)) return ERROR_BAD_EXE_FORMAT;
    if (!get(s, lfanew, signature) || signature != 0x00004550) return ERROR_BAD_EXE_FORMAT;
    RawFileHeader fh;
    const std::uint64_t optional_at = std::uint64_t{lfanew} + 4 + sizeof fh;
    WORD magic = 0;
    if (!get(s, std::uint64_t{lfanew} + 4, fh) || !get(s, optional_at, magic)) return ERROR_BAD_EXE_FORMAT;
    std::uint64_t count_at = 0;
    // The two header forms differ in the width of some fields, so the directory count sits at a
    // different offset in each.
    if (magic == 0x10B)
        count_at = 92;  // PE32
    else if (magic == 0x20B)
        count_at = 108;  // PE32+
    else
        return ERROR_BAD_EXE_FORMAT;
    // Skips the 4-byte count and two 8-byte directories: 92 + 4 + 16 = 112 for PE32, 128 for
    // PE32+.
    const std::uint64_t resource_dir_at = count_at + 4 + 2 * 8;  // data directory 2
    DWORD count = 0;
    if (fh.SizeOfOptionalHeader < count_at + 4 || !get(s, optional_at + count_at, count)) return ERROR_BAD_EXE_FORMAT;

    // The section table follows the optional header at its declared size, which is not a fixed
    // number.
    const std::uint64_t sections_at = optional_at + fh.SizeOfOptionalHeader;
    const std::uint64_t n = fh.NumberOfSections;
    if (sections_at > s.size() || n * sizeof(RawSectionHeader) > s.size() - sections_at) return ERROR_BAD_EXE_FORMAT;
    std::vector<RawSectionHeader> sections(n);
    if (n && !s.read(sections_at, sections.data(), n * sizeof(RawSectionHeader))) return ERROR_BAD_EXE_FORMAT;

    DWORD dir[2] = {0, 0};  // VirtualAddress, Size
    // A directory list too short to have index 2 means an image without resources, not a damaged
    // one.
    if (count <= 2 || fh.SizeOfOptionalHeader < resource_dir_at + 8) return ERROR_RESOURCE_DATA_NOT_FOUND;
    if (!s.read(optional_at + resource_dir_at, dir, sizeof dir)) return ERROR_BAD_EXE_FORMAT;
    if (dir[0] == 0) return ERROR_RESOURCE_DATA_NOT_FOUND;

    ResourceSection sec;
    for (const auto& h : sections) {
        // Bytes beyond VirtualSize are file padding, and memory beyond SizeOfRawData has no bytes
        // in the file, so the smaller one counts. Raw 0x400 with virtual 0x3A4 gives 0x3A4. A
        // VirtualSize of 0 falls back to the raw size.
        std::uint64_t mapped = h.VirtualSize ? std::min(h.SizeOfRawData, h.VirtualSize) : h.SizeOfRawData;
        // Cuts the range at the end of the source: data at 0xF00 in a 0x1000-byte file keeps at
        // most 0x100 bytes.
        mapped = h.PointerToRawData >= s.size() ? 0 : std::min<std::uint64_t>(mapped, s.size() - h.PointerToRawData);
        if (mapped) sec.ranges.push_back({h.VirtualAddress, clamp_size(h.VirtualAddress, mapped), h.PointerToRawData});
    }
    // The directory may use the rest of the section that holds it.
    bool placed = false;
    for (const auto& r : sec.ranges) {
        if (dir[0] >= r.rva && dir[0] - r.rva < r.size) {
            sec.root = r.offset + (dir[0] - r.rva);
            // For a range at RVA 0x4000, offset 0x2000 and size 0x600, a directory at RVA 0x4100
            // gets root 0x2100 and extent 0x500. The declared size in dir[1] plays no part.
            sec.extent = r.size - (dir[0] - r.rva);
            placed = true;
            break;
        }
    }
    if (!placed) return ERROR_INVALID_DATA;
    sec.root_rva = dir[0];
    sec.source = std::move(source);
    out = std::move(sec);
    return ERROR_SUCCESS;
}

DWORD open_elf_resources(std::shared_ptr<const ByteSource> source, ResourceSection& out) {
    const ByteSource& s = *source;
    Elf64_Ehdr eh;
    if (!get(s, 0, eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
        eh.e_ident[EI_DATA] != ELFDATA2LSB)
        return ERROR_BAD_EXE_FORMAT;
    // Tested before e_phentsize, which may be 0 in a file without program headers.
    if (eh.e_phnum == 0) return ERROR_RESOURCE_DATA_NOT_FOUND;
    const std::uint64_t n = eh.e_phnum;
    // PN_XNUM says that the real count is stored elsewhere; such files are refused.
    if (eh.e_phentsize != sizeof(Elf64_Phdr) || eh.e_phnum == PN_XNUM || eh.e_phoff > s.size() ||
        n * sizeof(Elf64_Phdr) > s.size() - eh.e_phoff)
        return ERROR_BAD_EXE_FORMAT;
    std::vector<Elf64_Phdr> ph(n);
    if (!s.read(eh.e_phoff, ph.data(), n * sizeof(Elf64_Phdr))) return ERROR_BAD_EXE_FORMAT;
    for (const auto& p : ph) {
        if (p.p_type != PT_NOTE) continue;
        std::uint64_t desc_at = 0, desc_size = 0;
        // Uses the segment's place in the file, where visit_module uses its address in memory. A
        // segment without a match does not end the search.
        if (find_note(s, p.p_offset, p.p_filesz, p.p_align, desc_at, desc_size))
            return section_from_note(std::move(source), desc_at, desc_size, out);
    }
    return ERROR_RESOURCE_DATA_NOT_FOUND;
}

DWORD open_image_resources(std::shared_ptr<const ByteSource> source, ResourceSection& out) {
    unsigned char magic[4] = {};
    if (!source->read(0, magic, 2)) return ERROR_BAD_EXE_FORMAT;
    if (magic[0] == 'M' && magic[1] == 'Z') return open_pe_resources(std::move(source), out);
    // Four bytes are needed here but two were enough for MZ, so the source is read again.
    if (source->read(0, magic, 4) && std::memcmp(magic, ELFMAG, SELFMAG) == 0)
        return open_elf_resources(std::move(source), out);
    return ERROR_BAD_EXE_FORMAT;
}

DWORD open_file_resources(const std::filesystem::path& path, ResourceSection& out) {
    DWORD error = ERROR_SUCCESS;
    auto file = FileSource::open(path, error);
    if (!file) return error;
    return open_image_resources(std::move(file), out);
}

// A null base selects the main program. The resulting section reads the module's own memory
// without owning it, so it must not be used once the module is unloaded.
DWORD open_loaded_module_resources(const void* base, ResourceSection& out) {
    ModuleQuery q;
    q.base = base;
    q.main = base == nullptr;
    dl_iterate_phdr(visit_module, &q);
    if (!q.found_module) return ERROR_MOD_NOT_FOUND;
    if (!q.found_note) return ERROR_RESOURCE_DATA_NOT_FOUND;
    // The segment stays mapped while the module is loaded.
    auto seg = std::make_shared<MemorySource>(
        std::span<const std::byte>(reinterpret_cast<const std::byte*>(q.note_at), q.note_size));
    std::uint64_t d_at = 0, d_size = 0;
    if (!find_note(*seg, 0, q.note_size, q.note_align, d_at, d_size)) return ERROR_RESOURCE_DATA_NOT_FOUND;
    return section_from_note(std::move(seg), d_at, d_size, out);
}

// Returns a value that open_loaded_module_resources accepts as base. A null result means no module
// holds the address, but passed on it would select the main program.
const void* loaded_module_base(const void* address) {
    BaseQuery q;
    q.address = reinterpret_cast<std::uintptr_t>(address);
    dl_iterate_phdr(visit_base, &q);
    return q.base;
}

ResourceName::ResourceName(std::u16string_view name) {
    // "#123" names the integer resource 123.
    if (name.size() >= 2 && name.size() <= 6 && name[0] == u'#') {
        // At most five digits get here, so v reaches 99999 at most and cannot overflow. "#70000"
        // exceeds 16 bits and stays a string, as do "#" and "#12a".
        std::uint32_t v = 0;
        bool digits = true;
        for (char16_t c : name.substr(1)) {
            if (c < u'0' || c > u'9') {
                digits = false;
                break;
            }
            v = v * 10 + (c - u'0');
        }
        if (digits && v <= 0xFFFF) {
            id_ = static_cast<WORD>(v);
            return;
        }
    }
    name_ = std::u16string(name);
}

// Takes the string as it is, so "#123" from an image does not turn into id 123.
ResourceName ResourceName::from_directory(std::u16string name) {
    ResourceName n;
    n.name_ = std::move(name);
    return n;
}

ResourceName ResourceName::from_win32(LPCWSTR p) {
    const auto v = reinterpret_cast<std::uintptr_t>(p);
    // Win32 passes integer ids as pointers whose upper bits are zero, so null becomes id 0. Any
    // other value must point to a NUL-terminated string.
    if ((v >> 16) == 0) return ResourceName(static_cast<WORD>(v));
    std::size_t len = 0;
    while (p[len]) ++len;
    return ResourceName(std::u16string_view(p, len));
}

// Each level that has no match gives its own error code. No language, or language 0, leaves the
// choice to choose_language; a specific one must match exactly. out changes on success alone.
DWORD find_resource(const ResourceSection& sec, const ResourceName& type, const ResourceName& name,
                    std::optional<WORD> language, ResourceEntry& out) {
    std::vector<RawDirectoryEntry> entries;
    if (DWORD r = read_names(sec, type, entries)) return r;
    auto nm = find_entry(sec, entries, name);
    if (!nm) return ERROR_RESOURCE_NAME_NOT_FOUND;
    if (!(nm->OffsetToData & kHighBit)) return ERROR_INVALID_DATA;
    if (DWORD r = read_directory(sec, nm->OffsetToData & ~kHighBit, entries)) return r;
    std::optional<RawDirectoryEntry> lang;
    if (language && *language != 0)
        lang = find_entry(sec, entries, ResourceName(*language));
    else
        lang = choose_language(entries);
    if (!lang) return ERROR_RESOURCE_LANG_NOT_FOUND;
    ResourceEntry e;
    if (DWORD r = read_data_entry(sec, lang->OffsetToData, e)) return r;
    // The names as asked for, which may differ in case from those stored in the image.
    e.type = type;
    e.name = name;
    e.language = static_cast<WORD>(lang->Name);
    out = std::move(e);
    return ERROR_SUCCESS;
}

// First means first in stored order. The entry's name is decoded and looked up again, so that the
// language is chosen as in find_resource.
DWORD find_first_resource(const ResourceSection& sec, const ResourceName& type, ResourceEntry& out) {
    std::vector<RawDirectoryEntry> entries;
    if (DWORD r = read_names(sec, type, entries)) return r;
    if (entries.empty()) return ERROR_RESOURCE_NAME_NOT_FOUND;
    const RawDirectoryEntry nm = entries.front();
    if (!(nm.OffsetToData & kHighBit)) return ERROR_INVALID_DATA;
    ResourceName name;
    if (DWORD r = read_name(sec, nm.Name, name)) return r;
    return find_resource(sec, type, name, std::nullopt, out);
}

// Visits the resources in stored order. Unlike a lookup, it stops with an error at the first
// malformed entry, after the earlier ones have already been handed to visit.
DWORD enumerate_resources(const ResourceSection& sec, const std::function<bool(const ResourceEntry&)>& visit) {
    std::uint64_t budget = kMaxWalk;
    // Charged for each directory before its entries are walked, so the total over all levels stays
    // within kMaxWalk.
    auto spend = [&](std::size_t n) {
        if (n > budget) return false;
        budget -= n;
        return true;
    };
    std::vector<RawDirectoryEntry> types, names, langs;
    if (DWORD r = read_directory(sec, 0, types)) return r;
    if (!spend(types.size())) return ERROR_INVALID_DATA;
    for (const auto& t : types) {
        // Reused for all names and languages of this type, so visit must copy what it wants to
        // keep.
        ResourceEntry e;
        if (!(t.OffsetToData & kHighBit)) return ERROR_INVALID_DATA;
        if (DWORD r = read_name(sec, t.Name, e.type)) return r;
        if (DWORD r = read_directory(sec, t.OffsetToData & ~kHighBit, names)) return r;
        if (!spend(names.size())) return ERROR_INVALID_DATA;
        for (const auto& nm : names) {
            if (!(nm.OffsetToData & kHighBit)) return ERROR_INVALID_DATA;
            if (DWORD r = read_name(sec, nm.Name, e.name)) return r;
            if (DWORD r = read_directory(sec, nm.OffsetToData & ~kHighBit, langs)) return r;
            if (!spend(langs.size())) return ERROR_INVALID_DATA;
            for (const auto& l : langs) {
                if ((l.Name & kHighBit) || l.Name > 0xFFFF) return ERROR_INVALID_DATA;
                if (DWORD r = read_data_entry(sec, l.OffsetToData, e)) return r;
                e.language = static_cast<WORD>(l.Name);
                // A visitor that returns false ends the walk early, which counts as success.
                if (!visit(e)) return ERROR_SUCCESS;
            }
        }
    }
    return ERROR_SUCCESS;
}

// entry must come from this same section, since its offset refers to that section's source. On
// failure out is left empty rather than partly filled.
DWORD read_resource(const ResourceSection& sec, const ResourceEntry& entry, std::vector<std::byte>& out) {
    out.resize(entry.size);
    if (entry.size && !sec.source->read(entry.offset, out.data(), entry.size)) {
        out.clear();
        return ERROR_READ_FAULT;
    }
    return ERROR_SUCCESS;
}

}  // namespace host::resources
