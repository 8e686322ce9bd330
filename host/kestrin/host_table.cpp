// The program's half of the behaviour engine's interface: the calls the engine library
// makes into the program that loaded it (path translation, module file names).
#include <cstring>
#include <string>

#include "host/kestrin/kestrin_abi.h"
#include "host/loader/loader.h"
#include "host/path/drives.h"

namespace {

// Never truncates: text that does not fit with its terminator fails and leaves the buffer
// untouched, so 4095 bytes fit a capacity of 4096 and 4096 do not.
bool copy_out(const std::string& s, char* out, std::size_t capacity) {
    if (!out || s.size() + 1 > capacity) return false;
    std::memcpy(out, s.c_str(), s.size() + 1);
    return true;
}

bool to_linux(const char16_t* path, char* out, std::size_t capacity) {
    if (!path) return false;
    std::error_code ec;
    const host::LinuxPath p = host::path::to_linux(host::WinPath(path), ec);
    return !ec && copy_out(p.str(), out, capacity);
}

// Capacity counts char16_t units, not bytes as in to_linux; only the copy multiplies by the unit
// size.
bool to_system(const char* path, char16_t* out, std::size_t capacity) {
    if (!path || !out) return false;
    std::error_code ec;
    const host::WinPath p = host::path::to_windows(host::LinuxPath(path), ec);
    if (ec || p.str().size() + 1 > capacity) return false;
    std::memcpy(out, p.str().c_str(), (p.str().size() + 1) * sizeof(char16_t));
    return true;
}

bool module_path(const void* address, char* out, std::size_t capacity) {
    HMODULE module = host::loader::module_from_address(address);
    if (!module) return false;
    const auto path = host::loader::module_path(module);
    return path && copy_out(path->native(), out, capacity);
}

// The engine library rejects a table whose size is below its own sizeof(host_table).
const kestrin_abi::host_table g_table{sizeof(kestrin_abi::host_table), 0, to_linux, to_system, module_path};

}  // namespace

// Looked up by this exact name through dlsym, hence the C linkage and default visibility. The
// library caches the pointer, so the table must have static lifetime.
extern "C" __attribute__((visibility("default"))) const kestrin_abi::host_table* halvo_kestrin_host() {
    return &g_table;
}
