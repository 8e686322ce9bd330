/*
 * Drives halvo::PostInstallUpdate with a test double in place of the programs it launches, then
 * checks the arguments the double recorded, the service log lines and whether the InstallerPID
 * registry value, the marker, is still there. An Update object prepares the registry, the double,
 * its environment variables and a log sink; a test changes these before it starts the update. An
 * update that completes removes the marker, while one that fails or is stopped keeps it. The
 * captured log lines have no lock, so tests read them after join(), when the update has ended.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/registry/registry.h"
#include "host/sync/sync.h"
#include "host/trust/system_path.h"
#include "service/ComponentManager/kol_log.h"
#include "service/Utils/orq_config_object.h"
#include "service/Installer/post_install_update.h"
#include "testing/testing.h"

using namespace std::chrono_literals;

namespace post_install_update_test {

namespace fs = std::filesystem;

// Creates the key if it is missing. A failed assertion leaves only this helper, so the calling
// test runs on and is marked failed.
void put(const char16_t* key, const char16_t* name, DWORD type, const void* data, DWORD size) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr), ERROR_SUCCESS);
    RegSetValueExW(k, name, 0, type, static_cast<const BYTE*>(data), size);
    RegCloseKey(k);
}
void put_text(const char16_t* key, const char16_t* name, const std::u16string& v) {
    // The registry counts bytes and the size includes the terminating null: "ab" gives (2 + 1) * 2
    // = 6.
    put(key, name, REG_SZ, v.c_str(), static_cast<DWORD>((v.size() + 1) * 2));
}
void put_dword(const char16_t* key, const char16_t* name, DWORD v) { put(key, name, REG_DWORD, &v, 4); }

// Only the read's status counts, not the number stored; any error, such as a missing value, reads
// as no marker.
bool marker_present() {
    DWORD v = 0, size = 4;
    return RegGetValueW(HKEY_LOCAL_MACHINE, u"Software\\Tarvex\\VyrAV", u"InstallerPID", 0x10, nullptr, &v, &size) ==
           ERROR_SUCCESS;
}

// A private root with the marker set and the updater double installed as the suite's
// "qvupdate" (and, when asked, as an update manager with "qvupdutl" and "qvupdatemgr").
struct Update {
    // Declared first, so it is built before the other members and destroyed after them. In the
    // same way agent must come before log, whose path is built from it.
    halvo::testing::PrivateRoot root;
    halvo::testing::TempDir agent{"halvo-agent"};
    fs::path log = agent / "runs.log";
    // Manual reset and initially unsignalled: once a test sets it, it stays set for every later
    // wait.
    HANDLE shutdown = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::vector<std::u16string> lines;

    Update() {
        install_double(agent.path() / "qvupdate");
        put_text(u"SOFTWARE\\Tarvex\\Qsc", u"Agent Dir", *host::trust::system_path_from_linux(agent.path()));
        put_dword(u"Software\\Tarvex\\VyrAV", u"InstallerPID", 1);
        halvo::testing::set_env("HALVO_TEST_UPDATER_LOG", log.c_str());
        // Starts from a double that exits with 0 at once; tests wanting something else call env
        // again after construction.
        env(0, 0);
        // Settings come through the suite's configuration object.
        put_text(u"SOFTWARE\\Tarvex\\Orbelt\\InstallSettings", u"Install Dir",
                 *host::trust::system_path_from_linux(halvo::testing::staging_install_dir()));
        // Loaded only after Install Dir is written, as the load reads the settings present at that
        // moment.
        EXPECT_EQ(halvo::load_orq_config_object(), S_OK);
        halvo::kol_log::set_sink([this](DWORD, std::u16string_view text) { lines.emplace_back(text); });
    }
    ~Update() {
        // The sink's lambda holds this, so it is removed before lines is destroyed.
        halvo::kol_log::set_sink({});
        halvo::testing::set_env("HALVO_TEST_UPDATER_LOG", std::nullopt);
        halvo::testing::set_env("HALVO_TEST_UPDATER_EXIT", std::nullopt);
        halvo::testing::set_env("HALVO_TEST_UPDATER_SLEEP_MS", std::nullopt);
        CloseHandle(shutdown);
    }
    static void install_double(const fs::path& to) {
        fs::copy_file(halvo::testing::test_binary_dir() / "halvo-test-updater", to);
    }
    // A child gets its environment when it is launched, so a change affects later launches and not
    // a double already running.
    static void env(int exit_code, int sleep_ms) {
        halvo::testing::set_env("HALVO_TEST_UPDATER_EXIT", std::to_string(exit_code).c_str());
        halvo::testing::set_env("HALVO_TEST_UPDATER_SLEEP_MS", std::to_string(sleep_ms).c_str());
    }
    // The log file first appears when a double runs, so an empty string means that none has
    // started.
    std::string runs() { return fs::exists(log) ? halvo::testing::read_file(log) : std::string(); }
    bool logged(std::u16string_view text) {
        for (auto& l : lines)
            if (l.find(text) != std::u16string::npos) return true;
        return false;
    }
    // Runs one update to its end (process id 0: no installer to wait for).
    void run(halvo::PostInstallUpdate::options o = {}) {
        // join() comes before the return, so options may refer to the caller's locals and results
        // are complete afterwards.
        halvo::PostInstallUpdate update(std::move(o));
        ASSERT_TRUE(update.StartContentUpdate(0, shutdown));
        update.join();
    }
};

}  // namespace post_install_update_test

using namespace post_install_update_test;

TEST(PostInstallUpdateIntegration, BothUpdaterRunsSucceedThenTheMarkerGoes) {
    Update u;
    u.run();
    EXPECT_EQ(u.runs(), "/squidra_upgrade\n/kolupdate\n");
    EXPECT_FALSE(marker_present());
    EXPECT_TRUE(u.logged(u"New Update Manager Not Found"));
}

TEST(PostInstallUpdateIntegration, AFailedOrHungUpdaterKeepsTheMarker) {
    struct Case {
        int exit_code, sleep_ms;
        unsigned timeout_ms;  // room for a loaded machine to start the one that fails
        const char16_t* line;
    } cases[] = {
        {3, 0, 10000, u"ended with exit code 3"},
        {0, 60000, 200, u"did not end within 200 ms"},  // bounded by the launch time-out
    };
    // A new Update for each case sets the marker again and starts with an empty run log.
    for (const auto& c : cases) {
        Update u;
        Update::env(c.exit_code, c.sleep_ms);
        auto start = std::chrono::steady_clock::now();
        u.run({.launch_timeout_ms = c.timeout_ms});
        // Well under the second case's 60 s sleep, so the test fails if the update waits for the
        // double to finish by itself.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
        EXPECT_EQ(u.runs(), "/squidra_upgrade\n");  // the second run never starts
        EXPECT_TRUE(marker_present());
        EXPECT_TRUE(u.logged(c.line));
        EXPECT_TRUE(u.logged(u"Failed to start content update."));
    }
}

TEST(PostInstallUpdateIntegration, TheServiceStopEndsARunningUpdater) {
    Update u;
    Update::env(0, 60000);
    halvo::PostInstallUpdate update;
    ASSERT_TRUE(update.StartContentUpdate(0, u.shutdown));
    // Waits for the first recorded run, so the stop arrives while the double sleeps and not before
    // its launch.
    ASSERT_TRUE(halvo::testing::eventually([&] { return !u.runs().empty(); }, 10s));
    SetEvent(u.shutdown);
    update.join();
    EXPECT_TRUE(u.logged(u"Service is shutting down. Will not continue update."));
    EXPECT_TRUE(marker_present());
}

TEST(PostInstallUpdateIntegration, TheNewUpdateManagerIsRegisteredFirst) {
    Update u;
    halvo::testing::TempDir manager{"halvo-updmgr"};
    // These doubles write to the same log as qvupdate, which lets one string show the order across
    // the programs.
    Update::install_double(manager.path() / "qvupdutl");
    Update::install_double(manager.path() / "qvupdatemgr");
    put_text(u"SOFTWARE\\Tarvex\\UPDMGR\\InstallSettings", u"Install Dir",
             *host::trust::system_path_from_linux(manager.path()));
    u.run();
    EXPECT_EQ(u.runs(), "/regserver\n/squidra_upgrade\n/kolupdate\n");
    EXPECT_FALSE(marker_present());
}

// The updater and the update manager come from folders HKLM names: from a folder of a
// "halvo-admin" member's they never run as root, and the update fails, keeping its marker.
TEST(RootPostInstallUpdate, ProgramsInAMembersFolderNeverRunAsRoot) {
    HALVO_REQUIRE_ROOT();
    // First the agent's own folder is handed to the member, then a separate manager folder while
    // the agent's stays as created.
    for (bool manager : {false, true}) {
        SCOPED_TRACE(manager ? "the update manager's folder" : "the update agent's folder");
        Update u;
        halvo::testing::TempDir member{"halvo-member"};
        fs::path folder = u.agent.path();
        if (manager) {
            folder = member.path();
            Update::install_double(folder / "qvupdutl");
            Update::install_double(folder / "qvupdatemgr");
            put_text(u"SOFTWARE\\Tarvex\\UPDMGR\\InstallSettings", u"Install Dir",
                     *host::trust::system_path_from_linux(folder));
        }
        ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
        // Ownership changes after the doubles are in place and before the update starts, so the
        // programs exist and only the folder's owner speaks against them.
        ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
        u.run();
        EXPECT_EQ(u.runs(), "");
        EXPECT_TRUE(marker_present());
        EXPECT_TRUE(u.logged(u"Failed to start content update."));
    }
}

TEST(PostInstallUpdateIntegration, WaitsWhileTheInstallerRuns) {
    Update u;
    put_dword(u"SOFTWARE\\Tarvex\\Orbelt\\Settings\\KOL", u"post_install_update_poll_time_ms", 50);
    put_dword(u"SOFTWARE\\Tarvex\\Orbelt\\Settings\\KOL", u"post_install_poll_checks", 3);
    // A program whose file is named as the installer's, running for the whole test.
    Update::install_double(u.agent.path() / "Install");
    Update::env(0, 30000);
    halvo::testing::ChildProcess installer({(u.agent.path() / "Install").string()});
    // The recorded run proves that the child is already executing the file named Install, so its
    // process can be recognised. That entry stays in the log, which is why runs() isn't compared
    // here.
    ASSERT_TRUE(halvo::testing::eventually([&] { return !u.runs().empty(); }, 10s));
    // The running installer keeps its 30 s sleep; the updaters launched from now on end at once.
    Update::env(0, 0);
    halvo::PostInstallUpdate update;
    ASSERT_TRUE(update.StartContentUpdate(static_cast<DWORD>(installer.pid()), u.shutdown));
    update.join();
    EXPECT_TRUE(u.logged(u"Installer is still running. 3 of 3 attempts"));
    EXPECT_FALSE(u.logged(u"Installer is still running. 4 of"));
    EXPECT_FALSE(marker_present());  // after the last attempt the update goes on
}

TEST(PostInstallUpdateIntegration, WaitsForTheUpdateManagerToBeFree) {
    Update u;
    put_dword(u"SOFTWARE\\Tarvex\\Orbelt\\Settings\\KOL", u"max_wait_check_can_do_update_time_ms", 100);
    int asked = 0;
    u.run({.update_state = [&] {
        halvo::update_info info;
        // Calls 1 and 2 report phase 1 (busy) and call 3 reports 0 (free), so asked ends at 3 if
        // polling stops at the first free answer.
        info.update_phase = ++asked < 3 ? 1 : 0;
        return info;
    }});
    EXPECT_EQ(asked, 3);
    EXPECT_TRUE(u.logged(u"There is already another update running. Do not start a new one."));
    EXPECT_FALSE(marker_present());
}
