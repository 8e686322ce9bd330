/*
 * Records process, file and AMSI buffer events as a graph of entities and events in the store, and
 * serves reads of it through snapshots. The add methods pass their steps to Record, which opens
 * the write transaction, looks up the actor, runs the steps, prunes and commits. Ended processes
 * are noted during the recording and deleted after a delay in a transaction of their own. Readers
 * take a slot from SnapshotReaders before they open a transaction, and held snapshots are tracked
 * there so that Record can release them when the map is full. Id 0 means no entity or no event.
 */
#include "reputation/storage/graph/stored_graph.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>

#include "host/win/time.h"
#include "reputation/interfaces/module_trace.h"
#include "reputation/provider/model/passthru/model.h"
#include "reputation/storage/graph/graph_storage.h"

namespace NSystemGraph {
namespace {

using NEventCollector::PartCommon;

constexpr std::uint32_t kSectionExecute = 1, kProcessExisting = 2, kProcessCreate = 3, kProcessTerminate = 4,
                        kFileCreate = 6, kFileWritten = 7, kAmsiBuffer = 10;
constexpr std::uint32_t kPrevalenceItem = 0x408094;
constexpr std::uint32_t kScannerTrustsItem = 0x3000A8;
constexpr std::uint32_t kScannedFlag = 0x08, kReportFlag = 0x40;

// Borrows the image's memory without copying, so the image must outlive the write it is passed to.
Bytes bytes_of(const CFlatStorage& image) { return {image.Data(), static_cast<std::size_t>(image.Length())}; }

template <typename T>
void put(TelemetryRecord& r, std::size_t offset, T v) {
    // Copied bytewise because the record is a plain byte array with no alignment promise. The
    // offset is not checked: offset plus the size of T must stay within the 24 bytes.
    std::memcpy(r.data() + offset, &v, sizeof v);
}

std::uint64_t system_now() {
    return host::win::to_u64(host::win::filetime_from_system_clock(std::chrono::system_clock::now()));
}

// A path as the C runtime splits it: drive, folder, name, extension; false when a part
// is longer than its buffer (3, 256, 256 and 256 units with the terminator).
bool split_name(std::u16string_view path, std::u16string& name_and_extension) {
    // For C:\dir\a.exe the drive is 2 units, folder_end is 7 and the folder part 5 units; the file
    // is a.exe with a stem of 1 and an extension of 4, dot included.
    std::size_t drive = path.size() >= 2 && path[1] == u':' ? 2 : 0;
    std::size_t slash = path.find_last_of(u"\\/");
    std::size_t folder_end = slash == std::u16string_view::npos || slash < drive ? drive : slash + 1;
    std::u16string_view file = path.substr(folder_end);
    std::size_t dot = file.rfind(u'.');
    std::size_t stem = dot == std::u16string_view::npos ? file.size() : dot;
    // Each limit leaves room for a terminator: a part of 255 units passes, one of 256 fails.
    if (folder_end - drive >= 256 || stem >= 256 || file.size() - stem >= 256) return false;
    name_and_extension.assign(file);
    return true;
}

EntityContext context_of(const PartCommon& part) { return entity_context(part); }

}  // namespace

// Takes the minimum over the scanners flagged as scanned and the trusts packed in the buffer
// attribute, each cut to 16 bits. Trusts of 50 and 20 give 20; 0 comes back when there was nothing
// to take.
std::uint16_t LowestScannerTrust(const PartCommon& part) {
    std::uint16_t lowest = 0;
    auto take = [&](std::uint32_t v) {
        auto trust = static_cast<std::uint16_t>(v);
        if (lowest == 0 || trust < lowest) lowest = trust;
    };
    for (const auto& s : part.scanners)
        if (s.flags & kScannedFlag) take(s.reputation);
    auto it = part.attributes.find(kScannerTrustsItem);
    if (it != part.attributes.end()) {
        it->second.check_type(Rvn::ATTR_TYPE_BUFFER);
        if (const void* p = it->second.payload_bytes()) {
            const auto* bytes = static_cast<const std::uint8_t*>(p);
            // Entries are 8 bytes with the trust in the upper four. A length of 20 yields the
            // entries at 0 and 8, and the 4 bytes left over are not read.
            for (std::size_t i = 0; i + 8 <= it->second.length; i += 8) {
                std::uint32_t trust;
                std::memcpy(&trust, bytes + i + 4, 4);
                take(trust);
            }
        }
    }
    return lowest;
}

// ---- snapshots ----

class StoreSnapshot;

// The two quotas must add up to the environment's slots: a larger sum would let a reader find the
// table full, a smaller one would waste slots.
static_assert(CStoredGraph::kMaxSnapshots + CStoredGraph::kBriefReaders == GraphStorage::kReaderSlots);

// The store's reader slots: held snapshots are refused past their cap, brief reads wait
// for one of the slots kept for them, so a reader never finds the environment's table full.
class SnapshotReaders {
public:
    // A slot, given back once (by the snapshot's release or its end).
    class Slot {
    public:
        // When take throws, the object was never built and its destructor does not run, so a
        // refused slot is not given back by mistake.
        Slot(std::shared_ptr<SnapshotReaders> readers, bool brief) : readers_(std::move(readers)), brief_(brief) {
            readers_->take(brief_);
        }
        ~Slot() { give(); }
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        void give() {
            // The exchange empties readers_, so an explicit give followed by the destructor lowers
            // the count once.
            if (auto r = std::exchange(readers_, nullptr)) r->give(brief_);
        }

    private:
        std::shared_ptr<SnapshotReaders> readers_;
        bool brief_;
    };

    void track(const std::shared_ptr<StoreSnapshot>& s) {
        std::lock_guard lock(mutex_);
        // Dropping expired entries on each new snapshot keeps the list from growing with every
        // snapshot ever made.
        std::erase_if(snapshots_, [](const auto& w) { return w.expired(); });
        snapshots_.push_back(s);
    }
    // The held snapshots still open, no longer tracked.
    std::vector<std::shared_ptr<StoreSnapshot>> take_held() {
        // Handed to the caller instead of being released here: Release gives its slot back through
        // this same mutex, which would deadlock. The strong references also keep the snapshots
        // alive until the caller is done.
        std::vector<std::shared_ptr<StoreSnapshot>> out;
        std::lock_guard lock(mutex_);
        for (auto& w : snapshots_)
            if (auto s = w.lock()) out.push_back(std::move(s));
        snapshots_.clear();
        return out;
    }

private:
    void take(bool brief) {
        std::unique_lock lock(mutex_);
        if (brief) {
            // Waits without a time limit, so a thread that keeps brief readers open while asking
            // for another may block until someone else gives one back.
            freed_.wait(lock, [&] { return brief_ < CStoredGraph::kBriefReaders; });
            ++brief_;
        } else {
            if (held_ >= CStoredGraph::kMaxSnapshots)
                throw std::runtime_error("story graph: " + std::to_string(held_) +
                                         " snapshots are open, as many as the store allows; release one first");
            ++held_;
        }
    }
    void give(bool brief) {
        {
            std::lock_guard lock(mutex_);
            --(brief ? brief_ : held_);
        }
        // Only brief readers wait, and one freed slot can serve just one of them. Held snapshots
        // are refused instead, so nobody needs waking for those.
        if (brief) freed_.notify_one();
    }

    std::mutex mutex_;
    std::condition_variable freed_;
    std::size_t held_ = 0, brief_ = 0;
    std::vector<std::weak_ptr<StoreSnapshot>> snapshots_;
};

// One read-only transaction. LMDB lets it cross threads but not be used by two at once,
// so its reads take turns. Views get their own copy of the bytes, so the transaction may
// end (released for a recording) while they live on.
class StoreSnapshot final : public ISnapshot, public std::enable_shared_from_this<StoreSnapshot> {
public:
    // Members are built in the order of their declaration: the slot is taken before the
    // transaction begins, and goes back by itself if BeginTxn throws.
    StoreSnapshot(std::shared_ptr<GraphStorage> store, std::shared_ptr<SnapshotReaders> readers, bool brief)
        : store_(std::move(store)), slot_(std::move(readers), brief), txn_(store_->BeginTxn(AutoTxn::readOnly)) {}
    ~StoreSnapshot() override { txn_.Abort(); }

    // Ends the transaction, so the pages it kept may be written again; later reads throw.
    void Release() {
        // Waits for a read in progress, so the transaction is not ended under it. The slot follows
        // the abort, since until then LMDB still counts the reader.
        std::lock_guard lock(mutex_);
        txn_.Abort();
        released_ = true;
        slot_.give();
    }

    std::shared_ptr<CEvent> GetEvent(std::uint64_t id) override {
        std::lock_guard lock(mutex_);
        return event(id);
    }
    std::shared_ptr<CEntity> GetEntity(std::uint64_t id) override {
        std::lock_guard lock(mutex_);
        return view<CEntity>(id, store_->GetEntity(id, txn()));
    }
    CNode LookupProcess(const Rvn::QPID& key) override {
        std::lock_guard lock(mutex_);
        // The store zeroes bytes 4-7 of the key it is given, so the lookup works on a copy and the
        // caller's key stays whole.
        Rvn::QPID k = key;
        return {store_->FindLiveProcess(k, txn())};
    }
    CNode LookupPath(const std::u16string& path) override {
        std::lock_guard lock(mutex_);
        return {store_->FindLiveFile(path, txn())};
    }
    EventList EventsByActor(std::uint64_t entity) override {
        std::lock_guard lock(mutex_);
        return load(store_->GetActorEvents(entity, txn()));
    }
    EventList EventsByTarget(std::uint64_t entity, const EventPredicate& predicate) override {
        EventList events;
        {
            std::lock_guard lock(mutex_);
            events = load(store_->GetTargetEvents(entity, txn()));
        }
        // The lock is already gone here. The mutex is not recursive, so a predicate that reads
        // through this snapshot would otherwise deadlock.
        if (!predicate) return events;
        EventList kept;  // the predicate may read through this snapshot
        for (auto& e : events)
            if (predicate(*e)) kept.push_back(std::move(e));
        return kept;
    }

private:
    // Reads fetch the transaction through here, with the mutex held, so that a released snapshot
    // throws instead of handing LMDB a transaction that has ended.
    AutoTxn& txn() {
        if (released_) throw std::runtime_error("story graph snapshot released: a recording needed the pages it kept");
        return txn_;
    }
    template <class View>
    std::shared_ptr<View> view(std::uint64_t id, Bytes b) {
        // Empty bytes mean the id is absent, which becomes a null view. shared_from_this needs the
        // snapshot to be owned by a shared_ptr, as both factory methods see to.
        if (b.empty()) return nullptr;
        auto copy = std::make_shared<const std::vector<std::uint8_t>>(b.begin(), b.end());
        return std::make_shared<View>(id, copy->data(), copy->size(), shared_from_this(), copy);
    }
    std::shared_ptr<CEvent> event(std::uint64_t id) { return view<CEvent>(id, store_->GetEvent(id, txn())); }
    // Events that no longer exist are left out.
    EventList load(const std::vector<std::uint64_t>& ids) {
        EventList out;
        for (std::uint64_t id : ids)
            if (auto e = event(id)) out.push_back(std::move(e));
        return out;
    }

    std::shared_ptr<GraphStorage> store_;
    SnapshotReaders::Slot slot_;  // given back after the transaction ends
    std::mutex mutex_;
    AutoTxn txn_;
    bool released_ = false;
};

// ---- the graph ----

// One recording: its transaction, its time, the telemetry update done flag and the
// deletions to schedule once it is committed.
struct CStoredGraph::Recording {
    AutoTxn txn;
    std::uint32_t kind = 0;
    std::uint64_t timestamp = 0;
    // Borrowed from the record being stored, which Record's caller keeps alive for the whole call.
    const NEventCollector::AttributeMap* attributes = nullptr;
    bool telemetry_done = false;
    std::vector<std::uint64_t> deletions;

    EventRecord event() const { return {kind, timestamp, attributes}; }
};

// A pool or a time source given in the settings replaces the built-in one. The deleter runs on
// that same pool, so delayed deletions share its workers with whatever else uses it.
CStoredGraph::CStoredGraph(GraphSettings settings)
    : store_(std::make_shared<GraphStorage>(GraphStorage::Options{settings.map_size})),
      readers_(std::make_shared<SnapshotReaders>()),
      high_water_(settings.high_water),
      low_water_(settings.low_water),
      important_(std::move(settings.important_processes)),
      pool_(settings.pool ? std::move(settings.pool) : Rvn::make_pool(Rvn::TaskQueue::kWorkers)),
      deleter_(pool_, std::move(settings.clock)),
      delete_delay_ms_(settings.delete_delay_ms),
      now_(settings.now ? std::move(settings.now) : std::function<std::uint64_t()>(system_now)) {}

// Posted deletions capture `this`, so the deleter has to be stopped before the members they use
// are destroyed.
CStoredGraph::~CStoredGraph() {
    // A deletion that runs now finishes before the store can go.
    deleter_.Stop(!pool_->OnWorker());
}

// Runs one recording as a single write transaction: a non-zero code from `steps` or an exception
// leaves the store as it was. `steps` gets the recording, the record and the actor's entity id,
// and must do its writes through r.txn. A null record is refused before anything is opened.
template <class Event, class Steps>
std::uint32_t CStoredGraph::Record(const char* what, const std::shared_ptr<Event>& record, Steps&& steps) {
    if (!record) return kGraphBadArgument;
    // Kept outside the loop because each attempt's Recording dies with its attempt; only the
    // committed one hands its list over.
    std::vector<std::uint64_t> deletions;
    for (bool again = true;;) {
        try {
            Recording r;
            r.txn = store_->BeginTxn(0);
            // Read after the write transaction has begun. LMDB admits one writer at a time, so
            // recordings take their times in the order in which they commit, as far as the clock
            // itself does not step back.
            r.timestamp = now_();
            r.kind = record->kind;
            r.attributes = &record->attributes;
            // A copy, because the lookup zeroes part of the key.
            Rvn::QPID key = record->actor.key;
            std::uint64_t actor = store_->FindLiveProcess(key, r.txn);  // 0 when the actor is not live
            std::uint32_t code = steps(r, *record, actor);
            if (code != 0) return code;  // the guard aborts what was written
            // Pruning shares the recording's transaction, so the new event and the evictions it
            // caused become visible together or not at all.
            PruneIfNeeded(r.txn);
            store_->CommitTxn(r.txn);
            deletions = std::move(r.deletions);
            break;
        } catch (const std::exception& e) {
            // Pages freed since the oldest held snapshot began cannot be written again
            // while it lasts: a held snapshot must not stop recording.
            if (std::exchange(again, false) && GraphStorage::IsMapFull(e)) {
                auto held = readers_->take_held();
                if (!held.empty()) {
                    rvn_provider::trace(3, "story graph %s: map full, %zu snapshots released", what, held.size());
                    for (auto& s : held) s->Release();
                    continue;
                }
            }
            rvn_provider::trace(2, "story graph %s: %s", what, e.what());
            return kGraphFailure;
        }
    }
    if (!deletions.empty()) {
        // Posted only after the commit, so a recording that was rolled back schedules nothing. An
        // entity pruned in the meantime does no harm, since deleting an absent id is no failure.
        for (std::uint64_t id : deletions) deleter_.Post([this, id] { DeleteEntityNow(id); }, delete_delay_ms_);
        deleter_.Start();
    }
    return 0;
}

// Takes a held slot and throws when these have run out. Tracking is what lets a recording find the
// snapshot and release it when the map is full.
std::shared_ptr<CSnapshot> CStoredGraph::Snapshot() {
    auto s = std::make_shared<StoreSnapshot>(store_, readers_, false);
    readers_->track(s);
    return s;
}

// Takes a brief slot, waiting for one if need be. It is not tracked, so a full map does not cut it
// short, and it should therefore be dropped soon.
std::shared_ptr<CSnapshot> CStoredGraph::BriefSnapshot() { return std::make_shared<StoreSnapshot>(store_, readers_, true); }

std::uint32_t CStoredGraph::AddProcessEvent(std::shared_ptr<NEventCollector::EventProcess> record) {
    return Record("process event", record, [&](Recording& r, const auto& e, std::uint64_t actor) -> std::uint32_t {
        // Only an already existing process may be recorded without a live actor. A termination by
        // an unknown actor counts as done with no event written; the other kinds are refused.
        if (actor == 0 && e.kind != kProcessExisting) return e.kind == kProcessTerminate ? 0 : kGraphActorNotLive;
        switch (e.kind) {
        case kProcessExisting:
            // Passes 0 even when the lookup found an actor, which makes AddProcess use the new
            // entity as its own actor.
            return AddProcess(r, 0, e);
        case kProcessCreate:
            return AddProcess(r, actor, e);
        case kProcessTerminate:
            return TerminateProcess(r, actor, e);
        default: {
            // The remaining kinds link two processes that are both live; no entity is created for
            // a missing target.
            Rvn::QPID target_key = e.target.key;
            std::uint64_t target = store_->FindLiveProcess(target_key, r.txn);
            if (target == 0) return kGraphTargetNotLive;
            return AddEvent(r, actor, target, e.actor, e.target);
        }
        }
    });
}

std::uint32_t CStoredGraph::AddFileEvent(std::shared_ptr<NEventCollector::EventFile> record) {
    return Record("file event", record, [&](Recording& r, const auto& e, std::uint64_t actor) -> std::uint32_t {
        const std::u16string& path = e.target.path;
        // A creation makes a new entity even when the path is already live, and the new one takes
        // over the path's live entry.
        if (e.kind == kFileCreate) return AddFile(r, actor, e.actor, e.target, path, false, false);
        // A file first seen through another kind of event gets its entity here without a creation
        // event; the event itself is then added below, as for a file already known. An actor of 0
        // is accepted.
        if (!path.empty() && store_->FindLiveFile(path, r.txn) == 0) {
            if (std::uint32_t code = AddFile(r, actor, e.actor, e.target, path, true, false)) return code;
        }
        std::uint64_t target = store_->FindLiveFile(path, r.txn);
        if (target == 0) return kGraphFileNotLive;
        return AddEvent(r, actor, target, e.actor, e.target);
    });
}

std::uint32_t CStoredGraph::AddBufferEvent(std::shared_ptr<NEventCollector::EventAmsiBuffer> record) {
    return Record("AMSI buffer event", record, [&](Recording& r, const auto& e, std::uint64_t actor) -> std::uint32_t {
        if (actor == 0) return kGraphActorNotLive;
        if (e.kind != kAmsiBuffer) return kGraphBadArgument;
        return AddAmsiBuffer(r, actor, e);
    });
}

std::uint32_t CStoredGraph::AddProcess(Recording& r, std::uint64_t actor, const NEventCollector::EventProcess& e) {
    // The counters are not rolled back with the transaction, so an aborted attempt leaves gaps and
    // a retry uses fresh ids.
    std::uint64_t entity = next_entity_++, event = next_event_++;
    // With entity 7 and event 12, event 12 has 7 as both actor and target and stands in both of
    // 7's lists.
    if (actor == 0) actor = entity;  // an existing process is its own actor
    std::uint64_t main_file = 0;
    bool important = false;
    if (!e.target.path.empty()) {
        // Stays 0 when the image file has no live entry; no file entity is created for it here.
        main_file = store_->FindLiveFile(e.target.path, r.txn);
        important = IsImportantProcess(e.target.path);
    }
    MainComponent component;
    component.process = e.target.key;
    CEntity image(entity, r.timestamp, MainComponentType::PROCESS, component, event, main_file, e.target.attributes);
    // An important process is stored without a timestamp index entry, which keeps it out of the
    // oldest-first order that pruning works through.
    store_->PutEntity(entity, bytes_of(image), important, r.txn);
    CEvent ev(event, actor, entity, r.event(), context_of(e.actor), context_of(e.target));
    store_->PutEvent(event, bytes_of(ev), r.txn);
    store_->PutActorEvents(actor, event, r.txn);
    store_->PutTargetEvents(entity, event, r.txn);
    Rvn::QPID key = e.target.key;
    // Replaces the key's earlier live entry, if there was one; DeleteEntityTree relies on this
    // when it compares ids before removing an entry.
    store_->PutLiveProcess(key, entity, r.txn);
    UpdateTelemetrySelection(r, actor, entity, e.actor, e.target);
    return 0;
}

// Creates a file entity and makes it the live one for `path`. `without_event` is for callers that
// record the event themselves; `amsi` asks for an event regardless and keeps it out of the actor's
// list.
std::uint32_t CStoredGraph::AddFile(Recording& r, std::uint64_t actor, const PartCommon& actor_part,
                                    const PartCommon& target, std::u16string_view path, bool without_event, bool amsi) {
    std::uint64_t entity = next_entity_++;
    // A creation by live actor 7 gets an event, one with actor 0 gets none, and a file met through
    // a later event gets none either. With amsi set there is an event whatever the other flags
    // say.
    std::uint64_t event = (actor != 0 && !without_event) || amsi ? next_event_++ : 0;
    MainComponent component;
    component.path.assign(path);
    CEntity image(entity, r.timestamp, MainComponentType::FILE, component, event, 0, target.attributes);
    store_->PutEntity(entity, bytes_of(image), IsImportantProcess(path), r.txn);
    if (event != 0) {
        CEvent ev(event, actor, entity, r.event(), context_of(actor_part), context_of(target));
        store_->PutEvent(event, bytes_of(ev), r.txn);
        store_->PutTargetEvents(entity, event, r.txn);
        // For a buffer's file the actor's list is left alone; AddAmsiBuffer enters the buffer's
        // own event there.
        if (!amsi && actor != 0) store_->PutActorEvents(actor, event, r.txn);
    }
    store_->PutLiveFile(path, entity, r.txn);
    UpdateTelemetrySelection(r, actor, entity, actor_part, target);
    return 0;
}

std::uint32_t CStoredGraph::AddEvent(Recording& r, std::uint64_t actor, std::uint64_t target, const PartCommon& actor_part,
                                     const PartCommon& target_part) {
    // Both entities are taken as existing: the caller has looked the target up, and only the event
    // and its list entries are written.
    std::uint64_t event = next_event_++;
    CEvent ev(event, actor, target, r.event(), context_of(actor_part), context_of(target_part));
    store_->PutEvent(event, bytes_of(ev), r.txn);
    store_->PutTargetEvents(target, event, r.txn);
    // Nobody reads the list of "no actor", and nothing would ever prune it.
    if (actor != 0) store_->PutActorEvents(actor, event, r.txn);
    UpdateTelemetrySelection(r, actor, target, actor_part, target_part);
    return 0;
}

std::uint32_t CStoredGraph::AddAmsiBuffer(Recording& r, std::uint64_t actor, const NEventCollector::EventAmsiBuffer& e) {
    if (actor == 0) return 0;
    // The ids are taken before the file may need its own. With the counters at 5 and 9, the buffer
    // is entity 5 with event 9, and a file created below is entity 6 with event 10.
    std::uint64_t entity = next_entity_++, event = next_event_++;
    std::uint64_t main_file = 0;
    const std::u16string& file = e.target.object_path;
    if (!file.empty()) {
        main_file = store_->FindLiveFile(file, r.txn);
        if (main_file == 0) {
            AddFile(r, actor, e.actor, e.target, file, true, true);
            // Looked up again because AddFile answers a status code, not the id it assigned.
            main_file = store_->FindLiveFile(file, r.txn);
        }
    }
    MainComponent component;
    component.buffer.name = e.target.second_text;
    component.buffer.size = e.target.value;
    component.buffer.sha256 = e.target.first_text;
    CEntity image(entity, r.timestamp, MainComponentType::AMSI_BUFFER, component, event, main_file, e.target.attributes);
    // Buffers are always indexed by time, so pruning can reach them whatever file they came from.
    store_->PutEntity(entity, bytes_of(image), false, r.txn);
    CEvent ev(event, actor, entity, r.event(), context_of(e.actor), context_of(e.target));
    store_->PutEvent(event, bytes_of(ev), r.txn);
    store_->PutTargetEvents(entity, event, r.txn);
    store_->PutActorEvents(actor, event, r.txn);
    return 0;
}

// Records the termination, marks the stored image as terminated and notes the entity for deletion.
// The entity itself goes later, after the commit and the delay, so its history can still be read
// until then.
std::uint32_t CStoredGraph::TerminateProcess(Recording& r, std::uint64_t actor, const NEventCollector::EventProcess& e) {
    Rvn::QPID key = e.target.key;
    std::uint64_t target = store_->FindLiveProcess(key, r.txn);
    if (target == 0) return kGraphTargetNotLive;
    std::uint64_t event = next_event_++;
    CEvent ev(event, actor, target, r.event(), context_of(e.actor), context_of(e.target));
    store_->PutEvent(event, bytes_of(ev), r.txn);
    if (actor != 0) store_->PutActorEvents(actor, event, r.txn);
    store_->PutTargetEvents(target, event, r.txn);
    // These bytes lie in LMDB's pages and stay good only until the next write in this transaction,
    // so the event and the lists are written first.
    Bytes stored = store_->GetEntity(target, r.txn);
    if (!stored.empty()) {
        CEntity entity(target, stored.data(), stored.size(), nullptr);
        entity.attribute_index();  // its own copy before the store changes under it
        entity.SetTerminated();
        // Rewriting the image must repeat the choice about the timestamp index. Here it is made
        // from the main file's stored path, not from the event's.
        store_->PutEntity(target, bytes_of(entity), IsImportantEntity(entity.MainFile(), r.txn), r.txn);
        r.deletions.push_back(target);
    }
    // The live entry stays until the deletion, so later events of the ended process find it.
    return 0;
}

void CStoredGraph::UpdateRecord(Recording& r, std::uint64_t entity, const PartCommon& part) {
    // Starts from the stored record so that fields not set here survive: the report time always,
    // and the prevalence when the part brings no usable value.
    TelemetryRecord record = store_->GetTelemetrySelectionInfo(entity, r.txn);
    put<std::uint16_t>(record, 0, part.reputation_at_submission);
    put<std::uint16_t>(record, 2, LowestScannerTrust(part));
    bool report = false;
    for (const auto& s : part.scanners) report = report || (s.flags & kReportFlag);
    record[4] = report ? 1 : 0;
    auto it = part.attributes.find(kPrevalenceItem);
    if (it != part.attributes.end() && it->second.type == Rvn::ATTR_TYPE_UINT32 && it->second.has_value)
        put<std::uint32_t>(record, 8, it->second.get_uint32());
    store_->PutTelemetrySelectionInfo(entity, record, r.txn);
}

void CStoredGraph::UpdateTelemetrySelection(Recording& r, std::uint64_t actor, std::uint64_t target,
                                            const PartCommon& actor_part, const PartCommon& target_part) {
    // Some recordings come here twice, for instance when a file is first created for an event and
    // the event is then added. The flag lets the first call do the update and turns the second
    // into nothing.
    if (r.telemetry_done) return;
    if (r.kind == kProcessTerminate || r.kind == kFileCreate || r.kind == kFileWritten) return;
    r.telemetry_done = true;
    if (target != 0) UpdateRecord(r, target, target_part);
    // An existing process is its own actor, so its record is written once, from the target part.
    if (actor != target && actor != 0) UpdateRecord(r, actor, actor_part);
}

// Uses a brief slot, declared before the transaction so that the transaction ends first. A failure
// is traced and answered with zero bytes, which callers cannot tell from an entity that has no
// record.
TelemetryRecord CStoredGraph::GetTelemetryRecord(std::uint64_t entity) {
    try {
        SnapshotReaders::Slot slot(readers_, true);
        AutoTxn txn = store_->BeginTxn(AutoTxn::readOnly);
        return store_->GetTelemetrySelectionInfo(entity, txn);
    } catch (const std::exception& e) {
        rvn_provider::trace(2, "story graph telemetry record: %s", e.what());
        return {};
    }
}

// Clears the lowest scanner trust in either case. With `keep` 0 it also clears the provider flag
// and stamps the current time as the last report; otherwise these two stay. Reading and writing
// share one write transaction, so no recording can slip in between.
void CStoredGraph::MarkTelemetry(std::uint64_t entity, std::uint8_t keep) {
    try {
        AutoTxn txn = store_->BeginTxn(0);
        TelemetryRecord record = store_->GetTelemetrySelectionInfo(entity, txn);
        put<std::uint16_t>(record, 2, 0);
        if (!keep) {
            record[4] = 0;
            put<std::uint64_t>(record, 16, now_());
        }
        store_->PutTelemetrySelectionInfo(entity, record, txn);
        store_->CommitTxn(txn);
    } catch (const std::exception& e) {
        rvn_provider::trace(2, "story graph telemetry mark: %s", e.what());
    }
}

// Drops only the path's live entry; the file entity and its events stay. The next event for that
// path finds nothing live and starts a new entity. Kinds other than 1 are refused.
std::uint32_t CStoredGraph::RemoveLive(std::uint32_t kind, std::u16string_view path) {
    if (kind != 1) return kGraphBadArgument;
    try {
        AutoTxn txn = store_->BeginTxn(0);
        store_->DeleteLiveFile(path, txn);
        store_->CommitTxn(txn);
        return 0;
    } catch (const std::exception& e) {
        rvn_provider::trace(2, "story graph live entry removal: %s", e.what());
        return kGraphFailure;
    }
}

// An ended process still counts as live until its delayed deletion has run, since its entry is
// kept that long. A store failure is traced and answered as not live.
bool CStoredGraph::IsLiveProcess(const Rvn::QPID& key) {
    try {
        SnapshotReaders::Slot slot(readers_, true);
        AutoTxn txn = store_->BeginTxn(AutoTxn::readOnly);
        Rvn::QPID k = key;
        return store_->FindLiveProcess(k, txn) != 0;
    } catch (const std::exception& e) {
        rvn_provider::trace(2, "story graph live process: %s", e.what());
        return false;
    }
}

// Compares name and extension only, exactly and with case: a listed a.exe matches C:\dir\a.exe but
// not C:\dir\A.exe. A path with a part too long to split is not important.
bool CStoredGraph::IsImportantProcess(std::u16string_view path) const {
    std::u16string name;
    if (important_.empty() || !split_name(path, name)) return false;
    for (const auto& n : important_)
        if (n == name) return true;
    return false;
}

// Judges a process by the path of its main file's entity. Without a main file, or once that file's
// entity is gone, the answer is false.
bool CStoredGraph::IsImportantEntity(std::uint64_t main_file, AutoTxn& txn) {
    if (main_file == 0) return false;
    Bytes stored = store_->GetEntity(main_file, txn);
    if (stored.empty()) return false;
    CEntity file(main_file, stored.data(), stored.size(), nullptr);
    return file.Type() == kEntityFile && IsImportantProcess(file.GetMainComponent().path);
}

// ---- deletion and pruning ----

void CStoredGraph::DeleteEntityTree(std::uint64_t entity, AutoTxn& txn) {
    // An event goes with either of its ends. The other entity's list may still hold the id, which
    // is why snapshots leave out events they cannot load. An event in both lists of this entity is
    // deleted twice, so DeleteEvent has to bear an absent id.
    for (std::uint64_t event : store_->GetTargetEvents(entity, txn)) store_->DeleteEvent(event, txn);
    store_->DeleteTargetEvents(entity, txn);
    for (std::uint64_t event : store_->GetActorEvents(entity, txn)) store_->DeleteEvent(event, txn);
    store_->DeleteActorEvents(entity, txn);
    Bytes stored = store_->GetEntity(entity, txn);
    if (!stored.empty()) {
        CEntity image(entity, stored.data(), stored.size(), nullptr);
        MainComponent component = image.GetMainComponent();  // copied before the writes below
        // A live entry goes only when it is this entity's: a newer entity of the same path
        // or process keeps its own.
        if (image.Type() == kEntityFile) {
            if (store_->FindLiveFile(component.path, txn) == entity) store_->DeleteLiveFile(component.path, txn);
        } else if (image.Type() == kEntityProcess) {
            if (store_->FindLiveProcess(component.process, txn) == entity)
                store_->DeleteLiveProcess(component.process, txn);
        } else {
            rvn_provider::trace(5, "story graph: entity %llu of type %u deleted", static_cast<unsigned long long>(entity),
                                image.Type());
        }
    }
    // Also removes the timestamp index entry; without that, the loop in PruneIfNeeded would be
    // given the same ids again.
    store_->DeleteEntity(entity, txn);
}

// Runs as a deleter task in its own write transaction. A failure rolls the whole tree back and is
// only traced, so the entity then stays in the store and is not posted again here.
void CStoredGraph::DeleteEntityNow(std::uint64_t entity) {
    try {
        AutoTxn txn = store_->BeginTxn(0);
        DeleteEntityTree(entity, txn);
        store_->CommitTxn(txn);
    } catch (const std::exception& e) {
        rvn_provider::trace(2, "story graph deletion of %llu: %s", static_cast<unsigned long long>(entity), e.what());
    }
}

void CStoredGraph::PruneIfNeeded(AutoTxn& txn) {
    std::uint64_t total = store_->TotalSize(txn);
    // Two marks keep pruning from running at every event. With marks of 100 and 80 MB, nothing
    // happens up to 100; at 101 batches are deleted until 80 or less is left.
    if (total <= high_water_) return;
    rvn_provider::trace(4, "story graph: %llu bytes, pruning", static_cast<unsigned long long>(total));
    while (total > low_water_) {
        std::vector<std::uint64_t> batch = store_->Prune(txn);
        // Entities without an index entry are not offered, so the batch can be empty while the
        // total is still above the low mark; without this exit the loop would not end.
        if (batch.empty()) break;
        for (std::uint64_t id : batch) DeleteEntityTree(id, txn);
        // Measured anew after each batch, within the same transaction, so deletions not yet
        // committed already count.
        total = store_->TotalSize(txn);
    }
}

}  // namespace NSystemGraph
