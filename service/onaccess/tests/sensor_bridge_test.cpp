/*
 * Drives the sensor bridge as a sensor would: an event goes in through ask_point_product or
 * report_event, and the tests check the answer and what is left behind. On the way a filter may
 * allow the access at once; otherwise the bridge raises a request at the FakeSensor, whose
 * responder completes it, leaves it to time out or passes it to a real scan queue. After an allow
 * come marks, cache entries and hand-overs, which the doubles record. Responders must be set
 * before the ask, because they run inside it.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <future>
#include <thread>

#include "host/fs/fd.h"
#include "host/fs/stat.h"
#include "host/text/utf.h"
#include "service/Utils/event_dispatcher.h"
#include "service/onaccess/sensor_bridge.h"
#include "service/onaccess/tests/onaccess_test_support.h"
#include "service/onaccess/tests/scan_queue_doubles.h"
#include "service/onaccess/tests/sensor_bridge_doubles.h"
#include "testing/testing.h"

namespace sensor_bridge_test {

using namespace std::chrono_literals;
using sensor_bridge_doubles::FakeEvent;
using sensor_bridge_doubles::FakeQueue;
using sensor_bridge_doubles::FakeSensor;
using sensor_bridge_doubles::FakeUnknownCache;
using sensor_bridge_doubles::PrefixExclusions;
using sensor_bridge_doubles::RecordingNameCache;
using sensor_bridge_doubles::result_with;
namespace rules = halvo::pyx_rules;

constexpr std::uint32_t kAllow = PYX_REACTION_ALLOW;
constexpr std::uint32_t kBlock = PYX_REACTION_BLOCK;

// Five seconds is ample for doubles that answer at once, so a time-out there means an answer went
// missing. Tests of the time-out itself pass a few milliseconds instead.
halvo::sensor_bridge_settings quick(std::uint32_t timeout_ms = 5000) {
    halvo::sensor_bridge_settings s;
    s.scan_timeout_ms = timeout_ms;
    return s;
}

// A bridge over doubles: the sensor answers raised requests through its responder.
struct Rig {
    FakeSensor sensor;
    FakeQueue queue;
    // Borrowed from the bridge, which owns both caches through its parts; these pointers are valid
    // only while the bridge lives.
    RecordingNameCache* names = nullptr;
    FakeUnknownCache* unknown = nullptr;
    int classify_answer = 1;
    int fd_classify_answer = -1;  // -1: the real test on the descriptor
    int size_state = 0;
    std::chrono::steady_clock::time_point now{};  // the bridge's clock
    // Declared last, so it is destroyed first, while the sensor, the queue and the fields its
    // callbacks read still exist.
    std::unique_ptr<halvo::PyxEventReporter> bridge;

    // `over`: the queue the bridge answers to (default its own double).
    explicit Rig(halvo::sensor_bridge_settings s = quick(), halvo::IScanQueue* over = nullptr) {
        halvo::sensor_bridge_parts p;
        p.make_exclusions = [] { return std::make_shared<PrefixExclusions>(u"C:\\excluded\\"); };
        // Tests report a changed setting themselves by calling on_setting_changed, so no outside
        // change can disturb a run.
        p.watch_settings = false;
        p.native_filter = halvo::filter_native_assemblies(true, u"C:\\Windows\\assembly\\NativeImages");
        p.own_initiators = {u"C:\\Program Files\\Halvo\\VyrAVSvc.exe"};
        auto n = std::make_unique<RecordingNameCache>();
        names = n.get();
        p.name_cache = std::move(n);
        auto u = std::make_unique<FakeUnknownCache>();
        unknown = u.get();
        p.unknown_cache = std::move(u);
        p.classify = [this](const char16_t*) { return classify_answer; };
        // A value of 0 or more replaces the test of the file's content. Tests whose files hold
        // plain text set 1, because the real classifier would answer 2 and the access would pass
        // without a scan.
        p.classify_descriptor = [this](int fd) {
            return fd_classify_answer >= 0 ? fd_classify_answer : halvo::classify_executable_descriptor(fd);
        };
        p.is_folder = [](const std::u16string&) { return false; };
        p.file_size_state = [this](const std::u16string&) { return size_state; };
        // Time stands still unless a test moves now, so the ageing of marks can be checked without
        // waiting.
        p.clock = [this] { return now; };
        bridge = std::make_unique<halvo::PyxEventReporter>(halvo::kPyxPolicyId, &sensor, over ? over : &queue, s,
                                                           std::move(p));
    }
    // Both outputs start with values the bridge has to overwrite, 99 and 9, so an answer it forgot
    // to write shows up. The second output is expected to be 0 in every ask, whether the access is
    // allowed or blocked.
    std::uint32_t ask(const FakeEvent& e) {
        std::uint32_t answer = 99;
        std::uint8_t out = 9;
        bridge->ask_point_product(e, answer, out);
        EXPECT_EQ(out, 0);
        return answer;
    }
    // Every raised request is completed at once with this final result.
    void answer_with(halvo::ScanResult r) {
        // The result is captured by value, so the responder outlives the caller's copy. It runs
        // inside raise, which means the request is already complete when the bridge starts to
        // wait.
        sensor.responder = [r](const std::shared_ptr<halvo::PyxFileSensorEvent>& e) {
            e->AddScanResult(r);
            e->OnFinalScanResult(r);
        };
    }
};

// Subscribes to a dispatcher event for the scope of a test.
struct DispatcherProbe {
    std::uint16_t id;
    std::uint64_t cookie;
    std::mutex m;
    std::vector<std::pair<std::u16string, std::uint32_t>> seen;
    explicit DispatcherProbe(std::uint16_t event_id) : id(event_id) {
        cookie = halvo::get_event_dispatcher()->subscribe("test", id, "probe", [this](void* data, const char* sender) {
            std::lock_guard l(m);
            EXPECT_STREQ(sender, "Pyx");
            // What data points to depends on the event id: for 1 it is a structure with a path and
            // a process id, for the other id used here, 4, a pointer to a string. The text is
            // copied, so the checks after the event need nothing of the sender's.
            if (id == 1) {
                auto* d = static_cast<halvo::pyx_process_terminate_data*>(data);
                seen.emplace_back(d->path, d->process_id);
            } else {
                seen.emplace_back(*static_cast<const char16_t**>(data), 0);
            }
        });
    }
    ~DispatcherProbe() { halvo::get_event_dispatcher()->unsubscribe(id, cookie); }
};

TEST(SensorBridgeIds, CorrelationIdCarriesEntryAndObjectKind) {
    // The top byte depends on both arguments: (true, 1) gives 0xAF and (false, 4) gives 0xB1. The
    // low 56 bits count up, and as these ids are made back to back, the second is the first plus
    // one. An id made by another thread in between would break that check.
    const std::uint64_t a = halvo::make_pyx_event_id(true, 1);
    const std::uint64_t b = halvo::make_pyx_event_id(false, 4);
    const std::uint64_t c = halvo::make_pyx_event_id(true, 6);
    const std::uint64_t d = halvo::make_pyx_event_id(false, 9);
    EXPECT_EQ(a >> 56, 0xAFu);
    EXPECT_EQ(b >> 56, 0xB1u);
    EXPECT_EQ(c >> 56, 0xA2u);
    EXPECT_EQ(d >> 56, 0xBEu);
    // One process-wide sequence.
    EXPECT_EQ((b & 0xFFFFFFFFFFFFFFull), (a & 0xFFFFFFFFFFFFFFull) + 1);
    EXPECT_EQ(std::u16string(halvo::pyx_object_type_name(42)), u"PYX_OBJECT_INVALID");
    EXPECT_EQ(std::u16string(halvo::pyx_report_type_name(12)), u"PYX_REPORT_TYPE_INVALID");
}

// Filters that answer allow before any scan is raised.
struct FilterCase {
    const char* name;
    std::function<void(FakeEvent&, Rig&)> setup;
    const char16_t* log;
};

TEST(SensorBridgeFilters, AllowWithoutScan) {
    // Several rows test how a filter matches. The doppelganger rule is found among the related
    // rules while the main rule stays section_execute, the own initiator matches in other letter
    // case, and NativeImages_v4 matches because the configured folder is a prefix of it.
    const FilterCase cases[] = {
        {"invalid object type", [](FakeEvent& e, Rig&) { e.type = 0; }, u"unexpected event"},
        {"registry object", [](FakeEvent& e, Rig&) { e.type = 2; }, u"unexpected event"},
        {"doppelganger start", [](FakeEvent& e, Rig&) { e.type = 4; e.related = {rules::doppelganger_start}; },
         u"got process create event for doppelganger block, allowing"},
        {"own initiator, other case",
         [](FakeEvent& e, Rig&) { e.initiator = u"c:\\program files\\halvo\\vyravsvc.EXE"; },
         u"Tarvex initiator: dropping event"},
        {"cached unknown section",
         [](FakeEvent& e, Rig& r) { r.unknown->states[e.target] = halvo::unknown_file_state::fresh; },
         u"skipping scan for cached unknown target"},
        {"native assembly",
         [](FakeEvent& e, Rig&) { e.target = u"C:\\Windows\\assembly\\NativeImages_v4\\x.dll"; },
         u"skipping scan for native assembly"},
        {"excluded folder", [](FakeEvent& e, Rig&) { e.target = u"C:\\excluded\\tool.exe"; }, u"OAS exclusion match"},
        {"not an executable image", [](FakeEvent&, Rig& r) { r.classify_answer = 2; }, u"skipping non-pe file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        onaccess_test_support::LogCapture log;
        Rig rig;
        FakeEvent e;
        c.setup(e, rig);
        EXPECT_EQ(rig.ask(e), kAllow);
        EXPECT_EQ(rig.sensor.raised_count(), 0u);
        EXPECT_EQ(log.count_containing(c.log), 1);
    }
}

TEST(SensorBridgeFilters, ExpiredUnknownAndEveryOtherImageCodeAreScanned) {
    // Code 2 is missing on purpose: it is the one that lets a file pass as no image. The codes
    // here all lead to a scan, and the expired cache entry must not prevent it.
    for (int code : {0, 1, 3, 4}) {
        Rig rig;
        rig.classify_answer = code;
        rig.answer_with(halvo::ScanResult());
        FakeEvent e;
        rig.unknown->states[e.target] = halvo::unknown_file_state::expired;
        EXPECT_EQ(rig.ask(e), kAllow);
        EXPECT_EQ(rig.sensor.raised_count(), 1u) << code;
    }
}

TEST(SensorBridgeFilters, UnknownCacheCountsOnlyForTheOpenedFile) {
    // The access opened one file; the cache entry under its name may be another file's
    // (a file renamed over the name since), which must not let this one pass unscanned.
    halvo::testing::TempDir dir;
    halvo::testing::write_file(dir.path() / "opened", "opened");
    halvo::testing::write_file(dir.path() / "other", "other");
    // Both files exist and are open at the same time, so their identities are certain to differ.
    const int opened = ::open((dir.path() / "opened").c_str(), O_RDONLY | O_CLOEXEC);
    const int other = ::open((dir.path() / "other").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(opened, 0);
    ASSERT_GE(other, 0);
    host::fs::FileIdentity opened_id, other_id;
    std::error_code ec;
    ASSERT_TRUE(host::fs::identity_of(opened, opened_id, ec));
    ASSERT_TRUE(host::fs::identity_of(other, other_id, ec));
    for (bool same : {true, false}) {
        SCOPED_TRACE(same ? "the name still names the opened file" : "another file took the name");
        Rig rig;
        // The file holds the text "opened", which the real classifier would let pass as no image;
        // the scan expected in the second round would then never be raised.
        rig.fd_classify_answer = 1;
        rig.answer_with(halvo::ScanResult());
        FakeEvent e;
        e.fd = opened;
        rig.unknown->states[e.target] = halvo::unknown_file_state::fresh;
        // The entry is fresh in both rounds and only the file behind the name changes. With the
        // same identity the cache answers and nothing is raised; with the other one the entry is
        // refused and the opened file is scanned.
        rig.unknown->named[e.target] = same ? opened_id : other_id;
        EXPECT_EQ(rig.ask(e), kAllow);
        EXPECT_EQ(rig.sensor.raised_count(), same ? 0u : 1u);
    }
    ::close(opened);
    ::close(other);
}

TEST(SensorBridgeRules, ProcessTerminateIsForwardedNeverScanned) {
    // Event 1 carries the path and process id of the ended program. The probe is built before the
    // bridge is asked, so it sees the announcement made during the ask.
    DispatcherProbe probe(1);
    Rig rig;
    FakeEvent e;
    e.type = 4;
    e.rule = rules::process_terminate;
    e.target = u"C:\\bin\\ended.exe";
    e.target_pid = 4321;
    onaccess_test_support::LogCapture log;
    EXPECT_EQ(rig.ask(e), kAllow);
    EXPECT_EQ(rig.sensor.raised_count(), 0u);
    EXPECT_EQ(rig.sensor.rvn_events, 1);
    // Every program's exit on the machine comes here: only the most verbose level tells.
    EXPECT_EQ(log.count_containing(u"received RVN event to forward"), 1);
    for (const auto& line : log.lines()) EXPECT_EQ(line.level, 1u) << host::text::to_utf8(line.text);
    ASSERT_EQ(probe.seen.size(), 1u);
    EXPECT_EQ(probe.seen[0].first, u"C:\\bin\\ended.exe");
    EXPECT_EQ(probe.seen[0].second, 4321u);
}

TEST(SensorBridgeRules, TrustedInstallerStartMarksDepthOne) {
    Rig rig;
    FakeEvent e;
    e.type = 4;
    // The rule is only a related one here, and that is enough: process 500 is marked with depth 1
    // and its start passes without a scan.
    e.related = {rules::trusted_installer_start};
    e.target_pid = 500;
    EXPECT_EQ(rig.ask(e), kAllow);
    EXPECT_EQ(rig.sensor.ti_state[500], 1u);
    EXPECT_EQ(rig.sensor.raised_count(), 0u);
}

TEST(SensorBridgeRules, EmailClientStartTellsTheSensorAndScans) {
    Rig rig;
    rig.answer_with(halvo::ScanResult());
    FakeEvent e;
    e.type = 4;
    // This rule adds work but is no filter: the sensor is told about the client and the start is
    // still scanned like others.
    e.rule = rules::email_client_start;
    EXPECT_EQ(rig.ask(e), kAllow);
    EXPECT_EQ(rig.sensor.email_starts, 1);
    EXPECT_EQ(rig.sensor.raised_count(), 1u);
}

struct ChildCase {
    const char* name;
    bool skip_children;
    std::uint64_t initiator_depth;  // 0: not marked
    std::uint32_t type;
    bool scanned;
    std::uint64_t child_depth;  // 0: not marked
};

TEST(SensorBridgeRules, TrustedInstallerChildren) {
    // A child gets its parent's depth plus one, up to 4. So a child of depth 3 is marked 4, while
    // a child of depth 4 is still let pass but gets no mark, which ends the chain there. A section
    // (type 6) opened by a trusted installer is skipped too, but marks no process.
    const ChildCase cases[] = {
        {"child of depth 3 is marked 4", true, 3, 4, false, 4},
        {"child of depth 4 is not marked", true, 4, 4, false, 0},
        {"section of a trusted installer", true, 1, 6, false, 0},
        {"not a trusted installer's child", true, 0, 4, true, 0},
        {"children not skipped", false, 2, 4, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = quick();
        s.skip_trusted_installer_children = c.skip_children;
        Rig rig(s);
        rig.answer_with(halvo::ScanResult());
        FakeEvent e;
        e.type = c.type;
        e.initiator_pid = 10;
        e.target_pid = 11;
        // With depth 0 no entry is made at all, so the lookup fails as it does for an ordinary
        // process.
        if (c.initiator_depth) rig.sensor.ti_state[10] = c.initiator_depth;
        EXPECT_EQ(rig.ask(e), kAllow);
        EXPECT_EQ(rig.sensor.raised_count(), c.scanned ? 1u : 0u);
        // Looked up with find, since the index operator would insert an entry for the child and
        // blur the difference between unmarked and marked.
        const auto it = rig.sensor.ti_state.find(11);
        EXPECT_EQ(it == rig.sensor.ti_state.end() ? 0u : it->second, c.child_depth);
    }
}

struct DecisionCase {
    const char* name;
    std::uint32_t reputation;
    halvo::scan_reaction reaction;
    bool action_bit1;
    std::uint32_t type;  // sensor object type
    bool block;
};

TEST(SensorBridgeDecision, ShouldBlockTable) {
    using R = halvo::scan_reaction;
    // The reaction weighs more than the reputation: a whitelisted file passes with reputation 1,
    // and a partial repair blocks with 50. The action bit matters for an infected process and for
    // a failed repair, which both pass without it; an infected section and a blacklisted file are
    // blocked even then.
    const DecisionCase cases[] = {
        {"clean", 99, R::NONE, true, 6, false},
        {"infected, no reaction", 1, R::NONE, true, 6, true},
        {"infected process without bit 1", 1, R::NONE, false, 4, false},
        {"infected section without bit 1", 1, R::NONE, false, 6, true},
        {"repaired", 50, R::COMPLETE_REPAIR, true, 6, false},
        {"whitelisted", 1, R::WHITELIST, true, 6, false},
        {"repair failed", 1, R::REPAIR_FAILED, true, 6, true},
        {"repair failed without bit 1", 1, R::REPAIR_FAILED, false, 6, false},
        {"partially repaired", 50, R::PARTIAL_REPAIR, true, 6, true},
        {"blacklisted", 15, R::BLACKLIST, false, 6, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        halvo::PyxFileSensorEvent request;
        FakeEvent e;
        e.type = c.type;
        ASSERT_TRUE(request.Init(&e, nullptr, true));
        // Clears the lowest bit and keeps the rest of the mask that Init set up, so the row
        // differs from the others in this bit alone.
        if (!c.action_bit1) request.SetActionMask(request.GetActionMask() & ~std::uint64_t{1});
        halvo::ScanResult r = result_with(c.reputation);
        r.reaction = c.reaction;
        request.OnFinalScanResult(r);
        EXPECT_EQ(halvo::should_block(request, true), c.block);
    }
}

TEST(SensorBridgeDecision, ScanVerdictIsAnsweredAndSettlesTheFinalReaction) {
    // Besides the answer, the request itself must end up with BLOCK or ALLOW as its reaction,
    // although the scan result came with none.
    for (std::uint32_t rep : {1u, 99u}) {
        Rig rig;
        rig.answer_with(result_with(rep));
        FakeEvent e;
        EXPECT_EQ(rig.ask(e), rep == 1 ? kBlock : kAllow);
        ASSERT_EQ(rig.sensor.raised_count(), 1u);
        EXPECT_EQ(rig.sensor.raised[0]->GetReaction(),
                  rep == 1 ? halvo::scan_reaction::BLOCK : halvo::scan_reaction::ALLOW);
        EXPECT_EQ(rig.bridge->timeout_count(), 0);
    }
}

TEST(SensorBridgeTimeout, InfectionSeenBeforeTheTimeOutBlocks) {
    onaccess_test_support::LogCapture log;
    Rig rig(quick(50));
    // One scanner convicted; the final result never comes.
    rig.sensor.responder = [](const std::shared_ptr<halvo::PyxFileSensorEvent>& e) { e->AddScanResult(result_with(1)); };
    FakeEvent e;
    EXPECT_EQ(rig.ask(e), kBlock);
    EXPECT_EQ(rig.bridge->timeout_count(), 1);
    EXPECT_EQ(log.count_containing(u"scan timed out (timeout = 50ms); total timeouts = 1"), 1);
}

TEST(SensorBridgeTimeout, InfectionFlagAloneBlocksAfterTheTimeOut) {
    Rig rig(quick(30));
    // Sets the flag without adding a result, so nothing but the flag can lead to the block after
    // the 30 ms.
    rig.sensor.responder = [](const std::shared_ptr<halvo::PyxFileSensorEvent>& e) { e->SetInfectionSeen(); };
    FakeEvent e;
    EXPECT_EQ(rig.ask(e), kBlock);
}

TEST(SensorBridgeTimeout, InfectionSeenAfterTheEarlyReleaseBlocks) {
    // The queue released the access early; a detection landed before the bridge read the
    // result.
    Rig rig;
    // The order matters: completion is signalled first, so the bridge has no reason to wait, and
    // the flag comes after it. Both calls run inside raise, which makes this order certain. A
    // bridge that looked only at the final result would find none and allow.
    rig.sensor.responder = [](const std::shared_ptr<halvo::PyxFileSensorEvent>& e) {
        e->SignalCompletion();
        e->SetInfectionSeen();
    };
    FakeEvent e;
    EXPECT_EQ(rig.ask(e), kBlock);
    EXPECT_EQ(rig.bridge->timeout_count(), 0);
    EXPECT_TRUE(rig.sensor.marks.empty());

    // The same rule checked on the request alone: its final result is clean, with reputation 99,
    // yet the flag set afterwards still makes it block.
    halvo::PyxFileSensorEvent request;
    ASSERT_TRUE(request.Init(&e, nullptr, true));
    request.OnFinalScanResult(result_with(99));
    request.SetInfectionSeen();
    EXPECT_TRUE(halvo::should_block(request, true));
}

TEST(SensorBridgeTimeout, AnAnswerMissingFromAScannerFailsOpenCountedAndLoggedRateLimited) {
    // A scanner timed out or was skipped as saturated: the queue completes the request
    // without its answer.
    onaccess_test_support::LogCapture log;
    Rig rig;
    // The final result is clean and arrives at once, so no wait runs out; only the incomplete mark
    // makes this count as a time-out.
    rig.sensor.responder = [](const std::shared_ptr<halvo::PyxFileSensorEvent>& e) {
        {
            auto& run = e->RunState();
            std::lock_guard l(run.mutex);
            run.incomplete = true;
        }
        e->OnFinalScanResult(result_with(99));
    };
    FakeEvent e;
    EXPECT_EQ(rig.ask(e), kAllow);
    EXPECT_EQ(rig.ask(e), kAllow);
    EXPECT_EQ(rig.bridge->timeout_count(), 2);
    // Two asks raise the count to 2 but write one line: the first is logged with total 1, and the
    // second, coming right after it, is counted without a line.
    EXPECT_EQ(log.count_containing(u"without an answer from every scanner (0 more not logged); total timeouts = 1"), 1);
    EXPECT_EQ(log.count_containing(u"without an answer from every scanner"), 1);
}

TEST(SensorBridgeTimeout, NothingSeenFailsOpenAndCounts) {
    Rig rig(quick(30));
    // No responder is set, so the request is raised and stays unanswered. Each ask waits its full
    // 30 ms and then allows, and no mark may be left, since nothing was learned about the file.
    FakeEvent e;
    EXPECT_EQ(rig.ask(e), kAllow);
    EXPECT_EQ(rig.ask(e), kAllow);
    EXPECT_EQ(rig.bridge->timeout_count(), 2);
    EXPECT_TRUE(rig.sensor.marks.empty());
}

TEST(SensorBridgeTimeout, ZeroTimeoutWaitsForNothingAndCountsNothing) {
    // A time-out of 0 turns the request into one nobody waits for: it is still raised, but as not
    // blocking. The limit of 5 seconds below is loose and only catches a bridge that waits after
    // all.
    Rig rig(quick(0));
    FakeEvent e;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(rig.ask(e), kAllow);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(rig.bridge->timeout_count(), 0);
    ASSERT_EQ(rig.sensor.raised_count(), 1u);
    EXPECT_FALSE(rig.sensor.raised[0]->IsBlocking());
}

TEST(SensorBridgeTimeout, DriverWaitsBeyondTheScanTimeOut) {
    Rig rig(quick(10));
    std::promise<std::shared_ptr<halvo::PyxFileSensorEvent>> raised;
    // The promise hands the request to the test thread, which completes it later. It can be
    // fulfilled just once, so a second raise would throw inside the responder.
    rig.sensor.responder = [&](const std::shared_ptr<halvo::PyxFileSensorEvent>& e) { raised.set_value(e); };
    FakeEvent e;
    // The path of a driver is what changes the wait here. If the 10 ms applied, the ask would have
    // allowed and counted a time-out before the infected result arrived after 100 ms; instead the
    // late verdict must still block.
    e.target = u"C:\\Windows\\System32\\drivers\\evil.sys";
    auto answer = std::async(std::launch::async, [&] { return rig.ask(e); });
    auto request = raised.get_future().get();
    std::this_thread::sleep_for(100ms);  // well past the 10 ms time-out
    request->OnFinalScanResult(result_with(1));
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(answer.get(), kBlock);
    EXPECT_EQ(rig.bridge->timeout_count(), 0);
}

TEST(SensorBridgeTimeout, ShutdownReleasesAWaitingDecision) {
    // The scan time-out is a minute and the check below waits ten seconds, so only the shutdown
    // event can release the ask in time. It is set after the request was raised, so the ask is
    // already under way.
    Rig rig(quick(60000));
    std::promise<void> raised;
    rig.sensor.responder = [&](const std::shared_ptr<halvo::PyxFileSensorEvent>&) { raised.set_value(); };
    FakeEvent e;
    auto answer = std::async(std::launch::async, [&] { return rig.ask(e); });
    raised.get_future().wait();
    rig.sensor.set_shutdown();
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(answer.get(), kAllow);
}

TEST(SensorBridgeFaults, ExceptionIsLoggedCriticalAndAllows) {
    onaccess_test_support::LogCapture log;
    Rig rig;
    // The exception leaves raise before a request is recorded. The bridge has to catch it, log it
    // once at level 5 and still answer, because the access is held until an answer comes.
    rig.sensor.throw_on_raise = true;
    FakeEvent e;
    EXPECT_EQ(rig.ask(e), kAllow);
    EXPECT_EQ(log.kol_test_support::LogCapture::count(5, u"std::exception caught: raise failed"), 1);

    // In the report path too: the reporter thread goes on.
    rig.sensor.throw_on_raise = true;
    FakeEvent written;
    written.type = 1;
    written.rule = rules::email_file_written;
    written.target = u"C:\\Users\\u\\Downloads\\a.exe";
    rig.bridge->report_event(written);
    EXPECT_EQ(log.kol_test_support::LogCapture::count(5, u"std::exception caught: raise failed"), 2);
}

// One allowed scan and the traces it may leave: an ignore mark, an unknown-file entry, a hand-over
// to the ransomware model and a name-cache bit. The cases differ in what was judged, by whom and
// whether a descriptor was at hand.
struct AfterScanCase {
    const char* name;
    std::uint32_t type;
    std::uint32_t reputation;
    bool online;
    bool trusted_installer;
    // Only the sign is used: 0 or more makes the test open a real file, so the 7 in the rows is no
    // actual descriptor number.
    int fd;
    bool marked;            // ignore mark asked for
    bool unknown_cached;    // unknown-file cache set
    bool monitored;         // handed to the ransomware model
    bool installer_bit;     // name-cache bit 0x10
    bool unjudged;          // some scanner gave no answer or could not judge
    DWORD mark_kind = PYX_IGNORE_OPENS | PYX_IGNORE_EXECUTIONS;  // what the mark skips
    bool from_cache = false;  // answered from the verdict cache
    bool waits = true;        // false: a start a mark let go on
};

TEST(SensorBridgeAllow, WhatAnAllowedScanLeavesBehind) {
    // A mark needs a descriptor and an answer from each scanner. Its kind follows the verdict:
    // clean 99 skips opens and executions, unknown 70 skips only opens, and a process answered
    // from the verdict cache skips only the wait for its starts. Reputation 30 online has the
    // process monitored, even when a scanner gave no answer.
    const AfterScanCase cases[] = {
        {"clean section with a descriptor is marked", 6, 99, true, false, 7, true, false, false, false, false},
        {"clean without a descriptor", 6, 99, true, false, -1, false, false, false, false, false},
        {"unknown section is cached, marked for opens", 6, 70, true, false, 7, true, true, false, false, false,
         PYX_IGNORE_OPENS},
        {"unknown section offline is cached", 6, 70, false, false, 7, true, true, false, false, false,
         PYX_IGNORE_OPENS},
        {"unjudged unknown section is not cached", 6, 70, true, false, 7, false, false, false, false, true},
        {"unjudged clean section is not marked", 6, 99, true, false, 7, false, false, false, false, true},
        {"suspicious process is monitored", 4, 30, true, false, 7, false, false, true, false, false},
        // Answered from the verdict cache: its next starts go on at once, still asked.
        {"unknown process from the verdict cache is monitored, its starts not waited for", 4, 30, true, false, 7,
         true, false, true, false, false, PYX_IGNORE_EXECUTION_WAITS, true},
        {"unknown process from the verdict cache offline", 4, 70, false, false, 7, true, false, false, false, false,
         PYX_IGNORE_EXECUTION_WAITS, true},
        {"unjudged unknown process from the verdict cache is not marked", 4, 30, true, false, 7, false, false, true,
         false, true, PYX_IGNORE_EXECUTION_WAITS, true},
        {"unknown process from the verdict cache without a descriptor", 4, 30, true, false, -1, false, false, true,
         false, false, PYX_IGNORE_EXECUTION_WAITS, true},
        {"a start that went on is not marked again", 4, 30, true, false, 7, false, false, true, false, false,
         PYX_IGNORE_EXECUTION_WAITS, true, false},
        {"trusted installer file", 6, 99, true, true, -1, false, false, false, true, false},
        // Its starts are still wanted (a trusted installer's process is marked then).
        {"trusted installer file with a descriptor", 6, 99, true, true, 7, true, false, false, true, false,
         PYX_IGNORE_OPENS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        halvo::ScanResult r = result_with(c.reputation);
        // Both fields are set, as a verdict from the cache has the cache's scanner bit as well as
        // the mark on its reputation.
        if (c.from_cache) {
            r.set(halvo::scanner_type::KolCache);
            r.reputation_from_cache = true;
        }
        const bool online = c.online, ti = c.trusted_installer, unjudged = c.unjudged;
        rig.sensor.responder = [r, online, ti, unjudged](const std::shared_ptr<halvo::PyxFileSensorEvent>& e) {
            e->SetOnline(online);
            if (ti) e->SetTrustedInstaller();
            // The mark is set before the result is added, so the bridge already finds it when the
            // final result completes the request.
            if (unjudged) {
                std::lock_guard lock(e->RunState().mutex);
                e->RunState().incomplete = true;
            }
            e->AddScanResult(r);
            e->OnFinalScanResult(r);
        };
        rig.fd_classify_answer = 1;  // the files here are not images
        halvo::testing::TempDir dir;
        halvo::testing::write_file(dir.path() / "f", "content");
        const int fd = c.fd >= 0 ? ::open((dir.path() / "f").c_str(), O_RDONLY | O_CLOEXEC) : -1;
        FakeEvent e;
        e.type = c.type;
        e.fd = fd;
        e.waiting = c.waits;
        EXPECT_EQ(rig.ask(e), kAllow);
        EXPECT_EQ(rig.sensor.marks.size(), c.marked ? 1u : 0u);
        if (c.marked) {
            // The opened file (an unknown verdict's mark comes after the answer, through
            // the request's own descriptor of it).
            host::fs::FileIdentity opened;
            std::error_code ec;
            ASSERT_TRUE(host::fs::identity_of(fd, opened, ec));
            EXPECT_EQ(rig.sensor.marked_files[0], opened);
            EXPECT_EQ(rig.sensor.mark_kinds[0], c.mark_kind);
        }
        // An assertion and not an expectation, because the checks below read the first entry and
        // would fail on an empty list.
        ASSERT_EQ(rig.unknown->sets.size(), c.unknown_cached ? 1u : 0u);
        if (c.unknown_cached) {
            // Set for the opened file only.
            host::fs::FileIdentity opened;
            std::error_code ec;
            ASSERT_TRUE(host::fs::identity_of(fd, opened, ec));
            EXPECT_EQ(rig.unknown->set_expected[0], opened);
            EXPECT_EQ(rig.unknown->offline[e.target], !c.online);  // offline: marked so
        }
        if (fd >= 0) ::close(fd);
        EXPECT_EQ(rig.sensor.monitored.size(), c.monitored ? 1u : 0u);
        EXPECT_EQ(rig.sensor.expected.size(), c.monitored ? 1u : 0u) << "each hand-over is told before the answer";
        ASSERT_EQ(rig.names->bits.size(), c.installer_bit ? 1u : 0u);
        if (c.installer_bit) {
            EXPECT_EQ(rig.names->bits[0].second, halvo::kol_bit_trusted_installer);
        }
    }
}

// Without the cloud an unknown verdict is kept and spares the next opens; once a scan
// finds the cloud answering again, it is judged again and kept as an online verdict.
TEST(SensorBridgeAllow, AnOfflineUnknownVerdictIsKeptAndJudgedAgainOnceOnline) {
    Rig rig;
    // Captured by reference, so that switching it later changes what the next scans report about
    // the cloud.
    bool online = false;
    const halvo::ScanResult unknown = result_with(70);
    rig.sensor.responder = [&](const std::shared_ptr<halvo::PyxFileSensorEvent>& e) {
        e->SetOnline(online);
        e->AddScanResult(unknown);
        e->OnFinalScanResult(unknown);
    };
    rig.fd_classify_answer = 1;
    halvo::testing::TempDir dir;
    halvo::testing::write_file(dir.path() / "f", "content");
    const host::fs::UniqueFd fd(::open((dir.path() / "f").c_str(), O_RDONLY | O_CLOEXEC));
    host::fs::FileIdentity opened;
    std::error_code ec;
    ASSERT_TRUE(host::fs::identity_of(fd.get(), opened, ec));
    FakeEvent e;
    e.fd = fd.get();
    rig.unknown->named[e.target] = opened;
    // Returns the total of requests raised so far, not those of this open. The same number twice
    // therefore means that the second open was answered without a scan.
    const auto open_it = [&] {
        EXPECT_EQ(rig.ask(e), kAllow);
        return rig.sensor.raised_count();
    };
    EXPECT_EQ(open_it(), 1u);
    EXPECT_TRUE(rig.unknown->offline[e.target]);
    // Kept: its later opens skip the service (not its program starts).
    ASSERT_EQ(rig.sensor.mark_kinds, std::vector<DWORD>{PYX_IGNORE_OPENS});
    EXPECT_EQ(rig.sensor.marked_files[0], opened);
    EXPECT_EQ(open_it(), 1u);  // (a mark evicted) still offline: answered from the cache
    EXPECT_EQ(rig.sensor.mark_kinds.size(), 2u);
    EXPECT_EQ(rig.sensor.marks_cleared, 0);
    online = true;
    // This file has no cache entry and no descriptor, so it must be scanned. That scan is the
    // second request and the first to report the cloud as reachable, which makes the bridge drop
    // the marks standing for offline verdicts.
    FakeEvent other;
    other.target = u"C:\\data\\other.exe";
    EXPECT_EQ(rig.ask(other), kAllow);
    EXPECT_EQ(rig.sensor.marks_cleared, 1);  // the mark goes with the offline verdict
    EXPECT_EQ(open_it(), 3u);  // the cloud answers now: judged again
    EXPECT_FALSE(rig.unknown->offline[e.target]);
    EXPECT_EQ(open_it(), 3u);
}

// A file written while it was judged keeps no mark: the verdict is not its content's.
TEST(SensorBridgeAllow, AFileWrittenDuringItsScanIsNotLeftMarked) {
    // The two verdicts keep different things: 99 leaves an ignore mark, 70 an unknown-file entry
    // followed by a mark. A write during the scan must undo or prevent both.
    for (const std::uint32_t reputation : {99u, 70u}) {
        SCOPED_TRACE(reputation);
        Rig rig;
        rig.fd_classify_answer = 1;
        halvo::testing::TempDir dir;
        const std::filesystem::path file = dir.path() / "f";
        halvo::testing::write_file(file, "content");
        const host::fs::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        const halvo::ScanResult r = result_with(reputation);
        rig.sensor.responder = [&](const std::shared_ptr<halvo::PyxFileSensorEvent>& e) {
            // The responder runs between the opening of the file and its verdict, so this write
            // falls within the scan. The path is then given the file's new identity, and an entry
            // stored for the identity seen at the start is refused by the cache.
            halvo::testing::write_file(file, "content, and more written during the scan");
            host::fs::FileIdentity now;
            std::error_code ec;
            if (host::fs::identity_of(fd.get(), now, ec)) rig.unknown->named[e->GetObjectPath()] = now;
            e->AddScanResult(r);
            e->OnFinalScanResult(r);
        };
        FakeEvent e;
        e.fd = fd.get();
        EXPECT_EQ(rig.ask(e), kAllow);
        EXPECT_TRUE(rig.unknown->sets.empty());  // nor is an unknown verdict kept for it
        if (reputation == 99) {
            ASSERT_EQ(rig.sensor.marks.size(), 1u);  // marked, then unmarked at once
        }
        // Builds a list with as many copies of the descriptor as marks were set: whatever was
        // marked must have been unmarked through the same descriptor, and with no marks both lists
        // are empty.
        EXPECT_EQ(rig.sensor.removed_marks, std::vector<int>(rig.sensor.marks.size(), fd.get()));
    }
}

// A mark standing for an unknown verdict goes within an hour (the verdict may expire);
// every mark goes when the exclusions change.
TEST(SensorBridgeAllow, MarksOfUnknownVerdictsAgeAndExclusionChangesDropAll) {
    Rig rig;
    rig.fd_classify_answer = 1;
    halvo::testing::TempDir dir;
    halvo::testing::write_file(dir.path() / "f", "content");
    const host::fs::UniqueFd fd(::open((dir.path() / "f").c_str(), O_RDONLY | O_CLOEXEC));
    FakeEvent e;
    e.fd = fd.get();
    // Seeded without an offline mark, so it counts as an online verdict. The ask is answered from
    // it and leaves a mark for opens, whose age starts at the current clock.
    rig.unknown->states[e.target] = halvo::unknown_file_state::fresh;  // online verdict
    EXPECT_EQ(rig.ask(e), kAllow);
    ASSERT_EQ(rig.sensor.mark_kinds, std::vector<DWORD>{PYX_IGNORE_OPENS});
    FakeEvent other;
    other.target = u"C:\\data\\other.txt";
    // The other file passes as no image and has no descriptor, so it adds neither a scan nor a
    // mark. Its asks just give the bridge an occasion to look at the clock.
    rig.classify_answer = 2;
    rig.now += 59min;
    EXPECT_EQ(rig.ask(other), kAllow);
    EXPECT_EQ(rig.sensor.marks_cleared, 0);
    // Reaches exactly 60 minutes since the mark was set: at 59 it still stood, now the marks are
    // cleared once. The two hours added later clear nothing more, as no mark of an unknown verdict
    // is left.
    rig.now += 1min;
    EXPECT_EQ(rig.ask(other), kAllow);
    EXPECT_EQ(rig.sensor.marks_cleared, 1);
    rig.now += 2h;  // nothing stands for an unknown verdict now
    EXPECT_EQ(rig.ask(other), kAllow);
    EXPECT_EQ(rig.sensor.marks_cleared, 1);

    rig.bridge->on_setting_changed(u"kol.setting_changed.Exclusion_Paths");
    EXPECT_EQ(rig.sensor.marks_cleared, 2);
    rig.bridge->on_setting_changed(u"kol.setting_changed.OASScanTimeoutMS");
    EXPECT_EQ(rig.sensor.marks_cleared, 2);
}

// An access the bridge lets pass writes its lines at the most verbose level only: at
// the levels always written they filled the log at every open.
TEST(SensorBridgeAllow, RoutineAccessesWriteOnlyVerboseLines) {
    const int not_image = 2, image = 1;
    // Kind 1 goes through a scan and is found clean, kind 2 is let pass by the filter, so both
    // ways to an allow are covered. Each is asked once as a section and once as a process start.
    for (const int kind : {image, not_image}) {
        SCOPED_TRACE(kind);
        Rig rig;
        rig.answer_with(result_with(99));
        rig.classify_answer = kind;
        onaccess_test_support::LogCapture log;
        FakeEvent e;
        EXPECT_EQ(rig.ask(e), kAllow);
        e.type = 4;
        e.rule = halvo::pyx_rules::section_execute;
        EXPECT_EQ(rig.ask(e), kAllow);
        EXPECT_GT(log.count_level(1), 0);
        // Together with the check above for lines at level 1, this shows that the capture works
        // and that nothing at level 3 or higher was written.
        for (const auto& line : log.lines()) EXPECT_LT(line.level, 3u) << host::text::to_utf8(line.text);
    }
}

// Through the real scan queue: a section the engine could not judge leaves no ignore
// mark, no unknown-file mark and no verdict, whatever the other scanners said.
// A scanner that could not judge the file (the engine's "not scanned" while it cannot
// start, a reputation scanner that failed, an engine that timed out) leaves nothing a
// later open is answered from: no verdict-cache entry, no unknown-file entry, no ignore
// mark, no name-cache bits; the next open is scanned again.
TEST(SensorBridgeAllow, AnAnswerThatJudgedNothingLeavesNothingBehind) {
    using scan_queue_doubles::Answer;
    using scan_queue_doubles::Mode;
    const Answer unjudged{Mode::Fast, 0, false, 0ms, nullptr, halvo::kEngineStatusNotScanned};
    const Answer judged{Mode::Fast, 0, false, 0ms, nullptr, halvo::kEngineStatusJudged};
    // An engine that never answers; together with its 50 ms time-out below, the queue completes
    // the request without it.
    const Answer hangs{Mode::Never};
    Answer failed_unknown{Mode::Fast, 70};
    failed_unknown.unjudged = true;
    Answer failed_clean{Mode::Fast, 99};
    failed_clean.unjudged = true;
    const struct {
        const char* name;
        Answer ztk;  // the reputation scanner's
        Answer engine;
        bool marked, unknown_cached;
        std::uint32_t cached;  // verdict kind stored, or 99 for none
    } cases[] = {
        {"clean elsewhere, not scanned by the engine", {Mode::Fast, 99}, unjudged, false, false, 99},
        {"unknown elsewhere, not scanned by the engine", {Mode::Fast, 70}, unjudged, false, false, 99},
        {"unknown elsewhere, the engine timed out", {Mode::Fast, 70}, hangs, false, false, 99},
        {"clean elsewhere, the engine timed out", {Mode::Fast, 99}, hangs, false, false, 99},
        {"the reputation scanner could not judge an unknown", failed_unknown, judged, false, false, 99},
        {"the reputation scanner could not judge a clean", failed_clean, judged, false, false, 99},
        {"clean and judged", {Mode::Fast, 99}, judged, true, false, halvo::verdict_kind::clean},
        {"unknown and judged (marked for opens)", {Mode::Fast, 70}, judged, true, true, halvo::verdict_kind::unknown},
    };
    halvo::testing::TempDir dir("halvo-bridge");
    const auto file = dir.path() / "opened.bin";
    halvo::testing::write_file(file, "MZ opened by the access");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the bridge's rig, whose responder refers to it, so the queue is still
        // there when the bridge is destroyed.
        scan_queue_doubles::Rig scan;
        scan.engine->answer(c.engine);
        scan.engine->set_timeout(50);
        scan.ztk->answer(c.ztk);
        scan.kestrin->answer({Mode::Fast, 50});
        ASSERT_TRUE(scan.start());
        Rig rig;
        rig.sensor.responder = [&scan](const std::shared_ptr<halvo::PyxFileSensorEvent>& e) {
            scan.queue.HandleFileEvent(e, true);
        };
        rig.fd_classify_answer = 1;
        host::fs::UniqueFd opened(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(opened);
        FakeEvent e;
        e.fd = opened.get();
        EXPECT_EQ(rig.ask(e), kAllow);
        EXPECT_EQ(scan.engine->calls(), 1);
        EXPECT_EQ(rig.sensor.marks.size(), c.marked ? 1u : 0u);
        ASSERT_EQ(rig.unknown->sets.size(), c.unknown_cached ? 1u : 0u);
        EXPECT_TRUE(rig.names->bits.empty());
        ASSERT_TRUE(scan.results->wait_for(1));  // the verdict cache is written before
        EXPECT_EQ(scan.cached_kind(e.target), c.cached);
        // The same unchanged file opened again: what the first open left decides.
        EXPECT_EQ(rig.ask(e), kAllow);
        // The fake sensor does not act on marks, so the second ask reaches the bridge in all
        // cases. A clean file is then answered from the verdict cache and an unknown one from the
        // unknown-file cache, and the engine stays at one call. With nothing kept, it is called a
        // second time.
        const bool answered_before = c.marked || c.unknown_cached;
        EXPECT_EQ(scan.engine->calls(), answered_before ? 1 : 2);
    }
}

// A bridge whose requests go through a started scan queue over doubles.
struct QueuedRig {
    scan_queue_doubles::Rig scan;
    std::unique_ptr<Rig> rig;
    // The queue (its doubles set by the test), then the bridge over it.
    bool start() {
        if (!scan.start()) return false;
        rig = std::make_unique<Rig>(quick(), &scan.queue);
        rig->fd_classify_answer = 1;
        rig->sensor.responder = [this](const std::shared_ptr<halvo::PyxFileSensorEvent>& r) {
            scan.queue.HandleFileEvent(r, true);
        };
        return true;
    }
};

// Steps of the work after an answer, in the order they ran: each waits until the test
// has the answer, which it would never have while the answer waited for them.
class AfterTheAnswer {
  public:
    void step(const std::string& name) {
        std::unique_lock l(m_);
        // Bounded on purpose: if the answer did wait for this step, both would hang. After 20
        // seconds the step goes on and is recorded with the added text, so the test fails with a
        // readable name instead of standing still.
        const bool seen = cv_.wait_for(l, 20s, [&] { return out_; });
        steps_.push_back(seen ? name : name + " before the answer");
        cv_.notify_all();
    }
    void answer_out() {
        {
            std::lock_guard l(m_);
            out_ = true;
        }
        cv_.notify_all();
    }
    std::vector<std::string> steps(std::size_t count) {
        std::unique_lock l(m_);
        // Longer than the 20 seconds a step may wait, so a step that ran too early is still
        // recorded and returned. When the time runs out, the list may hold fewer names than asked
        // for.
        cv_.wait_for(l, 30s, [&] { return steps_.size() >= count; });
        return steps_;
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    bool out_ = false;
    std::vector<std::string> steps_;
};

// A program start is answered before its behaviour watch and its hand-over to the
// ransomware model, which follow in that order.
TEST(SensorBridgeStart, AStartIsAnsweredBeforeItsWatchAndHandOver) {
    using scan_queue_doubles::Mode;
    const struct {
        const char* name;
        bool judged_before;  // its image has a stored unknown verdict: answered from it
    } cases[] = {{"scanned start", false}, {"start answered from the verdict cache", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        halvo::testing::TempDir dir;
        halvo::testing::write_file(dir.path() / "image", "image");
        const host::fs::UniqueFd image(::open((dir.path() / "image").c_str(), O_RDONLY | O_CLOEXEC));
        FakeEvent e;
        e.type = 4;
        e.access = kPyxAccessProcessCreate;
        e.fd = image.get();
        QueuedRig q;
        q.scan.ztk->answer({Mode::Fast, 30});
        q.scan.kestrin->answer({Mode::Fast, 30});
        // The stored verdict spares the scan: the reputation scanner is then called 0 times
        // instead of once, while the watch and the hand-over are expected just the same.
        if (c.judged_before) q.scan.cache->kinds[e.target] = halvo::verdict_kind::unknown;
        ASSERT_TRUE(q.start());
        AfterTheAnswer after;
        q.scan.kestrin->on_monitor = [&] { after.step("watch"); };
        q.rig->sensor.on_monitor = [&](std::uint32_t) { after.step("hand-over"); };

        EXPECT_EQ(q.rig->ask(e), kAllow);
        after.answer_out();
        // Returns after both callbacks have recorded their names, so neither is still waiting on
        // the helper when the round ends. The list also fixes the order: the watch first, then the
        // hand-over.
        EXPECT_EQ(after.steps(2), (std::vector<std::string>{"watch", "hand-over"}));
        EXPECT_EQ(q.scan.ztk->calls(), c.judged_before ? 0 : 1);
    }
}

// An open judged unknown is answered before its verdict is kept and its file marked:
// the answer does not wait for that store. Kept after it, both stand for the file as
// it was opened.
TEST(SensorBridgeAllow, AnOpenIsAnsweredBeforeItsUnknownVerdictIsKept) {
    using scan_queue_doubles::Mode;
    halvo::testing::TempDir dir;
    halvo::testing::write_file(dir.path() / "image", "image");
    const host::fs::UniqueFd image(::open((dir.path() / "image").c_str(), O_RDONLY | O_CLOEXEC));
    host::fs::FileIdentity opened;
    std::error_code ec;
    ASSERT_TRUE(host::fs::identity_of(image.get(), opened, ec));
    FakeEvent e;
    e.fd = image.get();
    QueuedRig q;
    q.scan.ztk->answer({Mode::Fast, 70});
    q.scan.kestrin->answer({Mode::Fast, 70});
    ASSERT_TRUE(q.start());
    AfterTheAnswer after;
    // Holds the worker inside the storing of the verdict until answer_out is called. The mark
    // follows that step, so the check for an empty list after the ask cannot be overtaken by it.
    q.rig->unknown->on_set = [&] { after.step("kept"); };
    FakeSensor& sensor = q.rig->sensor;

    EXPECT_EQ(q.rig->ask(e), kAllow);
    {
        std::lock_guard l(sensor.m);
        EXPECT_TRUE(sensor.marks.empty());
    }
    after.answer_out();
    EXPECT_EQ(after.steps(1), std::vector<std::string>{"kept"});
    // The mark follows the entry on the same worker.
    ASSERT_TRUE(halvo::testing::eventually([&] {
        std::lock_guard l(sensor.m);
        return !sensor.marks.empty();
    }));
    std::lock_guard l(sensor.m);
    EXPECT_EQ(sensor.mark_kinds, std::vector<DWORD>{PYX_IGNORE_OPENS});
    EXPECT_EQ(sensor.marked_files[0], opened);
    EXPECT_EQ(q.rig->unknown->set_expected[0], opened);
}

TEST(SensorBridgeAllow, RequestCarriesItsOwnDescriptor) {
    halvo::testing::TempDir dir;
    halvo::testing::write_file(dir.path() / "f", "content");
    const int fd = ::open((dir.path() / "f").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    Rig rig;
    rig.fd_classify_answer = 1;
    rig.answer_with(result_with(99));
    FakeEvent e;
    e.fd = fd;
    EXPECT_EQ(rig.ask(e), kAllow);
    ::close(fd);  // the sensor closes its own once the access is answered
    ASSERT_EQ(rig.sensor.raised_count(), 1u);
    auto* held = dynamic_cast<halvo::IObjectDescriptor*>(rig.sensor.raised[0].get());
    ASSERT_NE(held, nullptr);
    // The event's descriptor is already closed, so a valid number here must be one the request
    // holds itself. Reading the seven bytes of "content" through it shows that it still refers to
    // the opened file; the eighth byte of the buffer stays 0 and ends the string.
    ASSERT_GE(held->GetObjectDescriptor(), 0);
    char buf[8] = {};
    EXPECT_EQ(::pread(held->GetObjectDescriptor(), buf, 7, 0), 7);
    EXPECT_STREQ(buf, "content");
}

TEST(SensorBridgeImages, DescriptorClassification) {
    const std::string eicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
    std::string pe(256, '\0');
    // Byte 60 holds the offset of the PE signature in little-endian order. With 0x80 it points to
    // byte 128 of the 256, where the signature is placed; the length of 4 given with it keeps the
    // two zero bytes that a plain C string would lose.
    pe[0] = 'M', pe[1] = 'Z', pe[60] = static_cast<char>(0x80);
    pe.replace(0x80, 4, std::string("PE\0\0", 4));
    std::string pe_bad_offset = pe;
    // The bytes F0 7F read as offset 0x7FF0, or 32752, far past the end of the 256 bytes. The
    // classifier must then answer 2 rather than read beyond the file.
    pe_bad_offset[60] = static_cast<char>(0xF0), pe_bad_offset[61] = 0x7F;
    // The test string counts as such only when the file holds little else: a line end after it is
    // accepted, 200 spaces are not. In the ELF row the literal is split after \x7f, as the E would
    // otherwise be read as a further hex digit.
    const struct {
        const char* name;
        std::string content;
        int code;
    } cases[] = {
        {"eicar", eicar, 0},
        {"eicar with a line end", eicar + "\r\n", 0},
        {"eicar inside a larger file", eicar + std::string(200, ' '), 2},
        {"elf", std::string("\x7f" "ELF\x02\x01", 6), 1},
        {"pe", pe, 1},
        {"pe header past the end", pe_bad_offset, 2},
        {"text", "hello", 2},
        {"empty", "", 2},
    };
    halvo::testing::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        halvo::testing::write_file(dir.path() / "f", c.content);
        const int fd = ::open((dir.path() / "f").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(halvo::classify_executable_descriptor(fd), c.code);
        ::close(fd);
    }
    // Code 3 stands for a descriptor that could not be judged as a file, here an invalid one and a
    // folder. Unlike 2 it does not let an access pass unscanned.
    EXPECT_EQ(halvo::classify_executable_descriptor(-1), 3);
    const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_EQ(halvo::classify_executable_descriptor(folder), 3);
    ::close(folder);
}

TEST(SensorBridgeImages, AnOpenedFileThatIsNoImageIsMarkedForTheKernelToSkip) {
    // Only its content let it pass: so does every open until it is written. Anything else
    // (another filter, a path's answer, an execution) leaves no mark.
    halvo::testing::TempDir dir;
    halvo::testing::write_file(dir.path() / "notes.txt", "just text");
    const int fd = ::open((dir.path() / "notes.txt").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const struct {
        const char* name;
        std::uint32_t type;
        int fd;
        const char16_t* target;
        bool marked;
    } cases[] = {
        {"opened text file", 6, fd, u"C:\\data\\notes.txt", true},
        {"executed text file", 4, fd, u"C:\\data\\notes.txt", false},
        {"no descriptor", 6, -1, u"C:\\data\\notes.txt", false},
        {"excluded", 6, fd, u"C:\\excluded\\notes.txt", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        // This is the answer for the path. With a descriptor the real classifier reads the file
        // instead and also finds 2, so the third row differs only in having no opened file to put
        // a mark on.
        rig.classify_answer = 2;
        FakeEvent e;
        e.type = c.type;
        e.fd = c.fd;
        e.target = c.target;
        EXPECT_EQ(rig.ask(e), kAllow);
        EXPECT_EQ(rig.sensor.raised_count(), 0u);
        ASSERT_EQ(rig.sensor.marks.size(), c.marked ? 1u : 0u);
        if (c.marked) {
            EXPECT_EQ(rig.sensor.marks[0], fd);
        }
    }
    ::close(fd);
}

TEST(SensorBridgeImages, TheOpenedFileDecidesNotThePath) {
    // The path now names a text file; the access opened the EICAR file.
    halvo::testing::TempDir dir;
    halvo::testing::write_file(dir.path() / "opened",
                               "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*");
    const int fd = ::open((dir.path() / "opened").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    Rig rig;
    // If the path were believed, the access would pass unscanned. The descriptor has the content
    // of the test file, which the real classifier reports as 0, so a request is raised and its
    // infected result blocks.
    rig.classify_answer = 2;  // what the path would say
    rig.answer_with(result_with(1));
    FakeEvent e;
    e.fd = fd;
    EXPECT_EQ(rig.ask(e), kBlock);
    ::close(fd);
}

TEST(SensorBridgeAllow, IncompleteScanIsNeverMarked) {
    Rig rig;
    rig.sensor.responder = [](const std::shared_ptr<halvo::PyxFileSensorEvent>& e) {
        {
            auto& run = e->RunState();
            std::lock_guard l(run.mutex);
            // The verdict itself is clean and would earn a mark; the missing answer is the one
            // reason left not to set it.
            run.incomplete = true;
        }
        e->OnFinalScanResult(result_with(99));
    };
    rig.fd_classify_answer = 1;
    FakeEvent e;
    e.fd = 5;
    EXPECT_EQ(rig.ask(e), kAllow);
    EXPECT_TRUE(rig.sensor.marks.empty());
}

// The size state is 0 for a file with content, 1 for an empty one and -1 when the size could not
// be read. An unknown size is scanned, since only a file known to be empty has nothing to scan.
struct EmailCase {
    const char* name;
    const char16_t* initiator;
    const char16_t* target;
    int size_state;
    bool scanned;
};

TEST(SensorBridgeEmail, WhichWrittenAttachmentsAreScanned) {
    // The folder rule depends on the client: the same kind of file under AppData is skipped for
    // OUTLOOK.EXE but scanned for HxMail.exe. Letter case counts neither in the folder's name nor
    // in the extension, and a target without a folder is not scanned.
    const EmailCase cases[] = {
        {"no extension", u"C:\\mail\\OUTLOOK.EXE", u"C:\\Users\\u\\Documents\\attachment", 0, true},
        {"executable", u"C:\\mail\\OUTLOOK.EXE", u"C:\\Users\\u\\Documents\\a.EXE", 0, true},
        {"unsupported extension", u"C:\\mail\\OUTLOOK.EXE", u"C:\\Users\\u\\Documents\\a.txt", 0, false},
        {"AppData of a desktop client", u"C:\\mail\\OUTLOOK.EXE", u"C:\\Users\\u\\appdata\\Local\\a.exe", 0, false},
        {"AppData of the store client", u"C:\\mail\\HxMail.exe", u"C:\\Users\\u\\AppData\\Local\\a.exe", 0, true},
        {"empty file", u"C:\\mail\\OUTLOOK.EXE", u"C:\\Users\\u\\Documents\\a.exe", 1, false},
        {"size unknown", u"C:\\mail\\OUTLOOK.EXE", u"C:\\Users\\u\\Documents\\a.exe", -1, true},
        {"no folder in the path", u"C:\\mail\\OUTLOOK.EXE", u"a.exe", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.size_state = c.size_state;
        FakeEvent e;
        e.type = 1;
        e.rule = rules::email_file_written;
        e.initiator = c.initiator;
        e.target = c.target;
        rig.bridge->report_event(e);
        ASSERT_EQ(rig.sensor.raised_count(), c.scanned ? 1u : 0u);
        if (c.scanned) {
            auto& r = *rig.sensor.raised[0];
            // A written attachment is only reported, so nobody waits for its verdict: the request
            // carries bit 5 (value 32) in its flags and is not blocking.
            EXPECT_NE(r.GetRequestFlags() & (1u << 5), 0u);
            EXPECT_FALSE(r.IsBlocking());
            EXPECT_EQ(std::u16string(r.GetObjectPath()), c.target);
        }
    }
}

TEST(SensorBridgeEmail, SwitchedOffScansNothing) {
    auto s = quick();
    // The event would be scanned with this setting on, as its default target is an executable
    // outside AppData with content; only the switch prevents it.
    s.email_scan = false;
    Rig rig(s);
    FakeEvent e;
    e.type = 1;
    e.rule = rules::email_file_written;
    rig.bridge->report_event(e);
    EXPECT_EQ(rig.sensor.raised_count(), 0u);
}

TEST(SensorBridgeReports, AFileClosedAfterWritingLosesItsCachedVerdict) {
    struct Case {
        const char* name;
        GUID rule;
        std::vector<GUID> related;
        bool forgotten;
    } const cases[] = {
        {"written", rules::file_written, {}, true},
        // An e-mail client's attachment: scanned, and its old verdict is gone too.
        {"written by an e-mail client", rules::email_file_written, {rules::file_written}, true},
        {"other reports", rules::doppelganger_start, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        FakeEvent e;
        e.type = 1;
        e.access = kPyxAccessCleanup;
        e.rule = c.rule;
        // In the second row the write is only a related rule, while the main rule is the e-mail
        // one. Looking at the main rule alone would leave the old verdict in the cache for the new
        // content.
        e.related = c.related;
        e.target = u"C:\\Users\\u\\Documents\\a.exe";
        e.initiator = u"C:\\mail\\OUTLOOK.EXE";
        rig.bridge->report_event(e);
        const std::vector<std::u16string> expected =
            c.forgotten ? std::vector<std::u16string>{e.target} : std::vector<std::u16string>{};
        EXPECT_EQ(rig.queue.forgotten, expected);
    }
    // An open asks for a verdict; it never forgets one.
    Rig rig;
    rig.answer_with(result_with(99));
    rig.ask(FakeEvent{});
    EXPECT_TRUE(rig.queue.forgotten.empty());
}

TEST(SensorBridgeReports, DoppelgangerReportIsAnnounced) {
    // Event 4 carries a string and no process id, so the probe records the name with 0 beside it.
    DispatcherProbe probe(4);
    Rig rig;
    FakeEvent e;
    e.type = 4;
    e.rule = rules::doppelganger_start;
    rig.bridge->report_event(e);
    ASSERT_EQ(probe.seen.size(), 1u);
    EXPECT_EQ(probe.seen[0].first, u"Doppelganger");
    EXPECT_EQ(rig.sensor.raised_count(), 0u);
}

TEST(SensorBridgeSettings, ExclusionsAreRebuiltOnlyForExclusionTopics) {
    int built = 0;
    halvo::sensor_bridge_parts p;
    p.make_exclusions = [&built] {
        // Counts the calls, so that a needless rebuild shows up. The first comes from the
        // constructor, before a setting has changed.
        ++built;
        return std::make_shared<PrefixExclusions>(u"C:\\x\\");
    };
    p.watch_settings = false;
    p.classify = [](const char16_t*) { return 1; };
    FakeSensor sensor;
    FakeQueue queue;
    halvo::PyxEventReporter bridge(halvo::kPyxPolicyId, &sensor, &queue, quick(), std::move(p));
    EXPECT_EQ(built, 1);
    auto before = bridge.exclusions();
    bridge.on_setting_changed(u"kol.setting_changed.OASEnabled");
    EXPECT_EQ(built, 1);
    // The topic is written in other letter case and still has to match. The rebuild makes a new
    // object instead of changing the old one, so the pointer taken before keeps answering by the
    // exclusions it was built with.
    bridge.on_setting_changed(u"KOL.Setting_Changed.exclusion_file");
    EXPECT_EQ(built, 2);
    EXPECT_NE(bridge.exclusions(), before);  // decisions in flight keep `before`
    EXPECT_TRUE(before->is_excluded(u"C:\\x\\y"));
}

}  // namespace sensor_bridge_test
