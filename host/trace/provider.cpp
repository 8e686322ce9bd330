// Provider registrations of this process, the thread that tells them of enable changes
// and the calls that write events.
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "host/log/log.h"
#include "host/text/utf.h"
#include "host/trace/ring.h"
#include "host/trace/session.h"
#include "host/trace/trace.h"
#include "host/win/errors.h"
#include "host/win/time.h"

namespace host::trace {
namespace {

namespace fs = std::filesystem;

// Packs what a classic provider needs into one number: bits 0 to 15 hold the session id, bits 16
// to 23 the level and bits 32 to 63 the low half of the any mask. For id 5, level 4 and any 0x10
// the handle is 0x1000040005. The functions that take a trace handle unpack it by the same shifts,
// so both sides must change together.
constexpr TRACEHANDLE make_logger_handle(const SessionEnable& e) {
    return static_cast<TRACEHANDLE>(e.id) | (static_cast<TRACEHANDLE>(e.level) << 16) |
           (static_cast<TRACEHANDLE>(e.any & 0xFFFFFFFFu) << 32);
}
constexpr std::uint16_t logger_id(TRACEHANDLE h) { return static_cast<std::uint16_t>(h & 0xFFFF); }

// Decides whether one session wants an event. A session level of 0 lets every level through, and
// an event keyword of 0 skips both masks. Otherwise the keyword must share a bit with a nonzero
// any mask and hold all bits of the all mask: with any 6 and all 4, keyword 4 passes and keyword 2
// does not.
bool passes(const SessionEnable& s, std::uint8_t level, std::uint64_t keyword) {
    if (s.level != 0 && level > s.level) return false;
    if (keyword == 0) return true;
    if (s.any != 0 && (keyword & s.any) == 0) return false;
    return (keyword & s.all) == s.all;
}

std::uint32_t current_tid() { return static_cast<std::uint32_t>(::syscall(SYS_gettid)); }

// One registered provider, of either interface; classic tells which callback is set. It is held by
// shared_ptr, so that a refresh in progress can finish with it after it has left Manager::regs.
struct Registration {
    std::uint64_t handle = 0;
    fs::path dir;  // the trace folder in force when it registered
    bool classic = true;
    GUID control{};
    std::vector<GUID> event_classes;  // classic: the trace GUIDs registered with it
    WMIDPREQUEST control_cb = nullptr;
    PENABLECALLBACK enable_cb = nullptr;
    void* context = nullptr;
    std::mutex cb_mutex;  // held while this registration's callback runs
    // The thread now inside this registration's callback, or the empty id. It lets
    // unregister_provider notice that it is called from that very callback, where locking cb_mutex
    // would wait for itself.
    std::atomic<std::thread::id> cb_thread{};
    // The sessions the provider has been told of. refresh compares the new state with it, and
    // EventWrite picks its targets from it.
    std::vector<SessionEnable> delivered;  // under Manager::mu
    bool alive = true;                     // under Manager::mu
};

// An open ring together with its session's name, because the id alone does not show whether it
// still belongs to the same session.
struct Writer {
    std::string session;
    std::shared_ptr<RingWriter> ring;
};

class Manager {
public:
    // Guards the tables and the watcher's state. Where both locks are needed, a registration's
    // cb_mutex is taken first and mu second. No provider callback is made with mu held, so a
    // callback may register, unregister or write events.
    std::mutex mu;
    std::map<std::uint64_t, std::shared_ptr<Registration>> regs;
    std::map<std::uint16_t, Writer> writers;
    std::uint64_t next_handle = 0x1000;

    // The watcher: a plain detached thread whose state lives here, so that nothing of it
    // is lost in a forked child.
    bool running = false;
    // Asks the watcher to end. ensure_watcher takes the request back when a callback on the
    // watcher thread registers a provider again.
    bool stop = false;
    int wake_fd = -1;
    int inotify_fd = -1;
    std::thread::id watcher_id;
    std::condition_variable stopped;

    void ensure_watcher(std::unique_lock<std::mutex>& lock);
    void watch_folders();  // under mu
    void stop_watcher(std::unique_lock<std::mutex>& lock);
    void refresh(const std::shared_ptr<Registration>& r);
    void refresh_all();
    std::shared_ptr<RingWriter> writer_for(std::uint16_t id);
    void drop_unused_writers();
};

// The fork handlers take no argument, so they find the manager here; it is set before they are
// installed.
Manager* g_manager = nullptr;

// A forked child has none of its parent's threads: the watcher is gone, and a callback
// or a stop that was running holds locks nobody will release. The child starts with
// fresh locks and no watcher (the next registration starts one); rings are opened
// again on their next write.
void fork_prepare() { g_manager->mu.lock(); }
void fork_parent() { g_manager->mu.unlock(); }
void fork_child() {
    Manager& m = *g_manager;
    // When running is false the descriptors are already closed, but wake_fd may still hold the old
    // number. Closing it again could then hit a descriptor opened since.
    if (m.running) {
        if (m.wake_fd >= 0) ::close(m.wake_fd);
        if (m.inotify_fd >= 0) ::close(m.inotify_fd);
    }
    m.wake_fd = -1;
    m.inotify_fd = -1;
    m.running = false;
    m.stop = false;
    m.watcher_id = std::thread::id();
    // Built over the old one without destroying it, since the inherited object may still count
    // waiters that do not exist in the child.
    new (&m.stopped) std::condition_variable;
    for (auto& [h, r] : m.regs) {
        new (&r->cb_mutex) std::mutex;
        r->cb_thread = std::thread::id();
    }
    // The child's one thread is the copy of the thread that locked mu in fork_prepare, so it may
    // unlock it.
    m.mu.unlock();
}

// The static is initialised once even when several threads arrive together, so the fork handlers
// are installed a single time.
Manager& manager() {
    static Manager* m = [] {
        g_manager = new Manager;  // lives to the end of the process, with its thread
        ::pthread_atfork(fork_prepare, fork_parent, fork_child);
        return g_manager;
    }();
    return *m;
}

// Gives -1 without an inotify descriptor or when the folder cannot be watched, for instance
// because it does not exist yet. Callers ignore the result, as the watcher tries again on its next
// pass.
int add_providers_watch(int in, const fs::path& dir) {
    if (in < 0) return -1;
    return ::inotify_add_watch(in, (dir / "providers").c_str(),
                               IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_CREATE | IN_DELETE_SELF |
                                   IN_ONLYDIR);
}

// Runs until stopped; owns the descriptors. The watch is set up before the thread
// starts, so no change made after a registration returns is missed.
void* watch_loop(void* arg) {
    auto* m = static_cast<Manager*>(arg);
    int wake_fd, in;
    {
        // The starter still holds mu while it creates this thread, so this lock also waits until
        // the descriptors and the folder watches are in place.
        std::lock_guard lock(m->mu);
        m->watcher_id = std::this_thread::get_id();
        wake_fd = m->wake_fd, in = m->inotify_fd;
    }
    for (;;) {
        pollfd fds[2] = {{wake_fd, POLLIN, 0}, {in, POLLIN, 0}};
        // The 2000 ms limit makes the loop look at the state even without an event. That covers a
        // folder that does not exist yet and a process that got no inotify descriptor, where the
        // wake descriptor alone is polled.
        int n = ::poll(fds, in >= 0 ? 2 : 1, 2000);
        {
            std::lock_guard lock(m->mu);
            // Tested before any refresh, so a stop request starts no further callbacks from this
            // loop.
            if (m->stop) break;
        }
        if (n > 0 && (fds[1].revents & POLLIN)) {
            alignas(inotify_event) char buf[4096];
            // Empties the queue until the non-blocking read has nothing more. What the events say
            // is not used, since refresh_all reads the whole state again; left unread, they would
            // make poll return at once each time.
            while (true) {
                ssize_t got = ::read(in, buf, sizeof buf);
                if (got <= 0) break;
            }
        }
        if (fds[0].revents & POLLIN) {
            std::uint64_t v;
            // Reading sets the eventfd's counter back to 0. This matters when a stop was taken
            // back: the wake-up is still pending, and poll would keep returning at once.
            [[maybe_unused]] auto r = ::read(wake_fd, &v, sizeof v);
        }
        {
            // A folder made again (or made late) is watched again.
            std::lock_guard lock(m->mu);
            m->watch_folders();
        }
        // Called without mu, which refresh takes for itself and must not hold during callbacks.
        m->refresh_all();
    }
    if (in >= 0) ::close(in);
    ::close(wake_fd);
    // The descriptors are closed before running is cleared, so a thread waiting in ensure_watcher
    // opens new ones only after the old ones are gone.
    std::lock_guard lock(m->mu);
    m->running = false;
    m->inotify_fd = -1;
    m->stopped.notify_all();
    return nullptr;
}

// Makes sure a watcher runs that is not about to end. The caller holds mu through lock; the wait
// for an ending watcher releases it for a time, so the tables may have changed on return.
void Manager::ensure_watcher(std::unique_lock<std::mutex>& lock) {
    if (running && !stop) return;
    if (running && std::this_thread::get_id() != watcher_id)
        stopped.wait(lock, [&] { return !running; });
    if (running) {  // stopping from its own callback and asked to start again: keep it
        stop = false;
        return;
    }
    wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Without a wake descriptor the watcher could not be stopped in time, so none is started.
    // Registration still goes on and reads the state once.
    if (wake_fd < 0) return;
    inotify_fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    stop = false;
    running = true;
    // Empty until the new thread stores its own id. No running thread has the empty id, so a
    // comparison made before that is simply false.
    watcher_id = std::thread::id();
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t t;
    // The new thread blocks on mu at its start, so the caller can still add the folder watches
    // before the first poll.
    int rc = ::pthread_create(&t, &attr, watch_loop, this);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        running = false;
        ::close(wake_fd);
        wake_fd = -1;
        if (inotify_fd >= 0) ::close(inotify_fd);
        inotify_fd = -1;
        host::log::warning("trace", "no watcher thread; providers of this process hear of no changes");
    }
}

// Adding a watch that exists changes nothing, so the watcher can call this on each pass to catch
// folders that were made or made again in the meantime.
void Manager::watch_folders() {
    if (inotify_fd < 0) return;
    for (auto& [h, r] : regs) add_providers_watch(inotify_fd, r->dir);  // the same folder twice: one watch
}

// Ends the watcher; the caller holds mu, and the wait releases it so that the thread can finish.
void Manager::stop_watcher(std::unique_lock<std::mutex>& lock) {
    if (!running) return;
    stop = true;
    std::uint64_t one = 1;
    // Wakes poll at once; without it the stop could take up to 2 seconds to be noticed.
    [[maybe_unused]] auto r = ::write(wake_fd, &one, sizeof one);
    // On the watcher thread itself waiting would never end, so there the flag is left for the loop
    // to find after the callback returns.
    if (std::this_thread::get_id() != watcher_id) stopped.wait(lock, [&] { return !running; });
}

// Looks up the ring for a session id; the caller holds mu. Null means that no ring is open under
// this id.
std::shared_ptr<RingWriter> Manager::writer_for(std::uint16_t id) {
    auto it = writers.find(id);
    if (it == writers.end()) return nullptr;
    // After a fork the child shares the parent's open file description. The header lock belongs to
    // that description, so it would not keep the two processes apart; opening the file again gives
    // the child a lock of its own.
    if (it->second.ring->opened_by() != ::getpid()) {
        DWORD err = 0;
        auto again = RingWriter::open(it->second.ring->path(), &err);
        if (!again) {
            // With the entry gone, writes to this id fail until a refresh opens the ring again.
            writers.erase(it);
            return nullptr;
        }
        it->second.ring = again;
    }
    return it->second.ring;
}

// Closes the rings of sessions that no registration has in its delivered list; the caller holds
// mu. A write in progress has its own shared_ptr, so the descriptor stays open until that write is
// done.
void Manager::drop_unused_writers() {
    for (auto it = writers.begin(); it != writers.end();) {
        bool used = false;
        for (auto& [h, r] : regs)
            for (auto& e : r->delivered) used |= e.id == it->first;
        it = used ? std::next(it) : writers.erase(it);
    }
}

// Brings one provider in line with the state on disk: reads which sessions enable it, opens their
// rings, and tells the provider of the difference through its callback. It runs on the registering
// thread for the first state and on the watcher for later ones.
void Manager::refresh(const std::shared_ptr<Registration>& r) {
    // Held to the end, so two refreshes of the same registration cannot mix their callbacks, and
    // unregister_provider can wait for this one.
    std::unique_lock cb(r->cb_mutex);
    {
        std::lock_guard lock(mu);
        if (!r->alive) return;
    }
    const fs::path& d = r->dir;
    auto wanted = read_provider_state(d, r->control);
    // Open (or reopen, when the session was started anew) the rings of the sessions
    // that enable us; a session whose ring cannot be opened is left out this time.
    std::vector<SessionEnable> usable;
    for (const auto& e : wanted) {
        fs::path ring = ring_path(d, e.session);
        std::shared_ptr<RingWriter> w;
        {
            std::lock_guard lock(mu);
            auto it = writers.find(e.id);
            // The name is compared as well, since another session may by now have the same id.
            if (it != writers.end() && it->second.session == e.session) w = it->second.ring;
        }
        struct stat st{};
        // create_ring renames a new file over the old one, so an open ring may belong to a file
        // that is no longer at the path. A different inode or device shows this, and the ring is
        // then opened afresh.
        if (w && (::stat(ring.c_str(), &st) != 0 || st.st_ino != w->inode() || st.st_dev != w->device())) w.reset();
        if (!w) {
            DWORD err = 0;
            w = RingWriter::open(ring, &err);
            if (!w) continue;
            std::lock_guard lock(mu);
            // The ring is in the table before any callback below, so a provider can write as soon
            // as it hears of the session.
            writers[e.id] = Writer{e.session, w};
        }
        usable.push_back(e);
    }

    std::vector<SessionEnable> before;
    {
        std::lock_guard lock(mu);
        before = r->delivered;
    }
    // No difference means no callback, which includes a new provider that no session enables. A
    // ring replaced under an equal entry is already in writers, so events reach the new file
    // without the provider noticing.
    if (before == usable) return;
    r->cb_thread = std::this_thread::get_id();
    if (r->classic) {
        // The header carries the packed handle in HistoricalContext, where GetTraceLoggerHandle
        // picks it up when the provider passes the buffer on.
        auto send = [&](WMIDPREQUESTCODE code, const SessionEnable& e) {
            WNODE_HEADER w{};
            w.BufferSize = sizeof w;
            w.HistoricalContext = make_logger_handle(e);
            w.Guid = r->control;
            w.Flags = WNODE_FLAG_TRACED_GUID;
            ULONG size = sizeof w;
            r->control_cb(code, r->context, &size, &w);
        };
        // Sessions gone or changed: disable first (with the handle the provider knows).
        for (const auto& e : before) {
            // Entries are compared whole. A session going from level 3 to level 5 therefore counts
            // as gone and new: the provider gets a disable with the old handle, then an enable
            // with the new one.
            if (std::find(usable.begin(), usable.end(), e) != usable.end()) continue;
            {
                std::lock_guard lock(mu);
                // The registration may have been removed since the last step, even by its own
                // callback, so this is looked at before each call.
                if (!r->alive) break;
                std::erase(r->delivered, e);
            }
            send(WMI_DISABLE_EVENTS, e);
        }
        for (const auto& e : usable) {
            if (std::find(before.begin(), before.end(), e) != before.end()) continue;
            {
                std::lock_guard lock(mu);
                if (!r->alive) break;
                // Added before the callback, so that events written from inside it already find
                // the session in delivered.
                r->delivered.push_back(e);
            }
            send(WMI_ENABLE_EVENTS, e);
        }
    } else {
        {
            std::lock_guard lock(mu);
            // Stored before the callback, since EventWrite sends only to the sessions listed here
            // and the callback may write at once.
            r->delivered = usable;
        }
        if (usable.empty()) {
            r->enable_cb(&r->control, EVENT_CONTROL_CODE_DISABLE_PROVIDER, 0, 0, 0, nullptr, r->context);
        } else {
            // This kind of provider gets one call for all sessions together, so the level passed
            // is the highest one. Levels 2 and 4 give 4; a session with level 0 wants every level,
            // so 0 and 4 give 0xFF. EventWrite still filters for each session by its own values.
            std::uint8_t level = 0;
            std::uint64_t any = 0, all = 0;
            bool every_level = false;
            for (const auto& e : usable) {
                every_level |= e.level == 0;
                level = std::max(level, e.level);
                any |= e.any;
                all |= e.all;
            }
            if (every_level) level = 0xFF;
            r->enable_cb(&r->control, EVENT_CONTROL_CODE_ENABLE_PROVIDER, level, any, all, nullptr, r->context);
        }
    }
    r->cb_thread = std::thread::id();
    std::lock_guard lock(mu);
    // Done after the callbacks, so the rings of sessions just disabled are not dropped by this
    // refresh while the provider is still being told.
    drop_unused_writers();
}

// Works on a copy of the list, because refresh runs callbacks without mu and these may add or
// remove registrations.
void Manager::refresh_all() {
    std::vector<std::shared_ptr<Registration>> all;
    {
        std::lock_guard lock(mu);
        for (auto& [h, r] : regs) all.push_back(r);
    }
    for (auto& r : all) refresh(r);
}

// The shared_ptr returned stays valid after mu is released, even if another thread unregisters the
// provider meanwhile. An unknown handle gives null.
std::shared_ptr<Registration> find_registration(std::uint64_t handle) {
    Manager& m = manager();
    std::lock_guard lock(m.mu);
    auto it = m.regs.find(handle);
    return it == m.regs.end() ? nullptr : it->second;
}

// Common part of both register functions. It returns 0 even when the folder cannot be used; the
// provider then merely hears of no session.
ULONG register_provider(std::shared_ptr<Registration> r, std::uint64_t* handle_out) {
    Manager& m = manager();
    r->dir = trace_dir();
    // Made by the first session started, not here (the watcher looks again every 2 s): a
    // user's program that nobody traces leaves nothing in the user's home. Root's folder
    // is the run's own, made at once.
    const DWORD e = ::geteuid() == 0 ? prepare_trace_dir(r->dir) : check_trace_dir(r->dir);
    // A missing folder is the normal case while no session has been started, so it is not worth a
    // warning.
    if (e && e != ERROR_PATH_NOT_FOUND)
        host::log::warning("trace", "trace folder " + r->dir.string() + " unusable (error " + std::to_string(e) +
                                        "); this provider stays disabled");
    {
        std::unique_lock lock(m.mu);
        // Handles count up from 0x1000 and are not given out again, so an old handle does not
        // reach a later provider.
        r->handle = m.next_handle++;
        m.regs[r->handle] = r;
        // The watcher comes first because it creates the inotify descriptor that watch_folders
        // needs. Both come before the first refresh, so a change made while that one reads the
        // state still raises an event.
        m.ensure_watcher(lock);
        m.watch_folders();
    }
    *handle_out = r->handle;
    // Runs on the caller's thread without mu, so the first callback comes before the registration
    // call returns.
    m.refresh(r);
    return 0;
}

// Removes the registration, then waits for its callback to end, then frees what no other provider
// uses. After it returns on a thread outside the callback, the provider gets no more calls and its
// context may be freed.
ULONG unregister_provider(std::uint64_t handle) {
    Manager& m = manager();
    std::shared_ptr<Registration> r;
    {
        std::lock_guard lock(m.mu);
        auto it = m.regs.find(handle);
        if (it == m.regs.end()) return ERROR_INVALID_HANDLE;
        r = it->second;
        // Set in the same locked step that removes the entry; a refresh that already holds the
        // pointer finds the flag and stops.
        r->alive = false;
        m.regs.erase(it);
    }
    // Wait for a callback of this registration running on another thread.
    if (r->cb_thread.load() != std::this_thread::get_id()) {
        // Taking the lock and letting it go is enough: a refresh that gets it later sees alive as
        // false and returns.
        std::lock_guard cb(r->cb_mutex);
    }
    std::unique_lock lock(m.mu);
    r->delivered.clear();
    m.drop_unused_writers();
    // The last provider takes the watcher with it; the next registration starts a new one.
    if (m.regs.empty()) m.stop_watcher(lock);
    return 0;
}

FILETIME now() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    return ft;
}

// Encodes an event and appends it to the ring of session id. too_large is the code to return when
// encode_event refuses the data, as the two interfaces report this differently.
ULONG write_event(std::uint16_t id, Event& e, std::span<const std::span<const std::uint8_t>> fields,
                  DWORD too_large) {
    std::shared_ptr<RingWriter> w;
    {
        Manager& m = manager();
        std::lock_guard lock(m.mu);
        // mu is needed for the lookup alone. The shared_ptr keeps the ring open during the append,
        // so slow file work does not block other providers.
        w = m.writer_for(id);
    }
    if (!w) return ERROR_INVALID_HANDLE;
    auto rec = encode_event(e, fields);
    if (!rec) return too_large;
    return w->append(*rec);
}

}  // namespace
}  // namespace host::trace

using namespace host::trace;

ULONG RegisterTraceGuidsW(WMIDPREQUEST RequestAddress, PVOID RequestContext, const GUID* ControlGuid,
                          ULONG GuidCount, TRACE_GUID_REGISTRATION* TraceGuidReg, LPCWSTR, LPCWSTR,
                          PTRACEHANDLE RegistrationHandle) {
    if (!RequestAddress || !ControlGuid || !RegistrationHandle || (GuidCount > 0 && !TraceGuidReg))
        return ERROR_INVALID_PARAMETER;
    auto r = std::make_shared<Registration>();
    r->classic = true;
    r->control = *ControlGuid;
    r->control_cb = RequestAddress;
    r->context = RequestContext;
    for (ULONG i = 0; i < GuidCount; ++i) {
        // The whole list is checked before anything is registered, so a bad entry leaves nothing
        // to undo.
        if (!TraceGuidReg[i].Guid) return ERROR_INVALID_PARAMETER;
        r->event_classes.push_back(*TraceGuidReg[i].Guid);
    }
    std::uint64_t handle = 0;
    // The handle goes out before the first callback may come, as the caller expects
    // to find it there only after the call; the trace GUIDs share the handle's number.
    for (ULONG i = 0; i < GuidCount; ++i) TraceGuidReg[i].RegHandle = nullptr;
    ULONG rc = register_provider(r, &handle);
    *RegistrationHandle = handle;
    for (ULONG i = 0; i < GuidCount; ++i)
        TraceGuidReg[i].RegHandle = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(handle));
    return rc;
}

ULONG UnregisterTraceGuids(TRACEHANDLE RegistrationHandle) {
    auto r = find_registration(RegistrationHandle);
    // A handle from EventRegister is refused here, since both kinds share one table and one row of
    // numbers.
    if (!r || !r->classic) return ERROR_INVALID_PARAMETER;
    return unregister_provider(RegistrationHandle);
}

// Meant for the control callback: reads back the handle that refresh put into the header. The
// caller must pass that header, as the buffer's size is not checked.
TRACEHANDLE GetTraceLoggerHandle(PVOID Buffer) {
    if (!Buffer) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_PROCESSTRACE_HANDLE;
    }
    TRACEHANDLE h = static_cast<const WNODE_HEADER*>(Buffer)->HistoricalContext;
    if (logger_id(h) == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return INVALID_PROCESSTRACE_HANDLE;
    }
    return h;
}

// Takes bits 16 to 23 of the handle, so 0x1000040005 gives 4. As 0 is also a real level, the last
// error is set on success too and tells the two cases apart.
UCHAR GetTraceEnableLevel(TRACEHANDLE TraceHandle) {
    if (logger_id(TraceHandle) == 0 || TraceHandle == INVALID_PROCESSTRACE_HANDLE) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    SetLastError(ERROR_SUCCESS);
    return static_cast<UCHAR>((TraceHandle >> 16) & 0xFF);
}

// Takes the upper half of the handle, so 0x1000040005 gives 0x10. Only the low 32 bits of the
// session's any mask fit there.
ULONG GetTraceEnableFlags(TRACEHANDLE TraceHandle) {
    if (logger_id(TraceHandle) == 0 || TraceHandle == INVALID_PROCESSTRACE_HANDLE) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    SetLastError(ERROR_SUCCESS);
    return static_cast<ULONG>(TraceHandle >> 32);
}

// Writes a classic event to the one session named in the handle. No level or flag is tested here;
// the provider decides that itself from the values in its handle.
ULONG TraceEvent(TRACEHANDLE TraceHandle, EVENT_TRACE_HEADER* EventTrace) {
    if (!EventTrace || EventTrace->Size < sizeof(EVENT_TRACE_HEADER)) return ERROR_INVALID_PARAMETER;
    std::uint16_t id = logger_id(TraceHandle);
    if (id == 0 || TraceHandle == INVALID_PROCESSTRACE_HANDLE) return ERROR_INVALID_HANDLE;
    Event e;
    e.kind = RecordKind::Classic;
    e.time = host::win::to_u64(now());
    e.pid = static_cast<std::uint32_t>(::getpid());
    e.tid = current_tid();
    // With this flag the header holds the address of the class GUID instead of the GUID.
    if (EventTrace->Flags & WNODE_FLAG_USE_GUID_PTR) {
        if (!EventTrace->GuidPtr) return ERROR_INVALID_PARAMETER;
        std::memcpy(&e.event, reinterpret_cast<const void*>(EventTrace->GuidPtr), sizeof(GUID));
    } else {
        e.event = EventTrace->Guid;
    }
    e.type = EventTrace->Class.Type;
    e.level = EventTrace->Class.Level;
    e.version = EventTrace->Class.Version;
    std::vector<std::span<const std::uint8_t>> fields;
    // Cannot wrap below zero, because Size was found to be at least the header's size.
    const std::size_t extra = EventTrace->Size - sizeof(EVENT_TRACE_HEADER);
    if (EventTrace->Flags & WNODE_FLAG_USE_MOF_PTR) {
        // The header is followed by an array of MOF_FIELD, so the rest must be a whole number of
        // them: twice its size gives two fields, one byte more is refused. Without the flag the
        // rest is a single field of raw bytes.
        if (extra % sizeof(MOF_FIELD) != 0) return ERROR_INVALID_PARAMETER;
        auto* mof = reinterpret_cast<const MOF_FIELD*>(EventTrace + 1);
        for (std::size_t i = 0; i < extra / sizeof(MOF_FIELD); ++i) {
            if (mof[i].Length && !mof[i].DataPtr) return ERROR_INVALID_PARAMETER;
            if (mof[i].Length > kMaxEventData) return ERROR_MORE_DATA;
            // The span points into the caller's memory; encode_event copies the bytes before the
            // call returns.
            fields.emplace_back(reinterpret_cast<const std::uint8_t*>(mof[i].DataPtr), mof[i].Length);
        }
    } else if (extra) {
        fields.emplace_back(reinterpret_cast<const std::uint8_t*>(EventTrace + 1), extra);
    }
    {
        // The control GUID of the registration in this process that owns the class.
        Manager& m = manager();
        std::lock_guard lock(m.mu);
        for (auto& [h, r] : m.regs) {
            if (!r->classic) continue;
            bool has_class = std::find(r->event_classes.begin(), r->event_classes.end(), e.event) !=
                             r->event_classes.end();
            bool in_session = std::any_of(r->delivered.begin(), r->delivered.end(),
                                          [&](const SessionEnable& s) { return s.id == id; });
            // The registration must own the class and also be enabled by this session. The first
            // match in handle order wins; without one the event is still written, with its
            // provider left as it was.
            if (has_class && in_session) {
                e.provider = r->control;
                break;
            }
        }
    }
    return write_event(id, e, fields, ERROR_MORE_DATA);
}

// The arguments come in pairs of address and size, closed by a null address: a, 4, b, 8, null
// gives two fields. The size is read as std::size_t and must be passed as that type, and a null
// address ends the list even if a size follows.
ULONG TraceMessageVa(TRACEHANDLE LoggerHandle, ULONG MessageFlags, const GUID* MessageGuid, USHORT MessageNumber,
                     va_list args) {
    std::uint16_t id = logger_id(LoggerHandle);
    if (id == 0 || LoggerHandle == INVALID_PROCESSTRACE_HANDLE) return ERROR_INVALID_HANDLE;
    Event e;
    e.kind = RecordKind::Message;
    e.time = host::win::to_u64(now());
    e.pid = static_cast<std::uint32_t>(::getpid());
    e.tid = current_tid();
    if (MessageGuid) e.event = *MessageGuid;
    e.message_flags = MessageFlags;
    e.message_number = MessageNumber;
    std::vector<std::span<const std::uint8_t>> fields;
    for (;;) {
        const void* p = va_arg(args, const void*);
        if (!p) break;
        std::size_t n = va_arg(args, std::size_t);
        // Bounds the count and the single field; the sum of the sizes is checked in encode_event.
        if (fields.size() >= kMaxFields || n > kMaxEventData) return ERROR_MORE_DATA;
        fields.emplace_back(static_cast<const std::uint8_t*>(p), n);
    }
    return write_event(id, e, fields, ERROR_MORE_DATA);
}

ULONG TraceMessage(TRACEHANDLE LoggerHandle, ULONG MessageFlags, const GUID* MessageGuid, USHORT MessageNumber, ...) {
    va_list args;
    va_start(args, MessageNumber);
    ULONG rc = TraceMessageVa(LoggerHandle, MessageFlags, MessageGuid, MessageNumber, args);
    va_end(args);
    return rc;
}

ULONG EventRegister(const GUID* ProviderId, PENABLECALLBACK EnableCallback, PVOID CallbackContext,
                    PREGHANDLE RegHandle) {
    if (!ProviderId || !RegHandle) return ERROR_INVALID_PARAMETER;
    auto r = std::make_shared<Registration>();
    r->classic = false;
    r->control = *ProviderId;
    r->enable_cb = EnableCallback;
    // An empty callback stands in for a missing one, so refresh can call it without a test.
    if (!r->enable_cb) r->enable_cb = [](const GUID*, ULONG, UCHAR, ULONGLONG, ULONGLONG, EVENT_FILTER_DESCRIPTOR*, PVOID) {};
    r->context = CallbackContext;
    std::uint64_t handle = 0;
    // If a session already enables the provider, its callback runs inside this call, before
    // *RegHandle is set.
    ULONG rc = register_provider(r, &handle);
    *RegHandle = handle;
    return rc;
}

ULONG EventUnregister(REGHANDLE RegHandle) {
    auto r = find_registration(RegHandle);
    if (!r || r->classic) return ERROR_INVALID_HANDLE;
    return unregister_provider(RegHandle);
}

// Sends one event to each session that enables the provider and whose level and keywords let it
// pass. The sessions are picked under mu and written to after it is released.
ULONG EventWrite(REGHANDLE RegHandle, const EVENT_DESCRIPTOR* EventDescriptor, ULONG UserDataCount,
                 EVENT_DATA_DESCRIPTOR* UserData) {
    if (!EventDescriptor || (UserDataCount && !UserData)) return ERROR_INVALID_PARAMETER;
    if (UserDataCount > MAX_EVENT_DATA_DESCRIPTORS) return ERROR_INVALID_PARAMETER;
    std::vector<SessionEnable> targets;
    GUID provider{};
    {
        Manager& m = manager();
        std::lock_guard lock(m.mu);
        auto it = m.regs.find(RegHandle);
        if (it == m.regs.end() || it->second->classic) return ERROR_INVALID_HANDLE;
        provider = it->second->control;
        for (const auto& s : it->second->delivered)
            if (passes(s, EventDescriptor->Level, EventDescriptor->Keyword)) targets.push_back(s);
    }
    // Nobody listening counts as success and costs no encoding. The user data is not looked at in
    // this case, so a bad descriptor shows up only when a session wants the event.
    if (targets.empty()) return 0;
    std::vector<std::span<const std::uint8_t>> fields;
    std::size_t total = 0;
    for (ULONG i = 0; i < UserDataCount; ++i) {
        if (UserData[i].Size && !UserData[i].Ptr) return ERROR_INVALID_PARAMETER;
        total += UserData[i].Size;
        // Tested after each addition, so the sum stays small; a total of exactly kMaxEventData is
        // accepted.
        if (total > kMaxEventData) return ERROR_ARITHMETIC_OVERFLOW;
        fields.emplace_back(reinterpret_cast<const std::uint8_t*>(UserData[i].Ptr), UserData[i].Size);
    }
    Event e;
    e.kind = RecordKind::Manifest;
    e.time = host::win::to_u64(now());
    e.pid = static_cast<std::uint32_t>(::getpid());
    e.tid = current_tid();
    e.provider = provider;
    e.descriptor = *EventDescriptor;
    ULONG rc = 0;
    // A failure in one session does not keep the event from the others; the first error is the one
    // returned. All of them get the same time stamp.
    for (const auto& s : targets)
        if (ULONG r = write_event(s.id, e, fields, ERROR_ARITHMETIC_OVERFLOW); r && !rc) rc = r;
    return rc;
}

// Uses the same test as EventWrite, so a provider can skip preparing data that no session would
// take. An unknown or classic handle gives FALSE.
BOOLEAN EventProviderEnabled(REGHANDLE RegHandle, UCHAR Level, ULONGLONG Keyword) {
    Manager& m = manager();
    std::lock_guard lock(m.mu);
    auto it = m.regs.find(RegHandle);
    if (it == m.regs.end() || it->second->classic) return FALSE;
    for (const auto& s : it->second->delivered)
        if (passes(s, Level, Keyword)) return TRUE;
    return FALSE;
}

BOOLEAN EventEnabled(REGHANDLE RegHandle, const EVENT_DESCRIPTOR* EventDescriptor) {
    if (!EventDescriptor) return FALSE;
    return EventProviderEnabled(RegHandle, EventDescriptor->Level, EventDescriptor->Keyword);
}

void OutputDebugStringW(LPCWSTR text) {
    if (!text) return;
    OutputDebugStringA(host::text::to_utf8(text).c_str());
}

// Writes the text to standard error and ends it with a newline if it has none: "abc" and "abc\n"
// give the same line, and an empty text gives an empty line.
void OutputDebugStringA(LPCSTR text) {
    if (!text) return;
    std::string line(text);
    if (line.empty() || line.back() != '\n') line += '\n';
    std::size_t done = 0;
    while (done < line.size()) {
        ssize_t n = ::write(2, line.data() + done, line.size() - done);
        // Any failure drops the rest of the text, as there is no result to report it in.
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
}
