// The story-graph report: the story of one entity as one JSON document (objects by kind,
// events in story order with both sides' reputation evidence, the system's versions),
// written in one pass by a streaming writer after the graph filter had its say.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "reputation/provider/model/story/story_events.h"
#include "reputation/server/story/graph_filter.h"

namespace Rvn {

// Empty text when there is no graph, the story has no event, or the export failed (traced).
std::string ExportStoryForEntity(const std::shared_ptr<NSystemGraph::CSystemGraph>& graph, std::uint64_t entity,
                                 double rate, std::int32_t pruning_threshold,
                                 const std::shared_ptr<GraphFilter>& filter);
std::string ExportStoryForProcess(const std::shared_ptr<NSystemGraph::CSystemGraph>& graph, const QPID& key,
                                  double rate, std::int32_t pruning_threshold,
                                  const std::shared_ptr<GraphFilter>& filter);
std::string ExportStoryForPath(const std::shared_ptr<NSystemGraph::CSystemGraph>& graph, const std::u16string& path,
                               double rate, std::int32_t pruning_threshold,
                               const std::shared_ptr<GraphFilter>& filter);

// The document of a story with at least one event; throws what the export meets.
std::string ExportStoryJson(const NStoryGraph::StoryEvents& story, GraphFilter& filter, double rate);

// The versions the document's "system" carries, each read once per process.
struct StorySystemVersions {
    std::string os_version;  // "major.minor"; empty: written as null
    std::string engrix = "<error>", engrix_content = "<error>", kernix = "<error>", rvn = "<error>";
};
// Where they come from (the library that carries the export sets it; unset: the
// defaults above). Asked once, on the first export.
void SetStorySystemSource(StorySystemVersions (*source)());

class CStoryJsonWriter {
public:
    void Begin(char c);
    void End(char c);
    // Places the comma; a non-empty name is written as it stands, then a colon.
    void Key(std::string_view name);
    // Escaped; null when nothing is left.
    void String(std::string_view text);
    // Escaped per unit, then UTF-8; lone surrogates become U+FFFD.
    void WString(std::u16string_view text);
    void Unsigned(std::uint64_t v);
    void Signed(std::int64_t v);
    // 17 significant digits, the shortest of fixed and exponent forms as printf's %g.
    void Double(double v);
    void Null();

    const std::string& Text() const { return out_; }
    std::string Take() { return std::move(out_); }

private:
    std::string out_;
    std::vector<bool> first_;
};

}  // namespace Rvn
