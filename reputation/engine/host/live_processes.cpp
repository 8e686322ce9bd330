// The actor provider's view of the live-process table (apart: the process objects' event
// names clash with the rules boundary's).
#include <functional>
#include <memory>
#include <vector>

#include "reputation/engine/item_ids.h"
#include "reputation/provider/model/objects/attribute_operations.h"
#include "reputation/provider/model/process/engine_worker.h"
#include "reputation/provider/model/process/process_object.h"

namespace Rvn {

std::function<std::shared_ptr<IRvnBaseObject>(const QPID&)> live_process_lookup(EngineWorker& worker) {
    return [&worker](const QPID& process) -> std::shared_ptr<IRvnBaseObject> {
        ProcessEventRecord record;
        record.qpid = process;
        return worker.register_process_object(record, QPID{});
    };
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
    return 0;
}

}  // namespace Rvn
