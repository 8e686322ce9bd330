// The scans: objects for the acting process and the target, seeded from the provider,
// the scanner's rules run over them, the outcome as result records and back to the
// provider.
#include <cstring>
#include <memory>
#include <vector>

#include "reputation/engine/io/io_managers.h"
#include "reputation/engine/io/module_services.h"
#include "reputation/engine/item_ids.h"
#include "reputation/interfaces/module_trace.h"
#include "reputation/interfaces/rvn_provider.h"
#include "reputation/interfaces/targets.h"
#include "reputation/provider/model/objects/attribute_operations.h"
#include "reputation/provider/model/objects/reputation_objects.h"
#include "reputation/provider/model/programs/engine_records.h"
#include "reputation/runtime/rvn_rts.h"
#include "reputation/server/scanner/scanner.h"
#include "reputation/utils/pe_file.h"

namespace Ztk::Client {

namespace {

// Carries out the scan operations. A request is copied, the scanner's lock is taken shared, and
// build_objects makes the acting process and the target; scan_core then registers a context per
// target object, seeds missing attributes from the provider and runs the rules, during which the
// data provider host may call back into run_profiler. The outcome goes to the caller as one result
// with a chain of evaluations or as a list, and the updates send attributes and records back to
// the provider. Evaluate and Profile each take a part of this path. guard_scan turns exceptions
// into status codes.
constexpr std::uint32_t kRuleIdAttribute = 0x2008A4;
constexpr std::uint32_t kModuleVersionAttribute = 0x205EA7;
// Holds a buffer of 32-bit pairs, rule id then reputation, added by update_provider when the
// evaluations do not travel as list items.
constexpr std::uint32_t kEvaluationsAttribute = 0x3000A8;

// Sensor object kinds and request kinds.
constexpr std::uint32_t kSensorFile = 1, kSensorProcess = 4, kSensorSection = 6;
constexpr std::uint32_t kOnDemand = 0, kSensorEvent = 1, kRunningProcess = 2;

::QPID runtime_key(const Rvn::ProcessKey& key) { return {key.pid, key.zero, key.value}; }

template <class T>
struct Releaser {
    // Lets a unique_ptr give back a reference instead of deleting. Held takes over the reference
    // it is given and adds none.
    void operator()(T* p) const {
        if (p) p->Release();
    }
};
template <class T>
using Held = std::unique_ptr<T, Releaser<T>>;

// Entries lists of the profiler, freed unless handed on.
struct ItemBlocks {
    std::vector<Rvn::RvnProfilerItemList> lists;
    // Runs on success too: run_profiler hands out a joined array, so the profiler's own lists are
    // released either way.
    ~ItemBlocks() {
        for (Rvn::RvnProfilerItemList& l : lists) Rvn::ComplexItemArray::release(l.entries);
    }
};

// Copies a bag's items onto the object; a null bag adds nothing. Unwrap yields a pointer to the
// item pointer, so both levels are tested before the item is used.
void merge_bag(Rvn::IRvnBaseObject& object, Rvn::IAttributeBag* bag) {
    if (!bag) return;
    const std::uint64_t n = bag->GetCount();
    for (std::uint64_t i = 0; i < n; ++i) {
        Rvn::IAttribute* attribute = bag->GetAttribute(i);
        auto** item = attribute ? static_cast<Rvn::RvnItem**>(attribute->Unwrap()) : nullptr;
        if (item && *item) object.SetAttribute(**item);
    }
}

// A text attribute with its NUL; one that needs more than 65535 bytes is stored empty.
void set_wide_text(Rvn::IRvnBaseObject& object, std::uint32_t id, const std::u16string& text) {
    Rvn::RvnItem item;
    item.id = id;
    // The limit counts bytes, the NUL included: 32766 characters need 65534 bytes and fit, 32767
    // need 65536 and are stored empty. The attribute is set in both cases.
    if ((text.size() + 1) * sizeof(char16_t) <= Rvn::kMaxPayloadBytes)
        item.value.set_wstring(text.c_str());
    else
        item.value.set_payload(nullptr, 0, Rvn::ATTR_TYPE_WSTRING);
    object.SetAttribute(item);
}

void set_narrow_text(Rvn::IRvnBaseObject& object, std::uint32_t id, const std::string& text) {
    Rvn::RvnItem item;
    item.id = id;
    // One byte per character here, so 65534 characters plus the NUL just fit.
    if (text.size() + 1 <= Rvn::kMaxPayloadBytes)
        item.value.set_string(text.c_str());
    else
        item.value.set_payload(nullptr, 0, Rvn::ATTR_TYPE_CSTRING);
    object.SetAttribute(item);
}

// The object's attributes as a new bag (null when it exports none).
Rvn::IAttributeBag* attributes_of(Rvn::IRvnBaseObject& object) {
    // The caller owns the bag and releases it, usually through Held.
    Rvn::IAttributeBag* bag = nullptr;
    Rvn::create_attribute_bag_for_object(bag, object);
    return bag;
}

// The border of the scan operations: a scanner exception keeps its own code, anything else becomes
// a general failure. Objects, locks and held references of the body are unwound before the code is
// returned.
std::uint32_t guard_scan(auto&& body) noexcept {
    try {
        return body();
    } catch (const ZtkScannerException& e) {
        return e.code();
    } catch (const std::exception& e) {
        rvn_provider::trace_category(0, 2, "reputation scanner: scan failed: %s", e.what());
        return kZtkGeneralFailure;
    } catch (...) {
        return kZtkGeneralFailure;
    }
}

bool valid_sizes(const ZtkScanRequest* request, const ZtkScanOptions* options) {
    // The request may be shorter than the full structure, down to its minimum, while the options
    // must be complete. Larger sizes pass. The null tests come first because the sizes are read
    // through the pointers.
    return request && options && request->size >= kZtkRequestMinimum && options->size >= sizeof(ZtkScanOptions);
}

// The error of the object's file: the engine's streams are made at once and open on first
// use, so their own open error counts (the file is tried when nothing read it yet).
bool file_reports_error(Rvn::RvnBaseObject& file) {
    if (file.file_stream_status() != 0) return true;
    auto* stream = dynamic_cast<Rvn::IRvnFileStreamEx*>(file.GetFileStream());
    // A stream without the extended interface cannot tell of an open error, so it counts as having
    // none.
    if (!stream) return false;
    Rvn::StreamUse use(file);
    // The size itself is dropped; the call is made to have the stream try its open, so that the
    // next line has an error to read.
    if (!stream->IsOpenAttempted()) stream->GetSize();
    return stream->GetLastOpenError() != 0;
}

}  // namespace

// The objects of one scan. They belong to the operation that built them and have to outlive the
// contexts, which use their addresses as keys.
struct ZtkScanner::Objects {
    std::unique_ptr<Rvn::RvnProcessObject> actor;
    std::unique_ptr<Rvn::RvnBaseObject> target;
    std::u16string actor_path;
    bool process_target = false;

    Rvn::RvnBaseObject* actor_image() const { return actor ? actor->image() : nullptr; }
    // The file the target stands on.
    Rvn::RvnBaseObject* target_file() const {
        if (!target) return nullptr;
        // The cast holds because build_objects sets process_target just where it makes a process
        // object.
        if (process_target) return static_cast<Rvn::RvnProcessObject*>(target.get())->image();
        return target.get();
    }
};

// Makes the actor as a process standing on its image file, and the target as a process or a file.
// Reputations from the options go in first, then the bags, then the command line; seed may later
// replace the reputations with the provider's.
ZtkScanner::Objects ZtkScanner::build_objects(const EventRecordCopy& request, const ZtkScanOptions& options) {
    Objects o;
    const Rvn::QPID actor_key = Rvn::qpid_of(request.initiator);
    o.actor_path = request.first_text ? request.first_text : u"";
    // The request's own path wins. The process is looked up by its pid just when that path is
    // empty.
    if (o.actor_path.empty() && !Rvn::get_process_image_name(request.initiator.pid, o.actor_path))
        throw ZtkScannerException(kZtkActorPathNotFound);
    auto image = std::make_unique<Rvn::RvnFileObject>(o.actor_path.c_str(), io_, request.actor_sensor_value, actor_key);
    o.actor = std::make_unique<Rvn::RvnProcessObject>(actor_key, Rvn::QPID{}, std::move(image), io_, nullptr, 0);

    const char16_t* target_path = request.object_path;
    const bool has_target_path = target_path && *target_path;
    // A process target needs both a sensor event and the process kind. A running-process request
    // with a path falls to the second branch and gets a file object.
    if (request.kind == kSensorEvent && request.object_kind == kSensorProcess) {
        if (!has_target_path) throw ZtkScannerException(kZtkNotPortableExecutable);
        auto target_image =
            std::make_unique<Rvn::RvnFileObject>(target_path, io_, request.target_sensor_value, actor_key);
        o.target = std::make_unique<Rvn::RvnProcessObject>(Rvn::qpid_of(request.target), actor_key,
                                                           std::move(target_image), io_, nullptr, 0);
        o.process_target = true;
    } else if (has_target_path) {
        o.target = std::make_unique<Rvn::RvnFileObject>(target_path, io_, request.target_sensor_value, actor_key);
    }
    // Also catches a request without a target path, which leaves the target null in the branches
    // above.
    if (!o.actor || !o.actor_image() || !o.target) throw ZtkScannerException(kZtkInvalidParameter);

    // The low 16 bits are used: 0x10032 would set 0x32, that is 50.
    if (o.actor->SetReputation(options.actor_process_reputation & 0xFFFF) != 0 ||
        o.actor_image()->SetReputation(options.actor_file_reputation & 0xFFFF) != 0 ||
        o.target->SetReputation(options.target_reputation & 0xFFFF) != 0)
        throw ZtkScannerException(kZtkCallFailed);
    merge_bag(*o.actor, options.actor_bag);
    merge_bag(*o.target, options.target_bag);
    if (request.kind == kSensorEvent && options.command_line)
        set_wide_text(*o.target, RVN_ITEM_ID_PROCESS_COMMAND_LINE, options.command_line);
    return o;
}

namespace {

// The provider's target of one side: a path (kind 1) or a process key (kind 9). A path
// target borrows its text, so the side keeps it and never moves.
struct SideTarget {
    // Builds the target from the side's own copies of path and key. Kinds other than path and
    // process key are refused as an invalid parameter.
    SideTarget(std::int32_t kind, const std::u16string& side_path, const Rvn::QPID& side_key, std::uint64_t context)
        : path(side_path), key(side_key) {
        const void* ctx = reinterpret_cast<const void*>(static_cast<std::uintptr_t>(context));
        if (kind == Rvn::kTargetPath)
            target = std::make_shared<TargetEx>(path.c_str(), ctx);
        else if (kind == Rvn::kTargetQpid)
            target = TargetEx::from_identifier(key, ctx);
        else
            throw ZtkScannerException(kZtkInvalidParameter);
    }
    SideTarget(const SideTarget&) = delete;
    SideTarget& operator=(const SideTarget&) = delete;

    // Declared ahead of the target, so it is destroyed after the target that borrows its text.
    const std::u16string path;
    const Rvn::QPID key;
    std::shared_ptr<TargetEx> target;
};

}  // namespace

// Asks the provider what it knows of one side and puts the reputation and attributes on that
// side's object. The actor goes by its process key; the target goes by path, or by key when it is
// a process.
void ZtkScanner::seed(Objects& objects, bool actor_side, const EventRecordCopy& request) {
    const bool process_kind = actor_side || objects.process_target;
    const std::int32_t kind = process_kind ? Rvn::kTargetQpid : Rvn::kTargetPath;
    SideTarget side(kind, actor_side ? objects.actor_path : std::u16string(request.object_path ? request.object_path : u""),
                    Rvn::qpid_of(actor_side ? request.initiator : request.target),
                    actor_side ? request.actor_sensor_value : request.target_sensor_value);
    EventRecordCopy event;
    if (actor_side) {
        // The actor is asked about as an on-demand object of its own: its path stands in both
        // texts and it is initiator and target at once.
        event.kind = kOnDemand;
        event.actor_sensor_value = request.actor_sensor_value;
        event.target_sensor_value = request.actor_sensor_value;
        event.first_text_copy = objects.actor_path;
        event.object_path_copy = objects.actor_path;
        // Set after the copies, as the event's pointers must refer to strings the event itself
        // owns.
        event.first_text = event.first_text_copy.c_str();
        event.object_path = event.object_path_copy.c_str();
        event.initiator = request.initiator;
        event.target = request.initiator;
    } else {
        EventRecordCopy::from_full_record(event, request, false);
    }
    if (!provider_) throw ZtkScannerException(kZtkCallFailed);
    IRvnProviderV1::Result* result = nullptr;
    const auto code = provider_->ComputeReputation(side.target.get(), &event, kind == Rvn::kTargetPath ? 4 : 0, &result);
    // Held before the code is tested, so a result that comes with a failure is released too. Its
    // bag is read below while the result is still held.
    Held<IRvnProviderV1::Result> held(result);
    if (code != 0 || !result) throw ZtkScannerException(kZtkCallFailed);
    Rvn::IRvnBaseObject& object = actor_side ? static_cast<Rvn::IRvnBaseObject&>(*objects.actor) : *objects.target;
    object.SetReputation(result->reputation & 0xFFFF);
    merge_bag(object, result->bag);
}

// Picks the number of the event the rules run for, from the request kind, the object kind, the
// file type mask and the operation. A combination without an event throws, so its rules do not run
// at all.
std::uint32_t ZtkScanner::choose_event(const EventRecordCopy& request, Rvn::IRvnBaseObject& target) {
    std::uint64_t mask = 0;
    const bool typed = request.object_kind == kSensorSection || request.object_kind == kSensorProcess;
    // The mask is fetched for sections and processes alone; for files it stays 0, as their branch
    // does not read it.
    if (typed) Rvn::RvnBaseObject::get_file_type_mask(target, mask);
    if (request.object_kind == kSensorSection && request.kind == kSensorEvent) {
        // The order of the tests decides when several bits are set: a mask of 0x82 gives 8192, not
        // 8224. A section with none of the three bits ends in the exception below.
        if (mask & 0x80) return 8192;
        if (mask & 0x1000000) return 8208;
        if (mask & 0x2) return 8224;
    } else if (request.object_kind == kSensorProcess && (mask & 0x2) && (request.operation & 0x1)) {
        if (request.kind == kSensorEvent) return 8225;
        if (request.kind == kRunningProcess) return 8288;
    } else if (request.object_kind == kSensorFile && request.kind == kOnDemand) {
        return 36912;
    }
    rvn_provider::trace_category(0, 3, "reputation scanner: no rule event for request %u, object %u, mask 0x%llx, "
                                 "operation 0x%llx", request.kind, request.object_kind,
                                 static_cast<unsigned long long>(mask),
                                 static_cast<unsigned long long>(request.operation));
    throw ZtkScannerException(kZtkNoRuleEvent);
}

// Runs the rules over both objects and fills the result. Actor, target and result must exist, and
// the caller holds the scanner's lock shared, because the rules host and the three rule-id sets
// are read here.
void ZtkScanner::run_rules(const EventRecordCopy& request, Rvn::IRvnBaseObject* actor, Rvn::IRvnBaseObject* target,
                           ScannerResult* result, EvalRule** evaluations) {
    if (!result) throw ZtkScannerException(kZtkInvalidParameter);
    result->profiler_version = profiler_version_;
    result->content_version = content_version_;
    // Chosen before the impersonation begins, so a request without an event fails before either
    // object is changed.
    const std::uint32_t event = choose_event(request, *target);
    std::vector<Rvn::BetaRuleRecord> records;
    Rvn::RuleRunRecord run;
    {
        ImpersonateProcess impersonate(runtime_key(request.initiator));
        run.program_id = 0;
        run.actor = Rvn::qpid_of(request.initiator);
        run.event_id = event;
        const std::uint64_t content = rules_->GetContentVersion();
        // Both objects get the content version before the run, so it is there for whatever the
        // rules read from either of them.
        for (Rvn::IRvnBaseObject* o : {target, actor}) {
            Rvn::RvnItem version;
            version.id = RVN_ITEM_ID_VERSION_CONTENT;
            version.value.set_uint64(content);
            o->SetAttribute(version);
        }
        set_narrow_text(*target, kModuleVersionAttribute, module_version_text_);
        // During this call the data provider host can reach provider_callback on one of these
        // objects; the context that scan_core stored tells it which request to profile for.
        if (rules_->ExecuteRules(run, event, actor, target, disabled_, forced_on_, forced_evaluation_, records) != 0)
            throw ZtkScannerException(kZtkRuleRunFailed);
        // Leaves `evaluations` untouched when there are no records, so callers start it at null.
        build_evaluation_chain(records, evaluations);
        result->rule_id = run.rule_id;
        result->rule_flags = run.result_flags;
        Rvn::RvnItem rule;
        rule.id = kRuleIdAttribute;
        rule.value.set_uint32(run.rule_id);
        target->SetAttribute(rule);
    }
    // With no deciding rule the result is 50, whatever reputation the target carries. scanner_text
    // is then empty.
    result->reputation = run.rule_id != 0 ? target->GetReputation() : 50;
    const std::string text = scanner_text(*target, result->reputation, result->rule_id);
    // Copied whole with its NUL or not at all: a text that does not fit leaves the zeros from
    // new_scan_result.
    if (text.size() < sizeof(result->scanner_text)) std::memcpy(result->scanner_text, text.c_str(), text.size() + 1);
}

// Calls the profiler for up to four feature groups and joins their lists into one array, which the
// caller releases with ComplexItemArray::release. `count` is written on success alone.
Rvn::RvnItem* ZtkScanner::run_profiler(const EventRecordCopy& request, Rvn::IRvnBaseObject& object,
                                       std::uint64_t& count) {
    ImpersonateProcess impersonate(runtime_key(request.initiator));
    const std::uint32_t pid = request.initiator.pid;
    const std::uint32_t second = request.target.pid;
    ItemBlocks parts;
    parts.lists.reserve(4);  // a list the profiler made is always kept to be freed
    {
        Rvn::StreamUse use(object);
        Rvn::IRvnFileStream* stream = object.GetFileStream();
        CPEFile pe(stream);
        // The features are taken from portable executables; an object with no stream or another
        // format ends here.
        if (!stream || !pe.IsValid()) throw ZtkScannerException(kZtkNotPortableExecutable);
        auto step = [&](auto call, std::uint32_t failure) {
            Rvn::RvnProfilerItemList list{0, nullptr};
            const std::uint32_t answer = call(list);
            // Kept before the answer is tested, so a list from a failed call is freed as well. A
            // fifth step would need the reserve above raised, or this push could reallocate, and
            // throw, with a list in hand.
            parts.lists.push_back(list);
            if (answer != 0) throw ZtkScannerException(failure);
        };
        step([&](Rvn::RvnProfilerItemList& l) { return profiler_->GetStaticFileFeatures(stream, pid, &pe, &l); },
             kZtkStaticFeaturesFailed);
        // Which steps run depends on both pids and the kind. With both pids set, an on-demand
        // request takes two steps, a sensor event three and a running process all four.
        if (pid != 0)
            step([&](Rvn::RvnProfilerItemList& l) {
                return profiler_->GetFileEnvironmentFeatures(stream, second, pid, &pe, &l);
            }, kZtkEnvironmentFeaturesFailed);
        if (second != 0 && request.kind == kRunningProcess) {
            step([&](Rvn::RvnProfilerItemList& l) {
                return profiler_->GetProcessFeatures(stream, second, pid, &pe, &l);
            }, kZtkProcessFeaturesFailed);
        }
        if (second != 0 && (request.kind == kRunningProcess || request.kind == kSensorEvent)) {
            step([&](Rvn::RvnProfilerItemList& l) {
                return profiler_->GetWindowsAppFeature(stream, second, pid, &pe, &l);
            }, kZtkWindowsAppFeatureFailed);
        }
    }
    std::uint64_t total = 0;
    // Lists without entries are skipped here and in the copy below. The two tests have to agree,
    // since this total sizes the array the copy writes into.
    for (const Rvn::RvnProfilerItemList& l : parts.lists)
        if (l.entries) total += l.count;
    Rvn::RvnItem* all = nullptr;
    try {
        all = Rvn::ComplexItemArray::allocate(total);
    } catch (const std::bad_alloc&) {
        throw ZtkScannerException(kZtkGeneralFailure);
    }
    try {
        std::uint64_t at = 0;
        for (const Rvn::RvnProfilerItemList& l : parts.lists)
            for (std::uint64_t i = 0; l.entries && i < l.count; ++i, ++at) {
                all[at].id = l.entries[i].id;
                all[at].value = l.entries[i].value;
            }
    } catch (...) {
        // The array has no owner yet, so a failed copy must give it back by hand.
        Rvn::ComplexItemArray::release(all);
        throw ZtkScannerException(kZtkGeneralFailure);
    }
    // Marked after success, so a failed run leaves the object open to another try. Profile stores
    // no context, and there the mark finds nothing.
    contexts_.mark_profiled(&object);
    count = total;
    return all;
}

// The common part of Scan, ScanEx and ScanWithAttributes. The result and the chain pass to the
// caller when it returns; when it throws, `result_out` stays as it was.
void ZtkScanner::scan_core(Objects& objects, const EventRecordCopy& request, const ZtkScanOptions& options,
                           ScannerResult*& result_out, EvalRule** evaluations) {
    if (!request.object_path || !*request.object_path) throw ZtkScannerException(kZtkInvalidParameter);
    // Tested under the lock the caller holds, which settles the case of an initialisation that
    // began after hold_for_scan looked at the status.
    check_status();
    Held<ScannerResult> result(new_scan_result());
    // The data provider host hands a process's image file to the providers of file
    // features: a process target's image gets a context of its own.
    Rvn::IRvnBaseObject* keys[2] = {objects.target.get(), objects.process_target ? objects.target_file() : nullptr};
    // Set up before the inserts, so a throw between them still clears the map. It runs before the
    // caller destroys the objects; an entry left behind could match a later object at the same
    // address.
    struct Erase {
        ContextMap& map;
        Rvn::IRvnBaseObject* const* keys;
        ~Erase() {
            for (int i = 0; i < 2; ++i)
                if (keys[i]) map.erase(keys[i]);
        }
    } erase{contexts_, keys};
    for (Rvn::IRvnBaseObject* key : keys) {
        if (!key) continue;
        auto context = std::make_shared<ZtkScanContext>();
        // Each key has its own copy and its own profiled mark, so a process and its image may each
        // be profiled once.
        EventRecordCopy::from_full_record(context->request, request, false);
        contexts_.insert(key, std::move(context));
    }
    // A bag given in the options replaces the question to the provider for that side. The actor is
    // asked about for sensor events alone. Both seeds precede the rules, which work on the merged
    // attributes.
    if (request.kind == kSensorEvent && !options.actor_bag) seed(objects, true, request);
    if (!options.target_bag) seed(objects, false, request);
    run_rules(request, objects.actor.get(), objects.target.get(), result.get(), evaluations);
    result_out = result.release();
}

void ZtkScanner::update_provider(Objects& objects, const EventRecordCopy& request, const ZtkScanOptions& options,
                                 ScannerResult* result, EvalRule* evaluations, ScannerResultList* list) {
    Rvn::RvnBaseObject* file = objects.target_file();
    // Nothing is sent for a target at 50 whose file could not be opened. The reputation is tested
    // first, so for other values the file is not opened just for this check.
    if (file && objects.target->GetReputation() == 50 && file_reports_error(*file)) return;
    if ((options.flags & kZtkNoProviderUpdate) || !provider_) return;
    SideTarget side(objects.process_target ? Rvn::kTargetQpid : Rvn::kTargetPath,
                    request.object_path ? request.object_path : u"", Rvn::qpid_of(request.target),
                    request.target_sensor_value);
    Held<Rvn::IAttributeBag> bag(attributes_of(*objects.target));
    // Evaluations without a list travel inside the bag: rule 7 with reputation 1 and rule 9 with
    // 99 become 7, 1, 9, 99. ScanEx passes a list whose items already hold them.
    if (!list && evaluations) {
        std::vector<std::uint32_t> pairs;
        for (EvalRule* e = evaluations; e; e = e->next) {
            pairs.push_back(e->rule_id);
            pairs.push_back(e->reputation);
        }
        // An object that exports no attributes still needs a bag to carry the pairs.
        if (!bag) bag.reset(Rvn::AttributeBagComplexWrapper::create());
        const std::uint64_t n = bag->GetCount();
        // Grows the bag by one and takes the new last slot. If it cannot grow, the update goes out
        // without the pairs.
        Rvn::IAttribute* added = bag->Resize(n + 1) == 0 ? bag->GetAttribute(n) : nullptr;
        auto** item = added ? static_cast<Rvn::RvnItem**>(added->Unwrap()) : nullptr;
        if (item && *item) {
            (*item)->id = kEvaluationsAttribute;
            (*item)->value.set_payload(pairs.data(), pairs.size() * sizeof(std::uint32_t), Rvn::ATTR_TYPE_BUFFER);
        }
    }
    // Lent, not handed over: `bag` keeps the reference.
    side.target->bag = bag.get();
    std::uint32_t no_flags = 0;
    IRvnProviderV1::Result* answer = nullptr;
    // Sends the attributes with no records when the flag is set, else the list's records, else one
    // record made from the result. A caller therefore passes either a list or a result that is not
    // null.
    if (options.flags & kZtkNoUpdateRecords) {
        provider_->UpdateWithList(side.target.get(), nullptr, 0, &no_flags, 0, &answer);
    } else if (list) {
        provider_->UpdateWithList(side.target.get(), list->items, list->count, &no_flags, 0, &answer);
    } else {
        Held<UpdateInfoAdapter> info(UpdateInfoAdapter::from_result(*result));
        const Rvn::ReputationUpdateRecord* records[] = {&info->record};
        provider_->UpdateWithList(side.target.get(), records, 1, &no_flags, 0, &answer);
    }
    // Taken back before the function ends, because `bag` is destroyed ahead of `side` and the
    // target would be left with a dangling pointer.
    side.target->bag = nullptr;
    if (answer) answer->Release();
}

// Sends the actor's attributes under its process key, without any record. The update's answer is
// released unread.
void ZtkScanner::update_actor(Objects& objects, const EventRecordCopy& request, const ZtkScanOptions& options) {
    if ((options.flags & kZtkNoProviderUpdate) || !provider_) return;
    SideTarget side(Rvn::kTargetQpid, {}, Rvn::qpid_of(request.initiator), request.actor_sensor_value);
    Held<Rvn::IAttributeBag> bag(attributes_of(*objects.actor));
    side.target->bag = bag.get();
    std::uint32_t no_flags = 0;
    IRvnProviderV1::Result* answer = nullptr;
    provider_->UpdateWithList(side.target.get(), nullptr, 0, &no_flags, 0, &answer);
    side.target->bag = nullptr;
    if (answer) answer->Release();
}

// ---- the operations ----

std::uint32_t ZtkScanner::Scan(const ZtkScanRequest* request, const ZtkScanOptions* options, ScannerResult** result,
                               EvalRule** evaluations) {
    return guard_scan([&]() -> std::uint32_t {
        if (!valid_sizes(request, options) || !result) return kZtkInvalidParameter;
        EventRecordCopy copy;
        EventRecordCopy::from_event_record(copy, *request);
        // Held to the end: a re-initialisation replaces what the updates below use.
        auto lock = hold_for_scan();
        // Built after the lock is taken, and so destroyed before it is released.
        Objects objects = build_objects(copy, *options);
        ScannerResult* raw = nullptr;
        EvalRule* first = nullptr;
        scan_core(objects, copy, *options, raw, &first);
        // Both references from scan_core get an owner at once, before the updates below can throw.
        Held<ScannerResult> held(raw);
        Held<EvalRule> chain(first);
        update_provider(objects, copy, *options, raw, first, nullptr);
        update_actor(objects, copy, *options);
        *result = held.release();
        // The outputs are written after the updates, so a failing scan leaves them as they were. A
        // chain the caller did not ask for is released by its holder; without evaluations the
        // caller's pointer is not touched.
        if (evaluations && first) *evaluations = chain.release();
        return 0;
    });
}

std::uint32_t ZtkScanner::ScanEx(const ZtkScanRequest* request, const ZtkScanOptions* options,
                                 ScannerResultList** list_out, ProfilerResult** profile) {
    return guard_scan([&]() -> std::uint32_t {
        if (!valid_sizes(request, options) || !list_out) return kZtkInvalidParameter;
        EventRecordCopy copy;
        EventRecordCopy::from_event_record(copy, *request);
        // Held to the end: a re-initialisation replaces what the updates below use.
        auto lock = hold_for_scan();
        Objects objects = build_objects(copy, *options);
        ScannerResult* raw = nullptr;
        EvalRule* first = nullptr;
        scan_core(objects, copy, *options, raw, &first);
        // Takes over the references to the result and the chain, so `raw` and `first` must not be
        // used or released after this line.
        Held<ScannerResultList> list(build_result_list(*objects.target, raw, first));
        update_provider(objects, copy, *options, nullptr, nullptr, list.get());
        update_actor(objects, copy, *options);
        if (profile) {
            Held<Rvn::IAttributeBag> bag(attributes_of(*objects.target));
            // The provider has its updates by now, yet the caller gets neither list nor profile in
            // this case; the list is released by its holder.
            if (!bag) return kZtkNoResources;
            ProfilerResultImpl* made = nullptr;
            try {
                made = new ProfilerResultImpl();
            } catch (const std::bad_alloc&) {
                return kZtkNoResources;
            }
            // The result owns the bag from here and releases it in its destructor. Nothing can
            // fail any more, so both outputs are written together.
            made->bag = bag.release();
            *profile = made;
        }
        *list_out = list.release();
        return 0;
    });
}

// Runs the profiler directly on the target, without rules, contexts or any exchange with the
// provider, and returns the target's attributes with the new features added.
std::uint32_t ZtkScanner::Profile(const ZtkScanRequest* request, const ZtkScanOptions* options,
                                  ProfilerResult** profile) {
    return guard_scan([&]() -> std::uint32_t {
        if (!valid_sizes(request, options) || !profile) return kZtkInvalidParameter;
        EventRecordCopy copy;
        EventRecordCopy::from_event_record(copy, *request);
        if (!copy.object_path || !*copy.object_path) return kZtkInvalidParameter;
        auto lock = hold_for_scan();
        check_status();
        Objects objects = build_objects(copy, *options);
        std::uint64_t n = 0;
        Rvn::RvnItem* items = nullptr;
        {
            ImpersonateProcess impersonate(runtime_key(copy.initiator));
            items = run_profiler(copy, *objects.target, n);
        }
        // Items without a value are left out instead of being stored empty.
        for (std::uint64_t i = 0; i < n; ++i)
            if (items[i].value.has_value) objects.target->SetAttribute(items[i]);
        Rvn::ComplexItemArray::release(items);
        Held<ProfilerResultImpl> made(new ProfilerResultImpl());
        // May be null when the target exports nothing; the caller then gets a profile without a
        // bag, where ScanEx reports missing resources.
        made->bag = attributes_of(*objects.target);
        *profile = made.release();
        return 0;
    });
}

// Runs the rules on what the options bring along. Neither side is seeded and no context is stored,
// so a callback for these objects finds none and the profiler does not run. The target's update
// goes to the provider, the actor's does not.
std::uint32_t ZtkScanner::Evaluate(const ZtkScanRequest* request, const ZtkScanOptions* options,
                                   ScannerResult** result, EvalRule** evaluations) {
    return guard_scan([&]() -> std::uint32_t {
        if (!valid_sizes(request, options) || !result) return kZtkInvalidParameter;
        EventRecordCopy copy;
        EventRecordCopy::from_event_record(copy, *request);
        if (!copy.object_path || !*copy.object_path) return kZtkInvalidParameter;
        auto lock = hold_for_scan();
        check_status();
        Held<ScannerResult> made(new_scan_result());
        Objects objects = build_objects(copy, *options);
        EvalRule* first = nullptr;
        run_rules(copy, objects.actor.get(), objects.target.get(), made.get(), &first);
        Held<EvalRule> chain(first);
        update_provider(objects, copy, *options, made.get(), first, nullptr);
        *result = made.release();
        if (evaluations && first) *evaluations = chain.release();
        return 0;
    });
}

// Scans and returns list, bags and status together, sending no update. The caller owns the
// references in the outcome, and should look at the bags as well as the status, since they are
// stored before the last steps.
ZtkScanner::Outcome ZtkScanner::ScanWithAttributes(const EventRecordCopy& request, const ZtkScanOptions& options) {
    Outcome out;
    out.status = guard_scan([&]() -> std::uint32_t {
        auto lock = hold_for_scan();
        Objects objects = build_objects(request, options);
        ScannerResult* raw = nullptr;
        EvalRule* first = nullptr;
        scan_core(objects, request, options, raw, &first);
        Held<ScannerResultList> list(build_result_list(*objects.target, raw, first));
        out.target_bag = attributes_of(*objects.target);
        // An on-demand request has no actor bag in its outcome.
        if (request.kind != kOnDemand) out.actor_bag = attributes_of(*objects.actor);
        Rvn::RvnBaseObject* file = objects.target_file();
        // The rule update_provider applies before sending: a target at 50 with an unopenable file
        // yields no list. The bags and a status of 0 remain.
        if (file && objects.target->GetReputation() == 50 && file_reports_error(*file)) list.reset();
        out.list = list.release();
        return 0;
    });
    return out;
}

void ZtkScanner::EvaluateEvent(NReputation::ZtkScannerAnswer& answer, const NReputation::EventDataStore& store,
                               const Rvn::Target&) {
    // Zeroed options carry no bags, so scan_core seeds the target from the provider, and for a
    // sensor event the actor too.
    ZtkScanOptions options{};
    options.size = sizeof options;
    Outcome out = ScanWithAttributes(store.record, options);
    answer.code = out.status;
    answer.first_bag = out.target_bag;
    answer.second_bag = out.actor_bag;
    // A failed scan or an unopenable file gives no list; code and bags are already set, and the
    // results stay as they were.
    if (!out.list) return;
    // The results below are pointers to records the list owns, so the answer has to hold the list
    // for as long as they are used.
    answer.results_holder = out.list;
    answer.results.assign(out.list->items, out.list->items + out.list->count);
}

}  // namespace Ztk::Client
