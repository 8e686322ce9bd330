/*
 * Answers Windows process queries and control calls with pidfds, signals and /proc. Calls that
 * take a handle open a PidFd, which duplicates the handle's pidfd under the access right the call
 * needs and closes it on return. Signals go through that pidfd, so they cannot reach another
 * process that was given the same number. /proc is read by number, so stat_of asks the pidfd again
 * after the read. The Nt functions return a status; the others return FALSE and leave the reason
 * in the last error.
 */
#include "host/process/ntprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "host/sync/object.h"
#include "host/sync/sync.h"
#include "host/win/errors.h"
#include "host/win/ntstatus.h"

namespace ntprocess {

// A pidfd duplicate that closes itself.
struct PidFd {
    // Negative when the handle was refused; users test this before anything else and take the
    // reason from the last error.
    int fd = -1;
    pid_t pid = 0;
    PidFd(HANDLE h, ACCESS_MASK required) { fd = host::sync::dup_process_pidfd(h, required, &pid); }
    ~PidFd() {
        if (fd >= 0) ::close(fd);
    }
    PidFd(const PidFd&) = delete;
    PidFd& operator=(const PidFd&) = delete;
    // A pidfd turns readable when its process ends, even before it is reaped. The zero timeout
    // makes this a question, not a wait.
    bool ended() const {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }
};

int send_signal(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

NTSTATUS signal_process(HANDLE h, int sig) {
    PidFd p(h, PROCESS_SUSPEND_RESUME);
    if (p.fd < 0) return GetLastError() == ERROR_ACCESS_DENIED ? STATUS_ACCESS_DENIED : STATUS_INVALID_HANDLE;
    // A zombie still takes signals; it has ended all the same.
    if (p.ended()) return STATUS_PROCESS_IS_TERMINATING;
    if (send_signal(p.fd, sig) == 0) return STATUS_SUCCESS;
    // The process can still end and be reaped between the check above and the signal; ESRCH then
    // gives the same status as that check.
    return errno == ESRCH ? STATUS_PROCESS_IS_TERMINATING : errno == EPERM ? STATUS_ACCESS_DENIED : STATUS_UNSUCCESSFUL;
}

// utime and stime are in clock ticks, and start is in clock ticks since boot; GetProcessTimes
// converts them.
struct StatFields {
    char state = 0;
    unsigned long long flags = 0;
    long long ppid = 0;
    unsigned long long utime = 0, stime = 0, start = 0;
};

std::optional<StatFields> read_stat(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return std::nullopt;
    buf[n] = 0;
    // The command name may hold spaces and parentheses: fields start after the last ')'.
    char* p = std::strrchr(buf, ')');
    if (!p || p[1] != ' ' || !p[2]) return std::nullopt;
    StatFields f;
    f.state = p[2];
    // The state is field 3 and q starts at the space after it, so each space met moves on to the
    // next field. In "7 (a) b) S 1 ..." the last ')' is followed by S, and the first space gives
    // field 4, the parent pid 1.
    int field = 3;
    for (char* q = p + 3; *q; ++q) {
        if (*q != ' ') continue;
        ++field;
        char* end = nullptr;
        unsigned long long v = std::strtoull(q + 1, &end, 10);
        if (field == 4) f.ppid = static_cast<long long>(v);
        if (field == 9) f.flags = v;
        if (field == 14) f.utime = v;
        if (field == 15) f.stime = v;
        if (field == 22) {
            f.start = v;
            return f;
        }
    }
    // The text ended before field 22, so the partly filled record is dropped.
    return std::nullopt;
}

// Seconds since 1970 at boot ("btime" of /proc/stat), stable from call to call.
std::optional<unsigned long long> boot_time() {
    FILE* f = std::fopen("/proc/stat", "re");
    if (!f) return std::nullopt;
    char line[512];
    std::optional<unsigned long long> r;
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, "btime ", 6) == 0) {
            r = std::strtoull(line + 6, nullptr, 10);
            break;
        }
    std::fclose(f);
    return r;
}

// The stat of the process behind the pidfd: read, then made sure the pid still named it.
std::optional<StatFields> stat_of(const PidFd& p) {
    auto f = read_stat(p.pid);
    // Still running after the read: the pid was ours. Ended: only a zombie's pid cannot
    // have been reused yet.
    if (!f || (p.ended() && f->state != 'Z')) return std::nullopt;
    return f;
}

constexpr unsigned long long kEpochDelta = 116444736000000000ull;  // 1601 to 1970 in 100 ns

}  // namespace ntprocess

NTSTATUS NtSuspendProcess(HANDLE process) { return ntprocess::signal_process(process, SIGSTOP); }
NTSTATUS NtResumeProcess(HANDLE process) { return ntprocess::signal_process(process, SIGCONT); }

NTSTATUS NtQueryInformationProcess(HANDLE process, PROCESSINFOCLASS info_class, PVOID info, ULONG length,
                                   ULONG* return_length) {
    if (info_class != ProcessBasicInformation) return STATUS_INVALID_INFO_CLASS;
    // The size must match exactly; a larger buffer is refused as well.
    if (length != sizeof(PROCESS_BASIC_INFORMATION)) return STATUS_INFO_LENGTH_MISMATCH;
    if (!info) return STATUS_INVALID_PARAMETER;
    ntprocess::PidFd p(process, PROCESS_QUERY_LIMITED_INFORMATION);
    if (p.fd < 0) return GetLastError() == ERROR_ACCESS_DENIED ? STATUS_ACCESS_DENIED : STATUS_INVALID_HANDLE;
    PROCESS_BASIC_INFORMATION pbi{};
    // Stays STILL_ACTIVE if the exit code cannot be read.
    DWORD code = STILL_ACTIVE;
    GetExitCodeProcess(process, &code);
    pbi.ExitStatus = static_cast<NTSTATUS>(code);
    cpu_set_t set;
    CPU_ZERO(&set);
    // One bit for each allowed CPU among the first 64: CPUs 0 and 2 give 5. If the call fails the
    // mask stays 0 and the query still succeeds.
    if (::sched_getaffinity(p.pid, sizeof set, &set) == 0)
        for (int i = 0; i < 64 && i < CPU_SETSIZE; ++i)
            if (CPU_ISSET(i, &set)) pbi.AffinityMask |= ULONG_PTR{1} << i;
    pbi.BasePriority = 8;  // normal priority class
    pbi.UniqueProcessId = static_cast<ULONG_PTR>(p.pid);
    // The parent id stays 0 when the stat cannot be tied to this process.
    if (auto f = ntprocess::stat_of(p)) pbi.InheritedFromUniqueProcessId = static_cast<ULONG_PTR>(f->ppid);
    std::memcpy(info, &pbi, sizeof pbi);
    if (return_length) *return_length = sizeof pbi;
    return STATUS_SUCCESS;
}

BOOL TerminateProcess(HANDLE process, UINT) {
    ntprocess::PidFd p(process, PROCESS_TERMINATE);
    if (p.fd < 0) return FALSE;
    // A zombie would accept the signal and the call would seem to work, so a process that has
    // ended is refused first.
    if (p.ended()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // TRUE means the kill was sent; the process may not have ended yet, so a caller that needs the
    // end must wait on the handle.
    if (ntprocess::send_signal(p.fd, SIGKILL) == 0) return TRUE;
    SetLastError(errno == ESRCH || errno == EPERM ? ERROR_ACCESS_DENIED : host::win::win32_from_errno(errno));
    return FALSE;
}

BOOL GetProcessTimes(HANDLE process, FILETIME* creation, FILETIME* exit, FILETIME* kernel, FILETIME* user) {
    if (!creation || !exit || !kernel || !user) {
        SetLastError(ERROR_NOACCESS);
        return FALSE;
    }
    ntprocess::PidFd p(process, PROCESS_QUERY_LIMITED_INFORMATION);
    if (p.fd < 0) return FALSE;
    auto f = ntprocess::stat_of(p);
    auto boot = ntprocess::boot_time();
    long hz = ::sysconf(_SC_CLK_TCK);
    // No stat means the process is gone and reaped, or its record could not be read; the outputs
    // are then left untouched.
    if (!f || !boot || hz <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // In units of 100 ns: at 100 ticks a second one tick is 100000 units, so a start of 250 ticks
    // is 25000000 units, or 2.5 s after boot.
    const unsigned long long per_tick = 10000000ull / static_cast<unsigned long long>(hz);
    *creation = host::win::to_filetime(ntprocess::kEpochDelta + *boot * 10000000ull + f->start * per_tick);
    *exit = FILETIME{};
    *kernel = host::win::to_filetime(f->stime * per_tick);
    *user = host::win::to_filetime(f->utime * per_tick);
    return TRUE;
}

namespace host::process {

bool is_kernel_thread(DWORD pid) {
    constexpr unsigned long long kPfKthread = 0x00200000;
    // The upper limit keeps the cast to pid_t from turning negative. A pid whose stat cannot be
    // read also gives false.
    if (pid == 0 || pid > 0x7FFFFFFF) return false;
    auto f = ntprocess::read_stat(static_cast<pid_t>(pid));
    return f && (f->flags & kPfKthread) != 0;
}

}  // namespace host::process
