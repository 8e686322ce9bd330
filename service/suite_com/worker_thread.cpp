#include "service/suite_com/worker_thread.h"

#include "host/win/errors.h"
#include "service/ComponentManager/kol_log.h"

namespace halvo::suite {

bool WorkerThread::Start() {
    std::lock_guard lock(lock_);
    if (thread_) return IsRunning();
    exit_event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    semaphore_ = CreateSemaphoreW(nullptr, 0, 0x7FFFFFFF, nullptr);
    if (!exit_event_ || !semaphore_) return false;
    // The thread holds its own reference while it runs.
    AddRef();
    thread_ = CreateThread(nullptr, 0, &WorkerThread::thread_proc, this, 0, &thread_id_);
    if (!thread_) {
        Release();
        return false;
    }
    return true;
}

bool WorkerThread::QueueWorkItem(WorkItem* item) {
    if (!item || !IsRunning()) return false;
    std::lock_guard lock(lock_);
    if (loop_ended_) return false;
    item->AddRef();
    queue_.push_back({item, nullptr});
    if (!ReleaseSemaphore(semaphore_, 1, nullptr)) {
        queue_.pop_back();
        item->Release();
        return false;
    }
    return true;
}

bool WorkerThread::Stop(DWORD milliseconds) {
    if (!IsRunning()) return true;
    SetEvent(exit_event_);
    return WaitForSingleObject(thread_, milliseconds) == WAIT_OBJECT_0;
}

bool WorkerThread::Terminate() {
    if (!IsRunning()) return true;
    return TerminateThread(thread_, 0xDEAD) != FALSE;
}

bool WorkerThread::IsRunning() {
    DWORD code = 0;
    return thread_ && GetExitCodeThread(thread_, &code) && code == STILL_ACTIVE;
}

DWORD WorkerThread::thread_proc(LPVOID self) {
    auto* worker = static_cast<WorkerThread*>(self);
    DWORD code = worker->ThreadMain();
    worker->Release();  // may be the last: the destructor then runs on this thread
    return code;
}

DWORD WorkerThread::ThreadMain() {
    OnThreadStart();
    const HANDLE handles[] = {semaphore_, exit_event_};
    for (bool running = true; running;) {
        const DWORD r = WaitForMultipleObjectsEx(2, handles, FALSE, INFINITE, alertable_);
        switch (r) {
            case WAIT_OBJECT_0: {
                entry e{};
                {
                    std::lock_guard lock(lock_);
                    if (queue_.empty()) break;
                    e = queue_.front();
                    queue_.pop_front();
                    current_ = e.item;
                }
                e.item->Execute(context_, exit_event_);
                {
                    std::lock_guard lock(lock_);
                    current_ = nullptr;
                }
                if (e.completion) SetEvent(e.completion);
                e.item->Release();
                break;
            }
            case WAIT_OBJECT_0 + 1:
                running = false;
                break;
            case WAIT_IO_COMPLETION:
                break;  // an APC ran during the wait
            default:
                KOL_LOG(4, u"Unexpected wait result: %lu", r);
                running = false;
        }
    }
    // Items taken after the loop saw its exit never run: they are let go here, on this
    // thread, not when the last reference goes. One that holds the worker's owner (an armed
    // timer's reference) would otherwise keep the owner, and so the worker, alive for ever.
    std::deque<entry> left;
    {
        std::lock_guard lock(lock_);
        loop_ended_ = true;
        left.swap(queue_);
    }
    for (auto& e : left) e.item->Release();
    OnThreadEnd();
    std::vector<std::function<void(thread_context&)>> callbacks;
    {
        std::lock_guard lock(context_.mutex);
        callbacks.swap(context_.exit_callbacks);
    }
    for (auto it = callbacks.rbegin(); it != callbacks.rend(); ++it) (*it)(context_);
    return 0;
}

WorkerThread::~WorkerThread() {
    if (thread_) {
        // The last reference dropped by the thread itself: it is leaving, never wait for it.
        if (GetCurrentThreadId() != thread_id_ && IsRunning() && !Stop(5000)) {
            KOL_LOG(2, u"Timed out waiting for thread 0x%x to exit, will terminate", thread_id_);
            Terminate();
        }
        CloseHandle(thread_);
    }
    if (exit_event_) CloseHandle(exit_event_);
    if (semaphore_) CloseHandle(semaphore_);
    for (auto& e : queue_) e.item->Release();
    queue_.clear();
}

}  // namespace halvo::suite
