// The one place where the loader and the trust check turn the system's path text into a
// Linux path and back. The system's paths are Windows paths; host/path translates them.
// Until it is wired in here, the system text of a path is its Linux form in UTF-16, and a
// Windows-form path (drive letter, backslash, UNC) is not accepted.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace host::trust {

std::optional<std::filesystem::path> linux_path_from_system(std::u16string_view system_path);
std::u16string system_path_from_linux(const std::filesystem::path& path);

}  // namespace host::trust
