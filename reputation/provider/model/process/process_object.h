// The reputation object of a running process as the live-process table hands it out: its
// reputation follows its image file, is capped by an untrusted parent, may be examined
// again for each loaded module, and is 99 for the kernel and for this service itself.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "host/win/types.h"
#include "reputation/provider/model/objects/reputation_objects.h"
#include "reputation/provider/model/process/engine_worker.h"
#include "reputation/utils/module_paths.h"

namespace Rvn {

// Event ids of module events.
inline constexpr std::uint32_t RVN_EVENT_FILE_OPEN = 4098;
inline constexpr std::uint32_t RVN_EVENT_LOAD_LIBRARY_PRE = 8192;
inline constexpr std::uint32_t RVN_EVENT_LOAD_LIBRARY_POST = 8193;
inline constexpr std::uint32_t RVN_EVENT_PROCESS_WRITTEN = 8240;
inline constexpr std::uint32_t RVN_EVENT_FILE_REPUTATION_SCAN = 36912;
inline constexpr std::uint32_t RVN_EVENT_SECTION_RESCAN = 36919;

// State bits of a process object.
inline constexpr std::uint32_t kEvaluatedOnce = 0x8;
inline constexpr std::uint32_t kModulesExamined = 0x10;

// A module or file event of a process: its id and the process it came from.
struct ModuleEventRecord {
    std::uint32_t event_id = 0;
    QPID process{};
    std::u16string path;
    std::uintptr_t context = 0;
};

class RvnProcessObjectEx : public RvnProcessObject {
public:
    RvnProcessObjectEx(const QPID& own, const QPID& parent, std::unique_ptr<RvnFileObject> image,
                       std::shared_ptr<IRvnIOManager> io, std::shared_ptr<IObserverManager> observers,
                       std::uint32_t flags);
    IRvnBaseObject* CloneObject() override;

    // False only when the process has ended (the caller drops the object).
    bool evaluate(EngineWorker& worker, bool modules, bool cache_only, bool from_event);
    void evaluate_image(const ProcessServices& services, std::uint16_t parent_reputation, bool cache_only);
    bool examine_modules(const ProcessServices& services, bool cache_only, HANDLE process);
    void evaluate_module(const ModuleEventRecord& event, const ProcessServices& services, bool cache_only);
    // Opens the process (synchronise, query, read memory). False when it has ended or
    // the id now names a process started later; true with a null handle when access is
    // denied.
    bool process_is_alive(HANDLE& handle);

    // Module events (all of one process one after the other).
    void on_module_reputation(const ProcessServices& services, const std::u16string& path, std::uint16_t reputation);
    bool handle_module_event(const ProcessServices& services, const ModuleEventRecord& event,
                             std::uint16_t reputation, const std::u16string& path);
    bool handle_module_file(const ProcessServices& services, const ModuleEventRecord& event, RvnFileObject& file);

    std::uint32_t state() {
        std::shared_lock guard(lock());
        return state_bits();
    }

protected:
    RvnProcessObjectEx(const RvnProcessObjectEx& other);
    friend class RvnBaseObject;

private:
    // Applies a change of the module's own rules and tells the observers.
    bool announce(std::int32_t reason, std::uint16_t reputation);
    void set_state(std::uint32_t bits);

    std::shared_ptr<CSemaphore> event_lock_;
};

// True for the kernel's processes (0, and 4 when it is a kernel thread) and this one.
bool is_system_process(std::uint32_t pid);

}  // namespace Rvn
