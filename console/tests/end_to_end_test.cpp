// vyrODS end to end: the protection service of the staging tree with its engine, the
// broker, the platform service and the virus-scan module in halvo-modhost, as scripts/run
// starts them. The console asks the service; the service scans and reports.
#include <sys/stat.h>

#include "console/tests/terminal.h"
#include "host/sync/sync.h"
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
    // The end broadcast of a scan, from the broadcast number `from` on (waits for it).
    bool scan_end(std::size_t from) {
        return halvo::testing::eventually(
            [&] {
                auto all = broadcasts_.all();
                for (std::size_t i = from; i < all.size(); ++i)
                    for (const char16_t* end : {u"scan_finished", u"scan_stopped", u"scan_cancelled"})
                        if (all[i]->getUserData().find(u"\"msg_type\":\"" + std::u16string(end) + u"\"") !=
                            std::u16string::npos)
                            return true;
                return false;
            },
            180s);
    }
    // A console run, again while the engine still ends the scan before (answered 3).
    halvo::testing::ProcessResult run_when_idle(const std::vector<std::string>& args) {
        halvo::testing::ProcessResult r;
        halvo::testing::eventually([&] { return (r = halvo::testing::run(command(args), {}, 180s)).exit_code != 3; },
                                   60s);
        return r;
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
        EXPECT_NE(tty.out.find("Item: " + (folder / name).string() +
                               "\r\nDetection: Halvo.Test.EICAR\r\nMalware type: "),
                  std::string::npos)
            << name << tty.out;
    EXPECT_NE(tty.out.find("\x1b[92m" + finished + "\r\n"), std::string::npos) << tty.out;

    // The engine takes the next start a moment after the end it broadcast.
    folder_to_scan();
    auto piped = run_when_idle({"/CUSTOM", folder.string()});
    EXPECT_EQ(piped.exit_code, 4) << piped.out << piped.err;
    EXPECT_EQ(piped.out.find('\x1b'), std::string::npos) << piped.out;
    EXPECT_EQ(piped.out.find("Scan started.\n"), 0u) << piped.out;
    for (const char* name : {"eicar.com", "eicar.zip"})
        EXPECT_NE(piped.out.find("Item: " + (folder / name).string() +
                                 "\nDetection: Halvo.Test.EICAR\nMalware type: "),
                  std::string::npos)
            << name << piped.out;
    EXPECT_NE(piped.out.find("\n" + finished + "\n"), std::string::npos) << piped.out;
}

// The console takes the start answer to its own request and follows only the scan that
// request started (the module on COM, as installed, beside it).
TEST_F(RootConsoleEndToEnd, TheConsoleFollowsOnlyTheScanItStarted) {
    ASSERT_NO_FATAL_FAILURE(start_modhost());
    ASSERT_NO_FATAL_FAILURE(watch_broadcasts());
    const fs::path folder = scan_folder();
    const fs::path other = env_.root.root() / "other";
    halvo::testing::write_file(other / "clean.txt", "plain words");
    halvo::testing::ChildProcess::Options short_wait;
    short_wait.env = {{"HALVO_ODS_START_WAIT_MS", "3000"}};
    {
        // One console's scan runs, held still; a second console asks for another folder.
        service_env::FrozenEngine frozen(env_.root);
        ASSERT_TRUE(frozen.frozen());
        auto hidden = halvo::testing::run(command({"/HIDE", "/CUSTOM", folder.string()}), {}, 60s);
        EXPECT_EQ(hidden.exit_code, 2) << hidden.out << hidden.err;
        EXPECT_NE(hidden.out.find("Scan started."), std::string::npos) << hidden.out;
        auto second = halvo::testing::run(command({"/CUSTOM", other.string()}), short_wait, 60s);
        EXPECT_EQ(second.exit_code, 3) << second.out << second.err;
        EXPECT_NE(second.out.find("A scan is already running."), std::string::npos) << second.out;
        EXPECT_EQ(second.out.find("Scan "), std::string::npos) << second.out;
    }
    ASSERT_TRUE(scan_end(0)) << heard();

    // A folder that is not there: the service's reason, and a failure.
    auto missing = run_when_idle({"/CUSTOM", (env_.root.root() / "missing").string()});
    EXPECT_EQ(missing.exit_code, 1) << missing.out << missing.err;
    EXPECT_NE(missing.out.find("cannot find the path"), std::string::npos) << missing.out;

    // An extension list restricts the scan: the EICAR file is left alone.
    halvo::testing::write_file(folder / "eicar.com", service_env::kEicar);
    auto listed = run_when_idle({"/CUSTOM", folder.string(), "/EXT", ".txt"});
    EXPECT_EQ(listed.exit_code, 4) << listed.out << listed.err;
    EXPECT_NE(listed.out.find("scanned: 1, found: 0"), std::string::npos) << listed.out;
    EXPECT_TRUE(fs::exists(folder / "eicar.com"));

    // The console's own scan falls silent (its engine held still, until the scan queue
    // moves on without it): the service is asked whether the scan lives, rather than the
    // scan given up.
    Inbox queries;
    ASSERT_EQ(probe_->subscribe(u"kol.ods_state", queries.callback()), MODULE_STATUS_SUCCESS);
    struct Unsubscribe {
        MessageBus& bus;
        ~Unsubscribe() { bus.unsubscribe(u"kol.ods_state"); }
    } unsubscribe{*probe_};
    const std::size_t from = broadcasts_.all().size();
    halvo::testing::ChildProcess::Options short_stall;
    short_stall.env = {{"HALVO_ODS_START_WAIT_MS", "5000"}, {"HALVO_ODS_STALL_MS", "1000"}};
    std::optional<halvo::testing::ChildProcess> silent;
    {
        service_env::FrozenEngine frozen(env_.root);
        ASSERT_TRUE(frozen.frozen());
        silent.emplace(command({"/CUSTOM", folder.string()}), short_stall);
        ASSERT_TRUE(queries.wait_for(1, 60s)) << silent->stdout_so_far();
    }
    auto r = silent->wait(180s);
    EXPECT_EQ(r.exit_code, 4) << r.out << r.err;
    EXPECT_NE(r.out.find("Scan finished"), std::string::npos) << r.out;
    ASSERT_TRUE(scan_end(from));
}

// Any user scans with the console: its request is the user's own, so the service reads
// with the user's rights, and a file the user may not read is neither scanned nor named.
TEST_F(RootConsoleEndToEnd, AUsersScanReadsOnlyWhatTheUserMay) {
    // Users reach the sockets, the registry through the platform service's endpoint, and
    // the machine's global objects' folder (root's, as the service makes it).
    for (const fs::path& d : {env_.root.root(), env_.root.root() / "run", env_.root.run(), env_.root.root() / "var",
                              env_.root.root() / "var/lib", env_.root.data()})
        ::chmod(d.c_str(), 0755);
    CloseHandle(CreateMutexW(nullptr, FALSE, u"Global\\HalvoConsoleTest"));
    const fs::path folder = env_.root.root() / "users";
    fs::create_directories(folder / "private");
    halvo::testing::write_file(folder / "mine.com", service_env::kEicar);
    halvo::testing::write_file(folder / "private" / "roots.com", service_env::kEicar);
    ::chmod(folder.c_str(), 0755);
    ::chmod((folder / "mine.com").c_str(), 0644);
    ::chmod((folder / "private").c_str(), 0700);
    ::chmod((folder / "private" / "roots.com").c_str(), 0600);
    std::vector<std::string> as_user = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    for (auto& a : command({"/CUSTOM", folder.string()})) as_user.push_back(a);
    auto r = halvo::testing::run(as_user, {}, 180s);
    EXPECT_EQ(r.exit_code, 4) << r.out << r.err;
    EXPECT_EQ(r.out.find("administrator rights"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Item: " + (folder / "mine.com").string()), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("scanned: 1, found: 1"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("roots.com"), std::string::npos) << r.out;
    EXPECT_TRUE(fs::exists(folder / "private" / "roots.com"));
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
