// The entities of an event: the actor process, and a process, file or buffer target.
#pragma once

#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "reputation/interfaces/module_trace.h"
#include "reputation/provider/model/passthru/model.h"

namespace NReputation {

namespace entity_detail {

// Answered by updates when the store is not open, and by a viewer for a side that has no entity.
inline constexpr Rvn::RepErrorType kNotOpen = 0xC0300058;
// A file's reputation can be updated only while an image scan runs for the event. This is the
// answer when none does.
inline constexpr Rvn::RepErrorType kNoScanProgram = 0xC0300059;
// The opposite case: cached queries and evaluation are refused while an image scan runs.
inline constexpr Rvn::RepErrorType kScanProgramRuns = 0xC030005A;
inline constexpr Rvn::RepErrorType kNoLiveProcess = 0xC030005B;

// The name of an update record, read within its 520 units.
std::string record_name(const Rvn::ReputationUpdateRecord& record);

// Its content id, read below its 256-character limit.
std::string record_detail(const Rvn::ReputationUpdateRecord& record);

// Holds what the entities share. The store is shared, so the event record stays alive as long as
// an entity does, and the updates they receive are also written to the part that part_ refers to.
class EntityBase : public IDBase {
public:
    EntityBase(std::shared_ptr<EventDataStore> store, PartLink part) : store_(std::move(store)), part_(part) {}

protected:
    bool open() const { return store_->state == StoreState::open; }
    IEventModelProvider& provider() const { return *store_->provider.get(); }
    const EventRecordCopy& record() const { return store_->record; }

    // A value already in the part under the same id is replaced, so the last bag wins. The items
    // are copies made by bag_items, which is why their values can be moved without changing the
    // caller's bag.
    void copy_bag(Rvn::IAttributeBag* bag) {
        if (!bag) return;
        for (Rvn::RvnItem& item : bag_items(bag)) part_.part->attributes.insert_or_assign(item.id, std::move(item.value));
    }
    // Adds the list's entries to the part; answers the records in list order.
    std::vector<const Rvn::ReputationUpdateRecord*> take_list(IUpdateInfoList* list) {
        // Null entries are kept so that positions match the list, but they add no scanner, and
        // users of the result must check for null. The pointers still belong to the list, so it
        // must outlive their use.
        std::vector<const Rvn::ReputationUpdateRecord*> records;
        if (!list) return records;
        std::uint64_t count = list->GetCount();
        for (std::uint64_t i = 0; i < count; ++i) {
            const Rvn::ReputationUpdateRecord* r = list->GetAt(i);
            records.push_back(r);
            if (!r) continue;
            collector::ScannerReputation s;
            // Kind and reputation are narrowed to 16 bits here, so higher bits do not reach the
            // part.
            s.kind = static_cast<std::uint16_t>(r->scanner_id);
            s.reputation = static_cast<std::uint16_t>(r->reputation);
            s.first_weight = r->first_fraction;
            s.second_weight = r->second_fraction;
            s.flags = static_cast<std::uint32_t>(r->flags);
            s.name = record_name(*r);
            s.detail = record_detail(*r);
            part_.part->add_scanner(std::move(s));
        }
        return records;
    }
    // Slot 65 of the provider with the entity's target: the flags go as a 32-bit word
    // holding bit 0 of the caller's flags.
    IReputation* update_provider(TargetEx& target, const std::vector<const Rvn::ReputationUpdateRecord*>& records,
                                 const std::uint32_t* flags, std::uint32_t value) {
        // Flags 5 become 1 and flags 4 become 0. Null flags count as 0, and the caller's own word
        // is not passed on.
        std::uint32_t word = flags ? (*flags & 1u) : 0u;
        IRvnProviderV1::Result* out = nullptr;
        Rvn::RepErrorType code = provider().provider().UpdateWithList(
            &target, records.empty() ? nullptr : records.data(), records.size(), &word, value, &out);
        // Takes ownership before the code is looked at, so a result delivered along with an error
        // is released too.
        Counted<IRvnProviderV1::Result> result(out);
        if (code != 0) return make_code_answer(code);
        // Success without a result is still success, answered with code 0.
        if (!result) return make_code_answer(0);
        // The cast relies on the provider's results being RvnResultImpl. Building the answer moves
        // the bag out of the result, which is then released.
        return make_reputation_answer(static_cast<RvnResultImpl&>(*result));
    }

    std::shared_ptr<EventDataStore> store_;
    PartLink part_;
};

// Runs a body and turns an exception into an answer carrying its code. The answer's type follows
// the body's return type, so file calls get a file answer. If building that answer throws as well,
// null is returned, so callers must be ready for null.
template <class F>
auto guarded_answer(F&& body) noexcept -> decltype(body()) {
    try {
        return body();
    } catch (...) {
        Rvn::RepErrorType code = current_exception_code_for_answer();
        try {
            using Answer = std::remove_pointer_t<decltype(body())>;
            if constexpr (std::is_same_v<Answer, IFileReputation>)
                return make_file_code_answer(code);
            else
                return make_code_answer(code);
        } catch (...) {
            return nullptr;
        }
    }
}

}  // namespace entity_detail
using namespace entity_detail;

class EntityProcess : public IEntityProcess, public EntityBase {
public:
    EntityProcess(std::shared_ptr<EventDataStore> store, bool actor, PartLink part)
        : EntityBase(std::move(store), part), actor_(actor) {
        const EventRecordCopy& r = record();
        // One class serves both sides of an event: the flag picks the initiator or the target key
        // here, and the matching sensor value and image path elsewhere.
        key_ = qpid_of(actor ? r.initiator : r.target);
        auto context = reinterpret_cast<const void*>(actor ? r.actor_sensor_value : r.target_sensor_value);
        target_ = TargetEx::from_identifier(key_, context);
        // The part learns its process key as soon as the entity exists, if its link has a place
        // for one.
        if (part_.key) *part_.key = key_;
    }
    IObject* QueryVersion(std::uint32_t version) override { return version == 1 ? this : nullptr; }

    IReputation* UpdateReputation(IUpdateInfoList* list, Rvn::IAttributeBag* bag, const std::uint32_t* flags,
                                  std::uint32_t value) override {
        DepthScope depth;
        return guarded_answer([&]() -> IReputation* {
            if (!open()) return make_code_answer(kNotOpen);
            auto process = actor_ ? provider().find_initiating_process(record()) : provider().find_target_process(record());
            // The checks come before copy_bag and take_list, so a refused update leaves the part's
            // attributes and scanners as they were.
            if (!process) return make_code_answer(kNoLiveProcess);
            copy_bag(bag);
            auto records = take_list(list);
            return update_provider(*target_, records, flags, value);
        });
    }

    // Does not need the store to be open or the process to be found. It asks by key and image
    // path, which is the record's first text for an actor and its object path for a target.
    IReputation* GetReputation() override {
        DepthScope depth;
        return guarded_answer([&]() -> IReputation* {
            Counted<RvnResultImpl> result(RvnResultImpl::create());
            const char16_t* image = actor_ ? record().first_text : record().object_path;
            provider().query_process_reputation(key_, image, *result);
            return make_reputation_answer(*result);
        });
    }

private:
    bool actor_;
    Rvn::QPID key_{};
    std::shared_ptr<TargetEx> target_;
};

class EntityFile : public IEntityFile, public EntityBase {
public:
    EntityFile(std::shared_ptr<EventDataStore> store, PartLink part) : EntityBase(std::move(store), part) {
        const EventRecordCopy& r = record();
        target_ = std::make_shared<TargetEx>(r.object_path, reinterpret_cast<const void*>(r.target_sensor_value));
    }
    IObject* QueryVersion(std::uint32_t version) override { return version == 1 ? this : nullptr; }

    IReputation* UpdateReputation(IUpdateInfoList* list, Rvn::IAttributeBag* bag, const std::uint32_t* flags,
                                  std::uint32_t value) override {
        DepthScope depth;
        return guarded_answer([&]() -> IReputation* {
            if (!open()) return make_code_answer(kNotOpen);
            // Tested before the part is touched. The cached query and Evaluate make the reverse
            // test, so for one event either updates or those two are accepted, not both.
            if (!provider().image_scan_running(record())) return make_code_answer(kNoScanProgram);
            copy_bag(bag);
            auto records = take_list(list);
            return update_provider(*target_, records, flags, value);
        });
    }
    IFileReputation* GetCachedReputation() override {
        DepthScope depth;
        return guarded_answer([&]() -> IFileReputation* {
            if (provider().image_scan_running(record())) return make_file_code_answer(kScanProgramRuns);
            Counted<RvnResultImpl> result(provider().compute_file_reputation(record(), *target_));
            return make_file_answer(*result);
        });
    }
    // Has neither the open check nor the scan check, so it can also answer while an image scan
    // runs.
    IFileReputation* GetLiveReputation() override {
        DepthScope depth;
        return guarded_answer([&]() -> IFileReputation* {
            Counted<RvnResultImpl> result(provider().read_live_file_reputation(record(), *target_));
            return make_file_answer(*result);
        });
    }
    IFileReputation* Evaluate(const std::uint32_t* flags) override {
        DepthScope depth;
        return guarded_answer([&]() -> IFileReputation* {
            if (!open()) return make_file_code_answer(kNotOpen);
            if (provider().image_scan_running(record())) return make_file_code_answer(kScanProgramRuns);
            std::uint32_t f = flags ? *flags : 0;
            // Bits 0x4 and 0x8 of the caller's flags become two separate switches: 0xC sets both,
            // and null flags set neither.
            Counted<RvnResultImpl> result(provider().evaluate_target(record(), *target_, f & 0x4, f & 0x8));
            collector::ScannerReputation s;
            s.kind = 0x1011;
            s.reputation = static_cast<std::uint16_t>(result->reputation);
            s.flags = static_cast<std::uint32_t>(result->flags);
            // The detection name is copied into the entry's own string, so the entry does not
            // depend on the result, which is released when this call ends.
            if (result->detection) s.name = result->detection;
            Counted<IFileReputation> answer(make_file_answer(*result));
            // The bag is read from the answer because make_file_answer has just moved it out of
            // the result, whose pointer is now null.
            copy_bag(answer->attributes);
            part_.part->add_scanner(std::move(s));
            return answer.release();
        });
    }
    std::uint32_t SetAttributes(Rvn::IAttributeBag* bag) override {
        DepthScope depth;
        try {
            if (!open()) return kNotOpen;
            // The part is changed before the provider is asked, so it keeps the new attributes
            // even when the provider returns an error.
            copy_bag(bag);
            Rvn::Target t;
            t.kind = target_->kind;
            t.identifier = target_->identifier;
            t.context = target_->context;
            t.bag = bag;
            Rvn::RepErrorType code = provider().provider().UpdateTargetAttributes(&t, 0);
            rvn_provider::trace(4, "entity %llu attributes: 0x%08X", static_cast<unsigned long long>(id()), code);
            return code;
        } catch (...) {
            return current_exception_code();
        }
    }

    // A failure is traced and not returned. Attributes are copied whenever a result came back,
    // even together with an error code, so the part may gain values in both cases.
    void finalize() {
        auto [result, code] = provider().finalize_for_entity(*target_);
        Counted<IRvnProviderV1::Result> held(result);
        if (code != 0) rvn_provider::trace(3, "entity %llu finalisation: 0x%08X", static_cast<unsigned long long>(id()), code);
        if (held) copy_bag(held->bag);
    }

private:
    std::shared_ptr<TargetEx> target_;
};

// Keeps its reputation in memory: updates and queries work on the lowest value seen and do not ask
// the provider for one. Versions 1 and 2 of the interface are served by the same object.
class EntityAmsiBuffer : public IEntityAmsiBuffer, public EntityBase {
public:
    using EntityBase::EntityBase;
    IObject* QueryVersion(std::uint32_t version) override { return version == 1 || version == 2 ? this : nullptr; }

    IReputation* UpdateReputation(IUpdateInfoList* list, Rvn::IAttributeBag* bag) override {
        return guarded_answer([&]() -> IReputation* {
            if (!open()) return make_code_answer(kNotOpen);
            copy_bag(bag);
            auto records = take_list(list);
            // With nothing recorded the search starts at 99, which also caps the first value. A
            // first list of 80 and 30 gives 30, a single 100 gives 99, and a later 60 leaves 30 in
            // place.
            std::uint32_t current = lowest_ ? lowest_ : 99;
            bool any = false;
            for (const auto* r : records) {
                // Null records, records with flag 0x8 and zero reputations do not count. They
                // still pass through take_list first, so the non-null ones are added to the part
                // as scanners.
                if (!r || (r->flags & 0x8) || r->reputation == 0) continue;
                if (r->reputation <= current) current = r->reputation;
                any = true;
            }
            // When no record counted, the value stays as it was. Without this test an empty first
            // list would store the starting 99.
            if (any) {
                lowest_ = current;
                rvn_provider::trace(4, "buffer %llu lowest %u", static_cast<unsigned long long>(id()), lowest_);
            }
            return make_code_answer(0, lowest_);
        });
    }
    IReputation* GetReputation() override {
        return guarded_answer([&]() -> IReputation* { return make_code_answer(0, lowest_); });
    }
    std::uint32_t lowest() const { return lowest_; }

private:
    // Zero means that no reputation has counted yet. GetReputation returns it with code 0, so
    // callers must read 0 as unknown and not as the worst value.
    std::uint32_t lowest_ = 0;
};

}  // namespace NReputation
