/*
 * Tests the generator that turns a changed entity of the story graph into a telemetry report.
 * Schedule marks an entity pending and queues one delayed task; once the delay is over, a pool
 * thread asks the selector, builds the report and sends it to the communicator, and the entity is
 * free to be scheduled again. The fixture replaces the clock, the selector and the receiver, so
 * that a test decides when a task falls due and what it finds. Teardown is tested with tasks
 * waiting and with one running. The last test uses the real story graph and real time.
 */
#include "reputation/provider/model/process/qbt_generator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include "reputation/provider/model/process/tests/report_sink.h"
#include "reputation/provider/model/story/tests/memory_graph.h"
#include "reputation/server/story/tests/story_fixture.h"
#include "testing/testing.h"

namespace qbt_generator_test {

using Rvn::QBTGenerator;

using Communicator = Rvn::testing::ReportSink;

// Selects what it is told to; a selection may be held until the test lets it go.
class Telemetry {
public:
    bool select(const NSystemGraph::TelemetryRecord& record, float& rate) {
        std::unique_lock lock(mutex);
        selecting = true;
        changed.notify_all();
        // The wait gives up the mutex while the selection is held; otherwise release could never
        // take it to end the hold.
        changed.wait(lock, [this] { return !hold; });
        // Comes back in the report as "rand":0.5, which shows that the selector's rate is used.
        rate = 0.5f;
        // A first byte of 0xEE is the tests' mark for an entity to be declined.
        return selecting_on && record[0] != 0xEE;
    }
    Rvn::RecordSelector selector() {
        // Captures this object, so it has to outlive the generator that holds the selector.
        return [this](const NSystemGraph::TelemetryRecord& r, float& rate) { return select(r, rate); };
    }
    // Returns once a task has entered the selector. The flag is never reset, so it serves one wait
    // per object.
    void wait_selecting() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [this] { return selecting; });
    }
    void release() {
        std::lock_guard lock(mutex);
        hold = false;
        changed.notify_all();
    }
    std::mutex mutex;
    std::condition_variable changed;
    bool hold = false, selecting = false, selecting_on = true;
};

// Time stands still until a test moves it, so no task falls due by itself. Atomic, because the
// queue reads it from another thread.
class FakeClock final : public Rvn::TaskQueue::Clock {
public:
    std::int64_t now_ns() override { return now.load(); }
    std::atomic<std::int64_t> now{1};
};

// Entities with a one-event story of their own (13 has none: an empty report).
struct Fixture {
    Fixture() {
        for (std::uint64_t id : {5, 6, 13}) graph->store().PutEntity(id, NSystemGraph::entity_image(0, 0, 0));
        // Events 105 and 106 belong to entities 5 and 6.
        for (std::uint64_t id : {5, 6}) graph->store().PutEvent(100 + id, NSystemGraph::event_image(id, id, 2));
    }
    Communicator communicator;
    Telemetry telemetry;
    std::shared_ptr<NSystemGraph::InMemorySystemGraph> graph = std::make_shared<NSystemGraph::InMemorySystemGraph>();
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();

    Rvn::QBTSettings settings(bool telemetry_on = true) {
        Rvn::QBTSettings s;
        s.story_graph = true;
        s.enable_telemetry = telemetry_on;
        s.telemetry_delay_s = 120;
        s.qbt_pruning_threshold = 7;
        s.report_attribute_ids = {0x2005A6, 0x2063A6};
        return s;
    }
    std::unique_ptr<QBTGenerator> make(bool telemetry_on = true) {
        return std::make_unique<QBTGenerator>(&communicator, graph, settings(telemetry_on), telemetry.selector(),
                                              Rvn::make_pool(3), clock);
    }
    void pass_delay(QBTGenerator& g) {
        // 120000 ms times 1000000 is 120 s in nanoseconds, the delay set above. The product does
        // not fit in 32 bits, hence the ll.
        clock->now += 120000ll * 1000000;
        // A later write lets the queue find the due task.
        g.Schedule(NSystemGraph::kInvalidNodeId + 999);
    }
};

TEST(QBTGenerator, OneTaskPerEntityUntilItRanThenReportSentWithFilters) {
    Fixture f;
    auto g = f.make();
    NSystemGraph::TelemetryRecord record{};
    record[2] = 1;
    f.graph->SetTelemetryRecord(5, record);
    g->Schedule(5);
    // The entity is already pending, so the second call adds no task.
    g->Schedule(5);
    EXPECT_FALSE(g->IsNotPending(5));
    EXPECT_EQ(g->waiting_tasks(), 1u);
    f.pass_delay(*g);
    // The report is made on a pool thread; the cleared pending state is the sign that it is done.
    ASSERT_TRUE(halvo::testing::eventually([&] { return g->IsNotPending(5); }));
    // The story of entity 5 with the selection's rate, through the privacy filter.
    auto sent = f.communicator.sent();
    ASSERT_EQ(sent.size(), 1u);
    // A match at position 0 checks how the text begins. The rest of the report may vary.
    EXPECT_EQ(sent[0].rfind("{\"version\":\"2.0\",\"context\":{\"target\":5,\"rand\":0.5,", 0), 0u) << sent[0];
    auto marks = f.graph->marks();
    EXPECT_NE(std::find(marks.begin(), marks.end(), std::pair<std::uint64_t, std::uint8_t>{5, 1}), marks.end());
    // The graph's mark is set to 1 while the entity is pending and put back to 0 at the end.
    EXPECT_EQ(marks.back(), (std::pair<std::uint64_t, std::uint8_t>{5, 0}));
    // A later write schedules again.
    g->Schedule(5);
    EXPECT_FALSE(g->IsNotPending(5));
}

TEST(QBTGenerator, DeclinedOrEmptyReportsSendNothingAndClearThePendingId) {
    Fixture f;
    auto g = f.make();
    NSystemGraph::TelemetryRecord declined{};
    declined[0] = 0xEE;
    f.graph->SetTelemetryRecord(6, declined);
    g->Schedule(6);
    g->Schedule(13);  // builds to an empty text
    f.pass_delay(*g);
    // The pending id must go even though nothing is sent, or later writes to these entities would
    // never be reported.
    ASSERT_TRUE(halvo::testing::eventually([&] { return g->IsNotPending(6) && g->IsNotPending(13); }));
    EXPECT_TRUE(f.communicator.sent().empty());
}

TEST(QBTGenerator, NothingScheduledWithoutStoryGraphTelemetry) {
    Fixture f;
    auto g = f.make(false);
    g->Schedule(5);
    EXPECT_TRUE(g->IsNotPending(5));
    EXPECT_EQ(g->waiting_tasks(), 0u);
}

TEST(QBTGenerator, DestroyedWithTasksWaitingSendsNothingAndReleasesTheCommunicator) {
    Fixture f;
    auto g = f.make();
    g->Schedule(5);
    g->Schedule(6);
    // More than one reference is out while the tasks wait, and all of them have to come back.
    EXPECT_GT(f.communicator.refs.load(), 1);
    g.reset();
    // The clock was never moved, so neither task was due; destruction drops them and gives back
    // their references.
    EXPECT_EQ(f.communicator.refs.load(), 0);
    EXPECT_TRUE(f.communicator.sent().empty());
}

// A real pool that lets the held report go only once teardown stops it.
class ReleasingPool final : public Rvn::IThreadPool {
public:
    explicit ReleasingPool(Telemetry& telemetry) : telemetry_(telemetry) {}
    bool Post(Rvn::IAsyncTask* task, bool owns) noexcept override { return pool_->Post(task, owns); }
    void Stop(bool wait) noexcept override {
        // Has to come before the pool is stopped: a stop that waits for the held task would
        // otherwise never return.
        telemetry_.release();
        pool_->Stop(wait);
    }
    void GetIdleCount(std::uint32_t* count) noexcept override { pool_->GetIdleCount(count); }
    bool OnWorker() const noexcept override { return pool_->OnWorker(); }

private:
    Telemetry& telemetry_;
    std::shared_ptr<Rvn::IThreadPool> pool_ = Rvn::make_pool(3);
};

// Teardown while a task runs: the destructor waits for it, and the task finishes with
// its own references.
TEST(QBTGenerator, DestroyedWhileATaskRunsWaitsForIt) {
    // Repeated because the order in which the threads meet differs from run to run.
    for (int round = 0; round < 20; ++round) {
        Fixture f;
        // Must be set before the task is queued, or the task could pass the selector before the
        // destructor starts.
        f.telemetry.hold = true;
        auto g = std::make_unique<QBTGenerator>(&f.communicator, f.graph, f.settings(), f.telemetry.selector(),
                                                std::make_shared<ReleasingPool>(f.telemetry), f.clock);
        g->Schedule(5);
        f.pass_delay(*g);
        // Makes sure that the destructor meets a running task and not one still waiting in the
        // queue.
        f.telemetry.wait_selecting();
        g.reset();
        // Once the generator is gone, its running task has finished its report.
        ASSERT_EQ(f.communicator.sent().size(), 1u) << round;
        ASSERT_EQ(f.communicator.refs.load(), 0) << round;
    }
}

// On the real story graph and the steady clock: the only report posted goes out once its
// delay has passed, with no later post to wake the queue, scrubbed by the privacy filter.
TEST(QBTGeneratorStoredGraph, LastReportGoesOutAfterItsDelayScrubbed) {
    story_test::HomeProfiles profiles;
    story_test::StoryGraph g;
    using story_test::wide;
    g.existing(1);
    g.file(story_test::kFileCreate, 1, u"C:\\home\\alice\\bin\\tool.exe",
           {{story_test::kName, wide(u"C:\\home\\alice\\x")}});
    std::uint64_t child =
        g.create_process(1, 2, u"C:\\home\\alice\\bin\\tool.exe",
                         {{story_test::kCmdLine, wide(u"tool.exe --user=alice --password=s3cret y abc")}});
    Communicator communicator;
    Rvn::QBTSettings settings;
    settings.story_graph = settings.enable_telemetry = true;
    settings.telemetry_delay_s = 1;
    settings.report_attribute_ids = {story_test::kName, story_test::kCmdLine};
    auto select = [](const NSystemGraph::TelemetryRecord&, float&) { return true; };
    // Neither pool nor clock is passed, so the generator uses its own, and the delay of 1 s is
    // real.
    QBTGenerator generator(&communicator, g.graph, settings, select);

    // Taken before Schedule, so the measured time cannot come out shorter than the delay.
    auto posted = std::chrono::steady_clock::now();
    generator.Schedule(child);
    ASSERT_TRUE(halvo::testing::eventually([&] { return !communicator.sent().empty(); }));
    EXPECT_GE(std::chrono::steady_clock::now() - posted, std::chrono::seconds(1));
    const std::string report = communicator.sent()[0];
    story_test::parse(report);
    // The selector leaves the rate alone, so this is the value it has by default.
    EXPECT_NE(report.find("\"rand\":1,"), std::string::npos);
    // Each backslash is doubled once for JSON and again for the C++ literal; the user's folder
    // name has been replaced.
    EXPECT_NE(report.find("C:\\\\home\\\\obfuscated\\\\bin\\\\tool.exe"), std::string::npos) << report;
    EXPECT_NE(report.find("<password-filtered>"), std::string::npos) << report;
    EXPECT_NE(report.find("0x352441C2,3 "), std::string::npos) << report;
    for (const char* personal : {"alice", "s3cret"}) EXPECT_EQ(report.find(personal), std::string::npos) << report;
    // Polled, since the report can be seen a moment before the pending id is cleared.
    EXPECT_TRUE(halvo::testing::eventually([&] { return generator.IsNotPending(child); }));
}

}  // namespace qbt_generator_test
