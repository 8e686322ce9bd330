// Events, mutexes and semaphores on eventfd.
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "host/sync/internal.h"

namespace host::sync {

Fd::~Fd() {
    if (fd_ >= 0) ::close(fd_);
}

Fd& Fd::operator=(Fd&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

Flag::Flag() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

void Flag::raise() {
    std::uint64_t one = 1;
    // A full counter (never reached here) still leaves the descriptor readable.
    while (::write(fd_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void Flag::lower() {
    std::uint64_t v;
    while (::read(fd_.get(), &v, sizeof v) < 0 && errno == EINTR) {
    }
}

bool readable_now(int fd) {
    pollfd p{fd, POLLIN, 0};
    int r;
    do r = ::poll(&p, 1, 0);
    while (r < 0 && errno == EINTR);
    return r > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR));
}

// Event

Event::Event(bool manual, bool initial) : manual_(manual) {
    if (initial && ok()) {
        set_ = true;
        flag_.raise();
    }
}

bool Event::acquire_locked() {
    if (!manual_) {
        set_ = false;
        flag_.lower();
    }
    return false;
}

void Event::set() {
    std::lock_guard lock(mutex_);
    if (set_) return;
    set_ = true;
    flag_.raise();
}

void Event::reset() {
    std::lock_guard lock(mutex_);
    if (!set_) return;
    set_ = false;
    flag_.lower();
}

void Event::pulse() {
    std::lock_guard lock(mutex_);
    // A pulse of a set event releases waiters the set already released; it only resets.
    if (!set_) {
        for (auto& r : waiters_) {
            auto bit = std::uint64_t{1} << r.index;
            if (r.waiter->pulsed.fetch_or(bit, std::memory_order_acq_rel) & bit) continue;
            std::uint64_t one = 1;
            [[maybe_unused]] auto n = ::write(r.waiter->wake_fd, &one, sizeof one);
            if (!manual_) {
                // One waiter takes an auto-reset pulse: move it to the back so the next
                // pulse goes to another.
                auto it = std::find_if(waiters_.begin(), waiters_.end(),
                                       [&](const Registration& x) { return x.waiter == r.waiter; });
                std::rotate(it, it + 1, waiters_.end());
                break;
            }
        }
    }
    set_ = false;
    flag_.lower();
}

void Event::add_waiter(PulseWaiter* w, unsigned index) {
    std::lock_guard lock(mutex_);
    waiters_.push_back({w, index});
}

void Event::remove_waiter(PulseWaiter* w) {
    std::lock_guard lock(mutex_);
    std::erase_if(waiters_, [w](const Registration& r) { return r.waiter == w; });
}

// SharedEvent

SharedEvent::SharedEvent(std::unique_ptr<SharedEventFile> file)
    : file_(std::move(file)), inotify_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (!inotify_ || flag_.fd() < 0 || ::inotify_add_watch(inotify_.get(), file_->path().c_str(), IN_MODIFY) < 0)
        return;
    epoll_ = epoll_over({inotify_.get(), flag_.fd()});
    pulses_seen_ = file_->pulses();
}

bool SharedEvent::signalled_locked() {
    // Changes are only a wake-up: the file says what holds now.
    char buf[4096];
    while (::read(inotify_.get(), buf, sizeof buf) > 0) {
    }
    deliver_pulses_locked();
    // An auto-reset signal is taken from the file here, where nobody else can take it
    // between the look and the taking; a wait that then does not take it (wait-all)
    // leaves it with this object for the next waiter.
    const bool now = taken_ || (file_->manual() || !file_->writable() ? file_->is_set() : (taken_ = file_->take()));
    if (now)
        flag_.raise();
    else
        flag_.lower();
    return now;
}

bool SharedEvent::acquire_locked() {
    if (!file_->manual() && file_->writable()) {
        taken_ = false;
        flag_.lower();
    }
    return false;
}

void SharedEvent::on_last_handle_closed() {
    std::lock_guard lock(mutex_);
    if (taken_) file_->set();  // not handed to anyone here: give it back
    taken_ = false;
}

void SharedEvent::deliver_pulses_locked() {
    const std::uint64_t pulses = file_->pulses();
    if (pulses == pulses_seen_) return;
    pulses_seen_ = pulses;
    // One waiter anywhere takes an auto-reset pulse: the first to claim it. A process
    // that may not write the file cannot claim; its waiters see every pulse.
    const bool one = !file_->manual() && file_->writable();
    for (auto& r : waiters_) {
        if (r.seen >= pulses) continue;
        if (one && !file_->claim_pulse(r.seen)) break;
        auto bit = std::uint64_t{1} << r.index;
        r.seen = pulses;
        if (!(r.waiter->pulsed.fetch_or(bit, std::memory_order_acq_rel) & bit)) {
            std::uint64_t one = 1;
            [[maybe_unused]] auto n = ::write(r.waiter->wake_fd, &one, sizeof one);
        }
        if (one) {
            auto it = std::find_if(waiters_.begin(), waiters_.end(),
                                   [&](const Registration& x) { return x.waiter == r.waiter; });
            std::rotate(it, it + 1, waiters_.end());
            break;
        }
    }
}

void SharedEvent::add_waiter(PulseWaiter* w, unsigned index) {
    std::lock_guard lock(mutex_);
    waiters_.push_back({w, index, file_->pulses()});
}

void SharedEvent::remove_waiter(PulseWaiter* w) {
    std::lock_guard lock(mutex_);
    std::erase_if(waiters_, [w](const Registration& r) { return r.waiter == w; });
}

// Mutex

Mutex::Mutex(bool owned_by_caller) {
    if (!ok()) return;
    if (owned_by_caller) {
        owner_ = current_thread_id();
        depth_ = 1;
    } else {
        flag_.raise();
    }
}

Mutex::Mutex(std::unique_ptr<SharedMutexFile> file, bool owned_by_caller)
    : file_(std::move(file)), inotify_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (!inotify_ || flag_.fd() < 0 || ::inotify_add_watch(inotify_.get(), file_->path().c_str(), IN_MODIFY) < 0)
        return;
    epoll_ = epoll_over({inotify_.get(), flag_.fd()});
    if (owned_by_caller) {
        owner_ = current_thread_id();
        depth_ = 1;
        file_held_ = true;
    }
}

bool Mutex::signalled_locked() {
    if (owner_ != 0 && owner_ == current_thread_id()) return true;
    if (!file_) return owner_ == 0;
    // Changes of the file are only a wake-up: the ownership lock says what holds.
    char buf[4096];
    while (::read(inotify_.get(), buf, sizeof buf) > 0) {
    }
    if (owner_ != 0) {
        flag_.lower();
        return false;
    }
    if (!file_held_) file_held_ = file_->try_take(abandoned_);
    // An owner that is gone already let go with its lock: take it now.
    if (!file_held_ && !watch_owner_locked()) file_held_ = file_->try_take(abandoned_);
    if (file_held_) {
        flag_.raise();
        return true;
    }
    flag_.lower();
    return false;
}

bool Mutex::watch_owner_locked() {
    const pid_t owner = file_->owner();
    if (owner == watched_) return true;
    if (owner_fd_) ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, owner_fd_.get(), nullptr);
    owner_fd_ = Fd();
    // Tried once per owner: one we cannot watch (gone, or not in our pid namespace) leaves
    // the file's changes to wake us.
    watched_ = owner;
    if (owner == 0) return true;
    owner_fd_ = Fd(static_cast<int>(::syscall(SYS_pidfd_open, owner, 0)));
    epoll_event ev{};
    ev.events = EPOLLIN;
    if (owner_fd_ && ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, owner_fd_.get(), &ev) == 0) return true;
    owner_fd_ = Fd();
    return false;
}

bool Mutex::acquire_locked() {
    pid_t me = current_thread_id();
    if (owner_ == me) {
        ++depth_;
        return false;
    }
    owner_ = me;
    depth_ = 1;
    flag_.lower();
    note_mutex_owned(std::static_pointer_cast<Mutex>(shared_from_this()));
    return std::exchange(abandoned_, false);
}

DWORD Mutex::release() {
    std::lock_guard lock(mutex_);
    if (owner_ == 0 || owner_ != current_thread_id()) return ERROR_NOT_OWNER;
    if (--depth_ == 0) {
        owner_ = 0;
        if (file_ && std::exchange(file_held_, false)) file_->give_back(false);
        flag_.raise();
        note_mutex_released(this);
    }
    return ERROR_SUCCESS;
}

void Mutex::abandon(pid_t owner) {
    std::lock_guard lock(mutex_);
    if (owner_ != owner) return;
    owner_ = 0;
    depth_ = 0;
    // A "Global\" mutex tells the next owner anywhere through its file.
    if (file_ && std::exchange(file_held_, false))
        file_->give_back(true);
    else
        abandoned_ = true;
    flag_.raise();
}

void Mutex::on_last_handle_closed() {
    std::lock_guard lock(mutex_);
    // Taken from the file for a wait that then did not take it: give it back.
    if (file_ && owner_ == 0 && std::exchange(file_held_, false)) file_->give_back(std::exchange(abandoned_, false));
}

// Semaphore

Semaphore::Semaphore(LONG initial, LONG maximum) : count_(initial), maximum_(maximum) {
    if (count_ > 0 && ok()) flag_.raise();
}

bool Semaphore::acquire_locked() {
    if (--count_ == 0) flag_.lower();
    return false;
}

DWORD Semaphore::release(LONG n, LONG* previous) {
    std::lock_guard lock(mutex_);
    if (n > maximum_ - count_) return ERROR_TOO_MANY_POSTS;
    if (previous) *previous = count_;
    if (count_ == 0) flag_.raise();
    count_ += n;
    return ERROR_SUCCESS;
}

namespace {

// The key of a "Global\" event in this process's name table: apart from the process's own
// objects (whose "Global\" prefix is dropped), as none of their names starts with "\".
std::u16string shared_key(const std::u16string& name) { return u"\\" + name; }

// No object: the last error is `error`.
std::shared_ptr<KernelObject> fail_with(DWORD error) {
    SetLastError(error);
    return nullptr;
}

// The object, or null with the last error when it could not make its descriptors.
template <class T>
std::shared_ptr<KernelObject> checked(std::shared_ptr<T> obj) {
    if (!obj->ok()) {
        host::win::set_last_error_from_errno();
        return nullptr;
    }
    return obj;
}

// The handle-table object of an event file; null with the last error when there is none.
std::shared_ptr<KernelObject> shared_event_of(std::unique_ptr<SharedEventFile> file, DWORD error) {
    if (!file) return fail_with(error);
    return checked(std::make_shared<SharedEvent>(std::move(file)));
}

template <typename T, typename Make>
HANDLE create(const std::u16string& name, SECURITY_ATTRIBUTES* sa, ACCESS_MASK access, Make make) {
    auto maker = [&]() -> std::shared_ptr<KernelObject> { return checked(make()); };
    return create_named_handle<T>(name, access, handle_flags(sa), maker);
}

}  // namespace
}  // namespace host::sync

using namespace host::sync;

HANDLE CreateEventExW(SECURITY_ATTRIBUTES* sa, LPCWSTR name, DWORD flags, ACCESS_MASK access) {
    std::u16string n;
    if (!check_name(name, n)) return nullptr;
    bool manual = flags & CREATE_EVENT_MANUAL_RESET, initial = flags & CREATE_EVENT_INITIAL_SET;
    if (is_global_name(n)) {
        bool existed = false;
        HANDLE h = create_named_handle<SharedEvent>(shared_key(n), access, handle_flags(sa), [&]() -> std::shared_ptr<KernelObject> {
            DWORD error = 0;
            auto file = SharedEventFile::create(n, manual, initial, mode_of_descriptor(sa ? sa->lpSecurityDescriptor : nullptr),
                                                existed, error);
            return shared_event_of(std::move(file), error);
        });
        if (h && existed) SetLastError(ERROR_ALREADY_EXISTS);
        return h;
    }
    return create<Event>(n, sa, access, [&] { return std::make_shared<Event>(manual, initial); });
}

HANDLE CreateEventW(SECURITY_ATTRIBUTES* sa, BOOL manual_reset, BOOL initial_state, LPCWSTR name) {
    return CreateEventExW(sa, name,
                          (manual_reset ? CREATE_EVENT_MANUAL_RESET : 0) | (initial_state ? CREATE_EVENT_INITIAL_SET : 0),
                          EVENT_ALL_ACCESS);
}

HANDLE CreateEventA(SECURITY_ATTRIBUTES* sa, BOOL manual_reset, BOOL initial_state, LPCSTR name) {
    std::u16string n;
    if (!check_name(name, n)) return nullptr;
    return CreateEventW(sa, manual_reset, initial_state, n.empty() ? nullptr : n.c_str());
}

HANDLE OpenEventW(ACCESS_MASK access, BOOL inherit, LPCWSTR name) {
    std::u16string n;
    if (!check_name(name, n)) return nullptr;
    const DWORD flags = inherit ? HANDLE_FLAG_INHERIT : 0;
    if (!is_global_name(n)) return open_named_handle<Event>(n, access, flags);
    // Ours already, or the file another process holds.
    const bool modify = (access & ~SYNCHRONIZE) != 0;
    HANDLE h = create_named_handle<SharedEvent>(shared_key(n), access, flags, [&]() -> std::shared_ptr<KernelObject> {
        DWORD error = 0;
        auto file = SharedEventFile::open(n, modify, error);
        return shared_event_of(std::move(file), error);
    });
    if (!h) return nullptr;
    if (modify && !object_from_handle<SharedEvent>(h)->file().writable()) {
        CloseHandle(h);
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    return h;
}

HANDLE OpenEventA(ACCESS_MASK access, BOOL inherit, LPCSTR name) {
    std::u16string n;
    if (!check_name(name, n)) return nullptr;
    return OpenEventW(access, inherit, n.c_str());
}

namespace {

// Runs `local` or `shared` on the event a handle names (with EVENT_MODIFY_STATE).
template <class Local, class Shared>
BOOL change_event(HANDLE h, Local local, Shared shared) {
    if (auto e = object_from_handle<Event>(h, EVENT_MODIFY_STATE)) {
        local(*e);
        return TRUE;
    }
    if (GetLastError() != ERROR_INVALID_HANDLE) return FALSE;
    auto s = object_from_handle<SharedEvent>(h, EVENT_MODIFY_STATE);
    if (!s) return FALSE;
    return shared(s->file()) ? TRUE : FALSE;
}

}  // namespace

BOOL SetEvent(HANDLE h) {
    return change_event(h, [](Event& e) { e.set(); }, [](SharedEventFile& f) { return f.set(); });
}

BOOL ResetEvent(HANDLE h) {
    return change_event(h, [](Event& e) { e.reset(); }, [](SharedEventFile& f) { return f.reset(); });
}

BOOL PulseEvent(HANDLE h) {
    return change_event(h, [](Event& e) { e.pulse(); }, [](SharedEventFile& f) { return f.pulse(); });
}

HANDLE CreateMutexExW(SECURITY_ATTRIBUTES* sa, LPCWSTR name, DWORD flags, ACCESS_MASK access) {
    std::u16string n;
    if (!check_name(name, n)) return nullptr;
    bool owned = flags & CREATE_MUTEX_INITIAL_OWNER;
    std::shared_ptr<Mutex> made;
    HANDLE h = nullptr;
    bool existed = false;
    if (is_global_name(n)) {
        h = create_named_handle<Mutex>(shared_key(n), access, handle_flags(sa), [&]() -> std::shared_ptr<KernelObject> {
            DWORD error = 0;
            auto file = SharedMutexFile::create(n, owned, mode_of_descriptor(sa ? sa->lpSecurityDescriptor : nullptr),
                                                existed, error);
            if (!file) return fail_with(error);
            made = std::make_shared<Mutex>(std::move(file), owned && !existed);
            return checked(made);
        });
        if (h && existed) SetLastError(ERROR_ALREADY_EXISTS);
    } else {
        h = create<Mutex>(n, sa, access, [&] {
            made = std::make_shared<Mutex>(owned);
            return made;
        });
    }
    // The initial owner is recorded once the object is shared, so that the thread's end
    // can abandon it.
    if (h && made && owned && !existed) note_mutex_owned(made);
    return h;
}

HANDLE CreateMutexW(SECURITY_ATTRIBUTES* sa, BOOL initial_owner, LPCWSTR name) {
    return CreateMutexExW(sa, name, initial_owner ? CREATE_MUTEX_INITIAL_OWNER : 0, MUTEX_ALL_ACCESS);
}

HANDLE CreateMutexA(SECURITY_ATTRIBUTES* sa, BOOL initial_owner, LPCSTR name) {
    std::u16string n;
    if (!check_name(name, n)) return nullptr;
    return CreateMutexW(sa, initial_owner, n.empty() ? nullptr : n.c_str());
}

HANDLE OpenMutexW(ACCESS_MASK access, BOOL inherit, LPCWSTR name) {
    std::u16string n;
    if (!check_name(name, n)) return nullptr;
    const DWORD flags = inherit ? HANDLE_FLAG_INHERIT : 0;
    if (!is_global_name(n)) return open_named_handle<Mutex>(n, access, flags);
    // Ours already, or the file another process holds.
    HANDLE h = create_named_handle<Mutex>(shared_key(n), access, flags, [&]() -> std::shared_ptr<KernelObject> {
        DWORD error = 0;
        auto file = SharedMutexFile::open(n, error);
        if (!file) return fail_with(error);
        return checked(std::make_shared<Mutex>(std::move(file), false));
    });
    if (h) SetLastError(ERROR_SUCCESS);
    return h;
}

BOOL ReleaseMutex(HANDLE h) {
    // Windows checks ownership, not the handle's rights, here.
    auto m = object_from_handle<Mutex>(h);
    if (!m) return FALSE;
    DWORD err = m->release();
    if (err != ERROR_SUCCESS) {
        SetLastError(err);
        return FALSE;
    }
    return TRUE;
}

HANDLE CreateSemaphoreExW(SECURITY_ATTRIBUTES* sa, LONG initial_count, LONG maximum_count, LPCWSTR name, DWORD,
                          ACCESS_MASK access) {
    if (maximum_count <= 0 || initial_count < 0 || initial_count > maximum_count) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::u16string n;
    if (!check_name(name, n)) return nullptr;
    return create<Semaphore>(n, sa, access,
                             [&] { return std::make_shared<Semaphore>(initial_count, maximum_count); });
}

HANDLE CreateSemaphoreW(SECURITY_ATTRIBUTES* sa, LONG initial_count, LONG maximum_count, LPCWSTR name) {
    return CreateSemaphoreExW(sa, initial_count, maximum_count, name, 0, SEMAPHORE_ALL_ACCESS);
}

HANDLE OpenSemaphoreW(ACCESS_MASK access, BOOL inherit, LPCWSTR name) {
    std::u16string n;
    if (!check_name(name, n)) return nullptr;
    return open_named_handle<Semaphore>(n, access, inherit ? HANDLE_FLAG_INHERIT : 0);
}

BOOL ReleaseSemaphore(HANDLE h, LONG release_count, LONG* previous_count) {
    if (release_count <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto s = object_from_handle<Semaphore>(h, SEMAPHORE_MODIFY_STATE);
    if (!s) return FALSE;
    DWORD err = s->release(release_count, previous_count);
    if (err != ERROR_SUCCESS) {
        SetLastError(err);
        return FALSE;
    }
    return TRUE;
}
