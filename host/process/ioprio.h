// The kernel's I/O priority of a thread (ioprio_get / ioprio_set: glibc has no wrappers).
// Header only: the registry and the sensor set their threads' class without the rest of
// host_process.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace host::process::ioprio {

constexpr long kClassNone = 0;  // follows the thread's nice
constexpr long kClassBestEffort = 2;
constexpr long kClassIdle = 3;
constexpr long kLowestLevel = 7;

constexpr long value(long io_class, long level = 0) { return (io_class << 13) | level; }
constexpr long class_of(long value) { return value >> 13; }

// Of thread `tid`, 0 the caller; -1 with errno on failure.
inline long get(pid_t tid = 0) { return ::syscall(SYS_ioprio_get, 1 /* a thread */, tid); }
inline bool set(long value, pid_t tid = 0) {
    return ::syscall(SYS_ioprio_set, 1 /* a thread */, tid, value) == 0;
}

}  // namespace host::process::ioprio
