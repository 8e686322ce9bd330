// Kernel objects and the process-wide handle table.
//
// Every HANDLE of the system names a refcounted KernelObject through one table. Other
// stand-ins put their own objects in it (files, tokens, change notifications) by deriving
// from KernelObject and calling make_handle; the Win32 calls of host/sync (CloseHandle,
// DuplicateHandle, WaitForSingleObject, ...) then work on them too.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string_view>
#include <type_traits>

#include "host/win/errors.h"
#include "host/win/types.h"

// Flags of a handle (Get/SetHandleInformation).
inline constexpr DWORD HANDLE_FLAG_INHERIT = 0x1;
inline constexpr DWORD HANDLE_FLAG_PROTECT_FROM_CLOSE = 0x2;

namespace host::sync {

// What one try to take an object's signal gave.
enum class Acquired { no, yes, abandoned };

class KernelObject : public std::enable_shared_from_this<KernelObject> {
public:
    KernelObject() = default;
    virtual ~KernelObject() = default;
    KernelObject(const KernelObject&) = delete;
    KernelObject& operator=(const KernelObject&) = delete;

    // A short name of the kind of object, for diagnostics ("Event", "File").
    virtual std::string_view type_name() const = 0;

    // The descriptor a wait polls for POLLIN. It must be readable whenever the object is
    // signalled, and should not stay readable while it is not: the wait then asks
    // signalled_locked() and polls again, so a lasting false readiness spins until the
    // time-out. -1: the object cannot be waited on (waits fail with ERROR_INVALID_HANDLE).
    // The descriptor must stay the same for the object's life.
    virtual int wait_fd() const { return -1; }

    // The two calls below are made with state_mutex() held, on the waiting thread. They
    // must not block and must not take another object's state mutex (wait-all holds
    // several at once, in address order).
    //
    // Whether the object is signalled for the calling thread now. The default asks whether
    // wait_fd() is readable.
    virtual bool signalled_locked();
    // Takes the signal for the calling thread right after signalled_locked() answered true
    // under the same hold: an auto-reset object resets, a semaphore counts down, a mutex
    // becomes owned. Answers true when what was taken is an abandoned mutex. The default
    // takes nothing (the object stays signalled, like a process that ended).
    virtual bool acquire_locked() { return false; }

    // Called once, without any table lock held, when the last handle naming the object is
    // closed. References held elsewhere (a waiting thread, a duplicate kept by a stand-in)
    // may keep the object itself alive longer.
    virtual void on_last_handle_closed() {}

    // signalled_locked() then acquire_locked() under the state mutex.
    Acquired try_acquire();

    std::mutex& state_mutex() const { return mutex_; }
    // How many handles name the object now.
    std::uint32_t handle_count() const { return handles_.load(std::memory_order_acquire); }

protected:
    mutable std::mutex mutex_;

private:
    friend class HandleTable;
    std::atomic<std::uint32_t> handles_{0};
};

// Access that a handle grants when its maker does not narrow it.
inline constexpr ACCESS_MASK kAllAccess = 0xFFFFFFFFu;

// A new handle naming the object. nullptr (and the last error) when the table is full or
// the object is null. `access` is what the handle allows (checked by object_from_handle).
HANDLE make_handle(std::shared_ptr<KernelObject> object, ACCESS_MASK access = kAllAccess, DWORD flags = 0);

// The object a handle names, or nullptr with the last error set: ERROR_INVALID_HANDLE for a
// closed, stale or made-up handle; ERROR_ACCESS_DENIED when the handle lacks any of the
// `required` rights. The pseudo handles of GetCurrentProcess and GetCurrentThread name the
// current process and thread.
std::shared_ptr<KernelObject> object_from_handle(HANDLE h, ACCESS_MASK required = 0);

// The same, typed: a handle naming another kind of object gives ERROR_INVALID_HANDLE.
template <typename T>
std::shared_ptr<T> object_from_handle(HANDLE h, ACCESS_MASK required = 0);

// The rights a handle grants; false (ERROR_INVALID_HANDLE) for an invalid handle.
bool handle_access(HANDLE h, ACCESS_MASK& access);

// Named objects: one table per process (see host/sync/README.md). Names are compared exactly;
// a "Global\" or "Local\" prefix is dropped first.
//
// create_named_handle finds the live object of that name or makes one with `make`. An
// existing object of the wanted type gives a new handle and the last error
// ERROR_ALREADY_EXISTS; one of another type gives nullptr and ERROR_INVALID_HANDLE; a new
// object gives the last error ERROR_SUCCESS. An empty name makes an unnamed object.
template <typename T, typename Make>
HANDLE create_named_handle(std::u16string_view name, ACCESS_MASK access, DWORD flags, Make&& make);
// open_named_handle: nullptr and ERROR_FILE_NOT_FOUND when no object has the name.
template <typename T>
HANDLE open_named_handle(std::u16string_view name, ACCESS_MASK access, DWORD flags);

// The calling thread's Linux thread id (what GetCurrentThreadId answers), cached per thread.
pid_t current_thread_id();

// A process handle over a pidfd the caller owns (it passes to the handle's object), for
// stand-ins that start processes themselves. nullptr and the last error on failure (the
// pidfd is then closed).
HANDLE make_process_handle(int pidfd, pid_t pid, ACCESS_MASK access = kAllAccess);

// For stand-ins that act on a process through its handle (suspend, terminate, times): a
// duplicate of the handle's pidfd (close-on-exec; the caller closes it) and the pid, when
// the handle names a process and grants `required`. -1 and the last error otherwise.
int dup_process_pidfd(HANDLE h, ACCESS_MASK required, pid_t* pid);

namespace detail {
using TypeTest = bool (*)(const KernelObject*);
using Maker = std::shared_ptr<KernelObject> (*)(void* context);
HANDLE create_named(std::u16string_view name, ACCESS_MASK access, DWORD flags, TypeTest is_type, Maker make,
                    void* context);
HANDLE open_named(std::u16string_view name, ACCESS_MASK access, DWORD flags, TypeTest is_type);
// The object and the handle's rights; nullptr and ERROR_INVALID_HANDLE for a bad handle.
std::shared_ptr<KernelObject> lookup(HANDLE h, ACCESS_MASK& granted);
void set_error(DWORD code);
}  // namespace detail

template <typename T>
std::shared_ptr<T> object_from_handle(HANDLE h, ACCESS_MASK required) {
    ACCESS_MASK granted = 0;
    auto typed = std::dynamic_pointer_cast<T>(detail::lookup(h, granted));
    // The kind is checked before the rights, as Windows does.
    if (!typed) {
        detail::set_error(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if ((granted & required) != required) {
        detail::set_error(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return typed;
}

template <typename T, typename Make>
HANDLE create_named_handle(std::u16string_view name, ACCESS_MASK access, DWORD flags, Make&& make) {
    using M = std::remove_reference_t<Make>;
    auto maker = [](void* ctx) -> std::shared_ptr<KernelObject> { return (*static_cast<M*>(ctx))(); };
    auto is_type = [](const KernelObject* o) { return dynamic_cast<const T*>(o) != nullptr; };
    return detail::create_named(name, access, flags, is_type, maker, const_cast<void*>(static_cast<const void*>(&make)));
}

template <typename T>
HANDLE open_named_handle(std::u16string_view name, ACCESS_MASK access, DWORD flags) {
    auto is_type = [](const KernelObject* o) { return dynamic_cast<const T*>(o) != nullptr; };
    return detail::open_named(name, access, flags, is_type);
}

}  // namespace host::sync
