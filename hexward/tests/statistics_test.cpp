// The statistics and scorers against vectors computed independently (golden_vectors.py),
// and the ranges a rule measures, on real files through the library's own file I/O.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "hexward/backup.h"
#include "hexward/event_handler.h"
#include "hexward/models.h"
#include "hexward/statistics.h"
#include "hexward/tests/corpus.h"
#include "hexward/tests/library.h"

namespace {

// A linear congruential generator modulo 2^31, so a seed gives the same bytes on each run. The
// golden figures hold only for these exact bytes. With seed 1 the state becomes 1103527590, and
// shifted right by 16 that is 16838, whose low byte, 198, is the first output.
std::string lcg_bytes(std::uint32_t seed, std::size_t n) {
    std::string out(n, '\0');
    std::uint64_t x = seed;
    for (auto& c : out) {
        // The 64-bit state holds the whole product before the modulo; 32 bits would overflow.
        x = (x * 1103515245 + 12345) % (1u << 31);
        // Bits 16 to 23 are used because the low bits of a generator with a power-of-two modulus
        // repeat after short periods.
        c = static_cast<char>((x >> 16) & 0xFF);
    }
    return out;
}

// Repeats the 74-byte line until it covers n, then cuts it: for n = 100, two copies make 148 bytes
// and the last 48 are dropped.
std::string text_bytes(std::size_t n) {
    static const std::string line = "It was a bright cold day in April, and the clocks were striking thirteen. ";
    std::string out;
    while (out.size() < n) out += line;
    out.resize(n);
    return out;
}

// Kind 0 gives generator bytes and any other kind gives text, which ignores the seed.
std::string source(int kind, std::uint32_t seed, std::size_t n) { return kind == 0 ? lcg_bytes(seed, n) : text_bytes(n); }

// Only the first 65536 bytes are measured, so a longer source gives the same figures as its first
// 64 KiB.
hexward::file_statistics figures(const std::string& bytes) {
    hexward::randomness_accumulator acc;
    acc.add(reinterpret_cast<const std::uint8_t*>(bytes.data()), std::min<std::size_t>(bytes.size(), 65536));
    return acc.finish();
}

void expect_near_rel(double got, double want, const char* what) {
    // NaN is not near anything, itself included, so an expected NaN needs its own check.
    if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(got)) << what;
        return;
    }
    // The tolerance is relative above 1 and absolute below: 16711680 allows about 0.0167, while
    // 0.5 allows 1e-9.
    EXPECT_NEAR(got, want, 1e-9 * std::max(1.0, std::fabs(want))) << what;
}

struct golden_stats {
    const char* name;
    int kind;
    std::uint32_t seed;
    std::size_t length;
    // In order: entropy, chi-square, Monte Carlo pi, its error, serial correlation and mean, as
    // MatchTheGoldenVectors reads them.
    double v[6];
    double pls;
};
// golden_vectors.inc is included three times, and each time one of the three macros expands to
// table rows while the other two expand to nothing. All three must be defined before each include
// and undefined after it. Here #name keeps the source's name as a string for stats_of.
#define GOLDEN_STATS(name, kind, seed, n, a, b, c, d, e, f, p) {#name, kind, seed, n, {a, b, c, d, e, f}, p},
#define GOLDEN_FORMULA(h, t, p)
#define GOLDEN_INPUTS(x1, x2, x3, x4, x5, x6, x7, p)
const golden_stats kStats[] = {
#include "hexward/tests/golden_vectors.inc"
};
#undef GOLDEN_STATS
#undef GOLDEN_FORMULA
#undef GOLDEN_INPUTS

// Comparing with a string_view compares the characters, not the pointers. An unknown name throws,
// so a formula row that names a missing source fails its test.
const golden_stats& stats_of(std::string_view name) {
    for (const auto& s : kStats)
        if (name == s.name) return s;
    throw std::out_of_range("no golden source");
}

TEST(HexwardStatistics, MatchTheGoldenVectors) {
    for (const auto& g : kStats) {
        SCOPED_TRACE(g.name);
        const auto r = figures(source(g.kind, g.seed, g.length));
        expect_near_rel(r.entropy, g.v[0], "entropy");
        expect_near_rel(r.chi_square, g.v[1], "chi_square");
        expect_near_rel(r.monte_carlo_pi, g.v[2], "monte_carlo_pi");
        expect_near_rel(r.monte_carlo_pi_error, g.v[3], "monte_carlo_pi_error");
        expect_near_rel(r.serial_correlation, g.v[4], "serial_correlation");
        expect_near_rel(r.mean, g.v[5], "mean");
        // The score is computed from the figures just measured, not the golden ones, so it covers
        // measuring and scoring together.
        expect_near_rel(hexward::pls_score(r), g.pls, "pls");
    }
}

TEST(HexwardStatistics, EdgeCases) {
    const auto same = figures(std::string(65536, 'A'));
    EXPECT_EQ(same.entropy, 0);
    // With 65536 bytes each value is expected 256 times. 'A' adds (65536 - 256)^2 / 256 = 16646400
    // and the 255 absent values add 256 each, or 65280, which makes 16711680.
    EXPECT_EQ(same.chi_square, 16711680);
    EXPECT_EQ(same.mean, 'A');
    // Equal bytes have no variance, so the correlation would divide by zero; this value, far
    // outside -1 to 1, is expected in its place.
    EXPECT_EQ(same.serial_correlation, -100000);

    std::string all(256, '\0');
    // Each byte value occurs once: entropy is log2(256) = 8, each count equals its expected 1, and
    // the mean is 255 / 2. That mean holds only if bytes are read as unsigned.
    std::iota(all.begin(), all.end(), 0);
    const auto uniform = figures(all);
    EXPECT_NEAR(uniform.entropy, 8, 1e-12);
    EXPECT_EQ(uniform.chi_square, 0);
    EXPECT_EQ(uniform.mean, 127.5);
}

TEST(HexwardFormula, ExportMatchesTheGoldenVectors) {
    auto& lib = hexward_test::library::get();
    struct inputs {
        double x[7];
        double p;
    };
#define GOLDEN_STATS(...)
#define GOLDEN_FORMULA(h, t, p)
#define GOLDEN_INPUTS(x1, x2, x3, x4, x5, x6, x7, p) {{x1, x2, x3, x4, x5, x6, x7}, p},
    const inputs plain[] = {
#include "hexward/tests/golden_vectors.inc"
    };
#undef GOLDEN_STATS
#undef GOLDEN_FORMULA
#undef GOLDEN_INPUTS
    for (const auto& in : plain) {
        hexward_score_input record{};
        for (int i = 0; i < 7; ++i) {
            // Inputs go to the even slots, 0 to 12, and a huge filler to the odd slots between
            // them, so reading a wrong slot would upset the prediction. For i = 3, the input lands
            // in slot 6 and the filler in slot 7.
            record.values[2 * i] = in.x[i];
            if (i < 6) record.values[2 * i + 1] = 1e300;  // never read
        }
        double out = 0;
        lib.score(&record, &out);
        expect_near_rel(out, in.p, "prediction");
    }

    struct pair {
        const char *head, *tail;
        double p;
    };
#define GOLDEN_STATS(...)
#define GOLDEN_FORMULA(h, t, p) {#h, #t, p},
#define GOLDEN_INPUTS(...)
    const pair pairs[] = {
#include "hexward/tests/golden_vectors.inc"
    };
#undef GOLDEN_STATS
#undef GOLDEN_FORMULA
#undef GOLDEN_INPUTS
    for (const auto& p : pairs) {
        const auto& h = stats_of(p.head);
        const auto& t = stats_of(p.tail);
        // The record is built by formula_input in the test program and scored by the loaded
        // module's export, so the two must agree on the slot layout.
        const auto record = hexward::formula_input(figures(source(h.kind, h.seed, h.length)),
                                                   figures(source(t.kind, t.seed, t.length)));
        double out = 0;
        lib.score(&record, &out);
        expect_near_rel(out, p.p, p.head);
    }
}

// Ranges a rule measures, read from real files through the library's own I/O.
struct HexwardRanges : ::testing::Test {
    halvo::testing::TempDir dir{"hexward-ranges"};
    std::vector<hexward::file_statistics> out;
    // Returns the library's error code, 0 for success. The file and `out` are shared by the calls
    // of one test, so check `out` before measuring again.
    std::uint32_t measure(const std::string& bytes, const hexward::partial_mode_config& rule) {
        halvo::testing::write_file(dir / "f.bin", bytes);
        const auto path = hexward_test::win(dir / "f.bin");
        return hexward::compute_file_statistics(path.c_str(), hexward::details::own_file_io(), {1, 0, 0}, rule, out);
    }
};
// As the tests below show, a 3 MiB file, above 0x100000 (1 MiB), gives a head and a tail of 0x1000
// (4096) bytes, while a 200 KiB file gives one record.
const hexward::partial_mode_config kDefault{u"", 3, 0x100000, 0x1000, 0, {}};

TEST_F(HexwardRanges, LargeFileGivesHeadThenTail) {
    std::string bytes = text_bytes(3 << 20);
    const std::string tail = lcg_bytes(9, 4096);
    // Text at the head and generator bytes in the last 4096 give the two ranges different
    // entropies, so swapped records or a wrong tail offset would fail.
    bytes.replace(bytes.size() - 4096, 4096, tail);
    ASSERT_EQ(measure(bytes, kDefault), 0u);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_DOUBLE_EQ(out[0].entropy, figures(bytes.substr(0, 4096)).entropy);
    EXPECT_DOUBLE_EQ(out[1].entropy, figures(tail).entropy);
}

TEST_F(HexwardRanges, SmallFileGivesItsFirst64KiB) {
    const std::string bytes = lcg_bytes(5, 200 * 1024);
    ASSERT_EQ(measure(bytes, kDefault), 0u);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_DOUBLE_EQ(out[0].chi_square, figures(bytes.substr(0, 65536)).chi_square);
}

TEST_F(HexwardRanges, ShortRangeAndEmptyFileFail) {
    // Whole-file mode of a 2 MiB file reads 64 KiB; a head longer than the file ends early.
    const hexward::partial_mode_config head_past_end{u"", 1, 10, 0x10000, 0, {}};
    // The 100-byte file is over the limit of 10, but the head asks for 65536 bytes. The short read
    // must give an error and leave no partial record.
    EXPECT_EQ(measure(std::string(100, 'x'), head_past_end), 1100u);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(measure("", kDefault), 24u);
    EXPECT_EQ(measure("abcde", kDefault), 0u);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(std::isnan(out[0].monte_carlo_pi));  // fewer than 6 bytes: no point
}

TEST(HexwardModels, ThresholdsAndSkippedRecords) {
    hexward::partial_least_square pls;
    hexward::bootstrap_forest forest;
    // This model goes by magnitude: 80 and -80 both count, and 120 shows that there is no cap at
    // 100. The forest below counts only positive change from 0.01 up. NaN is no detection for
    // either.
    for (double p : {80.0, -80.0, 120.0}) EXPECT_TRUE(pls.is_detection(p)) << p;
    for (double p : {79.9, -79.9, 0.0, double(NAN)}) EXPECT_FALSE(pls.is_detection(p)) << p;
    for (double p : {0.01, 5.0}) EXPECT_TRUE(forest.is_detection(p)) << p;
    for (double p : {0.0099, -3.0, double(NAN)}) EXPECT_FALSE(forest.is_detection(p)) << p;

    // Entropy 0 (one repeated byte) is never scored; a detection stops the scoring.
    const auto text = figures(hexward_test::prose(1, 4096)), random = figures(lcg_bytes(1, 4096)),
               flat = figures(std::string(4096, 'z'));
    // Records pair up by index. Pair 0 is flat and keeps the score 0, pair 1 is scored and
    // detected, and pair 2 keeps 0 although its inputs equal those of pair 1.
    const std::vector<hexward::file_statistics> before{flat, text, text}, after{random, random, random};
    int calls = 0;
    // The callback returns true to go on and false to stop.
    const auto scores = pls.score({0, before, after}, [&](double p) {
        ++calls;
        return !pls.is_detection(p);
    });
    ASSERT_EQ(scores.size(), 3u);
    EXPECT_EQ(scores[0], 0);
    EXPECT_NE(scores[1], 0);
    EXPECT_EQ(scores[2], 0);
    EXPECT_EQ(calls, 1);

    // The forest: one record per list gives no score; an odd count none either.
    EXPECT_TRUE(forest.score({0, {text}, {random}}, [](double) { return true; }).empty());
    // There is one result slot for each complete pair: one record gives 1 / 2 = 0 slots, and three
    // give 3 / 2 = 1, left at 0.
    const auto odd = forest.score({0, {text, text, text}, {random, random, random}}, [](double) { return true; });
    EXPECT_EQ(odd, std::vector<double>(1, 0.0));

    // Each head-and-tail pair scores the formula's percent change; a pair with a flat
    // record is never scored, and the caller's stop leaves the later pairs unscored.
    const auto tail = figures(hexward_test::prose(2, 4096)), random_tail = figures(lcg_bytes(2, 4096));
    const auto formula = [](const hexward::file_statistics& head, const hexward::file_statistics& end) {
        const hexward_score_input in = hexward::formula_input(head, end);
        double x[7];
        for (int i = 0; i < 7; ++i) x[i] = in.values[2 * i];
        return hexward::generated_formula(x);
    };
    const double was = formula(text, tail), now = formula(random, random_tail);
    // The change is relative to the earlier value: from 0.2 to 0.3 is (0.3 - 0.2) * 100 / 0.2 =
    // 50.
    const double change = (now - was) * 100 / was;
    // If swapping head and tail gave the same change, the checks below could not notice a wrong
    // order.
    ASSERT_NE(change, (formula(random_tail, random) - was) * 100 / was) << "head and tail tell apart";
    std::vector<double> seen;
    // Six records make three pairs. The first has the flat head and is skipped, the second is
    // scored, and the callback's false leaves the third at 0.
    const auto pairs = forest.score({0, {flat, tail, text, tail, text, tail},
                                     {random, random_tail, random, random_tail, random, random_tail}},
                                    [&](double p) {
                                        seen.push_back(p);
                                        return false;
                                    });
    ASSERT_EQ(pairs.size(), 3u);
    EXPECT_EQ(pairs[0], 0);
    EXPECT_DOUBLE_EQ(pairs[1], change);
    EXPECT_EQ(pairs[2], 0);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_DOUBLE_EQ(seen[0], change);
}

TEST(HexwardPool, BoundFollowsProcessors) {
    // The cases fit twice the processor count with a ceiling of 8: 3 gives 6, while 64 still gives
    // 8.
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {{1, 2}, {3, 6}, {4, 8}, {8, 8}, {64, 8}};
    for (auto [cpus, bound] : cases) EXPECT_EQ(hexward::pool_maximum(cpus), bound) << cpus;
}

}  // namespace
