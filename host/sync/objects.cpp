// Events, mutexes and semaphores on eventfd.
#include <poll.h>
#include <sys/eventfd.h>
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

bool Mutex::signalled_locked() { return owner_ == 0 || owner_ == current_thread_id(); }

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
    abandoned_ = true;
    flag_.raise();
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

template <typename T, typename Make>
HANDLE create(const std::u16string& name, SECURITY_ATTRIBUTES* sa, ACCESS_MASK access, Make make) {
    auto maker = [&]() -> std::shared_ptr<KernelObject> {
        auto obj = make();
        if (!obj->ok()) {
            host::win::set_last_error_from_errno();
            return nullptr;
        }
        return obj;
    };
    return create_named_handle<T>(name, access, handle_flags(sa), maker);
}

}  // namespace
}  // namespace host::sync

using namespace host::sync;

HANDLE CreateEventExW(SECURITY_ATTRIBUTES* sa, LPCWSTR name, DWORD flags, ACCESS_MASK access) {
    std::u16string n;
    if (!check_name(name, n)) return nullptr;
    bool manual = flags & CREATE_EVENT_MANUAL_RESET, initial = flags & CREATE_EVENT_INITIAL_SET;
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
    return open_named_handle<Event>(n, access, inherit ? HANDLE_FLAG_INHERIT : 0);
}

HANDLE OpenEventA(ACCESS_MASK access, BOOL inherit, LPCSTR name) {
    std::u16string n;
    if (!check_name(name, n)) return nullptr;
    return open_named_handle<Event>(n, access, inherit ? HANDLE_FLAG_INHERIT : 0);
}

BOOL SetEvent(HANDLE h) {
    auto e = object_from_handle<Event>(h, EVENT_MODIFY_STATE);
    if (!e) return FALSE;
    e->set();
    return TRUE;
}

BOOL ResetEvent(HANDLE h) {
    auto e = object_from_handle<Event>(h, EVENT_MODIFY_STATE);
    if (!e) return FALSE;
    e->reset();
    return TRUE;
}

BOOL PulseEvent(HANDLE h) {
    auto e = object_from_handle<Event>(h, EVENT_MODIFY_STATE);
    if (!e) return FALSE;
    e->pulse();
    return TRUE;
}

HANDLE CreateMutexExW(SECURITY_ATTRIBUTES* sa, LPCWSTR name, DWORD flags, ACCESS_MASK access) {
    std::u16string n;
    if (!check_name(name, n)) return nullptr;
    bool owned = flags & CREATE_MUTEX_INITIAL_OWNER;
    std::shared_ptr<Mutex> made;
    HANDLE h = create<Mutex>(n, sa, access, [&] {
        made = std::make_shared<Mutex>(owned);
        return made;
    });
    // The initial owner is recorded once the object is shared, so that the thread's end
    // can abandon it.
    if (h && made && owned) note_mutex_owned(made);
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
    return open_named_handle<Mutex>(n, access, inherit ? HANDLE_FLAG_INHERIT : 0);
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
