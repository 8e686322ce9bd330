// Thread message queues, thread timers and the message waits.
#include <atomic>
#include <chrono>
#include <thread>

#include "host/sync/sync.h"
#include "host/user/shellapi.h"
#include "host/user/user.h"
#include "testing/testing.h"

namespace user_test {

// In milliseconds; a wait that should succeed gets this long, so a slow machine does not fail the
// test.
constexpr DWORD kLong = 10000;

// GetMessageW with a bound: -2 when nothing came in time.
BOOL get_message(MSG& m, UINT lo = 0, UINT hi = 0) {
    // -2 stays apart from the -1 of GetMessageW, and both end a loop that runs while the result is
    // above 0.
    if (MsgWaitForMultipleObjects(0, nullptr, FALSE, kLong, QS_ALLINPUT) != WAIT_OBJECT_0) return -2;
    return GetMessageW(&m, nullptr, lo, hi);
}

// A thread that makes its queue, reports its id and then runs `body`.
struct QueueThread {
    template <typename F>
    explicit QueueThread(F body) {
        thread = std::thread([this, body] {
            MSG m;
            PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE);  // makes the queue
            // Published only after the queue exists: a post to a thread without one fails with
            // ERROR_INVALID_THREAD_ID.
            id = GetCurrentThreadId();
            body();
        });
        // The constructor waits for the id, so a test may post to it on the next line.
        EXPECT_TRUE(halvo::testing::eventually([this] { return id.load() != 0; }));
    }
    // The body has to end by itself, as nothing here stops it; locals it captures by reference
    // must outlive this object.
    ~QueueThread() { thread.join(); }
    std::atomic<DWORD> id{0};
    std::thread thread;
};

TEST(UserMessages, PostedMessagesArriveInOrderAcrossThreadsAndQuitEndsTheLoop) {
    std::vector<std::pair<UINT, WPARAM>> got;
    int quit_code = 0;
    {
        // The inner scope joins the receiver, so got and quit_code are read afterwards without a
        // lock.
        QueueThread receiver([&] {
            MSG m;
            BOOL r;
            while ((r = get_message(m)) > 0) {
                EXPECT_EQ(m.hwnd, nullptr);
                got.emplace_back(m.message, m.wParam);
                // The tenth message has i = 9: the quit flag set here makes the next get_message
                // return 0 with 7 in wParam.
                if (m.message == WM_USER + 9) PostQuitMessage(7);
            }
            EXPECT_EQ(r, 0);
            EXPECT_EQ(m.message, WM_QUIT);
            quit_code = static_cast<int>(m.wParam);
        });
        for (WPARAM i = 0; i < 10; ++i) EXPECT_TRUE(PostThreadMessageW(receiver.id, WM_USER + UINT(i), i, 0));
    }
    ASSERT_EQ(got.size(), 10u);
    for (WPARAM i = 0; i < 10; ++i) EXPECT_EQ(got[i], std::make_pair(WM_USER + UINT(i), i));
    EXPECT_EQ(quit_code, 7);
}

TEST(UserMessages, PeekRemovesOnlyWithPmRemoveAndFilters) {
    ASSERT_TRUE(PostMessageW(nullptr, WM_USER + 1, 1, 10));  // null window: this thread
    ASSERT_TRUE(PostMessageW(nullptr, WM_APP, 2, 20));
    MSG m{};
    ASSERT_TRUE(PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE));
    EXPECT_EQ(m.message, WM_USER + 1);
    ASSERT_TRUE(PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE));
    EXPECT_EQ(m.message, WM_USER + 1);
    // A range skips the first message; the one taken goes, the other stays.
    ASSERT_TRUE(PeekMessageW(&m, nullptr, WM_APP, WM_APP, PM_REMOVE));
    EXPECT_EQ(m.wParam, 2u);
    EXPECT_FALSE(PeekMessageW(&m, nullptr, WM_APP, WM_APP, PM_REMOVE));
    // HWND -1 asks for thread messages only; the one still queued was posted with a null window,
    // so it qualifies and lParam 10 comes out.
    ASSERT_TRUE(PeekMessageW(&m, reinterpret_cast<HWND>(-1), 0, 0, PM_REMOVE));
    EXPECT_EQ(m.lParam, 10);
    EXPECT_FALSE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
    // The quit message comes whatever the range, once.
    PostQuitMessage(3);
    EXPECT_EQ(GetMessageW(&m, nullptr, WM_USER, WM_USER), 0);
    EXPECT_EQ(m.wParam, 3u);
    EXPECT_FALSE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
}

TEST(UserMessages, PostingNeedsAQueueAndRefusesBadArguments) {
    SetLastError(0);
    EXPECT_FALSE(PostThreadMessageW(0x7FFFFFF0u, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_THREAD_ID});
    // An error is -1 because 0 already means WM_QUIT.
    EXPECT_EQ(GetMessageW(nullptr, nullptr, 0, 0), -1);
    EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_PARAMETER});
    // Fills the queue to its limit of 10000, so that the next post is the first to be refused.
    for (int i = 0; i < 10000; ++i) ASSERT_TRUE(PostMessageW(nullptr, WM_USER, 0, 0));
    EXPECT_FALSE(PostMessageW(nullptr, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_NOT_ENOUGH_QUOTA});
    MSG m;
    // The queue lives as long as the thread, so messages left here would reach whatever runs on it
    // next.
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
    }
}

namespace timer_proc_calls {
std::atomic<int> calls{0};
void proc(HWND, UINT message, UINT_PTR, DWORD) {
    if (message == WM_TIMER) ++calls;
}
}  // namespace timer_proc_calls

TEST(UserTimers, ThreadTimerPostsWmTimerAndDispatchCallsItsProc) {
    // An id of 0 asks for a fresh one, which is never 0 and so cannot be taken for a failure.
    UINT_PTR id = SetTimer(nullptr, 0, 20, nullptr);
    ASSERT_NE(id, 0u);
    MSG m{};
    ASSERT_GT(get_message(m), 0);
    EXPECT_EQ(m.message, WM_TIMER);
    EXPECT_EQ(m.wParam, id);
    EXPECT_EQ(m.hwnd, nullptr);
    EXPECT_EQ(DispatchMessageW(&m), 0);
    EXPECT_FALSE(TranslateMessage(&m));
    // Setting it again by id keeps the id and now carries a proc.
    EXPECT_EQ(SetTimer(nullptr, id, 10, timer_proc_calls::proc), id);
    ASSERT_GT(get_message(m, WM_TIMER, WM_TIMER), 0);
    EXPECT_EQ(m.lParam, reinterpret_cast<LPARAM>(&timer_proc_calls::proc));
    DispatchMessageW(&m);
    // The proc runs inside DispatchMessageW and not when the timer comes due, so one dispatch
    // gives exactly one call.
    EXPECT_EQ(timer_proc_calls::calls.load(), 1);
    EXPECT_TRUE(KillTimer(nullptr, id));
    EXPECT_FALSE(KillTimer(nullptr, id));
    // 100 ms spans ten periods of the 10 ms timer, so one that survived KillTimer would show.
    EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT), DWORD{WAIT_TIMEOUT});
}

TEST(UserWaits, MsgWaitWakesOnAPostedMessageOnAHandleAndTimesOut) {
    // Manual reset, so once set below it stays signalled for the wait-all checks and no wait
    // consumes it.
    host::sync::UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    HANDLE h = event.get();
    MSG m;
    PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE);
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &h, FALSE, 50, QS_ALLINPUT), DWORD{WAIT_TIMEOUT});

    DWORD self = GetCurrentThreadId();
    std::thread poster([self] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        PostThreadMessageW(self, WM_USER, 0, 0);
    });
    // The queue stands behind the caller's handles: with one handle at index 0, input is reported
    // as index 1.
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &h, FALSE, kLong, QS_POSTMESSAGE), WAIT_OBJECT_0 + 1);
    poster.join();
    // Timer-only mask: the queued message does not count.
    EXPECT_EQ(MsgWaitForMultipleObjectsEx(0, nullptr, 30, QS_TIMER, 0), DWORD{WAIT_TIMEOUT});
    // Returns at once, since a message that is still queued counts as input.
    EXPECT_TRUE(WaitMessage());
    // Taken out so that the next wait can be ended only by the event.
    ASSERT_TRUE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));

    std::thread setter([h] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        SetEvent(h);
    });
    EXPECT_EQ(MsgWaitForMultipleObjectsEx(1, &h, kLong, QS_ALLINPUT, 0), WAIT_OBJECT_0);
    setter.join();
    // Wait-all also wants input.
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &h, TRUE, 30, QS_ALLINPUT), DWORD{WAIT_TIMEOUT});
    PostMessageW(nullptr, WM_USER, 0, 0);
    // The event is still set and the message now supplies the input, so both parts of the wait-all
    // hold.
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &h, TRUE, kLong, QS_ALLINPUT), WAIT_OBJECT_0);
    PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE);

    // The queue needs a slot of its own, so MAXIMUM_WAIT_OBJECTS handles are one too many.
    std::vector<HANDLE> too_many(MAXIMUM_WAIT_OBJECTS, h);
    EXPECT_EQ(MsgWaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, too_many.data(), FALSE, 0, QS_ALLINPUT),
              DWORD{WAIT_FAILED});
    EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_PARAMETER});
}

TEST(UserWindows, FunctionsNeedingAWindowFailWithInvalidWindowHandle) {
    HWND w = reinterpret_cast<HWND>(0x1234);
    MSG m{};
    auto check = [](const char* what, bool failed) {
        EXPECT_TRUE(failed) << what;
        EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_WINDOW_HANDLE}) << what;
        // Cleared so that the next check cannot pass on the error left by this one.
        SetLastError(0);
    };
    check("SendMessageW", SendMessageW(nullptr, WM_USER, 0, 0) == 0);
    check("DefWindowProcW", DefWindowProcW(w, WM_USER, 0, 0) == 0);
    check("IsWindowUnicode", !IsWindowUnicode(w));
    check("EnableWindow", !EnableWindow(w, TRUE));
    check("IsWindowEnabled", !IsWindowEnabled(w));
    check("GetWindowLongPtrW", GetWindowLongPtrW(w, GWLP_USERDATA) == 0);
    check("SetWindowLongPtrW", SetWindowLongPtrW(w, GWLP_USERDATA, 5) == 0);
    check("PostMessageW", !PostMessageW(w, WM_USER, 0, 0));
    check("GetMessageW", GetMessageW(&m, w, 0, 0) == -1);
    check("SetTimer", SetTimer(w, 1, 10, nullptr) == 0);
    check("WaitForInputIdle", WaitForInputIdle(GetCurrentProcess(), 0) == WAIT_FAILED);

    EXPECT_FALSE(ReplyMessage(0));
    EXPECT_FALSE(AttachThreadInput(1, 2, TRUE));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_NOT_SUPPORTED});
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    EXPECT_FALSE(Shell_NotifyIconW(NIM_ADD, &data));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_NOT_SUPPORTED});
}

}  // namespace user_test
