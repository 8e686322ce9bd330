/*
 * Turns story events into views for export. One side of an event becomes an endpoint view whose
 * slots and provider records share ownership of the event. CollectExportObject sorts such views by
 * entity type, keeps one object per entity id and notes the main files of processes and buffers;
 * MergeMainFiles runs after it and adds the files that had no view of their own. Beside that path,
 * the story lookups filter a snapshot, and the synthesiser turns a reputation slot and its inputs
 * into one provider record.
 */
#include "reputation/storage/flat/export_views.h"

#include <algorithm>

#include "reputation/provider/base/globals.h"

namespace NSystemGraph {
namespace {

using EventPtr = std::shared_ptr<const NStoryGraph::CStoryGraphEvent>;

// One side's view; every view in it holds the event.
EventEndpointView side_view(const EventPtr& event, std::shared_ptr<CEntity> entity, std::vector<SlotView> slots,
                            std::uint16_t initial, std::uint16_t final_trust,
                            std::vector<ProviderRecordView> records) {
    EventEndpointView v;
    v.entity = std::move(entity);
    // Slots are later copied into an ExportCollection, where they can outlast this view; the owner
    // keeps the event alive for them.
    for (auto& s : slots) s.owner = event;
    v.attributes = std::move(slots);
    v.initial_trust = initial;
    v.final_trust = final_trust;
    v.providers.reserve(records.size());
    for (auto& r : records) {
        r.owner = event;
        v.providers.push_back({std::move(r), {}});
    }
    return v;
}

MainComponentType type_of(const CEntity& entity) { return static_cast<MainComponentType>(entity.Type()); }

// A buffer gets an empty table and not an error, so only flag bits can select its slots. A null
// entity and an unknown type both reach the throw at the end. The empty table is static because a
// reference to it is returned.
const ExportAttributeNames& table_of(const std::shared_ptr<CEntity>& entity) {
    static const ExportAttributeNames none;
    if (entity) {
        switch (type_of(*entity)) {
        case MainComponentType::PROCESS:
            return Rvn::kCommandLineJsonNames;
        case MainComponentType::FILE:
            return Rvn::kFileJsonNames;
        case MainComponentType::AMSI_BUFFER:
            return none;
        }
    }
    throw std::invalid_argument("Invalid entity type");
}

// The low 16 bits of a slot's 32-bit value; 0 without value and length.
std::uint16_t low16(const SlotView& slot) {
    // For example, 0x00010032 gives 0x0032 = 50.
    return static_cast<std::uint16_t>(slot.Value() & 0xFFFF);
}

// The small image a synthesised record lives in: two empty texts and the record.
class SynthesisedRecord final : public CAttributeStorage {
public:
    // The record stores where its texts lie, so both texts are appended before it. The parameter
    // is a copy, so the caller's record keeps its own fields.
    explicit SynthesisedRecord(ProviderRecord record) : CAttributeStorage(0, 8) {
        Resize(8);  // the length word; offsets into the image are never 0
        record.name = AppendBytes(1, "");
        record.content = AppendBytes(1, "");
        at_ = AppendProviderRecords(1, &record);
    }
    std::uint64_t at() const { return at_; }

private:
    std::uint64_t at_ = 0;
};

}  // namespace

// The event must not be null, as it is dereferenced without a check.
EventEndpointView GetActorView(const EventPtr& event) {
    return side_view(event, event->actor, event->GetActorAttributeSlots(), event->InitialActorReputation(),
                     event->FinalActorReputation(), event->GetActorProviders());
}

EventEndpointView GetTargetView(const EventPtr& event) {
    return side_view(event, event->target, event->GetTargetAttributeSlots(), event->InitialTargetReputation(),
                     event->FinalTargetReputation(), event->GetTargetProviders());
}

NStoryGraph::StoryEvents StoryByQpid(const std::shared_ptr<ISnapshot>& snapshot, const Rvn::QPID& key) {
    return NStoryGraph::CFilter(snapshot, 0).CollectByProcess(key);
}
NStoryGraph::StoryEvents StoryByPath(const std::shared_ptr<ISnapshot>& snapshot, const std::u16string& path) {
    return NStoryGraph::CFilter(snapshot, 0).CollectByPath(path);
}
NStoryGraph::StoryEvents StoryById(const std::shared_ptr<ISnapshot>& snapshot, std::uint64_t entity) {
    return NStoryGraph::CFilter(snapshot, 0).CollectByEntity(entity);
}

// Throws for a view without an entity, and so do the two selections below, even when the view has
// no slots.
const ExportAttributeNames& ExportAttributeTable(const EventEndpointView& view) { return table_of(view.entity); }

std::vector<SlotView> SelectExportAttributes(const EventEndpointView& view) {
    const auto& table = ExportAttributeTable(view);
    std::vector<SlotView> out;
    for (const auto& s : view.attributes)
        if ((s.Id() & 0x40) || table.count(s.Id())) out.push_back(s);
    return out;
}

// Bit 0x80 counts only for ids outside the table: a listed 0x85 goes to the export selection
// alone. An unlisted id with both bits, such as 0xC5, appears in both selections.
std::vector<SlotView> SelectFlaggedAttributes(const EventEndpointView& view) {
    const auto& table = ExportAttributeTable(view);
    std::vector<SlotView> out;
    for (const auto& s : view.attributes)
        if ((s.Id() & 0x80) && !table.count(s.Id())) out.push_back(s);
    return out;
}

void CollectExportObject(ExportCollection& collection, const EventEndpointView& view) {
    // Skipped here because the table lookup further down would throw for a null entity.
    if (!view.entity) return;
    std::map<std::uint64_t, ExportObject>* objects = nullptr;
    switch (type_of(*view.entity)) {
    case MainComponentType::PROCESS:
        objects = &collection.processes;
        break;
    case MainComponentType::FILE:
        objects = &collection.files;
        break;
    case MainComponentType::AMSI_BUFFER:
        objects = &collection.buffers;
        break;
    default:
        throw std::invalid_argument("Invalid entity type");
    }
    auto& object = (*objects)[view.entity->Id()];
    if (!object.entity) object.entity = view.entity;
    if (type_of(*view.entity) != MainComponentType::FILE) AddMainFileObject(collection, view.entity);
    // emplace keeps the first slot stored for an id, so with several views of one entity the one
    // collected first wins.
    for (const auto& s : SelectExportAttributes(view)) object.attributes.emplace(s.Id(), s);
}

void AddMainFileObject(ExportCollection& collection, const std::shared_ptr<CEntity>& entity) {
    auto file = entity->GetMainFile();
    // An entity without a main file, or one that is its own main file, adds nothing.
    if (!file || file->Id() == entity->Id()) return;
    if (type_of(*file) != MainComponentType::FILE)
        throw std::invalid_argument("Invalid main component type, expected FILE only.");
    collection.main_files.emplace(file->Id(), std::move(file));
}

void MergeMainFiles(ExportCollection& collection,
                    const std::function<void(const std::shared_ptr<CEntity>&)>& visitor) {
    for (const auto& [id, file] : collection.main_files) {
        // A file with views of its own already has an object with attributes, which stays as it
        // is. A file added below has only its entity, and since it is then in `files`, a second
        // merge skips it without calling the visitor again.
        if (collection.files.count(id)) continue;
        if (visitor) visitor(file);
        collection.files[id].entity = file;
    }
}

void CProviderSynthesiser::Synthesise(std::vector<ProviderView>& providers, std::vector<SlotView>& slots) const {
    const std::uint32_t trust_id = GetReputationItem();
    auto trust_slot = std::find_if(slots.begin(), slots.end(), [trust_id](const SlotView& s) { return s.Id() == trust_id; });
    // Leaves before anything is moved, so without a reputation slot both lists stay as they were.
    if (trust_slot == slots.end()) return;
    // Read now, because the loop below moves the slots away and the iterator would then refer to
    // an emptied one.
    const std::uint16_t trust = low16(*trust_slot);

    const auto content_ids = GetInputItems();
    auto in_content = [&content_ids](std::uint32_t id) {
        return std::find(content_ids.begin(), content_ids.end(), id) != content_ids.end();
    };
    std::vector<SlotView> content, kept;
    std::uint16_t local = 0;  // the last local reputation of the list counts
    for (auto& s : slots) {
        std::uint32_t id = s.Id();
        if (id == kLocalReputationAttribute) local = low16(s);
        // Content ids are tested first, so a reputation slot that is also an input item goes to
        // the content; otherwise it is dropped from both lists. The others keep their order.
        if (in_content(id))
            content.push_back(std::move(s));
        else if (id != trust_id)
            kept.push_back(std::move(s));
    }
    slots = std::move(kept);

    std::uint32_t status;
    // Only a trust from 1 to 49 with a local value other than 50 gets past this. Trust 30 with
    // local 70 gives 1; with local 20, or with no local slot at all (0), it gives 2.
    if (trust == 50 || trust == 0 || local == 50 || trust >= 50)
        status = 0;
    else
        status = local <= 50 ? 2 : 1;

    ProviderRecord r;
    r.provider_id = static_cast<std::uint16_t>(GetProviderId());
    r.trust = trust;
    r.confidence = 1.0;
    r.weight = 1.0;
    r.status = status;
    // The view reads from the image and also holds it as owner, so the record lives on after this
    // function returns.
    auto image = std::make_shared<SynthesisedRecord>(r);
    ProviderRecordView view(*image, image->at(), image);
    providers.push_back({std::move(view), std::move(content)});
}

}  // namespace NSystemGraph
