// The story graph kept in the graph store: the one writer of the store, recording the
// event model's process, file and AMSI-buffer events as entities, events, live indexes,
// event lists and telemetry-selection records; readers get snapshots over read-only
// transactions. Entities of ended processes go after a delay; above the high water mark
// the oldest entities go until the store is down to the low water mark.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "reputation/provider/base/thread_pool.h"
#include "reputation/provider/model/story/system_graph.h"
#include "reputation/server/task_queue.h"

namespace NEventCollector {
struct PartCommon;
}

namespace NSystemGraph {

class GraphStorage;
class AutoTxn;
class SnapshotReaders;

// What the provider configures ("story_graph"), and the seams of the tests.
struct GraphSettings {
    std::uint64_t map_size = 209715200;
    std::uint64_t high_water = 104857600;
    std::uint64_t low_water = 83886080;
    std::uint64_t delete_delay_ms = 300000;
    // File names with extension, compared exactly.
    std::vector<std::u16string> important_processes;
    // The deleter queue's clock and pool (defaults: the steady clock, three workers).
    std::shared_ptr<Rvn::TaskQueue::Clock> clock;
    std::shared_ptr<Rvn::IThreadPool> pool;
    // The time stamp of a recording and of a report mark (FILETIME); default: the system clock.
    std::function<std::uint64_t()> now;
};

// Result codes of the recordings.
inline constexpr std::uint32_t kGraphBadArgument = 0xC0300021;
inline constexpr std::uint32_t kGraphFailure = 0xC0300027;
inline constexpr std::uint32_t kGraphFileNotLive = 0xC0300039;
inline constexpr std::uint32_t kGraphActorNotLive = 0xC0300056;
inline constexpr std::uint32_t kGraphTargetNotLive = 0xC030005B;

class CStoredGraph final : public CSystemGraph {
public:
    // Opens a new store (throws its std::runtime_error) and the deleter queue.
    explicit CStoredGraph(GraphSettings settings);
    // Stops the deleter queue (pending deletions are dropped, a running one finishes),
    // then the store goes with the last snapshot.
    ~CStoredGraph() override;
    CStoredGraph(const CStoredGraph&) = delete;
    CStoredGraph& operator=(const CStoredGraph&) = delete;

    // Held snapshots: at most kMaxSnapshots at once (one more throws
    // std::runtime_error). A recording that finds the map full while held snapshots keep
    // pages freed since they began releases them and runs once more: their later reads
    // throw, views already read keep their own bytes.
    std::shared_ptr<CSnapshot> Snapshot() override;
    // Takes one of kBriefReaders slots, waiting while all are in use; so do
    // GetTelemetryRecord and IsLiveProcess.
    std::shared_ptr<CSnapshot> BriefSnapshot() override;
    static constexpr std::size_t kMaxSnapshots = 100;
    static constexpr std::size_t kBriefReaders = 26;
    std::uint32_t AddBufferEvent(std::shared_ptr<NEventCollector::EventAmsiBuffer> record) override;
    std::uint32_t AddProcessEvent(std::shared_ptr<NEventCollector::EventProcess> record) override;
    std::uint32_t AddFileEvent(std::shared_ptr<NEventCollector::EventFile> record) override;
    TelemetryRecord GetTelemetryRecord(std::uint64_t entity) override;
    // A non-zero value keeps the record's report state (only the lowest scanner trust is
    // cleared); 0 marks it reported now.
    void MarkTelemetry(std::uint64_t entity, std::uint8_t keep) override;

    // Kind 1 drops the path's live file entry; other kinds answer kGraphBadArgument.
    std::uint32_t RemoveLive(std::uint32_t kind, std::u16string_view path) override;
    bool IsLiveProcess(const Rvn::QPID& key);
    // The entity with its events and its own live entries, in one transaction (what the
    // deleter runs once the delay has passed).
    void DeleteEntityNow(std::uint64_t entity);

    bool IsImportantProcess(std::u16string_view path) const;

    // Tests with their own clock: hand the due deletions out now, and count those waiting.
    void WakeDeleter() { deleter_.Start(); }
    std::size_t PendingDeletions() const { return deleter_.waiting_jobs(); }

private:
    struct Recording;
    template <class Event, class Steps>
    std::uint32_t Record(const char* what, const std::shared_ptr<Event>& record, Steps&& steps);
    std::uint32_t AddProcess(Recording& r, std::uint64_t actor, const NEventCollector::EventProcess& e);
    std::uint32_t AddFile(Recording& r, std::uint64_t actor, const NEventCollector::PartCommon& actor_part,
                          const NEventCollector::PartCommon& target, std::u16string_view path, bool without_event,
                          bool amsi);
    std::uint32_t AddEvent(Recording& r, std::uint64_t actor, std::uint64_t target,
                           const NEventCollector::PartCommon& actor_part, const NEventCollector::PartCommon& target_part);
    std::uint32_t AddAmsiBuffer(Recording& r, std::uint64_t actor, const NEventCollector::EventAmsiBuffer& e);
    std::uint32_t TerminateProcess(Recording& r, std::uint64_t actor, const NEventCollector::EventProcess& e);
    void UpdateTelemetrySelection(Recording& r, std::uint64_t actor, std::uint64_t target,
                                  const NEventCollector::PartCommon& actor_part,
                                  const NEventCollector::PartCommon& target_part);
    void UpdateRecord(Recording& r, std::uint64_t entity, const NEventCollector::PartCommon& part);
    bool IsImportantEntity(std::uint64_t main_file, AutoTxn& txn);
    void PruneIfNeeded(AutoTxn& txn);
    void DeleteEntityTree(std::uint64_t entity, AutoTxn& txn);

    std::shared_ptr<GraphStorage> store_;
    std::shared_ptr<SnapshotReaders> readers_;
    std::atomic<std::uint64_t> next_entity_{1};
    std::atomic<std::uint64_t> next_event_{1};
    std::uint64_t high_water_, low_water_;
    std::vector<std::u16string> important_;
    std::shared_ptr<Rvn::IThreadPool> pool_;
    Rvn::TaskQueue deleter_;
    std::uint64_t delete_delay_ms_;
    std::function<std::uint64_t()> now_;
};

// The lowest trust of the providers that scanned (flag 0x08) and of the trust pairs in
// attribute 0x3000A8; 0 when none. Another type of that attribute is a type-check error.
std::uint16_t LowestScannerTrust(const NEventCollector::PartCommon& part);

}  // namespace NSystemGraph
