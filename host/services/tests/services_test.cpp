#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "host/loader/loader.h"
#include "host/paths/paths.h"
#include "host/services/definition.h"
#include "host/services/internal.h"
#include "host/services/services.h"
#include "host/services/stand_in.h"
#include "host/services/zhsapi.h"
#include "host/text/utf.h"
#include "host/win/errors.h"
#include "testing/testing.h"

using namespace std::chrono_literals;

namespace services_test {

// Returned without quotes. Where it becomes an image path the callers add them, because an image
// path is a command line and a folder with a space would otherwise split it. The callers' next
// word is the service's own name; a further word such as "linger" or "exit-at-once" picks how the
// program behaves.
std::string fixture() { return (halvo::testing::test_binary_dir() / "halvo-test-service").string(); }

// Declared after the PrivateRoot in the tests, so the handle is closed while the root still
// exists. A failed open leaves h null, and the destructor then closes nothing.
struct Scm {
    SC_HANDLE h = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ~Scm() {
        if (h) CloseServiceHandle(h);
    }
};

// Gives null on failure and leaves the reason in GetLastError, so callers must read it before
// another call. The handle has all access and the caller closes it. No display name is passed, so
// the record has to supply one itself.
SC_HANDLE create(SC_HANDLE scm, const std::u16string& name, const std::u16string& path,
                 DWORD start = SERVICE_DEMAND_START) {
    return CreateServiceW(scm, name.c_str(), nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, start,
                          SERVICE_ERROR_NORMAL, path.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
}

// A failed query reads as 0, which is no service state (SERVICE_STOPPED is 1). Comparisons with a
// real state therefore fail instead of passing by accident.
DWORD state_of(SC_HANDLE s) {
    SERVICE_STATUS st{};
    return QueryServiceStatus(s, &st) ? st.dwCurrentState : 0;
}

// Looks every 20 ms on the steady clock, so a change of the system time cannot stretch or cut the
// wait. A failed query counts as "not yet", and a limit of zero returns false without asking at
// all.
bool wait_state(SC_HANDLE s, DWORD state, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (state_of(s) == state) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// A file that cannot be opened gives an empty string, not an error. The check for an ended process
// and the polling of logs depend on that.
std::string read_text(const std::filesystem::path& p) {
    std::ifstream f(p);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// Gone, or a zombie its reaper has not collected yet (the test may be the subreaper).
bool ended(pid_t pid) {
    std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    // The line reads "pid (name) state ...", and the name may itself hold spaces or parentheses,
    // so the last ')' is the one that ends it. In "42 (a) b) Z 1" the state is the character two
    // places after that last ')'.
    auto close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
}

// A stop's wait of the test's own, for the test's time only.
struct StopWait {
    explicit StopWait(const char* ms) { halvo::testing::set_env("HALVO_SERVICE_STOP_TIMEOUT_MS", ms); }
    // Removes the variable instead of putting an earlier value back, so the default wait applies
    // from here on.
    ~StopWait() { halvo::testing::set_env("HALVO_SERVICE_STOP_TIMEOUT_MS", std::nullopt); }
};


}  // namespace services_test

using namespace services_test;

// Two handles to one record are used throughout: s with all access and q with query rights only.
// The same calls through both show that rights belong to the handle, not to the record.
TEST(ServiceRecords, CreateOpenQueryDeleteWithTheAccessAsked) {
    halvo::testing::PrivateRoot root;
    Scm scm;
    ASSERT_NE(scm.h, nullptr);
    SC_HANDLE s = create(scm.h, u"Demo", u"\"C:\\opt\\my dir\\demo\" -x");
    ASSERT_NE(s, nullptr) << GetLastError();
    EXPECT_EQ(create(scm.h, u"DEMO", u"/bin/true"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_EXISTS);

    // Names compare without case; the record keeps the created one.
    SC_HANDLE q = OpenServiceW(scm.h, u"demo", SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS);
    ASSERT_NE(q, nullptr);
    DWORD needed = 0;
    // The first call of the usual pair: with no buffer it fails, but leaves the size in needed.
    // The structure and its strings share that one block, so the string pointers read below are
    // valid only while buf lives.
    EXPECT_FALSE(QueryServiceConfigW(q, nullptr, 0, &needed));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    std::vector<BYTE> buf(needed);
    auto* cfg = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
    ASSERT_TRUE(QueryServiceConfigW(q, cfg, needed, &needed));
    EXPECT_EQ(std::u16string(cfg->lpBinaryPathName), u"\"C:\\opt\\my dir\\demo\" -x");
    // With no display name given, the service name stands in, spelled as it was created ("Demo")
    // and not as it was opened ("demo").
    EXPECT_EQ(std::u16string(cfg->lpDisplayName), u"Demo");
    EXPECT_EQ(cfg->dwStartType, SERVICE_DEMAND_START);
    EXPECT_EQ(state_of(q), SERVICE_STOPPED);

    // A handle does only what it was opened for.
    SERVICE_STATUS st{};
    // The missing right is reported before the state is looked at: the service is stopped, yet the
    // answer is access denied. The same control through s, further down, gets as far as "not
    // active".
    EXPECT_FALSE(ControlService(q, SERVICE_CONTROL_STOP, &st));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(DeleteService(q));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(ChangeServiceConfigW(q, SERVICE_NO_CHANGE, SERVICE_DISABLED, SERVICE_NO_CHANGE, nullptr, nullptr,
                                      nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // Stop of a stopped service.
    EXPECT_FALSE(ControlService(s, SERVICE_CONTROL_STOP, &st));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);

    // SERVICE_NO_CHANGE and the null pointers leave the other fields as they are, so only the
    // start type differs when the start below is refused.
    ASSERT_TRUE(ChangeServiceConfigW(s, SERVICE_NO_CHANGE, SERVICE_DISABLED, SERVICE_NO_CHANGE, nullptr, nullptr,
                                     nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_FALSE(StartServiceW(s, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DISABLED);

    ASSERT_TRUE(DeleteService(s));
    // Nothing is running, so the record goes at once, although s and q are both still open.
    // Compare the delete of a running service in the integration test, which only marks it.
    EXPECT_EQ(OpenServiceW(scm.h, u"Demo", SERVICE_QUERY_STATUS), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
    EXPECT_TRUE(CloseServiceHandle(q));
    EXPECT_TRUE(CloseServiceHandle(s));
    // A second close has to be answered with an error, so a handle's value must be checked before
    // anything behind it is used.
    EXPECT_FALSE(CloseServiceHandle(s));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(state_of(q), 0u);  // a closed handle names nothing
}

TEST(ServiceRecords, RefusesBadNamesAndParameters) {
    halvo::testing::PrivateRoot root;
    Scm scm;
    struct Case {
        std::u16string name, path;
        DWORD start;
        DWORD error;
    } cases[] = {
        {u"", u"/bin/true", SERVICE_DEMAND_START, ERROR_INVALID_NAME},
        {u"a\\b", u"/bin/true", SERVICE_DEMAND_START, ERROR_INVALID_NAME},
        {u"a/b", u"/bin/true", SERVICE_DEMAND_START, ERROR_INVALID_NAME},
        {u"ok", u"", SERVICE_DEMAND_START, ERROR_INVALID_PARAMETER},
        {u"ok", u"/bin/true\nExecStart=/bin/sh", SERVICE_DEMAND_START, ERROR_INVALID_PARAMETER},
        {u"ok", u"/bin/true", SERVICE_BOOT_START, ERROR_INVALID_PARAMETER},
        {u"ok", u"/bin/true", 9, ERROR_INVALID_PARAMETER},
    };
    // Each row breaks one rule and is valid otherwise, so the error code points at that rule. The
    // path with a line break matters because image paths are written into unit files, where the
    // text after the break would become a directive of its own.
    for (const auto& c : cases) {
        EXPECT_EQ(create(scm.h, c.name, c.path, c.start), nullptr) << host::text::to_utf8(c.path);
        EXPECT_EQ(GetLastError(), c.error) << host::text::to_utf8(c.name);
    }
    // Only the local machine has a manager here, so a named host is answered as a server that
    // cannot be reached.
    EXPECT_EQ(OpenSCManagerW(u"otherhost", nullptr, SC_MANAGER_CONNECT), nullptr);
    EXPECT_EQ(GetLastError(), RPC_S_SERVER_UNAVAILABLE);
}

// A service that ends with a query still queued on its listener has ended: the query must
// not read as a failure, or a stop-and-wait gives up on a service that did stop.
TEST(ServiceControl, AQueryQueuedWhenTheServiceEndsFindsItNotActive) {
    halvo::testing::PrivateRoot root;
    // The test plays the service: it listens where the manager will look for "Ending". The path
    // lies in the private root's run-time folder, so it can only be asked for once the root is
    // made.
    const auto path = host::services::control_socket_path(u"Ending");
    // bind creates the socket file but no missing folders.
    std::filesystem::create_directories(path.parent_path());
    // The socket type has to match the one the client uses, as Linux refuses a connection between
    // different types. SEQPACKET also keeps each request and each reply in one piece.
    int listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Strictly less, so that at least one zero byte of the cleared address remains after the
    // copied path and ends it.
    ASSERT_LT(path.native().size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, path.c_str(), path.native().size());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 4), 0);

    DWORD rc = 0;
    // call_service blocks until it has an answer, so it needs a thread of its own. rc is written
    // there and read only after join, which is why it needs no lock.
    std::thread asker([&] {
        host::services::detail::ControlRequest req{host::services::detail::kControlMagic,
                                                   host::services::detail::kOpQuery, 0, 0};
        host::services::detail::ControlReply reply{};
        rc = host::services::detail::call_service(u"Ending", req, reply, 10000);
    });
    // The connection is queued (never accepted) when the listener goes.
    pollfd p{listener, POLLIN, 0};
    // A listener becomes readable when a connection waits in its queue. Without this wait the
    // close could come before the connect, and the test would meet a missing listener instead of a
    // connection dropped from the queue.
    EXPECT_EQ(::poll(&p, 1, 10000), 1);
    ::close(listener);
    asker.join();
    EXPECT_EQ(rc, static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE));
}

TEST(ServiceCommandLine, SplitsAsWindowsDoes) {
    using host::services::detail::split_command_line;
    // Backslashes are special only in front of a quote. In a\\"b c" d the two become one and the
    // quote opens a quoted part, giving "a\b c" and "d"; in a\"b the single one makes the quote
    // literal, giving a"b. Those in C:\a\b.exe stay as they are. A blank line gives no arguments,
    // and a quote left open runs to the end of the line.
    struct Case {
        std::u16string line;
        std::vector<std::u16string> args;
    } cases[] = {
        {u"C:\\a\\b.exe -x", {u"C:\\a\\b.exe", u"-x"}},
        {u"\"C:\\my dir\\b.exe\" \"two words\"", {u"C:\\my dir\\b.exe", u"two words"}},
        {u"a\\\\\"b c\" d", {u"a\\b c", u"d"}},
        {u"a\\\"b", {u"a\"b"}},
        {u"  ", {}},
        {u"\"unterminated", {u"unterminated"}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_command_line(c.line), c.args);
}

TEST(ServiceDefinition, ReadsTheTemplateAndRefusesBadDocuments) {
    // A document with the awkward parts of a real one: a byte order mark, CRLF line ends, a
    // comment, an empty element and an escaped "&" inside a quoted path. None of them may reach
    // the parsed values.
    const std::u16string good =
        u"\uFEFF<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<Service>\r\n  <!-- This name must be unique -->\r\n"
        u"  <Name>vyrAVSvc</Name>\r\n  <StartupProfile>SERVICE_START_EARLY</StartupProfile>\r\n"
        u"  <ServiceType>SERVICE_WIN32_OWN_PROCESS</ServiceType>\r\n  <ZhsServiceType>SERVICE_TYPE_ZHS</ZhsServiceType>\r\n"
        u"  <BinaryPath>\"C:\\opt\\a &amp; b\\VyrAVSvc\"</BinaryPath>\r\n  <ServiceArgVectors/>\r\n"
        u"  <NumServiceArgs>0</NumServiceArgs>\r\n  <FailureRestart>\r\n    <ResetPeriod>1800</ResetPeriod>\r\n"
        u"    <RestartCount>5</RestartCount>\r\n    <RestartDelay>5</RestartDelay>\r\n  </FailureRestart>\r\n"
        u"  <DependOnService>\r\n    <ServiceName>vyrdwt</ServiceName>\r\n  </DependOnService>\r\n</Service>\r\n";
    host::services::ServiceDefinition d;
    ASSERT_EQ(host::services::parse_service_definition(good, d), ERROR_SUCCESS);
    EXPECT_EQ(d.name, u"vyrAVSvc");
    // The profile's name is turned into its number, SERVICE_START_EARLY being 11. An unknown name,
    // such as SOON below, is refused and not replaced by a default.
    EXPECT_EQ(d.profile, 11u);
    EXPECT_EQ(d.binary_path, u"\"C:\\opt\\a & b\\VyrAVSvc\"");
    EXPECT_EQ(d.reset_period, 1800u);
    EXPECT_EQ(d.restart_count, 5u);
    EXPECT_EQ(d.depends, std::vector<std::u16string>{u"vyrdwt"});

    // Two kinds of refusal are kept apart. Text that is not well formed, or lacks a required
    // element, is invalid data; well-formed text with a value that may not be used is an invalid
    // parameter. So &#0;, which XML does not allow, is the first kind, while &#10; is a legal
    // character but puts a line break into the path, and is the second.
    struct Case {
        std::u16string xml;
        DWORD error;
    } bad[] = {
        {u"", ERROR_INVALID_DATA},
        {u"<Service><Name>x</Name>", ERROR_INVALID_DATA},
        {u"<Service><Name>x</Name></Service>", ERROR_INVALID_DATA},  // no BinaryPath
        {u"<!DOCTYPE a [<!ENTITY e \"x\">]><Service/>", ERROR_INVALID_DATA},
        {u"<Service><Name>x</Name><BinaryPath>&e;</BinaryPath></Service>", ERROR_INVALID_DATA},
        {u"<Service><Name>x</Name><BinaryPath>/a</BinaryPath></Other>", ERROR_INVALID_DATA},
        {u"<Service><Name>x</Name><BinaryPath>/a&#0;</BinaryPath></Service>", ERROR_INVALID_DATA},
        {u"<Service><Name>x</Name><BinaryPath>/a</BinaryPath><StartupProfile>SOON</StartupProfile></Service>",
         ERROR_INVALID_PARAMETER},
        {u"<Service><Name>x</Name><BinaryPath>/a&#10;b</BinaryPath></Service>", ERROR_INVALID_PARAMETER},
        {u"<Service><Name>x</Name><BinaryPath>/a</BinaryPath><FailureRestart><RestartCount>-1</RestartCount>"
         u"</FailureRestart></Service>",
         ERROR_INVALID_PARAMETER},
        {std::u16string(40, u'<'), ERROR_INVALID_DATA},
    };
    // Forty elements opened and none closed: the parser has to come back with an error however
    // deep it has gone.
    std::u16string deep;
    for (int i = 0; i < 40; ++i) deep += u"<a>";
    // d is used again for each document and only the code is compared, so nothing here promises
    // what a failed parse leaves in it.
    for (const auto& c : bad) EXPECT_EQ(host::services::parse_service_definition(c.xml, d), c.error);
    EXPECT_EQ(host::services::parse_service_definition(u"<Service>" + deep, d), ERROR_INVALID_DATA);
}

TEST(ServiceUnitFile, WrittenWithQuotedCommandAndRemovedWithTheRecord) {
    halvo::testing::PrivateRoot root;
    halvo::testing::TempDir units;
    // Set before the record is created, since creating or changing a record is what writes the
    // unit file. With the folder named this way, systemd need not be running.
    halvo::testing::set_env("HALVO_SYSTEMD_UNIT_DIR", units.path().c_str());
    Scm scm;
    // The command line is split into arguments and each is quoted again for systemd, which has
    // expansions of its own: svc%1 must become svc%%1 and $HOME must become $$HOME, or systemd
    // would substitute them before the program saw them.
    SC_HANDLE s = create(scm.h, u"Unit", u"\"/opt/my dir/svc%1\" --x=$HOME \"a\\\"b\"", SERVICE_AUTO_START);
    ASSERT_NE(s, nullptr);
    // Delays are in milliseconds here and in seconds in the unit file, so 5000 becomes
    // RestartSec=5, and the two actions become StartLimitBurst=2. The file is read only after this
    // change, so it must have been written anew by it.
    SC_ACTION restart[2] = {{SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 5000}};
    SERVICE_FAILURE_ACTIONSW fa{1800, nullptr, nullptr, 2, restart};
    ASSERT_TRUE(ChangeServiceConfig2W(s, SERVICE_CONFIG_FAILURE_ACTIONS, &fa));
    auto file = host::services::unit_file(units.path(), u"Unit");
    std::string text = read_text(file);
    EXPECT_NE(text.find("ExecStart=\"/opt/my dir/svc%%1\" \"--x=$$HOME\" \"a\\\"b\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Restart=on-failure\nRestartSec=5\n"), std::string::npos) << text;
    EXPECT_NE(text.find("StartLimitBurst=2\n"), std::string::npos);
    // systemd does not hand down the caller's environment, so the unit itself has to carry the
    // root, or the program would work in other folders than its record.
    EXPECT_NE(text.find("HALVO_ROOT=" + root.root().string()), std::string::npos);
    ASSERT_TRUE(DeleteService(s));
    // A unit file left behind could still be started by systemd after its record had gone.
    EXPECT_FALSE(std::filesystem::exists(file));
    CloseServiceHandle(s);
    halvo::testing::set_env("HALVO_SYSTEMD_UNIT_DIR", std::nullopt);
}

TEST(ServiceControlIntegration, StartQueryControlStopThroughTheManager) {
    halvo::testing::PrivateRoot root;
    Scm scm;
    SC_HANDLE s = create(scm.h, u"Fixture", host::text::to_utf16("\"" + fixture() + "\" Fixture"));
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(StartServiceW(s, 0, nullptr)) << GetLastError();
    // StartServiceW returns once the control socket is served, which may be before the service
    // reports that it runs, so the state is waited for.
    ASSERT_TRUE(wait_state(s, SERVICE_RUNNING));
    SERVICE_STATUS_PROCESS sp{};
    DWORD needed = 0;
    // The process id is kept from here, while the service runs, because the check after the stop
    // needs it.
    ASSERT_TRUE(QueryServiceStatusEx(s, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&sp), sizeof sp, &needed));
    EXPECT_GT(sp.dwProcessId, 0u);
    EXPECT_EQ(sp.dwControlsAccepted, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);

    EXPECT_FALSE(StartServiceW(s, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);
    SERVICE_STATUS st{};
    EXPECT_TRUE(ControlService(s, SERVICE_CONTROL_INTERROGATE, &st));
    EXPECT_EQ(st.dwCurrentState, SERVICE_RUNNING);
    // Controls from 128 to 255 are the service's own and need no accept flag, so 200 goes through
    // to the handler.
    EXPECT_TRUE(ControlService(s, 200, &st));
    EXPECT_FALSE(ControlService(s, SERVICE_CONTROL_PAUSE, &st));
    EXPECT_EQ(GetLastError(), ERROR_CALL_NOT_IMPLEMENTED);  // the handler's answer
    // The service does accept shutdown, but that control is the system's to send, so the manager
    // refuses it from a caller. The pause above is the opposite case: no accept flag names it, yet
    // it reaches the handler, whose error comes back.
    EXPECT_FALSE(ControlService(s, SERVICE_CONTROL_SHUTDOWN, &st));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_SERVICE_CONTROL);

    // Deleting a running service marks it; the record goes when it stops.
    ASSERT_TRUE(DeleteService(s));
    // The name stays taken while the marked service runs, so a new record cannot replace one that
    // a live process still belongs to.
    EXPECT_EQ(create(scm.h, u"Fixture", u"/bin/true"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
    ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &st));
    // Stopped is answered once the process has ended, not when the handler took the stop.
    EXPECT_EQ(st.dwCurrentState, SERVICE_STOPPED);
    EXPECT_TRUE(ended(static_cast<pid_t>(sp.dwProcessId)));
    // Polled, because the removal of the record is a step of its own and need not be visible the
    // moment the stop is answered.
    auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end && OpenServiceW(scm.h, u"Fixture", SERVICE_QUERY_STATUS))
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(OpenServiceW(scm.h, u"Fixture", SERVICE_QUERY_STATUS), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
    // The record goes when the service reports stopped; its dispatcher returns just after.
    std::string log;
    // log lives outside the lambda so that a failure prints the text of the last read.
    EXPECT_TRUE(halvo::testing::eventually([&] {
        log = read_text(root.logs() / "Fixture.service.log");
        return log.find("dispatcher returned 1 0") != std::string::npos;
    })) << log;
    // SERVICE_CONTROL_STOP is 1: the handler itself was given the stop, so the process did not
    // just end by a signal.
    EXPECT_NE(log.find("control 1"), std::string::npos) << log;
    CloseServiceHandle(s);
}

// A service whose process outlives its stop is answered pending when the stop's wait is
// over, never stopped while it lives.
TEST(ServiceControlIntegration, AStopOfAProcessThatStaysIsAnsweredPending) {
    halvo::testing::PrivateRoot root;
    // Cuts the wait from its default of 20 s to 300 ms. The stop control below reads it, so it
    // must still be in scope there.
    StopWait stop_wait("300");
    Scm scm;
    SC_HANDLE s = create(scm.h, u"Lingers", host::text::to_utf16("\"" + fixture() + "\" Lingers linger"));
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(StartServiceW(s, 0, nullptr)) << GetLastError();
    ASSERT_TRUE(wait_state(s, SERVICE_RUNNING));
    SERVICE_STATUS_PROCESS sp{};
    DWORD needed = 0;
    ASSERT_TRUE(QueryServiceStatusEx(s, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&sp), sizeof sp, &needed));
    const pid_t pid = static_cast<pid_t>(sp.dwProcessId);
    // Checked before EndIt takes the pid, because kill with 0 would signal the test's whole
    // process group.
    ASSERT_GT(pid, 0);
    struct EndIt {
        pid_t pid;
        // The fixture was told to linger, so nothing else would end it. As a destructor this also
        // runs when an assertion leaves the test early.
        ~EndIt() { ::kill(pid, SIGKILL); }
    } end_it{pid};
    SERVICE_STATUS st{};
    ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &st));
    EXPECT_EQ(st.dwCurrentState, SERVICE_STOP_PENDING);
    // Looked at straight after the answer: pending is only right if the process is in fact still
    // there.
    EXPECT_FALSE(ended(pid));
    DeleteService(s);
    CloseServiceHandle(s);
}

// zhsinfo, as the installer runs it; the record names the program as Windows would
// ("X.exe", in any case), and the manager starts the file X.
TEST(ServiceControlIntegration, ZhsinfoStartsAServiceItsRecordNamesAsAWindowsProgram) {
    halvo::testing::PrivateRoot root;
    Scm scm;
    std::u16string image = u"C:" + host::text::to_utf16(fixture());
    // Turns the Linux path into the Windows form: /b/halvo-test-service becomes
    // C:\b\halvo-test-service here and C:\b\HALVO-Test-Service.exe on the next line. The order
    // matters, as the next line looks for the last backslash to find where the folder ends.
    std::replace(image.begin(), image.end(), u'/', u'\\');
    image = image.substr(0, image.rfind(u'\\') + 1) + u"HALVO-Test-Service.exe";
    SC_HANDLE s = create(scm.h, u"Fixture", u"\"" + image + u"\" Fixture");
    ASSERT_NE(s, nullptr);
    const std::string tool = (halvo::testing::staging_install_dir() / "common/Tarvex/Kernix/zhsinfo").string();
    EXPECT_EQ(halvo::testing::run({tool, "-start", "fixture"}).exit_code, 0);
    EXPECT_TRUE(wait_state(s, SERVICE_RUNNING));
    // An exit status keeps only eight bits, so 1056 arrives as 32 and, on the next line, 1060 as
    // 36. ERROR_INVALID_PARAMETER is 87 and arrives whole.
    EXPECT_EQ(halvo::testing::run({tool, "-start", "Fixture"}).exit_code, ERROR_SERVICE_ALREADY_RUNNING % 256);
    EXPECT_EQ(halvo::testing::run({tool, "-start", "Absent"}).exit_code, ERROR_SERVICE_DOES_NOT_EXIST % 256);
    // The tool does not take -stop. The service goes on running, and the control below is what
    // stops it.
    EXPECT_EQ(halvo::testing::run({tool, "-stop", "Fixture"}).exit_code, ERROR_INVALID_PARAMETER);
    SERVICE_STATUS st{};
    ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &st));
    EXPECT_TRUE(wait_state(s, SERVICE_STOPPED));
    DeleteService(s);
    CloseServiceHandle(s);
}

TEST(ServiceLockFile, AServiceRunsWhileSomeProcessHoldsALockOnItsOwnFile) {
    halvo::testing::PrivateRoot root;
    Scm scm;
    // The program is never started in this test. The test process takes the lock itself and so
    // stands in for the running service.
    SC_HANDLE s = create(scm.h, u"Locked", u"/bin/true");
    ASSERT_NE(s, nullptr);
    // The name is joined to the run-time folder, so whatever could lead out of it is refused: the
    // parent folder itself, and either kind of separator.
    for (const char16_t* bad : {u"..", u"a/b", u"..\\x"}) {
        EXPECT_FALSE(HalvoSetServiceLockFile(s, bad));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    ASSERT_TRUE(HalvoSetServiceLockFile(s, u"locked.lock"));
    EXPECT_EQ(state_of(s), SERVICE_STOPPED);  // no file yet

    std::filesystem::create_directories(root.run());
    int fd = ::open((root.run() / "locked.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(state_of(s), SERVICE_STOPPED);  // there, but nobody holds it
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    SERVICE_STATUS_PROCESS sp{};
    DWORD needed = 0;
    ASSERT_TRUE(QueryServiceStatusEx(s, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&sp), sizeof sp, &needed));
    EXPECT_EQ(sp.dwCurrentState, SERVICE_RUNNING);
    // The holder is found from the lock, and here that is the test. A stop control would send it
    // SIGTERM, which is why only interrogate and pause are tried.
    EXPECT_EQ(sp.dwProcessId, static_cast<DWORD>(::getpid()));
    EXPECT_EQ(sp.dwControlsAccepted, static_cast<DWORD>(SERVICE_ACCEPT_STOP));
    SERVICE_STATUS st{};
    EXPECT_TRUE(ControlService(s, SERVICE_CONTROL_INTERROGATE, &st));
    EXPECT_EQ(st.dwCurrentState, SERVICE_RUNNING);
    EXPECT_FALSE(ControlService(s, SERVICE_CONTROL_PAUSE, &st));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_SERVICE_CONTROL);
    EXPECT_FALSE(StartServiceW(s, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);
    // Somebody else's file proves nothing.
    if (halvo::testing::is_root()) {
        // The lock is still held at this point and only the owner changes, so the switch to
        // stopped comes from the ownership alone. Changing the owner needs root.
        ASSERT_EQ(::fchown(fd, 65534, 65534), 0);
        EXPECT_EQ(state_of(s), SERVICE_STOPPED);
    }
    ::close(fd);

    // A plain service again.
    ASSERT_TRUE(HalvoSetServiceLockFile(s, u""));
    EXPECT_EQ(state_of(s), SERVICE_STOPPED);
    CloseServiceHandle(s);
}

// The exit codes a lock-file program leaves on its file's second line: those of the running
// service while it holds the lock, the last run's (why a start failed) once nobody does.
TEST(ServiceLockFile, TheExitCodesOnTheLockFileShowWhetherHeldOrNot) {
    halvo::testing::PrivateRoot root;
    Scm scm;
    SC_HANDLE s = create(scm.h, u"Coded", u"/bin/true");
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(HalvoSetServiceLockFile(s, u"coded.lock"));
    std::filesystem::create_directories(root.run());
    struct Case {
        const char* text;
        bool held;
        DWORD state, win32, specific;
    };
    // The second line holds the Win32 code and then the service-specific one, both in decimal:
    // 2817785866 is 0xA7F4000A. That is above the signed 32-bit range, so it has to be read as
    // unsigned. A missing or malformed line gives zeros and does not disturb the state, which
    // comes from the lock alone.
    const Case cases[] = {
        {"42\nexit 1066 2817785866\n", false, SERVICE_STOPPED, 1066, 0xA7F4000A},
        {"42\nexit 1066 2817785873\n", true, SERVICE_RUNNING, 1066, 0xA7F40011},
        {"42\n", false, SERVICE_STOPPED, 0, 0},
        {"42\n", true, SERVICE_RUNNING, 0, 0},
        {"42\nexit nonsense\n", false, SERVICE_STOPPED, 0, 0},
    };
    // Each row writes the file anew and locks through a descriptor of its own. Closing that
    // releases the lock, so the next row begins with nobody holding it.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + (c.held ? " held" : " not held"));
        halvo::testing::write_file(root.run() / "coded.lock", c.text);
        const int fd = ::open((root.run() / "coded.lock").c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        if (c.held) ASSERT_EQ(::flock(fd, LOCK_EX), 0);
        SERVICE_STATUS_PROCESS sp{};
        DWORD needed = 0;
        EXPECT_TRUE(QueryServiceStatusEx(s, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&sp), sizeof sp, &needed));
        EXPECT_EQ(sp.dwCurrentState, c.state);
        EXPECT_EQ(sp.dwWin32ExitCode, c.win32);
        EXPECT_EQ(sp.dwServiceSpecificExitCode, c.specific);
        ::close(fd);
    }
    // Somebody else's file proves nothing, held or not.
    if (halvo::testing::is_root()) {
        // The same text as in the first row, where it gave 1066, so the 0 below can only come from
        // the file's owner.
        halvo::testing::write_file(root.run() / "coded.lock", "42\nexit 1066 2817785866\n");
        ASSERT_EQ(::chown((root.run() / "coded.lock").c_str(), 65534, 65534), 0);
        SERVICE_STATUS_PROCESS sp{};
        DWORD needed = 0;
        EXPECT_TRUE(QueryServiceStatusEx(s, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&sp), sizeof sp, &needed));
        EXPECT_EQ(sp.dwWin32ExitCode, 0u);
    }
    DeleteService(s);
    CloseServiceHandle(s);
}

TEST(ServiceLockFileIntegration, StartedThroughTheManagerAndStoppedWithTermination) {
    // A program that holds the lock as long as it runs and serves no control socket; one
    // ends at its termination, one takes a second over it (its stop is answered pending).
    struct Case {
        const char* on_term;
        DWORD answered;
    } cases[] = {{"", SERVICE_STOPPED}, {"$SIG{TERM} = sub { select(undef, undef, undef, 1.5); exit 0 };", SERVICE_STOP_PENDING}};
    // Between the two programs' times: long enough for the one that ends on the signal, too short
    // for the one that takes 1.5 s.
    StopWait stop_wait("500");  // the program that takes 1.5 s outlasts it
    for (const auto& c : cases) {
        SCOPED_TRACE(c.on_term);
        halvo::testing::PrivateRoot root;
        Scm scm;
        const std::string lock = (root.run() / "held.lock").string();
        // The double quotes make the whole Perl program one argument, so it may not contain a
        // double quote itself. The signal handler comes before the flock because the start returns
        // as soon as the lock is held, and a stop sent right then must already find the handler in
        // place. The last argument has to be the file that the record names, or the start would
        // wait for a lock nobody takes.
        SC_HANDLE s = create(scm.h, u"Held",
                             host::text::to_utf16(std::string("/usr/bin/perl -e \"use Fcntl qw(:flock); ") + c.on_term +
                                                  " open(my $f, '>>', $ARGV[0]) or die; flock($f, LOCK_EX) or die; "
                                                  "sleep 600 while 1\" " + lock));
        ASSERT_NE(s, nullptr);
        ASSERT_TRUE(HalvoSetServiceLockFile(s, u"held.lock"));
        ASSERT_TRUE(StartServiceW(s, 0, nullptr)) << GetLastError();
        SERVICE_STATUS_PROCESS sp{};
        DWORD needed = 0;
        ASSERT_TRUE(QueryServiceStatusEx(s, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&sp), sizeof sp, &needed));
        // No waiting is needed here, unlike with a control socket: for a lock-file service the
        // held lock is both what ends the start and what counts as running.
        EXPECT_EQ(sp.dwCurrentState, SERVICE_RUNNING);
        const pid_t pid = static_cast<pid_t>(sp.dwProcessId);
        ASSERT_GT(pid, 0);
        struct EndIt {  // the program ends with the test, also when it fails
            pid_t pid;
            ~EndIt() {
                // Signal 0 sends nothing and only tells whether the process can still be
                // signalled, so nothing is killed when the stop has already done its work.
                if (::kill(pid, 0) == 0) ::kill(pid, SIGKILL);
            }
        } end_it{pid};
        SERVICE_STATUS st{};
        ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &st));
        EXPECT_EQ(st.dwCurrentState, c.answered);
        // The slower program reaches this state only after its 1.5 s. From then on a further stop
        // is refused, since no process holds the lock.
        EXPECT_TRUE(wait_state(s, SERVICE_STOPPED));
        EXPECT_FALSE(ControlService(s, SERVICE_CONTROL_STOP, &st));
        EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
        DeleteService(s);
        CloseServiceHandle(s);
    }
}

TEST(ServiceLockFile, TheEngineServiceRecordIsMadeOnceAsThePlatformWouldMakeIt) {
    halvo::testing::PrivateRoot root;
    ASSERT_EQ(host::services::ensure_engine_service_record(), 0u);
    Scm scm;
    SC_HANDLE s = OpenServiceW(scm.h, u"vyrcore", SERVICE_ALL_ACCESS);
    ASSERT_NE(s, nullptr);
    DWORD profile = 0;
    ASSERT_TRUE(HalvoGetServiceStartupProfile(s, &profile));
    EXPECT_EQ(profile, 11u);
    host::services::detail::Record r;
    // Read from the stored record, because the lock file's name is not part of what the Win32
    // configuration query returns.
    ASSERT_EQ(host::services::detail::read_record(u"vyrcore", r), 0u);
    EXPECT_EQ(r.lock_file, u"vyrcore.lock");
    EXPECT_EQ(r.image_path, u"\"" + host::text::to_utf16((host::paths::install_dir() / "vyrcore").string()) + u"\"");
    // A record that exists is left as it is.
    ASSERT_TRUE(HalvoSetServiceStartupProfile(s, 14));
    // The profile was first moved from 11 to 14. A second call that wrote the record afresh would
    // bring 11 back, so the 14 read below shows that it did not.
    ASSERT_EQ(host::services::ensure_engine_service_record(), 0u);
    ASSERT_TRUE(HalvoGetServiceStartupProfile(s, &profile));
    EXPECT_EQ(profile, 14u);
    CloseServiceHandle(s);
}

TEST(ServiceControlIntegration, StartFailsWhenTheProgramEndsOrIsMissing) {
    halvo::testing::PrivateRoot root;
    Scm scm;
    SC_HANDLE ends = create(scm.h, u"Ends", host::text::to_utf16("\"" + fixture() + "\" Ends exit-at-once"));
    // Creating a record does not require the program to exist; a missing file is reported by the
    // start. The other service's program does run but ends before it serves its control socket,
    // and that gets a different code, ERROR_PROCESS_ABORTED.
    SC_HANDLE missing = create(scm.h, u"Missing", u"/nonexistent/program");
    ASSERT_TRUE(ends && missing);
    EXPECT_FALSE(StartServiceW(ends, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_PROCESS_ABORTED);
    EXPECT_FALSE(StartServiceW(missing, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    CloseServiceHandle(ends);
    CloseServiceHandle(missing);
}

TEST(ServiceControlIntegration, SignalsBecomeStopAndShutdownInTheForeground) {
    halvo::testing::PrivateRoot root;
    for (int sig : {SIGTERM, SIGINT, SIGPWR}) {
        halvo::testing::ChildProcess child({fixture(), "Foreground"});
        // The signal must not be sent before this line is seen: until a handler is in place, the
        // default action of these signals ends the process without any control being delivered.
        ASSERT_TRUE(child.wait_for_output("running", 10s));
        // A second instance of the same service is refused.
        auto second = halvo::testing::run({fixture(), "foreground"}, {}, 10s);
        // The second instance gives the name in lower case and must still count as the same
        // service. 1056 & 0xFF is 32, the part of the code that fits an exit status.
        EXPECT_EQ(second.exit_code, static_cast<int>(ERROR_SERVICE_ALREADY_RUNNING & 0xFF));
        child.signal(sig);
        auto r = child.wait(10s);
        EXPECT_EQ(r.exit_code, 0);
        // SERVICE_CONTROL_STOP is 1 and SERVICE_CONTROL_SHUTDOWN is 5. SIGPWR, the power failure
        // signal, maps to shutdown, and the other two map to stop.
        EXPECT_NE(r.out.find(sig == SIGPWR ? "control 5" : "control 1"), std::string::npos) << r.out;
    }
}

TEST(ServiceHostLibrary, CreatesFromTheDefinitionAndKeepsTheProfile) {
    halvo::testing::PrivateRoot root;
    auto lib = host::loader::load_library(halvo::testing::staging_install_dir() / "libvyrzhsa.so");
    ASSERT_NE(lib.module, nullptr) << lib.error;
    auto get = reinterpret_cast<ZhsGetInterfaceFn>(GetProcAddress(lib.module, "NotComDllGetInterface"));
    ASSERT_NE(get, nullptr);
    void* out = nullptr;
    EXPECT_EQ(get("Other", &out), static_cast<DWORD>(E_NOINTERFACE));
    ASSERT_EQ(get("ZhsControl", &out), 0u);
    // The interface comes back as a bare pointer, so the name asked for and the type cast to must
    // belong together; the compiler cannot check it.
    auto* control = static_cast<ZhsControl*>(out);
    MSManager* m = control->OpenMSManager();
    ASSERT_NE(m, nullptr);
    const char16_t* xml =
        u"<Service><Name>x</Name><StartupProfile>SERVICE_START_LATE</StartupProfile>"
        u"<BinaryPath>\"/opt/a b/svc\"</BinaryPath><FailureRestart><RestartCount>2</RestartCount>"
        u"<RestartDelay>5</RestartDelay></FailureRestart></Service>";
    // The refused definition must not leave a record behind: the next create uses the same name
    // and has to succeed.
    EXPECT_EQ(m->CreateServiceW(u"Hosted", u"<Service>"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
    // The name passed here is the one that counts. The definition says "x", but the record is
    // found below as "Hosted".
    ZhsService* s = m->CreateServiceW(u"Hosted", xml);
    ASSERT_NE(s, nullptr) << GetLastError();
    // Through this interface dwStartType carries the service host's start profile and not the
    // Windows start type. 0 means the query failed, for instance because the fixed 4096 bytes were
    // too few.
    auto start_type = [&](ZhsService* svc) {
        std::vector<BYTE> buf(4096);
        DWORD needed = 0;
        auto* cfg = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
        return svc->QueryServiceConfigW(cfg, 4096, &needed) ? cfg->dwStartType : 0u;
    };
    EXPECT_EQ(start_type(s), kZhsStartLate);
    EXPECT_TRUE(s->ChangeServiceConfigW(kZhsStartDemand, nullptr, nullptr, nullptr));
    EXPECT_EQ(start_type(s), kZhsStartDemand);
    // The record underneath holds the Windows start type.
    Scm scm;
    SC_HANDLE plain = OpenServiceW(scm.h, u"Hosted", SERVICE_QUERY_CONFIG);
    std::vector<BYTE> buf(4096);
    DWORD needed = 0;
    ASSERT_TRUE(QueryServiceConfigW(plain, reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data()), 4096, &needed));
    // The same field read through the plain call gives the Windows value for the same record, so
    // the two views must be kept in step when the profile changes.
    EXPECT_EQ(reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data())->dwStartType, SERVICE_DEMAND_START);
    CloseServiceHandle(plain);
    // A service opened without rights is refused what it did not ask for.
    ZhsService* weak = m->OpenServiceW(u"Hosted", 0);
    // Opening without rights succeeds; the refusal comes from the call that needs the right.
    ASSERT_NE(weak, nullptr);
    DWORD state = 0;
    EXPECT_FALSE(weak->QueryServiceStatus(&state));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    weak->Release();
    // Deleting acts on the record and Release on the object, so both are needed. The objects are
    // given back in the reverse of the order they were obtained.
    EXPECT_TRUE(s->DeleteService());
    s->Release();
    m->Release();
    control->Release();
}

// Moves held for a reboot and asked in an earlier boot are done before a service starts.
TEST(ServiceStartRoot, CarriesOutMovesHeldForRebootFirst) {
    if (::geteuid() != 0) GTEST_SKIP() << "the list of held moves is root's: needs root";
    halvo::testing::PrivateRoot root;
    halvo::testing::write_file(root.root() / "staged.bin", "update");
    std::filesystem::create_directories(root.data());
    std::string from = "C:" + (root.root() / "staged.bin").string(), to = "C:" + (root.root() / "live.bin").string();
    // Held moves name their files in the Windows form, so /r/live.bin is written as C:\r\live.bin.
    for (char& c : from) if (c == '/') c = '\\';
    for (char& c : to) if (c == '/') c = '\\';
    // Four fields, each closed by a null byte, the last two being the source and the target. The
    // nulls are added as single characters, since a string literal would be cut at the first one;
    // writing the std::string keeps its full length.
    std::string entry = std::string("00000000-0000-0000-0000-00000000beef") + '\0' + "1" + '\0' + from + '\0' + to + '\0';
    {
        // The inner scope closes the stream, so the entry is on disk before the start reads the
        // list.
        std::ofstream list(root.data() / "pending-moves", std::ios::binary);
        list << entry;
    }
    ASSERT_EQ(::chmod((root.data() / "pending-moves").c_str(), 0600), 0);
    Scm scm;
    SC_HANDLE s = create(scm.h, u"Fixture", host::text::to_utf16("\"" + fixture() + "\" Fixture"));
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(StartServiceW(s, 0, nullptr)) << GetLastError();
    // Checked right after the start returns, with no waiting: the moves belong before the launch,
    // so that a replaced program file would already be the one that runs.
    EXPECT_EQ(read_text(root.root() / "live.bin"), "update");
    EXPECT_FALSE(std::filesystem::exists(root.root() / "staged.bin"));
    // Stopped once it runs: before its handler is in place a stop is refused (and kept).
    EXPECT_TRUE(wait_state(s, SERVICE_RUNNING));
    SERVICE_STATUS st{};
    EXPECT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &st)) << GetLastError();
    EXPECT_TRUE(wait_state(s, SERVICE_STOPPED));
    DeleteService(s);
    CloseServiceHandle(s);
}

namespace services_test {

// ---- the control socket under a user's flood ----

// Those of `fds` the other end has closed.
std::size_t closed_by_peer(const std::vector<int>& fds) {
    std::size_t n = 0;
    for (int fd : fds) {
        pollfd p{fd, POLLIN, 0};
        // A zero timeout only looks. These connections have asked nothing and are owed no data, so
        // "readable" also means that the other end has closed. The descriptors stay open, so the
        // count can be taken again.
        if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLIN))) ++n;
    }
    return n;
}

// A query as `uid` from a child process: whether it was answered.
bool query_as(uid_t uid, const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), std::min(path.native().size(), sizeof addr.sun_path - 1));
    // The address and the request are prepared before the fork: in a child of a process with
    // threads, allocation could block on a lock that no thread there will release.
    host::services::detail::ControlRequest req{host::services::detail::kControlMagic, host::services::detail::kOpQuery, 0, 0};
    pid_t pid = ::fork();
    if (pid == 0) {  // system calls only
        // The user id goes last, because the process loses the right to change its groups once it
        // has given up root. uid serves as the group id as well.
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(126);
        int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(2);
        // If the service has already closed the connection, the flag turns the SIGPIPE into an
        // error, so the child reports its own exit code.
        if (::send(fd, &req, sizeof req, MSG_NOSIGNAL) != sizeof req) ::_exit(3);
        host::services::detail::ControlReply reply{};
        ::_exit(::recv(fd, &reply, sizeof reply, 0) == sizeof reply && reply.result == 0 ? 0 : 4);
    }
    auto st = halvo::testing::wait_child(pid, 20s);
    return st && WIFEXITED(*st) && WEXITSTATUS(*st) == 0;
}

// The fixture program inherits its environment when it is launched, so an EnvFor has to exist
// before start() is called.
struct EnvFor {
    EnvFor(std::initializer_list<std::pair<const char*, std::string>> vars) : vars_(vars) {
        for (auto& [k, v] : vars_) halvo::testing::set_env(k, v);
    }
    ~EnvFor() {
        for (auto& [k, v] : vars_) halvo::testing::set_env(k, std::nullopt);
    }
    std::vector<std::pair<const char*, std::string>> vars_;
};

// The fixture service in the foreground, its control socket open to other users, and
// connections to it of uid 65534 that the test holds.
class ControlUnderFlood : public ::testing::Test {
protected:
    // Called by the tests and not from SetUp, so that they can set the limits first. The loop
    // gives other users a way through the folders from the run-time folder up to and including the
    // root. The socket's own folder is opened only once the service reports running, when it is
    // sure to exist.
    void start() {
        for (auto p = root_.run(); p != root_.root().parent_path(); p = p.parent_path()) ::chmod(p.c_str(), 0755);
        service_ = std::make_unique<halvo::testing::ChildProcess>(std::vector<std::string>{fixture(), "Foreground"});
        ASSERT_TRUE(service_->wait_for_output("running", 10s));
        ::chmod(path_.parent_path().c_str(), 0755);
    }
    // May yield fewer connections than asked for, so the tests check and calculate with
    // flood_.size().
    void flood(int count) { flood_ = halvo::testing::connect_unix_as(path_, SOCK_SEQPACKET, 65534, 65534, count); }
    void TearDown() override {
        for (int fd : flood_) ::close(fd);
    }
    // Declared first because path_ is worked out inside it. Members are destroyed in reverse
    // order, so the service is killed before its folders go.
    halvo::testing::PrivateRoot root_;
    std::filesystem::path path_ = host::services::control_socket_path(u"Foreground");
    std::unique_ptr<halvo::testing::ChildProcess> service_;  // killed by its destructor if still running
    std::vector<int> flood_;
};

TEST_F(ControlUnderFlood, AUsersSilentConnectionsStopAtItsShareAndRootIsStillServed) {
    HALVO_REQUIRE_ROOT();
    // Silent connections stay open for the test's length: what is closed was refused.
    EnvFor env{{"HALVO_SERVICE_CONTROL_CONNECTIONS", "16"},
               {"HALVO_SERVICE_CONTROL_ROOT_CONNECTIONS", "4"},
               {"HALVO_SERVICE_CONTROL_USER_CONNECTIONS", "4"},
               {"HALVO_SERVICE_CONTROL_TIMEOUT_MS", "600000"}};
    start();
    flood(64);
    // Well above the share of four, so that there is something to refuse. With all 64 open, 60
    // should be closed.
    ASSERT_GE(flood_.size(), 8u);
    // All but the user's share are refused.
    EXPECT_TRUE(halvo::testing::eventually([&] { return closed_by_peer(flood_) >= flood_.size() - 4; }, 20s));
    // The wait above accepts that many or more; this checks that no connection within the share
    // was closed too.
    EXPECT_EQ(closed_by_peer(flood_), flood_.size() - 4);

    // Root's queries, and another user's, are answered beside the four it holds.
    int answered = 0;
    // The four silent connections have a deadline of ten minutes, while these queries wait 10 s
    // each. A service that dealt with its connections strictly in turn would leave them
    // unanswered.
    for (int i = 0; i < 8; ++i) {
        host::services::detail::ControlRequest req{host::services::detail::kControlMagic,
                                                   host::services::detail::kOpQuery, 0, 0};
        host::services::detail::ControlReply reply{};
        if (host::services::detail::call_service(u"Foreground", req, reply, 10000) == ERROR_SUCCESS) ++answered;
    }
    EXPECT_EQ(answered, 8);
    // 65533 is not the user holding the four connections, so the share is counted per user and not
    // for all but root together.
    EXPECT_TRUE(query_as(65533, path_));
    // Still exactly four open: the others were not served by dropping the connections already let
    // in.
    EXPECT_EQ(closed_by_peer(flood_), flood_.size() - 4);
    // And root's stop.
    host::services::detail::ControlRequest stop{host::services::detail::kControlMagic,
                                                host::services::detail::kOpControl, SERVICE_CONTROL_STOP, 0};
    host::services::detail::ControlReply reply{};
    EXPECT_EQ(host::services::detail::call_service(u"Foreground", stop, reply, 10000), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(service_->wait(10s).exit_code, 0);
}

TEST_F(ControlUnderFlood, SilentConnectionsEndAtTheirDeadline) {
    HALVO_REQUIRE_ROOT();
    // Every one of them is let in, and each has the same short deadline, all at once.
    EnvFor env{{"HALVO_SERVICE_CONTROL_CONNECTIONS", "128"},
               {"HALVO_SERVICE_CONTROL_USER_CONNECTIONS", "64"},
               {"HALVO_SERVICE_CONTROL_TIMEOUT_MS", "100"}};
    start();
    flood(64);
    // At a second apiece, sixteen connections served in turn would already take longer than the 10
    // s allowed below, so fewer would prove nothing.
    ASSERT_GE(flood_.size(), 16u);
    // Served one after another, each waited for in turn, they would take a second apiece.
    EXPECT_TRUE(halvo::testing::eventually([&] { return closed_by_peer(flood_) == flood_.size(); }, 10s));
    EXPECT_TRUE(query_as(65534, path_));  // its share is free again
    service_->signal(SIGTERM);
    EXPECT_EQ(service_->wait(10s).exit_code, 0);
}

}  // namespace services_test
