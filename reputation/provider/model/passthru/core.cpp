// What every event-model object shares: depth, identity, owned values, answers, the
// update list, the viewer and the story-graph object.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

#include "reputation/provider/model/passthru/model.h"

namespace NReputation {

namespace {
// Counts the DepthScope objects alive on the current thread. Being thread-local it needs no lock,
// and calls on other threads do not show in call_depth.
thread_local std::uint32_t depth = 0;
// Shared by all threads, hence atomic. IDBase increments before it reads, so the first id handed
// out is 1.
std::atomic<std::uint64_t> next_id{0};
}  // namespace

std::uint32_t call_depth() noexcept { return depth; }
// The constructor and destructor pair up even when a call leaves by an exception, so the count
// returns to its earlier value.
DepthScope::DepthScope() noexcept { ++depth; }
DepthScope::~DepthScope() { --depth; }

// Returns a reference, so callers can both read and set the pointer. It is null until something
// stores a value.
void*& module_pointer_slot() {
    struct Slot {
        void* pointer = nullptr;
    };
    return lazy_singleton<Slot>().pointer;
}

IDBase::IDBase() : id_(++next_id) {}

// Copies the items out of a bag. Attributes that are null, or that unwrap to a null item, are
// skipped, so the result can be shorter than GetCount and its positions need not match the bag's.
// A null bag gives an empty vector.
std::vector<Rvn::RvnItem> bag_items(Rvn::IAttributeBag* bag) {
    std::vector<Rvn::RvnItem> items;
    if (!bag) return items;
    std::uint64_t n = bag->GetCount();
    items.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        Rvn::IAttribute* attribute = bag->GetAttribute(i);
        auto* item = attribute ? static_cast<Rvn::RvnItem**>(attribute->Unwrap()) : nullptr;
        if (item && *item) items.push_back(**item);
    }
    return items;
}

}  // namespace NReputation

namespace NEventCollector {

namespace {
// Gives the sort class: -1 comes first, then 0, then 1. The 0x88 bits are tested first and win, so
// flags 0x2000008 give 1 and not -1.
int flag_class(std::uint32_t flags) {
    if (flags & 0x88) return 1;
    if (flags & 0x2000000) return -1;
    return 0;
}
// Measures how far a reputation lies from 50, with one extra point above 50 so that a tie between
// sides goes to the higher one: 40 gives 10 and 60 gives 11. The weights scale this and the cast
// cuts the fraction: 70 with weights 1 and 0.5 gives 10.5, stored as 10.
std::int64_t weighted_distance(const ScannerReputation& s) {
    double distance = std::abs(50.0 - s.reputation) + (s.reputation > 50 ? 1 : 0);
    return static_cast<std::int64_t>(distance * s.first_weight * s.second_weight);
}
// Orders by kind, then by flag class, then with the larger weighted distance first, which is what
// the negation does. Entries equal in all three compare false both ways, as the sorted insert
// needs.
bool source_before(const ScannerReputation& a, const ScannerReputation& b) {
    if (a.kind != b.kind) return a.kind < b.kind;
    int ca = flag_class(a.flags), cb = flag_class(b.flags);
    if (ca != cb) return ca < cb;
    return -weighted_distance(a) < -weighted_distance(b);
}
}  // namespace

// The binary search needs scanners to be in source_before order already, so entries must be added
// through here and not appended. The upper bound places an equal entry after the existing ones,
// which keeps arrival order among ties.
void PartCommon::add_scanner(ScannerReputation entry) {
    auto at = std::upper_bound(scanners.begin(), scanners.end(), entry, source_before);
    scanners.insert(at, std::move(entry));
}

}  // namespace NEventCollector

namespace NReputation {

EventDataStore::EventDataStore(EventRecordCopy&& source, ProviderRef p) : provider(std::move(p)) {
    move_record(record, source);
}

// Moves a record whose text pointers may point into its own strings. Copying the base part brings
// over the source's pointers, so they are set again from the moved strings, since a short string's
// characters can live inside the string object itself. Null is noted beforehand, so a missing text
// stays null and does not become an empty one.
void move_record(EventRecordCopy& destination, EventRecordCopy& source) {
    static_cast<Rvn::FullEventRecord&>(destination) = static_cast<const Rvn::FullEventRecord&>(source);
    destination.size = sizeof(Rvn::FullEventRecord);
    bool first = source.first_text != nullptr, path = source.object_path != nullptr;
    destination.first_text_copy = std::move(source.first_text_copy);
    destination.object_path_copy = std::move(source.object_path_copy);
    destination.first_text = first ? destination.first_text_copy.c_str() : nullptr;
    destination.object_path = path ? destination.object_path_copy.c_str() : nullptr;
    source.first_text = nullptr;
    source.object_path = nullptr;
}

// ---- answers ----

namespace {

template <class Public>
class ReputationCoreImpl : public Public {
public:
    // The answer owns one reference to its attribute bag, the one that fill_from takes out of the
    // result.
    ~ReputationCoreImpl() {
        if (this->attributes) this->attributes->Release();
    }
    IObject* QueryVersion(std::uint32_t version) override { return version == 1 ? this : nullptr; }
};

// Not-found is reported as code 0, so a caller sees success with whatever reputation the result
// holds. The bag's reference moves to the answer and the result's pointer becomes null, so the bag
// is released once.
template <class Answer>
void fill_from(Answer& a, RvnResultImpl& result) {
    a.code = result.code == Rvn::kRepNotFound ? 0 : result.code;
    a.reputation = result.reputation;
    a.flags = result.flags;
    a.attributes = std::exchange(result.bag, nullptr);
}

class ZtkResultPassThru : public IZtkResult {
public:
    ~ZtkResultPassThru() {
        if (first_bag) first_bag->Release();
        if (second_bag) second_bag->Release();
        if (update_list) update_list->Release();
    }
    IObject* QueryVersion(std::uint32_t version) override { return version == 1 ? this : nullptr; }
};

}  // namespace

IReputation* make_reputation_answer(RvnResultImpl& result) {
    auto* a = make_object<ReputationCoreImpl<IReputation>>();
    fill_from(*a, result);
    return a;
}

IFileReputation* make_file_answer(RvnResultImpl& result) {
    auto* a = make_object<ReputationCoreImpl<IFileReputation>>();
    fill_from(*a, result);
    std::uint32_t source = result.file_type_class;
    // Classes 1 to 4 pass through unchanged and other values, such as 5, become 0.
    a->source = source >= 1 && source <= 4 ? source : 0;
    return a;
}

IReputation* make_code_answer(Rvn::RepErrorType code, Rvn::ReputationValue reputation) {
    auto* a = make_object<ReputationCoreImpl<IReputation>>();
    a->code = code;
    a->reputation = reputation;
    return a;
}

IFileReputation* make_file_code_answer(Rvn::RepErrorType code) {
    auto* a = make_object<ReputationCoreImpl<IFileReputation>>();
    a->code = code;
    return a;
}

IZtkResult* make_ztk_code_answer(Rvn::RepErrorType code) {
    auto* a = make_object<ZtkResultPassThru>();
    a->code = code;
    return a;
}

// ---- update-info list ----

namespace {

// Text measured within its field only. An over-long text keeps the field's length, so
// the copy is refused wherever the caller's record would be ("contentID string too long").
std::string bounded_narrow(const char* text) {
    if (!text) return {};
    return std::string(text, Rvn::bounded_content_id_length(text));
}

// The copied record points into the wrapper's own text, so the caller's string may go away after
// Add. Copying is disabled because a copied record would still point at the first wrapper's text.
struct UpdateInfoWrapper {
    explicit UpdateInfoWrapper(const Rvn::ReputationUpdateRecord& source) : record(source) {
        if (source.content_id) {
            text = bounded_narrow(source.content_id);
            record.content_id = text.c_str();
        }
    }
    UpdateInfoWrapper(const UpdateInfoWrapper&) = delete;
    UpdateInfoWrapper& operator=(const UpdateInfoWrapper&) = delete;
    Rvn::ReputationUpdateRecord record;
    std::string text;
};

class UpdateInfoListPassThru : public IUpdateInfoList {
public:
    IObject* QueryVersion(std::uint32_t version) override { return version == 1 ? this : nullptr; }
    std::uint64_t GetCount() override { return entries_.size(); }
    const Rvn::ReputationUpdateRecord* GetAt(std::uint64_t index) override {
        return index < entries_.size() ? &entries_[index]->record : nullptr;
    }
    std::uint32_t Add(const Rvn::ReputationUpdateRecord* record) override {
        if (!record) return Rvn::kRepInvalidArgument;
        try {
            // Copied before the vector grows: the record may be one of ours.
            auto wrapper = std::make_shared<UpdateInfoWrapper>(*record);
            entries_.push_back(std::move(wrapper));
            return 0;
        } catch (...) {
            return current_exception_code();
        }
    }

private:
    // Holding pointers keeps the wrappers at fixed addresses when the vector grows, so records
    // returned by GetAt stay valid as long as the list lives.
    std::vector<std::shared_ptr<UpdateInfoWrapper>> entries_;
};

}  // namespace

CreationResult create_update_info_list() {
    try {
        return {0, make_object<UpdateInfoListPassThru>()};
    } catch (...) {
        return {current_exception_code(), nullptr};
    }
}

// Adds no reference, because QueryVersion returns the same object. The caller's own reference must
// outlast the use of the result.
IUpdateInfoList* as_update_list(IObject* object) {
    return object ? static_cast<IUpdateInfoList*>(object->QueryVersion(1)) : nullptr;
}

// ---- story-graph object ----

namespace {
class StoryGraphImpl : public IStoryGraph {
public:
    explicit StoryGraphImpl(std::string text) : text_(std::move(text)) {}
    IObject* QueryVersion(std::uint32_t version) override { return version == 1 ? this : nullptr; }
    std::uint64_t GetLength() override { return text_.size(); }
    const char* GetText() override { return text_.c_str(); }

private:
    std::string text_;
};
}  // namespace

// An empty exporter gives an object with empty text and code 0, while an exporter that throws
// gives its code and no object. The depth parameter is passed on to the exporter and hides the
// thread's call counter of the same name.
CreationResult create_story_graph_object(const StoryExport& exporter, const Rvn::QPID* key, const std::u16string* path,
                                         double rate, std::int32_t depth) {
    try {
        return {0, make_object<StoryGraphImpl>(exporter ? exporter(key, path, rate, depth) : std::string())};
    } catch (...) {
        return {current_exception_code(), nullptr};
    }
}

// Takes over the reference held in the result. The new reference is added before the old one is
// released, because both are usually on the same object and the reverse order could destroy it. If
// version 1 is not supported, out stays null while the code is returned unchanged, so check both.
Rvn::RepErrorType cast_result_object(CreationResult result, IObject*& out) {
    out = nullptr;
    if (result.object) {
        out = result.object->QueryVersion(1);
        if (out) out->AddRef();
        result.object->Release();
    }
    return result.code;
}

}  // namespace NReputation
