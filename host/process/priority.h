// Thread priorities, background processing mode and the machine's processor times.
// Background mode is nice 19 and the idle I/O class on the calling thread, restored at
// its end; plain priorities and boost switches are accepted and change nothing (see
// host/process/README.md).
#pragma once

#include "host/win/time.h"
#include "host/win/types.h"

inline constexpr int THREAD_PRIORITY_IDLE = -15;
inline constexpr int THREAD_PRIORITY_LOWEST = -2;
inline constexpr int THREAD_PRIORITY_BELOW_NORMAL = -1;
inline constexpr int THREAD_PRIORITY_NORMAL = 0;
inline constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;
inline constexpr int THREAD_PRIORITY_HIGHEST = 2;
inline constexpr int THREAD_PRIORITY_TIME_CRITICAL = 15;
inline constexpr int THREAD_MODE_BACKGROUND_BEGIN = 0x00010000;
inline constexpr int THREAD_MODE_BACKGROUND_END = 0x00020000;
inline constexpr WORD ALL_PROCESSOR_GROUPS = 0xFFFF;
inline constexpr DWORD PROCESS_MODE_BACKGROUND_BEGIN = 0x00100000;
inline constexpr DWORD PROCESS_MODE_BACKGROUND_END = 0x00200000;

// Background mode only for the calling thread (another thread: ERROR_INVALID_PARAMETER);
// BEGIN twice: ERROR_PROCESS_MODE_ALREADY_BACKGROUND; END outside it:
// ERROR_PROCESS_MODE_NOT_BACKGROUND; END that may not lower nice again (no
// CAP_SYS_NICE): ERROR_ACCESS_DENIED, the thread leaves the mode at nice 19.
BOOL SetThreadPriority(HANDLE thread, int priority);
// Background mode of the whole process (only the calling process: another handle gives
// ERROR_INVALID_PARAMETER): BEGIN puts every thread it finds at nice 19, and those without
// an I/O class of their own (class "none", which follows nice) in the idle I/O class; a
// thread that chose its class keeps it (the sensor's threads that answer the kernel's
// permission events: idle I/O there would make opens on the whole machine wait). END puts
// back what BEGIN found on the threads still there. BEGIN twice:
// ERROR_PROCESS_MODE_ALREADY_BACKGROUND; END outside it: ERROR_PROCESS_MODE_NOT_BACKGROUND;
// END without CAP_SYS_NICE to lower nice again: ERROR_ACCESS_DENIED. The plain priority
// classes are accepted and change nothing.
BOOL SetPriorityClass(HANDLE process, DWORD priority_class);
// Boosting does not exist here: accepted, nothing changes.
BOOL SetThreadPriorityBoost(HANDLE thread, BOOL disable);
// From the first line of /proc/stat, in 100 ns units; kernel time includes idle time.
BOOL GetSystemTimes(FILETIME* idle, FILETIME* kernel, FILETIME* user);
// The online processors.
DWORD GetActiveProcessorCount(WORD group);
