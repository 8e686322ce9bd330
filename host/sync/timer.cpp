// Waitable timers on timerfd: one on the boot-time clock for relative due times, one on
// the wall clock for absolute ones, and an epoll descriptor over both that a wait polls.
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "host/sync/internal.h"

namespace host::sync {
namespace {

// Reads a timer's expirations; true when it had expired.
bool take_expirations(int fd) {
    std::uint64_t n = 0;
    ssize_t r;
    do r = ::read(fd, &n, sizeof n);
    while (r < 0 && errno == EINTR);
    return r == sizeof n && n > 0;
}

int disarm(int fd) {
    itimerspec off{};
    return ::timerfd_settime(fd, 0, &off, nullptr);
}

// Expires at once and never again: how a timer that had expired stays signalled once it
// is cancelled.
int arm_expired(int fd) {
    itimerspec past{};
    past.it_value.tv_nsec = 1;
    return ::timerfd_settime(fd, TFD_TIMER_ABSTIME, &past, nullptr);
}

}  // namespace

WaitableTimer::WaitableTimer(bool manual)
    : manual_(manual),
      relative_(::timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC)),
      absolute_(::timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC)),
      apc_relative_(::timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC)),
      apc_absolute_(::timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC)) {
    if (relative_ && absolute_) epoll_ = epoll_over({relative_.get(), absolute_.get()});
    if (apc_relative_ && apc_absolute_) apc_epoll_ = epoll_over({apc_relative_.get(), apc_absolute_.get()});
}

Fd epoll_over(std::initializer_list<int> fds) {
    Fd epoll(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll) return epoll;
    for (int fd : fds) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, fd, &ev) != 0) return Fd();
    }
    return epoll;
}

// An expired timerfd stays readable until read: a manual-reset timer is never read, so it
// stays signalled until it is set again; an auto-reset timer is read by the waiter that
// takes it.
bool WaitableTimer::signalled_locked() { return readable_now(relative_.get()) || readable_now(absolute_.get()); }

bool WaitableTimer::acquire_locked() {
    if (!manual_) {
        take_expirations(relative_.get());
        take_expirations(absolute_.get());
    }
    return false;
}

DWORD WaitableTimer::set(LONGLONG due, LONG period_ms, PTIMERAPCROUTINE completion, LPVOID arg) {
    std::lock_guard lock(mutex_);
    // Setting a timer makes it not signalled; re-arming a timerfd drops its expirations.
    if (disarm(relative_.get()) != 0 || disarm(absolute_.get()) != 0) return host::win::win32_from_errno(errno);
    {
        std::lock_guard completion_lock(completion_mutex_);
        disarm(apc_relative_.get());
        disarm(apc_absolute_.get());
        completion_ = completion;
        completion_arg_ = arg;
        arming_tid_ = current_thread_id();
    }
    itimerspec spec{};
    spec.it_interval.tv_sec = period_ms / 1000;
    spec.it_interval.tv_nsec = static_cast<long>(period_ms % 1000) * 1000000L;
    int fd;
    int flags = 0;
    if (due < 0) {
        // Relative, in 100 ns units; beyond what the kernel holds (292 years) it is kept
        // at the most it holds.
        constexpr unsigned long long max_units = 90000000000000000ull;
        auto units = std::min(static_cast<unsigned long long>(-(due + 1)) + 1ull, max_units);
        auto ns = units * 100ull;
        spec.it_value.tv_sec = static_cast<time_t>(ns / 1000000000ull);
        spec.it_value.tv_nsec = static_cast<long>(ns % 1000000000ull);
        fd = relative_.get();
    } else {
        // Absolute FILETIME; one before 1970 lies in the past all the same.
        LONGLONG since_1970 = due - host::win::kFileTimeUnixEpoch;
        if (since_1970 <= 0) {
            spec.it_value.tv_nsec = 1;
        } else {
            spec.it_value.tv_sec = static_cast<time_t>(since_1970 / 10000000);
            spec.it_value.tv_nsec = static_cast<long>(since_1970 % 10000000) * 100;
        }
        fd = absolute_.get();
        flags = TFD_TIMER_ABSTIME;
    }
    if (::timerfd_settime(fd, flags, &spec, nullptr) != 0) return host::win::win32_from_errno(errno);
    if (completion) {
        std::lock_guard completion_lock(completion_mutex_);
        const int apc = fd == relative_.get() ? apc_relative_.get() : apc_absolute_.get();
        if (::timerfd_settime(apc, flags, &spec, nullptr) != 0) return host::win::win32_from_errno(errno);
    }
    return ERROR_SUCCESS;
}

bool WaitableTimer::take_completion(PTIMERAPCROUTINE& routine, LPVOID& arg) {
    std::lock_guard lock(completion_mutex_);
    // Expirations that piled up while the thread was busy run the routine once.
    const bool due = take_expirations(apc_relative_.get()) | take_expirations(apc_absolute_.get());
    if (!due || !completion_ || arming_tid_ != current_thread_id()) return false;
    routine = completion_;
    arg = completion_arg_;
    return true;
}

// Closing the last handle cancels the timer: its completion routine no longer runs.
void WaitableTimer::on_last_handle_closed() {
    std::lock_guard lock(completion_mutex_);
    disarm(apc_relative_.get());
    disarm(apc_absolute_.get());
    completion_ = nullptr;
}

DWORD WaitableTimer::cancel() {
    std::lock_guard lock(mutex_);
    {
        std::lock_guard completion_lock(completion_mutex_);
        disarm(apc_relative_.get());
        disarm(apc_absolute_.get());
    }
    // Cancelling stops further expirations and leaves the signalled state as it is.
    for (int fd : {relative_.get(), absolute_.get()}) {
        bool expired = take_expirations(fd);
        if (disarm(fd) != 0) return host::win::win32_from_errno(errno);
        if (expired && arm_expired(fd) != 0) return host::win::win32_from_errno(errno);
    }
    return ERROR_SUCCESS;
}

}  // namespace host::sync

using namespace host::sync;

HANDLE CreateWaitableTimerExW(SECURITY_ATTRIBUTES* sa, LPCWSTR name, DWORD flags, ACCESS_MASK access) {
    std::u16string n;
    if (!check_name(name, n)) return nullptr;
    bool manual = flags & CREATE_WAITABLE_TIMER_MANUAL_RESET;
    auto maker = [&]() -> std::shared_ptr<KernelObject> {
        auto t = std::make_shared<WaitableTimer>(manual);
        if (!t->ok() || t->apc_fd() < 0) {
            host::win::set_last_error_from_errno();
            return nullptr;
        }
        return t;
    };
    return create_named_handle<WaitableTimer>(n, access, handle_flags(sa), maker);
}

HANDLE CreateWaitableTimerW(SECURITY_ATTRIBUTES* sa, BOOL manual_reset, LPCWSTR name) {
    return CreateWaitableTimerExW(sa, name, manual_reset ? CREATE_WAITABLE_TIMER_MANUAL_RESET : 0, TIMER_ALL_ACCESS);
}

HANDLE OpenWaitableTimerW(ACCESS_MASK access, BOOL inherit, LPCWSTR name) {
    std::u16string n;
    if (!check_name(name, n)) return nullptr;
    return open_named_handle<WaitableTimer>(n, access, inherit ? HANDLE_FLAG_INHERIT : 0);
}

BOOL SetWaitableTimer(HANDLE h, const LARGE_INTEGER* due_time, LONG period_ms, PTIMERAPCROUTINE completion,
                      LPVOID arg, BOOL resume) {
    if (!due_time || period_ms < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto t = object_from_handle<WaitableTimer>(h, TIMER_MODIFY_STATE);
    if (!t) return FALSE;
    DWORD err = t->set(due_time->QuadPart, period_ms, completion, arg);
    if (err != ERROR_SUCCESS) {
        SetLastError(err);
        return FALSE;
    }
    if (completion) apc::arm(t);
    // The machine is not woken for a timer: Windows says so with this last error.
    SetLastError(resume ? ERROR_NOT_SUPPORTED : ERROR_SUCCESS);
    return TRUE;
}

BOOL CancelWaitableTimer(HANDLE h) {
    auto t = object_from_handle<WaitableTimer>(h, TIMER_MODIFY_STATE);
    if (!t) return FALSE;
    DWORD err = t->cancel();
    if (err != ERROR_SUCCESS) {
        SetLastError(err);
        return FALSE;
    }
    return TRUE;
}
