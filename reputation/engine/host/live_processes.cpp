// The live-process table's lookups and removals for the engine host (apart: the process
// objects' event names clash with the rules boundary's).
#include <functional>
#include <memory>
#include <vector>

#include "reputation/engine/item_ids.h"
#include "reputation/provider/model/objects/attribute_operations.h"
#include "reputation/provider/model/process/engine_worker.h"
#include "reputation/provider/model/process/process_object.h"

namespace Rvn {

// Answers questions about running processes from the worker's table of process objects. The
// lookups fill a ProcessEventRecord and hand it to register_process_object, with create at 1 when
// a missing object may be made and 0 when it may only be found; the removal and the image search
// walk the table with a predicate instead. The function returned here holds the worker by
// reference, so the worker must outlive it.
std::function<std::shared_ptr<IRvnBaseObject>(const QPID&)> live_process_lookup(EngineWorker& worker) {
    return [&worker](const QPID& process) -> std::shared_ptr<IRvnBaseObject> {
        // The actor of an event may not have been seen yet: it is made from its image name.
        ProcessEventRecord record;
        record.qpid = process;
        record.create = 1;
        return worker.register_process_object(record, QPID{});
    };
}

std::uint32_t live_process_reputation(EngineWorker& worker, const QPID& key, const char16_t* image, bool cache_only,
                                      const void* context, IRvnProviderV1::Result& result) {
    ProcessEventRecord record;
    record.qpid = key;
    record.image_path = image;
    // A cache-only query finds the object, never makes it.
    record.create = cache_only ? 0 : 1;
    record.compute = cache_only ? 0 : 1;
    record.context = reinterpret_cast<std::uintptr_t>(context);
    std::shared_ptr<RvnProcessObjectEx> object = worker.register_process_object(record, QPID{});
    const std::uint32_t reputation = object ? object->GetReputation() : 0;
    // No object and a reputation of 0 end alike. The return value is 0 on both paths, so a caller
    // tells them apart by result.code alone.
    if (reputation == 0) {
        result.code = kRepNotFound;
        return 0;
    }
    result.reputation = reputation;
    result.flags = 0x1000000;
    result.code = 0;
    // The bag the result came in with gives up its reference before the object's own attributes
    // are attached.
    if (result.bag) {
        result.bag->Release();
        result.bag = nullptr;
    }
    attach_result_attributes(*object, result);
    return 0;
}

std::shared_ptr<IRvnBaseObject> live_process_object(EngineWorker& worker, const ProcessObjectRequest& request) {
    ProcessEventRecord record;
    record.qpid = request.identity;
    record.image_path = request.name;
    record.create = request.may_create ? 1 : 0;
    record.compute = 1;
    // Only mode 3 passes the actor on; in other modes the worker gets an empty id.
    return worker.register_process_object(record, request.mode == 3 ? request.actor : QPID{});
}

std::uint32_t live_process_md5(EngineWorker& worker, const QPID& process, std::vector<std::uint8_t>& md5) {
    ProcessEventRecord record;
    record.qpid = process;
    record.create = 0;
    std::shared_ptr<RvnProcessObjectEx> object = worker.register_process_object(record, QPID{});
    if (!object) return 11;
    RvnItem item;
    item.id = RVN_ITEM_ID_FILE_MD5;
    if (object->GetAttribute(item) == 0 && item.value.has_value) md5 = buffer_item_bytes(item);
    // A known process without an MD5 also gives 0 and leaves md5 as it was; 11 means no object.
    return 0;
}

void remove_live_processes(EngineWorker& worker, const QPID& process) {
    // All three parts must match, since the system can give a pid to a later process.
    worker.remove_process_objects_if([&](std::uint32_t, const std::shared_ptr<RvnProcessObjectEx>& object) {
        const QPID& own = object->qpid();
        return own.pid == process.pid && own.reserved == process.reserved && own.value == process.value;
    });
}

// Returns copies of the ids, so a caller can remove the objects while walking the list.
std::vector<QPID> live_processes_of_image(EngineWorker& worker, const std::u16string& path) {
    std::vector<QPID> found;
    for (const auto& object : worker.collect_process_objects_if(
             [&](std::uint32_t, const std::shared_ptr<RvnProcessObjectEx>& o) { return o->image_path_is(path.c_str()); }))
        found.push_back(object->qpid());
    return found;
}

}  // namespace Rvn
