// RetryBackoff: doubling from the initial delay with a +/-20 % spread, capped by the
// maximum (which stays below 2^30), cleared by a success; the clock is injected.
#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <thread>
#include <vector>

#include "communicator/backoff/retry_backoff.h"

namespace {

// The clock lambda reads now at each call, so a test moves time by changing the field. The fixed
// seed makes every run draw the same sequence.
struct Backoff : ::testing::Test {
    std::int64_t now = 1'700'000'000;
    RetryBackoff backoff{[this] { return now; }, [] { return 12345u; }};
};

TEST_F(Backoff, JitterSpreadsByAFifthEitherWay) {
    backoff.Init(1, 10);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(backoff.Jitter(4), 4);  // 4 x 0.2 truncates to 0
    std::set<std::int32_t> seen;
    for (int i = 0; i < 400; ++i) seen.insert(backoff.Jitter(10));
    // 10 x 0.2 is 2, so the draws lie in 8 to 12. With 400 draws, a uniform spread leaving out one
    // of the five values is practically impossible.
    EXPECT_EQ(seen, (std::set<std::int32_t>{8, 9, 10, 11, 12}));
    EXPECT_EQ(backoff.Jitter(0), 0);
}

TEST_F(Backoff, DoublesFromTheChosenDelayUpToTheMaximumAndClearStartsOver) {
    backoff.Init(100, 5000);
    EXPECT_TRUE(backoff.AttemptAllowed());
    backoff.Next();
    std::int32_t previous = backoff.CurrentDelay();
    EXPECT_GE(previous, 80);
    EXPECT_LE(previous, 120);
    EXPECT_EQ(backoff.NextAttemptTime(), now + previous);
    EXPECT_FALSE(backoff.AttemptAllowed());
    // Twelve failures are enough even at the lowest spread, where a delay grows by 1.6: from 80 it
    // passes 3125 after eight, and the ninth then gives 5000.
    for (int i = 0; i < 12; ++i) {
        backoff.Next();
        const std::int32_t d = backoff.CurrentDelay();
        const std::int32_t doubled = previous * 2;
        EXPECT_LE(d, 5000);
        // A doubled delay of 6400 spreads no lower than 5120, so it must end at 5000, while 4000
        // stays within 3200 to 4800. In between, as at 5000, the cap may or may not cut the draw,
        // so only the upper bound is checked.
        if (doubled * 0.8 > 5000) EXPECT_EQ(d, 5000) << "spread above the maximum is the maximum";
        else if (doubled * 1.2 <= 5000) {
            EXPECT_GE(d, doubled - static_cast<std::int32_t>(doubled * 0.2));
            EXPECT_LE(d, doubled + static_cast<std::int32_t>(doubled * 0.2));
        }
        previous = d;
    }
    EXPECT_EQ(previous, 5000);

    backoff.Clear();
    EXPECT_EQ(backoff.CurrentDelay(), 0);
    EXPECT_EQ(backoff.NextAttemptTime(), 0);
    EXPECT_TRUE(backoff.AttemptAllowed());
    backoff.Next();
    EXPECT_GE(backoff.CurrentDelay(), 80);
    EXPECT_LE(backoff.CurrentDelay(), 120);
}

TEST_F(Backoff, ZeroInitialDelayWaitsOnlyForTheClockToMove) {
    backoff.Init(0, 600);
    for (int i = 0; i < 3; ++i) {
        backoff.Next();
        EXPECT_EQ(backoff.CurrentDelay(), 0);
        EXPECT_EQ(backoff.NextAttemptTime(), now);
        // The next attempt time equals the current time here, and the comparison is strict, so one
        // second has to pass.
        EXPECT_FALSE(backoff.AttemptAllowed());
        ++now;
        EXPECT_TRUE(backoff.AttemptAllowed());
    }
}

TEST_F(Backoff, MaximumBelowTheInitialDelayBoundsTheFirstDelay) {
    // The lowest spread of 100 is 80, still above 50, so no draw can show through the maximum.
    // Later failures double 50 to 100 and meet the same bound.
    backoff.Init(100, 50);
    for (int i = 0; i < 4; ++i) {
        backoff.Next();
        EXPECT_EQ(backoff.CurrentDelay(), 50);
    }
}

// A maximum of 2^30 or more let a doubled delay leave 32 bits.
TEST_F(Backoff, HugeMaximaAreClampedSoDelaysNeverOverflow) {
    // The pairs sit at and above the 2^30 edge, and the last one checks that negatives count as 0.
    const std::pair<std::int32_t, std::int32_t> cases[] = {
        {1 << 29, INT_MAX}, {INT_MAX, INT_MAX}, {1 << 30, 1 << 30}, {-5, -1}};
    for (auto [initial, maximum] : cases) {
        backoff.Init(initial, maximum);
        for (int i = 0; i < 8; ++i) {
            backoff.Next();
            const std::int32_t d = backoff.CurrentDelay();
            EXPECT_GE(d, 0) << initial << " " << maximum;
            EXPECT_LE(d, RetryBackoff::kMaxDelayLimit) << initial << " " << maximum;
            EXPECT_EQ(backoff.NextAttemptTime(), now + d);
        }
    }
}

// minstd_rand works modulo 2147483647 with no increment, so a state of 0 would stay 0 for ever.
// The standard therefore replaces a seed that is 0 modulo that number by 1.
TEST(BackoffSeed, ASeedOfTheModulusCountsAsOne) {
    auto draws = [](std::uint32_t seed) {
        RetryBackoff b([] { return std::int64_t{0}; }, [seed] { return seed; });
        b.Init(1, 1);
        std::vector<std::int32_t> out;
        for (int i = 0; i < 20; ++i) out.push_back(b.Jitter(1000));
        return out;
    };
    EXPECT_EQ(draws(2147483647u), draws(1));
    EXPECT_EQ(draws(0), draws(1));
}

// The REST client's callback and its sending threads share one back-off.
TEST_F(Backoff, FailuresSuccessesAndChecksFromManyThreads) {
    backoff.Init(1, 64);
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                if (t % 3 == 0) backoff.Next();
                else if (t % 3 == 1) backoff.Clear();
                else backoff.AttemptAllowed();
                // Another thread may call Next or Clear between the two calls, so only the range
                // can be checked, not the value this thread's own call left.
                const std::int32_t d = backoff.CurrentDelay();
                EXPECT_GE(d, 0);
                EXPECT_LE(d, 64);
            }
        });
    for (auto& th : threads) th.join();
}

}  // namespace
