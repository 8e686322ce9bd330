#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <thread>

#include "host/bus/socket.h"
#include "host/registry/registry.h"
#include "host/services/services.h"
#include "host/services/stand_in.h"
#include "host/text/utf.h"
#include "host/trust/system_path.h"
#include "host/win/errors.h"
#include "platform/core/ini_reader.h"
#include "platform/core/registry_key.h"
#include "service/Installer/run_service.h"
#include "testing/testing.h"

using namespace std::chrono_literals;

namespace service_program_test {

void set_string(const char16_t* key, const char16_t* name, const std::u16string& value) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr), ERROR_SUCCESS);
    RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * 2));
    RegCloseKey(k);
}
void set_dword(const char16_t* key, const char16_t* name, DWORD value) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr), ERROR_SUCCESS);
    RegSetValueExW(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4);
    RegCloseKey(k);
}
std::u16string read_string(const char16_t* key, const char16_t* name) {
    char16_t buf[256] = {};
    DWORD size = sizeof buf;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, key, name, 0x2, nullptr, buf, &size) != ERROR_SUCCESS) return {};
    return buf;
}

// A private root where the program in `folder` counts as installed.
struct Installed {
    halvo::testing::PrivateRoot root;
    std::filesystem::path folder;
    std::unique_ptr<halvo::testing::ChildProcess> broker;
    explicit Installed(std::filesystem::path program_folder) : folder(std::move(program_folder)) {
        auto win = *host::trust::system_path_from_linux(folder);
        auto stage = *host::trust::system_path_from_linux(halvo::testing::staging_install_dir());
        set_string(u"Software\\Tarvex\\VyrAV", u"InstallDir", win + u"\\");  // a trailing separator is fine
        set_string(u"SOFTWARE\\Tarvex\\Orbelt\\InstallSettings", u"Install Dir", stage);
        set_string(u"Software\\Tarvex\\Kernix", u"szInstallDir64", stage);
        set_string(u"SOFTWARE\\Tarvex\\Nodvex", u"Install Dir", stage);  // the bus module
    }
    // The bus broker, which the scan queue needs to start.
    void start_bus() {
        broker = std::make_unique<halvo::testing::ChildProcess>(
            std::vector<std::string>{(halvo::testing::staging_install_dir() / "halvo-busd").string()});
        ASSERT_TRUE(halvo::testing::eventually([] { return std::filesystem::exists(host::bus::socket_path()); }, 10s));
    }
};

std::string program() { return (halvo::testing::staging_install_dir() / "VyrAVSvc").string(); }
// The service program with a double of the engine scanner: its runs do not depend on the
// signature engine being available.
std::string scanning_program() { return (halvo::testing::test_binary_dir() / "halvo-test-scanning-service").string(); }

DWORD state(const char16_t* name) {
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE s = OpenServiceW(scm, name, SERVICE_QUERY_STATUS);
    SERVICE_STATUS st{};
    DWORD r = s && QueryServiceStatus(s, &st) ? st.dwCurrentState : 0;
    if (s) CloseServiceHandle(s);
    CloseServiceHandle(scm);
    return r;
}

// Generous: the machine may be busy and the programs run under the sanitizers.
bool wait_running() {
    return halvo::testing::eventually([] { return state(u"vyrAVSvc") == SERVICE_RUNNING; }, 60s, 20ms);
}

// Programs of the root write text logs, warnings included (the default severity starts
// at Information).
void enable_text_log(const halvo::testing::PrivateRoot& root) {
    Keelbase::CObfuscatedRegKey logging;
    ASSERT_EQ(logging.Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tarvex\\Logging"), ERROR_SUCCESS);
    ASSERT_EQ(logging.SetDWORDValue(u"Logging Mechanism", 1), ERROR_SUCCESS);
    auto ini = root.logs() / "Tarvex" / "QVLOGS" / "log.ini";
    std::filesystem::create_directories(ini.parent_path());
    Keelbase::CObfuscatedIniReader config;
    config.Load(*host::trust::system_path_from_linux(ini));
    ASSERT_TRUE(config.SetInt(u"Config", u"Severity", 2));
}

// Every text log file under the folder (UTF-16), concatenated as UTF-8.
std::string all_logs(const std::filesystem::path& folder) {
    std::string text;
    std::error_code ec;
    for (auto& e : std::filesystem::recursive_directory_iterator(folder, ec)) {
        if (!e.is_regular_file()) continue;
        std::string bytes = halvo::testing::read_file(e.path());
        std::u16string wide(bytes.size() / 2, u'\0');
        std::memcpy(wide.data(), bytes.data(), wide.size() * 2);
        text += host::text::to_utf8(wide);
    }
    return text;
}

// The position of each line in order; npos for a missing one (reported).
void expect_in_order(const std::string& log, const std::vector<std::string>& lines) {
    std::size_t at = 0;
    for (const auto& l : lines) {
        std::size_t found = log.find(l, at);
        EXPECT_NE(found, std::string::npos) << "missing, or out of order: " << l;
        if (found != std::string::npos) at = found + l.size();
    }
}

}  // namespace service_program_test

using namespace service_program_test;

TEST(ServiceCommand, ParsesSwitchesAndCounts) {
    struct Case {
        std::vector<const char16_t*> argv;
        int error;
        DWORD kind;
    } cases[] = {
        {{u"svc"}, 0, 0},
        {{u"svc", u"-I", u"/opt/x"}, 0, 1},
        {{u"svc", u"-i"}, 22, 0},
        {{u"svc", u"-i", u""}, 22, 0},
        {{u"svc", u"-u"}, 22, 0},
        {{u"svc", u"-u", u"anything"}, 0, 2},
        {{u"svc", u"-register"}, 0, 3},
        {{u"svc", u"-register", u"x"}, 22, 0},
        {{u"svc", u"/startscheduledscan"}, 0, 4},
        {{u"svc", u"-startscheduledscan"}, 0, 4},
        {{u"svc", u"/i", u"x"}, 40, 0},
        {{u"svc", u"run"}, 40, 0},
    };
    for (const auto& c : cases) {
        auto r = halvo::parse_service_command(static_cast<int>(c.argv.size()), c.argv.data());
        EXPECT_EQ(r.error.value(), c.error) << c.argv.size();
        if (!c.error) {
            EXPECT_EQ(r.kind, c.kind);
        }
    }
    EXPECT_EQ(halvo::parse_service_command(0, nullptr).error.value(), 22);
}

TEST(ServiceCommand, MacrosAreReplacedWithEscapedValues) {
    std::u16string xml = u"<a>%BIN_PATH%</a><b>%START_TYPE%</b>%BIN_PATH%";
    ASSERT_TRUE(halvo::RunService::ReplaceXMLMacro(u"%BIN_PATH%", u"C:\\my dir\\a&b<c>", xml));
    EXPECT_EQ(xml, u"<a>\"C:\\my dir\\a&amp;b&lt;c&gt;\"</a><b>%START_TYPE%</b>%BIN_PATH%");
    ASSERT_TRUE(halvo::RunService::ReplaceXMLMacro(u"%START_TYPE%", u"SERVICE_START_EARLY", xml));
    EXPECT_NE(xml.find(u"<b>SERVICE_START_EARLY</b>"), std::u16string::npos);
    EXPECT_FALSE(halvo::RunService::ReplaceXMLMacro(u"%SVC_NAME%", u"x", xml));
}

TEST(ServiceProgramIntegration, InstallReplacesKeepsTheDateAndUninstallRemoves) {
    Installed env(halvo::testing::staging_install_dir());
    std::string path = program();
    set_string(u"Software\\Tarvex\\VyrAV", u"InstallDir", u"C:\\elsewhere");
    EXPECT_EQ(halvo::testing::run({path, "-u", "x"}).exit_code, 1);  // not the install folder
    set_string(u"Software\\Tarvex\\VyrAV", u"InstallDir",
               *host::trust::system_path_from_linux(halvo::testing::staging_install_dir()));

    auto first = halvo::testing::run({path, "-i", "C:\\opt\\my dir & more\\VyrAVSvc"});
    ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
    std::u16string date = read_string(u"Software\\Tarvex\\VyrAV", u"Install Date");
    EXPECT_FALSE(date.empty());
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE s = OpenServiceW(scm, u"vyrAVSvc", SERVICE_QUERY_CONFIG);
    ASSERT_NE(s, nullptr);
    std::vector<BYTE> buf(4096);
    DWORD needed = 0, profile = 0;
    auto* cfg = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
    ASSERT_TRUE(QueryServiceConfigW(s, cfg, 4096, &needed));
    EXPECT_EQ(std::u16string(cfg->lpBinaryPathName), u"\"C:\\opt\\my dir & more\\VyrAVSvc\"");
    EXPECT_EQ(cfg->dwStartType, SERVICE_AUTO_START);
    EXPECT_TRUE(HalvoGetServiceStartupProfile(s, &profile));
    EXPECT_EQ(profile, 11u);
    CloseServiceHandle(s);

    set_dword(u"SOFTWARE\\Tarvex\\Orbelt\\Settings\\KOL", u"ServiceStartType", 14);
    auto second = halvo::testing::run({path, "-i", path});
    ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
    EXPECT_EQ(read_string(u"Software\\Tarvex\\VyrAV", u"Install Date"), date);
    s = OpenServiceW(scm, u"vyrAVSvc", SERVICE_QUERY_CONFIG);
    ASSERT_TRUE(HalvoGetServiceStartupProfile(s, &profile));
    EXPECT_EQ(profile, 14u);
    CloseServiceHandle(s);

    EXPECT_EQ(halvo::testing::run({path, "-u", path}).exit_code, 0);
    EXPECT_EQ(OpenServiceW(scm, u"vyrAVSvc", SERVICE_QUERY_STATUS), nullptr);
    EXPECT_EQ(halvo::testing::run({path, "-u", path}).exit_code, 0);  // nothing to remove
    EXPECT_EQ(halvo::testing::run({path, "-register"}).exit_code, 1627 & 0xFF);
    EXPECT_EQ(halvo::testing::run({path, "-x"}).exit_code, 40);
    CloseServiceHandle(scm);
}

TEST(ServiceProgramIntegration, RunsAndStopsWithExitZero) {
    Installed env(halvo::testing::test_binary_dir());
    env.start_bus();
    ASSERT_EQ(halvo::testing::run({scanning_program(), "-i", scanning_program()}).exit_code, 0);
    for (int sig : {SIGTERM, SIGINT}) {
        halvo::testing::ChildProcess svc({scanning_program()});
        ASSERT_TRUE(wait_running()) << svc.stderr_so_far();
        // A stop control through the manager (halvo-sc) while it runs.
        if (sig == SIGINT) {
            auto stop = halvo::testing::run({(halvo::testing::staging_install_dir() / "halvo-sc").string(), "query",
                                             "vyrAVSvc"});
            EXPECT_NE(stop.out.find("RUNNING"), std::string::npos) << stop.out;
        }
        svc.signal(sig);
        auto r = svc.wait(60s);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(state(u"vyrAVSvc"), SERVICE_RUNNING);
    }
    // Uninstalling a running service stops it (a clean exit) and deletes its record.
    halvo::testing::ChildProcess svc({scanning_program()});
    ASSERT_TRUE(wait_running());
    EXPECT_EQ(halvo::testing::run({scanning_program(), "-u", scanning_program()}, {}, std::chrono::seconds(60)).exit_code, 0);
    EXPECT_EQ(svc.wait(60s).exit_code, 0);
    EXPECT_EQ(state(u"vyrAVSvc"), 0u);  // no record any more
}

TEST(ServiceProgramIntegration, ShutdownMonitorEndsAHangingStopWith100) {
    Installed env(halvo::testing::test_binary_dir());
    set_dword(u"SOFTWARE\\Tarvex\\Orbelt\\Settings\\KOL", u"service_shutdown_timeout_ms", 300);
    std::string hanging = (halvo::testing::test_binary_dir() / "halvo-test-hanging-service").string();
    ASSERT_EQ(halvo::testing::run({hanging, "-i", hanging}).exit_code, 0);
    halvo::testing::ChildProcess svc({hanging});
    ASSERT_TRUE(wait_running()) << svc.stderr_so_far();
    auto start = std::chrono::steady_clock::now();
    svc.signal(SIGTERM);
    auto r = svc.wait(60s);
    EXPECT_EQ(r.exit_code, 100) << r.err;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(ServiceStartOrderIntegration, StartsTheScanQueueInOrderAndStopsClean) {
    Installed env(halvo::testing::test_binary_dir());
    auto& root = env.root;
    auto folder = env.folder;
    env.start_bus();
    enable_text_log(root);

    std::string program = (folder / "halvo-test-scanning-service").string();
    ASSERT_EQ(halvo::testing::run({program, "-i", program}).exit_code, 0);
    halvo::testing::ChildProcess svc({program});
    ASSERT_TRUE(wait_running())
        << svc.stderr_so_far();
    ASSERT_TRUE(halvo::testing::eventually(
        [&] { return all_logs(root.logs()).find("Started ODS component") != std::string::npos; }, 60s))
        << all_logs(root.logs()) << svc.stderr_so_far();
    svc.signal(SIGTERM);
    auto r = svc.wait(60s);
    EXPECT_EQ(r.exit_code, 0) << r.err;

    // The process ends through the exit handlers: only the announcer's class objects are
    // withdrawn on the way.
    EXPECT_NE(r.err.find("withdrawn: announcer"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("withdrawn: ods"), std::string::npos);
    std::string log = all_logs(root.logs());
    expect_in_order(log, {"Finished service registration...", "Initializing components...", "InitRoZidiziMonitor",
                          "PerformUpdateCheck", "Finished initializing components...", "Starting service...",
                          "Starting service COM components...", "Successfully started service COM components",
                          "Starting the scan queue...", "ScanQueue Started Successfully", "Started OAS component",
                          "Started ODS component", "Service started", "Waiting for service shutdown...",
                          "SERVICE_CONTROL_STOP detected..."});
    // What other subsystems build is named at Warning until it lands; the service runs on.
    for (const char* missing : {"COM server 'YSS KOL Repair' is not built yet"})
        EXPECT_NE(log.find(missing), std::string::npos) << missing;
    EXPECT_EQ(log.find("Could not start ODS Component"), std::string::npos);
}

TEST(ServiceProgramIntegration, WithoutTheConfigurationObjectItRunsOnDefaultsAndReportsIt) {
    Installed env(halvo::testing::test_binary_dir());
    halvo::testing::TempDir empty("halvo-no-orqcfg");
    set_string(u"SOFTWARE\\Tarvex\\Orbelt\\InstallSettings", u"Install Dir",
               *host::trust::system_path_from_linux(empty.path()));
    enable_text_log(env.root);
    env.start_bus();
    ASSERT_EQ(halvo::testing::run({scanning_program(), "-i", scanning_program()}).exit_code, 0);
    halvo::testing::ChildProcess svc({scanning_program()});
    ASSERT_TRUE(halvo::testing::eventually(
        [&] { return all_logs(env.root.logs()).find("Waiting for service shutdown...") != std::string::npos; }, 60s))
        << svc.stderr_so_far() << all_logs(env.root.logs());
    svc.signal(SIGTERM);
    EXPECT_EQ(svc.wait(60s).exit_code, 0);
    std::string log = all_logs(env.root.logs());
    for (const char* line : {"Failed to load QvOrqCfg.dll. All settings used will be defaults.",
                             "unique_id : 'kol_state_error', component : 'QvOrqCfg', operation : 'Startup'",
                             "status 'ERROR_OCCURRED'"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
}
