#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "host/process/impersonation.h"
#include "service/onaccess/scan_queue_runner.h"
#include "service/onaccess/tests/scan_queue_doubles.h"
#include "testing/testing.h"

namespace scan_queue_runner_test {

using namespace std::chrono_literals;
using Outcome = halvo::scanner_job_runner::outcome;
using scan_queue_doubles::Gate;

std::chrono::steady_clock::time_point in(std::chrono::milliseconds ms) { return std::chrono::steady_clock::now() + ms; }

using scan_queue_doubles::eventually;

TEST(ScannerJobRunner, HungCallsAreAbandonedAndReplacedUpToTheCap) {
    auto gate = std::make_shared<Gate>();
    halvo::scanner_job_runner runner;
    ASSERT_TRUE(runner.Initialize(2, 2));

    // Three calls that never return: two threads are replaced, the third is not.
    const Outcome expected[] = {Outcome::abandoned, Outcome::abandoned, Outcome::abandoned_unreplaced};
    for (Outcome want : expected) {
        auto t = runner.Submit([gate] { gate->wait(); });
        ASSERT_TRUE(t);
        EXPECT_EQ(runner.Wait(t, in(100ms)), want);
    }
    EXPECT_EQ(runner.abandoned(), 3u);
    EXPECT_EQ(runner.threads(), 1u);  // two of two replaced, then one more lost

    // The runner still answers while three calls hang.
    std::atomic<int> ran{0};
    auto t = runner.Submit([&ran] { ++ran; });
    EXPECT_EQ(runner.Wait(t, in(10000ms)), Outcome::finished);
    EXPECT_EQ(ran.load(), 1);

    // Once the hung calls return, a thread rejoins to fill the runner, the others end.
    gate->release();
    ASSERT_TRUE(eventually([&] { return runner.abandoned() == 0 && runner.threads() == 2; }));
    EXPECT_EQ(runner.threads(), 2u);
}

// A withdrawn call that had not started never runs; one that started runs to its end.
TEST(ScannerJobRunner, WithdrawDropsOnlyACallNotStarted) {
    auto gate = std::make_shared<Gate>();
    halvo::scanner_job_runner runner;
    ASSERT_TRUE(runner.Initialize(1, 1));
    std::atomic<bool> began{false};
    auto busy = runner.Submit([gate, &began] {
        began = true;
        gate->wait();
    });
    ASSERT_TRUE(eventually([&] { return began.load(); }));
    std::atomic<int> ran{0};
    auto queued = runner.Submit([&ran] { ++ran; });
    ASSERT_TRUE(queued);
    EXPECT_TRUE(runner.Withdraw(queued));
    EXPECT_FALSE(runner.Withdraw(queued));  // once
    EXPECT_FALSE(runner.Withdraw(busy));    // already running
    EXPECT_EQ(runner.Wait(queued, in(0ms)), Outcome::cancelled);
    gate->release();
    EXPECT_EQ(runner.Wait(busy, in(10000ms)), Outcome::finished);
    // The thread went on to the next call, not the withdrawn one.
    auto next = runner.Submit([&ran] { ran += 10; });
    EXPECT_EQ(runner.Wait(next, in(10000ms)), Outcome::finished);
    EXPECT_EQ(ran.load(), 10);
}

// The thread that replaces one lost to a hung call is the process's own, whoever waited
// when it started: after a user's wait, the service's calls still run as the service and
// another user's as that user.
TEST(RootScannerJobRunner, AReplacementStartedInAUsersWaitActsAsTheProcess) {
    HALVO_REQUIRE_ROOT();
    auto gate = std::make_shared<Gate>();
    halvo::scanner_job_runner runner;
    ASSERT_TRUE(runner.Initialize(1, 1));
    auto fsuid_of = [&](std::optional<host::process::Credentials> who) {
        long seen = -1;
        std::thread([&] {
            std::optional<host::process::ImpersonationScope> as_user;
            if (who) as_user.emplace(*who);
            auto t = runner.Submit([&seen] { seen = ::syscall(SYS_setfsuid, -1); });
            EXPECT_EQ(runner.Wait(t, in(10000ms)), Outcome::finished);
        }).join();
        return seen;
    };
    std::thread([&] {
        host::process::ImpersonationScope as_user(host::process::Credentials{65534, 65534, {}});
        auto hung = runner.Submit([gate] { gate->wait(); });
        EXPECT_EQ(runner.Wait(hung, in(100ms)), Outcome::abandoned);  // replaced from this thread
    }).join();
    EXPECT_EQ(fsuid_of(std::nullopt), 0);
    EXPECT_EQ(fsuid_of(host::process::Credentials{65533, 65533, {}}), 65533);
    gate->release();
}

TEST(ScannerJobRunner, CallsThatNeverStartedAreDroppedNotAbandoned) {
    auto gate = std::make_shared<Gate>();
    halvo::scanner_job_runner runner;
    ASSERT_TRUE(runner.Initialize(1, 0));
    auto hung = runner.Submit([gate] { gate->wait(); });
    std::atomic<bool> ran{false};
    auto waiting = runner.Submit([&ran] { ran = true; });
    EXPECT_EQ(runner.Wait(waiting, in(100ms)), Outcome::cancelled);
    EXPECT_EQ(runner.Wait(hung, in(0ms)), Outcome::abandoned_unreplaced);
    EXPECT_EQ(runner.threads(), 0u);
    EXPECT_FALSE(runner.Submit([] {}));  // no thread to take it
    gate->release();
    ASSERT_TRUE(eventually([&] { return runner.threads() == 1; }));
    EXPECT_FALSE(ran.load());
}

TEST(ScannerJobRunner, ShutdownIsNotHeldByAHungCall) {
    auto gate = std::make_shared<Gate>();
    auto returned = std::make_shared<std::atomic<bool>>(false);
    {
        halvo::scanner_job_runner runner;
        ASSERT_TRUE(runner.Initialize(4, 4));
        auto started = std::make_shared<std::atomic<bool>>(false);
        auto t = runner.Submit([gate, returned, started] {
            *started = true;
            gate->wait();
            *returned = true;
        });
        // Only a call that has begun is abandoned; one still queued would be cancelled.
        ASSERT_TRUE(eventually([&] { return started->load(); }));
        EXPECT_EQ(runner.Wait(t, in(10ms)), Outcome::abandoned);
        const auto start = std::chrono::steady_clock::now();
        runner.Shutdown(5000ms);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 4000ms);
        EXPECT_FALSE(runner.Submit([] {}));
    }
    // The hung call outlives its runner and still ends cleanly.
    gate->release();
    EXPECT_TRUE(eventually([&] { return returned->load(); }));
}

TEST(ScannerJobRunner, ThrowingCallsDoNotCostAThread) {
    halvo::scanner_job_runner runner;
    ASSERT_TRUE(runner.Initialize(1, 1));
    for (int i = 0; i < 3; ++i) {
        auto t = runner.Submit([] { throw std::runtime_error("call failed"); });
        EXPECT_EQ(runner.Wait(t, in(10000ms)), Outcome::finished);
    }
    EXPECT_EQ(runner.threads(), 1u);
    EXPECT_EQ(runner.abandoned(), 0u);
}

}  // namespace scan_queue_runner_test
