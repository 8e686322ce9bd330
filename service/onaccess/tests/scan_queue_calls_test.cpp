// The calls the scan queue makes into other subsystems: telemetry, detection analytics,
// process suspension, repair with its restart messages, the process-trust validation
// control, and the reputation module's system events.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <thread>

#include "host/dwta/dwta.h"
#include "host/fs/fd.h"
#include "testing/testing.h"
#include "service/onaccess/scan_queue.h"
#include "service/onaccess/tests/onaccess_test_support.h"
#include "service/onaccess/tests/scan_queue_doubles.h"

namespace scan_queue_calls_test {

using namespace std::chrono_literals;
using scan_queue_doubles::Answer;
using scan_queue_doubles::make_event;
using scan_queue_doubles::Mode;
using scan_queue_doubles::RemediatorDouble;
using scan_queue_doubles::Rig;
using scan_queue_doubles::RvnDouble;

const Answer kClean{Mode::Fast, 99};
const Answer kNotScanned{Mode::Fast, 50};
const Answer kEicar{Mode::Fast, 1, false, std::chrono::milliseconds(0), u"Eicar"};

// An on-demand request (the on-demand server's event answers source 1).
class OnDemandEvent : public halvo::PyxFileSensorEvent {
public:
    std::uint32_t GetSource() const override { return 1; }
};

using scan_queue_doubles::eventually;

// Runs one event through a started rig and waits for its completion.
void decide(Rig& rig, const std::shared_ptr<halvo::IFileSensorEvent>& e) {
    ASSERT_TRUE(rig.queue.HandleFileEvent(e, true));
    ASSERT_TRUE(e->WaitForScanResult(nullptr, 10000));
}

TEST(ScanQueueCalls, TelemetryOfTheFlow) {
    {
        Rig rig;
        rig.with_static = false;
        ASSERT_TRUE(rig.start());
        EXPECT_EQ(rig.reports->count(u"state error Livgard Startup 1627"), 1);
    }
    {
        // A scanner past its time-out on a blocking event.
        Rig rig;
        rig.ztk->answer({Mode::Never});
        rig.ztk->set_timeout(20);
        ASSERT_TRUE(rig.start());
        decide(rig, make_event(u"C:\\t\\late.exe", true));
        EXPECT_EQ(rig.reports->count(u"scan error Ztk Scanner FileScan 1460"), 1);
    }
    {
        // An unknown process is handed to behaviour monitoring (after its answer).
        Rig rig;
        rig.ztk->answer(kNotScanned);
        rig.kestrin->answer(kNotScanned);
        ASSERT_TRUE(rig.start());
        decide(rig, make_event(u"C:\\t\\unknown.exe", false, 4));
        ASSERT_TRUE(eventually([&] { return rig.kestrin->monitored.load() == 1; }));
        EXPECT_EQ(rig.reports->count(u"state Livgard Startup"), 1);
    }
    {
        // A behavioural detection, reported for the event's source.
        Rig rig;
        ASSERT_TRUE(rig.start());
        auto e = make_event(u"C:\\t\\watched.exe", false, 4);
        halvo::kestrin_detection d;
        d.id = 3;
        d.name = u"Behaviour.Ransom";
        ASSERT_TRUE(halvo::report_behaviour_detection(e, d));
        ASSERT_TRUE(eventually([&] { return rig.reports->count(u"detection Livgard OAS Item 1 Behaviour.Ransom") == 1; }));
    }
    // The queue that reported detections went with its rig.
    EXPECT_FALSE(halvo::report_behaviour_detection(make_event(u"C:\\t\\x.exe", false, 4), {}));
}

// A process whose image was not judged (a scanner gave no answer or timed out) is still
// watched, but its watch is withdrawn from the pending behaviour scans, whose quiet end
// would mark the image assumed clean.
TEST(ScanQueueCalls, UnjudgedProcessIsWatchedButNeverAssumedClean) {
    const struct {
        const char* name;
        Answer ztk;
        bool withdrawn;
    } cases[] = {
        {"judged", kNotScanned, false},
        {"silent scanner", {Mode::Silent}, true},
        {"timed-out scanner", {Mode::Never}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.ztk->answer(c.ztk);
        rig.ztk->set_timeout(20);
        rig.kestrin->answer(kNotScanned);
        ASSERT_TRUE(rig.start());
        decide(rig, make_event(u"C:\\t\\new.exe", true, 4));
        // The watch follows the answer.
        ASSERT_TRUE(eventually([&] { return rig.kestrin->monitored.load() >= 1; }));
        if (c.withdrawn) {
            EXPECT_TRUE(eventually([&] { return rig.reports->count(u"withdraw watch 77 C:\\t\\new.exe") > 0; }));
        } else {
            EXPECT_EQ(rig.reports->count(u"withdraw watch 77 C:\\t\\new.exe"), 0);
        }
    }
}

// A start's watch follows its answer, so its process may end first: one that ended before
// its watch began is not watched, and one that ends as its watch begins (its exit may be
// told before its pending scan is recorded) leaves no pending scan that would mark its
// image assumed clean.
TEST(IntegrationScanQueueWatch, AProcessEndedAroundItsWatchIsNeverAssumedClean) {
    const struct {
        const char* name;
        bool end_before;  // the process ends before its start is handed in
        bool end_during;  // ... as the engine takes it
        int watched;
        bool withdrawn;
    } cases[] = {
        {"runs on", false, false, 1, false},
        {"ended before its watch", true, false, 0, false},
        {"ended as its watch began", false, true, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        halvo::testing::ChildProcess child({"sleep", "60"});
        const host::fs::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0)));
        ASSERT_TRUE(pidfd);
        onaccess_test_support::LogCapture log;
        Rig rig;
        rig.ztk->answer(kNotScanned);
        rig.kestrin->answer(kNotScanned);
        if (c.end_during)
            rig.kestrin->on_monitor = [&] {
                child.signal(SIGKILL);
                child.wait();
            };
        ASSERT_TRUE(rig.start());
        if (c.end_before) {
            child.signal(SIGKILL);
            child.wait();
        }
        onaccess_test_support::FakeSensorEvent sensor;
        sensor.object = u"C:\\t\\new.exe";
        sensor.type = 4;
        sensor.object_value = static_cast<std::uint64_t>(child.pid());
        sensor.process_fd = pidfd.get();
        auto e = std::make_shared<halvo::PyxFileSensorEvent>();
        ASSERT_TRUE(e->Init(&sensor, nullptr, true));
        decide(rig, e);
        const std::u16string withdrawn =
            u"withdraw watch " + scan_queue_doubles::number(static_cast<std::uint64_t>(child.pid())) + u" C:\\t\\new.exe";
        if (c.end_before) {
            ASSERT_TRUE(eventually([&] { return log.count_containing(u"it ended before its watch began") == 1; }));
        } else {
            ASSERT_TRUE(eventually([&] { return rig.kestrin->monitored.load() == 1; }));
            if (c.withdrawn) {
                EXPECT_TRUE(eventually([&] { return rig.reports->count(withdrawn) == 1; }));
            }
        }
        EXPECT_EQ(rig.kestrin->monitored.load(), c.watched);
        if (!c.withdrawn) {
            EXPECT_EQ(rig.reports->count(withdrawn), 0);
        }
    }
}

TEST(ScanQueueCalls, DetectedProcessIsSuspendedAndRepairedThreeTimes) {
    struct Case {
        const char* name;
        bool process;
        const char* suspended;
        int repairs;
    };
    const Case cases[] = {{"process", true, "suspend 77 by pidfd", 3}, {"file", false, nullptr, 1}};
    // The pidfd the sensor took with the event (any live process will do: the hook only
    // records that the suspension goes through one).
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
    ASSERT_GE(pidfd, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.remediator = std::make_shared<RemediatorDouble>();
        rig.remediator->reaction = halvo::scan_reaction::REPAIR_FAILED;
        // The first answer convicts; deep detection (an on-demand event) waits for the rest.
        rig.ztk->answer(kEicar);
        rig.engine->answer(kNotScanned);
        rig.kestrin->answer(kNotScanned);
        ASSERT_TRUE(rig.start());
        onaccess_test_support::FakeSensorEvent sensor;
        sensor.object = u"C:\\t\\bad.exe";
        sensor.type = c.process ? 4 : 1;
        sensor.object_value = 77;
        sensor.process_fd = pidfd;
        auto e = std::make_shared<OnDemandEvent>();
        ASSERT_TRUE(e->Init(&sensor, nullptr, false));
        decide(rig, e);
        ASSERT_TRUE(rig.results->wait_for(1));
        EXPECT_EQ(rig.reports->count(u"suspend 77 by pidfd"), c.suspended ? 1 : 0);
        EXPECT_EQ(rig.remediator->repairs.load(), c.repairs);
    }
    ::close(pidfd);
}

namespace reboot {
int sent = 0;
bool sender() {
    ++sent;
    return true;
}
}  // namespace reboot

TEST(ScanQueueCalls, RepairNeedingARestartPublishesItsMessages) {
    struct Case {
        const char* name;
        bool exists;
        bool hook;        // the reboot message through the queue's hook
        bool registered;  // else through the sender the results subsystem registers
        int published, reboots, deliveries;
        const char16_t* log;
    };
    const Case cases[] = {
        {"hook", true, true, false, 1, 1, 1, nullptr},
        {"registered sender", true, false, true, 1, 0, 1, nullptr},
        {"no sender", true, false, false, 1, 0, 1,
         u"Failed to put ThreatNotCleaned.RebootRequired in the Nodvex settings manager."},
        // The restart messages are dropped, the detection is not: it is delivered with
        // the repair's outcome.
        {"file gone", false, true, false, 0, 0, 1,
         u"Reboot requested but file doesn't exist; check for multiple repair attempts. Not handling."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        onaccess_test_support::LogCapture logs;
        reboot::sent = 0;
        const halvo::reboot_required_sender previous =
            halvo::set_reboot_required_sender(c.registered ? &reboot::sender : nullptr);
        Rig rig;
        rig.remediator = std::make_shared<RemediatorDouble>();
        rig.remediator->reaction = halvo::scan_reaction::PARTIAL_REPAIR;
        rig.remediator->repair_status = 2;
        rig.engine->answer(kEicar);
        auto hooks = scan_queue_doubles::recording_hooks(rig.reports);
        hooks.file_exists = [&c](const std::u16string&) { return c.exists; };
        if (!c.hook) hooks.publish_reboot = nullptr;
        rig.queue.set_hooks(hooks);
        rig.hooks_set = true;
        ASSERT_TRUE(rig.start());
        const std::u16string path = rig.file("stuck.exe");
        auto e = make_event(path, true);
        decide(rig, e);
        ASSERT_TRUE(rig.results->wait_for(1));
        rig.queue.Shutdown();  // every job has ended: a second delivery would be in
        const auto delivered = rig.results->snapshot();
        ASSERT_EQ(delivered.size(), static_cast<std::size_t>(c.deliveries));
        EXPECT_TRUE(delivered[0].infected);
        EXPECT_EQ(e->GetReaction(), halvo::scan_reaction::PARTIAL_REPAIR);
        EXPECT_EQ(rig.reports->count(std::u16string(u"analytics Eicar OAS ") +
                                     halvo::scan_result_state_name(
                                         static_cast<std::int32_t>(halvo::scan_reaction::PARTIAL_REPAIR)) +
                                     u" .exe"),
                  1);
        EXPECT_EQ(rig.cached_kind(path), halvo::verdict_kind::dirty);
        EXPECT_EQ(rig.reports->count(u"publish Core.Antivirus.ThreatNotCleaned"), c.published);
        EXPECT_EQ(rig.reports->count(u"reboot required"), c.reboots);
        EXPECT_EQ(reboot::sent, c.registered ? 1 : 0);
        if (c.log) {
            EXPECT_EQ(logs.count(c.log), 1);
        }
        halvo::set_reboot_required_sender(previous);
    }
}

namespace analytics {
std::vector<std::u16string> rows;
void sender(const std::u16string& name, const std::u16string& source, const std::u16string& reaction,
            const std::u16string& extension) {
    rows.push_back(name + u" " + source + u" " + reaction + u" " + extension);
}
}  // namespace analytics

TEST(ScanQueueCalls, DetectionAnalyticsOfDeliveredDetections) {
    struct Case {
        const char* name;
        const char16_t* path;
        bool blocking;
        std::uint64_t flags;
        bool repaired;
        Answer engine;
        const char16_t* row;  // null: nothing sent
    };
    const Case cases[] = {
        {"blocked", u"C:\\t\\bad.exe", true, 0, false, kEicar, u"analytics Eicar OAS BLOCKED .exe"},
        {"not blocking", u"C:\\t\\bad.exe", false, 0, false, kEicar, u"analytics Eicar OAS NONE .exe"},
        {"e-mail attachment", u"C:\\t\\bad.eml", true, halvo::request_bits::email_attachment, false, kEicar,
         u"analytics Eicar EMAIL ATTACHMENT BLOCKED .eml"},
        {"cleaned", u"C:\\t\\bad.exe", true, 0, true, kEicar, u"analytics Eicar OAS CLEANED .exe"},
        {"no extension", u"C:\\t.d\\bad", true, 0, false, kEicar, u"analytics Eicar OAS BLOCKED "},
        {"clean", u"C:\\t\\good.exe", true, 0, false, kClean, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        if (c.repaired) rig.remediator = std::make_shared<RemediatorDouble>();
        rig.engine->answer(c.engine);
        ASSERT_TRUE(rig.start());
        auto e = make_event(c.path, c.blocking);
        e->SetRequestFlags(c.flags);
        decide(rig, e);
        ASSERT_TRUE(rig.results->wait_for(1));
        std::lock_guard l(rig.reports->m);
        int sent = 0;
        for (const auto& row : rig.reports->rows) sent += row.starts_with(u"analytics ");
        EXPECT_EQ(sent, c.row ? 1 : 0);
        if (c.row) {
            EXPECT_EQ(std::count(rig.reports->rows.begin(), rig.reports->rows.end(), c.row), 1);
        }
    }

    // Without a hook, the sender the suite status subsystem registered.
    analytics::rows.clear();
    const halvo::detection_analytics_sender previous = halvo::set_detection_analytics_sender(&analytics::sender);
    {
        Rig rig;
        auto hooks = scan_queue_doubles::recording_hooks(rig.reports);
        hooks.detection_analytics = nullptr;
        rig.queue.set_hooks(hooks);
        rig.hooks_set = true;
        rig.engine->answer(kEicar);
        ASSERT_TRUE(rig.start());
        decide(rig, make_event(u"C:\\t\\bad.dll", true));
        ASSERT_TRUE(rig.results->wait_for(1));
    }
    halvo::set_detection_analytics_sender(previous);
    EXPECT_EQ(analytics::rows, std::vector<std::u16string>{u"Eicar OAS BLOCKED .dll"});
}

// A validation control that answers what it is told.
class ValidationDouble : public IDwtValidationControl {
public:
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }
    const WCHAR* GetVersion() override { return u"1.16.0.0.500"; }
    DWORD Reserved3() override { return 0; }
    DWORD Reserved4() override { return 0; }
    DWORD ValidateFile(LPCWSTR, DWORD flags, DwtValidationResult* result) override {
        last_flags = flags;
        result->state = kDwtStateValid;
        result->privileges = privileges;
        return error;
    }
    DWORD ValidateDescriptor(int, LPCWSTR, DWORD, DwtValidationResult*) override { return ERROR_NOT_SUPPORTED; }
    DWORD Reserved7() override { return 0; }
    DWORD GetSignatureInfo(LPCWSTR, DWORD, IDwtSignatureResult**) override { return ERROR_NOT_SUPPORTED; }
    DWORD error = 0;
    DWORD privileges = 0;
    DWORD last_flags = 0;
    int refs = 1;
};

TEST(ScanQueueCalls, ProcessTrustValidationControl) {
    onaccess_test_support::LogCapture logs;
    {
        // No control (the default loader here finds no library): nothing is the maker's.
        Rig rig;
        rig.remediator = std::make_shared<RemediatorDouble>();
        ASSERT_TRUE(rig.start());
        EXPECT_EQ(logs.count(u"Failed to create dwt control, error: 2"), 1);
        ASSERT_TRUE(rig.engine->msft);
        EXPECT_FALSE(rig.engine->msft(u"C:\\Windows\\a.dll"));
        EXPECT_EQ(logs.count(u"dwt is not available, skip checking if C:\\Windows\\a.dll is from msft"), 1);
    }
    struct Case {
        DWORD error, privileges;
        bool msft;
    };
    const Case cases[] = {{0, 0x1, true}, {0, 0x9, false}, {0, 0x8, false}, {0, 0, false},
                          {0, 0xFFFFFFFF, false}, {5, 0x1, false}};
    ValidationDouble control;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.privileges);
        control.error = c.error;
        control.privileges = c.privileges;
        Rig rig;
        rig.remediator = std::make_shared<RemediatorDouble>();
        auto hooks = scan_queue_doubles::recording_hooks(rig.reports);
        hooks.load_validation_control = [&control](IDwtValidationControl** out) {
            control.AddRef();
            *out = &control;
            return std::uint32_t{0};
        };
        rig.queue.set_hooks(hooks);
        rig.hooks_set = true;
        ASSERT_TRUE(rig.start());
        ASSERT_TRUE(rig.engine->msft);
        EXPECT_EQ(rig.engine->msft(u"C:\\Windows\\b.dll"), c.msft);
        EXPECT_EQ(control.last_flags, 0x200u);
    }
    EXPECT_EQ(control.refs, 1);  // every queue released what it was given

    // Without a remediator the engine gets no predicate at all.
    Rig rig;
    ASSERT_TRUE(rig.start());
    EXPECT_FALSE(rig.engine->msft);
}

TEST(ScanQueueCalls, SystemEventsGoToTheReputationModule) {
    struct Case {
        const char* name;
        bool accepted;
        const char16_t* log;
    };
    const Case cases[] = {
        {"refused", false, u"Failed to forward file event to RVN."},
        {"forwarded", true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        onaccess_test_support::LogCapture logs;
        Rig rig;
        rig.rvn->forward_answer = c.accepted;
        ASSERT_TRUE(rig.start());
        halvo::PyxFileSensorEvent e;
        ASSERT_TRUE(e.Init(u"C:\\t\\ended.exe", 9));
        halvo::IScanQueue& queue = rig.queue;
        queue.handle_rvn_file_event(e);
        EXPECT_EQ(rig.rvn->forwarded.load(), 1);
        EXPECT_EQ(logs.count(u"Failed to forward file event to RVN."), c.log ? 1 : 0) << c.name;
    }
}

}  // namespace scan_queue_calls_test
