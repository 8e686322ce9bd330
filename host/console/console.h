// Console calls over a Linux terminal, and console control events from signals.
//
// Standard output on a terminal: SGR colours for text attributes, TIOCGWINSZ for the
// buffer's size, VT moves for the cursor. The cursor is tracked by this layer from what
// went through it; its coordinates are buffer rows (they grow with every line written,
// as a Windows screen buffer's do), so a position saved before the screen scrolled
// still names the same line. Not a terminal: the calls that read or move the cursor
// fail with ERROR_INVALID_HANDLE (a position then reads as 0,0 to its caller) and text
// goes out as plain lines.
//
// Control events: SIGINT is CTRL_C_EVENT, SIGQUIT CTRL_BREAK_EVENT, SIGHUP
// CTRL_CLOSE_EVENT, SIGTERM CTRL_SHUTDOWN_EVENT. The handlers run on a thread of this
// layer, the last added first, until one answers TRUE; none: the signal's default action
// ends the process. After a close or shutdown event the process ends whatever the
// handlers answered, as the system ends it on Windows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "host/win/types.h"

struct COORD {
    SHORT X;
    SHORT Y;
};
struct SMALL_RECT {
    SHORT Left;
    SHORT Top;
    SHORT Right;
    SHORT Bottom;
};
struct CONSOLE_SCREEN_BUFFER_INFO {
    COORD dwSize;
    COORD dwCursorPosition;
    WORD wAttributes;
    SMALL_RECT srWindow;
    COORD dwMaximumWindowSize;
};

inline constexpr DWORD STD_INPUT_HANDLE = static_cast<DWORD>(-10);
inline constexpr DWORD STD_OUTPUT_HANDLE = static_cast<DWORD>(-11);
inline constexpr DWORD STD_ERROR_HANDLE = static_cast<DWORD>(-12);

inline constexpr WORD FOREGROUND_BLUE = 0x1;
inline constexpr WORD FOREGROUND_GREEN = 0x2;
inline constexpr WORD FOREGROUND_RED = 0x4;
inline constexpr WORD FOREGROUND_INTENSITY = 0x8;

inline constexpr DWORD CTRL_C_EVENT = 0;
inline constexpr DWORD CTRL_BREAK_EVENT = 1;
inline constexpr DWORD CTRL_CLOSE_EVENT = 2;
inline constexpr DWORD CTRL_LOGOFF_EVENT = 5;
inline constexpr DWORD CTRL_SHUTDOWN_EVENT = 6;

using PHANDLER_ROUTINE = BOOL (*)(DWORD ctrl_type);

// The three standard streams (file descriptors 0, 1, 2); never closed.
HANDLE GetStdHandle(DWORD which);
// Size from TIOCGWINSZ (80x25 when the terminal does not say), the tracked cursor and
// attributes. ERROR_INVALID_HANDLE when the stream is not a terminal.
BOOL GetConsoleScreenBufferInfo(HANDLE out, CONSOLE_SCREEN_BUFFER_INFO* info);
BOOL SetConsoleCursorPosition(HANDLE out, COORD position);
// The low four bits (the foreground colour) as SGR; the background is left as it is.
BOOL SetConsoleTextAttribute(HANDLE out, WORD attributes);
// Writes `length` characters from `position` (to the end of that row at most) and
// leaves the cursor where it was.
BOOL FillConsoleOutputCharacterW(HANDLE out, WCHAR c, DWORD length, COORD position, DWORD* written);
// Writes at the cursor of a terminal; ERROR_INVALID_HANDLE otherwise.
BOOL WriteConsoleW(HANDLE out, const void* text, DWORD length, DWORD* written, void* reserved);
// Adds (or removes) a handler; a null handler with add ignores CTRL_C_EVENT.
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add);

namespace host::console {

// Whether the stream is a terminal.
bool is_terminal(HANDLE stream);
// The C runtime's wide standard output in UTF-16 text mode: UTF-8 to the stream,
// terminal or not; on a terminal the cursor follows. Control characters other than line
// end, carriage return, tab and backspace are written as visible escapes, as a console
// without terminal sequences shows them: text never moves the cursor elsewhere, changes
// colours or the title. False when the write fails.
bool write_text(HANDLE stream, std::u16string_view text);
// The text with control characters (C0, DEL, C1) as "\xHH"; `keep_layout` keeps line
// end, carriage return, tab and backspace.
std::u16string escape_controls(std::u16string_view text, bool keep_layout);
// One character read from the stream (UTF-8 decoded); 0xFFFF at the end or on failure.
char16_t read_char(HANDLE stream);

// The console handle of any file descriptor (GetStdHandle gives those of 0, 1, 2); one
// per descriptor for the process's life, its cursor starting at 0,0.
HANDLE handle_of_fd(int fd);

}  // namespace host::console
