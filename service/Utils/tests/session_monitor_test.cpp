/*
 * Drives session and power notifications from end to end with events made by the tests. Session
 * changes go into a manual source that the fixture installs, and reach subscribers through
 * session_monitor and the window monitor shared beneath it; power events are posted to the host
 * layer and filtered before they reach a callback. Delivery is asynchronous, so the callbacks
 * record under a mutex and the tests poll for the expected count before comparing. The last tests
 * replace the source or the library loader to bring about failures.
 */
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "host/os/power.h"
#include "host/process/sessions.h"
#include "service/Utils/power_events.h"
#include "service/Utils/session_monitor.h"
#include "utils_test_support.h"

namespace session_monitor_test {

using Changes = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// Callbacks add entries while the test thread polls, so both sides take the mutex, and get returns
// a copy that can be compared without it.
struct Recorder {
    std::mutex m;
    Changes seen;
    void add(std::uint32_t s, std::uint32_t c) {
        std::lock_guard l(m);
        seen.emplace_back(s, c);
    }
    Changes get() {
        std::lock_guard l(m);
        return seen;
    }
};

// Waits about five seconds at most (500 times 10 ms), with one more check after the last sleep. It
// returns as soon as the condition holds, so a generous limit costs a passing test nothing.
bool wait_for(const std::function<bool()>& f) {
    for (int i = 0; i < 500; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return f();
}

// True while the thread sleeps in the kernel on a futex (a mutex or condition wait).
bool waits_on_futex(pid_t tid) {
    // If the thread has ended or the file can't be read, the text stays empty and the answer is
    // false.
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/wchan");
    std::string where;
    std::getline(in, where);
    return where.find("futex") != std::string::npos;
}

class SessionMonitor : public ::testing::Test {
protected:
    // The source is a member and so exists before SetUp runs. It has to be installed before a test
    // creates its monitor, and the previous one is kept for TearDown.
    void SetUp() override { previous_ = host::process::set_session_source(source); }
    void TearDown() override { host::process::set_session_source(previous_); }
    std::shared_ptr<host::process::ManualSessionSource> source = std::make_shared<host::process::ManualSessionSource>();

private:
    std::shared_ptr<host::process::SessionSource> previous_;
};

TEST_F(SessionMonitor, LogonReachesEverySubscriberAsSessionAndCode) {
    auto m = halvo::session_monitor::create();
    Recorder a, b;
    auto sa = m->subscribe([&](std::uint32_t s, std::uint32_t c) { a.add(s, c); });
    auto sb = m->subscribe([&](std::uint32_t s, std::uint32_t c) { b.add(s, c); });
    // Cookies start at 1; the cancel below then checks that this first one really removes its
    // subscriber.
    EXPECT_EQ(sa.cookie(), 1u);
    source->logon(2, 1000);
    source->notify(2, WTS_SESSION_LOCK);
    // Only b is waited for, and a is read right after, so the test relies on a being called before
    // b.
    ASSERT_TRUE(wait_for([&] { return b.get().size() == 2; }));
    // The codes are those of WTS_SESSION_CHANGE: 5 is logon, 7 is lock, and 6 further down is
    // logoff.
    EXPECT_EQ(a.get(), (Changes{{2, 5}, {2, 7}}));
    EXPECT_EQ(b.get(), a.get());
    // Cancelling the very first subscription removes it; the other keeps receiving.
    sa.cancel();
    source->logoff(2);
    ASSERT_TRUE(wait_for([&] { return b.get().size() == 3; }));
    EXPECT_EQ(a.get().size(), 2u);
    EXPECT_EQ(b.get().back(), (std::pair<std::uint32_t, std::uint32_t>{2, 6}));
}

TEST_F(SessionMonitor, MonitorsShareOneWindowMonitorWhileHeld) {
    utils_test_support::LogCapture log;
    auto m1 = halvo::session_monitor::create();
    auto m2 = halvo::session_monitor::create();
    // An extra reference, so that the window monitor can still be inspected after both session
    // monitors are gone.
    auto w = halvo::get_wm_msg_monitor();
    EXPECT_EQ(log.count(u"wm_msg_monitor trying to register for WM_WTSSESSION_CHANGE"), 1);
    EXPECT_TRUE(w->get_impl().session_notifications_registered());
    m1.reset();
    EXPECT_TRUE(w->get_impl().session_notifications_registered());
    m2.reset();
    // The registration ends with the last session monitor, not with the window monitor, which w
    // still holds.
    EXPECT_FALSE(w->get_impl().session_notifications_registered());
    EXPECT_EQ(log.count(u"wm_msg_monitor trying to unregister for WM_WTSSESSION_CHANGE"), 1);
    std::weak_ptr<halvo::wm_msg_monitor> old = w;
    w.reset();
    // With w gone nothing owns the object, so get_wm_msg_monitor itself must not keep it alive.
    // The next create has to build a new one and register again.
    EXPECT_TRUE(old.expired());
    auto m3 = halvo::session_monitor::create();
    auto w3 = halvo::get_wm_msg_monitor();
    EXPECT_TRUE(w3->get_impl().session_notifications_registered());
}

TEST_F(SessionMonitor, SubscriberAddedDuringDeliveryWaitsForTheNextChange) {
    auto m = halvo::session_monitor::create();
    Recorder late;
    std::atomic<bool> inside{false}, go{false};
    auto s1 = m->subscribe([&](std::uint32_t, std::uint32_t) {
        // Tells the test that delivery has begun, then holds it open until go is set.
        inside = true;
        while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    source->logon(3, 1000);
    ASSERT_TRUE(wait_for([&] { return inside.load(); }));
    // Declared outside the thread so that the subscription is still there after the join.
    experimental::Keelbase::subscription s2;
    std::atomic<pid_t> tid{0};
    std::thread t([&] {
        tid = static_cast<pid_t>(::syscall(SYS_gettid));
        s2 = m->subscribe([&](std::uint32_t s, std::uint32_t c) { late.add(s, c); });
    });
    // The subscription waits for the delivery in progress: the thread sleeps on a futex.
    ASSERT_TRUE(wait_for([&] { return tid != 0 && waits_on_futex(tid); }));
    go = true;
    t.join();
    source->logoff(3);
    ASSERT_TRUE(wait_for([&] { return late.get().size() == 1; }));
    // The logon (3, 5) whose delivery was under way is not replayed to the late subscriber; it
    // sees only the logoff.
    EXPECT_EQ(late.get(), (Changes{{3, 6}}));
}

TEST_F(SessionMonitor, NoWatchableSourceFailsAtOnce) {
    struct Blind : host::process::SessionSource {
        std::vector<host::process::SessionInfo> sessions() override { return {}; }
        std::unique_ptr<host::process::SessionWatch> watch() override { return nullptr; }
    };
    // TearDown still puts back the source saved in SetUp, so this replacement ends with the test.
    host::process::set_session_source(std::make_shared<Blind>());
    utils_test_support::LogCapture log;
    auto w = halvo::wm_msg_monitor::create();
    auto sub = w->register_callback([](std::uint64_t, std::int64_t) {});
    // The failure shows when a callback is registered, not in create, and comes back as an
    // inactive subscription, not as an exception.
    EXPECT_FALSE(sub.active());
    EXPECT_EQ(log.count(u"Failed to create session monitor window"), 1);
}

// ---- power events --------------------------------------------------------------------

struct PowerSeen {
    std::mutex m;
    std::vector<halvo::power_event_type> events;
    std::vector<halvo::power_event_type> get() {
        std::lock_guard l(m);
        return events;
    }
};

TEST(PowerEvents, SuspendAndUserResumeOnlyAndUnexpectedTypesLogged) {
    utils_test_support::LogCapture log;
    PowerSeen seen;
    auto reg = halvo::detail::register_for_events([&](halvo::power_event_type e) {
        std::lock_guard l(seen.m);
        seen.events.push_back(e);
    });
    ASSERT_TRUE(reg.ok());
    for (ULONG t : {PBT_APMSUSPEND, PBT_APMRESUMEAUTOMATIC, PBT_POWERSETTINGCHANGE, PBT_APMRESUMESUSPEND})
        host::os::post_power_event(t);
    // Four events are posted and two arrive. The user's resume is posted last, so the second
    // arrival means the two before it have been handled as well.
    ASSERT_TRUE(wait_for([&] { return seen.get().size() == 2; }));
    EXPECT_EQ(seen.get(), (std::vector{halvo::power_event_type::suspend, halvo::power_event_type::resume}));
    // 32787 is 0x8013, PBT_POWERSETTINGCHANGE. The automatic resume is dropped without this
    // message.
    EXPECT_EQ(log.count(u"Unexpected Power event detected: '32787'."), 1);
    // Ends the first registration, so the suspend posted below must not reach seen.
    reg.value.reset();
    // Events reach the registrations in the order they were posted: once a later
    // registration has the suspend, the removed one would have had it too.
    PowerSeen witness;
    auto later = halvo::detail::register_for_events([&](halvo::power_event_type e) {
        std::lock_guard l(witness.m);
        witness.events.push_back(e);
    });
    ASSERT_TRUE(later.ok());
    host::os::post_power_event(PBT_APMSUSPEND);
    ASSERT_TRUE(wait_for([&] { return witness.get().size() == 1; }));
    EXPECT_EQ(seen.get().size(), 2u);
}

TEST(PowerEvents, RoutineAnswersAsTheSystemExpects) {
    int calls = 0;
    halvo::detail::power_notification n = [&](halvo::power_event_type) { ++calls; };
    utils_test_support::LogCapture log;
    EXPECT_EQ(halvo::detail::power_notification_routine(&n, PBT_APMSUSPEND, nullptr), 0u);
    EXPECT_EQ(halvo::detail::power_notification_routine(&n, PBT_APMRESUMEAUTOMATIC, nullptr), 0u);
    // 87 is ERROR_INVALID_PARAMETER, the answer for a type that is not handled. The automatic
    // resume above is answered with 0 but does not reach the callback, hence a single call.
    EXPECT_EQ(halvo::detail::power_notification_routine(&n, PBT_APMPOWERSTATUSCHANGE, nullptr), 87u);
    EXPECT_EQ(calls, 1);
}

// Loads and looks up as usual but hides one function, so the failure comes after a successful
// load. Its free does nothing.
struct MissingEntryTraits {
    static halvo::result<HMODULE> load() { return halvo::detail::load_power_dll(); }
    static void* find(HMODULE m, std::string_view name) {
        return name == "PowerUnregisterSuspendResumeNotification" ? nullptr : halvo::detail::find_power_function(m, name);
    }
    static void free(HMODULE) {}
};
struct NoLibraryTraits {
    // 126 is ERROR_MOD_NOT_FOUND.
    static halvo::result<HMODULE> load() { return halvo::make_error_result<HMODULE>(host::win::make_win32_error(126)); }
    static void* find(HMODULE, std::string_view) { return nullptr; }
    static void free(HMODULE) {}
};

TEST(PowerEvents, LoadFailuresThrowAfterReporting) {
    utils_test_support::LogCapture log;
    // These failures are thrown, not handed back in the result, so checking ok() alone does not
    // cover them. The log line names the entry point or library that was missing.
    EXPECT_THROW(halvo::detail::register_for_events_with<MissingEntryTraits>([](halvo::power_event_type) {}), std::system_error);
    EXPECT_EQ(log.count(u"Failed to get entry point for PowerUnregisterSuspendResumeNotification"), 1);
    EXPECT_THROW(halvo::detail::register_for_events_with<NoLibraryTraits>([](halvo::power_event_type) {}), std::system_error);
    EXPECT_EQ(log.count(u"Failed to load PowrProf.dll"), 1);
}

}  // namespace session_monitor_test
