/*
 * Reads 64-bit ELF headers in two independent passes that share no state. One walks the program
 * headers through a callback and works out how many leading file bytes the loader must keep. The
 * other takes an image in memory, validates its header, gathers the loadable segments and the
 * dynamic segment, then turns dynamic entries into library names through the string table. Offsets
 * in that second pass are bounds-checked before the bytes behind them are read.
 */
#include "host/loader/elf.h"

#include <elf.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace host::loader {
namespace {

#if defined(__x86_64__)
constexpr std::uint16_t kMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr std::uint16_t kMachine = EM_AARCH64;
#else
#error "unsupported machine"
#endif

// [offset, offset + size) lies inside a buffer of total bytes.
bool fits(std::uint64_t offset, std::uint64_t size, std::size_t total) {
    // Subtracting instead of adding keeps huge values from wrapping: offset 90, size 20, total 100
    // compares 20 with 10 and fails. An empty range at exactly total fits.
    return offset <= total && size <= total - offset;
}

template <typename T>
T read_at(std::span<const std::uint8_t> image, std::uint64_t offset) {
    // Copied out because a file offset need not be aligned for T. There is no bounds check here,
    // so callers must have established the range first.
    T v;
    std::memcpy(&v, image.data() + offset, sizeof v);
    return v;
}

// File offset of a virtual address, through the loadable segment that holds it.
std::optional<std::uint64_t> file_offset(const std::vector<Elf64_Phdr>& loads, std::uint64_t vaddr) {
    // With p_vaddr 0x2000, p_offset 0x1000 and p_filesz 0x500, address 0x2010 gives 0x1010, while
    // 0x2500 gives nothing. Memory past p_filesz has no bytes in the file.
    for (const Elf64_Phdr& ph : loads)
        if (vaddr >= ph.p_vaddr && vaddr - ph.p_vaddr < ph.p_filesz) return ph.p_offset + (vaddr - ph.p_vaddr);
    return std::nullopt;
}

}  // namespace

// The loader calls this on the opened file to choose the copy's length, then again on the checked
// copy to confirm that length.
std::optional<std::uint64_t> loaded_extent(const ReadAt& read) {
    Elf64_Ehdr eh;
    if (!read(0, &eh, sizeof eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
        eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_phentsize != sizeof(Elf64_Phdr) || eh.e_phnum == PN_XNUM)
        return std::nullopt;
    // Sums of 64-bit values from the file saturate rather than wrap.
    auto end_of = [](std::uint64_t offset, std::uint64_t size) {
        return size > ~std::uint64_t{0} - offset ? ~std::uint64_t{0} : offset + size;
    };
    // Three 56-byte program headers at offset 64 start the extent at 232.
    std::uint64_t extent = std::max<std::uint64_t>(sizeof eh, end_of(eh.e_phoff, std::uint64_t{eh.e_phnum} * sizeof(Elf64_Phdr)));
    for (std::uint16_t i = 0; i < eh.e_phnum; ++i) {
        Elf64_Phdr ph;
        if (!read(eh.e_phoff + std::uint64_t{i} * sizeof ph, &ph, sizeof ph)) return std::nullopt;
        // A segment without file bytes must not stretch the extent, whatever its offset says.
        if (ph.p_filesz != 0) extent = std::max(extent, end_of(ph.p_offset, ph.p_filesz));
    }
    return extent;
}

ElfDeps read_elf_deps(std::span<const std::uint8_t> image) {
    ElfDeps out;
    // Clears names gathered so far, so a result with an error never carries a partial list.
    auto bad = [&](const char* why) {
        out.error = why;
        out.needed.clear();
        out.soname.clear();
        return out;
    };
    if (image.size() < sizeof(Elf64_Ehdr)) return bad("too short for an ELF header");
    auto eh = read_at<Elf64_Ehdr>(image, 0);
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0) return bad("not an ELF file");
    if (eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_ident[EI_DATA] != ELFDATA2LSB)
        return bad("not a 64-bit little-endian ELF file");
    if (eh.e_type != ET_DYN) return bad("not a shared object");
    if (eh.e_machine != kMachine) return bad("built for another machine");
    if (eh.e_phentsize != sizeof(Elf64_Phdr)) return bad("unexpected program header size");
    if (!fits(eh.e_phoff, std::uint64_t{eh.e_phnum} * sizeof(Elf64_Phdr), image.size()))
        return bad("program headers outside the file");

    std::vector<Elf64_Phdr> loads;
    std::optional<Elf64_Phdr> dynamic;
    for (std::uint16_t i = 0; i < eh.e_phnum; ++i) {
        auto ph = read_at<Elf64_Phdr>(image, eh.e_phoff + std::uint64_t{i} * sizeof(Elf64_Phdr));
        if (ph.p_type == PT_LOAD) {
            // This check also keeps every offset file_offset later returns inside the image.
            if (!fits(ph.p_offset, ph.p_filesz, image.size())) return bad("segment outside the file");
            loads.push_back(ph);
        } else if (ph.p_type == PT_DYNAMIC) {
            if (dynamic) return bad("two dynamic segments");
            dynamic = ph;
        }
    }
    if (!dynamic) return out;  // nothing needed
    if (!fits(dynamic->p_offset, dynamic->p_filesz, image.size())) return bad("dynamic segment outside the file");

    // Names are held as string table offsets until the walk ends, since the table's own entries
    // may come after them.
    std::vector<std::uint64_t> needed_offsets;
    std::optional<std::uint64_t> soname_offset, strtab, strsz;
    // Only whole entries are read: a 40-byte segment yields two of 16 bytes and the last 8 are
    // ignored. The range check above keeps these sums from wrapping.
    for (std::uint64_t off = dynamic->p_offset; off + sizeof(Elf64_Dyn) <= dynamic->p_offset + dynamic->p_filesz;
         off += sizeof(Elf64_Dyn)) {
        auto d = read_at<Elf64_Dyn>(image, off);
        if (d.d_tag == DT_NULL) break;
        if (d.d_tag == DT_NEEDED) needed_offsets.push_back(d.d_un.d_val);
        else if (d.d_tag == DT_SONAME) soname_offset = d.d_un.d_val;
        else if (d.d_tag == DT_STRTAB) strtab = d.d_un.d_ptr;
        else if (d.d_tag == DT_STRSZ) strsz = d.d_un.d_val;
    }
    if (needed_offsets.empty() && !soname_offset) return out;
    if (!strtab || !strsz) return bad("no string table");
    // DT_STRTAB holds a virtual address, not a file offset, so it needs translating.
    auto table_at = file_offset(loads, *strtab);
    if (!table_at || !fits(*table_at, *strsz, image.size())) return bad("string table outside the file");
    std::string_view table(reinterpret_cast<const char*>(image.data() + *table_at), *strsz);

    auto string_at = [&](std::uint64_t index) -> std::optional<std::string> {
        if (index >= table.size()) return std::nullopt;
        // In a table of "\0libc.so.6\0", index 1 finds its end at 10 and gives nine characters.
        // Empty or unterminated names are refused.
        std::size_t end = table.find('\0', index);
        if (end == std::string_view::npos || end == index) return std::nullopt;
        return std::string(table.substr(index, end - index));
    };
    for (std::uint64_t index : needed_offsets) {
        auto name = string_at(index);
        if (!name) return bad("bad needed-library name");
        out.needed.push_back(std::move(*name));
    }
    if (soname_offset) {
        auto name = string_at(*soname_offset);
        if (!name) return bad("bad library name");
        // The loader compares this exactly with the needed name, so it is stored unaltered.
        out.soname = std::move(*name);
    }
    return out;
}

}  // namespace host::loader
