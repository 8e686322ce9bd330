#include <fcntl.h>
#include <pty.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "host/console/console.h"
#include "host/win/errors.h"
#include "testing/testing.h"

namespace {

// A pseudo-terminal of 40 columns and 10 rows; what the console layer writes is read
// back from its master side.
struct Pty {
    int master = -1, slave = -1;
    Pty() {
        winsize ws{};
        ws.ws_col = 40;
        ws.ws_row = 10;
        int s = -1;
        EXPECT_EQ(::openpty(&master, &s, nullptr, nullptr, &ws), 0);
        // A descriptor number of its own: the console layer keeps one stream per number.
        static int next = 200;
        slave = ::fcntl(s, F_DUPFD_CLOEXEC, next += 10);
        ::close(s);
        termios t{};
        ::tcgetattr(slave, &t);
        t.c_oflag &= ~static_cast<tcflag_t>(OPOST);  // bytes as written
        ::tcsetattr(slave, TCSANOW, &t);
    }
    ~Pty() {
        ::close(master);
        ::close(slave);
    }
    std::string drain() {
        std::string out;
        for (;;) {
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0) return out;
            char b[4096];
            ssize_t n = ::read(master, b, sizeof b);
            if (n <= 0) return out;
            out.append(b, static_cast<std::size_t>(n));
        }
    }
};

COORD cursor(HANDLE h) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    EXPECT_TRUE(GetConsoleScreenBufferInfo(h, &info));
    return info.dwCursorPosition;
}

}  // namespace

TEST(HostConsole, TerminalColoursSizeAndTrackedCursor) {
    Pty pty;
    HANDLE h = host::console::handle_of_fd(pty.slave);
    ASSERT_TRUE(host::console::is_terminal(h));
    CONSOLE_SCREEN_BUFFER_INFO info{};
    ASSERT_TRUE(GetConsoleScreenBufferInfo(h, &info));
    EXPECT_EQ(info.dwSize.X, 40);
    EXPECT_EQ(info.dwMaximumWindowSize.Y, 10);

    ASSERT_TRUE(host::console::write_text(h, u"start\nprogress"));
    EXPECT_EQ(cursor(h).X, 8);
    EXPECT_EQ(cursor(h).Y, 1);
    pty.drain();

    struct Case {
        WORD attributes;
        const char* sgr;
    } cases[] = {{0xE, "\x1b[93m"}, {0xA, "\x1b[92m"}, {0xC, "\x1b[91m"}, {0xD, "\x1b[95m"},
                 {0x2, "\x1b[32m"}, {0xF, "\x1b[97m"}, {0x07, "\x1b[0m"}};
    for (const auto& c : cases) {
        ASSERT_TRUE(SetConsoleTextAttribute(h, c.attributes));
        EXPECT_EQ(pty.drain(), c.sgr) << c.attributes;
    }

    // Blanking a line leaves the cursor where it was.
    DWORD written = 0;
    ASSERT_TRUE(FillConsoleOutputCharacterW(h, u' ', 100, COORD{0, 1}, &written));
    EXPECT_EQ(written, 40u);  // to the end of the row only
    EXPECT_EQ(pty.drain(), "\x1b[1G" + std::string(40, ' ') + "\x1b[9G");
    EXPECT_EQ(cursor(h).X, 8);
    EXPECT_EQ(cursor(h).Y, 1);

    // A line as wide as the terminal wraps only when more follows.
    ASSERT_TRUE(host::console::write_text(h, u"\n" + std::u16string(40, u'x')));
    EXPECT_EQ(cursor(h).Y, 2);
    ASSERT_TRUE(host::console::write_text(h, u"\n"));
    EXPECT_EQ(cursor(h).Y, 3);
    EXPECT_EQ(cursor(h).X, 0);
}

TEST(HostConsole, SavedPositionsSurviveScrolling) {
    Pty pty;
    HANDLE h = host::console::handle_of_fd(pty.slave);
    ASSERT_TRUE(host::console::write_text(h, u"a\nb\n"));
    const COORD saved = cursor(h);  // row 2
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(host::console::write_text(h, u"line\n"));
    pty.drain();
    ASSERT_TRUE(SetConsoleCursorPosition(h, saved));
    EXPECT_EQ(pty.drain(), "\x1b[5A\x1b[1G");
    EXPECT_EQ(cursor(h).Y, 2);
    // Back below: down to the last line written, then new lines.
    ASSERT_TRUE(SetConsoleCursorPosition(h, COORD{3, 9}));
    EXPECT_EQ(pty.drain(), "\x1b[5B\n\n\x1b[4G");
    EXPECT_EQ(cursor(h).Y, 9);
    // Far above a screen that scrolled: the move stops at the top row.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(host::console::write_text(h, u"more\n"));
    pty.drain();
    ASSERT_TRUE(SetConsoleCursorPosition(h, saved));
    EXPECT_EQ(pty.drain(), "\x1b[9A\x1b[1G");
}

TEST(HostConsole, NotATerminalGivesPlainLinesAndNoPositions) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    HANDLE h = host::console::handle_of_fd(p[1]);
    EXPECT_FALSE(host::console::is_terminal(h));
    CONSOLE_SCREEN_BUFFER_INFO info{};
    SetLastError(0);
    EXPECT_FALSE(GetConsoleScreenBufferInfo(h, &info));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(SetConsoleCursorPosition(h, COORD{0, 0}));
    EXPECT_FALSE(SetConsoleTextAttribute(h, 0xC));
    EXPECT_FALSE(FillConsoleOutputCharacterW(h, u' ', 10, COORD{0, 0}, nullptr));
    EXPECT_FALSE(WriteConsoleW(h, u"x", 1, nullptr, nullptr));
    ASSERT_TRUE(host::console::write_text(h, u"plain \u00e9\n"));
    ::close(p[1]);
    char b[64] = {};
    EXPECT_EQ(std::string(b, static_cast<std::size_t>(::read(p[0], b, sizeof b))), "plain \xc3\xa9\n");
    ::close(p[0]);
}

// Text from elsewhere (a file name, a library's text) never reaches the terminal as a
// command: control characters go out as visible escapes, on a terminal and in a pipe
// alike; line ends, carriage returns, tabs and backspaces are kept, as a console keeps them.
TEST(HostConsole, ControlCharactersInTextAreShownNotObeyed) {
    struct Case {
        std::u16string text;
        std::string shown;
    } cases[] = {
        {u"evil\x1b]0;PWNED\x07\x1b[2J\x1b[31m.com", "evil\\x1B]0;PWNED\\x07\\x1B[2J\\x1B[31m.com"},
        {u"csi\u009b2J del\x7f nul\x01", "csi\\x9B2J del\\x7F nul\\x01"},
        {u"kept\ta\rb\bc\n", "kept\ta\rb\bc\n"},
        {u"plain \u00e9", "plain \xc3\xa9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        Pty pty;
        HANDLE tty = host::console::handle_of_fd(pty.slave);
        pty.drain();
        ASSERT_TRUE(host::console::write_text(tty, c.text));
        EXPECT_EQ(pty.drain(), c.shown);

        int p[2];
        ASSERT_EQ(::pipe(p), 0);
        const int fd = ::fcntl(p[1], F_DUPFD_CLOEXEC, 300);
        ::close(p[1]);
        ASSERT_TRUE(host::console::write_text(host::console::handle_of_fd(fd), c.text));
        ::close(fd);
        char b[256] = {};
        EXPECT_EQ(std::string(b, static_cast<std::size_t>(::read(p[0], b, sizeof b))), c.shown);
        ::close(p[0]);
    }
    // The cursor follows what was shown: the escapes take their columns.
    Pty pty;
    HANDLE h = host::console::handle_of_fd(pty.slave);
    ASSERT_TRUE(host::console::write_text(h, u"a\x1b[2Jb"));
    EXPECT_EQ(cursor(h).X, 9);
    // Fields that must stay on one line lose their line ends too.
    EXPECT_EQ(host::console::escape_controls(u"x\nScan finished\r", false), u"x\\x0AScan finished\\x0D");
}

namespace {
int g_events_fd = -1;
BOOL record(DWORD event) {
    const char c = static_cast<char>('0' + event);
    [[maybe_unused]] ssize_t n = ::write(g_events_fd, &c, 1);
    return event == CTRL_C_EVENT ? TRUE : FALSE;
}
BOOL refuse_all(DWORD) { return FALSE; }
}  // namespace

// In a child: the handlers' answers decide whether the process goes on.
TEST(HostConsole, SignalsBecomeControlEventsOnTheHandlerThread) {
    struct Case {
        int sig;
        char event;
        bool survives;
    } cases[] = {{SIGINT, '0', true}, {SIGQUIT, '1', false}, {SIGHUP, '2', false}, {SIGTERM, '6', false}};
    for (const auto& c : cases) {
        int p[2];
        ASSERT_EQ(::pipe(p), 0);
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(p[0]);
            g_events_fd = p[1];
            SetConsoleCtrlHandler(refuse_all, TRUE);
            if (!SetConsoleCtrlHandler(record, TRUE)) ::_exit(3);
            ::raise(c.sig);
            // A handled event leaves the process running: the close event that follows is
            // dispatched after it and ends the process.
            ::raise(SIGHUP);
            for (;;) ::pause();
        }
        ::close(p[1]);
        std::string got(2, '\0');
        ASSERT_EQ(::read(p[0], got.data(), 1), 1) << c.sig;
        if (c.survives) {
            ASSERT_EQ(::read(p[0], got.data() + 1, 1), 1);
        }
        got.resize(c.survives ? 2 : 1);
        const std::string expected = c.survives ? std::string{c.event, '2'} : std::string(1, c.event);
        EXPECT_EQ(got, expected);
        ::close(p[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << c.sig;
        EXPECT_EQ(WTERMSIG(status), c.survives ? SIGHUP : c.sig);
    }
}
