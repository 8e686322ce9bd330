// The program a ".desktop" entry starts: the first token of its Exec line in the
// [Desktop Entry] group, a bare name looked up in /usr/local/bin, /usr/bin, /bin. Reads at
// most 64 KiB; any other file has no program.
#pragma once

#include <filesystem>
#include <optional>

namespace host::paths {

std::optional<std::filesystem::path> desktop_entry_program(const std::filesystem::path& file);

}  // namespace host::paths
