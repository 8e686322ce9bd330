/*
 * Runs a callback on a thread that waits for a waitable timer and a shutdown event together. Init
 * has to come before SetTimerFromNow, which starts the waiter only if the event exists;
 * CreateTimer is optional, since setting makes an unnamed timer when there is none. mutex_ guards
 * the handles and the thread object across the public calls. Shutdown signals the event, joins the
 * waiter and then closes both handles, after which Init can begin again.
 */
#include "service/Utils/waitable_timer.h"

#include "host/sync/sync.h"
#include "host/win/errors.h"
#include "service/Utils/utils_log.h"

namespace halvo {

// In a destructor the virtual call resolves to this class's Shutdown, so an override in a derived
// class does not run here.
WaitableTimer::~WaitableTimer() {
    Shutdown();
}

bool WaitableTimer::Init(std::function<void()> callback) {
    std::lock_guard lock(mutex_);
    if (!shutdown_) {
        // Manual reset: once set, the event stays signalled, so a waiter that starts after
        // SetEvent still sees it.
        shutdown_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (!shutdown_) {
            UTILS_LOG(4, u"error creating shutdown handle err=%lu", GetLastError());
            return false;
        }
    }
    callback_ = std::move(callback);
    return true;
}

// The caller holds mutex_. It is not recursive, so SetTimerFromNow comes here instead of calling
// CreateTimer, which would lock it again.
bool WaitableTimer::create_locked(SECURITY_ATTRIBUTES* attributes, const WCHAR* name) {
    if (timer_) {
        UTILS_LOG(4, u"Can't create timer, one already created");
        return false;
    }
    // Cleared first because a successful creation can still leave a code, as when a timer of that
    // name already exists; the check below must not pick up an older one.
    SetLastError(0);
    timer_ = CreateWaitableTimerW(attributes, FALSE, name);
    if (!timer_) {
        UTILS_LOG(4, u"Error creating waitable timer err=%lu", GetLastError());
        return false;
    }
    if (DWORD e = GetLastError(); e != 0) UTILS_LOG(2, u"Timer create succeeded but there was an error err=%lu", e);
    return true;
}

bool WaitableTimer::CreateTimer(SECURITY_ATTRIBUTES* attributes, const WCHAR* name) {
    std::lock_guard lock(mutex_);
    return create_locked(attributes, name);
}

bool WaitableTimer::SetTimerFromNow(std::uint32_t delay_ms, std::int32_t period_ms, bool resume) {
    std::lock_guard lock(mutex_);
    if (!timer_) {
        UTILS_LOG(1, u"No timer created, creating default");
        if (!create_locked(nullptr, nullptr)) {
            UTILS_LOG(4, u"Couldn't create timer");
            return false;
        }
    }
    LARGE_INTEGER due{};
    // A negative due time is relative, in units of 100 ns: 1500 ms becomes -15000000. Widening
    // before the multiplication keeps long delays from overflowing 32 bits.
    due.QuadPart = -static_cast<std::int64_t>(delay_ms) * 10000;
    SetLastError(0);
    if (!SetWaitableTimer(timer_, &due, period_ms, nullptr, nullptr, resume ? TRUE : FALSE)) {
        UTILS_LOG(4, u"Setting waitable timer failed, error=%lu", GetLastError());
        return false;
    }
    if (resume && GetLastError() == ERROR_NOT_SUPPORTED)
        UTILS_LOG(2, u"Resume from power state specified but machine does not support the function");
    // The waiter needs the shutdown event; without Init there is nothing to stop it by.
    if (!waiter_.joinable() && shutdown_) waiter_ = std::thread([this] { wait_loop(); });
    return true;
}

bool WaitableTimer::CancelTimer() {
    std::lock_guard lock(mutex_);
    if (!timer_) {
        UTILS_LOG(4, u"can't set timer, no timer created");
        return false;
    }
    if (!CancelWaitableTimer(timer_)) {
        UTILS_LOG(4, u"Error canceling timer err=%lu", GetLastError());
        return false;
    }
    return true;
}

void WaitableTimer::wait_loop() {
    // Both handles stay open until Shutdown has joined this thread.
    const HANDLE handles[2] = {shutdown_, timer_};
    for (;;) {
        // When both handles are signalled the lower index is returned, so shutdown wins over an
        // expiry.
        DWORD r = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
        if (r == WAIT_OBJECT_0) {
            UTILS_LOG(1, u"shutdown detected");
            return;
        }
        if (r == WAIT_OBJECT_0 + 1) {
            UTILS_LOG(1, u"timer expired");
            // Runs without mutex_, so the callback may set or cancel the timer itself.
            if (callback_) callback_();
            continue;
        }
        UTILS_LOG(4, u"unexpected wait result, bailing result=%lu, err=%lu", r, GetLastError());
        return;
    }
}

void WaitableTimer::Shutdown() {
    std::unique_lock lock(mutex_);
    if (waiter_.joinable() && waiter_.get_id() == std::this_thread::get_id()) {
        UTILS_LOG(4, u"WaitableTimer shutdown called from its own callback; ignored");
        return;
    }
    if (timer_) CancelWaitableTimer(timer_);
    if (shutdown_) SetEvent(shutdown_);
    // Join before closing: the waiter waits on both handles. The lock is let go so that a
    // callback that sets or cancels the timer can finish.
    // A set racing with this starts a waiter that sees the event at once; join it too.
    while (waiter_.joinable()) {
        std::thread waiter = std::move(waiter_);
        lock.unlock();
        waiter.join();
        lock.lock();
    }
    // Nulling the handles makes a second Shutdown harmless, such as the destructor's after an
    // explicit call.
    if (timer_) CloseHandle(std::exchange(timer_, nullptr));
    if (shutdown_) CloseHandle(std::exchange(shutdown_, nullptr));
}

}  // namespace halvo
