/*
 * Drives the engine client against a scripted engine, from the free functions that wait for, start
 * and update the engine up to the component built on them. Each engine test opens a
 * fake_engine_scope, sets the answers it wants, makes the call, and then checks the returned error
 * together with the calls the script logged, the contexts still open and the statuses reported.
 * The scope has to exist before the code under test runs, because it installs the fake library,
 * the settings and the status notifier. The last test uses the component factory alone, without a
 * scope.
 */
#include <gtest/gtest.h>

#include "host/win/errors.h"
#include "service/ComponentManager/errors.h"
#include "service/ComponentManager/component.h"
#include "service/engine/engrix_interface.h"
#include "service/engine/repair_engine.h"
#include "service/engine/rozidizi_monitor.h"
#include "service/onaccess/engine_scanner.h"
#include "service/engine/service_control.h"
#include "service/engine/tests/client_fake_engine.h"

namespace client_component_test {

using client_fake_engine::fake_engine_scope;
namespace detail = halvo::detail;
using halvo::EngrixClientComponent;
using halvo::make_windows_error_code;

// kNormal and kGraphene are the values written to policy attribute 128. kUnknown is what the
// component reports before a successful start and after a failed one.
constexpr std::uint32_t kNormal = 0, kGraphene = 2, kUnknown = 99;

// Each row scripts the states the engine gives in turn and names the one that should end the wait.
// In the first row two answers of 9 keep the wait going and 4 ends it with success.
TEST(ClientServiceControl, WaitEndsOnTheEngineState) {
    struct row {
        std::deque<std::uint32_t> states;
        std::error_code error;
        std::string message;
        // The state the wait should hand back, on success and on failure alike.
        std::uint32_t last;
    };
    const std::error_code none;
    const row rows[] = {
        {{9, 9, 4}, none, "", 4},
        {{10}, none, "", 10},
        {{9, 0}, make_windows_error_code(ERROR_PROCESS_ABORTED), "", 0},
        {{1}, make_windows_error_code(ERROR_SERVICE_NOT_ACTIVE), "", 1},  // stopping is not ready
        // Failed content states are the engine's own failures, not Win32 codes 6 to 8
        // (an invalid handle, a trashed arena, no memory).
        {{6}, {static_cast<int>(0xA7F40236u), halvo::engrix_category()}, "missing content", 6},
        {{7}, {static_cast<int>(0xA7F04005u), halvo::engrix_category()}, "fail", 7},
        {{8}, halvo::make_kol_error_code(halvo::kol_errc::component_init_failed),
         "failed to initialize a required component", 8},
    };
    for (const auto& r : rows) {
        fake_engine_scope scope;
        scope.engine.states = r.states;
        // The limit of ten seconds is far above what a row needs, so timed_out must stay false
        // even in the rows that end with an error.
        detail::wait_result w = detail::wait_for_vyrcore(10000);
        EXPECT_EQ(w.error, r.error) << r.last;
        // The message is compared only where a row gives one. The system's wording for Win32 codes
        // is left out of the test.
        if (!r.message.empty()) {
            EXPECT_EQ(w.error.message(), r.message);
        }
        EXPECT_FALSE(w.timed_out) << r.last;
        EXPECT_EQ(w.server_state, r.last);
    }
}

TEST(ClientServiceControl, WaitGivesUpAfterItsLimitWhileTheEngineLoads) {
    fake_engine_scope scope;
    // The script repeats its last state, so this single 9 is given for as long as the wait asks.
    scope.engine.states = {9};
    // Taken before the call, so the difference below covers the whole wait. A steady clock is not
    // moved by changes to the system time.
    const auto start = std::chrono::steady_clock::now();
    detail::wait_result w = detail::wait_for_vyrcore(300);
    EXPECT_EQ(w.error, make_windows_error_code(ERROR_TIMEOUT)) << "an engine still loading is not ready";
    EXPECT_TRUE(w.timed_out);
    EXPECT_EQ(w.server_state, 9u);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
}

// A start either returns a context that the caller must release, or an error with a null context
// and nothing left open.
TEST(ClientServiceControl, StartOpensAContextOrFailsWithoutOne) {
    {
        fake_engine_scope scope;
        detail::start_result s = detail::start_vyrcore();
        ASSERT_FALSE(s.error);
        ASSERT_NE(s.context, nullptr);
        detail::release_context(s.context);
        EXPECT_EQ(scope.engine.open_contexts, 0);
    }
    {
        fake_engine_scope scope;
        // The fake's initialize still succeeds and opens a context; only the state query after it
        // fails. This reaches the path where a start has something to undo.
        scope.engine.state_error = AVE_NOT_CONNECTED;
        detail::start_result s = detail::start_vyrcore();
        EXPECT_EQ(s.error, detail::engine_error(AVE_NOT_CONNECTED));
        EXPECT_EQ(s.context, nullptr);
        EXPECT_EQ(scope.engine.open_contexts, 0);  // the opened context was released
    }
    {
        fake_engine_scope scope;
        scope.engine.shutting_down = true;
        detail::start_result s = detail::start_vyrcore();
        EXPECT_EQ(s.error, make_windows_error_code(ERROR_SHUTDOWN_IN_PROGRESS));
        // Shutdown has to be noticed before the service is asked to start, not after.
        EXPECT_EQ(scope.engine.count("start"), 0);
    }
}

TEST(ClientServiceControl, ContentUpdateStartsAStoppedEngineButNotDuringShutdown) {
    {
        fake_engine_scope scope;  // running: straight to the update
        EXPECT_FALSE(detail::vyrcore_update_content(1, 2, 0, 0, 1000));
        EXPECT_EQ(scope.engine.count("start"), 0);
        EXPECT_EQ(scope.engine.count("update"), 1);
    }
    {
        fake_engine_scope scope;
        // 1 is SERVICE_STOPPED, so the update must first start the service. The script's default
        // of 4, SERVICE_RUNNING, is what the block above relies on.
        scope.engine.service_state = 1;
        // A failing update shows two things at once: its error reaches the caller, and the context
        // opened for the start is still released.
        scope.engine.update_error = AVE_UPDATE_FAILED;
        EXPECT_EQ(detail::vyrcore_update_content(1, 2, 0, 0, 1000), detail::engine_error(AVE_UPDATE_FAILED));
        EXPECT_EQ(scope.engine.count("start"), 1);
        EXPECT_EQ(scope.engine.count("update"), 1);
        EXPECT_EQ(scope.engine.open_contexts, 0);
    }
    {
        fake_engine_scope scope;
        scope.engine.service_state = 1;
        scope.engine.shutting_down = true;
        EXPECT_EQ(detail::vyrcore_update_content(1, 2, 0, 0, 1000), make_windows_error_code(ERROR_SHUTDOWN_IN_PROGRESS));
        EXPECT_EQ(scope.engine.count("update"), 0);
    }
}

// The script's data is empty at first, so the size query succeeds with 0. That must come back as
// generic error 22, invalid argument, and not as an empty success.
TEST(ClientServiceControl, PointProductDataOfSizeZeroIsAnError) {
    fake_engine_scope scope;
    detail::bytes_result empty = detail::vyrcore_get_point_product_data(14202);
    EXPECT_EQ(empty.error, std::error_code(22, std::generic_category()));
    EXPECT_TRUE(empty.bytes.empty());
    scope.engine.pp_data = "{\"a\":1}";
    detail::bytes_result r = detail::vyrcore_get_point_product_data(14202);
    EXPECT_FALSE(r.error);
    // The bytes are compared through both iterators, so a stray terminator or a wrong length would
    // show as a difference from the seven characters.
    EXPECT_EQ(std::string(r.bytes.begin(), r.bytes.end()), "{\"a\":1}");
    EXPECT_EQ(scope.engine.open_contexts, 0);
}

TEST(ClientEngrixComponent, StartAndInitReadsTheModeAndReportsRunning) {
    fake_engine_scope scope;
    scope.engine.policy_scan_mode = kGraphene;
    // Declared after the scope and so destroyed before it, while the fake library is still
    // installed. The other component tests keep the same order.
    EngrixClientComponent c;
    EXPECT_EQ(c.current_scan_mode(), kUnknown);
    ASSERT_TRUE(c.Initialize({}));
    EXPECT_TRUE(c.initialized());
    EXPECT_NE(c.context(), nullptr);
    EXPECT_EQ(c.current_scan_mode(), kGraphene);
    // Status 1 reports a running component. The tests below expect 2 for an error and -1 for a
    // start refused during shutdown.
    EXPECT_EQ(scope.status_snapshot(), std::vector<int>{1});
    EXPECT_EQ(scope.engine.open_contexts, 1);  // only the component's own

    // Already initialised: the engine service is not touched again.
    const int starts = scope.engine.count("start");
    EXPECT_FALSE(c.start_engrix_service(u"again", 0));
    EXPECT_EQ(scope.engine.count("start"), starts);
    std::vector<std::uint8_t> bytes;
    EXPECT_FALSE(c.get_point_product_data(14201, bytes));
    c.Shutdown();
    EXPECT_EQ(scope.engine.open_contexts, 0);
}

// The status tells the two kinds of failure apart: an engine that fails is reported as 2, which a
// repair may follow, while a start during shutdown is reported as -1.
TEST(ClientEngrixComponent, FailedStartReportsRepairOrStoppedDuringShutdown) {
    {
        fake_engine_scope scope;
        scope.engine.init_error = AVE_NOT_CONNECTED;
        EngrixClientComponent c;
        EXPECT_FALSE(c.Initialize({}));
        EXPECT_FALSE(c.initialized());
        EXPECT_EQ(c.current_scan_mode(), kUnknown);
        EXPECT_EQ(scope.status_snapshot(), std::vector<int>{2});
    }
    {
        fake_engine_scope scope;
        scope.engine.shutting_down = true;
        EngrixClientComponent c;
        EXPECT_EQ(c.StartAndInit(0), make_windows_error_code(ERROR_SHUTDOWN_IN_PROGRESS));
        EXPECT_EQ(scope.status_snapshot(), std::vector<int>{-1});
    }
    {
        fake_engine_scope scope;  // an engine still loading at the limit is a failed start
        scope.engine.states = {9};
        // Shortens the component's wait to 100 ms. The state stays at 9, so without this the test
        // would last as long as the component's own limit.
        scope.settings->ints[u"engrix_start_wait_max_ms"] = 100;
        EngrixClientComponent c;
        EXPECT_EQ(c.StartAndInit(0), make_windows_error_code(ERROR_TIMEOUT));
        EXPECT_FALSE(c.initialized());
        EXPECT_EQ(c.current_scan_mode(), kUnknown);
        EXPECT_EQ(scope.status_snapshot(), std::vector<int>{2});
        EXPECT_EQ(scope.engine.open_contexts, 0);
        // A failed start must not leave the component looking initialised: a later request tries
        // again and gets the same timeout rather than success.
        EXPECT_EQ(c.start_engrix_service(u"scan", 0), make_windows_error_code(ERROR_TIMEOUT)) << "and again";
    }
}

// Compares the exact sequence of policy calls. In the log, "set:122=300" is the memory attribute
// and "set:128=0" the scan mode; policy reads and state queries are not logged and so cannot
// disturb the comparison.
TEST(ClientEngrixComponent, ModeSwitchOrderAndFailures) {
    struct row {
        std::uint32_t from, to;
        std::map<std::uint32_t, AV_Error> set_errors;
        bool ok;
        std::vector<std::string> calls;
        std::uint32_t mode_after;
    };
    const row rows[] = {
        // Memory is raised before the switch to NORMAL and lowered after the switch to GRAPHENE.
        {kGraphene, kNormal, {}, true, {"begin", "set:122=300", "set:128=0", "end"}, kNormal},
        {kNormal, kGraphene, {}, true, {"begin", "set:128=2", "set:122=40", "end"}, kGraphene},
        // The default policy taking a value is success; a failed memory write does not stop the switch.
        {kGraphene, kNormal, {{128, AVE_DEFAULT_POLICY_CHANGED}, {122, AVE_INVALID_ARG}}, true,
         {"begin", "set:122=300", "set:128=0", "end"}, kNormal},
        // A failed mode write fails the switch, and the begun update is still ended.
        {kGraphene, kNormal, {{128, AVE_INVALID_ARG}}, false, {"begin", "set:122=300", "set:128=0", "end"}, kGraphene},
    };
    for (const auto& r : rows) {
        fake_engine_scope scope;
        scope.engine.policy_scan_mode = r.from;
        EngrixClientComponent c;
        ASSERT_TRUE(c.Initialize({}));
        // Initialize logs calls of its own, so the log is emptied to leave only those of the
        // switch.
        scope.engine.calls.clear();
        // Set after Initialize, so the errors strike the switch and cannot make the start fail.
        scope.engine.set_errors = r.set_errors;
        EXPECT_EQ(c.set_scan_mode(r.to, 2), r.ok);
        EXPECT_EQ(scope.engine.calls_snapshot(), r.calls);
        // After a failed switch the old mode must remain, as the last row expects: kGraphene,
        // although kNormal was asked for.
        EXPECT_EQ(c.current_scan_mode(), r.mode_after);
        if (!r.ok) {
            EXPECT_EQ(scope.status_snapshot().back(), 2);  // ERROR_OCCURRED: a repair may follow
        }
    }
}

// An engine service that serves with an error (its status' exit codes: a database it was
// told to load did not) is reported as the component's error, where a repair and the
// suite's notice follow, at the start and when the full set is loaded; other codes too.
TEST(ClientEngrixComponent, AnErrorTheEngineServiceReportsIsTheComponentsError) {
    struct row {
        const char* name;
        // With ERROR_SERVICE_SPECIFIC_ERROR in win32, the real error is in specific. With other
        // non-zero values win32 is itself the error, as in the access-denied row.
        DWORD win32, specific;
        bool at_start;  // the status shows it already when the component starts
        std::error_code reported;
    };
    const std::error_code database = detail::engine_error(AVE_DATABASE_NOT_LOADED);
    const row rows[] = {
        {"clean", 0, 0, false, {}},
        {"database at start", ERROR_SERVICE_SPECIFIC_ERROR, AVE_DATABASE_NOT_LOADED, true, database},
        {"database at the full set", ERROR_SERVICE_SPECIFIC_ERROR, AVE_DATABASE_NOT_LOADED, false, database},
        {"a Win32 code", ERROR_ACCESS_DENIED, 0, true, make_windows_error_code(ERROR_ACCESS_DENIED)},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        fake_engine_scope scope;
        if (r.at_start) {
            scope.engine.exit_win32 = r.win32;
            scope.engine.exit_specific = r.specific;
        }
        EngrixClientComponent c;
        ASSERT_TRUE(c.Initialize({}));
        // Set again for every row, so in the "full set" row the error first appears here, between
        // the start and the switch.
        scope.engine.exit_win32 = r.win32;
        scope.engine.exit_specific = r.specific;
        // The script's policy starts in mode 2, so asking for kNormal is a real switch and not one
        // that returns early.
        ASSERT_TRUE(c.set_scan_mode(kNormal, 2));
        // One status comes from the start and, if the row has an error, a second from the switch.
        // The expected lists are {1} for the clean row, {2, 2} for an error at the start and {1,
        // 2} for one at the full set.
        std::vector<int> statuses{r.at_start ? 2 : 1};
        std::vector<std::error_code> errors{r.at_start ? r.reported : std::error_code()};
        if (r.reported) {
            statuses.push_back(2);
            errors.push_back(r.reported);
        }
        EXPECT_EQ(scope.status_snapshot(), statuses);
        EXPECT_EQ(scope.status_errors_snapshot(), errors);
    }
}

// The two return values matter here: a mode already in force counts as success, while a switch
// held back or refused at its beginning returns false.
TEST(ClientEngrixComponent, SwitchesThatDoNothing) {
    fake_engine_scope scope;
    EngrixClientComponent c;
    EXPECT_TRUE(c.set_scan_mode(kUnknown, 2));  // 99 stored and 99 asked
    EXPECT_TRUE(scope.engine.calls_snapshot().empty());
    scope.engine.policy_scan_mode = kGraphene;
    ASSERT_TRUE(c.Initialize({}));
    // Clears the calls of the start, so the empty log expected below proves that neither request
    // reached the engine.
    scope.engine.calls.clear();
    EXPECT_TRUE(c.set_scan_mode(kGraphene, 2));
    scope.settings->bools[u"av_engine_require_dat_update"] = true;
    EXPECT_FALSE(c.set_scan_mode(kNormal, 2)) << "held back while a content update is pending: not switched";
    EXPECT_EQ(c.current_scan_mode(), kGraphene);
    EXPECT_TRUE(scope.engine.calls_snapshot().empty());
    EXPECT_EQ(scope.status_snapshot(), std::vector<int>{1}) << "holding back is no fault to repair";
    scope.engine.begin_error = AVE_NOT_CONNECTED;
    // Lifts the hold, so that this time the switch gets as far as the failing begin.
    scope.settings->bools[u"av_engine_require_dat_update"] = false;
    EXPECT_FALSE(c.set_scan_mode(kNormal, 2));
    EXPECT_EQ(scope.engine.count("end"), 0);  // nothing begun, nothing to end
}

}  // namespace client_component_test

namespace client_component_test {

TEST(ClientRegistrations, ComponentsAreMadeByTheirNames) {
    auto& f = halvo::ComponentFactory::Instance();
    // Without the monitor singleton, which would otherwise live on for the later tests.
    f.UnregisterSingleton(halvo::kRoZidiziMonitorName);
    // Made without an engine: the scanner adaptor is made with the engine API front, the
    // repair engine with its binding; the remediator needs the repair engine's component.
    auto scanner = f.Create(u"RIRidudaScannerComponent", {});
    ASSERT_FALSE(scanner.error);
    // Checks the concrete type as well, because the factory hands out a pointer to a base class.
    ASSERT_NE(dynamic_cast<halvo::RIRidudaScannerComponent*>(scanner.component.get()), nullptr);
    auto engine = f.Create(u"RemediatorEngine", {});
    ASSERT_FALSE(engine.error);
    EXPECT_NE(dynamic_cast<halvo::IRemediateEngine*>(engine.component.get()), nullptr);
    EXPECT_TRUE(f.Create(u"RemediatorComponent", {}).error);
    // The factory is one instance shared by the tests of this process, so the registration removed
    // above is put back.
    f.RegisterSingleton(halvo::kRoZidiziMonitorName,
                        &halvo::RegisterSingletonClass<halvo::RoZidiziMonitorComponent>::FactFn);
}

}  // namespace client_component_test
