// Conversion and case-insensitive comparison throughput of the text layer.
#include <benchmark/benchmark.h>

#include "host/text/case.h"
#include "host/text/utf.h"

// One copy is 48 bytes, and the string 3,072. Each two-byte é becomes one UTF-16 unit, so the
// input is not pure ASCII.
static void BM_Utf8ToUtf16(benchmark::State& state) {
    std::string s;
    for (int i = 0; i < 64; ++i) s += "/usr/lib/x86_64-linux-gnu/libexample-\xC3\xA9t\xC3\xA9.so.1 ";
    for (auto _ : state) benchmark::DoNotOptimize(host::text::to_utf16(s));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_Utf8ToUtf16);

// The strings differ only in case, so no mismatch lets the comparison stop early.
static void BM_CompareNoCase(benchmark::State& state) {
    std::u16string a = u"C:\\Program Files\\Halvo\\Service\\VyrAVSvc.exe";
    std::u16string b = u"c:\\program files\\halvo\\service\\vyravsvc.EXE";
    for (auto _ : state) benchmark::DoNotOptimize(host::text::equals_nocase(a, b));
}
BENCHMARK(BM_CompareNoCase);
