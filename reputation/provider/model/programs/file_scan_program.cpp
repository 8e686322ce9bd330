/*
 * Judges one file and keeps the verdict, its sources and the parent's entry for callers and for
 * the reputation cache. The constructor fills the object from the cache and queues the task last;
 * run finds the actor process, runs the local rules and sets the event that the waiting methods
 * wait for. Later source lists are merged in and judged again, and finish decides what is stored
 * and whether telemetry is sent. Where both locks are needed, program_lock_ is taken before
 * state_lock_. The task holds a bare pointer, so the destructor waits for its end.
 */
#include "reputation/provider/model/programs/file_scan_program.h"

#include <ctime>

#include "host/fs/fileapi.h"
#include "host/sync/sync.h"
#include "reputation/provider/model/objects/attribute_operations.h"
#include "reputation/provider/model/objects/reputation_objects.h"
#include "reputation/provider/model/programs/sources.h"
#include "reputation/runtime/rvn_rts.h"

namespace {

constexpr std::uint32_t kItemCacheStoreFlags = 0x2804A4;  // RVN_ITEM_ID_CACHE_STORE_FLAGS
// With this source present finish stores and retires the program whatever the other sources say,
// but sends telemetry only if host setting 6 is on.
constexpr std::uint16_t kSourceFinalizing = 0x10A1;
// Put in place of 0 when a rule run leaves the object without a reputation.
constexpr std::uint8_t kNeutral = 50;

std::uint64_t now_seconds() { return static_cast<std::uint64_t>(std::time(nullptr)); }

// The open error of the object's file stream, opening it when it was not tried (0: it
// opened, or the object has no stream to open). The engine's streams are made at once
// and open the file on first use, so their own error counts, not the stream's making.
std::int32_t stream_status(Rvn::IRvnBaseObject& object) {
    Rvn::IRvnFileStream* stream = object.GetFileStream();
    if (auto* engine_stream = dynamic_cast<Rvn::IRvnFileStreamEx*>(stream)) {
        // The size itself is not wanted; asking for it makes the stream open the file, so that the
        // error read next means something.
        if (!engine_stream->IsOpenAttempted()) engine_stream->GetSize();
        return engine_stream->GetLastOpenError();
    }
    auto* base = dynamic_cast<Rvn::RvnBaseObject*>(&object);
    return base ? static_cast<std::int32_t>(base->file_stream_status()) : 0;
}

bool event_set(HANDLE event) { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

// An attribute's 64-bit value, when present with one.
bool read_u64(Rvn::IRvnBaseObject& object, std::uint32_t id, std::uint64_t& out) {
    Rvn::RvnItem item;
    item.id = id;
    // An item that exists but holds no value counts as absent, and out is left alone.
    if (object.GetAttribute(item) != 0 || !item.value.has_value) return false;
    out = item.value.get_uint64();
    return true;
}

}  // namespace

// The pool owns the task: one it refuses, or drops unrun when it stops, is deleted
// without running, and then tells the program that no run will come.
class FileScanProgram::Task final : public Rvn::IAsyncTask {
public:
    explicit Task(FileScanProgram* program) : program_(program) {}
    ~Task() override {
        // A task that never ran has to report its end here, or the program's destructor would wait
        // for it without end.
        if (!ran_) program_->task_ended(false);
    }
    void Run() override {
        // Set before the run: run ends by fulfilling the promise, after which the program may
        // already be destroyed, so this task's destructor must not touch it.
        ran_ = true;
        program_->run();
    }

private:
    FileScanProgram* program_;
    bool ran_ = false;
};

FileScanProgram::FileScanProgram(std::shared_ptr<Rvn::IRvnBaseObject> object, const Rvn::FullEventRecord& event,
                                 Rvn::IAttributeBag* bag, rvn_provider::IEngineHost* owner, std::u16string key,
                                 std::uint8_t rule_run_flag, std::uint8_t find_actor_only,
                                 const std::shared_ptr<Rvn::IThreadPool>& pool, std::uint32_t event_id,
                                 ProgramClock clock, const void* file_key)
    : ScanProgram(std::move(object), event, bag, owner, std::move(key), event_id, std::move(clock)),
      future_(promise_.get_future()),
      rule_run_flag_(rule_run_flag),
      find_actor_only_(find_actor_only),
      file_key_(reinterpret_cast<std::uintptr_t>(file_key)) {
    // Manual-reset, so once set it stays set and lets every present and later waiter through.
    local_run_done_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!local_run_done_) throw std::bad_alloc();
    try {
        // Nobody else sees the program before its task is queued (last): its locks are not
        // taken here, where the table's mutex is held.
        std::uint64_t mask = 0;
        if (object_ && Rvn::RvnBaseObject::get_file_type_mask(*object_, mask)) entry_.block.file_type_mask = mask;
        // The file key comes first, then the path copied from the event, then the object's name.
        // An object without a name gives an empty path.
        if (file_key_)
            store_key_ = {0, {}, file_key_};
        else if (!event_.object_path_copy.empty())
            store_key_ = {1, event_.object_path_copy};
        else
            store_key_ = {1, object_ && object_->GetName() ? object_->GetName() : u""};

        if (owner_ && object_) {
            Rvn::RvnItem handed;
            if (owner_->lookup_file_reputation(store_key_, get_path(), entry_, &handed)) {
                publish_sources();
                // The history is kept with the cache entry and has to be put back on the object,
                // where finish_with_history reads it.
                if (const auto* history = entry_.attributes.find(RVN_ITEM_ID_SCAN_HISTORY)) {
                    Rvn::RvnItem item;
                    item.id = RVN_ITEM_ID_SCAN_HISTORY;
                    item.value = *history;
                    object_->SetAttribute(item);
                }
            } else if (handed.id != 0) {
                object_->SetAttribute(handed);
            }
            if (owner_->lookup_parent(get_path(), parent_)) {
                apply_parent_entry();
            } else {
                // With no parent entry an explicit 0 is written, so a reader finds the attribute
                // instead of finding it missing.
                Rvn::RvnItem item;
                item.id = RVN_ITEM_ID_PARENT_LOCAL_REPUTATION;
                item.value.set_uint32(0);
                object_->SetAttribute(item);
            }
            // Files on network paths are not watched for changes.
            if (!network_path(actor_identity())) {
                owner_->watch_file(store_key_, 128);
            }
        }
        // The cached entry already holds a local-rules verdict: waiters may go on at once, and run
        // skips the rules because the event is set.
        if (entry_.sources.contains(RVN_SOURCE_LOCAL_RULES)) SetEvent(local_run_done_);
    } catch (...) {
        // A constructor that throws gets no destructor call, so the event has to be closed here.
        CloseHandle(local_run_done_);
        throw;
    }
    // Last: from here on the task may run. A refused task is deleted at once (task_ended).
    if (!pool || !pool->Post(new Task(this), true)) task_ended(false);
}

FileScanProgram::~FileScanProgram() {
    // Read before the next line forces the event, since afterwards it could not tell whether the
    // event had been set earlier. Only if it had is the entry offered for storing.
    const bool was_done = event_set(local_run_done_);
    // Frees waiters, and makes a task that has not reached the rules yet skip them.
    SetEvent(local_run_done_);
    // The promise is kept in each case: the task ran, was dropped by the pool or was refused.
    // Closing the event or freeing members earlier would pull them from under the task.
    future_.wait();
    if (was_done) {
        std::uint32_t reason = kFinishStore;
        try {
            finish(&reason);
        } catch (...) {
            // A destructor reports nothing.
        }
    }
    CloseHandle(local_run_done_);
}

void FileScanProgram::task_ended(bool ran) {
    // Waiters go on with what the object holds; the destructor may proceed.
    SetEvent(local_run_done_);
    // A refused task gets here twice, from its own destructor and from the constructor. A second
    // set_value would throw, so only the first caller sets it.
    if (!promise_set_.exchange(true)) promise_.set_value(ran);
}

bool FileScanProgram::verdict_ready() const { return event_set(local_run_done_); }

bool FileScanProgram::stopping() const {
    HANDLE stop = owner_ ? owner_->engine_stop_event() : nullptr;
    return stop && event_set(stop);
}

// True when the local run is over and the engine is not stopping. Without a stop event it waits
// for the run alone.
bool FileScanProgram::wait_local_run() {
    HANDLE stop = owner_ ? owner_->engine_stop_event() : nullptr;
    if (!stop) {
        WaitForSingleObject(local_run_done_, INFINITE);
        return true;
    }
    const HANDLE events[2] = {local_run_done_, stop};
    DWORD which = WaitForMultipleObjects(2, events, FALSE, INFINITE);
    // If both events are set the wait reports the first, so the stop event is looked at again;
    // stopping wins over a ready verdict.
    return which == WAIT_OBJECT_0 && !event_set(stop);
}

void FileScanProgram::run() {
    // No exception may get past this function: without the task_ended call at its end, the
    // destructor would wait for ever.
    try {
        const Rvn::QPID actor = actor_identity();
        if (!Rvn::is_zero(actor) && owner_) {
            Rvn::ProcessObjectRequest request;
            request.identity = actor;
            request.name = event_.first_text;
            // In find-only mode a process that has no object yet gets none, and the rules then run
            // without an actor.
            request.may_create = !find_actor_only_;
            request.mode = 2;
            request.value = event_.actor_sensor_value;
            actor_object_ = owner_->get_live_process_object(request);
            if (actor_object_) set_actor_attributes();
        }
        // The event may be set already, by a cached verdict or by the destructor; the rules are
        // not needed then.
        if (!stopping() && !event_set(local_run_done_)) run_local_rules(rule_run_flag_, false, true);
    } catch (...) {
        // The task goes on to its end.
    }
    task_ended(true);
}

// Needs actor_object_ to be set, which run checks before the call. Gives the object the actor's
// name and present reputation.
void FileScanProgram::set_actor_attributes() {
    if (!object_) return;
    Rvn::RvnItem name;
    name.id = RVN_ITEM_ID_ACTOR_NAME;
    name.value.set_wstring(event_.first_text);  // none, or too long: an item without value
    if (auto* ex = dynamic_cast<Rvn::IRvnBaseObjectEx*>(object_.get()))
        ex->SetAttributeEx(name, true);
    else
        object_->SetAttribute(name);
    Rvn::RvnItem reputation;
    reputation.id = RVN_ITEM_ID_ACTOR_LOCAL_REPUTATION;
    reputation.value.set_uint32(actor_object_->GetReputation());
    object_->SetAttribute(reputation);
}

bool FileScanProgram::network_path(const Rvn::QPID& actor) {
    // Negative means not yet known. The first answer is kept for the program's life, so a later
    // call with another actor gets the same one.
    if (const int known = network_.load(); known >= 0) return known != 0;
    bool network = false;
    if (actor.pid == 0) {
        network = PathIsNetworkPathW(get_path().c_str()) != FALSE;
    } else {
        ::QPID process{actor.pid, 0, actor.value};
        // Drive mappings can differ from one logon to another, so the path is judged while this
        // object is alive, as the actor sees it.
        ImpersonateProcess as_actor(process);
        network = PathIsNetworkPathW(get_path().c_str()) != FALSE;
    }
    network_.store(network ? 1 : 0);
    return network;
}

// Runs the rules and adds their verdict as one more source. With clear the earlier sources are
// dropped first; complete allows the verdict to be marked final. True only if the rules answered
// 0.
bool FileScanProgram::run_local_rules(std::uint8_t flag, bool clear, bool complete) {
    if (!owner_ || !object_) {
        // Set even though nothing can be run, as waiters would otherwise stay blocked.
        SetEvent(local_run_done_);
        return false;
    }
    Rvn::RuleRunRecord record;
    record.program_id = id_;
    record.actor = actor_identity();
    record.event_id = event_id_ == kEventEvaluation ? kEventEvaluation : kEventDefault;
    record.flag = flag;
    std::int32_t level = 0;
    std::int32_t answer = owner_->RunRulesForEvent(record, actor_object_.get(), *object_, &level);
    connectivity_.store(level);
    // Done even when the rules failed, so that those who read the object next do not take 0 for a
    // failure.
    if (object_->GetReputation() == 0) object_->SetReputation(kNeutral);
    bool done = false;
    if (answer == 0) {
        // apply_reputation_list calls this with the lock already held, so the lock must allow the
        // same thread to take it again.
        std::lock_guard program(program_lock_);
        record_local_verdict(record, 0, complete);
        const std::uint32_t reputation = object_->GetReputation();
        ReputationSource local;
        local.scanner_id = RVN_SOURCE_LOCAL_RULES;
        local.reputation = static_cast<std::uint16_t>(reputation);
        local.confidence = 1.0;
        local.rate = source_rate(owner_->source_rate_table(), RVN_SOURCE_LOCAL_RULES, 0, 0, 0, 0, 1.0);
        local.flags = record.result_flags;
        local.name = owner_->local_verdict_text("RVN", reputation, record.rule_id);
        // Taken only now, because record_local_verdict takes and gives back the same lock itself.
        std::lock_guard state(state_lock_);
        if (clear) entry_.sources.clear();
        entry_.sources.insert(std::move(local));
        // The count written by record_local_verdict was taken before the clearing and the insert
        // above.
        entry_.block.source_count = static_cast<std::uint16_t>(entry_.sources.size());
        done = true;
    }
    // Last, so that a waiter who wakes finds the new source and verdict in place.
    SetEvent(local_run_done_);
    return done;
}

// Brings the object's reputation and the entry's block into line after a rule run. It takes
// state_lock_ itself, so the caller must not hold it.
void FileScanProgram::record_local_verdict(Rvn::RuleRunRecord& record, std::uint32_t store_flags, bool complete) {
    std::lock_guard state(state_lock_);
    auto& b = entry_.block;
    std::uint64_t mask = 0;
    if (read_u64(*object_, RVN_ITEM_ID_FILE_TYPE_MASK, mask)) b.file_type_mask = mask;
    // Final only when as many different sources have answered as the host requires: with 3
    // required, 2 leave the verdict open.
    if (complete && entry_.sources.distinct_count() == owner_->required_source_count())
        record.result_flags |= kRepIsFinal;
    if (network_path(record.actor)) b.state |= HashPaths::kStateNetworkFile;
    // Two bits of the connectivity level are kept: 2 is stored as 2, while 5 would become 1.
    b.state = static_cast<std::uint8_t>((b.state & ~HashPaths::kStateClass) | (connectivity_.load() & 3));
    // A reputation forced on the file while the program runs holds against its own verdict.
    const bool forced = (b.reason_bits & rvn_provider::kRepSetOverride) != 0;
    // A forced reputation is taken from the entry, any other from the object; the mask takes off
    // the final mark, which shares the byte.
    std::uint8_t reputation = (forced ? b.reputation : object_->GetReputation()) & HashPaths::kReputationBits;
    if (reputation == 0) reputation = kNeutral;
    // A forced or neutral value is written back, so the object and the entry tell the same story.
    if (reputation != (object_->GetReputation() & HashPaths::kReputationBits)) object_->SetReputation(reputation);
    b.reputation = static_cast<std::uint8_t>((b.reputation & HashPaths::kFinal) | reputation);
    b.source_count = static_cast<std::uint16_t>(entry_.sources.size());
    // These bits are only added, so a verdict that was once final stays final in later runs.
    b.reason_bits |= record.result_flags;
    if (forced || (b.reason_bits & kRepIsFinal))
        b.reputation |= HashPaths::kFinal;
    else
        b.reputation &= ~HashPaths::kFinal;
    if (sensor_event_)
        b.state |= HashPaths::kStateCacheEvent;
    else
        b.state &= ~HashPaths::kStateCacheEvent;
    b.created = now_seconds();
    b.scan_flags |= store_flags;
}

void FileScanProgram::publish_sources() {
    std::lock_guard state(state_lock_);
    // An entry with reputation 0 has nothing to say and leaves the object's own value alone.
    if (const std::uint8_t r = entry_.reputation_value()) object_->SetReputation(r);
    // Carries the mark over from the cache, so that finish does not send telemetry for this file
    // again.
    if (entry_.block.state & HashPaths::kStateTelemetrySent) set_telemetry_sent(*object_, 1);
    write_source_records(*owner_, entry_.sources, *object_);
}

void FileScanProgram::apply_parent_entry() {
    std::lock_guard state(state_lock_);
    const auto& p = parent_.block;
    auto set_u32 = [this](std::uint32_t id, std::uint32_t v) {
        Rvn::RvnItem item;
        item.id = id;
        item.value.set_uint32(v);
        object_->SetAttribute(item);
    };
    // A buffer of nothing but zeros means the hash is not known and sets no attribute. The first
    // byte that is not zero causes the whole buffer to be written, once.
    auto set_bytes = [this](std::uint32_t id, const std::uint8_t* bytes, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            if (bytes[i]) {
                Rvn::RvnItem item;
                item.id = id;
                item.value.set_payload(bytes, n, Rvn::ATTR_TYPE_BUFFER);
                object_->SetAttribute(item);
                return;
            }
        }
    };
    if (p.parent_flags & HashPaths::kParentInternetFacing) set_u32(RVN_ITEM_ID_PARENT_IS_INTERNET_FACING_PROCESS, 1);
    // A parent without a reputation passes on no hashes either.
    if (const std::uint32_t r = p.reputation & HashPaths::kReputationBits) {
        set_u32(RVN_ITEM_ID_PARENT_LOCAL_REPUTATION, r);
        set_bytes(0x2033A8, p.parent_sha1, sizeof p.parent_sha1);  // RVN_ITEM_ID_PARENT_SHA1
        set_bytes(0x2032A8, p.parent_md5, sizeof p.parent_md5);    // RVN_ITEM_ID_PARENT_MD5
    }
}

std::vector<std::uint8_t> FileScanProgram::object_md5() {
    Rvn::RvnItem item;
    item.id = RVN_ITEM_ID_FILE_MD5;
    if (!object_ || object_->GetAttribute(item) != 0) return {};
    return buffer_item_bytes(item);
}

bool FileScanProgram::await_verdict(Result& result) {
    // The wait comes before the lock: the rule run needs program_lock_ to finish, and holding it
    // here would block both. On a stop the result stays untouched.
    if (!wait_local_run()) return false;
    std::lock_guard program(program_lock_);
    fill_result(result, true, true);
    SetEvent(local_run_done_);
    return true;
}

void FileScanProgram::fill_result(Result& result, bool with_sources, bool with_attributes) {
    std::lock_guard state(state_lock_);
    const std::uint32_t r = object_ ? object_->GetReputation() : 0;
    // A neutral verdict on a file that could not be opened is no verdict, so the open error is
    // reported instead.
    if (r == kNeutral && object_) {
        if (const std::int32_t status = stream_status(*object_); status > 0) {
            // Open error 2 or 3 gives 0xC0300039, 5 gives 0xC030003A and any other, such as 32,
            // gives 0xC030003B.
            result.code = status == 2 || status == 3 ? 0xC0300039 : status == 5 ? 0xC030003A : 0xC030003B;
            result.reputation = 0;
            result.file_type_class = 0;
            result.final_mark = false;
            return;
        }
    }
    result.code = r != 0 ? 0 : Rvn::kRepGeneralFailure;
    result.file_type_class = owner_ ? owner_->file_type_class(entry_.block.file_type_mask) : 0;
    result.final_mark = entry_.is_final();
    result.flags = entry_.block.reason_bits;
    result.reputation = r;
    set_result_detection(result, owner_ ? verdict_text(*owner_, entry_.sources, r, object_md5()) : std::string());
    set_result_scanner_ids(result, with_sources ? entry_.sources.distinct_ids() : std::vector<std::uint32_t>());
    // The result may have been filled before; its old bag is released first, and the null keeps it
    // from being released twice.
    if (result.bag) {
        result.bag->Release();
        result.bag = nullptr;
    }
    if (with_attributes && object_) attach_result_attributes(*object_, result);
}

bool FileScanProgram::export_cache_entries(HashPaths::FileRepEntryBuilder& file, HashPaths::FileParentRepEntry& parent) {
    std::lock_guard state(state_lock_);
    // An entry without a reputation is not exported, and both outputs keep what they held.
    if (entry_.reputation_value() == 0) return false;
    file.copy_reputation(entry_, false);
    parent.block = parent_.block;
    return true;
}

void FileScanProgram::import_cache_entries(const HashPaths::FileRepEntry& file, const HashPaths::FileParentRepEntry* parent) {
    std::lock_guard state(state_lock_);
    entry_.merge(file);
    // Without a parent entry the one already held stays.
    if (parent) parent_.block = parent->block;
    if (object_) object_->SetReputation(entry_.reputation_value());
}

std::uint32_t FileScanProgram::apply_reputation_list(const Rvn::ReputationUpdateRecord* const* list,
                                                     std::uint64_t count, std::uint32_t* flags, std::uint32_t option,
                                                     Result* result, Result* previous) {
    // Waits outside the lock, as in await_verdict, but gives up only once the lock is held. A
    // stop, a missing host or a missing object answers 5.
    const bool running = wait_local_run();
    std::lock_guard program(program_lock_);
    if (!running || !owner_ || !object_) return 5;
    Rvn::RuleRunRecord record;
    record.program_id = id_;
    record.actor = actor_identity();
    record.event_id = kEventListUpdate;
    // An empty list changes nothing; the caller just gets the present verdict.
    if (count == 0 || !list) {
        if (result) fill_result(*result, false, true);
        return 0;
    }
    // Taken before any change, so that the two reputations can be compared below.
    if (previous) fill_result(*previous, false, false);
    // Starts afresh: the old sources are dropped and the local rules run again, but their verdict
    // is not marked complete, since the list has yet to be merged.
    if (flags && (*flags & 0x1)) run_local_rules(0, true, false);
    const Rvn::SourceRateTable* rates = owner_->source_rate_table();
    for (std::uint64_t i = 0; i < count; ++i) {
        if (!list[i]) continue;
        const double rate = source_rate(rates, *list[i]);
        std::lock_guard state(state_lock_);
        entry_.sources.insert(make_reputation_source(*list[i], rate));
        // Of the record's flags only this one is carried into the entry.
        entry_.block.reason_bits |= static_cast<std::uint32_t>(list[i]->flags) & kRepTrackInternetFiles;
    }
    // The rules read the object, so the merged sources must be written to it before the run.
    publish_sources();
    std::int32_t connectivity = 0;
    const std::int32_t answer = owner_->RunRulesForEvent(record, nullptr, *object_, &connectivity);
    if (answer == 0) {
        // No rule set the reputation, so it is worked out from the sources themselves.
        if (record.rule_id == 0) {
            std::uint16_t conviction = 0;
            {
                std::lock_guard state(state_lock_);
                conviction = sources_conviction(entry_.sources);
            }
            convict(*object_, conviction);
        }
        record_local_verdict(record, option, true);
        if (result) {
            fill_result(*result, true, false);
            // A changed reputation is news: clearing the mark lets finish send telemetry once
            // more, say after 50 became 30. This needs both results from the caller.
            if (previous && previous->reputation != result->reputation) set_telemetry_sent(*object_, 0);
        }
    }
    // Outside second-version mode the entry is finished right here. finish takes program_lock_
    // again on this thread.
    if (!owner_->second_version_mode()) {
        std::uint32_t reason = kFinishSecondVersion;
        finish(&reason);
    }
    // Attached only now, so that the attributes include what finish has just set on the object.
    if (answer == 0 && result) attach_result_attributes(*object_, *result);
    return static_cast<std::uint32_t>(answer);
}

// Stores the entry if there is reason to, queues telemetry if it is due and retires the program
// once its work is complete. True only for a completed verdict without the final mark; a program
// already finished answers false and does nothing.
bool FileScanProgram::finish(std::uint32_t* reason_in) {
    std::uint32_t reason = reason_in ? *reason_in : 0;
    const std::uint32_t level = owner_ ? owner_->connectivity_level() : 0;
    if (finish_if_forced(reason, static_cast<std::uint32_t>(connectivity_.load()) < level)) return false;
    if (is_finished() || !object_ || !owner_) return false;
    const bool second_version = owner_->second_version_mode();
    if (second_version) reason |= kFinishSecondVersion;

    std::lock_guard program(program_lock_);
    bool answer = false;
    bool telemetry_due = false;
    bool retire_now = false;
    bool has_finalizer = false;
    {
        std::lock_guard state(state_lock_);
        const std::size_t n = entry_.sources.distinct_count();
        const bool complete = n == owner_->required_source_count();
        // An expired program is worth keeping only if more than one source has answered.
        const bool several = (reason & kFinishExpired) && n > 1;
        const bool final = (entry_.block.reason_bits & kRepIsFinal) != 0;
        has_finalizer = entry_.sources.contains(kSourceFinalizing);
        bool store = (reason & kFinishStore) || complete || several || final || has_finalizer;
        // Neutral because the file could not be opened: storing that would pass off the failure as
        // a verdict the next time the file is seen.
        if (store && object_->GetReputation() == kNeutral && stream_status(*object_) > 0) store = false;
        if (store) {
            // Being asked only to store, as the destructor does, is not enough here: the entry is
            // then saved without telemetry and without retiring.
            const bool full = (reason & kFinishComplete) || complete || several || final || has_finalizer;
            if (full) {
                // Read before the next line sets the mark, so telemetry falls due once per
                // verdict.
                telemetry_due = read_attribute_u32(*object_, RVN_ITEM_ID_TELEMETRY_SENT) == 0;
                set_telemetry_sent(*object_, 1);
                // A byte that carries the final mark is at least kFinal, so this holds only for
                // verdicts that are not final.
                answer = entry_.block.reputation < HashPaths::kFinal;
                std::uint64_t count = 0;
                Rvn::RvnItem* items = nullptr;
                if (object_->GetAttributes(count, items) == 0) {
                    entry_.finish(count, items);
                    // The array belongs to the caller of GetAttributes and is given back once the
                    // entry has taken what it needs.
                    Rvn::ComplexItemArray::release(items);
                }
                if (const std::uint32_t x = read_attribute_u32(*object_, kItemCacheStoreFlags); x && object_->GetObjectType() == 1)
                    entry_.block.scan_flags |= x;
            }
            // In second-version mode only programs whose key begins with V2 write to the cache.
            if (!second_version || key_.rfind(u"V2", 0) == 0) {
                const rvn_provider::FileCacheKey key =
                    !file_key_ ? rvn_provider::FileCacheKey{1, get_path()} : store_key_;
                owner_->store_file_reputation(*object_, key, entry_,
                                              static_cast<std::uint8_t>(reason & kFinishSecondVersion));
            }
            retire_now = full;
        } else {
            // Nothing worth storing, but an expired program must still go.
            retire_now = (reason & kFinishExpired) != 0;
        }
    }
    // Done after state_lock_ is released, using only what was decided under it.
    if ((!has_finalizer || owner_->host_setting(6)) && telemetry_due &&
        (server_requests_telemetry(*object_) || owner_->telemetry_selects(object_->GetReputation(), *object_))) {
        rvn_provider::ReportContext context;
        context.reserved = id_;
        const Rvn::QPID actor = actor_identity();
        // The key is copied byte by byte into the context, so a change of size in either must fail
        // to build.
        static_assert(sizeof context.process_key == sizeof actor);
        std::memcpy(context.process_key, &actor, sizeof actor);
        context.event = kEventDefault;
        owner_->telemetry_enqueue(*object_, context);
    }
    if (retire_now) retire();
    return answer;
}

// Returns null for the bag unless the history was asked for. Otherwise the caller receives a bag,
// which is empty if the object has no history.
std::pair<Rvn::IAttributeBag*, bool> FileScanProgram::finish_with_history(std::uint32_t* reason, bool with_history) {
    const bool answer = finish(reason);
    if (!with_history) return {nullptr, answer};
    auto* bag = Rvn::AttributeBagComplexWrapper::create();
    Rvn::RvnItem item;
    item.id = RVN_ITEM_ID_SCAN_HISTORY;
    if (object_ && object_->GetAttribute(item) == 0 && item.value.has_value) bag->copy_items(&item, 1);
    return {bag, answer};
}
