// Where the system's files live, in Linux terms. Two roots: HALVO_INSTALL (programs,
// libraries, signatures, resources; default /opt/halvo) and HALVO_ROOT (state; default /).
// The values are read from the environment on every call, so a test can switch roots.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace host::paths {

std::filesystem::path install_dir();  // $HALVO_INSTALL or /opt/halvo
std::filesystem::path state_root();   // $HALVO_ROOT or /
std::filesystem::path data_dir();     // <root>/var/lib/halvo
std::filesystem::path log_dir();      // <root>/var/log/halvo
std::filesystem::path run_dir();      // <root>/run/halvo

// Sets a variable of the environment, or removes it (nullopt), while other threads may
// be reading the environment (these paths, log folders): setenv may free the array a
// concurrent getenv walks, and unsetenv shifts it in place. The new array takes the old
// one's place in one store; every array and string made here is kept to the end of the
// process, since a reader may still be in any of them.
void set_environment(const char* name, const std::optional<std::string>& value);

}  // namespace host::paths
