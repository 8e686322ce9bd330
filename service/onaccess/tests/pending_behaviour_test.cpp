#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "host/text/utf.h"
#include "service/onaccess/pending_behaviour.h"
#include "service/onaccess/tests/onaccess_test_support.h"
#include "testing/testing.h"

namespace pending_behaviour_test {

using namespace std::chrono_literals;
using halvo::pending_kestrin_scans;

// The name cache's assumed-clean marks, and every write in order.
struct Marks {
    std::mutex m;
    std::map<std::u16string, bool> marked;
    std::vector<std::pair<bool, std::u16string>> writes;

    pending_kestrin_scans::marker marker() {
        return [this](bool add, const std::u16string& path) {
            std::lock_guard l(m);
            marked[path] = add;
            writes.emplace_back(add, path);
        };
    }
    bool is_marked(const std::u16string& path) {
        std::lock_guard l(m);
        auto it = marked.find(path);
        return it != marked.end() && it->second;
    }
    std::vector<std::pair<bool, std::u16string>> all() {
        std::lock_guard l(m);
        return writes;
    }
};

pending_kestrin_scans::marker failing_marker() {
    return [](bool, const std::u16string&) { ADD_FAILURE() << "the name cache was written"; };
}

void add(pending_kestrin_scans& p, std::u16string path, std::uint32_t pid) {
    p.add({std::move(path), pid, pending_kestrin_scans::now_ns(), 0});
}

TEST(PendingBehaviourScans, SwitchedOffTheyStoreNothingAndTouchNoMark) {
    for (auto timeout : {0ns, -1ns}) {
        pending_kestrin_scans p(timeout, failing_marker());
        EXPECT_FALSE(p.enabled());
        add(p, u"C:\\a.exe", 7);
        EXPECT_EQ(p.size(), 0u);
        EXPECT_TRUE(p.remove(false, u"C:\\a.exe", 7));
        EXPECT_TRUE(p.remove(true, u"C:\\other.exe", 8));
    }
}

TEST(PendingBehaviourScans, RemovalMatchesCaseAndStoredPrefixButNeverAnotherProcess) {
    struct Case {
        const char16_t* path;
        std::uint32_t pid;
        bool found;
    } cases[] = {
        {u"C:\\Apps\\Tool.exe", 7, true},
        {u"c:\\apps\\TOOL.EXE", 7, true},
        {u"C:\\Apps\\Tool.exe.bak", 7, true},  // begins with the stored path
        {u"C:\\Apps\\Tool.ex", 7, false},      // shorter than the stored path
        {u"C:\\Apps\\Tool.exe", 8, false},
    };
    for (const Case& c : cases) {
        Marks marks;
        onaccess_test_support::LogCapture log;
        pending_kestrin_scans p(1h, marks.marker());
        add(p, u"C:\\Apps\\Tool.exe", 7);
        EXPECT_EQ(p.remove(true, c.path, c.pid), c.found) << host::text::to_utf8(c.path) << " " << c.pid;
        EXPECT_EQ(p.size(), c.found ? 0u : 1u);
        EXPECT_TRUE(marks.all().empty());  // keeping the mark writes nothing
        if (!c.found) {
            EXPECT_EQ(log.count_containing(u"Pending kestrin scan not found for"), 1);
        }
    }
}

TEST(PendingBehaviourScans, ADetectionClearsTheMarkEvenWithoutARecord) {
    Marks marks;
    onaccess_test_support::LogCapture log;
    pending_kestrin_scans p(1h, marks.marker());
    EXPECT_FALSE(p.remove(false, u"C:\\gone.exe", 3));
    EXPECT_EQ(marks.all(), (std::vector<std::pair<bool, std::u16string>>{{false, u"C:\\gone.exe"}}));
    EXPECT_EQ(log.count(u"Pending kestrin scan not found for 'C:\\gone.exe' [3]"), 1);
}

// Entries carry their start: a start an hour back is due at once, one from now is not
// due within the test, whatever the load.
TEST(PendingBehaviourScans, RecordsExpireInOrderAndAreAssumedClean) {
    Marks marks;
    pending_kestrin_scans p(1h, marks.marker());
    const std::int64_t now = pending_kestrin_scans::now_ns(), hour = std::chrono::nanoseconds(1h).count();
    p.add({u"C:\\first.exe", 1, now - hour - 2, 0});
    p.add({u"C:\\second.exe", 2, now - hour - 1, 0});
    p.add({u"C:\\ended.exe", 3, now, 0});
    p.add({u"C:\\convicted.exe", 4, now, 0});
    EXPECT_TRUE(p.remove(true, u"C:\\ended.exe", 3));       // the process ended: no mark
    EXPECT_TRUE(p.remove(false, u"C:\\convicted.exe", 4));  // a detection: mark cleared
    ASSERT_TRUE(halvo::testing::eventually([&] { return p.size() == 0 && marks.all().size() == 3; }, 10s, 10ms));
    std::vector<std::u16string> expired;
    for (auto& [add_mark, path] : marks.all())
        if (add_mark) expired.push_back(path);
    EXPECT_EQ(expired, (std::vector<std::u16string>{u"C:\\first.exe", u"C:\\second.exe"}));
    EXPECT_FALSE(marks.is_marked(u"C:\\convicted.exe"));
    EXPECT_FALSE(marks.is_marked(u"C:\\ended.exe"));
}

// The worker waits for the first record's deadline; once that record is removed it
// waits for the next one's. The first is removed long before its deadline (2 s of slack
// for a loaded machine); a worker that woke at it would mark b half a second early.
TEST(PendingBehaviourScans, RemovingTheFirstRecordMakesTheWorkerWaitForTheNext) {
    Marks marks;
    std::atomic<std::int64_t> marked_at{0};
    pending_kestrin_scans p(1h, [&](bool add_mark, const std::u16string& path) {
        marked_at = pending_kestrin_scans::now_ns();
        marks.marker()(add_mark, path);
    });
    const std::int64_t hour = std::chrono::nanoseconds(1h).count();
    const std::int64_t a_due = pending_kestrin_scans::now_ns() + std::chrono::nanoseconds(2s).count();
    const std::int64_t b_due = a_due + std::chrono::nanoseconds(500ms).count();
    p.add({u"C:\\a.exe", 1, a_due - hour, 0});
    p.add({u"C:\\b.exe", 2, b_due - hour, 0});
    EXPECT_TRUE(p.remove(true, u"C:\\a.exe", 1));
    ASSERT_TRUE(halvo::testing::eventually([&] { return marks.is_marked(u"C:\\b.exe"); }, 10s, 5ms));
    EXPECT_GE(marked_at.load(), b_due);  // b's own deadline, not a's
    EXPECT_FALSE(marks.is_marked(u"C:\\a.exe"));
}

// A detection report that arrives after the worker took the expired record and before
// it wrote the mark must win: the convicted image is not left "assumed clean".
TEST(PendingBehaviourScans, ADetectionBetweenExpiryAndMarkLeavesNoCleanMark) {
    Marks marks;
    std::atomic<int> expiries{0};
    {
        pending_kestrin_scans p(50ms, marks.marker());
        p.set_expiry_hook([&](const halvo::pending_kestrin_entry& e) {
            // The engine's report for the same image, from another thread, while the
            // worker holds the expired record.
            std::thread([&p, e] { EXPECT_FALSE(p.remove(false, e.path, e.process_id)); }).join();
            ++expiries;
        });
        add(p, u"C:\\bad.exe", 9);
        add(p, u"C:\\good.exe", 10);
        ASSERT_TRUE(halvo::testing::eventually([&] { return expiries.load() == 2; }, 10s, 5ms));
        ASSERT_TRUE(halvo::testing::eventually([&] { return marks.all().size() == 2; }, 10s, 5ms));
    }
    EXPECT_FALSE(marks.is_marked(u"C:\\bad.exe"));
    EXPECT_FALSE(marks.is_marked(u"C:\\good.exe"));
    EXPECT_EQ(marks.all(), (std::vector<std::pair<bool, std::u16string>>{{false, u"C:\\bad.exe"},
                                                                        {false, u"C:\\good.exe"}}));
}

TEST(PendingBehaviourScans, DestructionStopsAWaitingWorkerAtOnce) {
    Marks marks;
    const auto start = std::chrono::steady_clock::now();
    {
        pending_kestrin_scans p(1h, marks.marker());
        add(p, u"C:\\a.exe", 1);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(marks.all().empty());
}

}  // namespace pending_behaviour_test
