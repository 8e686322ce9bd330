// What the loader reads of an ELF shared object before handing it to the dynamic linker:
// that it is one for this machine, and the names of the libraries it needs. Every offset
// is checked against the bytes; bad input gives an error text, never a read outside them.
#pragma once

#include <cstdint>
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

}  // namespace host::loader
