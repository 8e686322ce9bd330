/*
 * Suspends, resumes and ends processes, and reads their creation times. Each operation gets a
 * handle with just the access right it needs, makes one system call, and turns a failure into a
 * reported error result. The handle comes either from the pid through OpenProcess or from a
 * caller's pidfd through handle_of. UniqueHandle closes it on every path.
 */
#include "service/Utils/process_control.h"

#include <fcntl.h>

#include "host/process/ntprocess.h"
#include "host/sync/object.h"
#include "host/sync/sync.h"
#include "host/text/format.h"
#include "host/win/errors.h"
#include "service/Utils/error_categories.h"
#include "service/Utils/seams.h"

namespace halvo::ProcessUtil {
namespace {

using host::sync::UniqueHandle;

// The returned result carries the code that report_error gives back, so callers see what reporting
// made of it.
template <class T>
result<T> fail(std::error_code code, std::u16string_view text) {
    return make_error_result<T>(utils::report_error(code, text));
}

// Must run before another call can replace the thread's last error. A last error of 0 becomes
// ERROR_GEN_FAILURE, so a failed step never yields a code that reads as success.
std::error_code last_error() {
    DWORD e = GetLastError();
    return host::win::make_win32_error(e ? e : ERROR_GEN_FAILURE);
}

// NtSuspendProcess and NtResumeProcess are ours (host/process), so the look-up of ntdll
// and its export the Windows form needs cannot fail here.
result<bool> suspend_or_resume(DWORD pid, bool suspend) {
    UniqueHandle h(OpenProcess(PROCESS_SUSPEND_RESUME, FALSE, pid));
    if (!h)
        return fail<bool>(last_error(), host::text::format(suspend ? u"open pid %lu for suspending"
                                                                   : u"open pid %lu for resume",
                                                           pid));
    NTSTATUS st = suspend ? NtSuspendProcess(h.get()) : NtResumeProcess(h.get());
    if (st != 0)
        return fail<bool>(host::win::make_win32_error(static_cast<DWORD>(st)),
                          host::text::format(suspend ? u"NtSuspendProcess on pid %lu" : u"NtResumeProcess on pid %lu",
                                             pid));
    return make_success_result(true);
}

// A handle over a duplicate of `pidfd`; null with the last error set (-1: no process,
// ERROR_INVALID_PARAMETER).
HANDLE handle_of(DWORD pid, int pidfd, ACCESS_MASK access) {
    // Duplicating leaves the caller's descriptor open and its own to close; the close-on-exec flag
    // keeps the copy out of programs started later.
    const int fd = pidfd >= 0 ? ::fcntl(pidfd, F_DUPFD_CLOEXEC, 0) : -1;
    if (fd < 0) {
        // The last error is set by hand because fcntl reports through errno, while callers read
        // GetLastError. A negative pidfd and a failed duplication get different codes.
        SetLastError(pidfd < 0 ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return host::sync::make_process_handle(fd, static_cast<pid_t>(pid), access);
}

}  // namespace

result<bool> suspend_process(DWORD pid) { return suspend_or_resume(pid, true); }

result<bool> suspend_process(DWORD pid, int pidfd) {
    UniqueHandle h(handle_of(pid, pidfd, PROCESS_SUSPEND_RESUME));
    // With pidfd -1, handle_of sets ERROR_INVALID_PARAMETER (87) and returns null; last_error
    // picks up the 87 and NtSuspendProcess is not called.
    if (!h) return fail<bool>(last_error(), host::text::format(u"no process handle for suspending pid %lu", pid));
    if (NTSTATUS st = NtSuspendProcess(h.get()); st != 0)
        return fail<bool>(host::win::make_win32_error(static_cast<DWORD>(st)),
                          host::text::format(u"NtSuspendProcess on pid %lu", pid));
    return make_success_result(true);
}

result<bool> resume_process(DWORD pid) { return suspend_or_resume(pid, false); }

result<bool> resume_process(DWORD pid, int pidfd) {
    UniqueHandle h(handle_of(pid, pidfd, PROCESS_SUSPEND_RESUME));
    if (!h) return fail<bool>(last_error(), host::text::format(u"no process handle for resume pid %lu", pid));
    if (NTSTATUS st = NtResumeProcess(h.get()); st != 0)
        return fail<bool>(host::win::make_win32_error(static_cast<DWORD>(st)),
                          host::text::format(u"NtResumeProcess on pid %lu", pid));
    return make_success_result(true);
}

result<bool> terminate_process(DWORD pid, int pidfd) {
    UniqueHandle h(handle_of(pid, pidfd, PROCESS_TERMINATE));
    if (!h) return fail<bool>(last_error(), host::text::format(u"no process handle for terminate pid %lu", pid));
    // The 0 is the exit code given to the ended process. Success means the call was accepted;
    // nothing here waits for the process to be gone.
    if (!::TerminateProcess(h.get(), 0)) return fail<bool>(last_error(), u"::TerminateProcess(handle.get(), 0)");
    return make_success_result(true);
}

result<bool> terminate_process(DWORD pid) {
    UniqueHandle h(OpenProcess(PROCESS_TERMINATE, FALSE, pid));
    if (!h) return fail<bool>(last_error(), host::text::format(u"open pid %lu for terminate", pid));
    if (!::TerminateProcess(h.get(), 0)) return fail<bool>(last_error(), u"::TerminateProcess(handle.get(), 0)");
    return make_success_result(true);
}

result<std::uint64_t> get_process_create_time(DWORD pid) {
    UniqueHandle h(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!h) {
        // Saved first, since later calls may change the last error.
        auto code = last_error();
        // Must be a named object that lives until the return statement is done, because fail
        // reports inside its scope. Only the code for a missing process is listed, so a denied
        // access keeps its usual level.
        suppress_errors_in_scope<downgrade> quiet(host::win::make_win32_error(ERROR_INVALID_PARAMETER));
        return fail<std::uint64_t>(code, host::text::format(u"open process %lu for querying creation time", pid));
    }
    FILETIME creation{}, dummy{};
    // The call wants all four outputs, so dummy takes the exit, kernel and user times, which are
    // not used.
    if (!::GetProcessTimes(h.get(), &creation, &dummy, &dummy, &dummy))
        return fail<std::uint64_t>(last_error(),
                                   u"::GetProcessTimes(process_handle.get(), &creation_time, &dummy, &dummy, &dummy)");
    return make_success_result(host::win::to_u64(creation));
}

}  // namespace halvo::ProcessUtil
