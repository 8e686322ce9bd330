// Thread message queues and thread timers of the Windows user interface, without windows.
// Linux has no window station: every thread gets a message queue on its first call here,
// messages go to threads (a null window means the calling thread), and every function that
// needs a real window fails with ERROR_INVALID_WINDOW_HANDLE. The choices made are in
// host/user/README.md.
#pragma once

#include <cstddef>

#include "host/win/errors.h"
#include "host/win/types.h"

using WPARAM = UINT_PTR;
using LPARAM = LONG_PTR;
using LRESULT = LONG_PTR;

struct POINT {
    LONG x;
    LONG y;
};
using LPPOINT = POINT*;

struct MSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
    DWORD lPrivate;
};
using LPMSG = MSG*;
static_assert(sizeof(POINT) == 8);
static_assert(sizeof(MSG) == 48 && offsetof(MSG, wParam) == 16 && offsetof(MSG, lParam) == 24 &&
              offsetof(MSG, time) == 32 && offsetof(MSG, pt) == 36 && offsetof(MSG, lPrivate) == 44);

using TIMERPROC = void (*)(HWND hwnd, UINT message, UINT_PTR id, DWORD time);

inline constexpr UINT WM_NULL = 0x0000;
inline constexpr UINT WM_QUIT = 0x0012;
inline constexpr UINT WM_TIMER = 0x0113;
inline constexpr UINT WM_USER = 0x0400;
inline constexpr UINT WM_APP = 0x8000;

// PeekMessage.
inline constexpr UINT PM_NOREMOVE = 0x0000;
inline constexpr UINT PM_REMOVE = 0x0001;
inline constexpr UINT PM_NOYIELD = 0x0002;

// Wake masks of MsgWaitForMultipleObjects. Only posted messages and timers ever arrive.
inline constexpr DWORD QS_KEY = 0x0001;
inline constexpr DWORD QS_MOUSEMOVE = 0x0002;
inline constexpr DWORD QS_MOUSEBUTTON = 0x0004;
inline constexpr DWORD QS_POSTMESSAGE = 0x0008;
inline constexpr DWORD QS_TIMER = 0x0010;
inline constexpr DWORD QS_PAINT = 0x0020;
inline constexpr DWORD QS_SENDMESSAGE = 0x0040;
inline constexpr DWORD QS_HOTKEY = 0x0080;
inline constexpr DWORD QS_ALLPOSTMESSAGE = 0x0100;
inline constexpr DWORD QS_RAWINPUT = 0x0400;
inline constexpr DWORD QS_MOUSE = QS_MOUSEMOVE | QS_MOUSEBUTTON;
inline constexpr DWORD QS_INPUT = QS_MOUSE | QS_KEY | QS_RAWINPUT;
inline constexpr DWORD QS_ALLEVENTS = QS_INPUT | QS_POSTMESSAGE | QS_TIMER | QS_PAINT | QS_HOTKEY;
inline constexpr DWORD QS_ALLINPUT = QS_ALLEVENTS | QS_SENDMESSAGE;

// Flags of MsgWaitForMultipleObjectsEx.
inline constexpr DWORD MWMO_WAITALL = 0x0001;
inline constexpr DWORD MWMO_ALERTABLE = 0x0002;
inline constexpr DWORD MWMO_INPUTAVAILABLE = 0x0004;

inline constexpr UINT USER_TIMER_MINIMUM = 0x0000000A;
inline constexpr UINT USER_TIMER_MAXIMUM = 0x7FFFFFFF;

// Window-long indexes (the window functions always fail).
inline constexpr int GWLP_WNDPROC = -4;
inline constexpr int GWLP_USERDATA = -21;

// Messages. GetMessageW answers 0 for WM_QUIT, -1 on failure (a window handle, a null
// message), else nonzero. A null window reads every message of the thread, (HWND)-1 its
// thread messages (all of them here).
BOOL GetMessageW(LPMSG msg, HWND hwnd, UINT filter_min, UINT filter_max);
BOOL PeekMessageW(LPMSG msg, HWND hwnd, UINT filter_min, UINT filter_max, UINT remove);
BOOL TranslateMessage(const MSG* msg);  // no keyboard messages: always FALSE
// Calls the TIMERPROC of a WM_TIMER that carries one; anything else answers 0.
LRESULT DispatchMessageW(const MSG* msg);
// A null window posts to the calling thread. A thread that has not called a function of
// this stand-in yet has no queue: ERROR_INVALID_THREAD_ID. A queue holds at most 10000
// messages (ERROR_NOT_ENOUGH_QUOTA beyond).
BOOL PostMessageW(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
BOOL PostThreadMessageW(DWORD thread_id, UINT message, WPARAM wparam, LPARAM lparam);
void PostQuitMessage(int exit_code);
BOOL ReplyMessage(LRESULT result);  // never inside a sent message: FALSE
BOOL AttachThreadInput(DWORD attach, DWORD attach_to, BOOL do_attach);  // ERROR_NOT_SUPPORTED
// Waits until the calling thread's queue holds a message it can read.
BOOL WaitMessage();
// Waits on up to MAXIMUM_WAIT_OBJECTS - 1 handles and the calling thread's queue;
// WAIT_OBJECT_0 + count when input matching the wake mask is there. Input counts while it
// is queued (as with MWMO_INPUTAVAILABLE), not only when it is new.
DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD milliseconds,
                                DWORD wake_mask);
DWORD MsgWaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, DWORD milliseconds, DWORD wake_mask,
                                  DWORD flags);

// Thread timers (null window only): WM_TIMER is posted to the thread that set the timer,
// lParam holding its TIMERPROC. Answers the timer's id (0 on failure).
UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapse_ms, TIMERPROC proc);
BOOL KillTimer(HWND hwnd, UINT_PTR id);

// Functions that need a window: they fail with ERROR_INVALID_WINDOW_HANDLE.
LRESULT SendMessageW(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
LRESULT DefWindowProcW(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
BOOL IsWindowUnicode(HWND hwnd);
BOOL EnableWindow(HWND hwnd, BOOL enable);
BOOL IsWindowEnabled(HWND hwnd);
LONG_PTR GetWindowLongPtrW(HWND hwnd, int index);
LONG_PTR SetWindowLongPtrW(HWND hwnd, int index, LONG_PTR value);
// No process has a message loop to be idle in: WAIT_FAILED.
DWORD WaitForInputIdle(HANDLE process, DWORD milliseconds);
