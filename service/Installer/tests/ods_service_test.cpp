// The on-demand scan end to end: the staging service with the real signature engine
// and the bus broker on a private root, a custom scan asked for with halvo-bus, its
// broadcasts heard with halvo-bus.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>

#include "service/Installer/tests/ods_bus_listen.h"
#include "service/Installer/tests/service_env.h"

namespace ods_service_test {
using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string eicar() { return service_env::kEicar; }

using ods_bus_listen::Broadcast;
using ods_bus_listen::scan_broadcasts;

std::string bus_tool() { return (halvo::testing::staging_install_dir() / "halvo-bus").string(); }

std::string json_path(const fs::path& p) {
    std::string out = "C:";
    for (char c : p.string()) out += c == '/' ? std::string("\\\\") : std::string(1, c);
    return out;
}

// The staging service with the real engine, its broker, and a listener on its answers
// and broadcasts.
struct RunningService {
    service_env::Installed env{halvo::testing::staging_install_dir()};
    std::unique_ptr<halvo::testing::ChildProcess> svc, listen;

    void start(int log_severity = 2) {
        env.start_bus();
        service_env::enable_text_log(env.root, log_severity);
        const std::string program = service_env::program();
        ASSERT_EQ(halvo::testing::run({program, "-i", program}).exit_code, 0);
        svc = std::make_unique<halvo::testing::ChildProcess>(std::vector<std::string>{program});
        ASSERT_TRUE(service_env::wait_running()) << svc->stderr_so_far();
        ASSERT_TRUE(halvo::testing::eventually(
            [&] { return service_env::all_logs(env.root.logs()).find("Started ODS component") != std::string::npos; },
            120s))
            << service_env::all_logs(env.root.logs()) << svc->stderr_so_far();
        listen = std::make_unique<halvo::testing::ChildProcess>(
            std::vector<std::string>{bus_tool(), "subscribe", "--pattern", "^core_(broadcast|response)$"});
        ASSERT_TRUE(listen->wait_for_output("ready", 20s)) << listen->stderr_so_far();
    }
    ~RunningService() {
        if (svc) {
            svc->signal(SIGTERM);
            EXPECT_EQ(svc->wait(60s).exit_code, 0);
        }
        if (listen) listen->signal(SIGTERM);
    }

    // One custom scan of `folder`, asked for by halvo-bus run through `as` (nothing: as
    // root); what the listener heard from the request on, once the scan ended.
    std::string scan(const fs::path& folder, std::vector<std::string> as = {}) {
        return heard_until_the_end(ask(folder, std::move(as)));
    }
    // Asks for the scan; where in the listener's output its answers begin.
    std::size_t ask(const fs::path& folder, std::vector<std::string> as = {}) {
        const std::size_t from = listen->stdout_so_far().size();
        const std::string request =
            "{\"sender_id\":\"ods-it\",\"payload\":{\"type\":3,\"location\":\"" + json_path(folder) + "\"}}";
        as.insert(as.end(), {bus_tool(), "publish", "kol.start_scan", request});
        auto sent = halvo::testing::run(as);
        EXPECT_EQ(sent.exit_code, 0) << sent.out << sent.err;
        return from;
    }
    std::string heard_until_the_end(std::size_t from) {
        auto ended = [&] {
            for (const auto& b : scan_broadcasts(listen->stdout_so_far().substr(from)))
                if (b.ends_scan()) return true;
            return false;
        };
        EXPECT_TRUE(halvo::testing::eventually(ended, 180s, 50ms))
            << listen->stdout_so_far() << service_env::all_logs(env.root.logs());
        // Anything sent after the end would show too.
        std::this_thread::sleep_for(1s);
        return listen->stdout_so_far().substr(from);
    }
};

}  // namespace ods_service_test

TEST(OdsServiceIntegration, ACustomScanOverTheBusCountsEveryFileAndEndsOnce) {
    using namespace ods_service_test;
    RunningService service;
    ASSERT_NO_FATAL_FAILURE(service.start());

    // EICAR, EICAR inside a zip and a clean tree.
    halvo::testing::TempDir dir;
    const fs::path scan = dir.path() / "scan";
    fs::create_directories(scan / "clean" / "deep");
    halvo::testing::write_file(scan / "eicar.com", eicar());
    halvo::testing::write_file(scan / "archive.zip", service_env::stored_zip("inner/eicar.txt", eicar()));
    int files = 2;
    for (int i = 0; i < 12; ++i, ++files)
        halvo::testing::write_file(scan / "clean" / (i % 2 ? "deep" : "") / ("f" + std::to_string(i) + ".txt"),
                                   "clean file " + std::to_string(i));

    const std::string heard = service.scan(scan);
    EXPECT_NE(heard.find("name=\"core_response\""), std::string::npos) << "the request is answered";
    auto all = scan_broadcasts(heard);
    int ends = 0, started = 0, infected = 0;
    const Broadcast* end = nullptr;
    for (const auto& b : all) {
        if (b.ends_scan()) {
            ++ends;
            end = &b;
        }
        if (b.type == u"scan_started") ++started;
        if (b.type == u"scan_infected") ++infected;
    }
    ASSERT_EQ(ends, 1) << heard;
    ASSERT_EQ(end->type, u"scan_finished") << heard;
    EXPECT_EQ(started, 1);
    EXPECT_EQ(end->numbers.at(u"scanned"), files) << heard;
    EXPECT_EQ(end->numbers.at(u"found"), 2) << heard;
    EXPECT_EQ(infected, 2);
    // Every broadcast of the scan but its start is counted, the end message included.
    EXPECT_EQ(end->numbers.at(u"scan_messages_sent"), static_cast<std::int64_t>(all.size()) - started) << heard;
}

// A user's scan lists and reads with that user's rights: a folder the user cannot list
// gives nothing, a file the user cannot read is counted but not convicted. Root's scan of
// the same tree reaches all of it.
// A user swaps a folder of the tree a root scan walks for a link to root's private folder
// after the walk listed the tree (the engine is held meanwhile, so the walk waits among
// the tree's files, which come before its folders): the walk never enters root's folder,
// and root's EICAR file there is neither reported nor removed.
TEST(RootOdsServiceIntegration, AFolderSwappedForALinkDuringTheWalkLeadsNowhere) {
    HALVO_REQUIRE_ROOT();
    using namespace ods_service_test;
    RunningService service;
    ASSERT_NO_FATAL_FAILURE(service.start(1));  // each file handed on is logged
    halvo::testing::TempDir dir;
    const fs::path tree = dir.path() / "tree", secret = dir.path() / "secret";
    fs::create_directories(tree / "sub");
    fs::create_directories(secret);
    // More files than a scan has in flight at once: a held engine holds the walk here.
    for (int i = 0; i < 40; ++i) halvo::testing::write_file(tree / ("f" + std::to_string(i) + ".txt"), "clean");
    halvo::testing::write_file(tree / "sub" / "clean.txt", "clean");
    halvo::testing::write_file(secret / "eicar.com", eicar());
    fs::permissions(secret, fs::perms::owner_all);
    fs::permissions(secret / "eicar.com", fs::perms::owner_read | fs::perms::owner_write);
    // The first scan starts the engine, and shows the tree as it is.
    auto end_of = [](const std::string& heard) {
        for (const auto& b : scan_broadcasts(heard))
            if (b.ends_scan()) return b;
        return Broadcast{};
    };
    const std::string before = service.scan(tree);
    ASSERT_EQ(end_of(before).type, u"scan_finished") << before;
    ASSERT_EQ(end_of(before).numbers[u"scanned"], 41) << before;

    const auto logs = [&] { return service_env::all_logs(service.env.root.logs()); };
    const auto asked = [&] {
        const std::string l = logs();
        int n = 0;
        for (auto at = l.find("About to scan file"); at != std::string::npos; at = l.find("About to scan file", at + 1))
            ++n;
        return n;
    };
    std::size_t from = 0;
    {
        service_env::FrozenEngine engine(service.env.root);
        ASSERT_TRUE(engine.frozen());
        const int earlier = asked();
        from = service.ask(tree);
        ASSERT_TRUE(halvo::testing::eventually([&] { return asked() > earlier; }, 60s)) << logs();
        fs::rename(tree / "sub", dir.path() / "sub.away");
        fs::create_symlink(secret, tree / "sub");
    }
    const std::string heard = service.heard_until_the_end(from);
    Broadcast end = end_of(heard);
    EXPECT_EQ(end.type, u"scan_finished") << heard;
    EXPECT_EQ(end.numbers[u"found"], 0) << heard;
    EXPECT_EQ(end.numbers[u"scanned"], 40) << heard;
    EXPECT_EQ(heard.find("eicar.com"), std::string::npos) << heard;
    EXPECT_EQ(halvo::testing::read_file(secret / "eicar.com"), eicar());
}

TEST(RootOdsServiceIntegration, AUsersScanReadsOnlyWhatTheUserMay) {
    HALVO_REQUIRE_ROOT();
    using namespace ods_service_test;
    if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv is not installed";
    RunningService service;
    ASSERT_NO_FATAL_FAILURE(service.start());
    // The user reaches the broker's socket and the scanned tree.
    for (const fs::path& p : {service.env.root.root(), service.env.root.run().parent_path(), service.env.root.run()})
        fs::permissions(p, fs::perms(0755));
    halvo::testing::TempDir dir;
    fs::permissions(dir.path(), fs::perms(0755));
    const fs::path scan = dir.path() / "scan";
    fs::create_directories(scan / "locked");
    halvo::testing::write_file(scan / "eicar.com", eicar());
    halvo::testing::write_file(scan / "secret.com", eicar());
    halvo::testing::write_file(scan / "clean.txt", "clean");
    halvo::testing::write_file(scan / "locked" / "eicar.com", eicar());
    fs::permissions(scan, fs::perms(0755));
    for (const char* name : {"eicar.com", "clean.txt"}) fs::permissions(scan / name, fs::perms(0644));
    fs::permissions(scan / "secret.com", fs::perms(0600));
    fs::permissions(scan / "locked", fs::perms(0700));

    auto end_of = [](const std::string& heard) {
        for (const auto& b : scan_broadcasts(heard))
            if (b.ends_scan()) return b;
        return Broadcast{};
    };
    const std::string as_user = service.scan(scan, {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                                    "--clear-groups"});
    Broadcast end = end_of(as_user);
    ASSERT_EQ(end.type, u"scan_finished") << as_user;
    EXPECT_EQ(end.numbers[u"scanned"], 3) << as_user;
    EXPECT_EQ(end.numbers[u"found"], 1) << "the user cannot read secret.com\n" << as_user;

    const std::string as_root = service.scan(scan);
    end = end_of(as_root);
    ASSERT_EQ(end.type, u"scan_finished") << as_root;
    EXPECT_EQ(end.numbers[u"scanned"], 4) << as_root;
    EXPECT_EQ(end.numbers[u"found"], 3) << as_root;
}
