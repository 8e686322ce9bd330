// vyrODS end to end: the protection service of the staging tree with its engine, the
// broker, the platform service and the virus-scan module in halvo-modhost, as scripts/run
// starts them. The console asks the module; the module asks the service; the service
// scans and reports.
#include "console/tests/terminal.h"
#include "vscan_module/tests/root_scan_fixture.h"

namespace console_end_to_end_test {

using namespace orqmod_root_scan;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class RootConsoleEndToEnd : public RootOrqModComScan {
protected:
    static std::vector<std::string> command(std::vector<std::string> args) {
        args.insert(args.begin(), orqmod_fixture::stage("vyrODS").string());
        return args;
    }
    // EICAR, EICAR in a zip and clean files (again after a scan removed the infected ones).
    fs::path folder_to_scan() {
        const fs::path folder = scan_folder();
        halvo::testing::write_file(folder / "eicar.zip", service_env::stored_zip("eicar.com", service_env::kEicar));
        halvo::testing::write_file(folder / "clean.txt", "plain words");
        return folder;
    }
    void publish(const std::string& topic, const std::string& payload) {
        auto r = halvo::testing::run({orqmod_fixture::sender_program().string(), topic, payload}, {}, 30s);
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    }
};

TEST_F(RootConsoleEndToEnd, ACustomScanOnATerminalAndPiped) {
    ASSERT_NO_FATAL_FAILURE(start_modhost());
    const fs::path folder = folder_to_scan();
    const std::string finished = "Scan finished: 100% done, scanned: 4, found: 2, resolved: 2";

    auto tty = console_terminal::run_on_terminal(command({"/CUSTOM", folder.string()}), 180s);
    EXPECT_EQ(tty.code, 4) << tty.out;
    EXPECT_NE(tty.out.find("\x1b[95mScan started.\r\n"), std::string::npos) << tty.out;
    // The progress line, in yellow, is blanked and written over in place.
    const auto progress = tty.out.find("% done, scanned: ");
    ASSERT_NE(progress, std::string::npos) << tty.out;
    EXPECT_NE(tty.out.rfind("\x1b[93m", progress), std::string::npos) << tty.out;
    EXPECT_NE(tty.out.find("\x1b[1G" + std::string(60, ' ') + "\x1b[1G", progress), std::string::npos) << tty.out;
    for (const char* name : {"eicar.com", "eicar.zip"})
        EXPECT_NE(tty.out.find("Item: " + (folder / name).string() + "\r\nMalware type: "), std::string::npos)
            << name << tty.out;
    EXPECT_NE(tty.out.find("\x1b[92m" + finished + "\r\n"), std::string::npos) << tty.out;

    // The module takes the next start once it has seen this scan end.
    ASSERT_TRUE(final_record());
    folder_to_scan();
    auto piped = halvo::testing::run(command({"/CUSTOM", folder.string()}), {}, 180s);
    EXPECT_EQ(piped.exit_code, 4) << piped.out << piped.err;
    EXPECT_EQ(piped.out.find('\x1b'), std::string::npos) << piped.out;
    EXPECT_EQ(piped.out.find("Scan started.\n"), 0u) << piped.out;
    for (const char* name : {"eicar.com", "eicar.zip"})
        EXPECT_NE(piped.out.find("Item: " + (folder / name).string() + "\nMalware type: "), std::string::npos)
            << name << piped.out;
    EXPECT_NE(piped.out.find("\n" + finished + "\n"), std::string::npos) << piped.out;
}

// The module on the bus: a scan another client started is running (its engine held
// still), so the service answers the console's start with "already running".
TEST_F(RootConsoleEndToEnd, OnTheBusAScanAlreadyRunningGivesThree) {
    use_bus_transport();
    ASSERT_NO_FATAL_FAILURE(start_modhost());
    {
        service_env::FrozenEngine frozen(env_.root);
        ASSERT_TRUE(frozen.frozen());
        publish("Core.Antivirus.RunScan", R"({"scan_type":"quick"})");
        ASSERT_TRUE(halvo::testing::eventually(
            [&] {
                for (auto& m : inbox_.all())
                    if (member(m, u"status") == u"running") return true;
                return false;
            },
            60s));

        auto r = halvo::testing::run(command({"/QUICK"}), {}, 60s);
        EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
        EXPECT_NE(r.out.find("A scan is already running."), std::string::npos) << r.out;
        publish("Core.Antivirus.StopScan", "{}");
    }
    auto rootkit = halvo::testing::run(command({"/ROOTKIT"}), {}, 60s);
    EXPECT_EQ(rootkit.exit_code, 4) << rootkit.out << rootkit.err;
    EXPECT_NE(rootkit.out.find("Rootkit scan requested."), std::string::npos) << rootkit.out;
}

}  // namespace console_end_to_end_test
