// The telemetry part of the provider's server-client seam, over the process-wide
// selection: whoever installs the seam (the reputation scanner's library part) derives
// from it, so story-graph reports and live processes reach the selection.
#pragma once

#include <cstring>

#include "reputation/interfaces/neighbours.h"
#include "reputation/server/oats/oats.h"

namespace Rvn {

// A provider report context as the selection's collection context.
inline CollectionContext collection_context(const rvn_provider::ReportContext& report) {
    CollectionContext context;
    context.program_id = report.reserved;
    std::memcpy(&context.process, report.process_key, sizeof context.process);
    context.event = report.event;
    context.first = report.first;
    context.second = report.second;
    return context;
}

class TelemetrySeamPart : public rvn_provider::IServerClientSeam {
public:
    // A process whose reputation a module changed: through the selectors, then reported.
    std::uint32_t report_process(IRvnBaseObject& object, const rvn_provider::ReportContext& context) override {
        return report_reputation_change(object, collection_context(context), true);
    }
    // A file the provider reports (a download with its source and digests).
    std::uint32_t report_object(rvn_provider::IFileObject& file, const rvn_provider::ReportContext& context,
                                bool send_now, bool include_process_actors) override {
        return get_telemetry_selector().Report(collection_context(context), file.engine_object(), send_now,
                                               include_process_actors);
    }
    // The story report task's question on an entity's record, with the sampling rate.
    bool select_by_reputation(const NSystemGraph::TelemetryRecord& record, double& rate) override {
        return select_story_record(record, rate);
    }
};

}  // namespace Rvn
