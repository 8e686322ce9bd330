// An in-memory story graph for tests and fuzzing: a snapshot over flat record images
// put in by hand, and a graph that keeps the records its writes receive.
#pragma once

#include <map>
#include <mutex>
#include <utility>

#include "reputation/provider/model/story/system_graph.h"

namespace NSystemGraph {

std::vector<std::uint8_t> entity_image(std::uint32_t type, std::uint64_t creation_event, std::uint64_t main_file);
std::vector<std::uint8_t> event_image(std::uint64_t actor, std::uint64_t target, std::uint32_t type,
                                      std::uint16_t initial_actor = 0, std::uint16_t final_actor = 0,
                                      std::uint16_t final_target = 0, std::uint64_t time = 0);

// Images of any length are taken as they are (a short one reads as zeros past its end).
// Events of one actor or target come back in the order they were put.
class InMemorySnapshot final : public ISnapshot {
public:
    void PutEntity(std::uint64_t id, std::vector<std::uint8_t> image);
    void PutEvent(std::uint64_t id, std::vector<std::uint8_t> image);
    void PutProcessKey(const Rvn::QPID& key, std::uint64_t id);
    void PutPath(const std::u16string& path, std::uint64_t id);

    std::shared_ptr<CEvent> GetEvent(std::uint64_t id) override;
    std::shared_ptr<CEntity> GetEntity(std::uint64_t id) override;
    CNode LookupProcess(const Rvn::QPID& key) override;
    CNode LookupPath(const std::u16string& path) override;
    EventList EventsByActor(std::uint64_t entity) override;
    EventList EventsByTarget(std::uint64_t entity, const EventPredicate& predicate = {}) override;

private:
    std::mutex mutex_;
    std::map<std::uint64_t, std::shared_ptr<CEntity>> entities_;
    std::map<std::uint64_t, std::shared_ptr<CEvent>> events_;
    std::map<std::uint64_t, EventList> by_actor_, by_target_;
    std::map<std::pair<std::uint32_t, std::uint64_t>, std::uint64_t> processes_;
    std::map<std::u16string, std::uint64_t> paths_;
};

class InMemorySystemGraph final : public CSystemGraph {
public:
    InMemorySystemGraph() : snapshot_(std::make_shared<InMemorySnapshot>()) {}

    // The store every snapshot shows.
    InMemorySnapshot& store() { return *snapshot_; }

    std::shared_ptr<CSnapshot> Snapshot() override { return snapshot_; }
    std::shared_ptr<CSnapshot> BriefSnapshot() override { return snapshot_; }
    std::uint32_t AddBufferEvent(std::shared_ptr<NEventCollector::EventAmsiBuffer> record) override;
    std::uint32_t AddProcessEvent(std::shared_ptr<NEventCollector::EventProcess> record) override;
    std::uint32_t AddFileEvent(std::shared_ptr<NEventCollector::EventFile> record) override;
    TelemetryRecord GetTelemetryRecord(std::uint64_t entity) override;
    void MarkTelemetry(std::uint64_t entity, std::uint8_t value) override;
    std::uint32_t RemoveLive(std::uint32_t kind, std::u16string_view path) override;

    void SetTelemetryRecord(std::uint64_t entity, const TelemetryRecord& record);

    // What the writes answer, and what they received.
    std::uint32_t buffer_answer = 0, process_answer = 0, file_answer = 0;
    std::vector<std::shared_ptr<NEventCollector::EventAmsiBuffer>> buffers();
    std::vector<std::shared_ptr<NEventCollector::EventProcess>> processes();
    std::vector<std::shared_ptr<NEventCollector::EventFile>> files();
    std::vector<std::pair<std::uint64_t, std::uint8_t>> marks();
    std::vector<std::u16string> removed_live();

private:
    std::shared_ptr<InMemorySnapshot> snapshot_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<NEventCollector::EventAmsiBuffer>> buffers_;
    std::vector<std::shared_ptr<NEventCollector::EventProcess>> processes_;
    std::vector<std::shared_ptr<NEventCollector::EventFile>> files_;
    std::map<std::uint64_t, TelemetryRecord> telemetry_;
    std::vector<std::pair<std::uint64_t, std::uint8_t>> marks_;
    std::vector<std::u16string> removed_live_;
};

}  // namespace NSystemGraph
