#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "host/fs/fd.h"
#include "host/registry/registry.h"
#include "host/trust/system_path.h"
#include "service/Utils/orq_config.h"
#include "service/ComponentManager/tests/kol_test_support.h"
#include "service/ondemandscan/tests/ods_test_support.h"
#include "testing/netns.h"
#include "testing/testing.h"

namespace ods_engine_test {
using namespace ods_test_support;
namespace fs = std::filesystem;

struct Engine {
    std::shared_ptr<FakeBus> bus = std::make_shared<FakeBus>();
    FakeQueue* queue = nullptr;
    halvo::COnDemandScan component;
    explicit Engine(std::chrono::milliseconds stop_wait = {}) {
        auto q = std::make_unique<FakeQueue>();
        queue = q.get();
        halvo::CODSEngine::parts parts;
        parts.queue = std::move(q);
        parts.texts = std::make_unique<FixedTexts>();
        parts.stop_wait = stop_wait;
        EXPECT_TRUE(component.initialize_with(std::shared_ptr<halvo::IMessageBusPublisher>(bus, bus.get()),
                                              std::shared_ptr<halvo::IMessageBusSubscriber>(bus, bus.get()),
                                              std::move(parts)));
    }
    ~Engine() { component.Shutdown(); }
    halvo::CODSEngine& engine() { return *component.engine(); }
    void start_scan(std::int32_t type, const std::u16string& location, const std::u16string& extra = u"") {
        std::u16string escaped;
        for (char16_t c : location) {
            if (c == u'\\') escaped += u'\\';
            escaped += c;
        }
        bus->deliver(u"kol.start_scan", u"{\"sender_id\":\"t\",\"payload\":{\"type\":" +
                                            host::text::to_utf16(std::to_string(type)) + u",\"location\":\"" + escaped +
                                            u"\"" + extra + u"}}");
    }
    // Waits for the run to end and gives its one end message ("scan_finished",
    // "scan_stopped" or "scan_cancelled"); none when there is not exactly one.
    std::optional<Message> end_of_scan() {
        auto ends = [&] {
            std::vector<Message> out;
            for (auto& m : bus->broadcasts())
                if (m.type() == u"scan_finished" || m.type() == u"scan_stopped" || m.type() == u"scan_cancelled")
                    out.push_back(m);
            return out;
        };
        if (!halvo::testing::eventually([&] { return !ends().empty(); }, std::chrono::seconds(20))) return std::nullopt;
        EXPECT_TRUE(halvo::testing::eventually([&] { return engine().state() == halvo::ods_idle; }));
        auto all = ends();
        if (all.size() != 1) return std::nullopt;
        return all[0];
    }
    std::vector<std::int64_t> results() {
        std::vector<std::int64_t> out;
        for (auto& r : bus->responses()) out.push_back(r.payload_int(u"result"));
        return out;
    }
};

std::u16string json_escaped(const std::u16string& text) {
    std::u16string out;
    for (char16_t c : text) {
        if (c == u'\\') out += u'\\';
        out += c;
    }
    return out;
}

// EICAR at the top and in a folder, a clean tree, an excluded folder, a link loop and a
// folder nobody may read.
struct Fixture {
    halvo::testing::TempDir dir;
    fs::path root = dir.path() / "scan";
    int files = 0, detections = 0;
    Fixture() {
        fs::create_directories(root / "clean" / "deep" / "deeper");
        fs::create_directories(root / "excluded");
        fs::create_directories(root / "locked");
        add(root / "eicar.com", eicar(), true);
        add(root / "clean" / "deep" / "eicar.txt", eicar(), true);
        for (int i = 0; i < 20; ++i) add(root / "clean" / ("f" + std::to_string(i)), "clean " + std::to_string(i), false);
        add(root / "clean" / "deep" / "deeper" / "z", "z", false);
        halvo::testing::write_file(root / "excluded" / "eicar.com", eicar());
        add(root / "locked" / "l", "l", false);
        fs::create_symlink(root, root / "clean" / "loop");
        ::chmod((root / "locked").c_str(), 0);
    }
    ~Fixture() { ::chmod((root / "locked").c_str(), 0700); }
    void add(const fs::path& p, const std::string& content, bool detected) {
        halvo::testing::write_file(p, content);
        ++files;
        if (detected) ++detections;
    }
};
// The fixture's folder as the only fixed drive, C:, while it lives.
struct DriveC {
    explicit DriveC(const fs::path& root) {
        host::path::DriveMap map;
        EXPECT_TRUE(map.set(u'C', root.string()));
        host::path::set_drive_map(map);
    }
    ~DriveC() { host::path::set_drive_map_source({}); }
};
}  // namespace ods_engine_test

// A quick scan is the rootkit scan and then the background scan, which it waits for.
TEST(OdsEngine, AQuickScanRunsTheRootkitScanAndThenTheBackgroundScan) {
    using namespace ods_engine_test;
    Engine e;
    ASSERT_EQ(e.component.Start(), 0u);
    e.bus->deliver(u"kol.start_scan", u"{\"sender_id\":\"q\",\"payload\":{\"type\":1}}");
    EXPECT_TRUE(halvo::testing::eventually(
        [&] { return e.queue->background_actions.load() == 1 && e.engine().state() == halvo::ods_idle; }));
    EXPECT_EQ(e.queue->rootkit_starts.load(), 1);
    const auto responses = e.bus->responses();
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].payload_int(u"result"), 0);

    // A background scan the queue does not take ends the quick scan.
    e.queue->refuse_background = true;
    e.bus->deliver(u"kol.start_scan", u"{\"sender_id\":\"q\",\"payload\":{\"type\":1}}");
    EXPECT_TRUE(halvo::testing::eventually(
        [&] { return e.queue->background_actions.load() == 2 && e.engine().state() == halvo::ods_idle; }));
}

// A stop of a quick scan cancels its background scan. The cancel can overtake the launch
// in the scan queue, so the quick scan is over only when the launch comes back: until
// then it is stopping, and no other scan starts.
TEST(OdsEngine, AStoppedQuickScanEndsWhenItsBackgroundScanHasEnded) {
    using namespace ods_engine_test;
    kol_test_support::LogCapture log;
    Engine e;
    ASSERT_EQ(e.component.Start(), 0u);
    e.queue->hold_background = true;
    e.bus->deliver(u"kol.start_scan", u"{\"sender_id\":\"q\",\"payload\":{\"type\":1}}");
    ASSERT_TRUE(halvo::testing::eventually([&] { return e.queue->background_actions.load() == 1; }));
    e.bus->deliver(u"kol.stop_scan", u"{\"sender_id\":\"s\"}");
    ASSERT_TRUE(halvo::testing::eventually([&] { return log.count(3, u"Waiting for the background scan to end") == 1; }));
    EXPECT_EQ(e.queue->background_actions.load(), 2) << "launch and cancel";
    EXPECT_EQ(e.engine().state(), halvo::ods_stopping);
    e.bus->clear();
    e.bus->deliver(u"kol.start_scan", u"{\"sender_id\":\"n\",\"payload\":{\"type\":1}}");
    EXPECT_EQ(e.results(), std::vector<std::int64_t>{1}) << "the background scan still runs";

    e.queue->finish_background();
    EXPECT_TRUE(halvo::testing::eventually([&] { return e.engine().state() == halvo::ods_idle; }));
    EXPECT_EQ(log.count(3, u"QuickScan canceled by user"), 1);
}

// A quick or scheduled scan a user asks for runs as that user in both its phases: the
// rootkit scan and the background scan are handed to the scan queue by a thread acting
// as the user (the queue runs them so). Root's runs as the service.
TEST(OdsEngine, AUsersQuickScanHandsBothPhasesOnAsThatUser) {
    using namespace ods_engine_test;
    host::bus::SenderIdentity user;
    user.uid = halvo::testing::is_root() ? 65534 : ::geteuid();
    user.gid = halvo::testing::is_root() ? 65534 : ::getegid();
    user.pid = 4545;
    // The virus-scan module relays users' requests as the service it is.
    host::bus::SenderIdentity module = FakeBus::root();
    module.pid = 4646;
    module.flags |= host::bus::kSenderService;
    std::snprintf(module.service_name, sizeof module.service_name, "%s", "OrqMod");
    const std::u16string relayed = u",\"callingpid\":4545,\"callinguid\":" + host::text::to_utf16(std::to_string(user.uid)) +
                                   u",\"callinggid\":" + host::text::to_utf16(std::to_string(user.gid)) +
                                   u",\"callingsession\":0";
    struct Case {
        const char* name;
        std::int32_t kind;
        std::optional<host::bus::SenderIdentity> sender;
        std::int64_t expected;
        std::u16string extra = u"";
    };
    const Case cases[] = {
        {"a user's quick scan", 1, user, static_cast<std::int64_t>(user.uid)},
        {"a user's scheduled scan", 8, user, static_cast<std::int64_t>(user.uid)},
        {"root's quick scan", 1, FakeBus::root(), -1},
        {"a user's quick scan the module relays", 1, module, static_cast<std::int64_t>(user.uid), relayed},
        {"root's quick scan the module relays", 1, module, -1, u",\"callingpid\":1,\"callinguid\":0,\"callinggid\":0"},
        {"a user naming root is not believed", 1, user, static_cast<std::int64_t>(user.uid),
         u",\"callinguid\":0,\"callinggid\":0"},
        {"nor is root's tool naming a user", 1, FakeBus::root(), -1, relayed},
    };
    Engine e;
    ASSERT_EQ(e.component.Start(), 0u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int launches = e.queue->background_actions.load();
        e.bus->deliver(u"kol.start_scan",
                       u"{\"sender_id\":\"q\",\"payload\":{\"type\":" + host::text::to_utf16(std::to_string(c.kind)) +
                           c.extra + u"}}",
                       c.sender);
        ASSERT_TRUE(halvo::testing::eventually([&] {
            return e.queue->background_actions.load() == launches + 1 && e.engine().state() == halvo::ods_idle;
        }));
        EXPECT_EQ(e.queue->rootkit_user.load(), c.expected);
        EXPECT_EQ(e.queue->launch_user.load(), c.expected);
        EXPECT_FALSE(host::process::thread_impersonation()) << "the test thread is untouched";
    }
}

TEST(OdsEngine, RequestsAreAnsweredAsTheStateAllows) {
    using namespace ods_engine_test;
    Engine e;
    e.bus->deliver(u"kol.start_scan", u"{\"sender_id\":\"t\",\"payload\":{\"type\":3}}");
    ASSERT_EQ(e.results(), std::vector<std::int64_t>{1}) << "a start before Start is refused";
    e.bus->clear();
    ASSERT_EQ(e.component.Start(), 0u);
    for (const char16_t* topic : {u"kol.start_scan", u"kol.stop_scan", u"kol.pause_scan", u"kol.resume_scan",
                                  u"kol.toggle_removable_drive_scan", u"kol.ods_state", u"kol.modify_scan_exclusions",
                                  u"kol.toggle_remember_drive_scan", u"kol.set_scan_parameters",
                                  u"kol.get_scan_parameters"})
        EXPECT_TRUE(e.bus->subscribed(topic));
    EXPECT_FALSE(e.bus->subscribed(u"kol.get_scan_results"));

    e.bus->deliver(u"kol.pause_scan", u"{\"sender_id\":\"p\"}");
    e.bus->deliver(u"kol.ods_state", u"{\"sender_id\":\"s\"}");
    e.bus->deliver(u"kol.stop_scan", u"{\"sender_id\":\"x\"}");
    e.bus->deliver(u"kol.start_scan", u"{\"sender_id\":\"r\",\"payload\":{\"type\":2}}");  // no removable drive known
    auto responses = e.bus->responses();
    ASSERT_EQ(responses.size(), 3u) << "every request with a sender id is answered";
    EXPECT_EQ(responses[0].field(u"sender_id"), u"p");
    EXPECT_EQ(responses[0].payload_int(u"result"), 1) << "pause while idle";
    EXPECT_EQ(responses[1].payload_int(u"result"), 0) << "idle state";
    EXPECT_EQ(responses[2].field(u"sender_id"), u"r");
    EXPECT_EQ(responses[2].payload_int(u"result"), 1) << "no removable drive to scan";
    EXPECT_EQ(e.engine().state(), halvo::ods_idle);

    e.bus->clear();
    e.bus->deliver(u"kol.set_scan_parameters", u"{\"sender_id\":\"s\",\"payload\":{\"shutdown_on_complete\":true}}");
    e.bus->deliver(u"kol.set_scan_parameters", u"{\"payload\":{\"shutdown_on_complete\":true}}");
    e.bus->deliver(u"kol.get_scan_parameters", u"");
    auto b = e.bus->broadcasts();
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[0].type(), u"set_scan_parameters");
    EXPECT_EQ(b[0].field(u"payload"), u"{\"shutdown_on_complete\":true}");
    EXPECT_EQ(b[1].field(u"payload"), u"{}");
}

TEST(OdsEngine, CustomScanOfAMixedTreeCountsEveryFileAndEndsOnce) {
    using namespace ods_engine_test;
    Fixture fx;
    Engine e;
    ASSERT_EQ(e.component.Start(), 0u);
    e.start_scan(3, win(fx.root), u",\"excludefolder\":\"" + [&] {
        std::u16string s, w = win(fx.root / "excluded");
        for (char16_t c : w) {
            if (c == u'\\') s += u'\\';
            s += c;
        }
        return s;
    }() + u"\"");
    ASSERT_TRUE(e.bus->wait_for_broadcast(u"scan_finished"));
    ASSERT_TRUE(halvo::testing::eventually([&] { return e.engine().state() == halvo::ods_idle; }));
    EXPECT_EQ(e.results(), std::vector<std::int64_t>{0});
    auto all = e.bus->broadcasts();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.front().type(), u"scan_started");
    auto end = e.bus->broadcasts(u"scan_finished");
    ASSERT_EQ(end.size(), 1u);
    // Root reads the locked folder; another user counts one file fewer.
    const int expected = halvo::testing::is_root() ? fx.files : fx.files - 1;
    EXPECT_EQ(end[0].payload_int(u"scanned"), expected);
    EXPECT_EQ(e.queue->files.load(), expected);
    EXPECT_EQ(e.queue->files_by_descriptor.load(), expected) << "each file goes as the descriptor the walk opened";
    EXPECT_EQ(end[0].payload_int(u"found"), fx.detections);
    EXPECT_EQ(e.bus->broadcasts(u"scan_infected").size(), static_cast<std::size_t>(fx.detections));
    EXPECT_EQ(end[0].payload_int(u"scan_messages_sent"), static_cast<std::int64_t>(all.size() - 1))
        << "every broadcast but scan_started is counted";
    EXPECT_EQ(e.queue->rootkit_starts.load(), 0) << "custom scans run no rootkit scan";
}

TEST(OdsEngine, PauseResumeAndStopReachARunningScan) {
    using namespace ods_engine_test;
    kol_test_support::LogCapture log;
    Fixture fx;
    Engine e;
    ASSERT_EQ(e.component.Start(), 0u);
    e.queue->hold();
    e.engine().SetMaxThreads(2);
    e.start_scan(3, win(fx.root));
    ASSERT_TRUE(halvo::testing::eventually([&] { return e.queue->files.load() >= 1; }));
    e.bus->deliver(u"kol.pause_scan", u"{\"sender_id\":\"p\"}");
    ASSERT_TRUE(e.bus->wait_for_broadcast(u"scan_paused"));
    // A paused scan is not paused again.
    e.bus->clear();
    e.bus->deliver(u"kol.pause_scan", u"{\"sender_id\":\"p1\"}");
    EXPECT_EQ(e.results(), std::vector<std::int64_t>{1});
    e.bus->deliver(u"kol.resume_scan", u"{\"sender_id\":\"r\"}");
    e.bus->deliver(u"kol.pause_scan", u"{\"sender_id\":\"p2\"}");
    e.bus->deliver(u"kol.stop_scan", u"{\"sender_id\":\"s\"}");
    ASSERT_TRUE(halvo::testing::eventually([&] { return log.count(3, u"Scan canceled") == 1; }));
    e.queue->release();
    ASSERT_TRUE(e.bus->wait_for_broadcast(u"scan_cancelled"));
    ASSERT_TRUE(halvo::testing::eventually([&] { return e.engine().state() == halvo::ods_idle; }));
    EXPECT_TRUE(e.bus->broadcasts(u"scan_finished").empty());
    // The stop ends the walk: past the two files in flight, only the one that was already
    // waiting for a worker is handed on.
    EXPECT_LE(e.queue->files.load(), 3);
    EXPECT_EQ(e.bus->broadcasts(u"scan_cancelled").at(0).payload_int(u"scanned"), e.queue->files.load());
}

TEST(OdsEngine, KindsWithoutARunAreRefusedAndTheServiceStopEndsAScan) {
    using namespace ods_engine_test;
    Engine e;
    ASSERT_EQ(e.component.Start(), 0u);
    e.start_scan(6, u"C:\\");
    EXPECT_EQ(e.results(), std::vector<std::int64_t>{1});
    EXPECT_TRUE(e.bus->broadcasts(u"scan_started").empty());
    e.bus->clear();

    Fixture fx;
    e.queue->hold();
    ASSERT_TRUE(halvo::testing::eventually([&] { return e.engine().state() == halvo::ods_idle; }));
    e.start_scan(3, win(fx.root));
    ASSERT_TRUE(halvo::testing::eventually([&] { return e.queue->files.load() >= 1; }));
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        e.queue->release();
    });
    e.component.Shutdown();
    release.join();
    EXPECT_FALSE(e.bus->subscribed(u"kol.start_scan"));
}

TEST(OdsEngine, FullScanWalksTheFixedDrivesAfterItsRootkitScan) {
    using namespace ods_engine_test;
    Fixture fx;
    DriveC drive(fx.root);
    Engine e;
    ASSERT_EQ(e.component.Start(), 0u);
    e.start_scan(0, u"", u",\"excludefolder\":\"C:\\\\excluded\"");
    ASSERT_TRUE(e.bus->wait_for_broadcast(u"scan_finished"));
    ASSERT_TRUE(halvo::testing::eventually([&] { return e.engine().state() == halvo::ods_idle; }));
    EXPECT_EQ(e.queue->rootkit_starts.load(), 1);
    auto progress = e.bus->broadcasts(u"scan_progress");
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front().payload_text(u"current_item"), u"text 2006") << "the rootkit scan's start";
    const int expected = halvo::testing::is_root() ? fx.files : fx.files - 1;
    auto end = e.bus->broadcasts(u"scan_finished").at(0);
    EXPECT_EQ(end.payload_int(u"scanned"), expected);
    EXPECT_EQ(end.payload_int(u"found"), fx.detections);
    EXPECT_EQ(end.payload_text(u"measure"), u"remaining-disk-space");
}

TEST(OdsEngine, RootkitScanStartStopAndWait) {
    using namespace ods_engine_test;
    Engine e;
    ASSERT_EQ(e.component.Start(), 0u);
    e.engine().stop_rootkit_scan();  // nothing runs: only a log line
    EXPECT_TRUE(e.engine().wait_for_rootkit_scan_completion());
    ASSERT_TRUE(e.engine().DoRootKitScan(true));
    EXPECT_EQ(e.queue->rootkit_starts.load(), 1);
    EXPECT_TRUE(e.engine().wait_for_rootkit_scan_completion());
    ASSERT_TRUE(e.engine().DoRootKitScan(false));
    e.engine().stop_rootkit_scan();
    EXPECT_EQ(e.queue->rootkit_cancels.load(), 1);
    EXPECT_TRUE(e.engine().wait_for_rootkit_scan_completion()) << "a stopped scan is no longer waited for";
}

TEST(OdsEngine, AUsersRequestActsForThatUser) {
    using namespace ods_engine_test;
    Fixture fx;
    Engine e;
    ASSERT_EQ(e.component.Start(), 0u);
    // A user the test may act as: nobody for root, else the test's own user.
    host::bus::SenderIdentity user;
    user.uid = halvo::testing::is_root() ? 65534 : ::geteuid();
    user.gid = halvo::testing::is_root() ? 65534 : ::getegid();
    user.pid = 4242;
    ::chmod(fx.dir.path().c_str(), 0755);
    // Steering a scan and the settings of later scans: administrators only; a refused
    // request that expects an answer gets result 1.
    e.bus->deliver(u"kol.pause_scan", u"{\"sender_id\":\"up\"}", user);
    e.bus->deliver(u"kol.stop_scan", u"", user);
    e.bus->deliver(u"kol.set_scan_parameters", u"{\"sender_id\":\"s\",\"payload\":{\"shutdown_on_complete\":true}}",
                   user);
    e.bus->deliver(u"kol.toggle_removable_drive_scan", u"{\"payload\":{\"enable\":true}}", user);
    ASSERT_EQ(e.bus->sent().size(), 1u);
    EXPECT_EQ(e.bus->responses().at(0).field(u"sender_id"), u"up");
    EXPECT_EQ(e.bus->responses().at(0).payload_int(u"result"), 1);
    EXPECT_FALSE(e.engine().device_listener_running());
    e.bus->clear();
    // Excluding files from scans changes what every later scan does: administrators only
    // (the others are answered that nothing changed).
    e.bus->deliver(u"kol.modify_scan_exclusions",
                   u"{\"add\":true,\"exclusion_type\":\"folder\",\"exclusion\":\"C:\\\\x\"}", user);
    e.bus->deliver(u"kol.modify_scan_exclusions",
                   u"{\"add\":true,\"exclusion_type\":\"folder\",\"exclusion\":\"C:\\\\x\"}", std::nullopt);
    ASSERT_EQ(e.bus->sent().size(), 2u);
    for (const auto& m : e.bus->sent()) {
        EXPECT_EQ(m.topic, u"kol.exclusions_modified");
        EXPECT_EQ(m.payload, u"{\"success\":false}");
    }
    e.bus->clear();
    e.bus->deliver(u"kol.modify_scan_exclusions",
                   u"{\"add\":true,\"exclusion_type\":\"FILE\",\"exclusion\":\"C:\\\\x\"}");
    ASSERT_EQ(e.bus->sent().size(), 1u);
    EXPECT_EQ(e.bus->sent()[0].topic, u"kol.exclusions_modified");

    // The process a user's scan acts for is the sender's own, whatever it names.
    std::u16string location;
    for (char16_t c : win(fx.root / "clean")) {
        if (c == u'\\') location += u'\\';
        location += c;
    }
    e.bus->deliver(u"kol.start_scan",
                   u"{\"sender_id\":\"u\",\"payload\":{\"type\":3,\"callingpid\":1,\"location\":\"" + location + u"\"}}",
                   user);
    ASSERT_TRUE(e.bus->wait_for_broadcast(u"scan_finished"));
    EXPECT_EQ(e.queue->last_initiator.load(), 4242u);
    EXPECT_EQ(e.queue->files_as_user.load(), e.queue->files.load()) << "every file is handed on as the user";
    EXPECT_EQ(e.queue->last_user.load(), user.uid);
}

// A user's scan reaches only what that user may read; root's reaches everything. A folder
// the user cannot list gives no entries (no failure, its siblings go on), as any
// unlistable folder does.
TEST(RootOdsEngine, AUsersScanReadsOnlyWhatTheUserMay) {
    HALVO_REQUIRE_ROOT();
    using namespace ods_engine_test;
    Fixture fx;
    ::chmod(fx.dir.path().c_str(), 0755);
    Engine e;
    ASSERT_EQ(e.component.Start(), 0u);
    host::bus::SenderIdentity nobody;
    nobody.uid = 65534;
    nobody.gid = 65534;
    nobody.pid = 4343;
    auto run = [&](const fs::path& where, const std::optional<host::bus::SenderIdentity>& sender) {
        e.bus->clear();
        e.bus->deliver(u"kol.start_scan",
                       u"{\"sender_id\":\"u\",\"payload\":{\"type\":3,\"location\":\"" + json_escaped(win(where)) +
                           u"\"}}",
                       sender);
        EXPECT_EQ(e.results(), std::vector<std::int64_t>{0});
        auto end = e.end_of_scan();
        EXPECT_TRUE(end);
        return end.value_or(Message{});
    };
    auto scan = [&](const fs::path& where, const std::optional<host::bus::SenderIdentity>& sender) {
        const Message end = run(where, sender);
        EXPECT_EQ(end.type(), u"scan_finished");
        return end.type() == u"scan_finished" ? end.payload_int(u"scanned") : std::int64_t{-1};
    };
    const int all = fx.files + 1;  // no exclusions here: the excluded folder's file too
    EXPECT_EQ(scan(fx.root, nobody), all - 1) << "the locked folder's file is not reached";
    EXPECT_EQ(e.queue->files_as_user.load(), all - 1);
    EXPECT_EQ(e.queue->last_user.load(), 65534u);
    // A start folder the user cannot read is no clean scan of nothing: it ends stopped, saying why.
    const Message locked = run(fx.root / "locked", nobody);
    EXPECT_EQ(locked.type(), u"scan_stopped");
    EXPECT_EQ(locked.payload_text(u"current_item"), u"text 2009: Access is denied.");
    EXPECT_EQ(locked.payload_int(u"scanned"), 0);
    EXPECT_EQ(scan(fx.root / "locked", FakeBus::root()), 1) << "root reads it";

    const int before = e.queue->files.load();
    EXPECT_EQ(scan(fx.root, FakeBus::root()), all);
    EXPECT_EQ(e.queue->files.load() - before, all);
    EXPECT_EQ(e.queue->files_as_user.load(), all - 1) << "root's scan runs as the service";
}

// A user swaps a folder of the tree a root scan walks for a link to root's private folder
// after the walk listed it: the walk opens the folder in the one that listed it and finds
// a link, so it never enters root's folder, and root's file there is not judged.
TEST(RootOdsEngine, AFolderSwappedForALinkDuringTheWalkLeadsNowhere) {
    HALVO_REQUIRE_ROOT();
    using namespace ods_engine_test;
    halvo::testing::TempDir dir;
    const fs::path tree = dir.path() / "tree", secret = dir.path() / "secret";
    fs::create_directories(tree / "sub");
    fs::create_directories(secret);
    halvo::testing::write_file(tree / "a.txt", "clean");
    halvo::testing::write_file(tree / "sub" / "b.txt", "clean");
    halvo::testing::write_file(secret / "eicar.com", eicar());
    ::chmod(secret.c_str(), 0700);
    ::chmod((secret / "eicar.com").c_str(), 0600);
    Engine e;
    ASSERT_EQ(e.component.Start(), 0u);
    // Files come before folders: the swap lands between the listing of "tree" and the
    // walk into "sub".
    std::atomic<bool> swapped{false};
    e.queue->on_file = [&](const std::u16string& path) {
        if (path != win(tree / "a.txt") || swapped.exchange(true)) return;
        fs::rename(tree / "sub", dir.path() / "sub.moved");
        fs::create_symlink(secret, tree / "sub");
    };
    e.start_scan(3, json_escaped(win(tree)));
    auto end = e.end_of_scan();
    ASSERT_TRUE(end);
    ASSERT_TRUE(swapped.load());
    EXPECT_EQ(end->type(), u"scan_finished");
    EXPECT_EQ(end->payload_int(u"found"), 0);
    EXPECT_EQ(e.queue->paths(), std::vector<std::u16string>{win(tree / "a.txt")});
    EXPECT_TRUE(fs::exists(secret / "eicar.com"));
}

// A user's custom scan starts nowhere the user's own rights would not, and never in /proc:
// not on that pseudo file system, not through a /proc/<pid>/cwd magic link (a root
// process's, into a folder under root's closed one, nor even one of the user's own), not
// through the user's folder turned into a link to root's closed folder. Each such run
// ends stopped, with nothing handed to the queue; root's file stays.
TEST(RootOdsEngine, AUsersScanOfProcOrOfALinkToRootsFolderEndsStopped) {
    HALVO_REQUIRE_ROOT();
    using namespace ods_engine_test;
    halvo::testing::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const fs::path vault = dir.path() / "vault";
    ASSERT_EQ(::mkdir(vault.c_str(), 0700), 0);
    halvo::testing::write_file(vault / "eicar.com", eicar());
    ASSERT_EQ(::mkdir((vault / "work").c_str(), 0755), 0);
    halvo::testing::write_file(vault / "work" / "eicar.com", eicar());
    ::chmod((vault / "work" / "eicar.com").c_str(), 0644);
    halvo::testing::ChildProcess worker({"/bin/sleep", "30"}, {.cwd = vault / "work"});
    const fs::path cwd = "/proc/" + std::to_string(worker.pid()) + "/cwd";
    ASSERT_TRUE(halvo::testing::eventually([&] {
        std::error_code ec;
        return fs::read_symlink(cwd, ec) == vault / "work";
    }));
    const fs::path home = dir.path() / "home";
    fs::create_directories(home / "linked");
    halvo::testing::write_file(home / "linked" / "eicar.com", "the user's own");
    ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
    fs::rename(home / "linked", home / "linked.old");
    fs::create_symlink(vault, home / "linked");
    // Even a process of the user's own is no way in: its /proc link is a magic link.
    halvo::testing::ChildProcess own(
        {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sleep", "30"},
        {.cwd = home / "linked.old"});
    const fs::path own_cwd = "/proc/" + std::to_string(own.pid()) + "/cwd";
    ASSERT_TRUE(halvo::testing::eventually([&] {
        std::error_code ec;
        return fs::read_symlink(own_cwd, ec) == home / "linked.old";
    }));

    Engine e;
    ASSERT_EQ(e.component.Start(), 0u);
    host::bus::SenderIdentity nobody;
    nobody.uid = 65534;
    nobody.gid = 65534;
    nobody.pid = 4343;
    for (const fs::path& where : {fs::path("/proc/sys/kernel/random"), cwd, own_cwd, home / "linked"}) {
        e.bus->clear();
        e.bus->deliver(u"kol.start_scan",
                       u"{\"sender_id\":\"u\",\"payload\":{\"type\":3,\"location\":\"" + json_escaped(win(where)) +
                           u"\"}}",
                       nobody);
        EXPECT_EQ(e.results(), std::vector<std::int64_t>{0}) << where;
        const auto end = e.end_of_scan();
        ASSERT_TRUE(end) << where;
        EXPECT_EQ(end->type(), u"scan_stopped") << where;
        EXPECT_EQ(end->payload_int(u"scanned"), 0) << where;
        EXPECT_EQ(e.queue->files.load(), 0) << where;
    }
    EXPECT_EQ(halvo::testing::read_file(vault / "eicar.com"), eicar());
}

// "callingpid" names the process a scan acts for only when the service itself forwards
// the request; anyone else's request acts for its sender. A forwarded request naming a
// process that cannot be read is refused rather than run with the service's rights.
TEST(OdsEngine, OnlyTheServiceNamesTheCallingProcess) {
    using namespace ods_engine_test;
    Fixture fx;
    ::chmod(fx.dir.path().c_str(), 0755);
    Engine e;
    ASSERT_EQ(e.component.Start(), 0u);
    std::u16string location;
    for (char16_t c : win(fx.root / "clean" / "deep")) {
        if (c == u'\\') location += u'\\';
        location += c;
    }
    auto request = [&](std::int64_t pid, const host::bus::SenderIdentity& sender) {
        e.bus->clear();
        e.bus->deliver(u"kol.start_scan",
                       u"{\"sender_id\":\"c\",\"payload\":{\"type\":3,\"callingpid\":" +
                           host::text::to_utf16(std::to_string(pid)) + u",\"location\":\"" + location + u"\"}}",
                       sender);
        const auto results = e.results();
        if (results == std::vector<std::int64_t>{0}) {
            EXPECT_TRUE(e.bus->wait_for_broadcast(u"scan_finished"));
            EXPECT_TRUE(halvo::testing::eventually([&] { return e.engine().state() == halvo::ods_idle; }));
        }
        return results;
    };
    host::bus::SenderIdentity root = FakeBus::root();
    root.pid = 7;
    EXPECT_EQ(request(::getppid(), root), std::vector<std::int64_t>{0});
    EXPECT_EQ(e.queue->last_initiator.load(), 7u) << "root's tool is not the service";

    host::bus::SenderIdentity service = FakeBus::root();
    service.pid = ::getpid();
    EXPECT_EQ(request(::getppid(), service), std::vector<std::int64_t>{0});
    EXPECT_EQ(e.queue->last_initiator.load(), static_cast<std::uint32_t>(::getppid()));
    EXPECT_EQ(request(2147480000, service), std::vector<std::int64_t>{1}) << "no such process";
}

// The end of a run: a pause while the rootkit scan is still awaited holds the scan until
// resumed (it does not end as finished), and a run that could walk none of its targets
// ends stopped; each with exactly one end message.
TEST(OdsEngine, APauseAtTheEndHoldsAndARunWithNothingToWalkEndsStopped) {
    using namespace ods_engine_test;
    Fixture fx;
    DriveC drive(fx.root);
    Engine e;
    ASSERT_EQ(e.component.Start(), 0u);
    auto ends = [&] {
        return e.bus->broadcasts(u"scan_finished").size() + e.bus->broadcasts(u"scan_stopped").size() +
               e.bus->broadcasts(u"scan_cancelled").size();
    };

    e.queue->hold_rootkit = true;
    e.start_scan(0, u"");
    ASSERT_TRUE(halvo::testing::eventually([&] { return e.bus->broadcasts(u"scan_progress").size() >= 1; }));
    ASSERT_TRUE(halvo::testing::eventually([&] { return e.queue->files.load() >= fx.files - 1; }));
    e.bus->deliver(u"kol.pause_scan", u"{\"sender_id\":\"p\"}");
    ASSERT_TRUE(e.bus->wait_for_broadcast(u"scan_paused"));
    e.queue->finish_rootkit();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(ends(), 0u) << "a paused scan is not finished";
    EXPECT_EQ(e.engine().state(), halvo::ods_paused);
    e.bus->deliver(u"kol.resume_scan", u"{\"sender_id\":\"r\"}");
    ASSERT_TRUE(e.bus->wait_for_broadcast(u"scan_finished"));
    ASSERT_TRUE(halvo::testing::eventually([&] { return e.engine().state() == halvo::ods_idle; }));
    EXPECT_EQ(ends(), 1u);

    e.bus->clear();
    e.start_scan(3, u"C:\\no\\such\\folder");
    ASSERT_TRUE(e.bus->wait_for_broadcast(u"scan_stopped"));
    ASSERT_TRUE(halvo::testing::eventually([&] { return e.engine().state() == halvo::ods_idle; }));
    EXPECT_EQ(ends(), 1u);
}

// A location that cannot be walked (too long for a path, missing, not a full path, empty)
// is scanned nowhere else, the service's own current folder least of all: the run ends
// stopped, and its end says why.
TEST(OdsEngine, AnUnusableLocationEndsTheScanStoppedWithTheReason) {
    using namespace ods_engine_test;
    Fixture fx;
    ::chmod((fx.root / "locked").c_str(), 0700);
    // The service's current folder holds files, so a walk of it would show.
    struct CurrentFolder {
        fs::path before = fs::current_path();
        explicit CurrentFolder(const fs::path& p) { fs::current_path(p); }
        ~CurrentFolder() { fs::current_path(before); }
    } current(fx.root);
    Engine e;
    ASSERT_EQ(e.component.Start(), 0u);
    struct Case {
        const char* name;
        std::u16string location;
        std::u16string reason;
    };
    const Case cases[] = {
        {"longer than any path", u"C:\\" + std::u16string(40000, u'a'), u"The filename or extension is too long."},
        {"missing", win(fx.root / "missing"), u"The system cannot find the path specified."},
        {"not a full path", u"clean", u"The specified path is invalid."},
        {"empty", u"", u"The specified path is invalid."},
    };
    for (const Case& c : cases) {
        e.bus->clear();
        e.start_scan(3, c.location);
        EXPECT_EQ(e.results(), std::vector<std::int64_t>{0}) << c.name;
        auto end = e.end_of_scan();
        ASSERT_TRUE(end) << c.name;
        EXPECT_EQ(end->type(), u"scan_stopped") << c.name;
        EXPECT_EQ(end->payload_text(u"current_item"), u"text 2009: " + c.reason) << c.name;
        EXPECT_EQ(end->payload_text(u"current_container"), c.location) << c.name;
        EXPECT_EQ(end->payload_int(u"scanned"), 0) << c.name;
        EXPECT_EQ(e.queue->files.load(), 0) << c.name;
    }
}

// Requests that cannot be read still get the answer their topic gives (refused, not
// done, or the state), with an empty sender id since none could be read.
TEST(OdsEngine, MalformedRequestsAreAnswered) {
    using namespace ods_engine_test;
    Engine e;
    ASSERT_EQ(e.component.Start(), 0u);
    struct Case {
        const char16_t* topic;
        const char16_t* text;
        const char16_t* answer_topic;
        std::u16string answer;  // the "core_response" result, or the whole text
    };
    const Case cases[] = {
        {u"kol.start_scan", u"not json", u"core_response", u"1"},
        {u"kol.start_scan", u"", u"core_response", u"1"},
        {u"kol.pause_scan", u"{\"sender_id\":", u"core_response", u"1"},
        {u"kol.pause_scan", u"{}", u"core_response", u"1"},
        {u"kol.resume_scan", u"[1,2]", u"core_response", u"1"},
        {u"kol.modify_scan_exclusions", u"not json", u"kol.exclusions_modified", u"{\"success\":false}"},
        {u"kol.modify_scan_exclusions", u"{\"add\":true}", u"kol.exclusions_modified", u"{\"success\":false}"},
    };
    for (const Case& c : cases) {
        e.bus->clear();
        e.bus->deliver(c.topic, c.text);
        const auto sent = e.bus->sent();
        const std::string what = host::text::to_utf8(std::u16string(c.topic) + u" " + c.text);
        ASSERT_EQ(sent.size(), 1u) << what;
        EXPECT_EQ(sent[0].topic, c.answer_topic) << what;
        if (sent[0].topic == u"core_response") {
            EXPECT_EQ(sent[0].field(u"sender_id"), u"") << what;
            EXPECT_EQ(host::text::to_utf16(std::to_string(sent[0].payload_int(u"result"))), c.answer) << what;
        } else {
            EXPECT_EQ(sent[0].payload, c.answer) << what;
        }
    }
    EXPECT_EQ(e.engine().state(), halvo::ods_idle);
}

// A state query without a readable sender id has no asker to answer: anyone may send
// them, so a flood of them costs no answers and a log line per 1,024, while a query that
// names its sender is answered in the middle of it.
TEST(OdsEngine, StateQueriesWithoutASenderIdAreNotAnswered) {
    using namespace ods_engine_test;
    Engine e;
    ASSERT_EQ(e.component.Start(), 0u);
    kol_test_support::LogCapture log;
    host::bus::SenderIdentity nobody;
    nobody.uid = 65534;
    nobody.pid = 2;
    const char16_t* unreadable[] = {u"not json", u"", u"{}", u"{\"sender_id\":1}", u"[1,2]"};
    for (int i = 0; i < 2000; ++i) {
        e.bus->deliver(u"kol.ods_state", unreadable[i % std::size(unreadable)], nobody);
        if (i == 1000) e.bus->deliver(u"kol.ods_state", u"{\"sender_id\":\"console\"}");
    }
    const auto sent = e.bus->sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].topic, u"core_response");
    EXPECT_EQ(sent[0].field(u"sender_id"), u"console");
    EXPECT_EQ(sent[0].payload_int(u"result"), halvo::ods_idle);
    std::size_t lines = 0;
    for (auto& l : log.lines()) lines += l.text.find(u"ODSState message (") != std::u16string::npos;
    EXPECT_EQ(lines, 2u);
}

// Topics anyone may send to log what came, not the whole of it.
TEST(OdsEngine, OpenTopicsDoNotLogTheBodiesTheyGet) {
    using namespace ods_engine_test;
    Engine e;
    ASSERT_EQ(e.component.Start(), 0u);
    kol_test_support::LogCapture log;
    const std::u16string body = u"{\"sender_id\":\"s\",\"pad\":\"" + std::u16string(5000, u'z') + u"\"}";
    for (const char16_t* topic : {u"kol.ods_state", u"kol.get_scan_parameters"}) {
        e.bus->clear();
        e.bus->deliver(topic, body);
        EXPECT_EQ(e.bus->sent().size(), 1u) << "still answered";
    }
    for (auto& l : log.lines()) EXPECT_LT(l.text.size(), 1000u) << host::text::to_utf8(l.text.substr(0, 80));
}

// A request that asks for something unknown (a kind of scan that is no known number) or
// cannot be read changes nothing: no scan starts, a running scan goes on, and the sender
// is answered that nothing was done.
TEST(OdsEngine, BadRequestsChangeNothingAndAreAnsweredFailed) {
    using namespace ods_engine_test;
    Fixture fx;
    Engine e;
    ASSERT_EQ(e.component.Start(), 0u);
    struct Case {
        const char16_t* topic;
        std::u16string text;
        bool while_scanning;
        const char16_t* sender;
    };
    const Case cases[] = {
        {u"kol.start_scan", u"{\"sender_id\":\"b\",\"payload\":{\"type\":\"one\"}}", false, u"b"},
        {u"kol.start_scan", u"{\"sender_id\":\"b\",\"payload\":{\"type\":\"1\"}}", false, u"b"},
        {u"kol.start_scan", u"{\"sender_id\":\"b\",\"payload\":{\"type\":null}}", false, u"b"},
        {u"kol.start_scan", u"{\"sender_id\":\"b\",\"payload\":{\"type\":16}}", false, u"b"},
        {u"kol.start_scan", u"{\"sender_id\":\"b\",\"payload\":{\"type\":-1}}", false, u"b"},
        // The numbers between the known kinds name none.
        {u"kol.start_scan", u"{\"sender_id\":\"b\",\"payload\":{\"type\":4}}", false, u"b"},
        {u"kol.start_scan", u"{\"sender_id\":\"b\",\"payload\":{\"type\":5}}", false, u"b"},
        {u"kol.start_scan", u"{\"sender_id\":\"b\",\"payload\":{\"type\":7}}", false, u"b"},
        {u"kol.stop_scan", u"not json", true, u""},
        {u"kol.stop_scan", u"", true, u""},
        {u"kol.stop_scan", u"{\"sender_id\":", true, u""},
        // A stop names its sender, as every steering request does.
        {u"kol.stop_scan", u"{}", true, u""},
        {u"kol.stop_scan", u"{\"sender_id\":7}", true, u""},
    };
    for (bool scanning : {false, true}) {
        if (scanning) {
            e.queue->hold();
            e.engine().SetMaxThreads(1);
            e.start_scan(3, win(fx.root));
            ASSERT_TRUE(halvo::testing::eventually([&] { return e.queue->files.load() >= 1; }));
            ASSERT_EQ(e.engine().state(), halvo::ods_scanning);
        }
        for (const Case& c : cases) {
            if (c.while_scanning != scanning) continue;
            const std::string what = host::text::to_utf8(std::u16string(c.topic) + u" " + c.text);
            const std::int32_t state = e.engine().state();
            e.bus->clear();
            e.bus->deliver(c.topic, c.text);
            // The running scan's progress may be published meanwhile; only the answers count.
            auto sent = e.bus->sent();
            std::erase_if(sent, [](const auto& m) { return m.topic != u"core_response"; });
            ASSERT_EQ(sent.size(), 1u) << what;
            EXPECT_EQ(sent[0].topic, u"core_response") << what;
            EXPECT_EQ(sent[0].field(u"sender_id"), c.sender) << what;
            EXPECT_EQ(sent[0].payload_int(u"result"), 1) << what;
            EXPECT_EQ(e.engine().state(), state) << what;
        }
    }
    EXPECT_EQ(e.queue->rootkit_starts.load(), 0) << "no full scan began";
    // The scan that ran all along still ends as it would have.
    e.queue->release();
    auto end = e.end_of_scan();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->type(), u"scan_finished");
}

// A service stop that stops waiting for a run whose files are still being scanned leaves
// the run what it uses; the run ends (cancelled) when its last file comes back, and lets
// go of the scan progress then.
TEST(OdsEngine, AStopThatOutlastsItsWaitLeavesTheRunWhatItUses) {
    using namespace ods_engine_test;
    Fixture fx;
    Engine e(std::chrono::milliseconds(20));
    ASSERT_EQ(e.component.Start(), 0u);
    e.queue->hold();
    e.engine().SetMaxThreads(2);
    e.start_scan(3, win(fx.root));
    ASSERT_TRUE(halvo::testing::eventually([&] { return e.queue->files.load() >= 2; }));
    std::weak_ptr<halvo::CODSScanProgress> progress = e.engine().progress();
    e.component.Shutdown();  // gives up after five waits: two files are still held
    EXPECT_FALSE(e.bus->subscribed(u"kol.start_scan"));
    EXPECT_FALSE(progress.expired()) << "the run still uses it";
    e.queue->release();
    ASSERT_TRUE(e.bus->wait_for_broadcast(u"scan_cancelled"));
    EXPECT_TRUE(halvo::testing::eventually([&] { return progress.expired(); }));
}

// With "ods_skip_unknown_non_pe" on, files that are neither images nor of a type in the
// scan tables (archives included) are counted without being scanned.
TEST(OdsEngine, SkippingUnknownNonImagesKeepsTheScannedTypes) {
    using namespace ods_engine_test;
    // The service's settings store, with the setting on, for this test only.
    KolSetting setting(u"ods_skip_unknown_non_pe", 1);
    halvo::testing::TempDir dir;
    const char* scanned[] = {"a.rar", "b.7z", "c.iso", "d.cab", "e.ZIP", "f.docx", "g.exe"};
    const char* counted[] = {"h.txt", "i", "j.rar.txt", "k.iso_"};
    for (const char* name : scanned) halvo::testing::write_file(dir.path() / name, "not an image");
    for (const char* name : counted) halvo::testing::write_file(dir.path() / name, "not an image");
    Engine e;
    ASSERT_TRUE(e.engine().skip_unknown_non_pe());
    ASSERT_EQ(e.component.Start(), 0u);
    e.start_scan(3, win(dir.path()));
    auto end = e.end_of_scan();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->type(), u"scan_finished");
    EXPECT_EQ(end->payload_int(u"scanned"), static_cast<std::int64_t>(std::size(scanned) + std::size(counted)));
    EXPECT_EQ(e.queue->files.load(), static_cast<int>(std::size(scanned)));
}

// A full scan, and a scan of "C:\\", of a real root: "/" itself opens as the walk's start.
// The root is a small tree, in a mount namespace of the test's own.
TEST(RootOdsEngine, AScanOfTheWholeRootWalksIt) {
    halvo::testing::run_in_mount_namespace("RootOdsEngine.DISABLED_ScanOfTheWholeRoot");
}

TEST(RootOdsEngine, DISABLED_ScanOfTheWholeRoot) {
    using namespace ods_engine_test;
    HALVO_REQUIRE_ROOT();
    halvo::testing::TempDir dir;
    const fs::path top = dir.path() / "root";
    fs::create_directories(top);
    // Its own mount, of the file system the temporary folder is on, so it is a volume as
    // "/" is; with /proc, which the walk leaves alone as every other pseudo file system.
    ASSERT_EQ(::mount(top.c_str(), top.c_str(), nullptr, MS_BIND, nullptr), 0);
    fs::create_directories(top / "data" / "deep");
    fs::create_directories(top / "proc");
    ASSERT_EQ(::mount("proc", (top / "proc").c_str(), "proc", 0, nullptr), 0);
    halvo::testing::write_file(top / "data" / "deep" / "eicar.com", eicar());
    halvo::testing::write_file(top / "data" / "clean.txt", "clean");
    DriveC drive("/");
    Engine e;
    ASSERT_EQ(e.component.Start(), 0u);
    host::fs::UniqueFd old_root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(old_root);
    ASSERT_EQ(::chroot(top.c_str()), 0);
    struct BackOut {
        int fd;
        ~BackOut() {
            // Out of the small root again, so the test's end finds what it left behind.
            EXPECT_EQ(::fchdir(fd), 0);
            EXPECT_EQ(::chroot("."), 0);
        }
    } back_out{old_root.get()};
    ASSERT_EQ(::chdir("/"), 0);
    for (const auto& [type, location] : {std::pair{0, u""}, std::pair{3, u"C:\\"}}) {
        SCOPED_TRACE(type);
        e.bus->clear();
        e.start_scan(type, location);
        const auto end = e.end_of_scan();
        ASSERT_TRUE(end);
        EXPECT_EQ(end->type(), u"scan_finished") << host::text::to_utf8(end->payload_text(u"current_item"));
        EXPECT_EQ(end->payload_int(u"scanned"), 2);
        EXPECT_EQ(end->payload_int(u"found"), 1);
        const auto found = e.bus->broadcasts(u"scan_infected");
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].payload_text(u"item_name"), u"C:\\data\\deep\\eicar.com");
    }
}
