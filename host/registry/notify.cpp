/*
 * Runs change notifications: a background thread per store waits for a wake-up, compares the
 * watched keys' change counters with each registration's baseline, and calls back those that
 * moved. notify_change resolves the handle, takes ids and baseline, and hands a registration to
 * the store's Watcher, or passes the request on when the key is remote. Registrations live in a
 * Shared block owned jointly by Watcher and thread and guarded by its mutex. A registration fires
 * once, on a change or when its handle's token is closed, and callbacks run after the mutex is
 * released.
 */
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>

#include "host/registry/endpoint_client.h"
#include "host/registry/keys.h"
#include "host/registry/watcher.h"
#include "host/sync/sync.h"

namespace host::registry {

namespace {

// Both descriptors are non-blocking, so the loop ends when nothing is left to read; on a blocking
// descriptor it would hang the thread.
void drain(int fd) {
    char buf[4096];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
}

}  // namespace

// Runs when the Watcher and its thread have both dropped their reference, so the thread never
// polls a descriptor that has been closed and reused.
Watcher::Shared::~Shared() {
    if (wake_fd >= 0) ::close(wake_fd);
    if (inotify_fd >= 0) ::close(inotify_fd);
}

Watcher::Watcher(Store& store) : sh_(std::make_shared<Shared>()) {
    sh_->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    sh_->inotify_fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    // Other processes announce their commits by writing this file. Without inotify the
    // thread still looks once a second.
    if (sh_->inotify_fd >= 0 &&
        ::inotify_add_watch(sh_->inotify_fd, (store.dir() / "changed").c_str(), IN_MODIFY | IN_CLOSE_WRITE) < 0) {
        ::close(sh_->inotify_fd);
        sh_->inotify_fd = -1;
    }
    // The thread shares ownership of sh_ but holds the store by plain pointer, so the store must
    // destroy its Watcher before closing its environment.
    thread_ = std::thread(run, sh_, &store);
}

Watcher::~Watcher() {
    {
        std::lock_guard<std::mutex> lock(sh_->mutex);
        sh_->stop = true;
    }
    // The flag is set before the wake-up, so the woken thread sees it and leaves without touching
    // the store again.
    poke(*sh_);
    if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();  // a callback closed the store
    else thread_.join();
}

void Watcher::poke(Shared& sh) {
    std::uint64_t one = 1;
    if (sh.wake_fd >= 0) [[maybe_unused]] auto n = ::write(sh.wake_fd, &one, sizeof one);
}

void Watcher::poke() { poke(*sh_); }

void Watcher::add(Registration r) {
    {
        std::lock_guard<std::mutex> lock(sh_->mutex);
        // The serial tells registrations apart where tokens cannot: every predefined key uses
        // token 0, and one handle may carry several registrations.
        r.serial = sh_->next_serial++;
        sh_->regs.push_back(std::move(r));
    }
    poke();  // a change may have come between taking the baseline and now
}

// Ends the registrations of a handle by firing them, so their waiters are released. They are moved
// out first, because a callback that adds a new registration would otherwise lock the same mutex
// twice.
void Watcher::close_token(std::uint64_t token) {
    std::vector<Registration> fired;
    {
        std::lock_guard<std::mutex> lock(sh_->mutex);
        for (auto it = sh_->regs.begin(); it != sh_->regs.end();) {
            if (it->token == token) {
                fired.push_back(std::move(*it));
                it = sh_->regs.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& r : fired) r.fire();
}

void Watcher::run(std::shared_ptr<Shared> sh, Store* store) {
    for (;;) {
        pollfd fds[2] = {{sh->wake_fd, POLLIN, 0}, {sh->inotify_fd, POLLIN, 0}};
        ::poll(fds, sh->inotify_fd >= 0 ? 2 : 1, 1000);
        // Draining comes before the check: a commit that lands during the check makes the
        // descriptor readable again and brings another round.
        drain(sh->wake_fd);
        if (sh->inotify_fd >= 0) drain(sh->inotify_fd);
        {
            std::lock_guard<std::mutex> lock(sh->mutex);
            if (sh->stop) return;
            if (sh->regs.empty()) continue;
        }
        check(*sh, *store);
    }
}

// Works on a copy of the list so that the mutex is not held during the store read; the due ones
// are then looked up again by serial.
void Watcher::check(Shared& sh, Store& store) {
    using namespace detail;
    std::vector<Registration> current;
    {
        std::lock_guard<std::mutex> lock(sh.mutex);
        current = sh.regs;
    }
    std::vector<std::uint64_t> due;
    LSTATUS st = store.read([&](Txn& t) -> LSTATUS {
        for (const auto& r : current) {
            bool fire = false;
            for (auto id : r.ids) {
                KeyRecord rec;
                if (!t.key(id, &rec)) {
                    fire = true;  // the key is gone
                    break;
                }
                // Filter bit n selects counter n. REG_NOTIFY_CHANGE_LAST_SET is 4, so it reads
                // counter 2; with baseline 41 a counter of 42 fires and one of 41 does not.
                for (int kind = 0; kind < 4 && !fire; ++kind)
                    if (r.filter & (1u << kind)) fire = (r.subtree ? rec.subtree[kind] : rec.direct[kind]) > r.baseline;
                if (fire) break;
            }
            if (fire) due.push_back(r.serial);
        }
        return ERROR_SUCCESS;
    });
    // After a failed read the registrations stay in the list, and the next round tries again.
    if (st != ERROR_SUCCESS || due.empty()) return;
    std::vector<Registration> fired;
    {
        std::lock_guard<std::mutex> lock(sh.mutex);
        for (auto it = sh.regs.begin(); it != sh.regs.end();) {
            // A registration that close_token took in the meantime is no longer in the list, so it
            // is not fired a second time.
            if (std::find(due.begin(), due.end(), it->serial) != due.end()) {
                fired.push_back(std::move(*it));
                it = sh.regs.erase(it);
            } else {
                ++it;
            }
        }
    }
    // The store is not touched after this: a callback may drop the last reference to it.
    for (auto& r : fired) r.fire();
}

LSTATUS notify_change(HKEY key, bool watch_subtree, DWORD filter, std::function<void()> on_change) {
    using namespace detail;
    // At least one of the four change bits is required; REG_NOTIFY_THREAD_AGNOSTIC alone is
    // refused, and it is masked off below.
    if (!on_change || (filter & ~REG_LEGAL_CHANGE_FILTER) || !(filter & 0xF)) return ERROR_INVALID_PARAMETER;
    try {
        KeyPtr o;
        LSTATUS st = resolve(key, &o);
        if (st) return st;
        if (o->remote)
            return detail::endpoint_client::notify(*o, is_predefined(key) ? 0 : reinterpret_cast<std::uintptr_t>(key),
                                                   watch_subtree, filter & 0xF, std::move(on_change));
        Watcher::Registration r;
        st = watch_targets(o, &r.ids, &r.baseline);
        if (st) return st;
        r.token = is_predefined(key) ? 0 : reinterpret_cast<std::uintptr_t>(key);
        r.subtree = watch_subtree;
        r.filter = filter & 0xF;
        r.fire = std::move(on_change);
        o->store->watcher().add(std::move(r));
        return ERROR_SUCCESS;
    } catch (const std::bad_alloc&) {
        return ERROR_OUTOFMEMORY;
    } catch (const std::system_error& e) {
        return e.code().category() == host::win::win32_category() ? e.code().value() : ERROR_REGISTRY_IO_FAILED;
    }
}

}  // namespace host::registry

LSTATUS RegNotifyChangeKeyValue(HKEY hKey, BOOL bWatchSubtree, DWORD dwNotifyFilter, HANDLE hEvent,
                                BOOL fAsynchronous) {
    using host::registry::notify_change;
    if (fAsynchronous) {
        if (!hEvent) return ERROR_INVALID_PARAMETER;
        // Our own reference to the event, so that closing the caller's handle (and the
        // slot being reused) cannot redirect the signal.
        HANDLE dup = nullptr;
        if (!DuplicateHandle(GetCurrentProcess(), hEvent, GetCurrentProcess(), &dup, 0, FALSE, DUPLICATE_SAME_ACCESS))
            return ERROR_INVALID_HANDLE;
        // Copies of the callback share the duplicate, which is closed when the last copy goes.
        std::shared_ptr<void> event(dup, [](void* h) { CloseHandle(h); });
        return notify_change(hKey, bWatchSubtree != FALSE, dwNotifyFilter, [event] { SetEvent(event.get()); });
    }
    struct Waiter {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    };
    // Shared with the callback, which may still be inside notify_all when the waiting call
    // returns.
    auto w = std::make_shared<Waiter>();
    LSTATUS st = notify_change(hKey, bWatchSubtree != FALSE, dwNotifyFilter, [w] {
        std::lock_guard<std::mutex> lock(w->mutex);
        w->done = true;
        w->cv.notify_all();
    });
    if (st) return st;
    std::unique_lock<std::mutex> lock(w->mutex);
    // The predicate covers a change that fired before the wait began, as well as spurious
    // wake-ups.
    w->cv.wait(lock, [&] { return w->done; });
    return ERROR_SUCCESS;
}
