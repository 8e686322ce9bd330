// Filters of a story before it is exported: the pass-through filter of the provider's own
// story-graph queries, and the privacy filter of the behaviour reports, which keeps only
// the attributes that may leave the machine and scrubs paths, names and command lines.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "reputation/provider/model/story/story_events.h"

namespace Rvn {

using StoryEventList = std::vector<std::shared_ptr<NStoryGraph::CStoryGraphEvent>>;

// Every operation changes the objects in place; errors leave as exceptions.
class GraphFilter {
public:
    virtual void FilterEvents(const StoryEventList& events) = 0;
    virtual void FilterEvent(const std::shared_ptr<NStoryGraph::CStoryGraphEvent>& event) = 0;
    // An empty reference is ignored.
    virtual void FilterEntity(const std::shared_ptr<NSystemGraph::CEntity>& entity) = 0;
    virtual void AllowItems(const std::vector<std::uint32_t>& ids) = 0;

protected:
    ~GraphFilter() = default;  // made and destroyed through std::shared_ptr
};

class GraphFilterNone final : public GraphFilter {
public:
    void FilterEvents(const StoryEventList&) override {}
    void FilterEvent(const std::shared_ptr<NStoryGraph::CStoryGraphEvent>&) override {}
    void FilterEntity(const std::shared_ptr<NSystemGraph::CEntity>&) override {}
    void AllowItems(const std::vector<std::uint32_t>&) override {}
};

// Scrub kinds of the PII table.
inline constexpr std::int32_t kScrubCommandLine = 0;
inline constexpr std::int32_t kScrubPath = 1;

using PiiTable = std::map<std::uint32_t, std::int32_t>;
using AllowedIds = std::set<std::uint32_t>;

// Both the table and the set belong to the report that made the filter and outlive it;
// AllowItems extends the set.
class GraphFilterPII final : public GraphFilter {
public:
    GraphFilterPII(const PiiTable& pii, AllowedIds& allowed) : pii_(pii), allowed_(allowed) {}

    void FilterEvents(const StoryEventList& events) override;
    void FilterEvent(const std::shared_ptr<NStoryGraph::CStoryGraphEvent>& event) override;
    void FilterEntity(const std::shared_ptr<NSystemGraph::CEntity>& entity) override;
    void AllowItems(const std::vector<std::uint32_t>& ids) override;

    void FilterEventItems(NSystemGraph::CEvent& event);
    void FilterEntityItems(NSystemGraph::CEntity& entity);
    // The identity (a file's path, an AMSI buffer's content name) and the name text of
    // the entity, with the profile folder anonymised.
    void ScrubEntityTexts(NSystemGraph::CEntity& entity);

private:
    const PiiTable& pii_;
    AllowedIds& allowed_;
};

// A file's path, an AMSI buffer's content name; empty for other kinds.
std::u16string GetIdentityText(const NSystemGraph::CEntity& entity);

// One PII attribute of an event (lists 2, 0 and 1, in that order) or of an entity.
void ScrubEventPathItems(std::uint32_t id, NSystemGraph::CEvent& event);
void ScrubEventCommandLines(std::uint32_t id, NSystemGraph::CEvent& event);
void ScrubEntityPathItem(std::uint32_t id, NSystemGraph::CEntity& entity);
void ScrubEntityCommandLine(std::uint32_t id, NSystemGraph::CEntity& entity);

// The PII table of the behaviour reports: the command line, and four path attributes.
const PiiTable& ReportPiiTable();

}  // namespace Rvn
