/*
 * Exercises the service program from its command line to its running process. The first two tests
 * call the parser and the XML macro replacement directly; the others run real child processes and
 * judge them by exit code, output, log text, registry values and service records. Each of those
 * begins with an Installed environment, and the commands that follow share its registry and
 * service records, so their order matters: install before run, run before stop. Running services
 * are stopped by a signal or by an uninstall, and only after the test has seen them reach the
 * state it needs.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <thread>

#include "host/services/stand_in.h"
#include "host/trace/ring.h"
#include "host/trace/session.h"
#include "platform/core/etw_provider.h"
#include "service/Installer/run_service.h"
#include "service/Installer/tests/service_env.h"

using namespace std::chrono_literals;
using namespace service_env;

// The table fixes the parser's two refusals: 22 for a known switch with wrong arguments, 40 for a
// switch or word it doesn't know. Letter case is ignored, so "-I" gives kind 1 as "-i" would. The
// scheduled scan takes both '/' and '-', but "/i" is refused with 40, so the slash is not a
// general alternative.
TEST(ServiceCommand, ParsesSwitchesAndCounts) {
    struct Case {
        // "-i" needs a path that isn't empty, "-u" needs an argument but takes any text here, and
        // "-register" and the scan switches refuse an extra one. The count includes the program
        // name, as in main.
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
        {{u"svc", u"/StartRestartScan"}, 0, 6},  // the restart task's argument
        {{u"svc", u"/startrestartscan", u"x"}, 22, 0},
        {{u"svc", u"/i", u"x"}, 40, 0},
        {{u"svc", u"run"}, 40, 0},
    };
    for (const auto& c : cases) {
        auto r = halvo::parse_service_command(static_cast<int>(c.argv.size()), c.argv.data());
        EXPECT_EQ(r.error.value(), c.error) << c.argv.size();
        // In the rows that fail, kind is only a filler 0; it is compared only when parsing
        // succeeded.
        if (!c.error) {
            EXPECT_EQ(r.kind, c.kind);
        }
    }
    // A count of 0 comes with a null array, so the parser has to reject the count before it reads
    // any element.
    EXPECT_EQ(halvo::parse_service_command(0, nullptr).error.value(), 22);
}

// One call replaces one occurrence, the first: the trailing %BIN_PATH% is still there after the
// call. The value is escaped for XML on the way in, so "a&b<c>" becomes "a&amp;b&lt;c&gt;" and
// can't break the document.
TEST(ServiceCommand, MacrosAreReplacedWithEscapedValues) {
    std::u16string xml = u"<a>%BIN_PATH%</a><b>%START_TYPE%</b>%BIN_PATH%";
    ASSERT_TRUE(halvo::RunService::ReplaceXMLMacro(u"%BIN_PATH%", u"C:\\my dir\\a&b<c>", xml));
    // The path arrives wrapped in quotes, which keeps "my dir" inside one argument when the
    // service's command line is split. The start type, replaced next, gets no quotes.
    EXPECT_EQ(xml, u"<a>\"C:\\my dir\\a&amp;b&lt;c&gt;\"</a><b>%START_TYPE%</b>%BIN_PATH%");
    ASSERT_TRUE(halvo::RunService::ReplaceXMLMacro(u"%START_TYPE%", u"SERVICE_START_EARLY", xml));
    EXPECT_NE(xml.find(u"<b>SERVICE_START_EARLY</b>"), std::u16string::npos);
    // A macro that doesn't occur in the text gives false, which lets a caller notice a template
    // without the placeholder.
    EXPECT_FALSE(halvo::RunService::ReplaceXMLMacro(u"%SVC_NAME%", u"x", xml));
}

// Follows one record through its life: install, install again over it, uninstall, then uninstall
// with nothing there. The install date has to survive the second install, while the start profile
// has to follow the setting in force at that moment.
TEST(ServiceProgramIntegration, InstallReplacesKeepsTheDateAndUninstallRemoves) {
    Installed env(halvo::testing::staging_install_dir());
    std::string path = program();
    set_string(u"Software\\Tarvex\\VyrAV", u"InstallDir", u"C:\\elsewhere");
    // The InstallDir value decides whether the program agrees to work at all. While it names
    // another folder, even a well-formed command ends with 1; the next line points it back so that
    // the rest can run.
    EXPECT_EQ(halvo::testing::run({path, "-u", "x"}).exit_code, 1);  // not the install folder
    set_string(u"Software\\Tarvex\\VyrAV", u"InstallDir",
               *host::trust::system_path_from_linux(halvo::testing::staging_install_dir()));

    // The blank and the '&' in this path test the quoting and the XML escaping together: the
    // record read back below must hold a plain '&' between quotes, not "&amp;".
    auto first = halvo::testing::run({path, "-i", "C:\\opt\\my dir & more\\VyrAVSvc"});
    ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
    std::u16string date = read_string(u"Software\\Tarvex\\VyrAV", u"Install Date");
    EXPECT_FALSE(date.empty());
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE s = OpenServiceW(scm, u"vyrAVSvc", SERVICE_QUERY_CONFIG);
    ASSERT_NE(s, nullptr);
    // QueryServiceConfigW puts the strings in the same buffer, behind the structure, so
    // cfg->lpBinaryPathName points into buf and is valid only as long as buf is. 4096 is the size
    // in bytes.
    std::vector<BYTE> buf(4096);
    DWORD needed = 0, profile = 0;
    auto* cfg = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
    ASSERT_TRUE(QueryServiceConfigW(s, cfg, 4096, &needed));
    EXPECT_EQ(std::u16string(cfg->lpBinaryPathName), u"\"C:\\opt\\my dir & more\\VyrAVSvc\"");
    EXPECT_EQ(cfg->dwStartType, SERVICE_AUTO_START);
    EXPECT_TRUE(HalvoGetServiceStartupProfile(s, &profile));
    // 11 is the profile an install gives when no ServiceStartType is set; the second install below
    // sets 14 and must get 14.
    EXPECT_EQ(profile, 11u);
    CloseServiceHandle(s);

    // Written between the two installs, so the second one has to read the setting afresh and
    // replace the profile of the existing record.
    set_dword(u"SOFTWARE\\Tarvex\\Orbelt\\Settings\\KOL", u"ServiceStartType", 14);
    auto second = halvo::testing::run({path, "-i", path});
    ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
    // The date is compared with the first install's value. Both installs may fall on the same day,
    // so this proves that the value is kept or equal, not that it was left unwritten.
    EXPECT_EQ(read_string(u"Software\\Tarvex\\VyrAV", u"Install Date"), date);
    s = OpenServiceW(scm, u"vyrAVSvc", SERVICE_QUERY_CONFIG);
    ASSERT_TRUE(HalvoGetServiceStartupProfile(s, &profile));
    EXPECT_EQ(profile, 14u);
    CloseServiceHandle(s);

    EXPECT_EQ(halvo::testing::run({path, "-u", path}).exit_code, 0);
    // A null handle is the proof that the record is gone. The earlier handles were closed before
    // the uninstall, since by the Win32 rules an open handle keeps a deleted service's record
    // alive.
    EXPECT_EQ(OpenServiceW(scm, u"vyrAVSvc", SERVICE_QUERY_STATUS), nullptr);
    EXPECT_EQ(halvo::testing::run({path, "-u", path}).exit_code, 0);  // nothing to remove
    EXPECT_EQ(halvo::testing::run({path, "-register"}).exit_code, 0);
    EXPECT_EQ(halvo::testing::run({path, "-x"}).exit_code, 40);
    CloseServiceHandle(scm);
}

// "-register" registers the three COM servers (their rows, their type libraries); "-u"
// removes them again.
TEST(ServiceProgramIntegration, RegisterWritesTheComServersAndUninstallRemovesThem) {
    Installed env(halvo::testing::staging_install_dir());
    const std::u16string clsid = u"CLSID\\{C98F04D7-CD30-4bb0-B7D7-8DD7448520F2}";
    const std::u16string appid = u"AppID\\{9A949AB4-7F25-4fea-BFE6-EFA897D48401}";
    const std::u16string typelib = u"TypeLib\\{ABA83E18-39DB-4F1D-BC08-E070CE2ADB5A}\\1.0";
    // Opens the key for reading and closes it again, so asking never creates the key. A failure of
    // any kind counts as "not there".
    auto exists = [](const std::u16string& key) {
        HKEY k = nullptr;
        if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
        RegCloseKey(k);
        return true;
    };
    // A null name reads the key's default value. A missing value, one of another type and an empty
    // one all come back as an empty string; compare with a text that isn't empty, or use exists,
    // to tell them apart.
    auto text = [](const std::u16string& key, const char16_t* name) {
        char16_t buf[512] = {};
        // The size goes in and out in bytes, not characters: 512 UTF-16 units are 1024 bytes.
        DWORD size = sizeof buf;
        if (RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), name, 0x2, nullptr, buf, &size) != ERROR_SUCCESS) return std::u16string();
        return std::u16string(buf);
    };
    HKEY old = nullptr;  // a start entry left by someone: registration removes it
    // Creating the subkey also creates the class key above it, so registration here meets a class
    // that is already partly present and must clean it rather than skip it.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, (clsid + u"\\LocalServer32").c_str(), 0, nullptr, 0, KEY_WRITE, nullptr,
                              &old, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(old);

    auto r = halvo::testing::run({program(), "-register"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The start entry is written under QvLocalServer32, a name the COM runtime doesn't look up,
    // and it holds the system form of the program's path. The standard LocalServer32 key must be
    // absent, or the runtime could start a second copy by itself.
    EXPECT_EQ(text(clsid + u"\\QvLocalServer32", nullptr), *host::trust::system_path_from_linux(program()));
    EXPECT_FALSE(exists(clsid + u"\\LocalServer32"));
    EXPECT_EQ(text(clsid, u"AppID"), u"{9A949AB4-7F25-4fea-BFE6-EFA897D48401}");
    EXPECT_EQ(text(appid, u"RunAs"), u"NT Authority\\System");
    // RegGetValueW reads size as the room it has and writes back the bytes used, so it has to be
    // set before the call.
    DWORD level = 0, size = sizeof level;
    EXPECT_EQ(RegGetValueW(HKEY_CLASSES_ROOT, appid.c_str(), u"AuthenticationLevel", 0x10, nullptr, &level, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(level, 1u);
    EXPECT_TRUE(exists(typelib));
    EXPECT_TRUE(exists(u"CLSID\\{3EF62937-0A7B-4f6c-988D-994620390A80}\\QvLocalServer32"));
    // The status server's three classes and the repair server's one: started only by the
    // running service, never by the COM runtime.
    const std::u16string status_classes[] = {u"CLSID\\{DC7EF8E1-824F-4110-AB43-1604DA9B4F40}",
                                             u"CLSID\\{395633B1-EED9-4DFC-B67F-9788B51C9F06}",
                                             u"CLSID\\{55581CED-BB93-4A74-9620-A47C1DB83A8A}"};
    for (const auto& key : status_classes) {
        EXPECT_EQ(text(key + u"\\QvLocalServer32", nullptr), *host::trust::system_path_from_linux(program()));
        EXPECT_FALSE(exists(key + u"\\LocalServer32"));
        EXPECT_EQ(text(key, u"AppID"), u"{DECBF619-9830-47CD-870E-975F7FBC28BC}");
    }
    const std::u16string repair_class = u"CLSID\\{405ddd4a-082d-4c5c-9c64-34e073489cdd}";
    EXPECT_EQ(text(repair_class + u"\\QvLocalServer32", nullptr), *host::trust::system_path_from_linux(program()));
    const std::u16string other_keys[] = {u"AppID\\{DECBF619-9830-47CD-870E-975F7FBC28BC}",
                                         u"AppID\\{6be14203-35ad-4380-a10e-e7cb19471e44}",
                                         u"TypeLib\\{D9639369-4237-479A-A767-9C762DD4A156}\\1.0",
                                         u"TypeLib\\{03BDCE3B-3732-4D81-9F35-13B96DB6BB88}\\1.0"};
    for (const auto& key : other_keys) EXPECT_TRUE(exists(key)) << host::text::to_utf8(key);

    // The removal is checked against the same lists of keys as the registration, so a key added to
    // one of them is covered on both sides.
    r = halvo::testing::run({program(), "-u", program()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    for (const std::u16string& key : {clsid, appid, typelib, std::u16string(u"AppID\\vyrAVSvc.exe")})
        EXPECT_FALSE(exists(key)) << host::text::to_utf8(key);
    for (const auto& key : status_classes) EXPECT_FALSE(exists(key)) << host::text::to_utf8(key);
    EXPECT_FALSE(exists(repair_class));
    for (const auto& key : other_keys) EXPECT_FALSE(exists(key)) << host::text::to_utf8(key);
}

// A person at a terminal learns what the program takes ("--help": on standard output,
// exit 0, before anything starts), and on stderr why a command it refuses did nothing,
// beside the exit code.
TEST(ServiceProgramIntegration, TellsItsUsageAndWhyACommandWasRefused) {
    // Each row is run as a separate process and checked three ways: the exit code, the stderr
    // texts in their order, and whether the usage text belongs there. Help and wrong commands
    // print the usage; a command that was understood but failed prints only its reason.
    Installed env(halvo::testing::staging_install_dir());
    const std::string usage = "usage: VyrAVSvc ";
    struct Case {
        std::string arg;
        // A process exit status keeps only the low 8 bits, so the error 1627 arrives as 91 (1627 -
        // 6 * 256). The rows write it as 1627 & 0xFF to keep the real number readable.
        int exit_code;
        std::vector<std::string> said;  // on stderr, in order
    } cases[] = {
        {"-?", 40, {usage, "-register", "Exit codes:"}},
        {"-H", 40, {usage}},
        {"/?", 40, {usage}},
        {"--frobnicate", 40, {"VyrAVSvc: unknown switch '--frobnicate'", usage}},
        {"-i", 22, {"VyrAVSvc: wrong arguments for '-i'", usage}},
        {"-startscheduledscan", 1627 & 0xFF,
         {"VyrAVSvc: -startscheduledscan failed: the service's on-demand scan server did not take the request"}},
        // Without a running service nobody takes the restart scan.
        {"/StartRestartScan", 1627 & 0xFF,
         {"VyrAVSvc: /StartRestartScan failed: the service's on-demand scan server did not take the request"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg);
        auto r = halvo::testing::run({program(), c.arg});
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        expect_in_order(r.err, c.said);
        // The help switches in the table share exit code 40 with an unknown switch, so the code
        // alone can't tell them apart. "--frobnicate" is the one row with 40 that must be called
        // unknown; the others must not be.
        const bool help = c.exit_code == 40 && c.arg != "--frobnicate";
        if (help) EXPECT_EQ(r.err.find("unknown switch"), std::string::npos) << r.err;
        if (c.exit_code != 40 && c.exit_code != 22) EXPECT_EQ(r.err.find(usage), std::string::npos) << r.err;
    }
    // These two spellings succeed, unlike "-?", "-H" and "/?" above: the text goes to stdout,
    // stderr stays empty and the code is 0. "-h" and "-H" therefore differ, although the command
    // switches ignore case.
    for (const char* help : {"--help", "-h"}) {
        auto r = halvo::testing::run({program(), help});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        expect_in_order(r.out, {usage, "-register", "Exit codes:"});
    }
    // Run from elsewhere it refuses before reading its command line, and says so.
    set_string(u"Software\\Tarvex\\VyrAV", u"InstallDir", u"C:\\elsewhere");
    // "/?" would give 40 and the usage in the right folder. Getting 1 and no usage shows that the
    // folder check comes first.
    auto r = halvo::testing::run({program(), "/?"});
    EXPECT_EQ(r.exit_code, 1);
    expect_in_order(r.err, {"VyrAVSvc: refused: it runs only from the install folder"});
    EXPECT_EQ(r.err.find(usage), std::string::npos) << r.err;
}

// A program lacking one of its COM servers is built wrong: it neither installs nor runs.
TEST(ServiceProgramIntegration, WithoutAComServerItNeitherInstallsNorRuns) {
    // The variable set below makes the child process lack one COM server. It is passed in the
    // options of single runs, so the install in the middle, run without it, sees the complete
    // program.
    Installed env(halvo::testing::test_binary_dir());
    enable_text_log(env.root);
    env.start_bus();
    halvo::testing::ChildProcess::Options missing;
    missing.env["HALVO_TEST_NO_REPAIR_SERVER"] = "1";
    // The install has to fail as a whole when a server is missing. The 120 s limit replaces the
    // default one for this run.
    auto r = halvo::testing::run({scanning_program(), "-i", scanning_program()}, missing, 120s);
    EXPECT_EQ(r.exit_code, 1627 & 0xFF) << r.err;
    std::string log = all_logs(env.root.logs());
    expect_in_order(log, {"COM server 'YSS KOL Repair' is missing from this program",
                          "Error registering the YSS COM objects. Error: '1627'."});
    // This install is complete and must succeed: it provides the record the service needs, so that
    // the failed start below can only be put down to the missing server.
    ASSERT_EQ(halvo::testing::run({scanning_program(), "-i", scanning_program()}).exit_code, 0);
    halvo::testing::ChildProcess svc({scanning_program()}, missing);
    const auto ended = svc.wait(60s);
    // The time-out is checked by itself, because a service that hangs must not pass as one that
    // refused to start.
    EXPECT_FALSE(ended.timed_out);
    EXPECT_NE(ended.exit_code, 0);
    EXPECT_NE(all_logs(env.root.logs()).find("Failed to start service COM components: could not make 'YSS KOL Repair'"),
              std::string::npos);
}

// One installed record serves three runs: one stopped by SIGTERM, one by SIGINT and one by the
// uninstall. A clean stop gives exit code 0 each time and leaves the record usable for the next
// run.
TEST(ServiceProgramIntegration, RunsAndStopsWithExitZero) {
    Installed env(halvo::testing::test_binary_dir());
    // A loaded machine may take longer than the shutdown monitor's default (15 s) to stop
    // under the sanitizers; the monitor would then end a clean stop with 100.
    set_dword(u"SOFTWARE\\Tarvex\\Orbelt\\Settings\\KOL", u"service_shutdown_timeout_ms", 50000);
    env.start_bus();
    ASSERT_EQ(halvo::testing::run({scanning_program(), "-i", scanning_program()}).exit_code, 0);
    for (int sig : {SIGTERM, SIGINT}) {
        halvo::testing::ChildProcess svc({scanning_program()});
        // A signal sent before the service reports running could hit the start instead of the stop
        // path, so each round waits for the state first.
        ASSERT_TRUE(wait_running()) << svc.stderr_so_far();
        // A stop control through the manager (halvo-sc) while it runs.
        if (sig == SIGINT) {
            // halvo-sc only queries here, from a separate process, to show that the state is
            // visible outside the service. The stop itself comes from the signal below.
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
    // The uninstall has to wait for the running service to stop, so it gets 60 s, and the
    // service's own exit code is read afterwards.
    EXPECT_EQ(halvo::testing::run({scanning_program(), "-u", scanning_program()}, {}, std::chrono::seconds(60)).exit_code, 0);
    EXPECT_EQ(svc.wait(60s).exit_code, 0);
    EXPECT_EQ(state(u"vyrAVSvc"), 0u);  // no record any more
}

TEST(ServiceProgramIntegration, LogsItsVersionAndLanguagePack) {
    Installed env(halvo::testing::staging_install_dir());
    enable_text_log(env.root);
    // An unknown switch is enough for this test: the program logs its version, command line and
    // language before it refuses with 40, so nothing has to be installed.
    auto r = halvo::testing::run({program(), "-x"});
    EXPECT_EQ(r.exit_code, 40);
    std::string log = all_logs(env.root.logs());
    // The program's own version resource, its commas written as points.
    expect_in_order(log, {"Running service: path='", "VyrAVSvc'vVersion='1.0.0.0' command='[0] ",
                          "[1] -x'", "Language pack detected for the system: 'en-US'."});
}

// Order matters here: the trace session is started before the service, so that the start event
// finds a listener, and stopped before the ring is read, so that the records are complete.
TEST(ServiceProgramIntegration, TheServiceProviderAnnouncesTheStart) {
    Installed env(halvo::testing::test_binary_dir());
    set_dword(u"SOFTWARE\\Tarvex\\Orbelt\\Settings\\KOL", u"service_shutdown_timeout_ms", 50000);
    env.start_bus();
    const auto dir = host::trace::trace_dir();
    ASSERT_EQ(host::trace::prepare_trace_dir(dir), 0u);
    host::trace::SessionInfo session;
    ASSERT_EQ(host::trace::start_session(dir, "svc", {halvo::kServiceProviderGuid, 5, 0, 0}, 0, &session), 0u);
    ASSERT_EQ(halvo::testing::run({scanning_program(), "-i", scanning_program()}).exit_code, 0);
    {
        // The block ends the child's lifetime before the session is stopped, so no event of this
        // service can arrive later.
        halvo::testing::ChildProcess svc({scanning_program()});
        ASSERT_TRUE(wait_running()) << svc.stderr_so_far();
        svc.signal(SIGTERM);
        EXPECT_EQ(svc.wait(60s).exit_code, 0);
    }
    ASSERT_EQ(host::trace::stop_session(dir, "svc"), 0u);
    std::string why;
    auto ring = host::trace::read_ring(session.ring, &why);
    ASSERT_TRUE(ring) << why;
    int starting = 0;
    // Provider, event id and task must all match. The session also covers the install run, so a
    // count of exactly 1 shows that only the service's own start announces itself, and only once.
    for (const auto& e : ring->events)
        if (e.kind == host::trace::RecordKind::Manifest && e.provider == halvo::kServiceProviderGuid &&
            e.descriptor.Id == halvo::kServiceStartingEvent.Id && e.descriptor.Task == halvo::kServiceStartingEvent.Task)
            ++starting;
    EXPECT_EQ(starting, 1);
}

// The hanging service never finishes its stop in time, so after 300 ms the monitor has to end the
// process with 100, the code that sets a forced end apart from a clean 0.
TEST(ServiceProgramIntegration, ShutdownMonitorEndsAHangingStopWith100) {
    Installed env(halvo::testing::test_binary_dir());
    set_dword(u"SOFTWARE\\Tarvex\\Orbelt\\Settings\\KOL", u"service_shutdown_timeout_ms", 300);
    std::string hanging = (halvo::testing::test_binary_dir() / "halvo-test-hanging-service").string();
    ASSERT_EQ(halvo::testing::run({hanging, "-i", hanging}).exit_code, 0);
    halvo::testing::ChildProcess svc({hanging});
    ASSERT_TRUE(wait_running()) << svc.stderr_so_far();
    // Taken just before the signal, so the start doesn't count. The 10 s bound is far above the
    // 300 ms setting, to allow for a slow machine, yet below the 15 s default, so a monitor that
    // ignored the setting would fail.
    auto start = std::chrono::steady_clock::now();
    svc.signal(SIGTERM);
    auto r = svc.wait(60s);
    EXPECT_EQ(r.exit_code, 100) << r.err;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// The start and stop order is read from the text log, so the log is switched on before the first
// run. The program contains doubles that report to the log or to stderr, which is how the test
// sees calls that leave no other trace.
TEST(ServiceStartOrderIntegration, StartsTheScanQueueInOrderAndStopsClean) {
    Installed env(halvo::testing::test_binary_dir());
    auto& root = env.root;
    auto folder = env.folder;
    env.start_bus();
    enable_text_log(root);

    std::string program = (folder / "halvo-test-scanning-service").string();
    ASSERT_EQ(halvo::testing::run({program, "-i", program}).exit_code, 0);
    // The install wrote the cloud client's default credentials as settings, ciphertext only.
    for (const char16_t* name : {u"RvnID", u"RvnPW"}) {
        const std::u16string stored = read_string(u"SOFTWARE\\Tarvex\\Orbelt\\Settings\\KOL", name);
        // Narrowing each UTF-16 unit to a char is enough, because a valid value is plain hex.
        const std::string text(stored.begin(), stored.end());
        // At least 32 uppercase hex digits means 16 bytes or more. A readable credential would
        // almost surely contain some other character and fail the check after this one.
        EXPECT_GE(text.size(), 32u) << text;
        EXPECT_EQ(text.find_first_not_of("0123456789ABCDEF"), std::string::npos) << text;
    }
    halvo::testing::ChildProcess svc({program});
    ASSERT_TRUE(wait_running())
        << svc.stderr_so_far();
    // Stopped once it waits for its stop: a stop during the start takes the start's own way
    // out, and its line would come before the start's last ones.
    ASSERT_TRUE(halvo::testing::eventually(
        [&] { return all_logs(root.logs()).find("Waiting for service shutdown...") != std::string::npos; }, 60s))
        << all_logs(root.logs()) << svc.stderr_so_far();
    svc.signal(SIGTERM);
    auto r = svc.wait(60s);
    EXPECT_EQ(r.exit_code, 0) << r.err;

    // The process ends through the exit handlers: only the announcer's class objects are
    // withdrawn on the way.
    EXPECT_NE(r.err.find("withdrawn: announcer"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("withdrawn: ods"), std::string::npos);
    EXPECT_EQ(r.err.find("withdrawn: repair"), std::string::npos);
    std::string log = all_logs(root.logs());
    // The start starts the engine monitor, which takes the engine client and puts it in
    // the low-memory mode (2) by the policy route (2).
    expect_in_order(log, {"Finished service registration...", "Initializing components...", "InitRoZidiziMonitor",
                          "engine client double: scan mode 2, flags 2", "PerformUpdateCheck", "Finished initializing components...", "Starting service...",
                          "Starting service COM components...", "Successfully started service COM components",
                          "Starting the scan queue...", "ScanQueue Started Successfully", "Started OAS component",
                          "Started ODS component", "Service started", "Waiting for service shutdown...",
                          "SERVICE_CONTROL_STOP detected..."});
    // The ordered list can't show that nothing went wrong in between, so the known failure lines
    // are searched for separately.
    EXPECT_EQ(log.find("is missing from this program"), std::string::npos);
    EXPECT_EQ(log.find("Could not start ODS Component"), std::string::npos);
    EXPECT_EQ(log.find("Failed to start the qvduvide monitor"), std::string::npos);
    // The service's start gave the background scan its program folders.
    EXPECT_EQ(read_string(u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion", u"ProgramFilesDir"), u"C:\\opt");
    EXPECT_EQ(read_string(u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion", u"CommonFilesDir"), u"C:\\usr\\local");
}

TEST(ServiceProgramIntegration, WithoutTheConfigurationObjectItRunsOnDefaultsAndReportsIt) {
    Installed env(halvo::testing::test_binary_dir());
    // The install folder setting points at an empty directory, so the configuration library can't
    // be found there. The directory object lives until the test ends and so outlasts the service.
    halvo::testing::TempDir empty("halvo-no-orqcfg");
    set_string(u"SOFTWARE\\Tarvex\\Orbelt\\InstallSettings", u"Install Dir",
               *host::trust::system_path_from_linux(empty.path()));
    enable_text_log(env.root);
    env.start_bus();
    ASSERT_EQ(halvo::testing::run({scanning_program(), "-i", scanning_program()}).exit_code, 0);
    halvo::testing::ChildProcess svc({scanning_program()});
    // Waits for the log line rather than the running state, because the reports checked below are
    // written during the start and a stop too early could cut them off.
    ASSERT_TRUE(halvo::testing::eventually(
        [&] { return all_logs(env.root.logs()).find("Waiting for service shutdown...") != std::string::npos; }, 60s))
        << svc.stderr_so_far() << all_logs(env.root.logs());
    svc.signal(SIGTERM);
    EXPECT_EQ(svc.wait(60s).exit_code, 0);
    std::string log = all_logs(env.root.logs());
    // Each line is searched for by itself, so their order in the log doesn't matter. The last one
    // stops at "0x" because the error number isn't fixed by this test.
    for (const char* line : {"Failed to load QvOrqCfg.dll. All settings used will be defaults.",
                             "unique_id : 'kol_state_error', component : 'QvOrqCfg', operation : 'Startup'",
                             // The repair server's table takes the report and tells the suite.
                             "Engine 'QvOrqCfg' is failing with error 0x"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
}
