/*
 * Checks the scan queue's work beside ordinary file scans: rootkit commands from the bus,
 * background scan actions, behavioural detections, cloud look-ups and dropping a stored verdict.
 * Each test builds a Rig, sets its doubles, and then starts the queue, which takes them over at
 * that point. Requests go in through the queue, the fake subscriber or the event dispatcher. Much
 * of the work ends on pool threads, so the tests wait on a completion handle, the result queue or
 * a polled counter before they read what the doubles recorded.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "host/sync/sync.h"
#include "service/Utils/event_dispatcher.h"
#include "service/onaccess/scan_queue.h"
#include "service/onaccess/tests/onaccess_test_support.h"
#include "service/onaccess/tests/scan_queue_doubles.h"
#include "testing/testing.h"

namespace scan_queue_side_test {

using namespace std::chrono_literals;
using scan_queue_doubles::Rig;
using scan_queue_doubles::RvnDouble;

using scan_queue_doubles::eventually;

// Builds the identity the bus would stamp on a message. The flags carry the privilege and the
// service name is only a label, so a name with flags 0 gives a sender that claims a service
// without being one.
host::bus::SenderIdentity sender(std::uint16_t flags, std::uint32_t uid, const char* service = "") {
    host::bus::SenderIdentity id;
    id.layout = host::bus::kIdentityLayout;
    id.flags = flags;
    id.uid = uid;
    // A name longer than the field is cut and still null-terminated.
    std::snprintf(id.service_name, sizeof id.service_name, "%s", service);
    return id;
}

TEST(ScanQueueSideRequests, RootkitCommandsComeOnlyFromAllowedSenders) {
    using host::bus::kSenderAdmin;
    using host::bus::kSenderRoot;
    using host::bus::kSenderService;
    struct Case {
        const char* name;
        std::optional<host::bus::SenderIdentity> who;
        bool served;
    };
    const Case cases[] = {
        {"unstamped", std::nullopt, false},
        {"plain user", sender(0, 1000), false},
        {"user claiming a service name", sender(0, 1000, "update agent"), false},
        {"administrator", sender(kSenderAdmin, 1000), true},
        {"root", sender(kSenderRoot | kSenderAdmin, 0), true},
        {"platform service", sender(kSenderRoot | kSenderAdmin | kSenderService, 0, "settings manager"), true},
    };
    Rig rig;
    ASSERT_TRUE(rig.start());
    int expected = 0;
    // One Rig serves the whole table, so the engine's counters add up over the rows: the three
    // refused senders leave both at 0, then the three served ones bring them to 1, 2 and 3.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(rig.subscriber->deliver(u"kol.stop_rootkit_scan", c.who));
        ASSERT_TRUE(rig.subscriber->deliver(u"kol.start_rootkit_scan", c.who));
        expected += c.served;
        // Refused commands queue nothing, so once the served ones are done the counts are final.
        ASSERT_TRUE(eventually([&] {
            return rig.engine->rootkit_cancels.load() == expected && rig.engine->rootkit_scans.load() == expected;
        }));
    }
}

TEST(ScanQueueSideRequests, InfectedRootkitScanLaunchesTheBackgroundScanOnce) {
    Rig rig;
    rig.rvn = std::make_shared<RvnDouble>();
    // Reputation 1 is a detection, which is what makes the finished rootkit scan go on to launch
    // the background scan.
    rig.engine->rootkit_reputation = 1;
    ASSERT_TRUE(rig.start());
    auto request = std::make_shared<halvo::RootKitEvent>(true, true, false);
    ASSERT_TRUE(rig.queue.HandleRootkitScanEvent(request));
    ASSERT_EQ(WaitForSingleObject(request->completion, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(rig.rvn->launches.load(), 1);
    EXPECT_EQ(rig.rvn->launched_for.load(), GetCurrentProcessId());

    // A stop while nothing runs still cancels through the engine and completes.
    auto stop = std::make_shared<halvo::RootKitEvent>(false, false, false);
    // Called directly instead of handed to the pool, so the completion must be set by the time it
    // returns; hence the wait of 0 below.
    rig.queue.DoRootkitScan(stop);
    EXPECT_EQ(WaitForSingleObject(stop->completion, 0), WAIT_OBJECT_0);
    EXPECT_EQ(rig.engine->rootkit_cancels.load(), 1);
}

TEST(ScanQueueSideRequests, BackgroundScanActions) {
    onaccess_test_support::LogCapture logs;
    Rig rig;
    rig.rvn = std::make_shared<RvnDouble>();
    ASSERT_TRUE(rig.start());
    // Each action is paired with the log line it must leave. The 3 covers a resume that the module
    // turns down, and 9 is an action the queue does not know: no line is looked for, but its
    // handle must still be signalled or the requester would wait for ever.
    const std::pair<std::uint32_t, const char16_t*> actions[] = {
        {1, u"m_pRvn->CancelL2BLScan()"}, {2, u"PauseL2BLScan() successful"}, {3, u"ResumeL2BLScan FAILED"}, {9, nullptr}};
    for (auto [action, line] : actions) {
        // Manual reset, initially unset: once signalled it stays so, even if the pool gets there
        // before the wait begins.
        HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        auto a = std::make_shared<halvo::L2BLEvent>(halvo::L2BLEvent{action, done, 0});
        ASSERT_TRUE(rig.queue.HandleL2BLScanEvent(a));
        EXPECT_EQ(WaitForSingleObject(done, 10000), WAIT_OBJECT_0);
        if (line) {
            EXPECT_EQ(logs.count(line), 1);
        }
        CloseHandle(done);
    }
    EXPECT_EQ(rig.rvn->cancels.load(), 1);
    EXPECT_FALSE(rig.queue.HandleL2BLScanEvent(nullptr));
}

// A rootkit scan or background scan handed in by a thread acting for a user (a quick
// scan that user asked for) runs as that user on the pool; handed in by the service, as
// the service.
TEST(ScanQueueSideRequests, SideRequestsRunAsTheUserWhoHandedThemIn) {
    Rig rig;
    rig.rvn = std::make_shared<RvnDouble>();
    ASSERT_TRUE(rig.start());
    host::process::Credentials user = host::process::thread_credentials();
    // Only root can take on another uid. Without root the user is the test's own identity, which
    // still differs from the -1 expected for the service.
    if (halvo::testing::is_root()) user = {65534, 65534, {}, 0};
    for (const bool as_user : {true, false}) {
        SCOPED_TRACE(as_user ? "a user's" : "the service's");
        auto rootkit = std::make_shared<halvo::RootKitEvent>(false, true, true);
        HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        auto launch = std::make_shared<halvo::L2BLEvent>(halvo::L2BLEvent{0, done, 77});
        {
            // The scope covers the hand-in alone and ends before the waits, so the uid the doubles
            // see must have travelled with the request.
            std::optional<host::process::ImpersonationScope> scope;
            if (as_user) scope.emplace(user);
            ASSERT_TRUE(!scope || scope->active());
            ASSERT_TRUE(rig.queue.HandleRootkitScanEvent(rootkit));
            ASSERT_TRUE(rig.queue.HandleL2BLScanEvent(launch));
        }
        EXPECT_EQ(WaitForSingleObject(rootkit->completion, 10000), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(done, 10000), WAIT_OBJECT_0);
        CloseHandle(done);
        const long expected = as_user ? static_cast<long>(user.uid) : -1;
        EXPECT_EQ(rig.engine->rootkit_user.load(), expected);
        EXPECT_EQ(rig.rvn->launched_as.load(), expected);
    }
}

TEST(ScanQueueSideRequests, BehaviouralDetectionIsFinalWithoutNewMonitoring) {
    Rig rig;
    ASSERT_TRUE(rig.start());
    auto e = scan_queue_doubles::make_event(u"C:\\bin\\watched.exe", false, 4);
    halvo::kestrin_detection d;
    d.id = 12;
    d.name = u"Behaviour.Ransom";
    ASSERT_TRUE(rig.queue.HandleKestrinDetection(e, d));
    // The event's completion and its delivery to the result queue are separate steps, so both are
    // awaited before the fields are read.
    ASSERT_TRUE(e->WaitForScanResult(nullptr, 10000));
    ASSERT_TRUE(rig.results->wait_for(1));
    EXPECT_EQ(e->GetReputation(), 1u);
    EXPECT_EQ(e->GetThreatName(), u"Behaviour.Ransom");
    EXPECT_EQ(e->GetActionMask() & halvo::action_bits::behaviour_monitoring, 0u);
    EXPECT_EQ(rig.kestrin->monitored.load(), 0);
}

TEST(ScanQueueSideRequests, CloudLookUp) {
    Rig rig;
    rig.rvn = std::make_shared<RvnDouble>();
    ASSERT_TRUE(rig.start());
    halvo::ktn_rep_lookup missing{u"C:\\x\\other.exe", 7, 0};
    rig.queue.lookup_cloud_reputation(missing);
    // A miss sets the flag and leaves the caller's reputation of 7 as it was.
    EXPECT_EQ(missing.not_found, 1);
    EXPECT_EQ(missing.reputation, 7u);
    halvo::ktn_rep_lookup found{u"C:\\x\\known.exe", 7, 0};
    rig.queue.lookup_cloud_reputation(found);
    EXPECT_EQ(found.not_found, 0);
    EXPECT_EQ(found.reputation, 85u);

    // Other modules ask through dispatcher channel 7.
    halvo::ktn_rep_lookup raised{u"C:\\y\\known.exe", 0, 1};
    // The dispatcher passes a bare pointer, so channel 7 must be given a ktn_rep_lookup that lives
    // until raise() returns. It starts as not found with reputation 0, so both checks below need
    // the listener to have written to it.
    EXPECT_TRUE(halvo::get_event_dispatcher()->raise("test", 7, &raised));
    EXPECT_EQ(raised.not_found, 0);
    EXPECT_EQ(raised.reputation, 85u);
}

TEST(ScanQueueSideRequests, FinalReputationFromTheModuleCacheEndsThePrescan) {
    Rig rig;
    rig.rvn = std::make_shared<RvnDouble>();
    rig.rvn->answer_final = true;
    rig.rvn->answer_reputation = 99;
    ASSERT_TRUE(rig.start());
    auto e = scan_queue_doubles::make_event(u"C:\\apps\\tool.exe", true);
    ASSERT_TRUE(rig.queue.HandleFileEvent(e, true));
    ASSERT_TRUE(rig.results->wait_for(1));
    EXPECT_EQ(e->GetReputation(), 99u);
    EXPECT_EQ(rig.cache->gets, 0);  // settled before the verdict cache was asked
    EXPECT_EQ(rig.engine->trust_calls.load(), 0);
    EXPECT_EQ(rig.engine->calls() + rig.ztk->calls(), 0);
}

TEST(ScanQueueSideRequests, AWrittenFileIsJudgedAgain) {
    Rig rig;
    rig.engine->answer({scan_queue_doubles::Mode::Fast, 99});
    rig.ztk->answer({scan_queue_doubles::Mode::Fast, 99});
    ASSERT_TRUE(rig.start());
    const std::u16string path = rig.file("tool.exe");
    ASSERT_TRUE(rig.queue.HandleFileEvent(scan_queue_doubles::make_event(path, true), true));
    ASSERT_TRUE(rig.results->wait_for(1));
    ASSERT_EQ(rig.cached_kind(path), halvo::verdict_kind::clean);

    rig.queue.forget_verdict(path);
    // This 99 is the rig's mark for no entry, unrelated to the reputation of 99 the scanners
    // answer above.
    EXPECT_EQ(rig.cached_kind(path), 99u);  // nothing cached
    const int calls = rig.engine->calls();
    ASSERT_TRUE(rig.queue.HandleFileEvent(scan_queue_doubles::make_event(path, true), true));
    ASSERT_TRUE(rig.results->wait_for(2));
    // Compared with the count taken after the erase, so the rise can only come from the second
    // event; a verdict left in the cache would have answered it without the engine.
    EXPECT_GT(rig.engine->calls(), calls);

    // After the queue's end a late report finds the no-op cache.
    rig.queue.Shutdown();
    // Nothing is asserted here: the test passes if the call returns normally after Shutdown().
    rig.queue.forget_verdict(path);
}

}  // namespace scan_queue_side_test
