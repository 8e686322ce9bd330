// Behaviour reports of story-graph entities: each process or file entity written into the
// story graph gets one report task, run a configured delay later on a small pool; the
// telemetry selectors decide whether its story is sent to the server.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "reputation/interfaces/neighbours.h"
#include "reputation/provider/model/story/system_graph.h"
#include "reputation/server/task_queue.h"

namespace Rvn {

// From the "story_graph" section of the engine configuration.
struct QBTSettings {
    bool story_graph = false;
    bool enable_telemetry = false;
    std::uint64_t telemetry_delay_s = 120;
    std::int64_t qbt_pruning_threshold = 0;
    // The attribute ids that reports carry (telemetry selection settings).
    std::vector<std::uint32_t> report_attribute_ids;
};

// The telemetry selection's decision on an entity's telemetry-selection record; `rate`
// (1 unless the sampling decided) is the selection rate the report carries.
using RecordSelector = std::function<bool(const NSystemGraph::TelemetryRecord& record, float& rate)>;

class QBTGenerator {
public:
    // The pending entity ids; tasks share it, so a task that outlives its generator
    // still has it.
    struct PendingSet {
        std::mutex mutex;
        std::set<std::uint64_t> ids;
    };
    // The stop event and its mutex, shared with the tasks likewise.
    struct StopState {
        std::mutex mutex;
        bool stopped = false;
    };

    // The communicator's reference, counted.
    class CommunicatorRef {
    public:
        explicit CommunicatorRef(rvn_provider::IServerCommunication* c = nullptr) : c_(c) {
            if (c_) c_->AddRef();
        }
        CommunicatorRef(const CommunicatorRef& o) : CommunicatorRef(o.c_) {}
        CommunicatorRef& operator=(const CommunicatorRef& o) {
            CommunicatorRef copy(o);
            std::swap(c_, copy.c_);
            return *this;
        }
        ~CommunicatorRef() {
            if (c_) c_->Release();
        }
        rvn_provider::IServerCommunication* get() const { return c_; }

    private:
        rvn_provider::IServerCommunication* c_;
    };

    class QBTTask {
    public:
        void operator()() const;

        std::uint64_t entity = 0;
        CommunicatorRef communicator;
        std::shared_ptr<NSystemGraph::CSystemGraph> graph;
        std::shared_ptr<const QBTSettings> settings;
        std::shared_ptr<const RecordSelector> select;
        std::shared_ptr<PendingSet> pending;
        std::shared_ptr<StopState> stop;
    };

    // `select` is the telemetry selection (empty: nothing is ever selected); the pool and
    // clock are the tests' (by default a pool of three and the steady clock).
    QBTGenerator(rvn_provider::IServerCommunication* communicator, std::shared_ptr<NSystemGraph::CSystemGraph> graph,
                 QBTSettings settings, RecordSelector select,
                 std::shared_ptr<IThreadPool> pool = {}, std::shared_ptr<TaskQueue::Clock> clock = {});
    // Sets the stop event, then stops the queue waiting for running tasks (unless called
    // on one of the pool's workers, which cannot wait for itself).
    ~QBTGenerator();
    QBTGenerator(const QBTGenerator&) = delete;
    QBTGenerator& operator=(const QBTGenerator&) = delete;

    // A report of the entity "telemetry_delay" seconds from now, unless one is pending.
    void Schedule(std::uint64_t entity);
    bool IsNotPending(std::uint64_t entity);
    void AddPending(std::uint64_t entity);
    void RemovePending(std::uint64_t entity);

    std::size_t waiting_tasks() const { return queue_.waiting_jobs(); }

private:
    std::shared_ptr<PendingSet> pending_ = std::make_shared<PendingSet>();
    std::shared_ptr<StopState> stop_ = std::make_shared<StopState>();
    std::shared_ptr<IThreadPool> pool_;
    TaskQueue queue_;
    std::shared_ptr<NSystemGraph::CSystemGraph> graph_;
    CommunicatorRef communicator_;
    std::shared_ptr<const QBTSettings> settings_;
    std::shared_ptr<const RecordSelector> select_;
};

// Throw std::bad_alloc, or std::system_error when no pool could be made.
std::shared_ptr<QBTGenerator> create_qbt_generator(rvn_provider::IServerCommunication* communicator,
                                                   std::shared_ptr<NSystemGraph::CSystemGraph> graph,
                                                   QBTSettings settings, RecordSelector select);

}  // namespace Rvn
