/*
 * Maps Windows priority calls onto Linux nice values and I/O classes, and reads processor times
 * from /proc. Background mode exists in two forms: one thread's, remembered in thread-local state,
 * and the whole process's, remembered in a shared map by thread id. Each BEGIN saves what it finds
 * before lowering it, and the matching END puts that back. A shared set of threads in their own
 * background mode links the two, so that the process's END can pass over threads that started
 * later and chose the mode themselves. Failures go through the last error.
 */
#include "host/process/priority.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "host/process/ioprio.h"
#include "host/sync/sync.h"
#include "host/win/errors.h"

namespace {

namespace ioclass = host::process::ioprio;

// What the calling thread had before its own BEGIN; nice and ioprio mean something only while `on`
// is true. Being thread-local, it needs no lock.
struct BackgroundState {
    bool on = false;
    int nice = 0;
    int ioprio = 0;
};
thread_local BackgroundState background;

// Threads in their own background mode: the process's END leaves them low.
std::mutex thread_background_mutex;
// Allocated once and never freed, so threads still running while the process exits do not meet a
// destroyed set. Use it only with thread_background_mutex held.
std::set<pid_t>& threads_in_background() {
    static auto* tids = new std::set<pid_t>;
    return *tids;
}
void mark_thread_background(pid_t tid, bool on) {
    std::lock_guard lock(thread_background_mutex);
    if (on) threads_in_background().insert(tid);
    else threads_in_background().erase(tid);
}
bool thread_in_background(pid_t tid) {
    std::lock_guard lock(thread_background_mutex);
    return threads_in_background().count(tid) != 0;
}

// Accepts both the pseudo handle and a real handle to the same thread. The null test comes first
// so that GetThreadId is not asked about a null handle.
bool is_calling_thread(HANDLE thread) {
    return thread == GetCurrentThread() || (thread && GetThreadId(thread) == GetCurrentThreadId());
}

bool valid_thread(HANDLE thread) { return thread == GetCurrentThread() || GetThreadId(thread) != 0; }

BOOL fail(DWORD code) {
    SetLastError(code);
    return FALSE;
}

// Reads both old values before changing anything, then lowers nice and the I/O class. The state is
// marked on only when both changes have worked, so a failed BEGIN can be tried again.
BOOL begin_background() {
    if (background.on) return fail(ERROR_PROCESS_MODE_ALREADY_BACKGROUND);
    pid_t tid = static_cast<pid_t>(GetCurrentThreadId());
    errno = 0;
    int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    // -1 is also a valid nice value, so only errno, cleared before the call, tells an error from a
    // thread at nice -1.
    if (nice == -1 && errno != 0) return fail(host::win::win32_from_errno(errno));
    long ioprio = ioclass::get(tid);
    if (ioprio < 0) return fail(host::win::win32_from_errno(errno));
    if (::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), 19) != 0) return fail(host::win::win32_from_errno(errno));
    if (!ioclass::set(ioclass::value(ioclass::kClassIdle), tid)) {
        // Kept before the rollback, because setpriority may overwrite errno and the caller should
        // see why the I/O class was refused.
        int e = errno;
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice);
        return fail(host::win::win32_from_errno(e));
    }
    background = {true, nice, static_cast<int>(ioprio)};
    mark_thread_background(tid, true);
    return TRUE;
}

BOOL end_background() {
    if (!background.on) return fail(ERROR_PROCESS_MODE_NOT_BACKGROUND);
    // Cleared before the restoring calls, so the thread has left the mode even if nice cannot be
    // lowered again; a second END then reports that it is not in background mode.
    background.on = false;
    pid_t tid = static_cast<pid_t>(GetCurrentThreadId());
    mark_thread_background(tid, false);
    // The I/O class first: it never needs a privilege to go back to what it was.
    ioclass::set(background.ioprio, tid);
    if (::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), background.nice) != 0)
        return fail(errno == EPERM || errno == EACCES ? ERROR_ACCESS_DENIED : host::win::win32_from_errno(errno));
    return TRUE;
}

// The process's background mode: what BEGIN found on each thread it changed.
struct ProcessBackground {
    std::mutex mutex;
    bool on = false;
    struct Saved {
        int nice;
        long ioprio;
        // True only where BEGIN really changed the I/O class, so END does not overwrite the class
        // of a thread that was left alone.
        bool io_changed;
    };
    std::map<pid_t, Saved> saved;
    Saved base{};  // what the calling thread had at BEGIN: new threads go back to it
};
ProcessBackground& process_background() {
    static auto* state = new ProcessBackground;
    return *state;
}

// Walks the threads in /proc/self/task and records each one it lowers. A thread at nice 5 with an
// I/O class of its own is saved as nice 5, its ioprio and io_changed false: END gives it nice 5
// back and leaves its class as it is. The mutex is held throughout, so BEGIN and END cannot
// interleave.
BOOL begin_process_background() {
    auto& state = process_background();
    std::lock_guard lock(state.mutex);
    if (state.on) return fail(ERROR_PROCESS_MODE_ALREADY_BACKGROUND);
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        const pid_t tid = static_cast<pid_t>(std::strtol(entry.path().filename().c_str(), nullptr, 10));
        // "." and ".." or anything else that is not a number parses as 0 and is skipped.
        if (tid <= 0) continue;
        errno = 0;
        const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
        const long ioprio = ioclass::get(tid);
        if ((nice == -1 && errno != 0) || ioprio < 0) continue;  // ended meanwhile
        if (::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), 19) != 0) continue;
        const bool io = ioclass::class_of(ioprio) == ioclass::kClassNone &&
                        ioclass::set(ioclass::value(ioclass::kClassIdle), tid);
        state.saved[tid] = {nice, ioprio, io};
    }
    const auto self = state.saved.find(static_cast<pid_t>(GetCurrentThreadId()));
    // If the calling thread could not be recorded, new threads will go back to nice 0 and I/O
    // priority 0.
    state.base = self != state.saved.end() ? self->second : ProcessBackground::Saved{0, 0, false};
    if (ec) return fail(host::win::win32_from_errno(ec.value()));
    state.on = true;
    return TRUE;
}

// Works in two passes: first the threads BEGIN recorded, then those that appeared since. A refused
// nice value does not stop the loop; it is remembered, and ERROR_ACCESS_DENIED is returned once
// every thread has been tried. Other errors, such as a recorded thread having ended, are ignored.
BOOL end_process_background() {
    auto& state = process_background();
    std::lock_guard lock(state.mutex);
    if (!state.on) return fail(ERROR_PROCESS_MODE_NOT_BACKGROUND);
    state.on = false;
    bool denied = false;
    for (const auto& [tid, saved] : state.saved) {
        if (saved.io_changed) ioclass::set(saved.ioprio, tid);
        if (::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), saved.nice) != 0 && (errno == EPERM || errno == EACCES))
            denied = true;
    }
    // Threads started during the mode inherited it; put them where their starters were,
    // except those that chose background mode for themselves.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        const pid_t tid = static_cast<pid_t>(std::strtol(entry.path().filename().c_str(), nullptr, 10));
        if (tid <= 0 || state.saved.count(tid) || thread_in_background(tid)) continue;
        errno = 0;
        const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
        const long ioprio = ioclass::get(tid);
        // Only values that still look like the mode's own, the idle class here and nice 19 below,
        // are put back. A new thread that has since moved to another value keeps it.
        if (ioprio >= 0 && ioclass::class_of(ioprio) == ioclass::kClassIdle)
            ioclass::set(state.base.ioprio, tid);
        if (nice == 19 && ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), state.base.nice) != 0 &&
            (errno == EPERM || errno == EACCES))
            denied = true;
    }
    // Thread ids can be reused, so the records must not survive into the next BEGIN.
    state.saved.clear();
    return denied ? fail(ERROR_ACCESS_DENIED) : TRUE;
}

}  // namespace

BOOL SetPriorityClass(HANDLE process, DWORD priority_class) {
    if (process != GetCurrentProcess() && GetProcessId(process) != GetCurrentProcessId())
        return fail(ERROR_INVALID_PARAMETER);
    switch (priority_class) {
        case PROCESS_MODE_BACKGROUND_BEGIN: return begin_process_background();
        case PROCESS_MODE_BACKGROUND_END: return end_process_background();
        // idle, below normal, normal, above normal, high, real time
        case 0x40:
        case 0x4000:
        case 0x20:
        case 0x8000:
        case 0x80:
        case 0x100: return TRUE;
        default: return fail(ERROR_INVALID_PARAMETER);
    }
}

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
    // Reached only for a known priority, so an unknown value with a bad handle reports
    // ERROR_INVALID_PARAMETER, not ERROR_INVALID_HANDLE.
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
    // The first four fields are required; later ones that were not read stay 0 and add nothing. At
    // 100 ticks a second, one tick is 100,000 units of 100 ns.
    if (n < 4) return fail(ERROR_INVALID_DATA);
    // user nice system idle iowait irq softirq steal, in clock ticks.
    const unsigned long long per_tick = 10'000'000ULL / static_cast<unsigned long long>(::sysconf(_SC_CLK_TCK));
    const unsigned long long idle_ticks = v[3] + v[4];
    // Idle time is counted inside kernel time, as Windows does, so busy time is kernel + user -
    // idle. With system 30, idle 60, iowait 10, user 20 and the rest 0, kernel is 100 and idle 70,
    // leaving 50 busy.
    const unsigned long long kernel_ticks = v[2] + v[5] + v[6] + v[7] + idle_ticks;
    const unsigned long long user_ticks = v[0] + v[1];
    if (idle) *idle = host::win::to_filetime(idle_ticks * per_tick);
    if (kernel) *kernel = host::win::to_filetime(kernel_ticks * per_tick);
    if (user) *user = host::win::to_filetime(user_ticks * per_tick);
    return TRUE;
}

DWORD GetActiveProcessorCount(WORD) {
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf gives -1 on failure; answering 1 keeps callers that divide by the count or size a
    // pool from it working.
    return n > 0 ? static_cast<DWORD>(n) : 1;
}
