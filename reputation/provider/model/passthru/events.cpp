// The eleven events: a typed core over the event data store, its collector record and its
// entities, closed by Submit.
#include <type_traits>

#include "host/text/utf.h"
#include "reputation/provider/model/passthru/entities.h"

namespace NReputation {

namespace {

// Answered when the provider has no back-office services, or when those services hold no scanner
// pointer. The other three codes belong to SectionExecute::Publish and
// AmsiBufferScan::ApplyToActor.
constexpr Rvn::RepErrorType kNoScanner = 0xC030003F;
constexpr Rvn::RepErrorType kImageUnknown = 0xC0300057;
constexpr Rvn::RepErrorType kNoActorProcess = 0xC0300056;
constexpr Rvn::RepErrorType kBufferNotRated = 0xC030005C;
// The object kind passed to make_file_entity: file and on-demand events ask for kFileObject,
// section execution for kSectionObject.
constexpr std::uint32_t kFileObject = 1;
constexpr std::uint32_t kSectionObject = 6;


// The pointer is cleared before the reference goes back, so a second call does nothing. That
// matters because submit() and the destructor both release the same members.
template <class E>
void release(E*& e) {
    if (auto* p = std::exchange(e, nullptr)) p->Release();
}

// These overloads pick the graph's method from the record's type, which lets submit() stay one
// body for all three record classes. A new record class needs its own overload here.
std::uint32_t add_to(NSystemGraph::CSystemGraph& g, const std::shared_ptr<NEventCollector::EventProcess>& r) {
    return g.AddProcessEvent(r);
}
std::uint32_t add_to(NSystemGraph::CSystemGraph& g, const std::shared_ptr<NEventCollector::EventFile>& r) {
    return g.AddFileEvent(r);
}
std::uint32_t add_to(NSystemGraph::CSystemGraph& g, const std::shared_ptr<NEventCollector::EventAmsiBuffer>& r) {
    return g.AddBufferEvent(r);
}

// The node that carries the key, or none.
bool found(const NSystemGraph::CNode& node, std::uint64_t& id) {
    // The id is written even when there is no node, so callers must go by the return value and not
    // by the id.
    id = node.id;
    return node.id != NSystemGraph::kInvalidNodeId;
}

// What a class of event does, from its table row.
struct EventTraits {
    // Copied into the collector record as its kind when the event is constructed.
    std::uint32_t kind;
    // True when Submit reads the reputations again for the submission fields, provided the story
    // graph is on.
    bool final;
    // True when Submit, once the graph has taken the record, schedules the record's story nodes
    // with the report generator.
    bool report;
};

// The typed core. `Target` is EntityProcess, EntityFile or EntityAmsiBuffer; `Shared`
// marks the events whose one process entity is actor and target at once.
template <class Public, class Record, class Target, bool TwoVersions>
class TypedEvent : public Public, public IDBase {
public:
    // Takes the caller's record by reference and moves it into the store, so the caller must treat
    // it as used up, even if construction fails later. The generator is copied into generator_
    // before it is moved into reporter_; this holds because generator_ is declared first, so keep
    // that order. Entities are not made here: each derived constructor makes them and then calls
    // link().
    TypedEvent(ProviderRef provider, GraphRef graph, GeneratorRef generator, EventRecordCopy& record,
               std::uint32_t flags, EventTraits traits, std::shared_ptr<void> holder)
        : store_(std::make_shared<EventDataStore>(std::move(record), std::move(provider))),
          generator_(generator),
          flags_(flags),
          record_(std::make_shared<Record>()),
          graph_(std::move(graph)),
          reporter_(std::move(generator)),
          traits_(traits),
          holder_(std::move(holder)) {
        // Read from the store, because the move has already cleared the text pointers of the
        // parameter.
        const EventRecordCopy& r = store_->record;
        record_->kind = traits.kind;
        record_->context = r.context;
        record_->actor.key = qpid_of(r.initiator);
        if constexpr (std::is_same_v<Record, NEventCollector::EventProcess>) {
            record_->target.key = qpid_of(r.target);
            // The path may be null, and a string cannot be assigned from a null pointer; without
            // one the path stays empty.
            if (r.object_path) record_->target.path = r.object_path;
        } else if constexpr (std::is_same_v<Record, NEventCollector::EventFile>) {
            if (r.object_path) record_->target.path = r.object_path;
        }
    }
    // Also runs when a derived constructor throws, for example from publish(), since this base is
    // complete by then. The entities made so far are therefore released.
    ~TypedEvent() {
        release(actor_);
        release(target_);
    }
    TypedEvent(const TypedEvent&) = delete;
    TypedEvent& operator=(const TypedEvent&) = delete;

    // Version 1 is answered by every event, version 2 only where TwoVersions is set; other numbers
    // get null.
    IObject* QueryVersion(std::uint32_t version) override {
        return version == 1 || (TwoVersions && version == 2) ? this : nullptr;
    }

    // Turns exceptions into result codes. If the failure comes before submit() marks the store
    // submitted, the event stays open and Submit can be called again; after that mark, a further
    // call gets kNotOpen.
    std::uint32_t Submit() override {
        DepthScope depth;
        try {
            return submit();
        } catch (...) {
            // The normal path drops the holder at the end of submit(), which an exception skips.
            // The entities are kept here and go with the destructor.
            holder_.reset();
            return current_exception_code();
        }
    }

protected:
    // The store holds a counted reference to the provider, so it stays valid for as long as the
    // store does.
    IEventModelProvider& provider() { return *store_->provider.get(); }
    bool open() const { return store_->state == StoreState::open; }

    // Link: the store gets the record and opens; the reputations at creation are recorded.
    void link(bool reputations) {
        // Call this only after the entities are set: the reputations are read through actor_ and
        // target_, and a null one is recorded as 0. The store, which the entities share, gets its
        // record and its open state before they are asked for anything.
        store_->collector = record_;
        store_->state = StoreState::open;
        if (reputations) record_reputations(true);
    }
    // Fills one pair of reputation fields, creation or submission, in both parts of the record.
    // The target is asked first so that an event whose actor and target are the same entity can
    // reuse the answer instead of asking twice. The identity test is compiled only for process
    // targets, as a file or buffer entity can never be the actor.
    void record_reputations(bool at_creation) {
        std::uint16_t actor = 0, target = 0;
        if (target_) target = collector_reputation(target_);
        if (actor_) {
            if constexpr (std::is_same_v<Target, EntityProcess>)
                actor = static_cast<void*>(actor_) == static_cast<void*>(target_) ? target : collector_reputation(actor_);
            else
                actor = collector_reputation(actor_);
        }
        (at_creation ? record_->actor.reputation_at_creation : record_->actor.reputation_at_submission) = actor;
        (at_creation ? record_->target.reputation_at_creation : record_->target.reputation_at_submission) = target;
    }
    // Throws on a nonzero code, so when a constructor calls this, a refused publication makes the
    // whole creation fail with no object.
    void publish() {
        Rvn::RepErrorType code = provider().publish_event(store_->record);
        if (code != 0) throw Exception(static_cast<std::int32_t>(code));
    }
    // Runs while the store is still open and before the submission reputations are read. The file
    // events that override it use it to finish pending work on the target.
    virtual void before_submit() {}

    // The order matters. The hook may still change the target, so it precedes the reading of
    // reputations, and the record must be complete before the graph gets it. The entities are
    // released last, after which the getters answer null.
    std::uint32_t submit() {
        if (!open()) return kNotOpen;
        before_submit();
        // With the story graph off, the submission fields keep what they had, normally 0. The
        // rescan event is not final, because its constructor has already filled them and this call
        // would overwrite them.
        if (traits_.final && provider().story_graph_on()) record_reputations(false);
        // Set before the graph is called, so a failing or throwing graph cannot lead to the same
        // record being added twice.
        store_->state = StoreState::submitted;
        // Without a graph the event still counts as submitted with code 0; hand_over() then
        // returns at once.
        std::uint32_t code = graph_ ? add_to(*graph_, record_) : 0;
        if (code == 0 && traits_.report) hand_over();
        release(actor_);
        release(target_);
        holder_.reset();
        return code;
    }

    // Schedules story nodes with the generator. It must follow add_to, since the snapshot is taken
    // here and the record's nodes are looked up in it. An AMSI event hands over only its actor.
    void hand_over() {
        if (!graph_ || !reporter_) return;
        std::shared_ptr<NSystemGraph::CSnapshot> snapshot = graph_->BriefSnapshot();
        if (!snapshot) return;
        // A missing node is traced and skipped; it does not change the code that Submit answers.
        auto give = [&](auto&& lookup, const char* what) {
            std::uint64_t node = 0;
            if (lookup(node))
                reporter_->Schedule(node);
            else
                rvn_provider::trace(4, "event %llu: no story node for the %s", static_cast<unsigned long long>(id()),
                                    what);
        };
        give([&](std::uint64_t& n) { return found(snapshot->LookupProcess(record_->actor.key), n); }, "actor");
        if constexpr (std::is_same_v<Record, NEventCollector::EventProcess>) {
            give([&](std::uint64_t& n) { return found(snapshot->LookupProcess(record_->target.key), n); }, "target");
        } else if constexpr (std::is_same_v<Record, NEventCollector::EventFile>) {
            // A standard exception from the path lookup or its scheduling is traced and swallowed,
            // so Submit still answers success for a record the graph has already taken. The
            // process lookups above have no such guard: their exceptions reach Submit and become
            // its code.
            try {
                give([&](std::uint64_t& n) { return found(snapshot->LookupPath(record_->target.path), n); }, "target");
            } catch (const std::exception& e) {
                rvn_provider::trace(3, "event %llu: story node of %s: %s", static_cast<unsigned long long>(id()),
                                    host::text::to_utf8(record_->target.path).c_str(), e.what());
            }
        }
    }

    template <class E>
    E* entity_ref(E* e) {
        // The caller gets a reference of its own to release. After submission the member is null,
        // and so is the answer.
        if (e) e->AddRef();
        return e;
    }

    // Shared with the entities, so the record and the provider reference can outlive this event
    // while a caller still holds an entity.
    std::shared_ptr<EventDataStore> store_;
    GeneratorRef generator_;
    std::uint32_t flags_;
    // This and target_ own one reference each, even when both point to the same entity. They are
    // null until the derived constructor sets them and again after submission.
    EntityProcess* actor_ = nullptr;
    Target* target_ = nullptr;
    std::shared_ptr<Record> record_;
    GraphRef graph_;
    GeneratorRef reporter_;
    EventTraits traits_;
    // Held as void so that one member can keep either a process holder or a file holder; the
    // shared pointer still destroys it as its real type.
    std::shared_ptr<void> holder_;
};

// The key pointer stays null; the keys were already written into the record by the TypedEvent
// constructor.
PartLink link_of(NEventCollector::PartCommon& part) { return {&part, nullptr}; }

using ProcessRecord = NEventCollector::EventProcess;
using FileRecord = NEventCollector::EventFile;
using BufferRecord = NEventCollector::EventAmsiBuffer;

// ---- process events ----

class ProcessCreate : public TypedEvent<IEventProcessCreate, ProcessRecord, EntityProcess, false> {
public:
    template <class... A>
    explicit ProcessCreate(A&&... a) : TypedEvent(std::forward<A>(a)...) {
        // Entities first, then link, then publish: the reputations need the entities, and
        // publication comes last so that its failure drops an event that nobody has seen yet.
        actor_ = make_process_entity(store_, true, link_of(record_->actor));
        target_ = make_process_entity(store_, false, link_of(record_->target));
        link(true);
        publish();
    }
    std::uint32_t Submit() override { return TypedEvent::Submit(); }
    IEntityProcess* GetActor() override { return entity_ref(actor_); }
    IEntityProcess* GetTarget() override { return entity_ref(target_); }
    IZtkResult* GetZtkResult(std::uintptr_t data) override;
    IEventViewer* GetViewer() override { return safe([&] { return make_viewer(actor_, target_); }); }

    // Keeps exceptions from leaving a getter: a failure becomes null. The section, on-demand and
    // AMSI events use it for their viewers too.
    template <class F>
    static auto safe(F&& f) noexcept -> decltype(f()) {
        try {
            return f();
        } catch (...) {
            return nullptr;
        }
    }
    IZtkResult* ztk(std::uintptr_t data, bool test_program);
};

// The scanner's answer as an object.
IZtkResult* ztk_answer(IEventModelProvider& provider, const EventDataStore& store, std::uintptr_t data) {
    // Asks the scanner about the process id in `data` and repackages its answer. A failure code
    // from the scanner does not stop this: the code goes into the result, and the bags and records
    // are still carried over.
    IRvnBOServices* services = provider.provider().GetRvnBOServices();
    void* scanner = services ? services->FetchPointer() : nullptr;
    if (!scanner) return make_ztk_code_answer(kNoScanner);
    Rvn::Target target;
    target.kind = Rvn::kTargetPid;
    target.identifier = data;
    ZtkScannerAnswer answer;
    // The scanner stores itself there as its evaluation interface.
    static_cast<IZtkScannerEvaluation*>(scanner)->EvaluateEvent(answer, store, target);
    Counted<IZtkResult> result(make_ztk_code_answer(scanner_result_code(answer.code)));
    result->first_bag = answer.first_bag;  // the answer's references move over
    result->second_bag = answer.second_bag;
    // Cleared because the answer's destructor releases its bags; left set, they would be released
    // twice, here and by the result.
    answer.first_bag = answer.second_bag = nullptr;
    RvnObjectAnswer made = provider.provider().CreateUpdateInfoList();
    // Leaving here drops the result with its bags, so the caller gets the list's failure code
    // alone, not the scanner's.
    if (made.code != 0) return make_ztk_code_answer(made.code);
    IUpdateInfoList* list = as_update_list(made.object);
    result->update_list = list;
    if (!list) {
        // An object that is not an update list cannot be kept in the result, so its reference is
        // given back and the result stays without a list.
        if (made.object) made.object->Release();
    } else {
        // The records live only while the answer's results_holder does, so this must finish before
        // `answer` goes out of scope. Null entries are skipped.
        for (const auto* r : answer.results)
            if (r) list->Add(r);
    }
    return result.release();
}

IZtkResult* ztk_of(IEventModelProvider& provider, const EventDataStore& store, std::uintptr_t data,
                   bool test_program) noexcept {
    // Shared by the events that can be scanned. A failure comes back as an answer object carrying
    // the code; null is left for the case where even that object cannot be made, which is why the
    // handler has a try of its own.
    DepthScope depth;
    try {
        if (store.state != StoreState::open) return make_ztk_code_answer(kNotOpen);
        // Section execution and on-demand scans require a running image scan for their record;
        // process creation passes false and skips this test.
        if (test_program && !provider.image_scan_running(store.record)) return make_ztk_code_answer(kNoScanProgram);
        return ztk_answer(provider, store, data);
    } catch (...) {
        try {
            return make_ztk_code_answer(current_exception_code_for_answer());
        } catch (...) {
            return nullptr;
        }
    }
}

IZtkResult* ProcessCreate::GetZtkResult(std::uintptr_t data) { return ztk_of(provider(), *store_, data, false); }

// One process entity for the target, kept as actor and target.
template <class Public, bool TwoVersions>
class SingleProcessEvent : public TypedEvent<Public, ProcessRecord, EntityProcess, TwoVersions> {
    using Base = TypedEvent<Public, ProcessRecord, EntityProcess, TwoVersions>;

public:
    // `publish_now` is false for the asynchronous update, which is linked but not published.
    template <class... A>
    SingleProcessEvent(bool publish_now, A&&... a) : Base(std::forward<A>(a)...) {
        this->target_ = make_process_entity(this->store_, false, link_of(this->record_->target));
        this->actor_ = this->target_;
        // The second reference, for actor_: submit() and the destructor release both members, so
        // without it the entity would be released once too often.
        this->actor_->AddRef();
        this->link(true);
        if (publish_now) this->publish();
    }
    IEventViewer* viewer() noexcept {
        try {
            return make_viewer(this->actor_, this->target_);
        } catch (...) {
            return nullptr;
        }
    }
};

class ProcessCreateExisting : public SingleProcessEvent<IEventProcessCreateExisting2, true> {
public:
    template <class... A>
    explicit ProcessCreateExisting(A&&... a) : SingleProcessEvent(true, std::forward<A>(a)...) {}
    std::uint32_t Submit() override { return TypedEvent::Submit(); }
    IEntityProcess* GetTarget() override { return entity_ref(target_); }
    IEventViewer* GetViewer() override { return viewer(); }
};
class ProcessTerminate : public SingleProcessEvent<IEventProcessTerminate2, true> {
public:
    template <class... A>
    explicit ProcessTerminate(A&&... a) : SingleProcessEvent(true, std::forward<A>(a)...) {}
    std::uint32_t Submit() override { return TypedEvent::Submit(); }
    IEventViewer* GetViewer() override { return viewer(); }
};
class ProcessAsyncUpdate : public SingleProcessEvent<IEventProcessAsyncUpdate, false> {
public:
    template <class... A>
    explicit ProcessAsyncUpdate(A&&... a) : SingleProcessEvent(false, std::forward<A>(a)...) {}
    std::uint32_t Submit() override { return TypedEvent::Submit(); }
    IEntityProcess* GetTarget() override { return entity_ref(target_); }
};

// ---- file events ----

template <class Public, bool TwoVersions>
using FileEvent = TypedEvent<Public, FileRecord, EntityFile, TwoVersions>;

class PlainFileEvent : public FileEvent<IEvent, false> {
public:
    // `written` is only published; `create` and `read` are linked and published; `rescanned` is
    // linked with reputations given by the caller and not published.
    enum class Kind { create, read, written, rescanned };
    template <class... A>
    PlainFileEvent(Kind kind, std::uint16_t old_rep, std::uint16_t new_rep, std::uint16_t module_rep, A&&... a)
        : TypedEvent(std::forward<A>(a)...), kind_(kind) {
        if (kind == Kind::written) {
            publish();  // never linked: Submit does nothing
            return;
        }
        actor_ = make_process_entity(store_, true, link_of(record_->actor));
        target_ = make_file_entity(store_, kFileObject, link_of(record_->target));
        if (kind == Kind::rescanned) {
            // The reputations are not read from the entities, because the caller supplies them.
            // The actor gets the old value as its creation reputation and the new one as its
            // submission reputation, while the module's value fills both fields of the target.
            link(false);
            record_->actor.reputation_at_creation = old_rep;
            record_->actor.reputation_at_submission = new_rep;
            record_->target.reputation_at_creation = record_->target.reputation_at_submission = module_rep;
            return;
        }
        link(true);
        publish();
    }
    std::uint32_t Submit() override {
        // The store of a written event never opens, so the base would answer kNotOpen; here the
        // call succeeds without doing anything.
        if (kind_ == Kind::written) return 0;
        return TypedEvent::Submit();
    }

private:
    Kind kind_;
};

class SectionExecute : public FileEvent<IEventSectionExecute, false> {
public:
    template <class... A>
    explicit SectionExecute(A&&... a) : TypedEvent(std::forward<A>(a)...) {
        actor_ = make_process_entity(store_, true, link_of(record_->actor));
        target_ = make_file_entity(store_, kSectionObject, link_of(record_->target));
        // Not published here, unlike a process creation: the caller does that through Publish(),
        // while the event is open.
        link(true);
    }
    std::uint32_t Submit() override { return TypedEvent::Submit(); }
    IEntityProcess* GetActor() override { return entity_ref(actor_); }
    IEntityFile* GetTarget() override { return entity_ref(target_); }
    IZtkResult* GetZtkResult(std::uintptr_t data) override { return ztk_of(provider(), *store_, data, true); }
    // Allowed only between creation and Submit; afterwards it answers kNotOpen. Unlike publish(),
    // it hands the provider's code back instead of throwing it.
    std::uint32_t Publish() override {
        DepthScope depth;
        try {
            if (!open()) return kNotOpen;
            // The image must be in the cache or have a scan running. The scan is asked about only
            // when the cache does not know the image.
            if (!provider().image_known_to_cache(store_->record) && !provider().image_scan_running(store_->record))
                return kImageUnknown;
            return provider().publish_event(store_->record);
        } catch (...) {
            return current_exception_code();
        }
    }
    IEventViewer* GetViewer() override { return ProcessCreate::safe([&] { return make_viewer(actor_, target_); }); }

protected:
    void before_submit() override {
        // Finishes the file's pending calculation and copies its attributes into the record, so
        // that both the submission reputation and the graph see the final state.
        if (target_) finalize_file_entity(target_);
    }
};

class OnDemandFileScan : public FileEvent<IEventOnDemandFileScan2, true> {
public:
    template <class... A>
    explicit OnDemandFileScan(A&&... a) : TypedEvent(std::forward<A>(a)...) {
        // Linked but never published; this event reaches others only through Submit and
        // GetZtkResult.
        actor_ = make_process_entity(store_, true, link_of(record_->actor));
        target_ = make_file_entity(store_, kFileObject, link_of(record_->target));
        link(true);
    }
    std::uint32_t Submit() override { return TypedEvent::Submit(); }
    IEntityFile* GetTarget() override { return entity_ref(target_); }
    IZtkResult* GetZtkResult(std::uintptr_t data) override { return ztk_of(provider(), *store_, data, true); }
    IEventViewer* GetViewer() override { return ProcessCreate::safe([&] { return make_viewer(actor_, target_); }); }

protected:
    void before_submit() override {
        if (target_) finalize_file_entity(target_);
    }
};

// ---- AMSI buffer ----

class AmsiBufferScan : public TypedEvent<IEventAmsiBufferScan2, BufferRecord, EntityAmsiBuffer, true> {
public:
    template <class... A>
    AmsiBufferScan(BufferDescription description, A&&... a) : TypedEvent(std::forward<A>(a)...) {
        // The buffer's values go straight into the collector record, ahead of the entities and the
        // link.
        record_->target.value = description.value;
        if (store_->record.object_path) record_->target.object_path = store_->record.object_path;
        record_->target.first_text = std::move(description.digest_text);
        record_->target.second_text = std::move(description.content_name);
        actor_ = make_process_entity(store_, true, link_of(record_->actor));
        target_ = make_buffer_entity(store_, link_of(record_->target));
        link(true);
        // The holder is needed only during construction. It is not kept while the event waits;
        // Submit and ApplyToActor take a new one.
        holder_.reset();
    }
    std::uint32_t Submit() override {
        DepthScope depth;
        try {
            // Done inside a try of its own, as it can throw before TypedEvent::Submit sets up its
            // handler. That call also opens a second DepthScope, so the depth is 2 higher while it
            // runs.
            retake_holder();
            return TypedEvent::Submit();
        } catch (...) {
            holder_.reset();
            return current_exception_code();
        }
    }
    IEntityAmsiBuffer* GetTarget() override { return entity_ref(target_); }
    // Passes the buffer's lowest reputation on to the process that initiated the scan. The event
    // must be open, so it has to be called before Submit.
    std::uint32_t ApplyToActor() override {
        DepthScope depth;
        try {
            retake_holder();
            if (!open()) return kNotOpen;
            // 0 stands for no rating here, and so does a missing target; in either case the
            // process is left alone.
            std::uint32_t lowest = target_ ? lowest_reputation(target_) : 0;
            if (lowest == 0) return kBufferNotRated;
            auto process = provider().find_initiating_process(store_->record);
            if (!process) return kNoActorProcess;
            const char16_t* path = store_->record.object_path;
            // The path is optional in the record; a module event without one gets an empty string.
            provider().module_event(*process, 36919, static_cast<std::uint16_t>(lowest), path ? path : u"");
            return 0;
        } catch (...) {
            return current_exception_code();
        }
    }
    IEventViewer* GetViewer() override { return ProcessCreate::safe([&] { return make_viewer(actor_, target_); }); }

private:
    void retake_holder() {
        // A holder already taken by an earlier ApplyToActor is reused. Without a registry the
        // holder stays empty and the caller goes on.
        if (holder_) return;
        auto registry = provider().process_registry();
        if (registry) holder_ = registry->Acquire(qpid_of(store_->record.initiator));
    }
};

// The creator pattern: make the object; a construction failure is a code.
template <class T, class... A>
CreationResult create(const char* what, A&&... args) noexcept {
    // Either `object` is set with one reference, which belongs to the caller, and the code is 0,
    // or `object` is null and the code tells why. The derived constructors rely on this: they
    // report every failure by throwing.
    CreationResult result;
    try {
        result.object = make_object<T>(std::forward<A>(args)...);
        rvn_provider::trace(5, "%s made", what);
    } catch (...) {
        result.code = current_exception_code();
        rvn_provider::trace(3, "%s: 0x%08X", what, result.code);
    }
    return result;
}

}  // namespace

// The creators differ mainly in the traits they pass: kind, final, report. Here a submitted event
// of kind 3 has its reputations read again and its nodes scheduled.
CreationResult create_process_create_event(ProviderRef p, GraphRef g, GeneratorRef r, EventRecordCopy& record,
                                           std::uint32_t flags, ProcessHolder holder) {
    return create<ProcessCreate>("process create", std::move(p), std::move(g), std::move(r), record, flags,
                                 EventTraits{3, true, true}, std::shared_ptr<void>(std::move(holder)));
}
CreationResult create_process_create_existing_event(ProviderRef p, GraphRef g, GeneratorRef r, EventRecordCopy& record,
                                                    std::uint32_t flags, ProcessHolder holder) {
    return create<ProcessCreateExisting>("process create existing", std::move(p), std::move(g), std::move(r), record,
                                         flags, EventTraits{2, true, true}, std::shared_ptr<void>(std::move(holder)));
}
// `report` is false: the graph records the termination, but no node is scheduled for it.
CreationResult create_process_terminate_event(ProviderRef p, GraphRef g, GeneratorRef r, EventRecordCopy& record,
                                              std::uint32_t flags, ProcessHolder holder) {
    return create<ProcessTerminate>("process terminate", std::move(p), std::move(g), std::move(r), record, flags,
                                    EventTraits{4, true, false}, std::shared_ptr<void>(std::move(holder)));
}
CreationResult create_process_async_update_event(ProviderRef p, GraphRef g, GeneratorRef r, EventRecordCopy& record,
                                                 std::uint32_t flags, ProcessHolder holder) {
    return create<ProcessAsyncUpdate>("process async update", std::move(p), std::move(g), std::move(r), record, flags,
                                      EventTraits{5, true, true}, std::shared_ptr<void>(std::move(holder)));
}
CreationResult create_file_create_event(ProviderRef p, GraphRef g, GeneratorRef r, EventRecordCopy& record,
                                        std::uint32_t flags, ProcessHolder holder) {
    return create<PlainFileEvent>("file create", PlainFileEvent::Kind::create, std::uint16_t{0}, std::uint16_t{0},
                                  std::uint16_t{0}, std::move(p), std::move(g), std::move(r), record, flags,
                                  EventTraits{6, true, false}, std::shared_ptr<void>(std::move(holder)));
}
// Takes no holder, and its traits have no effect at Submit, which does nothing for this kind.
CreationResult create_file_written_event(ProviderRef p, GraphRef g, GeneratorRef r, EventRecordCopy& record,
                                         std::uint32_t flags) {
    return create<PlainFileEvent>("file written", PlainFileEvent::Kind::written, std::uint16_t{0}, std::uint16_t{0},
                                  std::uint16_t{0}, std::move(p), std::move(g), std::move(r), record, flags,
                                  EventTraits{7, false, false}, std::shared_ptr<void>());
}
CreationResult create_file_read_event(ProviderRef p, GraphRef g, GeneratorRef r, EventRecordCopy& record,
                                      std::uint32_t flags) {
    return create<PlainFileEvent>("file read", PlainFileEvent::Kind::read, std::uint16_t{0}, std::uint16_t{0},
                                  std::uint16_t{0}, std::move(p), std::move(g), std::move(r), record, flags,
                                  EventTraits{8, true, true}, std::shared_ptr<void>());
}
// `final` must stay false: a second reading at Submit would replace the three reputations passed
// in here.
CreationResult create_process_pe_rescanned_event(ProviderRef p, GraphRef g, GeneratorRef r, EventRecordCopy& record,
                                                 std::uint16_t old_rep, std::uint16_t new_rep,
                                                 std::uint16_t module_rep) {
    return create<PlainFileEvent>("process rescanned", PlainFileEvent::Kind::rescanned, old_rep, new_rep, module_rep,
                                  std::move(p), std::move(g), std::move(r), record, 0u, EventTraits{14, false, true},
                                  std::shared_ptr<void>());
}
CreationResult create_section_execute_event(ProviderRef p, GraphRef g, GeneratorRef r, EventRecordCopy& record,
                                            std::uint32_t flags, FileHolder holder) {
    return create<SectionExecute>("section execute", std::move(p), std::move(g), std::move(r), record, flags,
                                  EventTraits{1, true, true}, std::shared_ptr<void>(std::move(holder)));
}
CreationResult create_on_demand_file_scan_event(ProviderRef p, GraphRef g, GeneratorRef r, EventRecordCopy& record,
                                                std::uint32_t flags, FileHolder holder, std::uint64_t value) {
    // Only the low 32 bits choose the kind. For example, 0x100000001 gives 1 and so kind 12, the
    // same as plain 1, while a value of 7 matches none of 0, 1 and 2 and falls to kind 9.
    std::uint32_t low = static_cast<std::uint32_t>(value);
    std::uint32_t kind = low == 0 ? 11 : low == 1 ? 12 : low == 2 ? 13 : 9;
    return create<OnDemandFileScan>("on-demand file scan", std::move(p), std::move(g), std::move(r), record, flags,
                                    EventTraits{kind, true, true}, std::shared_ptr<void>(std::move(holder)));
}
// The description is taken by value and moved along, so its two texts end up in the collector
// record. The holder passed in lasts only until the constructor ends.
CreationResult create_amsi_buffer_scan_event(ProviderRef p, GraphRef g, GeneratorRef r, EventRecordCopy& record,
                                             std::uint32_t flags, ProcessHolder holder, BufferDescription description) {
    return create<AmsiBufferScan>("AMSI buffer scan", std::move(description), std::move(p), std::move(g),
                                  std::move(r), record, flags, EventTraits{10, true, true},
                                  std::shared_ptr<void>(std::move(holder)));
}

}  // namespace NReputation
