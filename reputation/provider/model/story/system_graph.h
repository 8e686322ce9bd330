// The behaviour story graph as the event model sees it: the graph (its snapshot, the
// event writes, the telemetry-selection record of an entity) and a read snapshot over the
// store's flat record images (CEntity, CEvent: reputation/storage/flat). The store itself
// lives with the caches; tests and fuzzing use the in-memory graph of tests/memory_graph.h.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "reputation/provider/base/records.h"
#include "reputation/storage/flat/flat_images.h"

namespace NEventCollector {
struct EventAmsiBuffer;
struct EventProcess;
struct EventFile;
}  // namespace NEventCollector

namespace NSystemGraph {

// Id 0 names no entity and no event; a lookup that finds no node answers it.
inline constexpr std::uint64_t kInvalidNodeId = 0;

inline constexpr std::uint32_t kEntityProcess = 0;
inline constexpr std::uint32_t kEntityFile = 1;

using EventList = std::vector<std::shared_ptr<CEvent>>;
using EventPredicate = std::function<bool(const CEvent&)>;

// A graph node found by key: its id, kInvalidNodeId when none carries the key.
struct CNode {
    std::uint64_t id = kInvalidNodeId;
};

// A consistent read view of the store. Absent records come back null.
class ISnapshot {
public:
    virtual ~ISnapshot() = default;
    virtual std::shared_ptr<CEvent> GetEvent(std::uint64_t id) = 0;
    virtual std::shared_ptr<CEntity> GetEntity(std::uint64_t id) = 0;
    virtual CNode LookupProcess(const Rvn::QPID& key) = 0;
    virtual CNode LookupPath(const std::u16string& path) = 0;
    // The events whose actor is the entity.
    virtual EventList EventsByActor(std::uint64_t entity) = 0;
    // The events whose target is the entity, those the predicate takes when there is one.
    virtual EventList EventsByTarget(std::uint64_t entity, const EventPredicate& predicate = {}) = 0;
};
using CSnapshot = ISnapshot;

// An entity's telemetry-selection record (zero when absent).
using TelemetryRecord = std::array<std::uint8_t, 24>;

// The story graph: its read snapshot and the writes of submitted events. A write answers
// 0 or a result code (0xC0300056 no node for the actor, 0xC0300021 a record it cannot
// take, 0xC0300027 a store failure).
class CSystemGraph {
public:
    virtual ~CSystemGraph() = default;
    virtual std::shared_ptr<CSnapshot> Snapshot() = 0;
    // A snapshot read within one call and dropped before it returns (a submission's
    // lookups of its story nodes): it never counts toward a limit of held snapshots.
    virtual std::shared_ptr<CSnapshot> BriefSnapshot() = 0;
    virtual std::uint32_t AddBufferEvent(std::shared_ptr<NEventCollector::EventAmsiBuffer> record) = 0;
    virtual std::uint32_t AddProcessEvent(std::shared_ptr<NEventCollector::EventProcess> record) = 0;
    virtual std::uint32_t AddFileEvent(std::shared_ptr<NEventCollector::EventFile> record) = 0;
    virtual TelemetryRecord GetTelemetryRecord(std::uint64_t entity) = 0;
    // Stores the value byte and the current time in the entity's record.
    virtual void MarkTelemetry(std::uint64_t entity, std::uint8_t value) = 0;
    // Forgets the live entry of a file (kind 1) whose reputation was reset: 0, 0xC0300021
    // for another kind, 0xC0300027 a store failure.
    virtual std::uint32_t RemoveLive(std::uint32_t kind, std::u16string_view path) = 0;
};

}  // namespace NSystemGraph
