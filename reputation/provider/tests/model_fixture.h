// A provider of version 207 over the doubles with the event model's own seam (the real
// cache load step and report generator) and a telemetry selection that selects every
// story-graph entity, each report build held while a test holds it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "reputation/provider/factory.h"
#include "reputation/provider/model/passthru/model.h"
#include "reputation/provider/model/story/tests/memory_graph.h"
#include "reputation/provider/scanner.h"
#include "reputation/provider/tests/doubles.h"

namespace rvn_provider::testing {

// Selects every report; a selection may be held until the test lets it go.
class ReportSelection final : public IServerClientSeam {
public:
    void* create_scanner() override { return nullptr; }
    // Only story-graph reports are watched here: no file or process report is sent.
    std::uint32_t report_object(IFileObject&, const ReportContext&, bool, bool) override { return 10; }
    std::uint32_t report_process(Rvn::IRvnBaseObject&, const ReportContext&) override { return 10; }
    bool select_by_reputation(const NSystemGraph::TelemetryRecord&, double& rate) override {
        std::unique_lock lock(mutex_);
        ++selected_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !held_; });
        rate = 1.0;
        return true;
    }
    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void let_go() {
        std::lock_guard lock(mutex_);
        held_ = false;
        changed_.notify_all();
    }
    // Whether `n` reports began (bounded: a test that waits in vain fails rather than hangs).
    bool wait_selected(std::size_t n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return selected_ >= n; });
    }
    std::size_t selected() {
        std::lock_guard lock(mutex_);
        return selected_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t selected_ = 0;
    bool held_ = false;
};

class OwnEventModelProvider : public ::testing::Test {
protected:
    static constexpr std::uint32_t kActor = 100;

    void SetUp() override {
        controls().reset();
        controls().story_graph = true;
        Rvn::QBTSettings reports;
        reports.enable_telemetry = true;
        reports.telemetry_delay_s = 0;  // a write's report is due at once
        controls().story_reports = reports;
        install_doubles(&platform);
        installed_model = neighbours().event_model;
        neighbours().event_model = nullptr;
        neighbours().server_client = &selection;
        module_state().initialised = false;
        factory = create_factory();
        ASSERT_NE(factory, nullptr);
        ASSERT_EQ(factory->CreateObject(3, 1, reinterpret_cast<void**>(&bag)), 0u);
        void* out = nullptr;
        ASSERT_EQ(factory->CreateObject(1, 207, &out), 0u);
        provider = static_cast<IRvnProvider_Internal*>(out);
        block = {64, 16037, 0, kSettings, u"2.5.0.17", kEventIds, 6, 0, bag, 0};
    }
    // Starts the provider; the actor is live, its children get story nodes 1000 + pid.
    std::uint32_t start() {
        std::uint32_t code = provider->Initialize(&block);
        std::lock_guard lock(controls().mutex);
        controls().model.live = {kActor};
        controls().model.reputations = {{kActor, 70}};
        graph = controls().model.graph;
        if (graph) {
            // Each story node has a story of its own: its creation event.
            graph->store().PutProcessKey({kActor, 0, 11}, 1000 + kActor);
            graph->store().PutEntity(1000 + kActor, NSystemGraph::entity_image(0, 5000 + kActor, 0));
            graph->store().PutEvent(5000 + kActor, NSystemGraph::event_image(1000 + kActor, 1000 + kActor, 2));
        }
        return code;
    }
    // A process-create event of the actor starting `child` (its story node 1000 + pid).
    RvnObjectAnswer create_event(std::uint32_t child) {
        if (graph) {
            graph->store().PutProcessKey({child, 0, 22}, 1000 + child);
            graph->store().PutEntity(1000 + child, NSystemGraph::entity_image(0, 5000 + child, 0));
            graph->store().PutEvent(5000 + child, NSystemGraph::event_image(1000 + kActor, 1000 + child, 3));
        }
        const std::u16string actor_image = u"C:\\bin\\parent.exe", image = u"C:\\bin\\child.exe";
        Rvn::FullEventRecord r{};
        r.size = sizeof r;
        r.kind = 1;
        r.context = &r;
        r.first_text = actor_image.c_str();
        r.initiator = {kActor, 0, 11};
        r.target = {child, 0, 22};
        r.object_kind = 4;
        r.operation = 1;
        r.object_path = image.c_str();
        return provider->CreateProcessCreateEvent(&r, nullptr);
    }
    // The same submitted: both story nodes go to the report generator.
    std::uint32_t submit_create(std::uint32_t child) {
        RvnObjectAnswer made = create_event(child);
        if (made.code != 0) return made.code;
        auto* event = static_cast<NReputation::IEventProcessCreate*>(made.object->QueryVersion(1));
        std::uint32_t code = event ? event->Submit() : 0xFFFFFFFF;
        made.object->Release();
        return code;
    }
    void TearDown() override {
        selection.let_go();
        if (provider) provider->Release();
        if (bag) bag->Release();
        if (factory) factory->Release();
        neighbours().server_client = nullptr;
        neighbours().platform = nullptr;
        neighbours().event_model = installed_model;
    }

    AcceptingPlatform platform;
    IEventModelSeam* installed_model = nullptr;
    ReportSelection selection;
    Rvn::IFactory* factory = nullptr;
    Rvn::IAttributeBag* bag = nullptr;
    Rvn::ConfigBlock block{};
    IRvnProvider_Internal* provider = nullptr;
    std::shared_ptr<NSystemGraph::InMemorySystemGraph> graph;
};

}  // namespace rvn_provider::testing
