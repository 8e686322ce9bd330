#include "reputation/provider/model/process/qbt_generator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include "reputation/provider/model/story/tests/memory_graph.h"
#include "testing/testing.h"

namespace qbt_generator_test {

using Rvn::QBTGenerator;

class Communicator final : public rvn_provider::IServerCommunication {
public:
    std::uint32_t AddRef() override { return ++refs; }
    std::uint32_t Release() override { return --refs; }
    std::uint32_t Reconfigure(const void*) override { return 0; }
    std::uint32_t LookupUrl(const char16_t*, std::uint32_t*, std::uint32_t*) override { return 1; }
    void SendReport(const std::string& json) override {
        std::lock_guard lock(mutex);
        reports.push_back(json);
    }
    std::vector<std::string> sent() {
        std::lock_guard lock(mutex);
        return reports;
    }
    std::atomic<int> refs{0};
    std::mutex mutex;
    std::vector<std::string> reports;
};

// Selects what it is told to; a report may be held until the test lets it go.
class Telemetry final : public rvn_provider::IServerClientSeam {
public:
    void* create_scanner() override { return nullptr; }
    bool select_by_reputation(const NSystemGraph::TelemetryRecord& record, double& rate) override {
        rate = 0.5;
        return select && record[0] != 0xEE;
    }
    std::string build_story_graph_report(NSystemGraph::CSystemGraph&, std::uint64_t entity, double rate,
                                         std::int64_t pruning, const rvn_provider::GraphFilterPII& filter) override {
        {
            std::unique_lock lock(mutex);
            building = true;
            changed.notify_all();
            changed.wait(lock, [this] { return !hold; });
            last_filter = filter;
            last_pruning = pruning;
            last_rate = rate;
        }
        return entity == 13 ? std::string() : "{\"entity\":" + std::to_string(entity) + "}";
    }
    void wait_building() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [this] { return building; });
    }
    void release() {
        std::lock_guard lock(mutex);
        hold = false;
        changed.notify_all();
    }
    std::atomic<bool> select{true};
    std::mutex mutex;
    std::condition_variable changed;
    bool hold = false, building = false;
    rvn_provider::GraphFilterPII last_filter;
    std::int64_t last_pruning = 0;
    double last_rate = 0;
};

class FakeClock final : public Rvn::TaskQueue::Clock {
public:
    std::int64_t now_ns() override { return now.load(); }
    std::atomic<std::int64_t> now{1};
};

struct Fixture {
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
        return std::make_unique<QBTGenerator>(&communicator, graph, settings(telemetry_on), &telemetry,
                                              Rvn::make_pool(3), clock);
    }
    void pass_delay(QBTGenerator& g) {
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
    g->Schedule(5);
    EXPECT_FALSE(g->IsNotPending(5));
    EXPECT_EQ(g->waiting_tasks(), 1u);
    f.pass_delay(*g);
    ASSERT_TRUE(halvo::testing::eventually([&] { return g->IsNotPending(5); }));
    ASSERT_EQ(f.communicator.sent(), std::vector<std::string>{"{\"entity\":5}"});
    {
        std::lock_guard lock(f.telemetry.mutex);
        EXPECT_EQ(f.telemetry.last_pruning, 7);
        EXPECT_EQ(f.telemetry.last_rate, 0.5);
        EXPECT_EQ(f.telemetry.last_filter.attribute_ids, (std::vector<std::uint32_t>{0x2005A6, 0x2063A6}));
        EXPECT_EQ(f.telemetry.last_filter.filters.size(), 5u);
        EXPECT_EQ(f.telemetry.last_filter.filters[0], (std::pair<std::uint32_t, int>{0x2063A6, 0}));
    }
    auto marks = f.graph->marks();
    EXPECT_NE(std::find(marks.begin(), marks.end(), std::pair<std::uint64_t, std::uint8_t>{5, 1}), marks.end());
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
    EXPECT_GT(f.communicator.refs.load(), 1);
    g.reset();
    EXPECT_EQ(f.communicator.refs.load(), 0);
    EXPECT_TRUE(f.communicator.sent().empty());
}

// A real pool that lets the held report go only once teardown stops it.
class ReleasingPool final : public Rvn::IThreadPool {
public:
    explicit ReleasingPool(Telemetry& telemetry) : telemetry_(telemetry) {}
    bool Post(Rvn::IAsyncTask* task, bool owns) noexcept override { return pool_->Post(task, owns); }
    void Stop(bool wait) noexcept override {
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
    for (int round = 0; round < 20; ++round) {
        Fixture f;
        f.telemetry.hold = true;
        auto g = std::make_unique<QBTGenerator>(&f.communicator, f.graph, f.settings(), &f.telemetry,
                                                std::make_shared<ReleasingPool>(f.telemetry), f.clock);
        g->Schedule(5);
        f.pass_delay(*g);
        f.telemetry.wait_building();
        g.reset();
        // Once the generator is gone, its running task has finished its report.
        ASSERT_EQ(f.communicator.sent().size(), 1u) << round;
        ASSERT_EQ(f.communicator.refs.load(), 0) << round;
    }
}

}  // namespace qbt_generator_test
