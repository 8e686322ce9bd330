// The actor provider's view of the live-process table (apart: the process objects' event
// names clash with the rules boundary's).
#include <functional>
#include <memory>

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

}  // namespace Rvn
