#include <gtest/gtest.h>

#include "host/trust/system_path.h"
#include "service/Installer/tests/service_env.h"
#include "testing/testing.h"

namespace installer_program_test {

namespace fs = std::filesystem;

std::string staged() { return (halvo::testing::staging_install_dir() / "vyrKolInstaller").string(); }

// The installer in an install folder of the test's own (the staging tree's "tmpCoreFiles"
// is other tests' to make).
struct Folder {
    halvo::testing::TempDir dir;
    service_env::Installed env{dir.path()};
    Folder() {
        fs::copy_file(staged(), dir.path() / "vyrKolInstaller");
        service_env::enable_text_log(env.root, 1);
    }
    std::string installer() const { return (dir.path() / "vyrKolInstaller").string(); }
};

// The text logs, emptied between runs.
std::string take_logs(const halvo::testing::PrivateRoot& root) {
    std::string text = service_env::all_logs(root.logs());
    std::error_code ec;
    for (auto& e : fs::recursive_directory_iterator(root.logs(), ec))
        if (e.is_regular_file() && e.path().extension() != ".ini") fs::remove(e.path(), ec);
    return text;
}

// Exit codes are what an exit status carries: -1 is 255, -7 249.
TEST(IntegrationInstallerProgram, CommandLinesAndExitCodes) {
    Folder f;
    struct Case {
        std::vector<std::string> args;
        int code;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {{}, 255, {"Install starting...", "Invalid number of arguments.", "Failed. Invalid arguments passed."}},
        {{""}, 255, {"Unknown parameter specified: ''."}},
        {{"-I"}, 255, {"Unknown parameter specified: '-I'."}},
        {{"/i"}, 255, {"Unknown parameter specified: '/i'."}},
        {{"-ix"}, 255, {"Unknown parameter specified: '-ix'."}},
        {{"-uninstall"}, 255, {"Unknown parameter specified: '-uninstall'."}},
        // A second argument is ignored: the install runs, and without "tmpCoreFiles" the
        // service step fails before it stops the service or runs the service program.
        {{"-i", "-u"},
         249,
         {"Performing Install...", "tmpCoreFiles'. The service is left as it is.",
          "Failed to install a component. Aborting the install. Error code: -7", "Failed to Install: -7."}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{f.installer()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = halvo::testing::run(argv, {}, std::chrono::seconds(120));
        EXPECT_EQ(r.exit_code, c.code) << (c.args.empty() ? "" : c.args[0]);
        EXPECT_TRUE(r.out.empty() && r.err.empty()) << r.out << r.err;  // nothing on the console
        std::string log = take_logs(f.env.root);
        for (auto& line : c.lines) EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
        EXPECT_NE(log.find("Installer complete"), std::string::npos);
        EXPECT_EQ(log.find("-i \""), std::string::npos) << "the service program ran";
    }
    EXPECT_EQ(service_env::state(u"vyrAVSvc"), 0u);  // never registered
}

TEST(IntegrationInstallerProgram, ACopyOutsideTheInstallFolderStopsAtOnce) {
    Folder f;
    auto r = halvo::testing::run({staged(), "-u"});
    EXPECT_EQ(r.exit_code, 1);
    std::string log = take_logs(f.env.root);
    EXPECT_NE(log.find("Security check failed -- aborting further execution"), std::string::npos) << log;
    EXPECT_EQ(log.find("Performing"), std::string::npos);
    EXPECT_EQ(log.find("Installer complete"), std::string::npos);
}

}  // namespace installer_program_test
