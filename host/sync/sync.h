// Win32 kernel objects and waits: events, mutexes, semaphores, waitable timers, process
// and thread handles, and the waits over any of them (and over the objects of other
// stand-ins). Failures set the thread's last error as Windows does. The choices made are
// in host/sync/README.md.
#pragma once

#include <utility>

#include "host/sync/object.h"
#include "host/win/errors.h"
#include "host/win/time.h"
#include "host/win/types.h"

inline constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;
inline constexpr DWORD WAIT_ABANDONED_0 = WAIT_ABANDONED;
inline constexpr DWORD STILL_ACTIVE = 259;

// Object-specific access rights.
inline constexpr ACCESS_MASK EVENT_MODIFY_STATE = 0x0002;
inline constexpr ACCESS_MASK EVENT_ALL_ACCESS = 0x1F0003;
inline constexpr ACCESS_MASK MUTEX_MODIFY_STATE = 0x0001;
inline constexpr ACCESS_MASK MUTEX_ALL_ACCESS = 0x1F0001;
inline constexpr ACCESS_MASK SEMAPHORE_MODIFY_STATE = 0x0002;
inline constexpr ACCESS_MASK SEMAPHORE_ALL_ACCESS = 0x1F0003;
inline constexpr ACCESS_MASK TIMER_QUERY_STATE = 0x0001;
inline constexpr ACCESS_MASK TIMER_MODIFY_STATE = 0x0002;
inline constexpr ACCESS_MASK TIMER_ALL_ACCESS = 0x1F0003;
inline constexpr ACCESS_MASK PROCESS_TERMINATE = 0x0001;
inline constexpr ACCESS_MASK PROCESS_CREATE_THREAD = 0x0002;
inline constexpr ACCESS_MASK PROCESS_VM_OPERATION = 0x0008;
inline constexpr ACCESS_MASK PROCESS_VM_READ = 0x0010;
inline constexpr ACCESS_MASK PROCESS_VM_WRITE = 0x0020;
inline constexpr ACCESS_MASK PROCESS_DUP_HANDLE = 0x0040;
inline constexpr ACCESS_MASK PROCESS_CREATE_PROCESS = 0x0080;
inline constexpr ACCESS_MASK PROCESS_SET_QUOTA = 0x0100;
inline constexpr ACCESS_MASK PROCESS_SET_INFORMATION = 0x0200;
inline constexpr ACCESS_MASK PROCESS_QUERY_INFORMATION = 0x0400;
inline constexpr ACCESS_MASK PROCESS_SUSPEND_RESUME = 0x0800;
inline constexpr ACCESS_MASK PROCESS_QUERY_LIMITED_INFORMATION = 0x1000;
inline constexpr ACCESS_MASK PROCESS_ALL_ACCESS = 0x1FFFFF;
inline constexpr ACCESS_MASK THREAD_TERMINATE = 0x0001;
inline constexpr ACCESS_MASK THREAD_SUSPEND_RESUME = 0x0002;
inline constexpr ACCESS_MASK THREAD_SET_CONTEXT = 0x0010;
inline constexpr ACCESS_MASK THREAD_QUERY_INFORMATION = 0x0040;
inline constexpr ACCESS_MASK THREAD_QUERY_LIMITED_INFORMATION = 0x0800;
inline constexpr ACCESS_MASK THREAD_ALL_ACCESS = 0x1FFFFF;

// Flags of CreateEventEx, CreateMutexEx, CreateWaitableTimerEx.
inline constexpr DWORD CREATE_EVENT_MANUAL_RESET = 0x1;
inline constexpr DWORD CREATE_EVENT_INITIAL_SET = 0x2;
inline constexpr DWORD CREATE_MUTEX_INITIAL_OWNER = 0x1;
inline constexpr DWORD CREATE_WAITABLE_TIMER_MANUAL_RESET = 0x1;
inline constexpr DWORD CREATE_WAITABLE_TIMER_HIGH_RESOLUTION = 0x2;

// Options of DuplicateHandle.
inline constexpr DWORD DUPLICATE_CLOSE_SOURCE = 0x1;
inline constexpr DWORD DUPLICATE_SAME_ACCESS = 0x2;

// Flags of CreateThread.
inline constexpr DWORD CREATE_SUSPENDED = 0x4;
inline constexpr DWORD STACK_SIZE_PARAM_IS_A_RESERVATION = 0x10000;

using PTIMERAPCROUTINE = void (*)(LPVOID arg, DWORD timer_low, DWORD timer_high);
using PAPCFUNC = void (*)(ULONG_PTR data);
using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID param);

// Handles.
BOOL CloseHandle(HANDLE h);
// The native form: STATUS_SUCCESS, or STATUS_INVALID_HANDLE for a closed or made-up handle.
NTSTATUS NtClose(HANDLE h);
BOOL DuplicateHandle(HANDLE source_process, HANDLE source, HANDLE target_process, HANDLE* target,
                     ACCESS_MASK access, BOOL inherit, DWORD options);
BOOL GetHandleInformation(HANDLE h, DWORD* flags);
BOOL SetHandleInformation(HANDLE h, DWORD mask, DWORD flags);

// Events.
HANDLE CreateEventW(SECURITY_ATTRIBUTES* sa, BOOL manual_reset, BOOL initial_state, LPCWSTR name);
HANDLE CreateEventA(SECURITY_ATTRIBUTES* sa, BOOL manual_reset, BOOL initial_state, LPCSTR name);
HANDLE CreateEventExW(SECURITY_ATTRIBUTES* sa, LPCWSTR name, DWORD flags, ACCESS_MASK access);
HANDLE OpenEventW(ACCESS_MASK access, BOOL inherit, LPCWSTR name);
HANDLE OpenEventA(ACCESS_MASK access, BOOL inherit, LPCSTR name);
BOOL SetEvent(HANDLE h);
BOOL ResetEvent(HANDLE h);
// Wakes the threads waiting for the event now (a manual-reset event) or one of them (an
// auto-reset event) and leaves the event not signalled. Waits for several objects at once
// with wait-all do not see pulses.
BOOL PulseEvent(HANDLE h);

// Mutexes: owned by a thread, recursive; a mutex whose owner thread ends is abandoned and
// its next owner's wait answers WAIT_ABANDONED.
HANDLE CreateMutexW(SECURITY_ATTRIBUTES* sa, BOOL initial_owner, LPCWSTR name);
HANDLE CreateMutexA(SECURITY_ATTRIBUTES* sa, BOOL initial_owner, LPCSTR name);
HANDLE CreateMutexExW(SECURITY_ATTRIBUTES* sa, LPCWSTR name, DWORD flags, ACCESS_MASK access);
HANDLE OpenMutexW(ACCESS_MASK access, BOOL inherit, LPCWSTR name);
BOOL ReleaseMutex(HANDLE h);

// Semaphores.
HANDLE CreateSemaphoreW(SECURITY_ATTRIBUTES* sa, LONG initial_count, LONG maximum_count, LPCWSTR name);
HANDLE CreateSemaphoreExW(SECURITY_ATTRIBUTES* sa, LONG initial_count, LONG maximum_count, LPCWSTR name,
                          DWORD flags, ACCESS_MASK access);
HANDLE OpenSemaphoreW(ACCESS_MASK access, BOOL inherit, LPCWSTR name);
BOOL ReleaseSemaphore(HANDLE h, LONG release_count, LONG* previous_count);

// Waitable timers. A negative due time is relative, in 100 ns units (on the boot-time
// clock: it counts suspend and ignores changes of the wall clock); a positive one is an
// absolute FILETIME (UTC, follows the wall clock). A completion routine runs on the
// thread that set the timer, in its alertable waits (one call for expirations that piled
// up); asking to resume the machine succeeds with the last error ERROR_NOT_SUPPORTED.
HANDLE CreateWaitableTimerW(SECURITY_ATTRIBUTES* sa, BOOL manual_reset, LPCWSTR name);
HANDLE CreateWaitableTimerExW(SECURITY_ATTRIBUTES* sa, LPCWSTR name, DWORD flags, ACCESS_MASK access);
HANDLE OpenWaitableTimerW(ACCESS_MASK access, BOOL inherit, LPCWSTR name);
BOOL SetWaitableTimer(HANDLE h, const LARGE_INTEGER* due_time, LONG period_ms, PTIMERAPCROUTINE completion,
                      LPVOID completion_arg, BOOL resume);
BOOL CancelWaitableTimer(HANDLE h);

// Processes. A process handle is signalled when the process has ended.
HANDLE OpenProcess(ACCESS_MASK access, BOOL inherit, DWORD pid);
BOOL GetExitCodeProcess(HANDLE h, DWORD* exit_code);
DWORD GetProcessId(HANDLE h);
HANDLE GetCurrentProcess();
DWORD GetCurrentProcessId();

// Threads. A thread handle is signalled when the thread has ended.
HANDLE CreateThread(SECURITY_ATTRIBUTES* sa, SIZE_T stack_size, LPTHREAD_START_ROUTINE start, LPVOID param,
                    DWORD flags, DWORD* thread_id);
DWORD ResumeThread(HANDLE h);
BOOL GetExitCodeThread(HANDLE h, DWORD* exit_code);
DWORD GetThreadId(HANDLE h);
HANDLE GetCurrentThread();
DWORD GetCurrentThreadId();
// Not offered (ERROR_NOT_SUPPORTED): a thread killed alone would leave its locks held.
BOOL TerminateThread(HANDLE h, DWORD exit_code);
// Queues a call to the thread, run in its next alertable wait; 0 (ERROR_INVALID_HANDLE)
// when the thread has ended.
DWORD QueueUserAPC(PAPCFUNC function, HANDLE thread, ULONG_PTR data);

// Waits. An alertable wait (and SleepEx) first runs the thread's due APCs and timer
// completion routines and then answers WAIT_IO_COMPLETION; one that comes while it sleeps
// does the same.
DWORD WaitForSingleObject(HANDLE h, DWORD milliseconds);
DWORD WaitForSingleObjectEx(HANDLE h, DWORD milliseconds, BOOL alertable);
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD milliseconds);
DWORD WaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD milliseconds,
                               BOOL alertable);
// Signals one object (SetEvent, ReleaseMutex or ReleaseSemaphore by one) and then waits for
// another; the two steps are not one atomic step.
DWORD SignalObjectAndWait(HANDLE to_signal, HANDLE to_wait, DWORD milliseconds, BOOL alertable);
void Sleep(DWORD milliseconds);
DWORD SleepEx(DWORD milliseconds, BOOL alertable);

namespace host::sync {

// Owns one handle and closes it when it goes. Null and INVALID_HANDLE_VALUE count as
// "no handle" (the pseudo handle of GetCurrentProcess is never closed by it).
class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(HANDLE h) : h_(h) {}
    ~UniqueHandle() { reset(); }
    UniqueHandle(UniqueHandle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
    UniqueHandle& operator=(UniqueHandle&& o) noexcept {
        if (this != &o) reset(std::exchange(o.h_, nullptr));
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;

    HANDLE get() const { return h_; }
    explicit operator bool() const { return valid(h_); }
    HANDLE release() { return std::exchange(h_, nullptr); }
    void reset(HANDLE h = nullptr) {
        HANDLE old = std::exchange(h_, h);
        if (valid(old)) ::CloseHandle(old);
    }
    // For out parameters: closes the current handle and gives the slot.
    HANDLE* put() {
        reset();
        return &h_;
    }

private:
    static bool valid(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
    HANDLE h_ = nullptr;
};

}  // namespace host::sync
