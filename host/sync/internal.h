// The objects of host/sync and the pieces the source files share. Not for other folders.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/sync/object.h"
#include "host/sync/shared_event.h"
#include "host/sync/sync.h"

namespace host::sync {

// A descriptor owned by one object.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd();
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// A non-blocking eventfd that mirrors one boolean state: readable while set.
class Flag {
public:
    Flag();  // fd() < 0 when no eventfd could be made
    int fd() const { return fd_.get(); }
    void raise();  // make readable
    void lower();  // drain
private:
    Fd fd_;
};

// Whether a descriptor is readable now.
bool readable_now(int fd);

// An epoll descriptor readable when any of `fds` is; none when it cannot be made.
Fd epoll_over(std::initializer_list<int> fds);

// Threads waiting on an event, so that PulseEvent can reach them.
struct PulseWaiter {
    int wake_fd = -1;                       // the waiting thread's wake-up eventfd
    std::atomic<std::uint64_t> pulsed{0};   // bit i: the object at index i was pulsed
};

// An object a PulseEvent reaches: waits that sleep on it register with it.
class PulseTarget {
public:
    virtual void add_waiter(PulseWaiter* w, unsigned index) = 0;
    virtual void remove_waiter(PulseWaiter* w) = 0;

protected:
    ~PulseTarget() = default;
};

class Event final : public KernelObject, public PulseTarget {
public:
    Event(bool manual, bool initial);
    std::string_view type_name() const override { return "Event"; }
    int wait_fd() const override { return flag_.fd(); }
    bool signalled_locked() override { return set_; }
    bool acquire_locked() override;
    bool ok() const { return flag_.fd() >= 0; }

    void set();
    void reset();
    void pulse();
    void add_waiter(PulseWaiter* w, unsigned index) override;
    void remove_waiter(PulseWaiter* w) override;

private:
    struct Registration {
        PulseWaiter* waiter;
        unsigned index;
    };
    const bool manual_;
    bool set_ = false;
    Flag flag_;
    std::vector<Registration> waiters_;
};

// A "Global\" event (host/sync/shared_event.h): the file holds the state; inotify on it
// and a flag of ours (raised while we saw it set) make the wait descriptor.
class SharedEvent final : public KernelObject, public PulseTarget {
public:
    explicit SharedEvent(std::unique_ptr<SharedEventFile> file);
    std::string_view type_name() const override { return "Event"; }
    int wait_fd() const override { return epoll_.get(); }
    bool signalled_locked() override;
    bool acquire_locked() override;
    void on_last_handle_closed() override;
    bool ok() const { return epoll_ && inotify_ && flag_.fd() >= 0; }
    SharedEventFile& file() { return *file_; }

    void add_waiter(PulseWaiter* w, unsigned index) override;
    void remove_waiter(PulseWaiter* w) override;

private:
    struct Registration {
        PulseWaiter* waiter;
        unsigned index;
        std::uint64_t seen;  // pulses when it registered
    };
    void deliver_pulses_locked();
    std::unique_ptr<SharedEventFile> file_;
    Fd inotify_;
    Flag flag_;
    Fd epoll_;
    bool taken_ = false;  // an auto-reset signal taken from the file, not yet handed to a waiter
    std::uint64_t pulses_seen_ = 0;
    std::vector<Registration> waiters_;
};

class Mutex final : public KernelObject {
public:
    explicit Mutex(bool owned_by_caller);
    // A "Global\" mutex: ownership goes between processes through the file; within this
    // process it belongs to a thread as for any mutex.
    Mutex(std::unique_ptr<SharedMutexFile> file, bool owned_by_caller);
    std::string_view type_name() const override { return "Mutex"; }
    int wait_fd() const override { return file_ ? epoll_.get() : flag_.fd(); }
    bool signalled_locked() override;
    bool acquire_locked() override;
    void on_last_handle_closed() override;
    bool ok() const { return flag_.fd() >= 0 && (!file_ || (inotify_ && epoll_)); }

    // ERROR_SUCCESS or ERROR_NOT_OWNER.
    DWORD release();
    // The owner thread ended while owning the mutex.
    void abandon(pid_t owner);

private:
    // Follows the process that owns the file, so that its death wakes our waiters; false
    // when that process could not be watched.
    bool watch_owner_locked();
    pid_t owner_ = 0;
    std::uint32_t depth_ = 0;
    bool abandoned_ = false;
    Flag flag_;
    std::unique_ptr<SharedMutexFile> file_;
    bool file_held_ = false;  // this process owns the file (a thread here owns it, or is about to)
    Fd inotify_;
    Fd epoll_;
    Fd owner_fd_;  // pidfd of the owning process, in epoll_
    pid_t watched_ = 0;
};

class Semaphore final : public KernelObject {
public:
    Semaphore(LONG initial, LONG maximum);
    std::string_view type_name() const override { return "Semaphore"; }
    int wait_fd() const override { return flag_.fd(); }
    bool signalled_locked() override { return count_ > 0; }
    bool acquire_locked() override;
    bool ok() const { return flag_.fd() >= 0; }

    // ERROR_SUCCESS or ERROR_TOO_MANY_POSTS (nothing released).
    DWORD release(LONG n, LONG* previous);

private:
    LONG count_;
    const LONG maximum_;
    Flag flag_;
};

class WaitableTimer final : public KernelObject {
public:
    explicit WaitableTimer(bool manual);
    std::string_view type_name() const override { return "WaitableTimer"; }
    int wait_fd() const override { return epoll_.get(); }
    bool signalled_locked() override;
    bool acquire_locked() override;
    bool ok() const { return epoll_ && relative_ && absolute_; }

    // due: as SetWaitableTimer's (negative relative, positive absolute FILETIME). A
    // completion routine is run by the arming thread's alertable waits (apc.cpp).
    DWORD set(LONGLONG due, LONG period_ms, PTIMERAPCROUTINE completion = nullptr, LPVOID arg = nullptr);
    DWORD cancel();
    void on_last_handle_closed() override;

    // The completion side: a second pair of timerfds armed like the first, read only by
    // the arming thread, so the timer's own signalled state is left alone.
    int apc_fd() const { return apc_epoll_.get(); }
    // Takes one due completion: true with its routine and argument.
    bool take_completion(PTIMERAPCROUTINE& routine, LPVOID& arg);

private:
    const bool manual_;
    Fd relative_;  // CLOCK_BOOTTIME
    Fd absolute_;  // CLOCK_REALTIME, TFD_TIMER_ABSTIME
    Fd epoll_;     // readable when either is
    Fd apc_relative_, apc_absolute_, apc_epoll_;
    PTIMERAPCROUTINE completion_ = nullptr;
    LPVOID completion_arg_ = nullptr;
    pid_t arming_tid_ = 0;  // only that thread runs the routine
    std::mutex completion_mutex_;
};

// The calling thread's asynchronous procedure calls: those QueueUserAPC queued to it and
// the completion routines of the timers it armed. Both run only in its alertable waits.
namespace apc {
// Runs what is due now; true when anything ran.
bool run_due();
// The descriptors an alertable wait of this thread polls besides its objects.
void poll_fds(std::vector<int>& fds);
// Makes the calling thread's queue reachable by QueueUserAPC (threads of CreateThread
// from their start, others from their first alertable wait or APC).
void attach();
// The calling thread armed `timer` with a completion routine.
void arm(const std::shared_ptr<WaitableTimer>& timer);
}  // namespace apc

class ProcessObject final : public KernelObject {
public:
    ProcessObject(int pidfd, pid_t pid) : pidfd_(pidfd), pid_(pid) {}
    std::string_view type_name() const override { return "Process"; }
    int wait_fd() const override { return pidfd_.get(); }
    bool signalled_locked() override;
    pid_t pid() const { return pid_; }
    int pidfd() const { return pidfd_.get(); }
    // STILL_ACTIVE while running; else the exit status where it can be known.
    DWORD exit_code();

private:
    void learn_exit_code_locked();
    Fd pidfd_;
    const pid_t pid_;
    bool ended_ = false;
    bool known_ = false;
    DWORD code_ = 0;
};

class ThreadObject final : public KernelObject {
public:
    explicit ThreadObject(pid_t tid);
    std::string_view type_name() const override { return "Thread"; }
    int wait_fd() const override { return flag_.fd(); }
    bool signalled_locked() override { return ended_; }
    bool ok() const { return flag_.fd() >= 0; }

    pid_t tid() const { return tid_.load(std::memory_order_acquire); }
    void set_tid(pid_t tid);  // wakes wait_for_tid()
    pid_t wait_for_tid();
    DWORD exit_code();
    // Marks the thread ended with the code it returned (STILL_ACTIVE: ended without one).
    void finish(DWORD code);

    // CreateThread's suspension: the thread starts its routine when this reaches 0.
    std::atomic<std::uint32_t> suspend_count{0};
    // The code the thread's routine returned, kept until the thread really ends.
    DWORD returned_code = STILL_ACTIVE;

private:
    std::atomic<pid_t> tid_;
    bool ended_ = false;
    DWORD code_ = STILL_ACTIVE;
    Flag flag_;
};

// Per-thread state: mutexes the thread owns (abandoned when it ends), its thread object
// (signalled when it ends) and its wake-up descriptor for pulses.
void note_mutex_owned(const std::shared_ptr<Mutex>& m);
void note_mutex_released(const Mutex* m);
std::shared_ptr<ThreadObject> current_thread_object();
void set_current_thread_object(std::shared_ptr<ThreadObject> t);
int current_wake_fd();  // -1 when none could be made

std::shared_ptr<ProcessObject> current_process_object();

// The pseudo handles.
inline HANDLE current_process_pseudo() { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1)); }
inline HANDLE current_thread_pseudo() { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-2)); }

// Names of the A functions in UTF-16; false when the name is too long (last error set).
bool check_name(LPCWSTR name, std::u16string& out);
bool check_name(LPCSTR name, std::u16string& out);

// The access a handle gets from the inherit flag of SECURITY_ATTRIBUTES.
inline DWORD handle_flags(const SECURITY_ATTRIBUTES* sa) {
    return sa && sa->bInheritHandle ? HANDLE_FLAG_INHERIT : 0;
}

}  // namespace host::sync
