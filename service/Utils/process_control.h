// Suspending, resuming and ending another process by id, and its creation time (the pair
// pid and creation time names one process for good).
#pragma once

#include <cstdint>

#include "host/win/types.h"
#include "service/Utils/result.h"

namespace halvo::ProcessUtil {

// Each failure is reported once (halvo::utils::report_error) with the failing step's text
// ("open pid %lu for suspending", "NtSuspendProcess on pid %lu", ...) and returned.
result<bool> suspend_process(DWORD pid);
// Suspends the process of a pidfd taken when the process was first seen (the caller keeps
// it), never whatever process the number names now; `pid` names it in reports. Without a
// pidfd (-1) the process counts as gone: ERROR_INVALID_PARAMETER, reported as
// "no process handle for suspending pid %lu".
result<bool> suspend_process(DWORD pid, int pidfd);
result<bool> resume_process(DWORD pid);
result<bool> terminate_process(DWORD pid);
// The same through a pidfd, as suspend_process above ("no process handle for resume pid
// %lu", "no process handle for terminate pid %lu"): a process that ended is never
// confused with one that took its number.
result<bool> resume_process(DWORD pid, int pidfd);
result<bool> terminate_process(DWORD pid, int pidfd);
// The creation time as a FILETIME value; 0 whenever the result holds an error. A process
// that no longer exists (87) is reported at level Information.
result<std::uint64_t> get_process_create_time(DWORD pid);

}  // namespace halvo::ProcessUtil
