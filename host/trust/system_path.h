// The one place where the loader and the trust check turn the system's paths (Windows
// paths) into Linux paths and back, through host/path's drive map and name translation.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace host::trust {

// A Windows path (any drive form; a relative one is taken from the current folder) as a
// Linux path. ec holds the Win32 code when it has none (unmapped drive, a UNC path,
// a name no Linux name maps to, too long).
std::optional<std::filesystem::path> linux_path_from_system(std::u16string_view system_path, std::error_code& ec);
inline std::optional<std::filesystem::path> linux_path_from_system(std::u16string_view system_path) {
    std::error_code ec;
    return linux_path_from_system(system_path, ec);
}
// An absolute Linux path in the system's form ("C:\opt\halvo\libX.so"); nullopt, with
// the Win32 code in ec, when no drive covers it.
std::optional<std::u16string> system_path_from_linux(const std::filesystem::path& path, std::error_code& ec);
inline std::optional<std::u16string> system_path_from_linux(const std::filesystem::path& path) {
    std::error_code ec;
    return system_path_from_linux(path, ec);
}

}  // namespace host::trust
