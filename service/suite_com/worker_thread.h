// A small worker: one thread that runs reference-counted work items in queue order and
// waits alertably between them, so that APCs queued to it (the completion routines of
// timers an item armed) run on it too. It stops on an exit event after the items still
// queued.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "host/sync/sync.h"

namespace halvo::suite {

// An intrusive count starting at 0; the last Release deletes the object.
class RefCountedObject {
public:
    RefCountedObject() = default;
    RefCountedObject(const RefCountedObject&) = delete;
    RefCountedObject& operator=(const RefCountedObject&) = delete;
    void AddRef() { refs_.fetch_add(1, std::memory_order_relaxed); }
    void Release() {
        if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }

protected:
    virtual ~RefCountedObject() = default;

private:
    std::atomic<std::uint32_t> refs_{0};
};

// Handed to every item; no item of this service uses it beyond passing it on.
struct thread_context {
    std::mutex mutex;
    std::vector<std::function<void(thread_context&)>> exit_callbacks;  // run last added first
    std::map<std::uint32_t, std::vector<std::uint8_t>> values;
};

class WorkItem : public RefCountedObject {
public:
    virtual void Execute(thread_context& context, HANDLE exit_event) = 0;
};

class WorkerThread : public RefCountedObject {
public:
    WorkerThread() = default;
    // Makes the exit event, the semaphore and the thread; false when any could not be made
    // (nothing then runs).
    bool Start();
    // Queues the item with a reference; false for a null item, a thread that is not
    // running or has left its loop (the item would never run), or a failed release of
    // the semaphore (the item is then not queued).
    bool QueueWorkItem(WorkItem* item);
    // Sets the exit event and waits up to `milliseconds` for the thread; true when it has
    // ended (at once when there is no running thread).
    bool Stop(DWORD milliseconds);
    // Threads are never killed alone here (host/sync refuses): true only when the thread
    // has already ended.
    bool Terminate();
    bool IsRunning();

protected:
    ~WorkerThread() override;
    virtual void OnThreadStart() {}
    virtual void OnThreadEnd() {}

private:
    struct entry {
        WorkItem* item;
        HANDLE completion;  // set after the item ran; none for QueueWorkItem's entries
    };
    static DWORD thread_proc(LPVOID self);
    DWORD ThreadMain();

    std::recursive_mutex lock_;
    thread_context context_;
    std::deque<entry> queue_;
    DWORD thread_id_ = 0;
    HANDLE thread_ = nullptr;
    HANDLE exit_event_ = nullptr;
    HANDLE semaphore_ = nullptr;
    WorkItem* current_ = nullptr;
    bool alertable_ = true;
    bool loop_ended_ = false;
};

}  // namespace halvo::suite
