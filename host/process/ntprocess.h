// Acting on another process through its handle (host/sync's process handles, on pidfd):
// suspend and resume (NtSuspendProcess, NtResumeProcess), termination, its times and its
// basic information. Signals go through the pidfd, so a pid reused after the process
// ended is never hit.
#pragma once

#include "host/win/time.h"
#include "host/win/types.h"

// ProcessBasicInformation, Windows x64 layout (48 bytes).
struct PROCESS_BASIC_INFORMATION {
    NTSTATUS ExitStatus;
    PVOID PebBaseAddress;  // always null: a Linux process has no PEB
    ULONG_PTR AffinityMask;
    LONG BasePriority;
    ULONG_PTR UniqueProcessId;
    ULONG_PTR InheritedFromUniqueProcessId;
};
static_assert(sizeof(PROCESS_BASIC_INFORMATION) == 48);
static_assert(offsetof(PROCESS_BASIC_INFORMATION, PebBaseAddress) == 8);
static_assert(offsetof(PROCESS_BASIC_INFORMATION, UniqueProcessId) == 32);
static_assert(offsetof(PROCESS_BASIC_INFORMATION, InheritedFromUniqueProcessId) == 40);

enum PROCESSINFOCLASS : std::int32_t { ProcessBasicInformation = 0 };

// SIGSTOP / SIGCONT through the pidfd; the handle needs PROCESS_SUSPEND_RESUME. Linux
// keeps no suspend count: one resume continues a process suspended twice.
// STATUS_INVALID_HANDLE, STATUS_ACCESS_DENIED (a handle without the right, or a process
// we may not signal), STATUS_PROCESS_IS_TERMINATING (the process has ended).
NTSTATUS NtSuspendProcess(HANDLE process);
NTSTATUS NtResumeProcess(HANDLE process);
// ProcessBasicInformation only (else STATUS_INVALID_INFO_CLASS); a buffer of another
// length gives STATUS_INFO_LENGTH_MISMATCH. Needs PROCESS_QUERY_LIMITED_INFORMATION.
NTSTATUS NtQueryInformationProcess(HANDLE process, PROCESSINFOCLASS info_class, PVOID info, ULONG length,
                                   ULONG* return_length);

// SIGKILL through the pidfd; needs PROCESS_TERMINATE. The process ends with status 137
// (128 + SIGKILL), whatever `exit_code` says: Linux cannot set another's exit status. A
// process that has already ended gives ERROR_ACCESS_DENIED, as on Windows.
BOOL TerminateProcess(HANDLE process, UINT exit_code);
// Creation time from the process's start (boot time plus /proc/<pid>/stat's start
// ticks: the same value on every call), user and kernel time from its ticks; the exit
// time is 0 (not kept). Needs PROCESS_QUERY_LIMITED_INFORMATION. A process that ended
// and whose pid may already name another gives ERROR_INVALID_PARAMETER.
BOOL GetProcessTimes(HANDLE process, FILETIME* creation, FILETIME* exit, FILETIME* kernel, FILETIME* user);

namespace host::process {
// True when the process is a kernel thread (PF_KTHREAD in /proc/<pid>/stat). In a pid
// namespace, ids such as 4 name ordinary programs: never take an id for the kernel's.
bool is_kernel_thread(DWORD pid);
}  // namespace host::process
