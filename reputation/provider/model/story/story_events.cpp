/*
 * Collects the events around a process, file or other entity from a snapshot and keeps those that
 * matter for its story. CEventIterator walks a queue of entities, loading the events of each and
 * queueing the actors behind related creation events. Its Begin must run first; it also puts the
 * snapshot, the root and the chain of creation events into the FilterContext. collect_story_events
 * drains the iterator, drops repeats and passes the list to CFilter::Apply, which judges it in two
 * passes. A threshold of 0 turns off both the chain and the filtering.
 */
#include "reputation/provider/model/story/story_events.h"

#include <unordered_map>
#include <utility>

namespace NSystemGraph {

// Gives 0 whenever a link is absent: no entity, no creation event, an event not in the snapshot,
// or an event without an actor.
std::uint64_t creator_of(ISnapshot& snapshot, std::uint64_t entity) {
    auto e = entity ? snapshot.GetEntity(entity) : nullptr;
    if (!e || !e->CreationEvent()) return 0;
    auto created = snapshot.GetEvent(e->CreationEvent());
    return created ? created->Actor() : 0;
}

CEventIterator::CEventIterator(std::shared_ptr<ISnapshot> snapshot, std::uint64_t start)
    : start_(start), current_id_(start), snapshot_(std::move(snapshot)) {}

// The threshold must already be in the context, since it decides whether the ancestry is gathered.
// Returns false only when the start entity is 0 or unknown; a start without events still gives
// true.
bool CEventIterator::Begin(FilterContext& context) {
    context.snapshot = snapshot_;
    context.root = current_id_;
    if (context.threshold && current_id_) {
        // Up the creators. A cycle (a reused pid, a damaged store) ends at the first
        // creation event met twice.
        std::uint64_t id = current_id_;
        while (auto entity = snapshot_->GetEntity(id)) {
            std::uint64_t created = entity->CreationEvent();
            // If entity 5 was created by event 20 with actor 3, and 3 by event 11 without an
            // actor, ancestry becomes 20 and 11. The id goes in before the event is looked up, so
            // an id with no event stays in the set.
            if (!created || !context.ancestry.insert(created).second) break;
            auto event = snapshot_->GetEvent(created);
            std::uint64_t creator = event ? event->Actor() : 0;
            if (!creator || creator == id) break;
            id = creator;
        }
    }
    current_ = current_id_ ? snapshot_->GetEntity(current_id_) : nullptr;
    if (!current_) {
        current_id_ = 0;
        return false;
    }
    state_ = 1;
    // Marks the start as visited, so a later event that queues it cannot load it again.
    visited_.insert(current_id_);
    LoadEntityEvents();
    cursor_ = 0;
    while (at_end() && NextEntity()) LoadEntityEvents();

    // Adds events aimed at the start itself to whichever list is loaded now. They may already be
    // in it, since append does not check; collect_story_events removes repeats by id.
    auto start = snapshot_->GetEntity(start_);
    if (start && start->Type() == kEntityFile) {
        for (auto& e : snapshot_->EventsByTarget(start_)) append(std::move(e));
    } else if (start && start->Type() == kEntityProcess && start->MainFile()) {
        AddTargetEvents(start->MainFile());
    }
    return true;
}

std::shared_ptr<CEvent> CEventIterator::Current() const { return at_end() ? nullptr : events_[position_]; }

// Steps to the next event and, at the end of a list, loads further entities until one has events.
// False means that the queue is used up, and Current then returns null.
bool CEventIterator::Advance() {
    if (!at_end()) ++position_;
    while (at_end()) {
        if (!NextEntity()) return false;
        LoadEntityEvents();
    }
    return true;
}

bool CEventIterator::NextEntity() {
    while (cursor_ < pending_.size()) {
        std::uint64_t id = pending_[cursor_++];
        // The queue may hold an id many times; only its first turn counts. The id is marked before
        // the lookup, so a dangling one is not looked up twice.
        if (!visited_.insert(id).second) continue;
        // A dangling id is skipped; the walk goes on with the next one.
        auto entity = snapshot_->GetEntity(id);
        if (!entity) continue;
        current_ = std::move(entity);
        current_id_ = id;
        return true;
    }
    return false;
}

// Replaces the current list, so the previous one must be used up by then. Starts from the events
// the entity caused, then follows the creation events of their targets, of the entity itself and
// of the main files, which either join the list or queue their actors.
void CEventIterator::LoadEntityEvents() {
    events_ = snapshot_->EventsByActor(current_id_);
    listed_.clear();
    for (const auto& e : events_) listed_.insert(e->Id());
    position_ = 0;
    // VisitEvent may append events; they are looked at too.
    for (std::size_t i = 0; i < events_.size(); ++i) {
        // Read by index because append can reallocate the vector, which would invalidate iterators
        // and references into it.
        std::uint64_t target_id = events_[i]->Target();
        auto target = target_id ? snapshot_->GetEntity(target_id) : nullptr;
        if (!target) continue;
        VisitEvent(target->CreationEvent());
        if (std::uint64_t main = target->MainFile()) {
            if (auto file = snapshot_->GetEntity(main)) VisitEvent(file->CreationEvent());
        }
    }
    // The creator of the current entity is queued here, which takes the walk upwards as well as to
    // the actors behind its targets.
    VisitEvent(current_->CreationEvent());
    std::uint64_t main = current_->MainFile();
    if (main) {
        if (auto file = snapshot_->GetEntity(main)) {
            VisitEvent(file->CreationEvent());
            AddTargetEvents(main);
        }
    }
}

void CEventIterator::AddTargetEvents(std::uint64_t entity) {
    auto events = snapshot_->EventsByTarget(entity, [](const CEvent& e) {
        std::uint32_t t = e.Type();
        return t == 9 || t == 11 || t == 12 || t == 13;
    });
    for (auto& e : events) append(std::move(e));
}

void CEventIterator::VisitEvent(std::uint64_t id) {
    if (!id) return;
    auto event = snapshot_->GetEvent(id);
    if (!event) return;
    // Read before the event is moved away below. An event with an actor is not appended: its actor
    // is queued, and the event comes with that actor's own list. One without an actor would be
    // reached by no actor's list, so it is added directly.
    std::uint64_t actor = event->Actor();
    if (!actor && !listed_.count(id)) append(std::move(event));
    PushPending(actor);
}

void CEventIterator::PushPending(std::uint64_t entity) {
    if (entity) pending_.push_back(entity);
}

void CEventIterator::append(std::shared_ptr<CEvent> event) {
    // The id has to be read before the move empties the pointer.
    listed_.insert(event->Id());
    events_.push_back(std::move(event));
}

}  // namespace NSystemGraph

namespace NStoryGraph {

using NSystemGraph::CEvent;
using NSystemGraph::EventList;
using NSystemGraph::FilterContext;

// Copies the event and resolves its two ends once. An end stays null when its id is 0 or the
// snapshot does not know it.
CStoryGraphEvent::CStoryGraphEvent(NSystemGraph::ISnapshot& snapshot, const CEvent& event)
    : CEvent(event) {
    if (std::uint64_t a = event.Actor()) actor = snapshot.GetEntity(a);
    if (std::uint64_t t = event.Target()) target = snapshot.GetEntity(t);
}

// Keeps the lowest value seen and ignores 0: after 80, 30 and 0 the entity stands at 30.
void CFilter::CEntityReputation::Add(std::uint64_t entity, std::uint16_t reputation) {
    if (!reputation) return;
    auto [it, fresh] = lowest_.emplace(entity, reputation);
    if (!fresh && reputation < it->second) it->second = reputation;
}

// An entity with no recorded value counts as 50.
std::uint16_t CFilter::CEntityReputation::Get(std::uint64_t entity) const {
    auto it = lowest_.find(entity);
    return it == lowest_.end() ? 50 : it->second;
}

// One pass of the rule filter. The first pass has no involved-entity set and no
// kept-event set; the second has both.
class CFilter::CRules {
public:
    // Keeps references to its arguments and raw pointers into events, so all of them must outlive
    // it. The indexes are built up front because a rule may need an event that comes later in the
    // list.
    CRules(const CEntityReputation& reputation, const std::set<std::uint64_t>* involved,
           std::set<std::uint64_t>* kept, const FilterContext& context, const EventList& events)
        : reputation_(reputation), involved_(involved), kept_(kept), context_(context), events_(events) {
        for (const auto& e : events_) {
            std::uint32_t type = e->Type();
            // emplace leaves an existing entry alone, so the first event in list order wins for
            // each target; the pair index below works the same way.
            if (type == 6) first_type6_by_target_.emplace(e->Target(), e->Id());
            if (type == 1) {
                first_type1_by_pair_.emplace(std::make_pair(e->Actor(), e->Target()), e->Id());
                type1_by_target_[e->Target()].push_back(e.get());
            }
        }
    }

    // An event that is not ordinary is kept without further test; an ordinary one must pass the
    // rule for its type. Besides its answer, the second pass can add related events to kept_, even
    // ones that were turned down earlier.
    bool Evaluate(const CEvent& ev) {
        reference_ = reference_reputation(ev);
        bool keep = true;
        if (ordinary(ev, reference_)) {
            switch (ev.Type()) {
            case 1: keep = match_type1(ev); break;
            // In the first pass there is no involved set, so ordinary events of type 3 fail here.
            case 3: keep = involved_ && involved_->count(ev.Target()); break;
            case 6: keep = match_type6(ev); break;
            case 13: keep = true; break;
            default: keep = false;
            }
        }
        // Also keeps the first type 1 event by which the same actor reached the target's main
        // file.
        if (keep && kept_ && ev.Target()) {
            if (auto target = context_.snapshot->GetEntity(ev.Target())) {
                auto it = first_type1_by_pair_.find({ev.Actor(), target->MainFile()});
                if (it != first_type1_by_pair_.end()) kept_->insert(it->second);
            }
        }
        return keep;
    }

private:
    // Takes the actor's events that lie in the ancestry. With exactly one, the reference is the
    // reputation of that event's target; with none or several it is 50. Cached by actor, because
    // each miss queries the snapshot.
    std::uint16_t reference_reputation(const CEvent& ev) {
        auto cached = reference_by_actor_.find(ev.Actor());
        if (cached != reference_by_actor_.end()) return cached->second;
        std::uint64_t only = 0;
        int found = 0;
        for (const auto& e : context_.snapshot->EventsByActor(ev.Actor()))
            if (context_.ancestry.count(e->Id()) && found++ == 0) only = e->Id();
        std::uint16_t value = 50;
        if (found == 1) {
            auto event = context_.snapshot->GetEvent(only);
            value = event ? reputation_.Get(event->Target()) : 50;
        }
        reference_by_actor_.emplace(ev.Actor(), value);
        return value;
    }

    // Events that touch the root are never ordinary. Otherwise the actor must reach both limits:
    // with reference 50 and threshold 40, an actor at 50 is ordinary and one at 45 is not.
    bool ordinary(const CEvent& ev, std::uint16_t reference) const {
        if (!reference || ev.Actor() == context_.root || ev.Target() == context_.root) return false;
        std::uint16_t actor = reputation_.Get(ev.Actor());
        return actor >= reference && actor >= context_.threshold;
    }

    bool match_type1(const CEvent& ev) {
        // A target without a known creator gives 0, which is never in the set because Apply leaves
        // zeros out.
        if (!involved_ || involved_->count(NSystemGraph::creator_of(*context_.snapshot, ev.Target()))) {
            if (kept_) {
                auto it = first_type6_by_target_.find(ev.Target());
                if (it != first_type6_by_target_.end()) kept_->insert(it->second);
            }
            return true;
        }
        // The remaining way in: the target is below the threshold and the event lowered its
        // actor's reputation, for example from 50 to 30.
        return reputation_.Get(ev.Target()) < context_.threshold &&
               ev.FinalActorReputation() < ev.InitialActorReputation();
    }

    // Keeps a type 6 event if some type 1 event on the same target is not ordinary. Those are
    // measured against reference_, which Evaluate has just set for this event's actor, so call it
    // only from there.
    bool match_type6(const CEvent& ev) const {
        auto it = type1_by_target_.find(ev.Target());
        if (it == type1_by_target_.end()) return false;
        for (const CEvent* e : it->second)
            if (!ordinary(*e, reference_)) return true;
        return false;
    }

    const CEntityReputation& reputation_;
    const std::set<std::uint64_t>* involved_;
    std::set<std::uint64_t>* kept_;
    const FilterContext& context_;
    const EventList& events_;
    std::uint16_t reference_ = 50;
    std::unordered_map<std::uint64_t, std::uint16_t> reference_by_actor_;
    std::unordered_map<std::uint64_t, std::uint64_t> first_type6_by_target_;
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::uint64_t> first_type1_by_pair_;
    std::unordered_map<std::uint64_t, std::vector<const CEvent*>> type1_by_target_;
};

// Reputations are gathered over the whole list first, so an event is judged by the lowest value
// its entities have anywhere in it, not just up to that point.
EventList CFilter::Apply(const FilterContext& context, const EventList& events) {
    if (!context.threshold) return events;
    CEntityReputation reputation;
    for (const auto& e : events) {
        reputation.Add(e->Actor(), e->FinalActorReputation());
        reputation.Add(e->Target(), e->FinalTargetReputation());
    }
    std::set<std::uint64_t> involved;
    auto involve = [&involved](const CEvent& e) {
        if (e.Actor()) involved.insert(e.Actor());
        if (e.Target()) involved.insert(e.Target());
    };
    for (std::uint64_t id : context.ancestry)
        if (auto e = context.snapshot->GetEvent(id)) involve(*e);
    {
        // The first pass only widens the involved set, which starts from the ancestry. It must
        // finish before the second begins, since the rules for types 1 and 3 ask that set about
        // entities from the entire list.
        CRules first(reputation, nullptr, nullptr, context, events);
        for (const auto& e : events)
            if (first.Evaluate(*e)) involve(*e);
    }
    std::set<std::uint64_t> kept;
    CRules second(reputation, &involved, &kept, context, events);
    for (const auto& e : events)
        if (second.Evaluate(*e)) kept.insert(e->Id());
    // Built after the pass and in input order, because a late event can still put an earlier one
    // into kept.
    EventList out;
    for (const auto& e : events)
        if (kept.count(e->Id())) out.push_back(e);
    return out;
}

// The threshold is copied before Begin, which reads it. If Begin fails, the collected list is
// empty and so is the story, with no root.
StoryEvents collect_story_events(const CFilter& filter, NSystemGraph::CEventIterator& iterator) {
    StoryEvents result;
    FilterContext context;
    context.threshold = filter.threshold();
    EventList collected;
    if (iterator.Begin(context)) {
        result.root = filter.snapshot()->GetEntity(iterator.StartId());
        std::unordered_set<std::uint64_t> seen;
        for (;;) {
            auto e = iterator.Current();
            if (!e) {
                if (!iterator.Advance()) break;
                continue;
            }
            // One event can arrive through several entities; only its first appearance is
            // collected, in the order of the walk.
            if (seen.insert(e->Id()).second) collected.push_back(std::move(e));
            // The result can be ignored: at the end Current returns null, and the branch above
            // calls Advance again and leaves the loop.
            iterator.Advance();
        }
    }
    for (const auto& e : CFilter::Apply(context, collected))
        result.events.push_back(std::make_shared<CStoryGraphEvent>(*filter.snapshot(), *e));
    return result;
}

StoryEvents CFilter::CollectByProcess(const Rvn::QPID& key) const {
    // Without a snapshot the story is empty. A lookup that yields id 0 ends the same way, through
    // Begin returning false.
    if (!snapshot_) return {};
    NSystemGraph::CEventIterator it(snapshot_, snapshot_->LookupProcess(key).id);
    return collect_story_events(*this, it);
}

StoryEvents CFilter::CollectByPath(const std::u16string& path) const {
    if (!snapshot_) return {};
    NSystemGraph::CEventIterator it(snapshot_, snapshot_->LookupPath(path).id);
    return collect_story_events(*this, it);
}

StoryEvents CFilter::CollectByEntity(std::uint64_t entity) const {
    if (!snapshot_) return {};
    NSystemGraph::CEventIterator it(snapshot_, entity);
    return collect_story_events(*this, it);
}

}  // namespace NStoryGraph
