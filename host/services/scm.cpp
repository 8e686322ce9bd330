/*
 * Implements the Windows service control calls on top of registry records, control sockets and
 * Linux processes. A handle is a number in a table shared under one mutex; it leads to the rights
 * granted at opening and a service's name. Calls on a service check those rights and read the
 * record afresh, so they see changes made through other handles. Whether a service runs is asked
 * of its socket or told by the lock its program holds. Starting launches a detached program and
 * polls until it can be reached, and a stop waits a limited time for the process to end.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "host/fs/pending_moves.h"
#include "host/fs/root_kept.h"
#include "host/log/log.h"
#include "host/path/drives.h"
#include "host/paths/paths.h"
#include "host/process/identity.h"
#include "host/process/launch.h"
#include "host/services/internal.h"
#include "host/text/case.h"
#include "host/text/utf.h"
#include "host/win/errors.h"

namespace host::services {
namespace scm_cpp {

using namespace detail;

// Filled in before make_handle publishes it and only read afterwards, so its fields need no lock.
// It keeps no record, just the name to read one by.
struct Object {
    bool manager = false;
    DWORD access = 0;
    std::u16string name;  // services: the name asked for
};

// Guards the handle table and the counter below. It is held for table work alone, not while a
// service is asked or a record read.
std::mutex g_mutex;
std::map<std::uintptr_t, std::shared_ptr<Object>> g_handles;
std::uintptr_t g_next = 0x5C0000;

SC_HANDLE make_handle(std::shared_ptr<Object> o) {
    std::lock_guard lock(g_mutex);
    g_next += 4;  // never reused: a stale handle can name nothing
    g_handles[g_next] = std::move(o);
    return reinterpret_cast<SC_HANDLE>(g_next);
}

// A manager handle given where a service is wanted, or the reverse, counts as unknown. The shared
// pointer keeps the object alive for a call in progress when another thread closes the handle.
std::shared_ptr<Object> lookup(SC_HANDLE h, bool manager) {
    std::lock_guard lock(g_mutex);
    auto it = g_handles.find(reinterpret_cast<std::uintptr_t>(h));
    if (it == g_handles.end() || it->second->manager != manager) return nullptr;
    return it->second;
}

BOOL fail(DWORD code) {
    SetLastError(code);
    return FALSE;
}
SC_HANDLE fail_handle(DWORD code) {
    SetLastError(code);
    return nullptr;
}

// Worked out on the first call and kept for the life of the process, so a later change of user is
// not noticed.
bool caller_is_admin() {
    static const bool admin = [] {
        auto self = host::process::self();
        if (::geteuid() == 0 || self.is_admin()) return true;
        // The owner of the registry's files administers that store (a private root).
        struct stat st {};
        auto dir = host::paths::data_dir() / "registry";
        return ::stat(dir.c_str(), &st) == 0 && st.st_uid == ::geteuid();
    }();
    return admin;
}

// Adds the specific rights behind each generic bit, then removes the generic bits. open_service
// can so compare plain bits: SERVICE_GENERIC_WRITE becomes SERVICE_READ_CONTROL with
// SERVICE_CHANGE_CONFIG.
DWORD map_service_generic(DWORD a) {
    if (a & SERVICE_GENERIC_ALL) a |= SERVICE_ALL_ACCESS;
    if (a & SERVICE_GENERIC_READ) a |= SERVICE_READ_CONTROL | SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS |
                                       SERVICE_INTERROGATE | SERVICE_ENUMERATE_DEPENDENTS;
    if (a & SERVICE_GENERIC_WRITE) a |= SERVICE_READ_CONTROL | SERVICE_CHANGE_CONFIG;
    if (a & SERVICE_GENERIC_EXECUTE) a |= SERVICE_READ_CONTROL | SERVICE_START | SERVICE_STOP |
                                          SERVICE_PAUSE_CONTINUE | SERVICE_USER_DEFINED_CONTROL;
    return a & ~(SERVICE_GENERIC_ALL | SERVICE_GENERIC_READ | SERVICE_GENERIC_WRITE | SERVICE_GENERIC_EXECUTE);
}

DWORD map_manager_generic(DWORD a) {
    if (a & SERVICE_GENERIC_ALL) a |= SC_MANAGER_ALL_ACCESS;
    if (a & SERVICE_GENERIC_READ) a |= SERVICE_READ_CONTROL | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS;
    if (a & SERVICE_GENERIC_WRITE) a |= SERVICE_READ_CONTROL | SC_MANAGER_CREATE_SERVICE | SC_MANAGER_MODIFY_BOOT_CONFIG;
    if (a & SERVICE_GENERIC_EXECUTE) a |= SERVICE_READ_CONTROL | SC_MANAGER_CONNECT | SC_MANAGER_LOCK;
    // Connecting is granted with every manager handle, even when the caller asks for no access at
    // all.
    return (a | SC_MANAGER_CONNECT) &
           ~(SERVICE_GENERIC_ALL | SERVICE_GENERIC_READ | SERVICE_GENERIC_WRITE | SERVICE_GENERIC_EXECUTE);
}

// The name becomes part of a registry path and of a log file's name, so separators and control
// characters are refused, as are names of more than 256 characters.
bool valid_name(std::u16string_view name) {
    if (name.empty() || name.size() > 256) return false;
    for (char16_t c : name)
        if (c == u'/' || c == u'\\' || c < 0x20) return false;
    return true;
}

// The service's status: asked of the running process, else stopped.
DWORD query(const Record& r, SERVICE_STATUS_PROCESS& st) {
    ControlRequest req{kControlMagic, kOpQuery, 0, 0};
    ControlReply reply{};
    // A record with a lock file has no socket to ask. It is given the code for "nobody serves",
    // and the branch below lets the lock decide. For a socket service lock_holder finds no file
    // name and returns 0, so it is reported as stopped.
    DWORD rc = r.lock_file.empty() ? call_service(r.name, req, reply, 5000) : ERROR_SERVICE_NOT_ACTIVE;
    if (rc == ERROR_SERVICE_NOT_ACTIVE) {
        st = {};
        st.dwServiceType = r.type;
        st.dwCurrentState = SERVICE_STOPPED;
        if (pid_t holder = lock_holder(r)) {
            st.dwCurrentState = SERVICE_RUNNING;
            st.dwControlsAccepted = SERVICE_ACCEPT_STOP;
            st.dwProcessId = static_cast<DWORD>(holder);
        }
        // Stopped, they are the last run's: why a start failed.
        if (!r.lock_file.empty()) lock_exit_codes(r, st.dwWin32ExitCode, st.dwServiceSpecificExitCode);
        return ERROR_SUCCESS;
    }
    // Other failures, such as no answer in time, are passed on and not read as stopped.
    // StartServiceW would otherwise launch a second process beside a busy one.
    if (rc != ERROR_SUCCESS) return rc;
    st = reply.status;
    // The record's type replaces whatever the process reported.
    st.dwServiceType = r.type;
    return ERROR_SUCCESS;
}

// Waits, at most stop_timeout_ms(), for the process behind a pidfd to end (and for
// `gone`, when given, to hold too: a lock a child inherited). True once it has.
template <typename Gone>
bool wait_ended(int pidfd, Gone gone) {
    // A steady clock, so setting the system time neither shortens nor stretches the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(stop_timeout_ms());
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ended{pidfd, POLLIN, 0};
        // A pidfd becomes readable when its process ends. The time left is held at 0 or above,
        // because a negative timeout would make poll wait without limit.
        if (::poll(&ended, 1, static_cast<int>(std::max<long long>(left.count(), 0))) == 1) {
            if (gone()) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            // The process has ended, so poll would return at once from now on. The pause keeps the
            // loop from spinning while `gone` does not hold yet.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        // Reached on a timeout or an interrupted poll; the latter goes round again with the time
        // that is left.
        if (std::chrono::steady_clock::now() >= deadline) return false;
    }
}

// A control of a service that holds a lock file: interrogate, or stop as SIGTERM to the
// process holding the lock (through a pidfd, checked to still hold it).
DWORD control_lock_service(const Record& r, DWORD control, SERVICE_STATUS& status) {
    // Filled in before the first return, so a refused control also leaves a complete status
    // behind.
    status = {r.type, SERVICE_STOPPED, 0, 0, 0, 0, 0};
    if (control != SERVICE_CONTROL_STOP && control != SERVICE_CONTROL_INTERROGATE)
        return ERROR_INVALID_SERVICE_CONTROL;
    pid_t holder = lock_holder(r);
    if (!holder) return ERROR_SERVICE_NOT_ACTIVE;
    status.dwCurrentState = SERVICE_RUNNING;
    status.dwControlsAccepted = SERVICE_ACCEPT_STOP;
    if (control == SERVICE_CONTROL_INTERROGATE) return ERROR_SUCCESS;
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, holder, 0));
    if (pidfd < 0) return ERROR_SERVICE_NOT_ACTIVE;  // ended meanwhile
    DWORD rc = ERROR_SUCCESS;
    // The second look must come after the pidfd is open. From then on the descriptor stands for
    // one process, whereas a check made earlier would leave a gap in which the number could pass
    // to another.
    if (lock_holder(r) != holder) rc = ERROR_SERVICE_NOT_ACTIVE;  // the number is another process's now
    else if (::syscall(SYS_pidfd_send_signal, pidfd, SIGTERM, nullptr, 0) != 0) rc = host::win::win32_from_errno(errno);
    if (rc == ERROR_SUCCESS) {
        status.dwCurrentState = SERVICE_STOP_PENDING;
        // Stopped only once the program has ended and the lock is free too (a child may
        // have inherited it); pending when that takes longer than the stop's wait.
        if (wait_ended(pidfd, [&] { return !lock_holder(r); })) {
            status.dwCurrentState = SERVICE_STOPPED;
            status.dwControlsAccepted = 0;
            // Read after the end, when the program can no longer change what it noted. If the wait
            // runs out, the call still succeeds and the status stays at stop pending.
            lock_exit_codes(r, status.dwWin32ExitCode, status.dwServiceSpecificExitCode);
        }
    }
    ::close(pidfd);
    return rc;
}

// A service opened through `h` with all of `need`, and its record.
DWORD open_service(SC_HANDLE h, DWORD need, Record& r) {
    auto o = lookup(h, false);
    if (!o) return ERROR_INVALID_HANDLE;
    // Each bit of `need` must have been granted when the handle was opened; no right is added
    // later.
    if ((o->access & need) != need) return ERROR_ACCESS_DENIED;
    // A handle can outlive its service. Once the record is gone, this gives
    // ERROR_SERVICE_DOES_NOT_EXIST.
    return read_record(o->name, r);
}

// The program of an image path: a Linux path as it is, a Windows path through the drive map
// (a program "X.exe" is the file X, its name matched without case: host/process).
DWORD image_argv(const std::u16string& image_path, std::vector<std::string>& argv) {
    auto args = split_command_line(image_path);
    if (args.empty()) return ERROR_BAD_EXE_FORMAT;
    std::string program;
    // A leading slash marks a Linux path. "/opt/x/svc" -a gives the program /opt/x/svc and the
    // argument -a, while C:\x\svc.exe takes the other branch.
    if (!args[0].empty() && args[0][0] == u'/') {
        program = host::text::to_utf8(args[0]);
    } else {
        std::error_code ec;
        auto lp = host::path::to_linux(host::WinPath(host::process::program_file(args[0])), ec);
        if (ec) return static_cast<DWORD>(ec.value());
        program = lp.str();
    }
    // The program must be an absolute path: launch changes to / before the exec, where a relative
    // one would mean another file.
    if (program.empty() || program[0] != '/') return ERROR_BAD_EXE_FORMAT;
    argv.push_back(program);
    for (std::size_t i = 1; i < args.size(); ++i) argv.push_back(host::text::to_utf8(args[i]));
    return ERROR_SUCCESS;
}

// Starts from a fixed PATH and LANG and lets through only variables with the prefixes below, so
// the rest of the starter's environment does not reach the service.
std::vector<std::string> service_environment() {
    std::vector<std::string> env{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8"};
    for (char** e = environ; e && *e; ++e) {
        std::string_view v(*e);
        if (v.starts_with("HALVO_") || v.starts_with("ASAN_OPTIONS=") || v.starts_with("UBSAN_OPTIONS=") ||
            v.starts_with("LSAN_OPTIONS="))
            env.emplace_back(v);
    }
    env.push_back("HALVO_ROOT=" + host::paths::state_root().string());
    env.push_back("HALVO_INSTALL=" + host::paths::install_dir().string());
    return env;
}

// Starts the program detached (its own session, stdin /dev/null, output appended to
// <log folder>/<name>.service.log) and gives a pidfd of it.
DWORD launch(const Record& r, int& pidfd) {
    std::vector<std::string> argv;
    if (DWORD rc = image_argv(r.image_path, argv); rc != ERROR_SUCCESS) return rc;
    // Root runs a record's program only from where root alone can change it (the record
    // names any path), and runs the very file checked.
    host::fs::RootKeptFile held;
    if (::geteuid() == 0) {
        held = host::fs::open_root_kept(argv[0]);
        if (!held) {
            host::log::error("services", "service " + host::text::to_utf8(r.name) + " not started: " + held.why);
            return held.missing ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DISABLED_BY_POLICY;
        }
    }
    auto env = service_environment();
    // These arrays point into the strings of `argv` and `env`, which must stay unchanged until the
    // exec. They are built before the fork, because in the child of a threaded process an
    // allocation may wait on a heap lock that no thread is left to release.
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);

    std::error_code ec;
    std::filesystem::create_directories(host::paths::log_dir(), ec);
    std::string log = (host::paths::log_dir() / (host::text::to_utf8(r.name) + ".service.log")).string();

    int report[2];  // the grandchild's pid, or the errno of a failed exec
    // Close-on-exec makes success visible: a working exec closes the last write end and the reader
    // sees the end of the pipe, while a failed one sends a message first. This also needs the
    // parent to close its own write end before it waits for that second message.
    if (::pipe2(report, O_CLOEXEC) != 0) return host::win::set_last_error_from_errno();
    pid_t child = ::fork();
    if (child < 0) {
        ::close(report[0]);
        ::close(report[1]);
        return host::win::set_last_error_from_errno();
    }
    if (child == 0) {
        ::close(report[0]);
        ::setsid();
        // The second fork leaves a process that is no session leader and so cannot pick up a
        // controlling terminal. The middle process exits at once, and the service is then not a
        // child that the caller has to reap.
        pid_t grand = ::fork();
        if (grand != 0) {
            // Either the service's pid and 0, or 0 and the errno of the fork.
            int msg[2] = {grand > 0 ? static_cast<int>(grand) : 0, grand > 0 ? 0 : errno};
            (void)!::write(report[1], msg, sizeof msg);
            ::_exit(0);
        }
        // The signal mask and ignored signals survive an exec, so both are reset here. The calls
        // for SIGKILL and SIGSTOP fail and change nothing.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int s = 1; s < NSIG; ++s) ::signal(s, SIG_DFL);
        int in = ::open("/dev/null", O_RDONLY);
        // Appending keeps the output of earlier runs, and O_NOFOLLOW refuses a symbolic link in
        // the log's place. If the log cannot be opened, the output is dropped and the service
        // still starts.
        int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0600);
        if (out < 0) out = ::open("/dev/null", O_WRONLY);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        if (::chdir("/") != 0) ::_exit(127);
        // Both ways to run the program return only on failure, with the error number in `e`.
        int e = 0;
        if (held) {
            e = host::fs::exec_held(held, cargv.data(), cenv.data());
        } else {
            ::execve(cargv[0], cargv.data(), cenv.data());
            e = errno;
        }
        // -1 cannot be mistaken for the first message, whose pid is 0 or above.
        int msg[2] = {-1, e};
        (void)!::write(report[1], msg, sizeof msg);
        ::_exit(127);
    }
    ::close(report[1]);
    int msg[2] = {0, 0};
    ssize_t n = ::read(report[0], msg, sizeof msg);
    int waited = 0;
    // Collects the middle process, which would stay behind as a zombie otherwise.
    while (::waitpid(child, &waited, 0) < 0 && errno == EINTR) {
    }
    // An exec may fail before the middle process has written, and then its -1 and errno arrive
    // first. That case ends here too, with the same error code.
    if (n != sizeof msg || msg[0] <= 0) {
        ::close(report[0]);
        return msg[1] ? host::win::win32_from_errno(msg[1]) : ERROR_SERVICE_NO_THREAD;
    }
    // A second message means the exec failed.
    int msg2[2] = {0, 0};
    pollfd p{report[0], POLLIN, 0};
    // The end of the pipe also wakes poll, but the read then gives 0 bytes, which means the exec
    // worked. Five seconds without either is taken as started.
    if (::poll(&p, 1, 5000) > 0 && ::read(report[0], msg2, sizeof msg2) == sizeof msg2 && msg2[0] == -1) {
        ::close(report[0]);
        return host::win::win32_from_errno(msg2[1]);
    }
    ::close(report[0]);
    // If the process has ended already, this gives -1 while the launch still counts as done.
    // StartServiceW copes with a missing pidfd.
    pidfd = static_cast<int>(::syscall(SYS_pidfd_open, msg[0], 0));
    return ERROR_SUCCESS;
}

}  // namespace scm_cpp

using namespace scm_cpp;

}  // namespace host::services

using namespace host::services;
using namespace host::services::detail;
using namespace host::services::scm_cpp;

SC_HANDLE OpenSCManagerW(LPCWSTR machine, LPCWSTR database, DWORD access) {
    // Only the local machine is served; null or an empty name stands for it.
    if (machine && *machine) return fail_handle(RPC_S_SERVER_UNAVAILABLE);
    if (database && *database && !host::text::equals_nocase(std::u16string_view(database), u"ServicesActive"))
        return fail_handle(ERROR_INVALID_NAME);
    DWORD a = map_manager_generic(access);
    const DWORD open_to_all = SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS |
                              SERVICE_READ_CONTROL;
    // Compared after the generic bits are expanded, so rights hidden in SERVICE_GENERIC_ALL need
    // an administrator as well.
    if ((a & ~open_to_all) && !caller_is_admin()) return fail_handle(ERROR_ACCESS_DENIED);
    auto o = std::make_shared<Object>();
    o->manager = true;
    o->access = a;
    return make_handle(std::move(o));
}

BOOL CloseServiceHandle(SC_HANDLE h) {
    // Drops the table's reference only. A call that has already looked the handle up finishes with
    // its own.
    std::lock_guard lock(g_mutex);
    if (g_handles.erase(reinterpret_cast<std::uintptr_t>(h)) == 0) return fail(ERROR_INVALID_HANDLE);
    return TRUE;
}

SC_HANDLE OpenServiceW(SC_HANDLE scm, LPCWSTR name, DWORD access) {
    auto m = lookup(scm, true);
    if (!m) return fail_handle(ERROR_INVALID_HANDLE);
    if (!name || !valid_name(name)) return fail_handle(ERROR_INVALID_NAME);
    DWORD a = map_service_generic(access);
    // Reading and interrogating are open to any user. A request with one right beyond these is
    // refused as a whole, not cut down.
    const DWORD open_to_all = SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_ENUMERATE_DEPENDENTS |
                              SERVICE_INTERROGATE | SERVICE_READ_CONTROL;
    if ((a & ~open_to_all) && !caller_is_admin()) return fail_handle(ERROR_ACCESS_DENIED);
    Record r;
    if (DWORD rc = read_record(name, r); rc != ERROR_SUCCESS) return fail_handle(rc);
    // A service deleted while it ran whose process has ended without removing its record
    // (it may end right after reporting stopped): the record goes now.
    SERVICE_STATUS_PROCESS st{};
    // The mark is tested first, so that opening an ordinary service does not have to wait for its
    // process to answer.
    if (r.delete_pending && query(r, st) == ERROR_SUCCESS && st.dwCurrentState == SERVICE_STOPPED) {
        if (DWORD rc = delete_record(r.name); rc == ERROR_SUCCESS) remove_unit(r.name);
        return fail_handle(ERROR_SERVICE_DOES_NOT_EXIST);
    }
    auto o = std::make_shared<Object>();
    o->access = a;
    // The name from the record, in the case it was created with, and not the caller's spelling.
    o->name = r.name;
    return make_handle(std::move(o));
}

SC_HANDLE CreateServiceW(SC_HANDLE scm, LPCWSTR name, LPCWSTR display, DWORD access, DWORD type, DWORD start,
                         DWORD error_control, LPCWSTR path, LPCWSTR group, LPDWORD tag, LPCWSTR deps,
                         LPCWSTR start_name, LPCWSTR password) {
    (void)group;
    (void)password;
    auto m = lookup(scm, true);
    if (!m) return fail_handle(ERROR_INVALID_HANDLE);
    // OpenSCManagerW gives this right to administrators only. That is why the access asked for
    // below is granted without another check.
    if (!(m->access & SC_MANAGER_CREATE_SERVICE)) return fail_handle(ERROR_ACCESS_DENIED);
    if (!name || !valid_name(name)) return fail_handle(ERROR_INVALID_NAME);
    // No load-order tags are kept, so a caller that asks for one is refused and not left with an
    // unfilled value.
    if (!path || !*path || tag) return fail_handle(ERROR_INVALID_PARAMETER);
    // The interactive flag is masked for this test only; the record stores the type with it.
    DWORD base = type & ~SERVICE_INTERACTIVE_PROCESS;
    if (base != SERVICE_WIN32_OWN_PROCESS && base != SERVICE_WIN32_SHARE_PROCESS)
        return fail_handle(ERROR_INVALID_PARAMETER);
    // Allows automatic, demand and disabled (2 to 4). The lower values are the boot and system
    // starts of drivers.
    if (start < SERVICE_AUTO_START || start > SERVICE_DISABLED) return fail_handle(ERROR_INVALID_PARAMETER);
    if (error_control > 3) return fail_handle(ERROR_INVALID_PARAMETER);
    for (const char16_t* p = path; *p; ++p)
        if (*p == u'\n' || *p == u'\r') return fail_handle(ERROR_INVALID_PARAMETER);
    Record existing;
    // A service marked for deletion still occupies its name until its record is gone.
    if (read_record(name, existing) == ERROR_SUCCESS)
        return fail_handle(existing.delete_pending ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SERVICE_EXISTS);
    Record r;
    r.name = name;
    r.display_name = display && *display ? display : name;
    r.type = type;
    r.start = start;
    r.error_control = error_control;
    r.image_path = path;
    if (deps)
        for (const char16_t* p = deps; *p; p += host::text::wcslen16(p) + 1) r.depends.emplace_back(p);
    if (start_name && *start_name) r.object_name = start_name;
    if (DWORD rc = write_record(r); rc != ERROR_SUCCESS) return fail_handle(rc);
    // Written after the record, so a failed write leaves no unit file for a service that does not
    // exist.
    write_unit(r);
    auto o = std::make_shared<Object>();
    o->access = map_service_generic(access);
    o->name = r.name;
    return make_handle(std::move(o));
}

BOOL DeleteService(SC_HANDLE h) {
    Record r;
    if (DWORD rc = open_service(h, SERVICE_DELETE_ACCESS, r); rc != ERROR_SUCCESS) return fail(rc);
    if (r.delete_pending) return fail(ERROR_SERVICE_MARKED_FOR_DELETE);
    SERVICE_STATUS_PROCESS st{};
    // A service too busy to answer (it may be ending) is marked, as a running one is.
    if (query(r, st) != ERROR_SUCCESS) st.dwCurrentState = SERVICE_RUNNING;
    if (st.dwCurrentState != SERVICE_STOPPED) {
        // The running service removes its record when it stops.
        r.delete_pending = true;
        if (DWORD rc = write_record(r); rc != ERROR_SUCCESS) return fail(rc);
        // It may have stopped (and looked for the mark) meanwhile: then the record goes now.
        if (query(r, st) != ERROR_SUCCESS || st.dwCurrentState != SERVICE_STOPPED) return TRUE;
        // The service may have removed its own record since the query, so a missing one counts as
        // deleted here. A service found stopped at first has no such excuse, and below the same
        // code is an error.
        DWORD rc = delete_record(r.name);
        if (rc != ERROR_SUCCESS && rc != ERROR_SERVICE_DOES_NOT_EXIST) return fail(rc);
        remove_unit(r.name);
        return TRUE;
    }
    if (DWORD rc = delete_record(r.name); rc != ERROR_SUCCESS) return fail(rc);
    remove_unit(r.name);
    return TRUE;
}

BOOL QueryServiceStatusEx(SC_HANDLE h, DWORD level, LPBYTE buffer, DWORD size, LPDWORD needed) {
    if (level != SC_STATUS_PROCESS_INFO) return fail(ERROR_INVALID_LEVEL);
    if (!needed) return fail(ERROR_INVALID_PARAMETER);
    *needed = sizeof(SERVICE_STATUS_PROCESS);
    // The size has gone out already, so a first call without a buffer learns how much to allocate.
    if (!buffer || size < sizeof(SERVICE_STATUS_PROCESS)) return fail(ERROR_INSUFFICIENT_BUFFER);
    Record r;
    if (DWORD rc = open_service(h, SERVICE_QUERY_STATUS, r); rc != ERROR_SUCCESS) return fail(rc);
    SERVICE_STATUS_PROCESS st{};
    if (DWORD rc = query(r, st); rc != ERROR_SUCCESS) return fail(rc);
    std::memcpy(buffer, &st, sizeof st);
    return TRUE;
}

BOOL QueryServiceStatus(SC_HANDLE h, LPSERVICE_STATUS status) {
    if (!status) return fail(ERROR_INVALID_PARAMETER);
    SERVICE_STATUS_PROCESS st{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(h, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&st), sizeof st, &needed))
        return FALSE;
    // SERVICE_STATUS has the same seven leading fields as the longer struct. Copying its 28 of the
    // 36 bytes drops the pid and the flags.
    std::memcpy(status, &st, sizeof *status);
    return TRUE;
}

BOOL ControlService(SC_HANDLE h, DWORD control, LPSERVICE_STATUS status) {
    DWORD need = 0;
    // Picks the right that the handle must carry. Codes 128 to 255 are the service's own; others
    // not listed are refused before the record is read.
    switch (control) {
        case SERVICE_CONTROL_STOP: need = SERVICE_STOP; break;
        case SERVICE_CONTROL_PAUSE:
        case SERVICE_CONTROL_CONTINUE: need = SERVICE_PAUSE_CONTINUE; break;
        case SERVICE_CONTROL_INTERROGATE: need = SERVICE_INTERROGATE; break;
        default:
            if (control >= 128 && control <= 255) need = SERVICE_USER_DEFINED_CONTROL;
            else return fail(ERROR_INVALID_SERVICE_CONTROL);
    }
    if (!status) return fail(ERROR_INVALID_PARAMETER);
    Record r;
    if (DWORD rc = open_service(h, need, r); rc != ERROR_SUCCESS) return fail(rc);
    // There is no socket to send to: a stop becomes a signal to the lock's holder, and pause,
    // continue and user-defined codes are refused.
    if (!r.lock_file.empty()) {
        DWORD rc = control_lock_service(r, control, *status);
        return rc == ERROR_SUCCESS ? TRUE : fail(rc);
    }
    // A stop answers stopped only once the service's process has ended: its pid is
    // taken before the control and checked against the answer's.
    int pidfd = -1;
    DWORD pid = 0;
    if (control == SERVICE_CONTROL_STOP) {
        SERVICE_STATUS_PROCESS before{};
        // A service stopping itself cannot wait for its own end.
        if (query(r, before) == ERROR_SUCCESS && before.dwCurrentState != SERVICE_STOPPED && before.dwProcessId > 0 &&
            static_cast<pid_t>(before.dwProcessId) != ::getpid()) {
            pid = before.dwProcessId;
            pidfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
        }
    }
    // Closes the pidfd on each return below. It holds a reference, and does nothing when the
    // descriptor is -1.
    struct ClosePidfd {
        int& fd;
        ~ClosePidfd() {
            if (fd >= 0) ::close(fd);
        }
    } close_pidfd{pidfd};
    ControlRequest req{kControlMagic, kOpControl, control, 0};
    ControlReply reply{};
    // With the default stop wait, a stop may take 55 seconds: 5 for the query above, 30 here and
    // 20 for the process to end.
    DWORD rc = call_service(r.name, req, reply, 30000);
    if (rc != ERROR_SUCCESS) {
        *status = {r.type, SERVICE_STOPPED, 0, 0, 0, 0, 0};
        return fail(rc);
    }
    reply.status.dwServiceType = r.type;
    // Without a pidfd there is no process to wait for, and the service's own answer goes back as
    // it came.
    if (control == SERVICE_CONTROL_STOP && reply.result == ERROR_SUCCESS && pidfd >= 0) {
        // The answer names the process that took the control: the one the pidfd holds.
        if (reply.status.dwProcessId == pid && wait_ended(pidfd, [] { return true; })) {
            reply.status.dwCurrentState = SERVICE_STOPPED;
            reply.status.dwControlsAccepted = 0;
            // Checkpoint and wait hint describe a pending change and mean nothing once the service
            // has stopped.
            reply.status.dwCheckPoint = reply.status.dwWaitHint = 0;
        } else {
            // Another process answered or the wait ran out. Even an answer of "stopped" is turned
            // into pending, so the caller goes on asking.
            reply.status.dwCurrentState = SERVICE_STOP_PENDING;
        }
    }
    std::memcpy(status, &reply.status, sizeof *status);
    // rc told whether the exchange worked, this is what the service made of the control. The
    // status is filled in before a refusal is returned.
    if (reply.result != ERROR_SUCCESS) return fail(reply.result);
    return TRUE;
}

void host::services::detail::apply_moves_held_for_reboot() {
    if (::geteuid() != 0) return;
    auto r = host::fs::apply_pending_moves();
    // Logged only when there was something to move, so an ordinary start adds no line.
    if (r.applied || r.failed)
        host::log::info("services", "moves held until reboot: " + std::to_string(r.applied) + " done, " +
                                        std::to_string(r.failed) + " failed");
}

BOOL StartServiceW(SC_HANDLE h, DWORD argc, LPCWSTR* argv) {
    (void)argc;
    (void)argv;
    Record r;
    if (DWORD rc = open_service(h, SERVICE_START, r); rc != ERROR_SUCCESS) return fail(rc);
    if (r.delete_pending) return fail(ERROR_SERVICE_MARKED_FOR_DELETE);
    if (r.start == SERVICE_DISABLED) return fail(ERROR_SERVICE_DISABLED);
    SERVICE_STATUS_PROCESS st{};
    if (DWORD rc = query(r, st); rc != ERROR_SUCCESS) return fail(rc);
    // Anything but stopped counts as running, a pending stop included; the caller has to wait for
    // its end.
    if (st.dwCurrentState != SERVICE_STOPPED) return fail(ERROR_SERVICE_ALREADY_RUNNING);
    // Done while the service is still stopped and before the launch, so the new process starts
    // with the moves already carried out.
    detail::apply_moves_held_for_reboot();
    int pidfd = -1;
    if (DWORD rc = launch(r, pidfd); rc != ERROR_SUCCESS) return fail(rc);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(start_timeout_ms());
    // Stands unless the loop finds the service reachable or its process ended.
    DWORD result = ERROR_SERVICE_REQUEST_TIMEOUT;
    while (std::chrono::steady_clock::now() < deadline) {
        ControlRequest req{kControlMagic, kOpQuery, 0, 0};
        ControlReply reply{};
        // Any successful answer will do, whatever state it reports, so a service that is still
        // starting counts as started. With a lock file, holding the lock is the sign.
        if (r.lock_file.empty() ? call_service(r.name, req, reply, 1000) == ERROR_SUCCESS : lock_holder(r) != 0) {
            result = ERROR_SUCCESS;
            break;
        }
        if (pidfd >= 0) {
            pollfd p{pidfd, POLLIN, 0};
            // Serves as the 20 ms pause between two tries and notices an early end. The program
            // must stay in the process that was launched: if it forks into the background and
            // exits before it can be reached, the start fails.
            if (::poll(&p, 1, 20) > 0) {
                result = ERROR_PROCESS_ABORTED;
                break;
            }
        } else {
            // Without a pidfd an early end goes unseen, and the loop runs until the service
            // answers or the time is up.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    if (pidfd >= 0) ::close(pidfd);
    if (result != ERROR_SUCCESS) return fail(result);
    return TRUE;
}

BOOL QueryServiceConfigW(SC_HANDLE h, LPQUERY_SERVICE_CONFIGW config, DWORD size, LPDWORD needed) {
    if (!needed) return fail(ERROR_INVALID_PARAMETER);
    Record r;
    if (DWORD rc = open_service(h, SERVICE_QUERY_CONFIG, r); rc != ERROR_SUCCESS) return fail(rc);
    std::u16string deps;
    for (const auto& d : r.depends) {
        deps += d;
        deps += u'\0';
    }
    // Closes the list: one name A becomes "A\0\0", and no names give a single zero.
    deps += u'\0';
    const std::u16string* strings[] = {&r.image_path, &r.object_name,
                                       r.display_name.empty() ? &r.name : &r.display_name};
    // Must match the copies made below. Image "/a", account "LocalSystem", name "S" and no
    // dependencies need 3 + 12 + 2 characters, plus 1 for the list and 1 for the group: 19, or 38
    // bytes after the struct.
    std::size_t chars = deps.size() + 1;  // the empty load-order group
    for (auto* s : strings) chars += s->size() + 1;
    DWORD total = static_cast<DWORD>(sizeof(QUERY_SERVICE_CONFIGW) + chars * 2);
    *needed = total;
    if (!config || size < total) return fail(ERROR_INSUFFICIENT_BUFFER);
    auto* p = reinterpret_cast<char16_t*>(reinterpret_cast<BYTE*>(config) + sizeof(QUERY_SERVICE_CONFIGW));
    // Copies one string with its terminator, moves `p` behind it and returns where it starts. The
    // pointers in the struct lead into the caller's own buffer, which is thus all there is to
    // free.
    auto put = [&](std::u16string_view s) {
        char16_t* at = p;
        std::memcpy(p, s.data(), s.size() * 2);
        p += s.size();
        *p++ = u'\0';
        return at;
    };
    config->dwServiceType = r.type;
    config->dwStartType = r.start;
    config->dwErrorControl = r.error_control;
    config->lpBinaryPathName = put(r.image_path);
    config->lpLoadOrderGroup = put(u"");
    config->dwTagId = 0;
    config->lpDependencies = p;
    // Copied as one block, since the list carries its own zeros, inner ones included.
    std::memcpy(p, deps.data(), deps.size() * 2);
    p += deps.size();
    config->lpServiceStartName = put(r.object_name);
    // The same pointer that was measured above, so the choice between display name and name cannot
    // differ between sizing and copying.
    config->lpDisplayName = put(*strings[2]);
    return TRUE;
}

BOOL ChangeServiceConfigW(SC_HANDLE h, DWORD type, DWORD start, DWORD error_control, LPCWSTR path, LPCWSTR group,
                          LPDWORD tag, LPCWSTR deps, LPCWSTR start_name, LPCWSTR password, LPCWSTR display) {
    (void)group;
    (void)password;
    // Changes gather in this local record and are written together at the end, so a bad argument
    // found late leaves the stored service as it was. SERVICE_NO_CHANGE or a null pointer keeps a
    // setting.
    Record r;
    if (DWORD rc = open_service(h, SERVICE_CHANGE_CONFIG, r); rc != ERROR_SUCCESS) return fail(rc);
    if (r.delete_pending) return fail(ERROR_SERVICE_MARKED_FOR_DELETE);
    if (tag) return fail(ERROR_INVALID_PARAMETER);
    if (type != SERVICE_NO_CHANGE) {
        DWORD base = type & ~SERVICE_INTERACTIVE_PROCESS;
        if (base != SERVICE_WIN32_OWN_PROCESS && base != SERVICE_WIN32_SHARE_PROCESS)
            return fail(ERROR_INVALID_PARAMETER);
        r.type = type;
    }
    if (start != SERVICE_NO_CHANGE) {
        if (start < SERVICE_AUTO_START || start > SERVICE_DISABLED) return fail(ERROR_INVALID_PARAMETER);
        r.start = start;
    }
    if (error_control != SERVICE_NO_CHANGE) {
        if (error_control > 3) return fail(ERROR_INVALID_PARAMETER);
        r.error_control = error_control;
    }
    if (path) {
        if (!*path) return fail(ERROR_INVALID_PARAMETER);
        for (const char16_t* p = path; *p; ++p)
            if (*p == u'\n' || *p == u'\r') return fail(ERROR_INVALID_PARAMETER);
        r.image_path = path;
    }
    // Null keeps the dependencies, an empty list removes them.
    if (deps) {
        r.depends.clear();
        for (const char16_t* p = deps; *p; p += host::text::wcslen16(p) + 1) r.depends.emplace_back(p);
    }
    // For the account and the display name an empty string also means no change.
    if (start_name && *start_name) r.object_name = start_name;
    if (display && *display) r.display_name = display;
    if (DWORD rc = write_record(r); rc != ERROR_SUCCESS) return fail(rc);
    write_unit(r);
    return TRUE;
}

BOOL ChangeServiceConfig2W(SC_HANDLE h, DWORD level, LPVOID info) {
    Record r;
    if (DWORD rc = open_service(h, SERVICE_CHANGE_CONFIG, r); rc != ERROR_SUCCESS) return fail(rc);
    if (!info) return fail(ERROR_INVALID_PARAMETER);
    if (level == SERVICE_CONFIG_DESCRIPTION) {
        auto* d = static_cast<SERVICE_DESCRIPTIONW*>(info);
        // Null leaves the description, an empty text deletes it.
        if (d->lpDescription) r.description = d->lpDescription;
    } else if (level == SERVICE_CONFIG_FAILURE_ACTIONS) {
        auto* f = static_cast<SERVICE_FAILURE_ACTIONSW*>(info);
        // The same limit as in decode_actions, which would ignore a longer list when the record is
        // read back.
        if (f->cActions > 64 || (f->cActions && !f->lpsaActions)) return fail(ERROR_INVALID_PARAMETER);
        // A null array leaves period and actions alone. An array given with a count of 0 clears
        // the actions and still sets the period.
        if (f->lpsaActions) {
            r.reset_period = f->dwResetPeriod;
            r.actions.assign(f->lpsaActions, f->lpsaActions + f->cActions);
        }
    } else {
        return fail(ERROR_INVALID_LEVEL);
    }
    if (DWORD rc = write_record(r); rc != ERROR_SUCCESS) return fail(rc);
    write_unit(r);
    return TRUE;
}

BOOL HalvoSetServiceStartupProfile(SC_HANDLE h, DWORD profile) {
    Record r;
    if (DWORD rc = open_service(h, SERVICE_CHANGE_CONFIG, r); rc != ERROR_SUCCESS) return fail(rc);
    // Changes the profile only; the Windows start type in the record stays as it is.
    r.profile = profile;
    if (DWORD rc = write_record(r); rc != ERROR_SUCCESS) return fail(rc);
    return TRUE;
}

BOOL HalvoSetServiceLockFile(SC_HANDLE h, LPCWSTR file_name) {
    // Null or an empty name takes the lock file off the record, and the service is then reached
    // through its control socket again.
    std::u16string name = file_name ? file_name : u"";
    // lock_holder joins the name to the run-time folder, so it must name an entry directly in
    // there.
    if (name == u"." || name == u".." || name.find_first_of(u"/\\") != std::u16string::npos ||
        name.find(u'\0') != std::u16string::npos)
        return fail(ERROR_INVALID_PARAMETER);
    Record r;
    if (DWORD rc = open_service(h, SERVICE_CHANGE_CONFIG, r); rc != ERROR_SUCCESS) return fail(rc);
    r.lock_file = std::move(name);
    if (DWORD rc = write_record(r); rc != ERROR_SUCCESS) return fail(rc);
    return TRUE;
}

BOOL HalvoGetServiceStartupProfile(SC_HANDLE h, DWORD* profile) {
    if (!profile) return fail(ERROR_INVALID_PARAMETER);
    Record r;
    if (DWORD rc = open_service(h, SERVICE_QUERY_CONFIG, r); rc != ERROR_SUCCESS) return fail(rc);
    // Tells a service without a profile from one that has a number stored.
    if (!r.profile) return fail(ERROR_FILE_NOT_FOUND);
    *profile = *r.profile;
    return TRUE;
}

namespace host::services {

const char* state_name(DWORD state) {
    switch (state) {
        case 1: return "SERVICE_STOPPED";
        case 2: return "SERVICE_START_PENDING";
        case 3: return "SERVICE_STOP_PENDING";
        case 4: return "SERVICE_RUNNING";
        case 5: return "SERVICE_CONTINUE_PENDING";
        case 6: return "SERVICE_PAUSE_PENDING";
        case 7: return "SERVICE_PAUSED";
        default: return "UNKNOWN";
    }
}

namespace {
// A wait in milliseconds from the environment (1 ms .. 10 min), else the default.
int env_ms(const char* name, int fallback) {
    if (const char* v = ::getenv(name)) {
        char* end = nullptr;
        long n = std::strtol(v, &end, 10);
        // The whole text must be a number in range. "30s" stops at the s, empty text gives 0, and
        // a number too large for long comes back as the largest long; each of them yields the
        // default.
        if (end && *end == '\0' && n > 0 && n <= 600000) return static_cast<int>(n);
    }
    return fallback;
}
}  // namespace

// The environment is read on each call, so a changed value applies from the next start or stop on.
int start_timeout_ms() { return env_ms("HALVO_SERVICE_START_TIMEOUT_MS", 30000); }
int stop_timeout_ms() { return env_ms("HALVO_SERVICE_STOP_TIMEOUT_MS", 20000); }

}  // namespace host::services
