#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "host/trust/system_path.h"
#include "service/onaccess/scan_queue.h"
#include "testing/testing.h"
#include "service/onaccess/tests/onaccess_test_support.h"
#include "service/onaccess/tests/scan_queue_doubles.h"

namespace scan_queue_test {

using namespace std::chrono_literals;
using scan_queue_doubles::Answer;
using scan_queue_doubles::make_event;
using scan_queue_doubles::Mode;
using scan_queue_doubles::Rig;
namespace vk = halvo::verdict_kind;
constexpr std::uint32_t kNotCached = 99;

// One row: how each scanner answers, and what the event must end with.
struct OrderCase {
    const char* name;
    bool blocking;
    Answer ztk, engine, kestrin;
    bool infected;           // the last delivered verdict
    std::size_t deliveries;  // final handlings that reached the result queue
    std::uint32_t cached;    // verdict kind stored for the path, or kNotCached
};

const Answer clean99{Mode::Fast, 99};
const Answer engine_clean{Mode::Fast, 0};
const Answer not_scanned{Mode::Fast, 50};
const Answer detection{Mode::Fast, 1};

const OrderCase kOrders[] = {
    {"all clean", true, clean99, engine_clean, not_scanned, false, 1, vk::clean},
    {"all clean, direct", false, clean99, engine_clean, not_scanned, false, 1, vk::clean},
    {"final clean first ends early", true, {Mode::Fast, 99, true}, detection, detection, false, 1, vk::clean},
    {"static 50 after engine detection", true, not_scanned, detection, not_scanned, true, 1, vk::dirty},
    {"static 50 after engine detection, direct", false, not_scanned, detection, not_scanned, true, 1, vk::dirty},
    {"detection first, clean later", true, detection, engine_clean, clean99, true, 1, vk::dirty},
    {"slow within time-out", true, {Mode::Slow, 99, false, 30ms}, engine_clean, not_scanned, false, 1, vk::clean},
    {"late detection escalates", true, {Mode::Slow, 1, false, 400ms}, engine_clean, clean99, true, 2, vk::dirty},
    {"never-returning engine", true, clean99, {Mode::Never}, not_scanned, false, 1, kNotCached},
    {"silent scanner", true, {Mode::Silent}, engine_clean, clean99, false, 1, kNotCached},
    {"silent scanner, direct", false, {Mode::Silent}, engine_clean, clean99, false, 1, kNotCached},
    {"throwing engine", true, clean99, {Mode::Throw}, not_scanned, false, 1, kNotCached},
    {"throwing engine, direct", false, detection, {Mode::Throw}, not_scanned, true, 1, vk::dirty},
    {"engine error answer", false, clean99, {Mode::Error}, not_scanned, false, 1, kNotCached},
    {"might be dirty stays unknown", true, {Mode::Fast, 30}, engine_clean, not_scanned, false, 1, vk::unknown},
    {"might be trusted stays unknown", true, {Mode::Fast, 70}, engine_clean, not_scanned, false, 1, vk::unknown},
};

TEST(ScanQueueFlow, AnswerOrdersAndVerdicts) {
    for (const OrderCase& c : kOrders) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.ztk->answer(c.ztk);
        rig.engine->answer(c.engine);
        rig.kestrin->answer(c.kestrin);
        rig.ztk->set_timeout(150);
        rig.engine->set_timeout(150);
        rig.kestrin->set_timeout(150);
        ASSERT_TRUE(rig.start());
        const std::u16string path = rig.file("sample.exe");
        auto event = make_event(path, c.blocking);
        ASSERT_TRUE(event);
        ASSERT_TRUE(rig.queue.HandleFileEvent(event, true));
        ASSERT_TRUE(event->WaitForScanResult(nullptr, 10000));
        ASSERT_TRUE(rig.results->wait_for(c.deliveries));
        std::this_thread::sleep_for(20ms);  // a further (wrong) delivery would show here
        auto delivered = rig.results->snapshot();
        ASSERT_EQ(delivered.size(), c.deliveries);
        EXPECT_EQ(delivered.back().infected, c.infected);
        if (c.deliveries > 1) {
            EXPECT_FALSE(delivered.front().infected);  // escalation only
        }
        EXPECT_EQ(event->IsInfected(), c.infected);
        EXPECT_EQ(rig.cached_kind(path), c.cached);
    }
}

// What one scan of a file ends with, as far as anyone outside sees it.
struct ScanOutcome {
    std::uint32_t reputation = 0;
    bool infected = false;
    std::vector<std::pair<std::uint32_t, bool>> deliveries;
    std::uint32_t cached = kNotCached;
    std::vector<std::u16string> reports;  // telemetry and the other hooks, sorted
    std::vector<std::u16string> lines;    // the log, sorted (threads interleave)
    int engine_calls = 0;
};

ScanOutcome scan_once(const OrderCase& c, bool together, bool engine_ahead = false) {
    ScanOutcome out;
    onaccess_test_support::LogCapture log;
    Rig rig;
    rig.settings.start_independent_scanners_together = together;
    rig.settings.scan_engine_ahead = engine_ahead;
    rig.ztk->answer(c.ztk);
    rig.engine->answer(c.engine);
    rig.kestrin->answer(c.kestrin);
    rig.ztk->set_timeout(150);
    rig.engine->set_timeout(c.engine.mode == Mode::Never ? 40 : 150);
    rig.kestrin->set_timeout(150);
    EXPECT_TRUE(rig.start());
    const std::u16string path = rig.file("sample.exe");
    auto event = make_event(path, c.blocking);
    EXPECT_TRUE(event && rig.queue.HandleFileEvent(event, true));
    if (!event) return out;
    EXPECT_TRUE(event->WaitForScanResult(nullptr, 10000));
    EXPECT_TRUE(rig.results->wait_for(c.deliveries));
    // Every call that returns has returned (a never-returning one is left to its gate).
    const auto settled = [](auto& scanner, const Answer& a) { return a.mode == Mode::Never || scanner.in_flight() == 0; };
    EXPECT_TRUE(scan_queue_doubles::eventually([&] {
        return settled(*rig.ztk, c.ztk) && settled(*rig.engine, c.engine) && settled(*rig.kestrin, c.kestrin);
    }));
    std::this_thread::sleep_for(20ms);  // a further (wrong) delivery would show here
    out.reputation = event->GetFinalResult().reputation;
    out.infected = event->IsInfected();
    for (const auto& d : rig.results->snapshot()) out.deliveries.emplace_back(d.reputation, d.infected);
    out.cached = rig.cached_kind(path);
    {
        std::lock_guard l(rig.reports->m);
        out.reports = rig.reports->rows;
    }
    std::sort(out.reports.begin(), out.reports.end());
    for (const auto& line : log.lines()) {
        std::u16string text = line.text;  // the rig's folder is its own
        for (std::size_t at; (at = text.find(path)) != std::u16string::npos;) text.replace(at, path.size(), u"<file>");
        out.lines.push_back(scan_queue_doubles::number(line.level) + u" " + text);
    }
    std::sort(out.lines.begin(), out.lines.end());
    out.engine_calls = rig.engine->calls();
    return out;
}

// Scanners that read no other's answer start together, and their answers are handled in
// turn: every scan ends with the verdict, deliveries, stored verdict, notifications and
// log lines of the scan that starts each scanner after the one before. The same when the
// engine's scan starts ahead, beside the prescan.
TEST(ScanQueueFlow, ScannersStartedTogetherEndAsInTurn) {
    const Answer engine_not_scanned{Mode::Fast, 0, false, 0ms, nullptr, halvo::kEngineStatusNotScanned};
    const Answer slow_detection{Mode::Slow, 1, false, 100ms};
    std::vector<OrderCase> cases(std::begin(kOrders), std::end(kOrders));
    const OrderCase more[] = {
        {"convicted by the engine alone", true, not_scanned, detection, not_scanned, true, 1, vk::dirty},
        {"convicted by the static scanner", true, not_scanned, engine_clean, detection, true, 1, vk::dirty},
        {"not scanned by the engine", true, clean99, engine_not_scanned, not_scanned, false, 1, kNotCached},
        {"reputation scanner times out", true, {Mode::Never}, engine_clean, clean99, false, 1, kNotCached},
        {"slow detection, engine times out first", true, slow_detection, {Mode::Never}, not_scanned, true, 1,
         vk::dirty},
        {"final dirty first ends early", true, {Mode::Fast, 1, true}, engine_clean, clean99, true, 1, vk::dirty},
    };
    cases.insert(cases.end(), std::begin(more), std::end(more));
    for (const OrderCase& c : cases) {
        SCOPED_TRACE(c.name);
        const ScanOutcome in_turn = scan_once(c, false);
        EXPECT_EQ(in_turn.infected, c.infected);
        EXPECT_EQ(in_turn.cached, c.cached);
        for (const bool ahead : {false, true}) {
            SCOPED_TRACE(ahead ? "engine ahead" : "together");
            const ScanOutcome together = scan_once(c, true, ahead);
            EXPECT_EQ(together.reputation, in_turn.reputation);
            EXPECT_EQ(together.infected, in_turn.infected);
            EXPECT_EQ(together.deliveries, in_turn.deliveries);
            EXPECT_EQ(together.cached, in_turn.cached);
            EXPECT_EQ(together.reports, in_turn.reports);
            EXPECT_EQ(together.lines, in_turn.lines);
        }
    }
}

// The engine's scan starts beside the prescan. When the prescan decides (the trust scan
// trusts the file) its answer is never handled, even a detection; otherwise it is handled
// once, in its turn, whether it came before the scan selected the engine or after.
TEST(ScanQueueFlow, TheEnginesScanAheadIsTakenInItsTurnOrDropped) {
    const Answer slow_detection{Mode::Slow, 1, false, 50ms};
    const struct {
        const char* name;
        const char* file;
        Answer engine;
        bool done_first;  // the engine's scan ends before the trust scan answers
        int delivered;
        bool infected;
    } cases[] = {
        {"trusted, the engine's detection in first", "trusted.exe", detection, true, 0, false},
        {"trusted, the engine's detection after the answer", "trusted.exe", slow_detection, false, 0, false},
        {"scanned, the engine's detection held until taken", "new.exe", detection, true, 1, true},
        {"scanned, the engine still scanning when taken", "new.exe", slow_detection, false, 1, true},
        {"scanned, clean", "new.exe", engine_clean, true, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.settings.scan_engine_ahead = true;
        rig.ztk->answer(clean99);
        rig.engine->answer(c.engine);
        rig.kestrin->answer(not_scanned);
        if (c.done_first)
            rig.engine->on_trust = [&] {
                scan_queue_doubles::eventually(
                    [&] { return rig.engine->ahead_calls.load() == 1 && rig.engine->in_flight() == 0; });
            };
        ASSERT_TRUE(rig.start());
        auto event = make_event(rig.file(c.file), true);
        ASSERT_TRUE(event && rig.queue.HandleFileEvent(event, true));
        ASSERT_TRUE(event->WaitForScanResult(nullptr, 10000));
        ASSERT_TRUE(rig.results->wait_for(1));
        rig.queue.Shutdown();  // the scan's job, and with it the engine's call, ended
        EXPECT_EQ(rig.engine->delivered.load(), c.delivered);
        EXPECT_EQ(rig.rvn->engine_updates.load(), c.delivered);
        EXPECT_EQ(event->IsInfected(), c.infected);
        EXPECT_LE(rig.engine->calls(), 1);
        if (c.done_first) EXPECT_EQ(rig.engine->calls(), 1);
        const auto delivered = rig.results->snapshot();
        ASSERT_EQ(delivered.size(), 1u);
        EXPECT_EQ(delivered.back().infected, c.infected);
    }
}

// The final handling before the answer (the verdict's store, then the completion) runs on
// the thread of the scanner that answered last: the engine's answer, in before the
// reputation scanner's, is handled right after it on the reputation scanner's thread, never
// left for the scan's job thread to wake up to; one in after it is handled on the engine's
// thread. Either way in turn, once.
TEST(ScanQueueFlow, TheLastAnswerInFinishesTheScanOnItsOwnThread) {
    const struct {
        const char* name;
        Answer ztk, engine;
        bool engine_first;  // the engine's scan ends before the trust scan answers
        bool infected;
    } cases[] = {
        {"the engine's answer in first", {Mode::Slow, 99, false, 30ms}, engine_clean, true, false},
        {"the engine's detection in first", {Mode::Slow, 99, false, 30ms}, detection, true, true},
        {"the engine's answer in last", clean99, {Mode::Slow, 0, false, 80ms}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.settings.scan_engine_ahead = true;
        rig.settings.livgard_static_enabled = false;  // as shipped: no third scanner after them
        rig.ztk->answer(c.ztk);
        rig.engine->answer(c.engine);
        std::mutex m;
        std::thread::id ztk_thread, engine_thread;
        rig.ztk->on_scan = [&] {
            std::lock_guard l(m);
            ztk_thread = std::this_thread::get_id();
        };
        rig.engine->on_scan = [&] {
            std::lock_guard l(m);
            engine_thread = std::this_thread::get_id();
        };
        if (c.engine_first)
            rig.engine->on_trust = [&] {
                scan_queue_doubles::eventually(
                    [&] { return rig.engine->ahead_calls.load() == 1 && rig.engine->in_flight() == 0; });
            };
        ASSERT_TRUE(rig.start());
        auto event = make_event(rig.file("new.exe"), true);
        ASSERT_TRUE(event && rig.queue.HandleFileEvent(event, true));
        ASSERT_TRUE(event->WaitForScanResult(nullptr, 10000));
        ASSERT_TRUE(rig.results->wait_for(1));
        rig.queue.Shutdown();
        EXPECT_EQ(rig.engine->delivered.load(), 1);
        EXPECT_EQ(event->IsInfected(), c.infected);
        const auto delivered = rig.results->snapshot();
        ASSERT_EQ(delivered.size(), 1u);
        EXPECT_EQ(delivered.back().infected, c.infected);
        std::scoped_lock l(m, rig.cache->m);
        EXPECT_EQ(rig.cache->set_on, c.engine_first ? ztk_thread : engine_thread);
    }
}

// A new program's start begins the engine's scan of its image, and the image's open (its
// file job) takes that scan in the engine's turn instead of scanning again; a trusted image
// drops it unhandled, as the scan beside the prescan. An image changed between the start and
// the open is scanned again: the scan of its old bytes is dropped.
TEST(ScanQueueFlow, AProgramsStartScansTheImageItsOpenJudges) {
    const struct {
        const char* name;
        const char* file;
        bool changed;
        int scans;
        int delivered;
        bool infected;
    } cases[] = {
        {"unchanged", "new.exe", false, 1, 1, true},
        {"changed between the start and the open", "new.exe", true, 2, 1, true},
        {"trusted by the open's prescan", "trusted.exe", false, 1, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        halvo::testing::TempDir dir;
        const auto program = dir.path() / c.file;
        halvo::testing::write_file(program, "a new program");
        Rig rig;
        // The start ends unknown: a verdict it stored for the image would answer the open.
        rig.ztk->answer(not_scanned);
        rig.kestrin->answer(not_scanned);
        rig.engine->answer(detection);
        ASSERT_TRUE(rig.start());
        const std::u16string path = host::trust::system_path_from_linux(program).value();
        // As the bridge hands them in: each holds its own descriptor of the file.
        const auto hand_in = [&](std::uint32_t type) {
            onaccess_test_support::FakeSensorEvent sensor;
            sensor.object = path;
            sensor.type = type;
            auto e = std::make_shared<scan_queue_doubles::HeldEvent>(program);
            EXPECT_TRUE(e->Init(&sensor, nullptr, true));
            EXPECT_TRUE(rig.queue.HandleFileEvent(e, true));
            EXPECT_TRUE(e->WaitForScanResult(nullptr, 10000));
            return e;
        };
        auto start = hand_in(4);
        // Begun with the start, before anything opened the image; its answer is the open's.
        EXPECT_TRUE(scan_queue_doubles::eventually([&] { return rig.engine->calls() == 1; }));
        EXPECT_EQ(rig.engine->delivered.load(), 0);
        EXPECT_FALSE(start->IsInfected());
        if (c.changed) halvo::testing::write_changed(program, "another program");
        auto open = hand_in(6);
        rig.queue.Shutdown();  // every call ended
        EXPECT_EQ(rig.engine->calls(), c.scans);
        EXPECT_EQ(rig.engine->delivered.load(), c.delivered);
        EXPECT_EQ(rig.rvn->engine_updates.load(), c.delivered);
        EXPECT_EQ(open->IsInfected(), c.infected);
    }
}

// The reputation module's finish of a judged file follows the answer; a detection's comes
// before it (its repair may clear the record).
TEST(ScanQueueFlow, TheModulesFinishFollowsACleanAnswer) {
    const struct {
        const char* name;
        Answer engine;
        int answered_first;
    } cases[] = {
        {"clean", engine_clean, 1},
        {"detection", detection, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.ztk->answer(not_scanned);
        rig.engine->answer(c.engine);
        rig.kestrin->answer(not_scanned);
        ASSERT_TRUE(rig.start());
        auto event = make_event(rig.file("new.exe"), true, 6);  // a section: an image opened
        ASSERT_TRUE(event && rig.queue.HandleFileEvent(event, true));
        ASSERT_TRUE(event->WaitForScanResult(nullptr, 10000));
        rig.queue.Shutdown();
        EXPECT_EQ(rig.rvn->finalized.load(), 1);
        EXPECT_EQ(rig.rvn->finalized_answered.load(), c.answered_first);
    }
}

// A custom scan's file is scanned by the engine in its turn only.
TEST(ScanQueueFlow, ACustomScansFileIsNotScannedAhead) {
    struct OnDemandEvent : halvo::PyxFileSensorEvent {
        std::uint32_t GetSource() const override { return 1; }
    };
    Rig rig;
    rig.settings.scan_engine_ahead = true;
    rig.ztk->answer(clean99);
    rig.engine->answer(detection);
    ASSERT_TRUE(rig.start());
    auto e = std::make_shared<OnDemandEvent>();
    ASSERT_TRUE(e->Init(rig.file("new.exe"), 1));
    ASSERT_TRUE(rig.queue.HandleFileEvent(e, true));
    ASSERT_TRUE(e->WaitForScanResult(nullptr, 10000));
    rig.queue.Shutdown();
    EXPECT_EQ(rig.engine->ahead_calls.load(), 0);
    EXPECT_EQ(rig.engine->calls(), 1);
    EXPECT_TRUE(e->IsInfected());
}

// The reputation scanner and the engine start together on a file: here the reputation
// scanner answers only once the engine's scan began, within its time-out only when both run
// at once. A process's scanners still start one after the other (the behaviour static
// scanner reads the cloud's hint the reputation answer brings).
TEST(ScanQueueFlow, IndependentScannersOfAFileStartTogether) {
    const struct {
        const char* name;
        bool together;
        std::uint32_t type;
        bool ztk_in_time;
    } cases[] = {
        {"file, together", true, 1, true},
        {"file, in turn", false, 1, false},
        {"process, together", true, 4, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Outlives the rig: a scanner that timed out still reads it until the rig joins it.
        std::atomic<bool> other_began{false};
        Rig rig;
        rig.settings.start_independent_scanners_together = c.together;
        rig.ztk->answer(clean99);
        rig.engine->answer(engine_clean);
        rig.kestrin->answer(not_scanned);
        rig.ztk->set_timeout(300);
        // A process's scanners have no engine: the static scanner is the one after (the
        // engine's scan of a start's image, for the image's open, is none of them).
        if (c.type != 4) rig.engine->on_scan = [&] { other_began = true; };
        rig.kestrin->on_scan = [&] { other_began = true; };
        rig.ztk->on_scan = [&] {
            scan_queue_doubles::eventually([&] { return other_began.load(); });
        };
        ASSERT_TRUE(rig.start());
        auto event = make_event(rig.file("sample.exe"), true, c.type);
        ASSERT_TRUE(event && rig.queue.HandleFileEvent(event, true));
        ASSERT_TRUE(rig.results->wait_for(1));
        EXPECT_EQ(rig.reports->count(u"scan error Ztk Scanner FileScan 1460"), c.ztk_in_time ? 0 : 1);
    }
}

TEST(ScanQueueFlow, RefusedEventsCompleteWithoutDetection) {
    onaccess_test_support::LogCapture logs;
    Rig rig;
    auto early = make_event(u"C:\\a.exe", true);
    EXPECT_FALSE(rig.queue.HandleFileEvent(early, true));
    EXPECT_EQ(logs.count(u"ScanQueue not yet ready for 'C:\\a.exe'"), 1);
    EXPECT_TRUE(early->WaitForScanResult(nullptr, 0));
    EXPECT_FALSE(early->IsInfected());

    rig.engine->answer(detection);
    ASSERT_TRUE(rig.start());
    rig.queue.Shutdown();
    auto late = make_event(u"C:\\b.exe", true);
    EXPECT_FALSE(rig.queue.HandleFileEvent(late, false));
    EXPECT_TRUE(late->WaitForScanResult(nullptr, 0));
    EXPECT_FALSE(late->IsInfected());
    EXPECT_EQ(rig.engine->calls(), 0);
}

TEST(ScanQueueFlow, HungScannerCannotTakeThePool) {
    Rig rig;
    rig.settings.pool_size = 8;
    rig.engine->answer({Mode::Never});
    rig.engine->set_timeout(20);
    rig.ztk->answer(clean99);
    rig.kestrin->answer(not_scanned);
    ASSERT_TRUE(rig.start());
    ASSERT_EQ(rig.queue.hung_job_limit(), 2u);

    std::vector<std::shared_ptr<halvo::PyxFileSensorEvent>> events;
    for (int i = 0; i < 24; ++i) {
        events.push_back(make_event(u"C:\\hung\\" + std::u16string(1, u'a' + i) + u".exe", true));
        ASSERT_TRUE(rig.queue.HandleFileEvent(events.back(), i % 2 == 0));
    }
    for (auto& e : events) ASSERT_TRUE(e->WaitForScanResult(nullptr, 10000));
    EXPECT_LE(rig.engine->max_in_flight(), 2);
    EXPECT_LE(rig.engine->calls(), 2);
    for (auto& e : events) EXPECT_EQ(rig.cached_kind(e->GetObjectPath()), kNotCached);

    // Once the hung calls end, the engine scans again.
    rig.engine->gate().release();
    rig.engine->answer(detection);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    bool convicted = false;
    for (int i = 0; !convicted && std::chrono::steady_clock::now() < deadline; ++i) {
        auto e = make_event(u"C:\\after\\" + std::u16string(1, u'a' + i % 26) + u".exe", true);
        ASSERT_TRUE(rig.queue.HandleFileEvent(e, true));
        ASSERT_TRUE(e->WaitForScanResult(nullptr, 10000));
        convicted = e->IsInfected();
        if (!convicted) std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(convicted);
}

// Runs `f` on a thread of its own and waits for it at most `limit`; true when it ended.
// A `f` that did not end is left to finish once the test releases what holds it.
template <class F>
bool ends_within(F f, std::chrono::milliseconds limit, std::shared_ptr<std::thread>& runner) {
    auto done = std::make_shared<scan_queue_doubles::Gate>();
    runner = std::make_shared<std::thread>([f, done] {
        f();
        done->release();
    });
    std::unique_lock l(done->m);
    return done->cv.wait_for(l, limit, [&] { return done->open; });
}

TEST(ScanQueueFlow, NeverReturningScannerOfNonBlockingEventsIsBounded) {
    onaccess_test_support::LogCapture logs;
    Rig rig;
    rig.settings.pool_size = 8;
    rig.engine->answer({Mode::Never});
    rig.engine->set_timeout(20);
    rig.ztk->answer(clean99);
    rig.kestrin->answer(not_scanned);
    ASSERT_TRUE(rig.start());

    // Far more non-blocking events than the pool has threads: each is decided once the
    // engine's time-out passed, none waits on the hung calls.
    std::vector<std::shared_ptr<halvo::PyxFileSensorEvent>> events;
    for (int i = 0; i < 32; ++i) {
        events.push_back(make_event(u"C:\\direct\\" + std::u16string(1, u'a' + i % 26) + u".exe", false));
        ASSERT_TRUE(rig.queue.HandleFileEvent(events.back(), i % 2 == 0));
    }
    for (auto& e : events) {
        ASSERT_TRUE(e->WaitForScanResult(nullptr, 10000));
        EXPECT_FALSE(e->IsInfected());
        EXPECT_EQ(rig.cached_kind(e->GetObjectPath()), kNotCached);
    }
    EXPECT_LE(rig.engine->calls(), 2);
    // The hung calls' threads were replaced: the runner is at full strength.
    EXPECT_EQ(rig.queue.scanner_runner().abandoned(), static_cast<std::uint32_t>(rig.engine->calls()));
    EXPECT_EQ(rig.queue.scanner_runner().threads(), 8u);
    EXPECT_EQ(logs.count_containing(u"its thread is left to it and replaced"), rig.engine->calls());
    EXPECT_GE(rig.reports->count(u"scan error RIRiduda FileScan 1460"), 1);

    // Shutting down is not held by the hung calls either.
    std::shared_ptr<std::thread> stopper;
    const bool stopped = ends_within([&rig] { rig.queue.Shutdown(); }, 10000ms, stopper);
    rig.engine->gate().release();
    stopper->join();
    EXPECT_TRUE(stopped);
}

TEST(ScanQueueFlow, VerdictCacheAdvisesButNeverConvicts) {
    struct Case {
        const char* name;
        std::uint32_t seeded;  // kind stored before the scan
        std::uint64_t request_flags;
        bool engine_detects;
        bool infected;
        int engine_calls;
    };
    const Case cases[] = {
        {"clean PE file trusted from the cache", vk::clean, 0, true, false, 0},
        {"dirty PE file is scanned again", vk::dirty, 0, false, false, 1},
        {"clean non-PE file answered by the cache", vk::clean, halvo::request_bits::not_pe, true, false, 0},
        {"dirty non-PE file goes to the engine", vk::dirty, halvo::request_bits::not_pe, false, false, 1},
        {"dirty non-PE file convicted by the engine", vk::dirty, halvo::request_bits::not_pe, true, true, 1},
        // An unknown verdict is no clean one: the engine still judges the file.
        {"unknown non-PE file goes to the engine", vk::unknown, halvo::request_bits::not_pe, false, false, 1},
        {"unknown non-PE file convicted by the engine", vk::unknown, halvo::request_bits::not_pe, true, true, 1},
        {"unknown PE file is scanned", vk::unknown, 0, true, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        const std::u16string path = u"C:\\cache\\file.bin";
        rig.cache->kinds[path] = c.seeded;
        rig.engine->answer(c.engine_detects ? detection : engine_clean);
        rig.ztk->answer(not_scanned);
        rig.kestrin->answer(not_scanned);
        ASSERT_TRUE(rig.start());
        auto e = make_event(path, true);
        e->SetRequestFlags(c.request_flags);
        ASSERT_TRUE(rig.queue.HandleFileEvent(e, true));
        ASSERT_TRUE(e->WaitForScanResult(nullptr, 10000));
        ASSERT_TRUE(rig.results->wait_for(1));
        EXPECT_EQ(e->IsInfected(), c.infected);
        EXPECT_EQ(rig.engine->calls(), c.engine_calls);
    }
}

// What the queue stores as a verdict reads back no more certain than it was: a file the
// engine alone found clean (reputation 0, stored as unknown) is scanned again next time.
TEST(ScanQueueFlow, VerdictCacheRoundTripKeepsUnknownUnknown) {
    const struct {
        const char* name;
        std::uint64_t request_flags;
    } cases[] = {{"non-PE file", halvo::request_bits::not_pe}, {"PE file", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.engine->answer(engine_clean);
        rig.ztk->answer(not_scanned);
        rig.kestrin->answer(not_scanned);
        ASSERT_TRUE(rig.start());
        const std::u16string path = rig.file("twice.bin");
        for (int access = 1; access <= 2; ++access) {
            auto e = make_event(path, true);
            e->SetRequestFlags(c.request_flags);
            ASSERT_TRUE(rig.queue.HandleFileEvent(e, true));
            ASSERT_TRUE(e->WaitForScanResult(nullptr, 10000));
            ASSERT_TRUE(rig.results->wait_for(static_cast<std::size_t>(access)));
            EXPECT_FALSE(e->IsInfected());
            EXPECT_EQ(rig.cached_kind(path), vk::unknown);
            EXPECT_EQ(rig.engine->calls(), access);
        }
    }
}

// A waiting open is released only once its verdict is stored: the opener may write the
// file at once, and the erase that write causes must find the verdict there, not have it
// stored afterwards against the new content. Clean and dirty, with a slow store.
TEST(ScanQueueFlow, TheVerdictIsStoredBeforeTheWaitingOpenIsReleased) {
    for (const bool infected : {false, true}) {
        SCOPED_TRACE(infected ? "detection" : "clean");
        Rig rig;
        rig.cache->set_delay = 100ms;
        rig.ztk->answer(clean99);
        rig.engine->answer(infected ? detection : engine_clean);
        rig.kestrin->answer(not_scanned);
        ASSERT_TRUE(rig.start());
        const std::u16string path = rig.file("written.exe");
        auto e = make_event(path, true);
        ASSERT_TRUE(rig.queue.HandleFileEvent(e, true));
        ASSERT_TRUE(e->WaitForScanResult(nullptr, 10000));
        EXPECT_EQ(rig.cached_kind(path), infected ? vk::dirty : vk::clean);
        EXPECT_EQ(e->IsInfected(), infected);
    }
}

// An engine answer that judged nothing (past its limits, refused, failed, no engine) leaves
// no verdict: nothing is stored, the reputation module is not told it (it would keep its
// own verdict of the file built on it), and the run is marked incomplete, which keeps the
// sensor bridge from marking the file clean or caching it as a known unknown. A trust scan
// that got no answer is not the engine's "unknown" either: the module is not told it.
TEST(ScanQueueFlow, NotScannedAnswerLeavesNoVerdict) {
    const Answer unjudged{Mode::Fast, 0, false, 0ms, nullptr, halvo::kEngineStatusNotScanned};
    const Answer judged{Mode::Fast, 0, false, 0ms, nullptr, halvo::kEngineStatusJudged};
    const struct {
        const char* name;
        std::uint64_t request_flags;
        Answer engine;
        bool blocking;
        std::uint32_t cached;
        bool incomplete;
        bool trust_fails = false;
    } cases[] = {
        {"PE file, others clean", 0, unjudged, true, kNotCached, true},
        {"PE file, others clean, direct", 0, unjudged, false, kNotCached, true},
        {"non-PE file, engine only", halvo::request_bits::not_pe, unjudged, true, kNotCached, true},
        {"PE file, engine call failed", 0, Answer{Mode::Error}, true, kNotCached, true},
        {"PE file judged by the engine", 0, judged, true, vk::clean, false},
        {"engine down: trust scan and engine call failed", 0, Answer{Mode::Error}, true, kNotCached, true, true},
        {"trust scan failed, file judged by the engine", 0, judged, true, vk::clean, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.engine->answer(c.engine);
        if (c.trust_fails) rig.engine->trust = {};
        rig.ztk->answer(clean99);
        rig.kestrin->answer(not_scanned);
        ASSERT_TRUE(rig.start());
        const std::u16string path = rig.file("archive.exe");
        auto e = make_event(path, c.blocking);
        e->SetRequestFlags(c.request_flags);
        ASSERT_TRUE(rig.queue.HandleFileEvent(e, true));
        ASSERT_TRUE(e->WaitForScanResult(nullptr, 10000));
        ASSERT_TRUE(rig.results->wait_for(1));
        EXPECT_FALSE(e->IsInfected());
        EXPECT_EQ(rig.engine->calls(), 1);
        EXPECT_EQ(rig.cached_kind(path), c.cached);
        EXPECT_EQ(rig.rvn->engine_updates.load(), c.incomplete ? 0 : 1);
        // A non-PE file gets no trust scan.
        EXPECT_EQ(rig.rvn->trust_updates.load(), c.trust_fails || c.request_flags ? 0 : 1);
        std::lock_guard lock(e->RunState().mutex);
        EXPECT_EQ(e->RunState().incomplete, c.incomplete);
    }
}

// The reputation module's answer to each scanner's records is the answer the verdict is
// made of: it may convict what every scanner passed, and its final trusted answer is what
// the verdict cache keeps.
TEST(ScanQueueFlow, TheReputationModulesConclusionIsTheVerdict) {
    const struct {
        const char* name;
        halvo::rvn_module_result module;
        Answer ztk;
        bool infected;
        std::uint32_t cached;
        const char16_t* logged;
        Answer engine = engine_clean;
    } cases[] = {
        {"convicts what every scanner passed", {.scanner_ids = {4113}, .reputation = 1}, clean99, true, vk::dirty,
         u"rvn_consolidated_rep: 1,"},
        // Settled by its answer to the trust scan's record, before any scanner runs.
        {"final trusted", {.scanner_ids = {4241}, .final = true, .reputation = 99}, not_scanned, false, vk::clean,
         nullptr},
        // An unknown conclusion never clears what a scanner convicted.
        {"keeps a scanner's conviction", {.scanner_ids = {4113}, .reputation = 50}, clean99, true, vk::dirty,
         nullptr, detection},
        {"keeps a scanner's clean judgement", {.scanner_ids = {4113}, .reputation = 50}, clean99, false, vk::clean,
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        onaccess_test_support::LogCapture logs;
        Rig rig;
        rig.rvn->module_answer = c.module;
        rig.ztk->answer(c.ztk);
        rig.engine->answer(c.engine);
        rig.kestrin->answer(not_scanned);
        ASSERT_TRUE(rig.start());
        const std::u16string path = rig.file("judged.exe");
        auto e = make_event(path, true);
        ASSERT_TRUE(rig.queue.HandleFileEvent(e, true));
        ASSERT_TRUE(e->WaitForScanResult(nullptr, 10000));
        ASSERT_TRUE(rig.results->wait_for(1));
        EXPECT_EQ(e->IsInfected(), c.infected);
        EXPECT_EQ(rig.cached_kind(path), c.cached);
        if (c.logged) EXPECT_EQ(logs.count_containing(c.logged), 3);
    }
}

// The engine's scan may have begun beside the prescan: it answers nothing.
TEST(ScanQueueFlow, TrustScanSettlesWithoutScanners) {
    for (const bool ahead : {false, true}) {
        SCOPED_TRACE(ahead ? "engine ahead" : "engine in turn");
        Rig rig;
        rig.settings.scan_engine_ahead = ahead;
        rig.engine->answer(detection);
        ASSERT_TRUE(rig.start());
        const std::u16string path = rig.file("trusted.exe");
        auto e = make_event(path, true);
        ASSERT_TRUE(rig.queue.HandleFileEvent(e, false));
        ASSERT_TRUE(rig.results->wait_for(1));
        rig.queue.Shutdown();
        EXPECT_EQ(e->GetReputation(), 99u);
        EXPECT_EQ(rig.engine->delivered.load(), 0);
        EXPECT_EQ(rig.engine->calls(), ahead ? rig.engine->ahead_calls.load() : 0);
        EXPECT_EQ(rig.cached_kind(path), vk::clean);
    }
}

TEST(ScanQueueFlow, TrustScanFilterCountsElfImagesAsExecutables) {
    halvo::testing::TempDir dir;
    halvo::testing::write_file(dir.path() / "tool", std::string("\x7f" "ELF", 4) + std::string(60, '\1'));
    halvo::testing::write_file(dir.path() / "notes.txt", std::string(60, 'a'));
    Rig rig;
    rig.settings.enable_trust_scan_filter = true;
    ASSERT_TRUE(rig.start());
    for (const char* name : {"tool", "notes.txt"}) {
        auto e = make_event(host::trust::system_path_from_linux(dir.path() / name).value(), true);
        ASSERT_TRUE(rig.queue.HandleFileEvent(e, true));
        ASSERT_TRUE(e->WaitForScanResult(nullptr, 10000));
    }
    EXPECT_EQ(rig.engine->trust_calls.load(), 1);
}

// The trust scan judges the file the access opened: it gets the event's descriptor.
TEST(ScanQueueFlow, TrustScanIsHandedTheEventsDescriptor) {
    halvo::testing::TempDir dir;
    halvo::testing::write_file(dir.path() / "setup.exe", std::string(64, 'a'));
    Rig rig;
    ASSERT_TRUE(rig.start());
    onaccess_test_support::FakeSensorEvent sensor;
    sensor.object = host::trust::system_path_from_linux(dir.path() / "setup.exe").value();
    sensor.type = 1;
    auto e = std::make_shared<scan_queue_doubles::HeldEvent>(dir.path() / "setup.exe");
    ASSERT_TRUE(e->Init(&sensor, nullptr, true));
    ASSERT_GE(e->GetObjectDescriptor(), 0);
    ASSERT_TRUE(rig.queue.HandleFileEvent(e, true));
    ASSERT_TRUE(e->WaitForScanResult(nullptr, 10000));
    ASSERT_EQ(rig.engine->trust_calls.load(), 1);
    EXPECT_EQ(rig.engine->trust_fd.load(), e->GetObjectDescriptor());
}

TEST(ScanQueueFlow, ProcessEventCompletesOnFirstCertainAnswer) {
    Rig rig;
    rig.ztk->answer(clean99);
    rig.kestrin->answer({Mode::Never});
    ASSERT_TRUE(rig.start());
    auto e = make_event(u"C:\\bin\\proc.exe", false, 4);
    ASSERT_TRUE(rig.queue.HandleFileEvent(e, true));
    ASSERT_TRUE(e->WaitForScanResult(nullptr, 10000));
    EXPECT_EQ(e->GetReputation(), 99u);
    EXPECT_EQ(rig.kestrin->calls(), 0);
}

TEST(ScanQueueFlow, NonBlockingDetectionsPassTheInfectedPEFilter) {
    Rig rig;
    rig.settings.oas_scan_timeout_ms = 0;
    rig.filter = std::make_shared<halvo::InfectedPEFilter>();
    rig.filter->set_limits(100, 50);
    rig.engine->answer(detection, u"bad");
    rig.ztk->answer(not_scanned);
    rig.kestrin->answer(not_scanned);
    ASSERT_TRUE(rig.start());
    auto bad = make_event(u"C:\\m\\bad.exe", false);
    auto twin = make_event(u"C:\\m\\bad.exe", false);
    auto good = make_event(u"C:\\m\\good.exe", false);
    for (auto& e : {bad, twin, good}) ASSERT_TRUE(rig.queue.HandleFileEvent(e, false));
    // The clean event is delivered at once, the two convictions of one item once.
    ASSERT_TRUE(rig.results->wait_for(2));
    std::this_thread::sleep_for(150ms);  // past the window: a further delivery would show here
    auto delivered = rig.results->snapshot();
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[0].infected + delivered[1].infected, 1);
}

TEST(ScanQueueSetup, ScannerListsFollowTheSwitches) {
    struct Case {
        bool ztk, livgard_static, deep;
        std::vector<halvo::scanner_type> files, processes;
    };
    using T = halvo::scanner_type;
    const Case cases[] = {
        {true, true, true, {T::Ztk, T::RiRiduda, T::KestrinStatic}, {T::Ztk, T::KestrinStatic}},
        {false, true, false, {T::RiRiduda}, {T::KestrinStatic}},
        {true, false, true, {T::Ztk, T::RiRiduda}, {T::Ztk}},
    };
    for (const Case& c : cases) {
        Rig rig;
        rig.switches.ZtkScanEnabled = c.ztk;
        rig.switches.deep_detection_enabled = c.deep;
        rig.settings.livgard_static_enabled = c.livgard_static;
        ASSERT_TRUE(rig.start());
        std::vector<T> files, processes;
        for (auto& e : rig.queue.file_scanners()) files.push_back(e.first);
        for (auto& e : rig.queue.process_scanners()) processes.push_back(e.first);
        EXPECT_EQ(files, c.files);
        EXPECT_EQ(processes, c.processes);
    }
}

TEST(ScanQueueSetup, PoolBoundsStartAndRequiredParts) {
    const std::pair<std::int32_t, std::uint32_t> pools[] = {{4, 8}, {64, 64}};
    for (auto [size, maximum] : pools) {
        Rig rig;
        rig.settings.pool_size = size;
        ASSERT_TRUE(rig.start());
        EXPECT_EQ(rig.queue.pool_minimum(), 8u);
        EXPECT_EQ(rig.queue.pool_maximum(), maximum);
    }

    onaccess_test_support::LogCapture logs;
    {
        Rig rig;
        ASSERT_TRUE(rig.start());
        EXPECT_EQ(rig.rvn->inits.load(), 1);
        EXPECT_EQ(rig.queue.Start(), 0u);
        EXPECT_EQ(logs.count(u"Already started"), 1);
    }
    {
        Rig rig;
        rig.rvn = nullptr;  // the reputation component is required
        EXPECT_FALSE(rig.start());
        EXPECT_EQ(logs.count(u"Can't get RVN component"), 1);
    }
    {
        Rig rig;
        rig.subscriber->refuse = u"kol.stop_rootkit_scan";
        EXPECT_FALSE(rig.start());
        EXPECT_EQ(logs.count(u"Could not listen for RootKit stop scan"), 1);
    }
    {
        Rig rig;
        rig.engine->start_status = 5;
        EXPECT_FALSE(rig.start());
        EXPECT_EQ(logs.count(u"RiRiduda failed to start with 5"), 1);
    }
    {
        Rig rig;
        halvo::scan_queue_parts parts;
        parts.rvn = rig.rvn;
        parts.ztk = rig.ztk;
        parts.result_queue = rig.results;
        parts.subscriber = rig.subscriber;
        EXPECT_FALSE(rig.queue.initialize_impl(std::move(parts), rig.switches, rig.settings));
        EXPECT_EQ(logs.count(u"Could not load AVEngine scanner"), 1);
    }
    {
        // The reputation scanner is a required part while it is switched on.
        Rig rig;
        halvo::scan_queue_parts parts;
        parts.rvn = rig.rvn;
        parts.engine = rig.engine;
        parts.result_queue = rig.results;
        parts.subscriber = rig.subscriber;
        EXPECT_FALSE(rig.queue.initialize_impl(std::move(parts), rig.switches, rig.settings));
        EXPECT_EQ(logs.count(u"Couldn't get ZTK file scanner component"), 1);
    }
}

// A reputation component that does not start stops the queue; a reputation scanner the
// component cannot bind (its library did not load) is left out and the queue scans on.
TEST(ScanQueueSetup, ReputationStartAndAnUnboundReputationScanner) {
    onaccess_test_support::LogCapture logs;
    {
        Rig rig;
        rig.rvn->init_answer = false;
        EXPECT_FALSE(rig.start());
        EXPECT_EQ(logs.count(u"Failed to initialize RVN"), 1);
    }
    {
        Rig rig;
        rig.rvn->ztk_answer = false;
        ASSERT_TRUE(rig.start());
        EXPECT_EQ(logs.count(u"Failed to initialize ZTK via RVN"), 1);
        for (const auto& entry : rig.queue.file_scanners()) EXPECT_NE(entry.first, halvo::scanner_type::Ztk);
        for (const auto& entry : rig.queue.process_scanners()) EXPECT_NE(entry.first, halvo::scanner_type::Ztk);
        EXPECT_FALSE(rig.queue.file_scanners().empty());
    }
}

// A requester that answers the moment the result is out, before the scan's thread goes
// on: the watch of the start still comes before what the answer hands on.
TEST(ScanQueueFlow, AStartsWatchComesBeforeWhatItsAnswerHandsOn) {
    struct AnsweredAtOnce final : halvo::PyxFileSensorEvent {
        halvo::ScanQueue* queue = nullptr;
        std::weak_ptr<AnsweredAtOnce> self;
        std::mutex m;
        std::condition_variable cv;
        std::vector<std::string> steps;
        void step(const std::string& s) {
            std::lock_guard l(m);
            steps.push_back(s);
            cv.notify_all();
        }
        bool answered = false;
        void OnFinalScanResult(const halvo::ScanResult& result) override {
            halvo::PyxFileSensorEvent::OnFinalScanResult(result);
            if (std::exchange(answered, true)) return;  // the requester answers once
            queue->answered(self.lock(), [this] { step("hand-over"); });
            // The scan's thread goes on only once the answer's work ran.
            std::unique_lock l(m);
            cv.wait_for(l, 10s, [&] { return !steps.empty() && steps.back() == "hand-over"; });
        }
    };
    Rig rig;
    rig.ztk->answer({Mode::Fast, 30});
    rig.kestrin->answer({Mode::Fast, 30});
    ASSERT_TRUE(rig.start());
    onaccess_test_support::FakeSensorEvent sensor;
    sensor.object = u"C:\\bin\\unknown.exe";
    sensor.type = 4;
    auto e = std::make_shared<AnsweredAtOnce>();
    ASSERT_TRUE(e->Init(&sensor, nullptr, true));
    e->queue = &rig.queue;
    e->self = e;
    e->SetOnline(true);
    e->SetActionMask(e->GetActionMask() | halvo::action_bits::behaviour_monitoring);
    rig.kestrin->on_monitor = [&] { e->step("watch"); };
    {
        std::lock_guard l(e->RunState().mutex);
        e->RunState().answer_awaited = true;
    }
    ASSERT_TRUE(rig.queue.HandleFileEvent(e, true));
    std::unique_lock l(e->m);
    const auto both = [&] {
        return std::count(e->steps.begin(), e->steps.end(), "watch") && std::count(e->steps.begin(), e->steps.end(), "hand-over");
    };
    ASSERT_TRUE(e->cv.wait_for(l, 10s, both)) << testing::PrintToString(e->steps);
    EXPECT_EQ(std::vector<std::string>(e->steps.begin(), e->steps.begin() + 2),
              (std::vector<std::string>{"watch", "hand-over"}));
}

}  // namespace scan_queue_test
