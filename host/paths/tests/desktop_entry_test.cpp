// The program a ".desktop" entry starts.
#include <sys/stat.h>

#include <fstream>

#include "host/paths/desktop_entry.h"
#include "testing/testing.h"

namespace desktop_entry_test {

namespace fs = std::filesystem;

TEST(HostDesktopEntry, ExecLineGivesTheProgram) {
    halvo::testing::TempDir dir;
    struct Case {
        const char* what;
        std::string text;
        std::optional<fs::path> program;
    };
    // A program of nullopt means that the entry names nothing to start. The bare name "true" is
    // expected as /usr/bin/true, so that row needs a machine where the lookup finds it there.
    const Case cases[] = {
        {"absolute", "[Desktop Entry]\nType=Application\nExec=/opt/app/bin/app --x %U\n", fs::path("/opt/app/bin/app")},
        {"quoted with a blank", "[Desktop Entry]\nExec=\"/opt/My App/run\" %f\n", fs::path("/opt/My App/run")},
        {"bare name", "[Desktop Entry]\nExec=true\n", fs::path("/usr/bin/true")},
        {"bare name not found", "[Desktop Entry]\nExec=no-such-program-here\n", std::nullopt},
        {"relative path", "[Desktop Entry]\nExec=bin/app\n", std::nullopt},
        {"other group only", "[Desktop Action new]\nExec=/opt/other\n", std::nullopt},
        {"first group wins", "[Desktop Entry]\nName=A\n[Desktop Action x]\nExec=/opt/action\n", std::nullopt},
        {"unclosed quote", "[Desktop Entry]\nExec=\"/opt/app\n", std::nullopt},
        {"no exec", "[Desktop Entry]\nName=A\n", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::path p = dir / "entry.desktop";
        // The stream is a temporary that ends with this statement, so the text is written out and
        // the file closed before the next line reads it.
        std::ofstream(p, std::ios::trunc) << c.text;
        EXPECT_EQ(host::paths::desktop_entry_program(p), c.program);
    }
    // A FIFO is never opened for reading (it would wait for a writer).
    fs::path fifo = dir / "fifo.desktop";
    // ASSERT ends the test here, so the check below cannot run on a path where no FIFO was made.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(host::paths::desktop_entry_program(fifo), std::nullopt);
    // Only the first 64 KiB are read.
    fs::path big = dir / "big.desktop";
    // The Exec line starts at byte 16 + 70000 + 1 = 70017, past the 65536 that are read, so a full
    // read would find /opt/late and fail the check.
    std::ofstream(big) << "[Desktop Entry]\n" << std::string(70000, '#') << "\nExec=/opt/late\n";
    EXPECT_EQ(host::paths::desktop_entry_program(big), std::nullopt);
}

}  // namespace desktop_entry_test
