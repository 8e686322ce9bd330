// One queue object per thread, in the handle table while a message wait needs it, so that
// MsgWaitForMultipleObjects is a wait of host/sync over the caller's handles plus the
// queue. The queue's descriptor is an epoll set over an eventfd (raised on post and quit)
// and a timerfd (armed for the earliest thread timer).
#include "host/user/user.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "host/sync/sync.h"
#include "host/win/time.h"

namespace host::user {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kQueueLimit = 10000;
// The HWND value -1, which asks for thread messages alone. Posts here carry a null window, so it
// selects the same messages as null does.
const HWND kThreadMessagesOnly = reinterpret_cast<HWND>(static_cast<std::intptr_t>(-1));

// Owns one descriptor. The -1 of a failed system call is kept as it is, so that ok() can see it
// later, and is not closed.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

struct Timer {
    UINT_PTR id;
    UINT elapse_ms;
    TIMERPROC proc;
    Clock::time_point due;
};

// 0 and 0 mean no filter. With lo 10 and hi 5 the range is reversed: 10 and up or 5 and down pass,
// and 6 to 9 are dropped.
bool in_range(UINT message, UINT lo, UINT hi) {
    if (lo == 0 && hi == 0) return true;
    if (lo <= hi) return message >= lo && message <= hi;
    // Windows reads a reversed range as everything outside it.
    return message >= lo || message <= hi;
}

// One thread's messages, quit flag and timers. Other threads reach it through post() alone;
// reading, timers and waits belong to the owner, which drains the descriptors when it finds
// nothing. mutex_ comes from KernelObject and guards this state.
class MessageQueue final : public host::sync::KernelObject {
public:
    MessageQueue()
        : event_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
          timer_(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)),
          epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
        if (!ok()) return;
        // Without EPOLLET the set stays readable until settle_locked() drains it, so a post that
        // lands between a look and the wait is not missed.
        epoll_event ev{};
        ev.events = EPOLLIN;
        if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, event_.get(), &ev) != 0 ||
            ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, timer_.get(), &ev) != 0)
            ::close(epoll_.get()), broken_ = true;
    }
    std::string_view type_name() const override { return "MessageQueue"; }
    int wait_fd() const override { return broken_ ? -1 : epoll_.get(); }
    bool ok() const { return !broken_ && event_.get() >= 0 && timer_.get() >= 0 && epoll_.get() >= 0; }

    // Only the owner thread waits on its queue, so the wake mask of its current wait is
    // kept here.
    void set_wake_mask(DWORD mask) {
        std::lock_guard lock(mutex_);
        wake_mask_ = mask;
    }

    // Tells a wait whether the queue counts as signalled. On a no it also quiets the descriptors,
    // because a raise left by a message outside the mask would keep the epoll set readable.
    bool signalled_locked() override {
        if (has_input_locked(wake_mask_)) return true;
        settle_locked((wake_mask_ & QS_TIMER) != 0);
        return false;
    }

    DWORD post(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
        std::lock_guard lock(mutex_);
        if (messages_.size() >= kQueueLimit) return ERROR_NOT_ENOUGH_QUOTA;
        messages_.push_back(MSG{hwnd, message, wparam, lparam, GetTickCount(), POINT{0, 0}, 0});
        // Raised under the same lock as the push, so the owner cannot settle between the two and
        // sleep on a queued message.
        raise_locked();
        return ERROR_SUCCESS;
    }

    void quit(int code) {
        std::lock_guard lock(mutex_);
        // A flag instead of a queued message: a second call before it is taken replaces the code
        // and still yields one WM_QUIT, and a full queue cannot refuse it.
        quit_ = true;
        quit_code_ = code;
        raise_locked();
    }

    // Posted messages first, then WM_QUIT, then due timers (as Windows orders them).
    bool take(MSG* out, UINT lo, UINT hi, bool remove) {
        std::lock_guard lock(mutex_);
        for (auto it = messages_.begin(); it != messages_.end(); ++it) {
            if (!in_range(it->message, lo, hi)) continue;
            *out = *it;
            if (remove) messages_.erase(it);
            return true;
        }
        if (quit_) {
            *out = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(quit_code_), 0, GetTickCount(), POINT{0, 0}, 0};
            if (remove) quit_ = false;
            return true;
        }
        if (in_range(WM_TIMER, lo, hi)) {
            auto now = Clock::now();
            for (auto& t : timers_) {
                // The first due timer in order of creation wins, not the one longest overdue.
                if (t.due > now) continue;
                *out = MSG{nullptr, WM_TIMER, t.id, reinterpret_cast<LPARAM>(t.proc), GetTickCount(), POINT{0, 0}, 0};
                // Counted from now and not from the old due time: a 20 ms timer taken 70 ms late
                // gives one message and is next due 20 ms from here.
                if (remove) t.due = now + std::chrono::milliseconds(t.elapse_ms);
                return true;
            }
        }
        // Nothing matched, so the descriptors are drained before the lock is let go; a later post
        // raises the eventfd anew. A range without WM_TIMER also disarms the timerfd, or a due
        // timer would wake GetMessageW for a message it may not take.
        settle_locked(in_range(WM_TIMER, lo, hi));
        return false;
    }

    void set_timer(UINT_PTR id, UINT elapse, TIMERPROC proc) {
        std::lock_guard lock(mutex_);
        auto due = Clock::now() + std::chrono::milliseconds(elapse);
        auto it = std::find_if(timers_.begin(), timers_.end(), [&](const Timer& t) { return t.id == id; });
        if (it != timers_.end())
            *it = Timer{id, elapse, proc, due};
        else
            timers_.push_back(Timer{id, elapse, proc, due});
        raise_locked();  // a waiting owner re-arms for the new timer
    }

    bool has_timer(UINT_PTR id) {
        std::lock_guard lock(mutex_);
        return std::any_of(timers_.begin(), timers_.end(), [&](const Timer& t) { return t.id == id; });
    }

    bool kill_timer(UINT_PTR id) {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(timers_.begin(), timers_.end(), [&](const Timer& t) { return t.id == id; });
        if (it == timers_.end()) return false;
        // The timerfd may still be armed for this timer; the owner then wakes once, finds nothing
        // due and settles again.
        timers_.erase(it);
        return true;
    }

    // Blocks until the queue may hold something readable (the caller looks again).
    void wait_readable() {
        // No lock is held during the poll, or no thread could post. Waking proves nothing about
        // the caller's range, hence the loop in GetMessageW.
        pollfd p{epoll_.get(), POLLIN, 0};
        while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
    }

private:
    bool has_input_locked(DWORD mask) const {
        if ((mask & (QS_POSTMESSAGE | QS_ALLPOSTMESSAGE)) && (!messages_.empty() || quit_)) return true;
        if (mask & QS_TIMER) {
            auto now = Clock::now();
            for (auto& t : timers_)
                if (t.due <= now) return true;
        }
        return false;
    }

    void raise_locked() {
        std::uint64_t one = 1;
        [[maybe_unused]] auto r = ::write(event_.get(), &one, sizeof one);
    }

    // Called by the owner when nothing it asked for is there: the descriptor stays quiet
    // until the next post (which raises the eventfd again) or, when timers count, until the
    // next timer is due.
    void settle_locked(bool timers_count) {
        std::uint64_t n;
        // Both descriptors are nonblocking, so reading an idle one returns at once instead of
        // stopping the owner with the lock held.
        [[maybe_unused]] auto r1 = ::read(event_.get(), &n, sizeof n);
        [[maybe_unused]] auto r2 = ::read(timer_.get(), &n, sizeof n);
        itimerspec spec{};
        if (timers_count && !timers_.empty()) {
            auto next = std::min_element(timers_.begin(), timers_.end(),
                                         [](const Timer& a, const Timer& b) { return a.due < b.due; })
                            ->due;
            // Turns the due time into a relative delay: 1500000000 ns becomes 1 s and 500000000
            // ns. A due time already past becomes 1 ns, which fires at once.
            auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(next - Clock::now()).count();
            if (wait < 1) wait = 1;  // zero would disarm it
            spec.it_value.tv_sec = static_cast<time_t>(wait / 1000000000);
            spec.it_value.tv_nsec = static_cast<long>(wait % 1000000000);
        }
        ::timerfd_settime(timer_.get(), 0, &spec, nullptr);
    }

    Fd event_;
    Fd timer_;
    Fd epoll_;
    bool broken_ = false;
    std::deque<MSG> messages_;
    std::vector<Timer> timers_;
    bool quit_ = false;
    int quit_code_ = 0;
    DWORD wake_mask_ = QS_ALLINPUT;
};

struct Registry {
    std::mutex mutex;
    std::unordered_map<DWORD, std::shared_ptr<MessageQueue>> queues;
};
Registry& registry() {
    static auto* r = new Registry;  // threads may end after static destruction
    return *r;
}

// Unregisters the thread's queue when the thread ends.
struct ThreadQueue {
    std::shared_ptr<MessageQueue> queue;
    DWORD tid = 0;
    // Runs as the thread ends, so later posts to its id find no queue and fail with
    // ERROR_INVALID_THREAD_ID.
    ~ThreadQueue() {
        if (!queue) return;
        std::lock_guard lock(registry().mutex);
        registry().queues.erase(tid);
    }
};

// The calling thread's queue, made on first use; nullptr (last error set) when the
// descriptors could not be had.
MessageQueue* current_queue() {
    thread_local ThreadQueue mine;
    if (!mine.queue) {
        auto q = std::make_shared<MessageQueue>();
        if (!q->ok()) {
            // mine stays empty, so the next call tries again.
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        mine.tid = GetCurrentThreadId();
        std::lock_guard lock(registry().mutex);
        registry().queues[mine.tid] = q;
        mine.queue = std::move(q);
    }
    return mine.queue.get();
}

// Returns shared ownership, so a poster can let go of the registry's mutex before it takes the
// queue's, and the queue stays alive for the post even if its thread ends meanwhile.
std::shared_ptr<MessageQueue> queue_of(DWORD tid) {
    std::lock_guard lock(registry().mutex);
    auto it = registry().queues.find(tid);
    return it == registry().queues.end() ? nullptr : it->second;
}

// Timer ids of null-window timers: process-wide, never 0.
std::atomic<UINT_PTR> next_timer_id{1};

template <typename T>
T no_window(T result) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return result;
}

}  // namespace
}  // namespace host::user

using host::user::current_queue;
using host::user::no_window;

BOOL PeekMessageW(LPMSG msg, HWND hwnd, UINT filter_min, UINT filter_max, UINT remove) {
    if (!msg) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (hwnd && hwnd != host::user::kThreadMessagesOnly) return no_window(FALSE);
    auto* q = current_queue();
    if (!q) return FALSE;
    return q->take(msg, filter_min, filter_max, (remove & PM_REMOVE) != 0) ? TRUE : FALSE;
}

BOOL GetMessageW(LPMSG msg, HWND hwnd, UINT filter_min, UINT filter_max) {
    if (!msg) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    if (hwnd && hwnd != host::user::kThreadMessagesOnly) return no_window(-1);
    auto* q = current_queue();
    if (!q) return -1;
    while (!q->take(msg, filter_min, filter_max, true)) q->wait_readable();
    // Also FALSE for a WM_QUIT that was posted like any other message, not only for the one from
    // PostQuitMessage.
    return msg->message == WM_QUIT ? FALSE : TRUE;
}

BOOL TranslateMessage(const MSG*) { return FALSE; }

LRESULT DispatchMessageW(const MSG* msg) {
    if (!msg) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // take() puts the timer's proc in lParam, so a thread timer's proc runs here, on the thread
    // that dispatches, and needs no window.
    if (msg->message == WM_TIMER && msg->lParam) {
        reinterpret_cast<TIMERPROC>(msg->lParam)(msg->hwnd, WM_TIMER, msg->wParam, GetTickCount());
        return 0;
    }
    if (msg->hwnd) return no_window(LRESULT{0});
    return 0;
}

// A live thread that has not yet made its queue looks the same as an unknown id, so a receiver has
// to call PeekMessageW or another function that makes the queue before its id is given out.
BOOL PostThreadMessageW(DWORD thread_id, UINT message, WPARAM wparam, LPARAM lparam) {
    auto q = host::user::queue_of(thread_id);
    if (!q) {
        SetLastError(ERROR_INVALID_THREAD_ID);
        return FALSE;
    }
    DWORD rc = q->post(nullptr, message, wparam, lparam);
    if (rc != ERROR_SUCCESS) {
        SetLastError(rc);
        return FALSE;
    }
    return TRUE;
}

BOOL PostMessageW(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (hwnd) return no_window(FALSE);
    // Makes the queue first, so that the lookup by thread id below finds it.
    if (!current_queue()) return FALSE;
    return PostThreadMessageW(GetCurrentThreadId(), message, wparam, lparam);
}

void PostQuitMessage(int exit_code) {
    if (auto* q = current_queue()) q->quit(exit_code);
}

BOOL ReplyMessage(LRESULT) { return FALSE; }

BOOL AttachThreadInput(DWORD, DWORD, BOOL) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
}

BOOL WaitMessage() {
    return MsgWaitForMultipleObjectsEx(0, nullptr, INFINITE, QS_ALLINPUT, 0) == WAIT_OBJECT_0 ? TRUE : FALSE;
}

DWORD MsgWaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, DWORD milliseconds, DWORD wake_mask,
                                  DWORD flags) {
    // One slot goes to the queue, so with MAXIMUM_WAIT_OBJECTS at 64 at most 63 handles fit.
    if (count >= MAXIMUM_WAIT_OBJECTS || (count && !handles)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    auto* q = current_queue();
    if (!q) return WAIT_FAILED;
    // Set before the wait starts, as signalled_locked() judges the queue by it.
    q->set_wake_mask(wake_mask);
    // The queue is in the handle table only for this wait.
    host::sync::UniqueHandle queue_handle(host::sync::make_handle(q->shared_from_this()));
    if (!queue_handle.get()) return WAIT_FAILED;
    std::vector<HANDLE> all(handles, handles + count);
    // Last, so the caller's handles keep their indexes: with 2 handles, input is reported as
    // WAIT_OBJECT_0 + 2. Under MWMO_WAITALL the queue is one of the objects that must all be
    // signalled.
    all.push_back(queue_handle.get());
    return WaitForMultipleObjectsEx(count + 1, all.data(), (flags & MWMO_WAITALL) ? TRUE : FALSE, milliseconds,
                                    (flags & MWMO_ALERTABLE) ? TRUE : FALSE);
}

DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD milliseconds,
                                DWORD wake_mask) {
    return MsgWaitForMultipleObjectsEx(count, handles, milliseconds, wake_mask, wait_all ? MWMO_WAITALL : 0);
}

// Callers must use the returned id: one that names no timer of this thread, say 77, is not adopted
// but replaced by the next value of the counter.
UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapse_ms, TIMERPROC proc) {
    if (hwnd) return no_window(UINT_PTR{0});
    auto* q = current_queue();
    if (!q) return 0;
    // Raises 0 to the minimum; otherwise the timer would be due again the moment it was taken and
    // a loop would keep finding it.
    elapse_ms = std::clamp(elapse_ms, USER_TIMER_MINIMUM, USER_TIMER_MAXIMUM);
    // Without a window the id names an existing timer of the thread, else a new one is made.
    if (id == 0 || !q->has_timer(id)) id = host::user::next_timer_id.fetch_add(1);
    q->set_timer(id, elapse_ms, proc);
    return id;
}

BOOL KillTimer(HWND hwnd, UINT_PTR id) {
    if (hwnd) return no_window(FALSE);
    auto* q = current_queue();
    if (!q) return FALSE;
    // Only the calling thread's queue is searched, so the id of another thread's timer is not
    // found.
    if (!q->kill_timer(id)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}

// This layer has no windows, so these calls fail whatever handle they get.
LRESULT SendMessageW(HWND, UINT, WPARAM, LPARAM) { return no_window(LRESULT{0}); }
LRESULT DefWindowProcW(HWND, UINT, WPARAM, LPARAM) { return no_window(LRESULT{0}); }
BOOL IsWindowUnicode(HWND) { return no_window(FALSE); }
BOOL EnableWindow(HWND, BOOL) { return no_window(FALSE); }
BOOL IsWindowEnabled(HWND) { return no_window(FALSE); }
LONG_PTR GetWindowLongPtrW(HWND, int) { return no_window(LONG_PTR{0}); }
LONG_PTR SetWindowLongPtrW(HWND, int, LONG_PTR) { return no_window(LONG_PTR{0}); }
DWORD WaitForInputIdle(HANDLE, DWORD) { return no_window(WAIT_FAILED); }
