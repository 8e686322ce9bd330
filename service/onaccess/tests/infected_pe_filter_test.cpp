/*
 * Checks the filter that holds convicted on-access events for a short window, so that several
 * events for one item end in one delivery. Events built by convicted go into FilterEvent, the
 * filter passes them on later through the function set on it, and Delivered records which objects
 * arrived and in what order. Since delivery happens some time after the call, the tests poll with
 * a deadline and then compare the complete list.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "service/onaccess/infected_pe_filter.h"
#include "service/onaccess/tests/onaccess_test_support.h"

namespace infected_pe_filter_test {

using namespace std::chrono_literals;
using onaccess_test_support::FakeSensorEvent;
using onaccess_test_support::LogCapture;

// Stores bare addresses to compare identity and does not own the events, so a test that compares
// them keeps its own shared_ptr alive.
struct Delivered {
    std::mutex m;
    std::vector<const void*> events;
    void add(const std::shared_ptr<halvo::IFileSensorEvent>& e) {
        std::lock_guard l(m);
        events.push_back(e.get());
    }
    // Returns a copy made under the lock, because a delivery may arrive while the test is looking
    // at the list.
    std::vector<const void*> get() {
        std::lock_guard l(m);
        return events;
    }
};

// A convicted on-access event for an item (path and sensor key), with or without identity.
std::shared_ptr<halvo::PyxFileSensorEvent> convicted(const std::u16string& path, std::uint32_t key, bool identity,
                                                     std::uint32_t reputation = 1) {
    FakeSensorEvent s;
    s.object = path;
    s.key = key;
    auto e = std::make_shared<halvo::PyxFileSensorEvent>();
    EXPECT_TRUE(e->Init(&s, nullptr, false));
    halvo::ScanResult r;
    r.reputation = reputation;
    // One non-zero byte is enough for the filter to treat the result as having an identity.
    if (identity) r.identity[0] = 1;
    e->OnFinalScanResult(r);
    return e;
}

struct Filter {
    // Declared before filter and so destroyed after it, because the delivery function writes into
    // it.
    Delivered delivered;
    halvo::InfectedPEFilter filter;
    explicit Filter(std::uint32_t timeout_ms = 60, std::uint32_t max_size = 100) {
        // The argument order flips here: the constructor takes the window first, set_limits takes
        // the size first. Filter f(300, 1) means one held event and 300 ms.
        filter.set_limits(max_size, timeout_ms);
        EXPECT_TRUE(filter.SetFilterFunction([this](std::shared_ptr<halvo::IFileSensorEvent> e) { delivered.add(e); }));
    }
    // Waits for at least n deliveries. Extra ones do not make it fail, which is why the tests
    // compare the whole list afterwards.
    bool wait_for(std::size_t n) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (delivered.get().size() < n) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }
    // Waits until nothing is held any more, so that no later delivery can come from an event still
    // in the queue.
    bool drained() {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (filter.held() != 0) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }
};

TEST(InfectedPEFilter, HeldEventIsDeliveredOnceAfterTheWindow) {
    LogCapture logs;
    Filter f;
    auto e = convicted(u"C:\\m\\a.exe", 1, false);
    EXPECT_TRUE(f.filter.FilterEvent(e));
    EXPECT_TRUE(f.delivered.get().empty());
    ASSERT_TRUE(f.wait_for(1));
    ASSERT_TRUE(f.drained());
    EXPECT_EQ(f.delivered.get(), std::vector<const void*>{e.get()});
    EXPECT_EQ(logs.count(u"Calling filter function after timeout for item path 'C:\\m\\a.exe'"), 1);
}

// Events are twins when both path and sensor key match. The later one replaces the earlier, unless
// only the earlier has an identity, in which case that one stays.
TEST(InfectedPEFilter, TwinsOfOneItemCollapse) {
    struct Case {
        const char* name;
        bool first_identity, second_identity;
        std::uint32_t second_key;
        // which events are delivered, in order: 1 the first, 2 the second
        std::vector<int> expected;
    };
    const Case cases[] = {
        {"two without identity", false, false, 1, {2}},
        {"identity first", true, false, 1, {1}},
        {"identity second", false, true, 1, {2}},
        {"same path, other key", false, false, 2, {1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Collapsing cases get 200 ms so that the second event arrives while the first is still
        // held; where both are delivered, 40 ms is enough.
        Filter f(c.expected.size() == 2 ? 40 : 200);
        auto first = convicted(u"C:\\m\\twin.exe", 1, c.first_identity);
        auto second = convicted(u"C:\\m\\twin.exe", c.second_key, c.second_identity);
        EXPECT_TRUE(f.filter.FilterEvent(first));
        EXPECT_TRUE(f.filter.FilterEvent(second));
        ASSERT_TRUE(f.wait_for(c.expected.size()));
        ASSERT_TRUE(f.drained());
        std::this_thread::sleep_for(20ms);  // a further (wrong) delivery would show here
        std::vector<const void*> expected;
        for (int i : c.expected) expected.push_back(i == 1 ? first.get() : second.get());
        EXPECT_EQ(f.delivered.get(), expected);
    }
}

TEST(InfectedPEFilter, EventsItDoesNotHold) {
    Filter f;
    auto clean = convicted(u"C:\\m\\clean.exe", 1, false, 99);
    EXPECT_FALSE(f.filter.FilterEvent(clean));
    // Built from a path instead of a sensor event, and refused although its result is the same
    // conviction that is held elsewhere.
    auto own = std::make_shared<halvo::PyxFileSensorEvent>();
    ASSERT_TRUE(own->Init(u"C:\\m\\own.exe", 0));
    halvo::ScanResult r;
    r.reputation = 1;
    own->OnFinalScanResult(r);
    EXPECT_FALSE(f.filter.FilterEvent(own));

    halvo::InfectedPEFilter unset;
    // With no function set there is nowhere to deliver to, so the event is refused instead of
    // held.
    EXPECT_FALSE(unset.FilterEvent(convicted(u"C:\\m\\x.exe", 1, false)));
    EXPECT_FALSE(unset.SetFilterFunction(nullptr));
}

// With room for one event, the arrival of b pushes a out early. The clock starts before a is
// handed in, so at least 300 ms must have passed once b has gone too.
TEST(InfectedPEFilter, FullQueueIsProcessedBeforeTheWindowEnds) {
    Filter f(300, 1);
    auto a = convicted(u"C:\\m\\a.exe", 1, false);
    auto b = convicted(u"C:\\m\\b.exe", 1, false);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(f.filter.FilterEvent(a));
    EXPECT_TRUE(f.filter.FilterEvent(b));
    ASSERT_TRUE(f.wait_for(1));
    EXPECT_EQ(f.delivered.get().front(), a.get());
    ASSERT_TRUE(f.drained());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);  // b waited its own window
}

TEST(InfectedPEFilter, DeliveriesRunOutsideTheFilterLock) {
    // A delivery that hands the filter another event (as a queue's final handling may)
    // needs the lock the worker would hold if it delivered under it.
    Delivered delivered;
    halvo::InfectedPEFilter filter;
    filter.set_limits(100, 20);
    auto first = convicted(u"C:\\m\\first.exe", 1, false);
    auto second = convicted(u"C:\\m\\second.exe", 2, false);
    ASSERT_TRUE(filter.SetFilterFunction([&](std::shared_ptr<halvo::IFileSensorEvent> e) {
        delivered.add(e);
        // Just the first event hands in another; doing so for the second as well would keep the
        // filter busy without end.
        if (e == first) {
            EXPECT_TRUE(filter.FilterEvent(second));
        }
    }));
    EXPECT_TRUE(filter.FilterEvent(first));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (delivered.get().size() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(2ms);
    EXPECT_EQ(delivered.get(), (std::vector<const void*>{first.get(), second.get()}));
    // The delivery function refers to first and second, which are destroyed before filter because
    // they are declared after it, so the filter is stopped while they still exist.
    filter.Shutdown();
}

TEST(InfectedPEFilter, ShutdownLogsHeldDetectionsAndLaterEventsAreRefused) {
    LogCapture logs;
    // A window of 60 seconds makes sure the event is still held when Shutdown comes.
    Filter f(60000);
    EXPECT_TRUE(f.filter.FilterEvent(convicted(u"C:\\m\\held.exe", 1, false)));
    f.filter.Shutdown();
    // Shutdown does not deliver what is held; the log line is the trace that remains of the
    // detection.
    EXPECT_TRUE(f.delivered.get().empty());
    EXPECT_EQ(logs.count(u"Detection of 'C:\\m\\held.exe' not delivered: the filter stopped while holding it"), 1);
    EXPECT_FALSE(f.filter.FilterEvent(convicted(u"C:\\m\\late.exe", 1, false)));
    EXPECT_EQ(logs.count(u"Filter has stopped; not holding 'C:\\m\\late.exe'"), 1);
}

}  // namespace infected_pe_filter_test
