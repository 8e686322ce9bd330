// Every program of the staging tree that a person can start answers "--help" with its
// usage on standard output and exit 0, and opens, makes and starts nothing for it; the
// tools an ordinary user runs leave nothing in the user's home unasked.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "testing/testing.h"

namespace programs_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Which files a folder holds, for the failure message.
std::string listing(const fs::path& dir) {
    std::string out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) out += "  " + e.path().string() + "\n";
    return out;
}

TEST(IntegrationProgramHelp, EveryProgramPrintsItsUsageAndStartsNothing) {
    // Relative to the staging tree; the test programs and fixtures live outside it.
    const char* programs[] = {
        "halvo-busd",       "halvo-platformd", "halvo-modhost", "QVGenSettings", "halvo-oas-session",
        "VyrAVSvc",         "vyrKolInstaller", "vyrcore",       "halvo-pac",     "common/Tarvex/Kernix/zhsinfo",
        "halvo-amsi",       "halvo-bus",       "halvo-reg",     "halvo-sc",      "halvo-trace",
        "halvo-quarantine",
        // vyrODS is left out: its texts are the installed product's resources, found
        // through the registry (console/tests check its help).
    };
    for (const char* program : programs) {
        for (const char* option : {"--help", "-h"}) {
            // A root, a home and a working folder of the program's own, all empty: whatever
            // it made or started for the question would leave a file there (a run-time
            // folder, a socket, a lock, a log, a cache).
            halvo::testing::TempDir dir;
            for (const char* sub : {"root", "home", "cwd"}) fs::create_directory(dir / sub);
            const fs::path exe = halvo::testing::staging_install_dir() / program;
            const std::string name = exe.filename().string();
            auto r = halvo::testing::run({exe.string(), option},
                                         {.env = {{"HALVO_ROOT", (dir / "root").string()},
                                                  {"HALVO_INSTALL", halvo::testing::staging_install_dir().string()},
                                                  {"HOME", (dir / "home").string()},
                                                  {"XDG_CACHE_HOME", (dir / "home/.cache").string()},
                                                  {"XDG_STATE_HOME", (dir / "home/.local/state").string()}},
                                          .cwd = dir / "cwd"},
                                         30s);
            const std::string what = std::string(program) + " " + option;
            ASSERT_FALSE(r.timed_out) << what << " did not end";
            EXPECT_EQ(r.exit_code, 0) << what << "\n" << r.out << r.err;
            EXPECT_NE(r.out.find(name), std::string::npos) << what << ": no usage on standard output\n" << r.out;
            EXPECT_EQ(r.err, "") << what;
            for (const char* sub : {"root", "home", "cwd"})
                EXPECT_TRUE(fs::is_empty(dir / sub)) << what << " made\n" << listing(dir / sub);
        }
    }
}

// A malformed number on a command line is a usage error, never a crash.
TEST(IntegrationProgramHelp, AMalformedNumberIsAUsageError) {
    const fs::path exe = halvo::testing::staging_install_dir() / "halvo-oas-session";
    for (const char* value : {"x", "", "-1", "4294967296", "12x", "99999999999999999999999"}) {
        halvo::testing::TempDir dir;
        auto r = halvo::testing::run({exe.string(), "--session", value},
                                     {.env = {{"HALVO_ROOT", dir.path().string()}}}, 30s);
        ASSERT_FALSE(r.timed_out) << value;
        EXPECT_EQ(r.exit_code, 2) << "'" << value << "'\n" << r.err;
        EXPECT_NE(r.err.find("not a session id"), std::string::npos) << r.err;
    }
}

// Run by an ordinary user with text logs off and nobody tracing, the tools write nothing
// under the user's home (no log folder, no trace folder); a trace session on the
// service's own provider, which only root's sessions receive, is refused with the reason.
TEST(RootUserTools, WriteNothingInTheHomeAndRefuseASessionThatCannotReceive) {
    HALVO_REQUIRE_ROOT();
    halvo::testing::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    for (const char* sub : {"root", "home"}) fs::create_directory(dir / sub);
    ASSERT_EQ(::chown((dir / "home").c_str(), 65534, 65534), 0);
    const fs::path stage = halvo::testing::staging_install_dir();
    auto as_nobody = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
        return halvo::testing::run(args,
                                   {.env = {{"HALVO_ROOT", (dir / "root").string()},
                                            {"HALVO_INSTALL", stage.string()},
                                            {"HOME", (dir / "home").string()},
                                            {"XDG_RUNTIME_DIR", ""},
                                            {"XDG_STATE_HOME", ""},
                                            {"XDG_CACHE_HOME", ""}},
                                    .cwd = dir / "home"},
                                   30s);
    };
    const std::vector<std::vector<std::string>> commands = {
        {(stage / "halvo-reg").string(), "query", "HKLM\\SOFTWARE"},
        {(stage / "halvo-sc").string(), "query", "vyrAVSvc"},
        {(stage / "halvo-trace").string(), "list"},
        {(stage / "halvo-bus").string(), "publish", "nobody.listens"},
        {(stage / "halvo-amsi").string(), "/dev/null"},
        {(stage / "halvo-quarantine").string(), "list"},
        // A program of the system logging as the user with no text log set up: its lines
        // go to the trace provider, which nobody traces.
        {(halvo::testing::test_binary_dir() / "logging_test_child").string(), "tool-lines"},
    };
    for (const auto& c : commands) {
        auto r = as_nobody(c);
        EXPECT_FALSE(r.timed_out) << c[0];
        EXPECT_TRUE(fs::is_empty(dir / "home")) << c[0] << " " << c[1] << " made\n" << listing(dir / "home");
    }
    auto r = as_nobody({(stage / "halvo-trace").string(), "start", "svc", "-p", "{81142A23-5C95-473A-B1E3-F6425FCB6023}"});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("the protection service's provider, whose events reach only root's sessions"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(fs::is_empty(dir / "home")) << listing(dir / "home");
    // Another provider is the user's to trace: that session is made.
    r = as_nobody({(stage / "halvo-trace").string(), "start", "mine", "-p", "{E16CA450-55CC-11E0-B8AF-0800200C9A66}"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(fs::exists(dir / "home/.cache/halvo/trace/sessions/mine.session")) << listing(dir / "home");
}

}  // namespace programs_test
