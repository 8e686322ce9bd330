/*
 * Keeps the live programs in a map under text keys and passes calls on to them. A call turns its
 * target into a key, finds or makes the program there, and then mostly works on its own shared
 * reference with the table mutex released, so a program can leave the map while it is still in
 * use. One worker thread finishes programs that have expired, and on a stop all that remain. The
 * stop event is set and tested under the table mutex, so no program enters the map once a stop has
 * begun. Where both mutexes are needed, the creation mutex is taken before the table mutex.
 */
#include "reputation/provider/model/programs/scan_program_table.h"

#include <atomic>
#include <system_error>

#include "host/sync/sync.h"
#include "reputation/provider/base/update_record.h"
#include "reputation/provider/model/objects/reputation_objects.h"
#include "reputation/provider/model/programs/file_scan_program.h"
#include "reputation/provider/model/programs/process_scan_program.h"

namespace {

// Null until a reader is installed, which counts as depth 0, so keys then get the "__" prefixes.
std::atomic<CallDepthReader> call_depth_reader{nullptr};

bool inside_event_model_call() {
    // Loaded once, so the pointer tested is the pointer called even if another thread installs a
    // different reader in between.
    CallDepthReader reader = call_depth_reader.load();
    return reader && reader() > 0;
}

void append_decimal(std::u16string& text, std::uint64_t value) {
    // The largest 64-bit value, 18446744073709551615, has 20 digits, so 24 bytes hold any value
    // and its terminator.
    char digits[24];
    int n = std::snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(value));
    for (int i = 0; i < n; ++i) text.push_back(static_cast<char16_t>(digits[i]));
}

bool starts_with(const std::u16string& text, const char16_t* prefix) {
    // Searching backwards from position 0 can match only at the start, so a long key is not
    // scanned.
    return text.rfind(prefix, 0) == 0;
}

// The empty event a list update goes with when it makes a program.
Rvn::FullEventRecord list_update_event(const TargetEx& target) {
    Rvn::FullEventRecord e{};
    e.size = sizeof(Rvn::FullEventRecord);
    // A path target, or a process target without an identifier, leaves the event empty apart from
    // its size. The missing identifier is refused later, when make_key fails.
    if (target.kind == Rvn::kTargetQpid && target.identifier) {
        const auto* q = reinterpret_cast<const Rvn::QPID*>(target.identifier);
        e.kind = 1;
        e.target = Rvn::ProcessKey{q->pid, 0, q->value};
    }
    return e;
}

}  // namespace

void set_call_depth_reader(CallDepthReader reader) { call_depth_reader.store(reader); }

ScanProgramTable::ScanProgramTable(rvn_provider::IEngineHost* owner, std::shared_ptr<Rvn::IThreadPool> pool,
                                   ProgramClock clock)
    : owner_(owner), pool_(std::move(pool)), clock_(clock ? std::move(clock) : steady_program_clock()) {
    // Both events are manual-reset. The stop event is never reset, so once set it satisfies every
    // later wait and test; the work event stays set until the worker resets it.
    stop_event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    work_event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // The destructor does not run for an object whose constructor throws, so the handles that were
    // opened are closed here and again below when the thread cannot start.
    if (!stop_event_ || !work_event_) {
        if (stop_event_) CloseHandle(stop_event_);
        if (work_event_) CloseHandle(work_event_);
        throw std::system_error(std::make_error_code(std::errc::not_enough_memory));
    }
    try {
        // Started last, because the worker uses the mutexes, the map and both events at once.
        worker_ = std::thread([this] { work(); });
    } catch (...) {
        CloseHandle(stop_event_);
        CloseHandle(work_event_);
        throw;
    }
}

ScanProgramTable::~ScanProgramTable() {
    // The worker waits on both handles, so it must have ended before they are closed.
    stop();
    pool_.reset();
    CloseHandle(work_event_);
    CloseHandle(stop_event_);
}

void ScanProgramTable::stop() {
    {
        // Setting the event under the table mutex orders it against get_or_create_program: a
        // program is either in the map before the stop, where the worker finds it, or its maker
        // sees the event and gets 5.
        std::lock_guard lock(table_mutex_);
        SetEvent(stop_event_);
    }
    // The worker takes the table mutex to finish programs: wait for it with the mutex free.
    std::lock_guard once(stop_mutex_);
    // Callers queue on the stop mutex; the first one joins, and later ones find nothing joinable
    // and return.
    if (!worker_.joinable()) return;
    // A thread cannot join itself, so a stop that arrives on the worker detaches it instead.
    if (worker_.get_id() == std::this_thread::get_id())
        worker_.detach();
    else
        worker_.join();
}

std::size_t ScanProgramTable::size() {
    std::lock_guard lock(table_mutex_);
    return map_.size();
}

// Outside an event-model call the path C:\a.exe gives "__F]C:\a.exe", and pid 1234 with value 5678
// gives "__P]1234.5678"; inside one the prefixes are "V2F]" and "V2P]", so one object can have two
// programs side by side. Paths are taken as spelled, without case folding. On false the key is
// left as it was.
bool ScanProgramTable::make_key(const TargetEx& target, std::u16string& key) {
    const bool second = inside_event_model_call();
    if (target.kind == Rvn::kTargetPath) {
        const auto* path = reinterpret_cast<const char16_t*>(target.identifier);
        if (!path || !*path) return false;
        key = second ? u"V2F]" : u"__F]";
        key += path;
        return true;
    }
    if (target.kind == Rvn::kTargetQpid) {
        const auto* q = reinterpret_cast<const Rvn::QPID*>(target.identifier);
        // Only both parts being zero means no process; pid 0 with a non-zero value still gets a
        // key.
        if (!q || (q->pid == 0 && q->value == 0)) return false;
        key = second ? u"V2P]" : u"__P]";
        append_decimal(key, q->pid);
        key += u'.';
        append_decimal(key, q->value);
        return true;
    }
    return false;
}

ScanProgramTable::Program ScanProgramTable::create_program(const std::u16string& key,
                                                           std::shared_ptr<Rvn::IRvnBaseObject> object,
                                                           const TargetEx& target, const Rvn::FullEventRecord& event,
                                                           std::uint8_t rule_run_flag, std::uint8_t find_actor_only,
                                                           std::uint32_t event_id) {
    // The rule run flag, the actor flag, the pool and the target's context go to file programs
    // only. Any other kind than the two ends in null, which the caller reports as 7.
    if (target.kind == Rvn::kTargetPath) {
        auto program = std::make_shared<FileScanProgram>(std::move(object), event, target.bag, owner_, key,
                                                         rule_run_flag, find_actor_only, pool_, event_id, clock_,
                                                         target.context);
        return program;
    }
    if (target.kind == Rvn::kTargetQpid)
        return std::make_shared<ProcessScanProgram>(std::move(object), event, target.bag, owner_, key, event_id,
                                                    clock_);
    return nullptr;
}

std::shared_ptr<Rvn::IRvnBaseObject> ScanProgramTable::create_object(const TargetEx& target,
                                                                     const Rvn::FullEventRecord& event) {
    if (!owner_) return nullptr;
    const Rvn::QPID actor = Rvn::qpid_of(event.initiator);
    if (target.kind == Rvn::kTargetPath)
        return owner_->create_file_object(reinterpret_cast<const char16_t*>(target.identifier), target.context, actor);
    if (target.kind == Rvn::kTargetQpid) {
        Rvn::ProcessObjectRequest request;
        // Read without a null check: get_or_create_program calls make_key first, which has already
        // refused a null identifier. Another caller must check it.
        request.identity = *reinterpret_cast<const Rvn::QPID*>(target.identifier);
        request.name = event.object_path;
        // Mode 3 needs both object kind 4 and the lowest operation bit; every other event asks
        // with mode 2.
        request.mode = event.object_kind == 4 && (event.operation & 0x1) ? 3 : 2;
        request.value = event.target_sensor_value;
        request.actor = actor;
        return owner_->get_live_process_object(request);
    }
    return nullptr;
}

// Returns the program already under the key or makes one, and `created` tells the two apart. For a
// program that was already there, the event, flags and event id of this call are not used, so
// callers attach their attribute bag themselves.
std::uint32_t ScanProgramTable::get_or_create_program(const TargetEx& target, const Rvn::FullEventRecord& event,
                                                      Program& out, std::uint8_t rule_run_flag,
                                                      std::uint8_t find_actor_only, bool& created,
                                                      std::uint32_t event_id) {
    created = false;
    std::u16string key;
    if (!make_key(target, key)) return 1;
    // The worker's sweep finishes expired programs only: with none there is nothing to
    // wake it for (a thread switch there and back per call).
    if (first_program(true)) SetEvent(work_event_);
    std::shared_ptr<Rvn::IRvnBaseObject> object;
    // The host is asked before either mutex is taken, so a slow lookup does not block the table.
    // The price is that the object may be dropped unused when the key turns out to be taken or the
    // table is stopping.
    try {
        object = create_object(target, event);
    } catch (const std::exception&) {
        // Not made: the table is unchanged.
    }
    if (!object) return 7;
    std::lock_guard creation(creation_mutex_);
    std::lock_guard table(table_mutex_);
    // A zero wait only reads the event. It must happen under the table mutex, or a program could
    // be added after the worker saw an empty map and left.
    if (WaitForSingleObject(stop_event_, 0) == WAIT_OBJECT_0) return 5;
    if (auto it = map_.find(key); it != map_.end()) {
        out = it->second;
        return 0;
    }
    Program program;
    try {
        program = create_program(key, std::move(object), target, event, rule_run_flag, find_actor_only, event_id);
    } catch (const std::exception&) {
        // Not made: the table is unchanged.
    }
    if (!program) return 7;
    // Inserted only after construction has succeeded, so a failed program leaves no null entry for
    // the loops over the map to trip on.
    map_.emplace(key, program);
    out = std::move(program);
    created = true;
    return 0;
}

bool ScanProgramTable::ensure_program(const TargetEx& target) {
    Program program;
    bool created = false;
    Rvn::FullEventRecord event{};
    event.size = sizeof event;
    return get_or_create_program(target, event, program, 0, 0, created, 0) == 0;
}

bool ScanProgramTable::evaluate_program(const TargetEx& target, const Rvn::FullEventRecord& event,
                                        std::uint8_t rule_run_flag, bool evaluation, std::uint8_t find_actor_only,
                                        Result& result) {
    Program program;
    bool created = false;
    if (get_or_create_program(target, event, program, rule_run_flag, find_actor_only, created,
                              evaluation ? kEventEvaluation : 0) != 0 ||
        !program)
        return false;
    // A new program was given the bag in its constructor; one that was already there has not seen
    // this call's bag.
    if (!created) program->attach_attributes(target.bag);
    return program->await_verdict(result);
}

std::uint32_t ScanProgramTable::apply_reputation_list(const TargetEx& target,
                                                      const Rvn::ReputationUpdateRecord* const* list,
                                                      std::uint64_t count, std::uint32_t* flags,
                                                      std::uint32_t option, Result* result, Result* previous) {
    const Rvn::FullEventRecord event = list_update_event(target);
    const bool override_flag = flags && (*flags & Rvn::kUpdateOverride);
    Program program;
    bool created = false;
    std::uint32_t code =
        get_or_create_program(target, event, program, 0, 0, created, override_flag ? kEventEvaluation : 0);
    if (code != 0) return code;
    // An override is applied only to a program made for it. One that already exists is left
    // untouched and the caller gets 15.
    if (override_flag && !created) return 15;
    if ((owner_ && owner_->second_version_mode()) || !created) program->attach_attributes(target.bag);
    return program->apply_reputation_list(list, count, flags, option, result, previous);
}

ScanProgramTable::Program ScanProgramTable::find_key(const std::u16string& key) {
    std::lock_guard lock(table_mutex_);
    auto it = map_.find(key);
    // The copy of the shared pointer keeps the program alive after the mutex is released, even if
    // another thread removes the key.
    return it == map_.end() ? nullptr : it->second;
}

ScanProgramTable::Program ScanProgramTable::find_program(const TargetEx& target) {
    std::u16string key;
    if (!make_key(target, key)) return nullptr;
    return find_key(key);
}

bool ScanProgramTable::attach_attributes(const TargetEx& target) {
    Program program = find_program(target);
    if (!program) return false;
    program->attach_attributes(target.bag);
    return true;
}

// The second value of the pair tells whether a program was found, while `answer` carries what
// finishing it returned. The bag is null unless history was asked for.
std::pair<Rvn::IAttributeBag*, bool> ScanProgramTable::finish_program(const TargetEx& target, bool& answer,
                                                                      bool with_history) {
    answer = false;
    Program program = find_program(target);
    if (!program) return {nullptr, false};
    std::uint32_t reason = kFinishStore | kFinishComplete | kFinishSecondVersion;
    if (with_history) {
        auto [bag, done] = program->finish_with_history(&reason, true);
        answer = done;
        return {bag, true};
    }
    answer = program->finish(&reason);
    return {nullptr, true};
}

void ScanProgramTable::finish_program_of(const TargetEx& target) {
    if (Program program = find_program(target)) {
        std::uint32_t reason = kFinishStore;
        program->finish(&reason);
    }
}

bool ScanProgramTable::forward_to_program(const TargetEx& target, HashPaths::FileRepEntryBuilder& file,
                                          HashPaths::FileParentRepEntry& parent, Result& result) {
    Program program = find_program(target);
    if (!program) return false;
    // When the program declines to export, the result is not filled and the caller sees the same
    // false as for no program.
    if (!program->export_cache_entries(file, parent)) return false;
    program->fill_result(result, true, true);
    return true;
}

void ScanProgramTable::remove_program(const TargetEx& target) {
    std::u16string key;
    if (make_key(target, key)) remove_key(key);
}

void ScanProgramTable::remove_key(const std::u16string& key) { remove_key(key, nullptr); }

void ScanProgramTable::remove_key(const std::u16string& key, const IScanProgram* only) {
    // The map's reference is dropped after the mutex is released: a file program's
    // destructor waits for its task, which may need the table.
    Program removed;
    {
        std::lock_guard lock(table_mutex_);
        auto it = map_.find(key);
        // With `only` given, the pointer comparison keeps a program that retires late from erasing
        // a newer one under the same key.
        if (it == map_.end() || (only && it->second.get() != only)) return;
        // Only an outside removal abandons the program; one that removes itself is already
        // retiring.
        if (!only) it->second->abandon();
        removed = std::move(it->second);
        map_.erase(it);
    }
}

void ScanProgramTable::remove_all() {
    // Takes one key per round and starts again from the front, since the map may change while the
    // mutex is free. Programs added meanwhile are removed too, and it ends only on an empty map.
    for (;;) {
        std::u16string key;
        {
            std::lock_guard lock(table_mutex_);
            if (map_.empty()) return;
            key = map_.begin()->first;
        }
        remove_key(key);
    }
}

std::set<std::u16string> ScanProgramTable::paths_with_sha1(const std::vector<std::uint8_t>& bytes) {
    std::set<std::u16string> paths;
    std::lock_guard lock(table_mutex_);
    for (auto& [key, program] : map_)
        if (program->has_sha1(bytes)) paths.insert(program->get_path());
    return paths;
}

void ScanProgramTable::remove_process_programs_with_module(const std::u16string& module_path) {
    // Keys are collected first because erasing inside the loop would invalidate its iterator.
    std::vector<std::u16string> keys;
    {
        std::lock_guard lock(table_mutex_);
        for (auto& [key, program] : map_) {
            if (!starts_with(key, u"__P]") && !starts_with(key, u"V2P]")) continue;
            auto* scan = dynamic_cast<ScanProgram*>(program.get());
            auto* process = scan ? dynamic_cast<Rvn::RvnProcessObject*>(scan->object().get()) : nullptr;
            if (process && process->has_module(module_path)) keys.push_back(key);
        }
    }
    for (const auto& key : keys) remove_key(key);
}

// The map is unordered, so this is whichever program comes up first, not the oldest.
ScanProgramTable::Program ScanProgramTable::first_program(bool expired_only) {
    std::lock_guard lock(table_mutex_);
    for (auto& [key, program] : map_)
        if (!expired_only || program->is_expired(kTimeout)) return program;
    return nullptr;
}

void ScanProgramTable::work() {
    const HANDLE events[2] = {work_event_, stop_event_};
    for (;;) {
        // There is no timer: an expired program stays until a later get_or_create_program call
        // notices one and sets the work event, or until the table stops.
        WaitForMultipleObjects(2, events, FALSE, INFINITE);
        // Reset before the sweep, so a wake-up that arrives during it leads to another round
        // instead of being lost.
        ResetEvent(work_event_);
        const bool stopping = WaitForSingleObject(stop_event_, 0) == WAIT_OBJECT_0;
        {
            std::lock_guard lock(table_mutex_);
            // The only way out. After a stopping sweep the loop comes round at once, as the stop
            // event is still set, and leaves when the map is empty.
            if (stopping && map_.empty()) return;
        }
        auto finish_each = [this](bool expired_only, std::uint32_t reason_bits) {
            while (Program program = first_program(expired_only)) {
                // Finishing gets a pointer to the reason and may change it, so each program starts
                // with a fresh copy.
                std::uint32_t reason = reason_bits;
                try {
                    program->finish(&reason);
                } catch (...) {
                    // A program that fails to finish still leaves the table.
                }
                // A program that did not remove itself is removed here, so the loop ends.
                const std::u16string key = program->get_key();
                if (find_key(key) == program) remove_key(key);
            }
        };
        if (stopping) finish_each(false, kFinishStopping);
        finish_each(true, kFinishExpired);
    }
}
