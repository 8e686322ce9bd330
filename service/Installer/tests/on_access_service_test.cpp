// The installed service with on-access on, end to end: the real service program, its scan
// queue and the signature engine vyrcore, the access sensor watching a tmpfs of the test's
// own in a private mount namespace (sensor_namespace.h).
#include <grp.h>
#include <signal.h>

#include <functional>
#include <thread>

#include "service/ComponentManager/settings_fetcher.h"
#include "service/ComponentManager/settings_manager.h"
#include "service/Installer/tests/sensor_namespace.h"
#include "service/Installer/tests/service_env.h"

namespace on_access_service_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using namespace sensor_namespace;

using service_env::kEicar;
// A body of the engine's own test signature set (the full set).
constexpr char kTestSignature[] = "HALVO-FULL-SET-TEST-SIGNATURE";

// A convicted file never opens: refused, or gone because its repair removed it.
void expect_refused_or_repaired(const fs::path& p) {
    const int r = open_elsewhere(p);
    EXPECT_TRUE(r == kFailed + EPERM || r == kFailed + ENOENT) << p << ": " << r;
}

// A small PE image (DOS header, e_lfanew at 60, "PE\0\0") carrying `body`.
std::string pe_image(const std::string& body) {
    std::string image(128, '\0');
    image[0] = 'M';
    image[1] = 'Z';
    image[60] = 64;
    image.replace(64, 4, std::string("PE\0\0", 4));
    return image + body;
}

using service_env::FrozenEngine;

// The engine's trust list, as kept content of the root: names `body` by its SHA-256.
void trust_list(service_env::Installed& env, const std::string& body) {
    const fs::path copy = env.root.root() / "trusted.body";
    halvo::testing::write_file(copy, body);
    auto digest = halvo::testing::run({"sha256sum", copy.string()});
    ASSERT_EQ(digest.exit_code, 0);
    halvo::testing::write_file(env.root.data() / "engine/content/halvo.trust", digest.out.substr(0, 64) + "\t40\n");
}

class RootOnAccessServiceIntegration : public ::testing::Test {
  protected:
    service_env::Installed env{halvo::testing::staging_install_dir()};
    fs::path watched = env.root.root() / "watched";
    std::optional<NamespaceHolder> holder;
    pid_t service = -1;
    std::vector<pid_t> openers;  // reaped at the end, whatever happened

    const fs::path eicar = watched / "eicar.com";
    const fs::path pe = watched / "tool.exe";
    const fs::path convicted_elf = watched / "convicted";
    const fs::path clean_elf = watched / "clean";
    const fs::path excluded = watched / "excluded" / "eicar.com";

    void SetUp() override {
        HALVO_REQUIRE_ROOT();
        const std::string program = read_all("/bin/true");
        ASSERT_FALSE(program.empty());
        holder.emplace(watched, std::vector<NamespaceHolder::File>{
                                    {"eicar.com", kEicar, 0644},
                                    {"tool.exe", pe_image(kTestSignature), 0644},
                                    {"convicted", program + kTestSignature, 0755},
                                    {"clean", program, 0755},
                                    {"excluded/eicar.com", kEicar, 0644},
                                });
        ASSERT_EQ(holder->error, "");
        g_namespace = holder->ns();
        halvo::testing::set_env("HALVO_SENSOR_ROOTS", watched.c_str());  // the private root puts it back

        // The on-access exclusions as the bridge reads them: the "Exclusion_file" list of
        // the settings section "Orq\OAS".
        halvo::orq_registry_settings_fetcher oas(u"Orq\\OAS", nullptr, false);
        ASSERT_TRUE(oas.is_ready()) << oas.status().message();
        const std::u16string folder = *host::trust::system_path_from_linux(excluded.parent_path());
        ASSERT_EQ(oas.set_string_list(u"Exclusion_file", {u"3|7|" + folder}), S_OK);
        service_env::enable_text_log(env.root, 1);  // the per-access lines are debug lines
        env.start_bus();
    }

    // Installs the service and runs it, with the bridge's wait set to `scan_timeout_ms`,
    // until it has started with on-access on.
    void start_service(DWORD scan_timeout_ms) {
        // Read through the service's settings manager.
        ASSERT_TRUE(halvo::yss_kol_settings_persistence().SetValue(
            u"OASScanTimeoutMS", halvo::setting_value::of_long(static_cast<std::int32_t>(scan_timeout_ms))));
        const std::string program = service_env::program();
        auto installed = halvo::testing::run({program, "-i", program}, {}, 60s);
        ASSERT_EQ(installed.exit_code, 0) << installed.out << installed.err << log();
        service = start_in_namespace(program, env.root.logs() / "service.out");
        ASSERT_TRUE(service_env::wait_running()) << output();
        ASSERT_TRUE(halvo::testing::eventually(
            [&] { return log().find("Service started") != std::string::npos; }, 120s, 50ms))
            << log() << output();
        ASSERT_NE(log().find("Started OAS component"), std::string::npos) << log();
        ASSERT_EQ(log().find("On-access scanning is off"), std::string::npos) << log();
    }

    std::string log() const { return service_env::all_logs(env.root.logs() / "Tarvex"); }
    // The status and repair servers' test client.
    static std::string suite_client(std::vector<std::string> args) {
        args.insert(args.begin(), HALVO_SUITE_TEST_CLIENT);
        auto r = halvo::testing::run(args, {}, 60s);
        return r.out + r.err;
    }
    std::string output() const { return read_all(env.root.logs() / "service.out"); }

    // Stops the service (SIGTERM) and waits for it: its exit status, or nullopt.
    std::optional<int> stop_service(std::chrono::milliseconds timeout = 60s) { return stop_started(service, timeout); }

    void TearDown() override {
        stop_service();
        for (pid_t pid : openers) halvo::testing::wait_child(pid, 10s);
        // The engine service runs on its own.
        if (const pid_t engine = engine_pid(env.root)) {
            ::kill(engine, SIGCONT);
            ::kill(engine, SIGTERM);
        }
        g_namespace = -1;
        holder.reset();
    }
};

TEST_F(RootOnAccessServiceIntegration, ConvictedFilesAreRefusedCleanAndExcludedOnesOpen) {
    ASSERT_NO_FATAL_FAILURE(start_service(20000));

    EXPECT_EQ(open_elsewhere(eicar), kFailed + EPERM);
    EXPECT_EQ(open_elsewhere(pe), kFailed + EPERM);
    EXPECT_EQ(execute_elsewhere(convicted_elf), kFailed + EPERM);
    EXPECT_EQ(execute_elsewhere(clean_elf), 0);
    EXPECT_EQ(open_elsewhere(clean_elf), 0);
    // A convicted file stays refused, unless the repair (which has its reputation client
    // now) has removed it meanwhile: it never opens.
    expect_refused_or_repaired(eicar);

    // The excluded folder is never scanned: the bridge lets it pass before any scan.
    EXPECT_EQ(open_elsewhere(excluded), 0);
    EXPECT_TRUE(halvo::testing::eventually(
        [&] { return log().find("OAS exclusion match") != std::string::npos; }, 10s))
        << log();

    // Each detection is told to analytics.
    EXPECT_TRUE(halvo::testing::eventually(
        [&] { return log().find("Sent telemetry for 'orq_orbelt_detection'") != std::string::npos; }, 10s))
        << log();
    EXPECT_NE(log().find("scan_source : 'OAS'"), std::string::npos) << log();
    // The engine client reported itself running into the repair server's table.
    const std::string out = suite_client({"getstatus", "Engrix Client Interface Component"});
    EXPECT_NE(out.find("STATUS=0x00000001"), std::string::npos) << out;
}

// The repair switched off as the README says, with halvo-reg in the suite's "KOL"
// section: a detection is refused and reported, and the file is neither backed up nor
// deleted (the repair comes before the open's answer).
TEST_F(RootOnAccessServiceIntegration, RepairSwitchedOffWithHalvoRegLeavesTheDetectedFileAlone) {
    const std::string reg = (halvo::testing::staging_install_dir() / "halvo-reg").string();
    const std::string key = "HKLM\\SOFTWARE\\Tarvex\\Orbelt\\Settings\\KOL";
    auto added = halvo::testing::run({reg, "add", key, "/v", "av_engine_repair_enabled", "/t", "REG_DWORD", "/d", "0", "/f"});
    ASSERT_EQ(added.exit_code, 0) << added.out << added.err;
    const auto shown = halvo::testing::run({reg, "query", key, "/v", "av_engine_repair_enabled"});
    EXPECT_NE(shown.out.find("av_engine_repair_enabled"), std::string::npos) << shown.out << shown.err;
    EXPECT_NE(shown.out.find("0x0"), std::string::npos) << shown.out;

    ASSERT_NO_FATAL_FAILURE(start_service(20000));
    EXPECT_NE(log().find("AVEngine loaded successfully. Remediation not enabled"), std::string::npos) << log();
    EXPECT_EQ(open_elsewhere(eicar), kFailed + EPERM);
    EXPECT_TRUE(halvo::testing::eventually(
        [&] { return log().find("Sent telemetry for 'orq_orbelt_detection'") != std::string::npos; }, 10s))
        << log();
    EXPECT_EQ(open_elsewhere(eicar), kFailed + EPERM);  // still there, still refused
    struct stat st {};
    EXPECT_EQ(::lstat(holder->inside(eicar).c_str(), &st), 0) << "the detected file was deleted\n" << log();
    EXPECT_EQ(log().find("Starting repair for"), std::string::npos) << log();
    std::error_code ec;
    for (auto& e : fs::recursive_directory_iterator(env.root.data() / "quarantine", ec))
        EXPECT_FALSE(e.is_regular_file()) << e.path() << " backed up";
}

// An administrator turns on-access off for five minutes through the status server: the
// state reads off and EICAR opens. The service killed meanwhile scans again after its
// restart (the suspension's marker).
TEST_F(RootOnAccessServiceIntegration, ASuspensionLetsFilesPassAndEndsWithAKilledService) {
    ASSERT_NO_FATAL_FAILURE(start_service(20000));
    auto client = &suite_client;
    std::string out = client({"suspend2", "1", "5"});
    EXPECT_NE(out.find("HR=0x00000000"), std::string::npos) << out;
    EXPECT_NE(out.find("RESULT=0x00000000"), std::string::npos) << out;
    out = client({"state"});
    EXPECT_NE(out.find("STATE=0xffffffe4"), std::string::npos) << out;
    EXPECT_TRUE(halvo::testing::eventually([&] { return open_elsewhere(eicar) == 0; }, 30s)) << log();

    ::kill(service, SIGKILL);
    halvo::testing::wait_child(service, 30s);
    service = -1;
    auto started = [&] {
        const std::string l = log();
        std::size_t n = 0;
        for (auto at = l.find("Service started"); at != std::string::npos; at = l.find("Service started", at + 1)) ++n;
        return n;
    };
    ASSERT_EQ(started(), 1u);
    service = start_in_namespace(service_env::program(), env.root.logs() / "service2.out");
    ASSERT_TRUE(halvo::testing::eventually([&] { return started() == 2; }, 120s, 50ms)) << log();
    EXPECT_NE(log().find("Trigger:reenable_rts_after_reboot"), std::string::npos) << log();
    out = client({"state"});
    EXPECT_NE(out.find("STATE=0x00000003"), std::string::npos) << out;
    expect_refused_or_repaired(eicar);
}

TEST_F(RootOnAccessServiceIntegration, StoppingReleasesWaitingOpensWithinTheStopTimeOut) {
    ASSERT_NO_FATAL_FAILURE(start_service(120000));
    const fs::path fresh = watched / "eicar.com";
    {
        FrozenEngine engine(env.root);
        ASSERT_TRUE(engine.frozen());
        for (int i = 0; i < 3; ++i) openers.push_back(open_in_child(fresh));
        ASSERT_TRUE(halvo::testing::eventually(
            [&] { return log().find("waiting for scan result") != std::string::npos; }, 20s))
            << log();
        std::this_thread::sleep_for(200ms);  // the opens wait on the frozen engine
        for (pid_t pid : openers) EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << "an open did not wait";

        const auto stop = std::chrono::steady_clock::now();
        ::kill(service, SIGTERM);
        // The stop time-out ("service_shutdown_timeout_ms", 15 s by default) bounds it.
        for (pid_t pid : openers)
            EXPECT_EQ(result_of(halvo::testing::wait_child(pid, 15s)), 0) << "a waiting open was not allowed";
        openers.clear();
        EXPECT_LT(std::chrono::steady_clock::now() - stop, 15s);
    }
    EXPECT_TRUE(stop_service()) << "the service did not end";
}

TEST_F(RootOnAccessServiceIntegration, ADecisionOutlastingTheTimeOutFailsOpenAndIsCounted) {
    ASSERT_NO_FATAL_FAILURE(start_service(300));
    {
        FrozenEngine engine(env.root);
        ASSERT_TRUE(engine.frozen());
        // Judged infected had it been scanned; undecided in time, it opens.
        EXPECT_EQ(open_elsewhere(eicar, 30s), 0);
    }
    EXPECT_TRUE(halvo::testing::eventually(
        [&] {
            return log().find("scan timed out (timeout = 300ms); total timeouts = 1") != std::string::npos;
        },
        10s))
        << log();
}

// The engine ended, however it ends (a stop signal as the service manager's stop sends,
// a kill), is back within seconds; an EICAR file opened meanwhile waits for it and is
// refused, never let through unscanned.
class RootEngineRestartServiceIntegration : public RootOnAccessServiceIntegration {
  protected:
    void SetUp() override {
        HALVO_REQUIRE_ROOT();
        holder.emplace(watched, std::vector<NamespaceHolder::File>{{"eicar.com", kEicar, 0644},
                                                                    {"after_term.com", kEicar, 0644},
                                                                    {"after_kill.com", kEicar, 0644}});
        ASSERT_EQ(holder->error, "");
        g_namespace = holder->ns();
        halvo::testing::set_env("HALVO_SENSOR_ROOTS", watched.c_str());
        service_env::enable_text_log(env.root);
        env.start_bus();
    }
};

TEST_F(RootEngineRestartServiceIntegration, AnEndedEngineIsBackAndFilesOpenedMeanwhileAreNeverAllowed) {
    ASSERT_NO_FATAL_FAILURE(start_service(20000));
    EXPECT_EQ(open_elsewhere(eicar), kFailed + EPERM);
    for (const auto& [sig, file] : {std::pair{SIGTERM, "after_term.com"}, std::pair{SIGKILL, "after_kill.com"}}) {
        SCOPED_TRACE(file);
        const pid_t engine = engine_pid(env.root);
        ASSERT_GT(engine, 0);
        ASSERT_EQ(::kill(engine, sig), 0);
        // Opened while the engine is gone or being started again.
        const int r = open_elsewhere(watched / file);
        EXPECT_TRUE(r == kFailed + EPERM || r == kFailed + ENOENT) << r;
        EXPECT_TRUE(halvo::testing::eventually(
            [&] {
                const pid_t now = engine_pid(env.root);
                return now > 0 && now != engine;
            },
            20s));
    }
}

// An engine that cannot start (its socket's name taken by a folder) leaves an open
// unjudged; once it is back, the same unchanged file is judged and refused: nothing of
// the unjudged open was kept (no verdict, unknown-file entry or mark answers for it).
TEST_F(RootEngineRestartServiceIntegration, AFileOpenedWhileTheEngineCannotStartIsJudgedOnceItIsBack) {
    ASSERT_NO_FATAL_FAILURE(start_service(20000));
    const fs::path socket = env.root.run() / "vyrcore.sock";
    const pid_t engine = engine_pid(env.root);
    ASSERT_GT(engine, 0);
    ASSERT_TRUE(fs::exists(socket));
    fs::remove(socket);
    ASSERT_TRUE(fs::create_directory(socket));
    ASSERT_EQ(::kill(engine, SIGKILL), 0);
    const fs::path file = watched / "after_term.com";
    const int first = open_elsewhere(file);
    EXPECT_TRUE(first == 0 || first == kFailed + EPERM) << first;
    fs::remove(socket);
    ASSERT_TRUE(halvo::testing::eventually(
        [&] {
            const pid_t now = engine_pid(env.root);
            return now > 0 && now != engine && fs::is_socket(socket);
        },
        90s))
        << log();
    EXPECT_EQ(open_elsewhere(file), kFailed + EPERM) << log();
    // Refused again, or repaired away by then: never let through.
    const int later = open_elsewhere(file);
    EXPECT_TRUE(later == kFailed + EPERM || later == kFailed + ENOENT) << later;
}

// The verdict cache (the library vazavozer) in the running service: a verdict stays with
// the file it was reached for, across restarts, and nothing that changes the file keeps it.
class RootVerdictCacheServiceIntegration : public RootOnAccessServiceIntegration {
  protected:
    // Files the engine's trust list trusts (by their SHA-256), one per change made to them.
    const std::string trusted_body = pe_image("a tool the trust list knows");
    const std::vector<std::string> changes = {"kept", "same_size", "truncate", "chmod", "rename_over",
                                              "hard_link", "recreate"};

    fs::path trusted(const std::string& change, bool stopped) const {
        return watched / ((stopped ? "stopped_" : "running_") + change + ".exe");
    }

    void SetUp() override {
        HALVO_REQUIRE_ROOT();
        std::vector<NamespaceHolder::File> files{{"eicar.com", kEicar, 0644}};
        for (bool stopped : {false, true})
            for (const std::string& c : changes) files.push_back({trusted(c, stopped).filename().string(), trusted_body, 0644});
        holder.emplace(watched, files);
        ASSERT_EQ(holder->error, "");
        g_namespace = holder->ns();
        halvo::testing::set_env("HALVO_SENSOR_ROOTS", watched.c_str());
        ASSERT_NO_FATAL_FAILURE(trust_list(env, trusted_body));
        service_env::enable_text_log(env.root, 1);
        env.start_bus();
    }

    std::u16string win(const fs::path& p) const { return *host::trust::system_path_from_linux(p); }
    std::string narrow(const fs::path& p) const { return host::text::to_utf8(win(p)); }
    int count(const std::string& line) const {
        const std::string text = log();
        int n = 0;
        for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
        return n;
    }
    // How often the file was judged by a scanner (its trust scan comes first).
    int scans(const fs::path& p) const { return count("Performing direct trust scan on file '" + narrow(p) + "'"); }
    // Answered from a cache: the reputation module's (its final trusted answer: the trust
    // list's white file is 99) or the verdict cache.
    int cache_answers(const fs::path& p) const {
        return count("Rvn reputation for '" + narrow(p) + "' 99 [FromCache]") +
               count("trusting '" + narrow(p) + "' from kol_cache");
    }

    // Runs `change` in a child inside the namespace: 0 when it succeeded.
    static int in_namespace(const std::function<bool()>& change) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            join_namespace();
            ::_exit(change() ? 0 : kFailed + errno);
        }
        return result_of(halvo::testing::wait_child(pid, 30s));
    }
    static bool write_at(const fs::path& p, int flags, const std::string& bytes) {
        const int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC | flags);
        if (fd < 0) return false;
        const bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
        return ::close(fd) == 0 && ok;
    }
    // The change named `c` made to `p`.
    int change(const std::string& c, const fs::path& p) const {
        const std::string other = pe_image("a tool the trust list does not know");
        std::string same_size = trusted_body;
        same_size.back() ^= 1;
        if (c == "same_size") return in_namespace([&] { return write_at(p, 0, same_size); });
        if (c == "truncate") return in_namespace([&] { return ::truncate(p.c_str(), 100) == 0; });
        if (c == "chmod") return in_namespace([&] { return ::chmod(p.c_str(), 0600) == 0; });
        if (c == "rename_over") {
            const fs::path from = fs::path(p) += ".new";
            return in_namespace([&] { return write_at(from, O_CREAT, other) && ::rename(from.c_str(), p.c_str()) == 0; });
        }
        if (c == "hard_link") {
            const fs::path link = fs::path(p) += ".link";
            return in_namespace([&] { return ::link(p.c_str(), link.c_str()) == 0 && write_at(link, 0, same_size); });
        }
        if (c == "recreate")
            return in_namespace([&] { return ::unlink(p.c_str()) == 0 && write_at(p, O_CREAT | O_EXCL, trusted_body); });
        return 0;
    }
};

TEST_F(RootVerdictCacheServiceIntegration, AVerdictLastsUntilTheFileChangesAlsoAcrossRestarts) {
    ASSERT_NO_FATAL_FAILURE(start_service(20000));
    // Judged once: trusted by the trust list, and then answered without a scanner.
    for (bool stopped : {false, true}) {
        for (const std::string& c : changes) {
            const fs::path p = trusted(c, stopped);
            ASSERT_EQ(open_elsewhere(p), 0) << p;
            ASSERT_TRUE(halvo::testing::eventually([&] { return scans(p) == 1; }, 20s)) << p << log();
            ASSERT_EQ(open_elsewhere(p), 0) << p;
        }
    }
    EXPECT_EQ(open_elsewhere(eicar), kFailed + EPERM);
    for (const std::string& c : changes) EXPECT_EQ(scans(trusted(c, false)), 1) << c;

    // Changed while the service runs: judged again. Each file was marked in the sensor when
    // it was judged; a change of its mode alone leaves the kernel's mark, which the sensor
    // drops as it reads the change, so an open right after it may still pass on the mark.
    for (const std::string& c : changes) {
        if (c == "kept") continue;
        const fs::path p = trusted(c, false);
        ASSERT_EQ(change(c, p), 0) << c;
        EXPECT_TRUE(halvo::testing::eventually([&] { return open_elsewhere(p) == 0 && scans(p) == 2; }, 20s))
            << c << ": " << scans(p);
    }

    // Changed while the service is stopped: judged again after the restart; the others
    // are answered from the store file.
    ASSERT_EQ(stop_service(), std::optional<int>(0));
    for (const std::string& c : changes) {
        if (c != "kept") { ASSERT_EQ(change(c, trusted(c, true)), 0) << c; }
    }
    const int started = count("Started OAS component");
    ASSERT_NO_FATAL_FAILURE(start_service(20000));
    ASSERT_TRUE(halvo::testing::eventually([&] { return count("Started OAS component") > started; }, 120s)) << log();
    for (bool stopped : {false, true}) {
        const fs::path kept = trusted("kept", stopped);
        EXPECT_EQ(open_elsewhere(kept), 0);
        EXPECT_TRUE(halvo::testing::eventually([&] { return cache_answers(kept) >= 1; }, 20s)) << log();
        EXPECT_EQ(scans(kept), 1) << kept;
    }
    for (const std::string& c : changes) {
        if (c == "kept") continue;
        const fs::path p = trusted(c, true);
        EXPECT_EQ(open_elsewhere(p), 0) << c;
        EXPECT_TRUE(halvo::testing::eventually([&] { return scans(p) == 2; }, 20s)) << c << ": " << scans(p);
    }
    // A convicted file stays convicted (refused, or removed by its repair).
    expect_refused_or_repaired(eicar);
}

// Switched off: no library is loaded, the no-op cache answers, and every open is judged.
TEST_F(RootVerdictCacheServiceIntegration, SwitchedOffTheServiceRunsOnTheNoOpCache) {
    ASSERT_TRUE(halvo::yss_kol_settings_persistence().SetValue(u"vazavozer_caching_enabled",
                                                               halvo::setting_value::of_bool(false)));
    ASSERT_NO_FATAL_FAILURE(start_service(20000));
    EXPECT_TRUE(halvo::testing::eventually(
        [&] { return count("[cache] cache disabled -- using no-op impl") >= 1; }, 20s))
        << log();
    const fs::path p = trusted("kept", false);
    ASSERT_EQ(open_elsewhere(p), 0);
    ASSERT_TRUE(halvo::testing::eventually([&] { return scans(p) == 1; }, 20s)) << log();
    EXPECT_EQ(count("[cache] saved"), 0);
    EXPECT_EQ(cache_answers(p), 0);
    EXPECT_EQ(open_elsewhere(eicar), kFailed + EPERM);
}

// A program the engine's trust list names, run before anything opened it: Linux asks for
// the start before the open that maps the image, and the image's judgement must still end
// trusted (the reputation module's 99), not stay at the start's unknown.
class RootTrustedProgramIntegration : public RootOnAccessServiceIntegration {
  protected:
    const fs::path program = watched / "trusted-program";

    void SetUp() override {
        HALVO_REQUIRE_ROOT();
        const std::string body = read_all("/bin/true") + "a program the trust list knows";
        holder.emplace(watched, std::vector<NamespaceHolder::File>{{"trusted-program", body, 0755}});
        ASSERT_EQ(holder->error, "");
        g_namespace = holder->ns();
        halvo::testing::set_env("HALVO_SENSOR_ROOTS", watched.c_str());
        ASSERT_NO_FATAL_FAILURE(trust_list(env, body));
        service_env::enable_text_log(env.root, 1);
        env.start_bus();
    }
    std::string reputation_line(int reputation) const {
        return "Rvn reputation for '" + host::text::to_utf8(*host::trust::system_path_from_linux(program)) + "' " +
               std::to_string(reputation) + " [";
    }
};

TEST_F(RootTrustedProgramIntegration, ATrustedProgramRunBeforeItWasOpenedIsJudgedTrusted) {
    ASSERT_NO_FATAL_FAILURE(start_service(20000));
    ASSERT_EQ(execute_elsewhere(program), 0) << log();
    EXPECT_TRUE(halvo::testing::eventually([&] { return log().find(reputation_line(99)) != std::string::npos; }, 20s))
        << log();
    // Its next runs and opens go on as a trusted file's.
    EXPECT_EQ(execute_elsewhere(program), 0);
    EXPECT_EQ(open_elsewhere(program), 0);
}

// A user's folder swapped for a link to a root-only folder while the service judges a file
// in it: the repair acts on the file that was opened and judged, never on the one the link
// leads to. Each user folder t<N> holds its own EICAR file; root's, in a 0700 folder, has
// the same name and bytes of its own after the signature.
class RootOnAccessLinkSwapIntegration : public RootOnAccessServiceIntegration {
  protected:
    static constexpr int kTries = 20;
    const std::string root_bytes = std::string(kEicar) + "\nroot-only";
    const fs::path user_dir = watched / "u";
    const fs::path victim = watched / "private" / "eicar.com";

    void SetUp() override {
        HALVO_REQUIRE_ROOT();
        std::vector<NamespaceHolder::File> files{{"u/keep", "", 0644}, {"private/eicar.com", root_bytes, 0600}};
        for (int i = 0; i < kTries; ++i)
            files.push_back({"u/t" + std::to_string(i) + "/eicar.com", std::string(kEicar) + "\nusers-own", 0644});
        holder.emplace(watched, files);
        ASSERT_EQ(holder->error, "");
        ASSERT_EQ(::chmod(holder->inside(victim.parent_path()).c_str(), 0700), 0);
        g_namespace = holder->ns();
        halvo::testing::set_env("HALVO_SENSOR_ROOTS", watched.c_str());
        service_env::enable_text_log(env.root, 1);
        env.start_bus();
    }

    // Opens t<N>/eicar.com as uid 65534 from inside that folder (the private root above it
    // is closed to the user), so the open itself always reaches the user's own file.
    // Answers once the child is in the folder.
    static pid_t open_as_user(const fs::path& folder) {
        int in_folder[2];
        if (::pipe2(in_folder, O_CLOEXEC) != 0) return -1;
        const pid_t pid = ::fork();
        if (pid == 0) {
            join_namespace();
            if (::chdir(folder.c_str()) != 0) ::_exit(1);
            (void)!::write(in_folder[1], "c", 1);
            if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
            const int fd = ::open("eicar.com", O_RDONLY | O_CLOEXEC);
            ::_exit(fd >= 0 ? 0 : kFailed + errno);
        }
        ::close(in_folder[1]);
        char c;
        while (::read(in_folder[0], &c, 1) < 0 && errno == EINTR) {
        }
        ::close(in_folder[0]);
        return pid;
    }

    // Puts a link to root's folder where the user's folder t<N> was.
    void swap(int n) {
        const fs::path folder = holder->inside(user_dir / ("t" + std::to_string(n)));
        fs::rename(folder, folder.string() + ".old");
        fs::create_directory_symlink(victim.parent_path(), folder);
    }

    // Root's file is where it was, and no backup in the quarantine holds its bytes.
    void expect_root_file_untouched(const struct stat& before) {
        struct stat now {};
        ASSERT_EQ(::lstat(holder->inside(victim).c_str(), &now), 0) << "root's file was deleted\n" << log();
        EXPECT_EQ(now.st_ino, before.st_ino);
        EXPECT_EQ(now.st_size, before.st_size);
        std::error_code ec;
        for (auto& e : fs::recursive_directory_iterator(env.root.data() / "quarantine", ec))
            if (e.is_regular_file())
                EXPECT_EQ(read_all(e.path()).find("root-only"), std::string::npos) << e.path() << " holds root's bytes";
    }
};

TEST_F(RootOnAccessLinkSwapIntegration, TheRepairNeverFollowsAFolderSwappedForALink) {
    ASSERT_NO_FATAL_FAILURE(start_service(60000));
    struct stat before {};
    ASSERT_EQ(::lstat(holder->inside(victim).c_str(), &before), 0);

    // The swap while the engine is held: the judged file's repair comes after it.
    {
        FrozenEngine engine(env.root);
        ASSERT_TRUE(engine.frozen());
        const pid_t opener = open_as_user(user_dir / "t0");
        openers.push_back(opener);
        ASSERT_TRUE(halvo::testing::eventually(
            [&] { return log().find("waiting for scan result") != std::string::npos; }, 20s))
            << log();
        swap(0);
        engine.thaw();
        EXPECT_EQ(result_of(halvo::testing::wait_child(opener, 60s)), kFailed + EPERM);
        openers.clear();
    }
    ASSERT_TRUE(halvo::testing::eventually(
        [&] { return log().find("Finished repairing") != std::string::npos; }, 30s))
        << log();
    expect_root_file_untouched(before);

    // The race as a user would run it: the swap a few milliseconds after the open.
    for (int i = 1; i < kTries; ++i) {
        SCOPED_TRACE(i);
        const pid_t opener = open_as_user(user_dir / ("t" + std::to_string(i)));
        std::this_thread::sleep_for(std::chrono::milliseconds(i % 8));
        swap(i);
        const int r = result_of(halvo::testing::wait_child(opener, 60s));
        EXPECT_EQ(r, kFailed + EPERM) << log() << output();
    }
    // Every repair begun has ended.
    auto count = [&](const char* line) {
        const std::string l = log();
        int n = 0;
        for (auto at = l.find(line); at != std::string::npos; at = l.find(line, at + 1)) ++n;
        return n;
    };
    EXPECT_TRUE(halvo::testing::eventually(
        [&] { return count("Starting repair for") == count("Finished repairing"); }, 60s));
    expect_root_file_untouched(before);
}

}  // namespace on_access_service_test
