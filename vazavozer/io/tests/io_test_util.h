// Helpers shared by vz_io's tests.
#pragma once

#include <filesystem>
#include <string>

#include "host/path/drives.h"

namespace vz_io_test {

// The Windows form of a Linux path, through the process's drive map.
inline std::u16string win_of(const std::filesystem::path& p) {
    std::error_code ec;
    return host::path::to_windows(host::LinuxPath(p), ec).str();
}

}  // namespace vz_io_test
