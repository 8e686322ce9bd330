// The formatter on a typical log line, against the C library's snprintf.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "host/text/format.h"

namespace {
// Formats one fixed log line over and over: with snprintf into a stack buffer, with
// host::text::format as narrow and as wide text, and with snformat into a wide stack buffer. The
// arguments are shared constants, so the runs differ in the formatter and the character width, not
// in the data. A last pair repeats the snprintf and format comparison on two floating-point
// values.
const char* const kFile = "onaccess_scanner.cpp";
const char* const kComponent = "engine";
const char* const kPath = "C:\\Users\\alice\\Downloads\\setup-2.4.1.exe";
const std::u16string kWidePath = u"C:\\Users\\alice\\Downloads\\setup-2.4.1.exe";
constexpr std::uint32_t kLine = 412;
constexpr std::uint64_t kEvent = 0x7F3A12C4ull;
}  // namespace

static void BM_Snprintf(benchmark::State& state) {
    char buf[512];
    for (auto _ : state) {
        // The cast is there for %llx, since uint64_t is unsigned long on 64-bit Linux. The line
        // comes to 113 characters, so the 512 of the buffer cut nothing off.
        int n = std::snprintf(buf, sizeof buf, "%s(%u): [INFO]: [%s]: [0x%llx] scanning '%s' (%u)", kFile, kLine,
                              kComponent, static_cast<unsigned long long>(kEvent), kPath, 3u);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(buf);
    }
}
BENCHMARK(BM_Snprintf);

static void BM_FormatNarrow(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(host::text::format("%s(%u): [INFO]: [%s]: [0x%llx] scanning '%s' (%lu)", kFile, kLine,
                                                    kComponent, kEvent, kPath, 3u));
}
BENCHMARK(BM_FormatNarrow);

static void BM_FormatWide(benchmark::State& state) {
    // %hs takes the narrow file and component names and %ls the UTF-16 path, so one wide line
    // mixes both widths.
    for (auto _ : state)
        benchmark::DoNotOptimize(host::text::format(u"%hs(%u): [INFO]: [%hs]: [0x%llx] scanning '%ls' (%lu)", kFile,
                                                    kLine, kComponent, kEvent, kWidePath, 3u));
}
BENCHMARK(BM_FormatWide);

static void BM_FormatWideIntoBuffer(benchmark::State& state) {
    char16_t buf[512];
    for (auto _ : state) {
        int n = host::text::snformat(buf, u"%hs(%u): [INFO]: [%hs]: [0x%llx] scanning '%ls' (%lu)", kFile, kLine,
                                     kComponent, kEvent, kWidePath, 3u);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(buf);
    }
}
BENCHMARK(BM_FormatWideIntoBuffer);

static void BM_SnprintfFloat(benchmark::State& state) {
    char buf[64];
    for (auto _ : state) {
        // %5.1f pads 12.345 to five characters, a space and 12.3, and %e gives 1.230000e-04: 28
        // characters in all.
        int n = std::snprintf(buf, sizeof buf, "took %5.1f ms (%e)", 12.345, 0.000123);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(buf);
    }
}
BENCHMARK(BM_SnprintfFloat);

static void BM_FormatFloat(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(host::text::format("took %5.1f ms (%e)", 12.345, 0.000123));
}
BENCHMARK(BM_FormatFloat);
