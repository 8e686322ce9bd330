// The read side of the story graph export: one side of an event as a view, the story
// lookups a walk starts from, export objects collected by entity type with their chosen
// attributes, and provider records made from attributes for providers that left none.
// Everything reads images through a snapshot and writes nothing to the store.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "reputation/provider/model/story/story_events.h"
#include "reputation/storage/flat/flat_images.h"

namespace NSystemGraph {

// A provider's opinion of one side; a synthesised one also carries its content slots.
struct ProviderView {
    ProviderRecordView record;
    std::vector<SlotView> content;
};

// One side (actor or target) of a story graph event. The views keep the event alive.
struct EventEndpointView {
    std::shared_ptr<CEntity> entity;
    std::vector<SlotView> attributes;
    std::uint16_t initial_trust = 0;
    std::uint16_t final_trust = 0;
    std::vector<ProviderView> providers;
};

EventEndpointView GetActorView(const std::shared_ptr<const NStoryGraph::CStoryGraphEvent>& event);
EventEndpointView GetTargetView(const std::shared_ptr<const NStoryGraph::CStoryGraphEvent>& event);

// The story of a process, a path or an entity; nothing without a snapshot.
NStoryGraph::StoryEvents StoryByQpid(const std::shared_ptr<ISnapshot>& snapshot, const Rvn::QPID& key);
NStoryGraph::StoryEvents StoryByPath(const std::shared_ptr<ISnapshot>& snapshot, const std::u16string& path);
NStoryGraph::StoryEvents StoryById(const std::shared_ptr<ISnapshot>& snapshot, std::uint64_t entity);

using ExportAttributeNames = std::map<std::uint32_t, std::string>;

// The export's attribute table of the view's entity type; std::invalid_argument
// "Invalid entity type" for another type or no entity.
const ExportAttributeNames& ExportAttributeTable(const EventEndpointView& view);
// Slots whose id has bit 0x40 or is in the table, in order.
std::vector<SlotView> SelectExportAttributes(const EventEndpointView& view);
// Slots whose id has bit 0x80 and is not in the table, in order.
std::vector<SlotView> SelectFlaggedAttributes(const EventEndpointView& view);

// An object of the export: its attributes (by id; the first slot seen for an id stays)
// and its entity.
struct ExportObject {
    std::map<std::uint32_t, SlotView> attributes;
    std::shared_ptr<CEntity> entity;
};

struct ExportCollection {
    std::map<std::uint64_t, ExportObject> processes;
    std::map<std::uint64_t, ExportObject> files;
    std::map<std::uint64_t, ExportObject> buffers;
    std::map<std::uint64_t, std::shared_ptr<CEntity>> main_files;
};

void CollectExportObject(ExportCollection& collection, const EventEndpointView& view);
void AddMainFileObject(ExportCollection& collection, const std::shared_ptr<CEntity>& entity);
// Each main file not yet among the file objects, in id order: the visitor, then it joins them.
void MergeMainFiles(ExportCollection& collection, const std::function<void(const std::shared_ptr<CEntity>&)>& visitor);

inline constexpr std::uint32_t kLocalReputationAttribute = 0x2006A4;

// Makes a provider record from an object's attributes for a provider that left none.
class CProviderSynthesiser {
public:
    virtual ~CProviderSynthesiser() = default;
    // The provider's input items, its reputation item (the trust) and its id.
    virtual std::vector<std::uint32_t> GetInputItems() const = 0;
    virtual std::uint32_t GetReputationItem() const = 0;
    virtual std::uint32_t GetProviderId() const = 0;

    // With the reputation item among the slots: appends one provider (its input slots
    // taken out of `slots`, the reputation item dropped); without it, changes nothing.
    void Synthesise(std::vector<ProviderView>& providers, std::vector<SlotView>& slots) const;
};

}  // namespace NSystemGraph
