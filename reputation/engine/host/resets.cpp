// The engine host's resets of cached reputations by target kind, the fan-out from a hash
// or certificate to the files that carry it, the removal of process objects, and the
// hand-over of a file's attributes.
#include <cstring>
#include <set>

#include "reputation/engine/host/engine_host.h"
#include "reputation/engine/providers/host/name_cache.h"
#include "reputation/interfaces/module_state.h"
#include "reputation/interfaces/module_trace.h"
#include "reputation/interfaces/targets.h"
#include "reputation/provider/model/objects/reputation_objects.h"
#include "reputation/provider/model/story/system_graph.h"
#include "reputation/storage/hashpaths/reputation_map.h"

namespace Rvn {
namespace {

using rvn_provider::trace;

// The hash bytes of a hash record by its kind (MD5, SHA-1, SHA-256); none for another.
std::size_t hash_length(std::uint32_t type) {
    switch (type) {
    case 0: return 16;
    case 1: return 20;
    case 2: return 32;
    // A length of 0 makes the hash reset skip both the search for files and the removal of the
    // entry.
    default: return 0;
    }
}

const char16_t* path_of(const TargetEx& target) { return reinterpret_cast<const char16_t*>(target.identifier); }

}  // namespace

// live_processes.cpp
void remove_live_processes(EngineWorker& worker, const QPID& process);
std::vector<QPID> live_processes_of_image(EngineWorker& worker, const std::u16string& path);

rvn_provider::ICacheControl* RvnEngineHost::cache_front() const {
    return static_cast<rvn_provider::ICacheControl*>(cache_front_);
}

void RvnEngineHost::set_linked_names(LinkedNames names) {
    std::lock_guard lock(linked_names_mutex_);
    linked_names_ = std::move(names);
}

// Sends a reset to the method for the target's kind; an unknown kind gives 10 and changes nothing.
// File and hash resets asked for here also clear the story graph, unlike those coming from a hash
// change.
std::uint32_t RvnEngineHost::clear_target(const TargetEx& target) {
    switch (target.kind) {
    case kTargetPath: return ClearFileReputation(target, true);
    case kTargetIP: return ClearIpReputation(target);
    case kTargetCert: return ClearCertificateReputation(target);
    case kTargetHash: return ClearHashReputation(target, false, true);
    case kTargetQpid: return ClearProcessReputation(target);
    default:
        trace(3, "engine host: no reset for a target of kind %d", target.kind);
        return 10;
    }
}

std::uint32_t RvnEngineHost::ClearFileReputation(const TargetEx& target, bool note_graph) {
    rvn_provider::ICacheControl* front = cache_front();
    if (!front) return 3;
    const char16_t* path = path_of(target);
    if (target.kind != kTargetPath || !path) return 1;
    // The running program and the process objects go before the cache entry, which is reset last.
    if (table_) table_->remove_program(target);
    // In event-model mode the event model owns the process objects.
    if (!rvn_provider::module_state().event_model.load()) RemoveProcessesByImage(path);
    if (note_graph) {
        // The story graph holds what it knew of the file as live: that goes with the reset.
        if (auto graph = std::static_pointer_cast<NSystemGraph::CSystemGraph>(std::atomic_load(&graph_)))
            if (const std::uint32_t rc = graph->RemoveLive(1, path))
                trace(2, "engine host: the story graph kept the reset file's live entry: 0x%08X", rc);
    }
    // 7 says only that the cache did not reset its entry; the removals above stay done.
    return front->reset_file(target_cache_key(target), path) ? 0 : 7;
}

std::uint32_t RvnEngineHost::ClearIpReputation(const TargetEx& target) {
    rvn_provider::ICacheControl* front = cache_front();
    if (!front) return 3;
    const auto* record = reinterpret_cast<const std::uint8_t*>(target.identifier);
    if (!record) return 1;
    // Without a reputation map there is nothing to remove, and the reset still counts as done.
    if (IRvnReputationMap* map = front->reputation_map()) map->RemoveIpReputation(format_ip_address(record));
    return 0;
}

std::uint32_t RvnEngineHost::ClearCertificateReputation(const TargetEx& target) {
    rvn_provider::ICacheControl* front = cache_front();
    if (!front) return 3;
    // The certificate record begins with its 20-byte key.
    const auto* key = reinterpret_cast<const std::uint8_t*>(target.identifier);
    if (!key) return 1;
    // The files linked to the certificate are reset first, then the certificate's own entry is
    // removed.
    clear_reputation_by_key(key, 20, 4, true);
    if (IRvnReputationMap* map = front->reputation_map()) map->RemoveCertReputation(key);
    return 0;
}

std::uint32_t RvnEngineHost::ClearHashReputation(const TargetEx& target, bool keep_entry, bool note_graph) {
    rvn_provider::ICacheControl* front = cache_front();
    if (!front) return 3;
    const auto* hash = reinterpret_cast<const RvnHashRecord*>(target.identifier);
    if (!hash) return 1;
    // Type 1 gives 20 bytes; a null pointer or an unknown type gives 0, with which the call below
    // finds no files.
    const std::size_t length = hash->bytes ? hash_length(hash->type) : 0;
    clear_reputation_by_key(hash->bytes, length, 3, note_graph);
    // With keep_entry only the files carrying the hash are reset and the hash's own entry stays in
    // the map.
    if (!keep_entry && length)
        if (IRvnReputationMap* map = front->reputation_map())
            map->RemoveHashReputation(std::span<const std::uint8_t>(hash->bytes, length));
    return 0;
}

// Finds the files that carry a hash (kind 3) or certificate key (kind 4) and resets each as
// ClearFileReputation does. Paths come from the cache's links and from running programs. An empty
// key gives no paths and still returns 0.
std::uint32_t RvnEngineHost::clear_reputation_by_key(const std::uint8_t* key, std::size_t size, int kind,
                                                     bool note_graph) {
    if (!cache_front()) return 3;
    // Each file once, whether the cache links it to the key, a running program carries the
    // key, or both; in ordinal order.
    std::set<std::u16string> paths;
    if (key && size) {
        std::vector<std::u16string> linked;
        LinkedNames names;
        {
            std::lock_guard lock(linked_names_mutex_);
            // Copied under the lock and called after it is released, so a slow lookup does not
            // block set_linked_names, nor would one that calls it deadlock.
            names = linked_names_;
        }
        if (names)
            names(key, size, static_cast<std::uint32_t>(kind), linked);
        else
            trace(4, "engine host: no reputation cache links for a key of kind %d", kind);
        paths.insert(linked.begin(), linked.end());
        if (table_) {
            std::set<std::u16string> running = table_->paths_with_sha1(std::vector<std::uint8_t>(key, key + size));
            paths.insert(running.begin(), running.end());
        }
    }
    // The paths are the set's own copies, so resets that remove programs from the table do not
    // disturb this loop.
    for (const std::u16string& path : paths) {
        trace(5, "engine host: reset of a file carrying a key of kind %d", kind);
        TargetEx file(path.c_str(), nullptr);
        // The result is ignored on purpose of the loop: one file that cannot be reset does not
        // keep the others from theirs.
        ClearFileReputation(file, note_graph);
    }
    return 0;
}

bool RvnEngineHost::clear_hash_from_change(const std::uint8_t* key, std::size_t size) {
    // Only 20-byte keys are taken, which agrees with type 1 in the record below.
    if (!key || size != 20) return false;
    return with_current_host([&](RvnEngineHost& host) {
        const RvnHashRecord hash{1, key};
        TargetEx target;
        target.kind = kTargetHash;
        target.identifier = reinterpret_cast<std::uintptr_t>(&hash);
        // Keeps the hash's entry and leaves the story graph alone; only the files' cached state,
        // programs and processes are affected.
        host.ClearHashReputation(target, true, false);
    });
}

bool RvnEngineHost::clear_certificate_from_change(const std::uint8_t* key, std::size_t size) {
    if (!key || size != 20) return false;
    return with_current_host([&](RvnEngineHost& host) {
        // A zeroed buffer with the key at its start stands in for a full certificate record, as
        // the reset reads just the first 20 bytes. It must live until the call returns, because
        // the target holds only its address.
        std::uint8_t record[96] = {};
        std::memcpy(record, key, 20);
        TargetEx target;
        target.kind = kTargetCert;
        target.identifier = reinterpret_cast<std::uintptr_t>(record);
        host.ClearCertificateReputation(target);
    });
}

std::uint32_t RvnEngineHost::ClearProcessReputation(const TargetEx& target) {
    if (!cache_front()) return 3;
    if (table_) table_->remove_program(target);
    // Stays empty when the target is of another kind or has no identifier; then only objects whose
    // id equals the empty one are removed.
    QPID process{};
    if (target.kind == kTargetQpid && target.identifier)
        process = *reinterpret_cast<const QPID*>(target.identifier);
    remove_processes(process);
    return 0;
}

void RvnEngineHost::remove_processes(const QPID& process) { remove_live_processes(*worker_, process); }

std::uint32_t RvnEngineHost::RemoveProcessesByImage(const std::u16string& path) {
    if (!cache_front()) return 3;
    if (table_) table_->remove_process_programs_with_module(path);
    // The matching ids are gathered into a list before the first removal, so the table is not
    // changed while it is being searched.
    for (const QPID& process : live_processes_of_image(*worker_, path)) remove_processes(process);
    return 0;
}

// Returns the program for a path with code 0, or a null program with 5 (not ready), 10 (not a
// path) or 12 (not started). The created flag tells a new program from one already running.
std::pair<ScanProgramTable::Program, std::uint32_t> RvnEngineHost::StartFileEvaluation(const TargetEx& target,
                                                                                        bool& created) {
    // Set before the early returns, so a caller never reads an old value after a failure.
    created = false;
    if (!is_ready() || !table_) return {nullptr, 5};
    if (target.kind != kTargetPath) {
        trace(3, "engine host: no file evaluation for a target of kind %d", target.kind);
        return {nullptr, 10};
    }
    FullEventRecord event{};
    event.size = sizeof event;
    ScanProgramTable::Program program;
    if (table_->get_or_create_program(target, event, program, 0, 0, created, 0) != 0 || !program) {
        trace(3, "engine host: the file evaluation did not start");
        return {nullptr, 12};
    }
    return {std::move(program), 0};
}

void RvnEngineHost::drop_scan_program(const TargetEx& target) {
    if (table_) table_->remove_program(target);
}

void RvnEngineHost::clear_scan_programs() {
    if (table_) table_->remove_all();
}

void RvnEngineHost::clear_processes() {
    worker_->remove_process_objects_if([](std::uint32_t, const auto&) { return true; });
}

// Offers the attributes to the file's running program first and stores them in the cache only if
// none takes them. 0 means one of the two has them.
std::uint32_t RvnEngineHost::take_attributes(const TargetEx& target) {
    if (!is_ready()) return 5;
    const char16_t* path = path_of(target);
    if (target.kind != kTargetPath || !path) return 1;
    if (table_ && table_->attach_attributes(target)) return 0;
    // Only this bag type gives access to its items for storing; a null bag or another type ends
    // with 1.
    auto* bag = dynamic_cast<AttributeBagComplexWrapper*>(target.bag);
    if (!bag) return 1;
    IReputationCache* cache = dynamic_cast<IReputationCache*>(rvn_provider::module_state().cache.load());
    if (!cache_front() || !cache) return 11;
    // An empty bag is refused, so the cache is never asked to store an empty set for the file.
    if (bag->GetCount() == 0) return 1;
    cache->store_file_reputation(path, bag->items(), static_cast<std::uint32_t>(bag->GetCount()));
    return 0;
}

}  // namespace Rvn
