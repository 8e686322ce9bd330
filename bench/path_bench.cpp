// Path translation and the per-file calls a scan makes: Linux → Windows for every event
// and listed entry, Windows → Linux for every open, full paths, wildcard matching, and
// a folder listing.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "host/fs/fileapi.h"
#include "host/path/drives.h"
#include "host/path/names.h"
#include "host/path/path.h"

namespace {
const host::LinuxPath kPlain("/home/user/projects/halvo/build/stage/opt/halvo/libRvnProvider.so");
// The colon, the question mark and the trailing dot are legal in a Linux name but not in a Windows
// one, so this path takes the translation's harder case.
const host::LinuxPath kOdd("/home/user/Downloads/report: final?.pdf.");

void translate_out(benchmark::State& state, const host::LinuxPath& p) {
    // Map and error code are made before the loop, so only the translation is timed.
    auto map = host::path::DriveMap::defaults();
    std::error_code ec;
    for (auto _ : state) benchmark::DoNotOptimize(host::path::to_windows(p, map, ec));
}

void translate_in(benchmark::State& state, const host::LinuxPath& p) {
    auto map = host::path::DriveMap::defaults();
    std::error_code ec;
    // The input comes from the outward translation, done once untimed; the loop then measures only
    // the way back.
    host::WinPath w = host::path::to_windows(p, map, ec);
    for (auto _ : state) benchmark::DoNotOptimize(host::path::to_linux(w, map, std::nullopt, ec));
}
}  // namespace

static void BM_ToWindowsPlain(benchmark::State& s) { translate_out(s, kPlain); }
static void BM_ToWindowsEscaped(benchmark::State& s) { translate_out(s, kOdd); }
static void BM_ToLinuxPlain(benchmark::State& s) { translate_in(s, kPlain); }
static void BM_ToLinuxEscaped(benchmark::State& s) { translate_in(s, kOdd); }
BENCHMARK(BM_ToWindowsPlain);
BENCHMARK(BM_ToWindowsEscaped);
BENCHMARK(BM_ToLinuxPlain);
BENCHMARK(BM_ToLinuxEscaped);

static void BM_FullPath(benchmark::State& state) {
    // By Windows rules the "..", the "." and the doubled separator drop out, leaving C:\Program
    // Files\Halvo\Service\VyrAVSvc.exe.
    std::u16string p = u"C:\\Program Files\\Halvo\\..\\Halvo\\.\\Service\\\\VyrAVSvc.exe";
    std::error_code ec;
    for (auto _ : state) benchmark::DoNotOptimize(host::path::full_path(p, std::nullopt, ec));
}
BENCHMARK(BM_FullPath);

static void BM_WildcardMatch(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(host::fs::wildcard_match(u"*.dll", u"libRvnProviderHelper.so.dll"));
        benchmark::DoNotOptimize(host::fs::wildcard_match(u"vyr??svc.*", u"VyrAVSvc.exe"));
    }
}
BENCHMARK(BM_WildcardMatch);

// FindFirstFileW/FindNextFileW over a folder of N files (statx per entry).
static void BM_ListFolder(benchmark::State& state) {
    // The process id keeps runs going on at the same time out of each other's folder.
    auto dir = std::filesystem::temp_directory_path() / ("halvo-path-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    for (int i = 0; i < state.range(0); ++i) std::ofstream(dir / ("file" + std::to_string(i) + ".txt")) << i;
    std::error_code ec;
    std::u16string pattern = host::path::to_windows(host::LinuxPath(dir), ec).str() + u"\\*";
    for (auto _ : state) {
        WIN32_FIND_DATAW d;
        HANDLE h = FindFirstFileW(pattern.c_str(), &d);
        int n = 0;
        if (h != INVALID_HANDLE_VALUE) {
            // FindFirstFileW has already delivered an entry, so it is counted before the next is
            // asked for.
            do ++n;
            while (FindNextFileW(h, &d));
            FindClose(h);
        }
        benchmark::DoNotOptimize(n);
    }
    // Counts the files created, 1000 per pass with the argument below, not the entries found.
    state.SetItemsProcessed(state.iterations() * state.range(0));
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ListFolder)->Arg(1000);
