#include "host/process/priority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host/sync/sync.h"
#include "host/win/errors.h"

namespace {

constexpr int kIoprioWhoProcess = 1;  // a tid names one thread
constexpr int kIoprioClassShift = 13;
constexpr int kIoprioClassIdle = 3;

struct BackgroundState {
    bool on = false;
    int nice = 0;
    int ioprio = 0;
};
thread_local BackgroundState background;

bool is_calling_thread(HANDLE thread) {
    return thread == GetCurrentThread() || (thread && GetThreadId(thread) == GetCurrentThreadId());
}

bool valid_thread(HANDLE thread) { return thread == GetCurrentThread() || GetThreadId(thread) != 0; }

BOOL fail(DWORD code) {
    SetLastError(code);
    return FALSE;
}

BOOL begin_background() {
    if (background.on) return fail(ERROR_PROCESS_MODE_ALREADY_BACKGROUND);
    pid_t tid = static_cast<pid_t>(GetCurrentThreadId());
    errno = 0;
    int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    if (nice == -1 && errno != 0) return fail(host::win::win32_from_errno(errno));
    long ioprio = ::syscall(SYS_ioprio_get, kIoprioWhoProcess, tid);
    if (ioprio < 0) return fail(host::win::win32_from_errno(errno));
    if (::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), 19) != 0) return fail(host::win::win32_from_errno(errno));
    if (::syscall(SYS_ioprio_set, kIoprioWhoProcess, tid, kIoprioClassIdle << kIoprioClassShift) != 0) {
        int e = errno;
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice);
        return fail(host::win::win32_from_errno(e));
    }
    background = {true, nice, static_cast<int>(ioprio)};
    return TRUE;
}

BOOL end_background() {
    if (!background.on) return fail(ERROR_PROCESS_MODE_NOT_BACKGROUND);
    background.on = false;
    pid_t tid = static_cast<pid_t>(GetCurrentThreadId());
    // The I/O class first: it never needs a privilege to go back to what it was.
    ::syscall(SYS_ioprio_set, kIoprioWhoProcess, tid, background.ioprio);
    if (::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), background.nice) != 0)
        return fail(errno == EPERM || errno == EACCES ? ERROR_ACCESS_DENIED : host::win::win32_from_errno(errno));
    return TRUE;
}

}  // namespace

BOOL SetThreadPriority(HANDLE thread, int priority) {
    if (priority == THREAD_MODE_BACKGROUND_BEGIN || priority == THREAD_MODE_BACKGROUND_END) {
        if (!is_calling_thread(thread)) return fail(ERROR_INVALID_PARAMETER);
        return priority == THREAD_MODE_BACKGROUND_BEGIN ? begin_background() : end_background();
    }
    switch (priority) {
        case THREAD_PRIORITY_IDLE:
        case THREAD_PRIORITY_LOWEST:
        case THREAD_PRIORITY_BELOW_NORMAL:
        case THREAD_PRIORITY_NORMAL:
        case THREAD_PRIORITY_ABOVE_NORMAL:
        case THREAD_PRIORITY_HIGHEST:
        case THREAD_PRIORITY_TIME_CRITICAL:
            break;
        default:
            return fail(ERROR_INVALID_PARAMETER);
    }
    if (!valid_thread(thread)) return fail(ERROR_INVALID_HANDLE);
    return TRUE;
}

BOOL SetThreadPriorityBoost(HANDLE thread, BOOL) {
    if (!valid_thread(thread)) return fail(ERROR_INVALID_HANDLE);
    return TRUE;
}

BOOL GetSystemTimes(FILETIME* idle, FILETIME* kernel, FILETIME* user) {
    std::FILE* f = std::fopen("/proc/stat", "re");
    if (!f) return fail(host::win::win32_from_errno(errno));
    unsigned long long v[8] = {};
    int n = std::fscanf(f, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5],
                        &v[6], &v[7]);
    std::fclose(f);
    if (n < 4) return fail(ERROR_INVALID_DATA);
    // user nice system idle iowait irq softirq steal, in clock ticks.
    const unsigned long long per_tick = 10'000'000ULL / static_cast<unsigned long long>(::sysconf(_SC_CLK_TCK));
    const unsigned long long idle_ticks = v[3] + v[4];
    const unsigned long long kernel_ticks = v[2] + v[5] + v[6] + v[7] + idle_ticks;
    const unsigned long long user_ticks = v[0] + v[1];
    if (idle) *idle = host::win::to_filetime(idle_ticks * per_tick);
    if (kernel) *kernel = host::win::to_filetime(kernel_ticks * per_tick);
    if (user) *user = host::win::to_filetime(user_ticks * per_tick);
    return TRUE;
}

DWORD GetActiveProcessorCount(WORD) {
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<DWORD>(n) : 1;
}
