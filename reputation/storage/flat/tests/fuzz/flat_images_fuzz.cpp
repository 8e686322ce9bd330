// The flat image readers, the rewriters and the export's selection over one fuzzed image:
// byte 0 picks an entity (even) or an event (odd); the rest is the image. Damaged images
// may raise FlatImageError or the type-check error; nothing may read outside the image.
#include <cstdint>
#include <set>
#include <stdexcept>
#include <vector>

#include "reputation/provider/model/story/tests/memory_graph.h"
#include "reputation/storage/flat/export_views.h"

namespace {

using namespace NSystemGraph;

void entity(const std::vector<std::uint8_t>& image) {
    auto snapshot = std::make_shared<InMemorySnapshot>();
    auto e = std::make_shared<CEntity>(1, image.data(), image.size(), snapshot);
    if (e->MainFile()) snapshot->PutEntity(e->MainFile(), image);  // its own main file, or another type
    try {
        (void)e->GetMainComponent();
        (void)e->get_name();
        auto items = ReadAttributeItems(e->GetAttributeSlots());
        ExportCollection collection;
        EventEndpointView view{e, e->GetAttributeSlots(), 0, 0, {}};
        CollectExportObject(collection, view);
        MergeMainFiles(collection, {});
        e->ReplaceMainComponent(u"C:\\x");
        (void)e->GetMainComponent();
        (void)ReadAttributeItems(e->GetAttributeSlots());
        // The privacy filter's rewriters: keep some ids, overwrite one, name the entity.
        std::set<std::uint32_t> keep;
        for (const auto& [id, item] : items) if (id & 1) keep.insert(id);
        e->KeepAllowedItems(keep);
        for (const auto& [id, item] : items) e->SetItem(id, item);
        e->SetName(u"C:\\y");
        (void)e->get_name();
        (void)ReadAttributeItems(e->GetAttributeSlots());
    } catch (const std::runtime_error&) {  // FlatImageError, the type check
    } catch (const std::invalid_argument&) {  // an entity type the export does not know
    }
}

void event(const std::vector<std::uint8_t>& image) {
    CEvent ev(1, image.data(), image.size(), nullptr);
    try {
        for (const auto& p : ev.GetActorProviders()) (void)(p.Name() + p.Content());
        for (const auto& p : ev.GetTargetProviders()) (void)(p.Name() + p.Content());
        auto event_items = ReadAttributeItems(ev.GetEventAttributeSlots());
        auto actor = ReadAttributeItems(ev.GetActorAttributeSlots());
        auto target = ReadAttributeItems(ev.GetTargetAttributeSlots());
        ev.ReplaceAttributes(event_items, actor, target);
        (void)ReadAttributeItems(ev.GetTargetAttributeSlots());
        std::set<std::uint32_t> keep;
        for (const auto& [id, item] : actor) keep.insert(id);
        ev.KeepAllowedItems(keep);
        for (const auto& [id, item] : actor) ev.SetItem(CEvent::kActorList, id, item);
        for (int list : {CEvent::kActorList, CEvent::kTargetList, CEvent::kEventList}) (void)ev.ListItems(list);
    } catch (const std::runtime_error&) {  // FlatImageError, the type check
    } catch (const std::invalid_argument&) {  // an entity type the export does not know
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    std::vector<std::uint8_t> image(data + 1, data + size);  // exactly the image, so overreads show
    if (data[0] & 1)
        event(image);
    else
        entity(image);
    return 0;
}
