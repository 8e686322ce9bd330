#include "host/paths/paths.h"

#include <cstdlib>

namespace host::paths {
namespace {
std::filesystem::path env_or(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return std::filesystem::path(v && *v ? v : fallback);
}
}  // namespace

std::filesystem::path install_dir() { return env_or("HALVO_INSTALL", "/opt/halvo"); }
std::filesystem::path state_root() { return env_or("HALVO_ROOT", "/"); }
std::filesystem::path data_dir() { return state_root() / "var/lib/halvo"; }
std::filesystem::path log_dir() { return state_root() / "var/log/halvo"; }
std::filesystem::path run_dir() { return state_root() / "run/halvo"; }

}  // namespace host::paths
