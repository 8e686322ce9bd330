// The event model's own seam: the cache load step of model/programs and the report
// generator of model/process, in force unless a test installed another.
#include "reputation/interfaces/neighbours.h"
#include "reputation/provider/model/process/qbt_generator.h"
#include "reputation/provider/model/programs/cache_load.h"

namespace rvn_provider {
namespace {

class OwnEventModel final : public IEventModelSeam {
public:
    std::int32_t load_cache(IHashPaths& cache, const std::u16string& path) override {
        std::uint64_t last_change = 0;  // the cache keeps its own
        return load_reputation_cache(cache, path, 0, last_change);
    }

    std::shared_ptr<void> create_report_generator(IServerCommunication* communicator,
                                                  std::shared_ptr<void> graph) override {
        Rvn::QBTSettings settings;
        IEngineHostSeam* engine = neighbours().engine;
        if (!engine || !engine->story_graph_reports(settings)) settings = Rvn::QBTSettings{};
        settings.story_graph = true;  // made only while the story graph is on
        // The telemetry selection's answer on the entity's record, through the server
        // client's seam (its telemetry part); no seam, nothing selected.
        Rvn::RecordSelector select;
        if (IServerClientSeam* seam = neighbours().server_client)
            select = [seam](const NSystemGraph::TelemetryRecord& record, float& rate) {
                double widened = rate;
                const bool selected = seam->select_by_reputation(record, widened);
                rate = static_cast<float>(widened);
                return selected;
            };
        return Rvn::create_qbt_generator(communicator, std::static_pointer_cast<NSystemGraph::CSystemGraph>(graph),
                                         std::move(settings), std::move(select));
    }
};

}  // namespace

IEventModelSeam& own_event_model() {
    static OwnEventModel model;
    return model;
}

}  // namespace rvn_provider
