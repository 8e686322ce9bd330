#include "host/paths/paths.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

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

void set_environment(const char* name, const std::optional<std::string>& value) {
    static std::mutex m;
    static auto* arrays = new std::vector<std::unique_ptr<char*[]>>;
    static auto* strings = new std::vector<std::unique_ptr<char[]>>;
    std::lock_guard lock(m);
    const std::size_t n = std::strlen(name);
    std::vector<char*> next;
    for (char** e = environ; e && *e; ++e)
        if (std::strncmp(*e, name, n) != 0 || (*e)[n] != '=') next.push_back(*e);
    if (value) {
        const std::string entry = std::string(name) + "=" + *value;
        auto s = std::make_unique<char[]>(entry.size() + 1);
        std::memcpy(s.get(), entry.c_str(), entry.size() + 1);
        next.push_back(s.get());
        strings->push_back(std::move(s));
    }
    auto array = std::make_unique<char*[]>(next.size() + 1);
    std::copy(next.begin(), next.end(), array.get());
    array[next.size()] = nullptr;
    __atomic_store_n(&environ, array.get(), __ATOMIC_RELEASE);
    arrays->push_back(std::move(array));
}

}  // namespace host::paths
