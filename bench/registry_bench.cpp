// Registry value reads and writes per second, through an open handle and through a
// predefined key (open, read, close), on a store in a temporary folder.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "host/registry/registry.h"
#include "host/registry/store.h"

namespace {

// A private state root for the whole run, removed at exit.
struct Root {
    std::filesystem::path dir;
    Root() {
        // mkdtemp writes the final name into this array, so it must be writable and not a pointer
        // to a literal.
        char tmpl[] = "/tmp/halvo-regbench-XXXXXX";
        dir = mkdtemp(tmpl);
        // Set before the first registry call, so that the key below is created under the temporary
        // folder.
        setenv("HALVO_ROOT", dir.c_str(), 1);
        HKEY k = nullptr;
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tarvex\\Orbelt\\Bench", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                        nullptr);
        DWORD v = 42;
        RegSetValueExW(k, u"Value", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
        RegCloseKey(k);
    }
    ~Root() {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(dir, ec);
    }
};

Root& root() {
    static Root r;
    return r;
}

// Calls root() first so that the key exists before it is opened. The caller owns the handle and
// must close it.
HKEY bench_key() {
    root();
    HKEY k = nullptr;
    RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tarvex\\Orbelt\\Bench", 0, KEY_ALL_ACCESS, &k);
    return k;
}

void BM_ReadValueThroughHandle(benchmark::State& state) {
    // Runs once in every benchmark thread, so each reads through a handle of its own.
    HKEY k = bench_key();
    for (auto _ : state) {
        // The size is both input and output, so it is set afresh for each read.
        DWORD v = 0, size = sizeof v;
        benchmark::DoNotOptimize(RegQueryValueExW(k, u"Value", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size));
    }
    state.SetItemsProcessed(state.iterations());
    RegCloseKey(k);
}
BENCHMARK(BM_ReadValueThroughHandle)->ThreadRange(1, 4);

void BM_ReadValueByPath(benchmark::State& state) {
    // Makes the store before the loop, keeping its setup out of the timing.
    root();
    for (auto _ : state) {
        DWORD v = 0, size = sizeof v;
        benchmark::DoNotOptimize(
            RegGetValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tarvex\\Orbelt\\Bench", u"Value", RRF_RT_DWORD, nullptr, &v, &size));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadValueByPath);

void BM_WriteValue(benchmark::State& state) {
    HKEY k = bench_key();
    DWORD v = 0;
    for (auto _ : state) {
        // Changes the value each time, so no write repeats the data of the one before.
        ++v;
        benchmark::DoNotOptimize(RegSetValueExW(k, u"Written", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v));
    }
    state.SetItemsProcessed(state.iterations());
    RegCloseKey(k);
}
BENCHMARK(BM_WriteValue);

void BM_EnumerateValues(benchmark::State& state) {
    HKEY k = nullptr;
    root();
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tarvex\\Orbelt\\Many", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
    for (int i = 0; i < 100; ++i) {
        // Builds 100 distinct names from the remainder and quotient by 26: 0 gives vAa, 27 gives
        // vBb and 99 gives vVd. A rerun of the function overwrites the same values.
        std::u16string name = u"v" + std::u16string(1, static_cast<char16_t>(u'A' + i % 26)) +
                              std::u16string(1, static_cast<char16_t>(u'a' + i / 26));
        DWORD v = static_cast<DWORD>(i);
        RegSetValueExW(k, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
    }
    for (auto _ : state) {
        for (DWORD i = 0;; ++i) {
            char16_t name[64];
            // Goes in as the buffer's capacity and comes back as the name's length, so it must be
            // reset for each value.
            DWORD cch = 64;
            // The end of the list also ends the loop, so a pass over 100 values makes 101 calls,
            // while 100 items are counted.
            if (RegEnumValueW(k, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        }
    }
    state.SetItemsProcessed(state.iterations() * 100);
    RegCloseKey(k);
}
BENCHMARK(BM_EnumerateValues);

}  // namespace
