// The event model's objects behind the provider's slots 31 to 57: what they share (counts,
// identity, the provider they call back, the story graph they submit to) and the records
// they collect.
#pragma once

#include <atomic>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "reputation/interfaces/records.h"
#include "reputation/interfaces/results.h"
#include "reputation/interfaces/rvn_provider.h"
#include "reputation/interfaces/targets.h"
#include "reputation/provider/base/update_record.h"
#include "reputation/provider/model/passthru/object_registry.h"
#include "reputation/provider/model/passthru/result_codes.h"
#include "reputation/provider/model/process/qbt_generator.h"
#include "reputation/provider/model/story/system_graph.h"

namespace Rvn {
class IRvnBaseObject;
}

namespace NReputation {

// ---- per-thread provider-call depth ----

std::uint32_t call_depth() noexcept;
// Adds 1 for its life.
class DepthScope {
public:
    DepthScope() noexcept;
    ~DepthScope();
    DepthScope(const DepthScope&) = delete;
    DepthScope& operator=(const DepthScope&) = delete;
};

// A module singleton made once, on first use, by whichever thread comes first.
template <class T>
T& lazy_singleton() {
    static T* instance = new T();  // kept for the module's life; made under the language's once-lock
    return *instance;
}
// The module's pointer slot (one null pointer at first).
void*& module_pointer_slot();

// ---- what the objects use of the story graph and the behaviour report generator ----

namespace collector {
// The story graph writes it into its event images as it stands.
using ScannerReputation = NSystemGraph::ProviderOpinion;
}  // namespace collector
}  // namespace NReputation

namespace NEventCollector {

// Attribute id to typed value (payloads on RvnRts's heap, copied with the value).
using AttributeMap = std::map<std::uint32_t, Rvn::RvnComplexItem>;
using ScannerReputation = NReputation::collector::ScannerReputation;

struct PartCommon {
    AttributeMap attributes;
    std::vector<ScannerReputation> scanners;  // in source order
    std::uint16_t reputation_at_creation = 0;
    std::uint16_t reputation_at_submission = 0;
    // Inserts after its equals in the order of reputation sources.
    void add_scanner(ScannerReputation entry);
};
struct ProcessPart : PartCommon {
    Rvn::QPID key{};
    std::u16string path;  // empty for the actor
};
struct FilePart : PartCommon {
    std::u16string path;
};
struct BufferPart : PartCommon {
    std::uint64_t value = 0;
    std::u16string object_path;
    std::u16string first_text;
    std::u16string second_text;
};

struct EventCommon {
    std::uint32_t kind = 0;
    const void* context = nullptr;
    AttributeMap attributes;  // stays empty here
};
struct EventProcess : EventCommon {
    ProcessPart actor;
    ProcessPart target;
};
struct EventFile : EventCommon {
    ProcessPart actor;
    FilePart target;
};
struct EventAmsiBuffer : EventCommon {
    ProcessPart actor;
    BufferPart target;
};

}  // namespace NEventCollector

namespace NReputation {

// What the objects ask of the provider that made them. The reputation services throw
// `Exception` with the readiness code when the provider is not ready.
class IEventModelProvider {
public:
    virtual IRvnProvider_Internal& provider() = 0;
    virtual RvnResultImpl* compute_file_reputation(const EventRecordCopy& record, const TargetEx& target) = 0;
    virtual RvnResultImpl* read_live_file_reputation(const EventRecordCopy& record, const TargetEx& target) = 0;
    virtual RvnResultImpl* evaluate_target(const EventRecordCopy& record, const TargetEx& target, bool a, bool b) = 0;
    // Empty when none (or not ready).
    virtual std::shared_ptr<Rvn::IRvnBaseObject> find_initiating_process(const EventRecordCopy& record) = 0;
    virtual std::shared_ptr<Rvn::IRvnBaseObject> find_target_process(const EventRecordCopy& record) = 0;
    virtual bool image_known_to_cache(const EventRecordCopy& record) = 0;
    virtual bool image_scan_running(const EventRecordCopy& record) = 0;
    virtual std::pair<IRvnProviderV1::Result*, Rvn::RepErrorType> finalize_for_entity(TargetEx& target) = 0;
    virtual Rvn::RepErrorType publish_event(const EventRecordCopy& record) = 0;
    // The engine's process reputation under its shared lock (status of the engine host).
    virtual std::int32_t query_process_reputation(const Rvn::QPID& key, const char16_t* image,
                                                  RvnResultImpl& result) = 0;
    // Setting 71 of the engine configuration.
    virtual bool story_graph_on() = 0;
    virtual std::shared_ptr<RvnUtil::ProcessRegistry> process_registry() = 0;
    // The live process object's name and its module event (0 done).
    virtual std::u16string process_name(Rvn::IRvnBaseObject& process) = 0;
    virtual std::uint32_t module_event(Rvn::IRvnBaseObject& process, std::uint32_t event_id,
                                       std::uint16_t reputation, const std::u16string& module_path) = 0;

protected:
    ~IEventModelProvider() = default;
};

// The reputation scanner's answer to one event (its result list as 1120-byte records).
// Owns one reference to each of its bags and to what holds the records.
struct ZtkScannerAnswer {
    ZtkScannerAnswer() = default;
    ZtkScannerAnswer(const ZtkScannerAnswer&) = delete;
    ZtkScannerAnswer& operator=(const ZtkScannerAnswer&) = delete;
    ~ZtkScannerAnswer() {
        if (first_bag) first_bag->Release();
        if (second_bag) second_bag->Release();
        if (results_holder) results_holder->Release();
    }
    std::vector<const Rvn::ReputationUpdateRecord*> results;
    Rvn::IReferenceCounted* results_holder = nullptr;  // the records live while it does
    Rvn::IAttributeBag* first_bag = nullptr;
    Rvn::IAttributeBag* second_bag = nullptr;
    std::uint32_t code = 0;  // the scanner's range, 0 on success
};
struct EventDataStore;
// The reputation scanner as the back-office services keep it (the scanner stores this
// interface of itself there): its evaluation of an event.
class IZtkScannerEvaluation {
public:
    virtual void EvaluateEvent(ZtkScannerAnswer& answer, const EventDataStore& store, const Rvn::Target& target) = 0;

protected:
    ~IZtkScannerEvaluation() = default;
};

// A counted reference to the provider (its interface's add reference and release).
class ProviderRef {
public:
    ProviderRef() = default;
    explicit ProviderRef(IEventModelProvider* p) : p_(p) {
        if (p_) p_->provider().AddRef();
    }
    ProviderRef(const ProviderRef& o) : ProviderRef(o.p_) {}
    ProviderRef(ProviderRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    ProviderRef& operator=(ProviderRef o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~ProviderRef() { reset(); }
    void reset() {
        if (auto* p = std::exchange(p_, nullptr)) p->provider().Release();
    }
    IEventModelProvider* operator->() const { return p_; }
    IEventModelProvider* get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    IEventModelProvider* p_ = nullptr;
};

// The concrete class of every object: T plus an atomic count that starts at 1.
template <class T>
class ReferenceCountedImpl2 final : public T {
public:
    template <class... A>
    explicit ReferenceCountedImpl2(A&&... args) : T(std::forward<A>(args)...) {}
    std::uint32_t AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
    std::uint32_t Release() override {
        std::uint32_t left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) delete this;
        return left;
    }

private:
    std::atomic<std::uint32_t> refs_{1};
};
template <class T, class... A>
T* make_object(A&&... args) {
    return new ReferenceCountedImpl2<T>(std::forward<A>(args)...);
}

// Object identity: one module-wide counter, the first id is 1.
class IDBase {
public:
    IDBase();
    std::uint64_t id() const { return id_; }

private:
    std::uint64_t id_;
};

// Releases a counted object.
struct ObjectRelease {
    template <class T>
    void operator()(T* p) const {
        if (p) p->Release();
    }
};
template <class T>
using Counted = std::unique_ptr<T, ObjectRelease>;
template <class T>
Counted<T> add_ref(T* p) {
    if (p) p->AddRef();
    return Counted<T>(p);
}

// The bag's attributes in order (copies); none for a null bag.
std::vector<Rvn::RvnItem> bag_items(Rvn::IAttributeBag* bag);

// ---- answers ----

// An answer from a provider result (moves its bag; 0x40300001 becomes 0).
IReputation* make_reputation_answer(RvnResultImpl& result);
IFileReputation* make_file_answer(RvnResultImpl& result);
IReputation* make_code_answer(Rvn::RepErrorType code, Rvn::ReputationValue reputation = 0);
IFileReputation* make_file_code_answer(Rvn::RepErrorType code);
// Runs `body` (answering a file answer); exceptions become code answers.
template <class F>
IFileReputation* guarded_file_answer(F&& body) noexcept;

IZtkResult* make_ztk_code_answer(Rvn::RepErrorType code);

// ---- the event data store ----

enum class StoreState : std::uint32_t { fresh = 0, open = 1, submitted = 2 };

struct EventDataStore {
    EventDataStore(EventRecordCopy&& source, ProviderRef provider);
    EventRecordCopy record;
    ProviderRef provider;
    std::shared_ptr<NEventCollector::EventCommon> collector;
    StoreState state = StoreState::fresh;
};
// Moves the texts over (the source's text pointers are cleared).
void move_record(EventRecordCopy& destination, EventRecordCopy& source);

// Entities (Counted references are the event's; the caller gets its own).
class EntityProcess;
class EntityFile;
class EntityAmsiBuffer;

// Which part of the collector record an entity writes.
struct PartLink {
    NEventCollector::PartCommon* part = nullptr;
    Rvn::QPID* key = nullptr;  // process parts
};

EntityProcess* make_process_entity(std::shared_ptr<EventDataStore> store, bool actor, PartLink part);
EntityFile* make_file_entity(std::shared_ptr<EventDataStore> store, std::uint32_t required_kind, PartLink part);
EntityAmsiBuffer* make_buffer_entity(std::shared_ptr<EventDataStore> store, PartLink part);
IEntityProcess* as_interface(EntityProcess* e);
IEntityFile* as_interface(EntityFile* e);
IEntityAmsiBuffer* as_interface(EntityAmsiBuffer* e);
// The 16-bit reputation an entity gives its part of the collector record.
std::uint16_t collector_reputation(EntityProcess* e);
std::uint16_t collector_reputation(EntityFile* e);
std::uint16_t collector_reputation(EntityAmsiBuffer* e);
std::uint32_t lowest_reputation(EntityAmsiBuffer* e);
// The file entity finishes the file's pending calculation and copies the attributes
// (a failure is only traced).
void finalize_file_entity(EntityFile* e);

// A viewer over two getters (each holds a reference to its entity).
IEventViewer* make_viewer(EntityProcess* actor, EntityProcess* target);
IEventViewer* make_viewer(EntityProcess* actor, EntityFile* target);
IEventViewer* make_viewer(EntityProcess* actor, EntityAmsiBuffer* target);

// ---- creators ----

struct CreationResult {
    Rvn::RepErrorType code = 0;
    IObject* object = nullptr;
};
using ProcessHolder = std::shared_ptr<RvnUtil::ProcessRegistry::Holder>;
using FileHolder = std::shared_ptr<RvnUtil::FileRegistry::Holder>;
using GraphRef = std::shared_ptr<NSystemGraph::CSystemGraph>;
using GeneratorRef = std::shared_ptr<Rvn::QBTGenerator>;
// The exported story of a process or a path (narrow text, empty when nothing is known).
using StoryExport = std::function<std::string(const Rvn::QPID* key, const std::u16string* path, double rate,
                                              std::int32_t depth)>;

// What the AMSI slot describes of the buffer.
struct BufferDescription {
    std::uint64_t value = 0;
    std::u16string digest_text;
    std::u16string content_name;
};

CreationResult create_section_execute_event(ProviderRef, GraphRef, GeneratorRef, EventRecordCopy&, std::uint32_t flags,
                                            FileHolder);
CreationResult create_process_create_event(ProviderRef, GraphRef, GeneratorRef, EventRecordCopy&, std::uint32_t flags,
                                           ProcessHolder);
CreationResult create_process_terminate_event(ProviderRef, GraphRef, GeneratorRef, EventRecordCopy&,
                                              std::uint32_t flags, ProcessHolder);
CreationResult create_process_async_update_event(ProviderRef, GraphRef, GeneratorRef, EventRecordCopy&,
                                                 std::uint32_t flags, ProcessHolder);
CreationResult create_file_create_event(ProviderRef, GraphRef, GeneratorRef, EventRecordCopy&, std::uint32_t flags,
                                        ProcessHolder);
CreationResult create_file_written_event(ProviderRef, GraphRef, GeneratorRef, EventRecordCopy&, std::uint32_t flags);
CreationResult create_file_read_event(ProviderRef, GraphRef, GeneratorRef, EventRecordCopy&, std::uint32_t flags);
CreationResult create_amsi_buffer_scan_event(ProviderRef, GraphRef, GeneratorRef, EventRecordCopy&,
                                             std::uint32_t flags, ProcessHolder, BufferDescription);
CreationResult create_on_demand_file_scan_event(ProviderRef, GraphRef, GeneratorRef, EventRecordCopy&,
                                                std::uint32_t flags, FileHolder, std::uint64_t value);
CreationResult create_process_create_existing_event(ProviderRef, GraphRef, GeneratorRef, EventRecordCopy&,
                                                    std::uint32_t flags, ProcessHolder);
CreationResult create_process_pe_rescanned_event(ProviderRef, GraphRef, GeneratorRef, EventRecordCopy&,
                                                 std::uint16_t old_reputation, std::uint16_t new_reputation,
                                                 std::uint16_t module_reputation);
CreationResult create_process_query(ProviderRef);
CreationResult create_file_query(ProviderRef);
CreationResult create_url_query(ProviderRef);
// The exported story of a process (key) or a path.
CreationResult create_story_graph_object(const StoryExport& exporter, const Rvn::QPID* key, const std::u16string* path,
                                         double rate, std::int32_t depth);
CreationResult create_update_info_list();

// Asks the object for version 1, keeps that, gives back the reference it was handed and
// answers the code.
Rvn::RepErrorType cast_result_object(CreationResult result, IObject*& out);

// The update list's class (entities read it through the interface).
IUpdateInfoList* as_update_list(IObject* object);

// ---- template bodies ----

template <class F>
IFileReputation* guarded_file_answer(F&& body) noexcept {
    try {
        return body();
    } catch (...) {
        Rvn::RepErrorType code = current_exception_code_for_answer();
        try {
            return make_file_code_answer(code);
        } catch (...) {
            return nullptr;
        }
    }
}

}  // namespace NReputation
