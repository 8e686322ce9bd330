// The process-wide handle table and the named-object table.
#include <poll.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <deque>
#include <unordered_map>
#include <vector>

#include "host/sync/internal.h"
#include "host/win/ntstatus.h"
#include "host/text/utf.h"

namespace host::sync {

// A handle's value: bits 2..21 index a slot, bits 22..30 hold the slot's generation, bits
// 0, 1 and 31 are clear. So values fit in 32 bits, look like Windows handles (multiples of
// four), never collide with the negative pseudo handles or the registry's predefined keys,
// and a closed handle stays invalid until its slot has come round again 511 times. Slots
// are reused oldest first.
class HandleTable {
public:
    static HandleTable& instance() {
        static HandleTable* table = new HandleTable;  // never destroyed: handles outlive statics
        return *table;
    }

    // `counted`: the caller already counted the new handle on the object.
    HANDLE add(std::shared_ptr<KernelObject> obj, ACCESS_MASK access, DWORD flags, bool counted) {
        std::lock_guard lock(mutex_);
        std::uint32_t index;
        if (!free_.empty() && (slots_.size() >= kMaxIndex || free_.size() > kMinFree)) {
            index = free_.front();
            free_.pop_front();
        } else if (slots_.size() < kMaxIndex) {
            index = static_cast<std::uint32_t>(slots_.size());
            slots_.emplace_back();
        } else {
            if (counted) obj->handles_.fetch_sub(1, std::memory_order_acq_rel);
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);  // Windows: ERROR_NO_SYSTEM_RESOURCES
            return nullptr;
        }
        Slot& s = slots_[index];
        if (!counted) obj->handles_.fetch_add(1, std::memory_order_acq_rel);
        s.obj = std::move(obj);
        s.access = access;
        s.flags = flags;
        return encode(index, s.gen);
    }

    std::shared_ptr<KernelObject> find(HANDLE h, ACCESS_MASK* access, DWORD* flags) {
        std::uint32_t index;
        std::uint32_t gen;
        if (!decode(h, index, gen)) return nullptr;
        std::lock_guard lock(mutex_);
        if (index >= slots_.size() || !slots_[index].obj || slots_[index].gen != gen) return nullptr;
        if (access) *access = slots_[index].access;
        if (flags) *flags = slots_[index].flags;
        return slots_[index].obj;
    }

    bool set_flags(HANDLE h, DWORD mask, DWORD flags) {
        std::uint32_t index;
        std::uint32_t gen;
        if (!decode(h, index, gen)) return false;
        std::lock_guard lock(mutex_);
        if (index >= slots_.size() || !slots_[index].obj || slots_[index].gen != gen) return false;
        slots_[index].flags = (slots_[index].flags & ~mask) | (flags & mask);
        return true;
    }

    // ERROR_SUCCESS with the object taken out of the slot, or ERROR_INVALID_HANDLE.
    DWORD remove(HANDLE h, std::shared_ptr<KernelObject>& out, bool& last) {
        std::uint32_t index;
        std::uint32_t gen;
        if (!decode(h, index, gen)) return ERROR_INVALID_HANDLE;
        std::lock_guard lock(mutex_);
        if (index >= slots_.size() || !slots_[index].obj || slots_[index].gen != gen) return ERROR_INVALID_HANDLE;
        Slot& s = slots_[index];
        if (s.flags & HANDLE_FLAG_PROTECT_FROM_CLOSE) return ERROR_INVALID_HANDLE;
        out = std::move(s.obj);
        s.obj.reset();
        s.gen = s.gen == kMaxGen ? 1 : s.gen + 1;
        free_.push_back(index);
        last = out->handles_.fetch_sub(1, std::memory_order_acq_rel) == 1;
        return ERROR_SUCCESS;
    }

    static void count(KernelObject& obj) { obj.handles_.fetch_add(1, std::memory_order_acq_rel); }

    // For named lookups: counts one more handle unless the object has none left.
    static bool count_if_alive(KernelObject& obj) {
        auto n = obj.handles_.load(std::memory_order_acquire);
        while (n != 0)
            if (obj.handles_.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel)) return true;
        return false;
    }

private:
    static constexpr std::uint32_t kIndexBits = 20;
    static constexpr std::uint32_t kMaxIndex = 1u << kIndexBits;
    static constexpr std::uint32_t kMaxGen = 511;
    // Keep this many closed slots resting before reuse, so that a stale handle is caught.
    static constexpr std::size_t kMinFree = 1024;

    struct Slot {
        std::shared_ptr<KernelObject> obj;
        ACCESS_MASK access = 0;
        DWORD flags = 0;
        std::uint32_t gen = 1;
    };

    static HANDLE encode(std::uint32_t index, std::uint32_t gen) {
        return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>((gen << 22) | (index << 2)));
    }
    static bool decode(HANDLE h, std::uint32_t& index, std::uint32_t& gen) {
        auto v = reinterpret_cast<std::uintptr_t>(h);
        if (v == 0 || v > 0x7FFFFFFFu || (v & 3) != 0) return false;
        index = static_cast<std::uint32_t>((v >> 2) & (kMaxIndex - 1));
        gen = static_cast<std::uint32_t>(v >> 22);
        return index != 0 && gen != 0;
    }

    HandleTable() { slots_.emplace_back(); }  // index 0 is never handed out

    std::mutex mutex_;
    std::vector<Slot> slots_;
    std::deque<std::uint32_t> free_;
};

namespace {

class NameTable {
public:
    static NameTable& instance() {
        static NameTable* table = new NameTable;
        return *table;
    }
    std::mutex mutex;
    std::unordered_map<std::u16string, std::weak_ptr<KernelObject>> by_name;
    std::unordered_map<const KernelObject*, std::u16string> names;
};

std::u16string_view strip_namespace(std::u16string_view name) {
    for (std::u16string_view prefix : {std::u16string_view(u"Global\\"), std::u16string_view(u"Local\\")})
        if (name.substr(0, prefix.size()) == prefix) return name.substr(prefix.size());
    return name;
}

void forget_name(const KernelObject* obj) {
    auto& t = NameTable::instance();
    std::lock_guard lock(t.mutex);
    auto n = t.names.find(obj);
    if (n == t.names.end()) return;
    auto e = t.by_name.find(n->second);
    if (e != t.by_name.end()) {
        auto live = e->second.lock();
        if (!live || live.get() == obj) t.by_name.erase(e);
    }
    t.names.erase(n);
}

void handle_closed(std::shared_ptr<KernelObject> obj, bool last) {
    if (!last) return;
    forget_name(obj.get());
    obj->on_last_handle_closed();
}

thread_local pid_t t_tid = 0;
std::once_flag g_atfork_once;

}  // namespace

Acquired KernelObject::try_acquire() {
    std::lock_guard lock(mutex_);
    if (!signalled_locked()) return Acquired::no;
    return acquire_locked() ? Acquired::abandoned : Acquired::yes;
}

bool KernelObject::signalled_locked() {
    int fd = wait_fd();
    return fd >= 0 && readable_now(fd);
}

HANDLE make_handle(std::shared_ptr<KernelObject> object, ACCESS_MASK access, DWORD flags) {
    if (!object) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return HandleTable::instance().add(std::move(object), access, flags, false);
}

std::shared_ptr<KernelObject> object_from_handle(HANDLE h, ACCESS_MASK required) {
    ACCESS_MASK granted = 0;
    auto obj = detail::lookup(h, granted);
    if (obj && (granted & required) != required) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return obj;
}

bool handle_access(HANDLE h, ACCESS_MASK& access) {
    if (h == current_process_pseudo() || h == current_thread_pseudo()) {
        access = kAllAccess;
        return true;
    }
    if (!HandleTable::instance().find(h, &access, nullptr)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    return true;
}

pid_t current_thread_id() {
    std::call_once(g_atfork_once, [] { pthread_atfork(nullptr, nullptr, [] { t_tid = 0; }); });
    if (t_tid == 0) t_tid = static_cast<pid_t>(::syscall(SYS_gettid));
    return t_tid;
}

namespace detail {

void set_error(DWORD code) { SetLastError(code); }

std::shared_ptr<KernelObject> lookup(HANDLE h, ACCESS_MASK& granted) {
    if (h == current_process_pseudo() || h == current_thread_pseudo()) {
        granted = kAllAccess;
        auto obj = h == current_process_pseudo() ? std::shared_ptr<KernelObject>(current_process_object())
                                                 : std::shared_ptr<KernelObject>(current_thread_object());
        return obj;
    }
    auto obj = HandleTable::instance().find(h, &granted, nullptr);
    if (!obj) SetLastError(ERROR_INVALID_HANDLE);
    return obj;
}

HANDLE create_named(std::u16string_view name, ACCESS_MASK access, DWORD flags, TypeTest is_type, Maker make,
                    void* context) {
    if (name.empty()) {
        auto obj = make(context);
        if (!obj) return nullptr;
        HANDLE h = make_handle(std::move(obj), access, flags);
        if (h) SetLastError(ERROR_SUCCESS);
        return h;
    }
    auto key = std::u16string(strip_namespace(name));
    auto& t = NameTable::instance();
    std::unique_lock lock(t.mutex);
    auto e = t.by_name.find(key);
    if (e != t.by_name.end()) {
        if (auto live = e->second.lock(); live && live->handle_count() != 0) {
            if (!is_type(live.get())) {
                SetLastError(ERROR_INVALID_HANDLE);
                return nullptr;
            }
            if (HandleTable::count_if_alive(*live)) {
                lock.unlock();
                HANDLE h = HandleTable::instance().add(std::move(live), access, flags, true);
                if (h) SetLastError(ERROR_ALREADY_EXISTS);
                return h;
            }
        }
    }
    auto obj = make(context);
    if (!obj) return nullptr;
    t.by_name[key] = obj;
    t.names[obj.get()] = key;
    // Counted before the name is visible unlocked, so that a creator racing with this one
    // finds it alive.
    HandleTable::count(*obj);
    lock.unlock();
    HANDLE h = HandleTable::instance().add(obj, access, flags, true);
    if (!h) {
        forget_name(obj.get());
        return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    return h;
}

HANDLE open_named(std::u16string_view name, ACCESS_MASK access, DWORD flags, TypeTest is_type) {
    if (name.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto key = std::u16string(strip_namespace(name));
    auto& t = NameTable::instance();
    std::unique_lock lock(t.mutex);
    auto e = t.by_name.find(key);
    std::shared_ptr<KernelObject> live;
    if (e != t.by_name.end()) live = e->second.lock();
    if (!live || !is_type(live.get()) || !HandleTable::count_if_alive(*live)) {
        SetLastError(live && live->handle_count() ? ERROR_INVALID_HANDLE : ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    lock.unlock();
    return HandleTable::instance().add(std::move(live), access, flags, true);
}

}  // namespace detail

bool check_name(LPCWSTR name, std::u16string& out) {
    out.clear();
    if (!name) return true;
    std::size_t n = 0;
    while (name[n] != 0) {
        if (++n > MAX_PATH) {
            SetLastError(ERROR_FILENAME_EXCED_RANGE);
            return false;
        }
    }
    out.assign(name, n);
    return true;
}

bool check_name(LPCSTR name, std::u16string& out) {
    out.clear();
    if (!name) return true;
    std::u16string wide = host::text::to_utf16(name);
    if (wide.size() > MAX_PATH) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    out = std::move(wide);
    return true;
}

}  // namespace host::sync

using namespace host::sync;

BOOL CloseHandle(HANDLE h) {
    if (h == current_process_pseudo() || h == current_thread_pseudo()) return TRUE;
    std::shared_ptr<KernelObject> obj;
    bool last = false;
    DWORD err = HandleTable::instance().remove(h, obj, last);
    if (err != ERROR_SUCCESS) {
        SetLastError(err);
        return FALSE;
    }
    handle_closed(std::move(obj), last);
    return TRUE;
}

NTSTATUS NtClose(HANDLE h) {
    if (h == current_process_pseudo() || h == current_thread_pseudo()) return STATUS_SUCCESS;
    std::shared_ptr<KernelObject> obj;
    bool last = false;
    if (HandleTable::instance().remove(h, obj, last) != ERROR_SUCCESS) return STATUS_INVALID_HANDLE;
    handle_closed(std::move(obj), last);
    return STATUS_SUCCESS;
}

namespace {
// ERROR_SUCCESS when the handle names this process.
DWORD check_current_process(HANDLE h) {
    if (h == current_process_pseudo()) return ERROR_SUCCESS;
    auto p = object_from_handle<ProcessObject>(h);
    if (!p) return ERROR_INVALID_HANDLE;
    // Handles live in one process here; nothing can be handed to another.
    return p->pid() == getpid() ? ERROR_SUCCESS : ERROR_NOT_SUPPORTED;
}
}  // namespace

BOOL DuplicateHandle(HANDLE source_process, HANDLE source, HANDLE target_process, HANDLE* target,
                     ACCESS_MASK access, BOOL inherit, DWORD options) {
    if (target) *target = nullptr;
    DWORD err = check_current_process(source_process);
    if (err == ERROR_SUCCESS && target) err = check_current_process(target_process);
    if (err != ERROR_SUCCESS) {
        SetLastError(err);
        return FALSE;
    }
    ACCESS_MASK source_access = kAllAccess;
    auto obj = object_from_handle(source);
    if (!obj || !handle_access(source, source_access)) return FALSE;
    BOOL ok = TRUE;
    if (target) {
        ACCESS_MASK granted = (options & DUPLICATE_SAME_ACCESS) ? source_access : access;
        HANDLE h = make_handle(obj, granted, inherit ? HANDLE_FLAG_INHERIT : 0);
        if (!h) ok = FALSE;
        *target = h;
    }
    if (options & DUPLICATE_CLOSE_SOURCE) {
        err = GetLastError();
        CloseHandle(source);
        SetLastError(err);
    }
    return ok;
}

BOOL GetHandleInformation(HANDLE h, DWORD* flags) {
    if (!flags) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (h == current_process_pseudo() || h == current_thread_pseudo()) {
        *flags = 0;
        return TRUE;
    }
    if (!HandleTable::instance().find(h, nullptr, flags)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

BOOL SetHandleInformation(HANDLE h, DWORD mask, DWORD flags) {
    constexpr DWORD known = HANDLE_FLAG_INHERIT | HANDLE_FLAG_PROTECT_FROM_CLOSE;
    if (!HandleTable::instance().set_flags(h, mask & known, flags)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}
