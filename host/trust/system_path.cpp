/*
 * Both directions leave the work to host/path's translation, and the error code, not the returned
 * path, decides whether the caller gets a value.
 */
#include "host/trust/system_path.h"

#include "host/path/drives.h"

namespace host::trust {

// Clearing ec first keeps a caller's stale code from being taken for a failure.
std::optional<std::filesystem::path> linux_path_from_system(std::u16string_view system_path, std::error_code& ec) {
    ec.clear();
    LinuxPath p = host::path::to_linux(WinPath(system_path), ec);
    if (ec) return std::nullopt;
    return p.fs();
}

std::optional<std::u16string> system_path_from_linux(const std::filesystem::path& path, std::error_code& ec) {
    ec.clear();
    WinPath p = host::path::to_windows(LinuxPath(path), ec);
    if (ec) return std::nullopt;
    return p.str();
}

}  // namespace host::trust
