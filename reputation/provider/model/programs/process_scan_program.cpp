/*
 * Keeps the verdict of a process as its object's reputation and answers from there without
 * waiting. The constructor puts cached attributes on the object; a list update merges outside
 * sources into it, runs the rules, fills the results and finishes the program. Result filling and
 * list updates both collect the sources through export_cache_entries. An update holds
 * program_lock_ throughout, and state_lock_ is taken inside it, so that order must be kept.
 */
#include "reputation/provider/model/programs/process_scan_program.h"

#include <cstring>

#include "host/sync/sync.h"
#include "reputation/provider/model/objects/attribute_operations.h"
#include "reputation/provider/model/objects/reputation_objects.h"
#include "reputation/provider/model/programs/sources.h"

ProcessScanProgram::ProcessScanProgram(std::shared_ptr<Rvn::IRvnBaseObject> object, const Rvn::FullEventRecord& event,
                                       Rvn::IAttributeBag* bag, rvn_provider::IEngineHost* owner, std::u16string key,
                                       std::uint32_t event_id, ProgramClock clock)
    : ScanProgram(std::move(object), event, bag, owner, std::move(key), event_id, std::move(clock)) {
    // An event without an initiator is identified by its target: initiator 0/0 with target pid 412
    // gives pid 412. actor_identity() still reads the initiator, so rule runs and telemetry do not
    // see this substitute.
    if (identity_.pid == 0 && identity_.value == 0 && (event.target.pid != 0 || event.target.value != 0))
        identity_ = Rvn::QPID{event.target.pid, 0, event.target.value};
    // The base constructor has set the path and the bag's attributes by now, so cached values are
    // set after the bag's.
    load_cached_attributes();
}

void ProcessScanProgram::load_cached_attributes() {
    if (!owner_ || !object_) return;
    std::uint16_t reputation = 0;
    HashPaths::AttributeMap attributes;
    // The lookup also hands back a cached reputation, which is dropped here; only the attributes
    // go to the object.
    if (!owner_->lookup_process(get_path(), reputation, attributes)) return;
    for (const auto& [id, value] : attributes) {
        if (!value.has_value) continue;
        Rvn::RvnItem item;
        item.id = id;
        item.value = value;
        object_->SetAttribute(item);
    }
}

bool ProcessScanProgram::await_verdict(Result& result) {
    // Reputation 0 means there is no verdict yet, and the caller's result is then left untouched.
    if (!object_ || object_->GetReputation() == 0) return false;
    fill_result(result, true, true);
    return true;
}

void ProcessScanProgram::fill_result(Result& result, bool with_sources, bool with_attributes) {
    HashPaths::FileRepEntryBuilder entry;
    HashPaths::FileParentRepEntry parent;
    // The export takes state_lock_ itself, so it has to run before the guard below. When it
    // returns false, the entry's sources stay empty and the filling goes on.
    export_cache_entries(entry, parent);
    std::lock_guard state(state_lock_);
    const std::uint32_t c = object_ ? object_->GetReputation() : 0;
    result.code = c != 0 ? 0 : Rvn::kRepGeneralFailure;
    result.final_mark = false;
    result.reputation = c;
    result.file_type_class = 0;
    if (!object_ || !owner_) return;
    Rvn::RvnItem mask;
    mask.id = RVN_ITEM_ID_FILE_TYPE_MASK;
    if (object_->GetAttribute(mask) == 0 && mask.value.has_value)
        result.file_type_class = owner_->file_type_class(mask.value.get_uint64());
    // Without sources an empty list is passed, which also frees ids left from an earlier fill.
    set_result_scanner_ids(result, with_sources ? entry.sources.distinct_ids() : std::vector<std::uint32_t>());
    Rvn::RvnItem md5;
    md5.id = RVN_ITEM_ID_FILE_MD5;
    std::vector<std::uint8_t> md5_bytes;
    if (object_->GetAttribute(md5) == 0) md5_bytes = buffer_item_bytes(md5);
    set_result_detection(result, verdict_text(*owner_, entry.sources, c, md5_bytes));
    // A reused result may still hold the bag of an earlier fill, so it is released even when no
    // new attributes are wanted.
    if (result.bag) {
        result.bag->Release();
        result.bag = nullptr;
    }
    if (with_attributes) attach_result_attributes(*object_, result);
}

bool ProcessScanProgram::export_cache_entries(HashPaths::FileRepEntryBuilder& file, HashPaths::FileParentRepEntry& parent) {
    std::lock_guard state(state_lock_);
    if (!object_) return false;
    const std::uint32_t r = object_->GetReputation();
    // Without reputation bits there is nothing to export, and both entries stay as the caller
    // passed them.
    if ((r & HashPaths::kReputationBits) == 0) return false;
    auto& b = file.block;
    b.state = static_cast<std::uint8_t>((b.state & ~HashPaths::kStateClass) | (object_->GetConnectivityClass() & 3));
    b.file_type_mask = 18;
    b.reason_bits = 0;
    // A final flag already in the block survives; only the reputation bits are replaced.
    b.reputation = static_cast<std::uint8_t>((b.reputation & HashPaths::kFinal) | (r & HashPaths::kReputationBits));
    Rvn::RvnItem sources;
    sources.id = kItemReputationSources;
    if (owner_ && object_->GetAttribute(sources) == 0 && sources.value.has_value) {
        ReputationSourceSet parsed;
        if (owner_->parse_reputation_buffer(sources.value, *object_, parsed)) file.sources = parsed;
    }
    b.usn = 0;
    parent.clear();
    return true;
}

std::uint32_t ProcessScanProgram::apply_reputation_list(const Rvn::ReputationUpdateRecord* const* list,
                                                        std::uint64_t count, std::uint32_t* flags, std::uint32_t,
                                                        Result* result, Result* previous) {
    HANDLE stop = owner_ ? owner_->engine_stop_event() : nullptr;
    // The zero timeout polls the stop event, so a stopping engine ends the update before any lock
    // is taken.
    if (stop && WaitForSingleObject(stop, 0) == WAIT_OBJECT_0) return 0;
    if (flags && (*flags & 0x1)) return 1;
    if (!owner_ || !object_) return 0;
    Rvn::RuleRunRecord record;
    record.program_id = id_;
    record.actor = actor_identity();
    record.event_id = kEventListUpdate;
    std::lock_guard program(program_lock_);
    // An empty list still ends the program: the result is filled from the present state, and
    // finish is told to send no telemetry.
    if (count == 0 || !list) {
        if (result) fill_result(*result, true, false);
        std::uint32_t reason = kFinishNoTelemetry;
        finish(&reason);
        return 0;
    }
    // The earlier verdict has to be taken before the sources and rules change the object.
    if (previous) fill_result(*previous, false, false);
    HashPaths::FileRepEntryBuilder entry;
    HashPaths::FileParentRepEntry parent;
    export_cache_entries(entry, parent);
    const Rvn::SourceRateTable* rates = owner_->source_rate_table();
    for (std::uint64_t i = 0; i < count; ++i)
        if (list[i]) entry.sources.insert(make_reputation_source(*list[i], source_rate(rates, *list[i])));
    // The rule run is handed the object, not the entry, so the merged sources must be written to
    // it first.
    write_source_records(*owner_, entry.sources, *object_);
    std::int32_t connectivity = 0;
    const std::int32_t answer = owner_->RunRulesForEvent(record, nullptr, *object_, &connectivity);
    // A run that succeeds but leaves rule_id at 0 hands the verdict to the sources. This comes
    // before the result is filled, so the result carries the outcome.
    if (answer == 0 && record.rule_id == 0) convict(*object_, sources_conviction(entry.sources));
    if (answer == 0 && result) fill_result(*result, true, true);
    std::uint16_t cached = 0;
    HashPaths::AttributeMap ignored;
    const bool found = owner_->lookup_process(get_path(), cached, ignored);
    // At connectivity level 2, a cached 70 and a new 70 mark the telemetry as sent; a cached 50, a
    // missing entry or another level leaves it open for finish to decide.
    const bool same = owner_->connectivity_level() == 2 && found && cached == object_->GetReputation();
    set_telemetry_sent(*object_, same ? 1 : 0);
    std::uint32_t reason = 0;
    // Reached after a failed rule run too: the program retires then as well, with the result left
    // unfilled.
    finish(&reason);
    return static_cast<std::uint32_t>(answer);
}

bool ProcessScanProgram::finish(std::uint32_t* reason_in) {
    const std::uint32_t reason = reason_in ? *reason_in : 0;
    if (reason & kFinishStopping) {
        retire();
        return false;
    }
    // A repeated finish must not report again; retire() alone would not prevent that.
    if (is_finished()) return false;
    if (object_ && owner_ && read_attribute_u32(*object_, RVN_ITEM_ID_TELEMETRY_SENT) == 0 &&
        !(reason & kFinishNoTelemetry) && owner_->telemetry_selects(object_->GetReputation(), *object_)) {
        rvn_provider::ReportContext context;
        context.reserved = id_;
        const Rvn::QPID actor = actor_identity();
        std::memcpy(context.process_key, &actor, sizeof actor);
        context.event = kEventDefault;
        owner_->telemetry_report(*object_, context);
    }
    retire();
    return false;
}
