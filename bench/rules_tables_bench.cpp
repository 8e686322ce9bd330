// The command-threat table's lookup on command lines of 1K to 32,767 units: an ordinary
// line of words, a line the script host's patterns find nothing in, and a rundll32 ".dat"
// attack padded behind, per rule key and image. "limits": rows given up at the engine's
// limit per lookup.
#include <benchmark/benchmark.h>

#include <string>

#include "rules/helpers/classifiers.h"
#include "rules/helpers/line_pattern.h"

namespace {

std::u16string line_of(std::u16string_view head, std::u16string_view unit, std::size_t units) {
    std::u16string s(head);
    while (s.size() < units) s += unit;
    s.resize(units);
    return s;
}

const char16_t* const kImages[] = {u"D:\\WINDOWS\\SYSTEM32\\RUNDLL32.EXE", u"D:\\WINDOWS\\SYSTEM32\\CMD.EXE",
                                   u"D:\\WINDOWS\\POWERSHELL.EXE"};
struct Shape {
    const char16_t* head;
    const char16_t* unit;
};
const Shape kShapes[] = {{u"", u"word -switch D:\\FOLDER\\FILE.TXT "},
                         {u"", u"a"},
                         {u"rundll32.exe \"C:\\USERS\\PUBLIC\\EVIL.DAT\",DllRegisterServer ", u"a"}};

// Args: rule key, image, line shape, units.
void BM_CmdThreatLookup(benchmark::State& state) {
    const auto key = static_cast<std::int32_t>(state.range(0));
    const std::u16string image = kImages[state.range(1)];
    const Shape& shape = kShapes[state.range(2)];
    const std::u16string line = line_of(shape.head, shape.unit, static_cast<std::size_t>(state.range(3)));
    const std::uint64_t limits_before = rvn_content::LinePatternLimitHits();
    for (auto _ : state)
        benchmark::DoNotOptimize(rvn_content::MatchCommandLineTable(key, image, line, 0, 1006));
    const std::uint64_t limits = rvn_content::LinePatternLimitHits() - limits_before;
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line.size() * 2));
    state.counters["limits"] =
        benchmark::Counter(static_cast<double>(limits), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_CmdThreatLookup)
    ->ArgNames({"key", "image", "shape", "units"})
    ->ArgsProduct({{0, 1, 2}, {0, 1, 2}, {0, 1, 2}, {1024, 4096, 16384, 32767}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
