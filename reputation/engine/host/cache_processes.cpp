// The live-process table's part in the cache front's events (apart: the process objects'
// event names clash with the rules boundary's).
#include <memory>

#include "reputation/interfaces/records.h"
#include "reputation/provider/model/process/engine_worker.h"
#include "reputation/provider/model/process/process_object.h"

namespace Rvn {

std::shared_ptr<IRvnBaseObject> event_actor_process(EngineWorker& worker, const FullEventRecord& event,
                                                    std::uint8_t second, std::uint32_t flags) {
    ProcessEventRecord record;
    record.qpid = qpid_of(event.initiator);
    record.image_path = event.first_text;
    record.create = 1;
    record.compute = second;
    record.flags = flags;
    record.context = reinterpret_cast<std::uintptr_t>(event.context);
    return worker.register_process_object(record, QPID{});
}

std::shared_ptr<IRvnBaseObject> find_live_process(EngineWorker& worker, const QPID& qpid, const char16_t* path,
                                                  const void* key) {
    ProcessEventRecord record;
    record.qpid = qpid;
    record.image_path = path;
    record.context = reinterpret_cast<std::uintptr_t>(key);
    return worker.register_process_object(record, QPID{});
}

namespace {
ModuleEventRecord module_event(const FullEventRecord& event, std::uint32_t id) {
    ModuleEventRecord record;
    record.event_id = id;
    record.process = qpid_of(event.initiator);
    record.path = event.object_path ? event.object_path : u"";
    record.context = static_cast<std::uintptr_t>(event.actor_sensor_value);
    return record;
}
}  // namespace

// An opened file's known reputation feeds the opener's.
void hand_file_open(EngineWorker& worker, IRvnBaseObject& process, const FullEventRecord& event,
                    std::uint16_t reputation) {
    auto* object = dynamic_cast<RvnProcessObjectEx*>(&process);
    if (!object) return;
    const ModuleEventRecord record = module_event(event, RVN_EVENT_FILE_OPEN);
    object->handle_module_event(worker.services(), record, reputation, record.path);
}

// A module mapped for execution: evaluated (the cache front, else a scan program) and
// recorded in the process.
void hand_module_load(EngineWorker& worker, IRvnBaseObject& process, const FullEventRecord& event) {
    auto* object = dynamic_cast<RvnProcessObjectEx*>(&process);
    if (!object) return;
    object->evaluate_module(module_event(event, RVN_EVENT_LOAD_LIBRARY_PRE), worker.services(), false);
}

// A module event the provider hands a live process object (a scanned buffer's verdict):
// false when the object is not one of the table's.
bool hand_module_event(EngineWorker& worker, IRvnBaseObject& process, std::uint32_t event_id,
                       std::uint16_t reputation, const std::u16string& path) {
    auto* object = dynamic_cast<RvnProcessObjectEx*>(&process);
    if (!object) return false;
    ModuleEventRecord record;
    record.event_id = event_id;
    record.process = object->qpid();
    record.path = path;
    object->handle_module_event(worker.services(), record, reputation, path);
    return true;
}

}  // namespace Rvn
