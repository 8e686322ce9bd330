// Scoring one closed file as the model's pool does it: the statistics of the backup and of
// the changed file through the library's own file I/O, then the model. The anchor, in the
// same run, reads the same ranges with pread. A last benchmark reports the conviction
// rates of both models on fresh samples (counters; its time means nothing).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "hexward/backup.h"
#include "hexward/models.h"
#include "hexward/statistics.h"
#include "hexward/tests/corpus.h"
#include "host/path/drives.h"
#include "testing/testing.h"

namespace {

namespace fs = std::filesystem;

const hexward::partial_mode_config kDefault{u"", 3, 0x100000, 0x1000, 0, {}};

std::u16string win(const fs::path& p) {
    std::error_code ec;
    return host::path::to_windows(host::LinuxPath(p), ec).str();
}

struct sample {
    halvo::testing::TempDir dir{"hexward-bench"};
    fs::path before = dir / "backup", after = dir / "changed.txt";
    std::u16string before_w = win(before), after_w = win(after);
    explicit sample(std::size_t size, std::uint64_t seed = 1) {
        const std::string original = hexward_test::prose(seed, size);
        halvo::testing::write_file(before, original);
        halvo::testing::write_file(after, hexward_test::aes(original, seed));
    }
};

std::vector<hexward::file_statistics> measure(const std::u16string& path, const hexward::partial_mode_config& rule) {
    std::vector<hexward::file_statistics> out;
    hexward::compute_file_statistics(path.c_str(), hexward::details::own_file_io(), {1, 0, 0}, rule, out);
    return out;
}

// Whether the model convicts the change from `before` to `after`.
bool convicts(const hexward::detection_model& model, const std::vector<hexward::file_statistics>& before,
              const std::vector<hexward::file_statistics>& after) {
    bool detected = false;
    if (before.empty() || before.size() != after.size()) return false;
    model.score({0, before, after}, [&](double p) {
        detected = model.is_detection(p);
        return !detected;
    });
    return detected;
}

// Arguments: file size, model kind.
void BM_ScoreFile(benchmark::State& state) {
    sample s(static_cast<std::size_t>(state.range(0)));
    const auto model = hexward::make_model(static_cast<std::uint32_t>(state.range(1)));
    for (auto _ : state) {
        const auto b = measure(s.before_w, kDefault), a = measure(s.after_w, kDefault);
        benchmark::DoNotOptimize(convicts(*model, b, a));
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(state.range(1) ? "forest" : "partial least squares");
}
BENCHMARK(BM_ScoreFile)->Args({4 << 10, 0})->Args({1 << 20, 0})->Args({1 << 20, 1})->Args({64 << 20, 0})
    ->Args({64 << 20, 1})->Unit(benchmark::kMicrosecond);

// The anchor: open both files and pread the ranges the default rule measures.
void BM_ReadRangesAnchor(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    sample s(size);
    std::vector<char> buffer(64 << 10);
    for (auto _ : state) {
        for (const auto* p : {&s.before, &s.after}) {
            const int fd = ::open(p->c_str(), O_RDONLY | O_CLOEXEC);
            const std::size_t end = static_cast<std::size_t>(::lseek(fd, 0, SEEK_END));
            if (end < kDefault.min_partial_size) {
                benchmark::DoNotOptimize(::pread(fd, buffer.data(), std::min<std::size_t>(end, buffer.size()), 0));
            } else {
                benchmark::DoNotOptimize(::pread(fd, buffer.data(), kDefault.chunk_size, 0));
                benchmark::DoNotOptimize(::pread(fd, buffer.data(), kDefault.chunk_size, end - kDefault.chunk_size));
            }
            ::close(fd);
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadRangesAnchor)->Arg(4 << 10)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMicrosecond);

// Conviction rates on fresh samples: partial least squares on files under 1 MiB, the
// forest on files of 1 to 3 MiB; whole-file AES, ordinary edits, and AES of the first
// 4 KiB only.
void BM_DetectionRates(benchmark::State& state) {
    const hexward::partial_least_square pls;
    const hexward::bootstrap_forest forest;
    int small_aes = 0, small_edit = 0, small_head = 0, large_aes = 0, large_edit = 0;
    const int n = 20;
    for (auto _ : state) {
        small_aes = small_edit = small_head = large_aes = large_edit = 0;
        for (int i = 0; i < n; ++i) {
            const std::uint64_t seed = 50000 + static_cast<std::uint64_t>(i) * 7;
            for (bool large : {false, true}) {
                const std::size_t size = large ? (1 << 20) + (seed * 104729) % (2 << 20) : 4096 + (seed * 7919) % (900 << 10);
                const std::string original = i % 2 ? hexward_test::markup(seed, size) : hexward_test::prose(seed, size);
                halvo::testing::TempDir dir{"hexward-rates"};
                halvo::testing::write_file(dir / "b", original);
                const auto before = measure(win(dir / "b"), kDefault);
                const auto& model = large ? static_cast<const hexward::detection_model&>(forest) : pls;
                auto score = [&](const std::string& changed) {
                    halvo::testing::write_file(dir / "a", changed);
                    return convicts(model, before, measure(win(dir / "a"), kDefault)) ? 1 : 0;
                };
                std::string edited = original;
                edited.replace(size / 3, 12, hexward_test::prose(seed + 1, 12));
                (large ? large_aes : small_aes) += score(hexward_test::aes(original, seed));
                (large ? large_edit : small_edit) += score(edited);
                if (!large) {
                    std::string head = original;
                    head.replace(0, 4096, hexward_test::aes(original.substr(0, 4096), seed).substr(0, 4096));
                    small_head += score(head);
                }
            }
        }
    }
    state.counters["pls_aes_small"] = small_aes;
    state.counters["pls_edits_small"] = small_edit;
    state.counters["pls_aes_head4k_small"] = small_head;
    state.counters["forest_aes_large"] = large_aes;
    state.counters["forest_edits_large"] = large_edit;
    state.counters["samples_each"] = n;
}
BENCHMARK(BM_DetectionRates)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
