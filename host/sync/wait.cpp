// Waits: poll() over the objects' descriptors, then take the signal under the objects'
// locks, and poll again when another thread was quicker.
#include <poll.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <chrono>
#include <vector>

#include "host/sync/internal.h"

namespace host::sync {
namespace {

using Clock = std::chrono::steady_clock;

// Unregisters a wait-any from the events it may be pulsed through.
class PulseRegistrations {
public:
    PulseRegistrations() = default;
    PulseRegistrations(const PulseRegistrations&) = delete;
    PulseRegistrations& operator=(const PulseRegistrations&) = delete;
    ~PulseRegistrations() {
        for (DWORD i = 0; i < count_; ++i) events_[i]->remove_waiter(&waiter_);
        // A pulse marks its bit and writes the wake-up under the event's lock, so once
        // unregistered nothing more comes: drain what came, for the thread's next wait.
        if (pulsed()) {
            std::uint64_t n;
            [[maybe_unused]] auto r = ::read(waiter_.wake_fd, &n, sizeof n);
        }
    }
    void add(PulseTarget* e, unsigned index) {
        if (waiter_.wake_fd < 0) {
            waiter_.wake_fd = current_wake_fd();
            if (waiter_.wake_fd < 0) return;
        }
        e->add_waiter(&waiter_, index);
        events_[count_++] = e;
    }
    int wake_fd() const { return count_ ? waiter_.wake_fd : -1; }
    std::uint64_t pulsed() const { return waiter_.pulsed.load(std::memory_order_acquire); }

private:
    PulseWaiter waiter_;
    std::array<PulseTarget*, MAXIMUM_WAIT_OBJECTS> events_{};
    DWORD count_ = 0;
};

// One pass of a wait-all: every object signalled, taken at once, or none taken. Fills
// `pending` with the indexes of the objects not signalled.
bool try_acquire_all(std::shared_ptr<KernelObject>* objs, DWORD count, DWORD& result,
                     std::array<DWORD, MAXIMUM_WAIT_OBJECTS>& pending, DWORD& npending) {
    std::array<DWORD, MAXIMUM_WAIT_OBJECTS> order;
    for (DWORD i = 0; i < count; ++i) order[i] = i;
    std::sort(order.begin(), order.begin() + count,
              [&](DWORD a, DWORD b) { return std::less<>()(objs[a].get(), objs[b].get()); });
    for (DWORD k = 0; k < count; ++k) objs[order[k]]->state_mutex().lock();
    npending = 0;
    for (DWORD i = 0; i < count; ++i)
        if (!objs[i]->signalled_locked()) pending[npending++] = i;
    bool all = npending == 0;
    if (all) {
        DWORD abandoned = count;
        for (DWORD i = 0; i < count; ++i)
            if (objs[i]->acquire_locked() && abandoned == count) abandoned = i;
        result = abandoned < count ? WAIT_ABANDONED_0 + abandoned : WAIT_OBJECT_0;
    }
    for (DWORD k = count; k-- > 0;) objs[order[k]]->state_mutex().unlock();
    return all;
}

DWORD wait_for(DWORD count, const HANDLE* handles, bool wait_all, DWORD milliseconds, bool alertable = false) {
    // count 0 with no handles: SleepEx's alertable sleep.
    if ((count == 0 && !alertable) || count > MAXIMUM_WAIT_OBJECTS || (!handles && count)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    std::array<std::shared_ptr<KernelObject>, MAXIMUM_WAIT_OBJECTS> objs;
    for (DWORD i = 0; i < count; ++i) {
        objs[i] = object_from_handle(handles[i], SYNCHRONIZE);
        if (!objs[i]) return WAIT_FAILED;
        if (objs[i]->wait_fd() < 0) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        if (wait_all)
            for (DWORD j = 0; j < i; ++j)
                if (objs[j] == objs[i]) {
                    // Windows refuses one object twice in a wait-all.
                    SetLastError(ERROR_INVALID_PARAMETER);
                    return WAIT_FAILED;
                }
    }

    const bool infinite = milliseconds == INFINITE;
    const auto deadline = Clock::now() + std::chrono::milliseconds(infinite ? 0 : milliseconds);

    // Registered for pulses only once the wait has to sleep: a wait that finds its object
    // signalled costs no system call of its own.
    PulseRegistrations pulses;
    bool registered = wait_all;

    // On the stack: every wait of the on-access path comes here. Only an alertable wait
    // with more call queues and timers than fit grows onto the heap.
    std::array<pollfd, MAXIMUM_WAIT_OBJECTS + 1> fixed_fds;
    std::vector<pollfd> grown_fds;
    std::vector<int> apc_fds;
    std::array<DWORD, MAXIMUM_WAIT_OBJECTS> pending;
    DWORD npending = 0;
    for (;;) {
        // APCs first: a thread whose calls are due runs them rather than its objects.
        if (alertable && apc::run_due()) return WAIT_IO_COMPLETION;
        if (count == 0) {
            // Nothing to take.
        } else if (wait_all) {
            DWORD result;
            if (try_acquire_all(objs.data(), count, result, pending, npending)) return result;
        } else {
            for (DWORD i = 0; i < count; ++i) {
                switch (objs[i]->try_acquire()) {
                    case Acquired::yes: return WAIT_OBJECT_0 + i;
                    case Acquired::abandoned: return WAIT_ABANDONED_0 + i;
                    case Acquired::no: break;
                }
            }
            if (auto p = pulses.pulsed()) return WAIT_OBJECT_0 + static_cast<DWORD>(std::countr_zero(p));
            if (!registered && milliseconds != 0) {
                registered = true;
                for (DWORD i = 0; i < count; ++i)
                    if (auto* e = dynamic_cast<PulseTarget*>(objs[i].get())) pulses.add(e, i);
            }
        }

        timespec ts{};
        timespec* timeout = nullptr;
        if (!infinite) {
            auto left = deadline - Clock::now();
            if (left <= Clock::duration::zero()) return WAIT_TIMEOUT;
            auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            ts.tv_sec = static_cast<time_t>(ns / 1000000000);
            ts.tv_nsec = static_cast<long>(ns % 1000000000);
            timeout = &ts;
        }

        // A wait-any polls everything; a wait-all only what is not signalled yet (the
        // rest would keep poll() from sleeping), and checks everything again on a wake.
        nfds_t n = 0;
        pollfd* fds = fixed_fds.data();
        if (wait_all) {
            for (DWORD k = 0; k < npending; ++k) fds[n++] = {objs[pending[k]]->wait_fd(), POLLIN, 0};
        } else {
            for (DWORD i = 0; i < count; ++i) fds[n++] = {objs[i]->wait_fd(), POLLIN, 0};
            if (pulses.wake_fd() >= 0) fds[n++] = {pulses.wake_fd(), POLLIN, 0};
        }
        if (alertable) {
            apc_fds.clear();
            apc::poll_fds(apc_fds);
            if (n + apc_fds.size() > fixed_fds.size()) {
                grown_fds.assign(fixed_fds.begin(), fixed_fds.begin() + n);
                grown_fds.resize(n + apc_fds.size());
                fds = grown_fds.data();
            }
            for (int fd : apc_fds) fds[n++] = {fd, POLLIN, 0};
        }
        if (::ppoll(fds, n, timeout, nullptr) < 0 && errno != EINTR) {
            host::win::set_last_error_from_errno();
            return WAIT_FAILED;
        }
    }
}

}  // namespace
}  // namespace host::sync

using namespace host::sync;

DWORD WaitForSingleObject(HANDLE h, DWORD milliseconds) { return wait_for(1, &h, false, milliseconds); }

DWORD WaitForSingleObjectEx(HANDLE h, DWORD milliseconds, BOOL alertable) {
    return wait_for(1, &h, false, milliseconds, alertable);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD milliseconds) {
    return wait_for(count, handles, wait_all, milliseconds);
}

DWORD WaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD milliseconds,
                               BOOL alertable) {
    if (count == 0 && alertable) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    return wait_for(count, handles, wait_all, milliseconds, alertable);
}

DWORD SignalObjectAndWait(HANDLE to_signal, HANDLE to_wait, DWORD milliseconds, BOOL alertable) {
    auto obj = object_from_handle(to_signal);
    if (!obj) return WAIT_FAILED;
    ACCESS_MASK access = 0;
    handle_access(to_signal, access);
    DWORD err = ERROR_SUCCESS;
    if (auto* e = dynamic_cast<Event*>(obj.get())) {
        if (access & EVENT_MODIFY_STATE)
            e->set();
        else
            err = ERROR_ACCESS_DENIED;
    } else if (auto* m = dynamic_cast<Mutex*>(obj.get())) {
        err = m->release();
    } else if (auto* s = dynamic_cast<Semaphore*>(obj.get())) {
        err = (access & SEMAPHORE_MODIFY_STATE) ? s->release(1, nullptr) : ERROR_ACCESS_DENIED;
    } else {
        err = ERROR_INVALID_HANDLE;
    }
    if (err != ERROR_SUCCESS) {
        SetLastError(err);
        return WAIT_FAILED;
    }
    return wait_for(1, &to_wait, false, milliseconds, alertable);
}

void Sleep(DWORD milliseconds) {
    if (milliseconds == 0) {
        sched_yield();
        return;
    }
    if (milliseconds == INFINITE) {
        for (;;) ::pause();
    }
    timespec until{};
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += milliseconds / 1000;
    until.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

DWORD SleepEx(DWORD milliseconds, BOOL alertable) {
    if (!alertable) {
        Sleep(milliseconds);
        return 0;
    }
    DWORD r = wait_for(0, nullptr, false, milliseconds, true);
    return r == WAIT_TIMEOUT ? 0 : r;
}
