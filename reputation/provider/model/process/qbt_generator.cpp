/*
 * Turns graph entities into delayed report tasks, with at most one pending per entity when they
 * come through Schedule. Schedule notes the id in the pending set and posts a QBTTask; when the
 * task runs, it reads the entity's telemetry record, asks the selector, exports the story through
 * a filter and hands it to the communicator. Generator and tasks share the graph, settings,
 * pending set and stop flag through shared pointers, so a task does not need the generator itself.
 */
#include "reputation/provider/model/process/qbt_generator.h"

#include <exception>

#include "reputation/interfaces/module_trace.h"
#include "reputation/server/story/story_export.h"

namespace Rvn {
namespace {

void remove_pending(QBTGenerator::PendingSet& pending, std::uint64_t entity) {
    std::lock_guard lock(pending.mutex);
    pending.ids.erase(entity);
}

}  // namespace

void QBTGenerator::QBTTask::operator()() const {
    {
        // The flag is looked at once, before the work; a stop that comes later does not interrupt
        // the export.
        std::lock_guard lock(stop->mutex);
        if (stop->stopped) {
            rvn_provider::trace(4, "QBT task of entity %llu: stopped", static_cast<unsigned long long>(entity));
            return;
        }
    }
    if (entity == NSystemGraph::kInvalidNodeId) {
        rvn_provider::trace(3, "QBT task: invalid entity");
        return;
    }
    try {
        NSystemGraph::TelemetryRecord record = graph->GetTelemetryRecord(entity);
        if (record[2]) graph->MarkTelemetry(entity, 1);
        float rate = 1.0f;
        // Both the pointer and the function may be empty, and then nothing is selected. The rate
        // stays 1 unless the selector changes it.
        if (select && *select && (*select)(record, rate)) {
            // The filter keeps the configured ids and what the export names, and scrubs
            // the command line and the path attributes; both tables outlive the export.
            AllowedIds allowed(settings->report_attribute_ids.begin(), settings->report_attribute_ids.end());
            auto filter = std::make_shared<GraphFilterPII>(ReportPiiTable(), allowed);
            const auto threshold = static_cast<std::int32_t>(settings->qbt_pruning_threshold);
            std::string report = ExportStoryForEntity(graph, entity, rate, threshold, filter);
            if (report.empty())
                rvn_provider::trace(4, "QBT task of entity %llu: empty report", static_cast<unsigned long long>(entity));
            else if (communicator.get())
                communicator.get()->SendReport(report);
            // Reached for an empty report too, but not when the export or the sending throws.
            graph->MarkTelemetry(entity, 0);
        }
    } catch (const std::exception& e) {
        rvn_provider::trace(2, "QBT task of entity %llu failed: %s", static_cast<unsigned long long>(entity), e.what());
    }
    // Runs after a caught failure as well, so that the entity can be scheduled again.
    remove_pending(*pending, entity);
}

QBTGenerator::QBTGenerator(rvn_provider::IServerCommunication* communicator,
                           std::shared_ptr<NSystemGraph::CSystemGraph> graph, QBTSettings settings,
                           RecordSelector select, std::shared_ptr<IThreadPool> pool,
                           std::shared_ptr<TaskQueue::Clock> clock)
    : pool_(pool ? std::move(pool) : make_pool(3)),
      queue_(pool_, std::move(clock)),
      graph_(std::move(graph)),
      communicator_(communicator),
      settings_(std::make_shared<const QBTSettings>(std::move(settings))),
      select_(std::make_shared<const RecordSelector>(std::move(select))) {}

QBTGenerator::~QBTGenerator() {
    {
        // Set before the queue is stopped, so a task that starts in between returns at once.
        std::lock_guard lock(stop_->mutex);
        stop_->stopped = true;
    }
    // Waiting tasks are dropped; a running one finishes before the references go.
    queue_.Stop(!pool_->OnWorker());
}

void QBTGenerator::Schedule(std::uint64_t entity) {
    if (!settings_->story_graph || !settings_->enable_telemetry || !graph_) return;
    {
        // Tested and added at once, so two writers of one entity post one task.
        std::lock_guard lock(pending_->mutex);
        if (!pending_->ids.insert(entity).second) return;
    }
    QBTTask task{entity, communicator_, graph_, settings_, select_, pending_, stop_};
    // The setting is in seconds and the queue gets milliseconds: 120 becomes 120000.
    queue_.Post(task, settings_->telemetry_delay_s * 1000);
    queue_.Start();
}

// The answer holds only for the moment of the call; Schedule tests and adds under one lock
// instead.
bool QBTGenerator::IsNotPending(std::uint64_t entity) {
    std::lock_guard lock(pending_->mutex);
    return !pending_->ids.count(entity);
}

// An id added here makes Schedule skip the entity until the id is removed again.
void QBTGenerator::AddPending(std::uint64_t entity) {
    std::lock_guard lock(pending_->mutex);
    pending_->ids.insert(entity);
}

void QBTGenerator::RemovePending(std::uint64_t entity) { remove_pending(*pending_, entity); }

std::shared_ptr<QBTGenerator> create_qbt_generator(rvn_provider::IServerCommunication* communicator,
                                                   std::shared_ptr<NSystemGraph::CSystemGraph> graph,
                                                   QBTSettings settings, RecordSelector select) {
    return std::make_shared<QBTGenerator>(communicator, std::move(graph), std::move(settings), std::move(select));
}

}  // namespace Rvn
