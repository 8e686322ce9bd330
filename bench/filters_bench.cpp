// The privacy filters on what leaves the machine: a path attribute and a command line
// through ItemFilterSet, on typical texts and on 32,767-unit worst cases (runs of the
// characters the patterns backtrack on, and long real-looking lines).
#include <benchmark/benchmark.h>

#include <string>

#include "reputation/server/filters/filters.h"

namespace {

constexpr std::uint32_t kCmdLine = 0x2063A6;
constexpr std::uint32_t kPath = 0x2005A6;
constexpr std::size_t kLongest = 32767 - 1;  // with its NUL the value still holds a payload

const std::u16string kTypicalPath = u"C:\\home\\alice\\AppData\\Local\\Programs\\Tool\\bin\\tool.exe";
const std::u16string kTypicalCommandLine =
    u"\"C:\\home\\alice\\AppData\\Local\\Programs\\Tool\\bin\\tool.exe\" --user=alice --password=s3cret "
    u"-connect https://alice:pw@srv.example/x?token=abc&auth=def CORP\\bob 10.1.2.3 report.txt";

void use_home_root() {
    static const bool done = [] {
        Rvn::SetProfilesRootSource([] { return std::u16string(u"C:\\home\\Default"); });
        Rvn::ResetProfilesRootForTest();
        return true;
    }();
    (void)done;
}

void filter(benchmark::State& state, const std::u16string& text, std::uint32_t id) {
    use_home_root();
    Rvn::RvnComplexItem value;
    value.set_wstring(text.c_str());
    for (auto _ : state) {
        Rvn::ItemFilterSet set(value, id);
        benchmark::DoNotOptimize(set.value.payload_bytes());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size() * 2));
}

std::u16string repeated(std::u16string_view unit, std::size_t length) {
    std::u16string s;
    while (s.size() < length) s.append(unit);
    s.resize(length);
    return s;
}

// Worst cases: 0 ':', 1 '@', 2 '\', 3 "a:", 4 path segments, 5 the typical line repeated.
std::u16string worst(int kind) {
    switch (kind) {
        case 0: return repeated(u":", kLongest);
        case 1: return repeated(u"@", kLongest);
        case 2: return repeated(u"\\", kLongest);
        case 3: return repeated(u"a:", kLongest);
        case 4: return u"C:\\home\\alice" + repeated(u"\\dir", kLongest - 13);
        default: return repeated(kTypicalCommandLine + u" ", kLongest);
    }
}

void BM_PathTypical(benchmark::State& state) { filter(state, kTypicalPath, kPath); }
BENCHMARK(BM_PathTypical);

void BM_CommandLineTypical(benchmark::State& state) { filter(state, kTypicalCommandLine, kCmdLine); }
BENCHMARK(BM_CommandLineTypical);

void BM_PathWorst(benchmark::State& state) { filter(state, worst(static_cast<int>(state.range(0))), kPath); }
BENCHMARK(BM_PathWorst)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);

void BM_CommandLineWorst(benchmark::State& state) {
    filter(state, worst(static_cast<int>(state.range(0))), kCmdLine);
}
BENCHMARK(BM_CommandLineWorst)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);

}  // namespace
