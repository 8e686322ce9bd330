// Asynchronous procedure calls: a queue per thread, filled by QueueUserAPC and by the
// completion routines of the waitable timers the thread armed, and run only while that
// thread waits alertably (the wait then answers WAIT_IO_COMPLETION).
#include <sys/eventfd.h>

#include <deque>
#include <unordered_map>

#include "host/sync/internal.h"

namespace host::sync::apc {
namespace {

struct Queue {
    std::mutex mutex;
    std::deque<std::pair<PAPCFUNC, ULONG_PTR>> calls;
    std::vector<std::weak_ptr<WaitableTimer>> timers;
    Flag pending;  // readable while calls wait
};

// Queues by thread id, so QueueUserAPC reaches another thread's.
struct Registry {
    std::mutex mutex;
    std::unordered_map<pid_t, std::shared_ptr<Queue>> by_tid;
};
Registry& registry() {
    static auto* r = new Registry;  // threads may end after static destruction began
    return *r;
}

// The calling thread's queue, registered while the thread lives.
struct Owner {
    std::shared_ptr<Queue> queue = std::make_shared<Queue>();
    pid_t tid = current_thread_id();
    Owner() {
        std::lock_guard lock(registry().mutex);
        registry().by_tid[tid] = queue;
    }
    ~Owner() {
        std::lock_guard lock(registry().mutex);
        registry().by_tid.erase(tid);
    }
};
Queue& own() {
    thread_local Owner owner;
    return *owner.queue;
}

}  // namespace

bool run_due() {
    Queue& q = own();
    std::deque<std::pair<PAPCFUNC, ULONG_PTR>> calls;
    std::vector<std::pair<PTIMERAPCROUTINE, LPVOID>> completions;
    {
        std::lock_guard lock(q.mutex);
        calls.swap(q.calls);
        q.pending.lower();
        std::erase_if(q.timers, [](const std::weak_ptr<WaitableTimer>& w) { return w.expired(); });
        for (auto& w : q.timers) {
            auto t = w.lock();
            PTIMERAPCROUTINE routine;
            LPVOID arg;
            if (t && t->take_completion(routine, arg)) completions.emplace_back(routine, arg);
        }
    }
    // Outside the lock: a routine may queue more or arm its timer again.
    for (auto& [f, data] : calls) f(data);
    for (auto& [routine, arg] : completions) {
        FILETIME now{};
        GetSystemTimeAsFileTime(&now);
        routine(arg, now.dwLowDateTime, now.dwHighDateTime);
    }
    return !calls.empty() || !completions.empty();
}

void poll_fds(std::vector<int>& fds) {
    Queue& q = own();
    std::lock_guard lock(q.mutex);
    fds.push_back(q.pending.fd());
    for (auto& w : q.timers)
        if (auto t = w.lock()) fds.push_back(t->apc_fd());
}

void attach() { own(); }

void arm(const std::shared_ptr<WaitableTimer>& timer) {
    Queue& q = own();
    std::lock_guard lock(q.mutex);
    for (auto& w : q.timers)
        if (w.lock() == timer) return;
    q.timers.push_back(timer);
}

}  // namespace host::sync::apc

using namespace host::sync;

DWORD QueueUserAPC(PAPCFUNC function, HANDLE thread, ULONG_PTR data) {
    if (!function) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    pid_t tid = 0;
    if (thread == GetCurrentThread()) {
        tid = current_thread_id();
        apc::attach();
    } else {
        auto t = object_from_handle<ThreadObject>(thread, THREAD_SET_CONTEXT);
        if (!t) return 0;
        tid = t->wait_for_tid();
    }
    std::shared_ptr<apc::Queue> q;
    {
        std::lock_guard lock(apc::registry().mutex);
        if (auto it = apc::registry().by_tid.find(tid); it != apc::registry().by_tid.end()) q = it->second;
    }
    if (!q) {
        // The thread has ended, or never waited: Windows queues to a live thread only.
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    std::lock_guard lock(q->mutex);
    q->calls.emplace_back(function, data);
    q->pending.raise();
    return 1;
}

BOOL TerminateThread(HANDLE, DWORD) {
    // A thread cannot be killed alone without leaving its locks held: not offered.
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
}
