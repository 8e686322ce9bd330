// A program that does not export the dispatcher accessor: the module it loads must use
// its own table. Exit 0 when it does, 1 when not, 2 when the module cannot be used.
#include <cstdint>
#include <cstdio>

#include "host/loader/loader.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    HMODULE m = host::loader::load_library(argv[1]).module;
    if (!m) return 2;
    auto table = reinterpret_cast<void* (*)()>(GetProcAddress(m, "utils_test_dispatcher"));
    auto own = reinterpret_cast<void* (*)()>(GetProcAddress(m, "utils_test_own_dispatcher"));
    auto subscribe = reinterpret_cast<std::uint64_t (*)(std::uint16_t)>(GetProcAddress(m, "utils_test_subscribe"));
    auto raise = reinterpret_cast<bool (*)(std::uint16_t, void*)>(GetProcAddress(m, "utils_test_raise"));
    if (!table || !own || !subscribe || !raise) return 2;
    if (GetProcAddress(GetModuleHandleW(nullptr), "get_event_dispatcher_impl")) return 2;  // must not export it
    int hits = 0;
    subscribe(5);
    const bool ok = table() == own() && raise(5, &hits) && hits == 1;
    std::printf("%s\n", ok ? "own table" : "not own table");
    return ok ? 0 : 1;
}
