/*
 * Runs a RoZidiziMonitorComponent against a fake engine switch and checks how it reacts to
 * operations starting and stopping and to engine state changes. Operations reach it mostly through
 * ScopedRoZidiziOperation, which reports the start when built and the stop when destroyed, so
 * block scopes in the tests decide the order of events. State changes go in through
 * handle_state_change or the event dispatcher, and the tear-down they cause finishes later, so
 * tests call wait_tear_down_idle before looking at results. The log sink, the status notifier and
 * the status table are process-wide, and tests that replace them put them back on exit.
 */
#include <condition_variable>
#include <future>

#include <gtest/gtest.h>

#include "service/ComponentManager/kol_log.h"
#include "service/Utils/event_dispatcher.h"
#include "service/engine/engrix_interface.h"
#include "service/engine/rozidizi_monitor.h"
#include "service/suite_com/component_status.h"
#include "testing/testing.h"

namespace monitor_test {

using halvo::RoZidiziMonitorComponent;
using halvo::rozidizi_operation;
using namespace std::chrono_literals;

constexpr std::uint32_t kNormal = 0, kGraphene = 2;

// The engine client component as the monitor sees it: records every switch.
class FakeModeSwitch : public halvo::IEngineModeSwitch {
public:
    // The call is recorded before the modes are compared, so a redundant request for the current
    // mode shows up in snapshot() and fails a test that expects a single switch.
    bool set_scan_mode(std::uint32_t mode, std::uint32_t flags) override {
        std::lock_guard lock(m);
        switches.emplace_back(mode, flags);
        if (mode == mode_) return true;
        mode_ = mode;
        return true;
    }
    std::uint32_t current_scan_mode() const override {
        std::lock_guard lock(m);
        return mode_;
    }
    // Returns a copy made under the lock, so a test can compare it while the monitor may still be
    // switching.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> snapshot() const {
        std::lock_guard lock(m);
        return switches;
    }
    mutable std::mutex m;
    // Starts in kGraphene so that the first counted scan causes a real change to kNormal.
    std::uint32_t mode_ = kGraphene;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> switches;
};

// Captures the component framework's log lines.
class LogCapture {
public:
    LogCapture() {
        halvo::kol_log::set_sink([this](DWORD, std::u16string_view text) {
            std::lock_guard lock(m_);
            lines_.emplace_back(text);
        });
    }
    // The installed sink holds this, so it must be replaced before the lines and the mutex go
    // away.
    ~LogCapture() { halvo::kol_log::set_sink({}); }
    bool contains(std::u16string_view part) {
        std::lock_guard lock(m_);
        for (auto& l : lines_)
            if (l.find(part) != std::u16string::npos) return true;
        return false;
    }

private:
    std::mutex m_;
    std::vector<std::u16string> lines_;
};

class MonitorTest : public ::testing::Test {
protected:
    // The engine source and the restart hook are in place before start(), which returns a false
    // value on success. Tests then override single settings, such as the decay time or the restart
    // result.
    void SetUp() override {
        monitor.set_engine_source([this] {
            return std::make_pair(std::error_code(), std::static_pointer_cast<halvo::IEngineModeSwitch>(engine));
        });
        // By default a restart succeeds; tests of an engine that stays down replace this hook.
        monitor.set_engine_restart([] { return std::error_code(); });
        ASSERT_FALSE(monitor.start());
        monitor.set_decay_time_ms(50);
    }
    // Declared before monitor, so it is destroyed after it and the source lambda can reach it for
    // the monitor's whole life.
    std::shared_ptr<FakeModeSwitch> engine = std::make_shared<FakeModeSwitch>();
    RoZidiziMonitorComponent monitor;
};

TEST_F(MonitorTest, OverlappingScansSwitchOnceAndDecayBackAfterTheLast) {
    {
        // The first operation takes the count to 1 and switches the mode; the second takes it to 2
        // and must not switch again.
        halvo::ScopedRoZidiziOperation a(&monitor, rozidizi_operation::av_scan, u"a");
        halvo::ScopedRoZidiziOperation b(&monitor, rozidizi_operation::repair, u"b");
        EXPECT_EQ(monitor.operation_count(), 2);
        EXPECT_EQ(monitor.scan_mode(), kNormal);
        EXPECT_FALSE(monitor.decay_timer_armed());
    }
    // One entry for two scans: the change to kNormal. The change back is waited for below.
    EXPECT_EQ(engine->snapshot(), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{kNormal, 3}}));
    EXPECT_EQ(monitor.operation_count(), 0);
    EXPECT_TRUE(halvo::testing::eventually([&] { return monitor.scan_mode() == kGraphene; }, 5s, 5ms));
    EXPECT_EQ(engine->snapshot().back(), std::make_pair(kGraphene, 2u));
}

TEST_F(MonitorTest, AScanStartingWhileTheTimerIsArmedCancelsIt) {
    monitor.set_decay_time_ms(300);
    { halvo::ScopedRoZidiziOperation a(&monitor, rozidizi_operation::av_scan, u"a"); }
    EXPECT_TRUE(monitor.decay_timer_armed());
    // Stays alive to the end of the test, so the direct OnTimerExpired call below happens with a
    // scan running.
    halvo::ScopedRoZidiziOperation b(&monitor, rozidizi_operation::av_scan, u"b");
    EXPECT_FALSE(monitor.decay_timer_armed());
    // 400 ms outlasts the 300 ms decay, so a timer that was still armed would have switched the
    // mode by now.
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(monitor.scan_mode(), kNormal);
    // A timer that fires while a scan runs changes nothing.
    monitor.OnTimerExpired();
    EXPECT_EQ(monitor.scan_mode(), kNormal);
}

TEST_F(MonitorTest, OnlyScansAndRepairsAreCounted) {
    for (auto kind : {rozidizi_operation::av_init, rozidizi_operation::av_policy_change, rozidizi_operation::update,
                      rozidizi_operation::trust_scan, rozidizi_operation::view_quarantine,
                      rozidizi_operation::delete_quarantine}) {
        // Destroyed at the end of each pass, so the empty snapshot after the loop covers the stop
        // as well as the start.
        halvo::ScopedRoZidiziOperation op(&monitor, kind, u"x");
        EXPECT_EQ(monitor.operation_count(), 0) << static_cast<int>(kind);
    }
    EXPECT_TRUE(engine->snapshot().empty());
}

TEST_F(MonitorTest, AStopWithoutAStartIsClampedAndArmsTheTimer) {
    LogCapture log;
    // A minute keeps the timer from firing before the checks below see it armed.
    monitor.set_decay_time_ms(60000);
    // With no start before it, the stop takes the count from 0 to -1; that value is logged and the
    // count is set back to 0.
    monitor.NotifyOperationStop(rozidizi_operation::av_scan, u"x");
    EXPECT_EQ(monitor.operation_count(), 0);
    EXPECT_TRUE(monitor.decay_timer_armed());
    EXPECT_TRUE(log.contains(u"negative ref count -1"));
}

TEST_F(MonitorTest, TearDownCallbacksRunInOrderAndAgainOnALaterCrash) {
    std::mutex m;
    std::vector<std::string> ran;
    // Builds a callback that notes its name and returns the given error. Name and error are copied
    // because they are parameters that end with this call, while m and ran are shared by
    // reference.
    auto record = [&](std::string name, std::error_code e) {
        return [&, name, e] {
            std::lock_guard lock(m);
            ran.push_back(name);
            return e;
        };
    };
    EXPECT_TRUE(monitor.add_tear_down_callback(u"first", record("first", {})));
    // The error it returns must not unregister it: it is expected to run again on the second
    // crash.
    EXPECT_TRUE(monitor.add_tear_down_callback(u"second", record("second", std::make_error_code(std::errc::io_error))));
    EXPECT_TRUE(monitor.add_tear_down_callback(u"third", record("third", {})));
    // A second registration under a name replaces the callable and keeps its place.
    EXPECT_FALSE(monitor.add_tear_down_callback(u"first", record("first-again", {})));
    EXPECT_TRUE(monitor.remove_tear_down_callback(u"third"));
    EXPECT_FALSE(monitor.remove_tear_down_callback(u"third"));

    std::uint32_t crash = 0;
    // Delivers state 0 through the dispatcher, while the later crash calls handle_state_change
    // directly; both paths must run the same callbacks.
    ASSERT_TRUE(halvo::get_event_dispatcher()->raise("test", 2, &crash));
    ASSERT_TRUE(monitor.wait_tear_down_idle(5s));
    {
        std::lock_guard lock(m);
        EXPECT_EQ(ran, (std::vector<std::string>{"first-again", "second"}));
        // Emptied so that the second crash is judged on its own run.
        ran.clear();
    }
    monitor.handle_state_change(0);
    ASSERT_TRUE(monitor.wait_tear_down_idle(5s));
    std::lock_guard lock(m);
    EXPECT_EQ(ran, (std::vector<std::string>{"first-again", "second"}));
}

// An engine that does not serve again after it ended is reported (log and the engine
// client component's status, which lets a repair follow), and reported running once it
// serves again.
TEST_F(MonitorTest, AnEngineThatDoesNotServeAfterItEndedIsReportedUntilItServes) {
    std::mutex m;
    std::vector<std::pair<int, std::error_code>> statuses;
    const auto previous = halvo::set_component_status_notifier(
        [&](const std::u16string& component, int status, const std::error_code& error) {
            std::lock_guard lock(m);
            if (component == halvo::kEngrixComponentName) statuses.emplace_back(status, error);
        });
    // Puts the old notifier back even when an ASSERT leaves the test early. It is declared after m
    // and statuses, so this happens before the locals that the notifier refers to are destroyed.
    struct Restore {
        halvo::component_status_notifier previous;
        ~Restore() { halvo::set_component_status_notifier(std::move(previous)); }
    } restore{previous};
    LogCapture log;
    const std::error_code down = std::make_error_code(std::errc::connection_refused);
    monitor.set_engine_restart([&] { return down; });

    monitor.handle_state_change(0);
    ASSERT_TRUE(monitor.wait_tear_down_idle(5s));
    EXPECT_TRUE(log.contains(u"The engine service does not serve after it ended"));
    {
        std::lock_guard lock(m);
        // The error reported with status 2 is the very one the restart hook returned.
        EXPECT_EQ(statuses, (std::vector<std::pair<int, std::error_code>>{{2, down}}));
    }
    monitor.handle_state_change(10);
    monitor.handle_state_change(10);  // once only
    std::lock_guard lock(m);
    EXPECT_EQ(statuses, (std::vector<std::pair<int, std::error_code>>{{2, down}, {1, {}}}));
}

// With no notifier of a test's own the report lands in the repair server's table, whose
// error stays and is told to the suite once.
TEST_F(MonitorTest, TheEngineClientsStatusReachesTheRepairServersTable) {
    auto& table = halvo::ComponentStatusTable::instance();
    std::vector<std::u16string> notices;
    table.reset_for_tests({}, [&](const std::u16string& name, std::error_code) { notices.push_back(name); });
    // The table is a shared instance whose callback refers to notices, so it is reset before that
    // vector goes away.
    struct Restore {
        ~Restore() { halvo::ComponentStatusTable::instance().reset_for_tests(); }
    } restore;
    monitor.set_engine_restart([] { return std::make_error_code(std::errc::connection_refused); });
    monitor.handle_state_change(0);
    ASSERT_TRUE(monitor.wait_tear_down_idle(5s));
    // The engine serves again here, yet the checks below still expect the error status and a
    // single notice.
    monitor.handle_state_change(10);
    std::int32_t status = 0;
    ASSERT_TRUE(table.get(halvo::kEngrixComponentName, status));
    EXPECT_EQ(status, halvo::kComponentErrorOccurred);
    EXPECT_EQ(notices, std::vector<std::u16string>{halvo::kEngrixComponentName});
}

TEST_F(MonitorTest, ATearDownThatWaitsForRunningScansDoesNotDeadlock) {
    // The engine scanner's tear-down waits for its scans in flight; those scans report
    // their end to the monitor while the tear-down runs.
    std::promise<void> scan_may_end;
    std::shared_future<void> may_end = scan_may_end.get_future().share();
    std::atomic<bool> scan_ended{false};
    // std::launch::async forces a real thread; a deferred task would not begin until scan.wait(),
    // and the count would not reach 1 below.
    auto scan = std::async(std::launch::async, [&] {
        halvo::ScopedRoZidiziOperation op(&monitor, rozidizi_operation::av_scan, u"in flight");
        may_end.wait();
        return true;
    });
    // The scan must be counted before the crash, otherwise the tear-down would not meet a scan in
    // flight.
    ASSERT_TRUE(halvo::testing::eventually([&] { return monitor.operation_count() == 1; }, 5s, 5ms));
    // Two crashes can run the callback twice, and a second set_value on the same promise would
    // throw.
    std::once_flag once;
    monitor.add_tear_down_callback(u"scanner", [&] {
        std::call_once(once, [&] { scan_may_end.set_value(); });
        scan.wait();  // the scan's end takes the monitor's lock
        scan_ended = true;
        return std::error_code();
    });
    monitor.handle_state_change(0);
    // Crashes that come while the tear-down runs do not block the engine's callback thread.
    monitor.handle_state_change(0);
    ASSERT_TRUE(monitor.wait_tear_down_idle(10s));
    EXPECT_TRUE(scan_ended);
    EXPECT_EQ(monitor.operation_count(), 0);
}

// Checks both sides of the table's edge: 11 still has an entry, which reads "unknown", while 12
// lies past the end and gets its own text.
TEST(MonitorNames, StateAndOperationNames) {
    EXPECT_EQ(std::u16string(halvo::engine_state_short_name(0)), u"crash");
    EXPECT_EQ(std::u16string(halvo::engine_state_short_name(11)), u"unknown");
    EXPECT_EQ(std::u16string(halvo::engine_state_short_name(12)), u"Out of bounds");
    EXPECT_EQ(std::u16string(halvo::operation_name(rozidizi_operation::repair)), u"repair");
    EXPECT_EQ(std::u16string(halvo::operation_name(static_cast<rozidizi_operation>(8))), u"unknown");
    LogCapture log;
    // This monitor is never started and has no engine source, so handling an out-of-range state
    // must get by with logging it.
    RoZidiziMonitorComponent m;
    m.handle_state_change(12);
    EXPECT_TRUE(log.contains(u"Not handling AVEngine state change 'Out of bounds'"));
}

}  // namespace monitor_test
