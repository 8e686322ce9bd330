/*
 * Drives halvo::WaitableTimer with real, short timers. Init stores the callback, setting a time
 * creates an unnamed timer if none exists, and the callback then runs on the timer's waiter
 * thread. The tests therefore share only atomics with it and poll them with eventually instead of
 * assuming a moment. What cannot be seen from outside, such as how the waiter ended, is read from
 * captured log lines.
 */
#include "service/Utils/waitable_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "testing/testing.h"
#include "utils_test_support.h"

namespace waitable_timer_test {

using utils_test_support::LogCapture;

TEST(WaitableTimer, SetBeforeCreateMakesAnUnnamedTimerAndAOneShotFiresOnce) {
    LogCapture log;
    std::atomic<int> fired{0};
    halvo::WaitableTimer t;
    ASSERT_TRUE(t.Init([&] { ++fired; }));
    ASSERT_TRUE(t.SetTimerFromNow(1, 0, false));
    EXPECT_EQ(log.count(u"No timer created, creating default"), 1);
    ASSERT_TRUE(halvo::testing::eventually([&] { return fired.load() == 1; }));
    // Time for a wrongly repeating timer to fire again before the count is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(fired.load(), 1) << "a period of 0 runs the callback once per set";
    // A second set reuses the waiter.
    ASSERT_TRUE(t.SetTimerFromNow(1, 0, false));
    ASSERT_TRUE(halvo::testing::eventually([&] { return fired.load() == 2; }));
    // The default timer made by the earlier set counts as the one already created, so an explicit
    // create is now refused.
    EXPECT_FALSE(t.CreateTimer(nullptr, nullptr));
    EXPECT_EQ(log.count(u"Can't create timer, one already created"), 1);
    t.Shutdown();
    EXPECT_EQ(log.count(u"shutdown detected"), 1);
    EXPECT_EQ(log.count(u"unexpected wait result"), 0);
}

TEST(WaitableTimer, PeriodicTimerRepeatsUntilCancelled) {
    std::atomic<int> fired{0};
    halvo::WaitableTimer t;
    ASSERT_TRUE(t.Init([&] { ++fired; }));
    ASSERT_TRUE(t.CreateTimer(nullptr, u"Local\\suiteguard-test-timer"));
    ASSERT_TRUE(t.SetTimerFromNow(1, 2, false));
    ASSERT_TRUE(halvo::testing::eventually([&] { return fired.load() >= 3; }));
    ASSERT_TRUE(t.CancelTimer());
    // A callback may be running at the moment of the cancel; after that, nothing more.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Taken only after the pause, so that a callback caught by the cancel is already in the count.
    int settled = fired.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(fired.load(), settled);
}

TEST(WaitableTimer, CancelWithoutTimerAndResumeUnsupportedAreLogged) {
    LogCapture log;
    halvo::WaitableTimer t;
    ASSERT_TRUE(t.Init({}));  // an empty callback is allowed
    EXPECT_FALSE(t.CancelTimer());
    EXPECT_EQ(log.count(u"can't set timer, no timer created"), 1);
    // The set succeeds although resume is unsupported; the log is the only sign of it.
    ASSERT_TRUE(t.SetTimerFromNow(60000, 0, true));
    EXPECT_EQ(log.count(u"Resume from power state specified but machine does not support the function"), 1);
}

// Shutdown while the waiter is inside a slow callback: the waiter is joined before the
// handles it waits on are closed, so it never sees a closed handle.
TEST(WaitableTimer, ShutdownJoinsTheWaiterBeforeClosingItsHandles) {
    // Repeated because the outcome depends on where the waiter happens to be when the timer goes
    // away.
    for (int round = 0; round < 20; ++round) {
        LogCapture log;
        std::atomic<bool> inside{false};
        auto t = std::make_unique<halvo::WaitableTimer>();
        ASSERT_TRUE(t->Init([&] {
            inside = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }));
        ASSERT_TRUE(t->SetTimerFromNow(0, 1, false));
        ASSERT_TRUE(halvo::testing::eventually([&] { return inside.load(); }));
        // Destruction alone must shut the waiter down. The log and the flag were declared before
        // the timer, so they outlive the callback that uses them.
        t.reset();
        EXPECT_EQ(log.count(u"unexpected wait result"), 0);
        EXPECT_EQ(log.count(u"shutdown detected"), 1);
    }
}

TEST(WaitableTimer, ShutdownFromTheCallbackIsRefused) {
    LogCapture log;
    halvo::WaitableTimer t;
    std::atomic<bool> done{false};
    ASSERT_TRUE(t.Init([&] {
        // The callback runs on the thread that Shutdown would join, so waiting here would never
        // end; the call returns instead and done gets set.
        t.Shutdown();
        done = true;
    }));
    ASSERT_TRUE(t.SetTimerFromNow(0, 0, false));
    ASSERT_TRUE(halvo::testing::eventually([&] { return done.load(); }));
    EXPECT_EQ(log.count(u"called from its own callback"), 1);
    // The refused call left the waiter running. Ending it here matters because done is declared
    // after the timer and would be destroyed before it.
    t.Shutdown();
    EXPECT_EQ(log.count(u"shutdown detected"), 1);
}

}  // namespace waitable_timer_test
