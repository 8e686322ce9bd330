// The process logger: built once per process, so each case runs its scenario in a
// fresh child (tests/helper/logging_test_child.cpp) and looks at what it left.
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host/trace/ring.h"
#include "host/trace/session.h"
#include "platform/core/etw_event.h"
#include "platform/core/logging.h"
#include "platform/core/tests/logging_test_support.h"

namespace logging_front_test {

using logging_test_support::LogRoot;
using logging_test_support::narrow;
using logging_test_support::read_log;
namespace fs = std::filesystem;

fs::path child_program() { return halvo::testing::test_binary_dir() / "logging_test_child"; }

std::string module_name() { return "logging_test_child"; }

halvo::testing::ProcessResult scenario(std::vector<std::string> args,
                                       halvo::testing::ChildProcess::Options options = {}) {
    args.insert(args.begin(), child_program().string());
    return halvo::testing::run(args, std::move(options), std::chrono::seconds(90));
}

struct LoggingFrontIntegration : ::testing::Test {
    LogRoot root;
    fs::path file(int index, const std::string& group = "Orbelt", const std::string& host = "") const {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%03d.log", index);
        return root.qvlogs() / group / module_name() / (module_name() + host + buf);
    }
    std::vector<std::string> lines(int index = 0, const std::string& group = "Orbelt",
                                   const std::string& host = "") const {
        std::vector<std::string> out;
        for (auto& l : read_log(file(index, group, host)).lines) out.push_back(narrow(l));
        return out;
    }
    void run_ok(std::vector<std::string> args, halvo::testing::ChildProcess::Options options = {}) {
        auto r = scenario(args, std::move(options));
        EXPECT_EQ(r.exit_code, 0) << args[0] << ": " << r.err;
    }
};

TEST_F(LoggingFrontIntegration, TheMechanismFollowsOptionsAndTheScrambledValue) {
    struct Case {
        const char* name;
        DWORD options;
        std::optional<DWORD> value;
        int kind;
        bool registry_read;
    };
    const Case cases[] = {{"options 1, registry unread", 1, 0, 't', false},
                          {"no key", 0, std::nullopt, 'e', true},
                          {"mechanism 1", 0, 1, 't', true},
                          {"mechanism 2", 0, 2, 'e', true},
                          {"mechanism 0", 0, 0, 'e', true}};
    for (const Case& c : cases) {
        auto r = scenario({"mechanism", std::to_string(c.options), c.value ? std::to_string(*c.value) : "none"});
        ASSERT_EQ(r.exit_code, 0) << c.name << ": " << r.err;
        EXPECT_EQ(r.out, std::string(1, static_cast<char>(c.kind)) + (c.registry_read ? " 1\n" : " 0\n")) << c.name;
    }
}

TEST_F(LoggingFrontIntegration, TheFirstCallFreezesTheIdentity) {
    run_ok({"identity-frozen"});
    auto l = lines(0, "_no_group", "__no_host");
    ASSERT_EQ(l.size(), 2u);
    EXPECT_NE(l[1].find("second"), std::string::npos);
    EXPECT_FALSE(fs::exists(root.qvlogs() / "Other"));
}

TEST_F(LoggingFrontIntegration, AnEmptyGroupLeavesTheProcessWithoutLogging) {
    run_ok({"empty-group"});
}

// A level that is off costs the level test only: the arguments are not evaluated and
// the formatter never runs (it would report the mismatch below through host::log).
TEST_F(LoggingFrontIntegration, ACallWhoseLevelIsOffFormatsNothing) {
    run_ok({"level-off"});
    auto l = lines();
    ASSERT_EQ(l.size(), 1u);
    EXPECT_NE(l[0].find("(Error)$"), std::string::npos);
    EXPECT_NE(l[0].find("on argument not a number"), std::string::npos);
}

// The main road: a service-like program logs from several threads into the text files
// when "Logging Mechanism" is 1, rotating through the numbered files.
TEST_F(LoggingFrontIntegration, ThreadsLogToTextFilesWhenTheScrambledValueIsOne) {
    const int threads = 4, per_thread = 70;
    run_ok({"threads", "text", std::to_string(threads), std::to_string(per_thread)});
    // About 2.5 KiB a line: files 000 and 001 fill, 002 holds the rest.
    std::map<int, int> next;
    int total = 0;
    for (int index = 0; index < 3; ++index) {
        for (const auto& line : lines(index)) {
            auto at = line.find(" t");
            ASSERT_NE(at, std::string::npos) << line.substr(0, 80);
            int t = line[at + 2] - '0';
            int n = std::stoi(line.substr(at + 5, 3));
            EXPECT_EQ(n, next[t]) << "thread " << t << " lost or reordered a line";
            next[t] = n + 1;
            EXPECT_EQ(line.substr(at + 9), std::string(1200, static_cast<char>('a' + t)) + "\r\n");
            ++total;
        }
    }
    EXPECT_EQ(total, threads * per_thread);
    EXPECT_GE(fs::file_size(file(0)), 262144u);
    EXPECT_GE(fs::file_size(file(1)), 262144u);
}

TEST_F(LoggingFrontIntegration, OtherwiseThreadsLogToTheEnablingTraceSession) {
    fs::path dir = host::trace::trace_dir();
    ASSERT_EQ(host::trace::start_session(dir, "front", {ETWLogging::kLogProviderGuid, 1, 0, 0}), 0u);
    const int threads = 4, per_thread = 25;
    run_ok({"threads", "etw", std::to_string(threads), std::to_string(per_thread)});
    ASSERT_EQ(host::trace::stop_session(dir, "front"), 0u);
    auto rc = host::trace::read_ring(host::trace::ring_path(dir, "front"), nullptr);
    ASSERT_TRUE(rc);
    int seen = 0;
    for (const auto& e : rc->events) {
        ASSERT_EQ(e.fields.size(), 2u);
        auto r = ETWLogging::parse_log_context(e.fields[0]);
        ASSERT_TRUE(r);
        std::string text(e.fields[1].begin(), e.fields[1].end());
        if (text.rfind("etw t", 0) != 0) continue;
        EXPECT_EQ(r->group_name, u"Orbelt");
        EXPECT_NE(narrow(r->function).find("logging_test_child::"), std::string::npos) << narrow(r->function);
        EXPECT_NE(narrow(r->file).find("\\logging_test_child.cpp"), std::string::npos);
        ++seen;
    }
    EXPECT_EQ(seen, threads * per_thread);
}

// A process that logged may fork; the child logs and ends through exit(), which
// destroys the front, without waiting for its parent's threads.
TEST_F(LoggingFrontIntegration, AForkedChildOfALoggingProcessLogsAndExits) {
    fs::path dir = host::trace::trace_dir();
    ASSERT_EQ(host::trace::start_session(dir, "forked", {ETWLogging::kLogProviderGuid, 1, 0, 0}), 0u);
    // The sanitizer's leak check at exit locks its whole allocator, which the parent's
    // watcher thread may have held at the fork (this compiler's sanitizer has no fork
    // handling): the grandchild skips it.
    const char* asan = std::getenv("ASAN_OPTIONS");
    halvo::testing::ChildProcess::Options options;
    options.env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "detect_leaks=0";
    run_ok({"fork-exit"}, std::move(options));
    ASSERT_EQ(host::trace::stop_session(dir, "forked"), 0u);
    auto rc = host::trace::read_ring(host::trace::ring_path(dir, "forked"), nullptr);
    ASSERT_TRUE(rc);
    std::vector<std::string> texts;
    for (const auto& e : rc->events) texts.emplace_back(e.fields.at(1).begin(), e.fields.at(1).end());
    EXPECT_EQ(texts, (std::vector<std::string>{"parent line", "child line"}));
}

TEST_F(LoggingFrontIntegration, CoreReportsAndHostDiagnosticsReachTheLog) {
    run_ok({"reports"});
    auto l = lines();
    ASSERT_EQ(l.size(), 6u);
    const char* expected[][2] = {{"(Normal)$", "kind 0"},           {"(Normal)$", "kind 1"},
                                 {"(Error)$", "kind 2"},            {"(Warning)$", "kind 7"},
                                 {"(Error)$", "path: bad drive map value"}, {"(Information)$", "stream n=42 x 1.5 1"}};
    for (std::size_t i = 0; i < l.size(); ++i) {
        EXPECT_NE(l[i].find(expected[i][0]), std::string::npos) << l[i];
        EXPECT_NE(l[i].find(expected[i][1]), std::string::npos) << l[i];
    }
}

TEST_F(LoggingFrontIntegration, PreformattedTextKeepsUpTo4160Characters) {
    run_ok({"preformatted"});
    auto f = read_log(file(0));
    ASSERT_EQ(f.lines.size(), 3u);
    EXPECT_NE(f.lines[0].find(std::u16string(4160, u'q') + u"\r\n"), std::u16string::npos);
    EXPECT_NE(f.lines[1].find(u" " + std::u16string(4160, u'r') + u"\r\n"), std::u16string::npos);
    EXPECT_NE(f.lines[2].find(u" " + std::u16string(4159, u's') + u"\r\n"), std::u16string::npos);
}

TEST_F(LoggingFrontIntegration, CallSitesCarryFileAndQualifiedFunction) {
    logging_test_support::write_log_ini(file(0).parent_path() / "log.ini", {{u"Options", 0x28}});
    run_ok({"call-site"});
    auto l = lines();
    ASSERT_EQ(l.size(), 1u);
    // The file name cut to 20 characters; the function right-aligned in 40.
    EXPECT_NE(l[0].find("[logging_test_child.c:"), std::string::npos) << l[0];
    EXPECT_NE(l[0].find("[  logging_test_child::scenario_call_site()]$"), std::string::npos) << l[0];
}

// Runs a scenario as uid/gid 65534 with HOME at `home` and no XDG folders.
int scenario_as_user(const std::string& name, const fs::path& home) {
    pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
        halvo::testing::set_env("HOME", home.c_str());
        halvo::testing::set_env("XDG_STATE_HOME", std::nullopt);
        halvo::testing::set_env("XDG_RUNTIME_DIR", std::nullopt);
        std::string prog = child_program().string();
        ::execl(prog.c_str(), prog.c_str(), name.c_str(), static_cast<char*>(nullptr));
        ::_exit(91);
    }
    int status = 0;
    if (!halvo::testing::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(60))) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A program run by a user logs into the user's own folders: text files under its state
// folder, trace events under its own trace folder, with no registry to read.
TEST(RootLoggingUser, AUserLogsIntoTheirOwnFolder) {
    HALVO_REQUIRE_ROOT();
    LogRoot root;
    halvo::testing::TempDir home("halvo-home");
    ASSERT_EQ(::chown(home.path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(scenario_as_user("user-text", home.path()), 0);
    fs::path logs = home.path() / ".local/state/halvo/log/Tarvex/QVLOGS/Orbelt" / module_name();
    fs::path f0 = logs / (module_name() + "000.log");
    ASSERT_TRUE(fs::exists(f0));
    auto f = read_log(f0);
    ASSERT_EQ(f.lines.size(), 1u);
    EXPECT_NE(narrow(f.lines[0]).find("user text line"), std::string::npos);
    struct stat st{};
    ASSERT_EQ(::stat(logs.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_mode & 077, 0u);
    ASSERT_EQ(::stat(f0.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);
    EXPECT_FALSE(fs::exists(root.qvlogs()));  // nothing in the service's folder

    ASSERT_EQ(scenario_as_user("user-trace", home.path()), 0);
    EXPECT_TRUE(fs::exists(home.path() / ".cache/halvo/trace/sessions/mine.htr"));
}

}  // namespace logging_front_test
