// scripts/run on a private root, as a person runs it: started, used once the service is
// up, stopped with Ctrl-C, and started again on the same root.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "host/obmap/obmap.h"
#include "host/qoblog/qoblog.h"
#include "host/services/services.h"
#include "host/text/utf.h"
#include "host/trust/system_path.h"
#include "platform/core/ini_reader.h"
#include "platform/core/registry_key.h"
#include "testing/testing.h"

namespace run_script_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The service's state on this root; nothing while it is not installed there.
std::optional<DWORD> service_state() {
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE s = scm ? OpenServiceW(scm, u"vyrAVSvc", SERVICE_QUERY_STATUS) : nullptr;
    std::optional<DWORD> state;
    SERVICE_STATUS st{};
    if (s) state = QueryServiceStatus(s, &st) ? st.dwCurrentState : 0;
    if (s) CloseServiceHandle(s);
    if (scm) CloseServiceHandle(scm);
    return state;
}
bool service_running() { return service_state() == static_cast<DWORD>(SERVICE_RUNNING); }

// Processes whose environment names `root` as their HALVO_ROOT.
std::vector<std::string> processes_of(const fs::path& root) {
    std::vector<std::string> found;
    const std::string wanted = "HALVO_ROOT=" + root.string();
    std::error_code ec;
    for (const auto& dir : fs::directory_iterator("/proc", ec)) {
        std::ifstream in(dir.path() / "environ", std::ios::binary);
        std::string entry;
        while (std::getline(in, entry, '\0'))
            if (entry == wanted) {
                std::string comm;
                std::ifstream(dir.path() / "comm") >> comm;
                found.push_back(dir.path().filename().string() + " " + comm);
                break;
            }
    }
    return found;
}

// Whatever runs with `root` as its HALVO_ROOT when the object goes is ended then, also
// when the test fails (the run's programs are in process groups of their own).
struct EndLeftovers {
    fs::path root;
    ~EndLeftovers() {
        for (const auto& p : processes_of(root)) halvo::testing::end_process(std::stoi(p));
    }
};

// scripts/run on `root` with this build, named as a person names it (relative to the
// folder they are in); stopped as Ctrl-C stops it when the object goes, and whatever of
// it is still there after that, killed.
// With `watched`, the whole run is in a mount namespace of its own with a tmpfs there,
// which its access sensor watches (never the machine's own file systems).
class RunScript {
public:
    explicit RunScript(const fs::path& root, const fs::path& watched = {})
        : child_(command(root, watched),
                 halvo::testing::ChildProcess::Options{
                     .env = environment(watched), .cwd = fs::path(HALVO_BUILD_DIR).parent_path()}) {}
    ~RunScript() { stop(); }
    RunScript(const RunScript&) = delete;
    RunScript& operator=(const RunScript&) = delete;

    // Reads the script's output as it goes, so that its pipes never fill.
    bool wait_running() {
        return halvo::testing::eventually(
            [&] {
                child_.stdout_so_far();
                child_.stderr_so_far();
                return service_running() || !child_.running();
            },
            120s, 20ms) &&
               service_running();
    }
    halvo::testing::ProcessResult stop() {
        if (!result_) {
            child_.signal(SIGINT);
            result_ = child_.wait(90s);
            ::kill(-child_.pid(), SIGKILL);  // its process group: anything it left behind
        }
        return *result_;
    }
    std::string output() { return child_.stdout_so_far() + child_.stderr_so_far(); }
    // The script's shell: the run's mount namespace is its.
    pid_t pid() const { return child_.pid(); }

private:
    static std::vector<std::string> command(const fs::path& root, const fs::path& watched) {
        std::vector<std::string> argv{"/bin/bash", HALVO_SOURCE_DIR "/scripts/run", root.string()};
        if (watched.empty()) return argv;
        argv.insert(argv.begin(), {"/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                                   R"(mount -t tmpfs -o size=64m,mode=0755 tmpfs "$0" && exec "$@")", watched.string()});
        return argv;
    }
    static std::map<std::string, std::string> environment(const fs::path& watched) {
        std::map<std::string, std::string> env{{"BUILD_DIR", fs::path(HALVO_BUILD_DIR).filename().string()}};
        if (!watched.empty()) env["HALVO_SENSOR_ROOTS"] = watched.string();
        return env;
    }

    halvo::testing::ChildProcess child_;
    std::optional<halvo::testing::ProcessResult> result_;
};

// What the system logged on the root, for a failure's message.
std::string logs_of(const halvo::testing::PrivateRoot& root) {
    std::string text;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(root.logs(), ec)) {
        if (!entry.is_regular_file()) continue;
        std::string content = halvo::testing::read_file(entry.path());
        if (content.size() > 6000) content = "..." + content.substr(content.size() - 6000);
        text += "--- " + entry.path().string() + "\n" + content + "\n";
    }
    return text;
}

// Whether a log of the root holds `text` (ASCII) anywhere, in plain text or in the text
// logs' UTF-16LE.
bool logged(const halvo::testing::PrivateRoot& root, const std::string& text) {
    std::string wide;
    for (char c : text) wide += {c, '\0'};
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(root.logs(), ec)) {
        if (!entry.is_regular_file()) continue;
        const std::string content = halvo::testing::read_file(entry.path());
        if (content.find(text) != std::string::npos || content.find(wide) != std::string::npos) return true;
    }
    return false;
}

// The lines of the root's logs that hold any of `words`, for a failure's message (the text
// logs' UTF-16LE read as its ASCII).
std::string lines_with(const halvo::testing::PrivateRoot& root, std::initializer_list<const char*> words) {
    std::string found;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(root.logs(), ec)) {
        if (!entry.is_regular_file()) continue;
        std::string text = halvo::testing::read_file(entry.path());
        std::erase(text, '\0');
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            for (const char* word : words)
                if (line.find(word) != std::string::npos) {
                    found += line + "\n";
                    break;
                }
    }
    return found;
}

// The programs of the root write text logs with their debug lines, kept whole.
void enable_debug_text_log(const halvo::testing::PrivateRoot& root) {
    Keelbase::CObfuscatedRegKey logging;
    ASSERT_EQ(logging.Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tarvex\\Logging"), ERROR_SUCCESS);
    ASSERT_EQ(logging.SetDWORDValue(u"Logging Mechanism", 1), ERROR_SUCCESS);
    const fs::path ini = root.logs() / "Tarvex" / "QVLOGS" / "log.ini";
    fs::create_directories(ini.parent_path());
    Keelbase::CObfuscatedIniReader config;
    config.Load(*host::trust::system_path_from_linux(ini));
    const std::pair<const char16_t*, int> values[] = {{u"Severity", 1}, {u"MaxSize", 10485760}, {u"MaxEntries", 100}};
    for (auto [name, value] : values)
        ASSERT_TRUE(config.SetInt(u"Config", name, value)) << host::text::to_utf8(name);
}

// The install step runs on a new root only: it resets what the service keeps across
// restarts, such as the reputation cache file.
// Asked for help, the scripts say how they are used and succeed; an option they do not
// know is a usage error; neither builds, makes or starts anything.
TEST(IntegrationScriptArguments, HelpAndUnknownOptionsAreAnsweredWithTheUsage) {
    struct Case {
        const char* script;
        std::vector<std::string> args;
        int exit_code;
    } cases[] = {
        {"run", {"--help"}, 0}, {"run", {"-h"}, 0},      {"run", {"--verbose"}, 2},
        {"run", {"a", "b"}, 2}, {"setup", {"--help"}, 0}, {"setup", {"-x"}, 2},
        {"setup", {"uninstall", "--force"}, 2},
        {"test", {"--help"}, 0}, {"test", {"-h"}, 0},    {"fuzz", {"--help"}, 0},
        {"install-deps", {"--help"}, 0},
    };
    for (const Case& c : cases) {
        halvo::testing::TempDir cwd;
        std::vector<std::string> argv{"/bin/bash", std::string(HALVO_SOURCE_DIR "/scripts/") + c.script};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const std::string what = std::string(c.script) + " " + c.args[0];
        // The builds a script would make land in the empty working folder.
        auto r = halvo::testing::run(argv,
                                     {.env = {{"BUILD_DIR", (cwd / "build").string()},
                                              {"FUZZ_BUILD_DIR", (cwd / "build-fuzz").string()},
                                              {"HALVO_TSAN_TESTS", ""}},
                                      .cwd = cwd.path()},
                                     30s);
        ASSERT_FALSE(r.timed_out) << what;
        EXPECT_EQ(r.exit_code, c.exit_code) << what << "\n" << r.out << r.err;
        const std::string& usage = c.exit_code == 0 ? r.out : r.err;
        EXPECT_EQ(usage.rfind("usage: scripts/" + std::string(c.script), 0), 0u) << what << "\n" << r.out << r.err;
        EXPECT_TRUE(fs::is_empty(cwd.path())) << what;
    }
}

// A Ctrl-C at the terminal (SIGINT to the run's whole process group), or its hang-up,
// reaches the script alone: its programs, which end at once on those signals, are not
// signalled by the terminal (one would end first and pass for a party that ended the run,
// or outlive the run); the script asks them to end last started first, each gone before
// the next is asked: the broker, started first, ends once no client is left to lose it.
// Two stand-ins for the broker and the platform service record the signals they get.
TEST(IntegrationRunScript, TheTerminalsSignalsReachTheScriptAloneWhichEndsTheClientsBeforeTheBroker) {
    for (int sig : {SIGINT, SIGHUP}) {
        SCOPED_TRACE(sig == SIGINT ? "Ctrl-C" : "hang-up");
        halvo::testing::TempDir build("halvo-run-build");
        halvo::testing::TempDir root("halvo-run-root");
        const fs::path stage = build / "stage" / "opt" / "halvo";
        fs::create_directories(stage);
        const fs::path order = root / "order";
        for (const char* name : {"halvo-busd", "halvo-platformd"}) {
            // Up; on SIGINT or SIGHUP, a note and an end at once; on SIGTERM, "term" and
            // (after a while that a broker stopped at once would not wait out) "gone". Perl
            // sets its handlers even for a signal its starter ignores, as the programs do.
            halvo::testing::write_file(stage / name,
                                       std::string("#!/usr/bin/perl\n"
                                                   "sub note { open(my $f, '>>', $ENV{ORDER}) or die; print $f \"") +
                                           name + " $_[0]\\n\"; close $f; }\n"
                                           "$SIG{INT} = sub { note('int'); exit 0 };\n"
                                           "$SIG{HUP} = sub { note('hup'); exit 0 };\n"
                                           "$SIG{TERM} = sub { note('term'); select(undef, undef, undef, 0.5); "
                                           "note('gone'); exit 0 };\n"
                                           "note('up');\n"
                                           "select(undef, undef, undef, 0.05) while 1;\n");
            fs::permissions(stage / name, fs::perms::owner_all);
        }
        EndLeftovers end_leftovers{root / "r"};
        halvo::testing::ChildProcess run({"/bin/bash", HALVO_SOURCE_DIR "/scripts/run", (root / "r").string()},
                                         {.env = {{"BUILD_DIR", build.path().string()}, {"ORDER", order.string()}}});
        const bool up = halvo::testing::eventually(
            [&] {
                const std::string text = fs::exists(order) ? halvo::testing::read_file(order) : "";
                return text.find("halvo-busd up") != std::string::npos &&
                       text.find("halvo-platformd up") != std::string::npos &&
                       run.stdout_so_far().find("Running;") != std::string::npos;
            },
            60s, 20ms);
        ::kill(-run.pid(), sig);  // as the terminal sends it
        auto ended = run.wait(60s);
        ::kill(-run.pid(), SIGKILL);  // its process group: anything it left behind
        ASSERT_TRUE(up) << ended.out << ended.err;
        EXPECT_FALSE(ended.timed_out);
        EXPECT_EQ(ended.exit_code, 0) << ended.out << ended.err;
        const std::string seen = halvo::testing::read_file(order);
        const std::string stop = "halvo-platformd term\nhalvo-platformd gone\nhalvo-busd term\nhalvo-busd gone\n";
        EXPECT_TRUE(seen.size() >= stop.size() && seen.compare(seen.size() - stop.size(), stop.size(), stop) == 0)
            << seen << ended.out << ended.err;
        EXPECT_EQ(seen.find(" int\n"), std::string::npos) << seen;
        EXPECT_EQ(seen.find(" hup\n"), std::string::npos) << seen;
        EXPECT_EQ(ended.err.find("ended (exit status"), std::string::npos) << ended.err;
    }
}

// The run keeps its parties: the service ending with status 0 (stopped through halvo-sc)
// leaves the broker up and says how to start it again, and while the run is up a second
// run and an uninstall of its root are refused; a service that ends otherwise (a crash)
// ends the run with a line naming it and its exit status. The run records its watched
// folders in the root's data folder. Stand-ins play the programs.
TEST(IntegrationRunScript, AStoppedServiceKeepsTheRunAndACrashEndsItSayingWhich) {
    for (const char* service_exit : {"0", "3"}) {
        SCOPED_TRACE(std::string("VyrAVSvc exits ") + service_exit);
        halvo::testing::TempDir build("halvo-run-build");
        halvo::testing::TempDir root("halvo-run-root");
        const fs::path stage = build / "stage" / "opt" / "halvo";
        const fs::path uninstalled = root / "uninstalled";
        const std::pair<const char*, std::string> programs[] = {
            {"halvo-busd", "echo up > \"$MARK\"; while :; do sleep 0.05; done"},
            {"halvo-reg", "exit 0"},
            {"VyrAVSvc", "exit " + std::string(service_exit)},
            {"vyrKolInstaller", "echo \"$1\" >> \"$UNINSTALLED\""},
            {"common/Tarvex/Kernix/zhsinfo", "exit 0"},
        };
        for (const auto& [name, body] : programs) {
            fs::create_directories((stage / name).parent_path());
            halvo::testing::write_file(stage / name, "#!/bin/bash\n" + body + "\n");
            fs::permissions(stage / name, fs::perms::owner_all);
        }
        const fs::path r = root / "r", mark = root / "busd-up";
        const std::map<std::string, std::string> env{
            {"BUILD_DIR", build.path().string()}, {"MARK", mark.string()}, {"UNINSTALLED", uninstalled.string()},
            {"HALVO_SENSOR_ROOTS", "/mnt/watched:/mnt/too"}};
        EndLeftovers end_leftovers{r};
        halvo::testing::ChildProcess run({"/bin/bash", HALVO_SOURCE_DIR "/scripts/run", r.string()}, {.env = env});
        auto script = [&](std::vector<std::string> args) {
            args.insert(args.begin(), "/bin/bash");
            return halvo::testing::run(args, {.env = env}, 60s);
        };
        if (std::string(service_exit) == "0") {
            const bool said = run.wait_for_output("VyrAVSvc was stopped", 60s);
            const auto second = script({HALVO_SOURCE_DIR "/scripts/run", r.string()});
            const auto refused = script({HALVO_SOURCE_DIR "/scripts/setup", "uninstall", r.string()});
            run.signal(SIGINT);
            auto ended = run.wait(60s);
            ::kill(-run.pid(), SIGKILL);
            ASSERT_TRUE(said) << ended.out << ended.err;
            EXPECT_NE(ended.out.find("`halvo-sc start vyrAVSvc` starts it again within this run"), std::string::npos)
                << ended.out;
            EXPECT_TRUE(fs::exists(mark));
            // The watched folders are recorded for a service started outside the run.
            EXPECT_EQ(halvo::testing::read_file(r / "var/lib/halvo/sensor-roots"), "/mnt/watched:/mnt/too\n");
            EXPECT_EQ(second.exit_code, 1) << second.out << second.err;
            EXPECT_NE(second.err.find("run: another run uses " + r.string()), std::string::npos) << second.err;
            EXPECT_EQ(refused.exit_code, 1) << refused.out << refused.err;
            EXPECT_NE(refused.err.find("setup: a run (scripts/run) uses " + r.string()), std::string::npos)
                << refused.err;
            EXPECT_FALSE(fs::exists(uninstalled)) << "the installer ran while the run was up";
            // Once the run has ended, the uninstall goes ahead.
            EXPECT_EQ(script({HALVO_SOURCE_DIR "/scripts/setup", "uninstall", r.string()}).exit_code, 0);
            EXPECT_EQ(halvo::testing::read_file(uninstalled), "-u\n");
        } else {
            auto ended = run.wait(60s);
            ::kill(-run.pid(), SIGKILL);
            EXPECT_FALSE(ended.timed_out);
            EXPECT_EQ(ended.exit_code, 1);
            EXPECT_NE(ended.err.find("run: VyrAVSvc ended (exit status 3): stopping the run"), std::string::npos)
                << ended.out << ended.err;
        }
    }
}

// Everything under the root's run-time folder but its sockets, which their servers bind
// afresh under the same names at each start (one that ended before it could remove its
// own leaves it, to be taken over).
std::set<std::string> run_time_files(const halvo::testing::PrivateRoot& root) {
    std::set<std::string> found;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(root.run(), ec))
        if (!entry.is_socket()) found.insert(fs::relative(entry.path(), root.run()).string());
    return found;
}

// A restart runs the installed service and keeps what it keeps; the run-time folder holds
// no more than after the first run (nothing piles up run after run). The first start, on a
// new root, finds what the install leaves for the engine's scan mode and the status
// centre's library.
// halvo-sc stops the run's service and starts it again within the run: the run stays up
// and says so, the stop answers stopped with the service's process gone and takes the
// engine with it (on a new root, whose install started one too), and the run's
// stop then stops the service it did not start itself, leaving nothing of the root running.
TEST(RootRunScript, TheServiceStoppedAndStartedThroughHalvoScStaysInTheRun) {
    HALVO_REQUIRE_ROOT();
    halvo::testing::PrivateRoot root;
    const std::string sc = (fs::path(HALVO_BUILD_DIR) / "stage/opt/halvo/halvo-sc").string();
    // Whatever of the root still runs when the test ends (a service the run did not stop,
    // its engine) is ended then, also when the test fails.
    EndLeftovers end_leftovers{root.root()};
    RunScript run(root.root());
    ASSERT_TRUE(run.wait_running()) << run.output() << logs_of(root);
    auto stop = halvo::testing::run({sc, "stop", "vyrAVSvc"}, {}, 60s);
    EXPECT_EQ(stop.exit_code, 0) << stop.out;
    EXPECT_NE(stop.out.find("1  STOPPED"), std::string::npos) << stop.out;
    EXPECT_TRUE(halvo::testing::eventually(
        [&] { return run.output().find("run: VyrAVSvc was stopped") != std::string::npos; }, 30s, 20ms))
        << run.output();
    const auto parties = processes_of(root.root());
    EXPECT_TRUE(std::any_of(parties.begin(), parties.end(), [](const std::string& p) { return p.ends_with(" halvo-busd"); }))
        << ::testing::PrintToString(parties);
    // The service's stop took its engine with it, the one the install's content update
    // used included.
    auto engines = [&] {
        auto found = processes_of(root.root());
        std::erase_if(found, [](const std::string& p) { return !p.ends_with(" vyrcore"); });
        return found;
    };
    EXPECT_TRUE(halvo::testing::eventually([&] { return engines().empty(); }, 30s))
        << ::testing::PrintToString(engines()) << lines_with(root, {"vyrcore", "engine"});
    auto start = halvo::testing::run({sc, "start", "vyrAVSvc"}, {}, 120s);
    EXPECT_EQ(start.exit_code, 0) << start.out;
    EXPECT_TRUE(halvo::testing::eventually([] { return service_running(); }, 120s));
    auto ended = run.stop();
    EXPECT_FALSE(ended.timed_out) << ended.out << ended.err;
    EXPECT_NE(service_state(), static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_TRUE(halvo::testing::eventually([&] { return processes_of(root.root()).empty(); }, 30s))
        << ::testing::PrintToString(processes_of(root.root()));
}

TEST(RootRunScript, ARestartRunsTheInstalledServiceAndKeepsTheReputationCache) {
    HALVO_REQUIRE_ROOT();
    halvo::testing::PrivateRoot root;
    ASSERT_FALSE(service_state());
    ASSERT_NO_FATAL_FAILURE(enable_debug_text_log(root));
    std::set<std::string> after_first;
    {
        RunScript run(root.root());
        ASSERT_TRUE(run.wait_running()) << run.output() << logs_of(root);
        // The scan mode is set and the status centre told before on-access starts.
        EXPECT_TRUE(halvo::testing::eventually([&] { return logged(root, "Started OAS component"); }, 120s))
            << lines_with(root, {"OAS"});
        for (const char* error : {"Could not enable GrapheneMode directly", "Failed to set scan mode",
                                  "LoadLibrary:QvLWAPI.DLL failed", "m_pNotifyProtectionStatusChange pointer is null"})
            EXPECT_FALSE(logged(root, error)) << error << "\n" << lines_with(root, {error});
        auto stopped = run.stop();
        EXPECT_FALSE(stopped.timed_out) << stopped.out << stopped.err;
        after_first = run_time_files(root);
    }
    ASSERT_TRUE(service_state());  // the first run on the new root installed it
    EXPECT_NE(*service_state(), static_cast<DWORD>(SERVICE_RUNNING));
    const fs::path folder = root.data() / "Tarvex" / "Rvn";
    ASSERT_TRUE(fs::is_directory(folder));
    const fs::path cache = folder / "RvnVePaths.tmp";
    halvo::testing::write_file(cache, "kept across the restart");
    fs::permissions(cache, fs::perms::owner_read | fs::perms::owner_write);

    RunScript again(root.root());
    ASSERT_TRUE(again.wait_running()) << again.output();
    // A file that does not load stays in place until the provider next saves; the install
    // step deletes it.
    ASSERT_TRUE(fs::exists(cache)) << again.output();
    EXPECT_EQ(halvo::testing::read_file(cache), "kept across the restart");
    auto stopped = again.stop();
    EXPECT_FALSE(stopped.timed_out) << stopped.out << stopped.err;
    // The broker is stopped after its clients: none of them lost it on the way out.
    EXPECT_EQ((stopped.out + stopped.err).find("lost the connection to the message bus broker"), std::string::npos)
        << stopped.err;
    // Everything the script started has ended, the engine service too.
    EXPECT_TRUE(halvo::testing::eventually([&] { return processes_of(root.root()).empty(); }, 30s))
        << ::testing::PrintToString(processes_of(root.root()));
    const auto after_second = run_time_files(root);
    EXPECT_LE(after_second.size(), after_first.size()) << ::testing::PrintToString(after_first) << "\n"
                                                        << ::testing::PrintToString(after_second);
}

// With the defaults the run's install writes, a script host's buffer reaches the scan
// server and is judged: halvo-amsi finds EICAR given on standard input and as a file, as
// root and as any other user.
TEST(RootRunScript, ScriptHostsBuffersAreScannedWithTheInstalledDefaults) {
    HALVO_REQUIRE_ROOT();
    if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv is needed to run as another user";
    halvo::testing::PrivateRoot root;
    RunScript run(root.root());
    ASSERT_TRUE(run.wait_running()) << run.output() << logs_of(root);
    // Another user reaches the root's run-time folder, as on a machine's own root.
    fs::permissions(root.root(), fs::perms(0755));
    const fs::path script = root.root() / "eicar.ps1";
    const std::string eicar = R"(X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*)";
    halvo::testing::write_file(script, eicar);
    fs::permissions(script, fs::perms(0644));
    const std::string tool = (fs::path(HALVO_BUILD_DIR) / "stage/opt/halvo/halvo-amsi").string();
    struct Case {
        const char* who;
        bool as_user;
        bool from_file;
    } cases[] = {{"root, standard input", false, false},
                 {"root, a file", false, true},
                 {"another user, standard input", true, false},
                 {"another user, a file", true, true}};
    for (const auto& c : cases) {
        std::vector<std::string> argv{tool, "--app", "PowerShell"};
        if (c.from_file) argv.push_back(script.string());
        if (c.as_user)
            argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
        halvo::testing::ProcessResult last;
        // The service learns the product's definition from the platform once it is up.
        EXPECT_TRUE(halvo::testing::eventually(
            [&] {
                last = halvo::testing::run(argv, {.stdin_data = c.from_file ? "" : eicar}, 60s);
                return last.exit_code == 1;
            },
            60s, 500ms))
            << c.who << ": " << last.out << last.err << logs_of(root);
        EXPECT_NE(last.out.find("AMSI_RESULT_DETECTED"), std::string::npos) << c.who << ": " << last.out;
    }
}

// A run on a new root with the defaults its install writes, in a mount namespace of its
// own whose tmpfs at <root>/watched its access sensor watches, with debug text logs; the
// test begins once on-access has started.
class RootWatchedRun : public ::testing::Test {
protected:
    void SetUp() override {
        HALVO_REQUIRE_ROOT();
        fs::create_directories(watched_);
        ASSERT_NO_FATAL_FAILURE(enable_debug_text_log(root_));
        run_.emplace(root_.root(), watched_);
        ASSERT_TRUE(run_->wait_running()) << run_->output() << logs_of(root_);
        ASSERT_TRUE(halvo::testing::eventually([&] { return logged(root_, "Started OAS component"); }, 120s))
            << lines_with(root_, {"OAS"});
    }
    void TearDown() override {
        if (!run_) return;
        auto stopped = run_->stop();
        EXPECT_FALSE(stopped.timed_out) << stopped.out << stopped.err;
    }
    // A path of the watched folder as this process reaches it: through the run's view of
    // the files (the tmpfs is there alone).
    fs::path inside(const fs::path& path) const {
        return "/proc/" + std::to_string(run_->pid()) + "/root" + path.string();
    }
    // nsenter's option that enters the run's mount namespace.
    std::string mounts() const { return "--mount=/proc/" + std::to_string(run_->pid()) + "/ns/mnt"; }

    halvo::testing::PrivateRoot root_;
    const fs::path watched_ = root_.root() / "watched";
    std::optional<RunScript> run_;
};

// A program started on the watched file system is handed to the behaviour engine, which
// takes it: the install's content update stored the engine's cloud configuration, so the
// engine initialises.
TEST_F(RootWatchedRun, AProgramStartedOnTheWatchedFileSystemIsMonitoredByTheBehaviourEngine) {
    ASSERT_TRUE(halvo::testing::eventually([&] { return logged(root_, "Livgard: enabled"); }, 120s))
        << lines_with(root_, {"ivgard"});
    const fs::path program = watched_ / "behaviour-probe";
    ASSERT_TRUE(fs::copy_file("/usr/bin/sleep", inside(program))) << inside(program);
    halvo::testing::ChildProcess started({"/usr/bin/nsenter", mounts(), "--", program.string(), "600"});
    const std::string pid = std::to_string(started.pid());
    EXPECT_TRUE(halvo::testing::eventually(
        [&] { return logged(root_, "Monitoring process: '" + pid + "', ETW Started successfully"); }, 120s))
        << lines_with(root_, {"ivgard", "estrin", "cloud config", "behaviour-probe"});
    for (const char* error : {"Can't get cloud config value from the settings",
                              "Failed to get the livgard initialization parameters", "Failed to monitor process"})
        EXPECT_FALSE(logged(root_, error)) << error << "\n" << lines_with(root_, {error});
    started.signal(SIGTERM);
    EXPECT_FALSE(started.wait(30s).timed_out);
}

// An on-access detection reaches the security history and the infection report (the
// install registered the report's class), and, with no login session on the machine, its
// alert waits at the alert manager, where root lists it and answers it with the bus tool.
TEST_F(RootWatchedRun, AnOnAccessDetectionIsRecordedAndItsAlertWaitsForAnAdministrator) {
    // Written from outside, then opened inside the run: the open is refused.
    const fs::path file = watched_ / "eicar.com";
    halvo::testing::write_file(inside(file), R"(X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*)");
    EXPECT_TRUE(halvo::testing::eventually(
        [&] { return halvo::testing::run({"/usr/bin/nsenter", mounts(), "--", "/bin/cat", file.string()}, {}, 30s).exit_code != 0; },
        60s, 500ms));

    const auto system_file = host::trust::system_path_from_linux(file);
    ASSERT_TRUE(system_file);
    auto in_history = [&] {
        std::vector<host::qoblog::entry> entries;
        std::string error;
        host::qoblog::read_history(host::qoblog::history_file(root_.data()), entries, error);
        return std::any_of(entries.begin(), entries.end(), [&](const host::qoblog::entry& e) {
            return e.kind == host::qoblog::payload_kind::detection && e.detection_record.file_name == *system_file &&
                   !e.detection_record.infections.empty();
        });
    };
    auto reported = [&] {
        std::vector<host::obmap::report> reports;
        host::obmap::read_reports(host::obmap::report_file(root_.data()), reports);
        return std::any_of(reports.begin(), reports.end(), [](const host::obmap::report& r) {
            return std::any_of(r.pairs.begin(), r.pairs.end(),
                               [](const auto& p) { return p.first == u"virusname" && !p.second.empty(); });
        });
    };
    EXPECT_TRUE(halvo::testing::eventually(in_history, 120s)) << lines_with(root_, {"OAS alert", "history", "eicar"});
    EXPECT_TRUE(halvo::testing::eventually(reported, 60s)) << lines_with(root_, {"obmap", "infection report"});
    for (const char* error : {"'create obmap' failed", "Failed to log OAS alert in infection report"})
        EXPECT_FALSE(logged(root_, error)) << error << "\n" << lines_with(root_, {error});

    const std::string bus_tool = (fs::path(HALVO_BUILD_DIR) / "stage/opt/halvo/halvo-bus").string();
    halvo::testing::ProcessResult listed;
    std::string instance;
    EXPECT_TRUE(halvo::testing::eventually(
        [&] {
            listed = halvo::testing::run({bus_tool, "request", "AlertManager.Alert.List", ""}, {}, 30s);
            const auto at = listed.out.find("eicar.com");
            const auto id = listed.out.rfind("instanceId", at);
            if (at == std::string::npos || id == std::string::npos) return false;
            // "instanceId":"<id>" as the tool prints the payload, its quotes escaped.
            const auto start = listed.out.find_first_of("0123456789ABCDEFabcdef", id + 10);
            instance = listed.out.substr(start, 36);
            return true;
        },
        60s, 500ms))
        << listed.out << listed.err << lines_with(root_, {"alert manager", "on-access alert"});
    if (instance.empty()) return;
    // Another user reaches the bus (the root's run-time folder, as on a machine's own root)
    // but neither finds the alert nor answers it.
    if (fs::exists("/usr/bin/setpriv")) {
        fs::permissions(root_.root(), fs::perms(0755));
        auto as_other_user = [&](std::vector<std::string> argv) {
            argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
            return halvo::testing::run(argv, {}, 30s);
        };
        auto other = as_other_user({bus_tool, "request", "AlertManager.Alert.List", ""});
        EXPECT_NE(other.out.find("alerts"), std::string::npos) << other.out << other.err;
        EXPECT_EQ(other.out.find("eicar.com"), std::string::npos) << other.out;
        auto forged = as_other_user({bus_tool, "request", "AlertManager.Alert.Answer",
                                     "{\"instanceId\":\"" + instance + "\",\"action\":\"1\"}"});
        EXPECT_NE(forged.out.find("false"), std::string::npos) << forged.out << forged.err;
    }
    auto answered = halvo::testing::run(
        {bus_tool, "request", "AlertManager.Alert.Answer", "{\"instanceId\":\"" + instance + "\",\"action\":\"1\"}"}, {},
        30s);
    EXPECT_NE(answered.out.find("true"), std::string::npos) << answered.out << answered.err;
    EXPECT_TRUE(halvo::testing::eventually([&] { return logged(root_, "was answered '1'"); }, 30s))
        << lines_with(root_, {"on-access alert"});
}

}  // namespace run_script_test
