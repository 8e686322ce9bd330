/*
 * Checks the engine host seam in two parts: its small services (bag copies, statistics,
 * installation into the process-wide neighbours) and the report settings it yields from a
 * configuration. For the second part a fixture runs a settings block through a seam of its own,
 * puts that seam and a telemetry selection into the neighbours, and has the event model make a
 * generator over an in-memory graph. An entity scheduled there ends as a report in the sink, or is
 * not queued when telemetry is off. The tests configure first and make the generator after; the
 * neighbours are put back at the end.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "reputation/engine/config/tests/config_test_support.h"
#include "reputation/engine/host/engine_host_seam.h"
#include "reputation/provider/model/process/qbt_generator.h"
#include "reputation/provider/model/process/tests/report_sink.h"
#include "reputation/provider/model/story/tests/memory_graph.h"
#include "reputation/server/oats/seam.h"
#include "testing/testing.h"

namespace {

using Rvn::IAttributeBag;

TEST(EngineHostSeam, CopiesAndListsBagsIndependently) {
    Rvn::EngineHostSeam& seam = Rvn::engine_host_seam();
    IAttributeBag* bag = seam.create_attribute_bag();
    ASSERT_NE(bag, nullptr);
    EXPECT_EQ(seam.copy_attribute_bag(bag), nullptr);  // nothing to copy
    EXPECT_EQ(seam.copy_attribute_bag(nullptr), nullptr);
    EXPECT_TRUE(seam.bag_items(nullptr).empty());

    const char16_t text[] = u"C:\\a.exe";
    // The number 85 sits in its descriptor, while the string's descriptor holds just the address
    // of text, so text has to be alive when SetAttributes reads it.
    Rvn::RvnAttributeDesc descs[] = {{85, 0, 0x12, 4, 0, 0},
                                     {reinterpret_cast<std::uint64_t>(text), 0, 0x13, 6, 0, 0}};
    ASSERT_EQ(bag->SetAttributes(descs, 2), 0u);
    IAttributeBag* copy = seam.copy_attribute_bag(bag);
    ASSERT_NE(copy, nullptr);
    std::vector<Rvn::RvnItem> items = seam.bag_items(bag);
    // The copy and the listed items outlive the bag they came from.
    EXPECT_EQ(bag->Release(), 0u);
    ASSERT_EQ(copy->GetCount(), 2u);
    EXPECT_EQ(copy->FindAttribute(0x12)->GetUInt32(), 85u);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].value.get_uint32(), 85u);
    EXPECT_EQ(std::u16string(items[1].value.get_wstring()), text);
    // The caller owns the copy through a single reference, so one Release brings it to 0.
    EXPECT_EQ(copy->Release(), 0u);
}

TEST(EngineHostSeam, CountsIntoTheModulesStatistics) {
    Rvn::EngineHostSeam& seam = Rvn::engine_host_seam();
    auto value = [&] {
        for (const auto& [name, v] : seam.statistics())
            if (name == "ProcessesMonitored") return v;
        ADD_FAILURE() << "not listed";
        // Both returns must have the same type for the lambda's result to be deduced, hence the
        // explicit std::uint64_t.
        return std::uint64_t{0};
    };
    // The seam is shared by the whole process and the counter may already have moved, so the test
    // compares the difference and not a fixed total. The null name must leave this counter alone:
    // two calls, one step up.
    const std::uint64_t before = value();
    seam.count_statistic(u"ProcessesMonitored");
    seam.count_statistic(nullptr);
    EXPECT_EQ(value(), before + 1);
}

TEST(EngineHostSeam, InstallsOnlyWhereNoneIs) {
    rvn_provider::Neighbours& n = rvn_provider::neighbours();
    Rvn::EngineHostSeam other;
    n.engine = &other;
    Rvn::install_engine_host_seam();
    EXPECT_EQ(n.engine, &other);
    // The slot has to be emptied first, as the install above has just shown that it leaves an
    // occupied one alone. It also drops the address of other, which is a local.
    n.engine = nullptr;
    Rvn::install_engine_host_seam();
    EXPECT_EQ(n.engine, &Rvn::engine_host_seam());
    n.engine = nullptr;
}

// The library's telemetry selection as the server client's seam hands it out.
struct Selection final : Rvn::TelemetrySeamPart {
    void* create_scanner() override { return nullptr; }
};

// The event model's report generator over the engine host seam, configured by a settings
// block as the provider applies it; an entity with a story whose record asks for a report.
class StoryGraphReports : public ::testing::Test {
protected:
    void SetUp() override {
        NSystemGraph::TelemetryRecord record{};
        record[4] = 1;  // report only: the selection takes it
        graph->store().PutEntity(5, NSystemGraph::entity_image(0, 0, 0));
        graph->store().PutEvent(105, NSystemGraph::event_image(5, 5, 2));
        graph->SetTelemetryRecord(5, record);
    }
    // The neighbours hold plain pointers to seam and selection, which are members of the fixture;
    // left in place they would dangle once the fixture is destroyed.
    void TearDown() override {
        rvn_provider::Neighbours& n = rvn_provider::neighbours();
        n.engine = saved.first;
        n.server_client = saved.second;
    }
    // The provider's configuration calls with story graph and reports switched on.
    void configure(const std::string& story_graph) {
        config_test::Settings s;
        // The argument is the inside of the object, without its braces: "telemetry_delay": 0
        // becomes {"story_graph": {"telemetry_delay": 0}}.
        s.i32(71, 1).i32(72, 1).json(R"({"story_graph": {)" + story_graph + "}}");
        const Rvn::SettingsBlock block = config_test::make_block(s.bag());
        // A view of block and not a copy, so block must live until the last seam call below.
        const auto& config = reinterpret_cast<const Rvn::ConfigBlock&>(block);
        rvn_provider::ConfigurationReading reading;
        ASSERT_TRUE(seam.read_main_configuration(config, u"1.0", reading));
        ASSERT_TRUE(reading.story_graph);
        // Reader 2 is asked just when the main reading flagged it, and before the settings are
        // applied. A failed ASSERT leaves configure() alone; the calling test goes on.
        if (reading.optional_readers[2]) ASSERT_TRUE(seam.read_optional(2, config, u"1.0"));
        ASSERT_TRUE(seam.apply_host_settings(config, u"1.0"));
        ASSERT_TRUE(seam.check_configuration(config, u"1.0"));
    }
    std::shared_ptr<Rvn::QBTGenerator> generator() {
        rvn_provider::Neighbours& n = rvn_provider::neighbours();
        n.engine = &seam;
        n.server_client = &selection;
        // The cast is unchecked and relies on the event model making a QBTGenerator; a null result
        // stays null for the tests to catch. The sink is passed by address and has to outlive the
        // generator.
        return std::static_pointer_cast<Rvn::QBTGenerator>(
            rvn_provider::own_event_model().create_report_generator(&cloud, graph));
    }

    std::pair<rvn_provider::IEngineHostSeam*, rvn_provider::IServerClientSeam*> saved{
        rvn_provider::neighbours().engine, rvn_provider::neighbours().server_client};
    // A store for each fixture, so a test starts with nothing published whatever ran before it.
    // Members are built in the order declared, so it must stay above seam, which is constructed
    // from it.
    Rvn::ConfigurationStore store;
    Rvn::EngineHostSeam seam{store};
    Selection selection;
    Rvn::testing::ReportSink cloud;
    std::shared_ptr<NSystemGraph::InMemorySystemGraph> graph = std::make_shared<NSystemGraph::InMemorySystemGraph>();
};

TEST_F(StoryGraphReports, NoneBeforeAConfigurationIsPublished) {
    Rvn::QBTSettings settings;
    EXPECT_FALSE(seam.story_graph_reports(settings));
}

TEST_F(StoryGraphReports, TelemetryOnSendsTheEntitysStory) {
    configure(R"("enable_telemetry": true, "telemetry_delay": 0, "qbt_pruning_threshold": 12,
                 "telemetry": {"known_trusted": {"prevalent": 1, "rare": 1}, "assumed_trusted": {"prevalent": 1, "rare": 1},
                               "unknown": {"prevalent": 1, "rare": 1}, "untrusted": {"prevalent": 1, "rare": 1},
                               "prevalent": 3, "rvn_attributes_v2": [{"id": 2098598}]})");
    Rvn::QBTSettings settings;
    ASSERT_TRUE(seam.story_graph_reports(settings));
    EXPECT_TRUE(settings.story_graph);
    EXPECT_TRUE(settings.enable_telemetry);
    EXPECT_EQ(settings.telemetry_delay_s, 0u);
    EXPECT_EQ(settings.qbt_pruning_threshold, 12);
    EXPECT_EQ(settings.report_attribute_ids, std::vector<std::uint32_t>{2098598});

    auto reports = generator();
    ASSERT_NE(reports, nullptr);
    reports->Schedule(5);
    // The report arrives some time after Schedule returns, so the test polls. The pending mark is
    // awaited separately, as it may still be set when the sink already has the report.
    ASSERT_TRUE(halvo::testing::eventually([&] { return !cloud.sent().empty(); }));
    EXPECT_TRUE(halvo::testing::eventually([&] { return reports->IsNotPending(5); }));
    reports.reset();
    const std::vector<std::string> sent = cloud.sent();
    ASSERT_EQ(sent.size(), 1u);
    // With a start position of 0, rfind can match at index 0 alone, which makes this a prefix
    // test; the rest of the report is left open.
    EXPECT_EQ(sent[0].rfind(R"({"version":"2.0","context":{"target":5,)", 0), 0u) << sent[0];
}

// Telemetry off, or no "story_graph" section: the story graph runs, nothing is scheduled.
TEST_F(StoryGraphReports, TelemetryOffSchedulesNothing) {
    for (const char* section : {R"("enable_telemetry": false, "telemetry_delay": 0)", ""}) {
        configure(section);
        Rvn::QBTSettings settings;
        ASSERT_TRUE(seam.story_graph_reports(settings));
        EXPECT_FALSE(settings.enable_telemetry) << section;
        auto reports = generator();
        ASSERT_NE(reports, nullptr);
        reports->Schedule(5);
        // Asked straight after Schedule, without polling: a refused entity must not have been
        // queued at all, not merely finished soon.
        EXPECT_TRUE(reports->IsNotPending(5)) << section;
        EXPECT_EQ(reports->waiting_tasks(), 0u) << section;
    }
    EXPECT_TRUE(cloud.sent().empty());
}

}  // namespace
