// The actor and target entities of an event, and the viewer over them.
#include <functional>

#include "host/text/utf.h"
#include "reputation/provider/model/passthru/entities.h"

namespace NReputation {

namespace entity_detail {

// The name of an update record, read within its 520 units.
std::string record_name(const Rvn::ReputationUpdateRecord& record) {
    // The name need not have a terminator: a field filled to its end is read up to the unit limit
    // and no further.
    std::size_t n = 0;
    while (n < Rvn::kMalwareNameUnits && record.malware_name[n]) ++n;
    return host::text::to_utf8(std::u16string_view(record.malware_name, n));
}

// Its content id, read below its 256-character limit.
std::string record_detail(const Rvn::ReputationUpdateRecord& record) {
    if (!record.content_id) return {};
    std::size_t n = Rvn::bounded_content_id_length(record.content_id);
    // A text that reaches the limit without ending is cut to one character less than the limit.
    if (n >= Rvn::kContentIdLimit) n = Rvn::kContentIdLimit - 1;
    return std::string(record.content_id, n);
}

}  // namespace entity_detail

// An actor entity can be made for an event of any object kind, but a process target needs kind 4.
// The check runs before the store is moved, so it still reads a valid pointer.
EntityProcess* make_process_entity(std::shared_ptr<EventDataStore> store, bool actor, PartLink part) {
    if (!actor && store->record.object_kind != 4) throw Exception(static_cast<std::int32_t>(0xC030003C));
    return make_object<EntityProcess>(std::move(store), actor, part);
}
EntityFile* make_file_entity(std::shared_ptr<EventDataStore> store, std::uint32_t required_kind, PartLink part) {
    if (store->record.object_kind != required_kind) throw Exception(static_cast<std::int32_t>(0xC030003D));
    return make_object<EntityFile>(std::move(store), part);
}
EntityAmsiBuffer* make_buffer_entity(std::shared_ptr<EventDataStore> store, PartLink part) {
    return make_object<EntityAmsiBuffer>(std::move(store), part);
}
IEntityProcess* as_interface(EntityProcess* e) { return e; }
IEntityFile* as_interface(EntityFile* e) { return e; }
IEntityAmsiBuffer* as_interface(EntityAmsiBuffer* e) { return e; }

// Reads just the number and ignores the answer's code. A null answer, which the guarded call
// returns when even an error answer cannot be built, counts as 0.
std::uint16_t collector_reputation(EntityProcess* e) {
    Counted<IReputation> a(e->GetReputation());
    return a ? static_cast<std::uint16_t>(a->reputation) : 0;
}
std::uint16_t collector_reputation(EntityFile* e) {
    Counted<IFileReputation> a(e->GetCachedReputation());
    return a ? static_cast<std::uint16_t>(a->reputation) : 0;
}
// The buffer keeps its lowest value itself, so this needs no answer object and no provider call.
std::uint16_t collector_reputation(EntityAmsiBuffer* e) { return static_cast<std::uint16_t>(e->lowest()); }
std::uint32_t lowest_reputation(EntityAmsiBuffer* e) { return e->lowest(); }
void finalize_file_entity(EntityFile* e) { e->finalize(); }

// ---- viewer ----

namespace {

using Getter = std::function<IObject*()>;

class EventViewerImpl : public IEventViewer {
public:
    EventViewerImpl(Getter actor, Getter target) : actor_(std::move(actor)), target_(std::move(target)) {}
    IObject* QueryVersion(std::uint32_t version) override { return version == 1 ? this : nullptr; }
    IObject* GetActorReputation() override { return call(actor_); }
    IObject* GetTargetReputation() override { return call(target_); }

private:
    // Nothing may escape through the interface, so an exception becomes null. A side without an
    // entity has an empty getter and gets an answer with the not-open code.
    static IObject* call(const Getter& g) noexcept {
        try {
            return g ? g() : make_code_answer(kNotOpen);
        } catch (...) {
            return nullptr;
        }
    }
    Getter actor_, target_;
};

// Takes an extra reference on the entity and hands it to a shared pointer whose deleter calls
// Release. Copies of the getter share that one reference, so the entity lives at least as long as
// the viewer.
template <class E, class Get>
Getter bind(E* entity, Get get) {
    if (!entity) return {};
    std::shared_ptr<E> held(add_ref(entity).release(), [](E* e) { e->Release(); });
    return [held, get]() -> IObject* { return (held.get()->*get)(); };
}

}  // namespace

IEventViewer* make_viewer(EntityProcess* actor, EntityProcess* target) {
    return make_object<EventViewerImpl>(bind(actor, &EntityProcess::GetReputation),
                                        bind(target, &EntityProcess::GetReputation));
}
// A file target is read live here, while collector_reputation uses the cached query, so the two
// can differ for one file.
IEventViewer* make_viewer(EntityProcess* actor, EntityFile* target) {
    return make_object<EventViewerImpl>(bind(actor, &EntityProcess::GetReputation),
                                        bind(target, &EntityFile::GetLiveReputation));
}
IEventViewer* make_viewer(EntityProcess* actor, EntityAmsiBuffer* target) {
    return make_object<EventViewerImpl>(bind(actor, &EntityProcess::GetReputation),
                                        bind(target, &EntityAmsiBuffer::GetReputation));
}

}  // namespace NReputation
