#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>

#include "service/Utils/exit_handlers.h"
#include "service/results/infection_alerter.h"
#include "service/results/security_history.h"
#include "service/results/session_alert_handler.h"
#include "service/results/tests/alert_fakes.h"
#include "service/results/tests/results_test_support.h"

namespace session_alert_handler_test {

using namespace results_test_support;
using halvo::scan_reaction;

// What the security-history library was handed.
struct HistoryEntry {
    std::uint32_t type;
    std::u16string file;
    std::vector<std::u16string> names;
};
class FakeHistory final : public halvo::yss_security_history_logger {
public:
    std::uint32_t log_report(std::uint32_t type, void* address) override {
        auto* record = *static_cast<qvsuite::OASAlertRecord**>(address);
        HistoryEntry e{type, record->file_name ? record->file_name : u"", {}};
        for (DWORD i = 0; i < record->infection_count; ++i) e.names.push_back(record->infections[i].name);
        std::lock_guard lock(mutex);
        entries.push_back(std::move(e));
        if (on_entry) on_entry(entries.back());
        return 0;
    }
    std::uint32_t recent_event(std::uint32_t, void*, std::uint8_t) override { return 0; }
    std::vector<HistoryEntry> taken() {
        std::lock_guard lock(mutex);
        return entries;
    }
    std::function<void(const HistoryEntry&)> on_entry;

private:
    std::mutex mutex;
    std::vector<HistoryEntry> entries;
};

// The suite's handler in a session: counts what it is told and answers `answer`.
struct SessionHandler final : qvsuite::IQvObOASEvent {
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE OnNewAlert(qvsuite::IQvObOASAlert*) override {
        ++told;
        return answer;
    }
    HRESULT STDMETHODCALLTYPE OnAlertChanged(qvsuite::IQvObOASAlert*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetHandlerProcessId(DWORD* pid) override {
        *pid = 42;
        return S_OK;
    }
    std::atomic<int> told{0};
    HRESULT answer = S_OK;
};

struct Handler : ::testing::Test {
    LogCapture log;
    std::shared_ptr<FakeHistory> history = std::make_shared<FakeHistory>();
    std::shared_ptr<halvo::yss_security_history_logger> previous;
    std::mutex mutex;
    std::vector<std::uint32_t> prompted_sessions;
    std::vector<std::u16string> script_alerts;
    int reports = 0;
    int post_reports = 0;
    std::vector<std::uint32_t> active = {1};
    // The alerts shown through the alert manager, with their answer callbacks.
    struct ManagerAlert {
        std::u16string path, threat;
        UINT outcome;
        std::function<void(const std::u16string&)> answered;
    };
    std::vector<ManagerAlert> manager_alerts;

    void SetUp() override { previous = halvo::detail::set_security_history_logger(history); }
    void TearDown() override { halvo::detail::set_security_history_logger(previous); }

    halvo::session_alert_options options() {
        halvo::session_alert_options o;
        o.drain_at_exit = false;
        o.active_sessions = [this] { return halvo::make_success_result(active); };
        o.find_handler = [this](std::uint32_t session, std::uint32_t, halvo::IQvObOASEvent**) {
            std::lock_guard lock(mutex);
            prompted_sessions.push_back(session);
            return false;
        };
        o.script_blocked_alert = [this](std::u16string_view path) {
            script_alerts.emplace_back(path);
            return std::error_code(4, std::generic_category());
        };
        o.infection_report = [this](const qvsuite::OASAlertRecord&, const halvo::alert_item&) {
            std::lock_guard lock(mutex);
            ++reports;
            return std::error_code();
        };
        o.post_detection_report = [this] {
            std::lock_guard lock(mutex);
            ++post_reports;
        };
        o.manager_alert = [this](std::u16string_view path, std::u16string_view threat, UINT outcome,
                                 std::function<void(const std::u16string&)> answered) {
            std::lock_guard lock(mutex);
            manager_alerts.push_back({std::u16string(path), std::u16string(threat), outcome, std::move(answered)});
            return std::error_code();
        };
        return o;
    }
    static std::shared_ptr<TestEvent> detection(std::u16string path, scan_reaction reaction = scan_reaction::BLOCK) {
        auto e = std::make_shared<TestEvent>(std::move(path));
        e->finish(reaction, reaction == scan_reaction::BLOCK ? 5 : 70);
        return e;
    }
};

TEST_F(Handler, FiltersOnDemandAndCleanResults) {
    halvo::InfectionYssHandler handler(options());
    auto on_demand = detection(u"C:\\ods.exe", scan_reaction::COMPLETE_REPAIR);
    on_demand->source = 1;
    handler.HandleScanResult(on_demand);
    auto lines_before = log.lines().size();
    auto clean = std::make_shared<TestEvent>(u"C:\\clean.exe");
    clean->finish(scan_reaction::ALLOW, 99, u"");
    handler.HandleScanResult(clean);
    handler.HandleScanResult(nullptr);
    EXPECT_EQ(lines_before, 0u);
    EXPECT_EQ(log.count(1, u"Ignoring event 'C:\\clean.exe', not infected and no reaction"), 1);
    EXPECT_EQ(log.count(2, u"Empty event pointer"), 1);
    ASSERT_TRUE(handler.wait_idle(5000));
    EXPECT_TRUE(history->taken().empty());
}

TEST_F(Handler, ScriptBlockedInAStreamScan) {
    halvo::InfectionYssHandler handler(options());
    auto script = detection(u"C:\\amsi\\stream");
    script->source = 2;
    script->SetActionMask(1);
    handler.HandleScanResult(script);
    ASSERT_EQ(script_alerts.size(), 1u);
    EXPECT_EQ(script_alerts[0], u"C:\\amsi\\stream");
    const auto entries = history->taken();
    ASSERT_EQ(entries.size(), 1u);  // written although the alert failed
    EXPECT_EQ(entries[0].type, 1u);
    EXPECT_EQ(entries[0].names, std::vector<std::u16string>{u"Eicar-Test"});
    EXPECT_EQ(handler.queued(), 0u);
    EXPECT_TRUE(prompted_sessions.empty());
}

TEST_F(Handler, QueuedDetectionsAreRecordedAndPrompted) {
    halvo::InfectionYssHandler handler(options());
    auto only_bit2 = detection(u"C:\\b2.exe");
    only_bit2->SetActionMask(4);
    handler.HandleScanResult(detection(u"C:\\a.exe", scan_reaction::COMPLETE_REPAIR));
    handler.HandleScanResult(only_bit2);
    handler.HandleScanResult(detection(u"C:\\a.exe", scan_reaction::COMPLETE_REPAIR));  // merged
    ASSERT_TRUE(handler.wait_idle(5000));
    EXPECT_TRUE(script_alerts.empty());
    const auto entries = history->taken();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[1].file, u"C:\\b2.exe");
    EXPECT_EQ(reports, 3);
    // Two prompts: the merged detection adds nothing to tell.
    EXPECT_EQ(prompted_sessions, (std::vector<std::uint32_t>{1, 1}));
    EXPECT_EQ(log.count(4, u"Failed to locate session alert for id '1'"), 1);
    // Repaired (status 2) detections send the post-detection report; blocked ones (1) do not.
    EXPECT_EQ(post_reports, 2);
}

// Without a hook the report is the suite's analytics event, with the installed build.
TEST_F(Handler, ThePostDetectionReportIsTheSuitesEvent) {
    const std::u16string build = u"9.8.7";
    struct Restore {  // the binary's tests share one private root
        ~Restore() {
            RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tarvex\\Orbelt\\InstallSettings\\Substitute", u"build");
            RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, u"Software\\Tarvex\\VyrAV", u"Telemetry");
        }
    } restore;
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tarvex\\Orbelt\\InstallSettings\\Substitute", u"build",
                              REG_SZ, build.c_str(), static_cast<DWORD>((build.size() + 1) * 2)),
              ERROR_SUCCESS);
    alert_fakes::AnalyticsCapture analytics;
    auto o = options();
    o.post_detection_report = nullptr;
    halvo::InfectionYssHandler handler(o);
    handler.HandleScanResult(detection(u"C:\\a.exe", scan_reaction::COMPLETE_REPAIR));
    ASSERT_TRUE(handler.wait_idle(5000));
    auto events = analytics.events();
    ASSERT_EQ(events.size(), 1u);
    const std::pair<const char16_t*, std::u16string> expected[] = {
        {u"UniqueIdentifier", u"orbelt_oas_post_detection_report"},
        {u"Event.Category", u"Orbelt_event"},
        {u"Event.Action", u"Detection"},
        {u"Orq.Version", build},
        {u"Event.Value", u"1"},
        {u"Hit.Result", u"1"}};
    for (const auto& [name, value] : expected) EXPECT_EQ(events[0][name], value) << host::text::to_utf8(name);

    // Without the user's consent nothing is sent.
    const DWORD off = 0;
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, u"Software\\Tarvex\\VyrAV", u"Telemetry", REG_DWORD, &off, 4),
              ERROR_SUCCESS);
    handler.HandleScanResult(detection(u"C:\\b.exe", scan_reaction::COMPLETE_REPAIR));
    ASSERT_TRUE(handler.wait_idle(5000));
    EXPECT_EQ(analytics.events().size(), 1u);
}

TEST_F(Handler, ChoosesTheSession) {
    halvo::InfectionYssHandler handler(options());
    auto request = detection(u"C:\\s.exe");
    halvo::InfectionYssHandler::queued_record record{EGX::egx_event(*request)};
    record.event.SessionId = 3;
    active = {1, 2};
    handler.send_alert(record);
    EXPECT_EQ(log.count(2, u"No active sessions currently that match the source session id - alert may not show"), 1);
    active = {2};
    auto other = detection(u"C:\\t.exe");
    halvo::InfectionYssHandler::queued_record second{EGX::egx_event(*other)};
    second.event.SessionId = 3;
    handler.send_alert(second);
    EXPECT_EQ(log.count(1, u"Only one session is active - showing alert in active session"), 1);
    EXPECT_EQ(prompted_sessions, (std::vector<std::uint32_t>{3, 2}));
    // The record is logged once even when sent twice.
    handler.send_alert(second);
    EXPECT_EQ(history->taken().size(), 2u);
}

// A detection no session's handler takes (no session: the record's session 0) goes to the
// alert manager with what it is about; its answer removes the item, so that the next
// detection of the object is told again. A session with a handler gets no manager alert.
TEST_F(Handler, WithoutASessionsHandlerTheAlertGoesToTheAlertManager) {
    active = {};
    halvo::InfectionYssHandler handler(options());
    handler.HandleScanResult(detection(u"C:\\srv\\a.exe"));
    handler.HandleScanResult(detection(u"C:\\srv\\a.exe"));  // merged: nothing new to tell
    ASSERT_TRUE(handler.wait_idle(5000));
    ASSERT_EQ(manager_alerts.size(), 1u);
    EXPECT_EQ(manager_alerts[0].path, u"C:\\srv\\a.exe");
    EXPECT_EQ(manager_alerts[0].threat, u"Eicar-Test");
    EXPECT_EQ(manager_alerts[0].outcome, halvo::alert_text::outcome_block);
    EXPECT_EQ(prompted_sessions, (std::vector<std::uint32_t>{0}));
    std::unique_ptr<halvo::CVyrObAnnAlert, void (*)(halvo::CVyrObAnnAlert*)> items(
        handler.prompts().find(0), [](halvo::CVyrObAnnAlert* e) {
            if (e) e->Release();
        });
    ASSERT_TRUE(items.get());
    EXPECT_EQ(items->size(), 1u);
    manager_alerts[0].answered(u"1");
    EXPECT_EQ(items->size(), 0u);
    handler.HandleScanResult(detection(u"C:\\srv\\a.exe"));
    ASSERT_TRUE(handler.wait_idle(5000));
    EXPECT_EQ(manager_alerts.size(), 2u);

    // A session whose handler takes the alert: the manager is not asked. One whose handler
    // has gone (the call fails as a dead peer's does) is as good as none.
    active = {4};
    SessionHandler session_handler;
    auto o = options();
    o.find_handler = [&](std::uint32_t, std::uint32_t, halvo::IQvObOASEvent** h) {
        *h = &session_handler;
        return true;
    };
    halvo::InfectionYssHandler with_session(o);
    with_session.HandleScanResult(detection(u"C:\\srv\\b.exe"));
    ASSERT_TRUE(with_session.wait_idle(5000));
    EXPECT_EQ(session_handler.told, 1);
    EXPECT_EQ(manager_alerts.size(), 2u);
    session_handler.answer = HRESULT_RPC_S_CALL_FAILED;
    with_session.HandleScanResult(detection(u"C:\\srv\\c.exe"));
    ASSERT_TRUE(with_session.wait_idle(5000));
    EXPECT_EQ(session_handler.told, 2);
    ASSERT_EQ(manager_alerts.size(), 3u);
    EXPECT_EQ(manager_alerts[2].path, u"C:\\srv\\c.exe");
}

TEST_F(Handler, UnknownPolicyIsRefused) {
    halvo::InfectionYssHandler handler(options());
    auto request = detection(u"C:\\p.exe");
    halvo::InfectionYssHandler::queued_record record{EGX::egx_event(*request)};
    record.event.Policy = u"AB";
    EXPECT_EQ(handler.send_alert(record), E_FAIL);
    EXPECT_EQ(log.count(4, u"Failed to get feature type for policy: 'AB'"), 1);
    EXPECT_TRUE(history->taken().empty());
}

// A full queue drops the prompt only: the history entry and report are written at once.
TEST_F(Handler, FullQueueStillRecordsHistory) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto o = options();
    o.max_queue = 2;
    auto waiting = std::make_shared<std::atomic<bool>>(false);
    o.find_handler = [released, waiting](std::uint32_t, std::uint32_t, halvo::IQvObOASEvent**) {
        *waiting = true;
        released.wait_for(std::chrono::seconds(20));
        return false;
    };
    {
        halvo::InfectionYssHandler handler(o);
        // Taken by the worker, which records it and then waits in the prompt.
        handler.HandleScanResult(detection(u"C:\\0.exe"));
        ASSERT_TRUE(halvo::testing::eventually([&] { return waiting->load(); }));
        EXPECT_EQ(handler.queued(), 0u);
        EXPECT_EQ(history->taken().size(), 1u);
        for (int i = 1; i <= 4; ++i) handler.HandleScanResult(detection(host::text::format(u"C:\\%d.exe", i)));
        EXPECT_EQ(handler.queued(), 2u);
        // The worker's record and the two that did not fit are already recorded.
        EXPECT_EQ(history->taken().size(), 3u);
        EXPECT_EQ(log.count_containing(u"Session alert queue is full (2)"), 2);
        release.set_value();
    }
    // Destruction recorded the two still queued.
    EXPECT_EQ(history->taken().size(), 5u);
}

// Under the service's quick exit no destructor runs: the exit handler records what is
// still queued. Run in a forked child that ends through the exit handlers.
TEST_F(Handler, ExitHandlersRecordQueuedDetections) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        const int out = fds[1];
        std::at_quick_exit(halvo::terminate_on_quick_exit);
        history->on_entry = [out](const HistoryEntry& e) {
            const std::string note = std::string(e.file.begin(), e.file.end()) + ";";
            [[maybe_unused]] auto n = ::write(out, note.data(), note.size());
        };
        auto o = options();
        o.drain_at_exit = true;
        o.find_handler = [](std::uint32_t, std::uint32_t, halvo::IQvObOASEvent**) {
            ::pause();  // the worker never finishes its first prompt
            return false;
        };
        auto* handler = new halvo::InfectionYssHandler(o);
        handler->HandleScanResult(detection(u"C:\\w.exe"));
        while (handler->queued() != 0) ::usleep(1000);
        handler->HandleScanResult(detection(u"C:\\q1.exe"));
        handler->HandleScanResult(detection(u"C:\\q2.exe"));
        halvo::terminate_with_exit_handlers(0);
    }
    ::close(fds[1]);
    std::string said;
    char buf[256];
    for (;;) {
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, 20000) <= 0) {
            ::kill(pid, SIGKILL);
            ADD_FAILURE() << "child did not end in time";
            break;
        }
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        said.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(said, "C:\\w.exe;C:\\q1.exe;C:\\q2.exe;");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace session_alert_handler_test

namespace session_alert_handler_test {

using namespace std::chrono_literals;

// End to end: the broker and a session's handler run as the suite's processes; a detection
// reaches the session's reader through the broker and the enumerator.
struct HandlerIntegration : Handler {};

TEST_F(HandlerIntegration, ADetectionReachesTheSession) {
    const auto dir = halvo::testing::staging_install_dir();
    halvo::testing::ChildProcess broker({(dir / "QVGenSettings").string()});
    ASSERT_TRUE(broker.wait_for_output("READY", 20s)) << broker.stderr_so_far();
    halvo::testing::ChildProcess session({(dir / "halvo-oas-session").string(), "--session", "7"});
    ASSERT_TRUE(session.wait_for_output("READY session=7", 20s)) << session.stderr_so_far();
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    {
        auto o = options();
        o.find_handler = nullptr;  // the real broker
        active = {7};
        halvo::InfectionYssHandler handler(o);
        handler.HandleScanResult(detection(u"C:\\data\\evil.exe", scan_reaction::COMPLETE_REPAIR));
        EXPECT_TRUE(session.wait_for_output(
            "ALERT id=1 type=5 status=2 file=C:\\data\\evil.exe infections=Eicar-Test:1\n", 20s))
            << session.stdout_so_far() << session.stderr_so_far();
        // A second object: a new item, told again (the reader read to the end).
        handler.HandleScanResult(detection(u"C:\\data\\other.exe", scan_reaction::COMPLETE_REPAIR));
        EXPECT_TRUE(session.wait_for_output("ALERT id=2 type=5 status=2 file=C:\\data\\other.exe", 20s))
            << session.stdout_so_far();
        EXPECT_TRUE(handler.wait_idle(10000));
    }
    CoUninitialize();
    // The session's handler unregisters from the broker as it stops: stop it while the
    // broker still serves, then the broker.
    session.signal(SIGTERM);
    const auto session_end = session.wait(10s);
    EXPECT_EQ(session_end.exit_code, 0) << session_end.err;
    broker.signal(SIGTERM);
    const auto broker_end = broker.wait(10s);
    EXPECT_EQ(broker_end.exit_code, 0) << broker_end.err;
}

}  // namespace session_alert_handler_test
