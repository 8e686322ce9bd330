#include <gtest/gtest.h>

#include "service/Utils/perf_recorder.h"
#include "service/Utils/perf_scope.h"
#include "service/Utils/tests/utils_test_support.h"

namespace perf_test {
using utils_test_support::LogCapture;
using utils_test_support::SettingsScope;
constexpr std::int64_t kHour = 3600000000;
}  // namespace perf_test

TEST(PerfRecorder, LevelAndLimitEdges) {
    using namespace perf_test;
    struct Case {
        std::int64_t elapsed, limit;
        int level;
        bool written;
    } cases[] = {
        {500000, 1000000, 1, false},   // exactly half the limit: Normal
        {500001, 1000000, 2, false},   // past half: Warning
        {1000000, 1000000, 2, false},  // equal to the limit: nothing stored
        {1000001, 1000000, 2, true},   // past it: stored
        {1, 3, 1, false},              // half of 3 is 1
        {2, 3, 2, false},
        {kHour / 2, kHour, 1, false},  // the one-hour default: 30 minutes is still Normal
        {kHour / 2 + 1, kHour, 2, false},
        {kHour + 1, kHour, 2, true},
    };
    for (auto c : cases) {
        SCOPED_TRACE(testing::Message() << c.elapsed << " of " << c.limit);
        SettingsScope settings;
        LogCapture log;
        halvo::kol_perf_recorder::record({u"cat", u"op"}, c.elapsed, c.limit);
        auto lines = log.with(u"{PERF} Operation 'cat:op' took ");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, c.level);
        auto& kol = settings.section(u"KOL");
        EXPECT_EQ(kol.strings.count(u"operation_time_limit_exceeded"), c.written ? 1u : 0u);
    }
}

TEST(PerfRecorder, TextsOfTheLineAndTheStoredSetting) {
    using namespace perf_test;
    SettingsScope settings;
    LogCapture log;
    halvo::kol_perf_recorder::record({u"exit_handler", u"shutdown_pyx"}, 1500000, 1000000);
    EXPECT_EQ(log.count(u"{PERF} Operation 'exit_handler:shutdown_pyx' took 1 second(s), 500 millisecond(s)."), 1);
    EXPECT_EQ(settings.section(u"KOL").strings[u"operation_time_limit_exceeded"],
              u"exit_handler:shutdown_pyx:(1+ second(s) > 1+ second(s))");

    // No measurable time: the duration text is empty.
    halvo::kol_perf_recorder::record({u"a", u"b"}, 0, kHour);
    EXPECT_EQ(log.count(u"{PERF} Operation 'a:b' took ."), 1);

    // Without settings to write to, the line is still written and nothing fails.
    settings.set_missing(true);
    halvo::kol_perf_recorder::record({u"x", u"y"}, 10, 1);
    EXPECT_EQ(log.count(u"{PERF} Operation 'x:y' took 10 microsecond(s)."), 1);
    // A failing write is not checked either.
    settings.set_missing(false);
    settings.section(u"KOL").write_error = E_FAIL;
    halvo::kol_perf_recorder::record({u"x", u"z"}, 10, 1);
    EXPECT_EQ(log.count(u"{PERF} Operation 'x:z'"), 1);
}

TEST(PerfScope, RecordsItsNamesAndThreshold) {
    using namespace perf_test;
    SettingsScope settings;
    LogCapture log;
    { halvo::kol_perf_scope scope(u"single"); }
    { halvo::kol_perf_scope scope({u"final_exit_handler", u"dummy"}); }
    { halvo::kol_perf_scope scope({u"tight", u"limit"}, 0); }
    EXPECT_EQ(log.count(u"{PERF} Operation 'single:' took "), 1);
    auto final_lines = log.with(u"{PERF} Operation 'final_exit_handler:dummy' took ");
    ASSERT_EQ(final_lines.size(), 1u);
    EXPECT_EQ(final_lines[0].level, 1);  // far below the one-hour default
    // A limit of 0: any measurable time is past it (the clock ticks in nanoseconds, so
    // a scope may still take 0 microseconds).
    auto tight = log.with(u"{PERF} Operation 'tight:limit' took ");
    ASSERT_EQ(tight.size(), 1u);
    const bool measured = tight[0].text != u"{PERF} Operation 'tight:limit' took .";
    EXPECT_EQ(settings.section(u"KOL").strings.count(u"operation_time_limit_exceeded"), measured ? 1u : 0u);
}
