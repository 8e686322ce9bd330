// The events that tell the story of one process or file in the story graph: a walk from
// the entity through the events it acted in, what created it and what it acted on, then
// the same for each creator found, every event once; and, with a reputation threshold,
// the two-pass rule filter that keeps the telling events.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "reputation/provider/model/story/system_graph.h"

namespace NStoryGraph {
class CFilter;
}

namespace NSystemGraph {

struct FilterContext {
    std::shared_ptr<ISnapshot> snapshot;
    std::uint32_t threshold = 0;
    std::uint64_t root = 0;
    // The creation events of the root and its creators (only with a threshold).
    std::set<std::uint64_t> ancestry;
};

// Walks the events of one start entity over a snapshot. The position is an index into
// the event list, so events appended once it reached the end are still handed out.
class CEventIterator {
public:
    CEventIterator(std::shared_ptr<ISnapshot> snapshot, std::uint64_t start);

    bool Begin(FilterContext& context);
    // The event at the position, null at the end.
    std::shared_ptr<CEvent> Current() const;
    // One step on; at the end, goes on with the pending entities until an event is there
    // or none is left. False when the walk is over.
    bool Advance();
    bool NextEntity();
    void LoadEntityEvents();
    void AddTargetEvents(std::uint64_t entity);
    void VisitEvent(std::uint64_t event);
    void PushPending(std::uint64_t entity);

    std::uint64_t StartId() const { return start_; }

private:
    bool at_end() const { return position_ >= events_.size(); }
    void append(std::shared_ptr<CEvent> event);

    int state_ = 0;
    std::uint64_t start_ = 0;
    std::uint64_t current_id_ = 0;
    std::shared_ptr<CEntity> current_;
    EventList events_;
    std::unordered_set<std::uint64_t> listed_;  // ids in events_
    std::size_t position_ = 0;
    std::vector<std::uint64_t> pending_;
    std::size_t cursor_ = 0;
    std::unordered_set<std::uint64_t> visited_;
    std::shared_ptr<ISnapshot> snapshot_;
};

// The creator of an entity: the actor of its creation event, 0 when either is missing.
std::uint64_t creator_of(ISnapshot& snapshot, std::uint64_t entity);

}  // namespace NSystemGraph

namespace NStoryGraph {

// A collected event as the report builder receives it: the stored image (shared) with
// its actor and target entities.
class CStoryGraphEvent final : public NSystemGraph::CEvent {
public:
    CStoryGraphEvent(NSystemGraph::ISnapshot& snapshot, const NSystemGraph::CEvent& event);
    std::shared_ptr<NSystemGraph::CEntity> actor;
    std::shared_ptr<NSystemGraph::CEntity> target;
    std::uint64_t value = 0;
    std::shared_ptr<void> extra;
};

struct StoryEvents {
    std::vector<std::shared_ptr<CStoryGraphEvent>> events;
    std::shared_ptr<NSystemGraph::CEntity> root;
};

class CFilter {
public:
    CFilter(std::shared_ptr<NSystemGraph::ISnapshot> snapshot, std::uint32_t threshold)
        : snapshot_(std::move(snapshot)), threshold_(threshold) {}

    StoryEvents CollectByProcess(const Rvn::QPID& key) const;
    StoryEvents CollectByPath(const std::u16string& path) const;
    StoryEvents CollectByEntity(std::uint64_t entity) const;

    static NSystemGraph::EventList Apply(const NSystemGraph::FilterContext& context,
                                         const NSystemGraph::EventList& events);

    class CEntityReputation {
    public:
        // Keeps the lowest non-zero reputation seen.
        void Add(std::uint64_t entity, std::uint16_t reputation);
        // 50 for an entity never seen with one.
        std::uint16_t Get(std::uint64_t entity) const;

    private:
        std::map<std::uint64_t, std::uint16_t> lowest_;
    };

    class CRules;

    const std::shared_ptr<NSystemGraph::ISnapshot>& snapshot() const { return snapshot_; }
    std::uint32_t threshold() const { return threshold_; }

private:
    std::shared_ptr<NSystemGraph::ISnapshot> snapshot_;
    std::uint32_t threshold_;
};

StoryEvents collect_story_events(const CFilter& filter, NSystemGraph::CEventIterator& iterator);

}  // namespace NStoryGraph
