// What the loader reads of an ELF shared object before handing it to the dynamic linker:
// that it is one for this machine, and the names of the libraries it needs. Every offset
// is checked against the bytes; bad input gives an error text, never a read outside them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace host::loader {

struct ElfDeps {
    std::string error;                // empty when the image was read
    std::vector<std::string> needed;  // DT_NEEDED, in order
    std::string soname;               // DT_SONAME, empty when absent
};

ElfDeps read_elf_deps(std::span<const std::uint8_t> image);

// How far into the file the dynamic linker reads: the ELF header, the program headers and
// every segment's file bytes (resources ride in a note segment). What a linked library
// keeps behind that (section headers, full symbol tables, debug information) only
// debuggers read. `read` gives bytes of the file (all or nothing). Nothing when the file
// does not start with readable ELF headers of 64-bit images; the extent may lie past the
// file's end (a damaged image, which read_elf_deps refuses).
using ReadAt = std::function<bool(std::uint64_t offset, void* out, std::size_t length)>;
std::optional<std::uint64_t> loaded_extent(const ReadAt& read);

}  // namespace host::loader
