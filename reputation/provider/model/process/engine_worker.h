// The table of live processes, one process object per process id, and the thread that
// examines the loaded modules of processes in the background.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "host/win/types.h"
#include "reputation/interfaces/neighbours.h"
#include "reputation/provider/base/observer_manager.h"

namespace Rvn {

class RvnProcessObjectEx;

// The argument of `register_process_object`.
struct ProcessEventRecord {
    QPID qpid{};
    const char16_t* image_path = nullptr;
    std::uint8_t create = 0;
    std::uint8_t compute = 0;  // 1: a reputation missing from the cache may be computed
    std::uint32_t flags = 0;   // bit 0: quiet creation (the process existed before start-up)
    std::uint8_t replace = 0;
    std::uintptr_t context = 0;  // the image file object's
};

// What a module whose reputation became known did to a process: the process-rescanned
// event the provider raises.
struct ProcessRescan {
    QPID process{};
    std::uint16_t before = 0;
    std::uint16_t after = 0;
    std::u16string module;
    std::uint16_t module_reputation = 0;
};

// The neighbours a process evaluation calls: the engine host, the data providers (image
// names), the telemetry selection, and the provider's raising of rescanned events.
struct ProcessServices {
    rvn_provider::IEngineHost* host = nullptr;
    rvn_provider::IDataProvidersSeam* data = nullptr;
    rvn_provider::IServerClientSeam* telemetry = nullptr;
    std::function<void(const ProcessRescan&)> rescanned;
    // The provider runs the event-model interface (versions 205 to 207).
    bool event_model = false;
};

class EngineWorker {
public:
    // Starts the thread; it ends when the host's stop event is set, or at destruction.
    // Throws std::system_error when no thread can be started.
    EngineWorker(ProcessServices services, std::shared_ptr<IObserverManager> observers, HANDLE stop_event);
    ~EngineWorker();
    EngineWorker(const EngineWorker&) = delete;
    EngineWorker& operator=(const EngineWorker&) = delete;

    using Predicate = std::function<bool(std::uint32_t pid, const std::shared_ptr<RvnProcessObjectEx>&)>;

    // The process object of the record's process, made when the record says so; empty
    // when there is none, or when the evaluation found the process ended. Throws
    // std::bad_alloc (the provider's boundary answers 0xC0300027).
    std::shared_ptr<RvnProcessObjectEx> register_process_object(const ProcessEventRecord& record, const QPID& parent);
    // Queues the identity for a module examination on the worker thread (once).
    void enqueue(const QPID& identity);
    std::vector<std::shared_ptr<RvnProcessObjectEx>> collect_process_objects_if(const Predicate& predicate);
    void remove_process_objects_if(const Predicate& predicate);
    // A module's reputation became known: every live process that loaded it is re-rated.
    void notify_file_reputation_all(const std::u16string& path, std::uint16_t reputation);

    const ProcessServices& services() const { return services_; }
    const std::shared_ptr<IObserverManager>& observers() const { return observers_; }
    std::size_t queued() const;

private:
    void run();
    // Under the table lock: releases the object's collected data and erases the entry.
    void remove_entry(std::uint32_t pid);

    ProcessServices services_;
    std::shared_ptr<IObserverManager> observers_;
    HANDLE stop_event_;
    std::recursive_mutex table_lock_;
    std::unordered_map<std::uint32_t, std::shared_ptr<RvnProcessObjectEx>> table_;
    mutable std::mutex queue_lock_;
    std::vector<QPID> queue_;
    HANDLE work_event_ = nullptr;
    HANDLE end_event_ = nullptr;  // set by the destructor
    std::thread thread_;
};

}  // namespace Rvn
