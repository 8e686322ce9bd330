// Small services of the provider library: the final path of a file as the file system
// reports it, the image path of a process, and the library's own file version.
#pragma once

#include <cstdint>
#include <string>

namespace Rvn {

// The final path of a file; network paths upper-cased; a path that cannot be opened comes
// back unchanged (upper-cased when it names a network path). A "\\?\" form given stays
// in that form. Null is treated as empty.
std::u16string resolve_nt_path(const char16_t* path);

// The image path of a process: "KERNEL" for 0, "SYSTEM" for the kernel's 4 (a process
// that holds id 4 in a pid namespace is named like any other). False, with `out` left as
// it was, when the process cannot be opened or named.
bool get_process_image_name(std::uint32_t pid, std::u16string& out);

// The library's file version: "a.b.c.d", a x 100 + b x 10 + c, and {a, b, c, d, 0};
// "<error>", -1 and zeros when it cannot be read.
struct ModuleVersionInfo {
    std::string text = "<error>";
    std::int32_t number = -1;
    std::uint32_t record[5] = {};
};
// Computed once per process, on the first call.
const ModuleVersionInfo& get_module_version();
// The version of a file's version resource.
ModuleVersionInfo module_version_of(const std::u16string& file);
ModuleVersionInfo module_version_from(std::uint16_t a, std::uint16_t b, std::uint16_t c, std::uint16_t d);

}  // namespace Rvn
