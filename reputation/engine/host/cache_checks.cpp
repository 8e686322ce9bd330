// The engine host's checks of whether a cached record answers a file event or query: the
// running scan program's result while the file keeps its marks, else the cache front's
// usable record; a record found stale makes the host forget the file and its hash.
#include <cstring>

#include "reputation/engine/host/engine_host.h"
#include "reputation/engine/providers/host/name_cache.h"
#include "reputation/interfaces/module_trace.h"
#include "reputation/interfaces/results.h"
#include "reputation/interfaces/targets.h"
#include "reputation/storage/front/cache_control.h"

namespace Rvn {
namespace {

using rvn_provider::trace;

// Null means the target is not named by a path. The cache look-ups below then give up, while
// forget_file still drops the scan program and the hash record.
const char16_t* path_of(const TargetEx& target) {
    return target.kind == kTargetPath ? reinterpret_cast<const char16_t*>(target.identifier) : nullptr;
}

// running_program_answer uses this to take a network file's result without asking the cache front
// for marks.
bool network_file(const HashPaths::FileRepEntry& entry) {
    return (entry.block.state & HashPaths::kStateNetworkFile) != 0;
}

}  // namespace

// The context wins over the path: a target with both gets a kind 0 key made from the context's
// value, and a path key (kind 1) is made only when the context is null. A record must be stored
// and looked up under the same kind of key, so event_cache_key and ApplyCachedFileReputation
// choose in the same order.
rvn_provider::NameCacheTarget target_cache_key(const TargetEx& target) {
    rvn_provider::NameCacheTarget key;
    if (target.context) {
        key.kind = 0;
        const auto value = reinterpret_cast<std::uintptr_t>(target.context);
        // The copy takes as many bytes as the file key holds, so the key must not be wider than a
        // pointer.
        std::memcpy(key.file_key, &value, sizeof key.file_key);
    } else {
        key.kind = 1;
        key.path = path_of(target);
    }
    return key;
}

// Drops what is held about a file in three places: its scan program, its record in the cache front
// and the reputation kept under its SHA-1. The last step is the call to read_file_sha1, which
// removes the hash's reputation as well as reading the hash. The table and the cache front may
// each be absent, and that step is then skipped.
void RvnEngineHost::forget_file(const TargetEx& target, const FullEventRecord& event) {
    rvn_provider::ICacheControl* cache = cache_front();
    const char16_t* path = path_of(target);
    if (table_) table_->remove_program(target);
    if (cache && path) cache->reset_file(target_cache_key(target), path);
    read_file_sha1(target, event);
}

// Three answers: 1 when a program's result may be used, 0 when there is no program result to use,
// and -1 when there was one but the file has lost its marks. The entry is written only for 1.
// Callers must forget the file on -1, since this method only reports it.
int RvnEngineHost::running_program_answer(const TargetEx& target, HashPaths::FileRepEntry& entry,
                                          IRvnProviderV1::Result& result) {
    rvn_provider::ICacheControl* cache = cache_front();
    if (!table_ || !cache) return 0;
    HashPaths::FileRepEntryBuilder running;
    HashPaths::FileParentRepEntry parent;
    if (!table_->forward_to_program(target, running, parent, result)) return 0;
    std::uint32_t flags = 0, status = 0;
    // A network file passes on its state bit alone, and the short-circuit then leaves its marks
    // unqueried.
    if (network_file(running) || cache->query_marks(target_cache_key(target), flags, status)) {
        entry.copy_reputation(running, false);
        return 1;
    }
    // The program has already filled the result, so it is emptied before -1 is returned; otherwise
    // the caller would go on with values of a changed file.
    result.Clear();
    return -1;
}

// Tries the running program first, then the cache front, and starts a scan program only when
// neither answers and the caller asked for one. True means that result holds an answer.
bool RvnEngineHost::resolve_cached_reputation(const TargetEx& target, const FullEventRecord& event,
                                              HashPaths::FileRepEntry& entry, HashPaths::FileParentRepEntry& parent,
                                              IRvnProviderV1::Result& result, bool start_program) {
    rvn_provider::ICacheControl* cache = cache_front();
    const char16_t* path = path_of(target);
    if (!cache || !path) return false;
    const int running = running_program_answer(target, entry, result);
    // This return comes before the parent look-up, so parent is left as the caller passed it when
    // a program answers.
    if (running > 0) return true;
    const bool stale = running < 0;
    bool invalidated = false;
    const bool usable = cache->LookupFile(target_cache_key(target), path, entry, invalidated);
    // Either source can report the file as changed: the look-up through invalidated, the running
    // program through -1. One call clears up for both.
    if (invalidated || stale) forget_file(target, event);
    // The parent record is asked for even when the file's own record is not usable, so a caller
    // that gets false may still have the creator's data.
    cache->GetParentReputation(path, parent);
    if (usable) {
        fill_result_from_entry(result, entry);
        return true;
    }
    // Starting a program does not turn the answer into true: the caller still gets false, and a
    // later call can pick up the program's result through running_program_answer.
    if (start_program && table_) {
        ScanProgramTable::Program program;
        bool created = false;
        table_->get_or_create_program(target, event, program, 0, 0, created, 0);
    }
    return false;
}

// The cache front alone answers here; a running program is neither asked nor started. An
// invalidated record still makes the host forget the file, which also removes its scan program.
bool RvnEngineHost::lookup_cached_file_reputation(const FullEventRecord& event, const TargetEx& target,
                                                  HashPaths::FileRepEntry& entry, IRvnProviderV1::Result& result) {
    rvn_provider::ICacheControl* cache = cache_front();
    const char16_t* path = path_of(target);
    if (!cache || !path) return false;
    bool invalidated = false;
    const bool usable = cache->LookupFile(target_cache_key(target), path, entry, invalidated);
    if (invalidated) forget_file(target, event);
    if (!usable) return false;
    fill_result_from_entry(result, entry);
    return true;
}

// Folds the three answers into a bool and does the forgetting that -1 calls for. False therefore
// covers both no result and a result dropped because the marks were gone.
bool RvnEngineHost::accept_program_result(const FullEventRecord& event, const TargetEx& target,
                                          HashPaths::FileRepEntry& entry, IRvnProviderV1::Result& result) {
    const int running = running_program_answer(target, entry, result);
    if (running < 0) {
        trace(4, "engine host: a running program's file lost its marks");
        forget_file(target, event);
    }
    return running > 0;
}

// Only asks whether a usable record exists. The entry and the invalidated flag are thrown away, so
// unlike the look-ups above this one does not make the host forget a file.
bool RvnEngineHost::probe_cached_file_reputation(const TargetEx& target) {
    rvn_provider::ICacheControl* cache = cache_front();
    const char16_t* path = path_of(target);
    if (!cache || !path) return false;
    HashPaths::FileRepEntry entry;
    bool invalidated = false;
    return cache->LookupFile(target_cache_key(target), path, entry, invalidated);
}

bool RvnEngineHost::has_scan_program(const TargetEx& target) { return table_ && table_->find_program(target); }

bool RvnEngineHost::resolve_cached_reputation(const TargetEx& target, const EventRecordCopy& event,
                                              HashPaths::FileRepEntry& entry, RvnResultImpl& result, bool start) {
    HashPaths::FileParentRepEntry parent;
    return resolve_cached_reputation(target, event, entry, parent, result, start);
}

// The sensor value of the event is passed as the target's context, as in image_has_scan_program,
// so both ask about the same file. An event without an object path answers false.
bool RvnEngineHost::image_cache_usable(const EventRecordCopy& event) {
    if (!event.object_path) return false;
    TargetEx target(event.object_path, reinterpret_cast<const void*>(event.actor_sensor_value));
    return probe_cached_file_reputation(target);
}

bool RvnEngineHost::image_has_scan_program(const EventRecordCopy& event) {
    if (!event.object_path) return false;
    TargetEx target(event.object_path, reinterpret_cast<const void*>(event.actor_sensor_value));
    return has_scan_program(target);
}

// Passing false for start_program keeps this from starting a scan, but a stale record is still
// forgotten on the way.
bool RvnEngineHost::compute_file_reputation_from_cache(const EventRecordCopy& event, const TargetEx& target,
                                                       HashPaths::FileRepEntry& entry, RvnResultImpl& result) {
    HashPaths::FileParentRepEntry parent;
    return resolve_cached_reputation(target, event, entry, parent, result, false);
}

bool RvnEngineHost::read_file_reputation_from_program(const TargetEx& target, HashPaths::FileRepEntry& entry,
                                                      RvnResultImpl& result) {
    // There is no real event here, so a blank one with only its size set stands in; it is used
    // only if the file has to be forgotten.
    FullEventRecord event{};
    event.size = sizeof event;
    return accept_program_result(event, target, entry, result);
}

// ---- what the scan programs and process objects ask of the cache front

bool RvnEngineHost::lookup_file_reputation(const rvn_provider::FileCacheKey& key, const std::u16string& path,
                                           HashPaths::FileRepEntryBuilder& entry, RvnItem* attribute) {
    rvn_provider::ICacheControl* cache = cache_front();
    if (!cache) return false;
    // The look-up needs an item to write the history to, so this local one takes it when the
    // caller passed no attribute.
    RvnItem history;
    const bool usable = cache->LookupFileWithHistory(rvn_provider::name_cache_target(key, path), path.c_str(), entry,
                                                     attribute ? *attribute : history);
    return usable;
}

bool RvnEngineHost::lookup_parent(const std::u16string& path, HashPaths::FileParentRepEntry& parent) {
    rvn_provider::ICacheControl* cache = cache_front();
    return cache && cache->GetParentReputation(path.c_str(), parent);
}

void RvnEngineHost::watch_file(const rvn_provider::FileCacheKey& key, std::uint32_t flag) {
    if (rvn_provider::ICacheControl* cache = cache_front()) {
        const std::u16string none;
        cache->MarkFileWatched(rvn_provider::name_cache_target(key, none), flag);
    }
}

void RvnEngineHost::store_file_reputation(IRvnBaseObject& object, const rvn_provider::FileCacheKey& key,
                                          HashPaths::FileRepEntryBuilder& entry, std::uint8_t flag) {
    rvn_provider::ICacheControl* cache = cache_front();
    if (!cache) return;
    const char16_t* name = object.GetName();
    // A string must not be built from a null pointer, so an object without a name gets an empty
    // path for its key, while the store call below still receives the null name.
    const std::u16string path = name ? name : u"";
    cache->StoreFileReputation(rvn_provider::name_cache_target(key, path), name, entry, flag);
}

// The outputs are written only on a hit; after false, reputation, flags and the bag pointer are as
// the caller left them.
bool RvnEngineHost::resolve_cached_path(const std::u16string& path, std::uintptr_t context, const QPID&,
                                        std::uint16_t& reputation, std::uint32_t& flags, IAttributeBag** bag) {
    TargetEx target(path.c_str(), reinterpret_cast<const void*>(context));
    rvn_provider::ICacheControl* cache = cache_front();
    if (!cache) return false;
    HashPaths::FileRepEntry entry;
    bool invalidated = false;
    if (!cache->LookupFile(target_cache_key(target), path.c_str(), entry, invalidated)) return false;
    reputation = entry.reputation_value();
    flags = entry.block.scan_flags;
    if (bag) {
        *bag = nullptr;
        // A temporary result is filled only to get its bag. The swap moves the bag to the caller
        // and leaves null in the result, because *bag was cleared first, so Release no longer
        // finds the bag there and the caller now holds it.
        RvnResultImpl* result = RvnResultImpl::create();
        fill_result_from_entry(*result, entry);
        std::swap(*bag, result->bag);
        result->Release();
    }
    return true;
}

// A stored mask of 0 counts as not known: the method returns false and leaves mask alone, just as
// when there is no record.
bool RvnEngineHost::cached_file_type_mask(const std::u16string& path, std::uintptr_t context, std::uint64_t& mask) {
    TargetEx target(path.c_str(), reinterpret_cast<const void*>(context));
    rvn_provider::ICacheControl* cache = cache_front();
    if (!cache) return false;
    HashPaths::FileRepEntry entry;
    if (!cache->LookupFileQuiet(target_cache_key(target), path.c_str(), entry) || entry.block.file_type_mask == 0)
        return false;
    mask = entry.block.file_type_mask;
    return true;
}

}  // namespace Rvn
