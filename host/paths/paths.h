// Where the system's files live, in Linux terms. Two roots: HALVO_INSTALL (programs,
// libraries, signatures, resources; default /opt/halvo) and HALVO_ROOT (state; default /).
// The values are read from the environment on every call, so a test can switch roots.
#pragma once

#include <filesystem>

namespace host::paths {

std::filesystem::path install_dir();  // $HALVO_INSTALL or /opt/halvo
std::filesystem::path state_root();   // $HALVO_ROOT or /
std::filesystem::path data_dir();     // <root>/var/lib/halvo
std::filesystem::path log_dir();      // <root>/var/log/halvo
std::filesystem::path run_dir();      // <root>/run/halvo

}  // namespace host::paths
