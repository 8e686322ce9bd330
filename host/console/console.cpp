/*
 * Keeps a shadow cursor and colour for each descriptor and turns console calls into terminal
 * sequences. A HANDLE is the address of a Stream: handle_of_fd makes it, stream_of finds it under
 * the table's lock, and output calls then work under the stream's own lock. Text passes through
 * escape_controls, track and write_all; cursor moves go through move_to. Control events take a
 * separate path: a signal handler writes the signal number to a pipe, and a detached thread reads
 * it and calls the registered handlers. SetConsoleCtrlHandler sets up that path when first needed.
 */
#include "host/console/console.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/text/utf.h"
#include "host/win/errors.h"

namespace {

// One per descriptor, never freed: handles stay valid for the process's life.
struct Stream {
    int fd = -1;
    bool tty = false;
    dev_t dev = 0;  // what the descriptor named when the stream was set up
    ino_t ino = 0;
    // Held across both the cursor update and the write, so that tracked state and output keep the
    // same order between threads.
    std::mutex lock;
    int x = 0, y = 0;      // tracked cursor, buffer coordinates
    int lowest = 0;        // the lowest row written so far
    // Set when a character fills the last column: the cursor stays there, and the next printable
    // character starts the following row.
    bool pending_wrap = false;
    WORD attributes = 0x07;
};

std::mutex g_streams_lock;
// Callers hold g_streams_lock. The map is never destroyed, so it can still be used while static
// objects are being torn down.
std::map<int, Stream*>& streams() {
    static auto* m = new std::map<int, Stream*>;
    return *m;
}

// Compares the handle with the known streams and follows only a match, so a foreign HANDLE gives
// null instead of being dereferenced.
Stream* stream_of(HANDLE h) {
    if (!h || h == INVALID_HANDLE_VALUE) return nullptr;
    std::lock_guard lock(g_streams_lock);
    for (auto& [fd, s] : streams())
        if (static_cast<void*>(s) == h) return s;
    return nullptr;
}

Stream* tty_of(HANDLE h) {
    Stream* s = stream_of(h);
    if (!s || !s->tty) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return s;
}

void size_of(const Stream& s, int& width, int& height) {
    winsize ws{};
    if (::ioctl(s.fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
        width = ws.ws_col;
        height = ws.ws_row;
    } else {
        width = 80;
        height = 25;
    }
}

// A write may take only part of the bytes; the loop continues with the rest, and retries when a
// signal interrupts it.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Follows the terminal's cursor over text written at it (auto-wrap with the last
// column's pending wrap, as VT terminals do).
void track(Stream& s, std::u16string_view text, int width) {
    for (char16_t c : text) {
        if (c == u'\n') {
            s.y++;
            s.x = 0;
            s.pending_wrap = false;
        } else if (c == u'\r') {
            s.x = 0;
            s.pending_wrap = false;
        } else if (c == u'\b') {
            if (s.x > 0) s.x--;
            s.pending_wrap = false;
        } else if ((c & 0xFC00) == 0xDC00) {
            // the second half of a pair: one column with the first
        } else {
            // With width 40, the 40th character leaves x at 39 with the wrap pending. A 41st goes
            // to the next row and leaves x at 1, while a newline instead advances one row, not
            // two.
            if (s.pending_wrap) {
                s.y++;
                s.x = 0;
                s.pending_wrap = false;
            }
            if (s.x + 1 >= width) {
                s.x = width - 1;
                s.pending_wrap = true;
            } else {
                s.x++;
            }
        }
        s.lowest = std::max(s.lowest, s.y);
    }
}

// Moves a terminal's cursor to a buffer position. Rows above the screen cannot be
// reached: the move stops at the screen's top row, as far as the terminal lets it.
bool move_to(Stream& s, int x, int y, int width, int height) {
    std::string seq;
    x = std::clamp(x, 0, width - 1);
    y = std::max(y, 0);
    if (y < s.y) {
        // The terminal cannot move above its screen. With 10 rows, going from row 29 to row 2
        // moves up 9, and s.y becomes 20, the row really reached.
        int up = std::min(s.y - y, height - 1);
        seq += "\x1b[" + std::to_string(up) + "A";
        s.y -= up;
    } else if (y > s.y) {
        // A cursor-down sequence does not scroll, so it covers only rows already written and
        // newlines make the rest. From row 2 to row 9 with lowest at 7: down 5, then two newlines.
        int down = std::min(y, s.lowest) - s.y;
        if (down > 0) seq += "\x1b[" + std::to_string(down) + "B";
        s.y += down;
        for (; s.y < y; ++s.y) seq += "\n";  // new lines below the last one written
        s.lowest = std::max(s.lowest, s.y);
    }
    // The sequence counts columns from 1. It is absolute, so the column is right whatever the
    // newlines above did to it.
    seq += "\x1b[" + std::to_string(x + 1) + "G";
    s.x = x;
    s.pending_wrap = false;
    return write_all(s.fd, seq);
}

}  // namespace

HANDLE GetStdHandle(DWORD which) {
    switch (which) {
        case STD_INPUT_HANDLE: return host::console::handle_of_fd(0);
        case STD_OUTPUT_HANDLE: return host::console::handle_of_fd(1);
        case STD_ERROR_HANDLE: return host::console::handle_of_fd(2);
        default: SetLastError(ERROR_INVALID_PARAMETER); return INVALID_HANDLE_VALUE;
    }
}

BOOL GetConsoleScreenBufferInfo(HANDLE out, CONSOLE_SCREEN_BUFFER_INFO* info) {
    if (!info) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Stream* s = tty_of(out);
    if (!s) return FALSE;
    std::lock_guard lock(s->lock);
    int width, height;
    size_of(*s, width, height);
    // The window is taken to end at the lowest row written: with 10 rows and lowest at 29 it spans
    // rows 20 to 29. Rows are capped at 0x7FFF below because the fields are SHORT.
    const int top = std::max(0, s->lowest - (height - 1));
    info->dwSize = {static_cast<SHORT>(width), static_cast<SHORT>(std::min(s->lowest + 1, 0x7FFF))};
    info->dwCursorPosition = {static_cast<SHORT>(s->x), static_cast<SHORT>(std::min(s->y, 0x7FFF))};
    info->wAttributes = s->attributes;
    info->srWindow = {0, static_cast<SHORT>(std::min(top, 0x7FFF)), static_cast<SHORT>(width - 1),
                      static_cast<SHORT>(std::min(top + height - 1, 0x7FFF))};
    info->dwMaximumWindowSize = {static_cast<SHORT>(width), static_cast<SHORT>(height)};
    return TRUE;
}

BOOL SetConsoleCursorPosition(HANDLE out, COORD position) {
    Stream* s = tty_of(out);
    if (!s) return FALSE;
    if (position.X < 0 || position.Y < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard lock(s->lock);
    int width, height;
    size_of(*s, width, height);
    return move_to(*s, position.X, position.Y, width, height) ? TRUE : FALSE;
}

BOOL SetConsoleTextAttribute(HANDLE out, WORD attributes) {
    Stream* s = tty_of(out);
    if (!s) return FALSE;
    std::lock_guard lock(s->lock);
    s->attributes = attributes;
    // 0x07, the console's usual start, is the terminal's own default colours.
    std::string seq = "\x1b[0m";
    if ((attributes & 0x0F) != 0x07) {
        // The attribute has blue in bit 0 and red in bit 2, SGR the reverse, so the bits are
        // swapped. 0xC is intensity plus red, 90 + 1 = 91; 0x2 is green, 30 + 2 = 32.
        const int index = ((attributes & FOREGROUND_RED) ? 1 : 0) | ((attributes & FOREGROUND_GREEN) ? 2 : 0) |
                          ((attributes & FOREGROUND_BLUE) ? 4 : 0);
        seq = "\x1b[" + std::to_string(((attributes & FOREGROUND_INTENSITY) ? 90 : 30) + index) + "m";
    }
    return write_all(s->fd, seq) ? TRUE : FALSE;
}

BOOL FillConsoleOutputCharacterW(HANDLE out, WCHAR c, DWORD length, COORD position, DWORD* written) {
    if (written) *written = 0;
    Stream* s = tty_of(out);
    if (!s) return FALSE;
    std::lock_guard lock(s->lock);
    int width, height;
    size_of(*s, width, height);
    const int saved_x = s->x, saved_y = s->y;
    if (!move_to(*s, position.X, position.Y, width, height)) return FALSE;
    // Cut at the row's end so that the fill cannot wrap: from column 0 of 40, a length of 100
    // becomes 40.
    const DWORD n = std::min<DWORD>(length, static_cast<DWORD>(width - s->x));
    std::u16string fill(n, c);
    // Written without tracking: the cursor goes back where it was.
    if (!write_all(s->fd, host::text::to_utf8(fill))) return FALSE;
    s->x += static_cast<int>(n);
    if (s->x >= width) s->x = width - 1;
    if (!move_to(*s, saved_x, saved_y, width, height)) return FALSE;
    if (written) *written = n;
    return TRUE;
}

BOOL WriteConsoleW(HANDLE out, const void* text, DWORD length, DWORD* written, void*) {
    if (written) *written = 0;
    if (!tty_of(out)) return FALSE;
    if (!text && length) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::u16string_view t(static_cast<const char16_t*>(text), length);
    if (!host::console::write_text(out, t)) return FALSE;
    // Counts the UTF-16 units taken from the caller, not the bytes or escapes sent.
    if (written) *written = length;
    return TRUE;
}

namespace host::console {

HANDLE handle_of_fd(int fd) {
    if (fd < 0) return INVALID_HANDLE_VALUE;
    struct stat st{};
    if (::fstat(fd, &st) != 0) st = {};
    // Lock order is the table first, then the stream. stream_of releases the table's lock before
    // its callers take a stream's, so the two orders cannot deadlock.
    std::lock_guard lock(g_streams_lock);
    auto& m = streams();
    auto it = m.find(fd);
    // An existing Stream is reused even when the number now names another file, so handles given
    // out earlier for it remain valid. Device and inode tell the two cases apart.
    Stream* s = it != m.end() ? it->second : nullptr;
    if (!s) {
        s = new Stream;
        m.emplace(fd, s);
    } else if (s->dev == st.st_dev && s->ino == st.st_ino) {
        return s;
    }
    // New, or the number names another file now: start over at 0,0.
    std::lock_guard stream_lock(s->lock);
    s->fd = fd;
    s->dev = st.st_dev;
    s->ino = st.st_ino;
    s->tty = ::isatty(fd) == 1;
    s->x = s->y = s->lowest = 0;
    s->pending_wrap = false;
    s->attributes = 0x07;
    return s;
}

bool is_terminal(HANDLE stream) {
    Stream* s = stream_of(stream);
    return s && s->tty;
}

std::u16string escape_controls(std::u16string_view text, bool keep_layout) {
    std::u16string out;
    out.reserve(text.size());
    for (char16_t c : text) {
        const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
        const bool layout = c == u'\n' || c == u'\r' || c == u'\t' || c == u'\b';
        if (!control || (keep_layout && layout)) {
            out += c;
            continue;
        }
        static constexpr char16_t kHex[] = u"0123456789ABCDEF";
        // Two digits are enough, as the control characters end at 0x9F: 0x1B becomes \x1B, four
        // visible characters.
        out += u"\\x";
        out += kHex[(c >> 4) & 0xF];
        out += kHex[c & 0xF];
    }
    return out;
}

bool write_text(HANDLE stream, std::u16string_view raw) {
    Stream* s = stream_of(stream);
    if (!s) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    // Escaping comes before tracking so that the columns match what is shown: "a", ESC, "[2Jb"
    // takes 1 + 4 + 4 = 9 columns.
    const std::u16string text = escape_controls(raw, true);
    std::lock_guard lock(s->lock);
    if (s->tty) {
        int width, height;
        size_of(*s, width, height);
        track(*s, text, width);
    }
    if (!write_all(s->fd, host::text::to_utf8(text))) {
        SetLastError(ERROR_WRITE_FAULT);
        return false;
    }
    return true;
}

// Blocks until a byte arrives, without the stream's lock, so a waiting reader does not hold up
// writers on the same handle.
char16_t read_char(HANDLE stream) {
    Stream* s = stream_of(stream);
    if (!s) return 0xFFFF;
    unsigned char first = 0;
    ssize_t n;
    while ((n = ::read(s->fd, &first, 1)) < 0 && errno == EINTR) {
    }
    if (n != 1) return 0xFFFF;
    std::string bytes(1, static_cast<char>(first));
    // The lead byte tells how many bytes follow: 0xC3 asks for one more, so C3 A9 is read whole
    // before it is decoded.
    const int more = first >= 0xF0 ? 3 : first >= 0xE0 ? 2 : first >= 0xC0 ? 1 : 0;
    for (int i = 0; i < more; ++i) {
        unsigned char b = 0;
        if (::read(s->fd, &b, 1) != 1) break;
        bytes += static_cast<char>(b);
    }
    std::u16string w = host::text::to_utf16(bytes);
    return w.empty() ? 0xFFFF : w.front();
}

}  // namespace host::console

// ---- control events ----

namespace {

struct Control {
    std::mutex lock;
    std::vector<PHANDLER_ROUTINE> handlers;
    bool ignore_ctrl_c = false;
    bool started = false;
    int pipe_read = -1, pipe_write = -1;
};

Control& control() {
    static auto* c = new Control;  // used by the signal thread until the process ends
    return *c;
}

// Used both for the thread's signal mask and to install on_signal. A signal added here without its
// own case in event_of would count as a shutdown event and end the process.
constexpr int kSignals[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};

// Runs in signal context, where locks and allocation are not allowed, so it only passes the number
// on as one byte. errno is restored because the interrupted code may be about to read it.
void on_signal(int sig) {
    const int saved = errno;
    const unsigned char b = static_cast<unsigned char>(sig);
    [[maybe_unused]] ssize_t n = ::write(control().pipe_write, &b, 1);
    errno = saved;
}

DWORD event_of(int sig) {
    switch (sig) {
        case SIGINT: return CTRL_C_EVENT;
        case SIGQUIT: return CTRL_BREAK_EVENT;
        case SIGHUP: return CTRL_CLOSE_EVENT;
        default: return CTRL_SHUTDOWN_EVENT;
    }
}

// The signal's own default action: the process ends as it would without handlers.
[[noreturn]] void end_by(int sig) {
    ::signal(sig, SIG_DFL);
    // The dispatch thread runs with these signals blocked. Without unblocking, raise would leave
    // the signal pending and the process would end through _exit instead, with 130 for SIGINT.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(sig);
    ::_exit(128 + sig);
}

// Takes one signal at a time, in the order the bytes entered the pipe; a slow handler delays the
// events after it.
void dispatch_loop() {
    Control& c = control();
    for (;;) {
        unsigned char b = 0;
        ssize_t n = ::read(c.pipe_read, &b, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n != 1) return;
        const int sig = b;
        const DWORD event = event_of(sig);
        std::vector<PHANDLER_ROUTINE> handlers;
        bool ignore;
        {
            // The handlers are copied and run without the lock, so one of them may call
            // SetConsoleCtrlHandler without deadlocking. Such a change takes effect from the next
            // event.
            std::lock_guard lock(c.lock);
            handlers = c.handlers;
            ignore = c.ignore_ctrl_c;
        }
        if (event == CTRL_C_EVENT && ignore) continue;
        bool handled = false;
        for (auto it = handlers.rbegin(); it != handlers.rend() && !handled; ++it) handled = (*it)(event) != FALSE;
        if (!handled || event == CTRL_CLOSE_EVENT || event == CTRL_SHUTDOWN_EVENT) end_by(sig);
    }
}

// The caller holds c.lock, which keeps two first calls from both starting a thread. The pipe must
// exist before the handlers are installed, since on_signal writes to it.
bool start_signal_thread(Control& c) {
    if (c.started) return true;
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return false;
    c.pipe_read = p[0];
    c.pipe_write = p[1];
    // The thread blocks the signals so that their handler never runs on it mid-dispatch.
    sigset_t all, old;
    sigemptyset(&all);
    for (int s : kSignals) sigaddset(&all, s);
    ::pthread_sigmask(SIG_BLOCK, &all, &old);
    // A new thread inherits the creator's signal mask, so the signals are blocked before this line
    // and the caller's own mask is put back after it.
    std::thread(dispatch_loop).detach();  // uses only the leaked control state
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    // Lets many system calls interrupted elsewhere in the program resume instead of failing with
    // EINTR.
    sa.sa_flags = SA_RESTART;
    for (int s : kSignals) ::sigaction(s, &sa, nullptr);
    c.started = true;
    return true;
}

}  // namespace

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add) {
    Control& c = control();
    std::lock_guard lock(c.lock);
    // A null handler only switches the ignoring of CTRL_C_EVENT on or off; the registered handlers
    // stay in the list.
    if (!handler) {
        c.ignore_ctrl_c = add != FALSE;
    } else if (add) {
        c.handlers.push_back(handler);
    } else {
        // The search runs from the back, so of a handler added twice the latest entry goes. For A,
        // B, A it matches index 2; base() of the next reverse iterator points to that same
        // element, as erase needs.
        auto it = std::find(c.handlers.rbegin(), c.handlers.rend(), handler);
        if (it == c.handlers.rend()) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        c.handlers.erase(std::next(it).base());
        return TRUE;
    }
    if (!start_signal_thread(c)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    return TRUE;
}
