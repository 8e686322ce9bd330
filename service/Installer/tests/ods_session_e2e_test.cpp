// The on-demand scan server's sessions end to end: the staging service with the real
// engine, its broker and the suite's history library and infection-map server on a
// private root; a client process of root and of another user drives its login session's
// scans over a tree of EICAR, zipped EICAR, clean and root-only files.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "host/obmap/obmap.h"
#include "host/paths/paths.h"
#include "host/qoblog/qoblog.h"
#include "service/Installer/tests/service_env.h"
#include "service/ods_com/tests/ods_test_root.h"

namespace ods_session_e2e_test {
using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string eicar() { return service_env::kEicar; }

std::string win(const fs::path& p) { return host::text::to_utf8(*host::trust::system_path_from_linux(p)); }

std::string value(const std::string& out, const std::string& name) {
    auto at = ("\n" + out).find("\n" + name + "=");
    if (at == std::string::npos) return {};
    at += name.size() + 1;
    return out.substr(at, out.find('\n', at) - at);
}

// The client in a login session of its own, as `as` (root when null).
std::vector<std::string> client_argv(const char* as, std::vector<std::string> args) {
    std::vector<std::string> argv{HALVO_ODS_TEST_CLIENT, "--login", "1000"};
    if (as) argv.insert(argv.end(), {"--as", as});
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// The progress numbers a client saw go only forward: 17, 1, then scanning and detections
// (each with the collection again), then the end.
bool in_order(const std::string& seen) {
    const std::map<std::string, int> phase{{"65536", 0}, {"17", 1}, {"1", 2}, {"2", 3}, {"3", 3}, {"4", 4}};
    int at = 0;
    std::string last;
    for (std::size_t from = 0; from <= seen.size();) {
        std::size_t comma = seen.find(',', from);
        if (comma == std::string::npos) comma = seen.size();
        last = seen.substr(from, comma - from);
        const auto p = phase.find(last);
        if (p == phase.end()) return false;
        // Each detection hands the collection again: a 1 after scanning began.
        const int here = last == "1" && at >= 3 ? 3 : p->second;
        if (here < at) return false;
        at = here;
        from = comma + 1;
    }
    return last == "4";
}

struct Records {
    std::vector<std::uint32_t> history;  // types, in order
    std::size_t reports = 0, first_records = 0;
    std::vector<std::u16string> detected_files;
};
Records records() {
    Records r;
    std::vector<host::qoblog::entry> entries;
    std::string error;
    host::qoblog::read_history(host::qoblog::history_file(host::paths::data_dir()), entries, error);
    for (const auto& e : entries) {
        r.history.push_back(e.type);
        if (e.type == 14 || e.type == 19) r.detected_files.push_back(e.detection_record.file_name.value_or(u""));
    }
    std::vector<host::obmap::report> reports;
    host::obmap::read_reports(host::obmap::report_file(host::paths::data_dir()), reports);
    r.reports = reports.size();
    for (const auto& report : reports)
        for (const auto& [name, text] : report.pairs) r.first_records += name == u"seq_num" && text == u"1";
    return r;
}
std::size_t count(const std::vector<std::uint32_t>& v, std::uint32_t type) {
    return static_cast<std::size_t>(std::count(v.begin(), v.end(), type));
}

TEST(RootOdsSessionIntegration, ClientsDriveTheirSessionsAndEachCloseIsReportedOnce) {
    HALVO_REQUIRE_ROOT();
    service_env::Installed env{halvo::testing::staging_install_dir()};
    env.start_bus();
    service_env::enable_text_log(env.root, 1);  // the session's progress lines
    // The suite's history library and infection-map server, as its installer leaves them;
    // QVOBODSLib registered: sessions go out as IDispatch.
    service_env::set_string(u"SOFTWARE\\Tarvex\\Orbelt\\InstallSettings", u"Install Dir 64",
                            *host::trust::system_path_from_linux(halvo::testing::staging_install_dir()));
    ASSERT_EQ(host::obmap::register_obmap(
                  *host::trust::system_path_from_linux(halvo::testing::staging_install_dir() / "libobmap.so")),
              S_OK);
    ASSERT_EQ(ods_test::register_qvobodslib(), S_OK);
    const std::string program = service_env::program();
    ASSERT_EQ(halvo::testing::run({program, "-i", program}).exit_code, 0);
    ods_test::share_run_dir(env.root);
    halvo::testing::ChildProcess svc({program});
    ASSERT_TRUE(service_env::wait_running()) << svc.stderr_so_far();
    ASSERT_TRUE(halvo::testing::eventually(
        [&] { return service_env::all_logs(env.root.logs()).find("Started ODS component") != std::string::npos; }, 120s))
        << service_env::all_logs(env.root.logs());
    halvo::testing::ChildProcess released(
        {(halvo::testing::staging_install_dir() / "halvo-bus").string(), "subscribe", "--pattern",
         "^Core\\.Antivirus\\.SessionReleased$"});
    ASSERT_TRUE(released.wait_for_output("ready", 20s)) << released.stderr_so_far();
    const auto released_count = [&] {
        const std::string out = released.stdout_so_far();
        std::size_t n = 0;
        for (std::size_t at = out.find("Core.Antivirus.SessionReleased"); at != std::string::npos;
             at = out.find("Core.Antivirus.SessionReleased", at + 1))
            ++n;
        return n;
    };

    // A tree of each scan: every user may read it but the root-only file. The service deals
    // with what a scan finds, so each scan gets a tree of its own.
    const auto make_tree = [&](const fs::path& tree) {
        fs::create_directories(tree);
        for (fs::path p = tree; p != env.root.root(); p = p.parent_path()) chmod(p.c_str(), 0755);
        halvo::testing::write_file(tree / "eicar.com", eicar());
        halvo::testing::write_file(tree / "archive.zip", service_env::stored_zip("inner/eicar.txt", eicar()));
        for (int i = 0; i < 3; ++i) halvo::testing::write_file(tree / ("clean" + std::to_string(i) + ".txt"), "clean");
        halvo::testing::write_file(tree / "root-only.com", eicar());
        for (const auto& e : fs::directory_iterator(tree)) chmod(e.path().c_str(), 0644);
        chmod((tree / "root-only.com").c_str(), 0600);
        return tree;
    };
    struct Case {
        const char* as;
        const char* found;
        bool reads_root_only;
    } cases[] = {{nullptr, "3", true}, {"65534", "2", false}};
    std::size_t sessions = 0;
    for (const auto& c : cases) {
        const Records before = records();
        const fs::path trees = env.root.root() / (c.as ? "user" : "root");
        const fs::path tree = make_tree(trees / "custom"), rc = make_tree(trees / "rc");
        auto r = halvo::testing::run(client_argv(c.as, {"drive", win(tree), win(make_tree(trees / "sync")),
                                                        win(rc / "eicar.com"), win(rc / "archive.zip"),
                                                        win(rc / "clean0.txt")}),
                                     {}, 300s);
        const std::string out = r.out + r.err;
        SCOPED_TRACE(std::string("as ") + (c.as ? c.as : "root") + ":\n" + out);
        ASSERT_EQ(r.exit_code, 0);
        EXPECT_TRUE(in_order(value(out, "PROGRESS")));
        EXPECT_TRUE(in_order(value(out, "RC_PROGRESS")));
        // The custom scan, its synchronous repeat and the right-click scan of three paths.
        const std::string custom = out.substr(0, out.find("SYNC="));
        EXPECT_EQ(value(custom, "FOUND"), c.found);
        EXPECT_EQ(value(custom, "SCANNED"), "6");
        EXPECT_NE(value(custom, "DETECTED").find("eicar.com"), std::string::npos);
        EXPECT_NE(value(custom, "DETECTED").find("archive.zip"), std::string::npos);
        EXPECT_EQ(value(custom, "DETECTED").find("root-only.com") != std::string::npos, c.reads_root_only);
        EXPECT_EQ(value(out, "SYNC"), "0x00000000");
        EXPECT_EQ(value(out, "SYNC_FOUND"), c.found);
        const std::string right_click = out.substr(out.find("RC_PROGRESS="));
        EXPECT_EQ(value(right_click, "FOUND"), "2");
        EXPECT_EQ(value(right_click, "SCANNED"), "3");
        EXPECT_EQ(value(out, "CLOSE"), "0x00000000");

        // Each session made said once that it was released; each of the three scans left
        // its detections, statistics and summary in the history and one infection-map
        // report (records numbered from 1), written after the close returned.
        sessions += std::stoul(value(out, "SESSIONS"));
        EXPECT_TRUE(halvo::testing::eventually([&] { return released_count() == sessions; }, 30s))
            << released.stdout_so_far();
        Records after;
        EXPECT_TRUE(halvo::testing::eventually(
            [&] {
                after = records();
                return count(after.history, 0x10000002u) == count(before.history, 0x10000002u) + 3;
            },
            30s));
        EXPECT_EQ(count(after.history, 0x10000000u), count(before.history, 0x10000000u) + 3);
        EXPECT_GT(count(after.history, 14u), count(before.history, 14u));
        EXPECT_GT(count(after.history, 19u), count(before.history, 19u));
        EXPECT_EQ(after.first_records, before.first_records + 3);
        const bool root_only_logged =
            std::count_if(after.detected_files.begin() + static_cast<long>(before.detected_files.size()),
                          after.detected_files.end(),
                          [](const std::u16string& f) { return f.find(u"root-only.com") != std::u16string::npos; }) > 0;
        EXPECT_EQ(root_only_logged, c.reads_root_only);
    }
    // Every session the server made went through its notifications in order.
    service_env::expect_in_order(service_env::all_logs(env.root.logs()),
                                 {"+OnScanProgress : '17'", "+OnScanProgress : '1'", "+OnScanProgress : '3'",
                                  "+OnScanProgress : '4'", "Started OnCloseSession(..)"});

    // A user's scan paused, resumed and stopped while the engine is held in its first file;
    // it ends once the engine goes on.
    {
        service_env::FrozenEngine frozen(env.root);
        ASSERT_TRUE(frozen.frozen());
        halvo::testing::ChildProcess control(
            client_argv("65534", {"control", win(make_tree(env.root.root() / "control"))}));
        ASSERT_TRUE(control.wait_for_output("STOP_ASKED", 120s)) << control.stdout_so_far() << control.stderr_so_far();
        frozen.thaw();
        auto r = control.wait(180s);
        const std::string out = r.out + r.err;
        SCOPED_TRACE(out);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(value(out, "PAUSE"), "0x00000000");
        EXPECT_EQ(value(out, "PAUSED"), "1");
        EXPECT_EQ(value(out, "PAUSING"), "1");
        EXPECT_EQ(value(out, "RESUME"), "0x00000000");
        EXPECT_EQ(value(out, "RESUMED"), "1");
        EXPECT_EQ(value(out, "STOP"), "0x00000000");
        EXPECT_EQ(value(out, "ENDED"), "4");
        sessions += std::stoul(value(out, "SESSIONS").empty() ? "0" : value(out, "SESSIONS"));
    }
    EXPECT_TRUE(halvo::testing::eventually([&] { return released_count() == sessions; }, 30s))
        << released.stdout_so_far();

    svc.signal(SIGTERM);
    EXPECT_EQ(svc.wait(60s).exit_code, 0);
    EXPECT_EQ(released_count(), sessions) << "nothing more at the service's stop";
    released.signal(SIGTERM);
}

}  // namespace ods_session_e2e_test
