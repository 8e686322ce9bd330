// Exclusion matching against 1,000 stored entries (folders, files and extensions), as
// the sensor bridge asks for every event: a path no entry matches (every filter asked),
// one the last folder entry matches, and one an early extension matches.
#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include "service/Utils/exclusions.h"
#include "service/Utils/utils_log.h"
#include "service/Utils/seams.h"

namespace {

// A settings section held in memory: it hands out the list whatever name is asked for, answers
// each boolean with the "file not found" HRESULT, and accepts writes without keeping them.
class Stored final : public halvo::utils::settings_section {
public:
    std::vector<std::u16string> entries;
    HRESULT get_bool(std::u16string_view, bool&) override { return static_cast<HRESULT>(0x80070002u); }
    HRESULT get_string_list(std::u16string_view, std::vector<std::u16string>& out) override {
        out = entries;
        return 0;
    }
    HRESULT set_string(std::u16string_view, std::u16string_view) override { return 0; }
    HRESULT set_string_list(std::u16string_view, const std::vector<std::u16string>&) override { return 0; }
};

// Widens byte by byte, which is right for ASCII only.
std::u16string u16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Entry 0 is the iso extension; the other 999 split evenly by i % 3 into 333 folders, 333 files
// and 333 extensions. As 999 % 3 is 0, the last entry is folder999, which the last-folder case
// relies on.
std::unique_ptr<halvo::scan_exclusions> thousand_entries() {
    auto stored = std::make_shared<Stored>();
    stored->entries.push_back(u"4|3|iso");
    for (int i = 1; i < 1000; ++i) {
        std::string n = std::to_string(i);
        switch (i % 3) {
            case 0: stored->entries.push_back(u16("3|7|C:\\Users\\someone\\Projects\\folder" + n)); break;
            case 1: stored->entries.push_back(u16("3|3|C:\\Program Files\\Vendor\\bin\\tool" + n + ".exe")); break;
            default: stored->entries.push_back(u16("4|3|ext" + n)); break;
        }
    }
    // The provider is process-wide, so the old one is kept and put back once the set is built. The
    // lambda shares ownership of the entries.
    auto old = halvo::utils::set_settings_provider([stored](std::u16string_view) { return stored; });
    // Building the set logs a line per entry; keep that out of the output.
    auto sink = halvo::utils_log::set_sink([](int, std::u16string_view) {});
    auto set = halvo::make_oas_scan_exclusions();
    halvo::utils_log::set_sink(sink);
    halvo::utils::set_settings_provider(old);
    return set;
}

// The set is built and the answer checked once before timing; after SkipWithError the loop body
// does not run, so a wrong answer gives no timing.
void match(benchmark::State& state, const char16_t* path, bool expected) {
    auto set = thousand_entries();
    if (set->is_excluded(path) != expected) state.SkipWithError("unexpected answer");
    for (auto _ : state) benchmark::DoNotOptimize(set->is_excluded(path));
}

void BM_ExclusionsNoMatch(benchmark::State& s) {
    match(s, u"C:\\Users\\someone\\Documents\\reports\\quarterly report 2026.docx", false);
}
// The letter case differs from the stored entry and the file lies one folder below folder999, so
// the match needs both case folding and a prefix test.
void BM_ExclusionsLastFolder(benchmark::State& s) {
    match(s, u"c:\\users\\SOMEONE\\projects\\FOLDER999\\build\\out.obj", true);
}
void BM_ExclusionsFirstExtension(benchmark::State& s) { match(s, u"D:\\images\\install.ISO", true); }
BENCHMARK(BM_ExclusionsNoMatch);
BENCHMARK(BM_ExclusionsLastFolder);
BENCHMARK(BM_ExclusionsFirstExtension);

// Times the whole helper, including making the 1,000 strings and swapping the provider and log
// sink.
void BM_ExclusionsBuild(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(thousand_entries());
}
BENCHMARK(BM_ExclusionsBuild);

}  // namespace
