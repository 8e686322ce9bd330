// Process handles on pidfd, thread handles, and what each thread leaves behind when it
// ends (abandoned mutexes, a signalled thread object).
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "host/sync/internal.h"

namespace host::sync {
namespace {

// Wraps processes and threads as waitable handle-table objects and keeps the per-thread records
// they rely on. A process object watches a pidfd and settles its exit code when that descriptor
// turns readable, while a thread object is signalled by the ending thread itself. Each thread owns
// one thread-local state with the mutexes it holds, its thread object and its wake descriptor, and
// the destructor of that state is what abandons the mutexes and signals the object. CreateThread
// and the new thread meet twice: over the thread id, which the creator waits for, and over the
// suspend count, which holds back the start routine.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfd_send_signal(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

// The exit status of a zombie that is not our child, from /proc (field 52 of stat).
bool zombie_exit_status(pid_t pid, int& status) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return false;
    buf[n] = 0;
    // The command name may hold spaces and parentheses: fields start after the last ')'.
    char* p = std::strrchr(buf, ')');
    if (!p || p[1] != ' ' || p[2] != 'Z') return false;
    int field = 2;  // p[2] is field 3, the state
    for (char* q = p + 2; *q; ++q) {
        if (*q != ' ') continue;
        if (++field == 52) {
            status = static_cast<int>(std::strtol(q + 1, nullptr, 10));
            return true;
        }
    }
    return false;
}

// Folds a wait status into one Windows-style code: a normal exit keeps its 0-255 value, and death
// by signal becomes 128 plus the signal number, so SIGKILL (9) gives 137.
DWORD code_from_status(int status) {
    if (WIFEXITED(status)) return static_cast<DWORD>(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return 128u + static_cast<DWORD>(WTERMSIG(status));
    return 0;
}

// What a thread leaves behind when it ends.
struct ThreadState {
    // Weak, so that being listed here does not keep a mutex alive once its last handle is closed.
    std::vector<std::weak_ptr<Mutex>> owned;
    std::shared_ptr<ThreadObject> self;
    Fd wake;
    // Kept because abandon() compares it with the mutex's owner; 0 means thread_state() has not
    // filled it in yet.
    pid_t tid = 0;

    ~ThreadState() {
        // Mutexes are abandoned before the thread object is signalled, so whoever wakes on the
        // thread's end finds them already free. abandon() ignores a mutex that this thread no
        // longer owns.
        for (auto& w : owned)
            if (auto m = w.lock()) m->abandon(tid);
        if (self) self->finish(self->returned_code);
    }
};

ThreadState& thread_state() {
    thread_local ThreadState state;
    if (state.tid == 0) state.tid = current_thread_id();
    return state;
}

}  // namespace

// ProcessObject

bool ProcessObject::signalled_locked() {
    // A pidfd polls readable once its process has ended. The result is latched in ended_, so later
    // calls skip the poll.
    if (!ended_ && readable_now(pidfd_.get())) {
        ended_ = true;
        // Learn the status at once, before anyone reaps the child.
        learn_exit_code_locked();
    }
    return ended_;
}

// Needs mutex_ held. When no status can be had, known_ stays false and exit_code() tries again on
// its next call.
void ProcessObject::learn_exit_code_locked() {
    siginfo_t info{};
    // WNOWAIT leaves the child waitable, so whoever is meant to reap it still can. With WNOHANG
    // the call also succeeds when nothing has ended, and only a nonzero si_pid tells the two
    // apart. It fails for a process that is not our child.
    if (::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info,
                 WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid != 0) {
        known_ = true;
        // For anything but CLD_EXITED, si_status holds the signal number, so this matches the
        // mapping in code_from_status().
        code_ = info.si_code == CLD_EXITED ? static_cast<DWORD>(info.si_status)
                                           : 128u + static_cast<DWORD>(info.si_status);
        return;
    }
    int status;
    if (zombie_exit_status(pid_, status)) {
        known_ = true;
        code_ = code_from_status(status);
    }
}

DWORD ProcessObject::exit_code() {
    std::lock_guard lock(mutex_);
    // Polls by itself, so the code is right even if nobody ever waited on the handle.
    if (!signalled_locked()) return STILL_ACTIVE;
    if (!known_) learn_exit_code_locked();
    // An ended process whose status could not be learned reports 0, not STILL_ACTIVE, so that
    // callers polling for the end do not loop forever.
    return known_ ? code_ : 0;
}

// ThreadObject

ThreadObject::ThreadObject(pid_t tid) : tid_(tid) {}

// Publishes the id to wait_for_tid(). The release store pairs with its acquire load, so what the
// thread did before this call is visible to the creator.
void ThreadObject::set_tid(pid_t tid) {
    tid_.store(tid, std::memory_order_release);
    tid_.notify_all();
}

// Blocks while the id is 0, which is why an object for a thread yet to start must be constructed
// with 0.
pid_t ThreadObject::wait_for_tid() {
    tid_.wait(0, std::memory_order_acquire);
    return tid_.load(std::memory_order_acquire);
}

DWORD ThreadObject::exit_code() {
    std::lock_guard lock(mutex_);
    return ended_ ? code_ : STILL_ACTIVE;
}

void ThreadObject::finish(DWORD code) {
    std::lock_guard lock(mutex_);
    // The first call fixes the code; later ones change nothing.
    if (ended_) return;
    ended_ = true;
    code_ = code;
    flag_.raise();
}

// Per-thread state

void note_mutex_owned(const std::shared_ptr<Mutex>& m) {
    auto& s = thread_state();
    for (auto& w : s.owned)
        if (w.lock() == m) return;
    std::erase_if(s.owned, [](const std::weak_ptr<Mutex>& w) { return w.expired(); });
    s.owned.push_back(m);
}

void note_mutex_released(const Mutex* m) {
    auto& s = thread_state();
    std::erase_if(s.owned, [m](const std::weak_ptr<Mutex>& w) {
        auto l = w.lock();
        return !l || l.get() == m;
    });
}

std::shared_ptr<ThreadObject> current_thread_object() {
    auto& s = thread_state();
    // Made on first use for threads that CreateThread did not start; those it did start have
    // theirs set by thread_main().
    if (!s.self) {
        auto t = std::make_shared<ThreadObject>(s.tid);
        if (!t->ok()) {
            host::win::set_last_error_from_errno();
            return nullptr;
        }
        // A thread we did not start ends without a code we could learn.
        t->returned_code = 0;
        s.self = std::move(t);
    }
    return s.self;
}

void set_current_thread_object(std::shared_ptr<ThreadObject> t) { thread_state().self = std::move(t); }

// One eventfd per thread, made on first use and closed with the thread state, so callers borrow it
// and must not close it. The result is -1 if it could not be made.
int current_wake_fd() {
    auto& s = thread_state();
    if (!s.wake) s.wake = Fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    return s.wake.get();
}

std::shared_ptr<ProcessObject> current_process_object() {
    static std::mutex m;
    static std::shared_ptr<ProcessObject>* self = nullptr;  // never destroyed
    static pid_t self_pid = 0;
    std::lock_guard lock(m);
    // After a fork the child inherits the parent's object, whose pidfd refers to the parent. The
    // pid comparison notices this and makes a new one.
    if (!self || self_pid != getpid()) {
        int fd = pidfd_open(getpid());
        if (fd < 0) {
            host::win::set_last_error_from_errno();
            return nullptr;
        }
        if (!self) self = new std::shared_ptr<ProcessObject>;
        *self = std::make_shared<ProcessObject>(fd, getpid());
        self_pid = getpid();
    }
    return *self;
}

// Takes over pidfd even on failure: a bad pid closes it here, so the caller must not close it
// again.
HANDLE make_process_handle(int pidfd, pid_t pid, ACCESS_MASK access) {
    if (pidfd < 0 || pid <= 0) {
        if (pidfd >= 0) ::close(pidfd);
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return make_handle(std::make_shared<ProcessObject>(pidfd, pid), access);
}

// The descriptor returned is a close-on-exec duplicate that belongs to the caller and outlives the
// handle. On failure the result is -1 and *pid is untouched.
int dup_process_pidfd(HANDLE h, ACCESS_MASK required, pid_t* pid) {
    auto p = object_from_handle<ProcessObject>(h, required);
    if (!p) return -1;
    int fd = ::fcntl(p->pidfd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        host::win::set_last_error_from_errno();
        return -1;
    }
    if (pid) *pid = p->pid();
    return fd;
}

}  // namespace host::sync

using namespace host::sync;

HANDLE OpenProcess(ACCESS_MASK access, BOOL inherit, DWORD pid) {
    // A value above INT_MAX would turn negative as a pid_t.
    if (pid == 0 || pid > static_cast<DWORD>(INT_MAX)) {
        // 0 is the idle process on Windows, which cannot be opened.
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    int fd = pidfd_open(static_cast<pid_t>(pid));
    if (fd < 0) {
        SetLastError(errno == ESRCH ? ERROR_INVALID_PARAMETER : host::win::win32_from_errno(errno));
        return nullptr;
    }
    // Rights beyond waiting and limited queries need the right to signal the process (root,
    // or the same user): the nearest Linux has to the process's security descriptor.
    constexpr ACCESS_MASK open_to_all = SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION;
    // Signal 0 delivers nothing and only runs the permission check. Just EPERM refuses: a process
    // that ended in the meantime can still be opened. SYNCHRONIZE alone skips the probe, while
    // adding PROCESS_TERMINATE triggers it.
    if ((access & ~open_to_all) != 0 && pidfd_send_signal(fd, 0) != 0 && errno == EPERM) {
        ::close(fd);
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    // Query-information implies its limited form.
    if (access & PROCESS_QUERY_INFORMATION) access |= PROCESS_QUERY_LIMITED_INFORMATION;
    return make_handle(std::make_shared<ProcessObject>(fd, static_cast<pid_t>(pid)), access,
                       inherit ? HANDLE_FLAG_INHERIT : 0);
}

namespace {
// Shared by the process and thread queries. An object that is still running is a success too, with
// STILL_ACTIVE as the code.
template <typename T>
BOOL query_exit_code(HANDLE h, ACCESS_MASK right, DWORD* exit_code) {
    if (!exit_code) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto obj = object_from_handle<T>(h, right);
    if (!obj) return FALSE;
    *exit_code = obj->exit_code();
    return TRUE;
}
}  // namespace

BOOL GetExitCodeProcess(HANDLE h, DWORD* exit_code) {
    return query_exit_code<ProcessObject>(h, PROCESS_QUERY_LIMITED_INFORMATION, exit_code);
}

DWORD GetProcessId(HANDLE h) {
    auto p = object_from_handle<ProcessObject>(h, PROCESS_QUERY_LIMITED_INFORMATION);
    return p ? static_cast<DWORD>(p->pid()) : 0;
}

HANDLE GetCurrentProcess() { return current_process_pseudo(); }
DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }
HANDLE GetCurrentThread() { return current_thread_pseudo(); }
DWORD GetCurrentThreadId() { return static_cast<DWORD>(current_thread_id()); }

namespace {

// Carries the arguments to the new thread, which frees it; CreateThread frees it only when the
// thread could not be started.
struct ThreadStart {
    std::shared_ptr<ThreadObject> obj;
    LPTHREAD_START_ROUTINE start;
    LPVOID param;
};

void* thread_main(void* arg) {
    std::unique_ptr<ThreadStart> s(static_cast<ThreadStart*>(arg));
    // The thread state is made first so that it goes last: the thread object is signalled
    // after every other thread-local object of the thread is gone.
    set_current_thread_object(s->obj);
    apc::attach();  // before the id is known: QueueUserAPC finds the queue then
    // Comes before the suspend wait, since CreateThread blocks until the id is known and would
    // otherwise never return for a suspended thread.
    s->obj->set_tid(current_thread_id());
    auto& count = s->obj->suspend_count;
    // wait(c) sleeps while the count still equals c, and the loop rereads it after waking, so the
    // start routine runs only once the count is 0.
    for (auto c = count.load(); c != 0; c = count.load()) count.wait(c);
    // Only stored here; the thread state's destructor hands it to finish(), which makes it visible
    // to exit_code().
    s->obj->returned_code = s->start(s->param);
    return nullptr;
}

}  // namespace

HANDLE CreateThread(SECURITY_ATTRIBUTES* sa, SIZE_T stack_size, LPTHREAD_START_ROUTINE start, LPVOID param,
                    DWORD flags, DWORD* thread_id) {
    if (!start) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto obj = std::make_shared<ThreadObject>(0);
    if (!obj->ok()) {
        host::win::set_last_error_from_errno();
        return nullptr;
    }
    if (flags & CREATE_SUSPENDED) obj->suspend_count = 1;
    // The handle is made before the thread, so a failure here leaves no running thread to undo.
    HANDLE h = make_handle(obj, THREAD_ALL_ACCESS, handle_flags(sa));
    if (!h) return nullptr;

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Nobody joins these threads; their end is observed through the ThreadObject.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (stack_size != 0) {
        SIZE_T page = static_cast<SIZE_T>(::sysconf(_SC_PAGESIZE));
        SIZE_T size = std::max<SIZE_T>(stack_size, PTHREAD_STACK_MIN);
        // Rounds up to whole pages: with 4096-byte pages, a size of 100000 becomes 25 pages, or
        // 102400. A stack_size of 0 keeps the pthread default.
        pthread_attr_setstacksize(&attr, (size + page - 1) / page * page);
    }
    auto* s = new ThreadStart{obj, start, param};
    pthread_t t;
    int err = pthread_create(&t, &attr, thread_main, s);
    pthread_attr_destroy(&attr);
    if (err != 0) {
        delete s;
        CloseHandle(h);
        // pthread_create returns its error instead of setting errno.
        SetLastError(host::win::win32_from_errno(err));
        return nullptr;
    }
    pid_t tid = obj->wait_for_tid();
    if (thread_id) *thread_id = static_cast<DWORD>(tid);
    return h;
}

DWORD ResumeThread(HANDLE h) {
    auto t = object_from_handle<ThreadObject>(h, THREAD_SUSPEND_RESUME);
    if (!t) return static_cast<DWORD>(-1);
    auto c = t->suspend_count.load();
    // A failed exchange reloads c, so the count never drops below 0 and c ends as the count before
    // this call.
    while (c != 0 && !t->suspend_count.compare_exchange_weak(c, c - 1)) {
    }
    // Only the step from 1 to 0 wakes the thread; going from 2 to 1 leaves it asleep, as it has
    // nothing to do yet.
    if (c == 1) t->suspend_count.notify_all();
    return c;
}

BOOL GetExitCodeThread(HANDLE h, DWORD* exit_code) {
    return query_exit_code<ThreadObject>(h, THREAD_QUERY_LIMITED_INFORMATION, exit_code);
}

DWORD GetThreadId(HANDLE h) {
    auto t = object_from_handle<ThreadObject>(h, THREAD_QUERY_LIMITED_INFORMATION);
    return t ? static_cast<DWORD>(t->tid()) : 0;
}
