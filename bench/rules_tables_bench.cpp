// The command-threat table's lookup on command lines of 1K to 32,767 units: an ordinary
// line of words and a line the script host's patterns find nothing in, per rule key and
// image. A lookup that stops at the engine's limit counts as done.
#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>

#include "rules/helpers/classifiers.h"

namespace {

std::u16string line_of(std::u16string_view unit, std::size_t units) {
    std::u16string s;
    while (s.size() < units) s += unit;
    s.resize(units);
    return s;
}

const char16_t* const kImages[] = {u"D:\\WINDOWS\\SYSTEM32\\RUNDLL32.EXE", u"D:\\WINDOWS\\SYSTEM32\\CMD.EXE",
                                   u"D:\\WINDOWS\\POWERSHELL.EXE"};
const char16_t* const kUnits[] = {u"word -switch D:\\FOLDER\\FILE.TXT ", u"a"};

// Args: rule key, image, line shape, units.
void BM_CmdThreatLookup(benchmark::State& state) {
    const auto key = static_cast<std::int32_t>(state.range(0));
    const std::u16string image = kImages[state.range(1)];
    const std::u16string line = line_of(kUnits[state.range(2)], static_cast<std::size_t>(state.range(3)));
    std::int64_t limits = 0;
    for (auto _ : state) {
        try {
            benchmark::DoNotOptimize(rvn_content::MatchCommandLineTable(key, image, line, 0, 1006));
        } catch (const std::runtime_error&) {
            ++limits;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line.size() * 2));
    state.counters["limits"] = static_cast<double>(limits);
}
BENCHMARK(BM_CmdThreatLookup)
    ->ArgNames({"key", "image", "shape", "units"})
    ->ArgsProduct({{0, 1, 2}, {0, 1, 2}, {0, 1}, {1024, 4096, 16384, 32767}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
