/*
 * Checks the log lines of the stop-watch and the long-path prefix test. A fake clock replaces the
 * real one, so the times are exact and no test has to wait.
 */
#include <gtest/gtest.h>

#include "vazavozer/base/stop_watch.h"
#include "log_capture.h"

namespace {

// The clock is passed as a plain function pointer, so its time has to be a global.
std::int64_t g_now = 0;
std::int64_t fake_clock() { return g_now; }

// Runs one watch with a threshold of 200 ms. The inner block destroys it before take(), as the
// stop line is written by its destructor.
std::vector<vz_test::captured_line> run(std::u16string name, std::int64_t spent_ns,
                                        std::optional<std::error_code> result) {
    vz_test::log_capture cap;
    g_now = 1'000'000'000;
    {
        nqa::util::stop_watch w(std::move(name), 200, &fake_clock);
        g_now += spent_ns;
        EXPECT_EQ(w.elapsed_ms(), static_cast<std::uint64_t>(spent_ns / 1'000'000));
        if (result) w.set_result(*result);
    }
    return cap.take();
}

TEST(StopWatch, NamelessWritesNothing) { EXPECT_TRUE(run(u"", 5'000'000'000, std::nullopt).empty()); }

TEST(StopWatch, StartAndStopLines) {
    // Exactly 200 ms is not over the threshold, so the stop line has no exclamation mark.
    auto lines = run(u"make cache", 200'000'000, std::nullopt);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, u"[perf] 'make cache' about to start");
    EXPECT_EQ(lines[0].level, 6u);
    EXPECT_EQ(lines[1].text, u"[perf] 200+ millisecond(s) spent in 'make cache', status: stopped");
}

TEST(StopWatch, OverThresholdAndStatus) {
    auto over = run(u"make volume", 201'000'000, std::error_code(5, std::generic_category()));
    ASSERT_EQ(over.size(), 2u);
    EXPECT_EQ(over[1].text, u"[perf]! 201+ millisecond(s) spent in 'make volume', status: failed");
    // One nanosecond more is over, although the text still says 200+ because the rest is cut off.
    auto ok = run(u"make volume", 200'000'001, std::error_code());
    ASSERT_EQ(ok.size(), 2u);
    EXPECT_EQ(ok[1].text, u"[perf]! 200+ millisecond(s) spent in 'make volume', status: succeeded");
}

TEST(LongPathPrefix, NeedsAllFourCharacters) {
    EXPECT_FALSE(nqa::util::has_long_path_prefix(u"\\\\?"));
    EXPECT_TRUE(nqa::util::has_long_path_prefix(u"\\\\?\\C:"));
    EXPECT_TRUE(nqa::util::has_long_path_prefix(u"\\\\?\\"));
    EXPECT_FALSE(nqa::util::has_long_path_prefix(u"\\\\.\\C:"));
}

}  // namespace
